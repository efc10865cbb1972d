#include "files.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "../text.h"

namespace app::web {

namespace fs = std::filesystem;

std::optional<fs::path> safe_join(const fs::path& folder, std::string_view relative) {
  if (relative.empty() || relative.find('\0') != std::string_view::npos) return std::nullopt;

  // Judge the path with backslashes as separators too, so that "..\x" or "\x" cannot slip
  // through on a system that would read them as folders.
  std::string check(relative);
  for (auto& c : check)
    if (c == '\\') c = '/';
  if (check.front() == '/') return std::nullopt;
  if (check.size() >= 2 && std::isalpha(static_cast<unsigned char>(check[0])) && check[1] == ':')
    return std::nullopt;  // a drive letter
  for (size_t start = 0; start <= check.size();) {
    size_t end = check.find('/', start);
    if (end == std::string::npos) end = check.size();
    if (check.compare(start, end - start, "..") == 0) return std::nullopt;
    start = end + 1;
  }

  // The normalised result must lie strictly inside the folder.
  auto parts = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& part : p.lexically_normal())
      if (!part.empty() && part != ".") out.push_back(part);
    return out;
  };
  const auto base = parts(folder);
  const auto joined = parts(folder / fs::path(std::string(relative)));
  if (joined.size() <= base.size() || !std::equal(base.begin(), base.end(), joined.begin()))
    return std::nullopt;
  return folder / fs::path(std::string(relative));
}

std::string secure_filename(std::string_view name) {
  // Folder separators become blanks, runs of blank become one "_", then only
  // [A-Za-z0-9._-] stays; leading and trailing dots and underscores go.
  std::string spaced;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80) continue;  // outside ASCII
    spaced += (c == '/' || c == '\\') ? ' ' : c;
  }
  std::string joined;
  bool pending_blank = false;
  for (char c : spaced) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      pending_blank = !joined.empty();
      continue;
    }
    if (pending_blank) joined += '_';
    pending_blank = false;
    joined += c;
  }
  std::string kept;
  for (char c : joined)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-') kept += c;
  size_t b = kept.find_first_not_of("._");
  if (b == std::string::npos) return "";
  size_t e = kept.find_last_not_of("._");
  return kept.substr(b, e - b + 1);
}

namespace {

// RFC 5987 attr-char stays, everything else is percent-encoded.
std::string ext_value(std::string_view s) { return "UTF-8''" + text::percent_encode(s, "!#$&+-.^_`|~"); }

std::string quoted_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Response send_file_attachment(const fs::path& folder, std::string_view relative,
                              const std::string& download_name) {
  auto path = safe_join(folder, relative);
  std::error_code ec;
  if (!path || !fs::is_regular_file(*path, ec)) return HttpError::not_found().response;

  // Control characters would break the header line.
  std::string name;
  for (char c : download_name)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) name += c;
  std::string ascii;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x80) ascii += c;

  std::string disposition = "attachment";
  if (ascii == name) {
    disposition += "; filename=" + quoted_string(name);
  } else {
    if (!ascii.empty()) disposition += "; filename=" + quoted_string(ascii);
    disposition += "; filename*=" + ext_value(name);
  }

  Response r;
  r.content_type = "application/octet-stream";
  r.file_path = path->string();
  r.header("Content-Disposition", disposition);
  return r;
}

}  // namespace app::web
