// Case tables generated from the Unicode Character Database; see
// tools/gen_unicode_case_tables.py.
#pragma once

#include <cstddef>

namespace corvane::unicode_tables {

struct CasePair {
    char32_t from;
    char32_t to;
};

extern const CasePair kSimpleLower[];
extern const std::size_t kSimpleLowerSize;
extern const CasePair kSimpleFold[];
extern const std::size_t kSimpleFoldSize;

}  // namespace corvane::unicode_tables
