#include "ui/web/server/web_request.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "common/log.h"
#include "system/socket_owner.h"

namespace webserver {

std::string networkOf(const asio::ip::address& address) {
    if (address.is_loopback()) return "loopback";
    if (address.is_v4()) {
        asio::ip::address_v4::bytes_type bytes = address.to_v4().to_bytes();
        bytes[3] = 0;
        return asio::ip::address_v4(bytes).to_string() + "/24";
    }
    asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
    for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

namespace {

asio::ip::address unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

} // namespace

Peer peerAt(const asio::ip::address& given, long uid, bool local) {
    Peer peer;
    const asio::ip::address address = unmapped(given);
    peer.address = address.to_string();
    peer.loopback = local || address.is_loopback();
    peer.network = peer.loopback ? "loopback" : networkOf(address);
    // Every local user can use every address of this machine: on this
    // machine the user is the network.
    if (peer.loopback && uid >= 0) {
        peer.uid = uid;
        peer.network += " uid " + std::to_string(uid);
    }
    return peer;
}

Peer peerOf(tcp::socket& socket) {
    beast::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return Peer();
    // A peer on loopback, or at the very address it came to, is a process
    // of this machine. The kernel is asked for the peer's socket alone, a
    // look-up that costs the same whatever the size of the machine's TCP
    // table; a socket its owner has closed already is nobody's.
    const asio::ip::address address = unmapped(remote.address());
    const tcp::endpoint own = socket.local_endpoint(ec);
    const bool local = address.is_loopback() || (!ec && unmapped(own.address()) == address);
    return peerAt(address, local ? socket_peer_owner(socket.native_handle()) : -1, local);
}

std::string Peer::identity() const {
    if (!loopback) return address;
    if (uid < 0) return std::string();
    return address + " uid " + std::to_string(uid);
}

// ---------------------------------------------------------------- the crowd

namespace {

typedef std::pair<steady::time_point, Slot*> aged;

// A prefix without connections that had a place is remembered this long
// (web_remembered_prefixes of them at most); a network that logged in or
// carried a key vouches for its new connections as long.
const std::chrono::minutes remembered_for(10);

// The time of the oldest of the connections; the latest time when none.
steady::time_point oldest(const std::set<aged>& slots) {
    return slots.empty() ? steady::time_point::max() : slots.begin()->first;
}

} // namespace

// One prefix of the peers' addresses (the root holds the first level).
struct Prefix {
    // What comes first among the parts of a prefix.
    struct Turn {
        // Fewest places, then the place had least recently, then the
        // request that waited longest.
        bool operator()(const Prefix* a, const Prefix* b) const;
    };
    // The parts holding the most silent connections, connections in their
    // handshake and connections without a key; among equals, the one
    // holding the oldest.
    struct MostSilent {
        bool operator()(const Prefix* a, const Prefix* b) const;
    };
    struct MostShaking {
        bool operator()(const Prefix* a, const Prefix* b) const;
    };
    struct MostKeyless {
        bool operator()(const Prefix* a, const Prefix* b) const;
    };
    struct MostUnproven {
        bool operator()(const Prefix* a, const Prefix* b) const;
    };
    struct MostBare {
        bool operator()(const Prefix* a, const Prefix* b) const;
    };
    // The parts holding the most records of a kind; among equals, the one
    // made first.
    struct MostRecords {
        int kind;
        bool operator()(const Prefix* a, const Prefix* b) const;
    };

    Prefix(const std::string& name, Prefix* parent) : name(name), parent(parent) {}

    // Whether a request under it may take a place now.
    bool ready() const {
        if (network && held >= web_peer_connections) return false;
        return address ? !queue.empty() : !turns.empty();
    }

    const std::string name;
    Prefix* const parent;
    bool network = false;
    bool address = false;
    std::map<std::string, std::unique_ptr<Prefix>> parts;
    // Connections counted under it, silent ones, ones in their handshake,
    // ones without a key, ones nobody vouches for at work on no request,
    // and of those the ones still in their handshake; places held, and
    // when it last got one.
    size_t connections = 0;
    size_t silent = 0;
    size_t shaking = 0;
    size_t keyless = 0;
    size_t unproven = 0;
    size_t bare = 0;
    size_t held = 0;
    steady::time_point had;
    // When a request under it last logged in or carried a key.
    steady::time_point served;
    // Its connections closed for others lately (forgotten with it).
    size_t closed = 0;
    // When it went without connections (kept in the crowd's idle list),
    // and the kind of record it is then (0: never served, 1: served).
    steady::time_point idle_since;
    bool idle = false;
    int kind = 0;
    // When it was made, counted: the order of arrival.
    uint64_t serial = 0;
    // The records of each kind under it (itself included), and its parts
    // holding any, the most first.
    size_t records[2] = {0, 0};
    std::set<Prefix*, MostRecords> most_records[2] = {std::set<Prefix*, MostRecords>(MostRecords{0}),
                                                      std::set<Prefix*, MostRecords>(MostRecords{1})};
    // Its parts that are ready, that hold silent connections, connections
    // in their handshake and connections without a key, the first to
    // choose first.
    std::set<Prefix*, Turn> turns;
    std::set<Prefix*, MostSilent> most_silent;
    std::set<Prefix*, MostShaking> most_shaking;
    std::set<Prefix*, MostKeyless> most_keyless;
    std::set<Prefix*, MostUnproven> most_unproven;
    std::set<Prefix*, MostBare> most_bare;
    // Since when the requests under it wait.
    std::multiset<steady::time_point> waits;
    // Of an address: its waiting requests in their order.
    std::deque<Slot*> queue;
    // Its silent connections, those in their handshake and those without
    // a key, the oldest first.
    std::set<aged> silent_slots;
    std::set<aged> shaking_slots;
    std::set<aged> keyless_slots;
    std::set<aged> unproven_slots;
    std::set<aged> bare_slots;
};

namespace {

// The closings of a prefix that weigh among equals: its first one does
// not, so a part closed once for another does not lose every later tie; a
// part closed again and again (a crowd that keeps coming back) does.
size_t churned(const Prefix* p) { return p->closed > 0 ? p->closed - 1 : 0; }

// Orders by the count, the highest first, then by the connections closed
// for others lately past the first, the most first, then by the oldest
// connection; the same prefix compares equal to itself only.
bool mostThenOldest(const Prefix* a, const Prefix* b, size_t ca, size_t cb, const std::set<aged>& sa,
                    const std::set<aged>& sb) {
    if (ca != cb) return ca > cb;
    if (churned(a) != churned(b)) return churned(a) > churned(b);
    if (oldest(sa) != oldest(sb)) return oldest(sa) < oldest(sb);
    return a < b;
}

// How a newcomer weighs against the parts of a bounded place when it is
// full. A record finds room whatever the parts hold; an entry takes the
// place of another only in a part that would still hold more than the
// newcomer's own does: `adds` is 1 when the newcomer counts among the
// entries (0 when it is vouched for, and so outranks them), and the first
// `spared` entries of a part (a page load's few connections at once) count
// toward no most. The newcomer parts from the part that gives way at a
// level no deeper than `deepest` (0: the widest prefixes), or nothing
// gives way. Where `failed` is given, it tells the prefixes whose wrong
// passwords are counted: at the first level where the newcomer's part has
// failed no password, a part that failed gives way first, whatever it
// holds; where the newcomer's has failed too, by the counts alone.
struct Weight {
    bool fair;
    size_t adds;
    size_t spared;
    size_t deepest = std::numeric_limits<size_t>::max();
    const std::function<bool(const std::string&)>* failed = nullptr;

    size_t counted(size_t entries) const { return entries > spared ? entries - spared : 0; }
    // Whether a part holding `most` gives way for a newcomer whose own part
    // holds `own` (fewer).
    bool yields(size_t most, size_t own) const { return !fair || counted(most - 1) + 1 - adds > counted(own); }
    // The part of `parts` (the most first) that failed, the first in their
    // order, when the newcomer's part `own` did not; null otherwise.
    template <class Parts>
    typename Parts::value_type failing(const Parts& parts, const std::string& own) const {
        if (!failed || (*failed)(own)) return nullptr;
        for (const auto part : parts)
            if ((*failed)(part->name)) return part;
        return nullptr;
    }
};

// A record: it always finds room.
const Weight any_record{false, 0, 0};

// The descent of the one rule of every bounded place strangers can fill,
// for a newcomer whose prefixes are `names` (the widest first), from the
// prefix `at` of the depth `level`: level by level to the part holding the
// most entries (`count` of a part; `most` of a prefix orders its parts
// holding any, the most first), unless the newcomer's own part holds as
// many (then its own gives way: a part never takes the place of one holding
// no more than it does); at the first level where the two part, the part
// holding the most gives way only as `weight` says, else nothing does
// (null); a part that failed goes before, as `weight` says. It ends at the
// prefix none of whose parts holds any.
template <class P, class Count, class Most>
P* descend(P* at, const std::vector<std::string>& names, size_t level, Count count, Most most,
           const Weight& weight = any_record) {
    bool apart = false;
    for (; !most(at).empty(); ++level) {
        P* fattest = *most(at).begin();
        P* own = nullptr;
        if (!apart && level < names.size()) {
            const auto part = at->parts.find(names[level]);
            if (part != at->parts.end()) own = part->second.get();
            if (P* failing = level <= weight.deepest ? weight.failing(most(at), names[level]) : nullptr) {
                at = failing;
                apart = true;
                continue;
            }
        }
        const size_t owned = own ? count(own) : 0;
        if (own && owned >= count(fattest)) {
            at = own;
            continue;
        }
        if (!apart && (level > weight.deepest || !weight.yields(count(fattest), owned))) return nullptr;
        at = fattest;
        apart = true;
    }
    return at;
}

} // namespace

bool Prefix::Turn::operator()(const Prefix* a, const Prefix* b) const {
    if (a->held != b->held) return a->held < b->held;
    if (a->had != b->had) return a->had < b->had;
    const steady::time_point wa = a->waits.empty() ? steady::time_point::max() : *a->waits.begin();
    const steady::time_point wb = b->waits.empty() ? steady::time_point::max() : *b->waits.begin();
    if (wa != wb) return wa < wb;
    return a < b;
}

bool Prefix::MostSilent::operator()(const Prefix* a, const Prefix* b) const {
    return mostThenOldest(a, b, a->silent, b->silent, a->silent_slots, b->silent_slots);
}

bool Prefix::MostShaking::operator()(const Prefix* a, const Prefix* b) const {
    return mostThenOldest(a, b, a->shaking, b->shaking, a->shaking_slots, b->shaking_slots);
}

bool Prefix::MostKeyless::operator()(const Prefix* a, const Prefix* b) const {
    return mostThenOldest(a, b, a->keyless, b->keyless, a->keyless_slots, b->keyless_slots);
}

bool Prefix::MostUnproven::operator()(const Prefix* a, const Prefix* b) const {
    return mostThenOldest(a, b, a->unproven, b->unproven, a->unproven_slots, b->unproven_slots);
}

bool Prefix::MostBare::operator()(const Prefix* a, const Prefix* b) const {
    return mostThenOldest(a, b, a->bare, b->bare, a->bare_slots, b->bare_slots);
}

bool Prefix::MostRecords::operator()(const Prefix* a, const Prefix* b) const {
    if (a->records[kind] != b->records[kind]) return a->records[kind] > b->records[kind];
    if (a->serial != b->serial) return a->serial < b->serial;
    return a < b;
}

Crowd::Crowd() : root(new Prefix(std::string(), nullptr)) {}
Crowd::~Crowd() {}

std::vector<std::string> prefixesOf(const Peer& peer) {
    beast::error_code ec;
    const asio::ip::address address = asio::ip::make_address(peer.address, ec);
    if (peer.loopback || ec) return {peer.network, peer.address};
    std::vector<std::string> prefixes;
    if (address.is_v4()) {
        for (const size_t bytes_kept : {1, 2}) {
            asio::ip::address_v4::bytes_type bytes = address.to_v4().to_bytes();
            for (size_t i = bytes_kept; i < bytes.size(); ++i) bytes[i] = 0;
            prefixes.push_back(asio::ip::address_v4(bytes).to_string() + "/" + std::to_string(8 * bytes_kept));
        }
        prefixes.push_back(peer.network);
        prefixes.push_back(peer.address);
        return prefixes;
    }
    // Above a site (/48), the levels where a provider's or a tunnel
    // broker's allocations gather: a crowd of fresh sites is one part there.
    for (const size_t bits : {16, 32, 48, 56}) {
        asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
        for (size_t i = bits / 8; i < bytes.size(); ++i) bytes[i] = 0;
        prefixes.push_back(asio::ip::address_v6(bytes).to_string() + "/" + std::to_string(bits));
    }
    prefixes.push_back(peer.network);
    prefixes.push_back(peer.address);
    return prefixes;
}

Prefix* Crowd::network(const Peer& peer) const {
    Prefix* at = root.get();
    for (const std::string& name : prefixesOf(peer)) {
        const auto part = at->parts.find(name);
        if (part == at->parts.end()) return nullptr;
        at = part->second.get();
        if (at->network) return at;
    }
    return nullptr;
}

// Changes what a connection counts for, on every level of its address: the
// prefixes on its way leave their parents' orders, change, and come back
// where they now belong. A prefix nobody is counted under any more goes,
// unless it had a place: that one is remembered for a while.
template <class Change>
void Crowd::change(Slot& slot, Change what) {
    std::vector<Prefix*> way;
    for (Prefix* at = slot.prefix; at && at != root.get(); at = at->parent) way.push_back(at);
    for (Prefix* at : way) {
        at->parent->turns.erase(at);
        at->parent->most_silent.erase(at);
        at->parent->most_shaking.erase(at);
        at->parent->most_keyless.erase(at);
        at->parent->most_unproven.erase(at);
        at->parent->most_bare.erase(at);
    }
    what(way);
    // From the address up: whether a prefix is ready depends on its parts.
    for (Prefix* at : way) {
        if (at->ready()) at->parent->turns.insert(at);
        if (at->silent) at->parent->most_silent.insert(at);
        if (at->shaking) at->parent->most_shaking.insert(at);
        if (at->keyless) at->parent->most_keyless.insert(at);
        if (at->unproven) at->parent->most_unproven.insert(at);
        if (at->bare) at->parent->most_bare.insert(at);
    }
    if (way.empty() || way.front()->connections > 0) return;
    const auto now = steady::now();
    for (Prefix* at : way) {
        if (at->connections > 0) break;
        if (at->had == steady::time_point() && at->closed == 0 && at->served == steady::time_point()) {
            // Never had a place nor a connection closed, never served:
            // nothing of it is worth keeping.
            const std::string name = at->name;
            at->parent->parts.erase(name);
            continue;
        }
        at->idle = true;
        at->idle_since = now;
        at->kind = at->served == steady::time_point() ? 0 : 1;
        (at->kind ? known : idle).insert({now, at});
        note(at, at->kind, true);
    }
    // A crowd that never logged in pushes out its own records alone: the
    // served ones are kept apart.
    prune(0, slot.peer);
    prune(1, slot.peer);
}

void Crowd::note(Prefix* prefix, int kind, bool added) {
    for (Prefix* at = prefix; at; at = at->parent) {
        if (at->parent) at->parent->most_records[kind].erase(at);
        at->records[kind] = added ? at->records[kind] + 1 : at->records[kind] - 1;
        if (at->parent && at->records[kind]) at->parent->most_records[kind].insert(at);
    }
}

void Crowd::prune(int kind, const Peer& newcomer) {
    std::set<std::pair<steady::time_point, Prefix*>>& records = kind ? known : idle;
    if (records.size() <= web_remembered_prefixes) return;
    const std::vector<std::string> names = prefixesOf(newcomer);
    while (records.size() > web_remembered_prefixes) {
        // The narrowest record of the part holding the most, as for
        // entries (givingWay).
        Prefix* at = descend(
            root.get(), names, 0, [kind](const Prefix* p) { return p->records[kind]; },
            [kind](const Prefix* p) -> const std::set<Prefix*, Prefix::MostRecords>& { return p->most_records[kind]; });
        drop(at->idle && at != root.get() ? at : records.begin()->second);
    }
}

void Crowd::unidle(Prefix* prefix) {
    if (!prefix->idle) return;
    idle.erase({prefix->idle_since, prefix});
    known.erase({prefix->idle_since, prefix});
    prefix->idle = false;
    note(prefix, prefix->kind, false);
}

void Crowd::unlist(Prefix* prefix) {
    unidle(prefix);
    for (auto& part : prefix->parts) unlist(part.second.get());
}

void Crowd::drop(Prefix* prefix) {
    unlist(prefix);
    const std::string name = prefix->name;
    prefix->parent->parts.erase(name);
}

void Crowd::forget(steady::time_point before) {
    while (!idle.empty() && idle.begin()->first < before) drop(idle.begin()->second);
    while (!known.empty() && known.begin()->first < before) drop(known.begin()->second);
}

void Crowd::enter(Slot& slot) {
    if (slot.prefix) return;
    Prefix* at = root.get();
    const std::vector<std::string> prefixes = prefixesOf(slot.peer);
    for (const std::string& name : prefixes) {
        std::unique_ptr<Prefix>& part = at->parts[name];
        if (!part) {
            part.reset(new Prefix(name, at));
            part->serial = ++made;
        }
        at = part.get();
        unidle(at);
        at->network = name == slot.peer.network;
    }
    // A network that logged in or carried a key lately vouches for its new
    // connections (a browser opens several at once for a page).
    if (vouches(slot.peer)) slot.proven = true;
    at->address = true;
    slot.prefix = at;
    ++counted;
    change(slot, [&slot](const std::vector<Prefix*>& way) {
        for (Prefix* p : way) {
            ++p->connections;
            if (slot.silent) {
                ++p->silent;
                p->silent_slots.insert({slot.since, &slot});
            }
            if (slot.shaking) {
                ++p->shaking;
                p->shaking_slots.insert({slot.since, &slot});
            }
            if (!slot.trusted) {
                ++p->keyless;
                p->keyless_slots.insert({slot.since, &slot});
            }
            if (exposed(slot)) {
                ++p->unproven;
                p->unproven_slots.insert({slot.since, &slot});
            }
            if (bare(slot)) {
                ++p->bare;
                p->bare_slots.insert({slot.since, &slot});
            }
        }
    });
}

void Crowd::leave(Slot& slot) {
    if (!slot.prefix) return;
    unwait(slot);
    unplace(slot);
    --counted;
    change(slot, [&slot](const std::vector<Prefix*>& way) {
        for (Prefix* p : way) {
            --p->connections;
            if (slot.silent) --p->silent;
            if (slot.shaking) --p->shaking;
            if (!slot.trusted) --p->keyless;
            if (exposed(slot)) --p->unproven;
            if (bare(slot)) --p->bare;
            p->silent_slots.erase({slot.since, &slot});
            p->shaking_slots.erase({slot.since, &slot});
            p->keyless_slots.erase({slot.since, &slot});
            p->unproven_slots.erase({slot.since, &slot});
            p->bare_slots.erase({slot.since, &slot});
        }
    });
    slot.prefix = nullptr;
}

void Crowd::tally(Slot& slot, size_t Prefix::*count, std::set<aged> Prefix::*slots, bool in) {
    if (!slot.prefix) return;
    change(slot, [&slot, count, slots, in](const std::vector<Prefix*>& way) {
        for (Prefix* p : way) {
            if (in) {
                ++(p->*count);
                (p->*slots).insert({slot.since, &slot});
            } else {
                --(p->*count);
                (p->*slots).erase({slot.since, &slot});
            }
        }
    });
}

void Crowd::heard(Slot& slot) {
    if (!slot.silent) return;
    slot.silent = false;
    tally(slot, &Prefix::silent, &Prefix::silent_slots, false);
}

void Crowd::shook(Slot& slot) {
    heard(slot);
    if (!slot.shaking) return;
    const bool was = bare(slot);
    slot.shaking = false;
    tally(slot, &Prefix::shaking, &Prefix::shaking_slots, false);
    if (was) tally(slot, &Prefix::bare, &Prefix::bare_slots, false);
}

void Crowd::trust(Slot& slot, bool trusted) {
    if (trusted) served(slot);
    key(slot, trusted);
}

void Crowd::keep(Slot& slot) {
    prove(slot);
    key(slot, true);
}

void Crowd::key(Slot& slot, bool trusted) {
    if (slot.trusted == trusted) return;
    slot.trusted = trusted;
    tally(slot, &Prefix::keyless, &Prefix::keyless_slots, !trusted);
}

void Crowd::prove(Slot& slot) {
    if (slot.proven) return;
    const bool was = exposed(slot);
    const bool was_bare = bare(slot);
    slot.proven = true;
    refile(slot, was);
    if (was_bare) tally(slot, &Prefix::bare, &Prefix::bare_slots, false);
}

void Crowd::work(Slot& slot, bool working) {
    if (slot.working == working) return;
    const bool was = exposed(slot);
    slot.working = working;
    refile(slot, was);
}

void Crowd::refile(Slot& slot, bool was) {
    const bool now = exposed(slot);
    if (now != was) tally(slot, &Prefix::unproven, &Prefix::unproven_slots, now);
}

bool Crowd::vouches(const Peer& peer) const {
    const Prefix* at = network(peer);
    return at && at->served != steady::time_point() && steady::now() - at->served < remembered_for;
}

void Crowd::served(Slot& slot) {
    prove(slot);
    const auto now = steady::now();
    for (Prefix* at = slot.prefix; at && at != root.get(); at = at->parent) at->served = now;
}

bool Crowd::wait(Slot& slot) {
    if (slot.queued) return true;
    if (!slot.prefix) return false;
    slot.queued = true;
    slot.waiting_since = steady::now();
    waiting.insert({slot.waiting_since, &slot});
    change(slot, [&slot](const std::vector<Prefix*>& way) {
        way.front()->queue.push_back(&slot);
        for (Prefix* p : way) p->waits.insert(slot.waiting_since);
    });
    return true;
}

void Crowd::unwait(Slot& slot) {
    if (!slot.queued) return;
    slot.queued = false;
    waiting.erase({slot.waiting_since, &slot});
    if (!slot.prefix) return;
    change(slot, [&slot](const std::vector<Prefix*>& way) {
        std::deque<Slot*>& queue = way.front()->queue;
        queue.erase(std::find(queue.begin(), queue.end(), &slot));
        for (Prefix* p : way) p->waits.erase(p->waits.find(slot.waiting_since));
    });
}

void Crowd::closing(Slot& slot) {
    if (!slot.prefix) return;
    change(slot, [](const std::vector<Prefix*>& way) {
        for (Prefix* p : way) ++p->closed;
    });
}

void Crowd::place(Slot& slot) {
    if (slot.placed || !slot.prefix) return;
    slot.placed = true;
    ++places;
    const auto now = steady::now();
    change(slot, [now](const std::vector<Prefix*>& way) {
        for (Prefix* p : way) {
            ++p->held;
            p->had = now;
        }
    });
}

void Crowd::unplace(Slot& slot) {
    if (!slot.placed) return;
    slot.placed = false;
    --places;
    change(slot, [](const std::vector<Prefix*>& way) {
        for (Prefix* p : way) --p->held;
    });
}

Slot* Crowd::next() const {
    const Prefix* at = root.get();
    while (!at->address) {
        if (at->turns.empty()) return nullptr;
        at = *at->turns.begin();
    }
    return at->queue.empty() ? nullptr : at->queue.front();
}

Slot* Crowd::longestWaiting() const { return waiting.empty() ? nullptr : waiting.begin()->second; }

size_t Crowd::silentOf(const Peer& peer) const {
    const Prefix* at = network(peer);
    return at ? at->silent : 0;
}

size_t Crowd::handshakesOf(const Peer& peer) const {
    const Prefix* at = network(peer);
    return at ? at->shaking : 0;
}

Slot* Crowd::silentToClose(const Peer& peer) const {
    const Prefix* at = network(peer);
    if (!at || at->silent == 0) return nullptr;
    while (!at->address) at = *at->most_silent.begin();
    return at->silent_slots.begin()->second;
}

Slot* Crowd::handshakeToClose(const Peer& peer) const {
    const Prefix* at = network(peer);
    if (!at || at->shaking == 0) return nullptr;
    while (!at->address) at = *at->most_shaking.begin();
    return at->shaking_slots.begin()->second;
}

namespace {

// The entry that gives way for a newcomer (whose prefixes are `names`)
// within the prefix `at` (of the depth `level`): the oldest of the address
// the one rule's descent reaches by the count and order given, as the
// newcomer weighs; null when the prefix holds none, or no part gives way.
// Among parts holding as many, the order of `most` decides (closed lately,
// then the oldest), never an address's text.
template <class Most>
Slot* givingWay(const Prefix* at, const std::vector<std::string>& names, size_t level, size_t Prefix::*count,
                std::set<Prefix*, Most> Prefix::*most, std::set<aged> Prefix::*slots, const Weight& weight) {
    if (!at) return nullptr;
    at = descend(
        at, names, level, [count](const Prefix* p) { return p->*count; },
        [most](const Prefix* p) -> const std::set<Prefix*, Most>& { return p->*most; }, weight);
    return at && at->address && !(at->*slots).empty() ? (at->*slots).begin()->second : nullptr;
}

// How a newcomer of the claim given weighs; a connection nobody vouches
// for spares a page load's first few of every part.
Weight weightOf(Crowd::Claim claim, size_t spared) {
    switch (claim) {
    case Crowd::record: return any_record;
    case Crowd::vouched: return Weight{true, 0, 0};
    case Crowd::unvouched: break;
    }
    return Weight{true, 1, spared};
}

} // namespace

const Prefix* Crowd::within(const std::vector<std::string>& names, size_t level) const {
    const Prefix* at = root.get();
    for (size_t i = 0; at && i < level && i < names.size(); ++i) {
        const auto part = at->parts.find(names[i]);
        at = part == at->parts.end() ? nullptr : part->second.get();
    }
    return at;
}

Slot* Crowd::givesWay(const Peer& newcomer, size_t level, Claim claim, const Failed& failed) const {
    const std::vector<std::string> names = prefixesOf(newcomer);
    Weight weight = weightOf(claim, 0);
    if (failed) weight.failed = &failed;
    return givingWay(within(names, level), names, level, &Prefix::unproven, &Prefix::most_unproven,
                     &Prefix::unproven_slots, weight);
}

Slot* Crowd::keylessToClose(const Peer& newcomer) const {
    // A newcomer whose network vouches for it outranks every connection
    // nobody vouches for; one nobody vouches for spares a page load's
    // first connections of every part, and the connections at work on a
    // request go only with those without a key, as the last resort.
    const Claim claim = vouches(newcomer) ? vouched : unvouched;
    const std::vector<std::string> names = prefixesOf(newcomer);
    if (Slot* idle = givingWay(root.get(), names, 0, &Prefix::unproven, &Prefix::most_unproven,
                               &Prefix::unproven_slots, weightOf(claim, web_page_connections)))
        return idle;
    if (Slot* keyless = givingWay(root.get(), names, 0, &Prefix::keyless, &Prefix::most_keyless,
                                  &Prefix::keyless_slots, weightOf(unvouched, claim == vouched ? 0 : web_page_connections)))
        return keyless;
    // The budget keeps a way in: a crowd holding a page load's few in each
    // of many widest prefixes gives way by the rule above to nobody. There,
    // of the connections still in their handshake that nobody vouches for,
    // the widest part holding the most gives its oldest when it would still
    // hold more than the newcomer's own holds of them: page loads' first
    // connections count then, which at work on their requests hold none.
    // Below the widest prefixes a page load keeps its first few.
    Weight bare_weight = weightOf(unvouched, 0);
    bare_weight.deepest = 0;
    return givingWay(root.get(), names, 0, &Prefix::bare, &Prefix::most_bare, &Prefix::bare_slots, bare_weight);
}

std::vector<size_t> Crowd::countsOf(const Peer& peer) const {
    std::vector<size_t> counts;
    const Prefix* at = root.get();
    for (const std::string& name : prefixesOf(peer)) {
        const auto part = at ? at->parts.find(name) : std::map<std::string, std::unique_ptr<Prefix>>::const_iterator();
        at = at && part != at->parts.end() ? part->second.get() : nullptr;
        counts.push_back(at ? at->connections : 0);
    }
    return counts;
}

size_t Crowd::open() const { return counted; }
size_t Crowd::taken() const { return places; }

// ---------------------------------------------------------------- the server's choices

void Server::leave(Slot* slot) {
    slots.erase(slot->listed);
    unplace(*slot);
    crowd.leave(*slot);
}

void Server::place(Slot& slot) { crowd.place(slot); }

void Server::unplace(Slot& slot) {
    if (!slot.placed) return;
    crowd.unplace(slot);
    // Its place goes to the next request that waits for one.
    if (crowd.longestWaiting()) asio::post(io, [this] { promote(); });
}

void Server::shut(Slot& slot) {
    slot.state = Slot::closing;
    // The answer function of a waiting request or login holds its
    // connection: it goes at the end of this call.
    answer_fn login_holder = takeLogin(slot);
    answer_fn holder = std::move(slot.waiting_done);
    slot.waiting_done = nullptr;
    crowd.unwait(slot);
    unplace(slot);
    crowd.leave(slot);
}

void Server::evict(Slot* slot) {
    if (slot->state == Slot::closing) return;
    answer_fn login_holder = takeLogin(*slot);
    answer_fn holder = std::move(slot->waiting_done);
    slot->waiting_done = nullptr;
    shut(*slot);
    slot->drop();
}

void Server::promote() {
    while (crowd.taken() < web_connections) {
        Slot* next = crowd.next();
        if (!next) return;
        crowd.unwait(*next);
        const request_t request = std::move(next->waiting_request);
        const answer_fn done = std::move(next->waiting_done);
        next->waiting_done = nullptr;
        place(*next);
        handle(request, *next, done);
    }
}

bool Server::needsPlace(const request_t& request, const std::string& path) const {
    // The rest is a look-up (the one-time secret, a code to trade) or the
    // same for everybody.
    return request.method() == http::verb::post && path == "/login";
}

void Server::warn(const Peer& peer, const std::string& kind, const std::string& text) {
    auto& entry = warnings[{kind, peer.network}];
    const auto now = steady::now();
    if (entry.first > 0 && now - entry.second < std::chrono::seconds(web_warning_seconds)) {
        ++entry.first;
        return;
    }
    writeWarnings(kind, peer.network, entry.first);
    logWarning(text, 1);
    entry = {1, now};
}

void Server::writeWarnings(const std::string& kind, const std::string& network, int count) {
    if (count > 1)
        logWarning(std::to_string(count - 1) + " more " + kind + " of " + network + " within " +
                       std::to_string(web_warning_seconds) + " s",
                   count - 1);
}

void Server::logWarning(const std::string& text, int events) {
    endWarnings();
    if (warned < web_warning_lines) {
        ++warned;
        Log(1) << "WARNING: " << text << "\n";
    } else {
        left_out += events;
    }
}

void Server::endWarnings() {
    const auto now = steady::now();
    if (now - warned_since < std::chrono::seconds(web_warning_seconds)) return;
    if (left_out > 0)
        Log(1) << "WARNING: " << left_out << " more warnings of the web server within " << web_warning_seconds
               << " s\n";
    warned_since = now;
    warned = 0;
    left_out = 0;
}

void Server::refusedConnection(const Peer& peer, const std::string& why) {
    warn(peer, "refused web connections", "web connection from " + peer.network + " refused: " + why);
}

void Server::admit(const std::shared_ptr<Slot>& slot) {
    // Every connection is let in, and its request read within its times:
    // the key, which decides whether it waits for a place, comes with the
    // request. A network has a few connections in their handshake at once;
    // a newcomer past them closes the oldest silent one (not even the
    // first byte of a TLS handshake has come) of its address holding the
    // most, else the oldest in its handshake, so a flood of them costs its
    // own sender alone. A connection whose first byte is there already is
    // not silent, whether or not the server has looked at it yet.
    if (slot->spoke()) slot->silent = false;
    const size_t shaking = crowd.handshakesOf(slot->peer);
    Slot* victim = nullptr;
    std::string why;
    if (shaking >= web_network_handshakes) {
        while ((victim = crowd.silentToClose(slot->peer)) && victim->spoke()) crowd.heard(*victim);
        if (!victim) victim = crowd.handshakeToClose(slot->peer);
        why = "its network has " + std::to_string(shaking) + " connections in their handshake or silent";
    } else if (crowd.open() >= web_connection_budget) {
        // Near the descriptors' budget, a connection nobody vouches for,
        // else one without a session's key, of the part holding the most
        // at the first level where it and the newcomer part, goes, when
        // that part would still hold more than the newcomer's; one whose
        // last request carried a key never does.
        victim = crowd.keylessToClose(slot->peer);
        why = std::to_string(crowd.open()) + " connections are open";
        if (!victim) {
            refusedConnection(slot->peer, why + ", none of a part that holds more than its own");
            slot->state = Slot::closing;
            slot->drop();
            return;
        }
    }
    if (victim) {
        refusedConnection(victim->peer, why);
        crowd.closing(*victim);
        evict(victim);
    }
    crowd.enter(*slot);
    slot->begin();
}

void Server::sweep() {
    // What the prefixes without connections had is kept for a while.
    crowd.forget(steady::now() - remembered_for);
    for (auto& line : lines) line.second.forget(steady::now() - remembered_for);
    waiting_logins.forget(steady::now() - remembered_for);
    delayed_logins.forget(steady::now() - remembered_for);
    failing.forget(steady::now() - remembered_for);
    // A request waits for a place for a while, then is told to try again.
    const auto limit = steady::now() - std::chrono::seconds(web_queue_seconds);
    Slot* late;
    while ((late = crowd.longestWaiting()) && late->waiting_since < limit) {
        crowd.unwait(*late);
        const answer_fn done = std::move(late->waiting_done);
        late->waiting_done = nullptr;
        refusedConnection(late->peer, "its request found no place within " + std::to_string(web_queue_seconds) + " s");
        reply out = plain(http::status::service_unavailable, "The server is busy: try again", late->waiting_request.version());
        out.close = true;
        done(std::move(out));
    }
}

} // namespace webserver
