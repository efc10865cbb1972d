/*
 * Keeps one server-wide push lease in _push_lock_state, with every read and write under
 * _push_lock_mutex. The acquire route draws a token and grants it when the lock is free or its
 * lease has run out. Push and upload handlers call _check_push_lock, which matches the header
 * token and renews last_activity. The release route frees the lock only for the matching token.
 * Expiry is lazy: nothing clears a stale lease; the next acquire overwrites it, and validation
 * refuses it.
 */
#include "push_lock.h"

#include <openssl/rand.h>

#include <array>
#include <random>
#include <stdexcept>

#include "clock.h"
#include "sync/values.h"
#include "text.h"
#include "web/application.h"
#include "web/json.h"

namespace app::sync {

// Owned by this file; shared by all request threads through the functions below.
std::mutex _push_lock_mutex;
PushLockState _push_lock_state;

namespace {

// A fresh random version-4 UUID as 32 lower-case hex digits.
std::string new_token() {
  // Zero-filled, so the fallback path overwrites every byte.
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes returns 1 only on success; any other result leaves the bytes unusable.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // OpenSSL's generator failed to seed; the OS source is the fallback.
    std::random_device rd;
    // Each call yields an unsigned int of which only the low byte is kept.
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // Sixteen bytes give exactly 32 hex digits, the form that PushLockState::token holds.
  return text::hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The lock routes read their body strictly; a false-ish value counts as an empty object.
nlohmann::json lock_body(web::Request& request) { return web::body_object(request.get_json_strict()); }

}  // namespace

// Strictly greater: with last_activity 100.0, the lease is still live at 145.0 and expired at
// 145.1. A free lock has last_activity 0.0, so it reads as expired; callers test token first.
bool _push_lock_expired() {
  return clock::wall_seconds() - _push_lock_state.last_activity > PUSH_LOCK_TIMEOUT_SECONDS;
}

std::optional<std::string> _acquire_push_lock(const std::string& client_id, std::string* holder) {
  // Drawn even when the grant is then refused and the token is thrown away.
  std::string token = new_token();  // drawn outside the mutex: it may touch the OS
  std::lock_guard lock(_push_lock_mutex);
  // A stale lease is taken over in place, with no release by its holder.
  if (_push_lock_state.token && !_push_lock_expired()) {
    if (holder) *holder = _push_lock_state.client.value_or("");
    return std::nullopt;
  }
  _push_lock_state.token = token;
  _push_lock_state.client = client_id;
  _push_lock_state.last_activity = clock::wall_seconds();
  return token;
}

bool _release_push_lock(const nlohmann::json& token) {
  std::lock_guard lock(_push_lock_mutex);
  // Null, empty text, numbers and other non-strings release nothing.
  if (!web::truthy(token) || !token.is_string()) return false;
  // No expiry check here: the matching token still frees a lease that has run out.
  if (!_push_lock_state.token || token.get_ref<const std::string&>() != *_push_lock_state.token) return false;
  _push_lock_state.token.reset();
  _push_lock_state.client.reset();
  _push_lock_state.last_activity = 0.0;
  return true;
}

bool _validate_and_refresh_push_lock(const std::optional<std::string>& token) {
  std::lock_guard lock(_push_lock_mutex);
  // An absent header arrives as nullopt and is refused here.
  if (!token || token->empty()) return false;
  if (!_push_lock_state.token || *token != *_push_lock_state.token) return false;
  // The stale state is left as it is; only a later acquire replaces it.
  if (_push_lock_expired()) return false;
  _push_lock_state.last_activity = clock::wall_seconds();
  return true;
}

std::optional<web::Response> _check_push_lock(web::Request& request, const std::string& log_prefix) {
  if (_validate_and_refresh_push_lock(request.header(PUSH_LOCK_HEADER))) return std::nullopt;
  // Logged after the mutex is released, since validation took and dropped it.
  request.app().logger().warning(log_prefix + "（来自 " + request.remote_addr() + "）");
  return web::Response::json(409, {{"status", "error"},
                                   {"code", "lock_required"},
                                   {"message", "Push lock missing or expired; acquire lock first."}});
}

void _reset_push_lock_for_tests() {
  std::lock_guard lock(_push_lock_mutex);
  _push_lock_state = PushLockState{};
}

web::Response acquire_push_lock(web::Request& request) {
  nlohmann::json body = lock_body(request);
  std::string client_id;
  // A numeric client_id becomes its decimal text through value_text.
  if (auto it = body.find("client_id"); it != body.end() && web::truthy(*it)) {
    client_id = value_text(*it);
  } else if (std::string peer = request.remote_addr(); !peer.empty()) {
    client_id = peer;
  } else {
    client_id = "unknown";
  }

  std::string holder;
  auto token = _acquire_push_lock(client_id, &holder);
  auto& logger = request.app().logger();
  if (!token) {
    logger.info("[Lock API] " + text::cap_for_log(client_id) +
                " 获锁失败，当前持有者: " + text::cap_for_log(holder));
    return web::Response::json(409, {{"status", "busy"}, {"message", "Push lock held by another client"}});
  }
  logger.info("[Lock API] " + text::cap_for_log(client_id) + " 获取 push 锁成功");
  return web::Response::json(
      200, {{"status", "success"}, {"token", *token}, {"timeout_seconds", PUSH_LOCK_TIMEOUT_SECONDS}});
}

web::Response release_push_lock(web::Request& request) {
  nlohmann::json body = lock_body(request);
  // A missing token becomes null, which _release_push_lock refuses.
  nlohmann::json token = body.contains("token") ? body["token"] : nlohmann::json();
  bool released = _release_push_lock(token);
  request.app().logger().info(std::string("[Lock API] 释放 push 锁: ") +
                              (released ? "成功" : "忽略（token 无效或已过期）"));
  // Always 200; "released" is false when the token was missing, wrong or already freed.
  return web::Response::json(200, {{"status", "success"}, {"released", released}});
}

}  // namespace app::sync
