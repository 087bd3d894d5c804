// The server's decisions without sockets: clean paths, redirect targets, content-type detection,
// framing, routing, and a session fed bytes in pieces.
#include <gtest/gtest.h>

#include <string>

#include "http/internal.h"

namespace {

using namespace http::internal;

// The result starts with a slash, repeated slashes become one, and ".." removes the name before it
// but can't climb above the root: "/a/b/../../.." drops b, then a, then has nothing left and gives
// "/". A final slash is kept, so "/a/./" becomes "/a/" while "/a/." becomes "/a". Names such as
// "..." and "..b" are ordinary.
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "/"},          {"/", "/"},           {"a", "/a"},
      {"//", "/"},        {"/a//b", "/a/b"},    {"/a/./c/", "/a/c/"},
      {"/a/b/", "/a/b/"}, {"/a/../b", "/b"},    {"/..", "/"},
      {"/../x", "/x"},    {"/a/..", "/"},       {"/a/../", "/"},
      {"/a/.", "/a"},     {"/a/./", "/a/"},     {"/a/b/../../..", "/"},
      {"/...", "/..."},   {"/a/..b", "/a/..b"}, {"///a///", "/a/"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_path(c.in), c.want) << c.in;
}

// In the path, "?", "#" and "%" are escaped, because left bare they would end the path or start an
// escape when the client reads the target. The query is treated more lightly: its non-ASCII bytes
// are escaped one by one, but a blank and an existing %41 pass unchanged. An empty query adds no
// question mark.
TEST(RedirectLocation, Table) {
  struct Case {
    std::string path, query, want;
  };
  const Case cases[] = {
      {"/b", "x=1", "/b?x=1"},
      {"/b", "", "/b"},
      {"/a b?c#d%e", "", "/a%20b%3Fc%23d%25e"},
      {"/\xc3\xa9", "q=\xc3\xa9 %41", "/%C3%A9?q=%C3%A9 %41"},
      {"/-._~!$&'()*+,;=:@", "", "/-._~!$&'()*+,;=:@"},
      {"/\"<>", "", "/%22%3C%3E"},
  };
  for (const Case& c : cases) EXPECT_EQ(redirect_location(c.path, c.query), c.want) << c.path;
}

// HTML and XML are recognised after leading blanks, but the PDF signature only at the very start.
// A tag must be followed by a blank or ">", so "<pre>" doesn't count as "<p" and "<html" cut at
// the end stays plain text. Control bytes decide between text and binary: escape is accepted, 0x01
// is not. The last case has its 0x01 as byte 513, just past the part that is examined.
TEST(Sniff, Table) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string body;
    const char* want;
  };
  // Bodies with a NUL inside need the s suffix, since a plain literal would be cut at the first
  // NUL when converted to a string. Some literals are split because a hex escape takes in all hex
  // digits that follow: the A of "AIFF" after \x10 would become part of the number.
  const Case cases[] = {
      {"doctype after blank lines", "\n\n  <!doctype html>\n<p>x", "text/html; charset=utf-8"},
      {"tag then blank", "<HtMl lang=en>", "text/html; charset=utf-8"},
      {"comment", "<!-->", "text/html; charset=utf-8"},
      {"short tag", "<p>", "text/html; charset=utf-8"},
      {"tag needs blank or >", "<pre>", "text/plain; charset=utf-8"},
      {"tag cut at the end", "<html", "text/plain; charset=utf-8"},
      {"meta first", "<meta charset=utf-8>", "text/plain; charset=utf-8"},
      {"xml", " <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.4", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFFx", "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEx", "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFx", "text/plain; charset=utf-8"},
      {"icon", "\x00\x00\x01\x00rest"s, "image/x-icon"},
      {"bmp", "BMxx", "image/bmp"},
      {"gif", "GIF89a..", "image/gif"},
      {"webp", "RIFF\x01\x02\x03\x04WEBPVP8 ", "image/webp"},
      {"png", "\x89PNG\r\n\x1a\nxx", "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"webm", "\x1A\x45\xDF\xA3", "video/webm"},
      {"aiff",
       "FORM\x00\x00\x00\x10"
       "AIFF"s,
       "audio/aiff"},
      {"mp3", "ID3\x03", "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00"s, "audio/midi"},
      {"avi",
       "RIFF\x00\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"wave", "RIFF\x00\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4 major brand",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00isommp42"s,
       "video/mp4"},
      {"mp4 compatible brand",
       "\x00\x00\x00\x18"
       "ftypisom\x00\x00\x00\x00isommp41"s,
       "video/mp4"},
      {"ttf", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"otf", "OTTO", "font/otf"},
      {"ttc", "ttcf", "font/collection"},
      {"woff", "wOFF", "font/woff"},
      {"woff2", "wOF2", "font/woff2"},
      {"eot", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"gzip", "\x1F\x8B\x08\x00", "application/x-gzip"},
      {"zip", "PK\x03\x04", "application/zip"},
      {"rar", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      {"signature not at the start", " %PDF-1.4", "text/plain; charset=utf-8"},
      {"plain text", "hello\tworld\r\n\x1b[0m", "text/plain; charset=utf-8"},
      {"binary", "hello\x01", "application/octet-stream"},
      {"nul", "a\x00"s, "application/octet-stream"},
      {"only the window counts", std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff_content_type(c.body), c.want) << c.name;
}

// The input is seconds since 1970, and the text is in GMT with a two-digit day. FrameAnswer uses
// the same instant for its Date line.
TEST(ImfFixdate, Form) {
  EXPECT_EQ(imf_fixdate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// The framing turns on size, version and method. 2048 bytes still get a Content-Length, and 2049
// are sent chunked. HTTP/1.0 has no chunks, so there the end of a long body is marked by closing,
// even if the client asked for keep-alive. A HEAD answer has no body to mark, so the same size can
// leave the connection open.
TEST(FrameAnswer, Table) {
  struct Case {
    const char* name;
    std::size_t size;
    FramingInput in;
    const char* head;  // what follows the status line, Date left out
    bool keep_open;
  };
  const Case cases[] = {
      {"empty", 0, {}, "Content-Length: 0\r\n", true},
      {"empty HEAD", 0, {.head = true}, "", true},
      {"2048",
       2048,
       {},
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 2048\r\n",
       true},
      {"2049",
       2049,
       {},
       "Content-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n",
       true},
      {"2049 HEAD", 2049, {.head = true}, "Content-Type: text/plain; charset=utf-8\r\n", true},
      {"2049 HTTP/1.0",
       2049,
       {.http10 = true, .keep_alive = true},
       "Content-Type: text/plain; charset=utf-8\r\n",
       false},
      {"HTTP/1.0 keep-alive",
       5,
       {.http10 = true, .keep_alive = true},
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\nConnection: keep-alive\r\n",
       true},
      {"HTTP/1.0 keep-alive HEAD",
       2049,
       {.http10 = true, .head = true, .keep_alive = true},
       "Content-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n",
       true},
      {"HTTP/1.0",
       5,
       {.http10 = true},
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n",
       false},
      {"must close", 0, {.must_close = true}, "Content-Length: 0\r\nConnection: close\r\n", false},
  };
  for (const Case& c : cases) {
    Answer a;
    a.body.assign(c.size, 'a');
    Framed f = frame_answer(a, c.in, 784111777);
    std::string want = std::string(c.in.http10 ? "HTTP/1.0" : "HTTP/1.1") + " 200 OK\r\n";
    std::string head = c.head;
    // The Date line goes just before the first framing or Connection header, or last if there is
    // none. The search order matters: the HTTP/1.0 keep-alive case has both Content-Length and
    // Connection, and Date belongs before the earlier one.
    std::size_t date_at = head.find("Content-Length");
    if (date_at == std::string::npos) date_at = head.find("Transfer-Encoding");
    if (date_at == std::string::npos) date_at = head.find("Connection");
    if (date_at == std::string::npos) date_at = head.size();
    head.insert(date_at, "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    want += head + "\r\n";
    std::string body = a.body;
    // 801 is 2049 in hex, the one chunked size in the table. A case with another size above
    // kHeldBody would need its own chunk header here.
    if (c.size > kHeldBody && !c.in.http10) body = "801\r\n" + body + "\r\n0\r\n\r\n";
    if (!c.in.head) want += body;
    EXPECT_EQ(f.bytes, want) << c.name;
    EXPECT_EQ(f.keep_open, c.keep_open) << c.name;
  }
}

TEST(Routes, LongestPatternWins) {
  http::Routes routes;
  std::string hit;
  // The handler keeps its own copy of the name, because mark's parameter is gone by the time the
  // handler runs. hit is shared by reference, so the last handler called can be read from it.
  auto mark = [&hit](std::string name) {
    return [&hit, name](http::ResponseWriter&, const http::Request&) { hit = name; };
  };
  routes.handle("/", mark("root"));
  routes.handle("/a/", mark("a tree"));
  routes.handle("/a/b", mark("a/b"));
  routes.handle("/exact", mark("exact"));
  struct Case {
    const char* path;
    const char* want;
  };
  // A pattern ending in a slash covers everything below it, and one without matches only itself.
  // "/a/b/c" therefore goes to "/a/" and not "/a/b", and "/a" falls to the root because it lacks
  // the slash.
  const Case cases[] = {{"/", "root"},        {"/x", "root"},      {"/a", "root"},
                        {"/a/", "a tree"},    {"/a/c", "a tree"},  {"/a/b", "a/b"},
                        {"/a/b/c", "a tree"}, {"/exact", "exact"}, {"/exact/", "root"}};
  CollectingWriter w;
  http::Request r;
  for (const Case& c : cases) {
    const http::Handler* h = routes.find(c.path);
    ASSERT_NE(h, nullptr) << c.path;
    (*h)(w, r);
    EXPECT_EQ(hit, c.want) << c.path;
  }
  // Without a "/" pattern there is nothing to fall back on, so find returns null and a caller has
  // to check for it.
  http::Routes only_exact;
  only_exact.handle("/exact", mark("exact"));
  EXPECT_EQ(only_exact.find("/other"), nullptr);
}

// A chunked body, whole and a byte at a time: what is dropped and where it ends.
TEST(ChunkedDrain, Table) {
  struct Case {
    const char* name;
    std::string body;
    DrainStatus want;
    std::uint64_t dropped;  // for a body that ends
    std::size_t used;       // for a body that ends: where it did
  };
  const std::string next = "GET / HTTP/1.1\r\n";
  // In the first case 6 is the data, 5 bytes and then 1, and 25 is where the closing empty line
  // ends, so the next request must be left untouched. Trailer bytes count as dropped: "X: y" with
  // its line end makes 6. Sixteen f digits are the largest size that fits in 64 bits and just wait
  // for data, while 1 followed by sixteen zeros is 2^64 and fails.
  const Case cases[] = {
      {"chunks", "5\r\nhello\r\n1;a=b\r\n!\r\n0\r\n\r\n" + next, DrainStatus::done, 6, 25},
      {"bare LF", "5\nhello\n0\n\n" + next, DrainStatus::done, 5, 11},
      {"hex sizes", "A\r\n0123456789\r\n00\r\n\r\n", DrainStatus::done, 10, 21},
      {"trailer counts", "0\r\nX: y\r\n\r\n", DrainStatus::done, 6, 11},
      {"extension after blanks", "1 \t;x\r\na\r\n0\r\n\r\n", DrainStatus::done, 1, 15},
      {"not ended", "5\r\nhel", DrainStatus::more, 0, 0},
      {"trailer not ended", "0\r\nX: y\r\n", DrainStatus::more, 0, 0},
      {"no size", "\r\n", DrainStatus::failed, 0, 0},
      {"not hex", "g\r\n", DrainStatus::failed, 0, 0},
      {"junk after the size", "1 x\r\n", DrainStatus::failed, 0, 0},
      {"control byte in extension", "1;\x01\r\n", DrainStatus::failed, 0, 0},
      {"size past 64 bits", "10000000000000000\r\n", DrainStatus::failed, 0, 0},
      {"largest size", "ffffffffffffffff\r\n", DrainStatus::more, 0, 0},
      {"data longer than its size", "1\r\nab\r\n", DrainStatus::failed, 0, 0},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {c.body.size(), std::size_t{1}}) {
      ChunkedDrain d;
      // This total is set to zero once per body and not per call, because drain_chunked adds to it
      // over all the pieces.
      std::uint64_t dropped = 0;
      std::size_t at = 0;  // bytes taken
      std::size_t fed = 0;
      DrainStatus st = DrainStatus::more;
      while (st == DrainStatus::more && fed < c.body.size()) {
        fed = std::min(c.body.size(), fed + piece);
        std::size_t used = 0;
        // Bytes the drain did not take are offered again together with the next piece. at marks
        // what was taken and fed what has arrived, so the view always starts at the first byte not
        // yet used.
        st = drain_chunked(d, std::string_view(c.body).substr(at, fed - at), used, dropped);
        at += used;
      }
      EXPECT_EQ(st, c.want) << c.name << " " << piece;
      if (c.want == DrainStatus::done) {
        EXPECT_EQ(dropped, c.dropped) << c.name << " " << piece;
        EXPECT_EQ(at, c.used) << c.name << " " << piece;
      }
    }
  }
}

std::vector<std::string> notices;
// The view doesn't own its bytes, so the text is copied into the vector.
void record_notice(std::string_view text) {
  notices.emplace_back(text);
}

// The same bytes give the same answers however they are cut into reads.
TEST(Session, PiecesMakeNoDifference) {
  http::Routes routes;
  routes.handle("/", [](http::ResponseWriter& w, const http::Request& r) {
    w.add_header("Content-Type", "text/plain");
    w.write(r.method + " " + r.path + "\n");
  });
  // The requests end in different ways: no body, a counted body, a chunked body and a closing
  // request. If a body's end were misjudged, its bytes would be read as the start of the next
  // request. The fifth comes after "Connection: close" and must get no answer.
  const std::string input =
      "GET /one HTTP/1.1\r\nHost: t\r\n\r\n"
      "POST /two HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbody"
      "PUT /three HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /four HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
      "GET /never HTTP/1.1\r\nHost: t\r\n\r\n";
  auto run = [&](std::size_t piece) {
    Session s(routes, "127.0.0.1:1", &record_notice);
    std::string out;
    // Output is taken before output_sent, which marks it as gone so that it isn't collected twice.
    // With small pieces the loop goes on feeding bytes after the session has finished, and these
    // must change nothing.
    for (std::size_t i = 0; i < input.size(); i += piece) {
      s.received(std::string_view(input).substr(i, piece));
      out += s.output();
      s.output_sent();
    }
    EXPECT_TRUE(s.finished());
    return out;
  };
  std::string whole = run(input.size());
  for (const char* path : {"GET /one\n", "POST /two\n", "PUT /three\n", "GET /four\n"}) {
    EXPECT_NE(whole.find(path), std::string::npos) << path;
  }
  EXPECT_EQ(whole.find("/never"), std::string::npos);
  // Two runs may fall in different seconds, so the Date values are cut out before comparing. The
  // line ends stay, which keeps the rest of the framing in the comparison.
  auto without_dates = [](std::string s) {
    for (std::size_t at = 0; (at = s.find("Date: ", at)) != std::string::npos;) {
      s.erase(at, s.find("\r\n", at) - at);
    }
    return s;
  };
  for (std::size_t piece : {1, 2, 7, 64}) {
    EXPECT_EQ(without_dates(run(piece)), without_dates(whole)) << piece;
  }
}

// A client that sends requests and reads nothing doesn't make the session hold every answer.
TEST(Session, UnsentOutputHoldsRequestsBack) {
  http::Routes routes;
  routes.handle("/", [](http::ResponseWriter& w, const http::Request&) {
    w.write(std::string(60 * 1024, 'a'));
  });
  Session s(routes, "127.0.0.1:1", &record_notice);
  std::string many;
  for (int i = 0; i < 100; ++i) many += "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
  s.received(many);
  // One answer is 60 KiB plus its framing, so the session may pass the mark by about one answer
  // but no more. All hundred would come to about 6 MB.
  EXPECT_LT(s.output().size(), kOutputHighWater + 70 * 1024);
  int answers = 0;
  // No more input is given here, so output_sent itself has to take up the requests that were held
  // back. The loop ends when none are left.
  while (!s.output().empty()) {
    // Moving at on by one keeps the same status line from being found again. The bodies are all
    // "a", so they can't add false matches.
    for (std::size_t at = 0; (at = s.output().find("HTTP/1.1 200", at)) != std::string::npos; ++at)
      ++answers;
    s.output_sent();
  }
  EXPECT_EQ(answers, 100);
}

}  // namespace

namespace {

// What a time limit running out leaves to send: a 408 only to a request not answered yet.
TEST(Session, TimedOut) {
  http::Routes routes;
  routes.handle("/", [](http::ResponseWriter& w, const http::Request&) { w.write("page"); });
  struct Case {
    const char* name;
    std::string input;
    Session::Awaiting awaiting;
    bool gets_408;
  };
  const std::string get = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
  // Blank lines before a request don't count as its start, so they get no 408, while a single word
  // of a next head does. Of the two unfinished bodies, the counted one has been answered already
  // and a 408 would be a second answer. The chunked one is still waiting for its answer, so it
  // gets one.
  const Case cases[] = {
      {"nothing yet", "", Session::Awaiting::request, false},
      {"after an answer", get, Session::Awaiting::request, false},
      {"empty lines only", "\r\n\n", Session::Awaiting::request, false},
      {"part of a head", "GET / HT", Session::Awaiting::head, true},
      {"part of the next head", get + "GET", Session::Awaiting::head, true},
      {"a body after its answer", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nab",
       Session::Awaiting::body, false},
      {"a chunked body before its answer",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       Session::Awaiting::body, true},
  };
  for (const Case& c : cases) {
    Session s(routes, "127.0.0.1:1", &record_notice);
    s.received(c.input);
    // Answers produced by the input are cleared first, so what output returns after timed_out
    // comes from the timeout alone.
    s.output_sent();
    EXPECT_EQ(s.awaiting(), c.awaiting) << c.name;
    s.timed_out();
    EXPECT_TRUE(s.finished()) << c.name;
    EXPECT_EQ(s.output().starts_with("HTTP/1.1 408 Request Timeout\r\n"), c.gets_408) << c.name;
    // Where no 408 is due the session must send nothing at all, not just something other than a
    // 408.
    if (!c.gets_408) {
      EXPECT_EQ(s.output(), "") << c.name;
    }
  }
}

}  // namespace
