#include "console.h"

#include "logging/memory_log.h"
#include "sync/values.h"

namespace app::admin {

web::Response get_logs_data(web::Request& request) {
  std::int64_t last_id = 0;
  if (auto arg = request.query_arg("last_id")) last_id = sync::parse_decimal_int(*arg).value_or(0);
  nlohmann::json logs = nlohmann::json::array();
  if (logging::memory_handler) {
    for (const auto& entry : logging::memory_handler->get_logs_since(last_id))
      logs.push_back({{"id", entry.id}, {"msg", entry.msg}});
  }
  return web::Response::json(200, {{"status", "success"}, {"logs", logs}});
}

}  // namespace app::admin
