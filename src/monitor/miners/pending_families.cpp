// Families whose parsers are not written yet: their polls fail with a
// message until they are.
#include "monitor/miners/family_parsers.h"

namespace corvane::monitor::miners {

Expected<Snapshot> parseBraiins(const Replies&) { return fail(invalidReply("família ainda não suportada")); }
Expected<Snapshot> parseWhatsminer(const Replies&) { return fail(invalidReply("família ainda não suportada")); }
Expected<Snapshot> parseAvalon(const Replies&) { return fail(invalidReply("família ainda não suportada")); }
Expected<Snapshot> parseGeneric(const Replies&) { return fail(invalidReply("família ainda não suportada")); }

}  // namespace corvane::monitor::miners
