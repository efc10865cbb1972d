#include "startup_checks.h"

namespace app::admin {
void run_startup_checks_and_backups(web::Application&, storage::UnitOfWork&) {}
}  // namespace app::admin
