/*
 * Turns the bytes of an HTTP request into the repository number and file path it names, or into
 * the status to answer. `read` feeds the bytes to a parser bounded by `limit`, then `map` checks
 * method, prefix and number in that order and has `percent_decoded` decode the rest.
 */
#include "configurators/checked_request.h"

#include <cctype>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "system/utils.h"

namespace checked_request {

namespace {

Target status(int code) {
    Target t;
    t.status = code;
    return t;
}

} // namespace

void limit(boost::beast::http::request_parser<boost::beast::http::empty_body>& parser) {
    parser.header_limit(header_limit);
    parser.body_limit(0);
}

bool percent_decoded(const std::string& text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: "a%2" has size 3 and its '%' at 1, so 3 >= 3
        // refuses it.
        if (i + 2 >= text.size() || hex_digit_value(text[i + 1]) < 0 || hex_digit_value(text[i + 2]) < 0) return false;
        const char c = static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
        if (c == '\0') return false;
        out += c;
        i += 2;
    }
    return true;
}

Target map(const std::string& method, const std::string& target, const std::string& prefix) {
    if (method != "GET" && method != "HEAD") return status(405);
    const std::string path = target.substr(0, target.find_first_of("?#"));
    const std::string start = "/" + prefix + "/";
    if (prefix.empty() || !starts_with(path, start)) return status(404);
    const std::string rest = path.substr(start.size());
    const std::string::size_type slash = rest.find('/');
    // At most six digits, and nothing else, may precede the slash, so `std::stoul` below can
    // neither throw nor overflow.
    if (slash == std::string::npos || slash == 0 || slash > 6 || rest.find_first_not_of("0123456789") != slash)
        return status(404);
    Target t;
    t.head = method == "HEAD";
    t.repository = std::stoul(rest.substr(0, slash));
    // Decoded only after the split, so an escaped slash cannot end the number: with prefix "ab",
    // "/ab/12/x%20y?z" gives repository 12 and path "x y".
    if (!percent_decoded(rest.substr(slash + 1), t.path)) return status(400);
    return t;
}

Target read(const std::string& bytes, const std::string& prefix, bool& complete) {
    namespace http = boost::beast::http;
    complete = false;
    http::request_parser<http::empty_body> parser;
    limit(parser);
    parser.eager(true);
    boost::beast::error_code ec;
    std::size_t used = 0;
    while (used < bytes.size() && !parser.is_done()) {
        const std::size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
        // The head is cut short: `complete` stays false and the check after the loop answers 400.
        if (ec == http::error::need_more) break;
        if (ec) return status(400);
        if (n == 0) break;
        used += n;
    }
    if (!parser.is_done()) return status(400);
    complete = true;
    const auto& request = parser.get();
    return map(std::string(request.method_string()), std::string(request.target()), prefix);
}

} // namespace checked_request
