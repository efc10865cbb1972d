// The loopback client and the set-password dialog against real servers on loopback, and
// the shell hosting our own web layer's server.
// The server's headers first: Qt's "emit" keyword would clash with the log handlers' emit().
#include "admin/access.h"
#include "admin/desktop_host.h"
#include "app.h"
#include "support/app_server.h"
#include "support/db_file.h"
#include "web/router.h"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shell_fixture.h"

namespace {

using namespace desktop_test;
using nlohmann::json;
using trayvane::SyncServerTrayvane;

// A loopback port of our own: listening (connections wait in its backlog and are never
// answered) or only bound (connecting is refused).
class LoopbackPort {
 public:
  // Binding with sin_port left at zero from the value-initialised address lets the kernel pick a
  // free loopback port, which getsockname reads back.
  explicit LoopbackPort(bool listening) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // With a listening socket that never accepts, the handshake completes and the connection waits
    // in the backlog, so a client gets no answer until its own timeout. Without listen, connecting
    // to the bound port is refused.
    if (listening) listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Closing the socket releases the port for the next test.
  ~LoopbackPort() { close(fd_); }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

// Opening the dialog through the shell's slot, then finding it among the top-level widgets as the
// visible QDialog with the set-password title. Gives nullptr if none is shown.
QDialog* open_dialog(SyncServerTrayvane& shell) {
  shell._on_set_password();
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* dlg = qobject_cast<QDialog*>(w); dlg && dlg->isVisible() && dlg->windowTitle() == "设置密码") return dlg;
  return nullptr;
}

// Gives the first push button whose text matches, or nullptr.
QPushButton* button(QDialog* dlg, const QString& text) {
  for (auto* b : dlg->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// The password cache is also written by the loads, which the tests wait on from the main thread,
// so it is read under the shell's lock.
std::optional<std::string> cached(SyncServerTrayvane& shell) {
  std::lock_guard lock(shell._lock);
  return shell._sync_password;
}

// A shown window whose loopback calls go to `port`.
std::unique_ptr<SyncServerTrayvane> dialog_shell(int port, int api_timeout_ms) {
  // The window is built and shown so that the dialog opens as a visible top-level widget that
  // open_dialog can find.
  auto shell = std::make_unique<SyncServerTrayvane>(port, [] { return nullptr; }, nullptr, "127.0.0.1");
  shell->timings = fast_timings();
  shell->timings.api_timeout_ms = api_timeout_ms;
  shell->_build_ui();
  shell->_root.load()->show();
  return shell;
}

class PasswordDialog : public ::testing::Test {
 protected:
  // Each test gets a shell that talks to its own app server, with a 500 ms limit on loopback
  // calls.
  void SetUp() override { shell_ = dialog_shell(server_.port(), 500); }
  void TearDown() override {
    shell_.reset();
    // Runs the posted deferred deletes, so that dialogs and timers freed with deleteLater are gone
    // before the next test's shell exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  std::string server_password() {
    auto res = server_.client()->Get("/api/system/sync_password");
    // "?" means the answer had no password field and "no answer" means the request failed; neither
    // equals a password used in these tests.
    return res ? json::parse(res->body).value("password", "?") : "no answer";
  }
  void set_server_password(const std::string& password) {
    // Sets the password through the server's API directly, bypassing the shell, so the dialog's
    // load has a known value to find.
    server_.client()->Post("/api/system/sync_password", json{{"password", password}}.dump(), "application/json");
  }
  testsupport::AppServer server_;
  std::unique_ptr<SyncServerTrayvane> shell_;
};

TEST_F(PasswordDialog, OpensWithTheCacheAndLoadsTheServersPassword) {
  set_server_password("s3cret");
  QDialog* dlg = open_dialog(*shell_);
  ASSERT_NE(dlg, nullptr);
  auto* entry = dlg->findChild<QLineEdit*>();
  // The cache starts empty, so the entry opens empty and is filled only when the asynchronous load
  // returns.
  EXPECT_EQ(entry->text(), "");
  EXPECT_EQ(entry->echoMode(), QLineEdit::Password);
  ASSERT_TRUE(wait_for([&] { return entry->text() == "s3cret"; }));
  EXPECT_EQ(cached(*shell_), "s3cret");
  QTest::keyClick(entry, Qt::Key_Escape);
  EXPECT_FALSE(dlg->isVisible());
  // Escape closes the dialog without saving, so the server keeps the earlier value.
  EXPECT_EQ(server_password(), "s3cret") << "closing saves nothing";
}

TEST_F(PasswordDialog, TextTheUserChangedIsNotOverwrittenByTheLoad) {
  set_server_password("server");
  {
    std::lock_guard lock(shell_->_lock);
    // A value in the cache is what the dialog shows before the load answers.
    shell_->_sync_password = "old";
  }
  QDialog* dlg = open_dialog(*shell_);
  auto* entry = dlg->findChild<QLineEdit*>();
  EXPECT_EQ(entry->text(), "old");
  entry->setText("typed");  // before the load's result can reach the main thread
  // The cache changes when the load completes. The extra 50 ms wait lets any queued hand-off to
  // the entry run before the check.
  ASSERT_TRUE(wait_for([&] { return cached(*shell_) == "server"; }));
  QTest::qWait(50);
  EXPECT_EQ(entry->text(), "typed");
}

TEST_F(PasswordDialog, SavesExactlyWhatWasTypedAndCloses) {
  // Surrounding spaces, non-ASCII text and the empty string must each reach the server and the
  // cache unchanged, with no trimming.
  for (const std::string typed : {" pass word ", "密码", ""}) {
    SCOPED_TRACE(typed);
    set_server_password("before");
    QDialog* dlg = open_dialog(*shell_);
    auto* entry = dlg->findChild<QLineEdit*>();
    ASSERT_TRUE(wait_for([&] { return entry->text() == "before"; }));
    entry->setText(QString::fromStdString(typed));
    // The dialog may be deleted when it closes, so it is watched through a QPointer rather than
    // the raw pointer.
    QPointer<QDialog> alive(dlg);
    QTest::keyClick(entry, Qt::Key_Return);
    // The progress text is set synchronously on Return, before the save's answer comes back.
    EXPECT_EQ(info_text(*shell_), "正在保存同步密码…");
    ASSERT_TRUE(wait_for([&] { return info_text(*shell_) == "同步密码已保存"; }));
    EXPECT_EQ(info_colour(*shell_), trayvane::C_SUCCESS);
    EXPECT_TRUE(!alive || !alive->isVisible());
    EXPECT_EQ(server_password(), typed);
    EXPECT_EQ(cached(*shell_), typed);
  }
}

// 3000 CJK characters: 9000 bytes of UTF-8, more than one head line holds.
std::string too_long_to_send() {
  std::string text;
  // Each character takes 3 bytes in UTF-8, so 3000 of them make 9000 bytes.
  for (int i = 0; i < 3000; ++i) text += "长";
  return text;
}

// A stored password too long for a head line (stored behind the server's back, as the set
// API no longer takes it) does not keep the window from replacing or clearing it.
TEST_F(PasswordDialog, ReplacesOrClearsAPasswordTooLongToSend) {
  const std::string too_long = too_long_to_send();
  for (const std::string typed : {"fresh", ""}) {
    SCOPED_TRACE(typed);
    // Upserts the row in the server's database directly, since the password API refuses a value
    // this long.
    testsupport::DbFile(server_.db_path())
        .rows("INSERT INTO system_settings (key, value) VALUES ('sync_password', ?) "
              "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
              {too_long});
    // Resets the server's password cache so that the row written above is what the dialog's load
    // returns.
    app::admin::_reset_access_password_cache();
    QDialog* dlg = open_dialog(*shell_);
    auto* entry = dlg->findChild<QLineEdit*>();
    // The load returns the full 9000-byte password, as the load path has no head-line limit.
    ASSERT_TRUE(wait_for([&] { return entry->text().toStdString() == too_long; }));
    entry->setText(QString::fromStdString(typed));
    QTest::keyClick(entry, Qt::Key_Return);
    // Saving still works because the stored password is too long for the header and is left out
    // rather than making the request fail (see LeavesOutAPasswordHeaderTooLongForOneLine).
    ASSERT_TRUE(wait_for([&] { return info_text(*shell_) == "同步密码已保存"; })) << info_text(*shell_);
    EXPECT_EQ(server_password(), typed);
    EXPECT_EQ(cached(*shell_), typed);
  }
}

// A password the server refuses shows the server's error; the dialog stays open and
// nothing changes.
TEST_F(PasswordDialog, ShowsTheServersRefusalAsAnError) {
  const std::string too_long = too_long_to_send();
  set_server_password("kept");
  // Checks first that the server itself refuses this value with 400; its JSON message is then the
  // text the window must show.
  auto refused = server_.client()->Post("/api/system/sync_password", json{{"password", too_long}}.dump(),
                                        "application/json");
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->status, 400);
  QDialog* dlg = open_dialog(*shell_);
  auto* entry = dlg->findChild<QLineEdit*>();
  ASSERT_TRUE(wait_for([&] { return entry->text() == "kept"; }));
  entry->setText(QString::fromStdString(too_long));
  QTest::keyClick(entry, Qt::Key_Return);
  // The danger colour marks the end of the failed save.
  ASSERT_TRUE(wait_for([&] { return info_colour(*shell_) == trayvane::C_DANGER; }));
  EXPECT_EQ(info_text(*shell_), json::parse(refused->body).value("message", "?"));
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_EQ(entry->text().toStdString(), too_long);
  EXPECT_EQ(server_password(), "kept");
  EXPECT_EQ(cached(*shell_), "kept");
  // The refused dialog stays open, so it is closed here.
  dlg->close();
}

TEST(PasswordDialogWithoutServer, LoadGivesEmptyAndSaveShowsTheFailureWithTheDialogOpen) {
  // "silent" listens but never answers, so loopback calls time out. "dead" is only bound, so
  // connecting is refused. Both are failures the shell must handle alike.
  LoopbackPort silent(true);
  LoopbackPort dead(false);
  for (auto [name, port] : {std::pair{"nothing listens", dead.port()}, std::pair{"never answers", silent.port()}}) {
    SCOPED_TRACE(name);
    // A 300 ms limit keeps the timeout case short.
    auto shell = dialog_shell(port, 300);
    {
      std::lock_guard lock(shell->_lock);
      shell->_sync_password = "cached";
    }
    QDialog* dlg = open_dialog(*shell);
    auto* entry = dlg->findChild<QLineEdit*>();
    ASSERT_TRUE(wait_for([&] { return entry->text().isEmpty(); })) << "a failed load empties the entry";
    // A failed load also clears the cached "cached" value.
    EXPECT_EQ(cached(*shell), "");
    entry->setText("new");
    button(dlg, "保存")->click();
    ASSERT_TRUE(wait_for([&] { return info_colour(*shell) == trayvane::C_DANGER; }));
    // The failure text comes from the exchange itself rather than a fixed generic message.
    EXPECT_NE(info_text(*shell), "保存失败") << "the exchange's own failure text is shown";
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(entry->text(), "new");
    dlg->close();
    // Each round frees its shell and runs deferred deletes, so the next round starts with no
    // leftover dialog.
    shell.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// The client's answer for each kind of server answer, and what it sends.
TEST(LoopbackClient, MapsEveryAnswerToAnObject) {
  // expected holds the exact object the client must return. When it is null, the client must
  // return a failure object (success false) whose message contains `message`.
  struct Case {
    int status;
    std::string body;
    const char* type;
    json expected;  // null: a failure object, whose message must contain `message`
    std::string message;
  };
  // An empty 200 body maps to {}, and a JSON object passes through whatever the status. Non-JSON
  // bodies, non-object JSON such as [1], and empty error bodies become failures naming the status
  // or repeating the body.
  const Case cases[] = {
      {200, "", "application/json", json::object(), ""},
      {200, R"({"a":1})", "application/json", json{{"a", 1}}, ""},
      {200, "not json", "text/plain", nullptr, ""},
      {200, "[1]", "application/json", nullptr, ""},
      {500, R"({"status":"error","message":"m"})", "application/json", json{{"status", "error"}, {"message", "m"}}, ""},
      {500, "", "text/plain", nullptr, "500"},
      // Statuses that Qt reports with error codes of other ranges are answers all the same.
      {400, "", "text/plain", nullptr, "400"},
      {400, R"({"message":"bad"})", "application/json", json{{"message", "bad"}}, ""},
      {407, "", "text/plain", nullptr, "407"},
      {418, "<p>teapot</p>", "text/html", nullptr, "<p>teapot</p>"},
      {502, "<html>oops</html>", "text/html", nullptr, "<html>oops</html>"},
  };
  httplib::Server server;
  // Points at the case the /probe handler answers with; set before each request.
  const Case* current = nullptr;
  std::string seen_body, seen_type, seen_password;
  bool seen_password_header = false;
  server.Post("/probe", [&](const httplib::Request& req, httplib::Response& res) {
    seen_body = req.body;
    seen_type = req.get_header_value("Content-Type");
    seen_password_header = req.has_header("X-Sync-Password");
    seen_password = req.get_header_value("X-Sync-Password");
    res.status = current->status;
    res.set_content(current->body, current->type);
  });
  // With an empty cache, the client reads the password from this endpoint first and sends "pw" as
  // the header.
  server.Get("/api/system/sync_password", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"success":true,"password":"pw"})", "application/json");
  });
  // Binds a free loopback port first, so the port is known before the serving thread starts
  // listening.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  SyncServerTrayvane shell(port, [] { return nullptr; }, nullptr, "127.0.0.1");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    current = &c;
    json answer = shell._local_api("/probe", "POST", json{{"password", "密"}});
    if (!c.expected.is_null()) {
      EXPECT_EQ(answer, c.expected);
    } else {
      // Defaulting to true makes a missing success field fail the check.
      EXPECT_EQ(answer.value("success", true), false);
      EXPECT_NE(answer.value("message", std::string()).find(c.message), std::string::npos) << answer.dump();
    }
  }
  EXPECT_EQ(seen_body, R"({"password":"\u5bc6"})");
  EXPECT_EQ(seen_type, "application/json");
  EXPECT_TRUE(seen_password_header);
  EXPECT_EQ(seen_password, "pw") << "the header carries the password read first";
  // stop ends listen_after_bind, and only then can the serving thread be joined.
  server.stop();
  serving.join();
}

// The password header goes out whenever its line fits the server's bound and is left out
// when it does not, so that the request is not refused whole.
TEST(LoopbackClient, LeavesOutAPasswordHeaderTooLongForOneLine) {
  httplib::Server server;
  std::optional<std::size_t> seen;  // the header's length; none when it was not sent
  server.Post("/probe", [&](const httplib::Request& req, httplib::Response& res) {
    // Reset for each request, so a missing header shows as no value rather than the last length.
    seen.reset();
    if (req.has_header("X-Sync-Password")) seen = req.get_header_value("X-Sync-Password").size();
    res.set_content("{}", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  SyncServerTrayvane shell(port, [] { return nullptr; }, nullptr, "127.0.0.1");
  // The header name, colon, space and CRLF take 19 bytes, so the value may use the head-line bound
  // minus 19 bytes.
  const std::size_t fits = hosting::MAX_HEAD_LINE_BYTES - std::string("X-Sync-Password: \r\n").size();
  // A value exactly at the limit must be sent, and one byte more must be left out.
  for (auto [length, sent] : {std::pair{fits, true}, std::pair{fits + 1, false}}) {
    SCOPED_TRACE(length);
    {
      std::lock_guard lock(shell._lock);
      // A cached password is sent as it stands; this server has no password endpoint for the
      // client to read from.
      shell._sync_password = std::string(length, 'x');
    }
    // The request succeeds with or without the header.
    EXPECT_EQ(shell._local_api("/probe", "POST", json::object()), json::object());
    EXPECT_EQ(seen, sent ? std::optional(length) : std::nullopt);
  }
  server.stop();
  serving.join();
}

// Console and desktop mode hand on the port alike: one beyond int is refused, never wrapped.
TEST(HostedServer, BothModesReadThePortAlike) {
  // Ports that fit an int pass through unchanged, including 0 and -1.
  const std::pair<app::WholeNumber, int> accepted[] = {{{9900, {}}, 9900}, {{0, {}}, 0}, {{-1, {}}, -1}};
  for (const auto& [port, expected] : accepted) EXPECT_EQ(app::port_to_bind("h", port), expected);
  // 4294977296 is 2^32 + 10000 and would wrap to 10000 in 32 bits. 2147483648 is one above INT_MAX
  // and -2147483649 one below INT_MIN. The last lies far beyond any int.
  for (const char* text : {"4294977296", "2147483648", "-2147483649", "99999999999999999999999"}) {
    SCOPED_TRACE(text);
    try {
      app::port_to_bind("127.0.0.1", *app::read_whole_number(text));
      ADD_FAILURE() << "accepted";
    } catch (const std::system_error& e) {
      // A refused port is reported as invalid_argument, with a message naming host and port as the
      // text gave it.
      EXPECT_EQ(e.code(), std::errc::invalid_argument);
      EXPECT_NE(std::string(e.what()).find(std::string("cannot bind 127.0.0.1:") + text), std::string::npos) << e.what();
    }
  }
}

// The shell serving through our web layer: a port in use fails with the system's message.
TEST(HostedServer, ServesThroughTheShellAndABusyPortIsAnOperatingSystemError) {
  testsupport::TempDir dir("qs-desk");
  // Builds a web application whose only route answers the password read with "served", which shows
  // that calls reach this server.
  auto build = [&] {
    auto application = std::make_unique<app::web::Application>(dir.path(), dir.path() / "instance", dir.path() / "t");
    app::web::RouteGroup group("probe");
    group.route("GET", "/api/system/sync_password", "probe",
                [](app::web::Request&) { return app::web::Response::json(200, {{"password", "served"}}); });
    application->register_group(group);
    return application;
  };
  std::atomic<int> shutdowns{0};
  auto shutdown = app::admin::desktop_shutdown_fn([&](app::web::Application* a) { shutdowns += a ? 1 : 0; });

  // Both shells use this port, so the second bind must fail while the first still serves.
  const int port = testsupport::free_port();
  auto first = std::make_unique<SyncServerTrayvane>(port, app::admin::desktop_create_app_fn(build), shutdown,
                                                    "127.0.0.1");
  first->timings = fast_timings();
  first->_start_up();
  ASSERT_TRUE(wait_for([&] { return info_text(*first) == "同步服务已启动"; }));
  // The password read goes through the hosted web layer's route.
  EXPECT_EQ(first->_fetch_sync_password(), "served");

  auto second = std::make_unique<SyncServerTrayvane>(port, app::admin::desktop_create_app_fn(build), shutdown,
                                                     "127.0.0.1");
  second->timings = fast_timings();
  // The answerer must exist before start-up so that it catches the failure's message box.
  MessageBoxAnswerer answerer;
  second->_start_up();
  ASSERT_TRUE(wait_for([&] { return !answerer.texts.empty(); }));
  const std::string text = answerer.texts.front();
  // rfind at position 0 checks that the text begins with the start-failure prefix, followed by the
  // system's own wording for EADDRINUSE.
  EXPECT_EQ(text.rfind("同步服务启动失败：", 0), 0u) << text;
  EXPECT_NE(text.find("Address already in use"), std::string::npos) << text;
  {
    std::lock_guard lock(second->_lock);
    // The application was built before the bind failed and stays held by the shell.
    EXPECT_NE(app::admin::hosted_application(second->_web_app.get()), nullptr) << "built before the bind failed";
  }
  // The failed shell is freed before the one still serving.
  second.reset();
  first.reset();
}

}  // namespace
