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
for series in series/*.prom; do
  echo "Checking $series"
  promtool check metrics < "$series"
done
promtool check config korvan-scrape.yml
