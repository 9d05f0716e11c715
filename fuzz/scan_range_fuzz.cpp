// The scan's range parser on any text: no crash; an accepted range holds
// 1 to 65,536 addresses, first to last, and its normal form names the same
// range again; a refused one says why in a text coded with ScanRangeError.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "monitor/poll/scan_range.h"

namespace {

namespace poll = corvane::monitor::poll;

void check(bool ok, const char* what, std::string_view input) {
    if (ok) return;
    std::fprintf(stderr, "invariant broken: %s (input of %zu bytes)\n", what, input.size());
    std::abort();
}

bool coded(const corvane::Error& error) {
    for (auto kind : {poll::ScanRangeError::notARange, poll::ScanRangeError::ipv6, poll::ScanRangeError::reversed,
                      poll::ScanRangeError::tooLarge, poll::ScanRangeError::badPrefix}) {
        if (error.is(kind)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto range = poll::parseScanRange(input);
    if (!range) {
        check(!range.error().text().empty(), "a refusal without a text", input);
        check(coded(range.error()), "a refusal without its kind", input);
        return 0;
    }
    check(range->first <= range->last, "first after last", input);
    const std::uint64_t count = std::uint64_t{range->last} - range->first + 1;
    check(count == range->count(), "count() disagrees with first and last", input);
    check(count >= 1 && count <= poll::kMaxScanAddresses, "count outside 1..65,536", input);

    const auto again = poll::parseScanRange(range->text);
    check(again.has_value(), "the normal form is refused", input);
    check(again->first == range->first && again->last == range->last, "the normal form names another range", input);
    check(again->text == range->text, "the normal form is not a fixed point", input);
    return 0;
}
