// Answers of our web layer: a response, and the exception that carries one out of a handler.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::web {

class OpenFile;

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is streamed from this file, opened once, instead of `body`.
  std::shared_ptr<const OpenFile> file;

  // JSON through the sorted, ASCII-escaped writer, content type application/json.
  static Response json(int status, const nlohmann::json& value);
  static Response text(int status, std::string body);
  static Response html(int status, std::string body);  // text/html; charset=utf-8
  // {"status": "error", "message": message}
  static Response error(int status, const std::string& message);
  Response& header(std::string name, std::string value);
};

// Thrown anywhere in a handler to answer with `response` (the framework's 400, 404, 413,
// 415 answers). Any other exception becomes the generic 500.
struct HttpError : std::exception {
  explicit HttpError(Response r) : response(std::move(r)) {}
  const char* what() const noexcept override { return "http error"; }
  Response response;
  // The framework's own answers: plain bodies.
  static HttpError bad_request(const std::string& why = "Bad Request");
  static HttpError not_found();
  static HttpError payload_too_large();
  static HttpError unsupported_media_type();
};

}  // namespace app::web
