// Numbers, units and dates the Brazilian way (1.234,5 TH/s; 05/03/2025 14:02).
// Every function shows an unknown reading (null or undefined) as a dash.

export const DASH = '—';

const LOCALE = 'pt-BR';
const numberFormats = new Map();

function numberFormat(minDigits, maxDigits) {
  const key = `${minDigits}:${maxDigits}`;
  let format = numberFormats.get(key);
  if (!format) {
    format = new Intl.NumberFormat(LOCALE, { minimumFractionDigits: minDigits, maximumFractionDigits: maxDigits });
    numberFormats.set(key, format);
  }
  return format;
}

const known = (value) => value !== null && value !== undefined && Number.isFinite(Number(value));

export function number(value, maxDigits = 0, minDigits = 0) {
  return known(value) ? numberFormat(minDigits, maxDigits).format(Number(value)) : DASH;
}

export const integer = (value) => number(value, 0);

const HASH_UNITS = ['H/s', 'kH/s', 'MH/s', 'GH/s', 'TH/s', 'PH/s', 'EH/s'];

// The unit for a rate in H/s: the largest that keeps the figure at or above
// 1, stepping at 1000 as the agent's own texts do.
export function hashUnit(hs) {
  let index = 0;
  let value = Math.abs(Number(hs)) || 0;
  while (value >= 1000 && index < HASH_UNITS.length - 1) {
    value /= 1000;
    index++;
  }
  return { name: HASH_UNITS[index], divisor: 1000 ** index };
}

// Decimals by size: "9,87", "98,7", "987".
const hashDigits = (value) => {
  const size = Math.abs(value);
  return size < 10 ? 2 : size < 100 ? 1 : 0;
};

// A rate in the given unit ({name, divisor} of hashUnit), or in its own.
export function hashrate(hs, unit = null) {
  if (!known(hs)) return DASH;
  const shown = unit || hashUnit(hs);
  const value = Number(hs) / shown.divisor;
  // Rounding may carry a figure to the next unit: 999,6 TH/s reads 1,00 PH/s.
  if (!unit && Math.abs(value) >= 999.5 && shown.name !== HASH_UNITS[HASH_UNITS.length - 1]) {
    return hashrate(hs, { name: HASH_UNITS[HASH_UNITS.indexOf(shown.name) + 1], divisor: shown.divisor * 1000 });
  }
  const digits = hashDigits(value);
  return `${number(value, digits, digits)} ${shown.name}`;
}

export const celsius = (value) => (known(value) ? `${number(value, 1, 1)} °C` : DASH);
export const rpm = (value) => (known(value) ? `${integer(value)} rpm` : DASH);
export const watts = (value) => (known(value) ? `${integer(value)} W` : DASH);
// Energy: "12,4 kW" for a farm, "3,25 kWh", "R$ 1.234,56", "29,8 J/TH".
export const kilowatts = (w) => (known(w) ? `${number(Number(w) / 1000, Math.abs(w) < 10000 ? 2 : 1)} kW` : DASH);
export const kwh = (value) => (known(value) ? `${number(value, value < 100 ? 2 : 0)} kWh` : DASH);
export const reais = (value) => (known(value) ? `R$ ${number(value, 2, 2)}` : DASH);
export const joulesPerTH = (value) => (known(value) ? `${number(value, 1, 1)} J/TH` : DASH);
export const percent = (value, digits = 1) => (known(value) ? `${number(value, digits)} %` : DASH);

const pad2 = (n) => String(n).padStart(2, '0');

// "42 s", "3 min 07 s", "5 h 02 min", "2 d 04 h": the agent's own style.
export function duration(seconds) {
  if (!known(seconds)) return DASH;
  const s = Math.max(0, Math.floor(Number(seconds)));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${pad2(s % 60)} s`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ${pad2(Math.floor((s % 3600) / 60))} min`;
  return `${Math.floor(s / 86400)} d ${pad2(Math.floor((s % 86400) / 3600))} h`;
}

const dateParts = new Intl.DateTimeFormat(LOCALE, {
  day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit', hourCycle: 'h23',
});

function parts(date) {
  const out = {};
  for (const part of dateParts.formatToParts(date)) out[part.type] = part.value;
  return out;
}

export function toDate(value) {
  if (value === null || value === undefined || value === '') return null;
  const date = typeof value === 'number' ? new Date(value * 1000) : new Date(value);
  return Number.isNaN(date.getTime()) ? null : date;
}

// dd/mm/aaaa HH:mm in the browser's time zone.
export function dateTime(value) {
  const date = toDate(value);
  if (!date) return DASH;
  const p = parts(date);
  return `${p.day}/${p.month}/${p.year} ${p.hour}:${p.minute}`;
}

export function shortDate(date) {
  const p = parts(date);
  return `${p.day}/${p.month}`;
}

export function clock(date) {
  const p = parts(date);
  return `${p.hour}:${p.minute}`;
}

// "agora", "há 12 s", "há 1 min 20 s", "há 3 h 05 min", then the date itself.
export function ago(value, now = Date.now()) {
  const date = toDate(value);
  if (!date) return DASH;
  const seconds = Math.round((now - date.getTime()) / 1000);
  if (seconds < 5) return 'agora';
  if (seconds < 86400) return `há ${duration(seconds)}`;
  return dateTime(date);
}

// The host of a pool URL, without scheme and user: "stratum+tcp://x.com:3333" -> "x.com:3333".
export function poolHost(url) {
  if (!url) return DASH;
  return String(url).replace(/^[a-z0-9+.-]+:\/\//i, '').replace(/^[^@/]*@/, '').replace(/\/.*$/, '');
}
