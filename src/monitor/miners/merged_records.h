// Several records of one section read as one object, the later record's
// member winning where two have the same key, without copying them: the
// Antminer parser reads its split `stats` records this way on every poll.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::monitor::miners {

class MergedRecords {
public:
    using json = nlohmann::json;

    // `records` are objects (fields::records gives only those) and outlive this.
    explicit MergedRecords(std::vector<const json*> records) : records_(std::move(records)) {}

    // Whether the merged object would have no member.
    bool empty() const;

    // The member `key`, or a null value.
    const json& member(std::string_view key) const;

    // Each member of the merged object, in its order (that of the keys),
    // as visit(const std::string& key, const json& value).
    template <typename Visit>
    void forEach(Visit&& visit) const;

    // The merged object itself (a copy).
    json copy() const;

private:
    std::vector<const json*> records_;
};

template <typename Visit>
void MergedRecords::forEach(Visit&& visit) const {
    if (records_.size() == 1) {
        for (auto it = records_[0]->cbegin(); it != records_[0]->cend(); ++it) visit(it.key(), it.value());
        return;
    }
    // A merge of the records' sorted keys; on equal keys the last record's value.
    std::vector<json::const_iterator> at;
    at.reserve(records_.size());
    for (const json* record : records_) at.push_back(record->cbegin());
    for (;;) {
        const std::string* least = nullptr;
        std::size_t from = 0;
        for (std::size_t i = 0; i < records_.size(); ++i) {
            if (at[i] == records_[i]->cend()) continue;
            const std::string& key = at[i].key();
            if (least == nullptr || key <= *least) {
                least = &key;
                from = i;
            }
        }
        if (least == nullptr) return;
        const std::string& key = *least;
        const json& value = at[from].value();
        for (std::size_t i = 0; i < records_.size(); ++i) {
            if (i != from && at[i] != records_[i]->cend() && at[i].key() == key) ++at[i];
        }
        visit(key, value);
        ++at[from];
    }
}

}  // namespace corvane::monitor::miners
