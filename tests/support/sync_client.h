// A sync client over HTTP for the proofs that drive a running server: the lock, pushes,
// pulls, and attachment transfer, each answer returned as the server gave it.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace testsupport {

// Lower-case hex SHA-256 of data.
std::string sha256_hex(const std::string& data);

// A multipart form with a "file" part (named file_name) and, when given, a "sha256" field.
struct MultipartForm {
  std::string content_type;
  std::string body;
};
MultipartForm upload_form(const std::string& data, const std::optional<std::string>& sha256,
                          const std::string& file_name = "upload.bin");

struct Answer {
  int status = 0;       // 0: no answer (connection failed)
  nlohmann::json json;  // the body parsed, or null when it is no JSON
  std::string body;
  std::string header(const std::string& name) const;
  httplib::Headers headers;
};

class SyncClient {
 public:
  explicit SyncClient(int port, int timeout_seconds = 30);
  // The token, or nothing when the lock is held by someone else (or no answer came).
  std::optional<std::string> acquire(const std::string& client_id);
  // Retries a busy lock every few milliseconds, at most `attempts` times.
  std::optional<std::string> acquire_waiting(const std::string& client_id, int attempts = 3000);
  Answer release(const std::string& token);
  Answer push(const std::string& token, const nlohmann::json& body);
  Answer upload(const std::string& token, const std::string& resource_id, const std::string& data);
  Answer download(const std::string& resource_id);
  Answer delta(std::int64_t last_version);
  Answer fetch(std::int64_t from, std::int64_t to);

 private:
  Answer wrap(const httplib::Result& r) const;
  httplib::Client http_;
};

}  // namespace testsupport
