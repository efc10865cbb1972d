#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <system_error>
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

std::string quoted_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::shared_ptr<OpenFile> OpenFile::open(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<OpenFile>(new OpenFile(fd, static_cast<std::uint64_t>(st.st_size)));
}

OpenFile::~OpenFile() { ::close(fd_); }

std::size_t OpenFile::read_at(std::uint64_t offset, char* out, std::size_t n) const {
  for (;;) {
    ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot read a file");
  }
}

namespace {

std::mutex g_observer_mutex;
std::function<void(const fs::path&)> g_observer;  // guarded by g_observer_mutex

}  // namespace

void set_folder_sync_observer(std::function<void(const fs::path&)> observer) {
  std::lock_guard lock(g_observer_mutex);
  g_observer = std::move(observer);
}

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open folder " + folder.string());
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw std::system_error(err, std::generic_category(), "cannot sync folder " + folder.string());
  std::function<void(const fs::path&)> observer;
  {
    std::lock_guard lock(g_observer_mutex);
    observer = g_observer;
  }
  if (observer) observer(folder);
}

void create_folders(const fs::path& folder) {
  std::error_code ec;
  if (folder.empty() || fs::is_directory(folder, ec)) return;
  create_folders(folder.parent_path());
  if (fs::create_directory(folder)) sync_folder(folder.parent_path().empty() ? "." : folder.parent_path());
}

Response send_file_attachment(const fs::path& folder, std::string_view relative,
                              const std::string& download_name) {
  auto path = safe_join(folder, relative);
  auto file = path ? OpenFile::open(*path) : nullptr;
  if (!file) return HttpError::not_found().response;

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
    disposition += "; filename*=" + text::encode_ext_value(name);
  }

  Response r;
  r.content_type = "application/octet-stream";
  r.file = std::move(file);
  r.header("Content-Disposition", disposition);
  return r;
}

}  // namespace app::web
