#!/usr/bin/env python3
"""The chart script of the json-to-echarts node.

    python3 json_to_echarts.py CHART_PATH DATA_PATH

DATA_PATH holds an ECharts option as JSON. Two optional keys at its top, "width" and "height"
(whole pixels, 800 and 600 when absent), size the chart and are not handed to ECharts. The
extension of CHART_PATH names the format: svg, png or pdf. The option is rendered to SVG by
ECharts' server-side renderer under Node.js (json_to_echarts.js beside this file), and the SVG is
converted with rsvg-convert for png and pdf. On success the chart is written to CHART_PATH and
"ok" is printed; on failure the reason goes to standard error and the exit status is 1.

Standard library only: the server runs this with the system's python3.
"""

import json
import os
import shutil
import subprocess
import sys

FORMATS = ("svg", "png", "pdf")
DEFAULT_SIZE = {"width": 800, "height": 600}
RENDERER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "json_to_echarts.js")


class ChartError(Exception):
    pass


def read_option(data_path):
    try:
        with open(data_path, "r", encoding="utf-8") as f:
            option = json.load(f)
    except (OSError, UnicodeDecodeError) as e:
        raise ChartError("cannot read the chart data: %s" % e)
    except ValueError as e:
        raise ChartError("the chart data is not JSON: %s" % e)
    if not isinstance(option, dict):
        raise ChartError("the chart data must be a JSON object (an ECharts option)")
    size = {}
    for key, default in DEFAULT_SIZE.items():
        value = option.pop(key, default)
        if isinstance(value, bool) or not isinstance(value, (int, float)) or value != int(value) or value < 1:
            raise ChartError('"%s" must be a whole number of pixels above 0' % key)
        size[key] = int(value)
    return option, size


def program(*names):
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    return None


def run(argv, data, what):
    try:
        done = subprocess.run(argv, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError as e:
        raise ChartError("cannot start %s: %s" % (what, e))
    if done.returncode != 0:
        text = done.stderr.decode("utf-8", "replace").strip()
        raise ChartError(text or "%s failed with exit status %d" % (what, done.returncode))
    return done.stdout


def render_svg(option, size):
    node = program("node", "nodejs")
    if node is None:
        raise ChartError("Node.js (node) is not installed: the chart renderer runs under it")
    if not os.path.isfile(RENDERER):
        raise ChartError("the chart renderer %s is missing" % RENDERER)
    data = json.dumps(option).encode("utf-8")
    return run([node, RENDERER, str(size["width"]), str(size["height"])], data, "the chart renderer")


def convert(svg, fmt):
    rsvg = program("rsvg-convert")
    if rsvg is None:
        raise ChartError("rsvg-convert (librsvg2-bin) is not installed: it makes %s from the SVG" % fmt)
    return run([rsvg, "--format", fmt], svg, "rsvg-convert")


def main(argv):
    if len(argv) != 3:
        raise ChartError("usage: json_to_echarts.py CHART_PATH DATA_PATH")
    chart_path, data_path = argv[1], argv[2]
    fmt = os.path.splitext(chart_path)[1][1:].lower()
    if fmt not in FORMATS:
        raise ChartError('unsupported chart format "%s": svg, png or pdf' % fmt)
    option, size = read_option(data_path)
    chart = render_svg(option, size)
    if fmt != "svg":
        chart = convert(chart, fmt)
    try:
        with open(chart_path, "wb") as f:
            f.write(chart)
    except OSError as e:
        raise ChartError("cannot write the chart: %s" % e)
    sys.stdout.write("ok")


if __name__ == "__main__":
    try:
        main(sys.argv)
    except ChartError as e:
        sys.stderr.write(str(e))
        sys.exit(1)
