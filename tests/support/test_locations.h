// Where the built programs and the source tree are, for tests that run or
// read them. The values live in small files that CMake generates into the
// build folder (tests/CMakeLists.txt), not in compile definitions: a path in
// a definition would make every test file's compilation differ between two
// clones, and a compiler cache could then reuse nothing across them.
#pragma once

namespace corvane::test::location {
extern const char* const installer;
extern const char* const installerFake;
extern const char* const installerSmall;
extern const char* const monitor;
extern const char* const minersim;
extern const char* const fakeAgent;
extern const char* const sourceDir;
// The loopback blocks the test program claims (ADDRESSES of
// corvane_add_gtest): the third numbers of its 127.0.<n>.0/24 blocks,
// separated by spaces; "" when it claims none.
extern const char* const addressBlocks;
// Defined only for the test programs that use them.
extern const char* const httpSeeds;
extern const char* const installerPrevious;
extern const char* const previousAgent;
extern const char* const pageHarness;
extern const char* const terminationHelper;
}  // namespace corvane::test::location

#define CORVANE_INSTALLER (::corvane::test::location::installer)
#define CORVANE_INSTALLER_FAKE (::corvane::test::location::installerFake)
#define CORVANE_INSTALLER_SMALL (::corvane::test::location::installerSmall)
#define CORVANE_MONITOR (::corvane::test::location::monitor)
#define CORVANE_MINERSIM (::corvane::test::location::minersim)
#define CORVANE_FAKE_AGENT (::corvane::test::location::fakeAgent)
#define CORVANE_SOURCE_DIR (::corvane::test::location::sourceDir)
#define CORVANE_HTTP_SEEDS (::corvane::test::location::httpSeeds)
#define CORVANE_INSTALLER_PREVIOUS (::corvane::test::location::installerPrevious)
#define CORVANE_PREVIOUS_AGENT (::corvane::test::location::previousAgent)
#define CORVANE_PAGE_HARNESS (::corvane::test::location::pageHarness)
#define TERMINATION_HELPER (::corvane::test::location::terminationHelper)
