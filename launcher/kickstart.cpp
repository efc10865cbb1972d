// The program QuillmereSync: loads the server library beside it and hands it the command
// line without the program name. Everything else is the library's business.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

std::filesystem::path program_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path(".") : exe.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  const auto lib = program_dir() / "libapp.so";
  void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "QuillmereSync: cannot load the server library: %s\n", dlerror());
    return 1;
  }
  using Entry = int (*)(int, const char* const*);
  auto entry = reinterpret_cast<Entry>(dlsym(handle, "quillmere_app_main"));
  if (!entry) {
    std::fprintf(stderr, "QuillmereSync: the server library has no entry point: %s\n", dlerror());
    return 1;
  }
  return entry(argc - 1, argv + 1);
}
