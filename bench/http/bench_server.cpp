// Serves two fixed HTML pages, /4k.html (4,096 bytes) and /60k.html (61,440 bytes), from memory,
// and writes the same bytes into DIR so that another server can serve them from files.
// Usage: http_bench_server ADDRESS DIR. Prints "listening PORT" once it listens.
#include <fstream>
#include <string>

#include "http/http.h"
#include "textio/textio.h"

namespace {

std::string page(std::size_t size) {
  std::string p = "<!DOCTYPE html>\n<html><head><title>hosts</title></head><body><table>\n";
  const std::string tail = "</table></body></html>\n";
  for (int i = 0; p.size() + tail.size() < size; ++i) {
    p += "<tr><td>192.0.2." + std::to_string(i % 250) +
         "</td><td>00:50:c2:92:a0:" + std::to_string(10 + i % 90) + "</td><td>Vendor</td></tr>\n";
  }
  p.resize(size - tail.size(), '\n');
  return p + tail;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    textio::log_line("usage: http_bench_server ADDRESS DIR");
    return 2;
  }
  static const std::string small = page(4096), large = page(61440);
  std::ofstream(std::string(argv[2]) + "/4k.html", std::ios::binary) << small;
  std::ofstream(std::string(argv[2]) + "/60k.html", std::ios::binary) << large;
  http::Routes& routes = http::default_routes();
  routes.handle("/4k.html", [](http::ResponseWriter& w, const http::Request&) { w.write(small); });
  routes.handle("/60k.html", [](http::ResponseWriter& w, const http::Request&) { w.write(large); });
  http::ListenResult l = http::listen(argv[1]);
  if (!l.error.empty()) {
    textio::log_line(l.error);
    return 1;
  }
  textio::print("listening " + std::to_string(l.listener.port()) + "\n");
  http::serve(std::move(l.listener), routes);
  return 0;
}
