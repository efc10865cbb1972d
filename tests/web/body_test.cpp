// Request bodies: the size limit, JSON reading, Basic credentials and streamed multipart
// parts, over real loopback HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "support/live_server.h"
#include "support/raw_http.h"
#include "web/body_budget.h"
#include "web/json.h"
#include "web/router.h"
#include "web/server.h"

using app::web::PartHeader;
using app::web::Request;
using app::web::Response;
using app::web::RouteGroup;
using nlohmann::json;
using testsupport::client_for;
using testsupport::LiveServer;

namespace {

// Folds n bytes into the running value h: each byte is XORed in, then the value is multiplied,
// wrapping modulo 2^64. The state goes in and comes back out, so hashing a part piece by piece
// gives the same number as hashing it in one call. That is why the upload route's streamed hash
// can be compared with a hash of the whole input.
std::uint64_t fnv1a(std::uint64_t h, const char* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
  return h;
}
// Starting value for fnv1a. The upload route restarts from it for each part, and the expectations
// start from it too, so the two numbers match.
constexpr std::uint64_t kFnvStart = 1469598103934665603ull;

// Deterministic content for the large multipart part, so the test can recompute its expected size
// and hash from the same string. The bytes change from position to position, so a part whose bytes
// were lost, repeated or reordered would change the hash.
std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

// Each route either reads the body in one way or deliberately does not. /ping is asked after most
// tests to show the server still answers. Routes are registered once in SetUp; each test then
// calls start with the size limit it needs.
class BodyTest : public testsupport::WebAppTest {
 protected:
  void SetUp() override {
    RouteGroup g("test");
    // Reading the body is what brings the size limit into play. Answering with its length shows
    // exactly how many bytes reached the handler, e.g. "65536" for a body at the limit.
    g.route("POST", "/body", "body",
            [](Request& r) { return Response::text(200, std::to_string(r.body().size())); });
    // Swallows every failure of reading the body into its own 400.
    g.route("POST", "/swallow", "swallow", [](Request& r) {
      // Any failure while reading the body becomes a 400 here. The tests still expect 413 from
      // this route, so the refusal's status must not depend on the handler letting an exception
      // through.
      try {
        return Response::text(200, std::to_string(r.body().size()));
      } catch (...) {
        return Response::error(400, "bad body");
      }
    });
    // Never touches the body, so its answer is ready before any body bytes are read. The tests
    // that expect the connection to close use it.
    g.route("POST", "/ignore", "ignore", [](Request&) { return Response::text(200, "ignored"); });
    // Answers 401 without reading the body: a refusal made before the body arrives.
    g.route("POST", "/refuse", "refuse", [](Request&) { return Response::error(401, "no entry"); });
    g.route("GET", "/ping", "ping", [](Request&) { return Response::text(200, "pong"); });
    // Echoes the parsed value. From the expectations, failures come out as 415 for a non-JSON
    // content type and as 400 for unreadable JSON.
    g.route("POST", "/strict", "strict", [](Request& r) { return Response::json(200, r.get_json_strict()); });
    g.route("POST", "/lenient", "lenient", [](Request& r) {
      auto v = r.get_json_lenient();
      return v ? Response::json(200, *v) : Response::text(200, "<none>");
    });
    g.route("GET", "/basic", "basic",
            [](Request& r) { return Response::text(200, r.basic_password().value_or("<none>")); });
    // Lists the parts it saw; a part's bytes are only hashed, never kept.
    g.route("POST", "/upload", "upload", [](Request& r) {
      // parts collects one JSON entry per part header. hash and size accumulate over the bytes of
      // the part currently being streamed.
      json parts = json::array();
      std::uint64_t hash = kFnvStart;
      std::size_t size = 0, max_chunk = 0;
      // Writes the totals of the part in progress into its entry, which is always parts.back().
      // The empty check covers the first header and a body with no parts, where there is nothing
      // to close yet.
      auto flush = [&] {
        if (parts.empty()) return;
        parts.back()["size"] = size;
        parts.back()["hash"] = std::to_string(hash);
      };
      // The first callback gets each part's header and the second gets its content in pieces. Both
      // return true on every call here.
      r.read_multipart(
          [&](const PartHeader& p) {
            // Closes the previous part before the new entry is pushed; otherwise the totals would
            // land on the new part.
            flush();
            parts.push_back({{"name", p.name},
                             {"filename", p.filename},
                             {"has_filename", p.has_filename},
                             {"content_type", p.content_type}});
            // The per-part state restarts so each part's hash and size cover only its own bytes.
            hash = kFnvStart;
            size = 0;
            return true;
          },
          [&](const char* data, std::size_t n) {
            // Each piece is folded into the hash and counted. max_chunk keeps the largest single
            // piece seen, which the 8 MiB test bounds to show the part is streamed rather than
            // handed over whole.
            hash = fnv1a(hash, data, n);
            size += n;
            max_chunk = std::max(max_chunk, n);
            return true;
          });
      // The last part has no following header to close it, so its totals are written here.
      flush();
      return Response::json(200, {{"parts", parts}, {"max_chunk", max_chunk}});
    });
    app.register_group(g);
  }

  // The limit must be in the config before LiveServer is built from the app. The returned pointer
  // keeps the server running for the test's scope.
  std::unique_ptr<LiveServer> start(std::uint64_t limit) {
    app.config["MAX_CONTENT_LENGTH"] = limit;
    return std::make_unique<LiveServer>(app);
  }
};

// 64 KiB, i.e. 65536 bytes: the body limit for most tests.
constexpr std::uint64_t kSmallLimit = 64 * 1024;

TEST_F(BodyTest, ContentLengthAboveTheLimitIs413AndTheConnectionGoesOn) {
  auto server = start(kSmallLimit);
  auto cli = client_for(server->port());

  // A body of exactly the limit is accepted, so the limit is inclusive: the answer is "65536".
  auto at_limit = cli.Post("/body", std::string(kSmallLimit, 'a'), "application/octet-stream");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 200);
  EXPECT_EQ(at_limit->body, std::to_string(kSmallLimit));

  // One byte more, 65537, is refused before the handler sees it.
  auto over = cli.Post("/body", std::string(kSmallLimit + 1, 'a'), "application/octet-stream");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);

  // A handler cannot catch the refusal away.
  auto swallowed = cli.Post("/swallow", std::string(kSmallLimit + 1, 'a'), "application/octet-stream");
  ASSERT_TRUE(swallowed);
  EXPECT_EQ(swallowed->status, 413);

  // A handler that never reads the body answers as it likes.
  auto ignored = cli.Post("/ignore", std::string(kSmallLimit + 1, 'a'), "application/octet-stream");
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->status, 200);

  // The server still answers normally after the three refused or oversized bodies.
  auto next = cli.Get("/ping");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "pong");
}

TEST_F(BodyTest, ChunkedBodyAboveTheLimitIs413) {
  auto server = start(kSmallLimit);
  auto cli = client_for(server->port());
  // A content provider without a length makes httplib send the body chunked, so no Content-Length
  // is declared. Each call sends up to 4000 bytes from offset and ends the stream once offset
  // reaches total.
  auto send_chunked = [&](std::size_t total) {
    return cli.Post(
        "/body",
        [total](size_t offset, httplib::DataSink& sink) {
          if (offset >= total) {
            sink.done();
            return true;
          }
          // For 65536 bytes this makes 16 chunks of 4000 and a final one of 65536 - 64000 = 1536.
          std::string chunk(std::min<std::size_t>(4000, total - offset), 'c');
          return sink.write(chunk.data(), chunk.size());
        },
        "application/octet-stream");
  };

  // A chunked body of exactly the limit is accepted, as with a declared length.
  auto under = send_chunked(kSmallLimit);
  ASSERT_TRUE(under);
  EXPECT_EQ(under->status, 200);
  EXPECT_EQ(under->body, std::to_string(kSmallLimit));

  // Far above the limit: refused without the body reaching the handler.
  auto over = send_chunked(4 * 1024 * 1024);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);

  auto next = cli.Get("/ping");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "pong");
}

// An answer made before the body is read (a refusal, an ignored body, a declared length
// over the limit) ends the connection at once: the rest of the body, which may never come
// or never end, is not read to keep the connection in step.
TEST_F(BodyTest, AnAnswerMadeBeforeTheBodyIsReadClosesTheConnection) {
  // Raw requests let each case send a head that promises more body than it delivers, or nothing
  // more at all.
  auto server = start(kSmallLimit);
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // "65537": one byte past the limit, declared but with no body sent.
  const std::string over = std::to_string(kSmallLimit + 1);
  // The first two cases declare a length far larger than the two bytes they send. The chunked case
  // sends one chunk and never the final zero chunk. The GET case sends none of its declared 1000
  // bytes.
  const std::vector<Case> cases = {
      {"ignored body that is not sent", "POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 52428800\r\n\r\nab", 200},
      {"refusal", "POST /refuse HTTP/1.1\r\nHost: t\r\nContent-Length: 52428800\r\n\r\nab", 401},
      {"declared length over the limit", "POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: " + over + "\r\n\r\n", 413},
      {"ignored chunked body that never ends",
       "POST /ignore HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 200},
      {"body on a GET", "GET /ping HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n", 200},
  };
  // Each case uses a fresh connection, since every one of them is expected to be closed by the
  // server.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RawConnection conn(server->port());
    ASSERT_TRUE(conn.send(c.request));
    // If the server waited for the promised body, nothing would become readable and this would
    // fail.
    EXPECT_TRUE(conn.wait_readable(4'000)) << "no answer before the body";
    // read_to_close returns only once the server ends the connection, which the Connection: close
    // check confirms from the other side.
    const std::string answer = conn.read_to_close();
    EXPECT_EQ(testsupport::status_of(answer), c.status);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  }
  // A new connection after all the closed ones is still served.
  auto next = client_for(server->port()).Get("/ping");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "pong");
}

// A chunked body that never ends is cut off soon after it passes the limit.
TEST_F(BodyTest, EndlessChunkedBodyIs413SoonAfterTheLimit) {
  auto server = start(kSmallLimit);
  testsupport::RawConnection conn(server->port());
  ASSERT_TRUE(conn.send("POST /body HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // The chunk size line is hex: 10000 hex is 65536, matching the 0x10000 bytes of data that
  // follow, so each chunk alone equals the limit.
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  // 256 << 20 = 268435456 bytes: a cap so the loop ends even if the server never answers.
  constexpr std::size_t kGiveUp = 256 << 20;
  // sent includes the chunk framing. The loop stops at the first sign of an answer or at the first
  // failed send.
  std::size_t sent = 0;
  while (sent < kGiveUp && !conn.wait_readable(0) && conn.send(chunk)) sent += chunk.size();
  // Allows 16 MiB beyond the 64 KiB limit for bytes already sent before the answer became
  // readable.
  EXPECT_LT(sent, kSmallLimit + (16 << 20)) << "the server kept reading";
  // The refusal still arrives as a complete 413 answer before the close.
  EXPECT_EQ(testsupport::status_of(conn.read_to_close()), 413);
  auto next = client_for(server->port()).Get("/ping");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "pong");
}

TEST_F(BodyTest, PostWithoutLengthHasAnEmptyBody) {
  auto server = start(kSmallLimit);
  testsupport::RawConnection conn(server->port());
  // Neither Content-Length nor Transfer-Encoding: the body counts as empty, so /body answers "0"
  // instead of waiting.
  ASSERT_TRUE(conn.send("POST /body HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(testsupport::body_of(conn.read_response()), "0");
}

TEST_F(BodyTest, StrictAndLenientJson) {
  auto server = start(kSmallLimit);
  auto cli = client_for(server->port());
  // deep(n) nests n arrays, e.g. deep(2) = "[[]]", with nesting depth n.
  auto deep = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string content_type;
    std::string body;
    int strict_status;
    std::string strict_body;  // when 200
    std::string lenient_body;
  };
  // From these rows: the content type matches case-insensitively and with parameters, and a
  // "+json" suffix counts as JSON but "jsonx" does not. Output has sorted keys and non-ASCII
  // escaped. Empty, cut-off and NaN bodies fail. Depth exactly MAX_JSON_DEPTH passes and one more
  // fails.
  const std::vector<Case> cases = {
      {"application/json", R"({"b":1,"a":"é"})", 200, R"({"a":"\u00e9","b":1})", R"({"a":"\u00e9","b":1})"},
      {"Application/JSON; charset=utf-8", "[1]", 200, "[1]", "[1]"},
      {"application/vnd.api+json", "true", 200, "true", "true"},
      {"text/plain", "{}", 415, "", "<none>"},
      {"application/x-www-form-urlencoded", "a=1", 415, "", "<none>"},
      {"application/jsonx", "{}", 415, "", "<none>"},
      {"application/json", "", 400, "", "<none>"},
      {"application/json", "{", 400, "", "<none>"},
      {"application/json", "NaN", 400, "", "<none>"},
      {"application/json", deep(app::web::MAX_JSON_DEPTH), 200, deep(app::web::MAX_JSON_DEPTH),
       deep(app::web::MAX_JSON_DEPTH)},
      {"application/json", deep(app::web::MAX_JSON_DEPTH + 1), 400, "", "<none>"},
  };
  for (const auto& c : cases) {
    auto strict = cli.Post("/strict", c.body, c.content_type);
    EXPECT_TRUE(strict);
    // Skips the lenient half when there was no response, so a failed connection does not lead to
    // dereferencing an empty result.
    if (!strict) continue;
    EXPECT_EQ(strict->status, c.strict_status) << c.content_type << " " << c.body;
    if (c.strict_status == 200) {
      EXPECT_EQ(strict->body, c.strict_body);
    }
    auto lenient = cli.Post("/lenient", c.body, c.content_type);
    EXPECT_TRUE(lenient);
    if (!lenient) continue;
    EXPECT_EQ(lenient->status, 200);
    EXPECT_EQ(lenient->body, c.lenient_body) << c.content_type << " " << c.body;
  }
  // No content type at all.
  auto none = cli.Post("/strict", httplib::Headers{}, "{}", 2, "");
  // A body with no content type at all is refused with 415, like a non-JSON type.
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 415);
}

TEST_F(BodyTest, BasicCredentials) {
  auto server = start(kSmallLimit);
  auto cli = client_for(server->port());
  // Standard base64 with '=' padding, built here so each case's header is made from the plain
  // credentials. Example: "u:x" is 0x75 0x3a 0x78, giving sextets 29, 19, 41, 56 and so "dTp4",
  // which is the literal case below.
  auto b64 = [](const std::string& s) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < s.size(); i += 3) {
      // The cast to unsigned char keeps bytes of 0x80 and above, such as \xff, from sign-extending
      // into the upper bits.
      std::uint32_t n = static_cast<unsigned char>(s[i]) << 16;
      if (i + 1 < s.size()) n |= static_cast<unsigned char>(s[i + 1]) << 8;
      if (i + 2 < s.size()) n |= static_cast<unsigned char>(s[i + 2]);
      out += abc[(n >> 18) & 63];
      out += abc[(n >> 12) & 63];
      // A short last group is padded. "u:" is two bytes, so its third character is real and its
      // fourth is '='. One leftover byte gives two '='.
      out += i + 1 < s.size() ? abc[(n >> 6) & 63] : '=';
      out += i + 2 < s.size() ? abc[n & 63] : '=';
    }
    return out;
  };
  // The scheme matches in any case and spaces around the token are tolerated. The password is
  // everything after the first colon and may be empty. A password that is not UTF-8, base64 that
  // does not decode, wrong padding, a missing token or another scheme all yield nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Basic " + b64("user:secret"), "secret"},
      {"basic " + b64(":secret"), "secret"},   // any user name, the empty one too
      {"BASIC " + b64("u:pa:ss:"), "pa:ss:"},  // everything after the first colon
      {"Basic " + b64("u:"), ""},
      {"Basic " + b64("u: spaced "), " spaced "},
      {"Basic " + b64("u:\xe4\xb8\xad"), "\xe4\xb8\xad"},
      {"Basic   " + b64("u:x") + "  ", "x"},
      {"Basic " + b64("no-colon"), "<none>"},
      {"Basic " + b64("u:\xff"), "<none>"},  // not UTF-8
      {"Basic !!notbase64!!", "<none>"},
      {"Basic dTp4", "x"},
      {"Basic dTp4=", "<none>"},  // broken padding
      {"Basic", "<none>"},
      {"Bearer " + b64("u:x"), "<none>"},
  };
  // Each case sends only its Authorization header.
  for (const auto& [header, expected] : cases) {
    auto res = cli.Get("/basic", {{"Authorization", header}});
    EXPECT_TRUE(res);
    if (!res) continue;
    EXPECT_EQ(res->body, expected) << header;
  }
  // Without the header there is no password, just as for every unusable value.
  auto without = cli.Get("/basic");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->body, "<none>");
}

// Builds each part as delimiter, headers, blank line, content, then closes with "--boundary--".
// The CRLF after each content belongs to the next delimiter, so it does not count toward the
// part's size. Example: {"H","x"} gives "--B0uNd\r\nH\r\n\r\nx\r\n--B0uNd--\r\n".
std::string multipart(const std::vector<std::pair<std::string, std::string>>& parts,
                      const std::string& boundary = "B0uNd") {
  std::string body;
  for (const auto& [headers, content] : parts)
    body += "--" + boundary + "\r\n" + headers + "\r\n\r\n" + content + "\r\n";
  return body + "--" + boundary + "--\r\n";
}

TEST_F(BodyTest, MultipartPartsStreamWithoutHoldingTheBody) {
  // The 16 MiB limit admits the roughly 8 MiB body, so only streaming is under test, not the size
  // limit.
  auto server = start(16 * 1024 * 1024);
  auto cli = client_for(server->port());
  // The size is not a multiple of 64 KiB, so the stream ends with a short piece.
  const std::string file = pattern_bytes(8 * 1024 * 1024 + 123);
  const std::string body = multipart({
      {"Content-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\nContent-Type: "
       "application/octet-stream",
       file},
      {"Content-Disposition: form-data; name=\"sha256\"", "  ABC  "},
  });
  auto res = cli.Post("/upload", body, "multipart/form-data; boundary=B0uNd");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto out = json::parse(res->body);
  // Exactly two parts: the file and the text field after it.
  ASSERT_EQ(out["parts"].size(), 2u);
  EXPECT_EQ(out["parts"][0]["name"], "file");
  EXPECT_EQ(out["parts"][0]["filename"], "big.bin");
  EXPECT_EQ(out["parts"][0]["content_type"], "application/octet-stream");
  EXPECT_EQ(out["parts"][0]["size"], file.size());
  EXPECT_EQ(out["parts"][0]["hash"], std::to_string(fnv1a(kFnvStart, file.data(), file.size())));
  EXPECT_EQ(out["parts"][1]["name"], "sha256");
  EXPECT_EQ(out["parts"][1]["has_filename"], false);
  // 7 bytes: the two spaces on each side of "ABC" are kept, not trimmed.
  EXPECT_EQ(out["parts"][1]["size"], 7);
  // No piece handed to the route exceeded 64 KiB, although the part is over 8 MiB.
  EXPECT_LE(out["max_chunk"].get<std::size_t>(), 64u * 1024);
}

TEST_F(BodyTest, MultipartHeadersAndMalformedBodies) {
  auto server = start(kSmallLimit);
  auto cli = client_for(server->port());
  const std::string ct = "multipart/form-data; boundary=B0uNd";
  // Posts one part with content "abc" under the given disposition and returns that part's entry,
  // or null JSON when no response came.
  auto first_part = [&](const std::string& disposition) {
    auto res = cli.Post("/upload", multipart({{disposition, "abc"}}), ct);
    EXPECT_TRUE(res && res->status == 200);
    return res ? json::parse(res->body)["parts"][0] : json();
  };

  // filename="" counts as a filename that is present but empty, unlike an absent one.
  auto empty_name = first_part("Content-Disposition: form-data; name=\"file\"; filename=\"\"");
  EXPECT_EQ(empty_name["has_filename"], true);
  EXPECT_EQ(empty_name["filename"], "");
  auto no_name = first_part("Content-Disposition: form-data; name=\"file\"");
  EXPECT_EQ(no_name["has_filename"], false);
  // The header name matches in any case, parameters may come in any order, and values may be
  // unquoted.
  auto reordered = first_part("content-disposition: form-data; filename=a.txt; name=file");
  EXPECT_EQ(reordered["name"], "file");
  EXPECT_EQ(reordered["filename"], "a.txt");
  // Inside a quoted value, \" becomes a quote while other backslashes stay as they are.
  auto escaped =
      first_part(R"(Content-Disposition: form-data; name="file"; filename="C:\dir\say \"hi\".txt")");
  EXPECT_EQ(escaped["filename"], R"(C:\dir\say "hi".txt)");
  // filename*, percent-encoded UTF-8, wins over the plain filename given beside it.
  auto extended = first_part(
      "Content-Disposition: form-data; name=\"file\"; filename=\"fallback.txt\"; "
      "filename*=UTF-8''%E4%B8%AD.txt");
  EXPECT_EQ(extended["filename"], "中.txt");
  // The extended parameter does not disturb the content: still the 3 bytes of "abc".
  EXPECT_EQ(extended["size"], 3);

  // Preamble and epilogue are ignored; a boundary may be quoted.
  auto framed = cli.Post(
      "/upload",
      "preamble\r\n" + multipart({{"Content-Disposition: form-data; name=\"a\"", "x"}}, "q q") + "epilogue",
      "multipart/form-data; boundary=\"q q\"");
  // The boundary "q q" has to be quoted in the header because it contains a space.
  ASSERT_TRUE(framed);
  ASSERT_EQ(framed->status, 200);
  EXPECT_EQ(json::parse(framed->body)["parts"].size(), 1u);

  struct Bad {
    std::string body, content_type;
    int status;
  };
  // One part whose content is never followed by any delimiter.
  const std::string part = "--B0uNd\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc";
  // The last row's content alone equals the limit, so its framing pushes the whole body past 64
  // KiB: 413, not the 400 for malformed framing. The rows without a boundary parameter, or with a
  // non-multipart type, are 400.
  const std::vector<Bad> bad = {
      {part, ct, 400},                                    // never closed
      {part + "\r\n--B0uNd", ct, 400},                    // cut after the delimiter
      {"no boundary here", ct, 400},                      // no part at all
      {part + "\r\n--B0uNdX\r\n--B0uNd--\r\n", ct, 400},  // junk after a delimiter
      {multipart({{"Content-Disposition: form-data; name=\"a\"", "x"}}), "text/plain", 400},
      {multipart({{"Content-Disposition: form-data; name=\"a\"", "x"}}), "multipart/form-data", 400},
      {multipart({{"Content-Disposition: form-data; name=\"a\"", std::string(kSmallLimit, 'x')}}), ct, 413},
  };
  for (const auto& b : bad) {
    auto res = cli.Post("/upload", b.body, b.content_type);
    EXPECT_TRUE(res);
    if (!res) continue;
    // Only the first 80 bytes of a body go into the failure message.
    EXPECT_EQ(res->status, b.status) << b.body.substr(0, 80);
  }
  // Malformed and oversized multipart bodies do not stop the server from answering.
  auto next = cli.Get("/ping");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "pong");
}

// Delimiters and headers split across reads at every position.
TEST_F(BodyTest, MultipartSplitAcrossTinyChunks) {
  auto server = start(kSmallLimit);
  auto cli = client_for(server->port());
  // The content holds near-delimiters: "--B0uNd" with no CRLF before it, and a closing "\r\n--B0u"
  // that is a prefix of the real delimiter following it. A parser must hold such bytes back until
  // later ones decide.
  const std::string content = "line one\r\nx--B0uNd is no delimiter without CRLF before it\r\n-\r\n--B0u";
  // The second part is empty, so its size must come out as 0 even when its headers and delimiter
  // are split.
  const std::string body =
      multipart({{"Content-Disposition: form-data; name=\"file\"; filename=\"f\"", content},
                 {"Content-Disposition: form-data; name=\"x\"", ""}});
  // Small and prime steps put the cuts at every position within the delimiters and headers across
  // the runs.
  for (std::size_t step : {1u, 2u, 3u, 5u, 7u, 13u}) {
    auto res = cli.Post(
        "/upload",
        [&, step](size_t offset, httplib::DataSink& sink) {
          if (offset >= body.size()) {
            sink.done();
            return true;
          }
          return sink.write(body.data() + offset, std::min(step, body.size() - offset));
        },
        "multipart/form-data; boundary=B0uNd");
    EXPECT_TRUE(res);
    if (!res) continue;
    EXPECT_EQ(res->status, 200) << step;
    auto parts = json::parse(res->body)["parts"];
    EXPECT_EQ(parts.size(), 2u) << step;
    // Skips the indexed checks when the part count is wrong, so they never index past the array.
    if (parts.size() != 2u) continue;
    EXPECT_EQ(parts[0]["size"], content.size()) << step;
    EXPECT_EQ(parts[0]["hash"], std::to_string(fnv1a(kFnvStart, content.data(), content.size()))) << step;
    EXPECT_EQ(parts[1]["size"], 0) << step;
  }
}

}  // namespace

// The process's body budget set small for one test, and put back afterwards.
class BodyBudgetTest : public BodyTest {
 protected:
  // 1 << 20 = 1 MiB of budget for these tests.
  static constexpr std::size_t kCapacity = 1 << 20;
  // A reference to the one budget the whole process shares, so changes here reach the server's
  // requests. That is why TearDown must restore every setting, or later tests would inherit them.
  app::web::BodyBudget& budget = app::web::BodyBudget::process();

  void SetUp() override {
    // The base routes are registered first, then the budget is shrunk to 1 MiB with a 200 ms wait.
    BodyTest::SetUp();
    budget.set_limits(kCapacity, std::chrono::milliseconds(200));
    // The budget alone: tests of the free room each request has set it themselves.
    budget.set_free_room(0);
  }
  // Restores capacity, wait, free room and the give-back threshold and action, the last of which
  // one test replaces with a counter.
  void TearDown() override {
    budget.set_limits(app::web::BodyBudget::kDefaultCapacity, app::web::BodyBudget::kDefaultWait);
    budget.set_free_room(app::web::BodyBudget::kDefaultFreeRoom);
    budget.set_give_back(app::web::BodyBudget::kDefaultGiveBackAfter,
                         app::web::BodyBudget::hand_back_free_memory);
  }

  // A body from `address` that declares `declared` bytes, sends `sent` of them and stalls.
  static std::unique_ptr<testsupport::RawConnection> stalled_body(int port, const std::string& address,
                                                                  std::size_t declared, std::size_t sent) {
    // The connection is opened for `address`, which the budget tests use as the request's address.
    auto conn = std::make_unique<testsupport::RawConnection>(port, address);
    // Declares `declared` bytes but sends only `sent`, and the connection stays open. The body
    // stays stalled until the caller sends more or drops the connection.
    EXPECT_TRUE(conn->send("POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(declared) +
                           "\r\n\r\n" + std::string(sent, 'a')));
    return conn;
  }

  // The budget comes back whole (within 10 s) and a normal request is served after.
  void expect_room_back_and_serving(int port) {
    // Polls because room comes back from the server's own threads after they finish, not at the
    // moment the client sees an answer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (budget.in_use() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(budget.in_use(), 0u);
    auto next = client_for(port).Get("/ping");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "pong");
  }

  // Waits (at most 10 s) until the budget holds at least n bytes.
  bool budget_reaches(std::size_t n) {
    // Polls in 5 ms steps, since bodies are read and counted asynchronously after their bytes are
    // sent.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (budget.in_use() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return budget.in_use() >= n;
  }

  // Builds "[item,item,…]" shorter than size. Example: list_of("{}", 8) gives "[{},{}]", 7
  // characters, because adding a third item would reach 10.
  static std::string list_of(const std::string& item, std::size_t size) {
    std::string s = "[";
    while (s.size() + item.size() + 1 < size) s += item + ",";
    s.back() = ']';
    return s;
  }
};

TEST_F(BodyBudgetTest, ABodyWhoseTreeCanNeverFitIs413) {
  // Every body here is under the 64 KiB size limit, so only the cost of the parsed tree against
  // the 1 MiB budget decides.
  auto server = start(kSmallLimit);
  auto cli = client_for(server->port());
  // Each about 60 KiB of text; small values cost 20 to 30 times that once parsed, long texts
  // little more than their own size.
  const std::string note = R"({"id":"n1","content":")" + std::string(4000, 'x') + R"("})";
  struct Case {
    std::string body;
    int status;
  };
  // list_of("{}", 60000) holds about 20000 empty objects. At 20 to 30 times its 60000 bytes, the
  // tree would exceed the 1 MiB budget.
  const std::vector<Case> cases = {
      {list_of("{}", 60000), 413},
      {list_of("[]", 60000), 413},
      {list_of("\"\"", 60000), 413},
      {list_of("{\"a\":1}", 60000), 413},
      {list_of(note, 60000), 200},
      {R"({"a":[1,2,3]})", 200},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/strict", "/lenient"}) {
      auto r = cli.Post(path, c.body, "application/json");
      EXPECT_TRUE(r);
      if (!r) continue;
      EXPECT_EQ(r->status, c.status) << path << " " << c.body.substr(0, 40);
    }
  }
  // Refused bodies leave no room held behind.
  EXPECT_EQ(budget.in_use(), 0u);
  auto next = cli.Get("/ping");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "pong");
}

TEST_F(BodyBudgetTest, ABodyWaitsForRoomAndIs503WhenNoneComes) {
  auto server = start(kSmallLimit);
  auto cli = client_for(server->port());
  const std::string body = R"({"a":[1,2,3]})";
  {
    // Another request holds nearly all of the budget past the wait.
    app::web::BodyBudget::Lease other(budget);
    // Leaves only 8 bytes of the budget free, too little for any body, so after the 200 ms wait
    // each request gets 503. This includes /body, where the raw bytes need room too.
    other.grow(kCapacity - 8);
    for (const char* path : {"/strict", "/lenient", "/body"}) {
      auto r = cli.Post(path, body, "application/json");
      EXPECT_TRUE(r);
      if (!r) continue;
      EXPECT_EQ(r->status, 503) << path;
    }
  }
  {
    // Room that comes within the wait admits the body.
    budget.set_limits(kCapacity, std::chrono::seconds(30));
    // Held through a unique_ptr so the other thread can end the lease, and give its room back,
    // with reset.
    auto other = std::make_unique<app::web::BodyBudget::Lease>(budget);
    other->grow(kCapacity - 8);
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      other.reset();
    });
    auto r = cli.Post("/strict", body, "application/json");
    // Joined before any ASSERT can return early, since a thread still joinable when destroyed ends
    // the process.
    release.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"a":[1,2,3]})");
  }
  EXPECT_EQ(budget.in_use(), 0u);
  auto next = cli.Get("/ping");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "pong");
}

TEST_F(BodyBudgetTest, OneAddressHoldsAtMostItsShare) {
  // The third argument caps each address at kCapacity / 2 = 512 KiB.
  budget.set_limits(kCapacity, std::chrono::milliseconds(200), kCapacity / 2);
  auto server = start(kSmallLimit);
  auto cli = client_for(server->port());
  const std::string body = R"({"a":[1,2,3]})";
  struct Case {
    std::string holder;  // the address whose other request holds its whole share
    int status;
  };
  // The client's requests come from 127.0.0.1. When that address already holds its whole share the
  // request gets 503, while a different holder leaves the client's share free and it gets 200.
  for (const Case& c : std::vector<Case>{{"127.0.0.1", 503}, {"192.0.2.7", 200}}) {
    app::web::BodyBudget::Lease other(budget, c.holder);
    other.grow(kCapacity / 2);
    auto r = cli.Post("/strict", body, "application/json");
    EXPECT_TRUE(r) << c.holder;
    if (!r) continue;
    EXPECT_EQ(r->status, c.status) << c.holder;
  }
  // A tree that fits the whole budget but not one address's share can never be admitted.
  auto r = cli.Post("/strict", list_of("{}", 24000), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(budget.in_use(), 0u);
  auto next = cli.Get("/ping");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "pong");
}

TEST_F(BodyBudgetTest, FreeMemoryIsHandedBackAfterALargeBody) {
  std::atomic<int> given_back{0};
  // A counter replaces the real action, with a threshold of 256 KiB, so the test sees exactly when
  // freed memory would be handed back.
  budget.set_give_back(256 * 1024, [&] { ++given_back; });
  auto server = start(kSmallLimit);
  auto cli = client_for(server->port());
  struct Case {
    std::string path, body;
    int status, given_back;
  };
  // Only the first case builds a tree over the threshold. The raw 60000-byte body and the tiny
  // JSON stay below it and trigger nothing.
  const std::vector<Case> cases = {
      {"/strict", list_of("{}", 9000), 200, 1},  // a tree of about 300 KiB beside its text
      {"/body", std::string(60000, 'a'), 200, 0},
      {"/strict", R"({"a":1})", 200, 0},
  };
  for (const auto& c : cases) {
    // Reset per case, so each count covers only its own request.
    given_back = 0;
    auto r = cli.Post(c.path, c.body, "application/json");
    EXPECT_TRUE(r);
    if (!r) continue;
    EXPECT_EQ(r->status, c.status) << c.path << " " << c.body.size();
    EXPECT_EQ(given_back.load(), c.given_back) << c.path << " " << c.body.size();
  }
  auto next = cli.Get("/ping");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "pong");
}

// Room follows the bytes that came, not the length a body declares: bodies that declare the
// whole budget each and trickle hold only what they sent, and a small body never waits.
TEST_F(BodyBudgetTest, ABodyHoldsRoomForWhatHasArrivedAndASmallBodyNeverWaits) {
  using app::web::BodyBudget;
  // From the expectations, the first kDefaultFreeRoom bytes of each body are not counted against
  // the budget.
  budget.set_free_room(BodyBudget::kDefaultFreeRoom);
  // A 4 MiB size limit, so the 1 MiB declared bodies pass the length check and only the budget is
  // under test.
  auto server = start(4 * kCapacity);
  constexpr std::size_t kSent = 160 * 1024;
  std::vector<std::unique_ptr<testsupport::RawConnection>> trickling;
  // Each body declares the whole 1 MiB. If room followed the declared length, the second would
  // already have to wait.
  for (int i = 0; i < 4; ++i) trickling.push_back(stalled_body(server->port(), "127.0.0.2", kCapacity, kSent));
  // At least 4 × (160 KiB − free room) held, and never more than the 640 KiB actually sent.
  ASSERT_TRUE(budget_reaches(4 * (kSent - BodyBudget::kDefaultFreeRoom)));
  EXPECT_LE(budget.in_use(), 4 * kSent);
  {
    // The rest of the budget held by a request that can never be taken from.
    BodyBudget::Lease rest(budget, "192.0.2.7");
    // Fills the budget completely from another address. The small JSON body after it still gets
    // 200 because it fits in its free room.
    rest.grow(kCapacity - budget.in_use());
    auto r = client_for(server->port()).Post("/strict", R"({"a":[1,2,3]})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"a":[1,2,3]})");
  }
  // The small request was served without taking any trickling body's room.
  for (auto& conn : trickling) EXPECT_FALSE(conn->wait_readable(0)) << "a trickling body was answered";
  // Dropping the connections makes the server's reads fail and returns their room.
  trickling.clear();  // their reads fail, and their room goes back
  expect_room_back_and_serving(server->port());
}

// A body that finds no room takes it from a body still arriving from an address that holds
// more: that body gets 503 and its connection ends; the other stalled body goes on. Waits
// stay shorter than the server's 5 s read time-out, so the stalled bodies do not end alone.
TEST_F(BodyBudgetTest, ABodyTakesTheRoomOfAStalledBodyOfAnAddressHoldingMore) {
  using app::web::BodyBudget;
  budget.set_free_room(BodyBudget::kDefaultFreeRoom);
  auto server = start(4 * kCapacity);
  // Two bodies of 448 KiB sent each, about 896 KiB together minus their free room, out of 1 MiB.
  constexpr std::size_t kDeclared = 480 * 1024, kSent = 448 * 1024;
  std::vector<std::unique_ptr<testsupport::RawConnection>> stalled;
  for (int i = 0; i < 2; ++i) stalled.push_back(stalled_body(server->port(), "127.0.0.2", kDeclared, kSent));
  ASSERT_TRUE(budget_reaches(2 * (kSent - BodyBudget::kDefaultFreeRoom)));

  const std::size_t kNeeds = 400 * 1024;  // more than is left
  // What the new body needs beyond its free room is more than is left, so it can only be admitted
  // by taking room from someone.
  ASSERT_GT(kNeeds - BodyBudget::kDefaultFreeRoom, kCapacity - budget.in_use());
  // Connection: close, so the raw request ends after one answer.
  const std::string request = "POST /body HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(kNeeds) + "\r\n\r\n" + std::string(kNeeds, 'b');
  // An address's own bodies are never taken for it: it waits and gets 503.
  budget.set_limits(kCapacity, std::chrono::milliseconds(500));
  EXPECT_EQ(testsupport::raw_request("127.0.0.2", server->port(), request).status, 503);
  // 3 s stays below the 5 s read time-out, so the stalled bodies are still open when the taker
  // arrives.
  budget.set_limits(kCapacity, std::chrono::seconds(3));
  for (auto& conn : stalled) EXPECT_FALSE(conn->wait_readable(0)) << "a body was taken for its own address";

  // From another address, which holds less, so it may take a stalled body's room.
  auto taker = testsupport::raw_request("127.0.0.3", server->port(), request);
  EXPECT_EQ(taker.status, 200);
  EXPECT_EQ(taker.body, std::to_string(kNeeds));

  // Exactly one of the stalled bodies was taken: it is answered without sending the rest.
  int taken = -1;
  // Polls both stalled connections in turn until one has something to read.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (taken < 0 && std::chrono::steady_clock::now() < deadline)
    for (int i = 0; i < 2 && taken < 0; ++i)
      if (stalled[i]->wait_readable(10)) taken = i;
  // At least one stalled body must have been answered.
  ASSERT_GE(taken, 0) << "no stalled body was taken";
  const std::string answer = stalled[taken]->read_to_close();
  EXPECT_EQ(testsupport::status_of(answer), 503) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;

  // The other body was left alone: sending its last 32 KiB completes it with the full declared
  // length.
  auto& kept = *stalled[1 - taken];
  ASSERT_TRUE(kept.send(std::string(kDeclared - kSent, 'a')));
  const std::string finished = kept.read_response();
  EXPECT_EQ(testsupport::status_of(finished), 200) << finished;
  EXPECT_EQ(testsupport::body_of(finished), std::to_string(kDeclared));
  // Both stalled bodies have finished, so all room should return.
  expect_room_back_and_serving(server->port());
}

// Bodies of one address beyond its share: a later body waits, whole, for a share of its
// declared length, rather than each holding part of the share while none can finish.
TEST_F(BodyBudgetTest, BodiesOfOneAddressBeyondItsShareWaitWholeAndAllFinish) {
  using app::web::BodyBudget;
  budget.set_free_room(BodyBudget::kDefaultFreeRoom);
  // A 512 KiB share. Three bodies of 150 KiB fit within it, but a fourth would bring 600 KiB.
  budget.set_limits(kCapacity, std::chrono::seconds(3), kCapacity / 2);
  auto server = start(4 * kCapacity);
  constexpr std::size_t kDeclared = 200 * 1024, kFirst = 150 * 1024;
  std::vector<std::unique_ptr<testsupport::RawConnection>> bodies;
  for (int i = 0; i < 4; ++i) bodies.push_back(stalled_body(server->port(), "127.0.0.2", kDeclared, kFirst));
  // Three bodies have been counted. The fourth cannot be given its part of the share.
  ASSERT_TRUE(budget_reaches(3 * (kFirst - BodyBudget::kDefaultFreeRoom)));
  // Gives the server time to read the fourth body as far as it will before the rest is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the fourth is read as far as it can be
  // Every body is completed. The waiting one is admitted whole once earlier ones finish, within
  // the 3 s wait.
  for (auto& conn : bodies) ASSERT_TRUE(conn->send(std::string(kDeclared - kFirst, 'a')));
  for (auto& conn : bodies) {
    const std::string answer = conn->read_response();
    EXPECT_EQ(testsupport::status_of(answer), 200) << answer;
    EXPECT_EQ(testsupport::body_of(answer), std::to_string(kDeclared));
  }
  // All four finished, so their room must be back and the server still answering.
  expect_room_back_and_serving(server->port());
}
