#include "support/app_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "config.h"

namespace testsupport {

ScopedEnv::ScopedEnv(std::map<std::string, std::optional<std::string>> vars) {
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

AppServer::AppServer(std::function<void(const std::filesystem::path&)> prepare,
                     std::map<std::string, std::optional<std::string>> env)
    : dir_("qs-app") {
  // Unless a test says otherwise, the server uses its own base folder only.
  for (const char* name : {"QUILLMERE_DB", "QUILLMERE_UPLOAD", "QUILLMERE_DEBUG_PAYLOAD"})
    if (!env.count(name)) env[name] = std::nullopt;
  env_ = std::make_unique<ScopedEnv>(env);
  if (prepare) prepare(dir_.path());
  app::load_module(dir_.path());
  app_ = app::create_app();
  server_ = std::make_unique<app::web::Server>(*app_);
  server_->bind("127.0.0.1", 0);
  port_ = server_->port();
  thread_ = std::thread([this] { server_->serve(); });
}

AppServer::~AppServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
  app::shutdown_db_resources(app_.get());
}

std::unique_ptr<httplib::Client> AppServer::client() const {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
  c->set_connection_timeout(10);
  c->set_read_timeout(60);
  c->set_write_timeout(60);
  return c;
}

RawResponse raw_request(const std::string& source_addr, int port, const std::string& request_text) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source_addr.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    throw std::runtime_error("connect from " + source_addr + " failed");
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t sent = 0;
  while (sent < request_text.size()) {
    ssize_t n = send(fd, request_text.data() + sent, request_text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string data;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) data.append(buf, static_cast<size_t>(n));
  close(fd);
  RawResponse out;
  auto split = data.find("\r\n\r\n");
  out.head = data.substr(0, split);
  if (split != std::string::npos) out.body = data.substr(split + 4);
  if (data.size() > 12) out.status = std::atoi(data.substr(9, 3).c_str());
  return out;
}

}  // namespace testsupport
