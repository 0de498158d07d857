#ifndef QV_INSTALLERS_APT_REQUESTS_H
#define QV_INSTALLERS_APT_REQUESTS_H

#include <set>
#include <string>
#include <vector>

// apt's requests to the update source that are pending, as apt-get's trace
// of its talk with its download methods tells them (the option
// apt_request_trace() names). apt hands each file to a method ("600 URI
// Acquire" with the file's URI) and hears back when the file has come
// ("201 URI Done"), when the request failed ("400 URI Failure"), or when
// the server sent it elsewhere ("103 Redirect", whose new address stays
// the source's request); only these tell when a request is pending, since
// apt's own lines ("Get:", "Hit:") come at an answer, never at a request,
// and its fetch goes on with work of its own (unpacking and checking the
// files that came) after every answer.
//
// The trace lines are the apt-get process's own workings: they hold its
// whole configuration and are neither logged nor read as its output.
class AptRequests {
public:
    // `addresses`: the source's addresses as its apt source lines write
    // them; a request counts when its URI is one of them or a file below.
    explicit AptRequests(const std::vector<std::string>& addresses);

    // Reads one line of apt-get's output (without its line break): true
    // when it is a line of the trace, which then moves the pending
    // requests on; false for any other line, which changes nothing.
    bool line(const std::string& text);

    // Whether a request to the source is pending.
    bool pending() const { return !open_.empty(); }
    // Whether a request to the source has had its answer.
    bool answered() const { return answered_; }
    // apt-get's fetch is over (its requests are answered or given up).
    void over() { open_.clear(); }

private:
    bool ours(const std::string& uri) const;

    std::vector<std::string> uris_;
    std::set<std::string> open_;
    bool answered_ = false;
};

// The apt option that turns its trace of the download methods on, one shell
// word with a blank before it.
std::string apt_request_trace();

#endif
