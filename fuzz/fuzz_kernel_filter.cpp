// Fuzz target: the kernel filter of --kernel-filter against the relay.
//
// The first input byte shapes the datagram, the rest is the datagram: bit 0
// pads it with zero bytes to 8192 + (byte >> 2) bytes, past what the relay
// receives; bit 1 writes the filter's own clock identity into the requesting
// identity of a DELAY_RESP, so that answers to the helper are as common as
// others; bit 2 of an unpadded datagram sets the flagField's unicastFlag, as
// a hybrid master marks its unicast answers (the filter must not care). The
// loopback pair's datagrams are unicast: the filter reads the UDP payload
// alone, so this covers datagrams sent to a group too. The datagram then goes through the kernel on a loopback socket pair
// with the filter attached. Whatever the filter drops, the relay must accept
// and drop without a record; whatever it keeps, the relay must forward or
// warn about. So the kernel's verdict equals the relay's, datagram by
// datagram.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "filter_probe.hpp"
#include "mivo_ptp/wire.hpp"
#include "support.hpp"

namespace {

using mivo_ptp_helper::testing::FilterProbe;
using mivo_ptp_helper::testing::Verdict;
using mivo_ptp_helper::testing::verdict_name;
using mivo_fuzz::check;

constexpr std::uint64_t FILTER_ID = 0x0011'22FF'FE33'4455;
constexpr std::size_t REQUESTING_IDENTITY = mivo_ptp::wire::REQUESTING_PORT_IDENTITY_AT;

std::vector<std::uint8_t> shaped(std::uint8_t shape, const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> d(data, data + size);
    if (shape & 1) {
        d.resize(std::max(d.size(), mivo_ptp_helper::SOCKET_BUFFER_SIZE + (shape >> 2)), 0);
    }
    constexpr std::size_t ID_SIZE = mivo_ptp::wire::CLOCK_IDENTITY_SIZE;
    if ((shape & 2) && d.size() >= REQUESTING_IDENTITY + ID_SIZE) {
        for (std::size_t i = 0; i < ID_SIZE; ++i) {
            d[REQUESTING_IDENTITY + i] = static_cast<std::uint8_t>(FILTER_ID >> (56 - 8 * i));
        }
    }
    const std::size_t flags_at = mivo_ptp::wire::FLAG_FIELD_AT;
    if (!(shape & 1) && (shape & 4) && d.size() > flags_at) {
        d[flags_at] = static_cast<std::uint8_t>(d[flags_at] | (mivo_ptp::wire::FLAG_UNICAST >> 8));
    }
    return d;
}

FilterProbe& probe() {
    static std::optional<FilterProbe> p = FilterProbe::open(
        mivo_ptp_helper::bpf_filter::relay_drop_program(FILTER_ID, mivo_ptp_helper::SOCKET_BUFFER_SIZE));
    check(p.has_value(), "a loopback socket pair with the filter");
    return *p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 60000) {
        return 0;
    }
    std::vector<std::uint8_t> d = shaped(data[0], data + 1, size - 1);
    Verdict got = probe().judge(d);
    check(got != Verdict::Lost, "the datagram or the marker behind it arrives");
    bool relay_drops = mivo_ptp_helper::testing::relay_drops_silently(d, FILTER_ID);
    check(got != Verdict::Dropped || relay_drops, "a datagram the filter drops is one the relay drops silently");
    check(got != Verdict::Kept || !relay_drops, "a datagram the relay drops silently is dropped by the filter",
          verdict_name(got));
    return 0;
}
