// The version clock: the change log's integer key is the one global change counter.
#pragma once

#include <cstdint>
#include <string>

#include "database.h"

namespace app::storage {

// Wall-clock milliseconds since the epoch, fractions dropped.
std::int64_t _now_epoch_ms();
// Local date and time now as "%Y-%m-%d %H:%M:%S" (default of change_logs.created_at).
std::string _now_local_datetime_str();
// Local date now as "%Y-%m-%d".
std::string _today_date_str();
// Change-log rows whose created_at begins with today's date. Reads only.
std::int64_t _today_changelog_count(UnitOfWork& uow);

// Inserts a change-log row in the caller's open transaction (opening it when needed) and
// returns its version. Never commits or rolls back; failures reach the caller.
std::int64_t _generate_changelog_and_version(UnitOfWork& uow, const std::string& item_id,
                                             const std::string& item_type, const std::string& action);

struct Model;

// Stores one accepted change: a new version from a change-log entry for (item_id,
// item_type, action) on `row`, then the row inserted when `is_new`, else updated. Returns
// the version. Same transaction rules as above.
std::int64_t _store_change(UnitOfWork& uow, const Model& model, Row& row, bool is_new, const std::string& item_id,
                           const std::string& item_type, const std::string& action);

}  // namespace app::storage
