// Arbitrary bytes as a connection's input, cut into reads at places the input chooses, then its end
// or a time limit running out: the session must not crash, hang or leak, and whatever it sends
// begins with a status line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/internal.h"

namespace {

void drop_notice(std::string_view) {}

const http::Routes& routes() {
  static http::Routes* r = [] {
    auto* routes = new http::Routes;
    routes->handle("/", [](http::ResponseWriter& w, const http::Request& req) {
      if (req.path == "/throw") throw std::runtime_error("failed");
      if (req.path.size() > 3) w.set_status(200 + static_cast<int>(req.path.size() % 300));
      w.write(std::string(req.path.size() * 300, '<'));
    });
    routes->handle("/x/", [](http::ResponseWriter& w, const http::Request& req) {
      w.add_header("Content-Type", req.raw_query);
      w.write(req.target);
    });
    return routes;
  }();
  return *r;
}

// Heads to start from, so that the fuzzer reaches bodies, pipelining and redirects at once.
const std::string_view kPrefixes[] = {
    "",
    "GET / HTTP/1.1\r\nHost: h\r\n",
    "POST /x/?t HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
    "POST / HTTP/1.0\r\nContent-Length: 10\r\nConnection: keep-alive\r\n\r\n",
    "GET /a/../b?c;d HTTP/1.1\r\nHost: h\r\n\r\nHEAD /throw HTTP/1.1\r\nHost: h\r\n\r\nGET ",
    "OPTIONS * HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the read size and whether the input ends or the time runs out, the
  // second a head to begin with.
  std::size_t piece = 1 + data[0] % 64;
  const bool times_out = data[0] & 0x80;
  std::string input(kPrefixes[data[1] % std::size(kPrefixes)]);
  input.append(reinterpret_cast<const char*>(data) + 2, size - 2);
  http::internal::Session s(routes(), "127.0.0.1:9", &drop_notice);
  std::size_t sent = 0;
  for (std::size_t i = 0; i < input.size() && !s.finished(); i += piece) {
    s.received(std::string_view(input).substr(i, piece));
    while (!s.output().empty()) {
      if (sent == 0 && s.output().compare(0, 7, "HTTP/1.") != 0) std::abort();
      sent += s.output().size();
      s.output_sent();
    }
  }
  if (times_out) {
    s.timed_out();
  } else {
    s.input_ended();
  }
  while (!s.output().empty()) {
    if (sent == 0 && s.output().compare(0, 7, "HTTP/1.") != 0) std::abort();
    sent += s.output().size();
    s.output_sent();
  }
  if (!s.finished()) std::abort();
  return 0;
}
