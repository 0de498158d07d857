#include "ui/web/server/web_request.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common/log.h"
#include "system/certificate.h"

namespace webserver {

namespace {

// The session's cookie: over HTTPS with the prefix that makes browsers
// keep it to this origin and its path (they refuse the prefix over plain
// HTTP).
const char* const tls_cookie_name = "__Host-sessionID";
const char* const plain_cookie_name = "sessionID";
// The header the pages send their session's token in.
const char* const token_header = "X-Session-Token";

} // namespace

Server::Server(asio::io_context& io, bool tls, int port)
    : io(io), tls(tls), port(port), cookie_name(tls ? tls_cookie_name : plain_cookie_name), hosts(web_host_names()),
      login_delay(io) {
    mailbox->io = &io;
    if (const char* s = std::getenv("WEB_SECRET")) secret = s;
    // A session kept over the installer's restart: "<id>/<token>/<peer>".
    if (const char* s = std::getenv("VC_WEB_UI_SESSION_ID")) {
        const std::string kept = s;
        const size_t first = kept.find('/');
        const size_t second = first == std::string::npos ? first : kept.find('/', first + 1);
        if (second != std::string::npos) {
            const std::string id = kept.substr(0, first);
            const std::string token = kept.substr(first + 1, second - first - 1);
            const std::string peer = kept.substr(second + 1);
            beast::error_code ec;
            asio::ip::make_address(peer, ec);
            if (isSessionId(id) && isSessionId(token) && !ec) sessions[id] = session_t{token, peer, steady::now()};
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
    for (auto i = peer_failures.begin(); i != peer_failures.end();) {
        if (now - i->second.last >= lockout)
            i = peer_failures.erase(i);
        else
            ++i;
    }
    if (all_failures.count && now - all_failures.last >= lockout) all_failures = failures();
}

std::string Server::newSession(const Peer& peer) {
    std::string id = randomHex(16);
    sessions[id] = session_t{randomHex(16), peer.address, steady::now()};
    return id;
}

Server::session_t* Server::loggedIn(const request_t& request, const Peer& peer, std::string& found) {
    const auto cookies = request.equal_range(http::field::cookie);
    for (auto header = cookies.first; header != cookies.second; ++header) {
        const std::string text(header->value());
        std::istringstream in(text);
        std::string part;
        while (std::getline(in, part, ';')) {
            const size_t start = part.find_first_not_of(' ');
            if (start == std::string::npos) continue;
            part = part.substr(start);
            const size_t eq = part.find('=');
            if (eq == std::string::npos || part.compare(0, eq, cookie_name) != 0 || eq != std::strlen(cookie_name))
                continue;
            const std::string id = part.substr(eq + 1);
            if (!isSessionId(id)) continue;
            auto session = sessions.find(id);
            if (session == sessions.end()) continue;
            if (steady::now() - session->second.used >= std::chrono::seconds(web_session_seconds)) {
                sessions.erase(session);
                continue;
            }
            if (session->second.peer != peer.address) {
                Log(1) << "WARNING: web session refused from " << peer.address
                       << ": it was opened from another address\n";
                continue;
            }
            session->second.used = steady::now();
            found = id;
            return &session->second;
        }
    }
    return nullptr;
}

bool Server::sameToken(const request_t& request, const session_t& session) const {
    return sameText(std::string(request[token_header]), session.token);
}

std::string Server::cookie(const std::string& value, bool gone) const {
    return std::string(cookie_name) + "=" + value + "; Path=/; HttpOnly; SameSite=Strict" +
           (gone ? "; Max-Age=0" : "") + (tls ? "; Secure" : "");
}

} // namespace webserver
