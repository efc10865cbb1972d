// A push body applied to a scratch database: either one commit with a result per item,
// whose "ok" versions are the new change-log entries and which leaves nothing the start-up
// check would refuse, or nothing stored at all.
#include <httplib.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "admin/startup_checks.h"
#include "app.h"
#include "config.h"
#include "logging/facility.h"
#include "module.h"
#include "storage/database.h"
#include "sync/push.h"
#include "sync/push_lock.h"
#include "web/request.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::unique_ptr<app::web::Application> application;
std::filesystem::path scratch;  // the base folder of the scratch database, removed at exit

// What a push can change: the newest version and the number of rows in every table.
struct Snapshot {
  std::int64_t top = 0;
  std::int64_t rows = 0;
};

Snapshot snapshot() {
  app::storage::UnitOfWork uow;
  Snapshot s;
  const auto top = uow.scalar("SELECT max(version) FROM change_logs");
  s.top = top.is_number() ? top.get<std::int64_t>() : 0;
  for (const char* table : {"change_logs", "folders", "notes", "tags", "note_tags", "resources"})
    s.rows += uow.scalar(std::string("SELECT count(*) FROM ") + table).get<std::int64_t>();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char base[] = "/tmp/qs-fuzz-push-XXXXXX";
  check(mkdtemp(base) != nullptr);
  scratch = base;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  });
  for (const char* name : {"QUILLMERE_DB", "QUILLMERE_UPLOAD", "QUILLMERE_DEBUG_PAYLOAD"}) unsetenv(name);
  app::load_module(base);
  application = app::create_app();
  app::logging::get_logger("app").set_level(app::logging::Level::ERROR);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  app::sync::_reset_push_lock_for_tests();
  const auto token = app::sync::_acquire_push_lock("fuzz", nullptr);
  httplib::Request raw;
  raw.method = "POST";
  raw.path = "/api/sync/push";
  raw.body.assign(reinterpret_cast<const char*>(data), size);
  raw.headers.emplace("Content-Type", "application/json");
  raw.headers.emplace("X-Push-Lock-Token", *token);
  app::web::Request request(*application, raw, nullptr, 52428800);

  const Snapshot before = snapshot();
  int status = 500;
  nlohmann::json answer;
  try {
    const app::web::Response response = app::sync::push_items(request);
    status = response.status;
    answer = nlohmann::json::parse(response.body);
  } catch (const std::exception&) {
    // Escapes as the generic 500, which must have stored nothing too.
  }
  const Snapshot after = snapshot();

  if (status != 200) {
    check(after.top == before.top && after.rows == before.rows);
    return 0;
  }
  check(answer["status"] == "success" && answer["results"].is_object());
  check(after.top >= before.top);
  // Each "ok" names a new change-log entry of its own key.
  app::storage::UnitOfWork uow;
  for (const auto& [key, result] : answer["results"].items()) {
    if (result["status"] != "ok") continue;
    const std::int64_t version = result["version"];
    check(version > before.top && version <= after.top);
    check(uow.scalar("SELECT item_id FROM change_logs WHERE version = ?", {version}) == key);
  }
  // The new entries run on without a gap.
  check(uow.scalar("SELECT count(*) FROM change_logs WHERE version > ?", {before.top}) == after.top - before.top);
  // Only pushes write the scratch database, so no accepted one may leave a live link dangling.
  const auto dangling = app::admin::count_dangling_links(uow);
  check(dangling.without_note == 0 && dangling.without_tag == 0);
  return 0;
}
