// The monitor's new lines as a person and a program read them: the periodic
// summary, a master's ANNOUNCE data, the exact JSON form of large
// nanosecond values, and the plot's labels.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "json_format.hpp"
#include "plot.hpp"
#include "text_format.hpp"

namespace mivo_ptp_monitor {
namespace {

using nlohmann::json;

// Builds spreads, paths, masters, points and clock summaries by hand and checks how the text, JSON
// and SVG output shows them. Most tests run a table of named cases through a formatter and compare
// whole strings, so a changed space or dash fails them. Where text and JSON show the same data,
// both are made from the same value: text rounds it, JSON keeps it. Much of the data is incomplete
// on purpose, since a missing figure must appear as a dash, a null or a phrase and not as a zero.
TEST(IntervalJson, HasNullWhereThereIsNoSpread) {
    tracking::Spread single;
    single.exchanges = 1;
    single.delay_mean_ns = 2506;
    json j = json_format::interval_json({}, single, std::nullopt);
    EXPECT_EQ(j["delay_mean_ns"], 2506.0);
    // One delay has a mean but no spread, and without residuals there is nothing to take a root
    // mean square or maximum of.
    EXPECT_TRUE(j["delay_stddev_ns"].is_null());
    EXPECT_TRUE(j["residual_rms_ns"].is_null());
    EXPECT_TRUE(j["residual_max_ns"].is_null());
}

// Fills PathQuality by position, so the arguments must keep the order of its fields.
mivo_ptp::PathQuality leg(bool floor_found, double floor_ns, double p50_ns, double p99_ns,
                          double share) {
    return {floor_found, floor_ns, p50_ns, p99_ns, share};
}

TEST(PathLine, ShowsEachDirectionsFloorQueueingAndShareUsed) {
    // The fractions show the rounding: 40100.4 prints as 40100, 2300.7 as 2301, and a share of
    // 0.126 as 13 %. The flag in front picks the closing words, "at the floor" when true and
    // "averaged" when false.
    mivo_ptp::PathQuality loaded = leg(true, 40'100.4, 120.2, 2'300.7, 0.126);
    mivo_ptp::PathQuality quiet = leg(false, 40'050, 15, 40, 0.97);
    struct Case {
        const char* name;
        // The third member of PathView is true for p2p, which changes the label of the second
        // direction from DELAY_REQ to peer delay.
        PathView path;
        const char* want;
    };
    const Case cases[] = {
        {"a loaded downstream, a quiet upstream", {loaded, quiet, false},
         "12:00:00.000 path SYNC: floor 40100 ns, queueing p50 120 p99 2301 ns, 13 % used (at "
         "the floor); DELAY_REQ: floor 40050 ns, queueing p50 15 p99 40 ns, 97 % used "
         "(averaged)\n"},
        {"no delay measured yet", {quiet, {}, false},
         "12:00:00.000 path SYNC: floor 40050 ns, queueing p50 15 p99 40 ns, 97 % used "
         "(averaged); DELAY_REQ: none yet\n"},
        {"p2p names the peer delay's link", {quiet, loaded, true},
         "12:00:00.000 path SYNC: floor 40050 ns, queueing p50 15 p99 40 ns, 97 % used "
         "(averaged); peer delay: floor 40100 ns, queueing p50 120 p99 2301 ns, 13 % used (at "
         "the floor)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_format::format_path("12:00:00.000", c.path, {}), c.want);
        json j = json_format::path_json(c.path);
        // The JSON keys stay to_slave and to_master in p2p mode too, where the text changes its
        // label. The values are compared unrounded, and a direction without data must still have
        // its fields.
        for (auto [key, want] : {std::pair{"to_slave", c.path.to_slave}, {"to_master", c.path.to_master}}) {
            SCOPED_TRACE(key);
            EXPECT_EQ(j[key]["floor_found"], want.floor_found);
            EXPECT_EQ(j[key]["floor_ns"], want.floor_ns);
            EXPECT_EQ(j[key]["queueing_p50_ns"], want.queueing_p50_ns);
            EXPECT_EQ(j[key]["queueing_p99_ns"], want.queueing_p99_ns);
            EXPECT_EQ(j[key]["share_used"], want.share_used);
        }
    }
}

// The path is added to the interval object; what was there stays.
TEST(IntervalJson, CarriesThePathOrNullBesideItsOwnFigures) {
    tracking::Spread s;
    s.exchanges = 2;
    s.residuals = 1;
    s.residual_rms_ns = 10;
    s.residual_max_ns = 10;
    s.delay_mean_ns = 2506;
    PathView path{leg(true, 1'250, 3, 9, 0.125), leg(true, 1'256, 4, 8, 0.125), false};
    json with = json_format::interval_json({}, s, std::nullopt, path);
    json without = json_format::interval_json({}, s, std::nullopt);
    EXPECT_TRUE(without["path"].is_null());
    EXPECT_EQ(with["path"]["to_slave"]["floor_ns"], 1'250.0);
    EXPECT_EQ(with["path"]["to_master"]["queueing_p99_ns"], 8.0);
    // With the path taken out of both, the rest must be equal, which shows that adding a path
    // alters no other figure.
    with.erase("path");
    without.erase("path");
    EXPECT_EQ(with, without);
    json peer = json_format::peer_interval_json({}, s, path);
    EXPECT_EQ(peer["delay_mechanism"], "p2p");
    EXPECT_EQ(peer["path"]["to_master"]["floor_found"], true);
}

TEST(IntervalLine, ShowsResidualFrequencyAndDelayOrDashes) {
    // Of 8 exchanges 1 is an outlier, which leaves 7 residuals. The maximum keeps its sign, so
    // -2301.2 prints as -2301 although it is the largest in size.
    tracking::Spread s;
    s.exchanges = 8;
    s.outliers = 1;
    s.residuals = 7;
    s.residual_rms_ns = 812.4;
    s.residual_max_ns = -2301.2;
    s.delay_mean_ns = 40123.2;
    s.delay_stddev_ns = 811.6;
    // The frequency prints with a sign and three decimals, 0.1234 as +0.123, and its standard
    // error becomes the figure after ±.
    estimate::Fit fit;
    fit.freq_ppm = 0.1234;
    fit.freq_stderr_ppm = 0.4561;
    struct Case {
        const char* name;
        tracking::Spread spread;
        std::optional<estimate::Fit> fit;
        const char* want;
    };
    // The single exchange is an outlier, so there is neither a residual nor a delay to show.
    tracking::Spread empty;
    empty.exchanges = 1;
    empty.outliers = 1;
    tracking::Spread single;
    single.exchanges = 1;
    single.delay_mean_ns = 2506;
    // Two dashes are told apart: "-" stands for a figure that is missing altogether, "–" for the
    // missing spread beside a known mean. The counts also cover singular and plural: 1 exchange, 0
    // outliers.
    const Case cases[] = {
        {"full", s, fit,
         "12:00:00.000 summary rms 812 max -2301 freq +0.123 ± 0.456 ppm delay 40123 ± 812 ns "
         "(8 exchanges, 1 outlier)\n"},
        {"nothing yet", empty, std::nullopt,
         "12:00:00.000 summary rms - max - freq - ppm delay - (1 exchange, 1 outlier)\n"},
        {"one exchange: no spread", single, std::nullopt,
         "12:00:00.000 summary rms - max - freq - ppm delay 2506 ± – ns (1 exchange, 0 outliers)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_format::format_interval("12:00:00.000", c.spread, c.fit, {}), c.want);
    }
}

// The second priority and the UTC offset are not set here, so the "p2 128" and "utc offset 37"
// expected below rest on the defaults of the announce data.
masters::Heard heard() {
    masters::Heard h;
    h.port_identity = {mivo_ptp::clock_identity_from_u64(0x001122FFFE334455), 1};
    h.announce.grandmaster_identity = h.port_identity.clock_identity;
    h.announce.grandmaster_priority_1 = 10;
    h.announce.clock_class = 6;
    h.announce.clock_accuracy = 0x21;
    h.announce.offset_scaled_log_variance = 0x4E5D;
    h.announce.steps_removed = 1;
    h.announce.time_source = 0x20;
    // The flag for a leap second removed is left out, so the output must show leap61 as 1 and
    // leap59 as 0.
    h.flag_field = mivo_ptp::wire::FLAG_UTC_OFFSET_VALID | mivo_ptp::wire::FLAG_LEAP_61;
    h.two_step = true;
    return h;
}

TEST(AnnounceData, NamesEveryFieldAnOperatorCompares) {
    EXPECT_EQ(text_format::format_announce_data(heard()),
              "gm 001122.fffe.334455 p1 10 p2 128 class 6 accuracy 0x21 variance 0x4e5d steps 1 "
              "utc offset 37 (valid) source 0x20 leap61 1 leap59 0 two-step yes");
    json j = json_format::announce_data_json(heard());
    EXPECT_EQ(j["priority1"], 10);
    EXPECT_EQ(j["current_utc_offset_valid"], true);
    EXPECT_EQ(j["leap61"], true);
    EXPECT_EQ(j["leap59"], false);
    EXPECT_EQ(j["two_step"], true);
}

TEST(ExactNanoseconds, SplitsIntoSecondsAndNonNegativeNanoseconds) {
    struct Case {
        std::int64_t ns;
        std::int64_t seconds;
        std::int64_t nanoseconds;
    };
    // The split rounds towards minus infinity, so the nanoseconds stay between 0 and 999'999'999.
    // For -1'500'000'000 that gives -2 s plus 500'000'000 ns, where plain C++ division would give
    // -1 s and a negative rest. INT64_MIN checks that the split does not overflow.
    const Case cases[] = {
        {1'797'813'055'673'099'351, 1'797'813'055, 673'099'351},
        {-1'500'000'000, -2, 500'000'000},
        {-1, -1, 999'999'999},
        {0, 0, 0},
        {INT64_MIN, -9'223'372'037, 145'224'192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ns);
        json j = json::parse(json_format::exact_ns_json(c.ns).dump());
        EXPECT_EQ(j["seconds"].get<std::int64_t>(), c.seconds);
        EXPECT_EQ(j["nanoseconds"].get<std::int64_t>(), c.nanoseconds);
    }
    // The largest unsigned value does not fit a signed 64-bit integer, so it must be split without
    // passing through one.
    json big = json_format::exact_ns_json(std::uint64_t{18'446'744'073'709'551'615u});
    EXPECT_EQ(big["seconds"].get<std::uint64_t>(), 18'446'744'073u);
    EXPECT_EQ(big["nanoseconds"].get<std::uint64_t>(), 709'551'615u);
}

TEST(Plot, DrawsEveryKeptExchangeWithLabelledAxes) {
    std::vector<tracking::Point> points;
    for (std::uint64_t i = 0; i < 20; ++i) {
        tracking::Point p;
        p.local_ns = 5'000'000'000 + i * 125'000'000;
        p.delay_ns = 40'000.0 + static_cast<double>(i);
        // The first three points have no residual, as an exchange may have a delay before there is
        // anything to compare it with. Later ones alternate about zero.
        if (i >= 3) p.residual_ns = i % 2 == 0 ? 100.0 : -100.0;
        p.outlier = i == 10;
        points.push_back(p);
    }
    // The angle brackets in the second interface name must reach the SVG as &lt; and &gt;, or they
    // would be read as markup.
    plot::Caption caption{"001122.fffe.334455-1 on if0", {"eth0", "eth<1>"}, "2026-12-21 08:30:00 UTC", "kernel"};
    std::string svg = plot::render_svg(points, caption);
    std::size_t circles = 0;
    // Counts the circles by searching again from one character past the last match.
    for (std::size_t at = svg.find("<circle"); at != std::string::npos; at = svg.find("<circle", at + 1)) {
        ++circles;
    }
    // Of 20 points, 19 are not outliers. Residuals exist for the 17 points from index 3 on, and
    // point 10 is the outlier among them, which leaves 16.
    EXPECT_EQ(circles, 19u + 16u);  // delays and residuals, the outlier left out
    for (const char* label : {"path delay (µs)", "residual (µs)", "time since the first exchange (s)",
                              "exchanges", "Path delay histogram"}) {
        EXPECT_NE(svg.find(label), std::string::npos) << label;
    }
    EXPECT_TRUE(svg.ends_with("</svg>\n"));
    EXPECT_NE(svg.find(">master 001122.fffe.334455-1 on if0 · interfaces eth0, eth&lt;1&gt; · "
                       "2026-12-21 08:30:00 UTC · kernel timestamps</text>"),
              std::string::npos);
    EXPECT_NE(svg.find("stroke-dasharray='4 3'"), std::string::npos) << "the residuals' zero line";
    std::size_t bars = 0;
    // The bars are recognised by their fill colour, so nothing else in the plot may use it without
    // changing this count.
    for (std::size_t at = svg.find("fill='#4a7ab5'"); at != std::string::npos;
         at = svg.find("fill='#4a7ab5'", at + 1)) {
        ++bars;
    }
    EXPECT_EQ(bars, 5u) << "19 delays: 5 bins";
}

TEST(Plot, DrawsPeerDelaysUnderTheirOwnNameAndNoResiduals) {
    std::vector<tracking::Point> points;
    for (std::uint64_t i = 0; i < 9; ++i) {
        // No point has a residual, so the nine circles counted below are delays alone.
        points.push_back({5'000'000'000 + i * 1'000'000'000, 1'500.0 + static_cast<double>(i), std::nullopt, false});
    }
    plot::Caption caption{"001122.fffe.334455-1 on if0", {"eth0"}, "2026-12-21 08:30:00 UTC", "kernel", true};
    std::string svg = plot::render_svg(points, caption);
    std::size_t circles = 0;
    for (std::size_t at = svg.find("<circle"); at != std::string::npos; at = svg.find("<circle", at + 1)) {
        ++circles;
    }
    EXPECT_EQ(circles, 9u);
    for (const char* label : {"Peer delay (9 measurements)", "peer delay (µs)", "Peer delay histogram",
                              "time since the first measurement (s)", "none: p2p measures no exchanges"}) {
        EXPECT_NE(svg.find(label), std::string::npos) << label;
    }
    // Leaving off the first letter covers both "Path delay" and "path delay", neither of which may
    // appear for peer delays.
    EXPECT_EQ(svg.find("ath delay"), std::string::npos);
}

TEST(Plot, ChoosesTheHistogramBinsFromTheSampleCount) {
    // The expected counts are the square root of the sample count, rounded up and kept between 1
    // and 50: 17 samples give 4.12 and so 5 bins, 2500 give 50, and a million would give 1000 but
    // stay at 50. No samples still give one bin.
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 1}, {1, 1}, {2, 2}, {17, 5}, {100, 10}, {2500, 50}, {1'000'000, 50}};
    for (auto [samples, bins] : cases) {
        SCOPED_TRACE(samples);
        EXPECT_EQ(plot::histogram_bins(samples), bins);
    }
}

TEST(Plot, CaptionSaysWhenNothingWasFollowedOrNamed) {
    // Empty master, interface list and timestamp name each have a phrase of their own, so the
    // caption has no gaps.
    EXPECT_EQ(plot::caption_line({"", {}, "2026-12-21 08:30:00 UTC", ""}),
              "no master followed · every usable interface · 2026-12-21 08:30:00 UTC · default "
              "timestamps");
}


TEST(ClockSummary, ShowsTheClocksStateBoundAndMaster) {
    mivo_ptp::MasterInfo master;
    master.port_identity = {mivo_ptp::clock_identity_from_u64(0x001122FFFE334455), 1};
    master.grandmaster_identity = mivo_ptp::clock_identity_from_u64(0x0A0B0CFFFE0D0E0F);
    master.interface_index = 1;
    master.utc_offset = 37;
    master.utc_offset_valid = true;
    master.timescale = mivo_ptp::Timescale::ptp;
    // Differs from master in its timescale alone, so the UTC offset missing from its text line is
    // due to the timescale.
    mivo_ptp::MasterInfo arb = master;
    arb.timescale = mivo_ptp::Timescale::arbitrary;
    struct Case {
        const char* name;
        std::optional<ClockSummary> clock;
        const char* line;  // nullptr: none
    };
    const Case cases[] = {
        {"no clock", std::nullopt, nullptr},
        {"listening", ClockSummary{}, "  clock: listening, no master\n"},
        {"locked, PTP",
         ClockSummary{mivo_ptp::ClockState::locked, 5312, master, std::nullopt},
         "  clock: locked, bound 5312 ns, master 001122.fffe.334455-1 on interface 1 (grandmaster "
         "0a0b0c.fffe.0d0e0f, PTP timescale, UTC offset 37 valid)\n"},
        {"holdover, ARB",
         ClockSummary{mivo_ptp::ClockState::holdover, 40'000, arb, std::nullopt},
         "  clock: holdover, bound 40000 ns, master 001122.fffe.334455-1 on interface 1 "
         "(grandmaster 0a0b0c.fffe.0d0e0f, ARB timescale)\n"},
        {"locked, with the path",
         ClockSummary{mivo_ptp::ClockState::locked, 5312, arb,
                      PathView{leg(true, 40'100, 120, 2'300, 0.126), {}, false}},
         "  clock: locked, bound 5312 ns, master 001122.fffe.334455-1 on interface 1 "
         "(grandmaster 0a0b0c.fffe.0d0e0f, ARB timescale)\n"
         "  path: SYNC: floor 40100 ns, queueing p50 120 p99 2300 ns, 13 % used (at the floor); "
         "DELAY_REQ: none yet\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Summary summary;
        summary.clock = c.clock;
        std::string text = text_format::format_summary(summary, {});
        std::size_t at = text.find("  clock: ");
        if (c.line == nullptr) {
            EXPECT_EQ(at, std::string::npos);
        } else {
            ASSERT_NE(at, std::string::npos) << text;
            // One past the newline, so the compared text includes it.
            std::size_t lines_end = text.find('\n', at) + 1;
            // A clock with a path has a second line, and the comparison then runs to the end of
            // that one. Reading c.clock here relies on the table: a case with an expected line
            // must also have a clock.
            if (c.clock->path) {
                lines_end = text.find('\n', lines_end) + 1;
            }
            EXPECT_EQ(text.substr(at, lines_end - at), c.line);
        }
        json j = json_format::summary_json({}, summary);
        if (!c.clock) {
            EXPECT_TRUE(j["clock"].is_null());
            // Skips the checks below, which read through the optional clock.
            continue;
        }
        EXPECT_EQ(j["clock"]["state"], std::string(mivo_ptp::clock_state_name(c.clock->state)));
        // Bound and master must be null exactly when the clock lacks them, as for the clock that
        // is still listening.
        EXPECT_EQ(j["clock"]["bound_ns"].is_null(), !c.clock->bound_ns);
        EXPECT_EQ(j["clock"]["master"].is_null(), !c.clock->master);
        EXPECT_EQ(j["clock"]["path"], json_format::path_json(c.clock->path));
        if (c.clock->master) {
            EXPECT_EQ(j["clock"]["master"]["port_identity"], "001122.fffe.334455-1");
            EXPECT_EQ(j["clock"]["master"]["grandmaster_identity"], "0a0b0c.fffe.0d0e0f");
            EXPECT_EQ(j["clock"]["master"]["timescale"],
                      std::string(mivo_ptp::timescale_name(c.clock->master->timescale)));
            // JSON carries the offset for the arbitrary timescale too, although the text line
            // leaves it out there.
            EXPECT_EQ(j["clock"]["master"]["utc_offset"], 37);
        }
    }
}

}  // namespace
}  // namespace mivo_ptp_monitor
