#include "resources.h"

namespace app::sync {
std::string _sanitize_relative_path(const nlohmann::json&, const nlohmann::json&) { return "file"; }
std::optional<std::filesystem::path> _resolve_upload_path(std::string_view) { return std::nullopt; }
void _apply_resource_fields(storage::Row&, const nlohmann::json&) {}
void _push_resource(storage::UnitOfWork&, nlohmann::json&, const nlohmann::json&) {}
}  // namespace app::sync
