// The adapter over cpp-httplib that serves an Application: bind, serve, stop with a
// deadline, and limits on what one client can make the server hold or wait for.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "application.h"

namespace app::web {

inline constexpr std::size_t MAX_REQUEST_HEAD_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_REQUEST_HEADER_LINES = 100;
inline constexpr std::chrono::milliseconds REQUEST_HEAD_DEADLINE{10'000};
inline constexpr std::size_t MAX_CONNECTION_THREADS = 1000;
inline constexpr std::chrono::milliseconds BODY_START_ALLOWANCE{20'000};
inline constexpr std::size_t BODY_MIN_BYTES_PER_SECOND = 500;
inline constexpr std::size_t RESERVED_DESCRIPTORS = 256;
inline constexpr std::size_t DESCRIPTORS_PER_CONNECTION = 2;
inline constexpr std::chrono::milliseconds STOP_DEADLINE{3'000};
// After the stop deadline the remaining connections are closed and get this long to end.
inline constexpr std::chrono::milliseconds STOP_GRACE{2'000};
// After this long without a request, once there were some, the server counts as quiet.
inline constexpr std::chrono::milliseconds QUIET_AFTER{5'000};

struct ServerLimits {
  std::size_t max_head_bytes = MAX_REQUEST_HEAD_BYTES;      // beyond: 431, connection closed
  std::size_t max_header_lines = MAX_REQUEST_HEADER_LINES;  // beyond: 431, connection closed
  std::chrono::milliseconds head_deadline = REQUEST_HEAD_DEADLINE;  // whole head; then 408, closed
  // A body being read must arrive within this allowance plus one second for every
  // body_min_bytes_per_second bytes received; then 408, closed.
  std::chrono::milliseconds body_start_allowance = BODY_START_ALLOWANCE;
  std::size_t body_min_bytes_per_second = BODY_MIN_BYTES_PER_SECOND;
  // Connection threads (slots); when they are all taken an idle keep-alive connection is
  // closed to make room, else the new connection is refused at once (503, closed). Never
  // more than the open-file limit allows: see connection_slots.
  std::size_t max_connections = MAX_CONNECTION_THREADS;
  // Descriptors kept for everything that is not a connection: database connections, log
  // files, the listener.
  std::size_t reserved_descriptors = RESERVED_DESCRIPTORS;
  // A connection's socket, and the one file it uploads or sends.
  std::size_t descriptors_per_connection = DESCRIPTORS_PER_CONNECTION;
  // Slots one client address may hold; beyond them it gets 503 (closed). 0: an eighth of
  // the slots, at least 4.
  std::size_t max_connections_per_address = 0;
  std::chrono::milliseconds stop_deadline = STOP_DEADLINE;
  std::chrono::milliseconds stop_grace = STOP_GRACE;
  // Quiet this long after serving: the application's quiet hooks run, then the allocator's
  // free memory goes back to the system.
  std::chrono::milliseconds quiet_after = QUIET_AFTER;
};

// The slot cap: max_connections, lowered to what open_files leaves after the reserved
// descriptors (at least 1).
std::size_t connection_slots(const ServerLimits& limits, std::size_t open_files);
// Slots one client address may hold out of `slots`.
std::size_t connection_slots_per_address(const ServerLimits& limits, std::size_t slots);

// Raises the process's soft limit of open files to its hard limit (best effort); returns
// the soft limit in force afterwards.
std::size_t raise_open_file_limit();

// Serves an Application over cpp-httplib: one thread per connection, SO_REUSEADDR only
// (a port in use fails to bind), TCP_NODELAY, body limit from config MAX_CONTENT_LENGTH,
// request heads, bodies and connections within `limits`, request lines to the "http"
// logger. An answer made while the request's body is still unread (a refusal, a body over
// the limit or too slow) closes the connection rather than reading the rest. While serving,
// a housekeeping thread gives back what a burst took once the server is quiet.
class Server {
 public:
  explicit Server(Application& app, ServerLimits limits = {});
  // Waits for connection threads still running (see unfinished_connections).
  ~Server();
  // Binds the listener; throws std::system_error when it cannot. port 0 picks a free one.
  void bind(const std::string& host, int port);
  int port() const;
  // Blocks until stop(); a stop requested before or during bind/listen is not lost. After
  // a stop, connections get the stop deadline to finish; then they are closed.
  void serve();
  // Callable from any thread (and a signal-waiting thread).
  void stop();
  // Connections still being served: after serve() returned, those whose handlers did not
  // end within the stop's deadline and grace (the destructor waits for them).
  std::size_t unfinished_connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace app::web
