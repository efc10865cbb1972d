/*
 * Builds the web layer's answers: fixed JSON, text and HTML bodies, and the framework's plain
 * error answers that HttpError carries. json_stream runs its producer once into memory through a
 * JsonWriter whose sink refuses any piece that would take the body past WHOLE_ANSWER_LIMIT; that
 * refusal empties the body and keeps the producer for a second run when the answer is sent.
 */
#include "response.h"

#include "json.h"

namespace app::web {

Response Response::json(int status, const nlohmann::json& value) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = dumps(value);
  return r;
}

Response Response::json_stream(int status, JsonProducer produce) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  bool longer = false;
  JsonWriter writer(
      [&](std::string_view piece) {
        // Checked for each piece. For example, a 250 KiB body and a 10 KiB piece make 260 KiB,
        // which is over 256 KiB, so the piece is dropped and the sink returns false.
        longer = r.body.size() + piece.size() > WHOLE_ANSWER_LIMIT;
        if (!longer) r.body.append(piece);
        return !longer;
      },
      STREAM_PIECE_SIZE);
  try {
    produce(writer);
    writer.finish();
  } catch (const JsonWriter::Stopped&) {
    // A Stopped that did not come from the size limit goes on to the caller.
    if (!longer) throw;
    r.body = std::string();  // the whole answer is written again when it is sent
    r.producer = std::move(produce);
  }
  return r;
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Response Response::html(int status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(body);
  return r;
}

Response Response::error(int status, const std::string& message) {
  return json(status, {{"status", "error"}, {"message", message}});
}

Response& Response::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

HttpError HttpError::bad_request(const std::string& why) { return HttpError(Response::text(400, why)); }
HttpError HttpError::not_found() { return HttpError(Response::text(404, "Not Found")); }
HttpError HttpError::payload_too_large() {
  return HttpError(Response::text(413, "Request Entity Too Large"));
}
HttpError HttpError::unsupported_media_type() {
  return HttpError(Response::text(415, "Unsupported Media Type: the request body is not declared as JSON"));
}

}  // namespace app::web
