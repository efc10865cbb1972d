// A request as handlers see it: path, headers, query, body (JSON, multipart), credentials.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "body_budget.h"
#include "multipart.h"
#include "response.h"

namespace httplib {
struct Request;
class ContentReader;
}  // namespace httplib

namespace app::web {

class Application;

// Header values: "type/subtype" of a Content-Type, lower-cased, parameters dropped.
std::string media_type(std::string_view content_type);
// Parameters of a header value ("; name=value" or "; name=\"quoted\""), names lower-cased,
// in their order. Inside quotes only \" and \\ are escapes.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view value);
// The first parameter of that (lower-case) name.
std::optional<std::string> header_param(std::string_view value, std::string_view name);
// The name in a Host value `uri-host [":" port]`: an IPv6 address in brackets (kept), or
// letters, digits and -._~!$&'()*+,;= (IPv4 addresses among them); a port is 1 to 5 digits.
// Nothing for any other value: empty, '%', '@', white space or control characters inside.
std::optional<std::string_view> host_name_of(std::string_view host);

// cpp-httplib 0.11.4 percent-decodes request header values: a header sent as "a%20b"
// reaches Request::header() as "a b". Gives the form in which a value sent in a header
// arrives, so that a secret compared with a header value can be brought to the same form.
std::string header_value_as_received(std::string_view sent);

class Request {
 public:
  // host: the Host value as it came on the wire (httplib keeps a percent-decoded copy of
  // the first of several), trimmed; nothing when the request had none.
  Request(Application& app, const httplib::Request& raw, const httplib::ContentReader* reader,
          std::size_t body_limit, std::optional<std::string> host = std::nullopt);

  Application& app() const { return app_; }
  const std::string& method() const;
  const std::string& path() const;  // percent-decoded, without the query string
  std::string remote_addr() const;  // "" when unknown
  // The Host value as sent (see the constructor); read it here, never through header().
  const std::optional<std::string>& host() const { return host_; }
  // Header value by name, without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // First occurrence of a query argument.
  std::optional<std::string> query_arg(std::string_view name) const;
  // Path variables of the matched route ("<resource_id>").
  std::string path_param(const std::string& name) const;
  void set_path_params(std::map<std::string, std::string> params) { params_ = std::move(params); }

  // Content type is application/json or */*+json (parameters ignored).
  bool is_json() const;
  // The whole body, read once; more than the body limit throws HttpError 413 without
  // keeping it in memory. Its text holds room in the process's BodyBudget as it arrives,
  // until the request is over: HttpError 413 or 503 when there is none or it was taken for
  // another client's body (see BodyBudget::Lease::grow).
  const std::string& body();
  // Strict: not declared JSON -> 415; does not parse (empty included) -> 400.
  // Either reading of JSON consumes the body: its text is freed once parsed, so a large
  // body is not held twice while it is handled. The tree's reckoned size must find room in
  // the BodyBudget beside the text before it is parsed: HttpError 413 or 503 otherwise.
  nlohmann::json get_json_strict();
  // Lenient: nothing when not declared JSON or when it does not parse; refused room in the
  // budget throws as for get_json_strict.
  std::optional<nlohmann::json> get_json_lenient();
  // Password of HTTP Basic credentials (user ignored); nothing when absent or undecodable.
  std::optional<std::string> basic_password() const;

  // Streams a multipart/form-data body: on_part for each part's headers, on_data for its
  // bytes (in order). Returning false from either aborts. Counts against the body limit
  // (HttpError 413). Throws HttpError 400 when the body is not multipart.
  void read_multipart(const std::function<bool(const PartHeader&)>& on_part,
                      const std::function<bool(const char*, std::size_t)>& on_data);

  // What ends the reading of the body at once, from another thread, when its room in the
  // BodyBudget is taken for another client's body while it arrives (the read then fails).
  void set_body_cancel(std::function<void()> cancel) { body_cancel_ = std::move(cancel); }

  // A read of the body went over the limit. The answer is then 413 whatever the handler
  // made of the HttpError (the refusal cannot be caught away).
  bool over_limit() const { return over_limit_; }

  // The request declares a body that was not read to its end (never asked for, refused,
  // abandoned or broken off): the connection cannot carry another request.
  bool body_left_unread() const;

 private:
  // Feeds the raw body (decoded from its transfer coding) to sink once; a sink that returns
  // false gets nothing more and the rest stays unread. Throws HttpError 413 for a declared
  // length over the body limit (nothing read) or as soon as the body passes it, 400 when
  // the body breaks off or is malformed.
  void pump(const std::function<bool(const char*, std::size_t)>& sink);
  // Content-Length above 0, or chunked.
  bool declares_body() const;
  bool has_body() const;
  // The body parsed, with room for its tree taken in the budget; its text is freed.
  std::optional<nlohmann::json> parse_body();

  Application& app_;
  const httplib::Request& raw_;
  const httplib::ContentReader* reader_;
  std::size_t body_limit_;
  std::optional<std::string> host_;
  std::function<void()> body_cancel_;
  // The body's text, then its tree; declared before the text so that it ends after it.
  BodyBudget::Lease lease_;
  std::optional<std::string> body_;
  std::map<std::string, std::string> params_;
  bool consumed_ = false;  // the body stream has been read (it can be read only once)
  bool over_limit_ = false;
  bool body_read_ = false;  // the body stream was read to its end
};

}  // namespace app::web
