// The server seen through the desktop shell's door: a web application that can bind an
// HTTP server, and the two callables that main hands to the shell in desktop mode.
#pragma once

#include <functional>
#include <memory>

#include "hosting.h"
#include "web/application.h"
#include "web/server.h"

namespace app::admin {

// The limits both modes serve with: the descriptors kept aside cover every connection the
// database pool may open (database file and write-ahead log each) besides the server's own.
web::ServerLimits server_limits();

// Wraps a built application for the shell; the shell owns it from then on.
std::shared_ptr<hosting::WebApp> hosted_app(std::unique_ptr<web::Application> application);

// The application inside a hosted one (none for none).
web::Application* hosted_application(hosting::WebApp* app);

// create_app_fn: builds with `build` (create_app in the program) and wraps the result.
hosting::CreateAppFn desktop_create_app_fn(std::function<std::unique_ptr<web::Application>()> build);

// shutdown_fn: hands the wrapped application (or none) to `shutdown`.
hosting::ShutdownFn desktop_shutdown_fn(std::function<void(web::Application*)> shutdown);

}  // namespace app::admin
