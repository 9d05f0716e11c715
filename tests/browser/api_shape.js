'use strict';
// Holds the mock agent's answers (dashboard_mock.js) against the real
// agent's: the same members at every level, each holding the same kind of
// value. The page is tested mostly against the mock, so a member the mock
// leaves out, adds or types differently is a case the page never meets.

const kindOf = (value) => (value === null ? 'null' : Array.isArray(value) ? 'array' : typeof value);

// Where `mock` differs in shape from `real`, one line per difference. A null
// on either side is an unknown reading and matches any kind; an empty array
// on either side says nothing about its items.
function shapeDifferences(real, mock, at = '$', out = []) {
  const a = kindOf(real);
  const b = kindOf(mock);
  if (a === 'null' || b === 'null') return out;
  if (a !== b) {
    out.push(`${at}: ${a} from the agent, ${b} from the mock`);
    return out;
  }
  if (a === 'array') {
    if (real.length > 0 && mock.length > 0) shapeDifferences(real[0], mock[0], `${at}[0]`, out);
  } else if (a === 'object') {
    for (const key of Object.keys(real)) {
      if (!(key in mock)) out.push(`${at}.${key}: missing from the mock`);
      else shapeDifferences(real[key], mock[key], `${at}.${key}`, out);
    }
    for (const key of Object.keys(mock)) {
      if (!(key in real)) out.push(`${at}.${key}: from the mock only`);
    }
  }
  return out;
}

// The readings a device in `state` shows: members of the snapshot that hold
// a value (a number, or a non-empty list).
const READINGS = ['hashrate', 'hashrateAverage', 'fans', 'boards', 'pools', 'accepted', 'uptimeSeconds'];
const readingsShown = (device) => READINGS.filter((key) => {
  const value = device[key];
  return value !== null && value !== undefined && !(Array.isArray(value) && value.length === 0);
});

module.exports = { shapeDifferences, readingsShown };
