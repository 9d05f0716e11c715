/*
 * Feeds JSON values, some written as numbers and some as text, to the functions that turn one
 * field of a miner's reply into a reading, and compares the results with tables. A reading that
 * cannot be believed must come back as nothing, which keeps it apart from a true zero. The sums
 * and maxima take such optional readings further and must carry that difference through.
 */
#include "monitor/miners/readings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/json.hpp>

namespace corvane::monitor::miners::readings {
namespace {

using json = boost::json::value;

// The serialized form keeps the quotes, so a failing trace tells the string "42" from the number
// 42.
std::string show(const json& value) { return boost::json::serialize(value); }

TEST(MinerReadings, NumbersComeFromNumbersAndNumericStringsOnly) {
    struct Case {
        json value;
        std::optional<double> expected;
    };
    // A string counts only when the whole of it is one decimal number: "50K" and "12 34" give
    // nothing instead of 50 or 12, and "0x10" is not read as 16. "1e999" is past the range of a
    // double and is refused like the infinity in the last row.
    const Case cases[] = {
        {13604.65, 13604.65},
        {42, 42.0},
        {-7, -7.0},
        {"13604.65", 13604.65},
        {" 69.2461", 69.2461},
        {"+5", 5.0},
        {"1e3", 1000.0},
        {"0", 0.0},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"50K", std::nullopt},
        {"12 34", std::nullopt},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
        {"-inf", std::nullopt},
        {"1e999", std::nullopt},
        {"0x10", std::nullopt},
        {nullptr, std::nullopt},
        {true, std::nullopt},
        {boost::json::array({1}), std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(show(c.value));
        EXPECT_EQ(number(c.value), c.expected);
    }
}

TEST(MinerReadings, CountsAreWholeAndNotNegative) {
    struct Case {
        json value;
        std::optional<std::int64_t> expected;
    };
    // 18446744073709551615 is 2^64 - 1; cast to a signed 64-bit integer it would become -1, so it
    // has to be refused rather than converted. 2.5 is refused too, not rounded.
    const Case cases[] = {
        {45517, 45517},
        {"98", 98},
        {0, 0},
        {std::uint64_t{18446744073709551615u}, std::nullopt},
        {-1, std::nullopt},
        {2.5, std::nullopt},
        {"", std::nullopt},
        {1e30, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(show(c.value));
        EXPECT_EQ(count(c.value), c.expected);
    }
}

TEST(MinerReadings, TemperaturesDropSentinelsAndReadDashJoinedLists) {
    struct Case {
        json value;
        std::vector<double> expected;
    };
    // In "-5--12-40" a dash after a digit separates and a dash after a separator is a sign, which
    // gives -5, -12 and 40. Dropped entries leave no gap: "48-0-49-0" gives two values, so a
    // position in the result does not name a sensor.
    const Case cases[] = {
        {72, {72}},
        {"72.5", {72.5}},
        {0, {}},
        {-273, {}},
        {-273.15, {}},
        {"", {}},
        {nullptr, {}},
        {-12, {-12}},
        {"48-80-49-70", {48, 80, 49, 70}},
        {"-5--12-40", {-5, -12, 40}},
        {"48-0-49-0", {48, 49}},
        {"-273--273-55", {55}},
        // Beyond the plausible range (-40..200 °C) a sensor reads garbage.
        {-40, {-40}},
        {-40.5, {}},
        {200, {200}},
        {200.5, {}},
        {"1e308", {}},
        {"61-1e308-60", {61, 60}},
        {"0-0-0-0", {}},
        {" 61-60 ", {61, 60}},
        {"48.5-51.25", {48.5, 51.25}},
        // Anything not entirely such a list gives nothing rather than a guess.
        {"48-", {}},
        {"48--", {}},
        {"48-x-50", {}},
        {"48 50", {}},
        {"--5", {}},
        {"nan-50", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(show(c.value));
        EXPECT_EQ(temperatures(c.value), c.expected);
    }
}

TEST(MinerReadings, FansAndHashRatesKeepZeroApartFromUnknown) {
    EXPECT_EQ(fanSpeed(json(0)), std::nullopt);
    EXPECT_EQ(fanSpeed(json("")), std::nullopt);
    EXPECT_EQ(fanSpeed(json("4080")), 4080.0);
    EXPECT_EQ(fanSpeed(json(30000)), 30000.0);
    EXPECT_EQ(fanSpeed(json(30001)), std::nullopt);
    EXPECT_EQ(fanSpeed(json(1e308)), std::nullopt);

    // A miner that hashes nothing reads 0, which is not unknown.
    EXPECT_EQ(hashrate(json(0), 1e9), 0.0);
    EXPECT_EQ(hashrate(json("13604.65"), 1e9), 13604.65e9);
    EXPECT_EQ(hashrate(json(""), 1e9), std::nullopt);
    EXPECT_EQ(hashrate(json(-1), 1e9), std::nullopt);
    // 1e300 times 1e12 exceeds the largest double, about 1.8e308, and must give nothing, not
    // infinity.
    EXPECT_EQ(hashrate(json(1e300), 1e12), std::nullopt);
    // 1 EH/s is the most a whole machine is believed to hash.
    EXPECT_EQ(hashrate(json(1e6), 1e12), 1e18);
    EXPECT_EQ(hashrate(json(1.001e6), 1e12), std::nullopt);
}

TEST(MinerReadings, SumsAndMaximaKeepUnknownApart) {
    EXPECT_EQ(sum(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(sum(2.0, std::nullopt), 2.0);
    EXPECT_EQ(sum(std::nullopt, 3.0), 3.0);
    EXPECT_EQ(sum(2.0, 3.0), 5.0);
    EXPECT_EQ(sum(1.7e308, 1.7e308), std::nullopt);

    EXPECT_EQ(hottest(std::nullopt, std::nullopt), std::nullopt);
    // A maximum that started from 0 would lose this -5.
    EXPECT_EQ(hottest(-5.0, std::nullopt), -5.0);
    EXPECT_EQ(hottest(std::vector<double>{48, 80, 49}), 80.0);
    EXPECT_EQ(hottest(std::vector<double>{}), std::nullopt);
}

}  // namespace
}  // namespace corvane::monitor::miners::readings
