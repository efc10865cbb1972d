#include "module.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "config.h"
#include "logging/check_log.h"
#include "logging/memory_log.h"
#include "storage/database.h"
#include "storage/lifecycle.h"
#include "web/files.h"

namespace app {

namespace {

// Whether the module is set up; guarded by load_mutex. A failed first load is kept and
// given to every later caller: a retry would find the folders fixed but Config empty.
std::mutex load_mutex;
bool loaded = false;
std::exception_ptr load_failure;

void load(const std::optional<std::filesystem::path>& base_dir) {
  const bool reload = !BASE_DIR.empty();
  // 1. Folders.
  BASE_DIR = base_dir ? std::filesystem::absolute(*base_dir) : _runtime_base_dir();
  RESOURCE_ROOT = base_dir ? BASE_DIR : _resource_root();
  TEMPLATE_DIR = RESOURCE_ROOT / "templates";
  INSTANCE_DIR = BASE_DIR / "instance";
  UPLOAD_DIR = BASE_DIR / "uploads";
  // 2. Instance and upload folders (existing ones are left as they are). A failure names
  // the folder and the system's reason ("File exists" for a file in its place).
  web::create_folders(web::real_file_system(), INSTANCE_DIR);
  web::create_folders(web::real_file_system(), UPLOAD_DIR);
  // 3. The in-memory log buffer (attached to loggers only by create_app).
  logging::memory_handler = logging::make_memory_handler();
  // 4. The check log.
  logging::setup_check_log(INSTANCE_DIR, reload);
  // 5. Config, from the environment once.
  Config = ConfigValues{};
  Config._sqlite_db_path = INSTANCE_DIR / "sync_server.db";
  std::string p = Config._sqlite_db_path.string();
  std::replace(p.begin(), p.end(), '\\', '/');
  Config._sqlite_uri = "sqlite:///" + p;
  const char* env_db = std::getenv("QUILLMERE_DB");
  Config.DATABASE_URI = env_db ? env_db : Config._sqlite_uri;
  const char* env_upload = std::getenv("QUILLMERE_UPLOAD");
  Config.UPLOAD_FOLDER = env_upload ? env_upload : UPLOAD_DIR.string();
  // 6. Debug payload switch.
  DEBUG_PAYLOAD_LOG = _payload_switch_on(std::getenv("QUILLMERE_DEBUG_PAYLOAD"));
  // 7. Per-connection settings for every new connection of the binding.
  storage::db.set_connect_hook([](sqlite3* c) { storage::_apply_sqlite_pragmas(c); });
}

}  // namespace

void load_module(std::optional<std::filesystem::path> base_dir) {
  std::lock_guard lock(load_mutex);
  load(base_dir);
  loaded = true;
  load_failure = nullptr;
}

void ensure_module_loaded() {
  // A plain lock, not call_once: a throwing call_once body hangs the next caller under
  // ThreadSanitizer.
  std::lock_guard lock(load_mutex);
  if (loaded) return;
  if (load_failure) std::rethrow_exception(load_failure);
  try {
    load(std::nullopt);
    loaded = true;
  } catch (...) {
    load_failure = std::current_exception();
    throw;
  }
}

namespace {

// The module sets itself up when the library is bound, before anyone reads a command line
// or shuts the database down. This file is linked last, so every other global of the
// library is initialised by now. A failure here comes back, unchanged, from create_app's
// own call.
[[maybe_unused]] const bool loaded_when_bound = [] {
  try {
    ensure_module_loaded();
  } catch (...) {
  }
  return true;
}();

}  // namespace

}  // namespace app
