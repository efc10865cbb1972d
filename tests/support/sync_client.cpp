/*
 * Implements the test sync client over one httplib::Client to 127.0.0.1. Every call passes its
 * result through wrap, which turns a request that got no answer into a status-0 Answer and parses
 * the body as JSON without throwing. Pushes and uploads carry the token from acquire in the
 * X-Push-Lock-Token header. Uploads send a multipart form whose sha256 field is the hash of the
 * very bytes sent.
 */
#include "support/sync_client.h"

#include <openssl/sha.h>

#include <chrono>
#include <thread>

namespace testsupport {

using nlohmann::json;

std::string sha256_hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each digest byte becomes two hex digits, high nibble first: 0x3c gives "3c".
  for (unsigned char b : digest) out += {kHex[b >> 4], kHex[b & 0xF]};
  return out;
}

MultipartForm upload_form(const std::string& data, const std::optional<std::string>& sha256,
                          const std::string& file_name) {
  // The boundary is fixed, so every form carries the same content type.
  const std::string boundary = "proofBoundary4kq9ZxW2";
  std::string body;
  // When present, the sha256 field comes before the file part.
  if (sha256)
    body +=
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"sha256\"\r\n\r\n" + *sha256 + "\r\n";
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  body += data;
  // The CRLF before the closing boundary belongs to the delimiter, so the file part holds exactly
  // data.
  body += "\r\n--" + boundary + "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, std::move(body)};
}

std::string Answer::header(const std::string& name) const {
  auto it = headers.find(name);
  // An absent header yields "".
  return it == headers.end() ? "" : it->second;
}

SyncClient::SyncClient(int port, int timeout_seconds) : http_("127.0.0.1", port) {
  // One timeout, in seconds, covers connecting, reading and writing.
  http_.set_connection_timeout(timeout_seconds);
  http_.set_read_timeout(timeout_seconds);
  http_.set_write_timeout(timeout_seconds);
}

Answer SyncClient::wrap(const httplib::Result& r) const {
  Answer a;
  // A request that got no answer leaves status 0, an empty body and json null.
  if (!r) return a;
  a.status = r->status;
  a.body = r->body;
  a.headers = r->headers;
  // With exceptions off, parse returns a discarded value for text that is no JSON; it is swapped
  // for null so callers need test only for null.
  a.json = json::parse(r->body, nullptr, false);
  if (a.json.is_discarded()) a.json = nullptr;
  return a;
}

std::optional<std::string> SyncClient::acquire(const std::string& client_id) {
  Answer a =
      wrap(http_.Post("/api/sync/lock/acquire", json{{"client_id", client_id}}.dump(), "application/json"));
  // Any status but 200, or a 200 without a token, counts as not acquired.
  if (a.status != 200 || !a.json.contains("token")) return std::nullopt;
  return a.json["token"].get<std::string>();
}

std::optional<std::string> SyncClient::acquire_waiting(const std::string& client_id, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    if (auto token = acquire(client_id)) return token;
    // With the default 3000 attempts this waits about 6 s in sleeps, plus the time of the requests
    // themselves.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

Answer SyncClient::release(const std::string& token) {
  return wrap(http_.Post("/api/sync/lock/release", json{{"token", token}}.dump(), "application/json"));
}

Answer SyncClient::push(const std::string& token, const json& body) {
  return wrap(http_.Post("/api/sync/push", {{"X-Push-Lock-Token", token}}, body.dump(), "application/json"));
}

Answer SyncClient::upload(const std::string& token, const std::string& resource_id, const std::string& data) {
  MultipartForm form = upload_form(data, sha256_hex(data));
  return wrap(http_.Post("/api/sync/resource/upload/" + resource_id, {{"X-Push-Lock-Token", token}},
                         form.body, form.content_type.c_str()));
}

Answer SyncClient::download(const std::string& resource_id) {
  return wrap(http_.Get("/api/sync/resource/download/" + resource_id));
}

Answer SyncClient::delta(std::int64_t last_version) {
  // The version goes into the query string in decimal.
  return wrap(http_.Get("/api/sync/delta?last_version=" + std::to_string(last_version)));
}

Answer SyncClient::fetch(std::int64_t from, std::int64_t to) {
  // Unlike delta, fetch sends its range in a JSON body.
  return wrap(http_.Post("/api/sync/fetch", json{{"from_version", from}, {"to_version", to}}.dump(),
                         "application/json"));
}

}  // namespace testsupport
