// Helper modes of the desktop test program, for tests that need a second process.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace desktop_test {

// When argv names a helper mode, runs it and gives its exit code; otherwise nothing.
// "--single-instance": exits 0 when try_acquire_single_instance gives true, 1 when false;
// "--single-instance-hold": acquires, prints "held" and waits until stdin closes.
std::optional<int> run_helper(int argc, char** argv);

// The path of this test program (to start it again as a helper).
std::string self_path();

}  // namespace desktop_test
