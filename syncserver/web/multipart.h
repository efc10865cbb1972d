// The streaming reader of multipart/form-data bodies.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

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
// body bytes are handed on, never gathered: they are passed straight from the caller's
// buffer where possible, so that a large part costs one search for the delimiter and no
// copy. httplib's own parser cannot tell a part with filename="" from one without a file
// name, and drops the name when the parameters come in another order, so the parts are
// found here.
class MultipartParser {
 public:
  // The callbacks are kept by reference: they must outlive the parser.
  MultipartParser(const std::string& boundary, const std::function<bool(const PartHeader&)>& on_part,
                  const std::function<bool(const char*, std::size_t)>& on_data);
  MultipartParser(const MultipartParser&) = delete;  // the searcher points into delimiter_
  MultipartParser& operator=(const MultipartParser&) = delete;

  // Takes the next bytes; false once nothing more is wanted (finished, aborted, malformed).
  bool feed(const char* data, std::size_t n);
  bool failed() const { return state_ == State::failed; }
  // The closing delimiter was seen, or a callback ended the parse.
  bool complete() const { return state_ == State::done || state_ == State::aborted; }

 private:
  enum class State { preamble, after_delimiter, headers, body, done, failed, aborted };

  bool running() const { return state_ < State::done; }
  bool find_delimiter(const char*& data, std::size_t& n);
  bool step_head();
  bool emit(const char* data, std::size_t n);
  void header_line(std::string_view line);

  std::string delimiter_;
  std::boyer_moore_horspool_searcher<std::string::const_iterator> search_;  // for delimiter_
  // Bytes held back: a part head being read, or the end of a part that may be the start
  // of a delimiter split across reads. Unread from pos_ on.
  std::string buf_;
  std::size_t pos_ = 0;
  const std::function<bool(const PartHeader&)>& on_part_;
  const std::function<bool(const char*, std::size_t)>& on_data_;
  State state_ = State::preamble;
  PartHeader part_;
  std::size_t header_bytes_ = 0;
};

}  // namespace app::web
