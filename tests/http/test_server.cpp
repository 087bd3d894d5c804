// A server for the black-box tests: serves the default routing table on the address given as its
// first argument (default "127.0.0.1:0"), with the time limits for a head, a body and a write in
// milliseconds as the next three (default: the library's), prints "listening PORT" once it listens
// and one line per handler call. When it can't listen it ends at once, silently, with status 0.
#include <chrono>
#include <stdexcept>
#include <string>

#include "http/http.h"
#include "textio/textio.h"

namespace {

// What the handler does is chosen by the path: /size/N (N bytes), /empty (nothing),
// /throw (an exception), /status/N (status N), /typed (a Content-Type of its own); any other path
// gets a small HTML page.
void page(http::ResponseWriter& w, const http::Request& r) {
  textio::print("handled " + r.method + " " + r.path + "\n");
  const std::string& p = r.path;
  if (p.rfind("/size/", 0) == 0) {
    w.write(std::string(std::stoul(p.substr(6)), 'a'));
  } else if (p == "/empty") {
  } else if (p == "/throw") {
    throw std::runtime_error("handler failed on purpose");
  } else if (p.rfind("/status/", 0) == 0) {
    w.set_status(std::stoi(p.substr(8)));
    w.write("status\n");
  } else if (p == "/typed") {
    w.add_header("Content-Type", "application/x-test");
    w.write("x");
  } else {
    w.write("<!DOCTYPE html>\n<p>hello</p>\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = argc > 1 ? argv[1] : "127.0.0.1:0";
  http::TimeLimits limits;
  if (argc > 4) {
    limits.head = std::chrono::milliseconds(std::stol(argv[2]));
    limits.body_idle = std::chrono::milliseconds(std::stol(argv[3]));
    limits.write_idle = std::chrono::milliseconds(std::stol(argv[4]));
  }
  http::default_routes().handle("/", page);
  http::ListenResult l = http::listen(address);
  if (!l.error.empty()) return 0;
  textio::print("listening " + std::to_string(l.listener.port()) + "\n");
  http::serve(std::move(l.listener), http::default_routes(), limits);
  return 0;
}
