// The queue of kernel-stamp mode's sends awaiting their acknowledgement:
// send order across the ring's wrap-around, the lookup of an awaited stamp
// and the deadline that bounds the wait.
#include "send_queue.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace mivo_ptp_helper {
namespace {

PendingSend pending(std::uint16_t seq, bool awaiting, std::size_t position = 0, std::uint32_t key = 0,
                    std::uint64_t deadline = 0) {
    PendingSend p;
    p.ack.sequence_id = seq;
    p.position = position;
    p.key = key;
    p.awaiting = awaiting;
    p.deadline = deadline;
    return p;
}

std::vector<std::uint16_t> sequence_ids(const SendQueue& q) {
    std::vector<std::uint16_t> ids;
    for (std::size_t i = 0; i < q.size(); ++i) {
        ids.push_back(q[i].ack.sequence_id);
    }
    return ids;
}

TEST(SendQueue, KeepsSendOrderAcrossTheRingsWrapAround) {
    SendQueue q;
    EXPECT_TRUE(q.empty());
    // Fill, take 10, and fill again past the end of the ring.
    for (std::uint16_t seq = 0; seq < SendQueue::CAPACITY; ++seq) {
        q.push(pending(seq, false));
    }
    EXPECT_TRUE(q.full());
    for (int i = 0; i < 10; ++i) {
        q.pop();
    }
    for (std::uint16_t seq = SendQueue::CAPACITY; seq < SendQueue::CAPACITY + 10; ++seq) {
        q.push(pending(seq, false));
    }
    EXPECT_TRUE(q.full());
    std::vector<std::uint16_t> want;
    for (std::uint16_t seq = 10; seq < SendQueue::CAPACITY + 10; ++seq) {
        want.push_back(seq);
    }
    EXPECT_EQ(sequence_ids(q), want);
}

TEST(SendQueue, FindsTheSendThatAwaitsAStampAndTheNextDeadline) {
    SendQueue q;
    EXPECT_FALSE(q.next_deadline());
    q.push(pending(1, false));                 // a general message, judged at once
    q.push(pending(2, true, 0, 7, 5'000));     // interface 0, key 7
    q.push(pending(3, true, 1, 7, 6'000));     // interface 1, the same key
    q.push(pending(4, true, 0, 8, 7'000));
    struct Case {
        const char* name;
        std::size_t position;
        std::uint32_t key;
        int want;  // sequence id, or -1 for none
    };
    const Case cases[] = {
        {"key on interface 0", 0, 7, 2},
        {"same key on interface 1", 1, 7, 3},
        {"the next key", 0, 8, 4},
        {"a key no send awaits", 0, 9, -1},
        {"an interface without sends", 2, 7, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PendingSend* p = q.awaiting(c.position, c.key);
        EXPECT_EQ(p == nullptr ? -1 : p->ack.sequence_id, c.want);
    }
    EXPECT_EQ(q.next_deadline(), 5'000u);
    q.awaiting(0, 7)->awaiting = false;  // its stamp was judged
    EXPECT_EQ(q.awaiting(0, 7), nullptr);
    EXPECT_EQ(q.next_deadline(), 6'000u);
}

}  // namespace
}  // namespace mivo_ptp_helper
