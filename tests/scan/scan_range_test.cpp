// Ranges as the user types them: what is accepted, how many addresses each
// holds, and the text that says why the rest is refused. Parse-only: nothing
// here connects, so private ranges are fine.
#include <gtest/gtest.h>

#include <string>

#include "monitor/poll/scan_range.h"

namespace corvane::monitor::poll {
namespace {

// Turns a table entry into the number that ranges hold. A misspelt address fails the test with its
// text, so a bad table entry is not mistaken for a parser fault.
std::uint32_t ip(const char* text) {
    std::uint32_t address = 0;
    EXPECT_TRUE(parseIPv4(text, address)) << text;
    return address;
}

TEST(ScanRangeTest, AcceptedRanges) {
    struct Case {
        const char* text;
        const char* first;
        const char* last;
        std::uint32_t count;
        const char* normal;
    };
    const Case cases[] = {
        {"192.168.1.0/24", "192.168.1.1", "192.168.1.254", 254, "192.168.1.0/24"},
        {"192.168.1.77/24", "192.168.1.1", "192.168.1.254", 254, "192.168.1.0/24"},  // host bits cleared
        {"  10.0.0.0/22\t", "10.0.0.1", "10.0.3.254", 1022, "10.0.0.0/22"},
        {"10.20.0.0/16", "10.20.0.1", "10.20.255.254", 65534, "10.20.0.0/16"},
        {"10.0.0.8/30", "10.0.0.9", "10.0.0.10", 2, "10.0.0.8/30"},
        {"10.0.0.9/31", "10.0.0.8", "10.0.0.9", 2, "10.0.0.8/31"},  // point-to-point: both count
        {"10.0.0.9/32", "10.0.0.9", "10.0.0.9", 1, "10.0.0.9/32"},
        {"255.255.255.255/32", "255.255.255.255", "255.255.255.255", 1, "255.255.255.255/32"},
        {"0.0.0.0/16", "0.0.0.1", "0.0.255.254", 65534, "0.0.0.0/16"},
        {"192.168.1.10-192.168.1.80", "192.168.1.10", "192.168.1.80", 71, "192.168.1.10-192.168.1.80"},
        {"192.168.1.10 - 192.168.1.80", "192.168.1.10", "192.168.1.80", 71, "192.168.1.10-192.168.1.80"},
        {"192.168.1.5-192.168.1.5", "192.168.1.5", "192.168.1.5", 1, "192.168.1.5-192.168.1.5"},
        // A span counts every address, the .0 and .255 in it included.
        {"10.0.0.0-10.0.1.255", "10.0.0.0", "10.0.1.255", 512, "10.0.0.0-10.0.1.255"},
        {"10.0.0.0-10.0.255.255", "10.0.0.0", "10.0.255.255", 65536, "10.0.0.0-10.0.255.255"},
        {"10.0.255.255-10.1.0.1", "10.0.255.255", "10.1.0.1", 3, "10.0.255.255-10.1.0.1"},
        {"255.255.0.0-255.255.255.255", "255.255.0.0", "255.255.255.255", 65536, "255.255.0.0-255.255.255.255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto range = parseScanRange(c.text);
        // Stops at the first refused row, since the lines below read the range and there would be
        // none.
        ASSERT_TRUE(range.has_value()) << range.error().text();
        EXPECT_EQ(range->first, ip(c.first));
        EXPECT_EQ(range->last, ip(c.last));
        EXPECT_EQ(range->count(), c.count);
        EXPECT_EQ(range->text, c.normal);
        // The normal form means the same range.
        const auto again = parseScanRange(range->text);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->first, range->first);
        EXPECT_EQ(again->last, range->last);
    }
}

// Compares the complete message, where the API test looks only at how it starts, so a change of
// wording has to be made here too.
TEST(ScanRangeTest, RefusedRangesSayWhatIsAccepted) {
    const std::string anyRange = "Faixa inválida: use um bloco CIDR de IPv4 (como 192.168.1.0/24) ou um intervalo "
                                 "do primeiro ao último endereço (como 192.168.1.10-192.168.1.80), com até 65.536 "
                                 "endereços.";
    const std::string ipv6 = "Faixa IPv6 não suportada: a busca aceita só IPv4, em um bloco CIDR de IPv4 (como "
                             "192.168.1.0/24) ou um intervalo do primeiro ao último endereço (como "
                             "192.168.1.10-192.168.1.80).";
    const std::string badPrefix = "Prefixo de rede inválido: use de /16 a /32 depois do endereço (como "
                                  "192.168.1.0/24); a busca aceita até 65.536 endereços.";
    struct Case {
        const char* text;
        ScanRangeError kind;
        std::string message;
    };
    const Case cases[] = {
        {"", ScanRangeError::notARange, anyRange},
        {"   ", ScanRangeError::notARange, anyRange},
        {"garbage", ScanRangeError::notARange, anyRange},
        {"192.168.1.5", ScanRangeError::notARange, anyRange},  // one address: /32 says it
        {"192.168.1", ScanRangeError::notARange, anyRange},
        {"192.168.1.0.0/24", ScanRangeError::notARange, anyRange},
        {"192.168.1.256/24", ScanRangeError::notARange, anyRange},
        {"192.168.01.0/24", ScanRangeError::notARange, anyRange},  // octal to some parsers
        {"192.168.1.0-", ScanRangeError::notARange, anyRange},
        {"-192.168.1.9", ScanRangeError::notARange, anyRange},
        {"192.168.1.1-192.168.1.9-192.168.1.20", ScanRangeError::notARange, anyRange},
        {"192.168.1.1:4028", ScanRangeError::notARange, anyRange},
        {"minha-rede.local/24", ScanRangeError::notARange, anyRange},
        {"１92.168.1.0/24", ScanRangeError::notARange, anyRange},  // a full-width digit
        {"fe80::/64", ScanRangeError::ipv6, ipv6},
        {"2001:db8::1-2001:db8::ff", ScanRangeError::ipv6, ipv6},
        {"::1", ScanRangeError::ipv6, ipv6},
        {"::ffff:192.168.1.0/120", ScanRangeError::ipv6, ipv6},
        {"192.168.1.80-192.168.1.10", ScanRangeError::reversed,
         "Faixa invertida: 192.168.1.80 vem depois de 192.168.1.10; escreva primeiro o endereço menor "
         "(192.168.1.10-192.168.1.80)."},
        {"10.0.0.0/15", ScanRangeError::tooLarge,
         "Faixa grande demais: 131.070 endereços; a busca aceita até 65.536 (um bloco /16). Divida-a em faixas "
         "menores."},
        {"0.0.0.0/0", ScanRangeError::tooLarge,
         "Faixa grande demais: 4.294.967.294 endereços; a busca aceita até 65.536 (um bloco /16). Divida-a em "
         "faixas menores."},
        {"10.0.0.0-10.1.0.0", ScanRangeError::tooLarge,
         "Faixa grande demais: 65.537 endereços; a busca aceita até 65.536 (um bloco /16). Divida-a em faixas "
         "menores."},
        {"192.168.1.0/33", ScanRangeError::badPrefix, badPrefix},
        {"192.168.1.0/", ScanRangeError::badPrefix, badPrefix},
        {"192.168.1.0/-1", ScanRangeError::badPrefix, badPrefix},
        {"192.168.1.0/024", ScanRangeError::badPrefix, badPrefix},
        {"192.168.1.0/24x", ScanRangeError::badPrefix, badPrefix},
        {"192.168.1.0/255.255.255.0", ScanRangeError::badPrefix, badPrefix},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto range = parseScanRange(c.text);
        // If a row is wrongly accepted, the message shows the range it was read as; the error
        // checked below would not exist.
        ASSERT_FALSE(range.has_value()) << range->text;
        // The kind is checked apart from the text because code can branch on it without comparing
        // messages.
        EXPECT_TRUE(range.error().is(c.kind));
        EXPECT_EQ(range.error().text(), c.message);
    }
}

}  // namespace
}  // namespace corvane::monitor::poll
