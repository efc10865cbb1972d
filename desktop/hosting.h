// The one door between the server library and the desktop shell: what the shell needs of
// the server it hosts, and the entry that the server's main calls in desktop mode. The web
// application stays opaque to the shell; it can only bind an HTTP server, which serves until
// it is stopped. Nothing here names a type of the server library.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace trayvane {

class HttpServer {
 public:
  virtual ~HttpServer() = default;
  // Blocks while serving; returns once stop() was called. A stop asked for before serve()
  // begins is not lost: serve() then returns at once. Throws when serving fails.
  virtual void serve() = 0;
  // Asks serve() to return. Callable from any thread; does not wait.
  virtual void stop() = 0;
};

class WebApp {
 public:
  virtual ~WebApp() = default;
  // Binds an HTTP server for this application on host:port, one thread per request.
  // Throws std::system_error, carrying the system's message, when the address cannot be bound.
  virtual std::shared_ptr<HttpServer> bind(const std::string& host, int port) = 0;
};

// Builds the web application with its start-up jobs; lets every exception through.
using CreateAppFn = std::function<std::shared_ptr<WebApp>()>;
// Releases what the application holds; takes the application or none. May be empty.
using ShutdownFn = std::function<void(WebApp*)>;

// The desktop shell: one instance per logon session, then the window, tray and server until
// the quit sequence ends the process. Returns when another instance runs or the window's
// main loop ends in another way. Creates the QApplication when none exists.
void run_windows_gui(int port, CreateAppFn create_app_fn, ShutdownFn shutdown_fn = nullptr,
                     std::string host = "0.0.0.0");

}  // namespace trayvane

// The same entry under a plain name, for the server's main to look up at run time.
extern "C" void quillmere_run_windows_gui(int port, const trayvane::CreateAppFn* create_app_fn,
                                          const trayvane::ShutdownFn* shutdown_fn, const char* host);
