/*
 * Renders hand-built devices to metrics text and compares the samples line by line, order
 * included. Two filters split a render between the tests: deviceSamples drops comments, poll
 * families and the families in kRuleFamilies, while ruleSamples keeps just the last of these. A
 * new device family therefore turns up in the deviceSamples expectations unless it is added to
 * that list. Most cases start from the snapshots full() and bare() and change a few fields. The
 * grouping test reads the whole text instead, and the escaping test calls the label writer
 * directly.
 */
#include "monitor/web/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::monitor::web {
namespace {

using miners::Snapshot;

// A final newline adds no empty entry: "a\nb\n" gives two lines. A blank line in the middle would
// be kept as an empty string.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Takes its argument by value, so a case can pass a named snapshot and use it again in another
// case.
std::shared_ptr<const miners::Snapshot> shared(miners::Snapshot snapshot) {
    return std::make_shared<const miners::Snapshot>(std::move(snapshot));
}

// The families kept for the alerting rules, tested on their own below.
const std::vector<std::string> kRuleFamilies = {"corvane_device_offline", "corvane_device_fans_fitted",
                                                "corvane_pool_active"};

// The name must end where the family ends, so the first brace or space has to sit right at
// family.size(). A longer name with the same beginning, such as corvane_device_offline_x, has it
// further on and is refused.
bool ofFamily(const std::string& line, const std::string& family) {
    return line.starts_with(family) && line.find_first_of("{ ", family.size()) == family.size();
}

bool ofRuleFamily(const std::string& line) {
    return std::ranges::any_of(kRuleFamilies, [&line](const std::string& f) { return ofFamily(line, f); });
}

// The device samples of a render: every line but comments, the agent's own
// families and those for the alerting rules.
std::vector<std::string> deviceSamples(const std::vector<DeviceMetrics>& devices) {
    std::vector<std::string> samples;
    for (const std::string& line : linesOf(renderMetrics(devices, poll::PollStats::Totals{}))) {
        // The prefix corvane_poll does not catch corvane_pool_up, which differs in its next to
        // last letter before the underscore, so pool samples stay in.
        if (line.starts_with("#") || line.starts_with("corvane_poll") || ofRuleFamily(line)) continue;
        samples.push_back(line);
    }
    return samples;
}

// The samples of the families for the alerting rules alone.
std::vector<std::string> ruleSamples(const std::vector<DeviceMetrics>& devices) {
    std::vector<std::string> samples;
    for (const std::string& line : linesOf(renderMetrics(devices, poll::PollStats::Totals{}))) {
        if (!line.starts_with("#") && ofRuleFamily(line)) samples.push_back(line);
    }
    return samples;
}

// Leaves fansFitted unset, so a device made from it has no corvane_device_fans_fitted sample until
// a test sets the field.
Snapshot full() {
    Snapshot s;
    s.make = "Antminer";
    s.model = "Antminer S19";
    s.hashrate = 95.5e12;
    s.hashrateExpected = 110e12;
    s.temperatureChip = 81;
    s.temperatureBoard = 66.5;
    // The board numbers skip 1 on purpose: the board label must carry the board's own number, 0
    // and 2, and not its place in the list. Fans have no number of their own and are labelled by
    // position.
    s.boards = {{0, 32e12, 80, 65, 76}, {2, 31e12, 81, 66.5, 76}};
    s.fans = {5400, 5520};
    // Both flags are set on the first pool and clear on the second, so the pool families read 1
    // and then 0.
    s.pools = {{"stratum+tcp://pool.example:3333", "farm.1", true, true, 1200, 3},
               {"stratum+tcp://backup.example:3333", "farm.1", false, false, 0, 0}};
    s.accepted = 1200;
    s.rejected = 3;
    s.hardwareErrors = 17;
    s.uptimeSeconds = 86400;
    s.powerWatts = 3250;
    return s;
}

// Every reading unknown, as a firmware that answers but says little.
Snapshot bare() {
    Snapshot s;
    s.make = "Other";
    return s;
}

TEST(MetricsText, DeviceSamplesForEachKindOfDevice) {
    struct Case {
        const char* name;
        DeviceMetrics device;
        std::vector<std::string> expected;
    };
    // The board has no chip reading, so the device's own 72.25 is exported, without a board label.
    // In full() the boards do carry chip readings, and there the device-wide 81 gets no sample of
    // its own.
    Snapshot wholeDevice = bare();
    wholeDevice.make = "Whatsminer";
    wholeDevice.temperatureChip = 72.25;  // an average the firmware gives for the whole miner
    wholeDevice.boards = {{0, 30e12, std::nullopt, 55, 111}};
    Snapshot oddText = bare();
    oddText.make = "Ant\"miner\\";
    // The byte FF is never valid in UTF-8 and becomes the replacement character EF BF BD, while C3
    // A9 is a valid pair and must survive. The space after \xff also ends that escape in the
    // source.
    oddText.model = "S19\nPro \xff \xC3\xA9";
    Snapshot notFinite = bare();
    notFinite.hashrate = std::numeric_limits<double>::quiet_NaN();
    notFinite.powerWatts = std::numeric_limits<double>::infinity();
    // The first fan is left out, yet the second keeps the label 1, so skipping a reading must not
    // renumber the others. Zero is a real speed and is exported.
    notFinite.fans = {std::numeric_limits<double>::quiet_NaN(), 0};

    // Expected lines follow the order of the render: family by family, and within temperatures all
    // chip readings before all board readings. No case passes the separate power value, the fifth
    // field, so no efficiency line is expected even where the snapshot has a power reading.
    const Case cases[] = {
        {"never answered", {"127.0.5.1:4028", false, nullptr, {}},
         {R"(corvane_device_up{device="127.0.5.1:4028",make="",model=""} 0)"}},
        {"every reading",
         {"127.0.5.2:4028", true, shared(full()), {}},
         {R"(corvane_device_up{device="127.0.5.2:4028",make="Antminer",model="Antminer S19"} 1)",
          R"(corvane_device_hashrate_hashes_per_second{device="127.0.5.2:4028"} 9.55e+13)",
          R"(corvane_device_expected_hashrate_hashes_per_second{device="127.0.5.2:4028"} 1.1e+14)",
          R"(corvane_device_temperature_celsius{device="127.0.5.2:4028",board="0",sensor="chip"} 80)",
          R"(corvane_device_temperature_celsius{device="127.0.5.2:4028",board="2",sensor="chip"} 81)",
          R"(corvane_device_temperature_celsius{device="127.0.5.2:4028",board="0",sensor="board"} 65)",
          R"(corvane_device_temperature_celsius{device="127.0.5.2:4028",board="2",sensor="board"} 66.5)",
          R"(corvane_device_fan_rpm{device="127.0.5.2:4028",fan="0"} 5400)",
          R"(corvane_device_fan_rpm{device="127.0.5.2:4028",fan="1"} 5520)",
          R"(corvane_device_shares_total{device="127.0.5.2:4028",result="accepted"} 1200)",
          R"(corvane_device_shares_total{device="127.0.5.2:4028",result="rejected"} 3)",
          R"(corvane_device_hardware_errors_total{device="127.0.5.2:4028"} 17)",
          R"(corvane_device_uptime_seconds{device="127.0.5.2:4028"} 86400)",
          R"(corvane_device_power_watts{device="127.0.5.2:4028"} 3250)",
          R"(corvane_pool_up{device="127.0.5.2:4028",pool="0",url="stratum+tcp://pool.example:3333"} 1)",
          R"(corvane_pool_up{device="127.0.5.2:4028",pool="1",url="stratum+tcp://backup.example:3333"} 0)"}},
        {"offline: labels from its last readings, no readings, its alerts",
         {"[::1]:4029", false, shared(full()), {rules::AlertKind::offline, rules::AlertKind::overheat}},
         {R"(corvane_device_up{device="[::1]:4029",make="Antminer",model="Antminer S19"} 0)",
          R"(corvane_device_alert{device="[::1]:4029",kind="offline",title="Offline"} 1)",
          R"(corvane_device_alert{device="[::1]:4029",kind="overheat",title="Superaquecimento"} 1)"}},
        {"unknown readings have no sample", {"127.0.5.3:4028", true, shared(bare()), {}},
         {R"(corvane_device_up{device="127.0.5.3:4028",make="Other",model=""} 1)"}},
        {"readings that are not numbers have no sample", {"127.0.5.4:4028", true, shared(notFinite), {}},
         {R"(corvane_device_up{device="127.0.5.4:4028",make="Other",model=""} 1)",
          R"(corvane_device_fan_rpm{device="127.0.5.4:4028",fan="1"} 0)"}},
        {"a whole-device temperature no board carries",
         {"127.0.5.5:4028", true, shared(wholeDevice), {}},
         {R"(corvane_device_up{device="127.0.5.5:4028",make="Whatsminer",model=""} 1)",
          R"(corvane_device_temperature_celsius{device="127.0.5.5:4028",sensor="chip"} 72.25)",
          R"(corvane_device_temperature_celsius{device="127.0.5.5:4028",board="0",sensor="board"} 55)"}},
        {"firmware text escaped, bad bytes replaced", {"127.0.5.6:4028", true, shared(oddText), {}},
         {"corvane_device_up{device=\"127.0.5.6:4028\",make=\"Ant\\\"miner\\\\\",model=\"S19\\nPro \xEF\xBF\xBD \xC3\xA9\"} 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deviceSamples({c.device}), c.expected);
    }
}

// Walks the text with one open family at a time. Each TYPE line closes the family before it, and a
// later sample under a closed name fails.
TEST(MetricsText, EachFamilyOnceWithItsSamplesTogether) {
    std::vector<DeviceMetrics> devices;
    for (int i = 1; i <= 3; ++i) {
        // The middle device is offline, so most of its readings are missing, and the alert on
        // every device gives that family samples as well.
        devices.push_back({"127.0.5." + std::to_string(i) + ":4028", i != 2, shared(full()), {rules::AlertKind::poolDead}});
    }
    const std::string text = renderMetrics(devices, poll::PollStats::Totals{});
    ASSERT_TRUE(text.ends_with("\n"));
    EXPECT_FALSE(text.ends_with("\n\n"));
    const auto lines = linesOf(text);

    std::map<std::string, int> helps, types;
    std::set<std::string> closed;
    std::string family;
    for (const std::string& line : lines) {
        if (line.starts_with("# HELP ")) {
            // Both header prefixes are 7 characters long, so the name runs from position 7 up to
            // the next space.
            ++helps[line.substr(7, line.find(' ', 7) - 7)];
        } else if (line.starts_with("# TYPE ")) {
            const std::string name = line.substr(7, line.find(' ', 7) - 7);
            ++types[name];
            if (!family.empty()) closed.insert(family);
            family = name;
        } else {
            SCOPED_TRACE(line);
            // A prefix is enough here because histogram samples add _bucket, _sum or _count to the
            // name in their TYPE line.
            ASSERT_TRUE(line.starts_with(family)) << "a sample outside its family";
            const std::string name = line.substr(0, line.find_first_of("{ "));
            EXPECT_EQ(closed.count(name), 0u);
        }
    }
    // Counts header names, so adding or removing a family changes the number. Families without a
    // sample in this render count too: fansFitted is unset and no power is handed in for
    // efficiency.
    EXPECT_EQ(helps.size(), 17u);
    // Equal maps mean the same names with the same number of HELP and TYPE lines; the loop below
    // then holds that number to one.
    EXPECT_EQ(helps, types);
    for (const auto& [name, count] : types) EXPECT_EQ(count, 1) << name;
}

// Efficiency only where the power (read, or nominal as the agent hands it
// in) and the hashrate are both known, and never for a device offline.
TEST(MetricsText, EfficiencyOnlyWhereBothPowerAndHashrateAreKnown) {
    constexpr std::string_view family = "corvane_device_efficiency_joules_per_terahash";
    // The snapshot loses its power but the second case still hands in 3010, which shows that
    // efficiency uses the handed-in value and not the snapshot's.
    Snapshot noPower = full();
    noPower.powerWatts.reset();
    Snapshot noHashrate = full();
    noHashrate.hashrate.reset();
    // A hashrate of zero is known but cannot be divided by, so it must give no sample instead of
    // an infinite one.
    Snapshot stopped = full();
    stopped.hashrate = 0;
    struct Case {
        const char* name;
        DeviceMetrics device;
        std::optional<std::string> expected;
    };
    // A watt is a joule per second, so watts over terahashes per second give joules per terahash:
    // 3250 / 95.5 is about 34.03, and 3010 / 95.5 about 31.52.
    const Case cases[] = {
        {"firmware power", {"127.0.5.1:4028", true, shared(full()), {}, 3250}, R"({device="127.0.5.1:4028"} 34.031413612565444)"},
        {"nominal power", {"127.0.5.2:4028", true, shared(noPower), {}, 3010}, R"({device="127.0.5.2:4028"} 31.51832460732984)"},
        {"no power known", {"127.0.5.3:4028", true, shared(noPower), {}, std::nullopt}, std::nullopt},
        {"no hashrate", {"127.0.5.4:4028", true, shared(noHashrate), {}, 3250}, std::nullopt},
        {"hashing nothing", {"127.0.5.5:4028", true, shared(stopped), {}, 3250}, std::nullopt},
        {"offline", {"127.0.5.6:4028", false, shared(full()), {}, 3250}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> found;
        for (const std::string& line : deviceSamples({c.device})) {
            if (line.starts_with(family)) found.push_back(line.substr(family.size()));
        }
        // The optional becomes a list of one or none, so a sample written twice fails as well as a
        // missing one.
        EXPECT_EQ(found, c.expected ? std::vector<std::string>{*c.expected} : std::vector<std::string>{});
    }
}

// What Prometheus needs to judge as the agent does: an unreadable miner is
// not offline, the firmware's count of fans, and which pool is in use.
TEST(MetricsText, FamiliesForTheAlertingRules) {
    struct Case {
        const char* name;
        DeviceMetrics device;
        std::vector<std::string> expected;
    };
    Snapshot fitted = full();
    // Differs from the two speeds in fans, so a count taken from that list would show 2 instead of
    // 4.
    fitted.fansFitted = 4;
    // The last two cases use the fitted snapshot although the device gives no usable answer: fan
    // count and pools are there to be exported, and must be held back because of the device's
    // state. They differ in the sixth field, which marks an unreadable answer and turns offline
    // from 1 to 0.
    const Case cases[] = {
        {"never answered", {"127.0.5.1:4028", false, nullptr, {}},
         {R"(corvane_device_offline{device="127.0.5.1:4028"} 1)"}},
        {"online, the firmware silent on its fans",
         {"127.0.5.2:4028", true, shared(full()), {}},
         {R"(corvane_device_offline{device="127.0.5.2:4028"} 0)",
          R"(corvane_pool_active{device="127.0.5.2:4028",pool="0",url="stratum+tcp://pool.example:3333"} 1)",
          R"(corvane_pool_active{device="127.0.5.2:4028",pool="1",url="stratum+tcp://backup.example:3333"} 0)"}},
        {"online, four fans fitted",
         {"127.0.5.3:4028", true, shared(fitted), {}},
         {R"(corvane_device_offline{device="127.0.5.3:4028"} 0)",
          R"(corvane_device_fans_fitted{device="127.0.5.3:4028"} 4)",
          R"(corvane_pool_active{device="127.0.5.3:4028",pool="0",url="stratum+tcp://pool.example:3333"} 1)",
          R"(corvane_pool_active{device="127.0.5.3:4028",pool="1",url="stratum+tcp://backup.example:3333"} 0)"}},
        {"answering unreadably: not offline, no readings",
         {"127.0.5.4:4028", false, shared(fitted), {}, std::nullopt, true},
         {R"(corvane_device_offline{device="127.0.5.4:4028"} 0)"}},
        {"offline after it answered: no readings",
         {"127.0.5.5:4028", false, shared(fitted), {rules::AlertKind::offline}},
         {R"(corvane_device_offline{device="127.0.5.5:4028"} 1)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ruleSamples({c.device}), c.expected);
    }
}

TEST(MetricsLabels, EscapedAsTheFormatRequires) {
    struct Case {
        std::string value;
        std::string expected;
    };
    // Backslash, quote and newline are escaped, while tab and carriage return pass through
    // unchanged. In the bad byte case C3 announces a second byte, but a space follows: C3 alone is
    // replaced and the space is kept. The last case puts all three escaped characters side by
    // side, and each must be escaped exactly once.
    const Case cases[] = {
        {"", R"("")"},
        {"127.0.0.1:4028", R"("127.0.0.1:4028")"},
        {R"(a\b)", R"("a\\b")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {"two\nlines", R"("two\nlines")"},
        {"tab\tand\rreturn stay", "\"tab\tand\rreturn stay\""},
        {"ação", "\"ação\""},
        {"bad \xC3 byte", "\"bad \xEF\xBF\xBD byte\""},
        {"\\\n\"", R"("\\\n\"")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Starts empty, so the quotes around each expected value come from the function itself.
        std::string out;
        appendLabelValue(out, c.value);
        EXPECT_EQ(out, c.expected);
    }
}

}  // namespace
}  // namespace corvane::monitor::web
