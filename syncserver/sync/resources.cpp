#include "resources.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "config.h"
#include "storage/changelog.h"
#include "storage/entity_json.h"
#include "sync/values.h"
#include "text.h"
#include "web/files.h"
#include "web/json.h"

namespace app::sync {

namespace {

using nlohmann::json;

// One code point of UTF-8 text starting at text[i]; `len` gets its byte length. A byte
// that starts no valid sequence stands for itself (as a value above U+10FFFF, so that it
// is neither a control character nor white space and is kept as it is).
char32_t next_code_point(std::string_view text, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  constexpr char32_t kRawByte = 0x110000;
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  std::size_t need = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3;
    cp = b0 & 0x07;
  } else {
    len = 1;
    return kRawByte + b0;
  }
  if (i + need >= text.size()) {
    len = 1;
    return kRawByte + b0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      len = 1;
      return kRawByte + b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values above U+10FFFF are no valid sequence either.
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[need] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    len = 1;
    return kRawByte + b0;
  }
  len = need + 1;
  return cp;
}

// The white space that can remain in a segment once control characters are gone.
bool is_unicode_space(char32_t cp) {
  return cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// A segment without control characters and trimmed of white space; may be empty.
std::string clean_segment(std::string_view segment) {
  struct Piece {
    std::size_t begin, len;
    bool space;
  };
  std::vector<Piece> kept;
  for (std::size_t i = 0; i < segment.size();) {
    std::size_t len = 1;
    char32_t cp = next_code_point(segment, i, len);
    if (cp >= 0x20 && cp != 0x7F) kept.push_back({i, len, is_unicode_space(cp)});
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
  return client_int(v);
}

// A variant of `path` whose last segment carries `tag` before its extension.
std::string path_variant(const std::string& path, const std::string& tag) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return dir + name + "~" + tag;
  return dir + name.substr(0, dot) + "~" + tag + name.substr(dot);
}

bool path_taken_by_other(storage::UnitOfWork& uow, const json& rid, const std::string& path) {
  auto hit = uow.scalar("SELECT 1 FROM resources WHERE file_path = ? COLLATE NOCASE AND id <> ? LIMIT 1",
                        {path, rid});
  return !hit.is_null();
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
  if (relative_path.empty()) return std::nullopt;
  return web::safe_join(std::filesystem::path(Config.UPLOAD_FOLDER), relative_path);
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

std::string _unshared_relative_path(storage::UnitOfWork& uow, const json& rid, const std::string& path,
                                    const std::string& current) {
  std::string tag = web::secure_filename(value_text(rid)).substr(0, 40);
  if (tag.empty()) tag = "r";
  // A resource that already moved aside for this path stays where it is, even once the
  // path is free again, so that its file need not be sent twice.
  if (!current.empty() && current == path_variant(path, tag)) return current;
  if (!path_taken_by_other(uow, rid, path)) return path;
  for (int n = 1;; ++n) {
    std::string candidate = path_variant(path, n == 1 ? tag : tag + "-" + std::to_string(n));
    if (candidate == current || !path_taken_by_other(uow, rid, candidate)) return candidate;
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
  const std::int64_t client_version = client_int(r.contains("version") ? r["version"] : json());

  if (deleting) {
    // Nothing but the flag changes; the file stays in the upload folder.
    std::int64_t version = storage::_generate_changelog_and_version(uow, key, "resource", "delete");
    if (!row) {
      const json filename = r.contains("filename") && web::truthy(r["filename"]) ? r["filename"] : json("");
      storage::Row tombstone = {
          {"id", rid}, {"filename", filename}, {"file_path", ""}, {"is_deleted", true}, {"version", version}};
      storage::insert(uow, storage::Resource, tombstone);
    } else {
      storage::update(uow, storage::Resource, {{"id", rid}, {"is_deleted", true}, {"version", version}});
    }
    results[key] = {{"status", "ok"}, {"version", version}};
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
    std::int64_t version = storage::_generate_changelog_and_version(uow, key, "resource", "create");
    res["version"] = version;
    storage::insert(uow, storage::Resource, res);
    results[key] = {{"status", "ok"}, {"version", version}};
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
  std::int64_t version = storage::_generate_changelog_and_version(uow, key, "resource", "update");
  changes["version"] = version;
  storage::update(uow, storage::Resource, changes);
  results[key] = {{"status", "ok"}, {"version", version}};
}

}  // namespace app::sync
