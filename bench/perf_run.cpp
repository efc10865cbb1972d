// Runs the performance cases against the installed server on loopback, each several
// times beside its reference measured in the same run, and prints one table.
//   perf_run --dist DIR --work DIR [--reps N] [--wrk-seconds S] [--settle-seconds S]
//            [--cases push,pull,small,transfer,hostile,search,storm,lockout]
// DIR of --dist is an installed server (cmake --install); every server started here gets a
// copy of it in a fresh folder under --work, so its instance folder starts empty.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <numeric>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "storage/entity_json.h"
#include "support/raw_http.h"
#include "workload.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using testsupport::free_port;

struct Options {
  fs::path dist, work;
  int reps = 3;
  int wrk_seconds = 5;
  // How long the hostile and storm cases wait after a load before they read the settled RSS,
  // and the hostile case's bursts (concurrent bodies each).
  int settle_seconds = 30;
  std::vector<int> bursts = {1, 4, 8};
  // Which cases run: any of push, pull, small, transfer, hostile, search, storm, lockout
  // (comma-separated); all by default.
  std::string cases = "push,pull,small,transfer,hostile,search,storm,lockout";
  bool wants(const std::string& name) const { return ("," + cases + ",").find("," + name + ",") != std::string::npos; }
};

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A command's standard output; throws when it fails.
std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
  int status = pclose(pipe.release());
  if (status != 0) throw std::runtime_error("failed (" + std::to_string(status) + "): " + command);
  return out;
}

// A client of 127.0.0.1:port; its connections come from `source` (another loopback address,
// "127.0.0.2" say) when one is given, so that the server sees several clients.
std::unique_ptr<httplib::Client> client_for(int port, const std::string& source = {}) {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
  c->set_connection_timeout(5);
  c->set_read_timeout(300);
  c->set_write_timeout(300);
  if (!source.empty()) {
    // The options run on the new socket before it connects.
    c->set_socket_options([source](socket_t fd) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        std::cerr << "cannot bind a client socket to " << source << ": " << std::strerror(errno) << "\n";
    });
  }
  return c;
}

// A child process with its output in a log file; stopped with SIGTERM (SIGKILL after 30 s).
class Child {
 public:
  Child(const std::vector<std::string>& argv, const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto t0 = Clock::now();
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (seconds_since(t0) > 30) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Waits until GET path on the port answers 200 (at most 60 s).
void wait_ready(int port, const std::string& path) {
  const auto t0 = Clock::now();
  while (seconds_since(t0) < 60) {
    auto c = client_for(port);
    c->set_connection_timeout(1);
    if (auto r = c->Get(path); r && r->status == 200) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("server on port " + std::to_string(port) + " did not start");
}

// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); 0 when unreadable.
long proc_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return 0;
}

// The CPU time (user and system) a process has used, in seconds; 0 when unreadable.
double proc_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces; the fields after it start at the state.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The installed server in its own folder, on a free loopback port.
class Server {
 public:
  Server(const Options& o, const std::string& name) : dir_(o.work / name) {
    if (!fs::exists(dir_)) fs::copy(o.dist, dir_, fs::copy_options::recursive);
    start();
  }
  fs::path db() const { return dir_ / "instance" / "sync_server.db"; }
  int port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  std::unique_ptr<httplib::Client> client() const { return client_for(port_); }
  void start() {
    port_ = free_port();
    child_ = std::make_unique<Child>(std::vector<std::string>{(dir_ / "QuillmereSync").string(), "-H",
                                                              "127.0.0.1", "-p", std::to_string(port_)},
                                     dir_ / "server.log");
    wait_ready(port_, "/api/sync/delta?last_version=-1");
    whole_run_kib_ = std::max(whole_run_kib_, proc_kib(pid(), "VmHWM"));
  }
  void stop() { child_.reset(); }
  // Fills the notes table with `count` notes through the reference push (batch 0) while the
  // server is down, then starts it again.
  void fill(const fs::path& reference, int count) {
    stop();  // the tables exist now; fill them while the server is down
    run(quoted(reference.string()) + " push " + quoted(db().string()) + " " + std::to_string(count) + " 0");
    start();
  }

  // Starts a new peak: the kernel resets VmHWM to the current RSS.
  void reset_peak() {
    whole_run_kib_ = std::max(whole_run_kib_, proc_kib(pid(), "VmHWM"));
    std::ofstream("/proc/" + std::to_string(pid()) + "/clear_refs") << "5";
  }
  long peak_kib() {
    const long k = proc_kib(pid(), "VmHWM");
    whole_run_kib_ = std::max(whole_run_kib_, k);
    return k;
  }
  long rss_kib() const { return proc_kib(pid(), "VmRSS"); }
  long whole_run_kib() const { return whole_run_kib_; }

  std::string lock_token() {
    auto r = client()->Post("/api/sync/lock/acquire", R"({"client_id":"perf"})", "application/json");
    if (!r || r->status != 200) throw std::runtime_error("no push lock");
    return json::parse(r->body).at("token");
  }

 private:
  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
  long whole_run_kib_ = 0;
};

std::string grouped(double v) {
  std::string digits = std::to_string(static_cast<long long>(v + 0.5));
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
    digits.insert(static_cast<std::size_t>(i), ",");
  return digits;
}
std::string fixed(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}
std::string mib(long kib) { return fixed(static_cast<double>(kib) / 1024, 1) + " MiB"; }

struct Row {
  std::string name, figure, reference, ratio, goal, met, rss;
};

// A row of the hostile-load table: what was sent, what came back, and the server's memory.
struct LoadRow {
  std::string name, answers, peak, settled, goal, met;
};

struct Report {
  std::vector<Row> rows;
  std::vector<LoadRow> load_rows;
  std::vector<std::string> notes;
  void add(Row r) {
    std::cerr << "  " << r.name << ": " << r.figure << " vs " << r.reference << "\n";
    rows.push_back(std::move(r));
  }
  void print() const {
    if (!rows.empty())
      std::cout << "| case | figure | reference | ratio | goal | met? | server peak RSS |\n"
                << "|---|---|---|---|---|---|---|\n";
    for (const auto& r : rows)
      std::cout << "| " << r.name << " | " << r.figure << " | " << r.reference << " | " << r.ratio << " | "
                << r.goal << " | " << r.met << " | " << r.rss << " |\n";
    if (!load_rows.empty()) {
      std::cout << "\n| hostile load | answers | server peak RSS | settled RSS | goal | met? |\n"
                << "|---|---|---|---|---|---|\n";
      for (const auto& r : load_rows)
        std::cout << "| " << r.name << " | " << r.answers << " | " << r.peak << " | " << r.settled << " | "
                  << r.goal << " | " << r.met << " |\n";
    }
    for (const auto& n : notes) std::cout << "\n" << n << "\n";
  }
};

// Case 1: one push of `count` new notes, end to end, against the statements alone.
void push_case(const Options& o, const fs::path& reference, Report& report, int count) {
  std::cerr << "push of " << count << " notes\n";
  Server server(o, "push-" + std::to_string(count));
  const std::string token = server.lock_token();
  const fs::path ref_db = o.work / ("push-reference-" + std::to_string(count) + ".db");
  std::vector<double> times, ref_times;
  server.reset_peak();
  for (int rep = 1; rep <= o.reps; ++rep) {
    json notes = json::array();
    for (int i = 0; i < count; ++i) {
      auto n = perf::make_note(rep, i);
      notes.push_back(
          {{"id", n.id}, {"title", n.title}, {"content", n.content}, {"content_hash", n.content_hash}});
    }
    const std::string body = json{{"notes", std::move(notes)}}.dump();
    auto http = server.client();
    const auto t0 = Clock::now();
    auto r = http->Post("/api/sync/push", {{"X-Push-Lock-Token", token}}, body, "application/json");
    times.push_back(seconds_since(t0));
    if (!r || r->status != 200) throw std::runtime_error("push failed");
    const auto results = json::parse(r->body).at("results");
    const auto ok =
        std::count_if(results.begin(), results.end(), [](const json& v) { return v.at("status") == "ok"; });
    if (ok != count)
      throw std::runtime_error("push stored " + std::to_string(ok) + " of " + std::to_string(count));
    ref_times.push_back(std::stod(run(quoted(reference.string()) + " push " + quoted(ref_db.string()) + " " +
                                      std::to_string(count) + " " + std::to_string(rep))));
  }
  const double figure = count / median(times), ref = count / median(ref_times), ratio = figure / ref;
  report.add({"push of " + grouped(count) + " new notes (1 request)", grouped(figure) + " notes/s",
              grouped(ref) + " notes/s", fixed(ratio, 2), ">= 0.33", ratio >= 1.0 / 3 ? "yes" : "no",
              mib(server.peak_kib())});
}

// Runs wrk and reads requests/s and the 99th percentile latency in ms.
std::pair<double, double> wrk(const std::string& url, int connections, int seconds) {
  const std::string out = run("wrk -t4 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                              "s --timeout 10s --latency " + quoted(url));
  if (out.find("Non-2xx") != std::string::npos) throw std::runtime_error("wrk saw errors:\n" + out);
  double rps = 0, p99 = 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "Requests/sec:") rps = std::stod(second);
    if (first == "99%") {
      const double v = std::stod(second);
      p99 = second.ends_with("us") ? v / 1000 : second.ends_with("ms") ? v : v * 1000;
    }
  }
  return {rps, p99};
}

// An answer hashed as it arrives. The client keeps none of it: growing a body string of
// hundreds of MiB costs the benchmark's client more than the server spends on the answer.
struct Streamed {
  int status = 0;
  std::size_t size = 0;
  std::string sha256;
};

Streamed send_streamed(httplib::Client& http, httplib::Request req) {
  app::storage::Sha256 sha;
  Streamed out;
  req.content_receiver = [&](const char* data, std::size_t n, std::uint64_t, std::uint64_t) {
    sha.update(data, n);
    out.size += n;
    return true;
  };
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  if (!http.send(req, res, error)) throw std::runtime_error("request failed: " + httplib::to_string(error));
  out.status = res.status;
  out.sha256 = sha.hex();
  return out;
}

httplib::Request make_request(const std::string& method, const std::string& path, std::string body = {},
                              const std::string& content_type = {}) {
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.body = std::move(body);
  if (!content_type.empty()) req.headers.emplace("Content-Type", content_type);
  return req;
}

// The statuses of a burst, counted: "4 x 413", "3 x 413, 1 x 503", "1 x no answer".
std::string status_counts(const std::vector<int>& statuses) {
  std::vector<std::pair<int, int>> counts;
  for (int s : statuses) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == s; });
    if (it == counts.end())
      counts.emplace_back(s, 1);
    else
      ++it->second;
  }
  std::sort(counts.begin(), counts.end());
  std::string out;
  for (const auto& [status, n] : counts)
    out += (out.empty() ? "" : ", ") + std::to_string(n) + " x " +
           (status > 0 ? std::to_string(status)
                       : "no answer (" + httplib::to_string(static_cast<httplib::Error>(-status)) + ")");
  return out;
}

// POSTs a large JSON body from the caller's buffer in 1 MiB pieces, as the upload case does.
httplib::Result post_large(httplib::Client& http, const std::string& path, const httplib::Headers& headers,
                           const std::string& body) {
  return http.Post(
      path, headers, body.size(),
      [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(body.data() + offset, std::min<std::size_t>(length, 1u << 20));
      },
      "application/json");
}

// A push body of new notes just under `size` bytes, and its note count.
std::pair<std::string, int> notes_body(int batch, std::size_t size) {
  std::string body = "{\"notes\":[";
  int count = 0;
  for (;; ++count) {
    auto n = perf::make_note(batch, count);
    std::string item = json{{"id", n.id}, {"title", n.title}, {"content", n.content},
                            {"content_hash", n.content_hash}}.dump();
    if (body.size() + item.size() + 3 > size) break;
    body += (count ? "," : "") + item;
  }
  return {body + "]}", count};
}

// The server's RSS --settle-seconds after a load, read after one small request (which it
// must answer).
long settled_rss_kib(const Options& o, Server& server) {
  std::this_thread::sleep_for(std::chrono::seconds(o.settle_seconds));
  auto r = server.client()->Get("/api/sync/delta?last_version=-1");
  if (!r || r->status != 200) throw std::runtime_error("the server does not answer after a load");
  return server.rss_kib();
}

// Case 5: hostile load. Bursts of 1, 4 and 8 concurrent bodies of `[{},{},...]` at the limit,
// a legitimate push near the limit right after, and the -wal file under a slow reader.
void hostile_case(const Options& o, const fs::path& reference, Report& report) {
  constexpr std::size_t kLimit = 50u << 20;
  constexpr long kGiB = 1024 * 1024, kSettledGoal = 256 * 1024;
  std::string flood = "[";
  while (flood.size() + 3 <= kLimit) flood += "{},";
  flood.back() = ']';

  Server server(o, "hostile");
  for (int clients : o.bursts) {
    std::cerr << "hostile: " << clients << " x 50 MiB of [{},{},...]\n";
    server.reset_peak();
    std::vector<int> statuses(static_cast<std::size_t>(clients), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
      threads.emplace_back([&, i] {
        auto r = post_large(*server.client(), "/api/sync/fetch", {}, flood);
        statuses[static_cast<std::size_t>(i)] = r ? r->status : -static_cast<int>(r.error());
      });
    for (auto& t : threads) t.join();
    const long peak = server.peak_kib(), settled = settled_rss_kib(o, server);
    const bool answered = std::count_if(statuses.begin(), statuses.end(), [](int s) { return s <= 0; }) == 0;
    report.load_rows.push_back({std::to_string(clients) + " x 50 MiB of `[{},{},...]` to fetch",
                                status_counts(statuses), mib(peak), mib(settled),
                                "all answered, peak < 1 GiB, settled < 256 MiB",
                                answered && peak < kGiB && settled < kSettledGoal ? "yes" : "no"});
  }

  {
    auto [body, count] = notes_body(9, kLimit - 4096);
    std::cerr << "hostile: a legitimate push of " << count << " notes\n";
    const std::string token = server.lock_token();
    server.reset_peak();
    auto r = post_large(*server.client(), "/api/sync/push", {{"X-Push-Lock-Token", token}}, body);
    const int status = r ? r->status : -static_cast<int>(r.error());
    const long peak = server.peak_kib(), settled = settled_rss_kib(o, server);
    report.load_rows.push_back({"push of " + grouped(count) + " notes (" + fixed(body.size() / 1048576.0, 1) +
                                    " MiB) after the bursts",
                                status_counts({status}), mib(peak), mib(settled), "200, peak < 1 GiB",
                                status == 200 && peak < kGiB ? "yes" : "no"});
  }

  // The -wal file while a slow reader holds its snapshot and pushes go on.
  constexpr int kStore = 50000;
  std::cerr << "hostile: slow reader over " << kStore << " notes with pushes every 0.2 s\n";
  Server store(o, "hostile-wal");
  store.fill(reference, kStore);
  const fs::path wal = store.db().string() + "-wal";
  auto wal_size = [&] {
    std::error_code ec;
    const auto n = fs::file_size(wal, ec);
    return ec ? std::uintmax_t{0} : n;
  };
  std::atomic<bool> done{false};
  std::uintmax_t largest = wal_size();
  std::size_t read_bytes = 0;
  std::thread reader([&] {
    constexpr double kRate = 300e3;  // bytes per second
    auto http = store.client();
    const auto t0 = Clock::now();
    httplib::Request req = make_request("POST", "/api/sync/fetch",
                                        "{\"from_version\":0,\"to_version\":" + std::to_string(kStore) + "}",
                                        "application/json");
    req.content_receiver = [&](const char*, std::size_t n, std::uint64_t, std::uint64_t) {
      read_bytes += n;
      const double due = read_bytes / kRate - seconds_since(t0);
      if (due > 0) std::this_thread::sleep_for(std::chrono::duration<double>(due));
      return !done.load();
    };
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    http->send(req, res, error);  // ends when the pushes are over and the receiver gives up
  });
  const std::string token = store.lock_token();
  int pushes = 0, failed = 0;
  const auto t0 = Clock::now();
  for (int batch = 100; seconds_since(t0) < 45; ++batch) {
    const auto next = Clock::now() + std::chrono::milliseconds(200);
    json notes = json::array();
    for (int i = 0; i < 500; ++i) {
      auto n = perf::make_note(batch, i);
      notes.push_back({{"id", n.id}, {"title", n.title}, {"content", n.content}, {"content_hash", n.content_hash}});
    }
    auto r = store.client()->Post("/api/sync/push", {{"X-Push-Lock-Token", token}},
                                  json{{"notes", std::move(notes)}}.dump(), "application/json");
    ++pushes;
    if (!r || r->status != 200) ++failed;
    largest = std::max(largest, wal_size());
    std::this_thread::sleep_until(next);
  }
  done = true;
  reader.join();
  largest = std::max(largest, wal_size());
  report.load_rows.push_back({"-wal under a slow reader (" + grouped(kStore) + " notes at 300 KB/s, " +
                                  std::to_string(pushes) + " pushes of 500 notes in 45 s)",
                              std::to_string(pushes - failed) + " x 200, reader got " +
                                  fixed(read_bytes / 1048576.0, 1) + " MiB",
                              mib(store.peak_kib()), "largest -wal " + mib(static_cast<long>(largest / 1024)),
                              "largest -wal < 64 MiB",
                              largest < 64ull * 1048576 && failed == 0 ? "yes" : "no"});
}

// The store the search and storm cases read: 30,000 notes, the size of a large notebook.
constexpr int kSearchStore = 30000;
// A console search that matches no note, so every row of the table is read.
const std::string kSearchPath = "/data/notes?search=qqzzqq";

// Console searches run back to back on `connections` keep-alive connections for `seconds`.
struct Searches {
  int answered = 0;           // answers with status 200
  std::vector<int> odd;       // the statuses of the others (negative: no answer)
  double cpu_per_search = 0;  // server CPU seconds per search answered
  double median_latency = 0;  // seconds
};

Searches run_searches(Server& server, int connections, double seconds) {
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  std::vector<std::vector<int>> odd(static_cast<std::size_t>(connections));
  const double cpu0 = proc_cpu_seconds(server.pid());
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i)
    threads.emplace_back([&, i] {
      auto http = server.client();
      while (seconds_since(t0) < seconds) {
        const auto start = Clock::now();
        auto r = http->Get(kSearchPath);
        if (r && r->status == 200)
          latencies[static_cast<std::size_t>(i)].push_back(seconds_since(start));
        else
          odd[static_cast<std::size_t>(i)].push_back(r ? r->status : -static_cast<int>(r.error()));
      }
    });
  for (auto& t : threads) t.join();
  const double cpu = proc_cpu_seconds(server.pid()) - cpu0;
  Searches out;
  std::vector<double> all;
  for (std::size_t i = 0; i < latencies.size(); ++i) {
    all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    out.odd.insert(out.odd.end(), odd[i].begin(), odd[i].end());
  }
  out.answered = static_cast<int>(all.size());
  out.cpu_per_search = out.answered ? cpu / out.answered : 0;
  out.median_latency = median(all);
  return out;
}

// Case 6: the server's CPU per console search over 30,000 notes, one at a time and 8 at once.
// Searches at once should each cost about what one alone costs: the cores are the limit.
void search_case(const Options& o, const fs::path& reference, Report& report) {
  std::cerr << "console search over " << kSearchStore << " notes\n";
  Server server(o, "search");
  server.fill(reference, kSearchStore);
  if (auto r = server.client()->Get(kSearchPath); !r || r->status != 200)  // warms the page cache
    throw std::runtime_error("console search failed");
  server.reset_peak();
  const Searches alone = run_searches(server, 1, 4);
  const Searches eight = run_searches(server, 8, 4);
  auto figure = [](const Searches& s) {
    std::string text = fixed(s.cpu_per_search * 1000, 1) + " ms CPU/search, median " +
                       fixed(s.median_latency * 1000, 0) + " ms (" + std::to_string(s.answered) + " searches)";
    if (!s.odd.empty()) text += ", not 200: " + status_counts(s.odd);
    return text;
  };
  const std::string rss = mib(server.peak_kib());
  report.add({"console search, 1 at a time (" + grouped(kSearchStore) + " notes, no match)", figure(alone), "-",
              "-", "all 200", alone.odd.empty() ? "yes" : "no", rss});
  const double ratio = alone.cpu_per_search > 0 ? eight.cpu_per_search / alone.cpu_per_search : 0;
  report.add({"console search, 8 at once", figure(eight),
              fixed(alone.cpu_per_search * 1000, 1) + " ms CPU/search (1 at a time)", fixed(ratio, 2),
              "<= 3, all 200", ratio <= 3 && eight.odd.empty() && alone.odd.empty() ? "yes" : "no", rss});
}

// Case 7: a storm of console searches and full-range fetches from 70 clients on 4 addresses
// for 20 s over 30,000 notes; every answer should be 200 and the memory should go back.
void storm_case(const Options& o, const fs::path& reference, Report& report) {
  constexpr int kClients = 70, kAddresses = 4;
  constexpr double kSeconds = 20;
  constexpr long kSettledGoal = 128 * 1024;
  std::cerr << "storm: " << kClients << " clients for " << kSeconds << " s over " << kSearchStore << " notes\n";
  Server server(o, "storm");
  server.fill(reference, kSearchStore);
  const std::string fetch_body = "{\"from_version\":0,\"to_version\":1000000000}";
  std::vector<std::vector<int>> statuses(kClients);
  std::vector<int> searches(kClients, 0), fetches(kClients, 0);
  server.reset_peak();
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      const auto k = static_cast<std::size_t>(i);
      auto http = client_for(server.port(), "127.0.0." + std::to_string(2 + i % kAddresses));
      http->set_read_timeout(60);
      // Half the clients start with a fetch, so both kinds run from the first second.
      for (int n = i; seconds_since(t0) < kSeconds; ++n) {
        const bool search = n % 2 == 0;
        httplib::Request req = search ? make_request("GET", kSearchPath)
                                      : make_request("POST", "/api/sync/fetch", fetch_body, "application/json");
        // The answer is read whole and dropped as it arrives.
        req.content_receiver = [](const char*, std::size_t, std::uint64_t, std::uint64_t) { return true; };
        httplib::Response res;
        httplib::Error error = httplib::Error::Success;
        statuses[k].push_back(http->send(req, res, error) ? res.status : -static_cast<int>(error));
        ++(search ? searches : fetches)[k];
      }
    });
  for (auto& t : threads) t.join();
  const double took = seconds_since(t0);
  const long peak = server.peak_kib();
  std::vector<int> all;
  for (const auto& s : statuses) all.insert(all.end(), s.begin(), s.end());
  const long settled = settled_rss_kib(o, server);
  const bool all_ok = std::all_of(all.begin(), all.end(), [](int s) { return s == 200; });
  const auto sum = [](const std::vector<int>& v) { return std::accumulate(v.begin(), v.end(), 0); };
  report.load_rows.push_back(
      {"storm: " + std::to_string(kClients) + " clients from 127.0.0.2-5, console searches and full-range fetches "
           "of " + grouped(kSearchStore) + " notes for " + fixed(kSeconds, 0) + " s (" +
           std::to_string(sum(searches)) + " searches, " + std::to_string(sum(fetches)) + " fetches, over in " +
           fixed(took, 1) + " s)",
       status_counts(all), mib(peak), mib(settled), "all 200, settled < 128 MiB",
       all_ok && settled < kSettledGoal ? "yes" : "no"});
}

// Case 8: four client addresses hold their whole share of the body room (bench/budget_lockout.py)
// while a fifth acquires the push lock, fetches a little and pushes 43 MiB; once per mode.
void lockout_case(const Options& o, Report& report) {
  const fs::path script = fs::path(QS_BENCH_SOURCE_DIR) / "budget_lockout.py";
  for (const std::string mode : {"declared", "most"}) {
    std::cerr << "lockout: 4 addresses x 256 MiB of bodies, " << mode << "\n";
    Server server(o, "lockout-" + mode);
    const json r = json::parse(run("python3 " + quoted(script.string()) + " --json --mode " + mode + " --port " +
                                   std::to_string(server.port()) + " --pid " + std::to_string(server.pid())));
    auto step = [&](const char* what, const char* key) {
      const json& s = r.at(key);
      return std::string(what) + " " + (s.at("status").is_string() ? s.at("status").get<std::string>()
                                                                    : std::to_string(s.at("status").get<int>())) +
             " in " + fixed(s.at("seconds").get<double>(), 1) + " s";
    };
    const json& push = r.at("push");
    std::string held_answers;  // what the bodies that no longer hold were answered
    for (const auto& [answer, count] : r.at("holder_answers").items())
      held_answers += ", " + std::to_string(count.get<int>()) + " x " + answer;
    const long peak = r.at("peak_kib").is_null() ? 0 : r.at("peak_kib").get<long>();
    report.load_rows.push_back(
        {"body room held by 24 bodies from 127.0.0.2-5 (5 x 50 MiB and 1 x 6 MiB each, " +
             (mode == "declared" ? std::string("only the head sent") : std::string("all but 1 MiB sent")) +
             ", then 1 KB/s); from 127.0.0.6: lock acquire, small fetch, push of " +
             grouped(push.at("notes").get<double>()) + " notes (" + fixed(push.at("mib").get<double>(), 1) +
             " MiB)",
         step("acquire", "acquire") + ", " + step("fetch", "fetch") + ", " + step("push", "push") + "; " +
             std::to_string(r.at("held_at_end").get<int>()) + " of 24 bodies still held" + held_answers,
         peak ? mib(peak) : "-", "-", "acquire and fetch 200 within 2 s, push 200 within 20 s, peak < 1 GiB",
         r.at("met").get<bool>() ? "yes" : "no"});
  }
}

void run_cases(const Options& o) {
  const fs::path reference = fs::canonical("/proc/self/exe").parent_path() / "perf_reference";
  Report report;
  if (o.wants("push")) {
    push_case(o, reference, report, 10000);
    push_case(o, reference, report, 30000);
  }
  if (o.wants("hostile")) hostile_case(o, reference, report);
  if (o.wants("search")) search_case(o, reference, report);
  if (o.wants("storm")) storm_case(o, reference, report);
  if (o.wants("lockout")) lockout_case(o, report);
  if (!o.wants("pull") && !o.wants("small") && !o.wants("transfer")) {
    report.print();
    return;
  }

  // Case 2: a store of 100,000 notes written by the reference push, read back whole.
  constexpr int kStore = 100000;
  std::cerr << "store of " << kStore << " notes\n";
  Server server(o, "pull");
  server.fill(reference, kStore);
  auto http = server.client();
  const std::string head = std::to_string(kStore);

  struct Pull {
    const char* name;
    httplib::Request request;
    std::string reference_args;
  };
  const Pull pulls[] = {
      {"fetch of 100,000 notes (whole range)",
       make_request("POST", "/api/sync/fetch", "{\"from_version\":0,\"to_version\":" + head + "}",
                    "application/json"),
       " fetch " + quoted(server.db().string()) + " 0 " + head},
      {"delta from 0 over 100,000 entries", make_request("GET", "/api/sync/delta?last_version=0"),
       " delta " + quoted(server.db().string()) + " 0"},
  };
  for (const auto& pull : pulls) {
    if (!o.wants("pull")) break;
    std::cerr << pull.name << "\n";
    std::vector<double> times, ref_times;
    server.reset_peak();
    for (int rep = 1; rep <= o.reps; ++rep) {
      const auto t0 = Clock::now();
      const Streamed r = send_streamed(*http, pull.request);
      times.push_back(seconds_since(t0));
      if (r.status != 200) throw std::runtime_error(std::string(pull.name) + " failed");
      const fs::path out = o.work / "reference-answer.json";
      std::istringstream ref(
          run(quoted(reference.string()) + pull.reference_args + " " + quoted(out.string())));
      double seconds = 0;
      ref >> seconds;
      ref_times.push_back(seconds);
      if (rep == 1) {
        const bool same = fs::file_size(out) == r.size && app::storage::_sha256_file(out) == r.sha256;
        report.notes.push_back(std::string(pull.name) + ": the answer is " + fixed(r.size / 1048576.0, 1) +
                               " MiB; the reference wrote " +
                               (same ? "the same bytes." : "DIFFERENT bytes (check the reference)."));
      }
    }
    const long peak = server.peak_kib();
    const double figure = kStore / median(times), ref = kStore / median(ref_times), ratio = figure / ref;
    const bool met = ratio >= 0.5 && peak < 64 * 1024;
    report.add({pull.name, grouped(figure) + " rows/s", grouped(ref) + " rows/s", fixed(ratio, 2),
                ">= 0.50, RSS < 64 MiB", met ? "yes" : "no", mib(peak)});
  }

  // Case 3: small requests at the head, against a bare server with the same thread model.
  if (o.wants("small")) {
    const std::string path = "/api/sync/delta?last_version=" + head;
    auto r = http->Get(path);
    if (!r || r->status != 200) throw std::runtime_error("delta at the head failed");
    const std::size_t size = r->body.size();
    const int bare_port = free_port();
    Child bare({reference.string(), "serve", std::to_string(bare_port), std::to_string(size)},
               o.work / "bare-server.log");
    wait_ready(bare_port, path);
    for (int connections : {8, 64}) {
      std::cerr << "small requests, " << connections << " connections\n";
      std::vector<double> rps, p99, ref_rps, ref_p99;
      server.reset_peak();
      for (int rep = 1; rep <= o.reps; ++rep) {
        auto [a, b] =
            wrk("http://127.0.0.1:" + std::to_string(server.port()) + path, connections, o.wrk_seconds);
        rps.push_back(a);
        p99.push_back(b);
        auto [c, d] = wrk("http://127.0.0.1:" + std::to_string(bare_port) + path, connections, o.wrk_seconds);
        ref_rps.push_back(c);
        ref_p99.push_back(d);
      }
      const double ratio = median(rps) / median(ref_rps);
      report.add({"GET delta at the head, " + std::to_string(connections) + " connections",
                  grouped(median(rps)) + " req/s, p99 " + fixed(median(p99), 2) + " ms",
                  grouped(median(ref_rps)) + " req/s, p99 " + fixed(median(ref_p99), 2) + " ms",
                  fixed(ratio, 2), ">= 0.70", ratio >= 0.7 ? "yes" : "no", mib(server.peak_kib())});
    }
  }

  // Case 4: a 40 MiB attachment up with its digest and down again, against sha256sum + cp.
  if (o.wants("transfer")) {
    constexpr std::size_t kSize = 40u << 20;
    const fs::path blob = o.work / "blob.bin", copy = o.work / "blob-copy.bin";
    std::string data(kSize, '\0');
    std::mt19937_64 rng(12);
    for (std::size_t i = 0; i + 8 <= kSize; i += 8) {
      const auto v = rng();
      std::memcpy(&data[i], &v, 8);
    }
    std::ofstream(blob, std::ios::binary) << data;
    const std::string digest = app::storage::_sha256_file(blob);
    const std::string token = server.lock_token();
    auto meta = http->Post("/api/sync/push", {{"X-Push-Lock-Token", token}},
                           R"({"resources":[{"id":"blob","filename":"blob.bin","file_size":41943040}]})",
                           "application/json");
    if (!meta || meta->status != 200) throw std::runtime_error("resource push failed");

    const std::string boundary = "perf-boundary-7d1c";
    const std::string form = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"blob.bin\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n" +
                             data + "\r\n--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"sha256\"\r\n\r\n" + digest +
                             "\r\n--" + boundary + "--\r\n";
    std::vector<double> up, down, ref;
    long up_growth = 0, down_growth = 0, up_peak = 0, down_peak = 0;
    for (int rep = 1; rep <= o.reps; ++rep) {
      std::cerr << "attachment transfer " << rep << "\n";
      long before = server.rss_kib();
      server.reset_peak();
      auto t0 = Clock::now();
      // The form is made before the clock starts and sent from that one buffer.
      auto u = http->Post(
          "/api/sync/resource/upload/blob", {{"X-Push-Lock-Token", token}}, form.size(),
          [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return sink.write(form.data() + offset, std::min<std::size_t>(length, 1u << 20));
          },
          "multipart/form-data; boundary=" + boundary);
      up.push_back(seconds_since(t0));
      if (!u || u->status != 200) throw std::runtime_error("upload failed");
      up_peak = std::max(up_peak, server.peak_kib());
      up_growth = std::max(up_growth, server.peak_kib() - before);

      before = server.rss_kib();
      server.reset_peak();
      t0 = Clock::now();
      const Streamed d = send_streamed(*http, make_request("GET", "/api/sync/resource/download/blob"));
      down.push_back(seconds_since(t0));
      if (d.status != 200 || d.size != kSize || d.sha256 != digest) throw std::runtime_error("download failed");
      down_peak = std::max(down_peak, server.peak_kib());
      down_growth = std::max(down_growth, server.peak_kib() - before);

      fs::remove(copy);
      t0 = Clock::now();
      run("sha256sum " + quoted(blob.string()) + " >/dev/null && cp " + quoted(blob.string()) + " " +
          quoted(copy.string()));
      ref.push_back(seconds_since(t0));
    }
    const double mibs = kSize / 1048576.0, ref_rate = mibs / median(ref);
    for (auto [name, times, growth, peak] :
         {std::tuple{"upload of 40 MiB with \"sha256\"", up, up_growth, up_peak},
          std::tuple{"download of 40 MiB", down, down_growth, down_peak}}) {
      const double rate = mibs / median(times), ratio = rate / ref_rate;
      report.add({name, fixed(rate, 0) + " MiB/s", fixed(ref_rate, 0) + " MiB/s (sha256sum + cp)",
                  fixed(ratio, 2), ">= 0.50, RSS growth < 32 MiB",
                  ratio >= 0.5 && growth < 32 * 1024 ? "yes" : "no", mib(peak) + " (+" + mib(growth) + ")"});
    }
  }
  report.notes.push_back("Server peak RSS over the whole run of the store of 100,000 notes: " +
                         mib(server.whole_run_kib()) + ". Figures are medians of " + std::to_string(o.reps) +
                         " runs; the peak RSS is the server's VmHWM during the case.");
  report.print();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--dist")
      o.dist = v;
    else if (k == "--work")
      o.work = v;
    else if (k == "--reps")
      o.reps = std::max(1, std::stoi(v));
    else if (k == "--wrk-seconds")
      o.wrk_seconds = std::clamp(std::stoi(v), 1, 60);
    else if (k == "--settle-seconds")
      o.settle_seconds = std::clamp(std::stoi(v), 0, 300);
    else if (k == "--cases")
      o.cases = v;
  }
  if (o.dist.empty() || o.work.empty()) {
    std::cerr << "usage: perf_run --dist DIR --work DIR [--reps N] [--wrk-seconds S] [--settle-seconds S] "
                 "[--cases push,pull,small,transfer,hostile,search,storm,lockout]\n";
    return 2;
  }
  o.reps = std::min(o.reps, 10);
  // The server's own defaults: its folder beside the program, nothing from the caller.
  for (const char* name :
       {"QUILLMERE_DB", "QUILLMERE_UPLOAD", "QUILLMERE_DEBUG_PAYLOAD", "QUILLMERE_PORT", "QUILLMERE_HOST"})
    unsetenv(name);
  try {
    run_cases(o);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "perf_run: " << e.what() << "\n";
    return 1;
  }
}
