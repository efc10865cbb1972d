// The loopback client of the access-password API. Blocking; called on worker threads only.
// Each call runs its own network manager and event loop on the calling thread.
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QUrl>

#include <stdexcept>
#include <string_view>

#include "shell.h"

namespace trayvane {

namespace {

using nlohmann::json;

constexpr const char* kPasswordPath = "/api/system/sync_password";
constexpr std::string_view kPasswordHeader = "X-Sync-Password";
// Bounds on what the peer sends back: our own server answers a few hundred bytes.
constexpr qint64 kMaxAnswerBytes = 1 << 20;
constexpr int kMaxJsonDepth = 64;

struct Answer {
  bool has_status = false;  // an HTTP answer arrived
  int status = 0;
  QString reason;
  QByteArray body;
  bool complete = false;  // the body was read to its end
  QString error;          // the exchange's failure text, when it failed
};

Answer exchange(const QByteArray& method, const QUrl& url, const std::vector<std::pair<QByteArray, QByteArray>>& headers,
                const std::optional<QByteArray>& body, int timeout_ms) {
  QNetworkAccessManager manager;
  manager.setProxy(QNetworkProxy::NoProxy);  // loopback never goes through a proxy
  QNetworkRequest request(url);
  request.setTransferTimeout(timeout_ms);
  for (const auto& [name, value] : headers) request.setRawHeader(name, value);
  QNetworkReply* reply = body ? manager.sendCustomRequest(request, method, *body)
                              : manager.sendCustomRequest(request, method);
  bool too_large = false;
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [&](qint64 received, qint64) {
    if (received > kMaxAnswerBytes) {
      too_large = true;
      reply->abort();
    }
  });
  if (!reply->isFinished()) loop.exec();

  Answer answer;
  QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  answer.has_status = status.isValid();
  answer.status = status.toInt();
  answer.reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
  if (reply->isOpen()) answer.body = reply->readAll();
  // With a status line every status is an answer: Qt gives HTTP statuses error codes of
  // several ranges (400 a protocol one, 407 a proxy one). Only a failure of the connection
  // or of the message's framing leaves the body unread.
  const QNetworkReply::NetworkError code = reply->error();
  const bool broken = code != QNetworkReply::NoError &&
                      (!answer.has_status || code < QNetworkReply::ProxyConnectionRefusedError ||
                       code == QNetworkReply::ProtocolFailure);
  answer.complete = !broken && !too_large;
  answer.error = too_large ? QStringLiteral("answer larger than %1 bytes").arg(kMaxAnswerBytes) : reply->errorString();
  delete reply;
  return answer;
}

std::optional<QString> utf8_text(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

// The body as JSON, nesting bounded; throws on text that is not JSON.
json parse_body(const QByteArray& body) {
  return json::parse(body.begin(), body.end(), [](int depth, json::parse_event_t, json&) {
    if (depth > kMaxJsonDepth) throw std::runtime_error("answer nested too deeply");
    return true;
  });
}

json failure(const QString& message) { return json{{"success", false}, {"message", message.toStdString()}}; }

QUrl address(int port, const std::string& path) {
  return QUrl(QString::fromStdString("http://127.0.0.1:" + std::to_string(port) + path));
}

}  // namespace

std::string SyncServerTrayvane::_fetch_sync_password() {
  try {
    Answer answer = exchange("GET", address(port, kPasswordPath), {}, std::nullopt, timings.api_timeout_ms);
    if (!answer.has_status || !answer.complete || answer.status < 200 || answer.status > 299) return "";
    if (!utf8_text(answer.body)) return "";
    if (answer.body.isEmpty()) return "";
    json data = parse_body(answer.body);
    if (!data.is_object()) return "";
    auto it = data.find("password");
    if (it == data.end() || !it->is_string()) return "";
    return it->get<std::string>();
  } catch (...) {
    return "";
  }
}

std::string SyncServerTrayvane::_ensure_sync_password() {
  {
    std::lock_guard lock(_lock);
    if (_sync_password) return *_sync_password;
  }
  std::string password = _fetch_sync_password();  // no lock held across the exchange
  std::lock_guard lock(_lock);
  _sync_password = password;
  return password;
}

json SyncServerTrayvane::_local_api(const std::string& path, const std::string& method,
                                    const std::optional<json>& payload) {
  std::optional<QByteArray> body;
  if (payload) body = QByteArray::fromStdString(payload->dump(-1, ' ', true));  // non-ASCII as \u escapes
  std::vector<std::pair<QByteArray, QByteArray>> headers = {{"Content-Type", "application/json"}};
  // A header line the server cannot take would get the whole request refused; the password
  // path needs none from loopback, so a password stored too long to send still changes.
  const std::string password = _ensure_sync_password();
  if (kPasswordHeader.size() + 2 + password.size() + 2 <= hosting::MAX_HEAD_LINE_BYTES)
    headers.emplace_back(QByteArray(kPasswordHeader.data(), static_cast<qsizetype>(kPasswordHeader.size())),
                         QByteArray::fromStdString(password));
  Answer answer;
  try {
    answer = exchange(QByteArray::fromStdString(method), address(port, path), headers, body, timings.api_timeout_ms);
  } catch (const std::exception& e) {
    return failure(QString::fromStdString(e.what()));
  }
  if (!answer.has_status) return failure(answer.error);

  if (answer.status >= 200 && answer.status <= 299) {
    if (!answer.complete) return failure(answer.error);
    if (answer.body.isEmpty()) return json::object();
    if (!utf8_text(answer.body)) return failure(QStringLiteral("answer is not UTF-8"));
    try {
      json data = parse_body(answer.body);
      if (data.is_object()) return data;
      return failure(QStringLiteral("answer is not a JSON object"));
    } catch (const std::exception& e) {
      return failure(QString::fromStdString(e.what()));
    }
  }

  // Any other status: its JSON object as it is, else its text.
  if (!answer.complete) throw std::runtime_error(answer.error.toStdString());
  std::optional<QString> text = utf8_text(answer.body);
  if (!text) throw std::runtime_error("error answer is not UTF-8");
  if (answer.body.isEmpty())
    return failure(QStringLiteral("HTTP Error %1: %2").arg(answer.status).arg(answer.reason));
  try {
    json data = parse_body(answer.body);
    if (data.is_object()) return data;
  } catch (...) {
  }
  return failure(*text);
}

}  // namespace trayvane
