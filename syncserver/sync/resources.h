// Resource records in a push, and the relative paths that tie them to files in the
// upload folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "storage/database.h"
#include "storage/models.h"

namespace app::sync {

// A safe relative path under the upload folder made from a client's path; never empty.
std::string _sanitize_relative_path(const nlohmann::json& client_path, const nlohmann::json& fallback_name);
// The file's path inside Config.UPLOAD_FOLDER, or nothing for an empty or refused path.
std::optional<std::filesystem::path> _resolve_upload_path(std::string_view relative_path);
// Copies the pushed fields onto a Resource row, the relative path included.
void _apply_resource_fields(storage::Row& res, const nlohmann::json& r);
// Applies one pushed resource record in the push's unit of work; sets results[id].
void _push_resource(storage::UnitOfWork& uow, nlohmann::json& results, const nlohmann::json& r);

}  // namespace app::sync
