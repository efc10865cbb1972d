// The access password (also called the sync password) and the gate that asks for it
// before every request. Loopback peers may read and set it without knowing it.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/database.h"
#include "web/request.h"

namespace app::admin {

inline constexpr const char* PASSWORD_HEADER = "X-Sync-Password";
inline constexpr const char* SYNC_PASSWORD_SETTING_KEY = "sync_password";
// The longest password, in UTF-8 bytes, that a client can send both as "X-Sync-Password: pw"
// and as "Authorization: Basic base64(user:pw)" with an empty user name, each within one head
// line of web::MAX_REQUEST_LINE_BYTES (CRLF included). Basic is the tighter form: 6125 bytes.
extern const std::size_t MAX_ACCESS_PASSWORD_BYTES;
// The cache's "not loaded yet" marker: equal to no text, the empty one included.
inline constexpr std::nullopt_t ACCESS_PASSWORD_UNSET = std::nullopt;

// Guards _access_password_cache (and which set it holds); held only while the cache is read
// or written, never across the database: the settings row is read, written and committed
// outside it, so that a set waiting for the database stalls no request.
extern std::mutex _access_password_lock;
extern std::optional<std::string> _access_password_cache;

// The peer is exactly "127.0.0.1" or "::1" (after trimming).
bool _is_loopback_request(const web::Request& request);
// The current password ("" = none), read once and cached. Throws when the read fails.
std::string _get_access_password(storage::UnitOfWork& uow);
// Stores and commits the password's text form; returns it. Throws on failure (the cache
// then keeps its former value): web::HttpError with a 400 error answer for a text longer
// than MAX_ACCESS_PASSWORD_BYTES, which no client could send.
std::string _set_access_password(storage::UnitOfWork& uow, const nlohmann::json& password);
// No password set, or X-Sync-Password equal to it, or a Basic password equal to it.
bool _is_authorized(web::Request& request, storage::UnitOfWork& uow);
// The application configuration key holding the host given on the command line (-H).
inline constexpr const char* SERVER_HOST_KEY = "SERVER_HOST";
// Whether the request's Host, as it came on the wire, names this server: an IP literal (v4,
// or v6 in brackets), "localhost", this machine's own name (with or without ".local"), or
// the host given with -H; any of them with or without a port, names case-insensitively. A
// request without Host (HTTP/1.0: the web layer refuses it from HTTP/1.1) passes; an empty
// or malformed one does not.
bool _is_known_host(const web::Request& request);
// Hook run first for every request: 403 when the Host is not known, so that a page whose
// DNS name was rebound to this machine reads and changes nothing.
std::optional<web::Response> _require_known_host(web::Request& request);
// The gate: nothing to let the request through; 403 for a browser request from another
// origin, or for the loopback exemption asked under an unknown host; else the 401 answer
// with its challenge.
std::optional<web::Response> _require_access_password(web::Request& request);
// Forgets the cached password (a new database binding).
void _reset_access_password_cache();

web::Response api_get_sync_password(web::Request& request);  // GET /api/system/sync_password
web::Response api_set_sync_password(web::Request& request);  // POST /api/system/sync_password

}  // namespace app::admin
