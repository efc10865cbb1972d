/*
 * Lets the test binary run as a second process. If argv[1] names a single-instance mode, that mode
 * runs and main returns its exit code. Any other argument falls through to the tests.
 */
#include "helper.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "single_instance.h"

namespace desktop_test {

std::optional<int> run_helper(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  if (std::strcmp(argv[1], "--single-instance") == 0) return trayvane::try_acquire_single_instance() ? 0 : 1;
  if (std::strcmp(argv[1], "--single-instance-hold") == 0) {
    if (!trayvane::try_acquire_single_instance()) return 1;
    std::cout << "held" << std::endl;
    // The lock stays held until the parent closes stdin, and the "held" line tells the parent it
    // has been taken.
    while (std::getchar() != EOF) {
    }
    return 0;
  }
  return std::nullopt;
}

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

}  // namespace desktop_test
