// Resource records in a push, and the relative paths that tie them to files in the
// upload folder.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "storage/database.h"
#include "storage/models.h"

namespace app::sync {

// A safe relative path under the upload folder made from a client's path; never empty.
// Segments joined by "/", each free of control characters, ":", surrounding white space,
// and neither "." nor ".."; falls back to the reduced fallback name, then to "file".
std::string _sanitize_relative_path(const nlohmann::json& client_path, const nlohmann::json& fallback_name);
// The file's path inside Config.UPLOAD_FOLDER, or nothing for an empty or refused path.
std::optional<std::filesystem::path> _resolve_upload_path(std::string_view relative_path);
// Copies the pushed fields onto a Resource row, the relative path included.
void _apply_resource_fields(storage::Row& res, const nlohmann::json& r);
// Applies one pushed resource record in the push's unit of work; sets results[id]. Takes
// the write lock of the unit of work (never commits or rolls back); failures propagate.
void _push_resource(storage::UnitOfWork& uow, nlohmann::json& results, const nlohmann::json& r);

// Whether a resource row other than `rid`, a deleted one too, holds `path`: as its file, or
// with `below`, as a folder of its file. Compared without regard to ASCII case, as Windows
// folders do. Reads only.
bool _path_held(storage::UnitOfWork& uow, const nlohmann::json& rid, const std::string& path, bool below);

// The relative path a resource gets for `path`: `path` itself unless another resource
// already holds it (compared without regard to ASCII case, as Windows folders do), else
// a variant of its last segment that carries the resource id ("cat~<id>.png"). `current`
// is the resource's stored path, kept when it is already that variant. Reads only.
std::string _unshared_relative_path(storage::UnitOfWork& uow, const nlohmann::json& rid,
                                    const std::string& path, const std::string& current = "");

}  // namespace app::sync
