// Time-series charts on uPlot, themed like the rest of the page and labelled
// the Brazilian way. uPlot is loaded by index.html as a classic script.

import { timeRange, timeStep, timeTicks, timeLabel, valueAxis, hashAxisUnit } from './axes.js';
import { DASH, celsius, dateTime, hashrate } from './format.js';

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

// Room for one time label every 64 px or so.
const LABEL_SPACE = 64;

function timeSplits(u, axisIndex, min, max) {
  const span = max - min;
  return timeTicks(min, max, timeStep(span, Math.max(4, Math.floor(u.bbox.width / devicePixelRatio / LABEL_SPACE))));
}

// The labels drawn, also written on the chart's element: the canvas holds
// no text that a screen reader or a test could read.
const timeValues = (u, splits) => {
  const span = u.scales.x.max - u.scales.x.min;
  const labels = splits.map((t) => timeLabel(t, span));
  u.root.parentElement.dataset.xLabels = labels.join(' ');
  u.root.parentElement.dataset.xRange = `${u.scales.x.min} ${u.scales.x.max}`;
  return labels;
};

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
    this.yAxis = valueAxis(0);
    this.range = timeRange(24, Date.now() / 1000);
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
    const format = (v) => (v === null || v === undefined ? DASH : this.unit.format(v * this.unit.divisor));
    return {
      width: Math.max(200, this.container.clientWidth),
      height: this.height,
      cursor: { points: { size: 7 }, drag: { x: false, y: false } },
      legend: { show: true, live: true, mount: (u, table) => { if (this.legend) this.legend.append(table); } },
      // Away from the cursor the legend reads the latest point, not dashes.
      hooks: { setCursor: [(u) => { if (u.cursor.idx === null || u.cursor.idx === undefined) this.showLatest(); }] },
      // The span the user chose, however little of it the data covers.
      scales: {
        x: { time: true, range: () => [this.range[0], this.range[1]] },
        y: { range: () => [0, this.yAxis.top] },
      },
      axes: [
        { ...axis(timeValues, 36), splits: timeSplits },
        {
          ...axis((u, splits) => {
            const labels = splits.map((v, i) => this.yAxis.labels[i] ?? '');
            this.container.dataset.yLabels = labels.join(' ');
            return labels;
          }, 50),
          splits: () => this.yAxis.ticks,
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

  // times: unix seconds; columns: one array per series, in the series' unit
  // before scaling; hours: the span shown, ending now.
  setData(times, columns, hours = 24) {
    let max = 0;
    let known = 0;
    for (const column of columns) {
      for (const v of column) {
        if (v === null || v === undefined) continue;
        known++;
        if (v > max) max = v;
      }
    }
    const unit = this.scale(max);
    const scaled = columns.map((column) => column.map((v) => (v === null || v === undefined ? null : v / unit.divisor)));
    this.range = timeRange(hours, Date.now() / 1000);
    // A little room above the highest point, so that the line never runs along the top.
    this.yAxis = valueAxis(known ? (max / unit.divisor) * 1.06 : 0);
    this.container.dataset.yUnit = unit.unit;
    this.empty.hidden = known > 0;
    this.container.classList.toggle('chart-is-empty', known === 0);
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

// The unit of an axis from its largest figure, and how the legend writes a figure.
export function hashScale(max) {
  const unit = hashAxisUnit(max);
  const shown = { name: unit.unit, divisor: unit.divisor };
  return { ...unit, format: (hs) => hashrate(hs, shown) };
}

export const celsiusScale = () => ({ divisor: 1, unit: '°C', format: celsius });
