// Answers of our web layer: a response, and the exception that carries one out of a handler.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::web {

class OpenFile;
class JsonWriter;

// Writes a whole JSON answer from its start; an exception cuts the answer off.
using JsonProducer = std::function<void(JsonWriter&)>;

// A streamed answer of at most this size goes out whole, with its length.
inline constexpr std::size_t WHOLE_ANSWER_LIMIT = 256 * 1024;
// The size of the pieces a longer streamed answer is sent in.
inline constexpr std::size_t STREAM_PIECE_SIZE = 64 * 1024;

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is streamed from this file, opened once, instead of `body`.
  std::shared_ptr<const OpenFile> file;
  // When set, the body is written by this producer instead of `body` (see json_stream).
  JsonProducer producer;

  // JSON through the sorted, ASCII-escaped writer, content type application/json.
  static Response json(int status, const nlohmann::json& value);
  // JSON written by `produce`, content type application/json. It runs at once into memory,
  // where whatever it throws passes to the caller: an answer that ends within
  // WHOLE_ANSWER_LIMIT is kept as `body` and goes out whole, with its length. A longer one
  // is stopped there (the writer throws JsonWriter::Stopped, which must pass through), and
  // the producer is kept to run once more from its start when the answer is sent, in
  // chunks as it writes; only that run is sent, and a failure in it cuts the connection.
  // Whatever a producer logs after its last write is thus logged by the run that is sent.
  static Response json_stream(int status, JsonProducer produce);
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
