#include "multipart.h"

#include <optional>
#include <string_view>

#include "../text.h"
#include "request.h"

namespace app::web {

namespace {

constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// RFC 5987 ext-value: charset'language'percent-encoded; nothing for unknown charsets.
std::optional<std::string> decode_ext_value(std::string_view v) {
  auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = lower(v.substr(0, q1));
  std::string bytes = percent_decode(v.substr(q2 + 1));
  if (charset == "utf-8") return bytes;
  if (charset == "iso-8859-1") {
    std::string out;
    for (unsigned char c : bytes) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  return std::nullopt;
}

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
  auto name = trim(line.substr(0, colon));
  auto value = trim(line.substr(colon + 1));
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
        extended = decode_ext_value(v);
      }
    }
    if (extended) part_.filename = *extended;
  }
}

}  // namespace app::web
