#!/usr/bin/env bash
# The Prometheus files shipped in doc/prometheus: the alert rules load and pass their unit
# tests, the sample scrape configuration loads. Exit status 77 (skipped) without promtool
# (Debian package prometheus).
# Usage: check-prometheus.sh SOURCE_DIR
set -euo pipefail
command -v promtool >/dev/null || { echo "skipped: promtool is not installed"; exit 77; }
cd "$1/doc/prometheus"
promtool check rules korvan-alerts.yml
promtool test rules korvan-alerts.test.yml
promtool check config korvan-scrape.yml
