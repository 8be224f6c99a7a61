// Bar charts drawn as SVG by the page itself (no library, nothing fetched
// from elsewhere): stacked bars per bucket, a value axis with round steps,
// bucket labels and a legend.
'use strict';

const SVG_NS = 'http://www.w3.org/2000/svg';

function svgElement(name, attributes, text) {
  const el = document.createElementNS(SVG_NS, name);
  for (const [k, v] of Object.entries(attributes || {})) el.setAttribute(k, String(v));
  if (text !== undefined) el.textContent = text;
  return el;
}

// A round step for about `parts` steps up to `top` (1, 2 or 5 times a power of ten).
function niceStep(top, parts) {
  const raw = Math.max(top / parts, 1e-9);
  const power = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const m of [1, 2, 5, 10]) {
    if (m * power >= raw) return m * power;
  }
  return 10 * power;
}

// `bars`: [{label, values: {key: number}}] in order; `keys`: the stacked
// series in order; `format(v)` the text of an axis value.  Each bar segment
// is a <rect class="bar s<i>"> with data-label, data-key and data-value.
function drawBarChart(svg, bars, keys, format) {
  const width = 480;
  const height = 200;
  const left = 48;
  const right = 8;
  const top = 22;
  const bottom = 24;
  svg.replaceChildren();
  const plotWidth = width - left - right;
  const plotHeight = height - top - bottom;
  const totals = bars.map((b) => keys.reduce((sum, k) => sum + (b.values[k] || 0), 0));
  const highest = Math.max(0, ...totals);
  const step = niceStep(highest || 1, 4);
  const axisTop = Math.max(step, Math.ceil(highest / step) * step);
  const y = (v) => top + plotHeight - (v / axisTop) * plotHeight;

  for (let v = 0; v <= axisTop + step / 2; v += step) {
    svg.appendChild(svgElement('line', { x1: left, x2: width - right, y1: y(v), y2: y(v), class: 'grid' }));
    svg.appendChild(svgElement('text', { x: left - 4, y: y(v) + 4, class: 'axis', 'text-anchor': 'end' }, format(v)));
  }
  if (bars.length === 0) {
    svg.appendChild(svgElement('text', { x: left + plotWidth / 2, y: top + plotHeight / 2, class: 'empty',
      'text-anchor': 'middle' }, 'no records'));
  }
  const slot = plotWidth / Math.max(bars.length, 1);
  const barWidth = Math.max(1, slot * 0.75);
  const labelEvery = Math.ceil(bars.length / 12);
  bars.forEach((bar, i) => {
    const x = left + i * slot + (slot - barWidth) / 2;
    let base = 0;
    keys.forEach((k, s) => {
      const v = bar.values[k] || 0;
      if (v <= 0) return;
      const rect = svgElement('rect', { x, y: y(base + v), width: barWidth, height: y(base) - y(base + v),
        class: 'bar s' + (s % 6), 'data-label': bar.label, 'data-key': k, 'data-value': v });
      rect.appendChild(svgElement('title', {}, bar.label + ' ' + k + ': ' + format(v)));
      svg.appendChild(rect);
      base += v;
    });
    if (i % labelEvery === 0) {
      svg.appendChild(svgElement('text', { x: x + barWidth / 2, y: height - 8, class: 'axis', 'text-anchor': 'middle' },
        bar.label));
    }
  });
  let legendX = left;
  keys.forEach((k, s) => {
    svg.appendChild(svgElement('rect', { x: legendX, y: 4, width: 10, height: 10, class: 'bar s' + (s % 6) }));
    const text = svgElement('text', { x: legendX + 14, y: 13, class: 'legend' }, k);
    svg.appendChild(text);
    legendX += 24 + 7 * k.length;
  });
}
