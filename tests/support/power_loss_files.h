// A file system for tests that writes through to the disk and keeps apart what a power
// loss would keep: bytes not synced into their file, and entries (a file or folder
// created, renamed or removed) not synced into their folder, are lost by lose_power().
// It can also cut the power at its n-th operation, after which every operation fails.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_dir.h"
#include "web/files.h"

namespace testsupport {

// What an operation throws once the power is cut.
struct PowerCut : std::runtime_error {
  PowerCut() : std::runtime_error("power cut") {}
};

class PowerLossFiles final : public app::web::FileSystem {
 public:
  using path = std::filesystem::path;

  // Operation number `n` (from 0; a hint to write back is no operation) and all after it
  // throw PowerCut without doing anything.
  void cut_power_at(std::size_t n) {
    std::lock_guard lock(mutex_);
    cut_at_ = n;
  }
  bool power_cut() const {
    std::lock_guard lock(mutex_);
    return dead_;
  }
  // Folders synced so far, in order.
  std::vector<path> synced_folders() const {
    std::lock_guard lock(mutex_);
    return synced_;
  }

  // Leaves on the disk only what was made durable, then starts afresh with the power on:
  // everything on the disk counts as durable from here.
  void lose_power() {
    std::lock_guard lock(mutex_);
    std::vector<path> names;
    for (const auto& [name, entry] : durable_) names.push_back(name);
    std::sort(names.begin(), names.end());  // a folder before what it holds
    for (const auto& name : names) {
      bool gone_above = false;
      for (path p = name.parent_path(); !p.empty() && p != p.parent_path(); p = p.parent_path())
        if (auto it = durable_.find(p); it != durable_.end() && it->second.kind != Kind::Folder)
          gone_above = true;
      if (gone_above) continue;
      const Entry& e = durable_.at(name);
      if (e.kind == Kind::Folder) {
        if (!std::filesystem::is_directory(name)) {
          std::filesystem::remove_all(name);
          std::filesystem::create_directory(name);
        }
        continue;
      }
      std::filesystem::remove_all(name);
      if (e.kind == Kind::File) write_file(name, inodes_[e.inode].synced);
    }
    current_.clear();
    durable_.clear();
    inodes_.clear();
    open_.clear();
    dead_ = false;
    operations_ = 0;
    cut_at_ = kNever;
  }

  bool create_folder(const path& folder) override {
    std::lock_guard lock(mutex_);
    step();
    const path key = normal(folder);
    touch(key);
    const bool made = std::filesystem::create_directory(folder);
    current_[key] = {Kind::Folder, 0};
    return made;
  }

  app::FileHandle create_file(const path& file) override {
    std::lock_guard lock(mutex_);
    step();
    const path key = normal(file);
    touch(key);
    app::FileHandle handle = app::web::real_file_system().create_file(file);
    inodes_.push_back({});
    current_[key] = {Kind::File, inodes_.size() - 1};
    open_[handle.get()] = inodes_.size() - 1;  // a reused number is claimed afresh here
    return handle;
  }

  void write(const app::FileHandle& file, const char* data, std::size_t size) override {
    std::lock_guard lock(mutex_);
    step();
    app::web::real_file_system().write(file, data, size);
    inodes_.at(open_.at(file.get())).written.append(data, size);
  }

  void start_writeback(const app::FileHandle&, std::uint64_t, std::uint64_t) override {}

  void sync_file(const app::FileHandle& file) override {
    std::lock_guard lock(mutex_);
    step();
    Inode& inode = inodes_.at(open_.at(file.get()));
    inode.synced = inode.written;
  }

  void rename(const path& from, const path& to) override {
    std::lock_guard lock(mutex_);
    step();
    const path source = normal(from), target = normal(to);
    touch(source);
    touch(target);
    std::filesystem::rename(from, to);
    current_[target] = current_[source];
    current_[source] = {Kind::Absent, 0};
  }

  void sync_folder(const path& folder) override {
    std::lock_guard lock(mutex_);
    step();
    const path key = normal(folder);
    synced_.push_back(folder);
    for (const auto& [name, entry] : current_)
      if (name.parent_path() == key) durable_[name] = entry;
  }

  bool remove(const path& file, std::error_code& error) noexcept override {
    std::lock_guard lock(mutex_);
    if (!alive()) {
      error = std::make_error_code(std::errc::io_error);
      return false;
    }
    const path key = normal(file);
    touch(key);
    const bool removed = std::filesystem::remove(file, error);
    current_[key] = {Kind::Absent, 0};
    return removed;
  }

 private:
  static constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
  enum class Kind { Absent, Folder, File };
  struct Entry {
    Kind kind = Kind::Absent;
    std::size_t inode = 0;  // for a file
  };
  struct Inode {
    std::string written, synced;
  };

  // The key of a name: lexically normal, without a trailing separator.
  static path normal(const path& name) {
    path out = name.lexically_normal();
    return out.has_filename() || !out.has_parent_path() ? out : out.parent_path();
  }

  bool alive() {
    if (!dead_ && operations_++ == cut_at_) dead_ = true;
    return !dead_;
  }
  void step() {
    if (!alive()) throw PowerCut();
  }

  // The first time a name is met, what the disk holds there counts as durable.
  void touch(const path& name) {
    if (current_.count(name)) return;
    Entry e;
    if (std::filesystem::is_directory(name)) {
      e.kind = Kind::Folder;
    } else if (std::filesystem::exists(name)) {
      const std::string data = read_file(name);
      inodes_.push_back({data, data});
      e = {Kind::File, inodes_.size() - 1};
    }
    current_[name] = e;
    durable_[name] = e;
  }

  mutable std::mutex mutex_;
  std::map<path, Entry> current_, durable_;  // names met so far, as now and as a power loss leaves them
  std::vector<Inode> inodes_;
  std::map<int, std::size_t> open_;  // descriptor -> inode
  std::vector<path> synced_;
  std::size_t operations_ = 0, cut_at_ = kNever;
  bool dead_ = false;
};

}  // namespace testsupport
