#include "ui/web/server/web_request.h"

#include <algorithm>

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

void Server::leave(Slot* slot) {
    slots.remove(slot);
    unplace(*slot);
}

bool Server::placeFree(const std::string& network) const {
    const auto held = places.find(network);
    return (held == places.end() || held->second < web_peer_connections) && places_taken < web_connections;
}

void Server::place(Slot& slot) {
    slot.placed = true;
    ++places[slot.peer.network];
    ++places_taken;
}

void Server::unplace(Slot& slot) {
    if (!slot.placed) return;
    slot.placed = false;
    auto held = places.find(slot.peer.network);
    if (held != places.end() && --held->second == 0) places.erase(held);
    --places_taken;
    // Its place goes to the next request that waits for one.
    if (!queued.empty()) asio::post(io, [this] { promote(); });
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
    unplace(*slot);
}

void Server::promote() {
    while (places_taken < web_connections) {
        // The network that holds the fewest places goes first; of those,
        // the one whose request has waited longest.
        auto next = queued.end();
        size_t fewest = 0;
        for (auto i = queued.begin(); i != queued.end(); ++i) {
            const auto found = places.find(i->first);
            const size_t held = found == places.end() ? 0 : found->second;
            if (held >= web_peer_connections) continue;
            if (next == queued.end() || held < fewest ||
                (held == fewest && i->second.front().since < next->second.front().since)) {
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
        place(*waiting.slot);
        handle(waiting.request, *waiting.slot, waiting.done);
    }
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

bool Server::closeOldest(const std::string& network, const Slot* spared, const std::string& why) {
    auto may = [spared](const Slot* s) { return s != spared && s->state != Slot::closing && !s->trusted; };
    std::map<std::string, size_t> held;
    size_t most = 0;
    if (network.empty())
        for (const Slot* s : slots)
            if (may(s)) most = std::max(most, ++held[s->peer.network]);
    Slot* oldest = nullptr;
    for (Slot* s : slots) {
        if (!may(s) || (oldest && oldest->since <= s->since)) continue;
        if (network.empty() ? held[s->peer.network] == most : s->peer.network == network && s->unheard()) oldest = s;
    }
    if (!oldest) return false;
    refusedConnection(oldest->peer, why);
    evict(oldest);
    return true;
}

void Server::admit(const std::shared_ptr<Slot>& slot) {
    // Every connection is let in, and its request read within its times:
    // the key, which decides whether it waits for a place, comes with the
    // request. Handshakes cost the server its time: a network has a few
    // at once, and a newcomer past them closes the network's oldest
    // connection still in its handshake or silent since, so a flood of
    // them costs its own network alone.
    size_t unheard = 0, open = 0;
    for (Slot* s : slots) {
        if (s == slot.get() || s->state == Slot::closing) continue;
        ++open;
        if (s->peer.network == slot->peer.network && s->unheard()) ++unheard;
    }
    if (unheard >= web_network_handshakes)
        closeOldest(slot->peer.network, slot.get(),
                    "its network has " + std::to_string(unheard) + " connections in their handshake or silent");
    // Near the descriptors' budget, the oldest connection without a
    // session's key of the network holding the most goes; one whose last
    // request carried a key never does.
    else if (open >= web_connection_budget &&
             !closeOldest("", slot.get(), std::to_string(open) + " connections are open")) {
        refusedConnection(slot->peer, std::to_string(open) + " connections with a session's key are open");
        slot->state = Slot::closing;
        slot->drop();
        return;
    }
    slot->begin();
}

void Server::sweep() {
    // A request waits for a place for a while, then is told to try again.
    const auto limit = steady::now() - std::chrono::seconds(web_queue_seconds);
    std::vector<queued_t> late;
    for (auto queue = queued.begin(); queue != queued.end();) {
        while (!queue->second.empty() && queue->second.front().since < limit) {
            late.push_back(std::move(queue->second.front()));
            queue->second.pop_front();
        }
        queue = queue->second.empty() ? queued.erase(queue) : std::next(queue);
    }
    for (queued_t& q : late) {
        q.slot->queued = false;
        refusedConnection(q.slot->peer, "its request found no place within " + std::to_string(web_queue_seconds) + " s");
        reply out = plain(http::status::service_unavailable, "The server is busy: try again", q.request.version());
        out.close = true;
        q.done(std::move(out));
    }
}

} // namespace webserver
