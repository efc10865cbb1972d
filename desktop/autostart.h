// Autostart at logon: one value under the current user's Run key. Nothing is cached; the
// registry is read whenever the switch is needed. Main thread only; no lock.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace trayvane {

// The command Windows runs at logon: the running executable's path in double quotes,
// nothing escaped and no argument.
std::string get_launch_command();

// True when the autostart value holds something (a non-empty string, a non-zero number,
// a string list with an entry, any other non-empty data). Every registry error gives false.
bool is_autostart_enabled();

// Deletes a value; a missing one is no error. Throws platform::RegistryError otherwise.
void _delete_reg_value(platform::RegKey& key, std::string_view name);

// Writes (the launch command, REG_SZ) or deletes the autostart value, after deleting the
// legacy value. The key is never created. Throws platform::RegistryError, with the
// system's text, at the first failing step.
void set_autostart_enabled(bool enabled);

// Whether a registry value counts as set (see is_autostart_enabled).
bool _reg_value_is_set(const platform::RegValue& value);

}  // namespace trayvane
