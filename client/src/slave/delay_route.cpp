// The hybrid fallback rule: consecutive misses of unicast requests.
#include "slave/delay_route.hpp"

#include <algorithm>

namespace mivo_ptp::slave {

void DelayRoute::reset() {
    address_.reset();
    fell_back_ = false;
    misses_ = 0;
    pending_.clear();
}

// Without a sender, an address learned from an earlier SYNC stays in use.
void DelayRoute::on_master_sync(const std::optional<PacketSender>& sender) {
    if (sender) {
        address_ = sender->ipv4;
    }
}

// Falling back also empties the pending list, so a caller must hold no iterator into it and must
// test fell_back_ before going on.
void DelayRoute::miss() {
    if (++misses_ >= MAX_MISSES) {
        fell_back_ = true;
        pending_.clear();
    }
}

void DelayRoute::expire(std::uint64_t now_ns) {
    // Looking at the front is enough while requests are routed in time order with the same
    // interval, as the deadlines then ascend.
    while (!fell_back_ && !pending_.empty() && pending_.front().deadline_ns <= now_ns) {
        pending_.pop_front();
        miss();
    }
}

std::optional<Ipv4Address> DelayRoute::route(std::uint16_t sequence_id, std::uint64_t now_ns,
                                             std::uint64_t interval_ns) {
    expire(now_ns);
    if (!hybrid_ || fell_back_ || !address_) {
        return std::nullopt;
    }
    // The list is full: its oldest request counts as missed early, and that miss can be the one
    // that ends unicast.
    if (pending_.size() == MAX_PENDING) {
        pending_.pop_front();
        miss();
        if (fell_back_) {
            return std::nullopt;
        }
    }
    pending_.push_back({sequence_id, now_ns + interval_ns});
    return address_;
}

// The requests before an answer in time are judged first, so that misses
// count in the order the requests went.
void DelayRoute::on_answer(std::uint16_t sequence_id, std::uint64_t receive_ns) {
    auto found = std::ranges::find(pending_, sequence_id, &Pending::sequence_id);
    if (found == pending_.end()) {
        return;
    }
    const bool in_time = receive_ns <= found->deadline_ns;
    // Taken out before expire(), which would otherwise count this request as well when its answer
    // lands on the deadline or later.
    pending_.erase(found);
    expire(receive_ns);
    if (fell_back_) {
        return;
    }
    // After two misses, an answer in time brings the count back to 0, while a late one makes it 3
    // and ends unicast.
    if (in_time) {
        misses_ = 0;
    } else {
        miss();
    }
}

void DelayRoute::on_refused(std::uint16_t sequence_id) {
    auto found = std::ranges::find(pending_, sequence_id, &Pending::sequence_id);
    if (found == pending_.end()) {
        return;
    }
    pending_.erase(found);
    miss();
}

}  // namespace mivo_ptp::slave
