// The schedule's statistics over long simulated runs: the offered load each
// phase has, exponential gaps between bursts, the burst length and the frame
// mix; and the command line's refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "options.hpp"
#include "schedule.hpp"

namespace mivo_cross_traffic {
namespace {

// simulate draws bursts from a Schedule up to a given span and sums them up in an Observed, by the
// load in force; the tests compare those sums with the parameters. Nothing is sent and no clock is
// read: time is the schedule's own at_ns, so 200 s cost only the drawing. The seeds are fixed,
// which makes the statistics repeat from run to run. The last test covers parse_options instead.
constexpr std::int64_t SECOND = 1'000'000'000;

// The loads can serve as exact map keys because load_at returns the stored parameter, not a
// computed value. All phases with one load share an entry.
struct Observed {
    std::map<double, double> bits_by_load;  // frame bits sent while that load was in force
    std::map<double, std::int64_t> ns_by_load;
    std::map<double, std::vector<double>> gaps_ns;  // between bursts of one phase
    std::uint64_t bursts = 0;
    std::uint64_t datagrams = 0;
    std::map<int, std::uint64_t> frames;
};

// Without switching the whole run is phase 0, so each gap counts as lying within one phase.
std::int64_t phase(const ScheduleParameters& p, std::int64_t t_ns) {
    return p.switch_every_ns > 0 ? t_ns / p.switch_every_ns : 0;
}

Observed simulate(const ScheduleParameters& p, std::int64_t span_ns) {
    Schedule s(p);
    Observed o;
    // -1 means that there was no burst yet; real times start at 0.
    std::int64_t last = -1;
    while (std::optional<Burst> b = s.next()) {
        if (b->at_ns >= span_ns) {
            break;
        }
        EXPECT_GE(b->at_ns, last) << "bursts come in time order";
        // A gap across a boundary mixes two rates, or spans a whole idle phase, and would spoil
        // the exponential statistics of either load.
        if (last >= 0 && phase(p, last) == phase(p, b->at_ns)) {
            o.gaps_ns[s.load_at(last)].push_back(static_cast<double>(b->at_ns - last));
        }
        last = b->at_ns;
        o.bursts += 1;
        for (int bytes : b->frame_bytes) {
            o.bits_by_load[s.load_at(b->at_ns)] += bytes * 8.0;
            o.datagrams += 1;
            o.frames[bytes] += 1;
        }
    }
    // Adds up how long each load was in force. 80 % and 20 % switching every 20 s over 200 s take
    // ten steps, 100 s for each load; without switching one step covers the span. The min cuts a
    // last phase that the span ends early.
    std::int64_t step = p.switch_every_ns > 0 ? p.switch_every_ns : span_ns;
    for (std::int64_t t = 0; t < span_ns; t += step) {
        o.ns_by_load[s.load_at(t)] += std::min(step, span_ns - t);
    }
    return o;
}

// The standard deviation over the mean, which is 1 for an exponential distribution whatever its
// rate, so one limit fits each load. v must not be empty, as the mean divides by its size.
double coefficient_of_variation(const std::vector<double>& v) {
    double mean = 0;
    for (double x : v) mean += x;
    mean /= static_cast<double>(v.size());
    double var = 0;
    for (double x : v) var += (x - mean) * (x - mean);
    return std::sqrt(var / static_cast<double>(v.size())) / mean;
}

TEST(CrossTrafficSchedule, OffersEachPhasesLoadInExponentialGapsOfBurstsFromTheMix) {
    struct Case {
        const char* name;
        ScheduleParameters p;
    };
    const Case cases[] = {
        {"60 % of 100 Mbit/s", {100e6, 0.6, std::nullopt, 0, 8, 1}},
        {"20 % of 100 Mbit/s, single datagrams", {100e6, 0.2, std::nullopt, 0, 1, 2}},
        {"80 % <-> 20 % every 20 s", {100e6, 0.8, 0.2, 20 * SECOND, 8, 3}},
        {"40 % of 1 Gbit/s, long bursts", {1e9, 0.4, std::nullopt, 0, 30, 4}},
        {"0 % <-> 50 % every 5 s", {100e6, 0.0, 0.5, 5 * SECOND, 8, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Observed o = simulate(c.p, 200 * SECOND);
        for (const auto& [load, ns] : o.ns_by_load) {
            // Bits over seconds over the link's rate: 6e7 bits in each second on a 100e6 bit/s
            // link are a load of 0.6.
            double offered = o.bits_by_load[load] / (static_cast<double>(ns) / 1e9) / c.p.link_bits_per_s;
            // At load 0 no burst was counted, the lookup above creates an entry of 0, and the
            // tolerance is only the 1e-9.
            EXPECT_NEAR(offered, load, 0.02 * load + 1e-9) << "load " << load;
        }
        // An idle load has no gaps and so no entry here, which keeps an empty list out of the
        // division.
        for (const auto& [load, gaps] : o.gaps_ns) {
            EXPECT_NEAR(coefficient_of_variation(gaps), 1.0, 0.03) << "gaps at load " << load;
        }
        EXPECT_NEAR(static_cast<double>(o.datagrams) / static_cast<double>(o.bursts), c.p.burst_mean,
                    0.02 * c.p.burst_mean);
        for (const FrameShare& f : FRAME_MIX) {
            // The shares are of datagrams, not of bytes.
            EXPECT_NEAR(static_cast<double>(o.frames[f.frame_bytes]) / static_cast<double>(o.datagrams),
                        f.share, 0.01)
                << f.frame_bytes << " bytes";
        }
    }
}

TEST(CrossTrafficSchedule, WithoutLoadSendsNothingAndOneSeedRepeatsItself) {
    ScheduleParameters idle{100e6, 0.0, std::nullopt, 0, 8, 1};
    // With no load and no second one to wait for, next has to return instead of looping on.
    EXPECT_FALSE(Schedule(idle).next());
    ScheduleParameters p{100e6, 0.6, std::nullopt, 0, 8, 7};
    Schedule a(p);
    Schedule b(p);
    // The two are drawn in turn, so equal bursts also show that they share no generator.
    for (int i = 0; i < 1000; ++i) {
        std::optional<Burst> x = a.next();
        std::optional<Burst> y = b.next();
        ASSERT_TRUE(x && y);
        ASSERT_EQ(x->at_ns, y->at_ns);
        ASSERT_EQ(x->frame_bytes, y->frame_bytes);
    }
}

TEST(CrossTrafficOptions, TakesASwitchingScheduleAndRefusesWhatCannotRun) {
    std::expected<Options, ParseExit> o =
        parse_options({"send", "--to", "10.0.0.2", "--port", "5000", "--link-mbit", "100", "--load", "0.8",
                       "--alternate-load", "0.2", "--switch-every", "20", "--burst-mean", "4", "--seed", "9",
                       "--duration", "60"});
    ASSERT_TRUE(o) << o.error().text;
    EXPECT_EQ(o->mode, Mode::send);
    EXPECT_EQ(o->to, "10.0.0.2");
    EXPECT_EQ(o->port, 5000);
    EXPECT_EQ(o->schedule.link_bits_per_s, 100e6);
    EXPECT_EQ(o->schedule.alternate_load, 0.2);
    EXPECT_EQ(o->schedule.switch_every_ns, 20 * SECOND);
    EXPECT_EQ(o->schedule.burst_mean, 4.0);
    EXPECT_EQ(o->schedule.seed, 9u);
    EXPECT_EQ(o->duration_s, 60.0);
    // sink has no --to and must parse without one.
    std::expected<Options, ParseExit> sink = parse_options({"sink", "--port", "5000"});
    ASSERT_TRUE(sink) << sink.error().text;
    EXPECT_EQ(sink->mode, Mode::sink);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    };
    // The parser's refusals are matched by a fragment, as their full wording is CLI11's; the two
    // checks across options are matched by their whole problem text.
    const Case cases[] = {
        {"no mode", {"--load", "0.5"}, "subcommand"},
        {"no destination", {"send", "--load", "0.5"}, "--to is required"},
        {"a load above the link's rate", {"send", "--to", "10.0.0.2", "--load", "1.5"}, "--load"},
        {"a second load without its period", {"send", "--to", "10.0.0.2", "--alternate-load", "0.2"},
         "--alternate-load needs --switch-every"},
        {"a period without a second load", {"send", "--to", "10.0.0.2", "--switch-every", "20"},
         "--switch-every needs --alternate-load"},
        {"bursts shorter than a datagram", {"send", "--to", "10.0.0.2", "--burst-mean", "0.5"}, "--burst-mean"},
        {"a host name", {"send", "--to", "sink.example"}, "--to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::expected<Options, ParseExit> r = parse_options(c.args);
        // Fatal, since error() may be read only when there is no value.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, 2);
        EXPECT_NE(r.error().text.find(c.says), std::string::npos) << r.error().text;
    }
}

}  // namespace
}  // namespace mivo_cross_traffic
