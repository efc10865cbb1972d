// The adapter between our web layer and the desktop shell's hosting interface.
#include "admin/desktop_host.h"

#include "storage/database.h"
#include "web/connection.h"

namespace app::admin {

// The shell and the web layer must agree on the longest request head line, so the build fails if
// their bounds ever differ.
static_assert(hosting::MAX_HEAD_LINE_BYTES == web::MAX_REQUEST_LINE_BYTES, "the shell's view of the head line bound");

web::ServerLimits server_limits() {
  web::ServerLimits limits;
  // Two descriptors are reserved per pooled database connection, for its database file and its
  // write-ahead log, on top of the web layer's own reserve.
  limits.reserved_descriptors = web::RESERVED_DESCRIPTORS + 2 * storage::MAX_POOL_CONNECTIONS;
  return limits;
}

namespace {

// Hands the shell a web::Server whose serve and stop calls are forwarded unchanged.
class HostedServer : public hosting::HttpServer {
 public:
  explicit HostedServer(web::Application& application) : server_(application, server_limits()) {}
  void bind(const std::string& host, int port) { server_.bind(host, port); }
  void serve() override { server_.serve(); }
  void stop() override { server_.stop(); }

 private:
  web::Server server_;
};

class HostedApp : public hosting::WebApp {
 public:
  explicit HostedApp(std::unique_ptr<web::Application> application) : application_(std::move(application)) {}
  // Every bind builds a new server over the same application.
  std::shared_ptr<hosting::HttpServer> bind(const std::string& host, int port) override {
    auto server = std::make_shared<HostedServer>(*application_);
    server->bind(host, port);  // std::system_error when the address cannot be bound
    return server;
  }
  web::Application* application() const { return application_.get(); }

 private:
  std::unique_ptr<web::Application> application_;
};

}  // namespace

std::shared_ptr<hosting::WebApp> hosted_app(std::unique_ptr<web::Application> application) {
  return std::make_shared<HostedApp>(std::move(application));
}

web::Application* hosted_application(hosting::WebApp* app) {
  // The cast yields null both for a null pointer and for a WebApp that hosted_app did not make.
  auto* hosted = dynamic_cast<HostedApp*>(app);
  return hosted ? hosted->application() : nullptr;
}

hosting::CreateAppFn desktop_create_app_fn(std::function<std::unique_ptr<web::Application>()> build) {
  // Every call of the returned function builds a fresh application.
  return [build = std::move(build)] { return hosted_app(build()); };
}

hosting::ShutdownFn desktop_shutdown_fn(std::function<void(web::Application*)> shutdown) {
  return [shutdown = std::move(shutdown)](hosting::WebApp* app) { shutdown(hosted_application(app)); };
}

}  // namespace app::admin
