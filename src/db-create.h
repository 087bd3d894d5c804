// db-create: the host database file, created with its table "now" when its status can't be read.
#pragma once

#include <string>
#include <string_view>

namespace arpview {

// Opens the SQLite database at `dbPath` for this one call, runs every statement of `sqlStatement`
// in turn and closes the database. Any failure writes the fatal log line and ends the process.
void db_exec(const std::string& dbPath, const std::string& sqlStatement);

// Prints "DB exists" when the status of `dbPath` can be read; otherwise creates the table "now"
// there through db_exec.
void db_create(const std::string& dbPath);

namespace internal {

// The table-creation statement, byte for byte; SQLite keeps all but its ";" as the schema text.
extern const std::string_view kCreateTable;

}  // namespace internal
}  // namespace arpview
