// The JSON body reader: it accepts exactly the JSON texts that nest no deeper than the
// limit, and gives the same value as a plain parse.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/json.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Containers around the deepest value: 0 for a scalar, 1 for [] or {}. Walked with a
// stack of its own, so a deep value cannot overflow ours.
int depth_of(const nlohmann::json& root) {
  int deepest = 0;
  std::vector<std::pair<const nlohmann::json*, int>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [value, depth] = todo.back();
    todo.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& item : *value) todo.emplace_back(&item, depth + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ours = app::web::parse_json(text);
  const auto plain = nlohmann::json::parse(text, nullptr, false);
  // The library stops at a NUL byte as if the text ended there; ours refuses the text.
  if (plain.is_discarded() || text.find('\0') != std::string_view::npos) {
    check(!ours);
    return 0;
  }
  const int depth = depth_of(plain);
  if (depth <= app::web::MAX_JSON_DEPTH) {
    check(ours.has_value() && *ours == plain);
  } else {
    check(!ours);
  }
  return 0;
}
