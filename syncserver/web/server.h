// The adapter over cpp-httplib that serves an Application: bind, serve, stop.
#pragma once

#include <memory>
#include <string>

#include "router.h"

namespace app::web {

// Serves an Application over cpp-httplib: one thread per connection, SO_REUSEADDR only
// (a port in use fails to bind), TCP_NODELAY, body limit from config MAX_CONTENT_LENGTH,
// request lines to the "http" logger.
class Server {
 public:
  explicit Server(Application& app);
  ~Server();
  // Binds the listener; throws std::system_error when it cannot. port 0 picks a free one.
  void bind(const std::string& host, int port);
  int port() const;
  // Blocks until stop(); a stop requested before or during bind/listen is not lost.
  void serve();
  // Callable from any thread (and a signal-waiting thread).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace app::web
