#include "installers/apt_requests.h"

#include "installers/install_deb.h"
#include "system/utils.h"

namespace {

// One message of apt to a method or back, its lines: the first "CODE
// TEXT", then "Name: value" fields.
struct Message {
    int code = 0;
    std::vector<std::pair<std::string, std::string>> fields;

    std::string field(const std::string& name) const {
        for (const auto& f : fields)
            if (f.first == name) return f.second;
        return std::string();
    }
};

// The messages of one trace line: the text after "ACCESS:", percent-decoded
// once (apt quotes each message's line breaks, blanks and percent signs on
// the line), one or more messages, each ending in an empty line.
std::vector<Message> messages(const std::string& quoted) {
    std::vector<Message> found;
    const std::string text = percent_decode(quoted);
    Message message;
    bool first = true;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty()) {
            if (!first) found.push_back(message);
            message = Message();
            first = true;
            continue;
        }
        if (first) {
            first = false;
            if (line.size() < 3 || line.find_first_not_of("0123456789") != 3) continue;
            message.code = std::stoi(line.substr(0, 3));
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const size_t value = line.find_first_not_of(' ', colon + 1);
        message.fields.emplace_back(line.substr(0, colon),
                                    value == std::string::npos ? std::string() : line.substr(value));
    }
    if (!first) found.push_back(message);
    return found;
}

} // namespace

AptRequests::AptRequests(const std::vector<std::string>& addresses) {
    for (const std::string& address : addresses)
        if (!address.empty()) uris_.push_back(apt_written_uri(address));
}

bool AptRequests::ours(const std::string& uri) const {
    // The method gets the URI as apt writes it in its own lines.
    for (const std::string& address : uris_)
        if (uri.compare(0, address.size(), address) == 0 && (uri.size() == address.size() || uri[address.size()] == '/'))
            return true;
    return false;
}

bool AptRequests::line(const std::string& text) {
    // What the trace writes besides the messages: a method started, and
    // what it can do.
    if (starts_with(text, "Starting method '") || starts_with(text, "Configured access method ") ||
        (starts_with(text, "Version:") && text.find(" SingleInstance:") != std::string::npos))
        return true;
    const bool out = starts_with(text, " -> ");
    if (!out && !starts_with(text, " <- ")) return false;
    // " -> ACCESS:MESSAGE": ACCESS is the method's name ("http", "https",
    // "store").
    const size_t colon = text.find(':', 4);
    if (colon == std::string::npos) return false;
    const std::string access = text.substr(4, colon - 4);
    if (access.empty() || access.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") != std::string::npos)
        return false;
    for (const Message& m : messages(text.substr(colon + 1))) {
        const std::string uri = m.field("URI");
        if (uri.empty()) continue;
        if (out) {
            // A redirected request of the source's goes on at its new
            // address, wherever that is.
            if (m.code == 600 && (ours(uri) || open_.count(uri))) open_.insert(uri);
            continue;
        }
        if ((m.code != 201 && m.code != 400 && m.code != 103) || open_.erase(uri) == 0) continue;
        answered_ = true;
        const std::string next = m.field("New-URI");
        if (m.code == 103 && !next.empty()) open_.insert(next);
    }
    return true;
}

std::string apt_request_trace() { return apt_option("Debug::pkgAcquire::Worker", "true"); }
