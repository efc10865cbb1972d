/*
 * Turns client-given paths and names into files under a folder, then reads or writes those files.
 * safe_join makes a path that stays inside a folder, and secure_filename makes a bare name.
 * OpenFile holds a regular file by its descriptor, so the size and bytes it gives come from the
 * file it opened. RealFileSystem maps the durability interface onto POSIX calls. create_folders
 * uses that interface to build missing parents, syncing each parent once a folder is made.
 * send_file_attachment joins, opens and wraps the file in a Response with a Content-Disposition
 * header.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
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
  // The bound is `start <= size` so that the last segment is also compared, even an empty one
  // after a trailing slash. Only a segment that is exactly ".." is refused: "a/../b" is refused,
  // "a/...b" is not.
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
  // The joined path must be strictly longer than the folder and start with all of its parts. For
  // folder "f" and relative "." or "./", both give just "f", so the join is refused.
  if (joined.size() <= base.size() || !std::equal(base.begin(), base.end(), joined.begin()))
    return std::nullopt;
  // The returned path is the plain join, not the normalised one that was checked.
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
      // A blank only counts once something has been kept, so leading blanks vanish. A run of
      // blanks becomes a single "_", and trailing blanks are dropped: " a  b " gives "a_b".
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
  // Dots and underscores are trimmed at both ends: "..x_" gives "x", and "._" gives "".
  size_t b = kept.find_first_not_of("._");
  if (b == std::string::npos) return "";
  size_t e = kept.find_last_not_of("._");
  return kept.substr(b, e - b + 1);
}

namespace {

std::string quoted_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // A backslash is put before each quote or backslash so that the header value stays one
    // quoted-string.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::shared_ptr<OpenFile> OpenFile::open(const fs::path& path) {
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link.
  FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return nullptr;
  struct stat st {};
  // fstat reads the opened descriptor, not the path, so the type and size belong to the file that
  // will be read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return std::shared_ptr<OpenFile>(new OpenFile(std::move(fd), static_cast<std::uint64_t>(st.st_size)));
}

std::size_t OpenFile::read_at(std::uint64_t offset, char* out, std::size_t n) const {
  return app::read_at(fd_.get(), offset, out, n);
}

namespace {

class RealFileSystem final : public FileSystem {
 public:
  bool create_folder(const fs::path& folder) override { return fs::create_directory(folder); }

  FileHandle create_file(const fs::path& path) override {
    FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!file) throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
    return file;
  }

  void write(const FileHandle& file, const char* data, std::size_t size) override {
    while (size > 0) {
      const ssize_t n = ::write(file.get(), data, size);
      // An interrupted write is retried. A write of zero bytes is reported as EIO so that the loop
      // cannot spin without progress.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "cannot write a file");
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  // This is a no-op off Linux, and the result of sync_file_range is ignored.
  void start_writeback([[maybe_unused]] const FileHandle& file, [[maybe_unused]] std::uint64_t offset,
                       [[maybe_unused]] std::uint64_t size) override {
#ifdef __linux__
    ::sync_file_range(file.get(), static_cast<off_t>(offset), static_cast<off_t>(size),
                      SYNC_FILE_RANGE_WRITE);
#endif
  }

  void sync_file(const FileHandle& file) override {
    if (::fsync(file.get()) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot write a file");
  }

  void rename(const fs::path& from, const fs::path& to) override { fs::rename(from, to); }

  void sync_folder(const fs::path& folder) override {
    // The folder is opened read-only only so that fsync can flush its entries.
    FileHandle fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open folder " + folder.string());
    if (::fsync(fd.get()) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot sync folder " + folder.string());
  }

  bool remove(const fs::path& path, std::error_code& error) noexcept override {
    return fs::remove(path, error);
  }
};

}  // namespace

FileSystem& real_file_system() {
  // A function-local static gives one instance, built on the first call.
  static RealFileSystem files;
  return files;
}

void create_folders(FileSystem& files, const fs::path& folder) {
  std::error_code ec;
  // The recursion stops at an empty path or an existing folder. Errors land in `ec` and count as
  // not a folder.
  if (folder.empty() || fs::is_directory(folder, ec)) return;
  create_folders(files, folder.parent_path());
  // The parent is only synced when the folder was newly made. A one-component relative path syncs
  // ".".
  if (files.create_folder(folder))
    files.sync_folder(folder.parent_path().empty() ? "." : folder.parent_path());
}

Response send_file_attachment(const fs::path& folder, std::string_view relative,
                              const std::string& download_name) {
  auto path = safe_join(folder, relative);
  auto file = path ? OpenFile::open(*path) : nullptr;
  // A refused join and a failed open both give the same 404.
  if (!file) return HttpError::not_found().response;

  // Control characters would break the header line.
  std::string name;
  for (char c : download_name)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) name += c;
  std::string ascii;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x80) ascii += c;

  std::string disposition = "attachment";
  // Pure ASCII gets only filename=. Otherwise an ASCII fallback (when anything is left) is
  // followed by filename*: "résumé.txt" gives filename="rsum.txt" plus the encoded full name.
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
