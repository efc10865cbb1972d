// Everything the server fixes once when it is loaded: its folders, its configuration
// (read from the environment at that moment) and the debug payload switch.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace app {

// The server's configuration, copied into the application configuration by create_app.
struct ConfigValues {
  std::filesystem::path _sqlite_db_path;  // INSTANCE_DIR/sync_server.db
  std::string _sqlite_uri;                // "sqlite:///" + path with forward slashes
  std::string DATABASE_URI;               // QUILLMERE_DB when set (even empty), else _sqlite_uri
  // TRACK_MODIFICATIONS, CONNECT_ANY_THREAD and ECHO are settings that the application
  // configuration shows; the binding behaves so without reading them.
  bool TRACK_MODIFICATIONS = false;
  bool CONNECT_ANY_THREAD = true;         // connections may be used from any thread
  int CONNECT_TIMEOUT_SECONDS = 30;       // wait for a locked file while a connection opens
  std::string UPLOAD_FOLDER;              // QUILLMERE_UPLOAD when set (even empty), else UPLOAD_DIR
  std::size_t MAX_CONTENT_LENGTH = 52428800;
  bool ECHO = false;
};

// The sync API's URL prefix, and its live log feed: the feed passes the sync gate, and
// request lines that name it are kept out of the log buffer it reads.
inline constexpr std::string_view SYNC_API_PREFIX = "/api/sync";
inline constexpr std::string_view LOG_FEED_PATH = "/api/sync/system/logs/data";
static_assert(LOG_FEED_PATH.starts_with(SYNC_API_PREFIX));

extern std::filesystem::path BASE_DIR;       // writable base: the executable's folder
extern std::filesystem::path RESOURCE_ROOT;  // read-only files shipped with the program
extern std::filesystem::path TEMPLATE_DIR;   // RESOURCE_ROOT/templates
extern std::filesystem::path INSTANCE_DIR;   // BASE_DIR/instance
extern std::filesystem::path UPLOAD_DIR;     // BASE_DIR/uploads
extern ConfigValues Config;
extern bool DEBUG_PAYLOAD_LOG;

// Folder of the server library's own file, or the working directory. Never fails.
std::filesystem::path _safe_module_dir();
// Read-only resource folder: the executable's folder (the program always runs packaged).
std::filesystem::path _resource_root();
// Writable base folder: the executable's folder.
std::filesystem::path _runtime_base_dir();

// The upload folder: the application configuration's UPLOAD_FOLDER when it is a non-empty
// text, else Config's.
std::filesystem::path upload_folder(const nlohmann::json& app_config);

// Refuses an upload folder that is, or holds, the program's folder (BASE_DIR and the server
// library's folder), INSTANCE_DIR or db_file (empty: no database file), comparing paths
// with links resolved; a folder that does not exist yet is compared by the part that does.
// A client could otherwise upload over the database or the server library. Throws
// std::runtime_error naming QUILLMERE_UPLOAD and what the folder holds.
void refuse_upload_folder_over_own_files(const std::filesystem::path& upload,
                                         const std::filesystem::path& db_file);

// The debug payload switch rule: trimmed, lower-cased value is 1, true, yes or on.
bool _payload_switch_on(const char* value);

}  // namespace app
