// Stand-in for the Windows calls on other systems: a lock file per user session in place
// of the named mutex, and a folder per key with one file per value in place of the
// current user's registry.
#ifndef _WIN32

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <system_error>

#include "platform/platform.h"

namespace trayvane::platform {
namespace fs = std::filesystem;

namespace {

// A file descriptor carried in a Handle: fd + 1, so that descriptor 0 is not null.
Handle fd_handle(int fd) { return reinterpret_cast<Handle>(static_cast<std::intptr_t>(fd) + 1); }
// The inverse of fd_handle. It only means something for a non-null handle, which close_handle
// checks for.
int handle_fd(Handle h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h) - 1); }

// Gives an empty path unless the variable is set, non-empty, absolute and names an existing
// folder. A filesystem error lands in ec and counts as not a folder.
fs::path env_dir(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return {};
  fs::path p(v);
  std::error_code ec;
  return p.is_absolute() && fs::is_directory(p, ec) ? p : fs::path{};
}

// Only letters, digits, '.', '-' and '_' reach a file name.
std::string file_safe(std::string_view name) {
  // Each unsafe byte becomes one '_', so the length is kept: "Quill Sync/1" becomes
  // "Quill_Sync_1", and each byte of a multibyte UTF-8 character is replaced too.
  std::string out;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    out.push_back(ok ? c : '_');
  }
  return out;
}

// Win32 error codes for the errors a file gives.
long win32_code(int err) {
  // Only missing-path errors map to ERROR_FILE_NOT_FOUND_CODE, the code callers test for a missing
  // value. Any errno not listed here becomes 1.
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND_CODE;
    case EACCES:
    case EPERM:
    case EROFS:
      return 5;  // ERROR_ACCESS_DENIED
    default:
      return 1;  // ERROR_INVALID_FUNCTION
  }
}

[[noreturn]] void throw_errno(int err) {
  long code = win32_code(err);
  throw RegistryError(code, "[WinError " + std::to_string(code) + "] " + std::strerror(err));
}

// Throws code 2 when XDG_CONFIG_HOME is not a usable absolute folder and HOME is unset or empty.
fs::path registry_root() {
  fs::path config = env_dir("XDG_CONFIG_HOME");
  if (config.empty()) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) throw RegistryError(2, "[WinError 2] no home folder for the registry");
    config = fs::path(home) / ".config";
  }
  return config / "quillmere" / "registry" / "HKEY_CURRENT_USER";
}

// The handle is a heap path owned by the RegKey. It stays valid only while that key lives and has
// not been moved from.
const fs::path& key_dir(void* handle) { return *static_cast<const fs::path*>(handle); }

fs::path value_file(void* handle, std::string_view name) {
  // Refuses names that could leave the key folder or be cut short by a NUL in the C path. The
  // empty name is refused here as well.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    throw RegistryError(87, "[WinError 87] invalid value name");  // ERROR_INVALID_PARAMETER
  return key_dir(handle) / std::string(name);
}

// Syncs the folder itself, so that a rename or unlink made in it is durable, not only the file
// data.
void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw_errno(err);
}

// Caps value data at 1 MiB. Each file holds 4 more bytes for the type.
constexpr std::size_t MAX_VALUE_BYTES = 1 << 20;

}  // namespace

NamedMutex create_named_mutex(std::string_view name) {
  fs::path dir = env_dir("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (dir.empty()) dir = fs::temp_directory_path(ec);
  if (ec || dir.empty()) return {};
  // The uid keeps the locks of users who share the temporary folder apart; name "app" for uid 1000
  // gives app-1000.lock.
  fs::path file = dir / (file_safe(name) + "-" + std::to_string(::getuid()) + ".lock");
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {};
  // An flock belongs to this open descriptor, so the lock ends when the descriptor closes or the
  // process exits. The file itself stays.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {fd_handle(fd), false};
  // When another holder has the lock, the descriptor stays open and is returned with
  // already_exists set, so the caller closes it as on Windows.
  if (errno == EWOULDBLOCK) return {fd_handle(fd), true};
  ::close(fd);
  return {};
}

void close_handle(Handle handle) {
  if (handle) ::close(handle_fd(handle));
}

void show_message_box(std::string_view text, std::string_view caption, unsigned) {
  std::cerr << caption << ": " << text << std::endl;
}

bool set_process_dpi_awareness(int) { return false; }
void set_process_dpi_aware() {}
void set_app_user_model_id(std::string_view) {}

RegKey RegKey::open_current_user(std::string_view path, KeyAccess) {
  fs::path dir = registry_root();
  std::string rest(path);
  // Splits at backslashes. The loop runs while start <= size, so a trailing, leading or doubled
  // backslash yields an empty part, which is refused. "Software\Quillmere" gives two nested
  // folders.
  for (std::size_t start = 0; start <= rest.size();) {
    std::size_t end = rest.find('\\', start);
    if (end == std::string::npos) end = rest.size();
    std::string part = rest.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos)
      throw RegistryError(2, "[WinError 2] invalid key path");
    dir /= part;
    start = end + 1;
  }
  struct stat st {};
  // The key must already exist as a folder. A missing one, or a plain file, throws with code 2.
  if (::stat(dir.c_str(), &st) != 0) throw_errno(errno);
  if (!S_ISDIR(st.st_mode)) throw_errno(ENOENT);
  // The access mode plays no part here; only existence is checked.
  return RegKey(new fs::path(dir));
}

RegKey::RegKey(RegKey&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

RegKey::~RegKey() { delete static_cast<fs::path*>(handle_); }

RegValue RegKey::query(std::string_view name) const {
  fs::path file = value_file(handle_, name);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw_errno(errno);
  std::string bytes;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && bytes.size() <= MAX_VALUE_BYTES + 4) bytes.append(buf, n);
  int err = errno;
  ::close(fd);
  if (n < 0) throw_errno(err);
  if (bytes.size() < 4 || bytes.size() > MAX_VALUE_BYTES + 4) throw RegistryError(13, "[WinError 13] damaged value");
  RegValue value;
  // The type is the first 4 bytes read little-endian, from byte 3 down to byte 0: bytes 01 00 00
  // 00 give 1 (REG_SZ).
  for (int i = 3; i >= 0; --i) value.type = (value.type << 8) | static_cast<unsigned char>(bytes[i]);
  value.data = bytes.substr(4);
  return value;
}

void RegKey::set(std::string_view name, const RegValue& value) {
  fs::path file = value_file(handle_, name);
  if (value.data.size() > MAX_VALUE_BYTES) throw RegistryError(87, "[WinError 87] value too large");
  fs::path tmp = file;
  // The bytes go to a per-process temporary file, which is synced and then renamed over the value
  // file, so a reader sees either the old whole file or the new one.
  tmp += ".writing-" + std::to_string(::getpid());
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((value.type >> (8 * i)) & 0xFF));
  bytes += value.data;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw_errno(errno);
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    // If the write or fsync failed, err already holds their errno; otherwise the rename's errno is
    // used. The temporary file is removed in both cases.
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    throw_errno(err);
  }
  sync_dir(key_dir(handle_));
}

void RegKey::remove(std::string_view name) {
  fs::path file = value_file(handle_, name);
  if (::unlink(file.c_str()) != 0) throw_errno(errno);
  sync_dir(key_dir(handle_));
}

fs::path temp_dir() { return fs::temp_directory_path(); }

// Throws std::filesystem::error when the link cannot be read.
fs::path executable_path() { return fs::read_symlink("/proc/self/exe"); }

fs::path module_dir() {
  try {
    Dl_info info{};
    // dladdr on this function's own address names the loaded object that contains it, and its
    // folder is the result.
    if (::dladdr(reinterpret_cast<void*>(&module_dir), &info) != 0 && info.dli_fname) {
      fs::path dir = fs::absolute(fs::path(info.dli_fname)).parent_path();
      if (fs::is_directory(dir)) return dir;
    }
  } catch (const std::exception&) {
  }
  // Any failure above, or a result that is no folder, falls back to the absolute working folder.
  return fs::absolute(fs::current_path());
}

}  // namespace trayvane::platform

#endif  // _WIN32
