// SyncServerTrayvane: the one desktop object of the process. It owns the main window, the
// tray icon, the server thread with the web application and its HTTP server, the timers and
// the cached access password. Its operations are split by concern over shell.cpp (start-up,
// server hosting, quit), tray.cpp, window.cpp (layout, showing and hiding), theme.cpp,
// info_line.cpp, password_client.cpp and password_dialog.cpp.
//
// Threads: the Qt main thread owns every widget and timer and runs everything queued through
// _ui. "SyncServerThread" builds and serves the application; "LoadSyncPassword" and
// "SetSyncPassword" make loopback calls. Fields touched by two threads are marked below and
// live under _lock, which is never held while calling out.
#pragma once

#include <QObject>
#include <QPointer>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "hosting.h"  // the interface the server implements
#include "info_line.h"

class QCheckBox;
class QDialog;
class QImage;
class QLabel;
class QPixmap;
class QPlainTextEdit;
class QScrollArea;
class QStyle;
class QSystemTrayIcon;
class QTimer;
class QVBoxLayout;
class QWidget;

namespace trayvane {

using hosting::CreateAppFn;
using hosting::HttpServer;
using hosting::ShutdownFn;
using hosting::WebApp;

// The desktop shell: one instance per logon session, then the window, tray and server until
// the quit sequence ends the process. Returns when another instance runs or the window's
// main loop ends in another way. Creates the QApplication when none exists.
void run_windows_gui(int port, CreateAppFn create_app_fn, ShutdownFn shutdown_fn = nullptr,
                     std::string host = "0.0.0.0");

class SyncServerTrayvane {
 public:
  // Delays of the shell's timers and the loopback time-out; tests shorten them.
  struct Timings {
    int server_start_ms = 200;
    int auto_hide_ms = 2000;
    int tooltip_refresh_ms = 30000;
    int relayout_first_ms = 50;
    int relayout_second_ms = 200;
    int info_interval_ms = INFO_SCROLL_INTERVAL_MS;
    int api_timeout_ms = 20000;   // each blocking step of a loopback exchange
    int quit_server_wait_ms = 10000;  // the quit sequence's wait for the serve loop
  };

  // host: empty or blank means "0.0.0.0"; otherwise trimmed.
  SyncServerTrayvane(int port, CreateAppFn create_app_fn, ShutdownFn shutdown_fn = nullptr,
                     const std::string& host = "0.0.0.0");
  // The program never destroys the object (the quit sequence ends the process). Tests do:
  // the destructor stops the server and waits for the shell's threads.
  ~SyncServerTrayvane();
  SyncServerTrayvane(const SyncServerTrayvane&) = delete;
  SyncServerTrayvane& operator=(const SyncServerTrayvane&) = delete;

  Timings timings;

  const int port;
  const std::string host;
  const CreateAppFn create_app_fn;
  const ShutdownFn shutdown_fn;
  // Receives what _ui queues; lives on the main thread as long as the object, past the window.
  const std::unique_ptr<QObject> _ui_receiver;

  // --- start-up and server hosting (shell.cpp) --------------------------------------
  // The start-up, then the main loop; returns when the loop ends.
  void run();
  // Everything run does before the main loop.
  void _start_up();
  void _cancel_auto_hide();
  void _auto_hide_to_tray();
  void _start_server_async();
  void _server_runner();
  void _on_server_ready();
  void _on_server_start_failed(const std::string& message);
  // Queues fn on the main thread, from any thread; never waits. Dropped while no window exists.
  void _ui(std::function<void()> fn);
  // The quit sequence; ends the process with exit code 0.
  [[noreturn]] void _quit_app();

  // --- tray icon and menu (tray.cpp) ----------------------------------------------------
  bool _start_tray();
  // The menu's actions: each hands its work to the main thread (help opens the browser).
  void _tray_show_window();
  void _tray_refresh();
  void _tray_open_help();
  void _tray_quit();
  // The tray went away under the running icon: clears _icon, reports, shows the window.
  // Callable from any thread.
  void _on_tray_failed(const std::string& message);
  void _schedule_tooltip_refresh();
  std::shared_ptr<QSystemTrayIcon> _current_icon() const;

  // --- window showing, hiding and actions (window.cpp) --------------------------------
  void _show_window();
  void _hide_to_tray();
  void _refresh_addresses();
  void _relayout_scroll_body();
  void _on_autostart_toggle();

  // --- main window layout (window.cpp) ------------------------------------------------
  void _build_ui();

  // --- theme (theme.cpp) ------------------------------------------------------------
  void _apply_window_icon(QWidget* root);
  void _setup_styles(QWidget* root);
  void _setup_dot_checkbutton_style();
  // A bordered white panel stacked full width into `parent` with the given vertical gaps;
  // returns the surface that takes the panel's content.
  QWidget* _card(QVBoxLayout* parent, int gap_above, int gap_below);

  // --- information line (info_line.cpp) -----------------------------------------------
  // ok: true success colour, false danger colour, none text colour; holds the line for the
  // rotation interval. Does nothing before the window exists.
  void _set_info(const std::string& message, std::optional<bool> ok = std::nullopt);
  void _start_info_scroll();
  void _tick_info_scroll();
  void _show_scroll_message(const std::string& message);
  void _resume_info_scroll_after_burst();
  void _cancel_info_scroll();

  // --- loopback client (password_client.cpp); never on the main thread ------------------
  std::string _fetch_sync_password();
  std::string _ensure_sync_password();
  nlohmann::json _local_api(const std::string& path, const std::string& method = "GET",
                            const std::optional<nlohmann::json>& payload = std::nullopt);

  // --- set-password dialog (password_dialog.cpp) ----------------------------------------
  void _on_set_password();

  // Runs fn on a new background thread with the given name; counted, so the destructor
  // can wait for it.
  void _start_worker(const char* name, std::function<void()> fn);

  // Runs fn on the main thread after ms; the timer belongs to the window.
  QTimer* _after(int ms, std::function<void()> fn);
  // Stops a pending timer of _after; clears the id.
  static void _cancel_timer(QPointer<QTimer>& id);
  // Runs a toolkit callback: a failure ends the callback, is reported on stderr, and the
  // event loop goes on.
  static void _guarded(const std::function<void()>& fn);

  // --- fields ---------------------------------------------------------------------
  // Main thread only unless marked.
  std::atomic<QWidget*> _root{nullptr};  // set once by _build_ui; read by every thread in _ui
  std::optional<std::string> _addr_var;  // the bind lines shown in the address box
  QCheckBox* _autostart_var = nullptr;   // the autostart switch holds its own state
  QPixmap* _tk_icon_photo = nullptr;     // the first (largest) photo icon, in _photos
  QPixmap* _header_icon_photo = nullptr;  // the header's brand image, in _photos
  QPixmap* _dot_unselected = nullptr;     // the dot check box's two indicator images, in _photos
  QPixmap* _dot_selected = nullptr;
  std::optional<std::string> _icon_path;
  std::vector<std::unique_ptr<QPixmap>> _photos;  // every image of the window, kept for its life
  QStyle* _style = nullptr;
  QLabel* _info_var = nullptr;  // the information line's text lives in its label
  QLabel* _info_label = nullptr;
  int _info_scroll_index = 0;
  QPointer<QTimer> _info_scroll_after_id;
  bool _info_burst_active = false;
  QPointer<QTimer> _auto_hide_after_id;
  bool _auto_hide_cancelled = false;
  std::thread _server_thread;

  QLabel* _run_badge = nullptr;
  QScrollArea* _scroll_canvas = nullptr;
  QWidget* _scroll_bar = nullptr;
  QWidget* _body_window = nullptr;
  bool _scroll_needed = false;
  QWidget* _content = nullptr;
  std::function<void(int)> _fit_body_width;
  std::function<void()> _sync_scrollbars;
  QPlainTextEdit* _addr_box = nullptr;
  QObject* _wheel_binding = nullptr;  // the application-wide wheel filter, released at quit

  // Shared between threads, under _lock.
  mutable std::mutex _lock;
  bool _quit_requested = false;            // main thread writes; server thread reads
  std::shared_ptr<WebApp> _web_app;        // server thread writes; main thread reads at quit
  std::shared_ptr<HttpServer> _http_server;  // likewise
  std::optional<std::string> _server_error;  // likewise
  std::shared_ptr<QSystemTrayIcon> _icon;  // main thread sets; cleared when the tray fails
  std::optional<std::string> _sync_password;  // main thread and the password workers
  bool _server_thread_alive = false;
  bool _serve_returned = false;  // the serve loop has returned (or never will run)
  int _workers_running = 0;
  std::condition_variable _threads_changed;

  bool quit_requested() const;
};

}  // namespace trayvane

// The same entry under hosting::RUN_WINDOWS_GUI_ENTRY, for the server's main to look up at
// run time (a hosting::RunWindowsGuiEntry).
extern "C" void quillmere_run_windows_gui(int port, const trayvane::CreateAppFn* create_app_fn,
                                          const trayvane::ShutdownFn* shutdown_fn, const char* host);
