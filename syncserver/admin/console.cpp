#include "console.h"

#include "logging/memory_log.h"
#include "sync/values.h"

namespace app::admin {

web::Response get_logs_data(web::Request& request) {
  // A last_id beyond 64 bits lies above every id: nothing newer.
  const std::int64_t last_id = sync::query_int(request.query_arg("last_id")).value;
  nlohmann::json logs = nlohmann::json::array();
  if (logging::memory_handler) {
    for (const auto& entry : logging::memory_handler->get_logs_since(last_id))
      logs.push_back({{"id", entry.id}, {"msg", entry.msg}});
  }
  return web::Response::json(200, {{"status", "success"}, {"logs", logs}});
}

}  // namespace app::admin
