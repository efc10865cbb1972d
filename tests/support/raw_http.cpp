/*
 * Implements the hand-made HTTP helpers. RawConnection owns one socket, sends bytes in a loop and
 * reads answers in one of three ways: up to the blank line, by Content-Length, or until the peer
 * closes. Bytes read past one Content-Length answer are kept in pending_. The next read_response,
 * read_to_close or wait_readable serves them first, so pipelined answers on one connection come
 * apart. raw_request uses a fresh connection for a single request and reads to close, and
 * status_of and body_of cut up response text by fixed offsets and the blank line.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace testsupport {

// Binding port 0 lets the kernel pick a free loopback port, which getsockname reads back; the
// socket is closed at once so the caller can bind that port itself.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool found = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (fd >= 0) close(fd);
  if (!found) throw std::runtime_error("no free loopback port");
  // sin_port is in network byte order, hence ntohs.
  return ntohs(addr.sin_port);
}

namespace {

std::string lower(std::string s) {
  // tolower is given an unsigned char because a negative char value would be undefined for it.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

RawConnection::RawConnection(int port, const std::string& source_addr) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding a local address before connect fixes the source address of the connection; if that
  // bind fails the constructor returns with connected_ still false.
  if (!source_addr.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source_addr.c_str(), &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  // With this receive timeout each recv ends with an error after 10 s of silence instead of
  // blocking, which is what finally stops read_to_close on a peer that never closes.
  timeval tv{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE; a
    // partial send only advances off and the loop sends the rest.
    auto n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string RawConnection::read_head() {
  std::string out;
  char c;
  // One byte per recv, so nothing past the blank line is taken from the socket and a later read
  // still finds it there.
  while (out.find("\r\n\r\n") == std::string::npos) {
    // On close, timeout or error the partial head read so far is returned as it is.
    if (::recv(fd_, &c, 1, 0) != 1) return out;
    out += c;
  }
  return out;
}

std::string RawConnection::read_response() {
  std::string out;
  char buf[4096];
  for (;;) {
    auto head_end = out.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      size_t length = 0;
      // The head is lowered so any capitalisation of the header matches; 15 is the length of
      // "content-length:", and stoul skips the spaces after it, so "Content-Length: 5" gives 5.
      auto pos = lower(out.substr(0, head_end)).find("content-length:");
      if (pos != std::string::npos) length = std::stoul(out.substr(pos + 15));
      // Complete once the head, the 4 bytes of the blank line and length body bytes are all there;
      // without Content-Length the answer ends at the blank line.
      if (out.size() >= head_end + 4 + length) {
        std::string response = out.substr(0, head_end + 4 + length);
        // Whatever follows belongs to the next response on this connection.
        pending_ = out.substr(head_end + 4 + length);
        return response;
      }
    }
    // Leftovers from an earlier call are merged before the socket is read, then the loop checks
    // again for a complete answer.
    if (!pending_.empty()) {
      out += pending_;
      pending_.clear();
      continue;
    }
    auto n = ::recv(fd_, buf, sizeof(buf), 0);
    // Close, timeout or error gives "" even when part of an answer was already read.
    if (n <= 0) return "";
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string RawConnection::read_to_close() {
  // Starts from the leftovers and leaves pending_ empty.
  std::string data = std::exchange(pending_, {});
  char buf[65536];
  // Ends on close (0) or on an error or the receive timeout (below 0).
  for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) data.append(buf, static_cast<size_t>(n));
  return data;
}

bool RawConnection::wait_readable(int timeout_ms) {
  // Buffered leftovers count as readable without asking the socket.
  if (!pending_.empty()) return true;
  pollfd p{fd_, POLLIN, 0};
  // poll gives 0 on timeout; a peer that closed also shows as readable.
  return ::poll(&p, 1, timeout_ms) > 0;
}

RawResponse raw_request(const std::string& source_addr, int port, const std::string& request_text) {
  RawConnection conn(port, source_addr);
  if (!conn.connected()) throw std::runtime_error("connect from " + source_addr + " failed");
  conn.send(request_text);
  const std::string data = conn.read_to_close();
  RawResponse out;
  auto split = data.find("\r\n\r\n");
  // Without a blank line split is npos, so all of data becomes head and body stays empty.
  out.head = data.substr(0, split);
  if (split != std::string::npos) out.body = data.substr(split + 4);
  // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11; atoi yields 0 for non-digits.
  if (data.size() > 12) out.status = std::atoi(data.substr(9, 3).c_str());
  return out;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(' ');
  // Only the space character is trimmed, not tabs or line breaks.
  return b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(' ') - b + 1);
}

int status_of(const std::string& response) {
  // Same offsets as raw_request, but stoi throws on non-digits instead of giving 0.
  return response.size() > 12 ? std::stoi(response.substr(9, 3)) : 0;
}

std::string body_of(const std::string& response) {
  auto pos = response.find("\r\n\r\n");
  return pos == std::string::npos ? "" : response.substr(pos + 4);
}

}  // namespace testsupport
