/*
 * Ties each stored change to the change log. _store_change first inserts a change-log row to get a
 * new version, stamps that version on the model row, and then writes the row through the same unit
 * of work.
 */
#include "changelog.h"

#include <chrono>

#include "../clock.h"
#include "models.h"

namespace app::storage {

std::int64_t _now_epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now().time_since_epoch()).count();
}

std::string _now_local_datetime_str() { return clock::format_local(clock::now(), "%Y-%m-%d %H:%M:%S"); }

std::string _today_date_str() { return clock::format_local(clock::now(), "%Y-%m-%d"); }

std::int64_t _today_changelog_count(UnitOfWork& uow) {
  // Matches created_at as text by its prefix, so only rows stored in this local date format are
  // counted.
  auto n = uow.scalar("SELECT count(*) FROM change_logs WHERE created_at LIKE ?", {_today_date_str() + "%"});
  return n.get<std::int64_t>();
}

std::int64_t _generate_changelog_and_version(UnitOfWork& uow, const std::string& item_id,
                                             const std::string& item_type, const std::string& action) {
  Row row = {{"item_id", item_id}, {"item_type", item_type}, {"action", action}};
  insert(uow, ChangeLog, row);
  // Reads back the version that insert put into row; at throws if it is missing.
  return row.at("version").get<std::int64_t>();
}

std::int64_t _store_change(UnitOfWork& uow, const Model& model, Row& row, bool is_new, const std::string& item_id,
                           const std::string& item_type, const std::string& action) {
  const std::int64_t version = _generate_changelog_and_version(uow, item_id, item_type, action);
  row["version"] = version;
  if (is_new)
    insert(uow, model, row);
  else
    update(uow, model, row);
  return version;
}

}  // namespace app::storage
