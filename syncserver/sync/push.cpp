#include "push.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "logging/memory_log.h"
#include "storage/changelog.h"
#include "storage/database.h"
#include "storage/entity_json.h"
#include "sync/push_lock.h"
#include "sync/resources.h"
#include "sync/values.h"
#include "text.h"
#include "web/application.h"
#include "web/json.h"

namespace app::sync {

namespace {

const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  static const nlohmann::json absent;
  auto it = object.find(key);
  return it == object.end() ? absent : *it;
}

// A missing required key; its text is the key's name in single quotes.
class MissingKey : public std::runtime_error {
 public:
  explicit MissingKey(const std::string& key) : std::runtime_error("'" + key + "'") {}
};

std::int64_t stored_version(const storage::Row& row) {
  const auto& v = row.at("version");
  if (!v.is_number_integer()) throw std::runtime_error("stored version is not an integer: " + v.dump());
  return v.get<std::int64_t>();
}

// One kind's value. A list gives its elements. A text or an object has a length, and its
// characters or keys would be entries that are not objects: a non-empty one fails when its
// entries are read. A value without a length fails at once.
struct Entries {
  std::size_t length = 0;
  const nlohmann::json* list = nullptr;  // the list, when the value is one
};

Entries entries_of(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return {};
  const auto& v = *it;
  if (v.is_array()) return {v.size(), &v};
  if (v.is_object()) return {v.size(), nullptr};
  if (v.is_string()) {
    // Length in characters (code points), as the log line counts them.
    return {text::utf8_length(v.get_ref<const std::string&>()), nullptr};
  }
  throw std::invalid_argument(std::string("\"") + key + "\" of type " + v.type_name() + " has no length");
}

// Every applied entry must be an object.
const nlohmann::json& object_entry(const nlohmann::json& entry, const char* kind) {
  if (!entry.is_object())
    throw std::invalid_argument(std::string("an entry of \"") + kind +
                                "\" is not an object: " + entry.dump());
  return entry;
}

// A non-empty text or object in place of a list: its first entry is no object.
void require_list_items(const Entries& e, const char* kind) {
  if (!e.list && e.length > 0)
    throw std::invalid_argument(std::string("an entry of \"") + kind + "\" is not an object");
}

// Results keep the order in which their keys first appeared, for the status counts. The
// expected key is checked first; any other new key (a helper keying differently) is found
// by a scan, which the normal path never needs.
struct KeyOrder {
  std::vector<std::string> order;
  std::set<std::string> seen;

  void note(const nlohmann::json& results, const std::string& expected) {
    if (results.contains(expected) && seen.insert(expected).second) order.push_back(expected);
    if (seen.size() == results.size()) return;
    for (const auto& [key, value] : results.items())
      if (seen.insert(key).second) order.push_back(key);
  }
};

std::string status_counts(const std::vector<std::string>& order, const nlohmann::json& results) {
  std::vector<std::pair<std::string, std::int64_t>> counts;
  for (const auto& key : order) {
    const std::string status = value_text(results.at(key).at("status"));
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == status; });
    if (it == counts.end())
      counts.emplace_back(status, 1);
    else
      ++it->second;
  }
  if (counts.empty()) return "空";
  std::string out = "{";
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i) out += ", ";
    out += "'" + counts[i].first + "': " + std::to_string(counts[i].second);
  }
  return out + "}";
}

// Why a link that would become live is refused: its note, its tag or both have no row.
struct Dangling {
  const char* message;  // the item's result
  const char* missing;  // for the log line
};

// Judges as the start-up check does: tombstones count and ids are compared as stored. A null
// id is left to the store, which refuses the row and fails the push.
const Dangling* dangling_link(storage::UnitOfWork& uow, const nlohmann::json& note_id,
                              const nlohmann::json& tag_id) {
  static const Dangling kNote{"note does not exist", "笔记"}, kTag{"tag does not exist", "标签"},
      kBoth{"note and tag do not exist", "笔记和标签"};
  if (note_id.is_null() || tag_id.is_null()) return nullptr;
  const auto row = uow.query("SELECT EXISTS (SELECT 1 FROM notes WHERE id = ?) AS note, "
                             "EXISTS (SELECT 1 FROM tags WHERE id = ?) AS tag",
                             {note_id, tag_id});
  const bool note = row.at(0).at("note") != 0, tag = row.at(0).at("tag") != 0;
  if (note && tag) return nullptr;
  return !note && !tag ? &kBoth : !note ? &kNote : &kTag;
}

// Live as the start-up check counts links: is_deleted stored as 0 (read back as false).
bool counted_live(const storage::Row& link) { return member(link, "is_deleted") == false; }

}  // namespace

void _accept_change(storage::UnitOfWork& uow, nlohmann::json& results, const std::string& key,
                    const storage::Model& model, storage::Row& row, bool is_new, const std::string& item_type,
                    const std::string& action) {
  const std::int64_t version = storage::_store_change(uow, model, row, is_new, key, item_type, action);
  results[key] = {{"status", "ok"}, {"version", version}};
}

void _push_record(storage::UnitOfWork& uow, nlohmann::json& results, const storage::Model& model,
                  const std::string& item_type, const nlohmann::json& item_id, const nlohmann::json& payload,
                  const std::vector<std::string>& fields) {
  auto& logger = logging::get_logger("app");
  const std::string key = value_text(item_id);
  auto row = storage::get(uow, model, item_id);
  const bool is_delete = web::truthy(member(payload, "is_deleted"));
  const WholeNumber client_version = client_int(member(payload, "version"));

  if (is_delete) {
    auto client_time = storage::_coerce_epoch_ms(member(payload, "updated_at"));
    std::optional<std::int64_t> stored_time;
    if (row) stored_time = storage::_coerce_epoch_ms(member(*row, "updated_at"));
    if (row && !web::truthy(member(*row, "is_deleted")) && client_time && stored_time &&
        *stored_time > *client_time) {
      logger.info("删除取消: " + item_type + " (" + text::cap_for_log(key) + ") 服务端修改(" +
                  value_text(member(*row, "updated_at")) + ") 晚于删除动作(" + std::to_string(*client_time) +
                  ")");
      results[key] = {{"status", "delete_rejected"},
                      {"version", row->at("version")},
                      {"server", storage::_serialize(model, *row)}};
      return;
    }
    const bool exists = row.has_value();
    if (!exists) {
      row = storage::Row{{model.primary_key.front(), item_id}};
      for (const auto& f : fields) {
        const auto& v = member(payload, f.c_str());
        (*row)[f] = web::truthy(v) ? v : nlohmann::json("");
      }
    }
    storage::_apply_timestamps(model, *row, payload);
    (*row)["is_deleted"] = true;
    _accept_change(uow, results, key, model, *row, !exists, item_type, "delete");
    return;
  }

  if (&model == &storage::Note && web::truthy(member(payload, "content_hash"))) {
    const auto& content = member(payload, "content");
    if (web::truthy(content) && !content.is_string())
      throw std::invalid_argument("note content is not text: " + text::cap_for_log(content.dump()));
    const std::string digest = storage::_sha256_text(
        web::truthy(content) ? std::optional<std::string_view>(content.get_ref<const std::string&>())
                             : std::nullopt);
    const auto& claimed = member(payload, "content_hash");
    if (!claimed.is_string() || claimed.get_ref<const std::string&>() != digest) {
      logger.error("完整性校验失败: note (" + key + ") 正文哈希不匹配，拒绝落库");
      results[key] = {{"status", "error"}, {"message", "content integrity check failed"}};
      return;
    }
  }

  if (row) {
    const std::int64_t server_version = stored_version(*row);
    if (server_version <= client_version.value) {
      for (const auto& f : fields)
        if (payload.contains(f)) (*row)[f] = payload[f];
      (*row)["is_deleted"] = false;
      storage::_apply_timestamps(model, *row, payload);
      _accept_change(uow, results, key, model, *row, false, item_type, "update");
    } else {
      logger.warning("冲突拦截: " + item_type + " (" + text::cap_for_log(key) + ") 客户端版本 " +
                     text::cap_for_log(client_version.text()) + " < 服务端版本 " + std::to_string(server_version));
      results[key] = {
          {"status", "conflict"}, {"version", server_version}, {"server", storage::_serialize(model, *row)}};
    }
    return;
  }

  // A new row: absent or null fields take their column defaults on insert.
  storage::Row created{{model.primary_key.front(), item_id}};
  for (const auto& f : fields) {
    const auto& v = member(payload, f.c_str());
    if (!v.is_null()) created[f] = v;
  }
  created["is_deleted"] = false;
  storage::_apply_timestamps(model, created, payload);
  _accept_change(uow, results, key, model, created, true, item_type, "create");
}

void _push_note_tag(storage::UnitOfWork& uow, nlohmann::json& results, const nlohmann::json& nt) {
  const nlohmann::json& note_id = member(nt, "note_id");
  const nlohmann::json& tag_id = member(nt, "tag_id");
  const std::string key = note_tag_key(note_id, tag_id);
  const nlohmann::json& action = member(nt, "action");
  const WholeNumber client_version = client_int(member(nt, "version"));

  auto row = storage::find(uow, storage::NoteTag, {{"note_id", note_id}, {"tag_id", tag_id}});

  if (action.is_string() && action.get_ref<const std::string&>() == "unbind") {
    // An unbind always applies, also to a link that never existed.
    const bool exists = row.has_value();
    if (!exists) row = storage::Row{{"note_id", note_id}, {"tag_id", tag_id}};
    (*row)["is_deleted"] = true;
    _accept_change(uow, results, key, storage::NoteTag, *row, !exists, "note_tag", "delete");
    return;
  }

  // A bind that makes a link live needs its note and tag stored: a live link to either one
  // missing would switch sync off at the next start.
  const auto refuse_if_dangling = [&] {
    const Dangling* dangling = dangling_link(uow, note_id, tag_id);
    if (!dangling) return false;
    logging::get_logger("app").warning("关联拒绝: note_tag (" + text::cap_for_log(key) + ") 指向不存在的" +
                                       dangling->missing);
    results[key] = {{"status", "error"}, {"message", dangling->message}};
    return true;
  };

  if (row) {
    const std::int64_t server_version = stored_version(*row);
    if (server_version <= client_version.value) {
      if (!counted_live(*row) && refuse_if_dangling()) return;
      (*row)["is_deleted"] = false;
      _accept_change(uow, results, key, storage::NoteTag, *row, false, "note_tag", "update");
    } else {
      results[key] = {{"status", "conflict"},
                      {"version", server_version},
                      {"server",
                       {{"note_id", note_id},
                        {"tag_id", tag_id},
                        {"version", server_version},
                        {"is_deleted", member(*row, "is_deleted")}}}};
    }
    return;
  }

  if (refuse_if_dangling()) return;
  storage::Row created{{"note_id", note_id}, {"tag_id", tag_id}, {"is_deleted", false}};
  _accept_change(uow, results, key, storage::NoteTag, created, true, "note_tag", "create");
}

web::Response push_items(web::Request& request) {
  auto& logger = request.app().logger();
  if (auto refusal = _check_push_lock(request, "[Push API] 拒绝无有效锁的 push 请求")) return *refusal;
  // The holder of the push lock keeps every other pusher waiting: its work comes first.
  storage::PoolPrecedence first;

  auto parsed = request.get_json_lenient();
  if (!parsed || !parsed->is_object()) {
    logger.warning("[Push API] 拒绝无效 JSON 请求体（来自 " + request.remote_addr() + "）");
    return web::Response::error(400, "Invalid or missing JSON body");
  }
  const nlohmann::json& body = *parsed;

  nlohmann::json results = nlohmann::json::object();
  KeyOrder order;

  // Before the transaction: a kind without a length, or a note entry that is no object,
  // ends the request with the generic 500 and nothing changed.
  const Entries folders = entries_of(body, "folders");
  const Entries notes = entries_of(body, "notes");
  const Entries tags = entries_of(body, "tags");
  const Entries note_tags = entries_of(body, "note_tags");
  const Entries resources = entries_of(body, "resources");

  logger.info("=== [Push API] 接收客户端修改 ===");
  logger.info("包含变动: 目录(" + std::to_string(folders.length) + "), 笔记(" + std::to_string(notes.length) +
              "), 标签(" + std::to_string(tags.length) + "), 关系(" + std::to_string(note_tags.length) +
              "), 资源(" + std::to_string(resources.length) + ")");
  // Every entry is checked here; only the ids that the digest shows are kept.
  std::vector<nlohmann::json> note_ids;
  require_list_items(notes, "notes");
  if (notes.list)
    for (const auto& n : *notes.list) {
      const auto& id = member(object_entry(n, "notes"), "id");
      if (note_ids.size() < logging::ID_DIGEST_LIMIT) note_ids.push_back(id);
    }
  logger.info("笔记 id: " + logging::_id_digest(note_ids, notes.list ? notes.list->size() : 0,
                                                   logging::ID_DIGEST_LIMIT));
  logging::_log_payload("Push API 请求", body);

  storage::UnitOfWork uow;
  try {
    uow.begin_write();
    struct RecordKind {
      const char* key;
      const Entries* entries;
      const storage::Model* model;
      const char* item_type;
      std::vector<std::string> fields;
    };
    const RecordKind record_kinds[] = {
        {"folders", &folders, &storage::Folder, "folder", {"title", "title_pinyin", "parent_id"}},
        {"notes", &notes, &storage::Note, "note", {"title", "title_pinyin", "content", "folder_id"}},
        {"tags", &tags, &storage::Tag, "tag", {"name", "name_pinyin"}},
    };
    for (const auto& kind : record_kinds) {
      require_list_items(*kind.entries, kind.key);
      if (!kind.entries->list) continue;
      for (const auto& entry : *kind.entries->list) {
        const auto& item = object_entry(entry, kind.key);
        if (!item.contains("id")) throw MissingKey("id");
        _push_record(uow, results, *kind.model, kind.item_type, item["id"], item, kind.fields);
        order.note(results, value_text(item["id"]));
      }
    }
    require_list_items(note_tags, "note_tags");
    if (note_tags.list) {
      for (const auto& entry : *note_tags.list) {
        const auto& item = object_entry(entry, "note_tags");
        _push_note_tag(uow, results, item);
        order.note(results, note_tag_key(member(item, "note_id"), member(item, "tag_id")));
      }
    }
    require_list_items(resources, "resources");
    if (resources.list) {
      for (const auto& entry : *resources.list) {
        const auto& item = object_entry(entry, "resources");
        if (!item.contains("id")) throw MissingKey("id");
        _push_resource(uow, results, item);
        order.note(results, value_text(item["id"]));
      }
    }

    uow.commit();
    logger.info("推送数据应用事务 Commit 成功，结果分布: " + status_counts(order.order, results));
    nlohmann::json answer = {{"status", "success"}, {"results", results}};
    logging::_log_payload("Push API 响应", answer);
    return web::Response::json(200, answer);
  } catch (const std::exception& e) {
    const std::string text = text::cap_for_log(e.what());
    try {
      uow.rollback();
    } catch (...) {
      // The connection goes back to the pool, which rolls back whatever is left open.
    }
    logger.error("推送解析失败，触发回滚: " + text);
    return web::Response::error(500, text);
  }
}

}  // namespace app::sync
