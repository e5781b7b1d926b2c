#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/beast/http/basic_parser.hpp>

#include "common/http/types.hpp"

// Internal to the server: the reading of HTTP/1.1 requests off the wire.
namespace trevask::http::detail {

// Whether [p, end) holds the blank line that ends a header block.
bool endsHeaderBlock(const char* p, const char* end);

// Whether bytes received so far can begin a request line: a method is a token of RFC 9110
// followed by a space. Bytes that cannot (a TLS handshake, a binary protocol) are refused as soon
// as they arrive, rather than when the header block would have ended.
bool canBeginRequestLine(const char* p, size_t n);

// Splits the request target (a path, or "*") into a decoded path and the raw query; false for a
// malformed one.
bool splitTarget(Request& req);

// Fills a Request straight from the wire, so that header fields of any size up to the header
// limit are kept (Beast's own field container stores a field's length in 16 bits), and refuses
// what RFC 9112 says a server must refuse, where Beast itself is lenient. One per request, on
// the connection's thread.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
    RequestParser(Request& request, size_t header_limit)
        : request_(request), header_limit_(header_limit) {}

    // The status to answer a refused request with; 0 when Beast's own error decides.
    int Refusal() const { return refusal_; }

 private:
    using string_view = boost::beast::string_view;
    using error_code = boost::beast::error_code;

    void refuse(error_code& ec, int status);

    void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                         int version, error_code& ec) override;
    void on_response_impl(int, string_view, int, error_code& ec) override;
    void on_field_impl(boost::beast::http::field field, string_view name, string_view value,
                       error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
    std::size_t on_body_impl(string_view body, error_code&) override;
    void on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
    void on_finish_impl(error_code&) override {}

    Request& request_;
    const size_t header_limit_;
    size_t block_bytes_ = 0;  // request line, header and trailer fields so far
    bool in_trailer_ = false;
    int hosts_ = 0;
    bool transfer_encoding_ = false;
    std::string transfer_codings_;  // every Transfer-Encoding line, joined
    int refusal_ = 0;
};

}  // namespace trevask::http::detail
