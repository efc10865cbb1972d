// Probes of the process's memory log buffer (app::logging::memory_handler), for tests that
// check what the server logged while they ran.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

// The id of the newest buffered line, 0 when the buffer is empty: pass it to the probes
// below to look only at what comes after.
std::int64_t log_mark();

// Whether a line ending in "<level> [app]: <text>" was buffered after the mark.
bool logged(std::int64_t mark, const std::string& level, const std::string& text);

// Whether a line containing part was buffered after the mark.
bool logged_containing(std::int64_t mark, const std::string& part);

}  // namespace testsupport
