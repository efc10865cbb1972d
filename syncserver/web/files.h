// Files on disk: safe joins under a folder, safe file names, streaming a file out, and the
// file operations that make a written file durable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "../file_handle.h"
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
  int fd() const { return fd_.get(); }
  std::uint64_t size() const { return size_; }  // at opening
  // Up to `n` bytes from `offset`; 0 at the end. Throws std::system_error.
  std::size_t read_at(std::uint64_t offset, char* out, std::size_t n) const;

 private:
  OpenFile(FileHandle fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  FileHandle fd_;
  std::uint64_t size_;
};

// Sends folder/relative as an attachment named download_name, streamed from the file opened
// here; the framework's 404 when the join is refused or the file is missing (or a link).
Response send_file_attachment(const std::filesystem::path& folder, std::string_view relative,
                              const std::string& download_name);

// The file operations that write a file and make it durable. What is not synced may be lost
// at a power loss: bytes written to a file until sync_file, a folder's entries (a file or
// folder created, renamed or removed in it) until sync_folder of that folder. Throw
// std::system_error or std::filesystem::filesystem_error unless said otherwise.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Makes `folder` inside its existing parent; false when it is there already.
  virtual bool create_folder(const std::filesystem::path& folder) = 0;
  // A new empty file open for writing; fails when the name exists, a link included.
  virtual FileHandle create_file(const std::filesystem::path& path) = 0;
  // Appends all `size` bytes.
  virtual void write(const FileHandle& file, const char* data, std::size_t size) = 0;
  // A hint to start writing [offset, offset + size) to the disk now; no promise, no error.
  virtual void start_writeback(const FileHandle& file, std::uint64_t offset, std::uint64_t size) = 0;
  virtual void sync_file(const FileHandle& file) = 0;
  // Replaces `to` by `from` in one step; a link at `to` is replaced, never followed.
  virtual void rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual void sync_folder(const std::filesystem::path& folder) = 0;
  // Removes a file; false when it was not there or on an error (in `error`). Never throws.
  virtual bool remove(const std::filesystem::path& path, std::error_code& error) noexcept = 0;
};

// The operating system's file operations.
FileSystem& real_file_system();

// Creates the missing folders of `folder`, each made durable in its parent.
void create_folders(FileSystem& files, const std::filesystem::path& folder);

}  // namespace app::web
