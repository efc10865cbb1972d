// The addresses under which clients reach the server, and the tray tooltip that lists
// them. Nothing is cached: every call looks the machine's addresses up afresh. Safe to
// call from several threads at once (as long as ROUTE_PROBE_ADDRESS is not being changed).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trayvane {

// The machine's IPv4 addresses, distinct, "127.0.0.1" first; never one starting "0." or
// "169.254.". Sources: the host name resolved (getaddrinfo), the local address of a UDP
// socket connected to ROUTE_PROBE_ADDRESS:80 (nothing is sent), the classic host lookup.
// A failing source adds nothing. Blocks while the resolver answers.
std::vector<std::string> get_local_ipv4_addresses();

// "address:port" lines: one per local address for a wildcard bind (empty, blank,
// "0.0.0.0" or "*" after trimming), else the trimmed host alone, unchanged.
std::vector<std::string> format_bind_lines(int port, std::string_view host = "0.0.0.0");

// The tray tooltip for these lines: at most TRAY_TOOLTIP_MAX code points.
std::string format_tray_tooltip(int port, std::string_view host = "0.0.0.0");

// The tooltip for the given address lines: APP_DISPLAY_NAME and the lines when they fit,
// else the lines alone, else as many leading lines as fit followed by "\n...".
std::string _fit_tooltip(const std::vector<std::string>& lines);

}  // namespace trayvane
