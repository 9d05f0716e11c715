/*
 * Builds a success reply as a JSON value: a one-entry STATUS array, the caller's records under
 * `section`, and id 1.
 */
#include "miner_replies.h"

namespace corvane::testing {

boost::json::value minerReply(const char* section, boost::json::value records, const char* description, int code,
                          const char* msg) {
    return {{"STATUS", {{{"STATUS", "S"}, {"Code", code}, {"Msg", msg}, {"Description", description}}}},
            {section, std::move(records)},
            {"id", 1}};
}

}  // namespace corvane::testing
