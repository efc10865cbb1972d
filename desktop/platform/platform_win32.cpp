// The Windows calls themselves.
#ifdef _WIN32

#include <windows.h>
#include <shobjidl.h>

#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace trayvane::platform {
namespace fs = std::filesystem;

namespace {

// Copies the 16-bit units into a wstring, which holds 16-bit units on Windows. Throws
// std::invalid_argument for malformed UTF-8.
std::wstring wide(std::string_view utf8) {
  std::u16string w = to_utf16(utf8);
  return std::wstring(w.begin(), w.end());
}

// n counts wchar_t units, not bytes.
std::string narrow(const wchar_t* text, std::size_t n) {
  return to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), n));
}

// The system's text for a Win32 error code, in the form "[WinError N] text".
std::string error_text(long code) {
  wchar_t* buf = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
  // through the cast pointer, so it must be freed with LocalFree. n excludes the terminator.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string text = n && buf ? narrow(buf, n) : std::string();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return "[WinError " + std::to_string(code) + "] " + text;
}

[[noreturn]] void throw_registry(LONG rc) { throw RegistryError(rc, error_text(rc)); }

HKEY hkey(void* h) { return static_cast<HKEY>(h); }

}  // namespace

NamedMutex create_named_mutex(std::string_view name) {
  std::wstring w = wide(name);
  SetLastError(0);
  // CreateMutexW succeeds both when it makes the mutex and when it opens an existing one. Only the
  // last error tells the two apart, and it was cleared first so that a stale code is not read.
  HANDLE h = CreateMutexW(nullptr, FALSE, w.c_str());
  if (!h) return {};
  return {h, GetLastError() == ERROR_ALREADY_EXISTS};
}

void close_handle(Handle handle) {
  if (handle) CloseHandle(handle);
}

void show_message_box(std::string_view text, std::string_view caption, unsigned style) {
  MessageBoxW(nullptr, wide(text).c_str(), wide(caption).c_str(), style);
}

bool set_process_dpi_awareness(int value) {
  // The library is never freed, so the function stays loaded. The HRESULT is dropped, so true
  // means only that the call was made.
  HMODULE shcore = LoadLibraryW(L"shcore.dll");
  if (!shcore) return false;
  using Fn = HRESULT(WINAPI*)(int);
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(shcore, "SetProcessDpiAwareness")));
  if (!fn) return false;
  fn(value);
  return true;
}

void set_process_dpi_aware() { SetProcessDPIAware(); }

void set_app_user_model_id(std::string_view id) { SetCurrentProcessExplicitAppUserModelID(wide(id).c_str()); }

RegKey RegKey::open_current_user(std::string_view path, KeyAccess access) {
  HKEY key = nullptr;
  // A key opened with KEY_SET_VALUE alone has no read right, so query on it fails.
  LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, wide(path).c_str(), 0,
                          access == KeyAccess::read ? KEY_READ : KEY_SET_VALUE, &key);
  if (rc != ERROR_SUCCESS) throw_registry(rc);
  return RegKey(key);
}

RegKey::RegKey(RegKey&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

RegKey::~RegKey() {
  if (handle_) RegCloseKey(hkey(handle_));
}

RegValue RegKey::query(std::string_view name) const {
  std::wstring w = wide(name);
  RegValue value;
  // The value may grow between the two calls: ask again a few times.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0, size = 0;
    // The first call, with no buffer, reports the type and size. If the value grows before the
    // second call, ERROR_MORE_DATA starts another round, for four rounds in all.
    LONG rc = RegQueryValueExW(hkey(handle_), w.c_str(), nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) throw_registry(rc);
    value.data.assign(size, '\0');
    rc = RegQueryValueExW(hkey(handle_), w.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(value.data.data()), &size);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) throw_registry(rc);
    value.type = type;
    // After the second call, size is the count of bytes actually written, which can be smaller
    // than the first answer.
    value.data.resize(size);
    return value;
  }
  throw_registry(ERROR_MORE_DATA);
}

void RegKey::set(std::string_view name, const RegValue& value) {
  LONG rc = RegSetValueExW(hkey(handle_), wide(name).c_str(), 0, value.type,
                           reinterpret_cast<const BYTE*>(value.data.data()), static_cast<DWORD>(value.data.size()));
  if (rc != ERROR_SUCCESS) throw_registry(rc);
}

void RegKey::remove(std::string_view name) {
  LONG rc = RegDeleteValueW(hkey(handle_), wide(name).c_str());
  if (rc != ERROR_SUCCESS) throw_registry(rc);
}

fs::path temp_dir() {
  wchar_t buf[MAX_PATH + 2];
  // The result counts the characters copied without the terminator, or the size needed when the
  // buffer is too small, so anything above MAX_PATH + 1 means the path did not fit.
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) throw std::runtime_error(error_text(GetLastError()));
  return fs::path(std::wstring(buf, n));
}

namespace {
fs::path module_file(HMODULE module) {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    // A full buffer means the name was truncated. The buffer doubles from MAX_PATH (260, 520, …
    // 33280), and it throws once a size of at least 32768 has also filled up.
    DWORD n = GetModuleFileNameW(module, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) throw std::runtime_error(error_text(GetLastError()));
    if (n < buf.size()) return fs::path(std::wstring(buf.data(), n));
    if (buf.size() >= 32768) throw std::runtime_error(error_text(ERROR_INSUFFICIENT_BUFFER));
    buf.resize(buf.size() * 2);
  }
}
}  // namespace

fs::path executable_path() { return module_file(nullptr); }

fs::path module_dir() {
  try {
    HMODULE self = nullptr;
    // FROM_ADDRESS finds the module that contains module_dir itself. UNCHANGED_REFCOUNT means the
    // handle needs no FreeLibrary.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&module_dir)), &self)) {
      fs::path dir = fs::absolute(module_file(self)).parent_path();
      if (fs::is_directory(dir)) return dir;
    }
  } catch (const std::exception&) {
  }
  return fs::absolute(fs::current_path());
}

}  // namespace trayvane::platform

#endif  // _WIN32
