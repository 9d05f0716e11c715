// The CSV exports read back by a CSV reader of the test's own, written for
// what a Brazilian spreadsheet expects (byte-order mark, ";", quotes,
// decimal comma, dd/MM/yyyy HH:mm): every device and every minute asked
// for is there, with its values, through the same routes the agent serves.
#include "monitor/web/export_csv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "monitor/web/api.h"
#include "monitor/web/csv_text.h"
#include "monitor/rules/alert_kinds.h"
#include "store_fixture.h"
#include "test_env.h"

namespace corvane::monitor::web {
namespace {

using history::kMinute;
using history::T0;

// ---- A small CSV reader, as a spreadsheet reads these files ----

struct Table {
    // The rows below the header only, so row 0 is the first device or minute; readCsv checks each
    // row's width against the header.
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;

    // Finds a column by its exact title, so the tests don't depend on column order. A missing
    // title fails the test and then yields 0, which lets the other checks run on with the first
    // column's text.
    std::size_t column(const std::string& title) const {
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (header[i] == title) return i;
        }
        ADD_FAILURE() << "no column " << title;
        return 0;
    }
    // Both lookups are bounds-checked and throw when the row or cell is missing, so the tests
    // assert the row count first. The reference lives as long as the table.
    const std::string& at(std::size_t row, const std::string& title) const { return rows.at(row).at(column(title)); }
};

// RFC 4180 with ";" between fields, after a UTF-8 byte-order mark; every
// row as long as the header.
Table readCsv(std::string_view bytes) {
    Table table;
    const std::string_view bom = "\xEF\xBB\xBF";
    // Not fatal: without the mark, reading goes on from the first byte, so that the other checks
    // still report.
    EXPECT_TRUE(bytes.starts_with(bom)) << "no byte-order mark";
    if (bytes.starts_with(bom)) bytes.remove_prefix(bom.size());
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    // While quoted is true, ";" and line breaks are data. fieldStarted stays true after the
    // closing quote, so a later quote in the same field can't open a second quoted part.
    bool quoted = false;
    bool fieldStarted = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (quoted) {
            // The doubled quote must be tried before the closing one. In "um ""dois""" the last
            // three quotes read as one literal quote followed by the closing one; the other order
            // would end the field too early.
            if (c == '"' && i + 1 < bytes.size() && bytes[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"' && !fieldStarted) {
            // The quote itself isn't stored. An empty quoted field closes on its next character
            // and gives an empty string.
            quoted = fieldStarted = true;
        } else if (c == ';') {
            row.push_back(std::move(field));
            // A moved-from string has no specified content, so it is cleared before the next field
            // is gathered.
            field.clear();
            fieldStarted = false;
        } else if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            // Only the CR LF pair ends a row. A CR on its own falls through to the last branch and
            // is kept as data.
            row.push_back(std::move(field));
            rows.push_back(std::move(row));
            field.clear();
            row.clear();
            fieldStarted = false;
            // Steps over the LF, which would otherwise count as a bare line feed at the start of
            // the next row.
            ++i;
        } else {
            EXPECT_NE(c, '"') << "a quote inside an unquoted field";
            EXPECT_NE(c, '\n') << "a bare line feed outside quotes";
            field += c;
            fieldStarted = true;
        }
    }
    EXPECT_FALSE(quoted) << "a quoted field never closed";
    // Rows are stored only at their CRLF, so text after the last one would be missing from the
    // table; this reports it.
    EXPECT_TRUE(row.empty() && field.empty()) << "the last row has no CRLF";
    if (rows.empty()) {
        ADD_FAILURE() << "no header row";
        return table;
    }
    table.header = rows.front();
    table.rows.assign(rows.begin() + 1, rows.end());
    // With equal widths, an index found by column() in the header is valid in every row.
    for (const auto& r : table.rows) EXPECT_EQ(r.size(), table.header.size());
    return table;
}

// A number as a pt-BR spreadsheet reads it: a decimal comma, no point.
std::optional<double> decimal(const std::string& text) {
    // An empty cell is how an unknown reading is written, so it gives nullopt without failing the
    // test. Malformed text gives nullopt too, but with a failure.
    if (text.empty()) return std::nullopt;
    if (text.find('.') != std::string::npos) {
        ADD_FAILURE() << "a point in " << text;
        return std::nullopt;
    }
    std::string c = text;
    // Only the first comma becomes a point. In "1,234,5" strtod then stops at the second comma,
    // and the check on end reports the text.
    if (const auto comma = c.find(','); comma != std::string::npos) c[comma] = '.';
    char* end = nullptr;
    const double value = std::strtod(c.c_str(), &end);
    // The whole text has to be consumed, so a number followed by a unit or other leftovers is
    // refused.
    if (end != c.c_str() + c.size()) {
        ADD_FAILURE() << text << " is no number";
        return std::nullopt;
    }
    return value;
}

// The test's time zone: three hours behind UTC all year, so that local
// times are worked out here without the C library's help.
constexpr std::int64_t kZoneOffset = -3 * 3600;

// Shifts the instant by the zone's offset and then breaks it down as UTC, so the result doesn't
// depend on TZ or on the code under test. For 1766050200 (09:30 UTC) it gives 18/12/2025 06:30.
std::string localText(std::int64_t unixSeconds) {
    const std::time_t shifted = static_cast<std::time_t>(unixSeconds + kZoneOffset);
    std::tm utc{};
    gmtime_r(&shifted, &utc);
    char buffer[64];
    // tm_mon counts from 0 and tm_year from 1900, hence the two additions.
    std::snprintf(buffer, sizeof buffer, "%02d/%02d/%04d %02d:%02d", utc.tm_mday, utc.tm_mon + 1, utc.tm_year + 1900,
                  utc.tm_hour, utc.tm_min);
    return buffer;
}

// Sets the process's time zone for as long as the object lives, then puts the old one back. TZ
// belongs to the whole process, so nothing else may depend on another zone meanwhile. POSIX counts
// hours west of UTC as positive: "<-03>3" is UTC-3, the same zone as kZoneOffset.
class LocalZone {
public:
    LocalZone() {
        // Copied at once, because the setenv call that follows may invalidate the pointer getenv
        // returned.
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        ::setenv("TZ", "<-03>3", 1);
        ::tzset();
    }
    ~LocalZone() {
        // A variable that was unset is removed again rather than set to an empty string, which the
        // C library reads differently. tzset then makes it take up the restored value.
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty when TZ wasn't set at all.
    std::optional<std::string> saved_;
};

// ---- The writer's pieces ----

TEST(CsvText, WritesNumbersWithADecimalComma) {
    // Needed by the localTime call below, whose expected text is in this zone.
    LocalZone zone;
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    // The number of decimals is a maximum: 72.0 with one gives "72", while the zeros of 6000 stay.
    // A value that rounds to zero loses its minus sign, and small ones never turn to exponents.
    // 2.675 gives "2,67" because the nearest double lies just below 2.675.
    const std::vector<Case> cases = {
        {72.5, 1, "72,5"},    {72.0, 1, "72"},          {110.000001, 6, "110,000001"}, {0.0095, 6, "0,0095"},
        {-4.25, 2, "-4,25"},  {-0.001, 1, "0"},         {1234567.0, 0, "1234567"},     {2.675, 2, "2,67"},
        {5999.6, 0, "6000"},  {1e-7, 6, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decimalCommaText(c.value, c.decimals), c.text);
    }
    // Unknown, NaN and infinite values each leave an empty field instead of a word or a 0. The
    // four of them put four separators in front of the time.
    CsvWriter csv;
    csv.number(std::nullopt, 1);
    csv.number(NAN, 1);
    csv.number(INFINITY, 1);
    csv.localTime(std::nullopt);
    csv.localTime(1766050200);  // 2025-12-18 09:30 UTC
    csv.endRow();
    EXPECT_EQ(csv.str(), "\xEF\xBB\xBF;;;;18/12/2025 06:30\r\n");
}

// Two separate steps are checked. A leading "=", "+", "-", "@" or tab gets an apostrophe, which
// remains part of the text when read back; "=" further in, as in "a=b", doesn't. Quotes are added
// only for ";", a quote or a line break, and they go around the apostrophe too. An invalid UTF-8
// byte becomes U+FFFD, while "galpão" passes unchanged.
TEST(CsvText, GuardsFormulasAndQuotesWhatNeedsIt) {
    struct Case {
        std::string field;
        std::string written;  // between the separators
        std::string read;     // what a spreadsheet shows
    };
    const std::vector<Case> cases = {
        {"S19 rack 1", "S19 rack 1", "S19 rack 1"},
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\"", "'=HYPERLINK(\"http://x\")"},
        {"+55 11", "'+55 11", "'+55 11"},
        {"-1", "'-1", "'-1"},
        {"@SUM(A1)", "'@SUM(A1)", "'@SUM(A1)"},
        {"\tcmd", "'\tcmd", "'\tcmd"},
        {"a=b", "a=b", "a=b"},
        {"a;b", "\"a;b\"", "a;b"},
        {"um \"dois\"", "\"um \"\"dois\"\"\"", "um \"dois\""},
        {"linha 1\nlinha 2", "\"linha 1\nlinha 2\"", "linha 1\nlinha 2"},
        {"galpão", "galpão", "galpão"},
        {"bad\xff", "bad\xEF\xBF\xBD", "bad\xEF\xBF\xBD"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        CsvWriter csv;
        // Neighbours on both sides show that the field neither swallows a separator nor adds one.
        csv.text("x");
        csv.text(c.field);
        csv.text("y");
        csv.endRow();
        EXPECT_EQ(csv.str(), "\xEF\xBB\xBFx;" + c.written + ";y\r\n");
        // As the header of a table of its own: read back whole.
        const Table read = readCsv(csv.str());
        // The only row is taken as the header, so all three fields can be compared at once.
        EXPECT_EQ(read.header, (std::vector<std::string>{"x", c.read, "y"}));
    }
}

// ---- The routes ----

miners::Snapshot readings(double hashrate) {
    miners::Snapshot s;
    s.make = "Antminer";
    s.model = "Antminer S19";
    s.firmware = "bmminer 1.0";
    // Hashrates are in H/s here and in TH/s in the export: 1.1e14 becomes 110.
    s.hashrate = hashrate;
    s.hashrateExpected = 1.1e14;
    s.temperatureChip = 71.5;
    s.temperatureBoard = 60;
    // Exported as their mean, 5050.
    s.fans = {5000, 5100};
    s.powerWatts = 3250;
    s.accepted = 1200;
    s.rejected = 3;
    s.uptimeSeconds = 5400;
    s.pools.push_back(miners::Pool{"stratum+tcp://pool.example:3333", "w", true, true, 1200, 3});
    return s;
}

// Puts three devices in a fleet and opens a history in a temporary directory, then serves the
// export routes over both with a fixed clock. A test fills the fleet or the store first and calls
// get() afterwards, with no socket involved.
class Exports : public ::testing::Test {
protected:
    // Ten seconds into the 101st minute after T0: 20:40 local time.
    static constexpr std::int64_t kNowSeconds = T0 + 100 * kMinute + 10;
    static fleet::WallClock::time_point at(std::int64_t seconds) {
        return fleet::WallClock::time_point(std::chrono::seconds(seconds));
    }

    // Runs after all members are built, so the fleet and recorder that the routes point to exist.
    // The clock lambda captures nothing and returns the same instant each time, which fixes file
    // names, time windows and the length of open alerts.
    Exports() {
        fleet.setDevices(devices);
        http::Router router;
        addExportRoutes(router, ExportRoutes{.fleet = &fleet, .history = &recorder, .now = [] { return at(kNowSeconds); }});
        handler = apiHandler(std::move(router));
    }

    // Splits the target at its first "?" and leaves the query percent-encoded, so that decoding is
    // tested along with the route. A target without a query is its own path.
    http::Response get(const std::string& target) {
        http::Request req;
        req.method = "GET";
        req.target = target;
        req.path = target.substr(0, target.find('?'));
        if (target.find('?') != std::string::npos) req.rawQuery = target.substr(target.find('?') + 1);
        http::Response res;
        handler(req, res);
        return res;
    }

    // One poll in each minute of `count` from `first`, each minute flushed.
    void recordMinutes(const std::string& id, std::int64_t first, int count, double hashrate) {
        // Each minute gets values of its own: the hashrate rises by 1e9 H/s (0.001 TH/s) and the
        // chip temperature runs from 70 to 74 and starts over. A skipped or swapped minute
        // therefore shows in the values, not only in the time.
        history::Store& store = *recorder.store();
        for (int i = 0; i < count; ++i) {
            const std::int64_t t = first + i * kMinute;
            history::Sample sample = history::reading(hashrate + i * 1e9, 70 + (i % 5), 60);
            store.record(id, t + 30, sample);
            // Flushed five seconds after the minute's end, so that it is complete. flush returns
            // an error that is true on failure. A failed assertion leaves only this helper, and
            // the test that called it goes on.
            ASSERT_FALSE(store.flush(t + kMinute + 5)) << store.status().text();
        }
    }

    // Order matters here: members are destroyed in reverse. The handler goes before the recorder
    // and fleet it points to, the recorder before the directory holding its file, and the zone
    // last.
    LocalZone zone;
    corvane::testing::TempDir dir;
    // Listed in the order the export should have. The names carry a separator, quotes, a formula
    // and a line break, and the second device alone has a nominal power (1400 W) and an expected
    // rate (9.5 TH/s).
    std::vector<fleet::Device> devices = {
        {{{fleet::HostKind::ipv4, "127.0.5.1"}, 4028}, "S19; rack \"A\"", "galpão 1"},
        {{{fleet::HostKind::ipv4, "127.0.5.2"}, 4029}, "=cmd|' /C calc'!A0", "-2", 1400.0, 9.5e12},
        {{{fleet::HostKind::ipv6, "::1"}, 4028}, "linha 1\nlinha 2", ""},
    };
    fleet::Fleet fleet;
    history::Recorder recorder{history::Store::open(dir / "Corvane/history.sqlite3", history::quickOptions()),
                               std::chrono::seconds(1)};
    http::Handler handler;
};

TEST_F(Exports, DevicesHoldEveryDeviceWithItsReadings) {
    poll::PollResult answered;
    answered.id = "127.0.5.1:4028";
    answered.at = at(kNowSeconds - 5);
    answered.family = miners::Family::antminer;
    answered.snapshot = readings(1.105e14);
    fleet.record(answered);
    // Refused for a quarter of an hour: offline, with its alert.
    const Error why = Error::fromCode(std::make_error_code(std::errc::connection_refused), "conexão recusada");
    // Oldest first, as the polls would have come in.
    for (const std::int64_t ago : {900, 890}) {
        poll::PollResult refused;
        refused.id = "127.0.5.2:4029";
        refused.at = at(kNowSeconds - ago);
        refused.snapshot = fail(why);
        fleet.record(refused);
    }
    // Uses the same instant as the routes' clock, after all polls are in and before the request
    // reads the fleet.
    fleet.tick(at(kNowSeconds));

    const http::Response res = get("/api/export/devices.csv");
    // Fatal, since the body of an error isn't a table and reading it would only add misleading
    // failures.
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header("Content-Type"), "text/csv; charset=utf-8");
    // The stamp is local time to the minute, without a colon; in UTC it would say 2340.
    EXPECT_EQ(res.header("Content-Disposition"),
              "attachment; filename=\"corvane-equipamentos-" + std::string("2023-11-14-2040") + ".csv\"");
    const Table table = readCsv(res.content());
    ASSERT_EQ(table.rows.size(), 3u);
    EXPECT_EQ(table.header.front(), "Equipamento");

    // In the fleet's order: addresses, then IPv6.
    EXPECT_EQ(table.at(0, "Equipamento"), "127.0.5.1:4028");
    EXPECT_EQ(table.at(0, "Nome"), "S19; rack \"A\"");
    EXPECT_EQ(table.at(0, "Grupo"), "galpão 1");
    EXPECT_EQ(table.at(0, "Estado"), "online");
    EXPECT_EQ(table.at(0, "Última leitura"), localText(kNowSeconds - 5));
    EXPECT_EQ(table.at(0, "Modelo"), "Antminer S19");
    EXPECT_DOUBLE_EQ(*decimal(table.at(0, "Hashrate (TH/s)")), 110.5);
    EXPECT_DOUBLE_EQ(*decimal(table.at(0, "Hashrate esperado (TH/s)")), 110);
    EXPECT_DOUBLE_EQ(*decimal(table.at(0, "Temperatura do chip (°C)")), 71.5);
    EXPECT_DOUBLE_EQ(*decimal(table.at(0, "Ventoinhas (RPM médio)")), 5050);
    EXPECT_DOUBLE_EQ(*decimal(table.at(0, "Potência (W)")), 3250);
    EXPECT_EQ(table.at(0, "Origem da potência"), "firmware");
    // The quotient is about 29.41, exported with one decimal.
    EXPECT_DOUBLE_EQ(*decimal(table.at(0, "J/TH")), 29.4);  // 3250 W / 110.5 TH/s
    EXPECT_DOUBLE_EQ(*decimal(table.at(0, "Tempo ligado (h)")), 1.5);
    EXPECT_EQ(table.at(0, "Pool ativa"), "stratum+tcp://pool.example:3333");
    EXPECT_EQ(table.at(0, "Porta"), "4028");

    EXPECT_EQ(table.at(1, "Equipamento"), "127.0.5.2:4029");
    EXPECT_EQ(table.at(1, "Nome"), "'=cmd|' /C calc'!A0");
    EXPECT_EQ(table.at(1, "Grupo"), "'-2");
    EXPECT_EQ(table.at(1, "Estado"), "offline");
    // The whole error text, accents included, has to survive the trip through the CSV.
    EXPECT_EQ(table.at(1, "Erro"), why.text());
    EXPECT_EQ(table.at(1, "Alertas"), rules::alertTitle("offline"));
    // Empty rather than 0, since a 0 would read as a measured rate.
    EXPECT_EQ(table.at(1, "Hashrate (TH/s)"), "");
    // Offline: its nominal power and expected rate are the user's, and no
    // efficiency without a rate read now.
    EXPECT_DOUBLE_EQ(*decimal(table.at(1, "Potência (W)")), 1400);
    EXPECT_EQ(table.at(1, "Origem da potência"), "nominal");
    EXPECT_DOUBLE_EQ(*decimal(table.at(1, "Hashrate esperado (TH/s)")), 9.5);
    EXPECT_EQ(table.at(1, "J/TH"), "");

    // The brackets keep the address's own colons apart from the one before the port. This device
    // was never polled, yet it has its row, with empty cells for what is unknown.
    EXPECT_EQ(table.at(2, "Equipamento"), "[::1]:4028");
    EXPECT_EQ(table.at(2, "Nome"), "linha 1\nlinha 2");
    EXPECT_EQ(table.at(2, "Fabricante"), "");
    EXPECT_EQ(table.at(2, "Última leitura"), "");
}

// Records three series with known values, then checks each export row by row for time, value and
// completeness.
TEST_F(Exports, HistoryHoldsEveryMinuteAskedFor) {
    recordMinutes("127.0.5.1:4028", T0, 100, 1.1e14);
    // 9.5e9 H/s is 0.0095 TH/s, so a column rounded to two decimals would fail the comparison
    // below.
    recordMinutes("127.0.5.2:4029", T0 + 50 * kMinute, 50, 9.5e9);  // added later; a small miner
    recordMinutes("127.0.9.9:4028", T0, 100, 1e14);                   // no longer listed
    struct Case {
        const char* what;
        std::string target;
        // Both ends are included, so a span from minute 40 to minute 99 stands for 60 rows.
        std::map<std::string, std::pair<std::int64_t, std::int64_t>> minutes;  // id -> [first, last] minute
        std::string fileName;
    };
    // Now is 100 minutes and 10 seconds after T0. An hour earlier is 40 minutes and 10 seconds,
    // which rounds down to minute 40.
    const std::int64_t hourAgo = T0 + 40 * kMinute;  // the minute of now - 1 h
    // The file name holds the hours, even when they are the default 24, and the device if one was
    // asked for, with "-" in place of the colon. The 24-hour case still expects 100 rows: minutes
    // without data aren't filled in.
    const std::vector<Case> cases = {
        {"the whole farm, one hour", "/api/export/history.csv?hours=1",
         {{"127.0.5.1:4028", {hourAgo, T0 + 99 * kMinute}}, {"127.0.5.2:4029", {T0 + 50 * kMinute, T0 + 99 * kMinute}}},
         "corvane-historico-1h-2023-11-14-2040.csv"},
        {"one device, default 24 hours", "/api/export/history.csv?device=127.0.5.1:4028",
         {{"127.0.5.1:4028", {T0, T0 + 99 * kMinute}}},
         "corvane-historico-127.0.5.1-4028-24h-2023-11-14-2040.csv"},
        {"one device, id percent-encoded", "/api/export/history.csv?hours=2&device=127.0.5.2%3A4029",
         {{"127.0.5.2:4029", {T0 + 50 * kMinute, T0 + 99 * kMinute}}},
         "corvane-historico-127.0.5.2-4029-2h-2023-11-14-2040.csv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const http::Response res = get(c.target);
        ASSERT_EQ(res.status, 200) << res.body;
        EXPECT_EQ(res.header("Content-Type"), "text/csv; charset=utf-8");
        EXPECT_EQ(res.header("Content-Disposition"), "attachment; filename=\"" + c.fileName + "\"");
        const Table table = readCsv(res.content());
        std::map<std::string, std::vector<std::string>> seen;  // id -> times, in file order
        for (std::size_t r = 0; r < table.rows.size(); ++r) {
            const std::string id = table.at(r, "Equipamento");
            const auto want = c.minutes.find(id);
            // Fatal because want is dereferenced next.
            ASSERT_NE(want, c.minutes.end()) << "unexpected device " << id;
            // The rows already seen for this device number the current one: its k-th row, from 0,
            // must be k minutes after the first. A gap, a duplicate or a wrong order thus shows at
            // the row where it begins. Devices are counted apart, so their rows may be
            // interleaved.
            const std::int64_t t = want->second.first + static_cast<std::int64_t>(seen[id].size()) * kMinute;
            seen[id].push_back(table.at(r, "Data e hora"));
            EXPECT_EQ(table.at(r, "Data e hora"), localText(t)) << id << " row " << r;
            EXPECT_EQ(table.at(r, "Online"), "sim");
            EXPECT_EQ(table.at(r, "Período (min)"), "1");
            // Counts from the start of the recording, not of the export, because recordMinutes
            // derived the values from that index. The first row of the one-hour export has i = 40
            // and so 110.04 TH/s.
            const std::int64_t i = (t - (id == "127.0.5.1:4028" ? T0 : T0 + 50 * kMinute)) / kMinute;
            const double base = id == "127.0.5.1:4028" ? 110 : 0.0095;
            const auto hashrate = decimal(table.at(r, "Hashrate (TH/s)"));
            ASSERT_TRUE(hashrate);
            // The tolerance covers floating-point error only; neighbouring minutes differ by
            // 0.001.
            EXPECT_NEAR(*hashrate, base + static_cast<double>(i) * 0.001, 1e-9) << id << " row " << r;
            EXPECT_DOUBLE_EQ(*decimal(table.at(r, "Temperatura do chip (°C)")), 70 + static_cast<double>(i % 5));
            EXPECT_DOUBLE_EQ(*decimal(table.at(r, "Ventoinhas (RPM médio)")), 5000);
        }
        // The loop above can't notice rows missing at the end or a device missing altogether; the
        // count does. An absent device gets an empty list here and fails with 0.
        for (const auto& [id, span] : c.minutes) {
            EXPECT_EQ(seen[id].size(), static_cast<std::size_t>((span.second - span.first) / kMinute + 1)) << id;
        }
        // The name of a device whose name needs quotes comes back whole.
        for (std::size_t r = 0; r < table.rows.size(); ++r) {
            if (table.at(r, "Equipamento") == "127.0.5.1:4028") {
                EXPECT_EQ(table.at(r, "Nome"), "S19; rack \"A\"");
            }
        }
    }
}

// No history is recorded here, so each answer rests on the query and the device list alone. The
// limit of 2160 hours is 90 days; 2161 is the first value past it, and "1h" shows that the hours
// must be a number to the last character.
TEST_F(Exports, HistoryRefusesWhatItCannotAnswer) {
    struct Case {
        const char* what;
        std::string target;
        int status;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"zero hours", "/api/export/history.csv?hours=0", 400, "de 1 a 2160"},
        {"beyond 90 days", "/api/export/history.csv?hours=2161", 400, "de 1 a 2160"},
        {"not a number", "/api/export/history.csv?hours=1h", 400, "de 1 a 2160"},
        {"a device not listed", "/api/export/history.csv?device=127.0.9.9:4028", 404, "não encontrado"},
        {"no device at all", "/api/export/history.csv?device=abc", 404, "não encontrado"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const http::Response res = get(c.target);
        EXPECT_EQ(res.status, c.status);
        EXPECT_NE(res.body.find(c.error), std::string::npos) << res.body;
    }
}

TEST_F(Exports, HistoryOfAFarmBeyondASpreadsheetIsRefused) {
    // 100 devices of 90 days: 2,880 minutes and 8,448 quarter hours each,
    // past the 1,048,575 rows a sheet holds; one of them fits.
    std::vector<fleet::Device> many;
    for (int i = 0; i < 100; ++i) many.push_back({{{fleet::HostKind::ipv4, "127.0.6." + std::to_string(i)}, 4028}, "", ""});
    // Replaces the fixture's three devices. Nothing is recorded for the new ones, so the refusal
    // comes from the number of devices and hours, not from rows found in the store.
    fleet.setDevices(many);
    // 11,328 rows for each device make 1,132,800 for the farm. Seven days with the same two days
    // of minutes come to 3,360 each, or 336,000, and fit.
    const http::Response farm = get("/api/export/history.csv?hours=2160");
    EXPECT_EQ(farm.status, 400);
    EXPECT_NE(farm.body.find("limite de linhas"), std::string::npos) << farm.body;
    EXPECT_EQ(get("/api/export/history.csv?hours=168").status, 200);
    EXPECT_EQ(get("/api/export/history.csv?hours=2160&device=127.0.6.7:4028").status, 200);
}

// Covers an alert that ended, one still open and one of a device no longer listed.
TEST_F(Exports, AlertsHoldEveryAlertWithItsTimes) {
    history::Store& store = *recorder.store();
    store.recordAlertStart("127.0.5.1:4028", "overheat", T0 + 10 * kMinute);
    // The end repeats device, kind and start time, which together tell which alert is meant.
    store.recordAlertEnd("127.0.5.1:4028", "overheat", T0 + 10 * kMinute, T0 + 25 * kMinute + 30);
    store.recordAlertStart("127.0.5.2:4029", "offline", T0 + 90 * kMinute);
    store.recordAlertStart("127.0.9.9:4028", "poolDead", T0 + 5 * kMinute);
    // Writes the queued alerts before the route reads them.
    ASSERT_FALSE(store.flush(kNowSeconds));

    const http::Response res = get("/api/export/alerts.csv");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header("Content-Disposition"), "attachment; filename=\"corvane-alertas-2023-11-14-2040.csv\"");
    const Table table = readCsv(res.content());
    ASSERT_EQ(table.rows.size(), 3u);
    struct Row {
        const char* device;
        const char* name;
        const char* kind;
        std::int64_t since;
        // Empty while the alert is still open.
        std::optional<std::int64_t> ended;
        double minutes;
        const char* state;
    };
    // Newest start first, unlike the order they were recorded in. An open alert lasts until now:
    // from minute 90 that is 10 minutes and 10 seconds. The ended one lasts from 10:00 to 25:30,
    // so 15.5. The unlisted device keeps its alert, but without a name.
    const Row rows[] = {
        {"127.0.5.2:4029", "'=cmd|' /C calc'!A0", "offline", T0 + 90 * kMinute, std::nullopt, 10 + 10.0 / 60, "em andamento"},
        {"127.0.5.1:4028", "S19; rack \"A\"", "overheat", T0 + 10 * kMinute, T0 + 25 * kMinute + 30, 15.5, "encerrado"},
        {"127.0.9.9:4028", "", "poolDead", T0 + 5 * kMinute, std::nullopt, 95 + 10.0 / 60, "em andamento"},
    };
    for (std::size_t r = 0; r < std::size(rows); ++r) {
        SCOPED_TRACE(rows[r].device);
        EXPECT_EQ(table.at(r, "Equipamento"), rows[r].device);
        EXPECT_EQ(table.at(r, "Nome"), rows[r].name);
        EXPECT_EQ(table.at(r, "Tipo"), rows[r].kind);
        EXPECT_EQ(table.at(r, "Alerta"), rules::alertTitle(rows[r].kind));
        EXPECT_EQ(table.at(r, "Início"), localText(rows[r].since));
        EXPECT_EQ(table.at(r, "Fim"), rows[r].ended ? localText(*rows[r].ended) : "");
        // Allows for rounding to one decimal: 10.1667 may be written as 10,2.
        EXPECT_NEAR(*decimal(table.at(r, "Duração (min)")), rows[r].minutes, 0.05);
        EXPECT_EQ(table.at(r, "Situação"), rows[r].state);
    }
}

TEST_F(Exports, WithoutAHistoryTheExportsSayWhy) {
    // A recorder without a store stands for a history that couldn't be opened. It is declared
    // before the handler that points to it and so outlives it.
    history::Recorder none{nullptr, std::chrono::seconds(1)};
    http::Router router;
    addExportRoutes(router, ExportRoutes{.fleet = &fleet, .history = &none, .now = [] { return at(kNowSeconds); }});
    const http::Handler without = apiHandler(std::move(router));
    for (const char* target : {"/api/export/history.csv", "/api/export/alerts.csv"}) {
        SCOPED_TRACE(target);
        http::Request req;
        req.method = "GET";
        req.target = req.path = target;
        http::Response res;
        without(req, res);
        EXPECT_EQ(res.status, 503);
    }
    // The devices need no history.
    http::Request req;
    req.method = "GET";
    req.target = req.path = "/api/export/devices.csv";
    http::Response res;
    without(req, res);
    EXPECT_EQ(res.status, 200);
    // Devices that were never polled still have their rows.
    EXPECT_EQ(readCsv(res.content()).rows.size(), 3u);
}

}  // namespace
}  // namespace corvane::monitor::web
