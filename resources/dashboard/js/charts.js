// Time-series charts on uPlot, themed like the rest of the page and labelled
// the Brazilian way. uPlot is loaded by index.html as a classic script.

import { DASH, clock, dateTime, hashUnit, number, shortDate } from './format.js';

const FONT = '11px "Segoe UI Variable Display", "Segoe UI", "Inter", system-ui, sans-serif';
const AXIS = '#909090';
const GRID = 'rgba(255, 255, 255, 0.05)';
const TICKS = 'rgba(255, 255, 255, 0.08)';

export const COLORS = {
  hashrate: '#e8b92a',
  chip: '#e5734a',
  board: '#7fa7d8',
  online: '#5db872',
};

const MONTHS = ['janeiro', 'fevereiro', 'março', 'abril', 'maio', 'junho', 'julho', 'agosto', 'setembro',
  'outubro', 'novembro', 'dezembro'];
const DAYS = ['domingo', 'segunda-feira', 'terça-feira', 'quarta-feira', 'quinta-feira', 'sexta-feira', 'sábado'];
const NAMES = {
  MMMM: MONTHS,
  MMM: MONTHS.map((m) => m.slice(0, 3)),
  WWWW: DAYS,
  WWW: DAYS.map((d) => d.slice(0, 3)),
};

// Clock times within a day, dd/mm at midnight and for spans of days.
function timeLabels(u, splits, axisIndex, space, increment) {
  return splits.map((t) => {
    const date = new Date(t * 1000);
    if (increment >= 86400 || (date.getHours() === 0 && date.getMinutes() === 0)) return shortDate(date);
    return clock(date);
  });
}

function areaFill(color) {
  return (u) => {
    // uPlot asks once before it has laid out the plot area.
    if (!u.bbox || !Number.isFinite(u.bbox.height) || !Number.isFinite(u.bbox.top)) return `${color}33`;
    const { top, height } = u.bbox;
    const gradient = u.ctx.createLinearGradient(0, top, 0, top + height);
    gradient.addColorStop(0, `${color}55`);
    gradient.addColorStop(1, `${color}00`);
    return gradient;
  };
}

function axis(values, size) {
  return {
    stroke: AXIS,
    font: FONT,
    size,
    gap: 6,
    grid: { stroke: GRID, width: 1 },
    ticks: { stroke: TICKS, width: 1, size: 4 },
    values,
  };
}

// A chart of one or more series over time in `container`. series: [{label,
// color, area}]; scale(maxValue) -> {divisor, unit, digits} picks the figures'
// unit from the data. setData(times, [values...]) redraws; null is a gap.
export class TimeChart {
  // legend: an element to hold the live legend (the chart's card head), or
  // none for one under the chart.
  constructor(container, { series, scale, height = 220, legend = null, emptyText = 'Sem dados neste período.' }) {
    this.container = container;
    this.legend = legend;
    this.series = series;
    this.scale = scale;
    this.height = height;
    this.unit = scale(0);
    this.plot = null;
    this.empty = document.createElement('p');
    this.empty.className = 'chart-empty';
    this.empty.textContent = emptyText;
    this.empty.hidden = true;
    container.classList.add('chart');
    container.append(this.empty);
    this.resizer = new ResizeObserver(() => this.fit());
    this.resizer.observe(container);
  }

  options() {
    const format = (v) => (v === null || v === undefined ? DASH : `${number(v, this.unit.digits, this.unit.digits)} ${this.unit.unit}`);
    return {
      width: Math.max(200, this.container.clientWidth),
      height: this.height,
      fmtDate: (template) => window.uPlot.fmtDate(template, NAMES),
      cursor: { points: { size: 7 }, drag: { x: false, y: false } },
      legend: { show: true, live: true, mount: (u, table) => { if (this.legend) this.legend.append(table); } },
      // Away from the cursor the legend reads the latest point, not dashes.
      hooks: { setCursor: [(u) => { if (u.cursor.idx === null || u.cursor.idx === undefined) this.showLatest(); }] },
      scales: { x: { time: true }, y: { range: (u, min, max) => [0, max > 0 ? max * 1.12 : 1] } },
      axes: [
        axis(timeLabels, 36),
        {
          ...axis((u, splits) => splits.map((v) => number(v, v !== 0 && Math.abs(v) < 10 ? 1 : 0)), 50),
          label: this.unit.unit,
          labelSize: 16,
          labelGap: 2,
          labelFont: FONT,
        },
      ],
      series: [
        { label: 'Horário', value: (u, t) => (t === null || t === undefined ? DASH : dateTime(t)) },
        ...this.series.map((s) => ({
          label: s.label,
          stroke: s.color,
          width: 2,
          fill: s.area ? areaFill(s.color) : undefined,
          points: { show: false },
          spanGaps: false,
          value: (u, v) => format(v),
        })),
      ],
    };
  }

  // times: unix seconds; columns: one array per series, in the series' unit before scaling.
  setData(times, columns) {
    let max = 0;
    for (const column of columns) for (const v of column) if (v !== null && v > max) max = v;
    const unit = this.scale(max);
    const scaled = columns.map((column) => column.map((v) => (v === null ? null : v / unit.divisor)));
    this.empty.hidden = times.length > 0;
    if (!window.uPlot) {
      this.empty.textContent = 'Não foi possível carregar a biblioteca de gráficos.';
      this.empty.hidden = false;
      return;
    }
    if (this.plot && unit.unit === this.unit.unit) {
      this.plot.setData([times, ...scaled]);
    } else {
      this.unit = unit;
      if (this.plot) this.plot.destroy();
      this.plot = new window.uPlot(this.options(), [times, ...scaled], this.container);
    }
    this.showLatest();
  }

  showLatest() {
    const plot = this.plot;
    if (!plot || this.showingLatest) return;
    const count = plot.data[0].length;
    if (!count || (plot.cursor.idx !== null && plot.cursor.idx !== undefined)) return;
    this.showingLatest = true;
    try {
      plot.setLegend({ idx: count - 1 }, false);
    } finally {
      this.showingLatest = false;
    }
  }

  fit() {
    if (!this.plot) return;
    const width = Math.max(200, this.container.clientWidth);
    if (width !== this.plot.width) this.plot.setSize({ width, height: this.height });
  }

  destroy() {
    this.resizer.disconnect();
    if (this.plot) this.plot.destroy();
    this.plot = null;
  }
}

export function hashScale(max) {
  const unit = hashUnit(max);
  return { divisor: unit.divisor, unit: unit.name, digits: max / unit.divisor < 10 ? 2 : 1 };
}

export const celsiusScale = () => ({ divisor: 1, unit: '°C', digits: 1 });
