#include "server.h"

#include <httplib.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "../text.h"
#include "connection.h"
#include "files.h"
#include "json.h"
#include "router.h"
#include "task_queue.h"

namespace app::web {

namespace {

// Ends both directions of a socket: a read or write waiting on it fails at once.
void shutdown_both(socket_t sock) {
#ifdef _WIN32
  ::shutdown(sock, SD_BOTH);
#else
  ::shutdown(sock, SHUT_RDWR);
#endif
}

void shutdown_and_close(socket_t sock) {
  shutdown_both(sock);
#ifdef _WIN32
  ::closesocket(sock);
#else
  ::close(sock);
#endif
}

}  // namespace

namespace {

constexpr std::uint64_t kDefaultMaxContentLength = 52428800;
constexpr std::size_t kFileChunk = 256 * 1024;

// The connection whose request this thread is handling (httplib runs handlers on the
// connection's own thread), so that an answer can end it.
thread_local Connection* serving_now = nullptr;

// httplib's stop() does nothing until listen() has started, so a stop that comes between
// binding and listening would be lost; closing the listening socket ourselves works in
// every state: listen() then returns at once, or never starts accepting.
class Listener : public httplib::Server {
 public:
  explicit Listener(const ServerLimits& limits) : limits_(limits) {}

  void close_listener() {
    socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock == INVALID_SOCKET) return;
    shutdown_and_close(sock);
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

  // Ends every open connection (its thread then closes the socket): a read or write that
  // waits on the client fails at once.
  void close_connections() {
    std::lock_guard lock(connections_mutex_);
    for (auto& [sock, slot] : connections_) {
      shutdown_both(sock);
    }
  }

  // Connections whose threads are still in our code.
  std::size_t open_connections() {
    std::lock_guard lock(connections_mutex_);
    return connections_.size();
  }

  // Waits until no thread is in our code any more, so that the listener can be freed.
  void wait_until_no_connections() {
    std::unique_lock lock(connections_mutex_);
    connections_closed_.wait(lock, [this] { return connections_.empty(); });
  }

  // Requests begun so far, and those being served (their answers written) now.
  std::uint64_t requests_begun() const { return requests_begun_.load(std::memory_order_relaxed); }
  std::size_t requests_running() const { return requests_running_.load(std::memory_order_relaxed); }

  void set_per_address_cap(std::size_t cap) {
    std::lock_guard lock(connections_mutex_);
    per_address_cap_ = cap;
  }

  // Ends one keep-alive connection waiting between requests, of the address that holds the
  // most connections; false when no connection is waiting so.
  bool close_an_idle_connection() {
    std::lock_guard lock(connections_mutex_);
    Slot* chosen = nullptr;
    socket_t chosen_sock = INVALID_SOCKET;
    for (auto& [sock, slot] : connections_) {
      if (slot.idle.load() && (!chosen || held_by_[slot.address] > held_by_[chosen->address])) {
        chosen = &slot;
        chosen_sock = sock;
      }
    }
    if (!chosen || !chosen->idle.exchange(false)) return false;  // ended once
    shutdown_both(chosen_sock);
    return true;
  }

 private:
  struct Slot {
    std::string address;
    // Waiting for its next request after one was served; set by the connection's own
    // thread without the lock, so that serving a request takes no shared lock.
    std::atomic<bool> idle{false};
  };

  // httplib's own loop over the requests of a connection, with each request head read
  // first under our limits (httplib bounds only each line and each read).
  bool process_and_close_socket(socket_t sock) override {
    bool ok = false;
    Slot* slot = nullptr;
    Connection conn(sock, std::chrono::seconds(read_timeout_sec_), std::chrono::seconds(write_timeout_sec_));
    if (ThreadPerConnection::refusing()) {
      conn.send_final_answer(503, "Service Unavailable");
    } else if (std::string address; !(slot = admit(sock, conn, address))) {
      conn.send_final_answer(503, "Service Unavailable");
    } else {
      ok = serve_connection(*slot, conn);
      std::lock_guard lock(connections_mutex_);
      if (--held_by_[address] == 0) held_by_.erase(address);
      connections_.erase(sock);  // from here on the thread touches nothing of the listener
      connections_closed_.notify_all();
    }
    shutdown_and_close(sock);
    return ok;
  }

  // Takes a slot for the connection unless its address holds its share already (nullptr).
  // The slot stays where it is until the connection is erased.
  Slot* admit(socket_t sock, Connection& conn, std::string& address) {
    int port = 0;
    conn.get_remote_ip_and_port(address, port);
    std::lock_guard lock(connections_mutex_);
    auto& held = held_by_[address];
    if (held >= per_address_cap_) {
      if (held == 0) held_by_.erase(address);
      return nullptr;
    }
    ++held;
    Slot& slot = connections_[sock];
    slot.address = address;
    return &slot;
  }

  bool serve_connection(Slot& slot, Connection& conn) {
    using std::chrono::seconds;
    const HeadLimits head{limits_.max_head_bytes, limits_.max_header_lines, limits_.head_deadline};
    conn.set_body_pace({limits_.body_start_allowance, limits_.body_min_bytes_per_second});
    bool ok = false;
    for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
      const bool between_requests = left < keep_alive_max_count_;
      if (between_requests) slot.idle = true;
      const bool arrived = conn.wait_for_request(seconds(keep_alive_timeout_sec_));
      if (between_requests) slot.idle = false;
      if (!arrived) break;
      switch (conn.read_head(head)) {
        case Connection::Head::complete:
          break;
        case Connection::Head::too_large:
          conn.send_final_answer(431, "Request Header Fields Too Large");
          return false;
        case Connection::Head::line_too_long:
          conn.send_final_answer(414, "URI Too Long");
          return false;
        case Connection::Head::too_slow:
          conn.send_final_answer(408, "Request Timeout");
          return false;
        case Connection::Head::malformed:
          conn.send_final_answer(400, "Bad Request");
          return false;
        case Connection::Head::closed:
          return ok;
      }
      bool closed = false;
      serving_now = &conn;
      requests_begun_.fetch_add(1, std::memory_order_relaxed);
      {
        requests_running_.fetch_add(1, std::memory_order_relaxed);
        struct Done {
          std::atomic<std::size_t>& running;
          ~Done() { running.fetch_sub(1, std::memory_order_relaxed); }
        } done{requests_running_};
        ok = process_request(conn, left == 1, closed, {});
      }
      serving_now = nullptr;
      if (conn.ending()) {
        conn.linger_before_close();
        return false;
      }
      if (!conn.flush()) ok = false;  // the answer, gathered while httplib wrote it
      if (!ok || closed) break;
    }
    return ok;
  }

  const ServerLimits& limits_;
  std::mutex connections_mutex_;  // guards connections_, held_by_ and per_address_cap_
  std::map<socket_t, Slot> connections_;
  std::map<std::string, std::size_t> held_by_;  // connections per client address
  std::condition_variable connections_closed_;
  std::size_t per_address_cap_ = std::numeric_limits<std::size_t>::max();
  // Counted without a lock, so that serving a request takes none; read by housekeeping.
  std::atomic<std::uint64_t> requests_begun_{0};
  std::atomic<std::size_t> requests_running_{0};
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

std::size_t open_file_limit() {
#ifdef _WIN32
  return std::numeric_limits<std::size_t>::max();
#else
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(limit.rlim_cur);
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
  if (r.producer) {
    // Written again from its start, straight into chunks; a failure cuts the connection.
    auto send = [produce = std::move(r.producer), path = req.path, method = req.method](
                    std::size_t, httplib::DataSink& sink) {
      try {
        JsonWriter writer([&sink](std::string_view piece) { return sink.write(piece.data(), piece.size()); },
                          STREAM_PIECE_SIZE);
        produce(writer);
        writer.finish();
        sink.done();
        return true;
      } catch (const JsonWriter::Stopped&) {
        // the client is gone
      } catch (const std::exception& e) {
        log_handler_exception(path, method, e.what());
      } catch (...) {
        log_handler_exception(path, method, "unknown exception");
      }
      return false;
    };
    res.set_chunked_content_provider(content_type, std::move(send));
    return;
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

std::size_t connection_slots(const ServerLimits& limits, std::size_t open_files) {
  const std::size_t per = std::max<std::size_t>(limits.descriptors_per_connection, 1);
  const std::size_t left = open_files > limits.reserved_descriptors ? open_files - limits.reserved_descriptors : 0;
  return std::max<std::size_t>(1, std::min(limits.max_connections, left / per));
}

std::size_t connection_slots_per_address(const ServerLimits& limits, std::size_t slots) {
  if (limits.max_connections_per_address > 0) return limits.max_connections_per_address;
  return std::max<std::size_t>(4, slots / 8);
}

std::size_t raise_open_file_limit() {
#ifndef _WIN32
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
#endif
  return open_file_limit();
}

struct Server::Impl {
  Impl(Application& a, const ServerLimits& l) : app(a), limits(l), http(limits) {}

  Application& app;
  const ServerLimits limits;
  Listener http;
  std::size_t body_limit = kDefaultMaxContentLength;  // fixed by bind()

  std::mutex mutex;  // guards the fields below
  bool stop_requested = false;
  bool bound = false;
  int port = -1;

  std::mutex house_mutex;  // guards serving_ended
  std::condition_variable house_wake;
  bool serving_ended = false;

  // Runs the quiet hooks and hands free memory back once no request has begun or run for
  // quiet_after since the last one; once per quiet spell. Returns when serving ended.
  void keep_house() {
    using Clock = std::chrono::steady_clock;
    const auto tick = std::clamp(limits.quiet_after / 5, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    std::uint64_t seen = http.requests_begun();
    auto last_seen_busy = Clock::now();
    bool served_since_quiet = false;
    std::unique_lock lock(house_mutex);
    while (!house_wake.wait_for(lock, tick, [this] { return serving_ended; })) {
      const auto begun = http.requests_begun();
      if (begun != seen || http.requests_running() > 0) {
        seen = begun;
        last_seen_busy = Clock::now();
        served_since_quiet = true;
        continue;
      }
      if (!served_since_quiet || Clock::now() - last_seen_busy < limits.quiet_after) continue;
      served_since_quiet = false;
      lock.unlock();
      try {
        app.run_quiet_hooks();
      } catch (const std::exception& e) {
        app.logger().error("Exception in a quiet-time hook: " + text::cap_for_log(e.what()));
      }
      BodyBudget::hand_back_free_memory();
      lock.lock();
    }
  }

  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    // serving_now is set for every request: handlers run only inside serve_connection.
    Connection* conn = serving_now;
    Request request(app, req, reader, body_limit, conn ? conn->host() : std::nullopt);
    if (conn) request.set_body_cancel([conn] { conn->end_reading(); });
    // A body left unread is not read after the answer (it may be endless, or trickle): the
    // connection ends instead, also when the handler threw.
    struct EndIfUnread {
      const Request& request;
      const httplib::Request& req;
      ~EndIfUnread() {
        if (!request.body_left_unread() || !serving_now) return;
        serving_now->end_after_answer();
        auto& headers = const_cast<httplib::Request&>(req).headers;
        headers.erase("Connection");
        headers.emplace("Connection", "close");  // httplib then answers with "Connection: close"
      }
    } end_if_unread{request, req};
    Response answer = app.dispatch(request);
    if (request.over_limit()) answer = HttpError::payload_too_large().response;
    if (serving_now && serving_now->body_too_slow()) answer = Response::text(408, "Request Timeout");
    fill_response(std::move(answer), req, res);
  }
};

Server::Server(Application& app, ServerLimits limits) : impl_(std::make_unique<Impl>(app, limits)) {
  auto& http = impl_->http;
  Impl* impl = impl_.get();
  http.new_task_queue = [impl] {
    const auto& limits = impl->limits;
    const std::size_t slots = connection_slots(limits, open_file_limit());
    impl->http.set_per_address_cap(connection_slots_per_address(limits, slots));
    auto* queue = new ThreadPerConnection(slots);
    queue->set_stop(limits.stop_deadline, [impl] { impl->http.close_connections(); }, limits.stop_grace);
    queue->set_make_room([impl] { return impl->http.close_an_idle_connection(); });
    return queue;
  };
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
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        log_handler_exception(req.path, req.method, what);
        res.status = 500;
        res.set_content("Internal Server Error", "text/plain; charset=utf-8");
      });
  http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    logging::get_logger(logging::HTTP_LOGGER_NAME)
        .info(req.remote_addr + " - - \"" + text::cap_for_log(req.method) + " " +
              text::cap_for_log(req.target) + " " + text::cap_for_log(req.version) + "\" " +
              std::to_string(res.status) + " -");
  });
}

Server::~Server() {
  impl_->http.close_listener();
  // Threads left past a stop's deadline still run in the listener.
  impl_->http.wait_until_no_connections();
}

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
  // Housekeeping lasts as long as serving, however serving ends.
  struct Housekeeping {
    Impl& impl;
    std::thread thread{[this] { impl.keep_house(); }};
    ~Housekeeping() {
      {
        std::lock_guard lock(impl.house_mutex);
        impl.serving_ended = true;
      }
      impl.house_wake.notify_all();
      thread.join();
    }
  };
  bool ok = false;
  {
    Housekeeping housekeeping{*impl_};
    ok = impl_->http.listen_after_bind();
  }
  std::lock_guard lock(impl_->mutex);
  impl_->http.forget_listener();
  if (!ok && !impl_->stop_requested)
    throw std::runtime_error("the HTTP server stopped accepting connections");
}

std::size_t Server::unfinished_connections() const { return impl_->http.open_connections(); }

void Server::stop() {
  std::lock_guard lock(impl_->mutex);
  impl_->stop_requested = true;
  impl_->http.close_listener();
}

}  // namespace app::web
