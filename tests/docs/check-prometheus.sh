#!/usr/bin/env bash
# The Prometheus files shipped in doc/prometheus: the alert rules load and pass their unit
# tests, fed with the series real runs wrote, the sample scrape configuration loads. Exit status 77 (skipped) without promtool
# (Debian package prometheus).
# Usage: check-prometheus.sh SOURCE_DIR
set -euo pipefail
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
promtool check config korvan-scrape.yml
