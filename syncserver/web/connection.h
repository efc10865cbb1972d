// One accepted connection as httplib's stream. Each request head is read here first, under
// limits of size, line count and total time, before httplib parses (and stores) it: httplib
// itself bounds only each header line and each single read. Small writes are gathered and
// sent together (a status line, headers and a short body in one packet): whatever is held
// back goes out before the connection reads or waits for the client, and at flush().
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app::web {

// httplib's own bound on one line of a head, line end included (fixed in its library).
inline constexpr std::size_t MAX_REQUEST_LINE_BYTES = 8192;

struct HeadLimits {
  std::size_t max_bytes;    // request line and header lines together
  std::size_t max_lines;    // header lines, the request line not counted
  std::chrono::milliseconds deadline;  // from the head's first byte to its blank line
};

// How fast a body must keep coming once a handler reads it: `allowance`, plus one second
// for every `bytes_per_second` bytes received.
struct BodyPace {
  std::chrono::milliseconds allowance;
  std::size_t bytes_per_second;
};

class Connection final : public httplib::Stream {
 public:
  Connection(socket_t sock, std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout);

  // Waits up to idle for the next request to begin (and reads what has come of it); false
  // when none does or the client closed.
  bool wait_for_request(std::chrono::milliseconds idle);

  enum class Head { complete, too_large, line_too_long, too_slow, malformed, closed };
  // Reads until the next request head is whole in the buffer; httplib then reads it from
  // there. Never holds more than about max_bytes, never waits past the deadline. A request
  // line over MAX_REQUEST_LINE_BYTES is line_too_long, a header line over it too_large.
  // Malformed (HTTP/1.1 answers 400): white space before a header line's colon, more than
  // one Host line, a Host value host_name_of refuses, or no Host but from HTTP/1.0.
  Head read_head(const HeadLimits& limits);
  // The Host value of the last complete head as it came (trimmed); nothing when it had none.
  const std::optional<std::string>& host() const { return host_; }

  // Reads of the body that follows a head fail once it falls behind `pace` or stalls for
  // the read time-out (then body_too_slow() is true until the next head).
  void set_body_pace(BodyPace pace) { pace_ = pace; }
  bool body_too_slow() const { return body_too_slow_; }

  // Ends the reading direction of the socket, from any thread: a read waiting for the
  // client fails at once (the body's room was taken for another client's body).
  void end_reading();

  // Marks the connection to end after the answer being made (input was left unread).
  void end_after_answer() { ending_ = true; }
  bool ending() const { return ending_; }
  // Before closing a connection that has input left unread: sends what is held back, ends
  // the sending direction, and reads and drops what still comes for a short while, so that
  // closing does not reset the connection before the client has read the answer.
  void linger_before_close();

  // Sends a short plain-text answer with "Connection: close" (best effort, never blocks).
  void send_final_answer(int status, std::string_view reason);

  // Sends what write() has held back; false when it could not all be sent.
  bool flush() const;

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, std::size_t size) override;
  ssize_t write(const char* ptr, std::size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

 private:
  std::size_t buffered() const { return buf_.size() - pos_; }
  bool send_all(const char* ptr, std::size_t size) const;
  // Waits for more input within the read time-out and, past the head, the body's pace.
  bool await_body_bytes();

  socket_t sock_;
  std::chrono::milliseconds read_timeout_, write_timeout_;
  std::string buf_;      // bytes received and not yet read by httplib, from pos_ on
  std::size_t pos_ = 0;
  // The body's clock starts at the first read past the head (whose end is head_end_ in buf_).
  bool in_head_ = false;
  std::size_t head_end_ = 0;
  BodyPace pace_{std::chrono::hours(24), 1};
  std::chrono::steady_clock::time_point body_start_;
  std::uint64_t body_bytes_ = 0;
  bool body_too_slow_ = false;
  bool ending_ = false;
  std::optional<std::string> host_;
  std::atomic<bool> reading_ended_{false};  // by end_reading(), from any thread
  std::chrono::milliseconds receive_timeout_{0};  // the socket's SO_RCVTIMEO (0: none)
  // Bytes written and not yet sent; mutable because httplib may ask the const is_readable()
  // before it reads, and anything held back must reach the client first.
  mutable std::string out_;
  // The addresses of a connected socket never change: asked once, not once per request.
  mutable std::string remote_ip_, local_ip_;
  mutable int remote_port_ = -1, local_port_ = -1;
};

}  // namespace app::web
