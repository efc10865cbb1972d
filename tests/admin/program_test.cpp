// The program as a user starts it: command line, environment, printed lines, signals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/db_file.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// A socket listening on a loopback port, so that the program cannot bind that port.
struct BusyPort {
  BusyPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0)
      throw std::runtime_error("cannot hold a port");
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~BusyPort() { close(fd); }
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
};

// Copies the built program and its server library into folder (made when missing).
void install_into(const fs::path& folder) {
  const char* program = std::getenv("QS_PROGRAM");
  if (!program) throw std::runtime_error("QS_PROGRAM not set");
  fs::path built(program);
  fs::create_directories(folder);
  fs::copy_file(built, folder / "QuillmereSync");
  fs::copy_file(built.parent_path() / "libapp.so", folder / "libapp.so");
}

// An installed copy of the program in a folder of its own, so that its instance and
// uploads folders land there.
class Installed {
 public:
  Installed() { install_into(dir.path()); }
  fs::path exe() const { return dir.path() / "QuillmereSync"; }
  TempDir dir{"qs-prog"};
};

struct Run {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};

Run start(const fs::path& exe, const std::vector<std::string>& args,
          const std::map<std::string, std::optional<std::string>>& env = {}) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    for (const char* name : {"QUILLMERE_PORT", "QUILLMERE_HOST", "QUILLMERE_DB", "QUILLMERE_UPLOAD"}) unsetenv(name);
    for (const auto& [k, v] : env) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  return {pid, out[0], err[0]};
}

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

struct Finished {
  int status = -1;
  std::string out, err;
};

Finished wait_for(Run run) {
  Finished f;
  std::thread t([&] { f.err = drain(run.err_fd); });
  f.out = drain(run.out_fd);
  t.join();
  int st = 0;
  waitpid(run.pid, &st, 0);
  f.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return f;
}

// Reads stdout until the three start lines have come, or the process ends.
std::string read_start_lines(int fd) {
  std::string s;
  char c;
  int lines = 0;
  while (lines < 3 && read(fd, &c, 1) == 1) {
    s += c;
    if (c == '\n') ++lines;
  }
  return s;
}

// The server on port answers within about five seconds.
bool comes_up(int port) {
  for (int i = 0; i < 100; ++i) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(2);
    if (auto res = cli.Get("/api/system/sync_password"); res && res->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The exit status of a program that ends within the time given; nothing when it is still running.
std::optional<int> ends_within(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The program (not the test's own fork before it runs the program) has the file open: it is
// past the command line, in its start-up jobs.
bool has_open(pid_t pid, const fs::path& program, const fs::path& file) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  if (fs::read_symlink(proc + "/exe", ec) != fs::weakly_canonical(program)) return false;
  const fs::path wanted = fs::weakly_canonical(file);
  for (fs::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(it->path(), link_ec) == wanted) return true;
  }
  return false;
}

}  // namespace

TEST(Program, HelpAndRefusedCommandLines) {
  Installed inst;
  auto help = wait_for(start(inst.exe(), {"--help"}));
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Quillmere Sync Server"), std::string::npos);
  EXPECT_NE(help.out.find("Port to run the server on (default: 9900; env: QUILLMERE_PORT)"), std::string::npos);
  EXPECT_NE(help.out.find("Bind address (default: 0.0.0.0 = all interfaces; env: QUILLMERE_HOST)"),
            std::string::npos);
  EXPECT_NE(help.out.find("On Windows, force console mode without tray/GUI"), std::string::npos);

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-p", "abc"}, {"--bogus"}, {"--port"}, {"-p", "7000", "extra"}}) {
    auto refused = wait_for(start(inst.exe(), args));
    EXPECT_EQ(refused.status, 2) << args[0];
    EXPECT_TRUE(refused.out.empty()) << refused.out;
    EXPECT_FALSE(refused.err.empty());
  }
  // Nothing was started, so no database was made; the module set itself up when it was
  // loaded, before the command line was read.
  EXPECT_FALSE(fs::exists(inst.dir.path() / "instance" / "sync_server.db"));
  EXPECT_TRUE(fs::is_directory(inst.dir.path() / "uploads"));
  EXPECT_TRUE(fs::exists(inst.dir.path() / "instance" / "db_checks.log"));
}

// "-p" and QUILLMERE_PORT take a decimal integer with blanks around it and no range check:
// an impossible port fails when the listener is bound, after the start lines.
TEST(Program, PortIsADecimalIntegerCheckedOnlyByTheBind) {
  Installed inst;
  BusyPort blocker;
  const std::string busy = std::to_string(blocker.port);

  EXPECT_EQ(wait_for(start(inst.exe(), {"--no-gui", "-p", "0x4A3A"})).status, 2);
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env_port;
    std::string listening;  // the port as the start line shows it
  };
  const std::vector<Case> cases = {
      {{"-p", " " + busy + " "}, std::nullopt, busy},
      {{"-p", "99999999999"}, std::nullopt, "99999999999"},
      {{}, " -1", "-1"},
      {{}, "99999999999", "99999999999"},
      {{}, "\t" + busy + " ", busy},
      {{"-p", "99999999999999999999999"}, "1", "99999999999999999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listening);
    std::vector<std::string> args = {"--no-gui", "-H", "127.0.0.1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = start(inst.exe(), args, {{"QUILLMERE_PORT", c.env_port}});
    const std::string first = read_start_lines(run.out_fd);
    const std::string expected = "Sync server listening on 127.0.0.1:" + c.listening;
    EXPECT_EQ(first.substr(0, first.find('\n')), expected);
    if (first.rfind(expected, 0) != 0) kill(run.pid, SIGTERM);  // it serves elsewhere
    auto done = wait_for(run);
    EXPECT_EQ(done.status, 1) << done.err;
    EXPECT_NE(done.err.find("cannot bind"), std::string::npos) << done.err;
  }
}

TEST(Program, ServesPrintsItsLinesAndStopsCleanlyOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    Installed inst;
    int port = testsupport::free_port();
    // The command line wins over the environment; blanks around the host are trimmed.
    auto run = start(inst.exe(), {"--no-gui", "-p", std::to_string(port), "-H", " 127.0.0.1 "},
                     {{"QUILLMERE_PORT", "1"}});
    std::string lines = read_start_lines(run.out_fd);
    auto db = inst.dir.path() / "instance" / "sync_server.db";
    std::string expected = "Sync server listening on 127.0.0.1:" + std::to_string(port) + "\n" +
                           "Database: sqlite:///" + db.string() + "\n" + "Uploads : " +
                           (inst.dir.path() / "uploads").string() + "\n";
    EXPECT_EQ(lines, expected);
    ASSERT_TRUE(comes_up(port));
    kill(run.pid, sig);
    auto done = wait_for(run);
    EXPECT_EQ(done.status, 0) << done.err;
    auto wal = fs::path(db.string() + "-wal");
    EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
    EXPECT_TRUE(fs::exists(inst.dir.path() / "instance" / "db_checks.log"));
  }
}

TEST(Program, EnvironmentDefaults) {
  Installed inst;
  int port = testsupport::free_port();
  // A port with blanks around it is taken; a blank host means all interfaces.
  auto run = start(inst.exe(), {"--no-gui"}, {{"QUILLMERE_PORT", " " + std::to_string(port) + " "},
                                              {"QUILLMERE_HOST", "   "}});
  std::string lines = read_start_lines(run.out_fd);
  EXPECT_EQ(lines.substr(0, lines.find('\n')), "Sync server listening on 0.0.0.0:" + std::to_string(port));
  kill(run.pid, SIGTERM);
  EXPECT_EQ(wait_for(run).status, 0);
}

TEST(Program, FailuresEndNonZeroWithAReport) {
  Installed inst;
  // A port in use fails to bind.
  std::optional<BusyPort> blocker(std::in_place);
  auto busy = wait_for(start(inst.exe(), {"--no-gui", "-H", "127.0.0.1", "-p", std::to_string(blocker->port)}));
  blocker.reset();
  EXPECT_NE(busy.status, 0);
  EXPECT_NE(busy.err.find("QuillmereSync"), std::string::npos) << busy.err;

  // An upload folder that cannot be made ends the start before serving.
  testsupport::write_file(inst.dir.path() / "blocked", "a file in the way");
  auto blocked = wait_for(start(inst.exe(), {"--no-gui", "-p", std::to_string(testsupport::free_port())},
                                {{"QUILLMERE_UPLOAD", (inst.dir.path() / "blocked").string()}}));
  EXPECT_NE(blocked.status, 0);
  EXPECT_TRUE(blocked.out.empty());

  // A missing server library.
  fs::remove(inst.dir.path() / "libapp.so");
  auto missing = wait_for(start(inst.exe(), {"--no-gui"}));
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find("libapp.so"), std::string::npos) << missing.err;
}

// An upload folder that is, or holds, the program's folder, the instance folder or the
// database file is refused at start (links resolved), so that no client can upload over
// them; a folder of its own, or one inside the instance folder, is taken.
TEST(Program, RefusesAnUploadFolderThatHoldsTheServersOwnFiles) {
  TempDir root("qs-prog-up");
  const fs::path home = root.path() / "opt" / "qs";  // folders above the program are ours
  install_into(home);
  const fs::path instance = home / "instance";
  fs::create_directories(instance);
  fs::create_directories(root.path() / "data");
  fs::create_directory_symlink(instance, root.path() / "link");
  const std::string elsewhere_db = "sqlite:///" + (root.path() / "data" / "store.db").string();

  struct Case {
    const char* name;
    fs::path upload;
    std::optional<std::string> db;
    std::string clash;  // what the refusal names; empty: the start goes on
  };
  const std::vector<Case> cases = {
      {"the instance folder", instance, std::nullopt, "is the instance folder " + instance.string()},
      {"the program's folder", home, std::nullopt, "is the program's folder " + home.string()},
      {"a folder above the program's", root.path() / "opt", std::nullopt,
       "holds the program's folder " + home.string()},
      {"the folder of the QUILLMERE_DB file", root.path() / "data", elsewhere_db,
       "holds the database file " + (root.path() / "data" / "store.db").string()},
      {"a link to the instance folder", root.path() / "link", std::nullopt,
       "is the instance folder " + instance.string()},
      {"a missing folder whose path leads above the program's", root.path() / "opt" / "missing" / "..",
       std::nullopt, "holds the program's folder " + home.string()},
      {"a folder of its own, not made yet", root.path() / "files" / "new", elsewhere_db, ""},
      {"a folder beside the database's whose name begins alike", root.path() / "data2", elsewhere_db, ""},
      {"a folder inside the instance folder", instance / "attachments", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(instance / "sync_server.db");
    const int port = testsupport::free_port();
    auto run = start(home / "QuillmereSync", {"--no-gui", "-H", "127.0.0.1", "-p", std::to_string(port)},
                     {{"QUILLMERE_UPLOAD", c.upload.string()}, {"QUILLMERE_DB", c.db}});
    const std::string lines = read_start_lines(run.out_fd);
    const bool served = !lines.empty() && comes_up(port);
    if (!lines.empty()) kill(run.pid, SIGTERM);
    auto done = wait_for(run);
    if (c.clash.empty()) {
      EXPECT_TRUE(served) << done.err;
      EXPECT_NE(lines.find("Uploads : " + c.upload.string() + "\n"), std::string::npos) << lines;
      EXPECT_EQ(done.status, 0) << done.err;
      EXPECT_TRUE(fs::is_directory(c.upload));
      continue;
    }
    EXPECT_EQ(done.status, 1) << done.err;
    EXPECT_TRUE(lines.empty()) << lines;
    EXPECT_NE(done.err.find("QUILLMERE_UPLOAD (" + c.upload.string() + ") " + c.clash), std::string::npos)
        << done.err;
    EXPECT_FALSE(fs::exists(instance / "sync_server.db")) << "no start-up job ran";
    EXPECT_FALSE(fs::exists(root.path() / "opt" / "missing"));
  }
}

// A folder of the program's own that cannot be made ends the start with that first failure,
// naming the folder and the system's reason.
TEST(Program, AFolderThatCannotBeMadeIsNamedWithTheSystemsReason) {
  struct Case {
    const char* name;
    std::string folder;  // below the install folder
    std::string reason;
  };
  const Case cases[] = {
      {"a file in place of instance/", "instance", "File exists"},
      {"a file in place of uploads/", "uploads", "File exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installed inst;
    testsupport::write_file(inst.dir.path() / c.folder, "a file in the way");
    auto done = wait_for(start(inst.exe(), {"--no-gui", "-p", std::to_string(testsupport::free_port())}));
    EXPECT_EQ(done.status, 1) << done.err;
    EXPECT_TRUE(done.out.empty()) << done.out;
    EXPECT_NE(done.err.find(c.reason + " [" + (inst.dir.path() / c.folder).string() + "]"), std::string::npos)
        << done.err;
  }

  // An install folder on a read-only file system, as a package may be installed: a private
  // read-only bind mount of it, where the system allows one.
  Installed inst;
  const std::string dir = inst.dir.path().string();
  const std::string mount_ro = "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" \"$0\"";
  auto probe = wait_for(start("/usr/bin/unshare", {"-m", "sh", "-c", mount_ro + " && touch \"$0/x\"", dir}));
  if (probe.status == 0 || probe.err.find("Read-only file system") == std::string::npos)
    GTEST_SKIP() << "no read-only bind mount here: " << probe.err;
  auto done = wait_for(start("/usr/bin/unshare",
                             {"-m", "sh", "-c", mount_ro + " && exec \"$0/QuillmereSync\" --no-gui -p 1", dir}));
  EXPECT_EQ(done.status, 1) << done.err;
  EXPECT_TRUE(done.out.empty()) << done.out;
  EXPECT_NE(done.err.find("Read-only file system [" + dir + "/instance]"), std::string::npos) << done.err;
}

// A client whose request never ends does not hold the stop up: after the stop deadline its
// connection is closed, and the program still shuts the database down and ends with 0.
TEST(Program, StopsWhileAClientIsStillSending) {
  Installed inst;
  int port = testsupport::free_port();
  auto run = start(inst.exe(), {"--no-gui", "-H", "127.0.0.1", "-p", std::to_string(port)});
  read_start_lines(run.out_fd);
  ASSERT_TRUE(comes_up(port));

  // The head is whole (the interim answer shows that a thread serves it); the body comes a
  // byte at a time, faster than any read times out.
  testsupport::RawConnection slow(port);
  ASSERT_TRUE(slow.send("POST /api/sync/fetch HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Content-Length: 100000\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_EQ(testsupport::status_of(slow.read_head()), 100);
  ASSERT_TRUE(slow.send("{"));
  kill(run.pid, SIGTERM);
  int status = -1;
  for (int round = 0; round < 200 && status < 0; ++round) {  // at most about 20 s
    slow.send(" ");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int st = 0;
    if (waitpid(run.pid, &st, WNOHANG) == run.pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  if (status < 0) kill(run.pid, SIGKILL);
  EXPECT_EQ(status, 0) << "the program did not end after SIGTERM";
  auto rest = wait_for(run);  // reaps a killed program; closes the pipes
  auto wal = fs::path((inst.dir.path() / "instance" / "sync_server.db").string() + "-wal");
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0) << rest.err;
}

// A stop while the start waits on a store that another program holds locked (an operator's
// sqlite3 shell in the middle of an edit) ends the program soon, without serving, and the
// store stays as it was: the upgrade that the start would make is not half made.
TEST(Program, AStopDuringStartUpEndsItAndLeavesTheStoreAsItWas) {
  struct Case {
    const char* journal_mode;
    const char* lock;
  };
  for (const Case& c : {Case{"DELETE", "BEGIN IMMEDIATE"}, Case{"DELETE", "BEGIN EXCLUSIVE"},
                        Case{"WAL", "BEGIN IMMEDIATE"}}) {
    SCOPED_TRACE(std::string(c.journal_mode) + " / " + c.lock);
    Installed inst;
    const auto db_path = inst.dir.path() / "instance" / "sync_server.db";
    testsupport::write_file(db_path, "");  // an empty file is an empty database
    testsupport::DbFile shell(db_path);
    // An older layout: text times, and the other tables still to be made.
    shell.exec(std::string("PRAGMA journal_mode=") + c.journal_mode +
               ";"
               "CREATE TABLE notes (id VARCHAR(20) PRIMARY KEY NOT NULL, title VARCHAR(255), version INTEGER,"
               " is_deleted BOOLEAN, created_at DATETIME, updated_at DATETIME);"
               "INSERT INTO notes VALUES ('n1', 'a', 1, 0, '2024-03-05 08:09:10', '2024-03-05 08:09:10');");
    auto snapshot = [&] {
      return nlohmann::json{shell.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"),
                            shell.rows("SELECT * FROM notes ORDER BY id")};
    };
    const auto before = snapshot();
    shell.exec(c.lock);

    auto run =
        start(inst.exe(), {"--no-gui", "-H", "127.0.0.1", "-p", std::to_string(testsupport::free_port())});
    bool opened = false;
    std::optional<int> ended;
    for (int i = 0; i < 1200 && !opened && !ended; ++i) {  // about a minute
      opened = has_open(run.pid, inst.exe(), db_path);
      if (!opened) ended = ends_within(run.pid, std::chrono::milliseconds(50));
    }
    if (!opened) {
      if (!ended) kill(run.pid, SIGKILL);
      ADD_FAILURE() << "the program never opened the store: " << wait_for(run).err;
      continue;
    }
    kill(run.pid, SIGTERM);
    // It used to go on waiting for the lock for 17 to 57 s, and then failed.
    const auto status = ends_within(run.pid, std::chrono::seconds(10));
    if (!status) kill(run.pid, SIGKILL);
    const auto done = wait_for(run);  // reaps a killed program; reads what it wrote
    EXPECT_EQ(status, 0) << done.err;
    EXPECT_NE(done.err.find("stopped during start-up"), std::string::npos) << done.err;
    EXPECT_TRUE(done.out.empty()) << done.out;

    shell.exec("ROLLBACK");
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(shell.rows("PRAGMA integrity_check")[0]["integrity_check"], "ok");
  }
}
