// The alert kinds as the agent names them (GET /api/alert-kinds): their
// titles and the rule of each in one sentence. The page keeps no copy.

import { get } from './api.js';

let kinds = null;

// [{id, title, rule}] in the agent's order; [] while the agent does not answer.
// `fresh` asks again (after the settings changed the rules' figures).
export async function alertKinds(fresh = false) {
  if (kinds && !fresh) return kinds;
  const answer = await get('/api/alert-kinds');
  if (answer.ok && answer.data && Array.isArray(answer.data.kinds)) kinds = answer.data.kinds;
  return kinds || [];
}
