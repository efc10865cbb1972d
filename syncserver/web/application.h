// The web application: configuration map, route groups with prefixes and hooks,
// application-wide hooks that run for every request (also unrouted ones), and the server.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../logging/facility.h"
#include "request.h"

namespace app::web {

using Handler = std::function<Response(Request&)>;
// A hook answers to end the request there, or returns nothing to let it through.
using Hook = std::function<std::optional<Response>(Request&)>;

struct Route {
  std::string method;   // "GET", "POST", ...
  std::string pattern;  // full path; "<name>" matches one non-empty segment without "/"
  std::string endpoint;
  Handler handler;
};

class RouteGroup {
 public:
  RouteGroup(std::string name, std::string url_prefix = "");
  const std::string& name() const { return name_; }
  const std::string& url_prefix() const { return prefix_; }
  // Runs before each request that reaches a route of this group, after the app's hooks.
  void before_request(Hook hook);
  // Declares a route; `rule` is relative to the prefix.
  void route(const std::string& method, const std::string& rule, const std::string& endpoint, Handler handler);
  const std::vector<Route>& routes() const { return routes_; }
  const std::vector<Hook>& hooks() const { return hooks_; }

 private:
  std::string name_;
  std::string prefix_;
  std::vector<Route> routes_;
  std::vector<Hook> hooks_;
};

class Application {
 public:
  Application(std::filesystem::path root_path, std::filesystem::path instance_path,
              std::filesystem::path template_folder);

  // Application configuration; written while the app is built, only read while serving.
  nlohmann::json config = nlohmann::json::object();
  const std::filesystem::path& root_path() const { return root_path_; }
  const std::filesystem::path& instance_path() const { return instance_path_; }
  const std::filesystem::path& template_folder() const { return template_folder_; }
  // The application logger, named "app".
  logging::Logger& logger() const;

  void register_group(const RouteGroup& group);
  // Runs before every request, whatever its path or method, before the group's hooks.
  void before_request(Hook hook);

  // Routes one request: app hooks, then route match (404; 405 with Allow), group hooks,
  // handler. HEAD is served by GET routes. HttpError becomes its response; any other
  // exception is logged and becomes the generic 500.
  Response dispatch(Request& request);

 private:
  std::filesystem::path root_path_, instance_path_, template_folder_;
  struct Bound {
    Route route;
    const RouteGroup* group;
  };
  std::vector<std::unique_ptr<RouteGroup>> groups_;
  std::vector<Bound> routes_;
  std::vector<Hook> hooks_;
};

// What one client can make the server hold or wait for, and how long a stop waits.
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
  ~Server();
  // Binds the listener; throws std::system_error when it cannot. port 0 picks a free one.
  void bind(const std::string& host, int port);
  int port() const;
  // Blocks until stop(); a stop requested before or during bind/listen is not lost. After
  // a stop, connections get the stop deadline to finish; then they are closed.
  void serve();
  // Callable from any thread (and a signal-waiting thread).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace app::web
