// The browser that shows the installer page, and the user's own browser for
// the two legal pages.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::installer::web {

struct FoundBrowser {
    std::string path;  // empty when none was found
    bool found = false;
};

// The first Chromium-family browser on PATH, in our order of preference.
FoundBrowser findLinuxAppWindowBrowser();

// Opens the terms or the privacy page (compared byte for byte; anything else
// is refused with "endereco externo nao permitido") with the first URL opener
// that starts; "nao foi possivel abrir o navegador" when none does.
Error openExternalURL(std::string_view rawURL);

}  // namespace corvane::installer::web
