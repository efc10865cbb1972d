// The sync gate: refuses every sync request while the start-up check has marked the
// database inconsistent; the console's log feed always passes.
#pragma once

#include <optional>

#include "web/request.h"

namespace app::sync {

std::optional<web::Response> _check_db_status(web::Request& request);

}  // namespace app::sync
