/*
 * Checks that db_create makes a database with its table where the path has no readable status and
 * otherwise just reports that it exists, and that db_exec runs SQL text one statement at a time
 * and ends the process on failure. Since failure is fatal, the calls under test run in a forked
 * child through in_child. The parent then judges the exit status and captured output, compares
 * directory snapshots from before and after, and reads the resulting file over a separate SQLite
 * connection.
 */
#include "db-create.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using arpview::db_create;
using arpview::db_exec;

namespace {

// A fresh directory that every user may search, removed with all it holds.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "arpview-db-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    // mkdtemp creates the directory with mode 0700, which would shut out a child that has dropped
    // to another user.
    chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    // Cases leave directories without search or write permission, which a test user other than
    // root could not empty. The error_code form then keeps the destructor from throwing.
    open_up(path_);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would remove the same directory a second time.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  // Rights are restored on the way down, each directory before it is listed. Links are skipped
  // because is_directory follows them, and chmod would then reach a directory outside the tree.
  static void open_up(const fs::path& dir) {
    chmod(dir.c_str(), 0700);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.is_directory() && !entry.is_symlink()) open_up(entry.path());
    }
  }
  fs::path path_;
};

enum class As { Self, Nobody };

struct Outcome {
  int status = -1;  // the exit status; -1 when the child ended otherwise
  std::string out, err;
};

std::string read_all(int fd) {
  std::string s;
  // The child wrote through a duplicate of this descriptor and shares its offset, which now stands
  // behind the last byte written.
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs `fn` in a child process (its standard output and error captured, in working directory
// `cwd` when given); a child whose `fn` returns exits with status 0. As::Nobody drops to user and
// group 65534 when running as root; as any other user the test user itself lacks the rights.
Outcome in_child(const std::function<void()>& fn, As as = As::Self, const std::string& cwd = "") {
  // Files in memory, unlike pipes, take the output without a reader, so the parent can wait for
  // the child first and read afterwards.
  const int out = memfd_create("stdout", 0), err = memfd_create("stderr", 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // Statuses 96 and 97 set a failed setup apart from the 0 and 1 that the tests expect.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(96);
    if (as == As::Nobody && geteuid() == 0) {
      // The user id goes last: once it is dropped, the process no longer has the right to change
      // its groups.
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(97);
    }
    fn();
    // Ends the child here, so it doesn't return into the test, where its copy of TempDir would
    // delete the directory the parent still has to inspect.
    _exit(0);
  }
  Outcome o;
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
  o.out = read_all(out);
  o.err = read_all(err);
  close(out);
  close(err);
  return o;
}

// The text of the fatal log line that is the whole of `err` ("YYYY/MM/DD hh:mm:ss text\n");
// "<not one log line>" otherwise.
std::string fatal_text(const std::string& err) {
  const std::string_view form = "0000/00/00 00:00:00 ";
  // The first LF must also be the last byte, which makes it exactly one line. The size test comes
  // first, so back() isn't called on an empty string.
  bool ok = err.size() > form.size() && err.back() == '\n' && err.find('\n') == err.size() - 1;
  // `ok` in the loop condition keeps err[i] in range: when the text is too short the loop doesn't
  // start. A '0' in the form stands for a digit.
  for (size_t i = 0; ok && i < form.size(); ++i) {
    ok = form[i] == '0' ? std::isdigit(static_cast<unsigned char>(err[i])) != 0 : err[i] == form[i];
  }
  // Cuts the 20-character prefix and the final LF. For "2024/03/05 14:07:09 database is locked\n",
  // 39 bytes long, 39 - 20 - 1 leaves the 18 of the message.
  return ok ? err.substr(form.size(), err.size() - form.size() - 1) : "<not one log line>";
}

void expect_fatal(const Outcome& o, const std::string& text) {
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(fatal_text(o.err), text) << o.err;
}

void expect_quiet_success(const Outcome& o) {
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

// Everything under `dir`: each path with its kind, and a regular file's bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keyed by relative path, so the order in which the directory is listed has no effect when two
  // snapshots are compared.
  std::map<std::string, std::string> all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::end(it); it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    // symlink_status doesn't follow links, so a link is recorded by its target's name and a
    // dangling one is no error.
    const fs::file_status st = it->symlink_status();
    if (fs::is_symlink(st)) {
      all[rel] = "link to " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      all[rel] = "directory";
    } else if (fs::is_regular_file(st)) {
      // Just regular files are opened; opening a named pipe for reading would block. An empty
      // file, or one that can't be opened, gives "file " with nothing after it.
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      all[rel] = "file " + bytes.str();
    } else {
      all[rel] = "other";
    }
  }
  return all;
}

// Runs `sql` through a connection of the test's own; the file must be a database or missing.
void exec_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // sqlite3_open creates a missing file, so cases can prepare a database without the code under
  // test.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << msg;
  sqlite3_free(msg);
  sqlite3_close(db);
}

// The rows of `sql` on the existing database at `path`, opened read-only: one vector per row,
// NULL read as "<null>".
std::vector<std::vector<std::string>> query(const std::string& path, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  // Read-only without the create flag: a database that should exist but doesn't becomes a test
  // failure instead of a new empty file.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    // SQLite hands out a handle even when opening fails, and it still has to be closed.
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
  } else {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        // The byte length is asked for after the text, so it is the length of that text form, and
        // it keeps a NUL inside a value. A null pointer stands for SQL NULL.
        row.emplace_back(text ? std::string(text, sqlite3_column_bytes(stmt, i)) : "<null>");
      }
      rows.push_back(std::move(row));
    }
  }
  // Must come before the close, which refuses while a statement is still open. After a failed
  // prepare `stmt` is null, and finalizing null does nothing.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

using Rows = std::vector<std::vector<std::string>>;

// Ordering by name fixes the row order that created_schema spells out.
const std::string kSchemaQuery =
    "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name";

// What a file made by the table-creation statement holds in its schema table.
Rows created_schema() {
  // SQLite stores the statement without its closing semicolon, hence 187 of the 188 bytes. UNIQUE
  // brings the automatic index, whose sql is NULL, and AUTOINCREMENT brings sqlite_sequence.
  return {
      {"table", "now", "now", std::string(arpview::internal::kCreateTable.substr(0, 187))},
      {"index", "sqlite_autoindex_now_1", "now", "<null>"},
      {"table", "sqlite_sequence", "sqlite_sequence", "CREATE TABLE sqlite_sequence(name,seq)"},
  };
}

// SQLite keeps this text in the file's schema table, so a changed blank or TAB here would show in
// every new database. The counts after the full comparison narrow down which kind of byte differs.
TEST(CreateTableStatement, IsExactlyTheLaidOutBytes) {
  const std::string_view s = arpview::internal::kCreateTable;
  EXPECT_EQ(
      s,
      "CREATE TABLE \"now\" (\n\t\t\t\"ID\"\tINTEGER NOT NULL PRIMARY KEY AUTOINCREMENT "
      "UNIQUE,\n\t\t\t\"NAME\"\tTEXT,\n\t\t\t\"IP\"\tTEXT,\n\t\t\t\"MAC\"\tTEXT,\n\t\t\t\"HW\""
      "\tTEXT,\n\t\t\t\"DATE\"\tTEXT,\n\t\t\t\"KNOWN\"\tINTEGER DEFAULT 0\n\t\t);");
  EXPECT_EQ(s.size(), 188u);
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 8);
  EXPECT_EQ(std::count(s.begin(), s.end(), '\t'), 30);
  EXPECT_EQ(std::count(s.begin(), s.end(), '"'), 16);
  EXPECT_EQ(std::count(s.begin(), s.end(), '\r'), 0);
  // Positive values rule out NUL and, where char is signed, every byte above 127.
  EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](char c) { return c > 0; })) << "ASCII only";
  std::vector<size_t> lengths;
  for (size_t start = 0;;) {
    const size_t end = s.find('\n', start);
    lengths.push_back((end == s.npos ? s.size() : end) - start);
    if (end == s.npos) break;
    start = end + 1;
  }
  // The nine lengths add up to 180, and the 8 LFs between them make the 188 bytes checked above.
  EXPECT_EQ(lengths, (std::vector<size_t>{20, 58, 15, 13, 14, 13, 15, 28, 4}));
  EXPECT_TRUE(s.ends_with("\t\t);"));
}

TEST(DbCreate, NewFileHoldsTheEmptyTableAndTheSecondStartSaysItExists) {
  TempDir dir;
  const std::string path = dir / "db.sqlite";
  expect_quiet_success(in_child([&] { db_create(path); }));
  EXPECT_EQ(query(path, kSchemaQuery), created_schema());
  EXPECT_EQ(query(path, "SELECT count(*) FROM \"now\""), (Rows{{"0"}}));
  // The table exists from the start, but SQLite adds a row to it only with the first insert into
  // an AUTOINCREMENT table.
  EXPECT_EQ(query(path, "SELECT count(*) FROM sqlite_sequence"), (Rows{{"0"}}));

  // Taken after the first call, so the comparison below shows that the second one changed no byte
  // and left no extra file.
  const auto before = snapshot(dir.path());
  const Outcome again = in_child([&] { db_create(path); });
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "DB exists\n");
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(snapshot(dir.path()), before);
}

// What counts is that the path has a status, not what lies there: an empty or foreign file gets no
// table, and a named pipe must not make the call hang. The unchanged snapshot proves that nothing
// was added.
TEST(DbCreate, AnythingWhoseStatusCanBeReadExists) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;  // makes what "db" names
    As as = As::Self;
  } cases[] = {
      {"database with the table",
       [](const TempDir& d) { exec_sql(d / "db", std::string(arpview::internal::kCreateTable)); }},
      {"directory", [](const TempDir& d) { fs::create_directory(d / "db"); }},
      {"empty file", [](const TempDir& d) { std::ofstream(d / "db"); }},
      {"foreign database",
       [](const TempDir& d) {
         exec_sql(d / "db", "CREATE TABLE other(x); INSERT INTO other VALUES(1)");
       }},
      {"file that is no database",
       [](const TempDir& d) { std::ofstream(d / "db") << "plain text\n"; }},
      {"named pipe", [](const TempDir& d) { mkfifo((d / "db").c_str(), 0644); }},
      {"link to a file",
       [](const TempDir& d) {
         std::ofstream(d / "target");
         // A relative target is resolved from the link's own directory; the next case uses an
         // absolute one.
         fs::create_symlink("target", d / "db");
       }},
      {"link to a directory",
       [](const TempDir& d) {
         fs::create_directory(d / "target");
         fs::create_symlink(d / "target", d / "db");
       }},
      {"file that may be neither read nor written",
       [](const TempDir& d) {
         std::ofstream(d / "db") << "secret";
         // Reading the status needs search permission on the directory, not rights on the file, so
         // mode 0 still counts as existing. Root would bypass the mode, hence As::Nobody.
         chmod((d / "db").c_str(), 0);
       },
       As::Nobody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir);
    const auto before = snapshot(dir.path());
    const Outcome o = in_child([&] { db_create(dir / "db"); }, c.as);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "DB exists\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// The status is asked of the link's target, which is missing, so the create branch runs. SQLite
// then follows the link, creating the target and leaving the link in place.
TEST(DbCreate, DanglingLinkCreatesTheDatabaseAtItsTarget) {
  TempDir dir;
  fs::create_symlink("target.db", dir / "link");
  expect_quiet_success(in_child([&] { db_create(dir / "link"); }));
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "target.db")));
  EXPECT_EQ(query(dir / "target.db", kSchemaQuery), created_schema());
}

// Shows which part of the path names the file. Text from a "?" on is dropped, unless the "?" comes
// first; a "file:" URI is decoded, so "u%2Edb" becomes "u.db". The empty path and ":memory:"
// succeed but leave nothing behind.
TEST(DbCreate, WhereTheDatabaseLands) {
  struct Case {
    const char* name;
    std::string path;                // relative to the working directory
    std::vector<std::string> files;  // what the directory holds afterwards
  } cases[] = {
      {"relative path", "db.sqlite", {"db.sqlite"}},
      {"options after a ?", "db.sqlite?_busy_timeout=1&cache=shared&odd", {"db.sqlite"}},
      {"a ? first is part of the name", "?db", {"?db"}},
      {"URI", "file:u%2Edb?mode=rwc", {"u.db"}},
      {"empty path: a temporary database", "", {}},
      {"in-memory database", ":memory:", {}},
      {"in-memory database with options", ":memory:?x=1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    expect_quiet_success(in_child(
        [&] {
          setenv("SQLITE_TMPDIR", dir.path().c_str(), 1);  // a spilled temporary file would show
          db_create(c.path);
        },
        As::Self, dir.path()));
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      files.push_back(entry.path().filename().string());
    }
    // Each case leaves at most one file, so the order of the directory listing doesn't matter.
    EXPECT_EQ(files, c.files);
    for (const auto& f : files) EXPECT_EQ(query(dir / f, kSchemaQuery), created_schema()) << f;
  }
}

// In these cases the path as given has no readable status, so db_create goes on to create, and
// that fails. The log must hold the exact text, and nothing may have been left behind.
TEST(DbCreate, CreateBranchFailuresAreFatalAndChangeNothing) {
  struct Case {
    const char* name;
    std::function<std::string(const TempDir&)> make;  // returns the path to create
    std::string want;
    As as = As::Self;
  } cases[] = {
      {"missing directory", [](const TempDir& d) { return d / "missing/db.sqlite"; },
       "unable to open database file: no such file or directory"},
      {"path through a file",
       [](const TempDir& d) {
         std::ofstream(d / "file");
         return d / "file/db.sqlite";
       },
       "unable to open database file: not a directory"},
      {"directory that may not be searched",
       [](const TempDir& d) {
         fs::create_directory(d / "closed");
         // Without the search bit, even the status of a name inside is refused to an ordinary
         // user.
         chmod((d / "closed").c_str(), 0600);
         return d / "closed/db.sqlite";
       },
       "unable to open database file: permission denied", As::Nobody},
      {"directory that lets nobody create files",
       [](const TempDir& d) {
         fs::create_directory(d / "ro");
         // The directory can be searched but not written. The expected text is that of a missing
         // file, not of a denied right.
         chmod((d / "ro").c_str(), 0555);
         return d / "ro/db.sqlite";
       },
       "unable to open database file: no such file or directory", As::Nobody},
      {"table already there behind a ?",
       [](const TempDir& d) {
         exec_sql(d / "db.sqlite", std::string(arpview::internal::kCreateTable));
         // The status is asked of the whole string, and no file has that name, so the create
         // branch runs. Opening drops the options and reaches the existing db.sqlite, where
         // creating the table fails.
         return d / "db.sqlite?_foreign_keys=1";
       },
       "table \"now\" already exists"},
      {"table already there behind a URI",
       [](const TempDir& d) {
         exec_sql(d / "db.sqlite", std::string(arpview::internal::kCreateTable));
         // As a plain path this names nothing, while SQLite reads it as a URI for the existing
         // file.
         return "file:" + (d / "db.sqlite");
       },
       "table \"now\" already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = c.make(dir);
    const auto before = snapshot(dir.path());
    expect_fatal(in_child([&] { db_create(path); }, c.as), c.want);
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// Statements take effect one by one, so work done before a failing one stays in the file.
// Parameters are counted by the highest number: "?3" wants 3 although a single marker is written.
// A failure is fatal in the child, which is why the file is checked from the parent.
TEST(DbExec, StatementByStatement) {
  struct Case {
    const char* name;
    // A std::string so that one case can carry a NUL: 18 bytes of statement, the NUL, 15 bytes of
    // unfinished SQL and the literal's own terminator make its 35. Reading past the NUL would end
    // in a syntax error.
    std::string sql;
    std::string want_fatal;  // empty: the call returns
    std::string check;       // a query on the file afterwards...
    Rows want_rows;          // ...and its rows
  } cases[] = {
      {"the second of two fails; the first stays done",
       "CREATE TABLE a(x);\n INSERT INTO a VALUES(1); INSERT INTO missing VALUES(2);",
       "no such table: missing",
       "SELECT x FROM a",
       {{"1"}}},
      {"syntax error after a good statement",
       "CREATE TABLE a(x); SELEC 1",
       "near \"SELEC\": syntax error",
       "SELECT name FROM sqlite_master",
       {{"a"}}},
      {"one parameter marker",
       "CREATE TABLE a(x); INSERT INTO a VALUES(?)",
       "not enough args to execute query: want 1 got 0",
       "SELECT count(*) FROM a",
       {{"0"}}},
      {"numbered markers count to the highest",
       "SELECT ?3",
       "not enough args to execute query: want 3 got 0",
       "SELECT count(*) FROM sqlite_master",
       {{"0"}}},
      // Stepping past the first row would fail with "integer overflow".
      {"a query is stepped once",
       "CREATE TABLE a(x); SELECT 1 UNION ALL SELECT abs(-9223372036854775808); "
       "INSERT INTO a VALUES(7)",
       "",
       "SELECT x FROM a",
       {{"7"}}},
      {"white space and comments only",
       " \n\t-- a note\n/* a block */ ;; \n",
       "",
       "SELECT count(*) FROM sqlite_master",
       {{"0"}}},
      {"empty text", "", "", "SELECT count(*) FROM sqlite_master", {{"0"}}},
      {"trailing white space of every kind",
       "CREATE TABLE a(x);\v\f\r\n\t ",
       "",
       "SELECT name FROM sqlite_master",
       {{"a"}}},
      {"no text is read past a NUL",
       std::string("CREATE TABLE a(x);\0CREATE TABLE b(", 35),
       "",
       "SELECT name FROM sqlite_master",
       {{"a"}}},
      {"the first statement on a new file fails",
       "INSERT INTO missing VALUES(1)",
       "no such table: missing",
       "SELECT count(*) FROM sqlite_master",
       {{"0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "x.db";
    const Outcome o = in_child([&] { db_exec(path, c.sql); });
    if (c.want_fatal.empty()) {
      expect_quiet_success(o);
    } else {
      expect_fatal(o, c.want_fatal);
    }
    // Runs after failures too: opening has created the file by then, and SQLite reads an empty
    // file as a database without tables.
    EXPECT_EQ(query(path, c.check), c.want_rows);
  }
}

// SQLite creates the file on opening but writes its header with the first change, so "file " with
// no bytes is expected. The outcome is ignored because the third text ends in a fatal error while
// the others succeed.
TEST(DbExec, NothingWrittenLeavesAnEmptyFile) {
  for (const char* sql : {"", "-- nothing", "INSERT INTO missing VALUES(1)"}) {
    SCOPED_TRACE(sql);
    TempDir dir;
    in_child([&] { db_exec(dir / "x.db", sql); });
    EXPECT_EQ(snapshot(dir.path()), (std::map<std::string, std::string>{{"x.db", "file "}}));
  }
}

// Calls db_exec directly, since db_create would report both paths as existing and not open them.
TEST(DbExec, OpenFailures) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;  // makes what "db" names
    std::string want;
  } cases[] = {
      {"directory", [](const TempDir& d) { fs::create_directory(d / "db"); },
       "unable to open database file: is a directory"},
      {"file that is no database",
       [](const TempDir& d) { std::ofstream(d / "db") << std::string(2000, 'x'); },
       "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir);
    const auto before = snapshot(dir.path());
    expect_fatal(in_child([&] { db_exec(dir / "db", "CREATE TABLE t(x)"); }), c.want);
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// db_create leaves an empty file alone as existing, whereas db_exec builds its table in it.
TEST(DbExec, AnEmptyFileIsAnEmptyDatabase) {
  TempDir dir;
  std::ofstream(dir / "db");
  expect_quiet_success(in_child([&] { db_exec(dir / "db", "CREATE TABLE t(x)"); }));
  EXPECT_EQ(query(dir / "db", "SELECT name FROM sqlite_master"), (Rows{{"t"}}));
}

// A second process holds an exclusive lock while db_exec tries to write. One byte on `ready` says
// that the lock is held. Nothing is sent on `release`: closing its write end is the signal for the
// holder to leave.
TEST(DbExec, GivesUpOnALockHeldByAnotherProcessAfterFiveSeconds) {
  TempDir dir;
  const std::string path = dir / "db";
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    // The holder's own copy of the write end would otherwise keep its read below from ever seeing
    // the end of file.
    close(release[1]);
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // The table is committed by itself before the transaction starts, so t0 is in the file
    // whatever becomes of the lock.
    const bool ok = sqlite3_exec(db, "CREATE TABLE t0(x); BEGIN EXCLUSIVE;", nullptr, nullptr,
                                 nullptr) == SQLITE_OK;
    if (write(ready[1], ok ? "y" : "n", 1) != 1) _exit(1);
    char c;
    while (read(release[0], &c, 1) > 0) {
    }
    _exit(0);  // ends the transaction and the lock with the process
  }
  // If the holder dies without writing, the read below now returns 0 and the test fails instead of
  // hanging.
  close(ready[1]);
  close(release[0]);
  char c = 0;
  // Blocks until the holder has reported, so the timed call can't start before the lock is in
  // place.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  const auto start = std::chrono::steady_clock::now();
  const Outcome o = in_child([&] { db_exec(path, "CREATE TABLE t(x)"); });
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
  // Has to come before waitpid, because the holder runs until this end is closed.
  close(release[1]);
  close(ready[0]);
  // The holder must be gone, and its lock with it, before the query at the end can read the file.
  waitpid(holder, nullptr, 0);

  expect_fatal(o, "database is locked");
  // The lower limit leaves half a second of slack under the five; the upper one leaves room for a
  // slow machine while still catching an endless wait.
  EXPECT_GE(waited.count(), 4.5);
  EXPECT_LT(waited.count(), 30.0);
  EXPECT_EQ(query(path, "SELECT name FROM sqlite_master"), (Rows{{"t0"}}));
}

}  // namespace
