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

// Refused logins of a prefix before the delay of its logins starts to
// grow.
const int free_failures = 3;
// The failures past which logins wait in one line of checks.
const int most_line_failures = 16;
// The longest user name and password a login may wait with: a login in
// the line holds its fields alone, a few hundred bytes.
const size_t longest_user = 256;
const size_t longest_password = 512;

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

// A wrong one-time secret, a wrong user name, a form without a password, or
// a form from another site, is refused without counting: it says nothing of
// root's password, and anybody can send it. Wrong passwords count for every
// prefix of the address they came from (on loopback, for the local user the
// connection belongs to): the prefix that failed most slows the logins under
// it, so a network guessing from many of its sub-networks is slowed as one;
// only the network itself (/64, /24, the local user) is locked out after
// web_peer_login_failures, so strangers of a wider prefix never lock the
// operator's network out. They count for everybody too, which only slows the
// prefixes that fail themselves: a login none of whose prefixes failed never
// waits, and the one-time secret works whatever the count.
std::vector<std::string> Server::failureLevels(const Peer& peer) {
    if (peer.loopback) return {peer.network};
    return prefixesOf(peer);
}

void Server::refuse(const Peer& peer, const std::string& why, bool counted) {
    if (!counted) {
        warn(peer, "refused web logins", "web login refused from " + peer.address + ": " + why);
        return;
    }
    const auto now = steady::now();
    if (!peer.loopback) recordFailure(peer);
    for (const std::string& level : failureLevels(peer)) {
        failures& counts = prefix_failures[level];
        ++counts.count;
        counts.last = now;
    }
    const failures& mine = prefix_failures[peer.network];
    // A typo or two keep the network's welcome: its next login still goes
    // first. A network that fails as often as a prefix may without being
    // slowed waits in line as any other.
    if (mine.count >= free_failures) welcomed.erase(peer.network);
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

// The table of failures holds web_remembered_prefixes addresses at most (on
// this machine the few local users need no bound): past that, the address
// of the part holding the most at the first level where it and the
// newcomer part is forgotten, its failures taken off its prefixes', so a
// crowd of addresses only ever pushes out its own.
void Server::recordFailure(const Peer& peer) {
    if (failed.count(peer.address)) return;
    while (failed.size() >= web_remembered_prefixes) {
        Slot* gone = failing.givesWay(peer, 0, Crowd::record);
        if (!gone) break;
        failing.closing(*gone);
        const Peer whose = gone->peer;
        const auto own = prefix_failures.find(whose.address);
        const int count = own == prefix_failures.end() ? 0 : own->second.count;
        for (const std::string& level : failureLevels(whose)) {
            const auto counts = prefix_failures.find(level);
            if (counts == prefix_failures.end()) continue;
            counts->second.count -= count;
            if (counts->second.count <= 0) prefix_failures.erase(counts);
        }
        forgetFailed(whose.address);
    }
    std::unique_ptr<Turn>& record = failed[peer.address];
    record.reset(new Turn(peer, 0));
    failing.enter(*record);
}

void Server::forgetFailed(const std::string& address) {
    const auto record = failed.find(address);
    if (record == failed.end()) return;
    failing.leave(*record->second);
    failed.erase(record);
}

// A loopback connection whose user is not known could be anybody's on this
// machine: its failures slow its logins but lock nobody out.
bool Server::lockable(const Peer& peer) { return !(peer.loopback && peer.uid < 0); }

bool Server::locked(const Peer& peer) {
    expire();
    if (!lockable(peer)) return false;
    const auto mine = prefix_failures.find(peer.network);
    return mine != prefix_failures.end() && mine->second.count >= web_peer_login_failures;
}

bool Server::welcome(const Peer& peer) {
    expire();
    return welcomed.count(peer.network) > 0;
}

int Server::mostFailures(const Peer& peer, std::string* prefix) {
    expire();
    int most = 0;
    for (const std::string& level : failureLevels(peer)) {
        const auto counts = prefix_failures.find(level);
        if (counts != prefix_failures.end() && counts->second.count > most) {
            most = counts->second.count;
            if (prefix) *prefix = level;
        }
    }
    return most;
}

steady::duration Server::growingDelay(const Peer& peer) {
    const int count = mostFailures(peer);
    // A login none of whose prefixes failed is never slowed, whatever
    // others do.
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
        // Says nothing of the password: anybody can send it.
        refuse(peer, "no password", false);
        forget();
        done(refusal(version, login, peer));
        return;
    }
    if (user->size() > longest_user || password->size() > longest_password) {
        refuse(peer, "a field longer than a login's", false);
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
    attempt.slot = &slot;
    // A network that logged in lately, and a login with a session's key,
    // never give way to a stranger's part.
    attempt.kept = welcome(peer) || slot.trusted;
    slot.login = id;
    forget();
    // Its delay and its wait for the check hold the connection, not a
    // place.
    unplace(slot);
    // It is checked after the delay its prefixes' failures, and
    // everybody's, ask for; a login with a session's key, or of a network
    // that logged in lately (it failed fewer than the free failures
    // since), waits for no neighbour's.
    const steady::duration wait = attempt.kept ? steady::duration::zero() : growingDelay(peer);
    if (wait == steady::duration::zero()) return joinLine(id);
    // A login waiting out its delay holds no place in the line of checks,
    // but one among those delayed, which are bounded as the line is: a
    // prefix's guesses stay as slow as its share of them.
    if (!enters(delayed_logins, id, web_login_line, "logins wait out their delay")) return;
    std::string slowed;
    const int most = mostFailures(peer, &slowed);
    Log(2) << "web login from " << peer.address << " held "
           << std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() << " ms after " << most
           << " failures of " << slowed << "\n";
    attempt.delay = std::make_shared<asio::steady_timer>(io);
    attempt.delay->expires_after(wait);
    attempt.delay->async_wait([this, id](beast::error_code ec) {
        if (!ec) joinLine(id);
    });
}

void Server::joinLine(uint64_t id) {
    if (!enters(waiting_logins, id, web_login_line, "logins wait for the password check")) return;
    attempt_t& attempt = attempts.at(id);
    attempt.turn.reset(new Turn(attempt.peer, id));
    // The logins of a network welcomed lately go first, then those of the
    // fewest failures: the operator's second login waits for no round of a
    // crowd's parts.
    attempt.line = &lines[welcome(attempt.peer) ? -1 : std::min(mostFailures(attempt.peer), most_line_failures)];
    attempt.line->enter(*attempt.turn);
    attempt.line->wait(*attempt.turn);
    Log(3) << "web login from " << attempt.peer.address << " waits for its check\n";
    checkNext();
}

bool Server::enters(Crowd& room, uint64_t id, size_t bound, const std::string& what) {
    auto found = attempts.find(id);
    if (found == attempts.end()) return false;
    const Peer peer = found->second.peer;
    const std::vector<std::string> names = prefixesOf(peer);
    // A prefix holding its share, and the whole room when it is full, make
    // room as the one rule says: a login of the part holding the most at
    // the first level where it and the newcomer part gives way, so a
    // neighbour or a crowd only ever fills its own part. Failures weigh on
    // the parts that made them: there, a part whose wrong passwords are
    // counted gives way first to a newcomer whose part has none, so a
    // crowd failing from one sub-part each never holds a share against
    // it. A part that has not failed yet is worth no more than the
    // newcomer's.
    const Crowd::Failed failed = [this](const std::string& prefix) { return prefix_failures.count(prefix) > 0; };
    for (size_t level = 0; level <= names.size(); ++level) {
        const bool all = level == names.size();
        const size_t holds = all ? room.open() : room.countsOf(peer)[level];
        if (holds < (all ? bound : web_prefix_logins)) continue;
        const std::string full =
            std::to_string(holds) + " " + what + (all ? std::string() : " under its prefix " + names[level]);
        Slot* victim = room.givesWay(peer, all ? 0 : level + 1,
                                     found->second.kept ? Crowd::vouched : Crowd::unvouched, failed);
        if (!victim) {
            refuse(peer, full, false);
            const answer_fn holder = dropLogin(id, nullptr, true);
            return false;
        }
        room.closing(*victim);
        const answer_fn holder = dropLogin(static_cast<Turn*>(victim)->id, (full + ": it gives way").c_str(), true);
    }
    attempt_t& attempt = found->second;
    leaveRoom(attempt);
    attempt.held.reset(new Turn(peer, id));
    attempt.room = &room;
    room.enter(*attempt.held);
    if (attempt.kept) room.keep(*attempt.held);
    return true;
}

answer_fn Server::dropLogin(uint64_t id, const char* why, bool busy) {
    auto found = attempts.find(id);
    if (found == attempts.end()) return nullptr;
    attempt_t attempt = std::move(found->second);
    attempts.erase(found);
    leaveLine(attempt);
    if (attempt.delay) attempt.delay->cancel();
    OPENSSL_cleanse(&attempt.password[0], attempt.password.size());
    if (attempt.slot) attempt.slot->login = 0;
    if (why) refuse(attempt.peer, why, false);
    if ((why || busy) && attempt.slot)
        attempt.done(busy ? refusal(attempt.version, attempt.user, attempt.peer, "web_login_busy")
                          : refusal(attempt.version, attempt.user, attempt.peer));
    return std::move(attempt.done);
}

void Server::leaveLine(attempt_t& attempt) {
    if (attempt.line) attempt.line->leave(*attempt.turn);
    attempt.line = nullptr;
    leaveRoom(attempt);
}

void Server::leaveRoom(attempt_t& attempt) {
    if (attempt.room) attempt.room->leave(*attempt.held);
    attempt.room = nullptr;
}

answer_fn Server::takeLogin(Slot& slot) {
    if (!slot.login) return nullptr;
    const uint64_t id = slot.login;
    slot.login = 0;
    auto found = attempts.find(id);
    if (found == attempts.end()) return nullptr;
    // Its check, when it runs, still counts a wrong password.
    found->second.slot = nullptr;
    return dropLogin(id, "its peer went before its check", false);
}

// The next login in line goes to the login thread: of the line of the
// fewest failures, the part of the addresses, level by level, that had a
// check least recently (one that never had one first), then the login that
// waited longest; so a crowd's checks never stand ahead of another
// network's first, nor a crowd that keeps failing ahead of one that failed
// less.
void Server::checkNext() {
    for (;;) {
        if (checking) return;
        Slot* next = nullptr;
        for (auto line = lines.begin(); line != lines.end() && !next; ++line) next = line->second.next();
        if (!next) return;
        const uint64_t id = static_cast<Turn*>(next)->id;
        auto found = attempts.find(id);
        // A login leaves its line as it goes: every turn has its login.
        if (found == attempts.end()) return;
        attempt_t& attempt = found->second;
        attempt.line->unwait(*next);
        if (locked(attempt.peer)) {
            const answer_fn holder = dropLogin(id, "locked after repeated failures", false);
            continue;
        }
        checking = true;
        checked = attempt.peer;
        // The login checked now never gives way to another.
        attempt.line->place(*attempt.turn);
        attempt.line->keep(*attempt.turn);
        attempt.room->keep(*attempt.held);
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
        leaveLine(attempt);
        if (attempt.slot) attempt.slot->login = 0;
        if (accepted) {
            prefix_failures.erase(attempt.peer.network);
            prefix_failures.erase(attempt.peer.address);
            forgetFailed(attempt.peer.address);
            Log(2) << "web login of " << attempt.user << " from " << attempt.peer.address << "\n";
            if (attempt.slot) crowd.served(*attempt.slot);
            attempt.done(redirect("/#code=" + handOver(attempt.peer), attempt.version));
        } else {
            refuse(attempt.peer, "wrong password (" + why + ")", true);
            attempt.done(refusal(attempt.version, attempt.user, attempt.peer));
        }
    } else if (!accepted) {
        // Its peer went while it was checked: the wrong password counts
        // all the same.
        refuse(checked, "wrong password (" + why + "); its peer went", true);
    }
    checkNext();
}

} // namespace webserver
