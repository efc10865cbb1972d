#include "file_transfer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>

#include "config.h"
#include "file_handle.h"
#include "storage/changelog.h"
#include "storage/database.h"
#include "storage/entity_json.h"
#include "storage/models.h"
#include "sync/push_lock.h"
#include "sync/resources.h"
#include "sync/values.h"
#include "text.h"
#include "web/application.h"
#include "web/files.h"
#include "web/json.h"

namespace app::sync {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using web::Response;

std::string random_hex() {
  std::random_device rd;
  std::uint64_t v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  return text::hex(v, 16);
}

// The file an upload is written to before it replaces the target: unique per request and
// ending UPLOADING_SUFFIX so that the start-up sweep removes what a crash leaves behind. It
// is removed when this object goes away unless it was moved onto the target. Bytes are
// gathered into blocks, and each block is hashed and written in one call.
class TempUpload {
 public:
  TempUpload(web::FileSystem& files, const fs::path& target) : files_(files), path_(target) {
    path_ += "." + random_hex();
    path_ += UPLOADING_SUFFIX;
  }
  ~TempUpload() {
    file_.close();
    if (!moved_) {
      std::error_code ignored;
      files_.remove(path_, ignored);
    }
  }
  TempUpload(const TempUpload&) = delete;
  TempUpload& operator=(const TempUpload&) = delete;

  // Creates the target's folders (durably) and the new empty file.
  void open() {
    web::create_folders(files_, path_.parent_path());
    file_ = files_.create_file(path_);
    block_ = std::make_unique<char[]>(UPLOAD_BLOCK_BYTES);
  }

  void write(const char* data, std::size_t size) {
    while (size > 0) {
      const std::size_t n = std::min(size, UPLOAD_BLOCK_BYTES - used_);
      std::memcpy(block_.get() + used_, data, n);
      used_ += n;
      data += n;
      size -= n;
      if (used_ == UPLOAD_BLOCK_BYTES) write_block();
    }
  }

  // Writes what is left; the lower-case hex SHA-256 of every byte written.
  std::string finish_writing() {
    write_block();
    block_.reset();
    return sha_.hex();
  }

  // Flushes the bytes to the disk before the file may replace the target, so that a row
  // marked ready never points at a file that a power loss left empty.
  void sync() {
    files_.sync_file(file_);
    file_.close();
  }

  // Replaces the target in one step, and makes the new entry durable before the row may
  // say the file is there.
  void move_to(const fs::path& target) {
    files_.rename(path_, target);
    moved_ = true;
    files_.sync_folder(target.parent_path());
  }

 private:
  void write_block() {
    sha_.update(block_.get(), used_);
    files_.write(file_, block_.get(), used_);
    written_ += used_;
    used_ = 0;
    // Starts the disk writes while the rest of the body arrives, so that the sync at the
    // end finds little left to do.
    if (written_ - writeback_from_ >= kWritebackBytes) {
      files_.start_writeback(file_, writeback_from_, written_ - writeback_from_);
      writeback_from_ = written_;
    }
  }

  static constexpr std::uint64_t kWritebackBytes = 4 * 1024 * 1024;

  web::FileSystem& files_;
  fs::path path_;
  FileHandle file_;
  bool moved_ = false;
  std::unique_ptr<char[]> block_;
  std::size_t used_ = 0;  // bytes in block_
  std::uint64_t written_ = 0, writeback_from_ = 0;
  storage::Sha256 sha_;
};

std::atomic<web::FileSystem*> g_upload_files{nullptr};

web::FileSystem& upload_files() {
  web::FileSystem* files = g_upload_files.load();
  return files ? *files : web::real_file_system();
}

// Logs a stored path that leads nowhere safe, and gives the refusal.
Response refuse_path(logging::Logger& log, std::string_view api, std::string_view stored_path,
                     std::string_view resource_id) {
  const std::string quoted = text::quoted_literal(text::cap_for_log(stored_path));
  log.error(std::string(api) + " 拒绝越界的资源路径: " + quoted + " (资源 " + text::cap_for_log(resource_id) +
            ")");
  return Response::error(400, "Illegal resource path");
}

std::string text_of(const json& value) { return value.is_null() ? "" : value_text(value); }

// What stands in the way of a file at a stored path: a file (or a link that leads to no
// folder) where one of its folders must be, or a folder where the file itself goes. A
// resource that moved leaves its old file behind, and no row holds it any more.
struct Obstacle {
  std::string relative;  // the obstacle's own relative path
  fs::path where;
  bool folder;     // a folder at the file's own place
  bool past_link;  // reached through a link to a folder: no row's path names it as such
};

// The first obstacle on the way from the upload folder to `relative`, looked at without
// following the obstacle itself. Nothing when the way is free; an entry that cannot be
// looked at is left to fail where it is used.
std::optional<Obstacle> find_obstacle(const fs::path& root, const std::string& relative) {
  bool past_link = false;
  for (auto slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
    const std::string prefix = relative.substr(0, slash);
    const fs::path where = root / prefix;
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(where, ec).type();
    if (ec || type == fs::file_type::not_found) return std::nullopt;  // the upload makes it
    if (type == fs::file_type::directory) continue;
    if (type == fs::file_type::symlink && fs::is_directory(where, ec)) {
      past_link = true;  // it leads inside the upload folder (the path was resolved)
      continue;
    }
    return Obstacle{prefix, where, false, past_link};
  }
  std::error_code ec;
  if (fs::symlink_status(root / relative, ec).type() == fs::file_type::directory)
    return Obstacle{relative, root / relative, true, past_link};
  return std::nullopt;
}

enum class Way { Clear, Blocked };

// Clears the way to the file at `relative`, the stored path of resource `rid`: an obstacle
// that no other row holds (as its file, or, for a folder, as a folder of its file) is
// removed, links in it not followed; one that a row may hold blocks the way and stays, as
// does one reached through a link or named like an upload under way. Runs inside `uow`'s
// write transaction, under which pushes change rows and uploads move files into place, so
// that no row can come to hold an obstacle between the test and the removal.
Way clear_the_way(storage::UnitOfWork& uow, const json& rid, const std::string& relative,
                  logging::Logger& log) {
  const fs::path root(Config.UPLOAD_FOLDER);
  while (auto in_the_way = find_obstacle(root, relative)) {
    const Obstacle& o = *in_the_way;
    if (o.past_link || o.relative.ends_with(UPLOADING_SUFFIX) || _path_held(uow, rid, o.relative, o.folder)) {
      log.warning("[Upload API] 资源 " + text::cap_for_log(value_text(rid)) +
                  " 的路径被其他资源的文件挡住: " + text::cap_for_log(o.relative));
      return Way::Blocked;
    }
    std::error_code ec;
    fs::remove_all(o.where, ec);
    if (ec) throw fs::filesystem_error("cannot remove what stands in the way of an upload", o.where, ec);
    log.info("[Upload API] 已清除挡路的残留" + std::string(o.folder ? "文件夹: " : "文件: ") +
             text::cap_for_log(o.relative));
  }
  return Way::Clear;
}

Response refuse_blocked() {
  return Response::error(409,
                         "Resource path is blocked by another resource's file; push it with another path.");
}

Response refuse_moved(logging::Logger& log, std::string_view resource_id) {
  log.warning("[Upload API] 资源 " + text::cap_for_log(resource_id) + " 在上传期间被移动，文件体已丢弃");
  return Response::error(409, "Resource was moved during the upload; upload it again.");
}

}  // namespace

void set_upload_file_system(web::FileSystem* files) { g_upload_files.store(files); }

web::Response upload_resource(web::Request& request) {
  auto& log = request.app().logger();
  const std::string resource_id = request.path_param("resource_id");
  log.info("=== [Upload API] 接收附件实体上传, 资源ID: " + text::cap_for_log(resource_id) + " ===");
  if (auto refused = _check_push_lock(request, "[Upload API] 拒绝无有效锁的上传")) return *refused;
  // The holder of the push lock keeps every other pusher waiting: its work comes first.
  storage::PoolPrecedence first;

  // Only the stored path is needed while the body arrives; the connection goes back to
  // the pool before that, and no transaction stays open across the transfer.
  std::string stored_path;
  {
    storage::UnitOfWork uow;
    auto row = storage::get(uow, storage::Resource, resource_id);
    if (!row) {
      log.warning("上传被拒: 未找到匹配的资源元数据 ID " + text::cap_for_log(resource_id));
      return Response::error(404, "Resource metadata not found. Push metadata first.");
    }
    stored_path = text_of((*row)["file_path"]);
  }
  const std::optional<fs::path> target = _resolve_upload_path(stored_path);

  // Stream the body: the first "file" part (a part with a file name) goes to the temporary
  // file, the first plain "sha256" field is kept (capped), everything else is discarded.
  // Nothing is written when the path is refused or the file name is empty.
  bool file_seen = false, file_named = false, sha_seen = false, sha_overflow = false, moved = false;
  Way way = Way::Clear;
  enum class Sink { None, File, Sha } sink = Sink::None;
  std::string sha_field;
  std::optional<TempUpload> temp;
  std::exception_ptr failure;
  auto on_part = [&](const web::PartHeader& part) {
    sink = Sink::None;
    try {
      if (part.name == "file" && part.has_filename && !file_seen) {
        file_seen = true;
        file_named = !part.filename.empty();
        // What a moved resource left in the way is cleared before the file's folders are
        // made; only then is the database asked.
        if (target && file_named && find_obstacle(fs::path(Config.UPLOAD_FOLDER), stored_path)) {
          storage::UnitOfWork uow;
          uow.begin_write();
          auto row = storage::get(uow, storage::Resource, resource_id);
          moved = !row || text_of((*row)["file_path"]) != stored_path;
          if (!moved) way = clear_the_way(uow, (*row)["id"], stored_path, log);
        }
        if (target && file_named && !moved && way == Way::Clear) {
          temp.emplace(upload_files(), *target);
          temp->open();
          sink = Sink::File;
        }
      } else if (part.name == "sha256" && !part.has_filename && !sha_seen) {
        sha_seen = true;
        sink = Sink::Sha;
      }
      return true;
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
  };
  auto on_data = [&](const char* data, std::size_t size) {
    try {
      if (sink == Sink::File) {
        temp->write(data, size);
      } else if (sink == Sink::Sha) {
        std::size_t room = MAX_SHA256_FIELD_BYTES - sha_field.size();
        if (size > room) sha_overflow = true;
        sha_field.append(data, std::min(size, room));
      }
      return true;
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
  };
  try {
    request.read_multipart(on_part, on_data);
  } catch (const web::HttpError& e) {
    if (failure) std::rethrow_exception(failure);
    if (e.response.status != 400) throw;
    // A body that is no well-formed multipart form carries no file part.
    temp.reset();
    file_seen = false;
  }
  if (failure) std::rethrow_exception(failure);

  if (!file_seen) return Response::error(400, "No file part");
  if (!file_named) return Response::error(400, "No selected file");
  if (!target) return refuse_path(log, "[Upload API]", stored_path, resource_id);
  if (moved) return refuse_moved(log, resource_id);
  if (way == Way::Blocked) return refuse_blocked();
  const std::string actual = temp->finish_writing();

  const std::string expected = text::ascii_lower(std::string(text::trim(sha_field)));
  if (!expected.empty() && (sha_overflow || actual != expected)) {
    temp.reset();  // removes the file; a failure to remove is ignored
    log.error("[Upload API] 完整性校验失败: " + text::cap_for_log(stored_path) + " 期望 " +
              text::cap_for_log(expected) + " 实际 " + actual);
    return Response::error(400, "file integrity check failed");
  }
  temp->sync();

  // The write lock is taken only now, with the body on disk, for a rename and a few
  // statements, so that a slow upload never keeps a push waiting on the database. Holding
  // it across the rename keeps a push from moving the resource between check and rename.
  storage::UnitOfWork uow;
  uow.begin_write();
  auto row = storage::get(uow, storage::Resource, resource_id);
  // A push that moved the resource meanwhile left it waiting for a file at its new path;
  // this body belongs to the old one, which another resource may hold by now. The client
  // sends it again.
  if (!row || text_of((*row)["file_path"]) != stored_path) return refuse_moved(log, resource_id);
  if (clear_the_way(uow, (*row)["id"], stored_path, log) == Way::Blocked) return refuse_blocked();

  temp->move_to(*target);
  log.info("附件物理文件保存成功: " + text::cap_for_log(target->string()));

  storage::Row changes = {{"id", (*row)["id"]}};
  std::error_code size_error;
  const auto size = fs::file_size(*target, size_error);
  if (!size_error) changes["file_size"] = static_cast<std::int64_t>(size);
  changes["updated_at"] = storage::_now_epoch_ms();
  changes["binary_ready"] = true;
  const std::int64_t version =
      storage::_store_change(uow, storage::Resource, changes, false, resource_id, "resource", "update");
  uow.commit();

  log.info("资源 " + text::cap_for_log(resource_id) + " 文件体已就绪，新版本 " + std::to_string(version));
  return Response::json(
      200, {{"status", "success"}, {"message", "File uploaded successfully."}, {"version", version}});
}

void cleanup_stale_uploads(web::Application& app) {
  const fs::path root = upload_folder(app.config);

  std::size_t removed = 0;
  // An explicit stack: a deep tree must not exhaust the call stack.
  std::vector<fs::path> pending = {root};
  while (!pending.empty()) {
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // Folders that cannot be listed (or do not exist) are skipped without a word.
    for (; !ec && it != end; it.increment(ec)) {
      const auto& entry = *it;
      std::error_code type_ec;
      if (entry.is_directory(type_ec)) {
        // Links to folders are not followed: they could lead outside the upload folder.
        if (!entry.is_symlink(type_ec)) pending.push_back(entry.path());
        continue;
      }
      const std::string name = entry.path().filename().string();
      if (!name.ends_with(UPLOADING_SUFFIX)) continue;
      std::error_code rm_ec;
      if (fs::remove(entry.path(), rm_ec)) {
        ++removed;
      } else if (rm_ec) {
        app.logger().warning("[Cleanup] 删除残留临时文件失败 " + name + ": " + rm_ec.message());
      }
    }
  }
  if (removed > 0) {
    app.logger().info("[Cleanup] 已清理 " + std::to_string(removed) + " 个残留的 .uploading 临时文件");
  }
}

web::Response download_resource(web::Request& request) {
  auto& log = request.app().logger();
  const std::string resource_id = request.path_param("resource_id");
  log.info("=== [Download API] 客户端请求下载附件, 资源ID: " + text::cap_for_log(resource_id) + " ===");

  std::optional<storage::Row> row;
  {
    storage::UnitOfWork uow;
    row = storage::get(uow, storage::Resource, resource_id);
  }
  if (!row || web::truthy((*row)["is_deleted"])) {
    log.warning("下载失败: 资源 " + text::cap_for_log(resource_id) + " 找不到或已软删除");
    return Response::error(404, "Resource not found");
  }
  const std::string file_path = text_of((*row)["file_path"]);
  const std::optional<fs::path> target = _resolve_upload_path(file_path);
  if (!target) return refuse_path(log, "[Download API]", file_path, resource_id);
  if (!web::truthy((*row)["binary_ready"])) {
    log.warning("下载失败: 资源 " + text::cap_for_log(resource_id) + " 的文件体尚未上传完成");
    return Response::error(404, "Resource binary not ready yet");
  }
  log.info("推送文件流: " + text::cap_for_log(file_path));

  // The digest is taken from the very file that is sent, which an upload may replace at
  // any moment.
  Response response =
      web::send_file_attachment(fs::path(Config.UPLOAD_FOLDER), file_path, text_of((*row)["filename"]));
  if (!response.file) return response;
  try {
    response.header("X-Content-SHA256", storage::_sha256_open_file(response.file->fd()));
  } catch (const std::system_error&) {
    // An unreadable file goes out without its digest.
  }
  return response;
}

}  // namespace app::sync
