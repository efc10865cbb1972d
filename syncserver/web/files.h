// Files on disk: safe joins under a folder, safe file names, streaming a file out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "request.h"

namespace app::web {

// folder/relative, or nothing when relative is empty, absolute (also "\x" or a drive letter),
// holds a NUL or any ".." segment (backslashes count as separators for this check), or
// would not name something strictly inside the folder. Purely lexical: links are not followed.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& folder, std::string_view relative);

// A single file name of safe characters (ASCII letters, digits, "._-"; blanks become "_";
// no folder part; no leading dots); may come out empty.
std::string secure_filename(std::string_view name);

// A regular file opened once for reading, so that what is checked or hashed is what is
// sent, whatever replaces the path meanwhile.
class OpenFile {
 public:
  // Nothing when `path` is missing, no regular file, or a symbolic link (the last
  // component is never followed).
  static std::shared_ptr<OpenFile> open(const std::filesystem::path& path);
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }  // at opening
  // Up to `n` bytes from `offset`; 0 at the end. Throws std::system_error.
  std::size_t read_at(std::uint64_t offset, char* out, std::size_t n) const;

 private:
  OpenFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

// Sends folder/relative as an attachment named download_name, streamed from the file opened
// here; the framework's 404 when the join is refused or the file is missing (or a link).
Response send_file_attachment(const std::filesystem::path& folder, std::string_view relative,
                              const std::string& download_name);

// Flushes a folder's entries (a file renamed or created in it) to the disk, so that they
// survive a power loss. Throws std::system_error.
void sync_folder(const std::filesystem::path& folder);
// Creates the missing folders of `folder`, each made durable in its parent. Throws
// std::filesystem::filesystem_error or std::system_error.
void create_folders(const std::filesystem::path& folder);
// Test seam: called with every folder that sync_folder flushed; an empty function ends it.
void set_folder_sync_observer(std::function<void(const std::filesystem::path&)> observer);

}  // namespace app::web
