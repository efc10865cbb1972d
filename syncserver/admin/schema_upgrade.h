// Start-up jobs that bring an older database file to the current layout in place, and
// sweep unfinished uploads.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "logging/facility.h"
#include "storage/database.h"
#include "web/application.h"

namespace app::admin {

// Column names of a table (empty when it does not exist). Only our own table names.
std::set<std::string> _existing_columns(storage::UnitOfWork& uow, const std::string& table);
bool _looks_like_datetime_str(const nlohmann::json& value);
std::optional<std::int64_t> _legacy_datetime_str_to_epoch_ms(const nlohmann::json& value);
std::int64_t _resolve_legacy_epoch_ms(const nlohmann::json& ms_value, const nlohmann::json& str_or_int_value,
                                      std::int64_t fallback_ms);
// Rewrites text timestamps as epoch milliseconds and drops the legacy *_ms columns; no commit.
void _migrate_entity_timestamps_to_epoch_ms(storage::UnitOfWork& uow, logging::Logger& logger);
// Migration, binary_ready column, version indexes, one commit. Failures reach the caller.
void upgrade_schema(web::Application& app, storage::UnitOfWork& uow);

}  // namespace app::admin
