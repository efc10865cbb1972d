// The web console: its pages and the log feed that its live log view polls.
#pragma once

#include "web/request.h"

namespace app::admin {

// GET /api/sync/system/logs/data?last_id=N: buffered log lines above N, oldest first.
web::Response get_logs_data(web::Request& request);

}  // namespace app::admin
