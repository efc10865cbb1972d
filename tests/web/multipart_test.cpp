// The streaming multipart reader on its own: what it reports must not depend on how the
// body is cut into pieces, whichever bytes a delimiter or a part head falls across.
#include "web/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/feed_pieces.h"

using app::web::MultipartParser;
using app::web::PartHeader;

namespace {

struct Outcome {
  std::string events;  // each part's head and its data, in order
  std::size_t calls = 0;
  bool failed = false, complete = false;
};

// Feeds body in pieces of the given sizes, the last size repeated to the end.
Outcome parse(const std::string& body, const std::vector<std::size_t>& pieces) {
  Outcome out;
  std::function<bool(const PartHeader&)> on_part = [&](const PartHeader& p) {
    out.events += "[" + p.name + (p.has_filename ? "|" + p.filename : "") + "]";
    return true;
  };
  std::function<bool(const char*, std::size_t)> on_data = [&](const char* d, std::size_t n) {
    out.events.append(d, n);
    ++out.calls;
    return true;
  };
  MultipartParser parser("B0uNd", on_part, on_data);
  testsupport::feed_in_pieces(parser, body,
                              [&](std::size_t k) { return pieces[std::min(k, pieces.size() - 1)]; });
  out.failed = parser.failed();
  out.complete = parser.complete();
  return out;
}

struct Case {
  const char* what;
  std::string body, events;
  bool complete;
};

const std::string kFile = "Content-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n";
const std::string kField = "Content-Disposition: form-data; name=\"x\"\r\n\r\n";

std::vector<Case> cases() {
  return {
      {"two parts, data with near delimiters",
       "--B0uNd\r\n" + kFile + "a\r\n--B0uN\r\nx--B0uNd\r\n-\r\n--B0u\r\n--B0uNd\r\n" + kField +
           "v\r\n--B0uNd--\r\n",
       "[file|f]a\r\n--B0uN\r\nx--B0uNd\r\n-\r\n--B0u[x]v", true},
      {"preamble, padding, empty part, epilogue",
       "pre\r\n--B0uNd \t\r\n" + kField + "\r\n--B0uNd\r\n" + kFile + "\r\n\r\n--B0uNd--tail\r\n--B0uNd\r\n",
       "[x][file|f]\r\n", true},
      // What may still begin a delimiter is held back until the next bytes tell.
      {"never closed", "--B0uNd\r\n" + kFile + "abc\r\n--B0u", "[file|f]ab", false},
      {"junk after a delimiter", "--B0uNd\r\n" + kFile + "abc\r\n--B0uNdjunk\r\n", "[file|f]abc", false},
  };
}

TEST(MultipartParser, PartsDoNotDependOnHowTheBodyIsCut) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    const Outcome whole = parse(c.body, {c.body.size()});
    EXPECT_EQ(whole.events, c.events);
    EXPECT_EQ(whole.complete, c.complete);
    auto same = [&](const Outcome& o) {
      EXPECT_EQ(o.events, whole.events);
      EXPECT_EQ(o.failed, whole.failed);
      EXPECT_EQ(o.complete, whole.complete);
    };
    for (std::size_t cut = 1; cut < c.body.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      same(parse(c.body, {cut, c.body.size()}));
    }
    for (std::size_t size : {1u, 2u, 3u, 7u, 13u}) {
      SCOPED_TRACE("pieces of " + std::to_string(size));
      same(parse(c.body, {size}));
    }
  }
}

// A large part read in large pieces is handed on from those pieces, not byte runs.
TEST(MultipartParser, LargePiecesAreHandedOnWhole) {
  const std::string data(1 << 20, 'd');
  const std::string body = "--B0uNd\r\n" + kFile + data + "\r\n--B0uNd--\r\n";
  const Outcome o = parse(body, {64 * 1024});
  EXPECT_EQ(o.events, "[file|f]" + data);
  EXPECT_LE(o.calls, 2u * (body.size() / (64 * 1024) + 1));
}

}  // namespace
