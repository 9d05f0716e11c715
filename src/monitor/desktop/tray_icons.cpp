/*
 * Turns the icon bytes linked into the program into lists of pixmaps, parsed on first use and then
 * kept. Both accessors pass the bounds of their bytes to one parser, which checks a record's
 * header and length before it takes its pixels. A pixmap holds a view into the parsed bytes, not a
 * copy, so those bytes must outlive the list. The copy is made in toRgba, for users of the other
 * channel order.
 */
#include "monitor/desktop/tray_icons.h"

#include <string>

extern "C" {
extern const std::uint8_t corvane_tray_icon_begin[];
extern const std::uint8_t corvane_tray_icon_end[];
extern const std::uint8_t corvane_tray_attention_begin[];
extern const std::uint8_t corvane_tray_attention_end[];
}

namespace corvane::monitor::desktop {
namespace {

constexpr std::uint32_t kMaxSide = 1024;

std::uint32_t readBigEndian32(const std::uint8_t* p) {
    // Reads four bytes, so the caller must have checked that they exist. The bytes 00 00 01 00
    // give 256.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The build made these bytes and the tests check them: a failure here would
// be a broken build, and no icon is then all that can be shown.
std::vector<Pixmap> embedded(const std::uint8_t* begin, const std::uint8_t* end) {
    return parsePixmaps({begin, end}).value_or(std::vector<Pixmap>{});
}

}  // namespace

Expected<std::vector<Pixmap>> parsePixmaps(std::span<const std::uint8_t> data) {
    std::vector<Pixmap> out;
    std::size_t pos = 0;
    while (pos < data.size()) {
        // The loop condition keeps pos below the size, so this subtraction cannot wrap around.
        if (data.size() - pos < 8) return fail(Error::message("imagem do ícone truncada"));
        const std::uint32_t width = readBigEndian32(data.data() + pos);
        const std::uint32_t height = readBigEndian32(data.data() + pos + 4);
        pos += 8;
        if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
            return fail(Error::message("imagem do ícone com tamanho inválido: " + std::to_string(width) +
                                       "x" + std::to_string(height)));
        // The bound on both sides keeps this product at 1024 * 1024 * 4 = 4194304 bytes at most,
        // so it cannot overflow.
        const std::size_t bytes = std::size_t{width} * height * 4;
        if (data.size() - pos < bytes) return fail(Error::message("imagem do ícone truncada"));
        out.push_back({static_cast<int>(width), static_cast<int>(height), data.subspan(pos, bytes)});
        pos += bytes;
    }
    if (out.empty()) return fail(Error::message("nenhuma imagem de ícone"));
    return out;
}

const std::vector<Pixmap>& trayIcon() {
    static const std::vector<Pixmap> icon = embedded(corvane_tray_icon_begin, corvane_tray_icon_end);
    return icon;
}

const std::vector<Pixmap>& trayAttentionIcon() {
    static const std::vector<Pixmap> icon = embedded(corvane_tray_attention_begin, corvane_tray_attention_end);
    return icon;
}

std::vector<std::uint8_t> toRgba(const Pixmap& pixmap) {
    std::vector<std::uint8_t> out(pixmap.argb.size());
    // Moves alpha from first to last: FF 10 20 30 becomes 10 20 30 FF.
    for (std::size_t i = 0; i + 3 < pixmap.argb.size(); i += 4) {
        out[i] = pixmap.argb[i + 1];
        out[i + 1] = pixmap.argb[i + 2];
        out[i + 2] = pixmap.argb[i + 3];
        out[i + 3] = pixmap.argb[i];
    }
    return out;
}

}  // namespace corvane::monitor::desktop
