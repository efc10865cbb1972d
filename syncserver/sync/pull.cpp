#include "pull.h"

#include <cstdint>
#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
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

// Rows are read in batches, each in a unit of work of its own that is given back before the
// batch goes out: a client that reads slowly then holds neither a read snapshot (which keeps
// every checkpoint from getting past it, so the write-ahead log grows) nor a pooled
// connection. Rows are ordered and resumed by a key that never repeats, so every row of the
// range is read once. A batch ends after kBatchRows rows or once its text holds kBatchBytes.
constexpr std::size_t kBatchRows = 1000;
constexpr std::size_t kBatchBytes = 256 * 1024;

// Reads one batch of `sql` with `params` and writes each row with `write_row` into `text`;
// false when the batch was the last one.
bool read_batch(const std::string& sql, const std::vector<storage::Value>& params, std::string& text,
                const std::function<void(web::JsonWriter&, const storage::RowView&)>& write_row) {
  struct Full {};
  std::size_t rows = 0;
  bool full = false;
  web::JsonWriter writer(
      [&text](std::string_view piece) {
        text.append(piece);
        return true;
      },
      web::STREAM_PIECE_SIZE);
  {
    storage::UnitOfWork uow;
    try {
      uow.each_row(sql, params, [&](const storage::RowView& row) {
        write_row(writer, row);
        ++rows;
        writer.piece_done();
        if (text.size() >= kBatchBytes) throw Full{};
      });
    } catch (const Full&) {
      full = true;
    }
  }
  writer.finish();
  return full || rows == kBatchRows;
}

// Hands text read by read_batch on to the answer, a piece at a time.
void send_batch(web::JsonWriter& out, std::string& text) {
  for (std::size_t at = 0; at < text.size(); at += web::STREAM_PIECE_SIZE) {
    out.raw(std::string_view(text).substr(at, web::STREAM_PIECE_SIZE));
    out.piece_done();
  }
  text.clear();
}

// The highest version of any row of the synchronised tables, read once when a fetch begins;
// nothing when they are empty.
std::optional<std::int64_t> highest_row_version() {
  std::string sql;
  for (const auto* model : {&storage::Folder, &storage::Tag, &storage::Note, &storage::Resource, &storage::NoteTag})
    sql += (sql.empty() ? "SELECT max(v) FROM (SELECT max(\"version\") AS v FROM " : " UNION ALL SELECT max(\"version\") FROM ") +
           storage::quote_identifier(model->table);
  sql += ")";
  storage::UnitOfWork uow;
  const auto v = uow.scalar(sql);
  if (!v.is_number_integer()) return std::nullopt;
  return v.get<std::int64_t>();
}

// The rows of one kind with from < version <= to, oldest version first (rows of one version
// by row id), each as _serialize gives it; returns how many there were. `each` sees every
// row after it is written.
std::size_t write_rows(web::JsonWriter& out, const storage::Model& model, std::int64_t from, std::int64_t to,
                       const char* condition, const std::function<void(const storage::RowView&)>& each = {}) {
  // Resumes after (version, rowid) of the last row read; the first batch starts above from.
  std::string sql;
  for (const auto& c : model.columns)
    sql += (sql.empty() ? "SELECT " : ", ") + storage::quote_identifier(c.name);
  sql += ", rowid FROM " + storage::quote_identifier(model.table) +
         " WHERE \"version\" >= ? AND \"version\" <= ? AND (\"version\" > ? OR rowid > ?)";
  if (*condition) sql += std::string(" AND (") + condition + ")";
  sql += " ORDER BY \"version\" ASC, rowid ASC LIMIT " + std::to_string(kBatchRows);
  const int version_column = static_cast<int>(model.column("version") - model.columns.data());
  const int rowid_column = static_cast<int>(model.columns.size());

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
  storage::Value after_version = from;  // as stored: a cursor cut to an integer could repeat rows
  std::int64_t after_rowid = std::numeric_limits<std::int64_t>::max();
  std::string text;
  out.raw("[");
  for (bool more = from < to; more;) {
    more = read_batch(sql, {after_version, to, after_version, after_rowid}, text,
                      [&](web::JsonWriter& w, const storage::RowView& row) {
                        if (count++ > 0) w.raw(",");
                        for (const auto& m : members) {
                          w.raw(m.before);
                          const int type = row.type(m.column);
                          if (m.rule == Rule::AsStored) {
                            write_stored(w, row, m.column);
                          } else if (m.rule == Rule::ContentHash && (type == SQLITE_TEXT || type == SQLITE_BLOB)) {
                            w.string(storage::_sha256_text(row.text(m.column)));
                          } else {
                            w.value(storage::serialized_value(m.rule, row.value(m.column)));
                          }
                        }
                        w.raw("}");
                        after_version = row.value(version_column);
                        after_rowid = row.integer(rowid_column);
                        if (each) each(row);
                      });
    send_batch(out, text);
  }
  out.raw("]");
  return count;
}

// The answer `produce` writes: streamed; or, while request and answer bodies are logged,
// written whole and logged under `label` first.
web::Response answer(const char* label, web::JsonProducer what) {
  // Once an answer has begun it can only be finished or cut: its batches take pooled
  // connections before work that has not begun.
  web::JsonProducer produce = [what = std::move(what)](web::JsonWriter& out) {
    storage::PoolPrecedence first;
    what(out);
  };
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

  return answer("Delta API 响应", [last = last_version.value, &logger](web::JsonWriter& out) {
    // The highest version first, and the entries up to it: it is never below a listed
    // one, and the answer ends however fast new entries arrive.
    std::optional<std::int64_t> highest;
    {
      storage::UnitOfWork uow;
      const auto v = uow.scalar("SELECT max(\"version\") FROM \"change_logs\"");
      if (v.is_number_integer()) highest = v.get<std::int64_t>();
    }
    const std::int64_t current = highest.value_or(0);
    // Versions are the log's row ids: a batch resumes after the last one read.
    std::size_t count = 0;
    std::int64_t after = last;
    std::string text;
    out.raw("{\"changes\":[");
    for (bool more = highest && last < current; more;) {
      more = read_batch(
          "SELECT \"action\", \"item_id\", \"item_type\", \"version\" FROM \"change_logs\" "
          "WHERE \"version\" > ? AND \"version\" <= ? ORDER BY \"version\" ASC LIMIT " +
              std::to_string(kBatchRows),
          {after, current}, text, [&](web::JsonWriter& w, const storage::RowView& row) {
            w.raw(count++ > 0 ? ",{\"action\":" : "{\"action\":");
            write_stored(w, row, 0);
            w.raw(",\"item_id\":");
            write_stored(w, row, 1);
            w.raw(",\"item_type\":");
            write_stored(w, row, 2);
            w.raw(",\"version\":");
            write_stored(w, row, 3);
            w.raw("}");
            after = row.integer(3);
          });
      send_batch(out, text);
    }
    out.raw("],\"current_server_version\":");
    out.integer(current);
    out.raw(",\"status\":\"success\"}");
    logger.info("返回 " + std::to_string(count) + " 条增量记录, Server Max Version: " + std::to_string(current));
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

  return answer("Fetch API 响应", [from = from.value, to = to.value, &logger](web::JsonWriter& out) {
    const auto note_id = static_cast<int>(storage::Note.column("id") - storage::Note.columns.data());
    std::vector<nlohmann::json> first_note_ids;
    auto note_seen = [&](const storage::RowView& row) {
      if (first_note_ids.size() < logging::ID_DIGEST_LIMIT) first_note_ids.push_back(row.value(note_id));
    };
    // Each batch is read on its own, so the upper end is held at the highest version there
    // was when the answer began: a row changed while it is sent gets a version above that
    // and is left out of this answer, as a row changed after the interval is (its entry
    // comes with the next delta, its new state with the next fetch), and never shows twice.
    const auto highest = highest_row_version();
    const std::int64_t upper = highest ? std::min(to, *highest) : from;

    // Members in name order.
    out.raw("{\"folders\":");
    const auto folders = write_rows(out, storage::Folder, from, upper, "");
    out.raw(",\"note_tags\":");
    const auto links = write_rows(out, storage::NoteTag, from, upper, "");
    out.raw(",\"notes\":");
    const auto notes = write_rows(out, storage::Note, from, upper, "", note_seen);
    out.raw(",\"resources\":");
    // A resource shows once its file has arrived, or as a tombstone.
    const auto resources =
        write_rows(out, storage::Resource, from, upper, "\"binary_ready\" = 1 OR \"is_deleted\" = 1");
    out.raw(",\"status\":\"success\",\"tags\":");
    const auto tags = write_rows(out, storage::Tag, from, upper, "");
    out.raw("}");

    logger.info("成功拉取打包共计 " + std::to_string(folders + links + notes + resources + tags) +
                " 个实体对象（目录 " + std::to_string(folders) + ", 笔记 " + std::to_string(notes) +
                ", 标签 " + std::to_string(tags) + ", 关系 " + std::to_string(links) + ", 资源 " +
                std::to_string(resources) + "）");
    logger.info("笔记 id: " + logging::_id_digest(first_note_ids, notes, logging::ID_DIGEST_LIMIT));
  });
}

}  // namespace app::sync
