// The streaming reader of multipart/form-data bodies.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace app::web {

// One part of a multipart/form-data body.
struct PartHeader {
  std::string name;          // form field name
  std::string filename;      // file name ("" for a plain field; has_filename tells)
  bool has_filename = false;
  std::string content_type;
};

// Parses multipart/form-data as it streams in: on_part gets each part's headers, on_data
// its bytes in order; either returning false aborts. Part heads are bounded (16 KiB), and
// body bytes are handed on, never gathered. httplib's own parser cannot tell a part with
// filename="" from one without a file name, and drops the name when the parameters come in
// another order, so the parts are found here.
class MultipartParser {
 public:
  // The callbacks are kept by reference: they must outlive the parser.
  MultipartParser(const std::string& boundary, const std::function<bool(const PartHeader&)>& on_part,
                  const std::function<bool(const char*, std::size_t)>& on_data);

  // Takes the next bytes; false once nothing more is wanted (finished, aborted, malformed).
  bool feed(const char* data, std::size_t n);
  bool failed() const { return state_ == State::failed; }
  // The closing delimiter was seen, or a callback ended the parse.
  bool complete() const { return state_ == State::done || state_ == State::aborted; }

 private:
  enum class State { preamble, after_delimiter, headers, body, done, failed, aborted };

  bool step();
  bool emit(std::size_t n);
  void keep_tail();
  void header_line(std::string_view line);

  std::string delimiter_;
  std::string buf_;  // unparsed bytes; starts with a CRLF so that a body opening with the delimiter matches
  const std::function<bool(const PartHeader&)>& on_part_;
  const std::function<bool(const char*, std::size_t)>& on_data_;
  State state_ = State::preamble;
  PartHeader part_;
  std::size_t header_bytes_ = 0;
};

}  // namespace app::web
