// A web application served on a loopback port, and a fixture that gives a web test its own
// application in a temporary folder. Header only: test_support does not link the server.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "web/server.h"

namespace testsupport {

// Serves an application on host (port chosen by the system) until destroyed.
class LiveServer {
 public:
  explicit LiveServer(app::web::Application& app, const std::string& host = "127.0.0.1",
                      app::web::ServerLimits limits = {})
      : server_(app, limits) {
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
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;
  int port() const { return server_.port(); }

 private:
  app::web::Server server_;
  std::thread thread_;
};

// A client for 127.0.0.1:port with 60-second read and write timeouts: generous, because the
// ThreadSanitizer build runs bodies of megabytes many times slower.
inline httplib::Client client_for(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60);
  c.set_write_timeout(60);
  return c;
}

// A fresh application rooted in a temporary folder (instance/ and templates/ below it).
class WebAppTest : public ::testing::Test {
 protected:
  TempDir dir{"qs-web"};
  app::web::Application app{dir.path(), dir.path() / "instance", dir.path() / "templates"};
};

}  // namespace testsupport
