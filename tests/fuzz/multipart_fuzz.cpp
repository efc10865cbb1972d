// The streaming multipart reader: whatever the bytes, part heads stay bounded, and the
// parts and data it reports do not depend on how the body is cut into pieces.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../support/feed_pieces.h"
#include "web/multipart.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  std::string events;  // each part's head and data, in order
  bool failed = false;
  bool complete = false;
  bool operator==(const Outcome&) const = default;
};

// Feeds body in pieces whose sizes cycle through `cuts` (one piece when cuts is empty).
Outcome parse(const std::string& boundary, std::string_view body, std::string_view cuts) {
  Outcome out;
  std::function<bool(const app::web::PartHeader&)> on_part = [&](const app::web::PartHeader& p) {
    check(p.name.size() + p.filename.size() + p.content_type.size() <= 16 * 1024);
    out.events += "\n[part " + p.name + "|" + (p.has_filename ? "file " + p.filename : "field") + "|" +
                  p.content_type + "]";
    return true;
  };
  std::function<bool(const char*, std::size_t)> on_data = [&](const char* d, std::size_t n) {
    out.events.append(d, n);
    return true;
  };
  app::web::MultipartParser parser(boundary, on_part, on_data);
  testsupport::feed_in_pieces(parser, body, [&](std::size_t k) {
    return cuts.empty() ? body.size() : static_cast<unsigned char>(cuts[k % cuts.size()]) % 64 + 1;
  });
  out.failed = parser.failed();
  out.complete = parser.complete();
  return out;
}

}  // namespace

// Input: boundary, newline, a few bytes of piece sizes, newline, the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto first = input.find('\n');
  if (first == std::string_view::npos || first == 0 || first > 70) return 0;
  const std::string boundary(input.substr(0, first));
  const auto second = input.find('\n', first + 1);
  if (second == std::string_view::npos) return 0;
  const std::string_view cuts = input.substr(first + 1, std::min<std::size_t>(second - first - 1, 16));
  const std::string_view body = input.substr(second + 1);

  const Outcome whole = parse(boundary, body, "");
  check(parse(boundary, body, cuts) == whole);
  check(parse(boundary, body, std::string_view("\0", 1)) == whole);  // one byte at a time
  return 0;
}
