// The desktop's Windows side on real Windows calls (run under Wine): the single-instance
// mutex across processes, and the autostart value in the current user's Run key.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "addresses.h"
#include "autostart.h"
#include "platform/platform.h"
#include "single_instance.h"
#include "trayvane.h"

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok) ++failures;
}

// Named event shared with the --hold child: the parent creates it unsignalled and manual-reset,
// and the child sets it only after it owns the single-instance mutex, so the parent knows when
// probing is meaningful.
const wchar_t* READY_EVENT = L"Local\\QuillmereWineCheckReady";
constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Starts this program with one argument; gives the process handle.
HANDLE start_self(const wchar_t* arg) {
  // Builds the command line as the quoted path of this executable plus the argument, so a path
  // with spaces still reaches the child as one token.
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring cmd = L"\"" + std::wstring(self) + L"\" " + arg;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command-line buffer, hence the non-const cmd.data(); on
  // failure nullptr is returned and callers treat it as a failed check.
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return nullptr;
  // Only the process handle is waited on, so the thread handle is closed at once.
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

DWORD run_self(const wchar_t* arg) {
  HANDLE p = start_self(arg);
  // 999 marks a failed start and 998 a child still running after 60 s or whose code was not read,
  // so neither can be confused with the child's own 0 or 1.
  if (!p) return 999;
  DWORD code = 998;
  if (WaitForSingleObject(p, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(p, &code);
  CloseHandle(p);
  return code;
}

void single_instance() {
  // Created before the child starts, so the child's OpenEventW finds it.
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, READY_EVENT);
  HANDLE holder = start_self(L"--hold");
  check(holder && WaitForSingleObject(ready, 60000) == WAIT_OBJECT_0, "a first process holds the mutex");
  check(!trayvane::try_acquire_single_instance(), "a second instance is refused while the first lives");
  check(run_self(L"--probe") == 1, "another process is refused too");
  // A killed process gives up its handles, so the mutex must become free even without a clean
  // shutdown.
  TerminateProcess(holder, 0);  // ends at once, as the quit sequence does
  WaitForSingleObject(holder, 60000);
  CloseHandle(holder);
  check(trayvane::try_acquire_single_instance(), "allowed once the first has ended");
  // After acquiring, the mutex handle stays open in this process, which is why the next --probe
  // child is refused.
  check(trayvane::_SINGLE_INSTANCE_MUTEX != nullptr, "the handle is kept");
  check(run_self(L"--probe") == 1, "and now this process holds it");
  CloseHandle(ready);
}

bool value_exists(const wchar_t* name) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  bool found = RegQueryValueExW(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(key);
  return found;
}

void set_raw(const wchar_t* name, DWORD type, const void* data, DWORD size) {
  HKEY key;
  RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_SET_VALUE, &key);
  RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
  RegCloseKey(key);
}

std::wstring read_string(const wchar_t* name) {
  wchar_t buf[1024] = {};
  // One wchar_t is held back so that, with buf zeroed, a value filling the buffer still ends in a
  // null for std::wstring(buf).
  DWORD size = sizeof buf - sizeof(wchar_t), type = 0;
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) return L"<no key>";
  LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS && type == REG_SZ ? std::wstring(buf) : L"<none>";
}

void autostart() {
  const wchar_t* value = L"QuillmereSyncServer";
  const wchar_t* legacy = L"DovecrestSyncServer";
  const wchar_t old_command[] = L"C:\\old\\Dovecrest.exe";

  // Without the Run key: off, and writing fails without creating it.
  RegDeleteTreeW(HKEY_CURRENT_USER, RUN_KEY);
  check(!trayvane::is_autostart_enabled(), "without the key: off");
  bool failed = false;
  try {
    trayvane::set_autostart_enabled(true);
  } catch (const trayvane::platform::RegistryError& e) {
    // Counts only when the system's not-found code is passed through with a non-empty message.
    failed = e.code() == ERROR_FILE_NOT_FOUND && std::strlen(e.what()) > 0;
  }
  check(failed, "without the key: writing fails with the system's error");
  HKEY probe;
  check(RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_READ, &probe) == ERROR_FILE_NOT_FOUND,
        "the key was not created");

  HKEY key;
  RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  RegCloseKey(key);
  check(!trayvane::is_autostart_enabled(), "with the key and no value: off");

  // The legacy value is seeded first so later checks can see whether reading keeps it and writing
  // removes it.
  set_raw(legacy, REG_SZ, old_command, sizeof old_command);
  const DWORD zero = 0, one = 1;
  set_raw(value, REG_DWORD, &zero, sizeof zero);
  check(!trayvane::is_autostart_enabled(), "a number 0 reads as off");
  check(value_exists(legacy), "reading leaves the legacy value");
  set_raw(value, REG_DWORD, &one, sizeof one);
  check(trayvane::is_autostart_enabled(), "a number 1 reads as on");
  // A size of one wchar_t stores just the terminating null, i.e. an empty REG_SZ.
  set_raw(value, REG_SZ, L"", sizeof(wchar_t));
  check(!trayvane::is_autostart_enabled(), "an empty string reads as off");

  trayvane::set_autostart_enabled(true);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // Expected form, e.g. for C:\t\wine_check.exe the stored text is "C:\t\wine_check.exe" with the
  // quotes included; it overwrites the empty string set above.
  check(read_string(value) == L"\"" + std::wstring(self) + L"\"", "on: the quoted executable path, replacing the old value");
  check(trayvane::is_autostart_enabled(), "on reads back");
  check(!value_exists(legacy), "on deletes the legacy value");

  // Seeded again so the off path is shown to delete the legacy value as well.
  set_raw(legacy, REG_SZ, old_command, sizeof old_command);
  trayvane::set_autostart_enabled(false);
  check(!value_exists(value) && !trayvane::is_autostart_enabled(), "off deletes the value");
  check(!value_exists(legacy), "off deletes the legacy value");
  bool again = true;
  try {
    trayvane::set_autostart_enabled(false);
  } catch (const std::exception&) {
    again = false;
  }
  check(again, "off without a value is no error");
}

void process_identity() {
  // Results are not looked at; these must simply run.
  trayvane::_enable_dpi_awareness();
  trayvane::_set_app_user_model_id();
  auto list = trayvane::get_local_ipv4_addresses();
  // The list must be non-empty and begin with the loopback address.
  check(!list.empty() && list.front() == "127.0.0.1", "addresses start with 127.0.0.1 over Winsock");
  check(trayvane::platform::temp_dir().is_absolute(), "the temporary folder is known");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Child mode: takes the mutex, signals the parent, then sleeps until terminated; if it cannot
  // take the mutex it exits with 1 and the parent's wait on the event times out.
  if (argc > 1 && std::wcscmp(argv[1], L"--hold") == 0) {
    if (!trayvane::try_acquire_single_instance()) return 1;
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, READY_EVENT);
    SetEvent(ready);
    Sleep(INFINITE);
  }
  // Probe mode reports through its exit code: 0 when it got the mutex, 1 when refused.
  if (argc > 1 && std::wcscmp(argv[1], L"--probe") == 0) return trayvane::try_acquire_single_instance() ? 0 : 1;
  single_instance();
  autostart();
  process_identity();
  std::printf("%s: %d failure(s)\n", failures ? "FAILED" : "PASSED", failures);
  // Exit code 1 on any failed check, so a runner can tell the result without reading output.
  return failures ? 1 : 0;
}
