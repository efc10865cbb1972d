/*
 * Keeps one running copy of the program through a named mutex and sets the process's identity
 * towards the desktop. The lock's handle stays in _SINGLE_INSTANCE_MUTEX for the rest of the
 * process. The message box, DPI and taskbar-id calls swallow every exception, so start-up goes on
 * whatever they do.
 */
#include "single_instance.h"

#include <string>

#include "trayvane.h"

namespace trayvane {

platform::Handle _SINGLE_INSTANCE_MUTEX = nullptr;

namespace {
constexpr int PROCESS_PER_MONITOR_DPI_AWARE = 2;
constexpr unsigned MB_ICONINFORMATION_STYLE = 64;
constexpr std::string_view ALREADY_RUNNING_TEXT =
    "Quillmere 同步服务器已在运行（请查看托盘图标）。\n"
    "若托盘没有图标，请在任务管理器中结束 QuillmereSync.exe 后再启动。";
}  // namespace

bool try_acquire_single_instance() {
  platform::NamedMutex m = platform::create_named_mutex(_SINGLE_INSTANCE_MUTEX_NAME);
  if (!m.handle) return true;  // no lock could be made: run anyway
  // Another process made the lock first, so the handle this call opened is closed and false tells
  // the caller to stop.
  if (m.already_exists) {
    platform::close_handle(m.handle);
    return false;
  }
  // Stored and never closed, so this process holds the lock until it ends.
  _SINGLE_INSTANCE_MUTEX = m.handle;
  return true;
}

void _show_already_running_message() {
  try {
    platform::show_message_box(ALREADY_RUNNING_TEXT, APP_DISPLAY_NAME, MB_ICONINFORMATION_STYLE);
  } catch (...) {
  }
}

void _enable_dpi_awareness() {
  try {
    // When the per-monitor call reports success the older call is skipped; the system-wide call
    // runs only when it reports failure.
    if (platform::set_process_dpi_awareness(PROCESS_PER_MONITOR_DPI_AWARE)) return;
    platform::set_process_dpi_aware();
  } catch (...) {
  }
}

void _set_app_user_model_id() {
  try {
    platform::set_app_user_model_id(APP_USER_MODEL_ID);
  } catch (...) {
  }
}

}  // namespace trayvane
