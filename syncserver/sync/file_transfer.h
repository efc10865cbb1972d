// The file bodies of resources: streamed uploads checked against their SHA-256, and
// downloads with the digest in a header.
#pragma once

#include "web/request.h"

namespace app::sync {

web::Response upload_resource(web::Request& request);    // POST /api/sync/resource/upload/<resource_id>
web::Response download_resource(web::Request& request);  // GET /api/sync/resource/download/<resource_id>

}  // namespace app::sync
