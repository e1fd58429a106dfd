#!/usr/bin/env bash
# The alert rules' unit tests feed series the daemon really wrote: every korvan series of
# korvan-alerts.test.yml sits under a comment "# from series/NAME.prom", and that file (which
# an end-to-end test of the daemon keeps in the form a real run writes) must hold a sample of
# the same name and labels (instance and job, which the scrape adds, aside) whose value is
# among the values the test feeds. A series under "# hand-made: why" is named, not checked;
# series of other programs (the scrape's `up`) are left alone.
# Usage: check-alert-series.sh PROMETHEUS_DIR
set -euo pipefail
cd "$1"
awk '
function fail(text) { print "korvan-alerts.test.yml:" NR ": " text > "/dev/stderr"; failed = 1 }
# The samples of a series file, by name and labels.
function load(file,   line, key) {
  if (file in loaded) return loaded[file]
  loaded[file] = 0
  while ((getline line < file) > 0) {
    if (line ~ /^#/ || line == "") continue
    key = line; sub(/ [^ ]*$/, "", key)
    value[file, key] = substr(line, length(key) + 2)
    loaded[file] = 1
  }
  close(file)
  return loaded[file]
}
# The values of promtool notation ("1x3", "0+2x10", "_", "stale") into list[1..n]; returns n.
function expand(notation, list,   n, tokens, count, i, j, token, head, a, b, at, times) {
  n = 0
  count = split(notation, tokens, " ")
  for (i = 1; i <= count; i++) {
    token = tokens[i]
    if (token ~ /^(_|stale)/) continue
    times = 0; head = token
    if (index(token, "x") > 0) { head = substr(token, 1, index(token, "x") - 1); times = substr(token, index(token, "x") + 1) + 0 }
    b = 0; a = head
    at = match(substr(head, 2), /[-+]/)
    if (at > 0) { a = substr(head, 1, at); b = substr(head, at + 1) + 0 }
    for (j = 0; j <= times; j++) list[++n] = a + j * b
  }
  return n
}
/^ *# from series\// { source = $0; sub(/^ *# from /, "", source); sub(/[:].*$/, "", source); next }
/^ *# hand-made:/ { source = "hand-made"; next }
/^ *- series:/ {
  series = $0; sub(/^ *- series: *\x27/, "", series); sub(/\x27 *$/, "", series); series_line = NR; next
}
/^ *values:/ && series != "" {
  notation = $0; sub(/^ *values: *\x27/, "", notation); sub(/\x27 *$/, "", notation)
  key = series
  gsub(/(instance|job)="[^"]*",?/, "", key); sub(/,}$/, "}", key); sub(/\{\}$/, "", key)
  if (key !~ /^korvan_/) { series = ""; next }
  if (source == "hand-made") { print "not from a run (hand-made): " series; series = ""; next }
  if (source == "") { fail(series " names no series file (# from series/NAME.prom)"); series = ""; next }
  if (!load(source)) { fail(source " is missing or empty"); series = ""; next }
  if (!((source, key) in value)) { fail(key " is not in " source); series = ""; next }
  found = 0
  n = expand(notation, list)
  for (i = 1; i <= n; i++) if (list[i] == value[source, key] + 0) found = 1
  if (!found) fail(key ": none of the values fed (" notation ") is its value in " source " (" value[source, key] ")")
  checked++
  series = ""
}
END {
  if (checked == 0) fail("no series checked")
  if (!failed) print "every korvan series of the alert tests (" checked ") is one a run wrote"
  exit failed
}
' korvan-alerts.test.yml
