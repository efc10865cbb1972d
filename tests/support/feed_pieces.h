// Feeding a streaming parser its input in pieces, as a network read would hand it over.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace testsupport {

// Feeds `body` to `parser.feed(data, n)` in pieces of `piece_size(k)` bytes for the k-th
// piece (cut at the end of the body), until the body is used up or feed returns false.
template <class Parser, class PieceSize>
void feed_in_pieces(Parser& parser, std::string_view body, PieceSize piece_size) {
  std::size_t at = 0;
  for (std::size_t k = 0; at < body.size(); ++k) {
    const std::size_t n = std::min<std::size_t>(piece_size(k), body.size() - at);
    const bool more = parser.feed(body.data() + at, n);
    at += n;
    if (!more) break;
  }
}

}  // namespace testsupport
