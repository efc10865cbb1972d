// The program killed with SIGKILL in the middle of a large push and of an upload, at
// several moments, then started again: what it stored must still be whole and consistent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http.h"
#include "support/db_file.h"
#include "support/sync_client.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::DbFile;
using testsupport::SyncClient;

namespace {

// A copy of the program in a folder of its own (instance and uploads land beside it),
// started and killed at will; its output goes to a file shown when a check fails.
class Program {
 public:
  Program() {
    const char* program = std::getenv("QS_PROGRAM");
    if (!program) throw std::runtime_error("QS_PROGRAM not set");
    fs::copy_file(program, dir.path() / "QuillmereSync");
    fs::copy_file(fs::path(program).parent_path() / "libapp.so", dir.path() / "libapp.so");
  }
  ~Program() { kill_now(); }

  // Starts the program and waits until sync answers; false when it never does.
  bool start() {
    port_ = testsupport::free_port();
    const fs::path exe = dir.path() / "QuillmereSync";
    const std::string out = (dir.path() / "output.txt").string();
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      for (const char* name : {"QUILLMERE_PORT", "QUILLMERE_HOST", "QUILLMERE_DB", "QUILLMERE_UPLOAD"})
        unsetenv(name);
      const std::string port = std::to_string(port_);
      execl(exe.c_str(), exe.c_str(), "--no-gui", "-H", "127.0.0.1", "-p", port.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 300; ++i) {
      if (SyncClient(port_, 2).delta(1'000'000'000).status != 0) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int port() const { return port_; }
  fs::path db() const { return dir.path() / "instance" / "sync_server.db"; }
  fs::path uploads() const { return dir.path() / "uploads"; }
  std::string output() const { return testsupport::read_file(dir.path() / "output.txt"); }

  testsupport::TempDir dir{"qs-crash"};

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Attachment bytes that differ per round; line breaks and dashes test the form reader too.
std::string attachment(int round, std::size_t size) {
  std::mt19937 rng(static_cast<unsigned>(round) * 7919u);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
  for (std::size_t i = 0; i + 8 < size; i += 65537) out.replace(i, 8, "\r\n--\r\n--");
  return out;
}

std::string note_id(int round, int i) { return "n" + std::to_string(round) + "_" + std::to_string(i); }

// A push that adds `fresh` notes, binding each to a tag, and rewrites the notes of the
// last round that landed (the client version is far ahead, so each is accepted).
json big_push(int round, int fresh, const std::vector<int>& landed) {
  const std::string title = "round " + std::to_string(round);
  json notes = json::array(), links = json::array();
  if (!landed.empty())
    for (int i = 0; i < fresh; ++i)
      notes.push_back({{"id", note_id(landed.back(), i)},
                       {"title", title},
                       {"content", "edited"},
                       {"version", 1'000'000}});
  for (int i = 0; i < fresh; ++i) {
    notes.push_back({{"id", note_id(round, i)}, {"title", title}, {"content", std::string(600, 'x')}});
    links.push_back({{"note_id", note_id(round, i)}, {"tag_id", "t"}});
  }
  return {{"tags", {{{"id", "t"}, {"name", "tag"}, {"version", 1'000'000}}}},
          {"notes", notes},
          {"note_tags", links}};
}

}  // namespace

TEST(Crash, KilledDuringPushAndUploadLosesNothingWhole) {
  Program program;
  ASSERT_TRUE(program.start()) << program.output();

  constexpr int kFresh = 800;
  constexpr std::size_t kFileBytes = 4 * 1024 * 1024;
  // Round 0 runs unharmed and times the push and the upload; the later rounds kill the
  // program at these fractions of that time, so that the kills fall on every stage of
  // both however fast the machine is.
  const double kill_at[] = {0.0, 0.05, 0.2, 0.4, 0.6, 0.8, 0.9, 1.0, 1.2};
  std::chrono::steady_clock::duration whole_time{};
  std::map<std::string, std::string> uploaded;  // resource id -> digest of its body, when accepted
  std::vector<int> landed;                      // rounds whose push was stored whole

  for (int round = 0; round < static_cast<int>(std::size(kill_at)); ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", kill at " + std::to_string(kill_at[round]));
    const std::string resource = "r" + std::to_string(round);
    const std::string data = attachment(round, kFileBytes);
    {
      SyncClient client(program.port());
      auto token = client.acquire("crash");
      ASSERT_TRUE(token);
      // The resource's record first, so that its upload can run beside the big push.
      const json record = {
          {"id", resource}, {"filename", resource + ".bin"}, {"file_path", "files/" + resource + ".bin"}};
      auto meta = client.push(*token, {{"resources", json::array({record})}});
      ASSERT_EQ(meta.status, 200) << meta.body;

      std::thread pusher(
          [&, t = *token] { SyncClient(program.port()).push(t, big_push(round, kFresh, landed)); });
      std::thread uploader([&, t = *token] {
        auto a = SyncClient(program.port()).upload(t, resource, data);
        if (a.status == 200) uploaded[resource] = testsupport::sha256_hex(data);
      });
      const auto began = std::chrono::steady_clock::now();
      if (round == 0) {
        pusher.join();
        uploader.join();
        whole_time = std::chrono::steady_clock::now() - began;
        ASSERT_EQ(uploaded.size(), 1u);
      } else {
        std::this_thread::sleep_for(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(whole_time * kill_at[round]));
      }
      program.kill_now();
      for (auto* t : {&pusher, &uploader})
        if (t->joinable()) t->join();
    }
    ASSERT_TRUE(program.start()) << program.output();

    // The start-up check passed: sync is open, not refused with 500.
    SyncClient client(program.port());
    auto delta = client.delta(0);
    ASSERT_EQ(delta.status, 200) << delta.body;

    DbFile db(program.db());
    // The push is there whole or not at all.
    const auto stored =
        db.rows("SELECT count(*) AS n FROM notes WHERE title = ?", {"round " + std::to_string(round)})
            .at(0)["n"]
            .get<std::int64_t>();
    const std::int64_t whole = landed.empty() ? kFresh : 2 * kFresh;
    EXPECT_TRUE(stored == 0 || stored == whole) << stored << " of " << whole;
    const auto links = db.rows("SELECT count(*) AS n FROM note_tags WHERE note_id GLOB ?",
                               {"n" + std::to_string(round) + "_*"});
    EXPECT_EQ(links.at(0)["n"].get<std::int64_t>(), stored == 0 ? 0 : kFresh);
    if (stored == whole) landed.push_back(round);
    if (round == 0) {
      EXPECT_EQ(stored, whole);
    }

    // The change log runs from 1 without a gap, and each entity carries its newest entry.
    auto log = db.rows("SELECT count(*) AS n, min(version) AS lo, max(version) AS hi FROM change_logs").at(0);
    EXPECT_EQ(log["lo"], 1);
    EXPECT_EQ(log["n"], log["hi"]);
    EXPECT_EQ(log["hi"], delta.json["current_server_version"]);
    for (const auto& [table, type, key] : {std::tuple{"notes", "note", "id"},
                                           {"tags", "tag", "id"},
                                           {"resources", "resource", "id"},
                                           {"note_tags", "note_tag", "note_id || '|' || tag_id"}}) {
      SCOPED_TRACE(table);
      auto wrong = db.rows(std::string("SELECT count(*) AS n FROM ") + table + " e WHERE e.version IS NOT " +
                           "(SELECT max(version) FROM change_logs c WHERE c.item_type = '" + type +
                           "' AND c.item_id = e." + key + ")");
      EXPECT_EQ(wrong.at(0)["n"], 0);
    }

    // No unfinished upload survives the start, and a ready resource's file is whole.
    for (const auto& entry : fs::recursive_directory_iterator(program.uploads()))
      EXPECT_EQ(entry.path().string().find(".uploading"), std::string::npos) << entry.path();
    for (const auto& row : db.rows("SELECT id, file_path FROM resources WHERE binary_ready = 1")) {
      const std::string id = row["id"];
      SCOPED_TRACE(id);
      const fs::path file = program.uploads() / row["file_path"].get<std::string>();
      ASSERT_TRUE(fs::exists(file));
      const std::string digest = testsupport::sha256_hex(testsupport::read_file(file));
      EXPECT_EQ(digest, testsupport::sha256_hex(attachment(std::stoi(id.substr(1)), kFileBytes)));
      // An upload the server confirmed is ready after the crash.
      uploaded.erase(id);
    }
    EXPECT_TRUE(uploaded.empty()) << "confirmed upload not ready: " << uploaded.begin()->first;
    uploaded.clear();
  }
}
