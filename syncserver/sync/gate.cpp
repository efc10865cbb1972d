/*
 * Returns nothing to let a sync request through, or, after logging the caller's address, a 500
 * that carries the start-up consistency error. The log feed's path always passes.
 */
#include "gate.h"

#include "config.h"
#include "web/application.h"
#include "web/json.h"

namespace app::sync {

std::optional<web::Response> _check_db_status(web::Request& request) {
  if (request.path() == LOG_FEED_PATH) return std::nullopt;
  const auto& config = request.app().config;
  // Blocks only when DB_CONSISTENT is present and falsy; an absent key lets requests through.
  if (!config.contains("DB_CONSISTENT") || web::truthy(config["DB_CONSISTENT"])) return std::nullopt;
  std::string error = "Database consistency check failed on startup.";
  if (config.contains("DB_CONSISTENCY_ERROR")) {
    const auto& e = config["DB_CONSISTENCY_ERROR"];
    // A non-text error detail is shown as its JSON text.
    error = e.is_string() ? e.get<std::string>() : e.dump();
  }
  request.app().logger().error("【同步拒绝】由于数据库不一致，已拦截来自 " + request.remote_addr() +
                               " 的同步请求！错误详情: " + error);
  return web::Response::error(
      500, "Sync disabled: Server database is inconsistent. Please contact administrator. Details: " + error);
}

}  // namespace app::sync
