// Loading the server module: the fixed order in which it sets up its folders, logs,
// configuration and database binding. It opens no connection, starts no thread and
// binds no socket.
#pragma once

#include <filesystem>
#include <optional>

namespace app {

// Loads the module in the fixed order: folders, instance and upload folders created,
// memory log buffer, check log, Config, DEBUG_PAYLOAD_LOG, connection hook.
// base_dir replaces the executable's folder (tests). Runs again on every call, so a
// test can reload with another environment. Throws std::filesystem::filesystem_error
// naming the folder and the system's reason when a folder cannot be created.
void load_module(std::optional<std::filesystem::path> base_dir = std::nullopt);
// Loads the module unless a load has succeeded; once its own load has failed, every call
// throws that first failure again. Takes the module's load lock.
void ensure_module_loaded();

}  // namespace app
