// The shell object: start-up, the server thread, the hand-off to the main thread, and the
// quit sequence.
#include "shell.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#ifdef __linux__
#include <pthread.h>
#endif

#include "addresses.h"
#include "single_instance.h"
#include "trayvane.h"

namespace trayvane {

namespace {

std::string normalised_host(const std::string& host) {
  QString text = QString::fromStdString(host.empty() ? "0.0.0.0" : host).trimmed();
  return text.isEmpty() ? "0.0.0.0" : text.toStdString();
}

void name_this_thread([[maybe_unused]] const char* name) {
#ifdef __linux__
  std::string shortened = std::string(name).substr(0, 15);  // the kernel keeps 15 characters
  // pthread_setname_np refuses a longer name rather than cutting it, so the name is shortened
  // first.
  pthread_setname_np(pthread_self(), shortened.c_str());
#endif
}

}  // namespace

SyncServerTrayvane::SyncServerTrayvane(int port, CreateAppFn create_app_fn, ShutdownFn shutdown_fn,
                                       const std::string& host)
    : port(port),
      host(normalised_host(host)),
      create_app_fn(std::move(create_app_fn)),
      shutdown_fn(std::move(shutdown_fn)),
      _ui_receiver(std::make_unique<QObject>()) {
  // Checks the member, because the parameter has already been moved from.
  if (!this->create_app_fn) throw std::invalid_argument("create_app_fn is required");
}

// Sets the quit flag and takes the server under the lock, stops the server outside it, and joins
// the server thread. It then waits until every detached worker, each of which captures this, has
// ended, and only then tears down the UI. The wait has no time bound.
SyncServerTrayvane::~SyncServerTrayvane() {
  std::shared_ptr<HttpServer> server;
  {
    std::lock_guard lock(_lock);
    _quit_requested = true;
    server = _http_server;
  }
  if (server) server->stop();
  if (_server_thread.joinable()) _server_thread.join();
  {
    std::unique_lock lock(_lock);
    _threads_changed.wait(lock, [this] { return _workers_running == 0; });
  }
  if (_wheel_binding) qApp->removeEventFilter(_wheel_binding);
  {
    std::lock_guard lock(_lock);
    _icon.reset();
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the icon, before its menu
  delete _root.exchange(nullptr);
  // Runs the deferred deletions that deleting the window scheduled.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool SyncServerTrayvane::quit_requested() const {
  std::lock_guard lock(_lock);
  return _quit_requested;
}

// Logs every exception to stderr, so a failing callback never escapes a timer or queued call into
// Qt.
void SyncServerTrayvane::_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "QuillmereSync: desktop callback failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "QuillmereSync: desktop callback failed\n");
  }
}

QTimer* SyncServerTrayvane::_after(int ms, std::function<void()> fn) {
  QWidget* root = _root.load();
  if (!root) throw std::logic_error("no window to run a timer on");
  // The timer is a child of the window, so deleting the window also deletes pending timers and
  // their callables.
  auto* timer = new QTimer(root);
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, fn = std::move(fn)] {
    // Scheduled before fn runs, so the single-shot timer is freed whatever fn does.
    timer->deleteLater();
    _guarded(fn);
  });
  timer->start(ms);
  return timer;
}

void SyncServerTrayvane::_cancel_timer(QPointer<QTimer>& id) {
  // The QPointer turns null once a timer is deleted, so cancelling a timer that has already fired
  // does nothing.
  if (QTimer* timer = id.data()) {
    timer->stop();
    timer->deleteLater();
  }
  id = nullptr;
}

void SyncServerTrayvane::_ui(std::function<void()> fn) {
  // Calls made before the window exists or after it is gone are dropped.
  if (!_root.load()) return;
  // Posted to a receiver that outlives the window (the quit sequence deletes the window while
  // workers may still post), so the post never touches a freed object; events to one
  // receiver keep their order. The main thread drops the callable once the window is gone.
  QMetaObject::invokeMethod(
      _ui_receiver.get(),
      [this, fn = std::move(fn)] {
        if (_root.load()) _guarded(fn);
      },
      Qt::QueuedConnection);
}

void SyncServerTrayvane::_start_worker(const char* name, std::function<void()> fn) {
  {
    std::lock_guard lock(_lock);
    // Counted before the thread starts, so the destructor's wait cannot miss a worker that was
    // just launched. name is kept as a pointer and must outlive the thread.
    ++_workers_running;
  }
  std::thread([this, name, fn = std::move(fn)] {
    name_this_thread(name);
    try {
      fn();
    } catch (...) {
      // A worker ends quietly; its outcome, if any, went through _ui.
    }
    std::lock_guard lock(_lock);
    // Lowered under the lock and announced, so a waiting destructor sees the count reach zero.
    --_workers_running;
    _threads_changed.notify_all();
  }).detach();
}

// --- start-up -------------------------------------------------------------------------

void run_windows_gui(int port, CreateAppFn create_app_fn, ShutdownFn shutdown_fn, std::string host) {
  if (!create_app_fn) throw std::invalid_argument("create_app_fn is required");
  // A second instance only shows its message; no Qt application is created.
  if (!try_acquire_single_instance()) {
    _show_already_running_message();
    return;
  }
  if (!QApplication::instance()) {
    // Lives, like the shell object, until the process ends.
    static int argc = 1;
    static char name[] = "QuillmereSync";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
  }
  // The shell is never deleted here, because _quit_app ends the process with _Exit.
  auto* shell = new SyncServerTrayvane(port, std::move(create_app_fn), std::move(shutdown_fn), host);
  shell->run();
}

void SyncServerTrayvane::run() {
  _start_up();
  QApplication::exec();
}

// DPI awareness and the app id are set before any window exists. The UI is built before the
// timers, since _after needs the window.
void SyncServerTrayvane::_start_up() {
  _enable_dpi_awareness();
  _set_app_user_model_id();
  _build_ui();
  bool tray_ok = _start_tray();
  QWidget* root = _root.load();
  if (!root) throw std::logic_error("the main window was not built");
  if (tray_ok) {
    _auto_hide_after_id = _after(timings.auto_hide_ms, [this] { _auto_hide_to_tray(); });
  } else {
    _set_info("托盘图标未能创建，请保持本窗口打开；可点右上角关闭尝试重试", false);
  }
  // The server starts from a timer, so the window can appear first.
  _after(timings.server_start_ms, [this] { _start_server_async(); });
  root->show();
}

void SyncServerTrayvane::_cancel_auto_hide() {
  // Set before the cancel, so a hide that is already running returns even when no timer is left to
  // stop.
  _auto_hide_cancelled = true;
  if (_root.load()) _cancel_timer(_auto_hide_after_id);
  _auto_hide_after_id = nullptr;
}

void SyncServerTrayvane::_auto_hide_to_tray() {
  _auto_hide_after_id = nullptr;
  {
    std::lock_guard lock(_lock);
    if (_quit_requested || _auto_hide_cancelled) return;
    // Set before the failure report is queued: a failed start keeps the window up.
    if (_server_error && !_server_error->empty()) return;
  }
  _hide_to_tray();
}

// --- server hosting ---------------------------------------------------------------------

void SyncServerTrayvane::_start_server_async() {
  {
    std::lock_guard lock(_lock);
    // Only one server thread at a time. A call after quit, or while a thread is running, does
    // nothing.
    if (_quit_requested || _server_thread_alive) return;
  }
  _set_info("正在启动同步服务…");
  // The thread has cleared _server_thread_alive at its end, so this join waits only for the last
  // of its body.
  if (_server_thread.joinable()) _server_thread.join();  // an earlier thread that has ended
  {
    std::lock_guard lock(_lock);
    _server_thread_alive = true;
    // Reset so that the quit's wait watches this run's serve loop.
    _serve_returned = false;
  }
  _server_thread = std::thread([this] {
    name_this_thread("SyncServerThread");
    _server_runner();
    std::lock_guard lock(_lock);
    _server_thread_alive = false;
    _serve_returned = true;
    _threads_changed.notify_all();
  });
}

void SyncServerTrayvane::_server_runner() {
  // Records the error under the lock before queuing the report, so _auto_hide_to_tray already sees
  // it.
  auto fail = [this](const std::string& text) {
    {
      std::lock_guard lock(_lock);
      _server_error = text;
    }
    _ui([this, text] { _on_server_start_failed(text); });
  };
  try {
    std::shared_ptr<WebApp> app = create_app_fn();
    // A quit that came during create_app_fn still gets shutdown_fn called, and no bind happens.
    if (quit_requested()) {
      if (shutdown_fn) {
        try {
          shutdown_fn(app.get());
        } catch (...) {
        }
      }
      return;
    }
    {
      std::lock_guard lock(_lock);
      // Stored before the null check, so the quit's shutdown_fn gets the same pointer, null
      // included.
      _web_app = app;
    }
    if (!app) throw std::runtime_error("create_app_fn returned no application");
    try {
      // Prints only when stdout flushes and has a descriptor.
      if (std::fflush(stdout) == 0 && fileno(stdout) >= 0) {
        std::cout << "Sync server listening on " << host << ":" << port << "\n" << "Bind addresses:\n";
        for (const std::string& line : format_bind_lines(port, host)) std::cout << "  " << line << "\n";
        std::cout.flush();
      }
    } catch (...) {
      // Printing is a courtesy.
    }
    std::shared_ptr<HttpServer> server = app->bind(host, port);
    bool stop_now;
    {
      std::lock_guard lock(_lock);
      _http_server = server;
      // A quit that came while binding found no server to stop.
      stop_now = _quit_requested;
    }
    // Stopping before serve makes serve return at once.
    if (stop_now) server->stop();
    // Queued before serve blocks this thread.
    _ui([this] { _on_server_ready(); });
    server->serve();
  } catch (const std::system_error& e) {
    // System errors get their own prefix; other exceptions fall to the next handlers.
    fail(std::string("同步服务启动失败：") + e.what());
  } catch (const std::exception& e) {
    fail(std::string("同步服务启动异常：") + e.what());
  } catch (...) {
    fail("同步服务启动异常：unknown error");
  }
}

void SyncServerTrayvane::_on_server_ready() {
  _set_info("同步服务已启动", true);
  _refresh_addresses();
}

// Cancels the auto-hide and reports the message, then shows it in a modal box whose exec runs a
// nested event loop, and finally brings the window back.
void SyncServerTrayvane::_on_server_start_failed(const std::string& message) {
  _cancel_auto_hide();
  _set_info(message, false);
  try {
    // The message may hold a peer's text (an error page): shown as it is, never as markup.
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(APP_DISPLAY_NAME.data(), APP_DISPLAY_NAME.size()),
                    QString::fromStdString(message), QMessageBox::Ok, _root.load());
    box.setTextFormat(Qt::PlainText);
    box.exec();
  } catch (...) {
  }
  try {
    _show_window();
  } catch (...) {
  }
}

// --- quit -----------------------------------------------------------------------------

void SyncServerTrayvane::_quit_app() {
  {
    std::lock_guard lock(_lock);
    // Raised first, so the server runner, auto-hide and new server starts all back off.
    _quit_requested = true;
  }
  try {
    if (_scroll_canvas && _wheel_binding) qApp->removeEventFilter(_wheel_binding);
  } catch (...) {
  }
  try {
    if (auto icon = _current_icon()) icon->hide();
  } catch (...) {
  }
  try {
    std::shared_ptr<HttpServer> server;
    {
      std::lock_guard lock(_lock);
      server = _http_server;
    }
    if (server) {
      server->stop();
      // The server thread always reaches its serve loop (_ui never waits), which then
      // returns at once; the bound only keeps a hung server from stopping the quit.
      std::unique_lock lock(_lock);
      _threads_changed.wait_for(lock, std::chrono::milliseconds(timings.quit_server_wait_ms),
                                [this] { return _serve_returned; });
    }
  } catch (...) {
  }
  try {
    if (shutdown_fn) {
      std::shared_ptr<WebApp> app;
      {
        std::lock_guard lock(_lock);
        app = _web_app;
      }
      // Gets null when no application was made.
      shutdown_fn(app.get());
    }
  } catch (...) {
  }
  try {
    // The window is deleted before the process ends.
    delete _root.exchange(nullptr);
  } catch (...) {
  }
  std::fflush(nullptr);
  std::_Exit(0);  // no exit handlers, no waiting for other threads
}

}  // namespace trayvane

extern "C" void quillmere_run_windows_gui(int port, const trayvane::CreateAppFn* create_app_fn,
                                          const trayvane::ShutdownFn* shutdown_fn, const char* host) {
  // Null function pointers become empty functions, for which run_windows_gui throws when
  // create_app_fn is missing. A null host becomes 0.0.0.0.
  trayvane::run_windows_gui(port, create_app_fn ? *create_app_fn : nullptr,
                            shutdown_fn ? *shutdown_fn : nullptr, host ? host : "0.0.0.0");
}

// Checked at compile time.
static_assert(std::is_same_v<decltype(&quillmere_run_windows_gui), hosting::RunWindowsGuiEntry>,
              "the entry the server looks up has the hosting interface's type");
