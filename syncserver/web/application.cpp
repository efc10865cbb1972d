#include "application.h"

#include <httplib.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>
#include <stdexcept>
#include <system_error>

#include "../text.h"
#include "files.h"
#include "task_queue.h"

namespace app::web {

namespace {

constexpr std::uint64_t kDefaultMaxContentLength = 52428800;
constexpr std::size_t kFileChunk = 64 * 1024;

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Matches a path against a rule; "<name>" takes one non-empty segment without "/".
std::optional<std::map<std::string, std::string>> match_rule(std::string_view rule, std::string_view path) {
  std::map<std::string, std::string> params;
  size_t r = 0, p = 0;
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
  if (p != path.size()) return std::nullopt;
  return params;
}

std::string join_rule(const std::string& prefix, const std::string& rule) {
  if (prefix.empty()) return rule;
  std::string p = prefix;
  while (!p.empty() && p.back() == '/') p.pop_back();
  size_t start = rule.find_first_not_of('/');
  if (start == std::string::npos) return p + "/";
  return p + "/" + rule.substr(start);
}

Response internal_error() { return Response::text(500, "Internal Server Error"); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Route groups and the application

RouteGroup::RouteGroup(std::string name, std::string url_prefix)
    : name_(std::move(name)), prefix_(std::move(url_prefix)) {}

void RouteGroup::before_request(Hook hook) { hooks_.push_back(std::move(hook)); }

void RouteGroup::route(const std::string& method, const std::string& rule, const std::string& endpoint,
                       Handler handler) {
  routes_.push_back(Route{upper(method), join_rule(prefix_, rule), endpoint, std::move(handler)});
}

Application::Application(std::filesystem::path root_path, std::filesystem::path instance_path,
                         std::filesystem::path template_folder)
    : root_path_(std::move(root_path)),
      instance_path_(std::move(instance_path)),
      template_folder_(std::move(template_folder)) {}

logging::Logger& Application::logger() const { return logging::get_logger("app"); }

void Application::register_group(const RouteGroup& group) {
  groups_.push_back(std::make_unique<RouteGroup>(group));
  const RouteGroup* stored = groups_.back().get();
  for (const auto& route : stored->routes()) routes_.push_back(Bound{route, stored});
}

void Application::before_request(Hook hook) { hooks_.push_back(std::move(hook)); }

Response Application::dispatch(Request& request) {
  try {
    for (const auto& hook : hooks_)
      if (auto answer = hook(request)) return std::move(*answer);

    const std::string& method = request.method();
    const Bound* found = nullptr;
    const Bound* head_fallback = nullptr;
    std::map<std::string, std::string> params, fallback_params;
    std::set<std::string> allowed;
    const Bound* any = nullptr;  // a route of the path, whatever its method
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
    if (!found && head_fallback) {
      found = head_fallback;
      params = std::move(fallback_params);
    }
    if (!found) {
      if (allowed.empty()) return HttpError::not_found().response;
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

    request.set_path_params(std::move(params));
    for (const auto& hook : found->group->hooks())
      if (auto answer = hook(request)) return std::move(*answer);
    return found->route.handler(request);
  } catch (const HttpError& e) {
    return e.response;
  } catch (const std::exception& e) {
    logger().error("Exception on " + request.path() + " [" + request.method() + "]: " + e.what());
    return internal_error();
  } catch (...) {
    logger().error("Exception on " + request.path() + " [" + request.method() + "]: unknown exception");
    return internal_error();
  }
}

// ---------------------------------------------------------------------------------------
// The server

namespace {

// httplib's stop() does nothing until listen() has started, so a stop that comes between
// binding and listening would be lost; closing the listening socket ourselves works in
// every state: listen() then returns at once, or never starts accepting.
class Listener : public httplib::Server {
 public:
  void close_listener() {
    socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock == INVALID_SOCKET) return;
#ifdef _WIN32
    ::shutdown(sock, SD_BOTH);
    ::closesocket(sock);
#else
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
#endif
  }
  // httplib listens with a backlog of 5: a burst of connections overflows it and the
  // kernel drops SYNs, which clients retry only after a second. Listening again on the
  // bound socket widens it (Linux; elsewhere the call changes nothing).
  void widen_backlog() {
    socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
  }
  // After listen() returned on its own it has closed the socket already.
  void forget_listener() { svr_sock_ = INVALID_SOCKET; }
};

void set_reuse_addr_only(socket_t sock) {
  // httplib's default also sets SO_REUSEPORT, with which a second server binds a port in
  // use without an error and the kernel splits the traffic between them.
  int yes = 1;
#ifdef _WIN32
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof(yes));
#else
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
#endif
}

std::size_t body_limit_of(const nlohmann::json& config) {
  auto it = config.find("MAX_CONTENT_LENGTH");
  if (it == config.end()) return kDefaultMaxContentLength;
  if (it->is_null()) return std::numeric_limits<std::size_t>::max();  // no limit
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::size_t>(it->get<std::int64_t>());
  return kDefaultMaxContentLength;
}

// Turns our response into httplib's; a file is streamed from disk in chunks.
void fill_response(Response&& r, const httplib::Request& req, httplib::Response& res) {
  // Ranges are not honoured: httplib would cut any body down to the requested range while
  // the status stays ours (a 200 with a partial body).
  const_cast<httplib::Request&>(req).ranges.clear();

  const std::uint64_t file_size = r.file ? r.file->size() : 0;

  res.status = r.status;
  std::string content_type = r.content_type;
  for (auto& [name, value] : r.headers) {
    if (text::iequals(name, "Content-Type")) {
      content_type = value;
    } else if (!text::iequals(name, "Content-Length")) {
      res.set_header(name, value);
    }
  }
  if (!r.file || file_size == 0) {
    res.set_content(std::move(r.body), content_type);
    return;
  }

  auto buffer = std::make_shared<std::vector<char>>();
  res.set_content_provider(static_cast<std::size_t>(file_size), content_type,
                           [file = r.file, buffer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             buffer->resize(kFileChunk);
                             std::size_t got = 0;
                             try {
                               got = file->read_at(offset, buffer->data(), std::min(length, kFileChunk));
                             } catch (const std::system_error&) {
                               return false;
                             }
                             if (got == 0) return false;  // the file shrank while being sent
                             return sink.write(buffer->data(), got);
                           });
}

}  // namespace

struct Server::Impl {
  explicit Impl(Application& a) : app(a) {}

  Application& app;
  Listener http;
  std::size_t body_limit = kDefaultMaxContentLength;  // fixed by bind()

  std::mutex mutex;  // guards the fields below
  bool stop_requested = false;
  bool bound = false;
  int port = -1;

  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    Request request(app, req, reader, body_limit);
    Response answer = app.dispatch(request);
    if (request.over_limit()) answer = HttpError::payload_too_large().response;
    request.discard_body();
    fill_response(std::move(answer), req, res);
  }
};

Server::Server(Application& app) : impl_(std::make_unique<Impl>(app)) {
  auto& http = impl_->http;
  Impl* impl = impl_.get();
  http.new_task_queue = [] { return new ThreadPerConnection; };
  http.set_socket_options(set_reuse_addr_only);
  http.set_tcp_nodelay(true);  // with Nagle a keep-alive connection manages a few dozen requests a second
  http.set_keep_alive_max_count(1000);
  http.set_keep_alive_timeout(2);  // idle connections hold up stop() this long at most

  auto plain = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res, nullptr);
  };
  // Bodies are read only when a handler asks, and then streamed.
  auto with_body = [impl](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) { impl->handle(req, res, &reader); };
  http.Get(".*", plain);
  http.Options(".*", plain);
  http.Post(".*", with_body);
  http.Put(".*", with_body);
  http.Patch(".*", with_body);
  http.Delete(".*", with_body);
  // The remaining methods httplib knows (TRACE, CONNECT) would get its bare 400 before any
  // of our hooks ran; route them through the application too.
  http.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    static const std::set<std::string> routed{"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    if (routed.count(req.method)) return httplib::Server::HandlerResponse::Unhandled;
    impl->handle(req, res, nullptr);
    return httplib::Server::HandlerResponse::Handled;
  });
  http.set_exception_handler(
      [impl](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        impl->app.logger().error("Exception on " + req.path + " [" + req.method + "]: " + what);
        res.status = 500;
        res.set_content("Internal Server Error", "text/plain; charset=utf-8");
      });
  http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    logging::get_logger(logging::HTTP_LOGGER_NAME)
        .info(req.remote_addr + " - - \"" + req.method + " " + req.target + " " + req.version + "\" " +
              std::to_string(res.status) + " -");
  });
}

Server::~Server() { impl_->http.close_listener(); }

void Server::bind(const std::string& host, int port) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->bound) throw std::logic_error("server is already bound");
  if (port < 0 || port > 65535)
    throw std::system_error(EINVAL, std::generic_category(),
                            "cannot bind " + host + ":" + std::to_string(port));
  impl_->body_limit = body_limit_of(impl_->app.config);
  impl_->http.set_payload_max_length(impl_->body_limit);

  errno = 0;
  int bound_port = -1;
  if (port == 0) {
    bound_port = impl_->http.bind_to_any_port(host);
  } else if (impl_->http.bind_to_port(host, port)) {
    bound_port = port;
  }
  if (bound_port < 0) {
    int err = errno ? errno : EADDRNOTAVAIL;
    throw std::system_error(err, std::generic_category(), "cannot bind " + host + ":" + std::to_string(port));
  }
  impl_->http.widen_backlog();
  impl_->bound = true;
  impl_->port = bound_port;
}

int Server::port() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->port;
}

void Server::serve() {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->bound) throw std::logic_error("serve() before bind()");
    if (impl_->stop_requested) return;
  }
  bool ok = impl_->http.listen_after_bind();
  std::lock_guard lock(impl_->mutex);
  impl_->http.forget_listener();
  if (!ok && !impl_->stop_requested)
    throw std::runtime_error("the HTTP server stopped accepting connections");
}

void Server::stop() {
  std::lock_guard lock(impl_->mutex);
  impl_->stop_requested = true;
  impl_->http.close_listener();
}

}  // namespace app::web
