#include "pull.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config.h"
#include "logging/memory_log.h"
#include "storage/database.h"
#include "storage/entity_json.h"
#include "storage/models.h"
#include "sync/values.h"
#include "text.h"
#include "web/application.h"
#include "web/json.h"

namespace app::sync {

namespace {

// Answers are written from rows read in place, without building them as JSON values first.

// A column's stored value as it is.
void write_stored(web::JsonWriter& out, const storage::RowView& row, int i) {
  switch (row.type(i)) {
    case SQLITE_INTEGER:
      out.integer(row.integer(i));
      break;
    case SQLITE_NULL:
      out.null();
      break;
    case SQLITE_TEXT:
    case SQLITE_BLOB:  // read as text, as everywhere else
      out.string(row.text(i));
      break;
    default:
      out.value(row.value(i));
  }
}

// The rows of one kind with from < version <= to, oldest version first, each as _serialize
// gives it; returns how many there were. `each` sees every row after it is written.
std::size_t write_rows(web::JsonWriter& out, storage::UnitOfWork& uow, const storage::Model& model,
                       std::int64_t from, std::int64_t to, const char* condition,
                       const std::function<void(const storage::RowView&)>& each = {}) {
  std::string sql;
  for (const auto& c : model.columns)
    sql += (sql.empty() ? "SELECT " : ", ") + storage::quote_identifier(c.name);
  sql += " FROM " + storage::quote_identifier(model.table) + " WHERE \"version\" > ? AND \"version\" <= ?";
  if (*condition) sql += std::string(" AND (") + condition + ")";
  sql += " ORDER BY \"version\" ASC";

  using Rule = storage::SerializedMember::Rule;
  struct Member {
    std::string before;  // the separator and the quoted name
    int column;
    Rule rule;
  };
  std::vector<Member> members;
  for (const auto& m : storage::serialized_members(model)) {
    std::string before = members.empty() ? "{" : ",";
    text::append_json_string(before, m.name);
    members.push_back({before + ":", static_cast<int>(m.column), m.rule});
  }

  std::size_t count = 0;
  out.raw("[");
  uow.each_row(sql, {from, to}, [&](const storage::RowView& row) {
    if (count++ > 0) out.raw(",");
    for (const auto& m : members) {
      out.raw(m.before);
      const int type = row.type(m.column);
      if (m.rule == Rule::AsStored) {
        write_stored(out, row, m.column);
      } else if (m.rule == Rule::ContentHash && (type == SQLITE_TEXT || type == SQLITE_BLOB)) {
        out.string(storage::_sha256_text(row.text(m.column)));
      } else {
        out.value(storage::serialized_value(m.rule, row.value(m.column)));
      }
    }
    out.raw("}");
    if (each) each(row);
    out.piece_done();
  });
  out.raw("]");
  return count;
}

// The answer `produce` writes: streamed; or, while request and answer bodies are logged,
// written whole and logged under `label` first.
web::Response answer(const char* label, web::JsonProducer produce) {
  if (!app::DEBUG_PAYLOAD_LOG) return web::Response::json_stream(200, std::move(produce));
  web::Response r;
  r.content_type = "application/json";
  web::JsonWriter out(
      [&r](std::string_view piece) {
        r.body.append(piece);
        return true;
      },
      web::STREAM_PIECE_SIZE);
  produce(out);
  out.finish();
  logging::_log_payload(label, nlohmann::json::parse(r.body));
  return r;
}

}  // namespace

web::Response get_delta(web::Request& request) {
  auto& logger = request.app().logger();
  const WholeNumber last_version = query_int(request.query_arg("last_version"));
  logger.info("=== [Delta API] 客户端请求增量更新, Last Version: " + last_version.text() + " ===");

  auto uow = std::make_shared<storage::UnitOfWork>();
  return answer("Delta API 响应", [uow, last = last_version.value, &logger](web::JsonWriter& out) {
    // Entries first, the highest version second: the latter is never below a listed one.
    std::size_t count = 0;
    out.raw("{\"changes\":[");
    uow->each_row(
        "SELECT \"action\", \"item_id\", \"item_type\", \"version\" FROM \"change_logs\" "
        "WHERE \"version\" > ? ORDER BY \"version\" ASC",
        {last}, [&](const storage::RowView& row) {
          out.raw(count++ > 0 ? ",{\"action\":" : "{\"action\":");
          write_stored(out, row, 0);
          out.raw(",\"item_id\":");
          write_stored(out, row, 1);
          out.raw(",\"item_type\":");
          write_stored(out, row, 2);
          out.raw(",\"version\":");
          write_stored(out, row, 3);
          out.raw("}");
          out.piece_done();
        });
    const auto max_version = uow->scalar("SELECT max(\"version\") FROM \"change_logs\"");
    const nlohmann::json current = max_version.is_null() ? nlohmann::json(0) : max_version;
    out.raw("],\"current_server_version\":");
    out.value(current);
    out.raw(",\"status\":\"success\"}");
    logger.info("返回 " + std::to_string(count) + " 条增量记录, Server Max Version: " + value_text(current));
  });
}

web::Response fetch_items(web::Request& request) {
  auto& logger = request.app().logger();
  nlohmann::json body = web::body_object(request.get_json_strict());

  auto member = [&](const char* key) { return body.contains(key) ? body[key] : nlohmann::json(); };
  // Bounds beyond 64 bits keep their side: above every version, or below.
  const WholeNumber from = client_int(member("from_version"));
  const WholeNumber to = client_int(member("to_version"));

  logger.info("=== [Fetch API] 批量拉取实体数据, 版本区间: (" + from.text() + ", " + to.text() + "] ===");
  logging::_log_payload("Fetch API 请求", body);

  // One snapshot for every kind, however long the answer takes to send.
  auto uow = std::make_shared<storage::UnitOfWork>();
  uow->exec_raw("BEGIN");
  return answer("Fetch API 响应", [uow, from = from.value, to = to.value, &logger](web::JsonWriter& out) {
    const auto note_id = static_cast<int>(storage::Note.column("id") - storage::Note.columns.data());
    std::vector<nlohmann::json> first_note_ids;
    auto note_seen = [&](const storage::RowView& row) {
      if (first_note_ids.size() < logging::ID_DIGEST_LIMIT) first_note_ids.push_back(row.value(note_id));
    };

    // Members in name order.
    out.raw("{\"folders\":");
    const auto folders = write_rows(out, *uow, storage::Folder, from, to, "");
    out.raw(",\"note_tags\":");
    const auto links = write_rows(out, *uow, storage::NoteTag, from, to, "");
    out.raw(",\"notes\":");
    const auto notes = write_rows(out, *uow, storage::Note, from, to, "", note_seen);
    out.raw(",\"resources\":");
    // A resource shows once its file has arrived, or as a tombstone.
    const auto resources =
        write_rows(out, *uow, storage::Resource, from, to, "\"binary_ready\" = 1 OR \"is_deleted\" = 1");
    out.raw(",\"status\":\"success\",\"tags\":");
    const auto tags = write_rows(out, *uow, storage::Tag, from, to, "");
    out.raw("}");

    logger.info("成功拉取打包共计 " + std::to_string(folders + links + notes + resources + tags) +
                " 个实体对象（目录 " + std::to_string(folders) + ", 笔记 " + std::to_string(notes) +
                ", 标签 " + std::to_string(tags) + ", 关系 " + std::to_string(links) + ", 资源 " +
                std::to_string(resources) + "）");
    logger.info("笔记 id: " + logging::_id_digest(first_note_ids, notes, logging::ID_DIGEST_LIMIT));
  });
}

}  // namespace app::sync
