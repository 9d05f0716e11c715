// What the tray item shows.
#pragma once

#include <string>

namespace corvane::monitor::desktop {

struct TrayView {
    std::string tooltipTitle = "Corvane Monitor";
    std::string tooltipText;  // the totals, e.g. "8 de 9 mineradoras online · 812 TH/s"
    bool attention = false;   // alerts are active: status NeedsAttention and the warning pixmap
    bool operator==(const TrayView&) const = default;
};

}  // namespace corvane::monitor::desktop
