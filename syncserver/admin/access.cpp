#include "access.h"

#include <openssl/crypto.h>

#include "storage/models.h"
#include "text.h"
#include "web/json.h"

namespace app::admin {

std::mutex _access_password_lock;
std::optional<std::string> _access_password_cache = ACCESS_PASSWORD_UNSET;

namespace {

// Compares secrets without leaking where they differ.
bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string password_text(const nlohmann::json& password) {
  if (password.is_null()) return "";
  if (password.is_string()) return password.get<std::string>();
  return password.dump();  // whole numbers in decimal; other kinds as their JSON text
}

}  // namespace

bool _is_loopback_request(const web::Request& request) {
  std::string peer(text::trim(request.remote_addr()));
  return peer == "127.0.0.1" || peer == "::1";
}

std::string _get_access_password(storage::UnitOfWork& uow) {
  std::lock_guard lock(_access_password_lock);
  if (_access_password_cache) return *_access_password_cache;
  auto row = storage::get(uow, storage::SystemSetting, SYNC_PASSWORD_SETTING_KEY);
  std::string password;
  if (row && (*row)["value"].is_string()) password = (*row)["value"].get<std::string>();
  _access_password_cache = password;
  return password;
}

std::string _set_access_password(storage::UnitOfWork& uow, const nlohmann::json& password) {
  std::string text = password_text(password);
  std::lock_guard lock(_access_password_lock);
  uow.begin_write();
  auto row = storage::get(uow, storage::SystemSetting, SYNC_PASSWORD_SETTING_KEY);
  if (!row) {
    storage::Row fresh = {{"key", SYNC_PASSWORD_SETTING_KEY}, {"value", text}};
    storage::insert(uow, storage::SystemSetting, fresh);
  } else {
    (*row)["value"] = text;
    storage::update(uow, storage::SystemSetting, *row);
  }
  uow.commit();
  _access_password_cache = text;
  return text;
}

bool _is_authorized(web::Request& request, storage::UnitOfWork& uow) {
  const std::string password = _get_access_password(uow);
  if (password.empty()) return true;
  // The HTTP layer hands header values over percent-decoded; compare like with like.
  if (auto header = request.header(PASSWORD_HEADER);
      header && same_secret(*header, web::header_value_as_received(password)))
    return true;
  if (auto basic = request.basic_password(); basic && same_secret(*basic, password)) return true;
  return false;
}

std::optional<web::Response> _require_access_password(web::Request& request) {
  std::string path = request.path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path == "/api/system/sync_password" && _is_loopback_request(request)) return std::nullopt;
  storage::UnitOfWork uow;
  if (_is_authorized(request, uow)) return std::nullopt;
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
  nlohmann::json body = request.get_json_lenient().value_or(nlohmann::json::object());
  if (!web::truthy(body)) body = nlohmann::json::object();
  if (!body.is_object()) throw std::invalid_argument("request body is not a JSON object");
  nlohmann::json password = body.value("password", nlohmann::json());
  storage::UnitOfWork uow;
  std::string stored = _set_access_password(uow, password);
  return web::Response::json(200, {{"success", true}, {"password", stored}, {"message", "同步密码已保存"}});
}

}  // namespace app::admin
