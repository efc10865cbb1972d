/*
 * Guards the server's HTTP API with an optional shared password and a host-name check, and keeps
 * that password in a process-wide cache. _require_known_host refuses a Host header that names
 * nothing this machine answers to. _require_access_password refuses cross-origin requests, lets a
 * loopback client reach the password endpoint without the password, and otherwise checks the
 * password header or Basic credentials. Reads go through _get_access_password, which fills the
 * cache from the settings row when it holds nothing; _set_access_password writes the row in a
 * write transaction and publishes the text by ticket order, and _reset_access_password_cache
 * returns the cache to its unset state.
 */
#include "access.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "storage/models.h"
#include "text.h"
#include "web/application.h"
#include "web/connection.h"
#include "web/json.h"

namespace app::admin {

// The password must fit on one request line twice over: as the value of the password header, and
// base64-encoded after an empty user name and a colon in Basic credentials. Four base64 characters
// carry three bytes, so 100 characters of room give 25 groups, 75 bytes, and 74 for the password
// once the colon is taken.
const std::size_t MAX_ACCESS_PASSWORD_BYTES = [] {
  constexpr std::size_t line_room = web::MAX_REQUEST_LINE_BYTES - 2;  // less CRLF
  constexpr std::size_t as_header = line_room - (std::string_view(PASSWORD_HEADER).size() + 2);
  constexpr std::size_t base64_room = line_room - std::string_view("Authorization: Basic ").size();
  constexpr std::size_t as_basic = base64_room / 4 * 3 - 1;  // whole base64 groups, less the colon
  return std::min(as_header, as_basic);
}();

std::mutex _access_password_lock;
std::optional<std::string> _access_password_cache = ACCESS_PASSWORD_UNSET;

namespace {

// Sets take a ticket while they hold the database's write lock, so tickets follow commit
// order; the cache takes a set's text only over an older one's.
std::atomic<std::uint64_t> set_tickets{0};
// Only a set whose ticket is above this one may replace the cached text.
std::uint64_t cached_ticket = 0;  // guarded by _access_password_lock

// Compares secrets without leaking where they differ.
bool same_secret(const std::string& a, const std::string& b) {
  // The length check can end early, but contents of equal length are compared in constant time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Null gives the empty text, which turns the password off; 1234 gives "1234", true gives "true",
// and arrays or objects give their JSON text.
std::string password_text(const nlohmann::json& password) {
  if (password.is_null()) return "";
  if (password.is_string()) return password.get<std::string>();
  return password.dump();  // whole numbers in decimal; other kinds as their JSON text
}

// Takes a name from web::host_name_of, which has checked an IPv6 address in brackets and
// let no NUL into any name.
bool is_ip_literal(std::string_view name) {
  // front() relies on host_name_of never handing over an empty name; a bracketed name is taken as
  // IPv6, anything else must parse as a dotted IPv4 address.
  if (name.front() == '[') return true;
  const std::string v4_text(name);
  in_addr v4{};
  return inet_pton(AF_INET, v4_text.c_str(), &v4) == 1;
}

const std::string& own_host_name() {
  static const std::string name = [] {
    char buffer[256] = {};
    // The machine name is read once per process; the last byte of the buffer stays NUL, and a
    // failure gives the empty text, which _is_known_host skips.
    if (gethostname(buffer, sizeof buffer - 1) != 0) return std::string();
    return std::string(buffer);
  }();
  return name;
}

}  // namespace

// No Host header is accepted; an unparsable one is refused. Accepted names, compared without case:
// any IP literal, localhost, the machine name or that name plus ".local", and the host configured
// under SERVER_HOST_KEY.
bool _is_known_host(const web::Request& request) {
  const auto& host = request.host();
  if (!host) return true;
  const auto name = web::host_name_of(*host);
  if (!name) return false;
  if (is_ip_literal(*name) || text::iequals(*name, "localhost")) return true;
  const std::string& own = own_host_name();
  if (!own.empty() && (text::iequals(*name, own) || text::iequals(*name, own + ".local"))) return true;
  const auto& config = request.app().config;
  const auto bound = config.find(SERVER_HOST_KEY);
  return bound != config.end() && bound->is_string() && text::iequals(*name, bound->get<std::string>());
}

std::optional<web::Response> _require_known_host(web::Request& request) {
  if (_is_known_host(request)) return std::nullopt;
  return web::Response::error(403, "Forbidden: unknown host name; use an address of this server");
}

bool _is_loopback_request(const web::Request& request) {
  std::string peer(text::trim(request.remote_addr()));
  return peer == "127.0.0.1" || peer == "::1";
}

std::string _get_access_password(storage::UnitOfWork& uow) {
  {
    std::lock_guard lock(_access_password_lock);
    if (_access_password_cache) return *_access_password_cache;
  }
  // The database read happens outside the lock; a missing row or a non-string value gives the
  // empty text.
  auto row = storage::get(uow, storage::SystemSetting, SYNC_PASSWORD_SETTING_KEY);
  std::string password;
  if (row && (*row)["value"].is_string()) password = (*row)["value"].get<std::string>();
  std::lock_guard lock(_access_password_lock);
  // A set that committed meanwhile has published the newer text.
  if (!_access_password_cache) _access_password_cache = password;
  return *_access_password_cache;
}

std::string _set_access_password(storage::UnitOfWork& uow, const nlohmann::json& password) {
  std::string text = password_text(password);
  // Checked before the transaction begins, so an over-long password never touches the database.
  if (text.size() > MAX_ACCESS_PASSWORD_BYTES)
    throw web::HttpError(web::Response::error(
        400, "Bad Request: the password is longer than " + std::to_string(MAX_ACCESS_PASSWORD_BYTES) +
                 " bytes (UTF-8); clients could not send it"));
  uow.begin_write();
  auto row = storage::get(uow, storage::SystemSetting, SYNC_PASSWORD_SETTING_KEY);
  if (!row) {
    storage::Row fresh = {{"key", SYNC_PASSWORD_SETTING_KEY}, {"value", text}};
    storage::insert(uow, storage::SystemSetting, fresh);
  } else {
    (*row)["value"] = text;
    storage::update(uow, storage::SystemSetting, *row);
  }
  // Taken while the write lock is held and before commit, so a slower, older set cannot overwrite
  // a newer one in the cache.
  const std::uint64_t ticket = ++set_tickets;
  uow.commit();
  std::lock_guard lock(_access_password_lock);
  if (ticket > cached_ticket) {
    _access_password_cache = text;
    cached_ticket = ticket;
  }
  return text;
}

bool _is_authorized(web::Request& request, storage::UnitOfWork& uow) {
  const std::string password = _get_access_password(uow);
  // An empty password admits every request.
  if (password.empty()) return true;
  // The HTTP layer hands header values over percent-decoded; compare like with like.
  if (auto header = request.header(PASSWORD_HEADER);
      header && same_secret(*header, web::header_value_as_received(password)))
    return true;
  if (auto basic = request.basic_password(); basic && same_secret(*basic, password)) return true;
  return false;
}

std::optional<web::Response> _require_access_password(web::Request& request) {
  const auto& host = request.host();
  if (auto origin = request.header("Origin"); origin && !(host && text::iequals(*origin, "http://" + *host)))
    return web::Response::error(403, "Forbidden: cross-origin request");
  std::string path = request.path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  // The hook before this one checked the host already; the exemption re-checks it so that
  // it never rests on hook order.
  if (path == "/api/system/sync_password" && _is_loopback_request(request)) return _require_known_host(request);
  storage::UnitOfWork uow;
  if (_is_authorized(request, uow)) return std::nullopt;
  // The WWW-Authenticate header lets a browser ask for Basic credentials.
  return web::Response::error(401, "Unauthorized: invalid or missing password")
      .header("WWW-Authenticate", "Basic realm=\"Quillmere sync\"");
}

void _reset_access_password_cache() {
  std::lock_guard lock(_access_password_lock);
  _access_password_cache = ACCESS_PASSWORD_UNSET;
}

web::Response api_get_sync_password(web::Request&) {
  storage::UnitOfWork uow;
  return web::Response::json(200, {{"success", true}, {"password", _get_access_password(uow)}});
}

web::Response api_set_sync_password(web::Request& request) {
  // When the lenient parse yields nothing the body counts as an empty object; a missing "password"
  // field is JSON null, which stores the empty text.
  const nlohmann::json body = web::body_object(request.get_json_lenient().value_or(nlohmann::json::object()));
  nlohmann::json password = body.value("password", nlohmann::json());
  storage::UnitOfWork uow;
  std::string stored = _set_access_password(uow, password);
  return web::Response::json(200, {{"success", true}, {"password", stored}, {"message", "同步密码已保存"}});
}

}  // namespace app::admin
