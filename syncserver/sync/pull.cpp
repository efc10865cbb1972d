#include "pull.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging/memory_log.h"
#include "storage/database.h"
#include "storage/entity_json.h"
#include "storage/models.h"
#include "sync/values.h"
#include "text.h"
#include "web/json.h"
#include "web/router.h"

namespace app::sync {

namespace {

std::string select_columns(const storage::Model& model) {
  std::string sql;
  for (const auto& c : model.columns) sql += (sql.empty() ? "\"" : ", \"") + c.name + "\"";
  return "SELECT " + sql + " FROM \"" + model.table + "\"";
}

// Rows of one kind with from < version <= to, oldest version first.
std::vector<storage::Row> rows_in_interval(storage::UnitOfWork& uow, const storage::Model& model,
                                           std::int64_t from, std::int64_t to,
                                           const std::string& extra_condition = "") {
  std::string sql = select_columns(model) + " WHERE \"version\" > ? AND \"version\" <= ?";
  if (!extra_condition.empty()) sql += " AND (" + extra_condition + ")";
  sql += " ORDER BY \"version\" ASC";
  auto rows = uow.query(sql, {from, to});
  for (auto& row : rows) row = storage::from_db(model, std::move(row));
  return rows;
}

}  // namespace

web::Response get_delta(web::Request& request) {
  auto& logger = request.app().logger();
  const WholeNumber last_version = query_int(request.query_arg("last_version"));
  logger.info("=== [Delta API] 客户端请求增量更新, Last Version: " + last_version.text() + " ===");

  storage::UnitOfWork uow;
  // Entries first, the highest version second: the latter is never below a listed one.
  auto rows = uow.query(
      "SELECT \"version\", \"item_id\", \"item_type\", \"action\" FROM \"change_logs\" WHERE \"version\" > ? "
      "ORDER BY \"version\" ASC",
      {last_version.value});
  auto max_version = uow.scalar("SELECT max(\"version\") FROM \"change_logs\"");
  const nlohmann::json current = max_version.is_null() ? nlohmann::json(0) : max_version;

  nlohmann::json changes = nlohmann::json::array();
  for (auto& row : rows) {
    changes.push_back({{"version", row["version"]},
                       {"item_id", row["item_id"]},
                       {"item_type", row["item_type"]},
                       {"action", row["action"]}});
  }
  logger.info("返回 " + std::to_string(changes.size()) +
              " 条增量记录, Server Max Version: " + value_text(current));

  nlohmann::json answer = {{"status", "success"}, {"current_server_version", current}, {"changes", changes}};
  logging::_log_payload("Delta API 响应", answer);
  return web::Response::json(200, answer);
}

web::Response fetch_items(web::Request& request) {
  auto& logger = request.app().logger();
  nlohmann::json body = request.get_json_strict();
  if (!web::truthy(body)) body = nlohmann::json::object();
  if (!body.is_object()) throw std::invalid_argument("request body is not a JSON object");

  auto member = [&](const char* key) { return body.contains(key) ? body[key] : nlohmann::json(); };
  // Bounds beyond 64 bits keep their side: above every version, or below.
  const WholeNumber from = client_int(member("from_version"));
  const WholeNumber to = client_int(member("to_version"));

  logger.info("=== [Fetch API] 批量拉取实体数据, 版本区间: (" + from.text() + ", " + to.text() + "] ===");
  logging::_log_payload("Fetch API 请求", body);

  nlohmann::json answer = {{"status", "success"},
                           {"notes", nlohmann::json::array()},
                           {"tags", nlohmann::json::array()},
                           {"folders", nlohmann::json::array()},
                           {"note_tags", nlohmann::json::array()},
                           {"resources", nlohmann::json::array()}};

  storage::UnitOfWork uow;
  struct Kind {
    const char* key;
    const storage::Model* model;
    const char* condition;
  };
  const Kind kinds[] = {
      {"folders", &storage::Folder, ""},
      {"tags", &storage::Tag, ""},
      {"notes", &storage::Note, ""},
      // A resource shows once its file has arrived, or as a tombstone.
      {"resources", &storage::Resource, "\"binary_ready\" = 1 OR \"is_deleted\" = 1"},
  };
  for (const auto& kind : kinds) {
    auto& list = answer[kind.key];
    for (const auto& row : rows_in_interval(uow, *kind.model, from.value, to.value, kind.condition))
      list.push_back(storage::_serialize(*kind.model, row));
  }
  auto& links = answer["note_tags"];
  for (auto& row : rows_in_interval(uow, storage::NoteTag, from.value, to.value)) {
    links.push_back({{"note_id", row["note_id"]},
                     {"tag_id", row["tag_id"]},
                     {"version", row["version"]},
                     {"is_deleted", row["is_deleted"]}});
  }

  std::size_t total = 0;
  for (const auto& [key, value] : answer.items())
    if (value.is_array()) total += value.size();
  logger.info("成功拉取打包共计 " + std::to_string(total) + " 个实体对象（目录 " +
              std::to_string(answer["folders"].size()) + ", 笔记 " + std::to_string(answer["notes"].size()) +
              ", 标签 " + std::to_string(answer["tags"].size()) + ", 关系 " + std::to_string(links.size()) +
              ", 资源 " + std::to_string(answer["resources"].size()) + "）");

  std::vector<nlohmann::json> note_ids;
  for (const auto& note : answer["notes"])
    note_ids.push_back(note.contains("id") ? note["id"] : nlohmann::json());
  logger.info("笔记 id: " + logging::_id_digest(note_ids));

  logging::_log_payload("Fetch API 响应", answer);
  return web::Response::json(200, answer);
}

}  // namespace app::sync
