#!/usr/bin/env bash
# The Debian packages as an operator meets them: built with tools/build-deb (lintian clean),
# installed with apt-get on a fresh Debian 12 booted with its own systemd in a throw-away
# container (systemd-nspawn -b on a debootstrap tree, a volatile overlay, no network). A probe
# service inside checks that the install makes the user and folders and enables the units, that
# the first connection starts the daemon as korvan through its socket, that a member of the
# group korvan reads `korvanctl status`, that a simulated device on a pseudo-terminal is found,
# that an upgrade to a higher version under a client asking without pause refuses and loses no
# request and keeps the operator's files, and that remove and purge leave what they should.
# The higher version is the same build repacked with a higher version and a changed default
# file, which is what an upgrade does to the installed files without a second build.
# Usage: nspawn-package.sh BUILD_DIR. Exit status 77 (skipped), with the reason, where the
# container cannot run. The Debian tree is made once and kept in BUILD_DIR/package-test/bookworm
# (about 30 s); KORVAN_DEBS=DIR takes packages already built instead of building them,
# KORVAN_KEEP_SCRATCH=1 keeps the scratch folder (the probe's results and journal in out/),
# KORVAN_NSPAWN_LIMIT the seconds the container may take (300).
set -euo pipefail
build=$(mkdir -p "$1" && cd "$1" && pwd)
tree_source=$(cd "$(dirname "$0")/../.." && pwd)

skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root to start a container"
command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed (package systemd-container)"
command -v dpkg-buildpackage >/dev/null || skip "dpkg-buildpackage is not installed (package dpkg-dev)"
cache="$build/package-test"
tree="$cache/bookworm"
if [ ! -x "$tree/lib/systemd/systemd" ]; then
  command -v debootstrap >/dev/null || skip "debootstrap is not installed (package debootstrap)"
  rm -rf "$cache/tree.new" && mkdir -p "$cache"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$cache/tree.new" \
    > "$cache/debootstrap.log" 2>&1 || { tail -5 "$cache/debootstrap.log"; skip "debootstrap could not make a Debian 12 tree"; }
  rm -rf "$tree" && mv "$cache/tree.new" "$tree"
fi

scratch=$(mktemp -d /tmp/korvan-package-XXXXXX)
[ -n "${KORVAN_KEEP_SCRATCH:-}" ] || trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/out" "$scratch/debs/next"
if [ -n "${KORVAN_DEBS:-}" ]; then
  cp "$KORVAN_DEBS"/korvan_*.deb "$KORVAN_DEBS"/korvan-sim_*.deb "$scratch/debs/"
else
  DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" "$tree_source/tools/build-deb" "$scratch/built" > "$scratch/build.log" 2>&1 \
    || { tail -40 "$scratch/build.log"; echo "FAIL the packages did not build, or lintian found an error or a warning"; exit 1; }
  grep -E '^[EWI]: ' "$scratch/build.log" || true
  cp "$scratch/built"/korvan_*.deb "$scratch/built"/korvan-sim_*.deb "$scratch/debs/"
fi
deb=$(ls "$scratch/debs"/korvan_*.deb)
if dpkg-deb -c "$deb" | awk '{print $6}' | grep -E '^\./(opt|var/qorv|usr/local)(/|$)'; then
  echo "FAIL the package ships files under /opt, /var/qorv or /usr/local"; exit 1
fi

# The higher version: the same files, the version raised, one default file changed.
version=$(dpkg-deb -f "$deb" Version)
next="$version+upgrade1"
dpkg-deb -R "$deb" "$scratch/repack"
sed -i "s/^Version: .*/Version: $next/" "$scratch/repack/DEBIAN/control"
echo "# (a later version's wording)" >> "$scratch/repack/usr/share/korvan/defaults/korvan.allow"
(cd "$scratch/repack" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z | xargs -0 md5sum > DEBIAN/md5sums)
dpkg-deb -b "$scratch/repack" "$scratch/debs/next/" >/dev/null

# What the packages need from the archive is fetched before the container boots without network.
mkdir -p "$tree/tmp/korvan-debs"
cp "$scratch/debs"/*.deb "$tree/tmp/korvan-debs/"
chroot "$tree" apt-get install -y -qq --download-only $(ls "$tree/tmp/korvan-debs" | sed 's|^|/tmp/korvan-debs/|') > "$scratch/download.log" 2>&1 \
  || { cat "$scratch/download.log"; skip "the packages' dependencies could not be fetched"; }
rm -rf "$tree/tmp/korvan-debs"

cat > "$scratch/probe.service" <<'UNIT'
[Unit]
Description=checks korvan's packages
[Service]
Type=oneshot
ExecStart=/bin/bash /probe.sh
ExecStopPost=/bin/systemctl poweroff --no-block
UNIT
cp "$(dirname "$0")/package-probe.sh" "$scratch/probe.sh"
printf 'version=%s\nnext=%s\n' "$version" "$next" > "$scratch/versions"

status=0
timeout "${KORVAN_NSPAWN_LIMIT:-300}" systemd-nspawn -D "$tree" --volatile=overlay --quiet -b --register=no \
  --keep-unit --private-network --machine="korvan-package-$$" \
  --bind="$scratch/out:/out" --bind-ro="$scratch/debs:/debs" \
  --bind-ro="$scratch/versions:/versions" \
  --bind-ro="$scratch/probe.service:/etc/systemd/system/probe.service" \
  --bind-ro="$scratch/probe.sh:/probe.sh" \
  systemd.firstboot=off systemd.unit=probe.service > "$scratch/console" 2>&1 || status=$?

. "$(dirname "$0")/container-verdict.sh"
container_verdict "$scratch" "$status"
