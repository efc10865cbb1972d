/*
 * Wraps a raw SQLite handle for test code. rows prepares a statement, binds JSON parameters to "?"
 * and steps each result into an object keyed by column name. insert, max_version and count build
 * their SQL and go through rows, while exec hands text to sqlite3_exec. Failures become
 * std::runtime_error carrying SQLite's message and the SQL.
 */
#include "support/db_file.h"

#include <stdexcept>

namespace testsupport {

using nlohmann::json;

DbFile::DbFile(const std::filesystem::path& path) {
  if (sqlite3_open_v2(path.c_str(), &h_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    throw std::runtime_error("cannot open " + path.string());
  // 10000 ms, so a write held by the server's own connection is waited for rather than failing at
  // once with SQLITE_BUSY.
  sqlite3_busy_timeout(h_, 10000);
}

DbFile::~DbFile() { sqlite3_close(h_); }

void DbFile::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(h_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // err may be null, in which case "?" stands in for the message.
    std::string msg = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(msg + " in " + sql);
  }
}

json DbFile::rows(const std::string& sql, const std::vector<json>& params) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string(sqlite3_errmsg(h_)) + " in " + sql);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const json& p = params[i];
    int idx = static_cast<int>(i) + 1;
    if (p.is_null())
      sqlite3_bind_null(st, idx);
    else if (p.is_boolean())
      sqlite3_bind_int64(st, idx, p.get<bool>());
    else if (p.is_number_integer())
      sqlite3_bind_int64(st, idx, p.get<std::int64_t>());
    else
      sqlite3_bind_text(st, idx, p.get<std::string>().c_str(), -1, SQLITE_TRANSIENT);
  }
  json out = json::array();
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    json row = json::object();
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      const char* name = sqlite3_column_name(st, c);
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER:
          row[name] = sqlite3_column_int64(st, c);
          break;
        case SQLITE_FLOAT:
          row[name] = sqlite3_column_double(st, c);
          break;
        case SQLITE_NULL:
          row[name] = nullptr;
          break;
        default:
          // Text and blob columns are both read as text.
          row[name] = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
      }
    }
    out.push_back(row);
  }
  // Finalizes before checking rc, so the statement is released on the error path too.
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) throw std::runtime_error(std::string(sqlite3_errmsg(h_)) + " in " + sql);
  return out;
}

void DbFile::insert(const std::string& table, const json& row) {
  std::string names, marks;
  std::vector<json> params;
  for (const auto& [k, v] : row.items()) {
    // Names are wrapped in double quotes and values go through "?" binds. Names, marks and params
    // are filled in the same items() order, so each value meets its column.
    names += (names.empty() ? "\"" : ", \"") + k + "\"";
    marks += marks.empty() ? "?" : ", ?";
    params.push_back(v);
  }
  rows("INSERT INTO \"" + table + "\" (" + names + ") VALUES (" + marks + ")", params);
}

std::int64_t DbFile::max_version() {
  // coalesce turns the NULL max of an empty change_logs into 0.
  return rows("SELECT coalesce(max(version), 0) AS v FROM change_logs")[0]["v"].get<std::int64_t>();
}

std::int64_t DbFile::count(const std::string& table) {
  return rows("SELECT count(*) AS n FROM \"" + table + "\"")[0]["n"].get<std::int64_t>();
}

}  // namespace testsupport
