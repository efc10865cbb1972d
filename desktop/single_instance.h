// One running instance per logon session, and the process's identity towards the desktop
// (DPI awareness, taskbar id). Called on the thread that becomes the toolkit's main thread.
#pragma once

#include "platform/platform.h"

namespace trayvane {

// The handle of the single-instance lock this process made; kept until the process ends.
extern platform::Handle _SINGLE_INSTANCE_MUTEX;

// True: go on (this process holds the lock, or none could be made). False: another
// instance of this session runs.
bool try_acquire_single_instance();

// Tells the user, in a modal box, that the program already runs. Never fails.
void _show_already_running_message();

// Per-monitor DPI awareness; the old system-wide call only where the new one is missing.
void _enable_dpi_awareness();

// The explicit application user model id under which the taskbar groups our windows.
void _set_app_user_model_id();

}  // namespace trayvane
