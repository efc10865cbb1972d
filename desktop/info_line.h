// The information line's module-wide rotation list. The line itself (status bursts, the
// rotation timer) is part of the shell object; see shell.h. Main thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace trayvane {

// Period of the rotation and length of a status, in milliseconds.
inline constexpr int INFO_SCROLL_INTERVAL_MS = 5000;

// The texts of the rotation, each once; grows only through add_info_scroll_message.
extern std::vector<std::string> INFO_SCROLL_MESSAGES;
// One-shot position for the next rotation step, set by a front insert.
extern std::optional<std::size_t> _INFO_SCROLL_NEXT_INDEX;

// Adds a text, trimmed of white space (the ideographic space included); an empty text or
// one already listed changes nothing. In front, the next rotation step shows it.
void add_info_scroll_message(const std::string& message, bool front = true);

}  // namespace trayvane
