// The one push lock of the server: a lease that a client takes before it pushes or
// uploads, renewed by each push and upload, expired after 45.0 s without activity.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "web/request.h"

namespace app::sync {

inline constexpr double PUSH_LOCK_TIMEOUT_SECONDS = 45.0;
inline constexpr const char* PUSH_LOCK_HEADER = "X-Push-Lock-Token";

struct PushLockState {
  std::optional<std::string> token;   // 32 lower-case hex digits; none while free
  std::optional<std::string> client;  // informational: the holder's client id
  double last_activity = 0.0;         // wall-clock seconds of the last grant or renewal
};

// Guards every read and write of _push_lock_state; never held while logging or doing I/O.
extern std::mutex _push_lock_mutex;
extern PushLockState _push_lock_state;

// Whether the current lease has expired (strictly more than the timeout). Caller holds
// _push_lock_mutex.
bool _push_lock_expired();
// A new token, or nothing while another lease is live (then *holder gets the holder's
// client id, read in the same hold). Takes the mutex.
std::optional<std::string> _acquire_push_lock(const std::string& client_id, std::string* holder = nullptr);
// True when the token held the lock, which is then free. Takes the mutex.
bool _release_push_lock(const nlohmann::json& token);
// True when the token holds the live lease, which is then renewed. Takes the mutex.
bool _validate_and_refresh_push_lock(const std::optional<std::string>& token);

// The lock-required check of push and upload: nothing when the header's token holds the
// lease (renewed); else logs "<log_prefix>（来自 <peer>）" at warning and gives the 409 answer.
std::optional<web::Response> _check_push_lock(web::Request& request, const std::string& log_prefix);

// Frees the lock (tests).
void _reset_push_lock_for_tests();

web::Response acquire_push_lock(web::Request& request);  // POST /api/sync/lock/acquire
web::Response release_push_lock(web::Request& request);  // POST /api/sync/lock/release

}  // namespace app::sync
