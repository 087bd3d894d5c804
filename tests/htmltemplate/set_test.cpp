// Template sets: which definition of a name wins, what each file's text is called, and what a
// failed read or parse leaves.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "htmltemplate/test_support.h"

namespace htmltemplate {
namespace {

using testing::render;

// Stands in as the data for templates whose result doesn't depend on it.
const Value kNoData;

// Each case parses templates/index.html first and templates/header.html second, then executes
// "index". The order of the two files is therefore part of what is tested: swapping them would
// change which definition counts as the later one.
TEST(Set, WhichDefinitionWins) {
  struct Case {
    const char* name;
    std::string index_html, header_html;
    // render() puts a parse error and an execution error in the same field, so one column covers
    // both. After a parse error nothing is executed and the page stays empty.
    std::string want_page, want_error;
  } cases[] = {
      {"index only in the second file", "page text only\n",
       R"({{define "index"}}from header{{end}})", "from header", ""},
      {"index in both files: the later wins", R"({{define "index"}}from index{{end}})",
       R"({{define "index"}}from header{{end}})", "from header", ""},
      {"a later empty definition keeps the earlier", R"({{define "index"}}from index{{end}})",
       "{{define \"index\"}} \n\t{{/* nothing */}} {{end}}", "from index", ""},
      {"a later block with content replaces", R"({{define "index"}}A{{end}})",
       R"({{block "index" .}}B{{end}})", "B", ""},
      {"no index at all", "page text only\n", "header text\n", "",
       R"(no template "index" in set "index.html")"},
      {"a name defined twice with content in one file",
       "{{define \"index\"}}a{{end}}\n{{define \"index\"}}b{{end}}", "", "",
       R"(index.html:2: multiple definition of template "index")"},
      {"a block and a definition with content in one file",
       "{{define \"index\"}}a{{end}}{{block \"index\" .}}b{{end}}", "", "",
       R"(index.html:1: multiple definition of template "index")"},
      {"empty then content in one file: the content",
       R"({{define "index"}} {{end}}{{define "index"}}x{{end}})", "", "x", ""},
      {"content then empty in one file: the content",
       R"({{define "index"}}x{{end}}{{define "index"}} {{end}})", "", "x", ""},
      {"a definition named like the file and its top-level text, both with content",
       R"({{define "index.html"}}a{{end}}b)", "", "",
       R"(index.html:1: multiple definition of template "index.html")"},
      {"a parse error in the second file gives no set", R"({{define "index"}}x{{end}})", "{{if}}",
       "", "header.html:1: missing value for if"},
  };
  for (const auto& c : cases) {
    auto r =
        render({{"templates/index.html", c.index_html}, {"templates/header.html", c.header_html}},
               "index", testing::two_hosts());
    EXPECT_EQ(r.page, c.want_page) << c.name;
    EXPECT_EQ(r.error, c.want_error) << c.name;
  }
}

// The three names call each other in a chain, "index" to "index.html" to "header.html", so the
// right page comes out only if both files' top-level texts can be found by base name.
TEST(Set, FileTextsAreTemplatesOfTheirBaseNames) {
  auto p = parse_sources({{"templates/index.html",
                           "<p>{{template \"header.html\" .}}</p>"
                           "{{define \"index\"}}{{template \"index.html\" .}}{{end}}"},
                          {"templates/header.html", "{{len .}} hosts"}});
  ASSERT_TRUE(p.set) << p.error;
  // The set is named after the first file given, not after the template that gets executed.
  EXPECT_EQ(p.set->name(), "index.html");
  EXPECT_TRUE(p.set->has("index.html"));
  EXPECT_TRUE(p.set->has("header.html"));
  EXPECT_TRUE(p.set->has("index"));
  // The directory part of a path doesn't belong to the template name.
  EXPECT_FALSE(p.set->has("templates/index.html"));
  testing::PageWriter w;
  EXPECT_EQ(execute(*p.set, "index", testing::two_hosts(), w), "");
  // two_hosts() is a list of two records, so {{len .}} in the header gives 2.
  EXPECT_EQ(w.page, "<p>2 hosts</p>");
}

TEST(Set, SameBaseNameTwice) {
  // The second file's text replaces the first's under the shared name, unless it is empty.
  auto r = render({{"a/page.html", "first"}, {"b/page.html", "second"}}, "page.html", kNoData);
  EXPECT_EQ(r.page, "second");
  // A text of blanks and newlines counts as empty here, so " \n" leaves "first" in place.
  r = render({{"a/page.html", "first"}, {"b/page.html", " \n"}}, "page.html", kNoData);
  EXPECT_EQ(r.page, "first");
}

// The error must come before the first write. In the second case the text "before" precedes the
// bad call, so an engine that looked up callees only on reaching them would already have written
// something, or would never notice, since the branch is false.
TEST(Set, NothingWrittenWhenTheTemplateOrACalleeIsMissing) {
  struct Case {
    const char* name;
    std::string text;
    const char* exec;
    std::string want_error;
  } cases[] = {
      {"missing template", "x", "index", R"(no template "index" in set "t.html")"},
      {"missing callee, even in a branch never taken",
       "before{{if false}}{{template \"nowhere\"}}{{end}}after", "t.html",
       R"(t.html:1: escaping "t.html": no such template "nowhere")"},
  };
  for (const auto& c : cases) {
    auto r = render({{"t.html", c.text}}, c.exec, kNoData);
    EXPECT_EQ(r.error, c.want_error) << c.name;
    // PageWriter counts every successful write, and render() leaves its failure limit off, so 0
    // means that no write was made at all.
    EXPECT_EQ(r.writes, 0) << c.name;
  }
}

// Gives each test its own directory on disk, for parse_files(), which takes paths instead of
// texts.
class SetFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp() replaces the X's in place.
    char tmpl[] = "/tmp/htmltemplate-set-XXXXXX";
    // If this fails, gtest doesn't run the test body, so no test works with an empty dir_.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string put(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the caller gets the path.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(SetFiles, ReadsFilesInOrder) {
  std::string index =
      put("index.html", "{{define \"index\"}}<ul>{{range .}}<li>{{.Hw}}</li>{{end}}</ul>{{end}}");
  // An empty file is a valid source: it gives no error and leaves "index" from the first file as
  // it was.
  std::string header = put("header.html", "");
  auto p = parse_files({index, header});
  ASSERT_TRUE(p.set) << p.error;
  EXPECT_EQ(p.set->name(), "index.html");
  testing::PageWriter w;
  EXPECT_EQ(execute(*p.set, "index", testing::two_hosts(), w), "");
  // The & in the first host's Hw comes out as &amp;, while the parentheses and colon of the second
  // stay as they are.
  EXPECT_EQ(w.page,
            "<ul><li>Rohde&amp;Schwarz Topex SA</li><li>(Unknown: locally administered)</li></ul>");
}

// Files are judged one after the other, whatever kind of error they have. With {bad, missing} the
// parse error is reported although a later file can't even be opened, and the reverse order
// reports the open. A directory can be opened but not read, hence "read" instead of "open" in its
// message.
TEST_F(SetFiles, TheFirstErrorInFileOrderGivesNoSet) {
  std::string good = put("good.html", "x");
  std::string bad = put("bad.html", "{{end}}");
  std::string missing = dir_ + "/missing.html";
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::string want;
  } cases[] = {
      {"a missing file", {good, missing}, "open " + missing + ": no such file or directory"},
      {"a directory", {dir_}, "read " + dir_ + ": is a directory"},
      {"a parse error before a missing file", {bad, missing}, "bad.html:1: unexpected {{end}}"},
      {"a missing file before a parse error",
       {missing, bad},
       "open " + missing + ": no such file or directory"},
      {"no files", {}, "no template files given"},
  };
  for (const auto& c : cases) {
    auto p = parse_files(c.paths);
    EXPECT_FALSE(p.set) << c.name;
    EXPECT_EQ(p.error, c.want) << c.name;
  }
}

}  // namespace
}  // namespace htmltemplate
