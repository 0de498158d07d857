#include "ui/web/server/web_request.h"

#include <cstdlib>

#include <openssl/sha.h>

#include "common/log.h"
#include "system/certificate.h"
#include "system/digest.h"

namespace webserver {

namespace {

// The header the pages send their session's key in. The login leads the
// tab to an address whose fragment holds a one-use code, and the page's
// script trades the code for the key by a POST: the key is in no address,
// so no browser history holds it. The page keeps it in its tab's session
// storage, which browsers keep per scheme, host and port. No cookie carries
// it, and no page holds it: whoever fetches a page gets nothing of the
// session.
const char* const key_header = "X-Session-Token";

// Sessions are found by the digest of their key, so that looking one up
// tells nothing of the keys held by the time it takes.
std::string digestOf(const std::string& key) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    return hex_digest(digest, sizeof digest);
}

} // namespace

Server::Server(asio::io_context& io, bool tls, int port)
    : io(io), tls(tls), port(port), hosts(web_host_names()) {
    mailbox->io = &io;
    // Read once: nothing this process starts inherits it.
    if (const char* s = std::getenv("WEB_SECRET")) secret = s;
    ::unsetenv("WEB_SECRET");
    // A session kept over the installer's restart: "<key>/<whom>", whom
    // as Peer::identity writes it. A loopback session names its local
    // user; one that does not is not taken.
    if (const char* s = std::getenv("VC_WEB_UI_SESSION_ID")) {
        const std::string kept = s;
        const size_t slash = kept.find('/');
        if (slash != std::string::npos) {
            const std::string key = kept.substr(0, slash);
            const std::string whom = kept.substr(slash + 1);
            const size_t space = whom.find(' ');
            beast::error_code ec;
            const asio::ip::address address = asio::ip::make_address(whom.substr(0, space), ec);
            const std::string user = space == std::string::npos ? std::string() : whom.substr(space + 1);
            long uid = -1;
            if (user.size() > 4 && user.size() < 15 && user.compare(0, 4, "uid ") == 0 &&
                user.find_first_not_of("0123456789", 4) == std::string::npos)
                uid = std::stol(user.substr(4));
            // Only a peer of this machine has a user.
            const Peer peer = ec ? Peer() : peerAt(address, uid, uid >= 0);
            if (isSessionId(key) && !ec && !peer.identity().empty() && peer.identity() == whom)
                sessions[digestOf(key)] = session_t{peer.identity(), peer.network, steady::now()};
        }
    }
}

void Server::expire() {
    const auto now = steady::now();
    for (auto i = sessions.begin(); i != sessions.end();) {
        if (now - i->second.used >= std::chrono::seconds(web_session_seconds))
            i = sessions.erase(i);
        else
            ++i;
    }
    const auto lockout = std::chrono::seconds(web_lockout_seconds);
    for (auto i = prefix_failures.begin(); i != prefix_failures.end();) {
        if (now - i->second.last >= lockout)
            i = prefix_failures.erase(i);
        else
            ++i;
    }
    for (auto i = failed.begin(); i != failed.end();) {
        const std::string address = (i++)->first;
        if (!prefix_failures.count(address)) forgetFailed(address);
    }
    for (auto i = welcomed.begin(); i != welcomed.end();) {
        if (now - i->second >= lockout)
            i = welcomed.erase(i);
        else
            ++i;
    }
    if (all_failures.count && now - all_failures.last >= lockout) all_failures = failures();
    // A kind of warning that was left out is counted once its time is up.
    endWarnings();
    for (auto i = warnings.begin(); i != warnings.end();) {
        if (now - i->second.second >= std::chrono::seconds(web_warning_seconds)) {
            writeWarnings(i->first.first, i->first.second, i->second.first);
            i = warnings.erase(i);
        } else {
            ++i;
        }
    }
    for (auto i = handovers.begin(); i != handovers.end();) {
        if (now - i->second.made >= std::chrono::seconds(web_code_seconds))
            i = handovers.erase(i);
        else
            ++i;
    }
}

std::string Server::newSession(const Peer& peer) {
    const std::string key = randomHex(16);
    sessions[digestOf(key)] = session_t{peer.identity(), peer.network, steady::now()};
    return key;
}

std::string Server::handOver(const Peer& peer) {
    // A network that logs in is welcomed: its next password login goes
    // first in the line of checks.
    welcomed[peer.network] = steady::now();
    const std::string code = randomHex(16);
    handovers[digestOf(code)] = handover_t{newSession(peer), peer.identity(), steady::now()};
    return code;
}

void Server::exchange(const request_t& request, const Peer& peer, const answer_fn& done) {
    const int version = request.version();
    if (request.method() != http::verb::post)
        return done(plain(http::status::method_not_allowed, "Method not allowed", version));
    if (!sameOrigin(request)) return done(plain(http::status::forbidden, "Forbidden", version));
    if (!formBody(request)) return done(plain(http::status::unsupported_media_type, "Unsupported body", version));
    const fields_t form = parseFields(request.body());
    const std::string* code = field(form, "code");
    auto found = code && isSessionId(*code) ? handovers.find(digestOf(*code)) : handovers.end();
    if (found == handovers.end() ||
        steady::now() - found->second.made >= std::chrono::seconds(web_code_seconds)) {
        if (found != handovers.end()) handovers.erase(found);
        warn(peer, "refused web sessions", "web session hand-over refused from " + peer.address + ": unknown or used code");
        return done(plain(http::status::forbidden, "Forbidden", version));
    }
    // One use, and only by the address that logged in (on loopback, by
    // the same local user). A code shown from elsewhere is refused and
    // stays the login's: nobody else can spoil it.
    if (found->second.peer.empty() || found->second.peer != peer.identity()) {
        warn(peer, "refused web sessions", "web session hand-over refused from " + peer.address + ": " +
                       (peer.loopback ? "the login came from another address or local user"
                                      : "the login came from another address"));
        return done(plain(http::status::forbidden, "Forbidden", version));
    }
    const handover_t handed = std::move(found->second);
    handovers.erase(found);
    done(plain(http::status::ok, handed.key, version));
}

void Server::endSession(const std::string& key) { sessions.erase(digestOf(key)); }

bool Server::carriesKey(const request_t& request, const Peer& peer) const {
    const std::string given(request[key_header]);
    if (!isSessionId(given)) return false;
    const auto session = sessions.find(digestOf(given));
    return session != sessions.end() && steady::now() - session->second.used < std::chrono::seconds(web_session_seconds) &&
           !session->second.peer.empty() && session->second.peer == peer.identity();
}

Server::session_t* Server::loggedIn(const request_t& request, const Peer& peer, std::string& key) {
    const std::string given(request[key_header]);
    if (!isSessionId(given)) return nullptr;
    auto session = sessions.find(digestOf(given));
    if (session == sessions.end()) return nullptr;
    if (steady::now() - session->second.used >= std::chrono::seconds(web_session_seconds)) {
        sessions.erase(session);
        return nullptr;
    }
    if (session->second.peer.empty() || session->second.peer != peer.identity()) {
        warn(peer, "refused web sessions", "web session refused from " + peer.address + ": it was opened from another " +
                       (peer.loopback ? "address or local user" : "address"));
        return nullptr;
    }
    session->second.used = steady::now();
    key = given;
    return &session->second;
}

} // namespace webserver
