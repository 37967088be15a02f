'use strict';
// The chart renderer of json_to_echarts.py: node json_to_echarts.js WIDTH HEIGHT
// Reads an ECharts option (JSON) on standard input and writes the chart as SVG on standard
// output, with ECharts' server-side SVG renderer (no browser, no canvas). The echarts package
// is found through NODE_PATH, which the server sets to the build's pinned copy.

function fail(text) {
  process.stderr.write(text);
  process.exit(1);
}

let echarts;
try {
  echarts = require('echarts');
} catch (e) {
  fail('the echarts package is not installed: ' + e.message.split('\n')[0]);
}

const [width, height] = process.argv.slice(2, 4).map(Number);
if (!(width > 0) || !(height > 0)) fail('usage: json_to_echarts.js WIDTH HEIGHT');

const chunks = [];
process.stdin.on('data', (c) => chunks.push(c));
process.stdin.on('end', () => {
  let chart;
  try {
    const option = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    chart = echarts.init(null, null, { renderer: 'svg', ssr: true, width, height });
    // A picture shows the end state: no animation frames.
    chart.setOption(Object.assign({ animation: false }, option));
    process.stdout.write(chart.renderToSVGString());
  } catch (e) {
    fail('chart: ' + ((e && e.message) || String(e)));
  } finally {
    if (chart) chart.dispose();
  }
});
