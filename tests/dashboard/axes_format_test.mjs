// The dashboard's chart axes and number formats, run by node's test runner
// on the page's own modules: `node --test tests/dashboard/`. The time zone is
// São Paulo's (set by ctest, and here for a direct run) so that local
// midnights and clock labels are the ones a Brazilian user sees.
process.env.TZ = process.env.TZ || 'America/Sao_Paulo';

import assert from 'node:assert/strict';
import { test } from 'node:test';

const axes = await import('../../resources/dashboard/js/axes.js');
const fmt = await import('../../resources/dashboard/js/format.js');

const HOUR = 3600;
const DAY = 86400;
// 17/12/2026 14:12:37 in São Paulo (UTC-3), the moment the farm chart read "14:12 14:12 14:12".
const NOW = Date.UTC(2026, 11, 17, 17, 12, 37) / 1000;

const SPANS = [
  { name: '1 h', hours: 1, label: /^\d\d:\d\d$/, minTicks: 4 },
  { name: '24 h', hours: 24, label: /^\d\d:\d\d$/, minTicks: 4 },
  { name: '7 d', hours: 168, label: /^\d\d\/\d\d$/, minTicks: 4 },
  { name: '30 d', hours: 720, label: /^\d\d\/\d\d$/, minTicks: 4 },
];

test('the x range is the span chosen, whatever the data covers', () => {
  for (const span of SPANS) {
    const [from, to] = axes.timeRange(span.hours, NOW);
    assert.equal(to, Math.floor(NOW), span.name);
    assert.equal(to - from, span.hours * HOUR, span.name);
  }
});

test('time labels: distinct, evenly spaced, inside the range, HH:mm within a day and dd/MM beyond', () => {
  for (const span of SPANS) {
    for (const maxTicks of [4, 6, 8, 12]) {
      const at = `${span.name}, ${maxTicks} ticks at most`;
      const axis = axes.timeAxis(span.hours, NOW, maxTicks);
      assert.ok(axis.ticks.length >= Math.min(span.minTicks, maxTicks) - 1, `${at}: ${axis.labels}`);
      assert.ok(axis.ticks.length <= maxTicks + 1, `${at}: ${axis.labels}`);
      assert.equal(new Set(axis.labels).size, axis.labels.length, `${at}: distinct ${axis.labels}`);
      for (const label of axis.labels) assert.match(label, span.label, at);
      for (const t of axis.ticks) assert.ok(t >= axis.from && t < axis.to, `${at}: ${t} in range`);
      const gaps = axis.ticks.slice(1).map((t, i) => t - axis.ticks[i]);
      assert.ok(gaps.every((g) => g === gaps[0]), `${at}: even gaps ${gaps}`);
    }
  }
});

test('a 24 h axis reads round clock times, a 30 d axis round dates', () => {
  const day = axes.timeAxis(24, NOW, 8);
  assert.deepEqual(day.labels, ['15:00', '18:00', '21:00', '00:00', '03:00', '06:00', '09:00', '12:00']);
  const month = axes.timeAxis(720, NOW, 8);
  assert.equal(month.step, 5 * DAY);
  assert.ok(month.labels.every((l) => /^\d\d\/(11|12)$/.test(l)), month.labels.join(' '));
});

test('day ticks stay put as time passes', () => {
  const before = axes.timeAxis(168, NOW, 8).ticks;
  const later = axes.timeAxis(168, NOW + 5 * HOUR, 8).ticks;
  assert.deepEqual(later.filter((t) => before.includes(t)).length >= before.length - 1, true);
});

test('value axis: round ticks from zero, none without data', () => {
  const cases = [
    { max: 0, ticks: [] },
    { max: NaN, ticks: [] },
    { max: 2145, ticks: [0, 1000, 2000, 3000], labels: ['0', '1.000', '2.000', '3.000'] },
    { max: 1.23, ticks: [0, 0.5, 1, 1.5], labels: ['0,0', '0,5', '1,0', '1,5'] },
    { max: 98.7, ticks: [0, 25, 50, 75, 100] },
    { max: 7, ticks: [0, 2, 4, 6, 8] },
  ];
  for (const c of cases) {
    const axis = axes.valueAxis(c.max);
    assert.deepEqual(axis.ticks, c.ticks, `max ${c.max}`);
    if (c.labels) assert.deepEqual(axis.labels, c.labels, `max ${c.max}`);
    if (c.ticks.length) assert.ok(axis.top >= c.max, `max ${c.max}: top ${axis.top}`);
  }
});

test('hashrate: the unit steps at 1000, decimals by size', () => {
  const cases = [
    [null, '—'],
    [0, '0,00 H/s'],
    [9.87e12, '9,87 TH/s'],
    [98.7e12, '98,7 TH/s'],
    [987e12, '987 TH/s'],
    [999.7e12, '1,00 PH/s'],
    [1234e12, '1,23 PH/s'],
    [2145.4e12, '2,15 PH/s'],
    [5247e9, '5,25 TH/s'],
    [950e6, '950 MH/s'],
  ];
  for (const [hs, text] of cases) assert.equal(fmt.hashrate(hs), text, `${hs}`);
  assert.equal(fmt.hashUnit(2145.4e12).name, 'PH/s');
  assert.equal(axes.hashAxisUnit(1500e12).unit, 'PH/s');
  assert.equal(axes.hashAxisUnit(999e12).unit, 'TH/s');
});

test("a board's hashrate in its device's unit", () => {
  const unit = fmt.hashUnit(110e12);
  assert.equal(fmt.hashrate(36.6e12, unit), '36,6 TH/s');
  assert.equal(fmt.hashrate(5247e9, unit), '5,25 TH/s');
  assert.equal(fmt.hashrate(null, unit), '—');
});

test('temperatures with one decimal, durations and "há" without decimal minutes', () => {
  assert.equal(fmt.celsius(72), '72,0 °C');
  assert.equal(fmt.celsius(71.96), '72,0 °C');
  assert.equal(fmt.celsius(null), '—');
  const now = Date.UTC(2026, 11, 17, 12, 0, 0);
  const cases = [
    [2, 'agora'],
    [42, 'há 42 s'],
    [80, 'há 1 min 20 s'],
    [2 * HOUR + 5 * 60, 'há 2 h 05 min'],
  ];
  for (const [seconds, text] of cases) assert.equal(fmt.ago(new Date(now - seconds * 1000).toISOString(), now), text);
  assert.equal(fmt.duration(3 * DAY + 4 * HOUR), '3 d 04 h');
});
