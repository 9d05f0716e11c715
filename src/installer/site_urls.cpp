/*
 * Joins the build's host into string literals at compile time, so the returned views stay valid
 * for the whole run.
 */
#include "installer/site_urls.h"

#ifndef CORVANE_WEBSITE_HOST
#error "CORVANE_WEBSITE_HOST must be set by the build"
#endif

namespace corvane::installer {

std::string_view termsURL() { return "https://" CORVANE_WEBSITE_HOST "/termos"; }

std::string_view privacyURL() { return "https://" CORVANE_WEBSITE_HOST "/privacidade"; }

}  // namespace corvane::installer
