/*
 * Defines the server's folder globals and configuration storage, plus the helpers that locate
 * folders and vet settings. Folder lookups prefer the executable's folder read from
 * /proc/self/exe, then the folder of the library's own file found through dladdr, then the working
 * directory. The upload check resolves links in every path before comparing, so a folder reached
 * through a symbolic link still counts as holding the program's files. upload_folder reads the
 * application configuration and falls back to Config's UPLOAD_FOLDER.
 */
#include "config.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "text.h"

namespace app {

// These start empty until start-up code assigns them; refuse_upload_folder_over_own_files skips
// any path that is still empty.
std::filesystem::path BASE_DIR;
std::filesystem::path RESOURCE_ROOT;
std::filesystem::path TEMPLATE_DIR;
std::filesystem::path INSTANCE_DIR;
std::filesystem::path UPLOAD_DIR;
ConfigValues Config;
bool DEBUG_PAYLOAD_LOG = false;

namespace {

// An empty result, from a failed read or a missing link, tells the callers to fall back to
// _safe_module_dir.
std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return exe.parent_path();
}

}  // namespace

std::filesystem::path _safe_module_dir() {
  try {
    Dl_info info{};
    // dladdr on one of this library's own functions yields the file that function was loaded from,
    // which is the server library rather than the executable; a relative dli_fname is made
    // absolute against the working directory.
    if (dladdr(reinterpret_cast<void*>(&_safe_module_dir), &info) != 0 && info.dli_fname) {
      auto dir = std::filesystem::absolute(std::filesystem::path(info.dli_fname)).lexically_normal().parent_path();
      if (!dir.empty() && std::filesystem::is_directory(dir)) return dir;
    }
  } catch (...) {
    // fall back to the working directory
  }
  // Reached when dladdr finds nothing, when the folder does not exist, or when a filesystem call
  // throws.
  return std::filesystem::current_path();
}

std::filesystem::path _resource_root() {
  // The program always runs packaged: its shipped files lie beside the executable.
  auto dir = executable_dir();
  return dir.empty() ? _safe_module_dir() : dir;
}

std::filesystem::path _runtime_base_dir() {
  auto dir = executable_dir();
  return dir.empty() ? _safe_module_dir() : dir;
}

namespace {

// The path with every link resolved, as far as it exists; no trailing separator.
std::filesystem::path resolved(const std::filesystem::path& p) {
  std::error_code ec;
  // weakly_canonical resolves the existing prefix and appends the rest lexically, so an upload
  // folder not yet created still compares; if that fails, the absolute path is only normalised.
  auto out = std::filesystem::weakly_canonical(std::filesystem::absolute(p, ec), ec);
  if (ec) out = std::filesystem::absolute(p, ec).lexically_normal();
  while (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// folder is `inside`, or one of its folders.
bool holds(const std::filesystem::path& folder, const std::filesystem::path& inside) {
  // Example: for folder /srv/up, inside /srv/up/db gives "db" (held) and inside /srv gives ".."
  // (not held). Equal paths give ".", so a folder holds itself. Paths that cannot be related give
  // an empty result, which also means not held.
  const auto rel = inside.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

void refuse_upload_folder_over_own_files(const std::filesystem::path& upload,
                                         const std::filesystem::path& db_file) {
  if (upload.empty()) return;
  const auto folder = resolved(upload);
  const std::pair<std::string, std::filesystem::path> own[] = {
      {"the program's folder", BASE_DIR},
      {"the program's folder", _safe_module_dir()},
      {"the instance folder", INSTANCE_DIR},
      {"the database file", db_file},
  };
  for (const auto& [what, path] : own) {
    if (path.empty()) continue;
    const auto target = resolved(path);
    // Only this direction counts: an upload folder that lies inside the instance folder passes.
    if (!holds(folder, target)) continue;
    // The first matching entry is reported, with "is" when the folder equals it and "holds" when
    // it lies deeper.
    throw std::runtime_error("QUILLMERE_UPLOAD (" + upload.string() + ") " +
                             (folder == target ? "is " : "holds ") + what + " " + target.string() +
                             ": uploads could overwrite the server's own files; choose another folder");
  }
}

bool _payload_switch_on(const char* value) {
  // White space of any script around the word, as in every other value read from outside.
  auto decoded = text::decode_utf8(value ? value : "");
  if (!decoded) return false;
  const std::u32string_view v = text::trim(std::u32string_view(*decoded));
  std::string word;
  for (char32_t c : v) {
    // Any non-ASCII character in the trimmed word gives false, so only the four ASCII words below
    // can match.
    if (c >= 0x80) return false;
    word += static_cast<char>(c);
  }
  word = text::ascii_lower(word);
  // Example: "  On\n" trims and lowers to "on", giving true; "0", "off" and "" give false.
  return word == "1" || word == "true" || word == "yes" || word == "on";
}

std::filesystem::path upload_folder(const nlohmann::json& app_config) {
  // A missing key, a value that is not a string (null, a number) or an empty string all fall back
  // to Config.
  if (auto it = app_config.find("UPLOAD_FOLDER");
      it != app_config.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    return it->get<std::string>();
  return Config.UPLOAD_FOLDER;
}

}  // namespace app
