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
inline constexpr std::chrono::milliseconds STOP_DEADLINE{3'000};
// After the stop deadline the remaining connections are closed and get this long to end.
inline constexpr std::chrono::milliseconds STOP_GRACE{2'000};

struct ServerLimits {
  std::size_t max_head_bytes = MAX_REQUEST_HEAD_BYTES;      // beyond: 431, connection closed
  std::size_t max_header_lines = MAX_REQUEST_HEADER_LINES;  // beyond: 431, connection closed
  std::chrono::milliseconds head_deadline = REQUEST_HEAD_DEADLINE;  // whole head; then 408, closed
  // Connection threads; a connection beyond them is refused at once. Never more than half
  // the open-file limit, so that the database and files always find descriptors.
  std::size_t max_connections = MAX_CONNECTION_THREADS;
  std::chrono::milliseconds stop_deadline = STOP_DEADLINE;
  std::chrono::milliseconds stop_grace = STOP_GRACE;
};

// Raises the process's soft limit of open files to its hard limit (best effort); returns
// the soft limit in force afterwards.
std::size_t raise_open_file_limit();

// Serves an Application over cpp-httplib: one thread per connection, SO_REUSEADDR only
// (a port in use fails to bind), TCP_NODELAY, body limit from config MAX_CONTENT_LENGTH,
// request heads and connections within `limits`, request lines to the "http" logger.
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
