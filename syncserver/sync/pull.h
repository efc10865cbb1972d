// The read half of sync: the change list since a version, and the records of a version
// interval.
#pragma once

#include "web/request.h"

namespace app::sync {

web::Response get_delta(web::Request& request);    // GET /api/sync/delta
web::Response fetch_items(web::Request& request);  // POST /api/sync/fetch

}  // namespace app::sync
