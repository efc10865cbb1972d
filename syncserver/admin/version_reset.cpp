#include "version_reset.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <kainjow/mustache.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "clock.h"
#include "storage/changelog.h"
#include "storage/lifecycle.h"
#include "storage/models.h"
#include "sync/values.h"
#include "web/application.h"
#include "web/json.h"

namespace app::admin {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Kind {
  const storage::Model* model;
  const char* item_type;
};
// Renumbered in this order.
const Kind KINDS[] = {{&storage::Resource, "resource"},
                      {&storage::Tag, "tag"},
                      {&storage::Folder, "folder"},
                      {&storage::Note, "note"},
                      {&storage::NoteTag, "note_tag"}};

// Names tried for one copy before the reset gives up.
constexpr int MAX_COPY_NAMES = 1000;

web::Response answer(int status, const std::string& outcome, const std::string& message) {
  return web::Response::json(status, {{"status", outcome}, {"message", message}});
}

// The console shows the answer's message as HTML: every variable part of it goes in escaped
// the way the page templates escape their values.
std::string html(const std::string& text) { return kainjow::mustache::html_escape(text); }

std::string remove_all(std::string s, const std::string& what) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
  return s;
}

// The file the reset copies: the configured URI with every "sqlite:///" removed, taken as it
// is (against the working folder), then under the instance folder, then under the
// application's root folder; the first that exists. The reset's own rule: neither the
// default file (sqlite_db_path) nor the file the pool opens (Database::file_path).
std::optional<fs::path> find_uri_database_file(const web::Application& app, const std::string& file_path) {
  if (file_path.empty()) return std::nullopt;
  const fs::path path(file_path);
  for (const fs::path& candidate : {path, app.instance_path() / path, app.root_path() / path}) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// Claims a name for this reset's copy: "<file>.bak.<stamp>", or that with "-2", "-3", ...
// when the name is taken (a copy kept by an earlier reset, or one of another reset in the
// same second). The empty file is created exclusively, so no other copy is ever written
// over or removed by this reset. Throws std::system_error.
fs::path claim_copy_name(const fs::path& db_file, const std::string& stamp) {
  const std::string base = db_file.string() + ".bak." + stamp;
  for (int n = 1;; ++n) {
    const fs::path name = n == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST || n == MAX_COPY_NAMES)
      throw std::system_error(errno, std::generic_category(), "cannot create " + name.string());
  }
}

std::string item_id_of(const Kind& kind, const storage::Row& row) {
  if (kind.model == &storage::NoteTag)
    return sync::note_tag_key(row.at("note_id"), row.at("tag_id"));
  return sync::value_text(row.at("id"));
}

// The renumbering inside the unit of work's transaction; returns the number of entries.
// Commits at its end; throws on any failure with the transaction still open.
std::int64_t renumber(storage::UnitOfWork& uow, logging::Logger& log) {
  log.info("正在执行 Drop Table 与 Create Table 彻底重建流水账表...");
  uow.begin_write();
  uow.exec_raw("DROP TABLE IF EXISTS " + storage::quote_identifier(storage::ChangeLog.table));
  uow.exec_raw(storage::ChangeLog.create_sql());
  log.info("流水账表已物理重建，自增序列已被强制归零！");

  std::int64_t count = 0;
  for (const Kind& kind : KINDS) {
    const auto& model = *kind.model;
    std::string keys;
    for (const auto& k : model.primary_key) keys += storage::quote_identifier(k) + ", ";
    const auto rows =
        uow.query("SELECT " + keys + "\"is_deleted\" FROM " + storage::quote_identifier(model.table));
    if (!rows.empty())
      log.info(std::string("-> 正在重建 [") + kind.item_type + "] 的版本流水账，共计 " +
               std::to_string(rows.size()) + " 项");
    for (const auto& row : rows) {
      const char* action = web::truthy(row.at("is_deleted")) ? "delete" : "create";
      const std::int64_t version =
          storage::_generate_changelog_and_version(uow, item_id_of(kind, row), kind.item_type, action);
      storage::Row update = json::object();
      for (const auto& k : model.primary_key) update[k] = row.at(k);
      update["version"] = version;
      storage::update(uow, model, update);
      ++count;
    }
  }
  log.info("准备提交数据版本更新大事务...");
  uow.commit();
  log.info("<<< 版本重置事务提交成功！共生成了 " + std::to_string(count) + " 条全新日志。<<<");
  return count;
}

}  // namespace

web::Response reset_versions(web::Request& request) {
  auto& app = request.app();
  auto& log = app.logger();
  log.warning("【危险操作】管理员触发了全局版本重置功能！");

  const auto& config = app.config;
  const std::string uri = config.contains("DATABASE_URI") && config["DATABASE_URI"].is_string()
                              ? config["DATABASE_URI"].get<std::string>()
                              : "";
  if (uri.rfind("sqlite://", 0) != 0) return answer(400, "error", "该功能仅支持 SQLite 数据库。");

  const std::string file_path = remove_all(uri, "sqlite:///");
  const auto db_file = find_uri_database_file(app, file_path);
  std::optional<fs::path> copy;
  if (db_file) {
    try {
      copy = claim_copy_name(*db_file, clock::format_local(clock::now(), "%Y%m%d%H%M%S"));
      storage::_sqlite_safe_backup(*db_file, *copy);
    } catch (const std::exception& e) {
      // A half-written copy is this reset's own and worth nothing.
      std::error_code ignored;
      if (copy) fs::remove(*copy, ignored);
      log.error(std::string("备份数据库失败: ") + e.what());
      return answer(500, "error", "备份数据库失败: " + html(e.what()));
    }
    log.info("成功备份数据库到: " + copy->string());
  } else {
    log.warning("无法定位数据库物理文件 " + file_path + "，将跳过备份流程直接重置。");
  }

  storage::UnitOfWork uow;
  std::int64_t count = 0;
  try {
    log.info(">>> 开始全局版本重置流程 >>>");
    uow.commit();
    count = renumber(uow, log);
  } catch (const std::exception& e) {
    try {
      uow.rollback();
    } catch (...) {
    }
    log.error(std::string("重建过程中发生异常中断，数据库事务已被安全回滚。Error: ") + e.what());
    const std::string message = copy ? "重建异常，数据库已回滚。备份文件已安全保留在: <br><code>" +
                                           html(copy->string()) + "</code><br>异常详情: " + html(e.what())
                                     : "重建过程中发生异常，数据库已回滚。<br>异常详情: " + html(e.what());
    return answer(500, "error", message);
  }

  if (copy) {
    std::error_code ec;
    if (fs::exists(*copy, ec)) {
      // The renumbering stands whatever happens here; a copy left behind is only logged.
      if (fs::remove(*copy, ec))
        log.info("系统运行良好，已清理临时备份文件: " + copy->string());
      else
        log.warning("临时备份文件未能清理: " + copy->string() + " (" + ec.message() + ")");
    }
  }

  std::string message =
      "重置成功！流水账清空并重新生成了 " + std::to_string(count) +
      " 条记录。<br><strong>重要：客户端已无法增量同步，请提示用户重新安装或清空本地数据！</strong>";
  if (!db_file)
    message +=
        "<br><small "
        "class='text-muted'>注：系统连接正常，但未在根目录探测到物理文件实体，本次自动跳过了文件备份阶段。</"
        "small>";
  return answer(200, "success", message);
}

}  // namespace app::admin
