// The JSON string writer: for any bytes, the same text the JSON library writes with ASCII
// escapes and its replace handler.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string s(reinterpret_cast<const char*>(data), size);
  std::string ours;
  app::text::append_json_string(ours, s);
  if (ours != nlohmann::json(s).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)) std::abort();
  return 0;
}
