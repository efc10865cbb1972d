// Throughput of the sync routes against a real server on loopback: pushes of many notes,
// a delta and a fetch over a large store, a fetch with a large body, and attachment upload
// and download.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "app.h"
#include "config.h"
#include "web/server.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One server per benchmark run, in a fresh folder under the temporary folder.
class Server {
 public:
  Server() {
    std::string templ = (fs::temp_directory_path() / "qs-bench-XXXXXX").string();
    base_ = mkdtemp(templ.data());
    unsetenv("QUILLMERE_DB");
    unsetenv("QUILLMERE_UPLOAD");
    app::load_module(base_);
    app_ = app::create_app();
    server_ = std::make_unique<app::web::Server>(*app_);
    server_->bind("127.0.0.1", 0);
    thread_ = std::thread([this] { server_->serve(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    client_->set_read_timeout(120);
    auto lock = client_->Post("/api/sync/lock/acquire", R"({"client_id":"bench"})", "application/json");
    token_ = json::parse(lock->body)["token"];
  }
  ~Server() {
    // The push lock lives in the process, beyond this server.
    client_->Post("/api/sync/lock/release", json{{"token", token_}}.dump(), "application/json");
    server_->stop();
    thread_.join();
    app::shutdown_db_resources(app_.get());
    fs::remove_all(base_);
  }
  httplib::Client& client() { return *client_; }
  httplib::Headers lock_header() const { return {{"X-Push-Lock-Token", token_}}; }

  // Pushes n new notes (with content digests) in one request.
  void push_notes(int first, int n) {
    json notes = json::array();
    for (int i = first; i < first + n; ++i)
      notes.push_back({{"id", "n" + std::to_string(i)},
                       {"title", "note " + std::to_string(i)},
                       {"content", std::string(400, 'x')}});
    auto res = client_->Post("/api/sync/push", lock_header(), json{{"notes", notes}}.dump(), "application/json");
    if (!res || res->status != 200) throw std::runtime_error("push failed");
  }

 private:
  fs::path base_;
  std::unique_ptr<app::web::Application> app_;
  std::unique_ptr<app::web::Server> server_;
  std::thread thread_;
  std::unique_ptr<httplib::Client> client_;
  std::string token_;
};

void BM_PushNewNotes(benchmark::State& state) {
  Server server;
  const int n = static_cast<int>(state.range(0));
  int next = 0;
  for (auto _ : state) {
    server.push_notes(next, n);
    next += n;
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PushNewNotes)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_DeltaAndFetchAll(benchmark::State& state) {
  Server server;
  const int n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; i += 1000) server.push_notes(i, std::min(1000, n - i));
  for (auto _ : state) {
    auto delta = server.client().Get("/api/sync/delta?last_version=0");
    auto fetch = server.client().Post("/api/sync/fetch", json{{"from_version", 0}, {"to_version", n}}.dump(),
                                      "application/json");
    if (!delta || !fetch || fetch->status != 200) throw std::runtime_error("pull failed");
    benchmark::DoNotOptimize(fetch->body.size());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DeltaAndFetchAll)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_UploadDownload(benchmark::State& state) {
  Server server;
  auto meta = json{{"resources", {{{"id", "r1"}, {"filename", "blob.bin"}}}}}.dump();
  server.client().Post("/api/sync/push", server.lock_header(), meta, "application/json");
  std::string body(static_cast<size_t>(state.range(0)) << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : body) c = static_cast<char>(rng());
  httplib::MultipartFormDataItems items = {{"file", body, "blob.bin", "application/octet-stream"}};
  for (auto _ : state) {
    auto up = server.client().Post("/api/sync/resource/upload/r1", server.lock_header(), items);
    auto down = server.client().Get("/api/sync/resource/download/r1");
    if (!up || up->status != 200 || !down || down->body.size() != body.size())
      throw std::runtime_error("transfer failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()) * 2);
}
BENCHMARK(BM_UploadDownload)->Arg(8)->Arg(40)->Unit(benchmark::kMillisecond);

// A fetch whose body is a list of small objects filling range(0) MiB (50 is the body
// limit): reading the body must take time in proportion to its size.
void BM_FetchWithLargeBody(benchmark::State& state) {
  Server server;
  const std::size_t limit = static_cast<std::size_t>(state.range(0)) << 20;
  std::string body = R"({"from_version":0,"to_version":0,"pad":[{})";
  while (body.size() + 5 <= limit) body += ",{}";
  body += "]}";
  for (auto _ : state) {
    auto fetch = server.client().Post("/api/sync/fetch", body, "application/json");
    if (!fetch || fetch->status != 200) throw std::runtime_error("fetch failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
  state.SetComplexityN(static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_FetchWithLargeBody)->Arg(1)->Arg(10)->Arg(50)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
