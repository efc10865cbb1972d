// HTTP by hand over a plain TCP connection to 127.0.0.1, for requests that httplib's
// client would not send as written or that must come from another loopback address.
#pragma once

#include <string>

namespace testsupport {

// A loopback TCP port that was free a moment ago (for a program that binds it itself).
// Throws when none can be had.
int free_port();

// A TCP connection to 127.0.0.1:port, from source_addr when one is given (e.g. "127.0.0.2").
class RawConnection {
 public:
  explicit RawConnection(int port, const std::string& source_addr = "");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // Sends all of data; false when the connection broke first.
  bool send(const std::string& data);
  // Reads the status line and headers of a response that has no body (HEAD).
  std::string read_head();
  // Reads one response with a Content-Length body (or none); "" on failure.
  std::string read_response();
  // Reads everything until the peer closes (or 10 s pass without data).
  std::string read_to_close();
  // Waits up to timeout_ms for the peer to send something or close; true when it did.
  bool wait_readable(int timeout_ms);

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;  // bytes read past the last response
};

struct RawResponse {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// Sends one HTTP/1.1 request text from a socket bound to source_addr (e.g. "127.0.0.2")
// and reads the answer until the peer closes (send "Connection: close"). Throws when
// the connection cannot be made.
RawResponse raw_request(const std::string& source_addr, int port, const std::string& request_text);

// s without leading and trailing spaces.
std::string trim(const std::string& s);
// The status code of a response text, 0 when it is too short to hold one.
int status_of(const std::string& response);
// What follows the blank line after the headers, "" when there is none.
std::string body_of(const std::string& response);

}  // namespace testsupport
