#include "envfile/envfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace {

// The transparent std::less<> lets find() compare a string_view with the keys without building a
// std::string for each lookup.
const std::map<std::string, std::string, std::less<>> kEnv = {
    {"HOME", "/home/u"},          {"EMPTY", ""},
    {"DOLLAR", "$HOME"},          {"PIECES", "1\rB=2"},  // expands into a statement of its own
    {"LOOP", "x\rL=$LOOP"},                              // ... that expands into itself again
    {"COLON", "=\rB: \n  'x#y'"},                        // a piece with a blank and an LF after ":"
    {"iface", "lower-case name"},                        // never seen: names are matched exactly
};

// The difference between nullopt and "" matters to the table: EMPTY is set, so it wins over a line
// EMPTY=full and expands to nothing, while K is unset here and so falls back to an earlier line of
// the content.
std::optional<std::string> fake_env(std::string_view name) {
  auto it = kEnv.find(name);
  if (it == kEnv.end()) return std::nullopt;
  return it->second;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Parse, Table) {
  using T = envfile::Table;
  const std::nullopt_t fails = std::nullopt;
  struct Case {
    const char* name;
    std::string content;
    std::optional<T> want;  // nothing: the parse fails
  } cases[] = {
      {"empty content", "", T{}},
      {"comments and blank lines", "# c\n\n \t \n   # indented\nA=1\n#", T{{"a", "1"}}},
      {"keys of letters, digits, _ and . kept in lower case", "Foo.Bar_9=x", T{{"foo.bar_9", "x"}}},
      {"export followed by no key is the key itself", "export=1\nexport  =2", T{{"export", "2"}}},
      {"export with spacing of all kinds", " export \t\fA \t=\t b \t", T{{"a", "b"}}},

      // ":" takes one spacing character when that allows a reading, more only when it must.
      {"colon then one blank", "A: x", T{{"a", "x"}}},
      {"colon, quoted value", "A: 'x#y'", T{{"a", "x#y"}}},
      {"colon, two blanks: bare up to #, quote stripped", "A:  'x#y'", T{{"a", ""}}},
      {"colon, two blanks, quote over two lines", "A:  \"x\ny\"", T{{"a", "x\ny"}}},
      {"colon after blank", "A :x", fails},
      {"colon, LF and blanks: the first blank after the LF", "A=$COLON", T{{"a", "="}, {"b", ""}}},

      // Rule of the last quote: a quoted reading runs to the last quote followed by nothing but
      // spacing and a comment; otherwise the value is bare and loses its first and last character.
      {"quoted up to the last closing quote", "A='a' 'b' # c", T{{"a", "a' 'b"}}},
      {"bare value that begins with a quote", "A=\"x\" y", T{{"a", "x\" "}}},
      {"last character removed whole", "A=\"x\" \xC3\xA9", T{{"a", "x\" "}}},
      {"a lone quote", "A=\"x\"\"", T{{"a", "x\""}}},

      {"vertical tab is white space, not spacing", "A=\vx\v\nB\v=x", fails},
      {"vertical tab trimmed from a value", "A=\vx\v", T{{"a", "x"}}},
      {"Unicode white space trimmed", "\xE3\x80\x80 A=\xC2\x85x\xE2\x80\xAF\xC2\xA0",
       T{{"a", "x"}}},
      {"invalid UTF-8 is not white space", "A=x\xC2\nB=\xA0y", T{{"a", "x\xC2"}, {"b", "\xA0y"}}},
      {"no-break space is not spacing", "A\xC2\xA0=x", fails},
      {"byte-order mark, then a comment", "\xEF\xBB\xBF  # c\nA=1", T{{"a", "1"}}},
      {"byte-order mark on a later line",
       "A=1\n\xEF\xBB\xBF"
       "B=2",
       fails},

      {"expansion sources",
       "A=$HOME/x\nB=${HOME}y\nC=\\$HOME\nD=$home\nE=$EMPTY.\nF=$NOPE|\nG=${}$\nH=$HOMEx",
       T{{"a", "/home/u/x"},
         {"b", "/home/uy"},
         {"c", "$HOME"},
         {"d", "$home"},
         {"e", "."},
         {"f", "|"},
         {"g", "${}$"},
         {"h", "/home/ux"}}},
      {"braces taken when present", "A=$HOME}\nB=${HOME\nC=\\${HOME}",
       T{{"a", "/home/u"}, {"b", "/home/u"}, {"c", "${HOME}"}}},
      {"earlier keys written exactly so", "K=1\nk=2\nM=$K$k\nN=$LATER\nLATER=3",
       T{{"k", "1"}, {"m", "1$k"}, {"n", ""}, {"later", "3"}}},
      {"environment first, also when empty", "EMPTY=full\nHOME=file\nA=$EMPTY|$HOME",
       T{{"empty", "full"}, {"home", "file"}, {"a", "|/home/u"}}},
      {"a replacement is not expanded again", "A=$DOLLAR", T{{"a", "$HOME"}}},

      {"double-quote escapes", "A=\"a\\nb\\rc\\td\\\\e\\\"f\\$HOME$HOME\"",
       T{{"a", "a\nb\rctd\\e\"f$HOME/home/u"}}},
      {"newline escapes come before backslash removal", "A=\"\\\\n\"", T{{"a", "\n"}}},
      {"single quotes are literal", "A='$HOME\\n\\x'", T{{"a", "$HOME\\n\\x"}}},
      {"a quote after a backslash leaves the line open", "A='x\\'", fails},

      {"quoted over several lines, kept verbatim", "A='x\n# not a comment\n\n  y  '\nB=2",
       T{{"a", "x\n# not a comment\n\n  y  "}, {"b", "2"}}},
      {"a quote after a backslash doesn't close", "A=\"x\\\"\ny\"", T{{"a", "x\"\ny"}}},
      {"CR LF inside a quoted value", "A='x\r\n y \r\n'\r\n", T{{"a", "x\n y \n"}}},
      {"quote not closed", "A=1\nB='x\n", fails},
      {"text after the closing line's quote", "A='x\ny' z", fails},

      {"CR LF and a last CR dropped", "A=1\r\nB=2\r", T{{"a", "1"}, {"b", "2"}}},
      {"a second CR is white space", "A=1\r\r\n", T{{"a", "1"}}},

      // A bare value holding "=" and a CR: each piece after a CR is a statement, stored first.
      {"pieces after carriage returns", "A=1 \rB=2\rnot a statement\rC='3'",
       T{{"a", "1 "}, {"b", "2"}, {"c", "3"}}},
      {"pieces are stored before their statement", "A=1\rA=2\rB=$A", T{{"a", "1"}, {"b", ""}}},
      {"a CR without = stays", "A=a\rb", T{{"a", "a\rb"}}},
      {"no pieces in a quoted value", "A=\"1\rB=2\"", T{{"a", "1\rB=2"}}},
      {"pieces from an expansion", "A=$PIECES", T{{"a", "1"}, {"b", "2"}}},
      {"pieces that expand into themselves", "A=$LOOP", fails},

      {"upper case wins over lower case", "a=1\nA=2\na=3", T{{"a", "2"}}},
      {"of several upper-case spellings the last", "Ab=1\nAB=2\nAb=3\nab=4", T{{"ab", "3"}}},

      {"expansion within bounds",
       "A=" + std::string(1000, 'x') + "\nB=" + repeat("$A", 1000) + "\nC=" + repeat("$B", 10) +
           "\nC=",
       T{{"a", std::string(1000, 'x')}, {"b", std::string(1000000, 'x')}, {"c", ""}}},
      {"expansion that grows without bound",
       "A=" + std::string(1000, 'x') + "\nB=" + repeat("$A", 1000) + "\nC=" + repeat("$B", 20),
       fails},
  };
  for (const auto& c : cases) {
    const envfile::ParseResult got = envfile::parse(c.content, fake_env);
    if (!c.want) {
      EXPECT_NE(got.error, "") << c.name;
      EXPECT_NE(got.line, 0u) << c.name;
      EXPECT_FALSE(got.partly) << c.name;
      EXPECT_TRUE(got.values.empty()) << c.name;
    } else {
      EXPECT_EQ(got.error, "") << c.name;
      EXPECT_EQ(got.values, *c.want) << c.name;
    }
  }
}

TEST(Parse, FaultsNameTheLineAndTheReason) {
  const std::string x65536(65536, 'x');
  struct Case {
    const char* name;
    std::string content;
    std::size_t want_line;
    std::string want_error;
  } cases[] = {
      {"no separator, after comments", "A=1\n# c\n\nIFACE enp4s0\n", 4,
       R"("IFACE enp4s0" has no "=" or ":")"},
      {"bare export", "export IFACE", 1, R"("export IFACE" has no "=" or ":")"},
      {"CR LF lines counted as lines", "A=1\r\nB 2\r\n", 2, R"("B 2" has no "=" or ":")"},
      {"no key", "$A=1", 1, R"("$A=1" has no key at its start)"},
      {"a character no key holds", "A.B-C=1", 1, R"("A.B-C=1" has "-" in its key)"},
      {"a character beyond ASCII", "A\xC3\x89=1", 1, "\"A\xC3\x89=1\" has \"\xC3\x89\" in its key"},
      {"text between key and separator", "IFACE wlan1=x", 1,
       R"("IFACE wlan1=x" has no "=" or ":" right after its key "IFACE")"},
      {"colon without a blank", "A:x", 1, R"("A:x" has no blank after ":")"},
      {"blank before colon", "export  A : x", 1,
       R"("export  A : x" has blanks between its key "A" and ":")"},
      {"text after a closing quote, over lines", "A=1\nB='x\ny' z\nC=3", 2,
       R"("B='x\ny' z" has text after its value)"},
      {"quote never closed", "A=1\nB='x\n\n", 2, R"("B='x\n" opens a quote that is never closed)"},
      {"values that nest without end", "A=1\nA=$LOOP", 2,
       R"("A=$LOOP" nests its values more than 32 deep)"},
      {"expansion without bound",
       "A=" + std::string(1000, 'x') + "\nB=" + repeat("$A", 1000) + "\nC=" + repeat("$B", 20), 3,
       R"("C=$B$B$B$B$B$B$B$B$B$B$B$B$B$B$B$B$B$B$B$B" expands past twice the file's size plus 16 MiB)"},
      {"a long line inside a quote", "A=1\nB='x\n" + x65536 + "\n'", 3,
       "the line is longer than 65,535 bytes, inside the quote opened on line 2"},
      // The excerpt stays on one line and short, and is never cut inside a character.
      {"escaped", "\"q\\\t\x01\r\x7f", 1, R"("\"q\\\t\x01\r\x7f" has no "=" or ":")"},
      {"cut short", "K" + std::string(80, 'y'), 1,
       "\"K" + std::string(59, 'y') + R"(..." has no "=" or ":")"},
      {"cut before a character", "x" + repeat("\xC3\xA9", 40), 1,
       "\"x" + repeat("\xC3\xA9", 29) + R"(..." has no "=" or ":")"},
  };
  for (const auto& c : cases) {
    const envfile::ParseResult got = envfile::parse(c.content, fake_env);
    EXPECT_EQ(got.line, c.want_line) << c.name;
    EXPECT_EQ(got.error, c.want_error) << c.name;
    EXPECT_FALSE(got.partly) << c.name;
    EXPECT_TRUE(got.values.empty()) << c.name;
  }
}

TEST(Parse, LongLineEndsTheReadingWithWhatCameBefore) {
  using T = envfile::Table;
  const std::string fits = "B=" + std::string(65533, 'x'), too_long = fits + "x";
  struct Case {
    const char* name;
    std::string content;
    T want;
    std::size_t want_line;  // 0: read in full
  } cases[] = {
      {"65,535 bytes are read", "A=1\n" + fits + "\nC=3",
       T{{"a", "1"}, {"b", std::string(65533, 'x')}, {"c", "3"}}, 0},
      {"65,536 bytes end it", "A=1\n\n" + too_long + "\nC=3", T{{"a", "1"}}, 3},
      {"a first line too long", too_long + "\nC=3", T{}, 1},
      {"the last line, without LF", "A=1\n" + too_long, T{{"a", "1"}}, 2},
  };
  for (const auto& c : cases) {
    const envfile::ParseResult got = envfile::parse(c.content, fake_env);
    EXPECT_EQ(got.values, c.want) << c.name;
    EXPECT_EQ(got.line, c.want_line) << c.name;
    EXPECT_EQ(got.partly, c.want_line != 0) << c.name;
    EXPECT_EQ(got.error, c.want_line == 0 ? "" : "the line is longer than 65,535 bytes") << c.name;
  }
}

TEST(Parse, ManyStatementsAndDollarsStayFast) {
  // Sizes where quadratic work would take minutes.
  std::string many;
  // Key i refers to key i/2, so K5 is "$K2" and all references but K0's own go to an earlier line.
  // A linear search for each of them would make the work quadratic.
  for (int i = 0; i < 200000; ++i)
    many += "K" + std::to_string(i) + "=$K" + std::to_string(i / 2) + "\n";
  EXPECT_EQ(envfile::parse(many, fake_env).values.size(), 200000u);
  // A "$" with no name after it stays as it is, so the value comes out unchanged. Each one still
  // has to be looked at as a possible start of a name.
  const std::string dollars = "A=" + std::string(65000, '$') + "\n";
  EXPECT_EQ(envfile::parse(repeat(dollars, 100), fake_env).values.at("a"), std::string(65000, '$'));
  // The value opens on the first line, and each of the 300,000 lines after it is a backslash and a
  // quote, which doesn't close it; the lone quote at the end does. Scanning again from the opening
  // quote at every line would be quadratic.
  const std::string open = "A='" + repeat("\n\\'", 300000) + "\n'";
  EXPECT_EQ(envfile::parse(open, fake_env).error, "");
  // The blanks after the colon can be split in 60,000 ways between separator and value, and the
  // quote stays open for 100,000 lines. Trying each split over all the lines would multiply the
  // two.
  const std::string colon = "A:" + std::string(60000, ' ') + "'x\n" + repeat("y\n", 100000) + "'";
  EXPECT_EQ(envfile::parse(colon, fake_env).error, "");
}

// Owns its directory and removes it with all its contents on destruction, so it must not be
// copied: the first copy to go would take the directory from the other.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the random letters over the X's in place, hence a modifiable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "envfile.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Replaces a file of the same name, which lets a test change the content behind a path the
  // Reader already has. The stream is a temporary, so the data is flushed and the file closed
  // before the path is returned.
  std::string write(const std::string& name, const std::string& content) const {
    const std::string p = (path_ / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

TEST(Reader, Precedence) {
  TempDir dir;
  std::map<std::string, std::string> env = {{"IFACE", "from-env"}, {"GUIIP", ""}};
  // The lookup holds a reference to env, which is declared first and so outlives the Reader.
  envfile::Reader r([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  r.set_default("IFACE", "eth0");
  r.set_default("GUIIP", "localhost");
  r.set_default("DBPATH", "/data/db.sqlite");
  r.set_file(dir.write("config", "iface=wlan1\nGUIIP=\n"));
  r.set_form("env");
  EXPECT_TRUE(r.read().ok());
  EXPECT_EQ(r.lookup("IFACE"), "wlan1");  // the environment is not looked at yet
  r.enable_env();
  EXPECT_EQ(r.lookup("iface"), "from-env");
  EXPECT_EQ(r.lookup("GUIIP"), "");  // an empty variable counts as unset; the file's empty value
  EXPECT_EQ(r.lookup("DBPATH"), "/data/db.sqlite");
  EXPECT_EQ(r.lookup("GUIPORT"), "");  // no source at all
}

TEST(Reader, FailedReadKeepsEarlierValues) {
  TempDir dir;
  envfile::Reader r;
  r.set_default("IFACE", "eth0");
  r.set_form("env");
  EXPECT_FALSE(r.read().ok());  // no file named
  const std::string path = dir.write("config", "IFACE=wlan1\n");
  r.set_file(path);
  ASSERT_TRUE(r.read().ok());
  // The first line is good and has a new value, so a Reader that stored statements while still
  // parsing would answer wlan2 below.
  dir.write("config", "IFACE=wlan2\nnot a statement\n");
  EXPECT_FALSE(r.read().ok());
  EXPECT_EQ(r.lookup("IFACE"), "wlan1");
  r.set_file("");
  EXPECT_FALSE(r.read().ok());
  r.set_file(path);
  r.set_form("yaml");
  EXPECT_FALSE(r.read().ok());
  // Still the value of the one good read, after three failed ones.
  EXPECT_EQ(r.lookup("IFACE"), "wlan1");
  r.set_form("env");
  // Success replaces the old values even when there are none: wlan1 is gone and the default shows
  // again.
  dir.write("config", "");
  EXPECT_TRUE(r.read().ok());  // an empty file is read and has no values
  EXPECT_EQ(r.lookup("IFACE"), "eth0");
}

TEST(Reader, SaysWhereAndWhy) {
  TempDir dir;
  const std::string ok_path = dir.write("ok", "IFACE=wlan1\n");
  const std::string too_long = "GUIIP=" + std::string(65530, 'x') + "\n";
  struct Case {
    const char* name;
    std::string path;
    std::string want_error;
    std::size_t want_line;
    bool want_partly, want_missing;
    std::string want_iface;  // after a good read of "ok" first
  } cases[] = {
      {"read in full", ok_path, "", 0, false, false, "wlan1"},
      {"missing", dir.write("x", "") + ".missing", "no such file or directory", 0, false, true,
       "wlan1"},
      {"a fault names its line", dir.write("bad", "IFACE=b\nIFACE b\n"),
       R"("IFACE b" has no "=" or ":")", 2, false, false, "wlan1"},
      {"a long line keeps what came before",
       dir.write("long", "IFACE=early\n" + too_long + "IFACE=late\n"),
       "the line is longer than 65,535 bytes", 2, true, false, "early"},
      {"a directory is not read", std::filesystem::path(ok_path).parent_path(), "it is a directory",
       0, false, false, "wlan1"},
  };
  for (const auto& c : cases) {
    envfile::Reader r;
    r.set_default("IFACE", "eth0");
    r.set_form("env");
    r.set_file(ok_path);
    ASSERT_TRUE(r.read().ok());
    r.set_file(c.path);
    const envfile::ReadResult got = r.read();
    EXPECT_EQ(got.error, c.want_error) << c.name;
    EXPECT_EQ(got.line, c.want_line) << c.name;
    EXPECT_EQ(got.partly, c.want_partly) << c.name;
    EXPECT_EQ(got.missing, c.want_missing) << c.name;
    EXPECT_EQ(r.lookup("IFACE"), c.want_iface) << c.name;
  }
}

}  // namespace
