#include "resources.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "config.h"
#include "storage/changelog.h"
#include "storage/entity_json.h"
#include "sync/file_transfer.h"
#include "sync/push.h"
#include "sync/values.h"
#include "text.h"
#include "web/files.h"
#include "web/json.h"

namespace app::sync {

namespace {

using nlohmann::json;

// A segment without control characters and trimmed of white space; may be empty.
std::string clean_segment(std::string_view segment) {
  struct Piece {
    std::size_t begin, len;
    bool space;
  };
  std::vector<Piece> kept;
  for (std::size_t i = 0; i < segment.size();) {
    // A malformed byte stands for itself: neither a control character nor white space.
    const auto [cp, len, valid] = text::next_code_point(segment, i);
    if (!valid || (cp >= 0x20 && cp != 0x7F)) kept.push_back({i, len, valid && text::is_unicode_space(cp)});
    i += len;
  }
  std::size_t first = 0, last = kept.size();
  while (first < last && kept[first].space) ++first;
  while (last > first && kept[last - 1].space) --last;
  std::string out;
  for (std::size_t k = first; k < last; ++k) out.append(segment.substr(kept[k].begin, kept[k].len));
  return out;
}

// The stored version of a row as an integer (stored versions are integers; anything else
// is read by the client rules).
std::int64_t row_version(const storage::Row& row) {
  const json& v = row.contains("version") ? row["version"] : json();
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return client_int(v).value;
}

// `path` with the segment that ends at `end` carrying `tag`: before its extension, or
// after a ".uploading" ending, which the start-up sweep would take for an unfinished upload.
std::string path_variant(const std::string& path, std::size_t end, const std::string& tag) {
  const auto slash = path.rfind('/', end - 1);
  const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
  const std::string name = path.substr(begin, end - begin);
  auto dot = name.rfind('.');
  if (name.ends_with(UPLOADING_SUFFIX) || dot == std::string::npos || dot == 0) dot = name.size();
  return path.substr(0, begin) + name.substr(0, dot) + "~" + tag + name.substr(dot) + path.substr(end);
}

// Where `path` clashes, as the end of its clashing part: the whole path when another
// resource holds it (compared without regard to ASCII case, as Windows folders do) or
// holds a file inside it, or when it ends like an unfinished upload; a folder segment's
// end when another resource holds that folder as its file. Nothing when it is free.
std::optional<std::size_t> clash_in(storage::UnitOfWork& uow, const json& rid, const std::string& path) {
  for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    if (_path_held(uow, rid, path.substr(0, slash), false)) return slash;
  if (path.ends_with(UPLOADING_SUFFIX) || _path_held(uow, rid, path, false) ||
      _path_held(uow, rid, path, true))
    return path.size();
  return std::nullopt;
}

}  // namespace

std::string _sanitize_relative_path(const json& client_path, const json& fallback_name) {
  std::string raw = web::truthy(client_path) ? value_text(client_path) : std::string();
  for (char& c : raw) {
    if (c == '\\') c = '/';
  }
  std::string result;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t end = raw.find('/', start);
    if (end == std::string::npos) end = raw.size();
    std::string segment = clean_segment(std::string_view(raw).substr(start, end - start));
    // A ".." only drops itself: it never climbs to the segment before.
    if (!segment.empty() && segment != "." && segment != ".." && segment.find(':') == std::string::npos) {
      if (!result.empty()) result += '/';
      result += segment;
    }
    start = end + 1;
  }
  if (!result.empty()) return result;
  std::string fallback = web::secure_filename(web::truthy(fallback_name) ? value_text(fallback_name) : "");
  return fallback.empty() ? "file" : fallback;
}

std::optional<std::filesystem::path> _resolve_upload_path(std::string_view relative_path) {
  namespace fs = std::filesystem;
  if (relative_path.empty()) return std::nullopt;
  const fs::path folder(Config.UPLOAD_FOLDER);
  auto joined = web::safe_join(folder, relative_path);
  if (!joined) return std::nullopt;
  // A link inside the upload folder must not lead the file out of it: the folder that holds
  // the file, links resolved, lies inside the upload folder, links resolved. The file's own
  // name is never followed (uploads rename onto it, downloads refuse a link).
  auto resolved = [](const fs::path& p) -> std::optional<fs::path> {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(fs::absolute(p), ec);
    if (ec) return std::nullopt;
    return out.has_filename() ? out : out.parent_path();  // without a trailing "/"
  };
  const auto root = resolved(folder);
  const auto holder = resolved(joined->parent_path());
  if (!root || !holder) return std::nullopt;
  if (std::mismatch(root->begin(), root->end(), holder->begin(), holder->end()).first != root->end())
    return std::nullopt;
  return joined;
}

void _apply_resource_fields(storage::Row& res, const json& r) {
  for (const char* key : {"filename", "file_size", "mime_type"}) {
    if (r.contains(key)) res[key] = r[key];
  }
  const json filename = res.contains("filename") ? res["filename"] : json();
  // A "file_path" that is present but empty does not fall through to "local_path".
  json client_path = r.contains("file_path")    ? r["file_path"]
                     : r.contains("local_path") ? r["local_path"]
                                                : filename;
  if (!web::truthy(client_path)) client_path = filename;
  res["file_path"] = _sanitize_relative_path(client_path, filename);
}

bool _path_held(storage::UnitOfWork& uow, const json& rid, const std::string& path, bool below) {
  const std::string sql =
      below ? "substr(file_path, 1, length(?1)) = ?1 COLLATE NOCASE" : "file_path = ?1 COLLATE NOCASE";
  return !uow.scalar("SELECT 1 FROM resources WHERE " + sql + " AND id <> ?2 LIMIT 1",
                     {below ? path + "/" : path, rid})
              .is_null();
}

std::string _unshared_relative_path(storage::UnitOfWork& uow, const json& rid, const std::string& path,
                                    const std::string& current) {
  std::string tag = web::secure_filename(value_text(rid)).substr(0, 40);
  if (tag.empty()) tag = "r";
  const auto clash = clash_in(uow, rid, path);
  if (!clash) {
    // A resource that already moved aside for this path stays where it is, even once the
    // path is free again, so that its file need not be sent twice.
    for (auto end = path.find('/'); !current.empty(); end = path.find('/', end + 1)) {
      if (current == path_variant(path, end == std::string::npos ? path.size() : end, tag)) return current;
      if (end == std::string::npos) break;
    }
    return path;
  }
  // A taken variant gets the next tag on the same segment; a clash further on (a folder
  // below the mended one) is mended in turn.
  std::string base = path;
  std::size_t at = *clash;
  std::string candidate = path_variant(base, at, tag);
  for (int n = 2;; ++n) {
    if (candidate == current) return candidate;
    const auto left = clash_in(uow, rid, candidate);
    if (!left) return candidate;
    if (*left != at + (candidate.size() - base.size())) {
      base = candidate;
      at = *left;
    }
    candidate = path_variant(base, at, tag + "-" + std::to_string(n));
  }
}

void _push_resource(storage::UnitOfWork& uow, json& results, const json& r) {
  if (!r.is_object())
    throw std::invalid_argument("resource item is not a JSON object: " + text::cap_for_log(r.dump()));
  if (!r.contains("id")) throw std::out_of_range("'id'");
  const json& rid = r["id"];
  const std::string key = value_text(rid);
  // The row is read and written under the write lock, so that an upload committed in
  // between cannot be overwritten with what this push read before it.
  uow.begin_write();
  std::optional<storage::Row> row = storage::get(uow, storage::Resource, rid);
  const bool deleting = r.contains("is_deleted") && web::truthy(r["is_deleted"]);
  const std::int64_t client_version = client_int(r.contains("version") ? r["version"] : json()).value;

  if (deleting) {
    // Nothing but the flag changes; the file stays in the upload folder.
    storage::Row changes = {{"id", rid}, {"is_deleted", true}};
    if (!row) {
      changes["filename"] = r.contains("filename") && web::truthy(r["filename"]) ? r["filename"] : json("");
      changes["file_path"] = "";
    }
    _accept_change(uow, results, key, storage::Resource, changes, !row, "resource", "delete");
    return;
  }

  if (!row) {
    storage::Row res = {{"id", rid}};
    _apply_resource_fields(res, r);
    res["file_path"] = _unshared_relative_path(uow, rid, res["file_path"].get<std::string>());
    // A null value leaves the column to its default at insert (none for filename).
    for (const char* k : {"filename", "file_size", "mime_type"}) {
      if (res.contains(k) && res[k].is_null()) res.erase(k);
    }
    res["is_deleted"] = false;
    res["binary_ready"] = false;
    _accept_change(uow, results, key, storage::Resource, res, true, "resource", "create");
    return;
  }

  const std::int64_t stored_version = row_version(*row);
  if (stored_version > client_version) {
    results[key] = {{"status", "conflict"},
                    {"version", stored_version},
                    {"server", storage::_serialize(storage::Resource, *row)}};
    return;
  }

  const json old_path = row->contains("file_path") ? (*row)["file_path"] : json();
  // The stored filename is there only to pick the path; it is written back only when sent.
  storage::Row changes = {{"id", rid}, {"filename", (*row)["filename"]}};
  _apply_resource_fields(changes, r);
  std::string new_path = changes["file_path"].get<std::string>();
  if (json(new_path) != old_path)
    new_path =
        _unshared_relative_path(uow, rid, new_path, old_path.is_string() ? old_path.get<std::string>() : "");
  changes["file_path"] = new_path;
  if (!r.contains("filename")) changes.erase("filename");
  if (json(new_path) != old_path) changes["binary_ready"] = false;
  changes["is_deleted"] = false;  // an accepted update brings a tombstone back
  _accept_change(uow, results, key, storage::Resource, changes, false, "resource", "update");
}

}  // namespace app::sync
