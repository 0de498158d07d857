#include "ui/web/server/web_request.h"

#include "common/log.h"

namespace webserver {

namespace {

// Seconds between two lines of a network's refused connections.
const int refusal_log_seconds = 10;

} // namespace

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

Peer peerOf(const tcp::socket& socket) {
    Peer peer;
    beast::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return peer;
    asio::ip::address address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    peer.address = address.to_string();
    peer.network = networkOf(address);
    peer.loopback = address.is_loopback();
    return peer;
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
        if (s->placed && (full || s->peer.network == network) && s->state == Slot::waiting && s->answered > 0 &&
            !s->pending() && (!idle || s->since < idle->since))
            idle = s;
    if (!idle) return false;
    evict(idle);
    return true;
}

void Server::refusedConnection(const Peer& peer, const std::string& why) {
    auto& entry = refusals[peer.network];
    const auto now = steady::now();
    if (entry.first > 0 && now - entry.second < std::chrono::seconds(refusal_log_seconds)) {
        ++entry.first;
        return;
    }
    Log(1) << "WARNING: web connection from " << peer.network << " refused: " << why;
    if (entry.first > 1) Log(1) << " (and " << entry.first - 1 << " more of this network before)";
    Log(1) << "\n";
    entry = {1, now};
}

void Server::admit(const std::shared_ptr<Slot>& slot) {
    const std::string& network = slot->peer.network;
    // Connections of their own up to the places, as many again for those
    // that bring a session's key or wait for a place.
    if (slots.size() > 2 * web_connections) {
        // Every connection is taken: the oldest silent one, or one whose
        // request waits for a place, of the network that holds the most
        // goes, never one that is sending or being answered.
        std::map<std::string, size_t> held;
        for (const Slot* s : slots)
            if (s->state != Slot::closing) ++held[s->peer.network];
        Slot* victim = nullptr;
        for (Slot* s : slots) {
            if (s == slot.get() || !(s->silent() || s->queued)) continue;
            if (!victim || held[s->peer.network] > held[victim->peer.network]) {
                victim = s;
                continue;
            }
            if (held[s->peer.network] < held[victim->peer.network]) continue;
            if (s->state < victim->state || (s->state == victim->state && s->since < victim->since)) victim = s;
        }
        if (!victim || held[victim->peer.network] <= held[network]) {
            refusedConnection(slot->peer, std::to_string(slots.size() - 1) + " connections are working");
            slot->state = Slot::closing;
            slot->drop();
            return;
        }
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

} // namespace webserver
