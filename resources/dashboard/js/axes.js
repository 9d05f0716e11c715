// What a chart's axes show, apart from drawing: the time range of the span
// the user chose, time ticks on round local times labelled the Brazilian
// way, and value ticks on round steps. Pure functions of numbers and the
// browser's time zone, so node can test them without a page.

import { clock, hashUnit, number, shortDate } from './format.js';

const MINUTE = 60;
const HOUR = 3600;
const DAY = 86400;

// Tick steps a reader counts in: minutes, hours that divide a day, days.
const TIME_STEPS = [5 * MINUTE, 10 * MINUTE, 15 * MINUTE, 30 * MINUTE, HOUR, 2 * HOUR, 3 * HOUR, 4 * HOUR,
  6 * HOUR, 12 * HOUR, DAY, 2 * DAY, 3 * DAY, 5 * DAY, 7 * DAY, 10 * DAY, 15 * DAY];

// [from, to] in unix seconds: the whole span that ends now, however little
// of it the data covers, so that "30 d" always spans 30 days.
export function timeRange(hours, nowSeconds) {
  const to = Math.floor(nowSeconds);
  return [to - hours * HOUR, to];
}

// The smallest step that keeps at most `maxTicks` ticks over the span.
export function timeStep(spanSeconds, maxTicks) {
  const limit = Math.max(1, maxTicks);
  return TIME_STEPS.find((step) => spanSeconds / step <= limit) || TIME_STEPS[TIME_STEPS.length - 1];
}

// Local midnight of the day holding `seconds`.
function midnight(seconds) {
  const date = new Date(seconds * 1000);
  date.setHours(0, 0, 0, 0);
  return date;
}

// Ticks in [from, to): for hour steps, multiples of `step` counted from
// each local midnight; for day steps, local midnights whose day number
// (counted from a fixed date) divides by the step, so that ticks stay evenly
// spaced and do not wander as time passes. The end is left out: on a 24 h
// span it would repeat the first tick's clock time.
export function timeTicks(from, to, step) {
  const ticks = [];
  if (!(to > from) || !(step > 0)) return ticks;
  const days = step >= DAY ? Math.round(step / DAY) : 0;
  // Walk day by day in local time (a day may have 23 or 25 hours).
  for (const date = midnight(from); date.getTime() / 1000 < to; date.setDate(date.getDate() + 1)) {
    const day = date.getTime() / 1000;
    if (days) {
      const dayNumber = Math.round(Date.UTC(date.getFullYear(), date.getMonth(), date.getDate()) / (DAY * 1000));
      if (dayNumber % days === 0 && day >= from) ticks.push(day);
      continue;
    }
    const next = new Date(date);
    next.setDate(next.getDate() + 1);
    for (let t = day; t < next.getTime() / 1000 && t < to; t += step) {
      if (t >= from) ticks.push(t);
    }
  }
  return ticks;
}

// "HH:mm" for spans within a day, "dd/MM" beyond.
export function timeLabel(seconds, spanSeconds) {
  const date = new Date(seconds * 1000);
  return spanSeconds <= DAY ? clock(date) : shortDate(date);
}

// {ticks, labels} for a span of `hours` ending at `nowSeconds`, on an axis
// with room for `maxTicks` labels.
export function timeAxis(hours, nowSeconds, maxTicks = 8) {
  const [from, to] = timeRange(hours, nowSeconds);
  const span = to - from;
  const step = timeStep(span, maxTicks);
  const ticks = timeTicks(from, to, step);
  return { from, to, step, ticks, labels: ticks.map((t) => timeLabel(t, span)) };
}

// A round step (1, 2, 2,5 or 5 times a power of ten) that gives at most
// `maxTicks` intervals up to `max`.
export function valueStep(max, maxTicks = 4) {
  const rough = max / Math.max(1, maxTicks);
  const power = 10 ** Math.floor(Math.log10(rough));
  for (const m of [1, 2, 2.5, 5, 10]) {
    if (m * power >= rough) return m * power;
  }
  return 10 * power;
}

const decimalsOf = (step) => {
  for (let digits = 0; digits < 6; digits++) {
    if (Math.abs(Math.round(step * 10 ** digits) - step * 10 ** digits) < 1e-9) return digits;
  }
  return 6;
};

// Ticks from 0 to the first round value at or above `max` (figures already
// in the axis unit). An axis without data has no ticks: the chart says
// "sem dados" instead of inventing a scale.
export function valueAxis(max, maxTicks = 4) {
  if (!(max > 0) || !Number.isFinite(max)) return { top: 1, ticks: [], labels: [] };
  const step = valueStep(max, maxTicks);
  const count = Math.ceil(max / step - 1e-9);
  const top = count * step;
  const digits = decimalsOf(step);
  const ticks = Array.from({ length: count + 1 }, (_, i) => Number((i * step).toFixed(digits)));
  return { top, ticks, labels: ticks.map((v) => number(v, digits, digits)) };
}

// The unit of a hashrate axis: the one of its largest figure.
export function hashAxisUnit(maxHs) {
  const unit = hashUnit(maxHs);
  return { divisor: unit.divisor, unit: unit.name };
}
