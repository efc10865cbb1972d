// Attachment files over HTTP: streamed uploads with their digest check and refusals, and
// downloads with the digest header, against the real server on a loopback port.
#include "sync/file_transfer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "config.h"
#include "storage/database.h"
#include "storage/models.h"
#include "support/app_server.h"
#include "support/log_probes.h"
#include "support/power_loss_files.h"
#include "support/sync_client.h"
#include "support/temp_dir.h"
#include "sync/push_lock.h"
#include "sync/resources.h"
#include "web/files.h"

namespace {

namespace fs = std::filesystem;
using app::storage::Row;
using app::storage::UnitOfWork;
using nlohmann::json;
using testsupport::logged_containing;
using testsupport::sha256_hex;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Bytes that also hold line breaks and dashes, so that a multipart parser is tested too.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
  for (std::size_t i = 0; i + 8 < n; i += 4099) out.replace(i, 8, "\r\n--\r\n--");
  return out;
}

struct Part {
  std::string name;
  std::optional<std::string> filename;  // set: a file part
  std::string data;
};

const std::string kBoundary = "qsBoundary7MA4YWxkTrZu0gW";
const std::string kMultipart = "multipart/form-data; boundary=" + kBoundary;

std::string part_head(const Part& p) {
  std::string b = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
  if (p.filename) b += "; filename=\"" + *p.filename + "\"\r\nContent-Type: application/octet-stream";
  return b + "\r\n\r\n";
}

std::string multipart_body(const std::vector<Part>& parts) {
  std::string b;
  for (const auto& p : parts) b += part_head(p) + p.data + "\r\n";
  return b + "--" + kBoundary + "--\r\n";
}

Part file_part(std::string data, std::string filename = "upload.bin") {
  return Part{"file", std::move(filename), std::move(data)};
}
Part sha_part(std::string value) { return Part{"sha256", std::nullopt, std::move(value)}; }

class FileTransfer : public ::testing::Test {
 protected:
  // The push lock lives as long as the process; each test takes it afresh.
  void SetUp() override {
    app::sync::_reset_push_lock_for_tests();
    auto res = client->Post("/api/sync/lock/acquire", R"({"client_id": "test"})", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    token = json::parse(res->body)["token"].get<std::string>();
  }
  // A test that put its own file operations in takes them out, however it ends.
  void TearDown() override { app::sync::set_upload_file_system(nullptr); }

  // Applies resource records as a push would, and commits them.
  json seed(const std::vector<json>& items) {
    UnitOfWork uow;
    json results = json::object();
    for (const auto& item : items) app::sync::_push_resource(uow, results, item);
    uow.commit();
    return results;
  }
  void set(const std::string& id, const json& changes) {
    UnitOfWork uow;
    Row r = changes;
    r["id"] = id;
    app::storage::update(uow, app::storage::Resource, r);
    uow.commit();
  }
  Row row(const std::string& id) {
    UnitOfWork uow;
    auto r = app::storage::get(uow, app::storage::Resource, id);
    return r ? *r : Row();
  }
  std::vector<std::string> actions(const std::string& id) {
    UnitOfWork uow;
    std::vector<std::string> out;
    for (auto& r : uow.query("SELECT action FROM change_logs WHERE item_id = ? ORDER BY version", {id}))
      out.push_back(r["action"]);
    return out;
  }

  httplib::Result upload(const std::string& id, const std::vector<Part>& parts,
                         std::optional<std::string> with_token = std::nullopt) {
    httplib::Headers headers = {{"X-Push-Lock-Token", with_token.value_or(token)}};
    return client->Post(("/api/sync/resource/upload/" + id).c_str(), headers, multipart_body(parts),
                        kMultipart.c_str());
  }
  httplib::Result download(const std::string& id) {
    return client->Get(("/api/sync/resource/download/" + id).c_str());
  }

  fs::path uploads() const { return server.base() / "uploads"; }
  // Every regular file under the base folder.
  std::vector<fs::path> files_under_base() const {
    std::vector<fs::path> out;
    for (auto& e : fs::recursive_directory_iterator(server.base()))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> out;
    for (auto& p : files_under_base())
      if (p.string().ends_with(".uploading")) out.push_back(p);
    return out;
  }

  testsupport::AppServer server;
  std::unique_ptr<httplib::Client> client = server.client();
  std::string token;
};

void expect_error(const httplib::Result& res, int status, const std::string& message) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, status) << res->body;
  // A body that is no JSON (the framework's bare 500) compares unequal.
  EXPECT_EQ(json::parse(res->body, nullptr, false), json({{"status", "error"}, {"message", message}}));
}

TEST_F(FileTransfer, LargeUploadIsCheckedAgainstItsDigest) {
  seed({{{"id", "r1"}, {"filename", "big.bin"}, {"file_path", "docs/big.bin"}, {"file_size", 1}}});
  const std::string content = random_bytes(2621440, 1);
  auto res = upload("r1", {sha_part("  " + upper(sha256_hex(content)) + " \t"), file_part(content)});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body),
            json({{"status", "success"}, {"message", "File uploaded successfully."}, {"version", 2}}));
  EXPECT_EQ(sha256_hex(testsupport::read_file(uploads() / "docs" / "big.bin")), sha256_hex(content));
  Row stored = row("r1");
  EXPECT_EQ(stored["file_size"], 2621440);  // the real size, whatever the push said
  EXPECT_EQ(stored["binary_ready"], true);
  EXPECT_EQ(stored["version"], 2);
  EXPECT_EQ(actions("r1"), (std::vector<std::string>{"create", "update"}));
  EXPECT_TRUE(logged_containing(0, "附件物理文件保存成功: " + (uploads() / "docs" / "big.bin").string()));
  EXPECT_TRUE(logged_containing(0, "资源 r1 文件体已就绪，新版本 2"));

  // A wrong digest: refused, the temporary file gone, the earlier file and row untouched.
  const std::string other = random_bytes(2621440, 2);
  const std::string wrong = sha256_hex("something else");
  res = upload("r1", {file_part(other), sha_part(wrong)});
  expect_error(res, 400, "file integrity check failed");
  EXPECT_EQ(sha256_hex(testsupport::read_file(uploads() / "docs" / "big.bin")), sha256_hex(content));
  EXPECT_EQ(row("r1"), stored);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(logged_containing(
      0, "[Upload API] 完整性校验失败: docs/big.bin 期望 " + wrong + " 实际 " + sha256_hex(other)));
}

// Files are hashed and written in blocks: sizes at and around a block's edge, and several
// blocks, are stored whole and checked against their digest.
TEST_F(FileTransfer, UploadsAroundBlockEdgesAreStoredWhole) {
  seed({{{"id", "r1"}, {"filename", "b.bin"}}});
  constexpr std::size_t kBlock = app::sync::UPLOAD_BLOCK_BYTES;
  for (std::size_t size : {kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + 5}) {
    SCOPED_TRACE(size);
    const std::string content = random_bytes(size, static_cast<unsigned>(size));
    auto res = upload("r1", {file_part(content), sha_part(sha256_hex(content))});
    EXPECT_TRUE(res);
    if (!res) continue;
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(testsupport::read_file(uploads() / "b.bin"), content);
    EXPECT_EQ(row("r1")["file_size"], size);
    // One byte changed: the digest no longer matches.
    std::string changed = content;
    changed[size - 1] = static_cast<char>(changed[size - 1] ^ 1);
    expect_error(upload("r1", {file_part(changed), sha_part(sha256_hex(content))}), 400,
                 "file integrity check failed");
  }
  EXPECT_EQ(testsupport::read_file(uploads() / "b.bin").size(), 3 * kBlock + 5);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FileTransfer, EachUploadIsANewVersionAndTheRealSize) {
  seed({{{"id", "r1"}, {"filename", "a.txt"}, {"file_size", 999}}});
  const std::int64_t created_updated_at = row("r1")["updated_at"];
  auto first = upload("r1", {file_part("hello")});  // no digest: stored unchecked
  auto second = upload("r1", {file_part("hello, again"), sha_part("")});
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->status, 200) << first->body;
  ASSERT_EQ(second->status, 200) << second->body;
  EXPECT_EQ(json::parse(first->body)["version"], 2);
  EXPECT_EQ(json::parse(second->body)["version"], 3);
  EXPECT_EQ(actions("r1"), (std::vector<std::string>{"create", "update", "update"}));
  Row r = row("r1");
  EXPECT_EQ(r["version"], 3);
  EXPECT_EQ(r["file_size"], 12);
  EXPECT_GE(r["updated_at"].get<std::int64_t>(), created_updated_at);
  EXPECT_EQ(testsupport::read_file(uploads() / "a.txt"), "hello, again");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FileTransfer, ADeletedResourceAcceptsItsFileAndStaysDeleted) {
  seed({{{"id", "r1"}, {"filename", "a.txt"}}});
  seed({{{"id", "r1"}, {"is_deleted", true}}});
  auto res = upload("r1", {file_part("late body")});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  Row r = row("r1");
  EXPECT_EQ(r["is_deleted"], true);
  EXPECT_EQ(r["binary_ready"], true);
  EXPECT_EQ(r["version"], 3);
  EXPECT_EQ(actions("r1"), (std::vector<std::string>{"create", "delete", "update"}));
}

TEST_F(FileTransfer, UploadRefusalsComeInTheirOrder) {
  seed({{{"id", "r1"}, {"filename", "a.txt"}}, {{"id", "t1"}, {"is_deleted", true}}});
  struct Case {
    const char* what;
    std::string id;
    std::optional<std::string> token;  // nullopt: the test's valid token
    std::vector<Part> parts;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no file part", "r1", std::nullopt, {sha_part("abc")}, 400, "No file part"},
      {"a plain field named file",
       "r1",
       std::nullopt,
       {Part{"file", std::nullopt, "x"}},
       400,
       "No file part"},
      {"an empty file name", "r1", std::nullopt, {file_part("x", "")}, 400, "No selected file"},
      {"unknown id, even without a file part",
       "nope",
       std::nullopt,
       {sha_part("abc")},
       404,
       "Resource metadata not found. Push metadata first."},
      {"unknown id",
       "nope",
       std::nullopt,
       {file_part("x")},
       404,
       "Resource metadata not found. Push metadata first."},
      {"a tombstone without path", "t1", std::nullopt, {file_part("x")}, 400, "Illegal resource path"},
      {"a tombstone without path and without a file part", "t1", std::nullopt, {}, 400, "No file part"},
      {"a tombstone without path and an empty file name",
       "t1",
       std::nullopt,
       {file_part("x", "")},
       400,
       "No selected file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(upload(c.id, c.parts, c.token), c.status, c.message);
  }
  EXPECT_TRUE(logged_containing(0, "上传被拒: 未找到匹配的资源元数据 ID nope"));
  EXPECT_TRUE(logged_containing(0, "[Upload API] 拒绝越界的资源路径: '' (资源 t1)"));

  // A body that is no multipart form carries no file part.
  auto res =
      client->Post("/api/sync/resource/upload/r1", {{"X-Push-Lock-Token", token}}, "{}", "application/json");
  expect_error(res, 400, "No file part");

  // Without a valid token: 409 before anything else, the body unread.
  for (const std::optional<std::string>& bad :
       {std::optional<std::string>(""), std::optional<std::string>("0f")}) {
    for (const std::string id : {"r1", "nope"}) {
      res = upload(id, {file_part("x")}, bad);
      EXPECT_TRUE(res);
      if (!res) continue;
      EXPECT_EQ(res->status, 409);
      EXPECT_EQ(json::parse(res->body),
                json({{"status", "error"},
                      {"code", "lock_required"},
                      {"message", "Push lock missing or expired; acquire lock first."}}));
    }
  }
  res = client->Post("/api/sync/resource/upload/nope", multipart_body({}), kMultipart.c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  EXPECT_TRUE(logged_containing(0, "[Upload API] 拒绝无有效锁的上传（来自 127.0.0.1）"));

  EXPECT_FALSE(fs::exists(uploads() / "a.txt"));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(row("r1")["binary_ready"], false);
  EXPECT_EQ(actions("r1"), (std::vector<std::string>{"create"}));
}

// Client paths of every hostile kind end up as files inside the upload folder, and a
// stored path that would lead out (written by hand) is refused without writing anything.
TEST_F(FileTransfer, NoUploadWritesOutsideTheUploadFolder) {
  const std::vector<std::string> hostile = {
      "../../outside1.txt",
      "..\\..\\outside2.txt",
      "/tmp/outside3.txt",
      "C:\\outside4.txt",
      "D:/x/../../outside5.txt",
      "\\\\host\\share\\o6",
      "a/\x01../\x7f../o7",
      "..\u3000/..\u00a0/o8",
      "C:",
      "..",
      "./.",
  };
  std::vector<json> items;
  for (std::size_t i = 0; i < hostile.size(); ++i)
    items.push_back(
        {{"id", "h" + std::to_string(i)}, {"filename", "f" + std::to_string(i)}, {"file_path", hostile[i]}});
  seed(items);
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    const std::string id = "h" + std::to_string(i);
    SCOPED_TRACE(id);
    auto res = upload(id, {file_part("body " + id)});
    EXPECT_TRUE(res);
    if (!res) continue;
    EXPECT_EQ(res->status, 200) << res->body;
    auto down = download(id);
    EXPECT_TRUE(down);
    if (!down) continue;
    EXPECT_EQ(down->body, "body " + id);
  }
  // Stored paths that lead out, as only a hand-edited database could hold them.
  seed({{{"id", "e1"}, {"filename", "e"}},
        {{"id", "e2"}, {"filename", "e"}},
        {{"id", "e3"}, {"filename", "e"}}});
  set("e1", {{"file_path", "../evil1.txt"}});
  set("e2", {{"file_path", "../it's.txt"}});
  set("e3", {{"file_path", "/tmp/evil3.txt"}});
  for (const std::string id : {"e1", "e2", "e3"})
    expect_error(upload(id, {file_part("evil")}), 400, "Illegal resource path");
  EXPECT_TRUE(logged_containing(0, "[Upload API] 拒绝越界的资源路径: '../evil1.txt' (资源 e1)"));
  EXPECT_TRUE(logged_containing(0, "[Upload API] 拒绝越界的资源路径: \"../it's.txt\" (资源 e2)"));
  EXPECT_FALSE(fs::exists("/tmp/evil3.txt"));
  EXPECT_FALSE(fs::exists("/tmp/outside3.txt"));

  const auto base = fs::weakly_canonical(server.base());
  for (const auto& p : files_under_base()) {
    auto rel = fs::weakly_canonical(p).lexically_relative(base);
    const std::string top = rel.begin()->string();
    EXPECT_TRUE(top == "uploads" || top == "instance") << p;
  }
  EXPECT_TRUE(leftovers().empty());
}

// Paths that would clash on disk (a file where another resource needs a folder, a name the
// start-up sweep takes for an unfinished upload) are made distinct at push, so every file
// is stored, survives the next start's sweep, and comes back.
TEST_F(FileTransfer, ResourcesWhosePathsClashOnDiskAllKeepTheirFiles) {
  const std::vector<std::pair<std::string, std::string>> resources = {
      {"ru", "keep.uploading"}, {"fa", "a"}, {"fb", "a/inner.txt"}, {"fc", "b/inner.txt"}, {"fd", "b"}};
  for (const auto& [id, path] : resources) seed({{{"id", id}, {"filename", "f"}, {"file_path", path}}});
  for (const auto& [id, path] : resources) {
    auto res = upload(id, {file_part("body of " + id)});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << id << ": " << res->body;
  }
  app::sync::cleanup_stale_uploads(server.app());  // what the next start does first
  for (const auto& [id, path] : resources) {
    auto res = download(id);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << id;
    EXPECT_EQ(res->body, "body of " + id);
  }
}

// A resource that moves leaves its old file behind, where no row holds it. Such a leftover
// in the way of a later resource's file (a file where one of its folders must be, or a
// folder where the file goes, at any depth) is cleared when that file arrives, also for a
// row stored with its path before the leftover was met. A file that a row holds, a deleted
// resource's too, blocks the way with a clear answer and stays.
TEST_F(FileTransfer, WhatAMovedResourceLeftBehindNeverBlocksAnUpload) {
  using Paths = std::vector<std::pair<std::string, std::string>>;  // (resource id, file path)
  struct Case {
    const char* what;
    Paths uploaded;                    // pushed and given their files first, in order
    Paths moved;                       // then pushed with these paths
    std::vector<std::string> deleted;  // then deleted by a push
    std::string id, path;              // the resource whose upload is tried, pushed with this path
    bool stored_by_hand;               // its row given the path directly (no push made it distinct)
    int status;
  };
  const std::vector<Case> cases = {
      {"a file where a folder is needed",
       {{"a", "docs"}},
       {{"a", "win/d.txt"}},
       {},
       "b",
       "docs/b.txt",
       false,
       200},
      {"a folder where the file goes",
       {{"a", "top/inner.txt"}},
       {{"a", "x.txt"}},
       {},
       "b",
       "top",
       false,
       200},
      {"a file several folders up",
       {{"a", "p/q/r"}},
       {{"a", "x.txt"}},
       {},
       "b",
       "p/q/r/s/t/b.txt",
       false,
       200},
      {"a tree of folders where the file goes",
       {{"a", "top/x/y/z.txt"}, {"c", "top/x/w.txt"}, {"d", "top/v.txt"}},
       {{"a", "x.txt"}, {"c", "y.txt"}, {"d", "z.txt"}},
       {},
       "b",
       "top",
       false,
       200},
      {"the resource's own old file in the folder it moves to",
       {{"b", "top/b.txt"}},
       {{"b", "top"}},
       {},
       "b",
       "top",
       false,
       200},
      {"a row stored with the path before the leftover was met",
       {{"a", "docs"}},
       {{"a", "win/d.txt"}},
       {},
       "b",
       "docs/b.txt",
       true,
       200},
      {"a live resource's file where a folder is needed",
       {{"c", "docs"}},
       {},
       {},
       "b",
       "docs/b.txt",
       true,
       409},
      {"a live resource's file in the folder where the file goes",
       {{"c", "top/x/inner.txt"}},
       {},
       {},
       "b",
       "top",
       true,
       409},
      {"a deleted resource's file where a folder is needed", {{"t", "t"}}, {}, {"t"}, "b", "t/x", true, 409},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // Each case in a folder of its own, with ids of its own.
    const std::string k = "k" + std::to_string(i);
    auto id = [&](const std::string& name) { return k + name; };
    auto path = [&](const std::string& p) { return k + "/" + p; };
    auto push_path = [&](const std::string& name, const std::string& p) {
      const Row r = row(id(name));
      seed({{{"id", id(name)},
             {"version", r.empty() ? json(0) : r["version"]},
             {"filename", "f"},
             {"file_path", path(p)}}});
    };

    for (const auto& [name, p] : c.uploaded) {
      push_path(name, p);
      auto res = upload(id(name), {file_part("body of " + name)});
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200) << res->body;
    }
    for (const auto& [name, p] : c.moved) push_path(name, p);
    for (const auto& name : c.deleted) seed({{{"id", id(name)}, {"is_deleted", true}}});
    if (c.stored_by_hand) {
      push_path(c.id, "elsewhere.bin");
      set(id(c.id), {{"file_path", path(c.path)}});
    } else {
      push_path(c.id, c.path);
    }
    ASSERT_EQ(row(id(c.id))["file_path"], path(c.path));

    auto res = upload(id(c.id), {file_part("new body of " + c.id)});
    if (c.status == 200) {
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200) << res->body;
      auto down = download(id(c.id));
      ASSERT_TRUE(down);
      EXPECT_EQ(down->body, "new body of " + c.id);
    } else {
      expect_error(res, 409,
                   "Resource path is blocked by another resource's file; push it with another path.");
      EXPECT_EQ(row(id(c.id))["binary_ready"], false);
    }
    // Every file a row still holds serves as before; a deleted resource's once an update
    // brings it back.
    for (const auto& [name, p] : c.uploaded) {
      const std::string held = name;
      if (held == c.id ||
          std::any_of(c.moved.begin(), c.moved.end(), [&](auto& m) { return m.first == held; }))
        continue;
      if (std::find(c.deleted.begin(), c.deleted.end(), name) != c.deleted.end()) push_path(name, p);
      EXPECT_EQ(row(id(name))["binary_ready"], true) << name;
      auto down = download(id(name));
      ASSERT_TRUE(down);
      EXPECT_EQ(down->body, "body of " + name);
    }
  }
  EXPECT_TRUE(leftovers().empty());
}

// Clearing the way follows no link: a leftover folder that holds a link to a folder outside
// goes without what the link leads to, and a leftover reached through a link (whose path no
// row names as such) stays and blocks the way.
TEST_F(FileTransfer, ClearingTheWayFollowsNoLink) {
  const fs::path outside = server.base() / "outside";
  testsupport::write_file(outside / "keep.txt", "outside");
  seed({{{"id", "a"}, {"filename", "f"}, {"file_path", "top/inner.txt"}}});
  ASSERT_EQ(upload("a", {file_part("old")})->status, 200);
  seed({{{"id", "a"}, {"version", row("a")["version"]}, {"filename", "f"}, {"file_path", "moved.txt"}}});
  fs::create_directory_symlink(outside, uploads() / "top" / "out");
  seed({{{"id", "b"}, {"filename", "f"}, {"file_path", "top"}}});
  auto res = upload("b", {file_part("b")});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(download("b")->body, "b");
  EXPECT_EQ(testsupport::read_file(outside / "keep.txt"), "outside");

  testsupport::write_file(uploads() / "real" / "docs", "left behind");
  fs::create_directory_symlink(uploads() / "real", uploads() / "alias");
  seed({{{"id", "c"}, {"filename", "f"}, {"file_path", "alias/docs/c.txt"}}});
  expect_error(upload("c", {file_part("c")}), 409,
               "Resource path is blocked by another resource's file; push it with another path.");
  EXPECT_EQ(testsupport::read_file(uploads() / "real" / "docs"), "left behind");
  EXPECT_TRUE(leftovers().empty());
}

// Links inside the upload folder lead no upload out of it, and a link at the file's own
// place is replaced on upload and never sent on download.
TEST_F(FileTransfer, LinksInsideTheUploadFolderAreNotFollowed) {
  const fs::path outside = server.base() / "outside";
  testsupport::write_file(outside / "secret.txt", "secret");
  fs::create_directory_symlink(outside, uploads() / "link");
  fs::create_symlink(outside / "secret.txt", uploads() / "last.txt");
  seed({{{"id", "v1"}, {"filename", "v"}, {"file_path", "link/victim.txt"}},
        {{"id", "v2"}, {"filename", "v"}, {"file_path", "link/deeper/victim.txt"}},
        {{"id", "v3"}, {"filename", "v"}, {"file_path", "last.txt"}}});

  for (const std::string id : {"v1", "v2"}) expect_error(upload(id, {file_part("evil")}), 400, "Illegal resource path");
  EXPECT_FALSE(fs::exists(outside / "victim.txt"));
  EXPECT_FALSE(fs::exists(outside / "deeper"));

  set("v3", {{"binary_ready", true}});
  auto res = download("v3");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body.find("secret"), std::string::npos);
  res = upload("v3", {file_part("mine")});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_FALSE(fs::is_symlink(uploads() / "last.txt"));
  EXPECT_EQ(testsupport::read_file(outside / "secret.txt"), "secret");
  EXPECT_EQ(download("v3")->body, "mine");
}

// A stored upload is durable: the folder that holds it is synced after the rename, and
// every folder made on the way is synced in its parent.
TEST_F(FileTransfer, AStoredUploadIsSyncedIntoItsFolders) {
  testsupport::PowerLossFiles files;
  app::sync::set_upload_file_system(&files);
  seed({{{"id", "d1"}, {"filename", "d"}, {"file_path", "new/deeper/d.bin"}}});
  auto res = upload("d1", {file_part("durable")});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  std::vector<fs::path> synced;
  for (const auto& folder : files.synced_folders()) synced.push_back(fs::weakly_canonical(folder));
  const auto root = fs::weakly_canonical(uploads());
  EXPECT_EQ(synced, (std::vector<fs::path>{root, root / "new", root / "new" / "deeper"}));
}

// Uploads survive a power loss at any moment: the power goes before each file operation
// of an upload in turn (making its folders, the temporary file, each block, the syncs, the
// rename) and once after its answer; after each loss and the next start's sweep, every
// resource marked ready has its file with the bytes of the upload that made it ready.
TEST_F(FileTransfer, EveryReadyResourceKeepsItsFileWhereverThePowerGoes) {
  testsupport::PowerLossFiles files;
  app::sync::set_upload_file_system(&files);
  std::map<std::pair<std::string, std::int64_t>, std::string> body_of;  // (resource, version) -> bytes

  auto expect_ready_files_whole = [&] {
    UnitOfWork uow;
    for (auto& r : uow.query("SELECT id, file_path, version FROM resources WHERE binary_ready = 1", {})) {
      const std::string id = r["id"];
      SCOPED_TRACE(id);
      const auto body = body_of.find({id, r["version"].get<std::int64_t>()});
      const auto path = app::sync::_resolve_upload_path(r["file_path"].get<std::string>());
      EXPECT_NE(body, body_of.end());
      EXPECT_TRUE(path && fs::is_regular_file(*path));
      if (body == body_of.end() || !path || !fs::is_regular_file(*path)) continue;
      EXPECT_EQ(sha256_hex(testsupport::read_file(*path)), sha256_hex(body->second));
    }
    EXPECT_TRUE(leftovers().empty());
  };
  // Uploads `body`, the power cut at file operation `cut` when given; then the power goes
  // and the server starts again. True when the upload was answered as stored.
  auto upload_then_lose_power = [&](const std::string& id, const std::string& body,
                                    std::optional<std::size_t> cut) {
    if (cut) files.cut_power_at(*cut);
    auto res = upload(id, {file_part(body)});
    EXPECT_TRUE(res);
    if (!res) return false;
    EXPECT_EQ(res->status, files.power_cut() ? 500 : 200) << res->body;
    if (res->status == 200) body_of[{id, json::parse(res->body)["version"].get<std::int64_t>()}] = body;
    files.lose_power();
    app::sync::cleanup_stale_uploads(server.app());
    expect_ready_files_whole();
    return res->status == 200;
  };

  const std::string first = random_bytes(3 * app::sync::UPLOAD_BLOCK_BYTES - 10, 11);
  const std::string second = random_bytes(2 * app::sync::UPLOAD_BLOCK_BYTES + 10, 12);
  bool fresh_done = false, replace_done = false;
  for (std::size_t cut = 0; !(fresh_done && replace_done) && cut < 100; ++cut) {
    SCOPED_TRACE("power cut at operation " + std::to_string(cut));
    // The first file of a resource, in folders that do not exist yet.
    const std::string fresh = "f" + std::to_string(cut);
    seed({{{"id", fresh}, {"filename", "a.bin"}, {"file_path", fresh + "/deeper/a.bin"}}});
    fresh_done = upload_then_lose_power(fresh, first, cut);
    // A file that replaces the one a resource already has.
    const std::string replaced = "r" + std::to_string(cut);
    seed({{{"id", replaced}, {"filename", "a.bin"}, {"file_path", replaced + "/a.bin"}}});
    EXPECT_TRUE(upload_then_lose_power(replaced, first, std::nullopt));
    replace_done = upload_then_lose_power(replaced, second, cut);
    if (HasFailure()) break;  // a lost file stays lost: the first step that loses one says it all
  }
  EXPECT_TRUE(fresh_done && replace_done);
}

// While uploads replace a file, every download's digest header matches the bytes it sent.
TEST_F(FileTransfer, DownloadDigestMatchesItsBodyWhileUploadsReplaceTheFile) {
  seed({{{"id", "r1"}, {"filename", "race.bin"}}});
  const std::vector<std::string> bodies = {random_bytes(1 << 20, 7), random_bytes(1 << 19, 8)};
  ASSERT_EQ(upload("r1", {file_part(bodies[0])})->status, 200);
  std::atomic<bool> stop{false};
  std::thread uploader([&] {
    auto other = server.client();
    for (int i = 0; i < 40 && !stop; ++i) {
      other->Post("/api/sync/resource/upload/r1", {{"X-Push-Lock-Token", token}},
                  multipart_body({file_part(bodies[i % 2])}), kMultipart.c_str());
    }
  });
  for (int i = 0; i < 40; ++i) {
    auto res = download("r1");
    EXPECT_TRUE(res && res->status == 200) << "download " << i;
    if (res && res->status == 200) {
      EXPECT_EQ(res->get_header_value("X-Content-SHA256"), sha256_hex(res->body)) << "download " << i;
    }
  }
  stop = true;
  uploader.join();
}

TEST_F(FileTransfer, DownloadSendsTheFileWithItsDigest) {
  seed({{{"id", "r1"},
         {"filename", "photo 1.png"},
         {"file_path", "p/photo.png"},
         {"mime_type", "image/png"}}});
  const std::string content = random_bytes(300000, 3);
  auto up = upload("r1", {file_part(content)});
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200) << up->body;

  auto res = download("r1");  // no lock needed
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(sha256_hex(res->body), sha256_hex(content));  // digests keep failures readable
  EXPECT_EQ(res->get_header_value("X-Content-SHA256"), sha256_hex(content));
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"photo 1.png\"");
  EXPECT_TRUE(logged_containing(0, "推送文件流: p/photo.png"));
}

TEST_F(FileTransfer, DownloadRefusalsComeInTheirOrder) {
  seed({{{"id", "ready"}, {"filename", "a.txt"}},
        {{"id", "gone"}, {"filename", "g.txt"}},
        {{"id", "waiting"}, {"filename", "w.txt"}},
        {{"id", "bad"}, {"filename", "b.txt"}},
        {{"id", "missing"}, {"filename", "m.txt"}}});
  for (const std::string id : {"ready", "gone", "missing"}) {
    auto res = upload(id, {file_part("data of " + id)});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }
  seed({{{"id", "gone"}, {"is_deleted", true}}});
  set("bad", {{"file_path", "../b.txt"}});  // refused even though it is not ready
  fs::remove(uploads() / "m.txt");

  expect_error(download("nope"), 404, "Resource not found");
  expect_error(download("gone"), 404, "Resource not found");  // its file is still on disk
  EXPECT_TRUE(fs::exists(uploads() / "g.txt"));
  expect_error(download("bad"), 400, "Illegal resource path");
  expect_error(download("waiting"), 404, "Resource binary not ready yet");
  auto res = download("missing");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_FALSE(res->has_header("X-Content-SHA256"));
  EXPECT_FALSE(res->body.find("\"status\"") != std::string::npos);  // the framework's own answer

  EXPECT_TRUE(logged_containing(0, "下载失败: 资源 nope 找不到或已软删除"));
  EXPECT_TRUE(logged_containing(0, "[Download API] 拒绝越界的资源路径: '../b.txt' (资源 bad)"));
  EXPECT_TRUE(logged_containing(0, "下载失败: 资源 waiting 的文件体尚未上传完成"));
  EXPECT_EQ(download("ready")->body, "data of ready");
}

// An upload in progress holds no database lock: a push goes through while the body is
// still arriving. The body goes to a temporary file of its own beside the target, which a
// broken-off upload removes, as does an upload whose resource a push moved meanwhile.
TEST_F(FileTransfer, AnUploadInProgressBlocksNoPushAndLeavesNothingWhenItFails) {
  seed({{{"id", "r1"}, {"filename", "slow.bin"}, {"file_path", "s/slow.bin"}}});
  const std::string content = random_bytes(200000, 4);

  // Sends the head of the body, pushes `during` while the rest is held back, then sends the
  // rest or breaks off.
  auto run = [&](bool finish, const json& during, const std::string& body) {
    const std::string head = part_head(file_part("")) + body.substr(0, 100000);
    const std::string tail = body.substr(100000) + "\r\n--" + kBoundary + "--\r\n";
    std::promise<void> go;
    auto released = go.get_future().share();
    auto uploader = server.client();
    auto result = std::async(std::launch::async, [&, released] {
      return uploader->Post(
          "/api/sync/resource/upload/r1", {{"X-Push-Lock-Token", token}}, head.size() + tail.size(),
          [&, released](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
            released.wait();
            if (!finish) return false;
            return sink.write(tail.data() + (offset - head.size()), tail.size() - (offset - head.size()));
          },
          kMultipart.c_str());
    });
    // Wait until the server has begun the temporary file.
    std::vector<fs::path> temp;
    for (int i = 0; i < 1000 && temp.empty(); ++i) {
      temp = leftovers();
      if (temp.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(temp.size(), 1u);
    if (!temp.empty()) {
      EXPECT_EQ(temp[0].parent_path(), uploads() / "s");
      EXPECT_TRUE(
          std::regex_match(temp[0].filename().string(), std::regex(R"(slow\.bin\.[0-9a-f]{16}\.uploading)")))
          << temp[0];
    }
    // The database is free for a push meanwhile.
    seed({during});
    go.set_value();
    return result.get();
  };

  run(false, {{"id", "other1"}, {"filename", "x"}}, content);  // the client breaks off mid-body
  for (int i = 0; i < 1000 && !leftovers().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(fs::exists(uploads() / "s" / "slow.bin"));
  EXPECT_EQ(row("r1")["binary_ready"], false);

  auto res = run(true, {{"id", "other2"}, {"filename", "x"}}, content);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(sha256_hex(testsupport::read_file(uploads() / "s" / "slow.bin")), sha256_hex(content));
  EXPECT_EQ(row("r1")["binary_ready"], true);
  EXPECT_TRUE(leftovers().empty());

  // Moved by a push while its body arrived: the body belongs to the old path and is dropped,
  // with an answer the client can read.
  const json moved = {
      {"id", "r1"}, {"version", row("r1")["version"]}, {"filename", "slow.bin"}, {"file_path", "s/new.bin"}};
  res = run(true, moved, random_bytes(200000, 5));
  expect_error(res, 409, "Resource was moved during the upload; upload it again.");
  EXPECT_EQ(sha256_hex(testsupport::read_file(uploads() / "s" / "slow.bin")), sha256_hex(content));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(fs::exists(uploads() / "s" / "new.bin"));
  EXPECT_EQ(row("r1")["file_path"], "s/new.bin");
  EXPECT_EQ(row("r1")["binary_ready"], false);
  EXPECT_EQ(actions("r1"), (std::vector<std::string>{"create", "update", "update"}));
}

}  // namespace
