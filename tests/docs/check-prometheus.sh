#!/usr/bin/env bash
# The Prometheus files shipped in doc/prometheus: the alert tests feed series a run of the
# daemon wrote (check-alert-series.sh), the alert rules load and pass their unit tests, the
# series files pass promtool's lint, the sample scrape configuration loads. Exit status 77
# (skipped) without promtool (Debian package prometheus), after the series check.
# Usage: check-prometheus.sh SOURCE_DIR
set -euo pipefail
"$(dirname "$0")/check-alert-series.sh" "$1/doc/prometheus"
command -v promtool >/dev/null || { echo "skipped: promtool is not installed"; exit 77; }
cd "$1/doc/prometheus"
promtool check rules korvan-alerts.yml
promtool test rules korvan-alerts.test.yml
# The KorvanDeviceLost test feeds the series a real run wrote (checked against a run by
# tests/e2e/DeviceLostTest.cpp): every sample of it is an input series of the test, and the test
# has no other korvan_line_state series of that line.
lost_line='korvan_line_state{line="/dev/dg/epca/ttyD0",'
while read -r metric _; do
  grep -qxF "      - series: '$metric'" korvan-alerts.test.yml ||
    { echo "korvan-alerts.test.yml does not feed $metric of series/device-lost.prom"; exit 1; }
done < <(grep -v '^#' series/device-lost.prom)
grep -F "      - series: '$lost_line" korvan-alerts.test.yml | sed "s/^      - series: '//; s/'\$//" |
  while read -r metric; do
    grep -qF "$metric " series/device-lost.prom ||
      { echo "korvan-alerts.test.yml feeds $metric, which series/device-lost.prom lacks"; exit 1; }
  done
# The whole files a run wrote; device-lost.prom holds one family's samples over time, not a file.
for series in series/running.prom series/stopped.prom series/killed.prom; do
  echo "Checking $series"
  promtool check metrics < "$series"
done
promtool check config korvan-scrape.yml
