/*
 * Binds a test's own Database to a SQLite file in a fresh folder.
 */
#include "support/temp_database.h"

namespace testsupport {

TempDatabase::TempDatabase(const std::string& prefix, const std::string& file_name) : dir(prefix) {
  database.bind("sqlite:///" + (dir / file_name).string());
}

}  // namespace testsupport
