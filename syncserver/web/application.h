// The web application: its configuration map, folders and logger, the hooks that run for
// every request (also unrouted ones), and the dispatch of a request through its route
// groups (router.h; the routing itself lives in router.cpp).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "../logging/facility.h"
#include "request.h"

namespace app::web {

class RouteGroup;

// A hook answers to end the request there, or returns nothing to let it through.
using Hook = std::function<std::optional<Response>(Request&)>;

class Application {
 public:
  Application(std::filesystem::path root_path, std::filesystem::path instance_path,
              std::filesystem::path template_folder);
  ~Application();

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
  // Runs once the server has been quiet for a while after serving (ServerLimits::quiet_after),
  // on the server's housekeeping thread: for giving back what a burst of requests took.
  // Register while the app is built.
  void when_quiet(std::function<void()> hook);
  void run_quiet_hooks() const;

  // Routes one request: app hooks, then route match (404; 405 with Allow), group hooks,
  // handler. HEAD is served by GET routes. HttpError becomes its response; any other
  // exception is logged and becomes the generic 500.
  Response dispatch(Request& request);

 private:
  std::filesystem::path root_path_, instance_path_, template_folder_;
  struct Bound;  // a route with its group (router.cpp)
  std::vector<std::unique_ptr<RouteGroup>> groups_;
  std::vector<Bound> routes_;
  std::vector<Hook> hooks_;
  std::vector<std::function<void()>> quiet_hooks_;
};

}  // namespace app::web
