// Files on disk: safe joins under a folder, safe file names, streaming a file out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "request.h"

namespace app::web {

// folder/relative, or nothing when relative is empty, absolute (also "\x" or a drive letter),
// holds a NUL or any ".." segment (backslashes count as separators for this check), or
// would not name something strictly inside the folder. Purely lexical: links are not followed.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& folder, std::string_view relative);

// A single file name of safe characters (ASCII letters, digits, "._-"; blanks become "_";
// no folder part; no leading dots); may come out empty.
std::string secure_filename(std::string_view name);

// Sends folder/relative as an attachment named download_name, streamed from disk; the
// framework's 404 when the join is refused or the file is missing.
Response send_file_attachment(const std::filesystem::path& folder, std::string_view relative,
                              const std::string& download_name);

}  // namespace app::web
