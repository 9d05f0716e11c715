// The pixmaps drawn at build time: the sizes panels pick from, the byte
// order the tray protocol wants, and the warning badge.
#include "monitor/desktop/tray_icons.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace corvane::monitor::desktop {
namespace {

// A, R, G, B of the pixel at (x, y).
std::array<int, 4> pixel(const Pixmap& p, int x, int y) {
    const std::size_t at = (std::size_t(y) * p.width + x) * 4;
    return {p.argb[at], p.argb[at + 1], p.argb[at + 2], p.argb[at + 3]};
}

TEST(TrayIcons, EmbeddedLogoAtEverySizeInArgbOrder) {
    for (const auto* icons : {&trayIcon(), &trayAttentionIcon()}) {
        std::vector<int> sizes;
        for (const Pixmap& p : *icons) {
            SCOPED_TRACE(p.width);
            sizes.push_back(p.width);
            EXPECT_EQ(p.height, p.width);
            ASSERT_EQ(p.argb.size(), std::size_t(p.width) * p.height * 4);
            EXPECT_EQ(pixel(p, 0, 0)[0], 0);  // the tile's rounded corner is clear
            // Inside the ring, above the pulse line: the opaque dark grey tile.
            const auto tile = pixel(p, p.width / 2, p.height / 4);
            EXPECT_EQ(tile[0], 255);
            EXPECT_LT(tile[1], 80);
            EXPECT_NEAR(tile[1], tile[3], 8);
        }
        EXPECT_EQ(sizes, (std::vector<int>{22, 24, 32, 48, 64}));
    }
}

TEST(TrayIcons, AttentionIconCarriesARedBadge) {
    ASSERT_EQ(trayIcon().size(), trayAttentionIcon().size());
    for (std::size_t i = 0; i < trayIcon().size(); ++i) {
        const Pixmap& normal = trayIcon()[i];
        const Pixmap& attention = trayAttentionIcon()[i];
        SCOPED_TRACE(normal.width);
        // The badge's red ring, between its white rim and the exclamation mark.
        const int x = static_cast<int>(normal.width * 0.72 - normal.width * 0.18);
        const int y = static_cast<int>(normal.height * 0.72);
        const auto red = pixel(attention, x, y);
        EXPECT_EQ(red[0], 255);
        EXPECT_GT(red[1], 150);
        EXPECT_LT(red[2], 110);
        EXPECT_LT(red[3], 110);
        EXPECT_NE(pixel(normal, x, y), red);
        // The upper left quarter is untouched.
        EXPECT_EQ(pixel(normal, normal.width / 4, normal.height / 4), pixel(attention, normal.width / 4, normal.height / 4));
    }
}

TEST(TrayIcons, ParsePixmapsRejectsBrokenRecords) {
    const std::vector<std::uint8_t> one{0, 0, 0, 1, 0, 0, 0, 1, 0xff, 0x10, 0x20, 0x30};
    auto parsed = parsePixmaps(one);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_EQ(toRgba((*parsed)[0]), (std::vector<std::uint8_t>{0x10, 0x20, 0x30, 0xff}));

    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
    };
    const Case cases[] = {
        {"empty", {}},
        {"header cut short", {0, 0, 0, 1, 0, 0}},
        {"pixels cut short", {0, 0, 0, 2, 0, 0, 0, 1, 1, 2, 3, 4}},
        {"zero width", {0, 0, 0, 0, 0, 0, 0, 1}},
        {"absurd height", {0, 0, 0, 1, 0x7f, 0, 0, 0, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parsePixmaps(c.data));
    }
}

}  // namespace
}  // namespace corvane::monitor::desktop
