// Databases of earlier schema versions, for tests of the upgrade path;
// the program itself only ever calls open_library.
#pragma once

#include "base/error.h"
#include "base/sqlite.h"

namespace pellix::detail {

// The script that creates a version-1 database (without its migrations row).
const char* schema_v1_script();

// Brings an empty database to the schema of `version` (1 to the current one),
// migrations rows included, as a library last opened at that version left it.
Result<void> create_schema_at(Db& db, int version);

}  // namespace pellix::detail
