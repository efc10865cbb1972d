// The references of the performance cases: what the same work costs without HTTP, JSON
// trees or the server around it. Each command prints its elapsed seconds (and the answer's
// size) on stdout.
//   perf_reference push DB COUNT BATCH       COUNT new notes in one transaction
//   perf_reference fetch DB FROM TO OUT      the fetch answer's SELECTs written as its JSON text
//   perf_reference delta DB FROM OUT         the delta answer's SELECT written as its JSON text
//   perf_reference serve PORT SIZE           a bare server answering GET with SIZE fixed bytes
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "storage/entity_json.h"
#include "storage/models.h"
#include "web/server.h"
#include "web/task_queue.h"
#include "workload.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

class Db {
 public:
  // Opens read-write and creates the file when it is missing; a failed open throws, so every later
  // call on the object has a handle to work with.
  explicit Db(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &h_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open " + path);
    // The server's settings for every connection.
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    // busy_timeout makes a statement wait up to 5000 ms for a lock held by another connection
    // instead of failing at once with SQLITE_BUSY.
    exec("PRAGMA busy_timeout=5000");
  }
  // Copying is deleted so that exactly one object closes the handle.
  ~Db() { sqlite3_close_v2(h_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs the SQL with no row callback; on failure the SQLite message (or "?" when none is given)
  // is freed and thrown together with the SQL text.
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(h_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string message = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(sql + ": " + message);
    }
  }
  sqlite3* get() const { return h_; }

 private:
  sqlite3* h_ = nullptr;
};

// One prepared statement on a Db that must outlive it; push prepares each statement once and then
// binds, steps and resets it for every note.
class Stmt {
 public:
  Stmt(Db& db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &s_, nullptr) != SQLITE_OK)
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db.get()));
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  sqlite3_stmt* get() const { return s_; }
  // SQLITE_STATIC tells SQLite not to copy the bytes, so the viewed string must stay alive until
  // the step that uses it; push binds strings held in its notes vector and in logged_at, which
  // outlive the loop.
  void text(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  }
  void integer(int i, std::int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void null(int i) { sqlite3_bind_null(s_, i); }
  // Steps once; true for a row, false when done.
  bool step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(sqlite3_errmsg(db_.get()));
  }
  // Rewinds the statement and sets every parameter back to NULL, so a parameter left unbound for
  // the next row cannot carry over the previous row's value.
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

 private:
  Db& db_;
  sqlite3_stmt* s_ = nullptr;
};

// Creates each model's table from the model's own SQL and, where the model names a version index,
// an index on its "version" column; the index statement uses IF NOT EXISTS.
void create_schema(Db& db) {
  for (const auto* m : app::storage::all_models()) {
    db.exec(m->create_sql());
    if (!m->version_index.empty())
      db.exec("CREATE INDEX IF NOT EXISTS \"" + m->version_index + "\" ON \"" + m->table +
              "\" (\"version\")");
  }
}

// The 32-byte buffer holds the 19 characters of this format plus the terminator.
std::string now_local_datetime() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// What a push of new notes does in the database: per note the digest check, the look-up,
// the change-log entry and the row, all in one write transaction.
int push(const std::string& path, int count, int batch) {
  Db db(path);
  create_schema(db);
  std::vector<perf::NoteData> notes;
  notes.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) notes.push_back(perf::make_note(batch, i));

  // The clock starts after the notes and their digests are built, so statement preparation, the
  // checks and the transaction are timed, but the workload generation is not.
  const auto t0 = Clock::now();
  Stmt look_up(db,
               "SELECT \"id\", \"title\", \"title_pinyin\", \"content\", \"folder_id\", \"version\", "
               "\"is_deleted\", \"created_at\", \"updated_at\" FROM \"notes\" WHERE \"id\" = ?");
  Stmt log(db,
           "INSERT INTO \"change_logs\" (\"item_id\", \"item_type\", \"action\", \"created_at\") "
           "VALUES (?, 'note', 'create', ?)");
  Stmt insert(
      db,
      "INSERT INTO \"notes\" (\"id\", \"title\", \"title_pinyin\", \"content\", \"folder_id\", "
      "\"version\", \"is_deleted\", \"created_at\", \"updated_at\") VALUES (?, ?, '', ?, NULL, ?, 0, ?, ?)");
  // BEGIN IMMEDIATE takes the write lock up front, so all look-ups and inserts run inside one
  // write transaction and a competing writer is met here (after busy_timeout) rather than midway.
  db.exec("BEGIN IMMEDIATE");
  // One timestamp for every change-log entry of this push, and one millisecond count for both
  // created_at and updated_at of every note.
  const std::string logged_at = now_local_datetime();
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (const auto& n : notes) {
    // Any throw in this loop leaves the transaction uncommitted; ~Db then closes the connection
    // and SQLite rolls the open transaction back, so none of the batch stays.
    if (app::storage::_sha256_text(n.content) != n.content_hash) throw std::runtime_error("digest mismatch");
    look_up.text(1, n.id);
    if (look_up.step()) throw std::runtime_error("note exists: " + n.id);
    look_up.reset();
    log.text(1, n.id);
    log.text(2, logged_at);
    log.step();
    log.reset();
    // The rowid SQLite gave the change-log row just inserted becomes the note's version, which is
    // why the log row must be written before the note row.
    const std::int64_t version = sqlite3_last_insert_rowid(db.get());
    insert.text(1, n.id);
    insert.text(2, n.title);
    insert.text(3, n.content);
    insert.integer(4, version);
    insert.integer(5, now_ms);
    insert.integer(6, now_ms);
    insert.step();
    insert.reset();
  }
  db.exec("COMMIT");
  std::printf("%.6f\n", seconds_since(t0));
  return 0;
}

// A growing byte buffer written through a raw pointer: the answer is built with no
// per-character bounds checks or zero-filling.
class Buffer {
 public:
  // std::free pairs with the std::realloc that allocates the storage.
  ~Buffer() { std::free(data_); }
  // Room for n more bytes at end().
  char* room(std::size_t n) {
    // Capacity at least doubles: from 0, room(10) gives 10; then, with size 10, room(5) gives
    // max(20, 15) = 20. room never changes size_; the caller writes and then either calls commit
    // or adds the count itself, and a pointer from room is invalid after any later growth.
    if (size_ + n > capacity_) {
      capacity_ = std::max(capacity_ * 2, size_ + n);
      data_ = static_cast<char*>(std::realloc(data_, capacity_));
      if (!data_) throw std::bad_alloc();
    }
    return data_ + size_;
  }
  // end must point inside the space the last room call reserved; the size becomes the distance
  // from the start.
  void commit(char* end) { size_ = static_cast<std::size_t>(end - data_); }
  void append(std::string_view s) {
    char* p = room(s.size());
    std::memcpy(p, s.data(), s.size());
    size_ += s.size();
  }
  Buffer& operator+=(std::string_view s) {
    append(s);
    return *this;
  }
  Buffer& operator+=(char c) {
    *room(1) = c;
    ++size_;
    return *this;
  }
  // The view is valid only until the next call that may grow the buffer.
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
};

// JSON text as the server writes it: every character outside ASCII as a \u escape
// (surrogate pairs beyond the BMP), lower-case hex, invalid UTF-8 as U+FFFD.
void append_string(Buffer& buffer, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // At most 6 bytes of output per byte of input, and the quotes.
  char* out = buffer.room(s.size() * 6 + 2);
  auto u4 = [&out](std::uint32_t v) {
    out[0] = '\\';
    out[1] = 'u';
    out[2] = kHex[(v >> 12) & 15];
    out[3] = kHex[(v >> 8) & 15];
    out[4] = kHex[(v >> 4) & 15];
    out[5] = kHex[v & 15];
    out += 6;
  };
  *out++ = '"';
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      *out++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      char short_form = 0;
      switch (c) {
        case '"':
          short_form = '"';
          break;
        case '\\':
          short_form = '\\';
          break;
        case '\b':
          short_form = 'b';
          break;
        case '\f':
          short_form = 'f';
          break;
        case '\n':
          short_form = 'n';
          break;
        case '\r':
          short_form = 'r';
          break;
        case '\t':
          short_form = 't';
          break;
      }
      if (short_form) {
        *out++ = '\\';
        *out++ = short_form;
      } else {
        u4(c);
      }
      ++i;
      continue;
    }
    // The lead byte gives the length: 0xC0 to 0xDF two, 0xE0 to 0xEF three, 0xF0 and above four; a
    // stray continuation byte (0x80 to 0xBF) gives 0 and so U+FFFD.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    // Keeps the payload bits of the lead byte: 3 for four-byte, 4 for three-byte and 5 for
    // two-byte sequences.
    std::uint32_t cp = len == 4 ? c & 0x07 : len == 3 ? c & 0x0F : c & 0x1F;
    // A sequence cut off by the end of the string, or any following byte not of the form 10xxxxxx,
    // fails; then only the lead byte becomes U+FFFD and scanning resumes at the next byte, which
    // is judged on its own.
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!ok) {
      u4(0xFFFD);
      ++i;
      continue;
    }
    if (cp < 0x10000) {
      u4(cp);
    } else {
      cp -= 0x10000;
      u4(0xD800 + (cp >> 10));
      u4(0xDC00 + (cp & 0x3FF));
    }
    i += len;
  }
  *out++ = '"';
  // The size moves only to what was written; the unused part of the reservation stays spare
  // capacity.
  buffer.commit(out);
}

void append_int(Buffer& out, std::int64_t v) {
  // 24 bytes hold the longest int64, "-9223372036854775808" (20 characters); to_chars writes no
  // terminator, so the length comes from the returned pointer.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append({digits, static_cast<std::size_t>(end - digits)});
}

// Column i of the current row as the server answers it.
void append_column(Buffer& out, sqlite3_stmt* s, int i, bool flag) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER: {
      const std::int64_t v = sqlite3_column_int64(s, i);
      // flag marks a Boolean column: only 0 and 1 become false and true; any other integer stays a
      // number.
      if (flag && (v == 0 || v == 1))
        out += v ? "true" : "false";
      else
        append_int(out, v);
      break;
    }
    case SQLITE_FLOAT: {
      char text[32];
      // %.17g prints enough significant digits for the text to read back as the same double.
      std::snprintf(text, sizeof text, "%.17g", sqlite3_column_double(s, i));
      out += text;
      break;
    }
    case SQLITE_NULL:
      out += "null";
      break;
    // Text and blob values both land here and are written as JSON strings; the text is fetched
    // before the byte count, the order in which the count matches the text form.
    default:
      append_string(out, {reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                          static_cast<std::size_t>(sqlite3_column_bytes(s, i))});
  }
}

// The rows of one kind in (from, to] as a JSON list; members in name order, notes with
// the digest of their content.
void append_kind(Buffer& out, Db& db, const app::storage::Model& model, std::int64_t from, std::int64_t to,
                 const char* condition) {
  // Columns are selected in model order, so index c here is also the result column that
  // Member::column refers to.
  std::string sql = "SELECT ";
  for (std::size_t c = 0; c < model.columns.size(); ++c)
    sql += (c ? ", \"" : "\"") + model.columns[c].name + "\"";
  sql += " FROM \"" + model.table + "\" WHERE \"version\" > ? AND \"version\" <= ?";
  // The condition goes in parentheses so that an OR inside it, as in the resources call, stays
  // within the AND.
  if (*condition) sql += std::string(" AND (") + condition + ")";
  sql += " ORDER BY \"version\" ASC";

  struct Member {
    std::string key;  // "\"name\":"
    int column;       // -1: the content digest
    bool flag;
  };
  std::vector<Member> members;
  // Stays -1 when the model has no "content" column; only the Note model adds the digest member,
  // which reads the column at this index.
  int content = -1;
  for (std::size_t c = 0; c < model.columns.size(); ++c) {
    const auto& col = model.columns[c];
    members.push_back(
        {"\"" + col.name + "\":", static_cast<int>(c), col.type == app::storage::ColumnType::Boolean});
    if (col.name == "content") content = static_cast<int>(c);
  }
  if (&model == &app::storage::Note) members.push_back({"\"content_hash\":", -1, false});
  // Sorting the quoted keys gives name order: for "content" against "content_hash" the ninth
  // character is '"' (0x22) against '_' (0x5F), so content comes first.
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });

  Stmt select(db, sql);
  select.integer(1, from);
  select.integer(2, to);
  out += '[';
  bool first = true;
  while (select.step()) {
    out += first ? "{" : ",{";
    first = false;
    bool first_member = true;
    for (const auto& m : members) {
      if (!first_member) out += ',';
      first_member = false;
      out += m.key;
      if (m.column >= 0) {
        append_column(out, select.get(), m.column, m.flag);
      } else {
        // A NULL content gives a null pointer, which is passed on as nullopt rather than as an
        // empty text.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), content));
        out += '"';
        out += app::storage::_sha256_text(
            text ? std::optional<std::string_view>(std::string_view(
                       text, static_cast<std::size_t>(sqlite3_column_bytes(select.get(), content))))
                 : std::nullopt);
        out += '"';
      }
    }
    out += '}';
  }
  out += ']';
}

// elapsed is measured before this call, so writing the file is not timed; stdout gets the seconds
// and the answer's byte count.
void finish(const Buffer& answer, double elapsed, const std::string& out_path) {
  std::ofstream(out_path, std::ios::binary) << answer.view();
  std::printf("%.6f %zu\n", elapsed, answer.view().size());
}

// Top-level keys are written in name order, with "status" between resources and tags, as inside
// each row; every kind uses the same (from, to] range.
int fetch(const std::string& path, std::int64_t from, std::int64_t to, const std::string& out_path) {
  Db db(path);
  const auto t0 = Clock::now();
  Buffer out;
  out += "{\"folders\":";
  append_kind(out, db, app::storage::Folder, from, to, "");
  out += ",\"note_tags\":";
  append_kind(out, db, app::storage::NoteTag, from, to, "");
  out += ",\"notes\":";
  append_kind(out, db, app::storage::Note, from, to, "");
  out += ",\"resources\":";
  // Only resources whose binary is ready, or that are deleted, are part of the answer.
  append_kind(out, db, app::storage::Resource, from, to, "\"binary_ready\" = 1 OR \"is_deleted\" = 1");
  out += ",\"status\":\"success\",\"tags\":";
  append_kind(out, db, app::storage::Tag, from, to, "");
  out += '}';
  finish(out, seconds_since(t0), out_path);
  return 0;
}

int delta(const std::string& path, std::int64_t from, const std::string& out_path) {
  Db db(path);
  const auto t0 = Clock::now();
  Stmt select(
      db,
      "SELECT \"version\", \"item_id\", \"item_type\", \"action\" FROM \"change_logs\" WHERE \"version\" > ? "
      "ORDER BY \"version\" ASC");
  select.integer(1, from);
  Buffer out;
  out += "{\"changes\":[";
  bool first = true;
  while (select.step()) {
    out += first ? "{\"action\":" : ",{\"action\":";
    first = false;
    // Members in name order; the indices refer to the SELECT's column order: version 0, item_id 1,
    // item_type 2, action 3.
    append_column(out, select.get(), 3, false);
    out += ",\"item_id\":";
    append_column(out, select.get(), 1, false);
    out += ",\"item_type\":";
    append_column(out, select.get(), 2, false);
    out += ",\"version\":";
    append_column(out, select.get(), 0, false);
    out += '}';
  }
  // An aggregate always yields one row; on an empty table max() is NULL, which
  // sqlite3_column_int64 reads as 0.
  Stmt head(db, "SELECT max(\"version\") FROM \"change_logs\"");
  head.step();
  out += "],\"current_server_version\":";
  append_int(out, sqlite3_column_int64(head.get(), 0));
  out += ",\"status\":\"success\"}";
  finish(out, seconds_since(t0), out_path);
  return 0;
}

// The server's HTTP set-up (one thread per connection, no Nagle, long keep-alive) with a
// handler that does nothing but answer fixed bytes. Runs until SIGTERM or SIGINT.
int serve(int port, std::size_t size) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocked before any thread exists, so every thread the server starts inherits the mask; the
  // signals then stay pending for sigwait instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  httplib::Server http;
  http.new_task_queue = [] { return new app::web::ThreadPerConnection(app::web::MAX_CONNECTION_THREADS); };
  http.set_tcp_nodelay(true);
  http.set_keep_alive_max_count(1000);
  http.set_keep_alive_timeout(2);
  // Built once and captured by reference; it outlives the handler because serve returns only after
  // listening has ended.
  const std::string body(size, ' ');
  http.Get(".*", [&body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  // Binding before the stopper thread exists means a bind failure throws with no thread to join.
  if (!http.bind_to_port("127.0.0.1", port)) throw std::runtime_error("cannot bind");
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    http.stop();
  });
  // Returns once the stopper thread has called http.stop() after a signal; the join then always
  // finds that thread finished or finishing.
  http.listen_after_bind();
  stopper.join();
  return 0;
}

}  // namespace

// Exit status 2 means wrong arguments and 1 any thrown error, including a number that std::stoi,
// std::stoll or std::stoul cannot parse.
int main(int argc, char** argv) {
  try {
    const std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 4 && a[0] == "push") return push(a[1], std::stoi(a[2]), std::stoi(a[3]));
    if (a.size() == 5 && a[0] == "fetch") return fetch(a[1], std::stoll(a[2]), std::stoll(a[3]), a[4]);
    if (a.size() == 4 && a[0] == "delta") return delta(a[1], std::stoll(a[2]), a[3]);
    if (a.size() == 3 && a[0] == "serve") return serve(std::stoi(a[1]), std::stoul(a[2]));
    std::cerr << "usage: perf_reference push DB COUNT BATCH | fetch DB FROM TO OUT | delta DB FROM OUT | "
                 "serve PORT SIZE\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "perf_reference: " << e.what() << "\n";
    return 1;
  }
}
