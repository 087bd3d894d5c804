// Host page benchmark: parses the two template files, works out the escaping and executes "index"
// for 256 hosts, once per page, as the system does at each request. Beside it, in the same run, a
// hand-written builder of the same page bytes, so that the ratio holds on a noisy machine.
//
// Usage: build/bench/htmltemplate/htmltemplate_bench [seconds, default 3]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "htmltemplate/htmltemplate.h"

namespace {

using htmltemplate::Value;
using Clock = std::chrono::steady_clock;

// Holds the engine and a hand-written builder to the same page, then times both. main makes one
// set of hosts, turns it into a template value once, and defines three closures over that shared
// input: engine from text in memory, engine from the files, and page by hand. The engine closures
// share one writer and one error text, and a closure clears its buffer first, so the buffer holds
// a single page. One engine page is compared byte for byte with the hand-made one before timing
// starts, and a difference ends the run with status 1.
constexpr int kHosts = 256;
const std::string kDir = HTMLTEMPLATE_BENCH_DIR;

struct Host {
  std::string ip, mac, hw, date;
};

std::vector<Host> make_hosts() {
  // The names hold ampersands, quotes and multi-byte UTF-8, so the escapers have real work. Taken
  // in turn by i % 4, each goes to 64 of the 256 hosts.
  static const char* const kVendors[] = {
      "Rohde&Schwarz Topex SA", "JSC \"Kaluga Teletypes Manufacturing Plant\"",
      "Alumbra Produtos El\xc3\xa9tricos e Eletr\xc3\xb4nicos Ltda",
      "(Unknown: locally administered)"};
  std::vector<Host> hosts;
  for (int i = 0; i < kHosts; ++i) {
    char ip[32], mac[32];
    std::snprintf(ip, sizeof ip, "10.0.%d.%d", i / 250, i % 250 + 1);
    std::snprintf(mac, sizeof mac, "00:50:c2:92:%02x:%02x", i / 256, i % 256);
    hosts.push_back({ip, mac, kVendors[i % 4], "2024-03-05 14:07:09"});
  }
  return hosts;
}

Value to_value(const std::vector<Host>& hosts) {
  htmltemplate::List l;
  for (const auto& h : hosts) {
    // Id, Name and Known are the same for all hosts; the other four fields come from the host.
    l.push_back(Value::record({{"Id", Value::unsigned_integer(0)},
                               {"Name", Value::text("")},
                               {"Ip", Value::text(h.ip)},
                               {"Mac", Value::text(h.mac)},
                               {"Hw", Value::text(h.hw)},
                               {"Date", Value::text(h.date)},
                               {"Known", Value::unsigned_integer(0)}}));
  }
  return Value::list(std::move(l));
}

std::string read_file(const std::string& path) {
  std::string s;
  // A file that can't be opened gives an empty text and no message of its own.
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

struct BodyWriter : htmltemplate::Writer {
  std::string body;
  bool write(std::string_view bytes) override {
    body += bytes;
    return true;
  }
};

// The same page, written by hand.
void escape_html(std::string& out, const std::string& s) {
  // Going byte by byte is enough for UTF-8 too: the five characters replaced are ASCII, and no
  // byte of a multi-byte sequence equals one of them.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        // Quotes take the numeric form because main compares bytes: another valid spelling, such
        // as the named one, would count as a difference.
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

// Follows the templates' layout down to the line breaks, so a change to the page's markup must be
// made here as well or main stops at its comparison. It only appends; the caller empties `out`.
void reference_page(std::string& out, const std::string& header, const std::vector<Host>& hosts) {
  out += header;
  out += "\n<p>";
  out += std::to_string(hosts.size());
  out += " hosts found.</p>\n<table>\n<tr><th>IP</th><th>MAC</th><th>Vendor</th><th>Seen</th></tr>";
  for (const auto& h : hosts) {
    out += "\n<tr><td><a href=\"http://";
    out += h.ip;  // digits and dots need no encoding
    out += "/\">";
    escape_html(out, h.ip);
    out += "</a></td><td>";
    escape_html(out, h.mac);
    out += "</td><td>";
    escape_html(out, h.hw);
    out += "</td><td>";
    escape_html(out, h.date);
    out += "</td></tr>";
  }
  out += "\n</table>\n</body>\n</html>\n";
}

// Times `page` over `n` calls: µs per call.
template <typename F>
double time_batch(F& page, int n) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) page();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that isn't a number gives 0 seconds, and the loop below still makes one full round.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const std::string index_path = kDir + "/index.html", header_path = kDir + "/header.html";
  // The order matters: by_hand takes the header's text from sources[1].
  const std::vector<htmltemplate::Source> sources = {{index_path, read_file(index_path)},
                                                     {header_path, read_file(header_path)}};
  const std::vector<Host> hosts = make_hosts();
  const Value data = to_value(hosts);

  BodyWriter w;
  std::string err;
  auto from_memory = [&] {
    w.body.clear();
    // Parsing is inside the closure, so its cost is part of each page's time.
    auto p = htmltemplate::parse_sources(sources);
    if (!p.set) {
      err = p.error;
      return;
    }
    err = htmltemplate::execute(*p.set, "index", data, w);
  };
  auto from_files = [&] {
    w.body.clear();
    auto p = htmltemplate::parse_files({index_path, header_path});
    if (!p.set) {
      err = p.error;
      return;
    }
    err = htmltemplate::execute(*p.set, "index", data, w);
  };
  std::string ref;
  auto by_hand = [&] {
    ref.clear();
    reference_page(ref, sources[1].text, hosts);
  };

  from_memory();
  by_hand();
  if (!err.empty() || w.body != ref) {
    std::fprintf(stderr, "htmltemplate_bench: the engine's page differs from the reference%s%s\n",
                 err.empty() ? "" : ": ", err.c_str());
    return 1;
  }
  // The three take turns in short batches, and each keeps its best batch: a machine that is busy
  // for a while slows all three alike.
  double engine = 1e300, files = 1e300, hand = 1e300;
  // The time is checked after a whole round of 60 pages, so a run may last a little longer than
  // asked, and the three have equal numbers of batches.
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  do {
    engine = std::min(engine, time_batch(from_memory, 20));
    files = std::min(files, time_batch(from_files, 20));
    hand = std::min(hand, time_batch(by_hand, 20));
  } while (Clock::now() < end);
  std::printf("host page of %d hosts, %zu bytes\n", kHosts, ref.size());
  std::printf("  engine, parse + escape + execute:        %8.1f us/page\n", engine);
  std::printf("  engine, also reading both files:         %8.1f us/page\n", files);
  std::printf("  reference, the same page by hand:        %8.1f us/page\n", hand);
  std::printf("  engine / reference:                      %8.1f\n", engine / hand);
  // Only the in-memory engine time is held to the goal, and missing it doesn't change the exit
  // status.
  std::printf("  goal: under 100 us/page                  %s\n", engine < 100 ? "met" : "NOT MET");
  return 0;
}
