// The start-up consistency check (physical, logical, version watermark) and the dated
// backup taken after a pass.
#pragma once

#include <cstdint>

#include "storage/database.h"
#include "web/application.h"
#include "web/files.h"

namespace app::admin {

// Live note-tag links whose note, and whose tag, has no row (tombstones count as rows): what
// the start-up check refuses. Throws DatabaseError.
struct DanglingLinks {
  std::int64_t without_note = 0;
  std::int64_t without_tag = 0;
};
DanglingLinks count_dangling_links(storage::UnitOfWork& uow);

// Records the verdict in app.config DB_CONSISTENT / DB_CONSISTENCY_ERROR and logs it to the
// application logger and the check log; takes the dated backup when due. Never throws for
// a failed check or backup.
void run_startup_checks_and_backups(web::Application& app, storage::UnitOfWork& uow);

// The file operations the backup folder is made and a copy renamed into place with: the
// operating system's unless a test puts others here (nullptr puts them back). Not while a
// start runs.
void set_backup_file_system(web::FileSystem* files);

}  // namespace app::admin
