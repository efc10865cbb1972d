#include "request.h"

#include <httplib.h>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "../text.h"
#include "json.h"

namespace app::web {

namespace {

std::optional<std::uint64_t> parse_length(const std::string& value) {
  auto t = text::trim_http(value);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return std::nullopt;
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Header values

std::string media_type(std::string_view content_type) {
  return text::ascii_lower(std::string(text::trim_http(content_type.substr(0, content_type.find(';')))));
}

std::vector<std::pair<std::string, std::string>> header_params(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t name_end = i;
    while (name_end < value.size() && value[name_end] != '=' && value[name_end] != ';') ++name_end;
    std::string name = text::ascii_lower(std::string(text::trim_http(value.substr(i, name_end - i))));
    std::string param;
    i = name_end;
    if (i < value.size() && value[i] == '=') {
      ++i;
      while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
      if (i < value.size() && value[i] == '"') {
        ++i;
        while (i < value.size() && value[i] != '"') {
          // Only \" and \\ are escapes: browsers send Windows paths with bare backslashes.
          if (value[i] == '\\' && i + 1 < value.size() && (value[i + 1] == '"' || value[i + 1] == '\\')) ++i;
          param += value[i++];
        }
        if (i < value.size()) ++i;  // closing quote
        i = value.find(';', i);
      } else {
        size_t end = value.find(';', i);
        param = std::string(
            text::trim_http(value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
        i = end;
      }
    } else if (i >= value.size()) {
      i = std::string_view::npos;
    }
    if (!name.empty()) out.emplace_back(std::move(name), std::move(param));
  }
  return out;
}

std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  for (auto& [k, v] : header_params(value))
    if (k == name) return v;
  return std::nullopt;
}

std::optional<std::string_view> host_name_of(std::string_view host) {
  std::size_t name_end = 0;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string inner(host.substr(1, close - 1));
    // inet_pton reads up to a NUL: only the characters of an IPv6 address may reach it.
    if (inner.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return std::nullopt;
    in6_addr v6{};
    if (inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return std::nullopt;
    name_end = close + 1;
  } else {
    constexpr std::string_view kSubDelims = "-._~!$&'()*+,;=";
    auto in_name = [&](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             kSubDelims.find(c) != std::string_view::npos;
    };
    while (name_end < host.size() && in_name(host[name_end])) ++name_end;
    if (name_end == 0) return std::nullopt;
  }
  if (name_end < host.size()) {
    const std::string_view port = host.substr(name_end + 1);
    if (host[name_end] != ':' || port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port)
      if (c < '0' || c > '9') return std::nullopt;
  }
  return host.substr(0, name_end);
}

// ---------------------------------------------------------------------------------------
// Requests

std::string header_value_as_received(std::string_view sent) {
  return httplib::detail::decode_url(std::string(sent), false);
}

Request::Request(Application& app, const httplib::Request& raw, const httplib::ContentReader* reader,
                 std::size_t body_limit, std::optional<std::string> host)
    : app_(app),
      raw_(raw),
      reader_(reader),
      body_limit_(body_limit),
      host_(std::move(host)),
      lease_(BodyBudget::process(), raw.remote_addr) {}

const std::string& Request::method() const { return raw_.method; }
const std::string& Request::path() const { return raw_.path; }
std::string Request::remote_addr() const { return raw_.remote_addr; }

std::optional<std::string> Request::header(std::string_view name) const {
  auto it = raw_.headers.lower_bound(std::string(name));
  if (it == raw_.headers.end() || !text::iequals(it->first, name)) return std::nullopt;
  return it->second;
}

std::optional<std::string> Request::query_arg(std::string_view name) const {
  // Equal keys keep their arrival order in the multimap, so lower_bound is the first one.
  auto it = raw_.params.lower_bound(std::string(name));
  if (it == raw_.params.end() || it->first != name) return std::nullopt;
  return it->second;
}

std::string Request::path_param(const std::string& name) const {
  auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

bool Request::is_json() const {
  auto ct = header("Content-Type");
  if (!ct) return false;
  std::string mt = media_type(*ct);
  if (mt == "application/json") return true;
  auto slash = mt.find('/');
  return slash != std::string::npos && slash > 0 && mt.size() > slash + 1 + 5 && mt.ends_with("+json");
}

bool Request::declares_body() const {
  if (auto te = header("Transfer-Encoding"); te && text::iequals(*te, "chunked")) return true;
  // Without a length (and not chunked) a request has no body: httplib would otherwise
  // wait for the client to close the connection.
  auto cl = header("Content-Length");
  if (!cl) return false;
  auto n = parse_length(*cl);
  return !n || *n > 0;  // a length that does not parse leaves the stream out of step
}

bool Request::has_body() const {
  if (!reader_ || !declares_body()) return false;
  auto te = header("Transfer-Encoding");
  return (te && text::iequals(*te, "chunked")) || parse_length(*header("Content-Length"));
}

bool Request::body_left_unread() const { return !body_read_ && declares_body(); }

void Request::pump(const std::function<bool(const char*, std::size_t)>& sink) {
  if (consumed_) throw std::logic_error("the request body can be read only once");
  consumed_ = true;
  if (!has_body()) return;
  // httplib would read and drop a declared body over the limit to its end first.
  if (auto declared = header("Content-Length")) {
    if (auto n = parse_length(*declared); n && *n > body_limit_) {
      over_limit_ = true;
      throw HttpError::payload_too_large();
    }
  }

  // httplib routes a multipart body to its own part parser when the plain reader is used;
  // hide the content type from it while the raw bytes flow (the object is the connection
  // thread's own request, not a constant).
  auto& headers = const_cast<httplib::Request&>(raw_).headers;
  std::vector<std::string> hidden;
  for (auto range = headers.equal_range("Content-Type"); range.first != range.second;)
    hidden.push_back(range.first->second), range.first = headers.erase(range.first);
  struct Restore {
    httplib::Headers& headers;
    std::vector<std::string>& values;
    ~Restore() {
      for (auto& v : values) headers.emplace("Content-Type", v);
    }
  } restore{headers, hidden};

  std::uint64_t total = 0;
  bool over = false, stopped = false;
  // Reading stops at once past the limit or when the sink gives up; the connection is
  // then closed after the answer rather than read to the body's end.
  body_read_ = (*reader_)([&](const char* data, std::size_t n) {
    total += n;
    if (total > body_limit_) {
      over = true;
      return false;
    }
    if (!sink(data, n)) {
      stopped = true;
      return false;
    }
    return true;
  });
  if (over) {
    over_limit_ = true;
    throw HttpError::payload_too_large();
  }
  if (!body_read_ && !stopped) throw HttpError::bad_request("Bad Request: the request body could not be read");
}

const std::string& Request::body() {
  if (body_) return *body_;
  if (!reader_) {
    consumed_ = true;
    body_ = raw_.body;
    return *body_;
  }
  std::string data;
  // One allocation for a declared length: growing by doubling copies the body again and
  // again and touches fresh pages each time. Untouched reserved pages cost no memory.
  std::size_t declared = 0;
  if (auto length = header("Content-Length")) {
    if (auto n = parse_length(*length); n && *n <= body_limit_) {
      declared = static_cast<std::size_t>(*n);
      // The length counts against the address's share at once (a length that could never
      // fit is refused before a byte is read); the process budget counts what arrives.
      lease_.claim(declared);
      data.reserve(declared);
    }
  }
  // Room follows the bytes that have come, not the declared length: a body that trickles
  // holds only what it sent, and while it arrives its room may be taken for another's.
  constexpr std::size_t kStep = 64 * 1024;
  lease_.arriving(body_cancel_);
  try {
    std::optional<HttpError> refused;
    pump([&](const char* d, std::size_t n) {
      if (data.size() + n > lease_.size()) {
        const std::size_t short_by = data.size() + n - lease_.size();
        // In steps, never past the declared length (the free room is worth keeping for the tree).
        std::size_t step = std::max(short_by, kStep);
        if (declared >= lease_.size() + short_by) step = std::min(step, declared - lease_.size());
        try {
          lease_.grow(step);
        } catch (HttpError& e) {
          refused = std::move(e);
          return false;
        }
      }
      data.append(d, n);
      return true;
    });
    if (refused) throw std::move(*refused);
  } catch (const HttpError&) {
    lease_.arrived();  // no longer takeable; 503 when a taking made the read fail
    throw;
  }
  lease_.arrived();
  lease_.shrink(lease_.size() - data.size());
  body_ = std::move(data);
  return *body_;
}

std::optional<nlohmann::json> Request::parse_body() {
  const std::string& text = body();
  const std::size_t text_room = lease_.size();
  std::optional<nlohmann::json> parsed;
  // The tree's size is reckoned before it is built: a body of small values takes 20 to 30
  // times its text once parsed.
  if (auto cost = json_parse_cost(text)) {
    lease_.grow(*cost, text_room);  // the text's room goes back once the tree is built
    parsed = parse_reckoned_json(text);
  }
  body_.reset();
  lease_.shrink(parsed ? text_room : lease_.size());
  return parsed;
}

nlohmann::json Request::get_json_strict() {
  if (!is_json()) throw HttpError::unsupported_media_type();
  auto parsed = parse_body();
  if (!parsed) throw HttpError::bad_request("Bad Request: failed to decode JSON object");
  return std::move(*parsed);
}

std::optional<nlohmann::json> Request::get_json_lenient() {
  if (!is_json()) return std::nullopt;
  return parse_body();
}

std::optional<std::string> Request::basic_password() const {
  auto value = header("Authorization");
  if (!value) return std::nullopt;
  std::string_view v = text::trim_http(*value);
  auto space = v.find_first_of(" \t");
  if (space == std::string_view::npos || !text::iequals(v.substr(0, space), "basic")) return std::nullopt;
  auto decoded = text::base64_decode(text::trim_http(v.substr(space + 1)));
  if (!decoded || !text::is_valid_utf8(*decoded)) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded->substr(colon + 1);
}

void Request::read_multipart(const std::function<bool(const PartHeader&)>& on_part,
                             const std::function<bool(const char*, std::size_t)>& on_data) {
  auto ct = header("Content-Type");
  if (!ct || media_type(*ct) != "multipart/form-data")
    throw HttpError::bad_request("Bad Request: expected a multipart/form-data body");
  auto boundary = header_param(*ct, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200)
    throw HttpError::bad_request("Bad Request: multipart body without a boundary");

  MultipartParser parser(*boundary, on_part, on_data);
  pump([&](const char* data, std::size_t n) { return parser.feed(data, n); });
  if (parser.failed() || !parser.complete())
    throw HttpError::bad_request("Bad Request: malformed multipart body");
}

}  // namespace app::web
