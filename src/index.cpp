#include "index.h"

#include "htmltemplate/htmltemplate.h"
#include "textio/textio.h"

namespace arpview {

std::vector<Host> FoundHosts;

namespace {

// FoundHosts as template data and as its host-list line, made once with FoundHosts: the list
// never changes afterwards, so every request prints and renders the same shared values.
htmltemplate::Value FoundHostsData;
std::string FoundHostsLine;

htmltemplate::Value host_list_value(const std::vector<Host>& hosts) {
  using htmltemplate::Value;
  htmltemplate::List list;
  list.reserve(hosts.size());
  for (const Host& h : hosts) {
    list.push_back(Value::record({
        {"Id", Value::unsigned_integer(h.Id)},
        {"Name", Value::text(h.Name)},
        {"Ip", Value::text(h.Ip)},
        {"Mac", Value::text(h.Mac)},
        {"Hw", Value::text(h.Hw)},
        {"Date", Value::text(h.Date)},
        {"Known", Value::unsigned_integer(h.Known)},
    }));
  }
  return Value::list(std::move(list));
}

struct PageWriter : htmltemplate::Writer {
  explicit PageWriter(http::ResponseWriter& w) : w(w) {}
  bool write(std::string_view bytes) override { return w.write(bytes); }
  http::ResponseWriter& w;
};

}  // namespace

void index(http::ResponseWriter& w, const http::Request&) {
  textio::print(FoundHostsLine);
  htmltemplate::ParseResult parsed =
      htmltemplate::parse_files({"templates/index.html", "templates/header.html"});
  if (!parsed.set) {
    // Without templates there is no page to give; say so to the client and, with the reason, to
    // the operator, who can mend the files without a restart.
    textio::log_line("host page templates could not be loaded: " + parsed.error);
    w.set_status(500);
    w.add_header("Content-Type", "text/plain; charset=utf-8");
    w.write("The host page templates could not be loaded.\n");
    return;
  }
  PageWriter page(w);
  htmltemplate::execute(*parsed.set, "index", FoundHostsData, page);  // errors leave the page as is
}

void webgui(const std::vector<Host>& hosts) {
  FoundHosts = hosts;
  FoundHostsData = host_list_value(FoundHosts);
  FoundHostsLine = host_list_line(FoundHosts);
  http::default_routes().handle("/", index);
  // Serving ends only in failure (the port taken, an accept that failed for good): a service
  // manager must see it fail. The fatal line ends the process at once, without destroying what
  // the connections still open on other threads use.
  textio::fatal(http::listen_and_serve(":8840", http::default_routes()));
}

}  // namespace arpview
