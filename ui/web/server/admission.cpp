#include "ui/web/server/web_request.h"

#include "common/log.h"

namespace webserver {

Peer peerOf(const tcp::socket& socket) {
    Peer peer;
    beast::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return peer;
    asio::ip::address address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    peer.address = address.to_string();
    peer.loopback = address.is_loopback();
    return peer;
}

void Server::leave(Slot* slot) {
    slots.remove(slot);
    if (slot->state == Slot::parked) return;
    // Its place goes to the next connection of its peer.
    const std::string peer = slot->peer.address;
    if (parked.count(peer)) asio::post(io, [this, peer] { promote(peer); });
}

size_t Server::served(const std::string& peer) const {
    size_t n = 0;
    for (const Slot* s : slots)
        if (s->peer.address == peer && s->state != Slot::parked && s->state != Slot::closing &&
            !(s->state == Slot::busy && s->trusted))
            ++n;
    return n;
}

void Server::evict(Slot* slot) {
    if (slot->state == Slot::parked) {
        auto queue = parked.find(slot->peer.address);
        if (queue == parked.end()) return;
        for (auto i = queue->second.begin(); i != queue->second.end(); ++i) {
            if (i->get() != slot) continue;
            std::shared_ptr<Slot> keep = *i;  // goes at the end of this scope
            queue->second.erase(i);
            if (queue->second.empty()) parked.erase(queue);
            keep->state = Slot::closing;
            keep->drop();
            return;
        }
        return;
    }
    if (slot->state == Slot::closing) return;
    slot->state = Slot::closing;
    slot->drop();
}

void Server::promote(const std::string& peer) {
    auto queue = parked.find(peer);
    while (queue != parked.end() && served(peer) < web_peer_connections) {
        std::shared_ptr<Slot> next = queue->second.front();
        queue->second.pop_front();
        if (queue->second.empty()) parked.erase(queue);
        next->begin();
        queue = parked.find(peer);
    }
}

void Server::admit(const std::shared_ptr<Slot>& slot) {
    const std::string& peer = slot->peer.address;
    if (slots.size() > web_connections) {
        // Every place is taken: the oldest silent connection of the peer
        // that holds the most goes, never one that is sending or being
        // answered.
        std::map<std::string, size_t> held;
        for (const Slot* s : slots)
            if (s->state != Slot::closing) ++held[s->peer.address];
        Slot* victim = nullptr;
        for (Slot* s : slots) {
            if (s == slot.get() || !s->silent()) continue;
            if (!victim || held[s->peer.address] > held[victim->peer.address]) {
                victim = s;
                continue;
            }
            // Of the same peer: one that waits for a place first, then one
            // whose handshake has not ended, then one that has been idle;
            // the oldest first.
            if (held[s->peer.address] < held[victim->peer.address]) continue;
            if (s->state < victim->state || (s->state == victim->state && s->since < victim->since)) victim = s;
        }
        if (!victim) {
            Log(1) << "WARNING: web connection from " << peer << " refused: " << web_connections
                   << " connections are working\n";
            slot->state = Slot::closing;
            slot->drop();
            return;
        }
        Log(3) << "web: a silent connection from " << victim->peer.address << " closed for one from " << peer << "\n";
        evict(victim);
    }
    if (served(peer) >= web_peer_connections) {
        // A connection the peer keeps open after its answers makes room, or
        // the new one waits for a place of its peer. (A fresh connection
        // keeps its place: a browser opens several at once, and each sends
        // its request after the handshake.)
        Slot* idle = nullptr;
        for (Slot* s : slots)
            if (s->peer.address == peer && s->state == Slot::waiting && s->answered > 0 && !s->pending() &&
                (!idle || s->since < idle->since))
                idle = s;
        if (!idle) {
            parked[peer].push_back(slot);
            return;
        }
        evict(idle);
    }
    slot->begin();
}

} // namespace webserver
