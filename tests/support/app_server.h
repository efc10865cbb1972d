// The real web application on a loopback port, with its own base folder (instance and
// uploads), for tests that talk HTTP to the server.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app.h"
#include "support/live_server.h"
#include "support/raw_http.h"  // raw_request, for tests that need another peer address
#include "support/temp_dir.h"

namespace testsupport {

// Sets (or with nullopt unsets) environment variables for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::map<std::string, std::optional<std::string>> vars);
  ~ScopedEnv();

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Copies the console's page template (built beside the program QS_PROGRAM) into
// base/templates, where a server rooted in base looks for it. For AppServer's prepare.
void install_console_template(const std::filesystem::path& base);

class AppServer {
 public:
  // prepare runs with the base folder before the module loads and create_app runs, so a
  // test can craft instance/sync_server.db, uploads or backups first.
  explicit AppServer(std::function<void(const std::filesystem::path& base)> prepare = {},
                     std::map<std::string, std::optional<std::string>> env = {});
  ~AppServer();

  const std::filesystem::path& base() const { return dir_.path(); }
  std::filesystem::path db_path() const { return base() / "instance" / "sync_server.db"; }
  app::web::Application& app() { return *app_; }
  int port() const { return server_->port(); }
  // A client for 127.0.0.1:port with generous timeouts.
  std::unique_ptr<httplib::Client> client() const;

 private:
  TempDir dir_;
  std::unique_ptr<ScopedEnv> env_;
  std::unique_ptr<app::web::Application> app_;
  std::unique_ptr<LiveServer> server_;
};

}  // namespace testsupport
