#include "db-create.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <string>

#include "textio/textio.h"

namespace arpview {

// SQLite keeps the statement's text as the table's schema, so its blanks, TABs and line feeds land
// in the file: keep them exactly as they are.
const std::string_view internal::kCreateTable =
    "CREATE TABLE \"now\" (\n"
    "\t\t\t\"ID\"\tINTEGER NOT NULL PRIMARY KEY AUTOINCREMENT UNIQUE,\n"
    "\t\t\t\"NAME\"\tTEXT,\n"
    "\t\t\t\"IP\"\tTEXT,\n"
    "\t\t\t\"MAC\"\tTEXT,\n"
    "\t\t\t\"HW\"\tTEXT,\n"
    "\t\t\t\"DATE\"\tTEXT,\n"
    "\t\t\t\"KNOWN\"\tINTEGER DEFAULT 0\n"
    "\t\t);";

namespace {

// Read-write, create, serialized (full mutex) use, URI file names.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;
static_assert(kOpenFlags == 0x10046);

constexpr int kBusyTimeoutMs = 5000;

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }  // the result changes nothing
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

struct FinalizeStmt {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// SQLite's message for the connection's last failure. When the file couldn't be opened or an I/O
// error struck, the system's error number behind it is what tells the user why.
std::string error_text(sqlite3* db) {
  std::string text = sqlite3_errmsg(db);
  const int code = sqlite3_extended_errcode(db);
  const int primary = code & 0xff;
  if (primary == SQLITE_CANTOPEN || (primary == SQLITE_IOERR && code != SQLITE_IOERR_NOMEM)) {
    if (const int err = sqlite3_system_errno(db); err != 0) text += ": " + textio::errno_text(err);
  }
  return text;
}

std::string_view trim_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Runs the statements of `sql` one after another, each stepped once with no parameter values.
// Returns the first failure's text; the statements before it stay done.
std::optional<std::string> run_text(sqlite3* db, std::string_view sql) {
  sql = sql.substr(0, sql.find('\0'));  // SQLite reads a text no further than its first NUL
  while (!sql.empty()) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // A text beyond INT_MAX bytes is cut short at INT_MAX, far past SQLite's own length limit, so
    // SQLite refuses it rather than running a part of it.
    const int size = sql.size() > INT_MAX ? INT_MAX : static_cast<int>(sql.size());
    const int rc = sqlite3_prepare_v2(db, sql.data(), size, &raw, &tail);
    Stmt stmt(raw);
    if (rc != SQLITE_OK) return error_text(db);
    if (stmt) {  // null for a statement of only white space or comments
      if (const int want = sqlite3_bind_parameter_count(stmt.get()); want > 0) {
        return "not enough args to execute query: want " + std::to_string(want) + " got 0";
      }
      const int step = sqlite3_step(stmt.get());
      if (step != SQLITE_ROW && step != SQLITE_DONE) return error_text(db);
    }
    const size_t used = static_cast<size_t>(tail - sql.data());
    if (used == 0) break;  // nothing consumed: nothing more that SQLite would read
    sql = trim_space(sql.substr(used));
  }
  return std::nullopt;
}

struct Opened {
  Db db;
  std::optional<std::string> error;  // set when the open failed; the connection is closed then
};

// Opens the connection with its settings, each pragma run by itself; the first failure is the
// failure of the open.
Opened open_db(const std::string& fileName) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(fileName.c_str(), &raw, kOpenFlags, nullptr);
  Db db(raw);  // even a failed open hands back a connection to close
  if (rc != SQLITE_OK) return {nullptr, db ? error_text(db.get()) : sqlite3_errstr(rc)};
  const std::string pragmas[] = {
      "PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMs) + ";",
      "PRAGMA locking_mode = NORMAL;",
      "PRAGMA synchronous = NORMAL;",
  };
  for (const std::string& pragma : pragmas) {
    if (auto error = run_text(db.get(), pragma)) return {nullptr, std::move(error)};
  }
  return {std::move(db), std::nullopt};
}

// In a plain name a "?" after the first character starts connection options; none of them is
// recognised, so the name ends there. "file:" names are URIs, which SQLite reads whole.
std::string file_name_of(const std::string& dbPath) {
  if (dbPath.starts_with("file:")) return dbPath;
  return dbPath.substr(0, dbPath.find('?', 1));
}

}  // namespace

void db_exec(const std::string& dbPath, const std::string& sqlStatement) {
  Opened opened = open_db(file_name_of(dbPath));
  if (opened.error) textio::fatal(*opened.error);
  // On failure the process ends with the connection still open; its end releases the file.
  if (auto error = run_text(opened.db.get(), sqlStatement)) textio::fatal(*error);
}

void db_create(const std::string& dbPath) {
  struct stat st;
  int rc;
  do {
    rc = ::stat(dbPath.c_str(), &st);  // follows symbolic links
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    textio::print("DB exists\n");
    return;
  }
  db_exec(dbPath, std::string(internal::kCreateTable));
}

}  // namespace arpview
