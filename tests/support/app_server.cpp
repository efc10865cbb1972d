/*
 * Starts the real application for HTTP tests. The environment is set through a ScopedEnv, the
 * test's prepare step runs on the base folder, then the module loads and the application is
 * created and served by a LiveServer. Members are destroyed in reverse order after the destructor
 * body, so the environment is restored once the application is gone.
 */
#include "support/app_server.h"

#include <cstdlib>
#include <stdexcept>

#include "config.h"

namespace testsupport {

ScopedEnv::ScopedEnv(std::map<std::string, std::optional<std::string>> vars) {
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    // The old value is saved before it is changed. The destructor then restores set variables and
    // unsets those that were absent. The map holds each name once.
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

void install_console_template(const std::filesystem::path& base) {
  const char* program = std::getenv("QS_PROGRAM");
  // Without QS_PROGRAM there is no build folder to copy from. copy_file overwrites a template
  // already in base.
  if (!program) throw std::runtime_error("QS_PROGRAM not set");
  const auto built = std::filesystem::path(program).parent_path() / "templates" / "dashboard.html";
  std::filesystem::create_directories(base / "templates");
  std::filesystem::copy_file(built, base / "templates" / "dashboard.html",
                             std::filesystem::copy_options::overwrite_existing);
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
  server_ = std::make_unique<LiveServer>(*app_);
}

AppServer::~AppServer() {
  // The server stops first, so no request is handled while shutdown_db_resources runs.
  server_.reset();
  app::shutdown_db_resources(app_.get());
}

std::unique_ptr<httplib::Client> AppServer::client() const {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port());
  c->set_connection_timeout(10);
  c->set_read_timeout(60);
  c->set_write_timeout(60);
  return c;
}

}  // namespace testsupport
