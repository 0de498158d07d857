#ifndef QV_UI_WEB_SERVER_WEB_REQUEST_H
#define QV_UI_WEB_SERVER_WEB_REQUEST_H

// The request handling of the web server child, one concern a file:
//   fields.cpp       the fields of queries and forms, and other texts;
//   tls_setup.cpp    the TLS context;
//   admission.cpp    which connections are served, wait or go;
//   login.cpp        the password login through PAM and its lock-out;
//   sessions.cpp     the browsers' sessions;
//   routing.cpp      what each address does, and the installer's commands;
//   pages.cpp        the pages and the answers made of them;
//   web_server.cpp   the connections and the serving loop.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "ui/web/server/web_server.h"
#include "ui/web/session/web_ui_transport.h"

namespace webserver {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
typedef std::chrono::steady_clock steady;

typedef http::request<http::string_body> request_t;
typedef http::response<http::string_body> response_t;
typedef std::vector<std::pair<std::string, std::string>> fields_t;

// ---------------------------------------------------------------- TLS

// The server's TLS context of the certificate file (key and certificate in
// one PEM file). Throws `error` when it cannot be used.
std::unique_ptr<ssl::context> makeTlsContext(const std::string& certificate);

// ---------------------------------------------------------------- fields

std::string urlDecode(const std::string& text);
// The name=value pairs of a query or a form body, in order.
fields_t parseFields(const std::string& text);
const std::string* field(const fields_t& fields, const std::string& name);
std::string lowerCase(std::string text);
bool sameText(const std::string& given, const std::string& expected);
bool sameSecret(const std::string& given, const std::string& secret);
bool isName(const std::string& text);
std::string randomHex(size_t bytes);
// Whether the text has the form of this server's session ids.
bool isSessionId(const std::string& text);
// Whether the body is of the one type the pages send.
bool formBody(const request_t& request);
// The request document of a command from the page's fields.
// `page`, when given, is the page's ticket (see wait_board::ask_cancel).
std::string requestDocument(const std::string& name, const fields_t& fields, const std::string& session,
                            const std::string& page = std::string());

// ---------------------------------------------------------------- pages

// The pages, by path.
extern const std::map<std::string, const char*> pages;
// The script and the style sheet, served as they are to anybody (the login
// page uses them too): path, content, content type.
struct static_asset {
    const char* data;
    const char* type;
};
extern const std::map<std::string, static_asset> static_assets;
// The policy of a page.
std::string pagePolicy();
// The running system as the pages name it.
std::string systemDescription();

// ---------------------------------------------------------------- PAM

// Whether PAM takes the password of the user; `why` gets PAM's reason
// when it does not. Runs on the login thread, never on the serving one.
bool pamAccepts(const std::string& user, const std::string& password, std::string& why);
std::string ownUserName();

// ---------------------------------------------------------------- threads

// Hands what a work thread found back to the serving thread, and only
// while it still serves.
struct Mailbox {
    std::mutex mutex;
    asio::io_context* io = nullptr;

    void deliver(std::function<void()> done) {
        std::lock_guard<std::mutex> lock(mutex);
        if (io) asio::post(*io, std::move(done));
    }
    void close() {
        std::lock_guard<std::mutex> lock(mutex);
        io = nullptr;
    }
};

// A thread for work that blocks (PAM, the installer's link): its tasks run
// one after another. A task holds only what it owns and the mailbox, so a
// task still stuck on its peer when the server ends finishes alone.
class Worker {
public:
    Worker() : state(std::make_shared<State>()) {
        std::shared_ptr<State> s = state;
        thread = std::thread([s] { run(*s); });
    }
    ~Worker() {
        bool idle;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->stop = true;
            state->tasks.clear();
            idle = !state->busy;
        }
        state->wake.notify_all();
        if (idle)
            thread.join();
        else
            thread.detach();
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void add(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->tasks.push_back(std::move(task));
        }
        state->wake.notify_one();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> tasks;
        bool stop = false;
        bool busy = false;
    };

    static void run(State& s) {
        std::unique_lock<std::mutex> lock(s.mutex);
        for (;;) {
            s.wake.wait(lock, [&s] { return s.stop || !s.tasks.empty(); });
            if (s.stop) return;
            std::function<void()> task = std::move(s.tasks.front());
            s.tasks.pop_front();
            s.busy = true;
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            s.busy = false;
        }
    }

    std::shared_ptr<State> state;
    std::thread thread;
};

// ---------------------------------------------------------------- requests

// The other end of a connection: its address as text (an IPv4 address
// mapped into IPv6 written as IPv4), its network (the /24 of an IPv4
// address, the /64 of an IPv6 one; on this machine the local user who owns
// the peer's socket, "loopback uid N", or "loopback" when that is not
// known), whether it is this machine (loopback, or the address the
// connection came to), and the local user (-1 when not known or not this
// machine).
struct Peer {
    std::string address;
    std::string network;
    bool loopback = false;
    long uid = -1;

    // Whom a login's code and a session's key are bound to: the address,
    // and on loopback the local user too ("127.0.0.1 uid 0"); empty for a
    // loopback peer whose user is not known, to whom nothing is bound.
    std::string identity() const;
};

// The peer of an accepted connection; on loopback its local user is asked
// of the kernel for that one socket (system/socket_owner.h), and only an
// established socket's owner counts.
Peer peerOf(tcp::socket& socket);
// The peer at the address (IPv4 mapped into IPv6 taken as IPv4), on this
// machine (loopback, or `local`) the local user `uid` (-1: not known).
Peer peerAt(const asio::ip::address& address, long uid, bool local = false);
// The network the address belongs to: "loopback" for every loopback
// address, else as Peer names it.
std::string networkOf(const asio::ip::address& address);
// The prefixes of the peer's address, the widest first: IPv6 /16, /32,
// /48, /56, /64 and the address; IPv4 /8, /16, /24 and the address; on
// this machine the local user and the address.
std::vector<std::string> prefixesOf(const Peer& peer);

// One answer, sent at once or after the refusal delay; `close` ends the
// connection after it.
struct reply {
    response_t response;
    bool delayed = false;
    bool close = false;
};
typedef std::function<void(reply)> answer_fn;

struct Prefix;

// One accepted connection as the server counts it.
class Slot {
public:
    // accepted: not started yet; handshake: in its TLS handshake, or
    // waiting for the first byte of it; waiting: for the first byte of a
    // request (also between requests); reading: a request comes; busy: its
    // answer is being made or sent, or its request waits for a place;
    // closing: dropped, going.
    enum state_t { accepted, handshake, waiting, reading, busy, closing };

    explicit Slot(const Peer& peer) : peer(peer), since(steady::now()) {}
    virtual ~Slot() {}
    // Starts serving the connection.
    virtual void begin() = 0;
    // Closes the connection now.
    virtual void drop() = 0;
    // Whether bytes of its peer are there, not read yet.
    virtual bool spoke() { return false; }

    const Peer peer;
    const steady::time_point since;
    state_t state = accepted;
    // Requests answered on it.
    int answered = 0;
    // Whether its request holds one of the places of the requests without
    // a session (its network's share of them).
    bool placed = false;
    // Whether its request waits for a place: the request, what answers it,
    // and since when.
    bool queued = false;
    request_t waiting_request;
    answer_fn waiting_done;
    steady::time_point waiting_since;
    // Whether its last request carried a valid session key: it is never
    // closed for others.
    bool trusted = false;
    // Whether it carried a key or logged in, or came from a network that
    // did so lately: near the budget the connections nobody vouches for go
    // first. A page, the script or the style sheet, served to anybody,
    // vouches for nobody.
    bool proven = false;
    // Whether it is at work on a request: from the request's first byte
    // until its answer is sent (the request read, a login's delay and its
    // wait for the check, a wait for a place, a refusal's delay). Near the
    // budget such a connection goes only where one without a key must.
    bool working = false;
    // The login of its request in the line of password checks (0: none).
    uint64_t login = 0;
    // Whether its peer has sent nothing yet, not even the first byte of a
    // TLS handshake, and whether it is still in its handshake (silent, or
    // its TLS handshake not done; on the plain port, until its first byte).
    bool silent = true;
    bool shaking = true;
    // Where the crowd counts it (null while it is not counted).
    Prefix* prefix = nullptr;
    // Its place in the server's list of connections.
    std::list<Slot*>::iterator listed;
};

// The connections counted by the prefixes of their peers' addresses, at
// every level: IPv6 /16, /32 (where a provider's allocations gather), /48
// (a site), /56, /64 (the network), the address; IPv4 /8, /16, /24 (the
// network), the address; on this machine the local user (the network), the
// address. A prefix knows how many places, connections
// without a session's key and silent connections it holds, and which of
// its parts go first, so no choice walks the connections:
//   - a free place goes to the part holding the fewest places, among
//     equals the one that had a place least recently (one that never had
//     one first), then the one whose request has waited longest, level by
//     level down to an address, whose longest-waiting request has it; a
//     network holding web_peer_connections places gets no more;
//   - past the network's handshakes, the oldest silent one of its address
//     holding the most silent ones goes (a connection whose first byte is
//     there is not silent), else the oldest in its handshake of the
//     address holding the most such;
//   - near the budget of connections, the oldest connection that is not
//     proven (it carried no key and did not log in, and its network did
//     neither lately) and is at work on no request goes, of the part
//     holding the most such at the first level where it and the newcomer
//     part (the newcomer's own part when it holds as many); when none
//     gives way, the oldest without a key by the same rule; when none
//     gives way still, the oldest still in its handshake that nobody
//     vouches for, of the widest part holding the most such, when that
//     part would still hold more than the newcomer's widest part (a page
//     load's first few not spared there: the budget keeps a way in for a
//     newcomer of a widest prefix holding none). The line of password
//     checks is bounded by the same rule (givesWay), where a part that
//     failed a password gives way first to a newcomer whose part did not.
// At the first level where the two part, the part holding the most gives
// way only when it would still hold more than the newcomer's own (a
// newcomer vouched for outranks every entry nobody vouches for): among
// parts each holding one, no newcomer closes an older entry for being new,
// and for a newcomer nobody vouches for the first web_page_connections of
// a part (a page load's) count toward no most. Among parts holding as
// many, the one that had the most connections closed for others lately
// goes first (a single closing weighs nothing), then the one holding the
// oldest connection of that kind: no choice goes by an address's text. A prefix that had a
// place, or a connection closed, is remembered for a while after its last
// connection went: a crowd that comes back is not new. Prefixes that were
// served lately are remembered apart from the others, so a crowd rotating
// through more prefixes than the records hold never pushes out the record
// that vouches for the operator's network; and past their bound the
// records give way by the same rule, the narrowest first, so a crowd
// pushes out its own.
class Crowd {
public:
    // A newcomer for a bounded place: one nobody vouches for, one vouched
    // for (a login of a network that logged in lately, a connection of
    // such a network), which outranks every entry nobody vouches for, or
    // a record, which finds room whatever the parts hold.
    enum Claim { unvouched, vouched, record };

    Crowd();
    ~Crowd();
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    // A connection counted (silent and without a key), and no longer
    // counted at all (it goes: what it held and its waiting request too).
    void enter(Slot& slot);
    void leave(Slot& slot);
    // Its peer sent its first byte; its handshake is done.
    void heard(Slot& slot);
    void shook(Slot& slot);
    // Its request carried a session's key, or did not; a key proves it,
    // and its network for a while.
    void trust(Slot& slot, bool trusted);
    // It never gives way, as one with a key, but vouches for nobody else.
    void keep(Slot& slot);
    // It logged in (or carried a key): it, and its prefixes for a while,
    // are proven.
    void served(Slot& slot);
    // It is at work on a request, or no longer is.
    void work(Slot& slot, bool working);
    // Whether the peer's network logged in or carried a key lately: its
    // new connections are vouched for.
    bool vouches(const Peer& peer) const;
    // Its request waits for a place (false when it is not counted), or no
    // longer does.
    bool wait(Slot& slot);
    void unwait(Slot& slot);
    // It is closed for another: its prefixes count it among the connections
    // they had closed lately, which go first among equals next time.
    void closing(Slot& slot);
    // Its request takes a place, or gives it back.
    void place(Slot& slot);
    void unplace(Slot& slot);

    // The waiting request whose turn it is to take a free place; null when
    // none may.
    Slot* next() const;
    // The request that has waited longest; null when none waits.
    Slot* longestWaiting() const;
    // The silent connections of the peer's network, and the one that goes
    // for a newcomer of the network (null when there is none).
    size_t silentOf(const Peer& peer) const;
    Slot* silentToClose(const Peer& peer) const;
    // The connections of the peer's network in their handshake (silent
    // ones too), and the one of them that goes (null when there is none).
    size_t handshakesOf(const Peer& peer) const;
    Slot* handshakeToClose(const Peer& peer) const;
    // The entry nobody vouches for that gives way for a newcomer of the
    // peer, of the claim given, within the newcomer's prefix of the level
    // given (0: everybody, 1: within its widest prefix, ...): at each level
    // the part holding the most such, or the newcomer's own part when it
    // holds as many, down to an address, whose oldest goes; null when there
    // is none, or when the part holding the most would not still hold more
    // than the newcomer's own.
    //
    // Where `failed` is given (it tells whether a prefix's wrong passwords
    // are counted), failures weigh on the parts that made them: at the
    // first level where the newcomer's part has failed no password, the
    // part that failed holding the most gives way first, whatever it holds.
    typedef std::function<bool(const std::string& prefix)> Failed;
    Slot* givesWay(const Peer& newcomer, size_t level, Claim claim = unvouched,
                   const Failed& failed = Failed()) const;
    // The connection that goes near the budget for a newcomer of the peer:
    // one nobody vouches for and at work on no request, as givesWay
    // chooses (its network vouching for the newcomer, or else sparing a
    // page load's first connections of every part), else one without a
    // key by the same rule; when none gives way so, the oldest of those
    // still in their handshake that nobody vouches for, of the widest part
    // holding the most such, when it would still hold more than the
    // newcomer's widest part does (its first few not spared); null when
    // none gives way.
    Slot* keylessToClose(const Peer& newcomer) const;
    // The connections counted under each prefix of the peer's address, the
    // widest first, as prefixesOf names them (0 for a prefix not known).
    std::vector<size_t> countsOf(const Peer& peer) const;
    // The connections counted, and the places taken.
    size_t open() const;
    size_t taken() const;
    // Forgets the prefixes without connections that went before the time
    // given.
    void forget(steady::time_point before);
    // The prefixes remembered without connections.
    size_t remembered() const { return idle.size() + known.size(); }

private:
    Prefix* network(const Peer& peer) const;
    // The prefix of the first `level` names (the root for 0); null when
    // it is not known.
    const Prefix* within(const std::vector<std::string>& names, size_t level) const;
    template <class Change>
    void change(Slot& slot, Change what);
    void drop(Prefix* prefix);
    void unlist(Prefix* prefix);
    // A prefix no longer kept as a record; a record of a kind (0: of a
    // prefix never served, 1: of a served one) added or taken away under
    // the prefix and those above it; and records of a kind past their
    // bound pushed out as the one rule says, for the newcomer's.
    void unidle(Prefix* prefix);
    void note(Prefix* prefix, int kind, bool added);
    void prune(int kind, const Peer& newcomer);
    void prove(Slot& slot);
    void key(Slot& slot, bool trusted);
    // Whether the connection is among those that give way first near the
    // budget: nobody vouches for it and it is at work on no request; and
    // its counts moved where they now belong once that changed (`was`).
    static bool exposed(const Slot& slot) { return !slot.proven && !slot.working; }
    void refile(Slot& slot, bool was);
    // Whether nobody vouches for the connection and it is still in its
    // handshake (silent, or its first byte there and no more): it holds a
    // place without a request.
    static bool bare(const Slot& slot) { return !slot.proven && slot.shaking; }
    // Counts the connection in a kind of the prefixes on its way (`in`),
    // or no longer.
    void tally(Slot& slot, size_t Prefix::*count, std::set<std::pair<steady::time_point, Slot*>> Prefix::*slots,
               bool in);

    std::unique_ptr<Prefix> root;
    // The prefixes without connections kept, by when they went idle: those
    // served lately, and the others.
    std::set<std::pair<steady::time_point, Prefix*>> known;
    std::set<std::pair<steady::time_point, Prefix*>> idle;
    std::set<std::pair<steady::time_point, Slot*>> waiting;
    size_t counted = 0;
    size_t places = 0;
    // Prefixes made so far.
    uint64_t made = 0;
};

// A request's turn in a line of its own (the password checks): counted by
// its peer's prefixes as a connection is, it serves nothing itself. One
// whose check runs is trusted: it is never the one that makes room.
class Turn : public Slot {
public:
    Turn(const Peer& peer, uint64_t id) : Slot(peer), id(id) {
        silent = false;
        shaking = false;
    }
    void begin() override {}
    void drop() override {}
    const uint64_t id;
};

// Failed logins of one network or of everybody.
struct failures {
    int count = 0;
    steady::time_point last;
};

class Server {
public:
    Server(asio::io_context& io, bool tls, int port);
    ~Server();

    // A new connection: started, when its network's handshakes and the
    // descriptors leave room for it, or when an older connection without a
    // session's key can make room.
    void admit(const std::shared_ptr<Slot>& slot);
    void enter(Slot* slot) { slot->listed = slots.insert(slots.end(), slot); }
    // The connection's peer has sent its first byte: it is no longer
    // silent; its handshake is done.
    void heard(Slot& slot) { crowd.heard(slot); }
    void shook(Slot& slot) { crowd.shook(slot); }
    // The connection's request is at work (from its first byte until its
    // answer is sent), or no longer.
    void working(Slot& slot, bool at) { crowd.work(slot, at); }
    // Answers the requests that waited too long for a place.
    void sweep();
    void leave(Slot* slot);
    // Closes the connection (its peer went, or another needs its room):
    // a request of it that waits for a place leaves the queue, and a place
    // it holds goes to the next.
    void evict(Slot* slot);
    // The connection closes by itself: what it holds goes.
    void shut(Slot& slot);
    // The connection's answer is made: a place it held goes to the next
    // request that waits (the answer's delay and its writing hold the
    // connection alone).
    void answered(Slot& slot) { unplace(slot); }
    // Whether the request's head carries the key of a session of the peer
    // (nothing of the session is changed).
    bool carriesKey(const request_t& request, const Peer& peer) const;
    // The plain HTTP answer to a plain HTTP request on the TLS port: the
    // same address over https:// when it names this machine, else 400; a
    // request with the one-time secret spends it and is told to open the
    // https:// address.
    response_t plainOnTls(const http::request<http::empty_body>& head);
    size_t open() const { return slots.size(); }

    void handle(const request_t& request, Slot& slot, const answer_fn& done);
    // Drops the sessions nobody used for too long and forgets old failures.
    void expire();
    // Closes every connection and drops the work in hand.
    void closeAll();

private:
    struct session_t {
        // Peer::identity of the login, and its network.
        std::string peer;
        std::string network;
        steady::time_point used;
    };
    struct handover_t {
        std::string key;
        std::string peer;
        steady::time_point made;
    };
    struct attempt_t {
        std::string user;
        std::string password;
        Peer peer;
        int version = 11;
        answer_fn done;
        // Its connection (held by done); its place among the logins waiting
        // out their delay, then among those waiting for their check, and
        // where it is (null: nowhere); its turn in the line of the checks and
        // the line it is in (null before its delay is over); its delay.
        Slot* slot = nullptr;
        std::unique_ptr<Turn> held;
        Crowd* room = nullptr;
        std::unique_ptr<Turn> turn;
        Crowd* line = nullptr;
        std::shared_ptr<asio::steady_timer> delay;
        // Whether its network logged in lately or it carried a session's
        // key: it never gives way to another.
        bool kept = false;
    };
    struct asked_t {
        std::function<void(const std::string* answer, const std::string& failure)> then;
        std::shared_ptr<asio::steady_timer> timer;
    };

    void place(Slot& slot);
    void unplace(Slot& slot);
    // Gives free places to the requests that wait, as the crowd's turns
    // say.
    void promote();
    // Whether the request needs a place: a login's form (its password
    // check then waits in a line of its own, holding no place).
    bool needsPlace(const request_t& request, const std::string& path) const;
    // Writes a warning of the peer's network, at most one line of a kind
    // (refused connections, logins, sessions) a network every
    // web_warning_seconds; once that time is up a line says how many more
    // there were.
    void warn(const Peer& peer, const std::string& kind, const std::string& text);
    void writeWarnings(const std::string& kind, const std::string& network, int count);
    // Writes the warning unless web_warning_lines were written within
    // web_warning_seconds already; one left out is counted as the events
    // it stands for, and a line says how many once that time is up.
    void logWarning(const std::string& text, int events);
    void endWarnings();
    // Logs a refused connection, as warn does.
    void refusedConnection(const Peer& peer, const std::string& why);

    reply page(http::status status, const char* asset, std::map<std::string, std::string> values, int version);
    reply redirect(const std::string& location, int version);
    static reply plain(http::status status, const std::string& text, int version);
    // The login page; over plain HTTP to a peer that is not this machine
    // the page that says how to reach the interface safely.
    reply loginPage(int version, http::status status, const std::string& notice, const std::string& login,
                    const Peer& peer);
    // A refused login, answered late: the notice says to check the
    // password, or (web_login_busy) that the server is busy.
    reply refusal(int version, const std::string& login, const Peer& peer, const char* notice = "web_bad_login");
    void login(const request_t& request, Slot& slot, const answer_fn& done);
    // The login's delay is over: it joins the line of password checks, or
    // is refused as busy.
    void joinLine(uint64_t id);
    // Whether the login enters the room (the logins waiting out their
    // delay, or those waiting for their check): where its prefixes hold
    // fewer than web_prefix_logins each and the room fewer than `bound`,
    // or a login gives way for it (as Crowd::givesWay chooses; refused as
    // busy). When it does not, it is refused as busy; `what` names the
    // room's logins in the log.
    bool enters(Crowd& room, uint64_t id, size_t bound, const std::string& what);
    // Takes the login out of the line; its answer function goes back to
    // the caller (it may hold the login's connection), after it answered
    // the refusal, when `why` is given or it is `busy`, and its connection
    // is still there.
    answer_fn dropLogin(uint64_t id, const char* why, bool busy);
    void leaveLine(attempt_t& attempt);
    void leaveRoom(attempt_t& attempt);
    // The answer function of the connection's login, taken out of the line
    // (its peer went, or the connection closes).
    answer_fn takeLogin(Slot& slot);
    // Whether the peer's network logged in with its password or the
    // one-time secret lately and failed no password since.
    bool welcome(const Peer& peer);
    // The failures of the prefix of the peer's address that failed most,
    // and its name.
    int mostFailures(const Peer& peer, std::string* prefix = nullptr);
    void checkNext();
    void loginChecked(uint64_t id, bool accepted, const std::string& why);
    void refuse(const Peer& peer, const std::string& why, bool counted);
    static bool lockable(const Peer& peer);
    // Makes the peer's address a record of the table of failures, another
    // address (and its failures) giving way when the table is full; and
    // forgets the record of an address.
    void recordFailure(const Peer& peer);
    void forgetFailed(const std::string& address);
    // The prefixes a wrong password counts for.
    static std::vector<std::string> failureLevels(const Peer& peer);
    bool locked(const Peer& peer);
    steady::duration growingDelay(const Peer& peer);
    // A command of the page: the fields of the query, and of the form
    // body of a POST, make its request document.
    void command(const request_t& request, const std::string& name, const std::string& key, const session_t& session,
                 fields_t fields, const answer_fn& done);
    void ask(const std::string& document, std::function<void(const std::string*, const std::string&)> then);
    void asked(uint64_t id, const std::string* answer, const std::string& failure);
    // A new session of the peer; returns its key.
    std::string newSession(const Peer& peer);
    // A new session of the peer, handed over by a one-use code; returns
    // the code.
    std::string handOver(const Peer& peer);
    // POST /session: the key for a code of a login of this peer.
    void exchange(const request_t& request, const Peer& peer, const answer_fn& done);
    // The session whose key the request carries, when it was opened from
    // this peer; null otherwise. `key` gets the key.
    session_t* loggedIn(const request_t& request, const Peer& peer, std::string& key);
    void endSession(const std::string& key);
    // Whether the Host header names this machine and port.
    bool knownHost(const std::string& host) const;
    bool sameOrigin(const request_t& request) const;

    asio::io_context& io;
    const bool tls;
    const int port;
    std::vector<std::string> hosts;
    std::string secret;
    bool secret_used = false;
    // By the SHA-256 digest of their key.
    std::map<std::string, session_t> sessions;
    // The hand-over codes of logins, by the SHA-256 digest of the code.
    std::map<std::string, handover_t> handovers;

    std::list<Slot*> slots;
    Crowd crowd;
    // By kind and network: the warnings since the last line written, and
    // when it was.
    std::map<std::pair<std::string, std::string>, std::pair<int, steady::time_point>> warnings;
    // Warning lines written since, and warnings left out.
    steady::time_point warned_since;
    int warned = 0;
    long left_out = 0;

    std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
    uint64_t last_id = 0;
    // Logins wait, each once its delay has passed, for the login thread,
    // which checks one at a time. They wait in lines by the failures of
    // their most failing prefix (capped), the logins of networks welcomed
    // lately in the first (-1): the line of the fewest failures goes
    // first, so the operator's second login, after a typo, waits for no
    // round of a crowd that keeps failing; within a line the next check
    // goes by the prefixes of the peers' addresses, as a free place does.
    std::map<int, Crowd> lines;
    // The logins in those lines, and those waiting out their delay,
    // counted by their prefixes for their bounds.
    Crowd waiting_logins;
    Crowd delayed_logins;
    std::map<uint64_t, attempt_t> attempts;
    bool checking = false;
    // The peer of the check that runs: its failure counts even once its
    // login went.
    Peer checked;
    // Wrong passwords by prefix, every level of the address.
    std::map<std::string, failures> prefix_failures;
    // The addresses those count (a record each, by address), counted by
    // their prefixes for the table's bound.
    Crowd failing;
    std::map<std::string, std::unique_ptr<Turn>> failed;
    failures all_failures;
    // Networks whose login succeeded, and when.
    std::map<std::string, steady::time_point> welcomed;
    std::map<uint64_t, asked_t> asks;
    std::shared_ptr<WebUiTransport> link = std::make_shared<WebUiTransport>(0);
    // Declared last: they go first, before what their tasks report to.
    Worker login_thread;
    Worker link_thread;
};

} // namespace webserver

#endif
