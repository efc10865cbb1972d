// Catches the addresses that the desktop asks the system to open.
#pragma once

#include <QObject>
#include <QStringList>
#include <QUrl>

namespace desktop_test {

class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QStringList urls;
 public slots:
  void open(const QUrl& url) { urls << url.toString(); }
};

}  // namespace desktop_test
