// A temporary folder with a database binding of its own to a file in it, for tests of
// code that takes a Database (the module's `db` stays untouched).
#pragma once

#include <string>

#include "storage/database.h"
#include "support/temp_dir.h"

namespace testsupport {

class TempDatabase {
 public:
  // Binds database to dir/file_name; the file and its tables are not created yet.
  TempDatabase(const std::string& prefix, const std::string& file_name);

  TempDir dir;
  app::storage::Database database;
};

}  // namespace testsupport
