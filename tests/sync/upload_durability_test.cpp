// Uploads survive a power loss at any moment: whatever the disk keeps of the file
// operations, every resource marked ready has its file with the bytes that made it ready.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "storage/database.h"
#include "support/app_server.h"
#include "support/power_loss_files.h"
#include "support/sync_client.h"
#include "support/temp_dir.h"
#include "sync/file_transfer.h"
#include "sync/push_lock.h"
#include "sync/resources.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

class UploadDurability : public ::testing::Test {
 protected:
  UploadDurability() { app::sync::set_upload_file_system(&files); }
  ~UploadDurability() override { app::sync::set_upload_file_system(nullptr); }

  void SetUp() override {
    app::sync::_reset_push_lock_for_tests();
    auto acquired = client.acquire("durability");
    ASSERT_TRUE(acquired);
    token = *acquired;
  }

  void seed(const std::string& id, const std::string& file_path) {
    app::storage::UnitOfWork uow;
    json results = json::object();
    app::sync::_push_resource(uow, results, {{"id", id}, {"filename", "a.bin"}, {"file_path", file_path}});
    uow.commit();
  }

  // Uploads `body`, cutting the power at file operation `cut` when given; then the power
  // goes, and the server starts again (its sweep of unfinished uploads). True when the
  // upload was answered as stored before the power went.
  bool upload_then_lose_power(const std::string& id, const std::string& body, std::optional<std::size_t> cut) {
    if (cut) files.cut_power_at(*cut);
    const auto answer = client.upload(token, id, body);
    EXPECT_EQ(answer.status, files.power_cut() ? 500 : 200) << answer.body;
    if (answer.status == 200) body_of[{id, answer.json["version"].get<std::int64_t>()}] = body;
    files.lose_power();
    app::sync::cleanup_stale_uploads(server.app());
    expect_ready_files_whole();
    return answer.status == 200;
  }

  void expect_ready_files_whole() {
    app::storage::UnitOfWork uow;
    for (auto& row : uow.query("SELECT id, file_path, version FROM resources WHERE binary_ready = 1", {})) {
      const std::string id = row["id"];
      SCOPED_TRACE(id);
      const auto body = body_of.find({id, row["version"].get<std::int64_t>()});
      EXPECT_NE(body, body_of.end());
      const auto path = app::sync::_resolve_upload_path(row["file_path"].get<std::string>());
      EXPECT_TRUE(path && fs::is_regular_file(*path));
      if (body == body_of.end() || !path || !fs::is_regular_file(*path)) continue;
      EXPECT_EQ(testsupport::sha256_hex(testsupport::read_file(*path)), testsupport::sha256_hex(body->second));
    }
    for (const auto& e : fs::recursive_directory_iterator(server.base() / "uploads"))
      EXPECT_FALSE(e.path().string().ends_with(app::sync::UPLOADING_SUFFIX)) << e.path();
  }

  testsupport::PowerLossFiles files;
  testsupport::AppServer server;
  testsupport::SyncClient client{server.port()};
  std::string token;
  std::map<std::pair<std::string, std::int64_t>, std::string> body_of;  // (resource, version) -> bytes
};

// The power goes before each file operation of an upload in turn (creating its folders,
// the temporary file, each block, the syncs, the rename), and once after its answer.
TEST_F(UploadDurability, EveryReadyResourceKeepsItsFileWhereverThePowerGoes) {
  const std::string first = random_bytes(3 * app::sync::UPLOAD_BLOCK_BYTES - 10, 1);
  const std::string second = random_bytes(2 * app::sync::UPLOAD_BLOCK_BYTES + 10, 2);
  bool fresh_done = false, replace_done = false;
  for (std::size_t cut = 0; !(fresh_done && replace_done) && cut < 100; ++cut) {
    SCOPED_TRACE("power cut at operation " + std::to_string(cut));
    // The first file of a resource, in folders that do not exist yet.
    const std::string fresh = "f" + std::to_string(cut);
    seed(fresh, fresh + "/deeper/a.bin");
    fresh_done = upload_then_lose_power(fresh, first, cut);
    // A file that replaces the one a resource already has.
    const std::string replaced = "r" + std::to_string(cut);
    seed(replaced, replaced + "/a.bin");
    EXPECT_TRUE(upload_then_lose_power(replaced, first, std::nullopt));
    replace_done = upload_then_lose_power(replaced, second, cut);
    if (HasFailure()) break;  // a lost file stays lost: the first step that loses one says it all
  }
  EXPECT_TRUE(fresh_done && replace_done);
}

}  // namespace
