#include "connection.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "../text.h"
#include "request.h"

namespace app::web {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kReadChunk = 8 * 1024;
// Beyond this a buffer that held a large head is given back rather than kept for the
// life of an idle keep-alive connection.
constexpr std::size_t kKeptCapacity = 16 * 1024;
// Writes up to this size are gathered; a larger one is sent at once, after what is held.
constexpr std::size_t kGatherBytes = 16 * 1024;
// What is read and dropped at most before closing a connection with input left unread.
constexpr milliseconds kLingerTime{1'000};
constexpr std::size_t kLingerBytes = 4 << 20;

#ifdef _WIN32
constexpr int kSendFlags = 0;
// 0 leaves the first read of a head to the wait before it.
constexpr int kNoWait = 0;
int poll_one(socket_t sock, short events, int ms, short* revents = nullptr) {
  WSAPOLLFD p{sock, events, 0};
  const int r = WSAPoll(&p, 1, ms);
  if (revents) *revents = p.revents;
  return r;
}
#else
constexpr int kSendFlags = MSG_NOSIGNAL;
constexpr int kNoWait = MSG_DONTWAIT;
int poll_one(socket_t sock, short events, int ms, short* revents = nullptr) {
  pollfd p{sock, events, 0};
  const int r = ::poll(&p, 1, ms);
  if (revents) *revents = p.revents;
  return r;
}
#endif

// Waits for events until deadline; > 0 when they came, 0 on time-out, < 0 on error.
int wait_until(socket_t sock, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    int r = poll_one(sock, events, static_cast<int>(std::min<long long>(left, 60'000)));
    if (r > 0) return r;
    if (r < 0 && errno != EINTR) return r;
    if (r == 0 && Clock::now() >= deadline) return 0;
  }
}

ssize_t receive(socket_t sock, char* ptr, std::size_t size, int flags = 0) {
  for (;;) {
    auto n = ::recv(sock, ptr, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), flags);
    if (n >= 0 || errno != EINTR) return n;
  }
}

void ip_and_port(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  if (addr.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  } else if (addr.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  } else {
    return;
  }
  char host[NI_MAXHOST] = {};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
    ip = host;
}

// The address `ask` (getpeername or getsockname) gives for sock, asked once and kept in
// kept_ip/kept_port (kept_port < 0 until then); ip and port stay as they are when it fails.
template <class Ask>
void address_of(socket_t sock, Ask ask, std::string& kept_ip, int& kept_port, std::string& ip, int& port) {
  if (kept_port < 0) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (ask(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    ip_and_port(addr, len, kept_ip, kept_port);
    if (kept_port < 0) return;
  }
  ip = kept_ip;
  port = kept_port;
}

// Whether a whole head (request line to blank line) is well formed as to its Host, read as
// the client sent it: httplib keeps a repeated Host, percent-decodes values ("%00" becomes
// a NUL) and files "Host :" under another name. Sets host to the one Host value, trimmed.
bool host_is_well_formed(std::string_view head, std::optional<std::string>& host) {
  host.reset();
  auto without_cr = [](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  // Only SP and HTAB surround a value: a CR or NUL left there makes the value invalid.
  auto trim_ows = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  std::size_t end = head.find('\n');
  const std::string_view request_line = without_cr(head.substr(0, end));
  const bool http_1_0 = request_line.substr(request_line.rfind(' ') + 1) == "HTTP/1.0";
  std::optional<std::string_view> value;
  for (std::size_t start = end + 1; start < head.size(); start = end + 1) {
    end = std::min(head.find('\n', start), head.size());
    const std::string_view line = without_cr(head.substr(start, end - start));
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (colon > 0 && (line[colon - 1] == ' ' || line[colon - 1] == '\t')) return false;
    if (colon != 4 || !text::iequals(line.substr(0, 4), "host")) continue;
    if (value) return false;
    value = trim_ows(line.substr(colon + 1));
  }
  if (!value) return http_1_0;
  if (!host_name_of(*value)) return false;
  host.emplace(*value);
  return true;
}

}  // namespace

Connection::Connection(socket_t sock, milliseconds read_timeout, milliseconds write_timeout)
    : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

bool Connection::wait_for_request(milliseconds idle) {
  if (buffered() > 0) return true;
  if (!out_.empty() && !flush()) return false;
#ifdef _WIN32
  return wait_until(sock_, POLLIN, Clock::now() + idle) > 0;
#else
  if (idle <= milliseconds(0)) return wait_until(sock_, POLLIN, Clock::now()) > 0;
  // One read that waits at most `idle` (the socket's receive time-out) rather than a wait
  // and then a read: the next request usually comes whole in that one read. Later reads
  // follow a wait of their own, so the time-out never holds them.
  if (idle != receive_timeout_) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(idle).count();
    timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    if (::setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
      return wait_until(sock_, POLLIN, Clock::now() + idle) > 0;
    receive_timeout_ = idle;
  }
  if (buf_.capacity() > kKeptCapacity) std::string().swap(buf_);
  buf_.resize(kReadChunk);
  const auto n = receive(sock_, buf_.data(), kReadChunk);
  buf_.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  pos_ = 0;
  return n > 0;
#endif
}

Connection::Head Connection::read_head(const HeadLimits& limits) {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const auto deadline = Clock::now() + limits.deadline;
  // httplib takes the first line as the request line, skips header lines that do not end
  // in CRLF, and ends the head at a line that is only CRLF; the same rule finds the end here.
  std::size_t scanned = 0, line_start = 0, lines = 0;
  // httplib refuses a longer line anyway (414 or 400) but goes on with the connection.
  auto line_over = [&](std::size_t length) {
    if (length <= MAX_REQUEST_LINE_BYTES) return std::optional<Head>();
    return std::optional<Head>(lines == 0 ? Head::line_too_long : Head::too_large);
  };
  for (;;) {
    for (; scanned < buf_.size(); ++scanned) {
      if (buf_[scanned] != '\n') continue;
      const std::size_t length = scanned + 1 - line_start;
      if (lines > 0 && length == 2 && buf_[line_start] == '\r') {
        if (scanned >= limits.max_bytes) return Head::too_large;
        in_head_ = true;
        head_end_ = scanned + 1;
        body_bytes_ = 0;
        body_too_slow_ = false;
        return host_is_well_formed(std::string_view(buf_).substr(0, head_end_), host_) ? Head::complete
                                                                                      : Head::malformed;
      }
      if (auto over = line_over(length)) return *over;
      if (++lines > limits.max_lines + 1) return Head::too_large;
      line_start = scanned + 1;
    }
    if (auto over = line_over(buf_.size() - line_start)) return *over;
    if (buf_.size() > limits.max_bytes) return Head::too_large;
    const std::size_t have = buf_.size();
    buf_.resize(have + kReadChunk);
    // A head has mostly arrived by the time its request was awaited: read first, and wait
    // only when nothing is there yet (a wait that finds data ready returns at once anyway).
    ssize_t n = kNoWait ? receive(sock_, buf_.data() + have, kReadChunk, kNoWait) : -1;
    if (n < 0 && (!kNoWait || errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_until(sock_, POLLIN, deadline) == 0) {
        buf_.resize(have);
        return Head::too_slow;
      }
      n = receive(sock_, buf_.data() + have, kReadChunk);
    }
    buf_.resize(have + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) return Head::closed;
  }
}

void Connection::send_final_answer(int status, std::string_view reason) {
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                       std::to_string(reason.size()) + "\r\nConnection: close\r\n\r\n" + std::string(reason);
#ifdef _WIN32
  ::send(sock_, answer.data(), static_cast<int>(answer.size()), 0);
#else
  ::send(sock_, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
#endif
}

bool Connection::is_readable() const {
  if (buffered() > 0) return true;
  // A client may wait for what was written (an interim 100 Continue) before it sends more.
  if (!out_.empty() && !flush()) return false;
  return wait_until(sock_, POLLIN, Clock::now() + read_timeout_) > 0;
}

bool Connection::is_writable() const {
  // The usual case in one call: room to write and nothing come from the peer.
  short revents = 0;
  if (poll_one(sock_, POLLOUT | POLLIN, 0, &revents) > 0 && revents == POLLOUT) return true;
  if (!(revents & POLLOUT) && wait_until(sock_, POLLOUT, Clock::now() + write_timeout_) <= 0) return false;
  // A peer that has closed is not worth writing to (what httplib's own stream checks too);
  // input ended here says nothing of the peer.
  if (reading_ended_ || poll_one(sock_, POLLIN, 0) == 0) return true;
  char probe;
  return ::recv(sock_, &probe, 1, MSG_PEEK) > 0;
}

bool Connection::await_body_bytes() {
  if (!out_.empty() && !flush()) return false;
  const auto timeout = Clock::now() + read_timeout_;
  if (in_head_) return wait_until(sock_, POLLIN, timeout) > 0;
  const auto earned = std::chrono::duration_cast<milliseconds>(
      std::chrono::duration<double>(static_cast<double>(body_bytes_) / std::max<std::size_t>(pace_.bytes_per_second, 1)));
  const auto due = body_start_ + pace_.allowance + earned;
  // A body that stalls past the read time-out is as late as one below its pace.
  const int ready = wait_until(sock_, POLLIN, std::min(due, timeout));
  if (ready == 0) body_too_slow_ = true;
  return ready > 0;
}

ssize_t Connection::read(char* ptr, std::size_t size) {
  if (in_head_ && pos_ >= head_end_) {
    in_head_ = false;
    body_start_ = Clock::now();
  }
  ssize_t n = 0;
  if (buffered() > 0) {
    n = static_cast<ssize_t>(std::min(size, buffered()));
    std::copy_n(buf_.data() + pos_, n, ptr);
    pos_ += static_cast<std::size_t>(n);
  } else if (!await_body_bytes()) {
    return -1;
  } else if (size >= kReadChunk) {
    n = receive(sock_, ptr, size);
  } else {
    if (buf_.capacity() > kKeptCapacity) std::string().swap(buf_);
    buf_.resize(kReadChunk);
    const auto got = receive(sock_, buf_.data(), kReadChunk);
    buf_.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    pos_ = 0;
    if (got <= 0) return got;
    n = static_cast<ssize_t>(std::min(size, buffered()));
    std::copy_n(buf_.data(), n, ptr);
    pos_ = static_cast<std::size_t>(n);
  }
  if (n > 0 && !in_head_) body_bytes_ += static_cast<std::uint64_t>(n);
  return n;
}

void Connection::end_reading() {
  reading_ended_ = true;
#ifdef _WIN32
  ::shutdown(sock_, SD_RECEIVE);
#else
  ::shutdown(sock_, SHUT_RD);
#endif
}

void Connection::linger_before_close() {
  if (!flush()) return;
#ifdef _WIN32
  ::shutdown(sock_, SD_SEND);
#else
  ::shutdown(sock_, SHUT_WR);
#endif
  const auto deadline = Clock::now() + kLingerTime;
  char dropped[kReadChunk];
  for (std::size_t total = 0; total < kLingerBytes && wait_until(sock_, POLLIN, deadline) > 0;) {
    const auto n = receive(sock_, dropped, sizeof dropped);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
}

ssize_t Connection::write(const char* ptr, std::size_t size) {
  if (out_.size() + size <= kGatherBytes) {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  if (!flush()) return -1;
  if (size < kGatherBytes) {
    out_.assign(ptr, size);
    return static_cast<ssize_t>(size);
  }
  return send_all(ptr, size) ? static_cast<ssize_t>(size) : -1;
}

bool Connection::flush() const {
  const bool sent = out_.empty() || send_all(out_.data(), out_.size());
  out_.clear();
  return sent;
}

bool Connection::send_all(const char* ptr, std::size_t size) const {
  while (size > 0) {
    if (!is_writable()) return false;
    auto n = ::send(sock_, ptr, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), kSendFlags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    ptr += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const {
  address_of(sock_, ::getpeername, remote_ip_, remote_port_, ip, port);
}

void Connection::get_local_ip_and_port(std::string& ip, int& port) const {
  address_of(sock_, ::getsockname, local_ip_, local_port_, ip, port);
}

}  // namespace app::web
