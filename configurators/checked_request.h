#ifndef QV_CONFIGURATORS_CHECKED_REQUEST_H
#define QV_CONFIGURATORS_CHECKED_REQUEST_H

#include <cstddef>
#include <string>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

// How the reader of the checked repositories (checked_repositories.h) reads
// a request of the package tool: the head is parsed by Beast's HTTP parser
// within fixed limits, and its target must name a file below the run's
// random prefix and a repository's number. What the path names is decided
// by the reader, by exact look-up among the files it may serve.
namespace checked_request {

// The largest request head; a request may have no body.
constexpr std::size_t header_limit = 16 * 1024;

// Sets the parser's limits: a head of at most header_limit, no body.
void limit(boost::beast::http::request_parser<boost::beast::http::empty_body>& parser);

// What a request names.
struct Target {
    int status = 0;              // 0: a file; else the HTTP status to answer
    bool head = false;           // a HEAD request: the answer's head alone
    std::size_t repository = 0;  // the repository's number
    std::string path;            // the file below it, percent-decoded
};

// The file that a request of `method` for `target` names below
// "/<prefix>/<number>/"; a query or fragment is not part of it.
Target map(const std::string& method, const std::string& target, const std::string& prefix);

// The text with its percent-escapes decoded; false for a broken escape or
// an escaped NUL byte.
bool percent_decoded(const std::string& text, std::string& out);

// Reads one request from the bytes as the reader does: the same parser and
// limits, then `map`. `complete` tells whether the bytes held a whole
// request; when they do not, or the parser refuses them, the target is
// status 400.
Target read(const std::string& bytes, const std::string& prefix, bool& complete);

} // namespace checked_request

#endif
