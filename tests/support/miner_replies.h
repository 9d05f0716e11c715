// Miner API replies framed as the cgminer family frames them, for tests
// that feed the parsers records without a recorded profile.
#pragma once

#include <nlohmann/json.hpp>

namespace corvane::testing {

// {"STATUS":[{"STATUS":"S","Code":code,"Msg":msg,"Description":description}],
//  section: records, "id":1}
nlohmann::json minerReply(const char* section, nlohmann::json records, const char* description, int code = 1,
                          const char* msg = "ok");

}  // namespace corvane::testing
