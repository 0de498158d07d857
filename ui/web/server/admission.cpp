#include "ui/web/server/web_request.h"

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

Peer peerAt(const asio::ip::address& given, long uid) {
    Peer peer;
    const asio::ip::address address = unmapped(given);
    peer.address = address.to_string();
    peer.network = networkOf(address);
    peer.loopback = address.is_loopback();
    // Every local user can use every loopback address: on loopback the user
    // is the network.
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
    // The kernel is asked for the peer's socket alone, a look-up that costs
    // the same whatever the size of the machine's TCP table; a socket its
    // owner has closed already is nobody's.
    const bool loopback = unmapped(remote.address()).is_loopback();
    return peerAt(remote.address(), loopback ? socket_peer_owner(socket.native_handle()) : -1);
}

std::string Peer::identity() const {
    if (!loopback) return address;
    if (uid < 0) return std::string();
    return address + " uid " + std::to_string(uid);
}

void Server::leave(Slot* slot) {
    slots.remove(slot);
    // Its place goes to the next request that waits for one.
    if (slot->placed) asio::post(io, [this] { promote(); });
}

size_t Server::placesOf(const std::string& network) const {
    size_t n = 0;
    for (const Slot* s : slots)
        if (s->placed && s->state != Slot::closing && s->peer.network == network) ++n;
    return n;
}

size_t Server::placesTaken() const {
    size_t n = 0;
    for (const Slot* s : slots)
        if (s->placed && s->state != Slot::closing) ++n;
    return n;
}

bool Server::placeFree(const std::string& network) const {
    return placesOf(network) < web_peer_connections && placesTaken() < web_connections;
}

bool Server::keepOpen(const Slot& slot) const {
    if (slot.trusted) return true;
    // Once the places are full, or others of its network wait, a
    // connection without a session serves one request.
    return placesTaken() < web_connections && !queued.count(slot.peer.network);
}

void Server::evict(Slot* slot) {
    if (slot->state == Slot::closing) return;
    // The answer function of a waiting request holds its connection: it
    // goes at the end of this call.
    answer_fn holder;
    if (slot->queued) {
        auto queue = queued.find(slot->peer.network);
        if (queue != queued.end()) {
            for (auto i = queue->second.begin(); i != queue->second.end(); ++i) {
                if (i->slot != slot) continue;
                holder = std::move(i->done);
                queue->second.erase(i);
                break;
            }
            if (queue->second.empty()) queued.erase(queue);
        }
        slot->queued = false;
    }
    slot->state = Slot::closing;
    slot->drop();
    if (slot->placed) asio::post(io, [this] { promote(); });
}

void Server::promote() {
    while (placesTaken() < web_connections) {
        // The network that holds the fewest places goes first.
        auto next = queued.end();
        size_t fewest = 0;
        for (auto i = queued.begin(); i != queued.end(); ++i) {
            const size_t held = placesOf(i->first);
            if (held >= web_peer_connections) continue;
            if (next == queued.end() || held < fewest) {
                next = i;
                fewest = held;
            }
        }
        if (next == queued.end()) return;
        queued_t waiting = std::move(next->second.front());
        next->second.pop_front();
        if (next->second.empty()) queued.erase(next);
        waiting.slot->queued = false;
        if (waiting.slot->state == Slot::closing) continue;
        waiting.slot->placed = true;
        handle(waiting.request, *waiting.slot, waiting.done);
    }
}

bool Server::freeIdlePlace(const std::string& network) {
    // A connection kept open after its answers, of the network itself, or
    // of any network when every place is taken.
    const bool full = placesTaken() >= web_connections;
    Slot* idle = nullptr;
    for (Slot* s : slots)
        if (s->placed && (full || s->peer.network == network) && s->idle() && (!idle || s->since < idle->since))
            idle = s;
    if (!idle) return false;
    evict(idle);
    return true;
}

void Server::warn(const Peer& peer, const std::string& kind, const std::string& text) {
    auto& entry = warnings[{kind, peer.network}];
    const auto now = steady::now();
    if (entry.first > 0 && now - entry.second < std::chrono::seconds(web_warning_seconds)) {
        ++entry.first;
        return;
    }
    writeWarnings(kind, peer.network, entry.first);
    Log(1) << "WARNING: " << text << "\n";
    entry = {1, now};
}

void Server::writeWarnings(const std::string& kind, const std::string& network, int count) {
    if (count > 1)
        Log(1) << "WARNING: " << count - 1 << " more " << kind << " of " << network << " within "
               << web_warning_seconds << " s\n";
}

void Server::refusedConnection(const Peer& peer, const std::string& why) {
    warn(peer, "refused web connections", "web connection from " + peer.network + " refused: " + why);
}

size_t Server::heldBy(const std::string& network) const {
    size_t plain = 0, keyed = 0;
    for (const Slot* s : slots)
        if (s->state != Slot::closing && s->peer.network == network) ++(s->trusted ? keyed : plain);
    return plain + (keyed > web_key_connections ? keyed - web_key_connections : 0);
}

Slot* Server::oldestOf(const std::string& network, const Slot* spared) const {
    Slot* oldest = nullptr;
    for (Slot* s : slots)
        if (s != spared && s->state != Slot::closing && !s->trusted && s->peer.network == network &&
            (!oldest || s->since < oldest->since))
            oldest = s;
    return oldest;
}

void Server::admit(const std::shared_ptr<Slot>& slot) {
    const std::string& network = slot->peer.network;
    auto refuse = [&](const std::string& why) {
        refusedConnection(slot->peer, why);
        slot->state = Slot::closing;
        slot->drop();
    };
    const auto now = steady::now();
    // A network holds its share of the connections: past it, its oldest
    // connection without a session goes, whether it is sending, waiting or
    // being answered, so that a newcomer of the network is not kept out
    // by its own network's slow or silent ones. One opened only moments
    // ago stays: a neighbour's quick succession of connections does not
    // close the operator's while its handshake is under way.
    // A connection kept open after its answers, idle, goes first whatever
    // its age: a browser opens a new one for its next request when it finds
    // it closed, so the operator's own page loads, many connections at once,
    // never refuse each other.
    if (heldBy(network) > web_network_connections) {
        Slot* victim = nullptr;
        for (Slot* s : slots)
            if (s != slot.get() && !s->trusted && s->peer.network == network && s->idle() &&
                (!victim || s->since < victim->since))
                victim = s;
        if (!victim) {
            Slot* oldest = oldestOf(network, slot.get());
            if (!oldest) return refuse("its network holds " + std::to_string(heldBy(network) - 1) + " connections");
            if (now - oldest->since < std::chrono::seconds(web_settle_seconds))
                return refuse("its network holds " + std::to_string(heldBy(network) - 1) +
                              " connections, none open for " + std::to_string(web_settle_seconds) + " s");
            victim = oldest;
        }
        Log(3) << "web: a connection of " << network << " closed for a new one of it\n";
        evict(victim);
    }
    // Connections of their own up to the places, as many again for those
    // that bring a session's key or wait for a place.
    size_t open = 0;
    for (const Slot* s : slots)
        if (s->state != Slot::closing) ++open;
    if (open > 2 * web_connections) {
        // Every connection is taken: the oldest connection without a
        // session of the network that holds the most goes, whatever it is
        // doing, when that network holds as many as the newcomer's or more.
        // Of networks holding as many, one where nobody has logged in goes
        // first: the operator's browser opens new connections, which hold
        // no key until their first request, and no number of networks
        // holding one connection each closes them before the others.
        std::set<std::string> logged_in;
        for (const auto& session : sessions) logged_in.insert(session.second.network);
        std::map<std::string, size_t> held;
        for (const Slot* s : slots)
            if (s->state != Slot::closing && !held.count(s->peer.network))
                held[s->peer.network] = heldBy(s->peer.network);
        const size_t own = held[network];
        Slot* victim = nullptr;
        auto before = [&](Slot* a, Slot* b) {
            // Whether a goes before b.
            const size_t ha = held[a->peer.network], hb = held[b->peer.network];
            if (ha != hb) return ha > hb;
            const bool la = logged_in.count(a->peer.network), lb = logged_in.count(b->peer.network);
            if (la != lb) return lb;
            return a->since < b->since;
        };
        for (const auto& h : held) {
            if (h.first == network || h.second < own) continue;
            Slot* oldest = oldestOf(h.first, slot.get());
            if (oldest && (!victim || before(oldest, victim))) victim = oldest;
        }
        if (!victim) return refuse(std::to_string(open - 1) + " connections are working");
        Log(3) << "web: a connection from " << victim->peer.network << " closed for one from " << network << "\n";
        evict(victim);
    }
    // A fresh connection keeps its place: a browser opens several at once,
    // and each sends its request after the handshake.
    if (!placeFree(network)) freeIdlePlace(network);
    // Without a place it is served all the same when its request brings a
    // session's key; any other request of it waits for a place.
    slot->placed = placeFree(network);
    slot->begin();
}

void Server::sweep() {
    size_t open = 0;
    for (const Slot* s : slots)
        if (s->state != Slot::closing) ++open;
    if (open < 2 * web_connections) return;
    // Every connection is taken: a request that takes its time to come
    // holds one another could use.
    const auto limit = steady::now() - std::chrono::seconds(web_full_request_seconds);
    std::vector<Slot*> slow;
    for (Slot* s : slots)
        if (s->state == Slot::reading && !s->trusted && s->reading_since < limit) slow.push_back(s);
    for (Slot* s : slow) {
        refusedConnection(s->peer, "its request did not come whole within " +
                                       std::to_string(web_full_request_seconds) + " s while every connection is taken");
        evict(s);
    }
}

} // namespace webserver
