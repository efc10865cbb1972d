#include "multipart.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "../text.h"
#include "request.h"

namespace app::web {

namespace {

constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// Part heads are read from a copy; the input is copied over in pieces of this size, so
// that what follows a head is copied little.
constexpr std::size_t kHeadSlice = 4096;

}  // namespace

MultipartParser::MultipartParser(const std::string& boundary,
                                 const std::function<bool(const PartHeader&)>& on_part,
                                 const std::function<bool(const char*, std::size_t)>& on_data)
    : delimiter_("\r\n--" + boundary),
      search_(delimiter_.cbegin(), delimiter_.cend()),
      // Held back from the start so that a body opening with the delimiter matches.
      buf_("\r\n"),
      on_part_(on_part),
      on_data_(on_data) {}

bool MultipartParser::feed(const char* data, std::size_t n) {
  while (running()) {
    if (state_ == State::preamble || state_ == State::body) {
      if (!find_delimiter(data, n)) break;
    } else if (!step_head()) {
      if (n == 0 || !running()) break;
      buf_.erase(0, pos_);
      pos_ = 0;
      const std::size_t take = std::min(n, kHeadSlice);
      buf_.append(data, take);
      data += take;
      n -= take;
    }
  }
  if (!running()) {
    buf_.clear();
    pos_ = 0;
  }
  return running();
}

// Hands on the bytes before the next delimiter and moves past it (true), or hands on what
// cannot be the start of one, holds back the rest and wants more input (false). The held
// bytes are searched together with the first new ones, so a split delimiter is found.
bool MultipartParser::find_delimiter(const char*& data, std::size_t& n) {
  const std::size_t d = delimiter_.size();
  if (pos_ < buf_.size()) {
    const std::size_t held_end = buf_.size();
    const std::size_t added = std::min(n, d);
    buf_.append(data, added);
    const auto hit = std::search(buf_.cbegin() + static_cast<std::ptrdiff_t>(pos_), buf_.cend(), search_);
    if (hit != buf_.cend()) {
      const auto at = static_cast<std::size_t>(hit - buf_.cbegin());
      if (!emit(buf_.data() + pos_, at - pos_)) return false;
      const std::size_t after = at + d;
      if (after <= held_end) {
        buf_.resize(held_end);
        pos_ = after;
      } else {
        data += after - held_end;
        n -= after - held_end;
        buf_.clear();
        pos_ = 0;
      }
      state_ = State::after_delimiter;
      return true;
    }
    if (added == n) {
      data += n;
      n = 0;
      const std::size_t keep = std::min(buf_.size() - pos_, d - 1);
      if (!emit(buf_.data() + pos_, buf_.size() - pos_ - keep)) return false;
      buf_.erase(0, buf_.size() - keep);
      pos_ = 0;
      return false;
    }
    // A delimiter starting among the held bytes would have been seen whole: they are data,
    // and the new bytes are searched where they are.
    if (!emit(buf_.data() + pos_, held_end - pos_)) return false;
    buf_.clear();
    pos_ = 0;
  }
  if (n == 0) return false;
  const std::string_view input(data, n);
  const auto hit = std::search(input.begin(), input.end(), search_);
  if (hit != input.end()) {
    const auto at = static_cast<std::size_t>(hit - input.begin());
    if (!emit(data, at)) return false;
    data += at + d;
    n -= at + d;
    state_ = State::after_delimiter;
    return true;
  }
  const std::size_t keep = std::min(n, d - 1);
  if (!emit(data, n - keep)) return false;
  buf_.assign(data + n - keep, keep);
  pos_ = 0;
  data += n;
  n = 0;
  return false;
}

// One step of reading a part head from the held bytes; false when more input is needed
// or the parse has ended.
bool MultipartParser::step_head() {
  const std::string_view held = std::string_view(buf_).substr(pos_);
  if (state_ == State::after_delimiter) {
    if (held.size() < 2) return false;
    if (held.starts_with("--")) {
      state_ = State::done;  // the rest is the epilogue
      return false;
    }
    auto pos = held.find_first_not_of(" \t");  // transport padding
    if (pos == std::string_view::npos || held.size() < pos + 2) {
      if (held.size() > 1024) state_ = State::failed;
      return false;
    }
    if (held.substr(pos, 2) != "\r\n") {
      state_ = State::failed;
      return false;
    }
    pos_ += pos + 2;
    part_ = PartHeader{};
    header_bytes_ = 0;
    state_ = State::headers;
    return true;
  }
  auto pos = held.find("\r\n");
  if (pos == std::string_view::npos) {
    if (held.size() > kMaxHeaderBytes) state_ = State::failed;
    return false;
  }
  header_bytes_ += pos + 2;
  if (header_bytes_ > kMaxHeaderBytes) {
    state_ = State::failed;
    return false;
  }
  pos_ += pos + 2;
  if (pos == 0) {
    if (!on_part_(part_)) {
      state_ = State::aborted;
      return false;
    }
    state_ = State::body;
    return true;
  }
  header_line(held.substr(0, pos));
  return true;
}

// Part bytes go to on_data; the preamble's are dropped.
bool MultipartParser::emit(const char* data, std::size_t n) {
  if (n == 0 || state_ == State::preamble) return true;
  if (!on_data_(data, n)) {
    state_ = State::aborted;
    return false;
  }
  return true;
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
