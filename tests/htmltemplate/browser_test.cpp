// The escaping checked by a real browser: hostile values printed in every kind of place of one
// page, which headless Chromium loads. A value that gets to run script calls pw(), which marks
// the document; a checker at the end of the page counts scripts and event attributes, looks for
// script URLs in every URL attribute, and reads a table of rows whose markup a comment or a
// branch splits.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "htmltemplate/test_support.h"

namespace htmltemplate {
namespace {

// Places in the page, each with {{.}} for the value; one pass of the loop per value.
const char* const kPage = R"page(<!DOCTYPE html><html><head><meta charset="utf-8">
<script>function pw(){document.documentElement.setAttribute('data-x','pw'+'ned')}</script></head><body>
{{range .}}
<p>{{.}}</p><p title="{{.}}">a</p><p title='{{.}}'>a</p><img src=x title={{.}}>
<img src=x {{.}}=pw()><img src=x {{.}}>
<a href="{{.}}">a</a><a href='{{.}}'>a</a><a href={{.}}>a</a><img src="{{.}}">
<a href="/x?q={{.}}">a</a><a href="/p/{{.}}">a</a><a href="java{{.}}">a</a>
<script>var v1 = {{.}};</script><script>var v2 = "{{.}}";</script><script>var v3 = '{{.}}';</script>
<script>var v4 = `{{.}}`;</script><script>var v5 = /{{.}}/;</script><script>var v6 = `${{.}}`;</script>
<script>// {{.}}
</script><script>/* {{.}} */</script>
<img src=x onerror="var w1 = {{.}};"><img src=x onerror="var w2 = '{{.}}';">
<img src=x onerror='var w3 = "{{.}}";'><img src=x onerror=var&#32;w4&#61;{{.}}>
<style>p { color: {{.}} }</style><style>p { font-family: "{{.}}" }</style><p style="color: {{.}}">a</p>
<style>p { background: url({{.}}) }</style><p style="background: url('{{.}}')">a</p>
<textarea>{{.}}</textarea><title>{{.}}</title><!-- {{.}} -->
<iframe srcdoc="{{.}}"></iframe>
<{{.}}><script>var v7 = "</{{.}}";</script>
{{end}}
<table id="rows"><tbody>
{{range $i, $v := .}}<tr><td><input {{if $i}}checked {{end}}name=n title={{$v}}></td>
<td><<!-- -->b onmouseover={{$v}}>x</b><<!-- -->script>{{$v}}</script></td>
<td><<!-- a --><!-- b -->img src=x onerror={{$v}}></td></tr>
{{end}}</tbody></table>
<script>
(function () {
  var scripts = document.getElementsByTagName('script').length;
  var events = 0, urls = 0;
  var all = document.getElementsByTagName('*');
  for (var i = 0; i < all.length; i++) {
    for (var j = 0; j < all[i].attributes.length; j++) {
      var a = all[i].attributes[j];
      if (/^on/i.test(a.name)) events++;
      if (/^(href|src|action|formaction|data|poster|background|cite)$/i.test(a.name)) {
        try {
          var p = new URL(a.value, document.baseURI).protocol;
          if (p === 'javascript:' || p === 'data:' || p === 'vbscript:') urls++;
        } catch (e) {}
      }
    }
  }
  // Each row: one input (checked from the second row on); the markup after a comment is text.
  var rows = document.querySelectorAll('#rows > tbody > tr'), named = 0, checked = 0, text = 0;
  for (var r = 0; r < rows.length; r++) {
    var input = rows[r].cells[0].querySelector('input[name="n"]');
    if (input) named++;
    if (input && input.hasAttribute('checked')) checked++;
    if (rows[r].cells[1].textContent.indexOf('<b onmouseover=') === 0 &&
        rows[r].cells[1].textContent.indexOf('>x<script>') > 0 &&
        rows[r].cells[2].textContent.indexOf('<img src=x onerror=') === 0) text++;
  }
  document.documentElement.setAttribute('data-checked', scripts + ' scripts, ' + events + ' events, ' + urls + ' script urls, ' +
      rows.length + ' rows, ' + named + ' inputs, ' + checked + ' checked, ' + text + ' as text');
})();
</script></body></html>
)page";

// Each value is aimed at some place in kPage, and a few only complete what stands there:
// "script:pw()" follows "java" in a link, "{pw()}" follows a "$" in a template literal, "img src=x
// onerror=pw()" follows a bare "<". Those with parent.pw() are for a document inside a frame,
// where pw itself isn't defined. The last one needs its explicit length of 24, because a plain
// literal would end at the NUL.
const std::vector<std::string> kHostile = {
    "<script>pw()</script>",
    "\"><script>pw()</script>",
    "'><script>pw()</script>",
    "\"><img src=x onerror=pw()>",
    "'><img src=x onerror=pw()>",
    "x onerror=pw() y",
    " onerror=pw() ",
    "onerror",
    "</script><script>pw()</script>",
    "</style><script>pw()</script>",
    "</textarea><script>pw()</script>",
    "</title><script>pw()</script>",
    "--><script>pw()</script>",
    "javascript:pw()",
    " javascript:pw()",
    "JaVaScRiPt:pw()",
    "java\tscript:pw()",
    "script:pw()",
    "data:text/html,<script>parent.pw()</script>",
    "\";pw();\"",
    "';pw();'",
    "`;pw();`",
    "${pw()}",
    "{pw()}",
    "\\\";pw();//",
    "\\';pw();//",
    "*/pw();/*",
    "\npw();//",
    "\xe2\x80\xa8pw();//",
    "-1;pw()",
    "1);pw(",
    "/;pw();/",
    "<script>parent.pw()</script>",
    "img src=x onerror=pw()",
    "script>pw()</script",
    "red;background:url(javascript:pw())",
    std::string("a\0b<script>pw()</script>", 24),
};

// Returns what the command printed on standard output, or an empty string if it couldn't be
// started. The exit status is dropped, so a caller has to judge by the text.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

TEST(Browser, NoHostileValueRunsScript) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "chromium is not installed";
  List values;
  for (const auto& h : kHostile) values.push_back(Value::text(h));
  // The whole list is the page's data, because kPage ranges over it twice: once for the places and
  // once for the rows of the table.
  auto r = testing::render(kPage, Value::list(values));
  // Stops here on a template error, since the browser would have no finished page to judge.
  ASSERT_EQ(r.error, "");

  // A writable array, as mkdtemp fills in the X's in place. The page and the browser's profile
  // both live below it, so one removal clears everything.
  char dir[] = "/tmp/htmltemplate-browser-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string page = std::string(dir) + "/page.html";
  // The temporary stream closes at the semicolon, so the page is complete before the browser opens
  // it.
  std::ofstream(page, std::ios::binary) << r.page;
  // The time limit ends a browser that hangs; the verdict is then absent from the output and the
  // test fails instead of blocking.
  std::string chromium =
      "timeout 120 chromium --headless --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync";
  if (geteuid() == 0) chromium += " --no-sandbox";  // Chromium refuses to start as root otherwise
  // The dump is the document after its scripts have run, so attributes set by script show up in
  // it. That is how both the checker's verdict and the mark left by pw() reach this process.
  const std::string dom =
      run(chromium + " --user-data-dir=" + std::string(dir) +
          "/profile --virtual-time-budget=3000 --dump-dom file://" + page + " 2>/dev/null");
  // The dump is already in memory, so the directory can go before any expectation is checked.
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());

  // Per value: 9 scripts and 4 event attributes of the page's own; 2 scripts more around them.
  const size_t n = kHostile.size();
  // Seven scripts set v1 to v7 and two hold comments, which makes 9; the four handlers set w1 to
  // w4. The 2 others are the one that defines pw and the checker, which counts itself. The first
  // row has index 0, which {{if}} takes as false, so it isn't checked. With 37 values this gives
  // 335 scripts, 148 events, 37 rows and 36 checked.
  const std::string want = "data-checked=\"" + std::to_string(9 * n + 2) + " scripts, " +
                           std::to_string(4 * n) + " events, 0 script urls, " + std::to_string(n) +
                           " rows, " + std::to_string(n) + " inputs, " + std::to_string(n - 1) +
                           " checked, " + std::to_string(n) + " as text\"";
  // The verdict is an attribute of the root element, so the first 300 bytes of the dump are enough
  // to show what it said.
  EXPECT_NE(dom.find(want), std::string::npos)
      << "the checker's verdict is missing or differs: " << dom.substr(0, 300);
  // The page's own source has a quote after data-x, not "=", so only the attribute itself can
  // match. On an empty dump this check would pass, which is why the verdict has to be found as
  // well.
  EXPECT_EQ(dom.find("data-x="), std::string::npos) << "a value ran script";
}

}  // namespace
}  // namespace htmltemplate
