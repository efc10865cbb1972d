// The path sanitiser and resolver: a client's path becomes a relative path that is never
// empty and never leads outside the upload folder, whatever bytes it holds.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config.h"
#include "sync/resources.h"

namespace fs = std::filesystem;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const fs::path kFolder = "/srv/quillmere/uploads";

// path lies lexically under kFolder (the folder itself does not count).
bool inside(const fs::path& path) {
  const fs::path rel = path.lexically_normal().lexically_relative(kFolder);
  return !rel.empty() && *rel.begin() != ".." && *rel.begin() != "." && rel.is_relative();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  app::Config.UPLOAD_FOLDER = kFolder.string();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The input is a client path and a fallback file name, split at the first NUL.
  const auto cut = input.find('\0');
  const std::string path(input.substr(0, cut));
  const std::string fallback(cut == std::string_view::npos ? "" : input.substr(cut + 1));

  const std::string clean = app::sync::_sanitize_relative_path(path, fallback);
  check(!clean.empty());
  check(clean.front() != '/' && clean.back() != '/');
  std::size_t start = 0;
  while (start <= clean.size()) {
    const std::size_t end = std::min(clean.find('/', start), clean.size());
    const std::string_view segment = std::string_view(clean).substr(start, end - start);
    check(!segment.empty() && segment != "." && segment != "..");
    for (char c : segment) check(static_cast<unsigned char>(c) >= 0x20 && c != ':' && c != '\\' && c != 0x7F);
    start = end + 1;
  }
  const auto resolved = app::sync::_resolve_upload_path(clean);
  check(resolved && inside(*resolved));

  // A stored path that never went through the sanitiser is refused or stays inside.
  if (const auto raw = app::sync::_resolve_upload_path(path)) check(inside(*raw));
  return 0;
}
