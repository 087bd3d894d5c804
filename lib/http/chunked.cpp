// Dropping a chunked request body: Beast's parser reads the chunk sizes, extensions and trailer.
#include <boost/beast/http/basic_parser.hpp>

#include "http/internal.h"

namespace http::internal {

namespace beast = boost::beast;

// Beast's parser reads whole messages, so it is first given a head that says only "a chunked body
// follows"; the request's real head was read and checked before.
class ChunkedDrain final : public beast::http::basic_parser<true> {
 public:
  ChunkedDrain() {
    // Eager mode lets one put() carry on through as many chunks as the buffer holds.
    eager(true);
    // Without this, Beast's default limit would fail a long body; drain_chunked reports the count,
    // so its caller can decide when to stop.
    body_limit(boost::none);
    header_limit(static_cast<std::uint32_t>(kHeadLimit));  // for the trailer
    static constexpr std::string_view kHead =
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    beast::error_code ec;
    // The parser swallows this head here, so the first bytes drain_chunked passes in are read as a
    // chunk-size line.
    put(boost::asio::buffer(kHead.data(), kHead.size()), ec);
  }
  // Running total since construction; drain_chunked works with differences of it.
  std::uint64_t decoded = 0;

 private:
  void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int,
                       beast::error_code&) override {}
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(beast::http::field, beast::string_view, beast::string_view,
                     beast::error_code&) override {}
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    decoded += body.size();
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    // May be called several times for one chunk, with whatever part of it has arrived.
    decoded += body.size();
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

// ChunkedDrain is only declared in internal.h, so the delete has to stand here, where the type is
// complete.
void ChunkedDrainDeleter::operator()(ChunkedDrain* drain) const {
  delete drain;
}

ChunkedDrainPtr make_chunked_drain() {
  return ChunkedDrainPtr(new ChunkedDrain);
}

DrainStatus drain_chunked(ChunkedDrain& drain, std::string_view bytes, std::size_t& used,
                          std::uint64_t& dropped) {
  used = 0;
  if (bytes.empty()) return drain.is_done() ? DrainStatus::done : DrainStatus::more;
  // "5\r\nhello\r\n0\r\n\r\n" ends with `used` at 15 and `dropped` grown by 5. Bytes after the
  // body stay outside `used`, for the next request.
  while (!drain.is_done()) {
    beast::error_code ec;
    std::uint64_t before = drain.decoded;
    std::size_t n = drain.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    dropped += drain.decoded - before;
    // An incomplete size line or trailer is not consumed: the caller must offer the bytes past
    // `used` again, with more behind them.
    if (ec == beast::http::error::need_more) return DrainStatus::more;
    if (ec) return DrainStatus::failed;
    // No progress without an error would otherwise loop forever.
    if (n == 0 && !drain.is_done()) return DrainStatus::more;
  }
  return DrainStatus::done;
}

}  // namespace http::internal
