#include "push.h"

namespace app::sync {
web::Response push_items(web::Request&) { return web::Response::error(501, "not implemented"); }
void _push_record(storage::UnitOfWork&, nlohmann::json&, const storage::Model&, const std::string&,
                  const nlohmann::json&, const nlohmann::json&, const std::vector<std::string>&) {}
void _push_note_tag(storage::UnitOfWork&, nlohmann::json&, const nlohmann::json&) {}
}  // namespace app::sync
