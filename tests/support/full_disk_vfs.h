// SQLite files under one folder as on a full disk: while a FullDisk lives, it is the
// default VFS of the process, and every write to a file it opens under that folder fails
// with SQLITE_FULL. Files elsewhere, and files opened before, are written as usual.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace testsupport {

class FullDisk {
 public:
  explicit FullDisk(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex());
    if (active()) throw std::logic_error("one FullDisk at a time");
    real_ = sqlite3_vfs_find(nullptr);
    prefix_ = (std::filesystem::weakly_canonical(std::filesystem::absolute(folder)) / "").string();
    vfs_ = *real_;
    vfs_.zName = "qs-full-disk";
    vfs_.pNext = nullptr;
    vfs_.xOpen = &FullDisk::open;
    active() = this;
    if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) throw std::runtime_error("cannot register a VFS");
  }
  ~FullDisk() {
    std::lock_guard lock(mutex());
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
    active() = nullptr;
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  static FullDisk*& active() {
    static FullDisk* the_one = nullptr;
    return the_one;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  // The real file's methods with a write that always finds the disk full, one table per
  // table of methods met (the real VFS owns those; ours live as long as the process).
  static const sqlite3_io_methods* full_methods(const sqlite3_io_methods* real) {
    static std::map<const sqlite3_io_methods*, sqlite3_io_methods> tables;
    auto [it, added] = tables.try_emplace(real, *real);
    if (added) it->second.xWrite = [](sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_FULL; };
    return &it->second;
  }
  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    std::lock_guard lock(mutex());
    FullDisk* self = active();
    const int rc = self->real_->xOpen(self->real_, name, file, flags, out_flags);
    if (rc == SQLITE_OK && name && file->pMethods && std::string(name).rfind(self->prefix_, 0) == 0)
      file->pMethods = full_methods(file->pMethods);
    return rc;
  }

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  std::string prefix_;
};

}  // namespace testsupport
