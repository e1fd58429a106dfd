#!/usr/bin/env bash
# The README's list of the packages the tests need is the list .ci/run installs: the same
# names, none missing on either side.
# Usage: check-packages.sh SOURCE_DIR
set -euo pipefail
cd "$1"
ci=$(sed -n '/^packages=(/,/)/p' .ci/run | sed 's/^packages=(//; s/)$//' | tr -s ' \n' '\n' | grep . | sort -u)
readme=$(sed -n 's/^apt-get install \([^#]*\).*/\1/p' README.md | tr -s ' ' '\n' | grep . | sort -u)
[ -n "$ci" ] || { echo ".ci/run lists no packages"; exit 1; }
if [ "$ci" != "$readme" ]; then
  echo "the README's packages and .ci/run's differ (< README, > .ci/run):"
  diff <(echo "$readme") <(echo "$ci") || true
  exit 1
fi
echo "the README lists the $(echo "$ci" | wc -l) packages .ci/run installs"
