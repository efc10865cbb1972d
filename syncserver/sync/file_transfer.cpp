#include "file_transfer.h"

namespace app::sync {
web::Response upload_resource(web::Request&) { return web::Response::error(501, "not implemented"); }
web::Response download_resource(web::Request&) { return web::Response::error(501, "not implemented"); }
}  // namespace app::sync
