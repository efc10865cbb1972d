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

}  // namespace app::storage
