// The transport-free core of the HTTP server: reading a request head, the refusals and routing
// decisions, clean paths, response framing and content-type detection, and the per-connection
// session that turns received bytes into bytes to send. Used by the server and by its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace http::internal {

// Bytes that may be read for one request head: 1 MiB plus 4 KiB of read slack.
inline constexpr std::size_t kHeadLimit = 1048576 + 4096;
// Body bytes held before anything is sent; a body that fits goes out with a Content-Length.
inline constexpr std::size_t kHeldBody = 2048;
// Bytes of the body that content-type detection looks at.
inline constexpr std::size_t kSniffWindow = 512;
// Unread request body that is read and dropped after an answer before the connection is given up.
inline constexpr std::uint64_t kDiscardLimit = 262144;
// Unsent output past which no further request is answered until it has been sent, so a client
// that sends many requests and reads nothing can't make the server hold their answers.
inline constexpr std::size_t kOutputHighWater = 256 * 1024;

enum class TargetKind { path, absolute_url, star, authority };
enum class BodyKind { none, length, chunked };

// What a complete request head says. `refusal` is 0 for a request that goes on to routing, else
// the status of the server's own answer: 501, 400 or 505 (plain text, `refusal_text` names the
// failure) or 417 (framed like any answer).
struct Head {
  int refusal = 0;
  std::string refusal_text;
  Request request;
  TargetKind target_kind = TargetKind::path;
  BodyKind body = BodyKind::none;
  std::uint64_t length = 0;       // for BodyKind::length
  bool connection_close = false;  // the Connection field lists "close"
  bool keep_alive = false;        // the Connection field lists "keep-alive"
  bool expect_continue = false;   // the Expect field lists "100-continue"
  // Transfer-Encoding beside Content-Length, or in an HTTP/1.0 request: the answer ends the
  // connection.
  bool ambiguous_framing = false;
};

// Reads a request head: the request line and header lines, each ended by LF or CRLF, up to and
// including the empty line. Empty lines before the request line are the session's to skip.
Head read_head(std::string_view head);

// Percent-decodes a path; nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view s);

// The clean form of a path: runs of "/" as one, "." and ".." segments resolved, a trailing "/"
// kept only where the path had one.
std::string clean_path(std::string_view path);

// The Location of a redirect to `clean_path`: the path percent-encoded where it holds bytes that
// can't stand in a URL path, then "?" and the query (only its non-ASCII bytes encoded).
std::string redirect_location(std::string_view clean_path, std::string_view raw_query);

// Escapes & < > " ' for HTML text and attribute values.
std::string html_escape(std::string_view s);

// The content type of a body, from its first 512 bytes, by the MIME Sniffing standard's rules.
std::string_view sniff_content_type(std::string_view body);

// `t` as an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string imf_fixdate(std::time_t t);

// The reason phrase of a status code ("" for a code without one).
std::string_view status_text(int code);

// A plain-text refusal written straight to the connection, which ends after it.
std::string plain_refusal(int code, std::string_view text);

// An answer as a handler left it.
struct Answer {
  int status = 0;  // 0: never set, so 200
  std::vector<Field> headers;
  std::string body;
};

// What the framing of an answer depends on.
struct FramingInput {
  bool http10 = false;      // the request was HTTP/1.0
  bool head = false;        // the request was HEAD: no body is sent
  bool must_close = false;  // the connection ends after this answer, and the answer says so
  bool keep_alive = false;  // an HTTP/1.0 request asked to keep the connection
};

struct Framed {
  std::string bytes;       // status line, head and body, as sent
  bool keep_open = false;  // the connection waits for another request afterwards
};

// Frames `answer` for the client: status line, Date, Content-Type (detected when not given and the
// body is not empty), Content-Length for a body of at most 2,048 bytes, else chunks (HTTP/1.1) or
// the end of the connection (HTTP/1.0), and Connection where it changes the default.
Framed frame_answer(const Answer& answer, const FramingInput& in, std::time_t now);

// A writer that collects an answer in memory; the session frames and sends it afterwards.
class CollectingWriter final : public ResponseWriter {
 public:
  void set_status(int code) override;
  void add_header(std::string_view name, std::string_view value) override;
  bool write(std::string_view bytes) override;
  Answer& answer() { return answer_; }

 private:
  Answer answer_;
  bool started_ = false;  // status or body given: headers are fixed
};

// Reads and drops a chunked request body: chunk-size lines (extensions allowed), chunk data and
// the trailer. Every line may end in LF or CRLF.
struct ChunkedDrain {
  enum class Step { size_line, data, data_end, trailer };
  Step step = Step::size_line;
  std::uint64_t chunk_left = 0;  // data bytes of the current chunk still to come
};
enum class DrainStatus { more, done, failed };
// Feeds `bytes` to the drain: `used` is set to the bytes taken (a line is taken only once its end
// is there), `dropped` grows by the data and trailer field lines taken. `more`: the body goes on
// past `bytes`.
DrainStatus drain_chunked(ChunkedDrain& drain, std::string_view bytes, std::size_t& used,
                          std::uint64_t& dropped);

// One connection's requests and answers, without the socket: bytes received go in, bytes to send
// come out, in order. Requests are answered one at a time, in the order they arrive.
class Session {
 public:
  // Where the server's notices go: one whole notice per call.
  using NoticeSink = void (*)(std::string_view text);
  Session(const Routes& routes, std::string remote_address, NoticeSink notice);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Bytes from the client.
  void received(std::string_view bytes);
  // The client has ended its side of the connection, or reading from it failed.
  void input_ended();
  // Bytes to send, in order. Requests wait while a good deal of output is unsent.
  const std::string& output() const { return out_; }
  // The output has been sent: it is dropped, and requests already received are answered.
  void output_sent();
  // No further request is read: once the output is sent, the connection ends.
  bool finished() const { return finished_; }

  // What the session waits for while its output is empty and it is not finished: the next
  // request (nothing of it received yet), the rest of a request head, or more of a request body.
  enum class Awaiting { request, head, body };
  Awaiting awaiting() const;
  // Request heads read so far: tells one waiting head from the next.
  std::uint64_t heads_read() const { return heads_read_; }
  // A time limit ran out: no further request is read. When the request under way was not yet
  // answered, the output is a 408 answer to it.
  void timed_out();

 private:
  enum class State { head, discard_length, discard_chunked };
  void run();
  void answer_request(std::string_view head_bytes);
  void finish_pending(bool keep_open_allowed);
  void append_output(std::string bytes);
  void release_input();

  const Routes& routes_;
  std::string remote_;
  NoticeSink notice_;
  std::string in_;
  std::size_t pos_ = 0;         // start of unconsumed input
  std::size_t scan_ = 0;        // where the search for the head's end goes on
  std::size_t line_start_ = 0;  // start of the head line being scanned
  bool eof_ = false;
  bool finished_ = false;
  std::uint64_t heads_read_ = 0;
  State state_ = State::head;
  std::uint64_t left_ = 0;     // body bytes still to drop (discard_length)
  std::uint64_t dropped_ = 0;  // body bytes dropped so far (discard_chunked)
  ChunkedDrain chunked_;
  // An answer held back until the chunked body before it has been dropped.
  struct Pending;
  std::unique_ptr<Pending> pending_;
  std::string out_;
};

}  // namespace http::internal
