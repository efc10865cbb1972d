#include "schema_upgrade.h"

#include <ctime>
#include <system_error>
#include <vector>

#include "storage/changelog.h"
#include "storage/entity_json.h"
#include "storage/models.h"
#include "text.h"

namespace app::admin {

using nlohmann::json;

namespace {

// The stored value written as text (integers in decimal), trimmed, as code points.
std::u32string trimmed_text_form(const json& value) {
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_boolean()) {
    text = value.get<bool>() ? "True" : "False";
  } else {
    text = value.dump();
  }
  return std::u32string(text::trim(text::decode_utf8_lenient(text)));
}

bool is_zero_number(const json& value) {
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0.0;
  return false;
}

// Reads n ASCII digits at pos; nothing if any is not a digit.
std::optional<int> digits(const std::u32string& s, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < U'0' || s[i] > U'9') return std::nullopt;
    v = v * 10 + static_cast<int>(s[i] - U'0');
  }
  return v;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// "YYYY-MM-DD HH:MM:SS" exactly, as a valid calendar date and time of day.
std::optional<std::tm> parse_datetime19(const std::u32string& s) {
  if (s.size() != 19 || s[4] != U'-' || s[7] != U'-' || s[10] != U' ' || s[13] != U':' || s[16] != U':') {
    return std::nullopt;
  }
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month))
    return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  tm.tm_isdst = -1;  // let the zone rules decide summer time
  return tm;
}

std::string join(const std::vector<std::string>& names, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? sep : "") + names[i];
  return out;
}

const json kNull = nullptr;

// A legacy value that is null or 0 defers to the row's own timestamp when resolving.
std::string legacy_value_steers(const std::string& column) { return "coalesce(" + column + ", 0) != 0"; }

// True when the table has rows and none of its legacy values steers: an earlier start
// migrated it and cleared the legacy columns it could not drop. Its rows are not rewritten
// again, which would resolve current values afresh (a time before 1970 would become the
// fallback).
bool legacy_columns_cleared(storage::UnitOfWork& uow, const std::string& table,
                            const std::vector<std::string>& legacy) {
  std::string steering;
  for (const auto& column : legacy)
    steering += (steering.empty() ? "" : " OR ") + legacy_value_steers(column);
  return uow.scalar("SELECT EXISTS (SELECT 1 FROM " + table + ") AND NOT EXISTS (SELECT 1 FROM " + table +
                    " WHERE " + steering + ")") == 1;
}

// A legacy column that stays after a failed drop is cleared (0 where it takes no null) in the
// migration's transaction, so that no later start takes its values over the current ones.
void clear_legacy_column(storage::UnitOfWork& uow, const std::string& table, const std::string& column) {
  const bool not_null =
      uow.scalar("SELECT \"notnull\" FROM pragma_table_info('" + table + "') WHERE name = ?", {column}) == 1;
  uow.execute(not_null ? "UPDATE " + table + " SET " + column + " = 0 WHERE " + column + " != 0"
                       : "UPDATE " + table + " SET " + column + " = NULL WHERE " + column + " IS NOT NULL");
}

}  // namespace

std::set<std::string> _existing_columns(storage::UnitOfWork& uow, const std::string& table) {
  std::set<std::string> names;
  for (const auto& row : uow.query("PRAGMA table_info(" + table + ")")) {
    names.insert(row.at("name").get<std::string>());
  }
  return names;
}

bool _looks_like_datetime_str(const json& value) {
  if (value.is_null()) return false;
  std::u32string s = trimmed_text_form(value);
  if (s.size() < 19) return false;
  return s[4] == U'-' && (s[10] == U' ' || s[10] == U'T');
}

std::optional<std::int64_t> _legacy_datetime_str_to_epoch_ms(const json& value) {
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
      is_zero_number(value)) {
    return std::nullopt;
  }
  std::u32string s;
  for (char32_t c : trimmed_text_form(value)) {
    if (c == U'Z') continue;
    s.push_back(c == U'T' ? U' ' : c);
  }
  auto tm = parse_datetime19(s.substr(0, 19));
  if (!tm) return std::nullopt;
  // The text carries no zone: it is the server's local time, whatever suffix it had.
  std::time_t seconds = std::mktime(&*tm);
  return static_cast<std::int64_t>(seconds) * 1000;
}

std::int64_t _resolve_legacy_epoch_ms(const json& ms_value, const json& str_or_int_value,
                                      std::int64_t fallback_ms) {
  if (auto ms = storage::_coerce_epoch_ms(ms_value)) return *ms;
  if (_looks_like_datetime_str(str_or_int_value)) {
    auto ms = _legacy_datetime_str_to_epoch_ms(str_or_int_value);
    return ms && *ms != 0 ? *ms : fallback_ms;
  }
  if (auto ms = storage::_coerce_epoch_ms(str_or_int_value)) return *ms;
  return fallback_ms;
}

void _migrate_entity_timestamps_to_epoch_ms(storage::UnitOfWork& uow, logging::Logger& logger) {
  // One fallback for the whole run, so that unreadable values share one recognisable time.
  const std::int64_t fallback_ms = storage::_now_epoch_ms();
  for (std::string_view table_name : storage::ENTITY_TIMESTAMP_TABLES) {
    const std::string table(table_name);
    const auto columns = _existing_columns(uow, table);
    if (!columns.count("created_at") || !columns.count("updated_at")) continue;
    const bool has_created_ms = columns.count("created_at_ms") > 0;
    const bool has_updated_ms = columns.count("updated_at_ms") > 0;

    std::vector<std::string> legacy;
    if (has_created_ms) legacy.push_back("created_at_ms");
    if (has_updated_ms) legacy.push_back("updated_at_ms");

    bool rewrite = !legacy.empty() && !legacy_columns_cleared(uow, table, legacy);
    if (!rewrite) {
      // Nearly every start finds nothing to rewrite: look through the rows one at a time
      // instead of holding a whole large table in memory.
      uow.each_row("SELECT created_at, updated_at FROM " + table, {}, [&](const storage::RowView& row) {
        if (!rewrite)
          rewrite = _looks_like_datetime_str(row.value(0)) || _looks_like_datetime_str(row.value(1));
      });
    }

    if (rewrite) {
      std::vector<std::string> select = {"id", "created_at", "updated_at"};
      if (has_created_ms) select.push_back("created_at_ms");
      if (has_updated_ms) select.push_back("updated_at_ms");
      const auto rows = uow.query("SELECT " + join(select, ", ") + " FROM " + table);
      const std::string update = "UPDATE " + table + " SET created_at = :c, updated_at = :u WHERE id = :id";
      for (const auto& row : rows) {
        auto created = _resolve_legacy_epoch_ms(has_created_ms ? row.at("created_at_ms") : kNull,
                                                row.at("created_at"), fallback_ms);
        auto updated = _resolve_legacy_epoch_ms(has_updated_ms ? row.at("updated_at_ms") : kNull,
                                                row.at("updated_at"), fallback_ms);
        uow.execute(update, {created, updated, row.at("id")});
      }
      logger.info("[Schema] " + table + " 时间戳已迁移为 epoch 毫秒（" + std::to_string(rows.size()) +
                  " 行）");
    }

    for (const char* column : {"created_at_ms", "updated_at_ms"}) {
      if (!_existing_columns(uow, table).count(column)) continue;
      // A failed statement leaves the surrounding transaction intact in SQLite, so the
      // rewrite above still commits; the column stays, cleared. A failure that ended the
      // transaction (a stop, a full disk) is no failed drop.
      try {
        uow.exec_raw("ALTER TABLE " + table + " DROP COLUMN " + column);
      } catch (const std::exception& e) {
        if (!uow.in_transaction() || storage::database_work_interrupted()) throw;
        logger.warning("[Schema] " + table + " 删除列 " + column + " 失败: " + e.what());
        clear_legacy_column(uow, table, column);
        continue;
      }
      logger.info("[Schema] " + table + " 删除列 " + column);
    }
  }
}

void upgrade_schema(web::Application& app, storage::UnitOfWork& uow) {
  // Everything below, schema statements included, commits or vanishes together.
  uow.begin_write();
  _migrate_entity_timestamps_to_epoch_ms(uow, app.logger());

  if (!_existing_columns(uow, "resources").count("binary_ready")) {
    uow.exec_raw("ALTER TABLE resources ADD COLUMN binary_ready BOOLEAN NOT NULL DEFAULT 0");
    // Resources stored before the column existed already have their files.
    uow.execute("UPDATE resources SET binary_ready = 1");
    app.logger().info("[Schema] resources 增加列 binary_ready，存量行标记为已就绪");
  }

  for (const auto& [index, table] : storage::VERSION_INDEXES) {
    uow.exec_raw("CREATE INDEX IF NOT EXISTS " + std::string(index) + " ON " + std::string(table) +
                 "(version)");
  }
  uow.exec_raw("DROP INDEX IF EXISTS idx_changelog_version");
  uow.commit();
}

}  // namespace app::admin
