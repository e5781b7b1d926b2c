/*
 * Turns the callbacks of a Boost.Beast HTTP/1 parser into a request, refusing what the rules here
 * do not accept. The request line comes first and starts the byte count, the fields add to it, and
 * the end of the header settles Host and Transfer-Encoding before body pieces are appended. A
 * refusal leaves an HTTP status in refusal_ and an error code for Beast. The free functions look
 * at raw bytes or split a stored target, apart from the callbacks.
 */
#include "common/http/request_parser.hpp"

#include <array>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/core/strings.hpp"

namespace trevask::http::detail {
namespace bhttp = boost::beast::http;

namespace {

// The most bytes of chunk extensions one chunk may carry; nothing here reads them.
constexpr size_t kMaxChunkExtensionBytes = 4096;

// The transfer codings of a request, all Transfer-Encoding lines joined: 0 when chunked comes
// last and alone, 501 when other codings come before it (none is implemented), 400 otherwise.
int checkTransferCodings(std::string_view list) {
    std::vector<std::string_view> codings;
    for (std::string_view rest = list; !rest.empty();) {
        size_t comma = rest.find(',');
        std::string_view coding = TrimSpace(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        // Empty list elements are skipped, so ", chunked" still counts as chunked alone.
        if (!coding.empty()) {
            codings.push_back(coding);
        }
    }
    if (codings.empty() || !EqualsIgnoreCase(codings.back(), "chunked")) {
        return 400;
    }
    // By now the last coding is chunked; an earlier one makes "chunked, chunked" a 400, while
    // "gzip, chunked" gets past and gives 501.
    for (size_t i = 0; i + 1 < codings.size(); i++) {
        if (EqualsIgnoreCase(codings[i], "chunked")) {
            return 400;
        }
    }
    return codings.size() > 1 ? 501 : 0;
}

}  // namespace

bool endsHeaderBlock(const char* p, const char* end) {
    while (end - p >= 4) {
        // Leaving out the last three bytes means a '\r' found here has four bytes to compare: in
        // the six of "ab\r\n\r\n" the first three are searched.
        p = static_cast<const char*>(memchr(p, '\r', static_cast<size_t>(end - p - 3)));
        if (p == nullptr) {
            return false;
        }
        if (memcmp(p, "\r\n\r\n", 4) == 0) {
            return true;
        }
        p++;
    }
    return false;
}

// Judges a prefix that may still be incomplete: "GE" and even no bytes pass, while a leading
// space, a line break or a control byte fails. Once a space ends the method, later bytes are not
// looked at.
bool canBeginRequestLine(const char* p, size_t n) {
    static constexpr auto kTokenOctets = [] {
        std::array<bool, 256> allowed{};
        for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) {
            allowed[c] = true;
        }
        for (int c = '0'; c <= '9'; c++) {
            allowed[c] = true;
        }
        for (int c = 'A'; c <= 'Z'; c++) {
            allowed[c] = true;
            allowed[c - 'A' + 'a'] = true;
        }
        return allowed;
    }();
    for (size_t i = 0; i < n; i++) {
        // A plain char may be negative, which would index outside the table.
        const auto c = static_cast<unsigned char>(p[i]);
        if (c == ' ') {
            return i > 0;
        }
        if (!kTokenOctets[c]) {
            return false;
        }
    }
    return true;
}

// Splits before decoding, so an encoded "%3F" stays in the path: "/a%3Fb?x=1" gives path "/a?b"
// and raw_query "x=1", which is kept undecoded. On false raw_query is already set but path is not.
bool splitTarget(Request& req) {
    std::string_view target = req.target;
    size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    req.raw_query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
    auto decoded = PercentDecode(path);
    if (!decoded) {
        return false;
    }
    req.path = decoded->empty() ? "/" : std::move(*decoded);
    return true;
}

void RequestParser::refuse(error_code& ec, int status) {
    refusal_ = status;
    ec = bhttp::error::bad_value;
}

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target,
                                    int version, error_code& ec) {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    request_.version = version;
    // The 12 are two spaces, "HTTP/1.1" and the line end.
    block_bytes_ = method.size() + target.size() + 12;
    // Only origin-form, and "*" for OPTIONS: the absolute form would let a request name a
    // host of its own.
    bool origin_form = target.starts_with('/');
    bool asterisk = target == "*" && method == "OPTIONS";
    if (!origin_form && !asterisk) {
        refuse(ec, 400);
    }
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
    ec = bhttp::error::bad_method;
}

void RequestParser::on_field_impl(bhttp::field field, string_view name, string_view value,
                                  error_code& ec) {
    // The 4 are ": " and the line end.
    block_bytes_ += name.size() + value.size() + 4;
    if (in_trailer_) {
        // Trailers count towards the header limit and are dropped: merged into the headers,
        // they could add what the headers never said.
        if (block_bytes_ > header_limit_) {
            ec = bhttp::error::header_limit;
        }
        return;
    }
    if (field == bhttp::field::host) {
        hosts_++;
    } else if (field == bhttp::field::transfer_encoding) {
        // Kept apart from the joined text, so a Transfer-Encoding with an empty value is still
        // checked, and refused.
        transfer_encoding_ = true;
        if (!transfer_codings_.empty()) {
            transfer_codings_ += ',';
        }
        transfer_codings_.append(value.data(), value.size());
    }
    request_.headers.Add(std::string_view(name.data(), name.size()),
                         std::string_view(value.data(), value.size()));
}

void RequestParser::on_header_impl(error_code& ec) {
    // Fields that arrive from here on are trailers, and block_bytes_ runs on, so header and
    // trailers share one limit.
    in_trailer_ = true;
    // The version is 11 for HTTP/1.1; a 1.0 request may leave Host out, but none may repeat it.
    if (hosts_ > 1 || (hosts_ == 0 && request_.version >= 11)) {
        refuse(ec, 400);
        return;
    }
    if (transfer_encoding_) {
        int status = request_.version < 11 ? 400 : checkTransferCodings(transfer_codings_);
        if (status != 0) {
            refuse(ec, status);
        }
    }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
    // A chunked body has no length up front and grows as its pieces arrive.
    if (length) {
        request_.body.reserve(static_cast<size_t>(*length));
    }
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
    request_.body.append(body.data(), body.size());
    // Returning the full size tells Beast that the whole piece was consumed.
    return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) {
    if (extensions.size() > kMaxChunkExtensionBytes) {
        refuse(ec, 400);
    }
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
    request_.body.append(body.data(), body.size());
    return body.size();
}

}  // namespace trevask::http::detail
