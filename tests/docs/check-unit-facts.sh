#!/usr/bin/env bash
# What the documents say of the installed units is what the unit files hold: doc/security.md
# quotes the confinement's settings as the unit sets them and names every device class it
# allows, doc/install.md and korvan(8) name those classes too, and no document names a unit
# file by its name in the source where it is installed under another.
# Usage: check-unit-facts.sh SOURCE_DIR
set -euo pipefail
cd "$1"
unit=cmake/korvan.service.in
failed=0
fail() { echo "$*"; failed=1; }

# The value of a setting the unit sets once.
setting() { sed -n "s/^$1=//p" "$unit"; }

for key in ProtectSystem ReadWritePaths DevicePolicy RestrictAddressFamilies; do
  value=$(setting "$key")
  [ -n "$value" ] || fail "$unit does not set $key"
  grep -qF "\`$key=$value\`" doc/security.md || fail "doc/security.md does not say \`$key=$value\`, as $unit sets it"
done
for group in $(setting SupplementaryGroups); do
  grep -qF "\`$group\`" doc/security.md || fail "doc/security.md does not name the group $group the unit adds"
done
for class in $(sed -n 's/^DeviceAllow=char-\([^ ]*\) .*/\1/p' "$unit"); do
  grep -qF "\`char-$class\`" doc/security.md || fail "doc/security.md does not name char-$class, which the unit allows"
  grep -qF "\`$class\`" doc/install.md || fail "doc/install.md does not name $class, which the unit allows"
  grep -qE "\b$class\b" doc/man/korvan.8 || fail "korvan(8) does not name $class, which the unit allows"
done
# Files installed under another name (install(FILES .../SOURCE ... RENAME INSTALLED)).
for source in $(grep -A1 'install(FILES' cmake/Install.cmake | grep -B1 'RENAME' |
  sed -n 's|.*install(FILES \${CMAKE_CURRENT_LIST_DIR}/\([^ ]*\) .*|\1|p'); do
  for page in README.md doc/*.md doc/man/*; do
    if grep -qF "$source" "$page"; then fail "$page names $source, which is installed under another name"; fi
  done
done
[ "$failed" = 0 ] && echo "the documents state the units' facts as the unit files hold them"
exit "$failed"
