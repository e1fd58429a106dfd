#!/usr/bin/env bash
# Every relative link of the README and the pages of doc/ and tools/ leads to a file of the
# tree, and every page of the operator's guide is reachable from the README's index.
# Usage: check-links.sh SOURCE_DIR
set -euo pipefail
cd "$1"
failed=0
for page in README.md doc/*.md tools/*.md; do
  dir=$(dirname "$page")
  while IFS= read -r target; do
    file=${target%%#*}
    [ -z "$file" ] && continue
    if [ ! -e "$dir/$file" ]; then
      echo "$page: link to $target leads nowhere"
      failed=1
    fi
  done < <(grep -o '\](\([^)]*\))' "$page" | sed 's/^](//; s/)$//' | grep -v '^[a-z]*://' || true)
done
for page in doc/install.md doc/operator.md doc/status.md doc/trace.md doc/upgrading.md \
  doc/troubleshooting.md doc/tools.md doc/bench.md doc/stress.md doc/fuzz.md tools/korvan-sim.md; do
  grep -q "]($page" README.md || { echo "README.md does not lead to $page"; failed=1; }
done
[ "$failed" = 0 ] && echo "every link leads somewhere"
exit "$failed"
