// The tray item's pixmaps: the logo at a few sizes, and the same with a
// warning badge for while alerts are active. Drawn at build time and
// embedded in the program.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace corvane::monitor::desktop {

// One square-or-not image as the tray protocol carries it: width * height
// pixels of 4 bytes A, R, G, B (ARGB32 in network byte order), row by row.
struct Pixmap {
    int width = 0;
    int height = 0;
    std::span<const std::uint8_t> argb;
};

// Records of a 32-bit big-endian width, height and the pixel bytes, back to
// back. Fails on a record cut short or a zero or oversized dimension.
Expected<std::vector<Pixmap>> parsePixmaps(std::span<const std::uint8_t> data);

// The embedded pixmaps, smallest first.
const std::vector<Pixmap>& trayIcon();
const std::vector<Pixmap>& trayAttentionIcon();

// `pixmap`'s pixels as R, G, B, A bytes (the notification icon's layout).
std::vector<std::uint8_t> toRgba(const Pixmap& pixmap);

}  // namespace corvane::monitor::desktop
