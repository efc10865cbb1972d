/*
 * Collects this machine's IPv4 addresses and turns a listen host and port into "address:port"
 * lines for the tray tooltip. get_local_ipv4_addresses starts with loopback and, once the socket
 * library is ready, adds results from resolving the host name, from a route probe, and from the
 * host-entry lookup, in that order. format_bind_lines expands a wildcard host into one line per
 * address. _fit_tooltip then shortens those lines to TRAY_TOOLTIP_MAX characters.
 */
#include "addresses.h"

#include "trayvane.h"
#include "text.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>

namespace trayvane {

// A public address; only the route towards it is asked for.
std::string ROUTE_PROBE_ADDRESS = "1.1.1.1";

namespace {

#ifdef _WIN32
using socket_t = SOCKET;
constexpr socket_t NO_SOCKET = INVALID_SOCKET;
void close_socket(socket_t s) { closesocket(s); }
// Winsock needs starting once per process; it stays started.
bool winsock_ready() {
  // The lambda runs once per process and its result is kept, so a failed start is not retried;
  // get_local_ipv4_addresses then returns loopback alone.
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}
#else
using socket_t = int;
constexpr socket_t NO_SOCKET = -1;
void close_socket(socket_t s) { ::close(s); }
bool winsock_ready() { return true; }
#endif

std::string ipv4_text(const in_addr& a) {
  std::array<char, INET_ADDRSTRLEN> buf{};
  // A conversion failure yields an empty string, which add discards.
  return inet_ntop(AF_INET, &a, buf.data(), buf.size()) ? std::string(buf.data()) : std::string();
}

std::string host_name() {
  std::array<char, 256> buf{};
  // Passing one byte less than the buffer keeps its last byte zero, so the copied name stays
  // terminated even if it is truncated.
  if (gethostname(buf.data(), static_cast<int>(buf.size() - 1)) != 0) return {};
  return std::string(buf.data());
}

void add(std::vector<std::string>& list, const std::string& a) {
  // Empty strings, 0.x addresses and link-local 169.254.x addresses are skipped, and repeats are
  // dropped, so the list keeps first-seen order.
  if (a.empty() || a.starts_with("0.") || a.starts_with("169.254.")) return;
  if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
}

void add_resolved(std::vector<std::string>& list) {
  std::string name = host_name();
  if (name.empty()) return;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return;
  for (addrinfo* ai = found; ai; ai = ai->ai_next)
    if (ai->ai_family == AF_INET && ai->ai_addr)
      add(list, ipv4_text(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr));
  freeaddrinfo(found);
}

void add_route_probe(std::vector<std::string>& list) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  if (inet_pton(AF_INET, ROUTE_PROBE_ADDRESS.c_str(), &target.sin_addr) != 1) return;
  socket_t s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s == NO_SOCKET) return;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Connecting a datagram socket sends nothing; it only makes the system choose a route and a
  // local address, which getsockname reads back.
  if (connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET)
    add(list, ipv4_text(local.sin_addr));
  close_socket(s);
}

// The classic host lookup; its reentrant form where the plain one shares its result
// between threads (callers run on several threads at once).
void add_host_list(std::vector<std::string>& list) {
  std::string name = host_name();
  if (name.empty()) return;
#ifdef _WIN32
  const hostent* he = gethostbyname(name.c_str());  // per thread on Windows
  if (!he || he->h_addrtype != AF_INET) return;
  for (char** p = he->h_addr_list; p && *p; ++p) add(list, ipv4_text(*reinterpret_cast<const in_addr*>(*p)));
#else
  hostent result{};
  hostent* he = nullptr;
  std::array<char, 8192> buf{};
  int err = 0;
  // Either a nonzero return or a null result pointer means the lookup failed.
  if (gethostbyname_r(name.c_str(), &result, buf.data(), buf.size(), &he, &err) != 0 || !he) return;
  if (he->h_addrtype != AF_INET) return;
  for (char** p = he->h_addr_list; p && *p; ++p) add(list, ipv4_text(*reinterpret_cast<const in_addr*>(*p)));
#endif
}

bool is_wildcard(std::string_view host) { return host.empty() || host == "0.0.0.0" || host == "*"; }

}  // namespace

std::vector<std::string> get_local_ipv4_addresses() {
  std::vector<std::string> list;
  add(list, "127.0.0.1");
  if (!winsock_ready()) return list;
  add_resolved(list);
  add_route_probe(list);
  add_host_list(list);
  return list;
}

std::vector<std::string> format_bind_lines(int port, std::string_view host) {
  std::string h(app::text::trim(host.empty() ? std::string_view("0.0.0.0") : host));
  std::string suffix = ":" + std::to_string(port);
  if (!is_wildcard(h)) return {h + suffix};
  std::vector<std::string> lines;
  for (const std::string& a : get_local_ipv4_addresses()) lines.push_back(a + suffix);
  return lines;
}

std::string _fit_tooltip(const std::vector<std::string>& lines) {
  std::string body;
  for (std::size_t i = 0; i < lines.size(); ++i) body += (i ? "\n" : "") + lines[i];
  std::string full = std::string(APP_DISPLAY_NAME) + "\n" + body;
  // The display name plus all lines is preferred, then the lines without the name, and only then a
  // cut list.
  if (app::text::utf8_length(full) <= TRAY_TOOLTIP_MAX) return full;
  if (app::text::utf8_length(body) <= TRAY_TOOLTIP_MAX) return body;
  constexpr std::string_view ENDING = "\n...";
  std::string taken;
  std::size_t total = 0;
  bool any = false;
  for (const std::string& line : lines) {
    std::size_t cost = app::text::utf8_length(line) + (any ? 1 : 0);
    if (total + cost + ENDING.size() > TRAY_TOOLTIP_MAX) break;
    if (any) taken += "\n";
    taken += line;
    total += cost;
    any = true;
  }
  // ENDING is always added, so if even the first line is too long the result is "\n..." alone.
  return taken + std::string(ENDING);
}

std::string format_tray_tooltip(int port, std::string_view host) { return _fit_tooltip(format_bind_lines(port, host)); }

}  // namespace trayvane
