// The web application and its router: configuration map, route groups with prefixes and
// hooks, application-wide hooks that run for every request (also unrouted ones), 404 and 405.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "../logging/facility.h"
#include "request.h"

namespace app::web {

// Logs a handler's failure to the application's logger as "Exception on <path> [<method>]:
// <what>", each part capped for the log.
void log_handler_exception(std::string_view path, std::string_view method, std::string_view what);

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

}  // namespace app::web
