// The little that the desktop takes from the operating system, in one place. On Windows
// each function is the Win32 call named beside it; elsewhere a stand-in with the behaviour
// the shell relies on. Texts are UTF-8 on both sides.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace trayvane::platform {

// --- Process identity -------------------------------------------------------------

// A handle of the session-wide named lock; null when none was made.
using Handle = void*;

struct NamedMutex {
  Handle handle = nullptr;      // null: the lock could not be made
  bool already_exists = false;  // another holder has it (its handle is open here and must be closed)
};

// SetLastError(0), CreateMutexW(no security attributes, not owned, name), GetLastError() == 183.
// Stand-in: a lock file (flock) under $XDG_RUNTIME_DIR, else the temporary folder, named
// after `name` and the user; it goes away with the last holder's process.
NamedMutex create_named_mutex(std::string_view name);
// CloseHandle. Stand-in: closes the lock file.
void close_handle(Handle handle);

// MessageBoxW(no owner, text, caption, style); waits until it is closed. Stand-in: writes
// caption and text to stderr.
void show_message_box(std::string_view text, std::string_view caption, unsigned style);

// SetProcessDpiAwareness(value) of shcore.dll, looked up at run time. False only when
// shcore.dll or the function is missing; its result is not looked at. Stand-in: false.
bool set_process_dpi_awareness(int value);
// SetProcessDPIAware of user32.dll; failures ignored. Stand-in: nothing.
void set_process_dpi_aware();
// SetCurrentProcessExplicitAppUserModelID of shell32.dll; failures ignored. Stand-in: nothing.
void set_app_user_model_id(std::string_view id);

// --- Registry of the current user ---------------------------------------------------

inline constexpr std::uint32_t REG_SZ_TYPE = 1;
inline constexpr std::uint32_t REG_DWORD_TYPE = 4;
inline constexpr std::uint32_t REG_MULTI_SZ_TYPE = 7;
inline constexpr std::uint32_t REG_QWORD_TYPE = 11;
inline constexpr long ERROR_FILE_NOT_FOUND_CODE = 2;

// A failed registry call: the system's error code and its text.
class RegistryError : public std::runtime_error {
 public:
  RegistryError(long code, const std::string& what);
  long code() const { return code_; }

 private:
  long code_;
};

// A value as the registry holds it: its type and its raw bytes (strings in UTF-16LE with
// their terminating zero).
struct RegValue {
  std::uint32_t type = 0;
  std::string data;
};

enum class KeyAccess { read, set_value };

// An open key under HKEY_CURRENT_USER; closed (RegCloseKey) when destroyed.
// Stand-in: the key is the folder <$XDG_CONFIG_HOME, else ~/.config>/quillmere/registry/
// HKEY_CURRENT_USER/<key path>, each value a file of its own named after the value.
class RegKey {
 public:
  // RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ or KEY_SET_VALUE). Never creates the key.
  // Throws RegistryError.
  static RegKey open_current_user(std::string_view path, KeyAccess access);
  RegKey(RegKey&& other) noexcept;
  RegKey& operator=(RegKey&&) = delete;
  ~RegKey();

  // RegQueryValueExW. Throws RegistryError (ERROR_FILE_NOT_FOUND_CODE when missing).
  RegValue query(std::string_view name) const;
  // RegSetValueExW; replaces a value of any type. Throws RegistryError.
  void set(std::string_view name, const RegValue& value);
  // RegDeleteValueW. Throws RegistryError (ERROR_FILE_NOT_FOUND_CODE when missing).
  void remove(std::string_view name);

 private:
  explicit RegKey(void* handle) : handle_(handle) {}
  void* handle_;  // HKEY, or the stand-in's folder (a heap path)
};

// A REG_SZ value holding `text` (UTF-8 in, UTF-16LE with a terminating zero stored).
RegValue string_value(std::string_view text);

// --- Files and folders ----------------------------------------------------------------

// GetTempPathW. Stand-in: std::filesystem::temp_directory_path. Throws when it cannot tell.
std::filesystem::path temp_dir();
// GetModuleFileNameW(nullptr). Stand-in: /proc/self/exe.
std::filesystem::path executable_path();
// The folder of the desktop library's own file, absolute; the current working folder
// when it cannot be worked out or is no folder.
std::filesystem::path module_dir();

// A path as UTF-8 text (not the ANSI code page that path::string uses on Windows).
std::string path_text(const std::filesystem::path& p);

// UTF-8 to UTF-16 and back, for the wide calls; malformed UTF-8 throws std::invalid_argument.
std::u16string to_utf16(std::string_view utf8);
std::string to_utf8(std::u16string_view utf16);

}  // namespace trayvane::platform
