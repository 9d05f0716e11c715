// Miner API replies framed as the cgminer family frames them, for tests
// that feed the parsers records without a recorded profile.
#pragma once

#include <boost/json/value.hpp>

namespace corvane::testing {

// {"STATUS":[{"STATUS":"S","Code":code,"Msg":msg,"Description":description}],
//  section: records, "id":1}
boost::json::value minerReply(const char* section, boost::json::value records, const char* description, int code = 1,
                          const char* msg = "ok");

}  // namespace corvane::testing
