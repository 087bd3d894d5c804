// The sockets: listening, the accept loop with its pauses, and one coroutine per connection that
// carries bytes between the socket and the connection's session.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "http/internal.h"
#include "textio/textio.h"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;

Listener::Listener(int fd, std::string address, std::uint16_t port)
    : fd_(fd), address_(std::move(address)), port_(port) {}

Listener::Listener(Listener&& other) noexcept
    : fd_(other.fd_), address_(std::move(other.address_)), port_(other.port_) {
  other.fd_ = -1;
}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    address_ = std::move(other.address_);
    port_ = other.port_;
    other.fd_ = -1;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

int Listener::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Whether IPv4 clients can reach an IPv6 socket through IPv4-mapped addresses; found out once.
bool ipv4_mapped_supported() {
  static const bool supported = [] {
    Fd s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return false;
    int off = 0;
    if (::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr) != 1) return false;
    return ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }();
  return supported;
}

int listen_backlog() {
  static const int backlog = [] {
    std::ifstream f("/proc/sys/net/core/somaxconn");
    long n = 0;
    if (f >> n && n > 0) return static_cast<int>(std::min<long>(n, 1 << 30));
    return 128;
  }();
  return backlog;
}

std::string address_text(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
    ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin6_port));
  }
  ::inet_ntop(AF_INET6, &a.sin6_addr, ip, sizeof ip);
  return "[" + std::string(ip) + "]:" + std::to_string(ntohs(a.sin6_port));
}

bool temporary_accept_error(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ETIMEDOUT;
}

// A pause as "5ms" or "1s".
std::string pause_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

void set_connection_options(int fd) {
  int on = 1;
  int idle = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

void log_notice(std::string_view text) {
  textio::log_line(text);
}

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNoLimit = Clock::time_point::max();

// A connection: its socket, its session and the one timer that holds it to its time limits.
// Every wait of the connection's task has a deadline (kNoLimit between requests); the timer is
// moved only when a deadline comes before the time it is set for, and otherwise looks again when
// it fires, so the waits of an ordinary request leave it alone. A wait on the timer holds the
// connection, which so outlives the last of them.
struct Connection {
  Connection(asio::io_context& ctx, const Routes& routes, std::string remote,
             const TimeLimits& limits)
      : sock(ctx), timer(ctx), session(routes, std::move(remote), &log_notice), limits(limits) {}
  tcp::socket sock;
  asio::steady_timer timer;
  internal::Session session;
  TimeLimits limits;
  Clock::time_point deadline = kNoLimit;  // when the wait under way must have ended
  Clock::time_point timer_at = kNoLimit;  // when the timer fires; kNoLimit: nothing waits on it
  bool expired = false;                   // the deadline passed: the wait was cancelled
  int holds = 1;                          // the task, and each wait on the timer
};

// A hold on a connection; the last one deletes it. Every hold is taken and given up on the
// connection's thread, so the count is plain. (A shared_ptr's count would do, but its control
// block is polymorphic, and the sanitizer build's type check of it needs a free descriptor, which
// a server that has run out of them has not got.)
class ConnectionRef {
 public:
  explicit ConnectionRef(Connection* c) : c_(c) {}
  ConnectionRef(const ConnectionRef& other) : c_(other.c_) { ++c_->holds; }
  ConnectionRef(ConnectionRef&& other) noexcept : c_(std::exchange(other.c_, nullptr)) {}
  ConnectionRef& operator=(const ConnectionRef&) = delete;
  ~ConnectionRef() {
    if (c_ != nullptr && --c_->holds == 0) delete c_;
  }
  Connection* operator->() const { return c_; }

 private:
  Connection* c_;
};

void arm(const ConnectionRef& c, Clock::time_point at);

void timer_fired(const ConnectionRef& c, const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;  // moved to a nearer time, or the end
  c->timer_at = kNoLimit;
  if (c->deadline == kNoLimit) return;
  if (Clock::now() < c->deadline) {
    arm(c, c->deadline);
    return;
  }
  c->expired = true;
  boost::system::error_code ignored;
  c->sock.cancel(ignored);
}

void arm(const ConnectionRef& c, Clock::time_point at) {
  c->timer_at = at;
  c->timer.expires_at(at);  // a wait already on the timer ends as aborted
  c->timer.async_wait([c](const boost::system::error_code& ec) { timer_fired(c, ec); });
}

// Sets the deadline of the next wait.
void limit_wait(const ConnectionRef& c, Clock::time_point deadline) {
  c->deadline = deadline;
  c->expired = false;
  if (deadline < c->timer_at) arm(c, deadline);
}

// Reads what the socket holds without waiting, into the session. Returns false when the client
// has ended its side or reading failed.
bool read_ready(tcp::socket& sock, internal::Session& session) {
  // One buffer per thread: nothing waits between reading into it and handing the bytes on.
  static thread_local char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::recv(sock.native_handle(), buf, sizeof buf, 0);  // the socket doesn't block
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    session.received(std::string_view(buf, static_cast<std::size_t>(n)));
    if (static_cast<std::size_t>(n) < sizeof buf || session.finished() ||
        !session.output().empty()) {
      return true;
    }
  }
}

// Sends what the socket takes without waiting, from `out` past `sent`. Returns false when the
// client has gone.
bool send_ready(tcp::socket& sock, std::string_view out, std::size_t& sent) {
  while (sent < out.size()) {
    // MSG_NOSIGNAL: the client may already be gone, and that must never raise SIGPIPE.
    ssize_t n = ::send(sock.native_handle(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }
  return true;
}

// Bytes handed to the socket that the client has not acknowledged yet.
std::uint64_t unacknowledged(tcp::socket& sock) {
  int n = 0;
  if (::ioctl(sock.native_handle(), SIOCOUTQ, &n) != 0 || n < 0) return 0;
  return static_cast<std::uint64_t>(n);
}

// Ends a connection so that the answers already sent reach the client: our side is shut first,
// and what the client still sends is read and dropped until it closes (bounded in bytes, and in
// time like a body being dropped), since closing with unread input would reset the connection and
// could destroy the answers in flight.
asio::awaitable<void> close_gently(const ConnectionRef& c) {
  boost::system::error_code ec;
  c->sock.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  static thread_local char buf[16 * 1024];
  std::size_t dropped = 0;
  while (dropped < 1024 * 1024) {
    limit_wait(c, Clock::now() + c->limits.body_idle);
    auto [wait_ec] =
        co_await c->sock.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return;
    ssize_t n = ::recv(c->sock.native_handle(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) co_return;
    dropped += static_cast<std::size_t>(n);
  }
}

asio::awaitable<void> serve_connection(ConnectionRef c) {
  tcp::socket& sock = c->sock;
  internal::Session& session = c->session;
  try {
    bool input_open = true;
    bool gentle = true;
    std::size_t sent = 0;                   // bytes of the session's output already sent
    std::uint64_t written = 0;              // bytes handed to the socket
    bool write_waits = false;               // the output waits for the client to take some
    std::uint64_t last_taken = 0;           // bytes the client had acknowledged when looked at
    Clock::time_point last_take;            // when the client was last seen taking bytes
    std::uint64_t timed_head = UINT64_MAX;  // the head whose time runs, by its number
    Clock::time_point head_deadline = kNoLimit;
    for (;;) {
      if (!session.output().empty()) {
        const std::size_t before = sent;
        if (!send_ready(sock, session.output(), sent)) {
          gentle = false;  // the client has gone: nothing to report
          break;
        }
        written += sent - before;
        if (sent == session.output().size()) {
          sent = 0;
          session.output_sent();
          write_waits = false;
          continue;
        }
        // The socket takes no more for now, and the client has the write limit to take another
        // byte. The socket is told writable only once a good part of what it holds has gone, so
        // in between what the client has acknowledged is looked at, a few times per limit.
        const Clock::time_point now = Clock::now();
        const std::uint64_t taken = written - unacknowledged(sock);
        if (!write_waits || sent != before || taken != last_taken) {
          write_waits = true;
          last_taken = taken;
          last_take = now;
        } else if (now - last_take >= c->limits.write_idle) {
          gentle = false;
          break;
        }
        limit_wait(c, std::min(last_take + c->limits.write_idle, now + c->limits.write_idle / 4));
        auto [ec] =
            co_await sock.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        if (ec && !c->expired) {
          gentle = false;
          break;
        }
        continue;
      }
      if (session.finished()) break;
      switch (session.awaiting()) {
        case internal::Session::Awaiting::request:
          limit_wait(c, kNoLimit);  // between requests a connection may wait as long as it likes
          break;
        case internal::Session::Awaiting::head:
          if (session.heads_read() != timed_head) {
            timed_head = session.heads_read();
            head_deadline = Clock::now() + c->limits.head;
          }
          limit_wait(c, head_deadline);
          break;
        case internal::Session::Awaiting::body:
          limit_wait(c, Clock::now() + c->limits.body_idle);
          break;
      }
      auto [ec] =
          co_await sock.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec && c->expired) {
        // Out of time: a 408 when the request was not answered yet, sent if the socket takes it
        // at once, then the end.
        session.timed_out();
        send_ready(sock, session.output(), sent);
        gentle = false;
        break;
      }
      if (ec || !read_ready(sock, session)) {
        input_open = false;
        session.input_ended();
      }
    }
    if (gentle && input_open) co_await close_gently(c);
  } catch (...) {
    // Out of memory, or a failure of the socket layer: only this connection ends.
  }
  boost::system::error_code ignored;
  c->sock.close(ignored);
  c->deadline = kNoLimit;  // a timer that has fired already then lets go at once
  c->timer.cancel();
}

// The most descriptors this process may hold.
std::size_t descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  return rl.rlim_cur;
}

}  // namespace

ListenResult listen(std::string_view address) {
  // Each connection holds a descriptor: a soft limit below the hard one would turn ordinary
  // clients away early.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  ListenResult result;
  const std::string what = "listen tcp " + std::string(address) + ": ";
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    result.error = what + "missing port in address";
    return result;
  }
  std::string host(address.substr(0, colon));
  std::string port_text(address.substr(colon + 1));
  long port = -1;
  if (!port_text.empty() && port_text.size() <= 5 &&
      port_text.find_first_not_of("0123456789") == std::string::npos) {
    port = std::stol(port_text);
  }
  if (port < 0 || port > 65535) {
    result.error = what + "invalid port";
    return result;
  }

  sockaddr_storage ss{};
  socklen_t len = 0;
  bool wildcard = host.empty();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    if (::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) {
      result.error = what + "invalid IPv6 address";
      return result;
    }
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof a;
  } else if (!wildcard) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
      result.error = what + "invalid IP address " + host;
      return result;
    }
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof a;
  }

  int family = wildcard ? (ipv4_mapped_supported() ? AF_INET6 : AF_INET) : ss.ss_family;
  Fd s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0 && wildcard && family == AF_INET && errno == EAFNOSUPPORT) {
    family = AF_INET6;  // a system without IPv4
    s.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  if (s.get() < 0) {
    result.error = what + "socket: " + textio::errno_text(errno);
    return result;
  }
  if (wildcard) {
    if (family == AF_INET6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(ss);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(static_cast<std::uint16_t>(port));
      len = sizeof a;
      int off = 0;
      ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(ss);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      len = sizeof a;
    }
  }
  int on = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    result.error = what + "bind: " + textio::errno_text(errno);
    return result;
  }
  if (::listen(s.get(), listen_backlog()) != 0) {
    result.error = what + "listen: " + textio::errno_text(errno);
    return result;
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len);
  std::uint16_t bound_port = bound.ss_family == AF_INET
                                 ? ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  std::string text;
  if (bound.ss_family == AF_INET6 &&
      IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6&>(bound).sin6_addr)) {
    text = "[::]:" + std::to_string(bound_port);  // not "0.0.0.0": the wildcard is IPv6 here
  } else {
    text = address_text(bound);
  }
  result.listener = Listener(s.release(), std::move(text), bound_port);
  return result;
}

std::string serve(Listener listener, const Routes& routes, const TimeLimits& limits) {
  // One context per thread, each connection on one of them in turn: a connection's work then
  // never crosses threads, which spares the wake-ups that one context shared by all threads costs
  // at every completion. The contexts and their threads outlive this call: connections already
  // open go on being served.
  //
  // A context's descriptors (its event queue, wake-up and timer) are made here, before the first
  // accept: made at its first connection, they could find none left. Three per thread, so where
  // descriptors are few there are fewer threads, and they leave room for connections.
  const std::size_t by_descriptors = descriptor_limit() / 64;
  const std::size_t threads = std::max<std::size_t>(
      1, std::min<std::size_t>(std::thread::hardware_concurrency(), by_descriptors));
  std::vector<asio::io_context*> contexts;
  std::string failure;
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  for (std::size_t i = 0; i < threads && failure.empty(); ++i) {
    try {
      auto ctx = std::make_unique<asio::io_context>(1);
      {
        // The first socket and timer of a context make its descriptors.
        tcp::socket socket(*ctx);
        asio::steady_timer timer(*ctx);
      }
      auto guard = std::make_unique<Guard>(ctx->get_executor());
      std::thread([ctx = ctx.get()] {
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (...) {
            // Out of memory in a handler: that handler is lost, the others go on.
          }
        }
      }).detach();
      guard.release();  // never given up: the thread serves until the process ends
      contexts.push_back(ctx.release());
    } catch (const boost::system::system_error& e) {
      failure = textio::errno_text(e.code().value());
    } catch (const std::system_error& e) {
      failure = textio::errno_text(e.code().value());
    }
  }
  if (contexts.empty()) return "serve tcp " + listener.address() + ": " + failure;
  std::size_t next = 0;

  using std::chrono::milliseconds;
  milliseconds pause{0};
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      // A connection reset before it was accepted, or a signal: nothing has failed.
      if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EAGAIN) continue;
      std::string text =
          "accept tcp " + listener.address() + ": accept4: " + textio::errno_text(err);
      if (!temporary_accept_error(err)) return text;
      pause = pause.count() == 0 ? milliseconds(5) : std::min(pause * 2, milliseconds(1000));
      textio::log_line("http: Accept error: " + text + "; retrying in " + pause_text(pause));
      std::this_thread::sleep_for(pause);
      continue;
    }
    pause = milliseconds(0);
    set_connection_options(fd);
    asio::io_context& ctx = *contexts[next];
    next = (next + 1) % contexts.size();
    try {
      ConnectionRef c(new Connection(ctx, routes, address_text(peer), limits));
      boost::system::error_code ec;
      c->sock.assign(peer.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      fd = -1;  // the socket's now
      asio::co_spawn(ctx, serve_connection(std::move(c)), asio::detached);
    } catch (...) {
      if (fd >= 0) ::close(fd);  // out of memory: this connection is given up, the server goes on
    }
  }
}

std::string listen_and_serve(std::string_view address, const Routes& routes,
                             const TimeLimits& limits) {
  ListenResult l = listen(address);
  if (!l.error.empty()) return l.error;
  return serve(std::move(l.listener), routes, limits);
}

}  // namespace http
