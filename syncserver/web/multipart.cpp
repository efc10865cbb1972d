#include "multipart.h"

#include <optional>
#include <string_view>

#include "../text.h"
#include "request.h"

namespace app::web {

namespace {

constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

}  // namespace

MultipartParser::MultipartParser(const std::string& boundary,
                                 const std::function<bool(const PartHeader&)>& on_part,
                                 const std::function<bool(const char*, std::size_t)>& on_data)
    : delimiter_("\r\n--" + boundary), buf_("\r\n"), on_part_(on_part), on_data_(on_data) {}

bool MultipartParser::feed(const char* data, std::size_t n) {
  buf_.append(data, n);
  while (step()) {
  }
  return state_ != State::done && state_ != State::failed && state_ != State::aborted;
}

// One transition; false when more input is needed or the parse has ended.
bool MultipartParser::step() {
  switch (state_) {
    case State::preamble: {
      auto pos = buf_.find(delimiter_);
      if (pos == std::string::npos) {
        keep_tail();
        return false;
      }
      buf_.erase(0, pos + delimiter_.size());
      state_ = State::after_delimiter;
      return true;
    }
    case State::after_delimiter: {
      if (buf_.size() < 2) return false;
      if (buf_.compare(0, 2, "--") == 0) {
        state_ = State::done;  // the rest is the epilogue
        return false;
      }
      auto pos = buf_.find_first_not_of(" \t");  // transport padding
      if (pos == std::string::npos || buf_.size() < pos + 2) {
        if (buf_.size() > 1024) state_ = State::failed;
        return false;
      }
      if (buf_.compare(pos, 2, "\r\n") != 0) {
        state_ = State::failed;
        return false;
      }
      buf_.erase(0, pos + 2);
      part_ = PartHeader{};
      header_bytes_ = 0;
      state_ = State::headers;
      return true;
    }
    case State::headers: {
      auto pos = buf_.find("\r\n");
      if (pos == std::string::npos) {
        if (buf_.size() > kMaxHeaderBytes) state_ = State::failed;
        return false;
      }
      header_bytes_ += pos + 2;
      if (header_bytes_ > kMaxHeaderBytes) {
        state_ = State::failed;
        return false;
      }
      std::string line = buf_.substr(0, pos);
      buf_.erase(0, pos + 2);
      if (line.empty()) {
        if (!on_part_(part_)) {
          state_ = State::aborted;
          return false;
        }
        state_ = State::body;
        return true;
      }
      header_line(line);
      return true;
    }
    case State::body: {
      auto pos = buf_.find(delimiter_);
      if (pos == std::string::npos) {
        const std::size_t keep = delimiter_.size() - 1;
        if (buf_.size() > keep) {
          if (!emit(buf_.size() - keep)) return false;
        }
        return false;
      }
      if (pos > 0 && !emit(pos)) return false;
      buf_.erase(0, delimiter_.size());
      state_ = State::after_delimiter;
      return true;
    }
    case State::done:
    case State::failed:
    case State::aborted:
      buf_.clear();
      return false;
  }
  return false;
}

bool MultipartParser::emit(std::size_t n) {
  if (!on_data_(buf_.data(), n)) {
    state_ = State::aborted;
    return false;
  }
  buf_.erase(0, n);
  return true;
}

// Keeps only what could be the start of a delimiter split across reads.
void MultipartParser::keep_tail() {
  const std::size_t keep = delimiter_.size() - 1;
  if (buf_.size() > keep) buf_.erase(0, buf_.size() - keep);
}

void MultipartParser::header_line(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;  // not a header; ignored
  auto name = text::trim_http(line.substr(0, colon));
  auto value = text::trim_http(line.substr(colon + 1));
  if (text::iequals(name, "Content-Type")) {
    part_.content_type = std::string(value);
  } else if (text::iequals(name, "Content-Disposition")) {
    std::optional<std::string> extended;
    for (auto& [k, v] : header_params(value)) {
      if (k == "name") {
        part_.name = v;
      } else if (k == "filename") {
        part_.filename = v;
        part_.has_filename = true;
      } else if (k == "filename*") {
        part_.has_filename = true;
        extended = text::decode_ext_value(v);
      }
    }
    if (extended) part_.filename = *extended;
  }
}

}  // namespace app::web
