// The door between the server library and the desktop shell, owned by neither: what the
// shell needs of the server it hosts, and the entry that the server's main looks up in the
// shell's library in desktop mode. The web application stays opaque to the shell; it can
// only bind an HTTP server, which serves until it is stopped.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace hosting {

// The hosted server's bound on one line of a request head, CRLF included: a request with a
// longer line is refused whole (431), whatever its path.
inline constexpr std::size_t MAX_HEAD_LINE_BYTES = 8192;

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

// The shell library's entry under a plain name: port, the two callables (either may be
// null), and the host (null: "0.0.0.0"). Returns when the shell's run returns.
inline constexpr const char* RUN_WINDOWS_GUI_ENTRY = "quillmere_run_windows_gui";
using RunWindowsGuiEntry = void (*)(int port, const CreateAppFn* create_app_fn, const ShutdownFn* shutdown_fn,
                                    const char* host);

}  // namespace hosting
