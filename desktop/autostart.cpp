/*
 * Keeps the logon autostart switch as one value under the current user's Run key. Setting it opens
 * the key for writing values and always removes the legacy value first, then writes the quoted
 * executable path or removes the current value. Reading it opens the key read-only and judges the
 * stored data by its type, turning every registry error into false.
 */
#include "autostart.h"

#include <algorithm>

#include "trayvane.h"

namespace trayvane {

std::string get_launch_command() { return "\"" + platform::path_text(platform::executable_path()) + "\""; }

bool _reg_value_is_set(const platform::RegValue& value) {
  const std::string& d = value.data;
  switch (value.type) {
    case platform::REG_SZ_TYPE:
    case 2:  // REG_EXPAND_SZ
    case platform::REG_MULTI_SZ_TYPE:
      // UTF-16LE: set when the first character (or the first entry's) is not the terminator.
      return d.size() >= 2 && (d[0] != '\0' || d[1] != '\0');
    case platform::REG_DWORD_TYPE:
    case 5:  // REG_DWORD_BIG_ENDIAN
    case platform::REG_QWORD_TYPE:
      // Numeric data counts as set when any byte is non-zero, so a value with no bytes gives
      // false.
      return std::any_of(d.begin(), d.end(), [](char c) { return c != '\0'; });
    default:
      return !d.empty();
  }
}

bool is_autostart_enabled() {
  try {
    auto key = platform::RegKey::open_current_user(AUTOSTART_RUN_KEY, platform::KeyAccess::read);
    return _reg_value_is_set(key.query(AUTOSTART_REG_VALUE));
  } catch (const platform::RegistryError&) {
    return false;
  }
}

void _delete_reg_value(platform::RegKey& key, std::string_view name) {
  try {
    key.remove(name);
  } catch (const platform::RegistryError& e) {
    // Only "not found" is swallowed, so removing an absent value succeeds.
    if (e.code() != platform::ERROR_FILE_NOT_FOUND_CODE) throw;
  }
}

void set_autostart_enabled(bool enabled) {
  auto key = platform::RegKey::open_current_user(AUTOSTART_RUN_KEY, platform::KeyAccess::set_value);
  _delete_reg_value(key, LEGACY_AUTOSTART_REG_VALUE);
  if (enabled)
    key.set(AUTOSTART_REG_VALUE, platform::string_value(get_launch_command()));
  else
    _delete_reg_value(key, AUTOSTART_REG_VALUE);
}

}  // namespace trayvane
