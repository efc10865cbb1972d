// A client's push: folders, notes, tags, note-tag links and resources applied in one
// transaction, with one result per item.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/database.h"
#include "storage/models.h"
#include "web/request.h"

namespace app::sync {

web::Response push_items(web::Request& request);  // POST /api/sync/push

// Applies one folder, note or tag; sets results[item_id]. Failures propagate.
void _push_record(storage::UnitOfWork& uow, nlohmann::json& results, const storage::Model& model,
                  const std::string& item_type, const nlohmann::json& item_id, const nlohmann::json& payload,
                  const std::vector<std::string>& fields);
// Applies one note-tag link; sets results["<note_id>|<tag_id>"]. A bind that would make the
// link live while its note or tag has no row is refused with an "error" result and changes
// nothing. Failures propagate.
void _push_note_tag(storage::UnitOfWork& uow, nlohmann::json& results, const nlohmann::json& nt);

// Stores an accepted change of one item (storage::_store_change) and sets results[key] to
// {"status": "ok", "version"}.
void _accept_change(storage::UnitOfWork& uow, nlohmann::json& results, const std::string& key,
                    const storage::Model& model, storage::Row& row, bool is_new, const std::string& item_type,
                    const std::string& action);

}  // namespace app::sync
