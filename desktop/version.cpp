#include "version.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "buildstamp.h"
#include "platform/platform.h"
#include "text.h"
#include "trayvane.h"

namespace trayvane {
namespace fs = std::filesystem;

namespace {

constexpr std::u32string_view VERSION_KEY = U"version:";

// Line ends as universal newlines read them: CR LF and a lone CR become LF.
std::u32string unify_line_ends(const std::u32string& s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == U'\r') {
      out.push_back(U'\n');
      if (i + 1 < s.size() && s[i + 1] == U'\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Whole runs of quote characters, paired or not, at both ends.
std::u32string_view strip_quotes(std::u32string_view s) {
  auto is_quote = [](char32_t c) { return c == U'\'' || c == U'"'; };
  while (!s.empty() && is_quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_quote(s.back())) s.remove_suffix(1);
  return s;
}

// The value that "^version:\s*(.+)$" (multi-line) captures first, if any line matches:
// after the colon white space may run over line ends; the value is at least one
// character and runs to the end of its line.
std::optional<std::u32string_view> find_version_value(std::u32string_view text) {
  for (std::size_t line = 0; line < text.size();) {
    if (text.substr(line).starts_with(VERSION_KEY)) {
      std::size_t start = line + VERSION_KEY.size();
      std::size_t end = start;
      while (end < text.size() && app::text::is_unicode_space(text[end])) ++end;
      // White space up to the end of the text: the engine gives it back one character at
      // a time, so the value is its last character that is not a line feed, if any.
      std::size_t value = end;
      if (value == text.size()) {
        while (value > start && text[value - 1] == U'\n') --value;
        value = value > start ? value - 1 : std::u32string_view::npos;
      }
      if (value != std::u32string_view::npos) {
        std::size_t stop = text.find(U'\n', value);
        return text.substr(value, (stop == std::u32string_view::npos ? text.size() : stop) - value);
      }
    }
    std::size_t next = text.find(U'\n', line);
    if (next == std::u32string_view::npos) break;
    line = next + 1;
  }
  return std::nullopt;
}

}  // namespace

fs::path _repo_root() {
  fs::path dir = fs::absolute(platform::module_dir()).lexically_normal();
  if (!dir.has_relative_path()) return dir;
  fs::path parent = dir.has_filename() ? dir.parent_path() : dir.parent_path().parent_path();
  return parent.lexically_normal();
}

std::optional<std::string> _project_file_version(const fs::path& repo_root) {
  try {
    fs::path file = repo_root / "pubspec.yaml";
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    std::string bytes;
    {
      std::ifstream in(file, std::ios::binary);
      if (!in) return std::nullopt;
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (in.bad()) return std::nullopt;
    }
    auto decoded = app::text::decode_utf8(bytes);
    if (!decoded) return std::nullopt;
    std::u32string text = unify_line_ends(*decoded);
    auto captured = find_version_value(text);
    if (!captured) return std::nullopt;
    std::u32string_view v = strip_quotes(app::text::trim(*captured));
    v = app::text::trim(v.substr(0, v.find(U'+')));
    if (v.empty()) return std::nullopt;
    return app::text::encode_utf8(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string _version_text(std::string_view buildstamp, const std::function<fs::path()>& repo_root) {
  if (!buildstamp.empty()) return std::string(buildstamp);
  try {
    if (auto v = _project_file_version(repo_root())) return *v;
  } catch (const std::exception&) {
  }
  return std::string(DEFAULT_VERSION);
}

std::string get_buildstamp() { return _version_text(TRAYVANE_BUILDSTAMP, _repo_root); }

}  // namespace trayvane
