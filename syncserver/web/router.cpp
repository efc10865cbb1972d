/*
 * Matches request paths to routes and runs them. A RouteGroup gathers routes under a URL prefix,
 * with its own before-request hooks. register_group stores a copy of the group and binds each of
 * its routes to that copy. dispatch runs the app's hooks, then tries every route in registration
 * order and picks the first with the request's method, with HEAD falling back to GET. It then runs
 * that route's group hooks and the handler. A path that matched under other methods gets 405, or
 * an empty 200 for OPTIONS, with Allow; a thrown HttpError becomes its response, and any other
 * exception is logged and becomes 500.
 */
#include "router.h"

#include <set>

#include "../text.h"

namespace app::web {

namespace {

// Matches a path against a rule; "<name>" takes one non-empty segment without "/".
std::optional<std::map<std::string, std::string>> match_rule(std::string_view rule, std::string_view path) {
  std::map<std::string, std::string> params;
  size_t r = 0, p = 0;
  // Literal characters must match one for one, and each "<name>" takes the path up to the next '/'
  // or its end: "/items/<id>" against "/items/42" gives {id: "42"}, and against "/items/" it fails
  // on the empty segment.
  while (r < rule.size()) {
    if (rule[r] == '<') {
      auto close = rule.find('>', r);
      if (close == std::string_view::npos) return std::nullopt;
      std::string name(rule.substr(r + 1, close - r - 1));
      size_t end = path.find('/', p);
      if (end == std::string_view::npos) end = path.size();
      if (end == p) return std::nullopt;
      params[name] = std::string(path.substr(p, end - p));
      p = end;
      r = close + 1;
    } else {
      if (p >= path.size() || path[p] != rule[r]) return std::nullopt;
      ++p;
      ++r;
    }
  }
  // Leftover path means only a prefix matched, so "/items/42/x" does not match "/items/<id>".
  if (p != path.size()) return std::nullopt;
  return params;
}

std::string join_rule(const std::string& prefix, const std::string& rule) {
  // Joins with exactly one slash: "/api/" and "/users" give "/api/users", and a rule that is empty
  // or only slashes gives "/api/".
  if (prefix.empty()) return rule;
  std::string p = prefix;
  while (!p.empty() && p.back() == '/') p.pop_back();
  size_t start = rule.find_first_not_of('/');
  if (start == std::string::npos) return p + "/";
  return p + "/" + rule.substr(start);
}

Response internal_error() { return Response::text(500, "Internal Server Error"); }

}  // namespace

RouteGroup::RouteGroup(std::string name, std::string url_prefix)
    : name_(std::move(name)), prefix_(std::move(url_prefix)) {}

void RouteGroup::before_request(Hook hook) { hooks_.push_back(std::move(hook)); }

void RouteGroup::route(const std::string& method, const std::string& rule, const std::string& endpoint,
                       Handler handler) {
  // Methods are stored upper-cased; dispatch compares them with the request's method as it stands.
  routes_.push_back(Route{text::ascii_upper(method), join_rule(prefix_, rule), endpoint, std::move(handler)});
}

struct Application::Bound {
  Route route;
  const RouteGroup* group;
};

Application::Application(std::filesystem::path root_path, std::filesystem::path instance_path,
                         std::filesystem::path template_folder)
    : root_path_(std::move(root_path)),
      instance_path_(std::move(instance_path)),
      template_folder_(std::move(template_folder)) {}

Application::~Application() = default;

logging::Logger& Application::logger() const { return logging::get_logger("app"); }

void log_handler_exception(std::string_view path, std::string_view method, std::string_view what) {
  logging::get_logger("app").error("Exception on " + text::cap_for_log(path) + " [" +
                                   text::cap_for_log(method) + "]: " + text::cap_for_log(what));
}

void Application::register_group(const RouteGroup& group) {
  // The copy lives in its own heap node, so the group pointers in routes_ stay valid as groups_
  // grows; later changes to the caller's group do not reach it.
  groups_.push_back(std::make_unique<RouteGroup>(group));
  const RouteGroup* stored = groups_.back().get();
  for (const auto& route : stored->routes()) routes_.push_back(Bound{route, stored});
}

void Application::before_request(Hook hook) { hooks_.push_back(std::move(hook)); }

void Application::when_quiet(std::function<void()> hook) { quiet_hooks_.push_back(std::move(hook)); }

void Application::run_quiet_hooks() const {
  for (const auto& hook : quiet_hooks_) hook();
}

Response Application::dispatch(Request& request) {
  try {
    // App hooks run before any routing, even for paths with no route, and the first answer a hook
    // returns ends the request.
    for (const auto& hook : hooks_)
      if (auto answer = hook(request)) return std::move(*answer);

    const std::string& method = request.method();
    const Bound* found = nullptr;
    const Bound* head_fallback = nullptr;
    std::map<std::string, std::string> params, fallback_params;
    std::set<std::string> allowed;
    const Bound* any = nullptr;  // a route of the path, whatever its method
    // Every route is tried, so allowed gathers all methods of the path. found keeps the first
    // route with the exact method, and head_fallback keeps the first GET route for a HEAD request.
    for (const auto& bound : routes_) {
      auto matched = match_rule(bound.route.pattern, request.path());
      if (!matched) continue;
      if (!any) any = &bound;
      allowed.insert(bound.route.method);
      if (!found && bound.route.method == method) {
        found = &bound;
        params = std::move(*matched);
      } else if (!head_fallback && method == "HEAD" && bound.route.method == "GET") {
        head_fallback = &bound;
        fallback_params = std::move(*matched);
      }
    }
    // An explicit HEAD route wins over the GET fallback.
    if (!found && head_fallback) {
      found = head_fallback;
      params = std::move(fallback_params);
    }
    if (!found) {
      if (allowed.empty()) return HttpError::not_found().response;
      // The set keeps Allow sorted with no duplicates, e.g. "GET, HEAD, OPTIONS, POST".
      if (allowed.count("GET")) allowed.insert("HEAD");
      allowed.insert("OPTIONS");
      std::string allow;
      for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
      if (method == "OPTIONS") {
        // The path's group decides first, as for any request to it.
        for (const auto& hook : any->group->hooks())
          if (auto answer = hook(request)) return std::move(*answer);
        return Response::text(200, "").header("Allow", allow);
      }
      return Response::text(405, "Method Not Allowed").header("Allow", allow);
    }

    // Set before the group hooks so that they can read the path variables.
    request.set_path_params(std::move(params));
    for (const auto& hook : found->group->hooks())
      if (auto answer = hook(request)) return std::move(*answer);
    return found->route.handler(request);
  } catch (const HttpError& e) {
    // HttpError from hooks or handlers is answered as it stands and is not logged.
    return e.response;
  } catch (const std::exception& e) {
    // Other failures are logged with path and method and answered with the plain 500.
    log_handler_exception(request.path(), request.method(), e.what());
    return internal_error();
  } catch (...) {
    log_handler_exception(request.path(), request.method(), "unknown exception");
    return internal_error();
  }
}

}  // namespace app::web
