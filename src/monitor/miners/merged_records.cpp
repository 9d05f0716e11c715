/*
 * Looks members up across the records in place; only copy() builds a new object.
 */
#include "monitor/miners/merged_records.h"

namespace corvane::monitor::miners {

bool MergedRecords::empty() const {
    for (const json* record : records_) {
        if (!record->empty()) return false;
    }
    return true;
}

const nlohmann::json& MergedRecords::member(std::string_view key) const {
    static const json null;
    // Searched from the last record back, so the first hit is the winning one. The reference
    // points into that record, or to the shared null.
    for (auto record = records_.rbegin(); record != records_.rend(); ++record) {
        const auto it = (*record)->find(key);
        if (it != (*record)->end()) return *it;
    }
    return null;
}

nlohmann::json MergedRecords::copy() const {
    // Starts as an object so that no records give {} rather than null.
    json merged = json::object();
    for (const json* record : records_) {
        for (auto it = record->begin(); it != record->end(); ++it) merged[it.key()] = it.value();
    }
    return merged;
}

}  // namespace corvane::monitor::miners
