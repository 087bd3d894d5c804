// One connection's requests, one after another: the refusals, routing, the handler call, framing
// and what is left of each request body.
#include <execinfo.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "http/internal.h"

namespace http {

// Registering a pattern again replaces its handler, so each pattern has at most one entry and find
// never meets a tie between equal patterns.
void Routes::handle(std::string pattern, Handler handler) {
  for (auto& [p, h] : entries_) {
    if (p == pattern) {
      h = std::move(handler);
      return;
    }
  }
  entries_.emplace_back(std::move(pattern), std::move(handler));
}

// A pattern ending in '/' matches every path below it, any other only the identical path, and the
// longest match wins. With "/" and "/img/" registered, "/img/a.png" matches both and gets "/img/"
// (5 over 1), while "/img" gets "/". The result points into entries_, or is null when nothing
// matches.
const Handler* Routes::find(std::string_view path) const {
  const Handler* best = nullptr;
  std::size_t best_size = 0;
  for (const auto& [pattern, handler] : entries_) {
    bool match =
        !pattern.empty() && pattern.back() == '/' ? path.starts_with(pattern) : path == pattern;
    if (match && (best == nullptr || pattern.size() > best_size)) {
      best = &handler;
      best_size = pattern.size();
    }
  }
  return best;
}

Routes& default_routes() {
  // Never destroyed: connections may still be served while the process exits.
  static Routes* routes = new Routes;
  return *routes;
}

namespace internal {
namespace {

constexpr std::size_t kTraceLimit = 65536;
// Bytes of a chunk header or trailer that may wait for their end while a body is dropped.
constexpr std::size_t kChunkLineLimit = 16384;

void not_found(Answer& a) {
  a.status = 404;
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  a.body = "404 page not found\n";
}

std::string stack_trace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  char** names = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    if (names != nullptr) {
      out += names[i];
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      out += buf;
    }
    out += '\n';
  }
  // backtrace_symbols returns one block holding the pointers and their strings, so one free
  // releases it all; null is fine here too.
  std::free(names);
  if (out.size() > kTraceLimit) out.resize(kTraceLimit);
  return out;
}

std::string failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// An answer held back while its chunked body is dropped. finish_pending frames and queues it;
// timed_out discards it.
struct Session::Pending {
  Answer answer;
  FramingInput framing;
  bool semicolon = false;
};

Session::Session(const Routes& routes, std::string remote_address, NoticeSink notice)
    : routes_(routes), remote_(std::move(remote_address)), notice_(notice) {}

// Defined here, where Pending is complete, because destroying pending_ needs the full type.
Session::~Session() = default;

void Session::received(std::string_view bytes) {
  if (finished_) return;
  in_.append(bytes);
  run();
}

// The end of input is only recorded; run decides what it means. Whole requests already buffered
// are still answered, while a partial head gets a 400.
void Session::input_ended() {
  if (finished_) return;
  eof_ = true;
  run();
}

void Session::append_output(std::string bytes) {
  if (out_.empty()) {
    out_ = std::move(bytes);
  } else {
    out_ += bytes;
  }
}

// The swap gives the memory back, which clear() would not. run must be called again because it may
// have stopped at kOutputHighWater with whole requests still buffered, and no new bytes need
// arrive to wake it.
void Session::output_sent() {
  std::string().swap(out_);
  if (!finished_) run();
}

// Works through the buffer until it needs more input, the output is too full or the session has
// finished. pos_ marks the first unused byte; in_ itself is cut only at the end, so offsets and
// views stay valid inside the loop.
void Session::run() {
  while (!finished_) {
    if (state_ == State::discard_length) {
      // With 30 bytes buffered and left_ at 100, all 30 are passed over and 70 remain for later
      // calls. Bytes beyond left_ belong to the next request.
      std::uint64_t n = std::min<std::uint64_t>(in_.size() - pos_, left_);
      pos_ += n;
      left_ -= n;
      if (left_ == 0) {
        state_ = State::head;
        continue;
      }
      if (eof_) finished_ = true;
      break;
    }
    if (state_ == State::discard_chunked) {
      std::size_t used = 0;
      DrainStatus st = drain_chunked(chunked_, std::string_view(in_).substr(pos_), used, dropped_);
      pos_ += used;
      if (st == DrainStatus::done && dropped_ <= kDiscardLimit) {
        state_ = State::head;
        finish_pending(true);
        continue;
      }
      // A chunk that would go past what may be dropped is given up as soon as its size is known.
      if (st != DrainStatus::more || dropped_ + chunked_.chunk_left > kDiscardLimit || eof_ ||
          in_.size() - pos_ > kChunkLineLimit) {
        // The held answer still goes out, but framed as the last one, since the start of the next
        // request can't be found.
        finish_pending(false);
        finished_ = true;
      }
      break;
    }

    // A request head: find the empty line that ends it within the limit.
    if (out_.size() >= kOutputHighWater) break;
    // Empty lines before a request line are passed over (RFC 9112 section 2.2).
    while (pos_ < in_.size() && (in_[pos_] == '\n' || (in_[pos_] == '\r' && pos_ + 1 < in_.size() &&
                                                       in_[pos_ + 1] == '\n'))) {
      // A lone '\r' at the end of the buffer is not passed over: it stays until the next byte
      // shows whether it is part of an empty line.
      pos_ += in_[pos_] == '\n' ? 1 : 2;
    }
    const std::size_t avail = in_.size() - pos_;
    if (avail == 0) {
      if (eof_) finished_ = true;  // the client went before a request began
      break;
    }
    // scan_ falls behind when a body or empty lines were passed over. Otherwise it keeps its
    // place, so a head arriving in small pieces is not searched from the start each time.
    if (scan_ < pos_) scan_ = line_start_ = pos_;
    const std::size_t end = std::min(in_.size(), pos_ + kHeadLimit);
    std::size_t head_end = 0;
    while (scan_ < end) {
      const void* lf = std::memchr(in_.data() + scan_, '\n', end - scan_);
      if (lf == nullptr) {
        scan_ = end;
        break;
      }
      std::size_t at = static_cast<const char*>(lf) - in_.data();
      std::size_t len = at - line_start_;
      scan_ = line_start_ = at + 1;
      // For "GET / HTTP/1.1\r\n\r\n" at offset 0, the first '\n' is at 15 and gives len 15; the
      // second is at 17 with line_start_ 16, so len is 1, the byte before is '\r', and head_end
      // becomes 18.
      if (len == 0 || (len == 1 && in_[at - 1] == '\r')) {
        head_end = at + 1;
        break;
      }
    }
    if (head_end == 0) {
      if (avail >= kHeadLimit) {
        out_ += plain_refusal(431, "");
        finished_ = true;
      } else if (eof_) {
        out_ += plain_refusal(400, "unexpected end of request head");
        finished_ = true;
      }
      break;
    }
    // This view points into in_, which must not change until answer_request returns.
    std::string_view head(in_.data() + pos_, head_end - pos_);
    pos_ = head_end;
    // The connection's task compares this number to see that a new head has begun and its time
    // limit must start afresh.
    ++heads_read_;
    answer_request(head);
  }
  release_input();
}

void Session::answer_request(std::string_view head_bytes) {
  Head h = read_head(head_bytes);
  // A 417 goes on through the ordinary framing below; other refusals are written at once and end
  // the session.
  if (h.refusal != 0 && h.refusal != 417) {
    out_ += plain_refusal(h.refusal, h.refusal_text);
    finished_ = true;
    return;
  }
  Request& r = h.request;
  r.remote_address = remote_;
  const bool http10 = r.version_major == 1 && r.version_minor == 0;
  FramingInput fi;
  fi.http10 = http10;
  fi.head = r.method == "HEAD";
  // "close" in any Connection field ends the connection, whatever else is listed.
  fi.keep_alive = h.keep_alive && !h.connection_close;
  // Cases where the connection can't outlive the answer: the client asked to close, the body's end
  // is in doubt, the client may be withholding the body until told to continue, or the body is
  // longer than may be dropped.
  fi.must_close = (!http10 && h.connection_close) || h.ambiguous_framing ||
                  (!http10 && h.expect_continue && h.body != BodyKind::none) ||
                  (h.body == BodyKind::length && h.length > kDiscardLimit);

  Answer a;
  bool routed = true;
  if (h.refusal == 417) {
    a.status = 417;
    fi.must_close = true;
    routed = false;
  } else if (h.target_kind == TargetKind::star) {
    if (r.method == "OPTIONS") {
      a.status = 200;
    } else {
      a.status = 400;
      if (!http10) fi.must_close = true;
    }
  } else if (h.target_kind == TargetKind::authority) {
    not_found(a);
  } else {
    const Handler* handler = nullptr;
    std::string clean;
    // CONNECT skips cleaning and redirects and is looked up with its path as it came.
    if (r.method != "CONNECT") clean = clean_path(r.path);
    if (r.method != "CONNECT" && clean != r.path) {
      std::string location = redirect_location(clean, r.raw_query);
      a.status = 301;
      a.headers.push_back({"Location", location});
      if (r.method == "GET" || r.method == "HEAD") {
        a.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
      }
      if (r.method == "GET") {
        a.body = "<a href=\"" + html_escape(location) + "\">Moved Permanently</a>.\n\n";
      }
    } else if ((handler = routes_.find(r.path)) != nullptr) {
      // The handler writes into a collector, so nothing has reached out_ if it throws halfway.
      CollectingWriter w;
      try {
        (*handler)(w, r);
      } catch (...) {
        // The failure stays inside this connection: it ends now, with no answer.
        notice_("http: panic serving " + remote_ + ": " + failure_text(std::current_exception()) +
                "\n" + stack_trace());
        finished_ = true;
        return;
      }
      a = std::move(w.answer());
    } else {
      not_found(a);
    }
  }
  const bool semicolon = routed && r.raw_query.find(';') != std::string::npos;

  if (h.body == BodyKind::chunked && !fi.must_close) {
    // Whether the body ends within what may be dropped decides whether the answer keeps the
    // connection, so the answer waits for the body.
    pending_ = std::make_unique<Pending>(Pending{std::move(a), fi, semicolon});
    chunked_ = ChunkedDrain{};
    dropped_ = 0;
    state_ = State::discard_chunked;
    return;
  }
  Framed f = frame_answer(a, fi, std::time(nullptr));
  append_output(std::move(f.bytes));
  if (semicolon) {
    notice_(
        "http: URL query contains semicolon, which is no longer a supported separator; parts of "
        "the query may be stripped when parsed");
  }
  if (!f.keep_open || fi.must_close) {
    finished_ = true;
    return;
  }
  // The answer is queued before the body is dropped. The length is within kDiscardLimit here, as a
  // longer one set must_close.
  if (h.body == BodyKind::length) {
    left_ = h.length;
    state_ = State::discard_length;
  }
}

// Selects the time limit for the next read. One buffered byte of a new request is enough to move
// from request, which has no limit, to head.
Session::Awaiting Session::awaiting() const {
  if (state_ != State::head) return Awaiting::body;
  return pos_ < in_.size() ? Awaiting::head : Awaiting::request;
}

void Session::timed_out() {
  if (finished_) return;
  // A body dropped by length was answered already, so it gets no 408; a chunked one still has its
  // answer pending.
  const bool unanswered = pending_ || (state_ == State::head && pos_ < in_.size());
  pending_.reset();
  if (unanswered && out_.empty()) out_ = plain_refusal(408, "");
  finished_ = true;
  release_input();
}

void Session::finish_pending(bool keep_open_allowed) {
  if (!pending_) return;
  Pending p = std::move(*pending_);
  pending_.reset();
  // This must be set before framing, so that the answer is framed for a connection that closes.
  if (!keep_open_allowed) p.framing.must_close = true;
  Framed f = frame_answer(p.answer, p.framing, std::time(nullptr));
  append_output(std::move(f.bytes));
  if (p.semicolon) {
    notice_(
        "http: URL query contains semicolon, which is no longer a supported separator; parts of "
        "the query may be stripped when parsed");
  }
  if (!f.keep_open) finished_ = true;
}

void Session::release_input() {
  if (finished_) {
    std::string().swap(in_);
    pos_ = scan_ = line_start_ = 0;
    return;
  }
  if (pos_ == 0) return;
  if (pos_ == in_.size()) {
    // Nothing waits: an idle connection keeps no read buffer.
    std::string().swap(in_);
  } else {
    in_.erase(0, pos_);
  }
  // Offsets shift with the erased bytes: pos_ 60 and scan_ 80 become 0 and 20. An offset behind
  // pos_ becomes 0, since the unsigned subtraction would wrap.
  scan_ = scan_ > pos_ ? scan_ - pos_ : 0;
  line_start_ = line_start_ > pos_ ? line_start_ - pos_ : 0;
  pos_ = 0;
}

}  // namespace internal
}  // namespace http
