// The one place that wires the rooms together: the application factory with its start-up
// jobs, the route table, and the command line.
#include <pthread.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "admin/access.h"
#include "admin/console.h"
#include "admin/desktop_host.h"
#include "admin/schema_upgrade.h"
#include "admin/startup_checks.h"
#include "admin/version_reset.h"
#include "app.h"
#include "config.h"
#include "logging/memory_log.h"
#include "module.h"
#include "storage/lifecycle.h"
#include "storage/models.h"
#include "sync/file_transfer.h"
#include "sync/gate.h"
#include "sync/pull.h"
#include "sync/push.h"
#include "sync/push_lock.h"
#include "text.h"
#include "web/router.h"
#include "web/server.h"
#include "whole_number.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace app {

namespace {

using web::RouteGroup;

// Both route groups with their routes, in the order of the route table.
void register_routes(web::Application& application) {
  RouteGroup sync_api("sync_api", std::string(SYNC_API_PREFIX));
  sync_api.before_request(sync::_check_db_status);
  RouteGroup web_ui("web_ui", "");

  web_ui.route("GET", "/", "index", admin::index);
  web_ui.route("GET", "/password", "view_password", admin::view_password);
  web_ui.route("GET", "/api/system/sync_password", "api_get_sync_password", admin::api_get_sync_password);
  web_ui.route("POST", "/api/system/sync_password", "api_set_sync_password", admin::api_set_sync_password);
  web_ui.route("GET", "/logs", "view_logs", admin::view_logs);
  web_ui.route("GET", "/data/<table_name>", "view_data", admin::view_data);
  sync_api.route("GET", std::string(LOG_FEED_PATH.substr(SYNC_API_PREFIX.size())), "get_logs_data",
                 admin::get_logs_data);
  web_ui.route("POST", "/system/reset_versions", "reset_versions", admin::reset_versions);
  sync_api.route("GET", "/delta", "get_delta", sync::get_delta);
  sync_api.route("POST", "/fetch", "fetch_items", sync::fetch_items);
  sync_api.route("POST", "/lock/acquire", "acquire_push_lock", sync::acquire_push_lock);
  sync_api.route("POST", "/lock/release", "release_push_lock", sync::release_push_lock);
  sync_api.route("POST", "/push", "push_items", sync::push_items);
  sync_api.route("POST", "/resource/upload/<resource_id>", "upload_resource", sync::upload_resource);
  sync_api.route("GET", "/resource/download/<resource_id>", "download_resource", sync::download_resource);

  application.register_group(sync_api);
  application.register_group(web_ui);
}

void wire_loggers(web::Application& application) {
  auto& app_logger = application.logger();
  app_logger.set_level(logging::Level::DEBUG);
  app_logger.clear_handlers();
  app_logger.add_handler(logging::memory_handler);

  auto& http_logger = logging::get_logger(logging::HTTP_LOGGER_NAME);
  http_logger.set_level(logging::Level::INFO);
  http_logger.clear_handlers();
  http_logger.clear_filters();
  http_logger.add_handler(logging::memory_handler);
  http_logger.add_filter(std::make_shared<logging::ApiLogFilter>());
}

// No range check here: an impossible port fails when the listener is bound.
WholeNumber _env_port(std::int64_t default_port = 9900) {
  const char* raw = std::getenv("QUILLMERE_PORT");
  return read_whole_number(raw ? raw : "").value_or(WholeNumber{default_port, {}});
}

std::string _env_host(const std::string& default_host = "0.0.0.0") {
  const char* raw = std::getenv("QUILLMERE_HOST");
  std::string value(text::trim(raw ? raw : ""));
  return value.empty() ? default_host : value;
}

// The process's own arguments without the program name.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// SIGINT and SIGTERM blocked for the console run, from before the start-up jobs on, so that
// a stop asked for at any moment ends serving normally instead of killing the process.
// Threads started meanwhile inherit the mask; a waiting thread takes the signals.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGUSR2);  // wakes the waiting thread when serving ended by itself
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  ~StopSignals() {
    // Take what is still pending, so that restoring the mask cannot kill the process.
    timespec zero{0, 0};
    while (sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  const sigset_t& set() const { return set_; }

 private:
  sigset_t set_;
  sigset_t previous_;
};

// A thread that, while it lives, takes SIGINT/SIGTERM and then calls `on_stop` outside
// signal context. end() (or the destructor) wakes it with SIGUSR2 and joins it.
class StopWatcher {
 public:
  StopWatcher(const StopSignals& signals, std::function<void()> on_stop)
      : thread_([this, &signals, on_stop = std::move(on_stop)] {
          int sig = 0;
          sigwait(&signals.set(), &sig);
          if (sig == SIGUSR2) return;  // ended
          stopped_ = true;
          on_stop();
        }) {}
  ~StopWatcher() { end(); }
  StopWatcher(const StopWatcher&) = delete;
  StopWatcher& operator=(const StopWatcher&) = delete;

  void end() {
    if (!thread_.joinable()) return;
    pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
  }
  // Whether a stop came; final once end() returned.
  bool stopped() const { return stopped_; }

 private:
  std::atomic<bool> stopped_{false};
  std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace

int port_to_bind(const std::string& host, const WholeNumber& port) {
  if (!port.exact() || port.value < std::numeric_limits<int>::min() || port.value > std::numeric_limits<int>::max())
    throw std::system_error(EINVAL, std::generic_category(), "cannot bind " + host + ":" + port.text());
  return static_cast<int>(port.value);
}

namespace {

// Serves until SIGINT/SIGTERM (taken by a waiting thread, so that the stop happens
// outside signal context) or an error.
void serve_in_console(web::Application& application, const std::string& host, const WholeNumber& port,
                      const StopSignals& signals) {
  web::Server server(application, admin::server_limits());
  StopWatcher watcher(signals, [&] { server.stop(); });
  auto finish = [&] {
    server.stop();
    watcher.end();
  };
  try {
    server.bind(host, port_to_bind(host, port));
    server.serve();
  } catch (...) {
    finish();
    throw;
  }
  finish();
  if (const auto left = server.unfinished_connections()) {
    // A handler still runs past the stop's deadline (a long parse, a database wait). The
    // process ends without it: waiting has no bound, and the destructors of the server and
    // of the module would free what it still uses.
    std::cerr << "QuillmereSync: " << left << " request(s) still running after the stop deadline; exiting\n";
    shutdown_db_resources(&application);
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(0);
  }
}

// create_app, while a waiting thread takes SIGINT/SIGTERM: a stop interrupts the database's
// waits and work, so that the start unwinds at once and its transaction rolls back (or, past
// its commit, the store is fully upgraded). Nothing when a stop came, whatever create_app
// did meanwhile; its exception otherwise.
std::unique_ptr<web::Application> create_app_unless_stopped(const StopSignals& signals) {
  StopWatcher watcher(signals, [] { storage::interrupt_database_work(); });
  std::unique_ptr<web::Application> application;
  std::exception_ptr failure;
  try {
    application = create_app();
  } catch (...) {
    failure = std::current_exception();
  }
  watcher.end();
  if (watcher.stopped()) return nullptr;
  if (failure) std::rethrow_exception(failure);
  return application;
}

}  // namespace

std::unique_ptr<web::Application> create_app() {
  ensure_module_loaded();
  auto application = std::make_unique<web::Application>(_safe_module_dir(), INSTANCE_DIR, TEMPLATE_DIR);
  auto& config = application->config;
  config["DATABASE_URI"] = Config.DATABASE_URI;
  config["TRACK_MODIFICATIONS"] = Config.TRACK_MODIFICATIONS;
  config["CONNECT_ANY_THREAD"] = Config.CONNECT_ANY_THREAD;
  config["CONNECT_TIMEOUT_SECONDS"] = Config.CONNECT_TIMEOUT_SECONDS;
  config["UPLOAD_FOLDER"] = Config.UPLOAD_FOLDER;
  config["MAX_CONTENT_LENGTH"] = Config.MAX_CONTENT_LENGTH;
  config["ECHO"] = Config.ECHO;
  if (!config.contains("DB_CONSISTENT")) config["DB_CONSISTENT"] = true;

  // Attachments land under the upload folder, where any client can name a file.
  const auto uploads = upload_folder(config);
  refuse_upload_folder_over_own_files(uploads,
                                      storage::sqlite_file_of_uri(Config.DATABASE_URI).value_or(""));
  std::filesystem::create_directories(uploads);
  storage::db.bind(Config.DATABASE_URI, Config.CONNECT_TIMEOUT_SECONDS);
  // A new binding may name another database: the cached password belongs to the old one.
  admin::_reset_access_password_cache();

  register_routes(*application);
  // After a burst, the pool's extra connections (each with its own page cache) close.
  application->when_quiet([] { storage::db.close_idle_connections(std::chrono::milliseconds(0)); });
  application->before_request(admin::_require_known_host);
  application->before_request(admin::_require_access_password);
  wire_loggers(*application);

  // After a stop (see main) the jobs' database waits and long statements end at once; the
  // start ends here between its jobs, and the unit of work rolls back what is not committed.
  const auto unless_stopped = [] {
    if (storage::database_work_interrupted()) throw std::runtime_error("stopped during start-up");
  };
  storage::recover_sqlite_after_unclean_shutdown(&application->logger());
  unless_stopped();
  storage::UnitOfWork uow;
  storage::create_all(uow);
  unless_stopped();
  admin::upgrade_schema(*application, uow);
  unless_stopped();
  sync::cleanup_stale_uploads(*application);
  unless_stopped();
  admin::run_startup_checks_and_backups(*application, uow);
  return application;
}

void shutdown_db_resources(web::Application*) { storage::shutdown_db_resources(&storage::db); }

int main(const std::optional<std::vector<std::string>>& argv) {
  CLI::App parser("Quillmere Sync Server");
  WholeNumber port = _env_port();
  std::string port_arg;
  std::string host = _env_host();
  bool no_gui = false;
  auto* port_option =
      parser.add_option("-p,--port", port_arg, "Port to run the server on (default: 9900; env: QUILLMERE_PORT)")
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
          ->type_name("INT")
          ->check([](const std::string& value) {
            return read_whole_number(value) ? std::string() : "not a decimal integer: " + value;
          });
  parser.add_option("-H,--host", host, "Bind address (default: 0.0.0.0 = all interfaces; env: QUILLMERE_HOST)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  parser.add_flag("--no-gui", no_gui, "On Windows, force console mode without tray/GUI");

  std::vector<std::string> args = argv ? *argv : own_arguments();
  // CLI11 takes the arguments in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    parser.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << parser.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << parser.help() << "\nerror: " << e.what() << "\n";
    return 2;
  }
  if (port_option->count() > 0) port = *read_whole_number(port_arg);
  host = std::string(text::trim(host.empty() ? "0.0.0.0" : host));
  if (host.empty()) host = "0.0.0.0";
  // Every connection takes a descriptor; the usual soft limit of 1024 is soon reached.
  web::raise_open_file_limit();
#if defined(__GLIBC__)
  // A large push holds ~100 MiB for a moment. By default glibc maps big blocks on their own
  // and gives freed memory back at once, so the next large request faults every page in
  // again, which costs more than its parsing and storing; keep big blocks in the arenas.
  // Connection threads' arenas are heaps of at most 64 MiB whose free end glibc hands back
  // only past the trim threshold (malloc_trim does not touch it): keep that threshold below
  // a heap's size, so that no arena holds more than 16 MiB of free memory at its end. The
  // web layer trims the rest after each request whose body took 32 MiB or more.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  // glibc makes up to 8 arenas per core, one per busy thread, and malloc_trim never shrinks
  // the free end of a thread's arena: after a storm of 70 clients each arena kept a few MiB
  // (over 120 MiB in all). One arena per core keeps that small without making threads queue
  // for one (a console search cost the same, 8 at once, as with the default).
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
#endif

#ifdef _WIN32
  if (!no_gui) {
    HMODULE shell = LoadLibraryW(L"trayvane.dll");
    if (!shell) throw std::runtime_error("cannot load the desktop shell trayvane.dll");
    auto run = reinterpret_cast<hosting::RunWindowsGuiEntry>(GetProcAddress(shell, hosting::RUN_WINDOWS_GUI_ENTRY));
    if (!run) throw std::runtime_error("the desktop shell has no quillmere_run_windows_gui");
    const hosting::CreateAppFn create_app_fn = admin::desktop_create_app_fn([host] {
      auto application = create_app();
      application->config[admin::SERVER_HOST_KEY] = host;
      return application;
    });
    const hosting::ShutdownFn shutdown_fn =
        admin::desktop_shutdown_fn([](web::Application* a) { shutdown_db_resources(a); });
    run(port_to_bind(host, port), &create_app_fn, &shutdown_fn, host.c_str());
    return 0;
  }
#endif
  (void)no_gui;

  StopSignals signals;
  auto application = create_app_unless_stopped(signals);
  if (!application) {
    // Stopped before serving: the store is as before the start or fully upgraded.
    shutdown_db_resources(nullptr);
    std::cerr << "QuillmereSync: stopped during start-up\n";
    return 0;
  }
  application->config[admin::SERVER_HOST_KEY] = host;
  std::cout << "Sync server listening on " << host << ":" << port.text() << "\n"
            << "Database: " << Config.DATABASE_URI << "\n"
            << "Uploads : " << Config.UPLOAD_FOLDER << std::endl;
  try {
    serve_in_console(*application, host, port, signals);
  } catch (...) {
    shutdown_db_resources(application.get());
    throw;
  }
  shutdown_db_resources(application.get());
  return 0;
}

}  // namespace app

extern "C" int quillmere_app_main(int argc, const char* const* argv) {
  try {
    std::vector<std::string> args(argv, argv + argc);
    return app::main(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "QuillmereSync: error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "QuillmereSync: error: unknown failure\n");
  }
  return 1;
}
