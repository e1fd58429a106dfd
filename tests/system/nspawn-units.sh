#!/usr/bin/env bash
# The installed units under the real systemd: the build is installed into a scratch folder, and
# a throw-away container (systemd-nspawn on the host's own /usr, a volatile root, a private
# network) boots systemd with korvan.service, korvan.socket and the sysusers.d and tmpfiles.d
# files in its /etc. A probe service inside checks that the first connection starts the daemon
# as its own user on the sockets of the socket unit, that it is active only once ready, that
# its status reaches systemd, that the watchdog kills a stopped daemon and systemd starts it
# again, that connections made while it restarts are all answered, that the daemon finds
# korvan-sim's device on a pseudo-terminal once it is handed to the daemon's user, and that
# without its log folder it serves all the same and is not restarted. The watchdog period is
# shortened by a drop-in so that the test stays short (about half a minute), and the wait for
# an online network is masked: the container's network is its loopback only.
# Usage: nspawn-units.sh BUILD_DIR. Exit status 77 (skipped), with the reason, where the
# container cannot run. KORVAN_KEEP_SCRATCH=1 keeps the scratch folder (the probe's results and
# the daemon's journal in out/), KORVAN_NSPAWN_LIMIT the seconds the container may take (150).
set -euo pipefail
build=$(cd "$1" && pwd)

skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root to start a container"
command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed (package systemd-container)"
[ -x /lib/systemd/systemd ] || skip "systemd is not installed (package systemd)"

scratch=$(mktemp -d /tmp/korvan-nspawn-XXXXXX)
[ -n "${KORVAN_KEEP_SCRATCH:-}" ] || trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/out" "$scratch/drop-in"
DESTDIR="$scratch/stage" cmake --install "$build" --prefix /opt/korvan >/dev/null
units="$scratch/stage/opt/korvan/lib/systemd/system"

cat > "$scratch/drop-in/short-watchdog.conf" <<'UNIT'
[Service]
WatchdogSec=2
TimeoutAbortSec=2
UNIT

cat > "$scratch/probe.service" <<'UNIT'
[Unit]
Description=checks korvan's units
After=sysinit.target systemd-sysusers.service systemd-tmpfiles-setup.service
[Service]
Type=oneshot
ExecStart=/bin/bash /probe.sh
ExecStopPost=/bin/systemctl poweroff --no-block
UNIT

cat > "$scratch/probe.sh" <<'PROBE'
set -u
touch /out/started
ctl=/opt/korvan/bin/korvanctl
journal() {
  { systemctl list-jobs --no-pager; systemctl status korvan.service --no-pager; journalctl -u korvan.service -u korvan.socket -q --no-pager; } > /out/journal 2>&1
}
check() {
  local what=$1; shift
  if "$@"; then echo "ok $what" >> /out/result; else echo "FAIL $what" >> /out/result; journal; fi
}
within() { local tenths=$(($1 * 10)); shift; for ((i = 0; i < tenths; i++)); do "$@" && return 0; sleep 0.1; done; return 1; }
main_pid() { systemctl show -P MainPID korvan.service; }
restarted_from() { local pid; pid=$(main_pid); [ "$pid" != 0 ] && [ "$pid" != "$1" ] && systemctl is-active --quiet korvan.service; }

check "the user korvan made by sysusers" getent passwd korvan
check "the log folder made by tmpfiles" test -d /var/qorv/log
systemctl start korvan.socket
check "korvan.socket listens" systemctl is-active --quiet korvan.socket
check "korvan.service waits for a connection" test "$(systemctl is-active korvan.service)" = inactive
check "the first connection starts the daemon and is answered" "$ctl" --timeout 20 addresses
check "korvan.service is active" systemctl is-active --quiet korvan.service
pid=$(main_pid)
check "the daemon runs as korvan" test "$(stat -c %U "/proc/$pid")" = korvan
check "its status reaches systemd" within 5 bash -c 'systemctl show -P StatusText korvan.service | grep -q "lines up"'
check "it serves on the sockets handed over" within 5 grep -q "handed over on fd = 5" /var/qorv/log/korvan.trace

kill -STOP "$pid"
check "the watchdog stops a stopped daemon and systemd starts it again" within 20 restarted_from "$pid"
check "systemd saw the watchdog" test "$(journalctl -u korvan.service -q -o cat | grep -c 'Watchdog timeout')" -ge 1

pid=$(main_pid)
kill -KILL "$pid"
gap=()
for i in 1 2 3 4 5; do
  "$ctl" --timeout 20 addresses > "/out/gap$i" 2>&1 &
  gap+=($!)
done
failed=0
for p in "${gap[@]}"; do wait "$p" || failed=$((failed + 1)); done
check "every connection made while the daemon restarted was answered ($failed failed)" test "$failed" = 0
check "the daemon was restarted" within 10 restarted_from "$pid"

# korvan-sim against the unit, as tools/korvan-sim.md tells an operator: a pseudo-terminal
# that root opened may not be opened by the daemon's user until it is handed to that user.
# (The container does not enforce the unit's device list, so that part is not checked here.)
mkdir -p /dev/dg/epca
/opt/korvan/bin/korvan-sim csp --mtms '9119-MHE*DEMO123' --link /dev/dg/epca/ttyD0 \
  </dev/null >/out/sim.tty 2>/out/sim.log &
check "korvan-sim opened its pseudo-terminal" within 5 test -s /out/sim.tty
systemctl restart korvan.service
check "root's pseudo-terminal is absent to the daemon's user" \
  within 10 bash -c "$ctl status --wide 2>/dev/null | grep -q '^/dev/dg/epca/ttyD0 .* absent: Permission denied'"
chown korvan "$(head -1 /out/sim.tty)"
systemctl restart korvan.service
check "the daemon under the unit finds korvan-sim's service processor" \
  within 20 bash -c "$ctl local 2>/dev/null | grep -q '^csps: 0x'"

# Without its log folder the daemon serves all the same, untraced, and is not restarted.
systemctl stop korvan.service
rm -rf /var/qorv/log
check "without its log folder the daemon starts and answers" "$ctl" --timeout 20 addresses
check "it stays active" systemctl is-active --quiet korvan.service
pid=$(main_pid)
restarts=$(systemctl show -P NRestarts korvan.service)
sleep 3
check "it is not started again (pid $pid, $restarts restarts)" test "$(main_pid)" = "$pid" -a "$(systemctl show -P NRestarts korvan.service)" = "$restarts"
check "korvanctl status names the missing folder" bash -c '"$0" status 2>&1 | grep -q "the log folder /var/qorv/log does not exist"' "$ctl"
journal
echo done >> /out/result
PROBE

status=0
timeout "${KORVAN_NSPAWN_LIMIT:-150}" systemd-nspawn -D / --volatile=yes --quiet -b --register=no --keep-unit \
  --private-network --bind="$scratch/out:/out" \
  --bind-ro="$scratch/stage/opt/korvan:/opt/korvan" \
  --bind-ro="$units/korvan.service:/etc/systemd/system/korvan.service" \
  --bind-ro="$units/korvan.socket:/etc/systemd/system/korvan.socket" \
  --bind-ro="$scratch/drop-in:/etc/systemd/system/korvan.service.d" \
  --bind-ro="$scratch/stage/opt/korvan/lib/sysusers.d/korvan.conf:/etc/sysusers.d/korvan.conf" \
  --bind-ro="$scratch/stage/opt/korvan/lib/tmpfiles.d/korvan.conf:/etc/tmpfiles.d/korvan.conf" \
  --bind-ro="$scratch/probe.service:/etc/systemd/system/probe.service" \
  --bind-ro="$scratch/probe.sh:/probe.sh" \
  --bind-ro=/dev/null:/etc/systemd/system/systemd-networkd-wait-online.service \
  systemd.firstboot=off systemd.unit=probe.service > "$scratch/console" 2>&1 || status=$?

. "$(dirname "$0")/container-verdict.sh"
container_verdict "$scratch" "$status"
