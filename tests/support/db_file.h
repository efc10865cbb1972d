// A second connection to a database file that a test's server or code under test uses,
// for seeding and checking rows behind its back.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

class DbFile {
 public:
  // Opens an existing file read-write (never creates it); waits up to 10 s on locks.
  explicit DbFile(const std::filesystem::path& path);
  ~DbFile();
  DbFile(const DbFile&) = delete;
  DbFile& operator=(const DbFile&) = delete;

  // Runs SQL text as it is; throws std::runtime_error with SQLite's message.
  void exec(const std::string& sql);
  // Rows as objects of raw SQLite values (integers, reals, texts, nulls); params bind to
  // "?" in order (null, bool as 0/1, integer, else text).
  nlohmann::json rows(const std::string& sql, const std::vector<nlohmann::json>& params = {});
  // Inserts one row given as {column: value}.
  void insert(const std::string& table, const nlohmann::json& row);
  // The newest change-log version, 0 when there is none.
  std::int64_t max_version();
  // The number of rows of a table.
  std::int64_t count(const std::string& table);

 private:
  sqlite3* h_ = nullptr;
};

}  // namespace testsupport
