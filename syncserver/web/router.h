// The router: route groups with prefixes and hooks, and the route table that the web
// application (application.h) dispatches with, 404 and 405.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "application.h"
#include "request.h"

namespace app::web {

// Logs a handler's failure to the application's logger as "Exception on <path> [<method>]:
// <what>", each part capped for the log.
void log_handler_exception(std::string_view path, std::string_view method, std::string_view what);

using Handler = std::function<Response(Request&)>;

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

}  // namespace app::web
