// Several clients at once against the real server: writers take turns under the push lock
// (updates of the same records, note-tag binds and unbinds, uploads) while readers pull and
// download. Nothing may be lost, doubled or torn.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/app_server.h"
#include "support/db_file.h"
#include "support/sync_client.h"
#include "sync/push_lock.h"

namespace {

using nlohmann::json;
using testsupport::SyncClient;

constexpr int kWriters = 3;
constexpr int kReaders = 2;
// The last check expects one resource per writer per round, so with 3 writers and 10 rounds there
// must be 30 stored resources.
constexpr int kRounds = 10;
const std::vector<std::string> kNotes = {"n0", "n1", "n2", "n3"};
const std::vector<std::string> kTags = {"t0", "t1", "t2"};
const char* const kKinds[] = {"folders", "tags", "notes", "resources", "note_tags"};

// The seed `writer * 1000 + round` (writer 2, round 3 gives 2003) makes every upload's bytes
// distinct and repeatable, with a length from 20,000 to 119,999 bytes.
std::string attachment(int writer, int round) {
  std::mt19937 rng(static_cast<unsigned>(writer * 1000 + round));
  std::string out(20'000 + rng() % 100'000, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

// Note-tag rows carry no id, so their key joins the note and tag ids, as in "n1|t2". Writers use
// this same form for their link keys in `known`.
std::string key_of(const std::string& kind, const json& row) {
  if (kind == "note_tags") return row["note_id"].get<std::string>() + "|" + row["tag_id"].get<std::string>();
  return row["id"].get<std::string>();
}

// A client's copy of the store, built only from deltas and fetches.
struct Replica {
  // A later row under the same kind and key replaces the earlier one, so the map holds each item's
  // latest fetched state.
  std::map<std::string, std::map<std::string, json>> rows;  // kind -> key -> row
  // Starting at 0 makes the first pull ask for every change.
  std::int64_t last_version = 0;

  // `at` throws if a fetch lacks any of the five kinds, so a partial answer fails the test instead
  // of leaving the replica silently short.
  void apply(const json& fetched) {
    for (const char* kind : kKinds)
      for (const auto& row : fetched.at(kind)) rows[kind][key_of(kind, row)] = row;
  }
};

}  // namespace

TEST(Concurrency, WritersAndReadersLeaveEveryVersionAndRowConsistent) {
  // The push lock outlives each test, so it is reset here so that no token left by another test
  // blocks the seed or the writers.
  app::sync::_reset_push_lock_for_tests();
  testsupport::AppServer server;
  const int port = server.port();

  {
    // One push creates folder f, the notes and the tags, so every later note and link refers to an
    // item that already exists.
    SyncClient seed(port);
    auto token = seed.acquire("seed");
    ASSERT_TRUE(token);
    json notes = json::array(), tags = json::array();
    for (const auto& id : kNotes) notes.push_back({{"id", id}, {"title", id}, {"folder_id", "f"}});
    for (const auto& id : kTags) tags.push_back({{"id", id}, {"name", id}});
    ASSERT_EQ(
        seed.push(*token, {{"folders", {{{"id", "f"}, {"title", "f"}}}}, {"notes", notes}, {"tags", tags}})
            .status,
        200);
    seed.release(*token);
  }

  std::mutex oks_mutex;
  std::vector<std::pair<std::string, std::int64_t>> oks;  // every "ok" key and version; guarded by oks_mutex
  std::atomic<int> failures{0};
  std::atomic<bool> writers_done{false};

  auto writer = [&](int w) {
    SyncClient client(port);
    std::mt19937 rng(static_cast<unsigned>(w));
    // `operator[]` gives 0 for an unseen key. Every result, rejected or not, updates it, so the
    // next round is sent against the version the server last reported.
    std::map<std::string, std::int64_t> known;  // the version this client last saw per key
    std::vector<std::pair<std::string, std::int64_t>> mine;
    for (int round = 0; round < kRounds; ++round) {
      auto token = client.acquire_waiting("writer" + std::to_string(w));
      if (!token) {
        ++failures;
        return;
      }
      json notes = json::array(), links = json::array();
      for (const auto& id : kNotes)
        notes.push_back({{"id", id},
                         {"title", "w" + std::to_string(w) + " r" + std::to_string(round)},
                         {"folder_id", "f"},
                         {"version", known[id]}});
      // Two links per round with a random note, tag and action. The second is skipped when its key
      // equals the first.
      for (int i = 0; i < 2; ++i) {
        const std::string note = kNotes[rng() % kNotes.size()], tag = kTags[rng() % kTags.size()];
        // `links[0]` always exists here because the first pass never skips.
        if (i == 1 && note + "|" + tag == links[0]["note_id"].get<std::string>() + "|" +
                                              links[0]["tag_id"].get<std::string>())
          continue;  // one item per key, so every result stands for its item
        links.push_back({{"note_id", note},
                         {"tag_id", tag},
                         {"action", rng() % 2 ? "bind" : "unbind"},
                         {"version", known[note + "|" + tag]}});
      }
      // Writer 1 in round 4 uses "r1_4", so resource ids never repeat across writers or rounds.
      const std::string resource = "r" + std::to_string(w) + "_" + std::to_string(round);
      json resources = {{{"id", resource},
                         {"filename", resource + ".bin"},
                         {"file_path", "w" + std::to_string(w) + "/" + resource + ".bin"}}};
      auto pushed = client.push(*token, {{"notes", notes}, {"note_tags", links}, {"resources", resources}});
      if (pushed.status != 200) {
        ++failures;
        ADD_FAILURE() << pushed.status << " " << pushed.body;
        return;
      }
      // Results are keyed by item key, so a note's key is its id and a link's key is "note|tag".
      for (const auto& [key, result] : pushed.json["results"].items()) {
        known[key] = result["version"].get<std::int64_t>();
        if (result["status"] == "ok") mine.emplace_back(key, result["version"].get<std::int64_t>());
      }
      auto uploaded = client.upload(*token, resource, attachment(w, round));
      if (uploaded.status != 200) {
        ++failures;
        ADD_FAILURE() << uploaded.status << " " << uploaded.body;
        return;
      }
      // An upload also gets a change-log version of its own under the resource id.
      mine.emplace_back(resource, uploaded.json["version"].get<std::int64_t>());
      client.release(*token);
    }
    // Only writers that finish all rounds add their results. A writer that returns early
    // contributes nothing.
    std::lock_guard lock(oks_mutex);
    oks.insert(oks.end(), mine.begin(), mine.end());
  };

  std::vector<Replica> replicas(kReaders);
  std::atomic<int> downloads{0};
  auto reader = [&](int r) {
    SyncClient client(port);
    Replica& replica = replicas[r];
    auto pull = [&] {
      auto delta = client.delta(replica.last_version);
      if (delta.status != 200) return false;
      // The fetch below is bounded by the version this same delta reported, and `last_version`
      // moves to exactly that value, so consecutive pulls cover adjoining ranges.
      const std::int64_t current = delta.json["current_server_version"];
      for (const auto& change : delta.json["changes"])
        if (change["version"].get<std::int64_t>() <= replica.last_version) return false;
      auto fetched = client.fetch(replica.last_version, current);
      if (fetched.status != 200) return false;
      replica.apply(fetched.json);
      replica.last_version = current;
      for (const auto& res : fetched.json["resources"]) {
        auto file = client.download(res["id"]);
        // Each downloaded body must hash to the digest sent in its header.
        if (file.status != 200 || file.header("X-Content-SHA256") != testsupport::sha256_hex(file.body))
          return false;
        ++downloads;
      }
      return true;
    };
    // A bounded number of pulls while the writers run, then one that sees their end.
    for (int i = 0; i < 200 && !writers_done; ++i)
      if (!pull()) ++failures;
    if (!pull()) ++failures;
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) threads.emplace_back(writer, w);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) readers.emplace_back(reader, r);
  for (auto& t : threads) t.join();
  // This is set only after every writer has joined, so a reader that sees it true then pulls after
  // all writes.
  writers_done = true;
  for (auto& t : readers) t.join();
  ASSERT_EQ(failures, 0);
  EXPECT_GT(downloads, 0);

  // Versions run from 1 without gap or duplicate.
  testsupport::DbFile db(server.db_path());
  auto versions = db.rows("SELECT version FROM change_logs ORDER BY version");
  ASSERT_FALSE(versions.empty());
  // The versions must count up from 1 with no gaps or repeats: three log rows must read 1, 2 and
  // 3.
  for (std::size_t i = 0; i < versions.size(); ++i) ASSERT_EQ(versions[i]["version"], i + 1) << i;

  // Every "ok" answer is stored under its version.
  std::set<std::int64_t> seen;
  for (const auto& [key, version] : oks) {
    SCOPED_TRACE(key + " @ " + std::to_string(version));
    // No two "ok" answers may share a version, and each version's log row must name the key that
    // was answered.
    EXPECT_TRUE(seen.insert(version).second);
    EXPECT_EQ(db.rows("SELECT item_id FROM change_logs WHERE version = ?", {version}).at(0)["item_id"], key);
  }

  // A client that applied every delta and fetch holds the server's rows.
  SyncClient client(port);
  const std::int64_t top = client.delta(0).json["current_server_version"];
  Replica whole;
  // A single fetch over the whole range builds the reference that each reader's step-by-step
  // replica must equal, kind by kind.
  whole.apply(client.fetch(0, top).json);
  for (int r = 0; r < kReaders; ++r) {
    SCOPED_TRACE("reader " + std::to_string(r));
    EXPECT_EQ(replicas[r].last_version, top);
    for (const char* kind : kKinds) EXPECT_EQ(replicas[r].rows[kind], whole.rows[kind]) << kind;
  }
  EXPECT_EQ(whole.rows["resources"].size(), static_cast<std::size_t>(kWriters * kRounds));
}
