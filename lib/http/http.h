// http: an HTTP/1.x server. A routing table maps path patterns to handlers; `listen` and `serve`
// accept connections and answer their requests, each connection on a task of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// One header field as received.
struct Field {
  std::string name;
  std::string value;
};

// A request as read from the connection. Handlers may read it; nothing requires them to.
struct Request {
  std::string method;     // "GET", "HEAD", or any other token, as received
  std::string target;     // the request target as received
  std::string path;       // the target's path, percent-decoded ("" for CONNECT host:port)
  std::string raw_query;  // the part of the target after the first "?", as received
  int version_major = 1;  // HTTP/<major>.<minor>
  int version_minor = 1;
  std::vector<Field> fields;   // header fields in the order received
  std::string remote_address;  // the client as "ip:port", or "[ipv6]:port"
};

// Where a handler writes its answer. Headers count only before set_status() or the first write.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Sets the status code (200 when never set). Later calls, and calls after a write, are ignored.
  virtual void set_status(int code) = 0;
  // Adds a header field to the answer. A "Content-Type" given here is sent as it is.
  virtual void add_header(std::string_view name, std::string_view value) = 0;
  // Appends body bytes. Returns false when the client is known to be gone (the server collects
  // the answer before sending it, so its writer always returns true).
  virtual bool write(std::string_view bytes) = 0;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// A routing table. A pattern that ends in "/" matches every path below it, any other pattern only
// its own path; the longest matching pattern wins. A path without a match gets a 404 answer.
// Register before serving: lookups take no lock.
class Routes {
 public:
  // Registers `handler` for `pattern`; registering a pattern again replaces its handler.
  void handle(std::string pattern, Handler handler);
  // The handler for `path`, or nullptr when no pattern matches.
  const Handler* find(std::string_view path) const;

 private:
  std::vector<std::pair<std::string, Handler>> entries_;
};

// The process-wide routing table, used by a server that is given no table of its own.
Routes& default_routes();

// A listening socket. Closed when the object goes.
class Listener {
 public:
  Listener() = default;
  Listener(int fd, std::string address, std::uint16_t port);
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  int fd() const { return fd_; }
  // The bound address as "[::]:8840" or "127.0.0.1:8840".
  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  // Gives up the descriptor without closing it.
  int release();

 private:
  int fd_ = -1;
  std::string address_;
  std::uint16_t port_ = 0;
};

struct ListenResult {
  Listener listener;
  std::string error;  // empty on success
};

// Listens on `address`: ":8840" (every local address, IPv4 and IPv6 where the system can),
// "127.0.0.1:0", "[::1]:0" (port 0: the system picks one; see Listener::port()). First raises the
// process's soft limit on open descriptors to its hard limit, since every connection takes one;
// programs that this process starts afterwards inherit the raised limit.
ListenResult listen(std::string_view address);

// How long a client may take. When a limit runs out the connection is closed, with a 408 answer
// when the request under way was not answered yet. A kept-alive connection may wait for its next
// request as long as it likes.
struct TimeLimits {
  // From the first byte of a request head to its end.
  std::chrono::milliseconds head = std::chrono::seconds(30);
  // Between two bytes of a request body that is read or dropped.
  std::chrono::milliseconds body_idle = std::chrono::seconds(30);
  // Between two bytes that the client takes of an answer that waits to be sent.
  std::chrono::milliseconds write_idle = std::chrono::seconds(60);
};

// Accepts and serves connections on `listener` with `routes` until an accept fails for good, then
// returns that failure's text. Connections already open go on being served in the background.
std::string serve(Listener listener, const Routes& routes, const TimeLimits& limits = {});

// listen() then serve(); returns the error that ended it.
std::string listen_and_serve(std::string_view address, const Routes& routes,
                             const TimeLimits& limits = {});

}  // namespace http
