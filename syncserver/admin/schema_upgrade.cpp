#include "schema_upgrade.h"

namespace app::admin {
std::set<std::string> _existing_columns(storage::UnitOfWork&, const std::string&) { return {}; }
bool _looks_like_datetime_str(const nlohmann::json&) { return false; }
std::optional<std::int64_t> _legacy_datetime_str_to_epoch_ms(const nlohmann::json&) { return std::nullopt; }
std::int64_t _resolve_legacy_epoch_ms(const nlohmann::json&, const nlohmann::json&, std::int64_t f) { return f; }
void _migrate_entity_timestamps_to_epoch_ms(storage::UnitOfWork&, logging::Logger&) {}
void upgrade_schema(web::Application&, storage::UnitOfWork&) {}
void cleanup_stale_uploads(web::Application&) {}
}  // namespace app::admin
