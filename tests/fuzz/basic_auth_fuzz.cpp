// The reader of HTTP Basic credentials: any header value gives valid UTF-8 or nothing,
// and credentials made from any bytes give back their password when it is valid UTF-8.
#include <httplib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "../support/base64.h"
#include "text.h"
#include "web/application.h"
#include "web/request.h"

namespace {

using testsupport::base64;

void check(bool ok) {
  if (!ok) std::abort();
}

app::web::Application& application() {
  static app::web::Application app("/nonexistent", "/nonexistent/instance", "/nonexistent/templates");
  return app;
}

std::optional<std::string> password_of(const std::string& header) {
  httplib::Request raw;
  raw.method = "GET";
  raw.headers.emplace("Authorization", header);
  return app::web::Request(application(), raw, nullptr, 0).basic_password();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (const auto password = password_of(input)) check(app::text::decode_utf8(*password).has_value());

  // The input as a password behind a user name, encoded as a client would.
  const auto password = password_of("Basic " + base64("user:" + input));
  check(password.has_value() == app::text::decode_utf8(input).has_value());
  if (password) check(*password == input);
  return 0;
}
