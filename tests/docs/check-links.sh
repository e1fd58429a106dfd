#!/usr/bin/env bash
# Every relative link of the README and the pages of doc/ and tools/ leads to a file of the
# tree, and every page of the operator's guide is reachable from the README's index.
# With --installed, the build is installed into a scratch folder instead and the installed
# documents are checked as a reader finds them: every link of every installed page leads to a
# file of the installed set (never out of it), and every page a manual page names is installed.
# Usage: check-links.sh SOURCE_DIR | check-links.sh --installed BUILD_DIR
set -euo pipefail
failed=0

# The relative link targets of a markdown page, one a line, without their #fragment.
links() {
  { grep -o '\](\([^)]*\))' "$1" || true; } | sed 's/^](//; s/)$//' | { grep -v '^[a-z]*://' || true; } |
    sed 's/#.*//' | { grep -v '^$' || true; }
}

# Every link of the pages "$@" leads to a file under $within.
check_pages() {
  local page dir target file
  for page in "$@"; do
    dir=$(dirname "$page")
    while IFS= read -r target; do
      file=$(realpath -m "$dir/$target")
      if [ ! -e "$file" ]; then
        echo "${page#"$within"/}: link to $target leads nowhere"
        failed=1
      elif [ "${file#"$within"/}" = "$file" ]; then
        echo "${page#"$within"/}: link to $target leads out of $within"
        failed=1
      fi
    done < <(links "$page")
  done
}

if [ "${1:-}" = --installed ]; then
  build=$(cd "$2" && pwd)
  stage=$(mktemp -d /tmp/korvan-installed-docs-XXXXXX)
  trap 'rm -rf "$stage"' EXIT
  DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
  within=$(realpath "$stage/usr/share/doc/korvan")
  mapfile -t pages < <(find "$within" -name '*.md' | sort)
  [ ${#pages[@]} -gt 0 ] || { echo "no page installed in $within"; exit 1; }
  check_pages "${pages[@]}"
  # The manual pages name the guide's pages by their file names (".IR status.md").
  for man in "$stage"/usr/share/man/man*/*; do
    for name in $(grep -o '[A-Za-z0-9_.-]*\.md\b' "$man" | sort -u); do
      [ -e "$within/$name" ] || { echo "${man#"$stage"}: names $name, which is not installed"; failed=1; }
    done
  done
  [ "$failed" = 0 ] && echo "every link of the ${#pages[@]} installed pages leads into the installed set"
  exit "$failed"
fi

cd "$1"
within=$(pwd)
check_pages "$within"/README.md "$within"/doc/*.md "$within"/tools/*.md
for page in doc/install.md doc/operator.md doc/status.md doc/trace.md doc/upgrading.md \
  doc/troubleshooting.md doc/tools.md doc/bench.md doc/stress.md doc/fuzz.md tools/korvan-sim.md; do
  grep -q "]($page" README.md || { echo "README.md does not lead to $page"; failed=1; }
done
[ "$failed" = 0 ] && echo "every link leads somewhere"
exit "$failed"
