#include "startup_checks.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "clock.h"
#include "config.h"
#include "logging/check_log.h"
#include "storage/lifecycle.h"
#include "sync/values.h"
#include "text.h"
#include "web/files.h"
#include "whole_number.h"

namespace app::admin {

namespace fs = std::filesystem;

namespace {

const std::string kBackupPrefix = "sync_server_backup_";
const std::string kBackupSuffix = ".db";
// A copy is written under its name with this added and renamed once complete, so that a
// cut copy never counts as a backup.
const std::string kUnfinishedSuffix = ".partial";

// Every line goes to the application log and, flushed at once, to the check log.
void log_msg(web::Application& app, const std::string& msg, const std::string& level = "info") {
  logging::Level lv;
  if (level == "info") {
    lv = logging::Level::INFO;
  } else if (level == "warning") {
    lv = logging::Level::WARNING;
  } else if (level == "error") {
    lv = logging::Level::ERROR;
  } else {
    logging::_flush_check_logger();
    return;
  }
  app.logger().log(lv, msg);
  logging::check_logger().log(lv, msg);
  logging::_flush_check_logger();
}

void record(web::Application& app, bool consistent, const std::string& error) {
  app.config["DB_CONSISTENT"] = consistent;
  app.config["DB_CONSISTENCY_ERROR"] = error;
}

// The version watermark in SQL, so that versions compare the way SQLite orders them: as
// numbers whatever their storage class (a REAL 3.7 is above 3, 1e30 above any integer), and
// a text above every number. Each table's highest version, 0 when it has none. E and L come
// back as SQLite writes them as text (3.7, 1.0e+30; integers in decimal).
const std::string kWatermarkSql = [] {
  auto highest = [](const char* table) {
    return std::string("coalesce((SELECT max(version) FROM ") + table + "), 0)";
  };
  return "SELECT CAST(e AS TEXT) AS e, CAST(l AS TEXT) AS l, e > l AS ahead FROM (SELECT max(" +
         highest("notes") + ", " + highest("folders") + ", " + highest("tags") + ", " + highest("note_tags") +
         ", " + highest("resources") + ") AS e, " + highest("change_logs") + " AS l)";
}();

// Returns true when every check passed; records and logs the verdict either way.
bool run_checks(web::Application& app, storage::UnitOfWork& uow) {
  log_msg(app, "=== 启动时数据库一致性深度自检流程 ===");

  std::string integrity;
  std::string physical_error;
  bool physical_failed = false;
  try {
    integrity = sync::value_text(uow.scalar("PRAGMA integrity_check;"));
  } catch (const std::exception& e) {
    physical_failed = true;
    physical_error = e.what();
  } catch (...) {
    physical_failed = true;
    physical_error = "unknown error";
  }
  if (physical_failed) {
    log_msg(app, "【数据库自检中断】无法执行 SQLite 物理完整性自检。异常信息: " + physical_error, "error");
    record(app, false, "Failed to execute physical check: " + physical_error);
    return false;
  }
  if (integrity != "ok") {
    log_msg(app, "【数据库一致性检测失败】SQLite 底层物理检测失败。异常信息: " + integrity, "error");
    record(app, false, "SQLite physical integrity check failed: " + integrity);
    return false;
  }

  std::string crash;
  try {
    const auto [without_note, without_tag] = count_dangling_links(uow);
    if (without_note > 0 || without_tag > 0) {
      std::string detail = "发现 " + std::to_string(without_note) + " 条指向不存在笔记的标签关联，以及 " +
                           std::to_string(without_tag) + " 条指向不存在标签的关联。";
      log_msg(app, "【数据库一致性检测失败】逻辑关系损坏。 " + detail, "error");
      record(app, false, "Logical relationship broken: " + detail);
      return false;
    }

    const auto watermark = uow.query(kWatermarkSql).at(0);
    if (watermark.at("ahead") == 1) {
      const std::string e = sync::value_text(watermark.at("e")), l = sync::value_text(watermark.at("l"));
      log_msg(app,
              "【数据库一致性检测失败】实体最大版本号 (" + e + ") 大于 ChangeLog 水位线 (" + l +
                  ")，可能存在断流或同步数据孤儿。",
              "error");
      record(app, false, "Version mismatch: Entity version (" + e + ") is ahead of ChangeLog (" + l + ").");
      return false;
    }

    record(app, true, "");
    log_msg(app, "🎉 数据库物理与逻辑一致性检测全部通过！客户端可以正常请求同步。");
    return true;
  } catch (const std::exception& e) {
    crash = e.what();
  } catch (...) {
    crash = "unknown error";
  }
  log_msg(app, "【数据库自检中断】执行逻辑验证时遇到未捕获异常。详情: " + crash, "error");
  record(app, false, "Logical check crashed: " + crash);
  return false;
}

// Local calendar date of t as "%Y%m%d", moved by whole days (calendar days, so that a
// change of summer time near midnight cannot shift the date).
std::string local_date(clock::SystemTime t, int day_offset) {
  std::tm tm = clock::local_tm(t);
  using namespace std::chrono;
  sys_days day = sys_days{year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                          std::chrono::day{static_cast<unsigned>(tm.tm_mday)}} +
                 days{day_offset};
  year_month_day ymd{day};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

// Eight characters, each a decimal digit of any script.
bool is_eight_digits(const std::string& s) {
  auto decoded = text::decode_utf8(s);
  return decoded && decoded->size() == 8 &&
         std::all_of(decoded->begin(), decoded->end(), [](char32_t c) { return decimal_digit_value(c) >= 0; });
}

std::atomic<web::FileSystem*> g_backup_files{nullptr};

web::FileSystem& backup_files() {
  web::FileSystem* files = g_backup_files.load();
  return files ? *files : web::real_file_system();
}

// What SQLite may leave beside a database file it writes.
const char* const kCompanions[] = {"-journal", "-wal", "-shm"};

// Removes an unfinished copy with its companions; true when anything was removed.
bool remove_unfinished(const fs::path& copy) {
  std::error_code ignored;
  bool removed = fs::remove(copy, ignored);
  for (const char* companion : kCompanions) removed |= fs::remove(copy.string() + companion, ignored);
  return removed;
}

// The unfinished copy a name in the backup folder belongs to (itself or a companion).
std::optional<std::string> unfinished_copy_of(std::string_view name) {
  for (std::string_view companion : kCompanions)
    if (name.ends_with(companion)) name.remove_suffix(companion.size());
  if (name.starts_with(kBackupPrefix) && name.ends_with(kBackupSuffix + kUnfinishedSuffix))
    return std::string(name);
  return std::nullopt;
}

// Copies the database file to target through an unfinished name: synced, renamed, folder
// synced. A failed copy leaves nothing behind.
void copy_backup(const fs::path& source, const fs::path& target) {
  const fs::path copy = target.string() + kUnfinishedSuffix;
  auto& files = backup_files();
  try {
    remove_unfinished(copy);
    storage::_sqlite_safe_backup(source, copy);
    // SQLite wrote the copy, so its bytes are synced on a descriptor of our own.
    FileHandle written(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
    if (!written) throw std::system_error(errno, std::generic_category(), "cannot open " + copy.string());
    web::real_file_system().sync_file(written);
    written.close();
    files.rename(copy, target);
  } catch (...) {
    remove_unfinished(copy);
    throw;
  }
  files.sync_folder(target.parent_path());
}

void release(storage::UnitOfWork& uow) {
  try {
    uow.close();
  } catch (...) {
    // nothing left to release
  }
}

// The backup phase; its own failures are logged, never raised (but for the first line).
void run_backup(web::Application& app, storage::UnitOfWork& uow) {
  log_msg(app, "开始检查是否需要启动备份...");
  struct ReleaseAtEnd {
    storage::UnitOfWork& uow;
    ~ReleaseAtEnd() { release(uow); }
  } release_at_end{uow};

  try {
    release(uow);
    const fs::path source = storage::sqlite_db_path();
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) {
      log_msg(app, "自动备份失败：数据库文件不存在: " + source.string(), "warning");
      return;
    }

    const fs::path folder = INSTANCE_DIR / "backups";
    web::create_folders(backup_files(), folder);

    std::vector<std::string> backups;
    std::set<std::string> unfinished;
    std::error_code list_ec;
    fs::directory_iterator it(folder, list_ec), end;
    for (; !list_ec && it != end; it.increment(list_ec)) {
      std::string name = it->path().filename().string();
      if (auto copy = unfinished_copy_of(name)) unfinished.insert(*copy);
      // Only files are backups: a folder (or link) with such a name is neither counted nor removed.
      std::error_code type_ec;
      if (name.size() >= kBackupPrefix.size() + kBackupSuffix.size() && name.starts_with(kBackupPrefix) &&
          name.ends_with(kBackupSuffix) && it->symlink_status(type_ec).type() == fs::file_type::regular) {
        backups.push_back(std::move(name));
      }
    }
    if (list_ec) {
      log_msg(app, "列出备份目录失败: " + list_ec.message(), "error");
      return;
    }
    // A copy cut short (a full disk, the process ended) is worth nothing.
    for (const auto& name : unfinished)
      if (remove_unfinished(folder / name)) log_msg(app, "已清除未完成的备份: " + name);
    // Byte order of UTF-8 is code point order; for dated names it is the date order.
    std::sort(backups.begin(), backups.end());

    const auto now = clock::now();
    const std::string today = local_date(now, 0);
    const std::string cutoff = local_date(now, -7);

    bool due = false;
    if (backups.empty()) {
      log_msg(app, "尚无历史备份，启动时执行首次物理备份...");
      due = true;
    } else {
      const std::string& newest = backups.back();
      const std::string date_part =
          newest.substr(kBackupPrefix.size(), newest.size() - kBackupPrefix.size() - kBackupSuffix.size());
      if (!is_eight_digits(date_part)) {
        log_msg(app, "最新备份文件名无法解析日期 (" + newest + ")，启动时重新备份...");
        due = true;
      } else if (date_part >= cutoff) {
        log_msg(app, "距上次备份不超过7天，跳过本次备份 (最新: " + newest + ")");
      } else {
        log_msg(app, "距上次备份已超过7天 (最新: " + newest + ")，启动时执行物理备份...");
        due = true;
      }
    }

    if (due) {
      const std::string new_name = kBackupPrefix + today + kBackupSuffix;
      const fs::path target = folder / new_name;
      if (std::find(backups.begin(), backups.end(), new_name) != backups.end() ||
          fs::is_regular_file(target, ec)) {
        log_msg(app, "今日备份已存在，跳过重复备份: " + new_name);
      } else {
        // No connection of ours may stay open on the file while it is copied.
        try {
          uow.close();
          storage::db.dispose();
        } catch (...) {
        }
        copy_backup(source, target);
        log_msg(app, "启动自动物理备份成功: " + target.string());
        backups.push_back(new_name);
        std::sort(backups.begin(), backups.end());
      }
    }

    // Keep the three newest; a file that cannot be removed still counts as gone.
    while (backups.size() > 3) {
      const fs::path old = folder / backups.front();
      const std::string name = backups.front();
      backups.erase(backups.begin());
      try {
        if (!fs::remove(old))
          throw fs::filesystem_error("cannot remove", old,
                                     std::make_error_code(std::errc::no_such_file_or_directory));
        log_msg(app, "已自动清除超期历史备份: " + name);
      } catch (const std::exception& e) {
        log_msg(app, "清除历史备份文件失败: " + old.string() + ", 异常: " + e.what(), "error");
      }
    }

    log_msg(app, "启动备份检查结束。");
  } catch (const std::exception& e) {
    log_msg(app, std::string("启动备份时遭遇异常中断: ") + e.what(), "error");
  } catch (...) {
    log_msg(app, "启动备份时遭遇异常中断: unknown error", "error");
  }
}

}  // namespace

DanglingLinks count_dangling_links(storage::UnitOfWork& uow) {
  return {
      uow.scalar(
             "SELECT count(*) FROM note_tags WHERE is_deleted = 0 AND note_id NOT IN (SELECT id FROM notes)")
          .get<std::int64_t>(),
      uow.scalar(
             "SELECT count(*) FROM note_tags WHERE is_deleted = 0 AND tag_id NOT IN (SELECT id FROM tags)")
          .get<std::int64_t>()};
}

void set_backup_file_system(web::FileSystem* files) { g_backup_files.store(files); }

void run_startup_checks_and_backups(web::Application& app, storage::UnitOfWork& uow) {
  if (!run_checks(app, uow)) return;
  run_backup(app, uow);
}

}  // namespace app::admin
