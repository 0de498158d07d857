#include "ui/web/server/web_request.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include "common/log.h"
#include "messages/messages.h"

namespace webserver {

namespace {

// Refused logins of a network before the delay of its logins starts to
// grow.
const int free_failures = 3;

struct credentials {
    const std::string* user;
    const std::string* password;
};

extern "C" int answerPam(int count, const struct pam_message** messages, struct pam_response** responses,
                         void* data) {
    if (count <= 0) return PAM_CONV_ERR;
    const credentials* given = static_cast<const credentials*>(data);
    pam_response* replies = static_cast<pam_response*>(std::calloc(count, sizeof(pam_response)));
    if (!replies) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const char* text = nullptr;
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF: text = given->password->c_str(); break;
        case PAM_PROMPT_ECHO_ON: text = given->user->c_str(); break;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO: break;
        default:
            for (int j = 0; j < i; ++j) std::free(replies[j].resp);
            std::free(replies);
            return PAM_CONV_ERR;
        }
        if (text) replies[i].resp = strdup(text);
    }
    *responses = replies;
    return PAM_SUCCESS;
}

// The server delays refusals itself.
extern "C" void noPamDelay(int, unsigned, void*) {}

} // namespace

// Whether PAM takes the password of the user; `why` gets PAM's reason
// when it does not. Runs on the login thread, never on the serving one.
bool pamAccepts(const std::string& user, const std::string& password, std::string& why) {
    credentials given{&user, &password};
    const pam_conv conversation{answerPam, &given};
    pam_handle_t* handle = nullptr;
    int status = pam_start(web_login_service, user.c_str(), &conversation, &handle);
    if (status != PAM_SUCCESS) {
        why = "PAM could not start";
        return false;
    }
    pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(noPamDelay));
    status = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (status == PAM_SUCCESS) status = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (status != PAM_SUCCESS) why = pam_strerror(handle, status);
    pam_end(handle, status);
    return status == PAM_SUCCESS;
}

std::string ownUserName() {
    const passwd* entry = getpwuid(geteuid());
    return entry ? entry->pw_name : std::string();
}

// ---------------------------------------------------------------- logins

// A wrong one-time secret, a wrong user name, or a form from another site,
// is refused without counting: it says nothing of root's password, and
// anybody can send it. Wrong passwords count for the network they came
// from (on loopback, for the local user the connection belongs to), which
// is locked out after web_peer_login_failures, and for everybody, which
// only slows the networks that fail themselves: nobody can lock the
// operator out from elsewhere, a network that never failed never waits,
// and the one-time secret works whatever the count.
void Server::refuse(const Peer& peer, const std::string& why, bool counted) {
    if (!counted) {
        warn(peer, "refused web logins", "web login refused from " + peer.address + ": " + why);
        return;
    }
    const auto now = steady::now();
    failures& mine = network_failures[peer.network];
    ++mine.count;
    mine.last = now;
    ++all_failures.count;
    all_failures.last = now;
    warn(peer, "refused web logins",
         "web login refused from " + peer.address + ": " + why + " (failure " + std::to_string(mine.count) +
             " of its network " + peer.network + ", " + std::to_string(all_failures.count) + " in all)");
    if (mine.count == web_peer_login_failures && lockable(peer))
        Log(1) << "WARNING: web logins from " << peer.network << " locked for " << web_lockout_seconds << " s after "
               << mine.count << " failures\n";
    if (all_failures.count == web_login_failures)
        Log(1) << "WARNING: web logins slowed from the first failure of each network after " << all_failures.count
               << " failures in all\n";
}

// A loopback connection whose user is not known could be anybody's on this
// machine: its failures slow its logins but lock nobody out.
bool Server::lockable(const Peer& peer) { return !(peer.loopback && peer.uid < 0); }

bool Server::locked(const Peer& peer) {
    expire();
    if (!lockable(peer)) return false;
    const auto mine = network_failures.find(peer.network);
    return mine != network_failures.end() && mine->second.count >= web_peer_login_failures;
}

steady::duration Server::growingDelay(const Peer& peer) {
    expire();
    const auto mine = network_failures.find(peer.network);
    const int count = mine == network_failures.end() ? 0 : mine->second.count;
    // A network that never failed is never slowed, whatever others do.
    if (count == 0) return steady::duration::zero();
    // Doubling from the refusal delay, up to 16 times it; after many
    // failures in all, from the network's first failure.
    const int free = all_failures.count >= web_login_failures ? 1 : free_failures;
    if (count < free) return steady::duration::zero();
    return std::chrono::milliseconds(static_cast<long long>(web_refusal_milliseconds) << std::min(count - free, 4));
}

void Server::login(const request_t& request, Slot& slot, const answer_fn& done) {
    const Peer& peer = slot.peer;
    const int version = request.version();
    if (!sameOrigin(request)) {
        refuse(peer, "the form came from another site", false);
        done(plain(http::status::forbidden, "Forbidden", version));
        return;
    }
    if (!formBody(request)) {
        done(plain(http::status::unsupported_media_type, "Unsupported body", version));
        return;
    }
    fields_t form = parseFields(request.body());
    const std::string* user = field(form, "login");
    const std::string* password = field(form, "password");
    const std::string login = user ? *user : std::string();
    auto forget = [&form] {
        for (auto& f : form) OPENSSL_cleanse(&f.second[0], f.second.size());
    };
    if (!tls && !peer.loopback) {
        // Without TLS the password would cross the network in clear.
        refuse(peer, "a password over plain HTTP is taken from this machine only", false);
        forget();
        done(loginPage(version, http::status::forbidden, "", "", peer));
        return;
    }
    if (locked(peer)) {
        refuse(peer, "locked after repeated failures", false);
        forget();
        done(refusal(version, login, peer));
        return;
    }
    const std::string own = ownUserName();
    if (!user || own.empty() || *user != own) {
        refuse(peer, "not the installer's user", false);
        forget();
        done(refusal(version, login, peer));
        return;
    }
    if (!password) {
        refuse(peer, "no password", true);
        forget();
        done(refusal(version, login, peer));
        return;
    }
    const uint64_t id = ++last_id;
    attempt_t& attempt = attempts[id];
    attempt.user = *user;
    attempt.password = *password;
    attempt.peer = peer;
    attempt.version = version;
    attempt.done = done;
    attempt.turn.reset(new Turn(peer, id));
    forget();
    // Its delay and its wait for the check hold the connection, not a
    // place.
    unplace(slot);
    // It is checked after the delay its network's failures, and
    // everybody's, ask for.
    const steady::duration wait = growingDelay(peer);
    if (wait > steady::duration::zero())
        Log(2) << "web login from " << peer.address << " held "
               << std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() << " ms after failures of "
               << peer.network << "\n";
    auto delay = std::make_shared<asio::steady_timer>(io);
    delay->expires_after(wait);
    delay->async_wait([this, id, delay](beast::error_code ec) {
        auto found = attempts.find(id);
        if (ec || found == attempts.end()) return;
        checks.enter(*found->second.turn);
        checks.wait(*found->second.turn);
        checkNext();
    });
}

// The next login in line goes to the login thread: the part of the
// addresses, level by level, that had a check least recently (one that
// never had one first), then the login that waited longest; so a crowd's
// checks never stand ahead of another network's first.
void Server::checkNext() {
    Slot* next;
    while (!checking && (next = checks.next())) {
        const uint64_t id = static_cast<Turn*>(next)->id;
        auto found = attempts.find(id);
        if (found == attempts.end()) {
            checks.leave(*next);
            continue;
        }
        checks.unwait(*next);
        if (locked(found->second.peer)) {
            attempt_t attempt = std::move(found->second);
            attempts.erase(found);
            checks.leave(*attempt.turn);
            OPENSSL_cleanse(&attempt.password[0], attempt.password.size());
            refuse(attempt.peer, "locked after repeated failures", false);
            attempt.done(refusal(attempt.version, attempt.user, attempt.peer));
            continue;
        }
        checking = true;
        checks.place(*found->second.turn);
        std::shared_ptr<Mailbox> box = mailbox;
        Server* server = this;
        login_thread.add([box, server, id, user = found->second.user, password = found->second.password]() mutable {
            std::string why;
            const bool accepted = pamAccepts(user, password, why);
            OPENSSL_cleanse(&password[0], password.size());
            box->deliver([server, id, accepted, why] { server->loginChecked(id, accepted, why); });
        });
        OPENSSL_cleanse(&found->second.password[0], found->second.password.size());
    }
}

void Server::loginChecked(uint64_t id, bool accepted, const std::string& why) {
    checking = false;
    auto found = attempts.find(id);
    if (found != attempts.end()) {
        attempt_t attempt = std::move(found->second);
        attempts.erase(found);
        checks.leave(*attempt.turn);
        if (accepted) {
            network_failures.erase(attempt.peer.network);
            Log(2) << "web login of " << attempt.user << " from " << attempt.peer.address << "\n";
            attempt.done(redirect("/#code=" + handOver(attempt.peer), attempt.version));
        } else {
            refuse(attempt.peer, "wrong password (" + why + ")", true);
            attempt.done(refusal(attempt.version, attempt.user, attempt.peer));
        }
    }
    checkNext();
}

} // namespace webserver
