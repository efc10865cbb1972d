// The start-up consistency check (physical, logical, version watermark) and the dated
// backup taken after a pass.
#pragma once

#include "storage/database.h"
#include "web/application.h"

namespace app::admin {

// Records the verdict in app.config DB_CONSISTENT / DB_CONSISTENCY_ERROR and logs it to the
// application logger and the check log; takes the dated backup when due. Never throws for
// a failed check or backup.
void run_startup_checks_and_backups(web::Application& app, storage::UnitOfWork& uow);

}  // namespace app::admin
