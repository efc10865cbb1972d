// Helpers for the web tests: a live server on a loopback port, a log capture and a raw
// HTTP exchange for requests that httplib's client would not send as written.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/facility.h"
#include "web/application.h"

namespace webtest {

// Serves an application on 127.0.0.1 (port chosen by the system) until destroyed.
class LiveServer {
 public:
  explicit LiveServer(app::web::Application& app, const std::string& host = "127.0.0.1") : server_(app) {
    server_.bind(host, 0);
    thread_ = std::thread([this] {
      try {
        server_.serve();
      } catch (...) {
      }
    });
  }
  ~LiveServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return server_.port(); }

 private:
  app::web::Server server_;
  std::thread thread_;
};

inline httplib::Client client_for(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(10);
  c.set_write_timeout(10);
  return c;
}

// Collects the messages of one logger while it lives.
class LogCapture {
 public:
  explicit LogCapture(const std::string& logger) : logger_(app::logging::get_logger(logger)) {
    handler_ = std::make_shared<Sink>();
    logger_.add_handler(handler_);
  }
  ~LogCapture() { logger_.remove_handler(handler_); }

  std::vector<std::string> messages() const {
    std::lock_guard lock(handler_->mutex);
    return handler_->messages;
  }
  // Waits (bounded) for a message containing text: request lines are logged after the
  // answer has gone out, so the client may see the answer first.
  bool wait_for(const std::string& text) const {
    for (int i = 0; i < 1000; ++i) {
      for (const auto& m : messages())
        if (m.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  struct Sink : app::logging::Handler {
    mutable std::mutex mutex;
    std::vector<std::string> messages;

   protected:
    void emit(const app::logging::LogRecord& record) override {
      std::lock_guard lock(mutex);
      messages.push_back(record.message);
    }
  };
  app::logging::Logger& logger_;
  std::shared_ptr<Sink> handler_;
};

// A plain TCP connection to 127.0.0.1:port.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      auto n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads the status line and headers of a response that has no body (HEAD).
  std::string read_head() {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd_, &c, 1, 0) != 1) return out;
      out += c;
    }
    return out;
  }
  // Reads one response with a Content-Length body (or none); "" on failure.
  std::string read_response() {
    std::string out;
    char buf[4096];
    for (;;) {
      auto head_end = out.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t length = 0;
        auto pos = lower(out.substr(0, head_end)).find("content-length:");
        if (pos != std::string::npos) length = std::stoul(out.substr(pos + 15));
        if (out.size() >= head_end + 4 + length) {
          std::string response = out.substr(0, head_end + 4 + length);
          pending_ = out.substr(head_end + 4 + length);
          return response;
        }
      }
      if (!pending_.empty()) {
        out += pending_;
        pending_.clear();
        continue;
      }
      auto n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return "";
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

inline std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(' ') - b + 1);
}

inline int status_of(const std::string& response) {
  return response.size() > 12 ? std::stoi(response.substr(9, 3)) : 0;
}

inline std::string body_of(const std::string& response) {
  auto pos = response.find("\r\n\r\n");
  return pos == std::string::npos ? "" : response.substr(pos + 4);
}

}  // namespace webtest
