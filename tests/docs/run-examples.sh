#!/usr/bin/env bash
# Runs the commands and examples of the operator's documents as they are written, against the
# built daemon and simulators, in a network namespace and a process namespace of its own (every
# process it starts ends with it) and a scratch directory:
#   - every block fenced as "```sh run" in README.md, doc/*.md and tools/*.md, the blocks of one
#     page in one shell, each page in namespaces of its own, in a directory where doc/ and
#     tools/ are the source's; in doc/operator.md the korvanctl examples of doc/man/korvanctl.1
#     and doc/tools.md run before its last block (which stops the daemon and the simulators);
#   - the examples of doc/man/korvan.8 and doc/man/korvan-sim.1, each in a fresh directory;
#   - korvan --check-config on the sample files of doc/examples;
#   - tools/run-local until it has shown the devices.
# Usage: run-examples.sh BUILD_DIR SOURCE_DIR. Needs root; exit status 77 (skipped) without it.
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)

if [ -z "${KORVAN_DOCS_INSIDE:-}" ]; then
  if [ "$(id -u)" != 0 ] || ! unshare --net --pid --fork --mount-proc true 2>/dev/null; then
    echo "skipped: needs root and namespaces"
    exit 77
  fi
  exec env KORVAN_DOCS_INSIDE=1 unshare --net --pid --fork --mount-proc "$0" "$build" "$source"
fi
ip link set lo up
export PATH="$build:$build/tools:$PATH"
unset KORVAN_ROOT
scratch=$(mktemp -d /tmp/korvan-docs-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# The blocks of a markdown file fenced as "```sh run", each ended by a line "# --- end of block".
run_blocks() { awk '/^```sh run$/ {on = 1; next} /^```$/ && on {on = 0; print "# --- end of block"} on' "$1"; }
# The "$ " lines of a manual page's EXAMPLES section, unescaped.
man_examples() {
  awk '/^\.SH EXAMPLES/ {on = 1; next} /^\.SH / {on = 0} on && /^\$ / {sub(/^\$ /, ""); gsub(/\\-/, "-"); print}' "$1"
}
# Runs a script in a directory of its own, in network and process namespaces of its own, so
# that what one part leaves running cannot hold a port or a line of the next.
run() {
  local name=$1 script=$2 dir="$scratch/${1//\//_}"
  mkdir -p "$dir"
  ln -s "$source/doc" "$dir/doc"
  ln -s "$source/tools" "$dir/tools"
  printf '%s\n' "$script" > "$dir.sh"
  echo "=== $name"
  (cd "$dir" && unshare --net --pid --fork --mount-proc \
    bash -c 'ip link set lo up && exec bash -euo pipefail -x "$0"' "$dir.sh") ||
    { echo "FAILED: $name"; exit 1; }
}

# The pages that hold blocks to run; one that lost them is a failure, not a quiet pass.
expected_pages="doc/operator.md doc/status.md doc/trace.md tools/korvan-sim.md"
pages=$(cd "$source" && ls README.md doc/*.md tools/*.md)
for page in $expected_pages; do
  [ -n "$(run_blocks "$source/$page")" ] || { echo "FAILED: $page has lost its blocks to run"; exit 1; }
done

for page in $pages; do
  blocks=$(run_blocks "$source/$page")
  [ -n "$blocks" ] || continue
  if [ "$page" = doc/operator.md ]; then
    last_start=$(printf '%s\n' "$blocks" | grep -n '^# --- end of block$' | tail -2 | head -1 | cut -d: -f1)
    walk_through=$(printf '%s\n' "$blocks" | head -n "$last_start")
    stop=$(printf '%s\n' "$blocks" | tail -n "+$((last_start + 1))")
    ctl_examples=$(man_examples "$source/doc/man/korvanctl.1")
    tool_examples=$(grep -E '^    korvanctl ' "$source/doc/tools.md" | sed 's/^    //')
    for part in "$walk_through" "$stop" "$ctl_examples" "$tool_examples"; do
      [ -n "$part" ] || { echo "FAILED: a document has lost its examples"; exit 1; }
    done
    blocks="$walk_through
$ctl_examples
$tool_examples
$stop"
  fi
  run "$page" "$blocks"
done

run korvan.8 "$(man_examples "$source/doc/man/korvan.8")"
run korvan-sim.1 "$(man_examples "$source/doc/man/korvan-sim.1")"

# The samples: every word taken. The console is not 10.0.0.1 here, which the check calls
# doubtful, and the sample exclusion names an adapter line.
run examples '
export KORVAN_ROOT=$PWD/root
mkdir -p "$KORVAN_ROOT/opt/qorv/data" "$KORVAN_ROOT/var/qorv/log" "$KORVAN_ROOT/dev/dg/epca"
touch "$KORVAN_ROOT/dev/dg/epca/ttyD7"
cp '"$source"'/doc/examples/* "$KORVAN_ROOT/opt/qorv/data/"
korvan --check-config > check.out || true
cat check.out
! grep "^ignored" check.out
! grep "^missing" check.out
grep -x "0 word(s) ignored, 1 doubtful" check.out'

# The demo of the README, until it has listed the devices; SIGTERM ends it as Ctrl-C would (a
# background job of a script ignores SIGINT).
run run-local '
KORVAN_BUILD_DIR='"$build"' '"$source"'/tools/run-local > demo.out 2>&1 &
demo=$!
# The demo waits for the power controller, found once its line has been probed as a service
# processor for CSP_MESSAGE_TIMEOUT (60 s in the demo), at most 90 s.
for _ in $(seq 300); do grep -q "Ctrl-C stops" demo.out && break; sleep 0.5; done
cat demo.out
grep -q "Ctrl-C stops" demo.out
grep -q "^csps: 0x" demo.out
grep -q "korvanctl status" demo.out
grep -q "up as bpa" demo.out
grep -q "/dev/ttyS0 .* excluded" demo.out
kill -TERM "$demo"
status=0
wait "$demo" || status=$?
echo "run-local exited with status $status"
[ "$status" = 143 ]'
echo "all examples ran"
