# Run inside the container by nspawn-package.sh, as a service of the booted systemd: installs,
# upgrades, removes and purges korvan as an operator does, and writes "ok WHAT" or "FAIL WHAT"
# for each check to /out/result, then "done". The container has no network: whatever apt needs
# was fetched before it booted.
set -u
touch /out/started
. /versions
export DEBIAN_FRONTEND=noninteractive
journal() {
  { tail -30 /out/apt.log; systemctl status korvan.socket korvan.service --no-pager; journalctl -q --no-pager -n 200; } > /out/journal 2>&1
}
check() {
  local what=$1; shift
  if "$@"; then echo "ok $what" >> /out/result; else echo "FAIL $what" >> /out/result; journal; fi
}
within() { local tenths=$(($1 * 10)); shift; for ((i = 0; i < tenths; i++)); do "$@" && return 0; sleep 0.1; done; return 1; }
as_operator() { runuser -u alice -- "$@"; }
main_pid() { systemctl show -P MainPID korvan.service; }
socket_since() { systemctl show -P ActiveEnterTimestampMonotonic korvan.socket; }
device_up() { as_operator korvanctl status 2>/dev/null | grep -q "up as csp"; }
apt_install() { apt-get install -y -q "$@" >> /out/apt.log 2>&1; }

check "apt-get installs korvan and korvan-sim offline" apt_install /debs/korvan_*.deb /debs/korvan-sim_*.deb
check "korvan --version reports the package's version" test "$(korvan --version)" = "korvan $version"
check "the system user korvan, in the group dialout" bash -c 'getent passwd korvan && id -nG korvan | grep -qw dialout'
check "the log folder is korvan's, 0750" test "$(stat -c '%U %a' /var/qorv/log)" = "korvan 750"
check "the default settings copied into /opt/qorv/data" cmp -s /usr/share/korvan/defaults/tolmconfig.def /opt/qorv/data/tolmconfig.def
check "the copied defaults change nothing" bash -c 'korvan --check-config | grep -qx "in effect: CSP_MESSAGE_TIMEOUT 60 s (default), HDWR_SURVEILLANCE_TIMEOUT 180 s (default), TOLM_MTMS (none)"'
check "both units enabled" systemctl is-enabled --quiet korvan.socket korvan.service
check "korvan.socket listens" systemctl is-active --quiet korvan.socket
check "korvan.service waits for the first connection" test "$(systemctl is-active korvan.service)" = inactive

# The operator's side: a member of the group korvan, and a line of another kind (a simulator's
# pseudo-terminal) allowed by a drop-in as the unit's comments say.
useradd --create-home --groups korvan alice
useradd --create-home bob
mkdir -p /etc/systemd/system/korvan.service.d
printf '[Service]\nDeviceAllow=char-pts rw\n' > /etc/systemd/system/korvan.service.d/simulator.conf
systemctl daemon-reload

check "the first connection starts the daemon and is answered" as_operator korvanctl --timeout 20 addresses
check "korvan.service is active (ready)" systemctl is-active --quiet korvan.service
pid=$(main_pid)
check "the daemon runs as korvan" test "$(stat -c %U "/proc/$pid")" = korvan
check "it serves on the sockets handed over by systemd" within 5 grep -q "handed over" /var/qorv/log/korvan.trace
check "korvanctl status works for a member of the group korvan" within 10 bash -c 'runuser -u alice -- korvanctl status | grep -q "korvan $0"' "$version"
check "korvanctl status is refused to a user outside it" bash -c '! runuser -u bob -- korvanctl status >/dev/null 2>&1'

# A simulated service processor on a pseudo-terminal owned by korvan, named in korvan.lines.
runuser -u korvan -- korvan-sim csp --log /tmp/sim.log < /dev/null > /tmp/sim.out &
within 10 test -s /tmp/sim.out
head -1 /tmp/sim.out > /opt/qorv/data/korvan.lines
check "the device on the pseudo-terminal is found" within 30 device_up

# The operator changes a default file; the upgrade must keep it.
echo "HDWR_SURVEILLANCE_TIMEOUT=240" >> /opt/qorv/data/tolmconfig.def
cp /opt/qorv/data/tolmconfig.def /tmp/tolmconfig.def.operator

# An application asking without pause across the upgrade: every request answered, none refused.
asked=0; failed=0
load() {
  local asked=0 failed=0
  while [ ! -e /tmp/stop-load ]; do
    korvanctl --timeout 20 addresses > /dev/null 2>> /tmp/load.err || failed=$((failed + 1))
    asked=$((asked + 1))
  done
  echo "$asked $failed" > /tmp/load.result
}
load &
loader=$!
sleep 1
socket_before=$(socket_since)
check "apt-get installs the higher version over it" apt_install /debs/next/korvan_*.deb
check "the daemon was restarted on the new files" within 20 bash -c '[ "$(systemctl show -P MainPID korvan.service)" != "$0" ] && systemctl is-active --quiet korvan.service' "$pid"
sleep 2
touch /tmp/stop-load; wait "$loader"
read -r asked failed < /tmp/load.result
check "every request during the upgrade answered, none refused ($asked asked, $failed failed)" test "$asked" -gt 0 -a "$failed" = 0
check "the listening sockets were not restarted" test "$(socket_since)" = "$socket_before"
check "dpkg has the higher version" test "$(dpkg-query -W -f '${Version}' korvan)" = "$next"
check "the operator's changed default file survived the upgrade" cmp -s /tmp/tolmconfig.def.operator /opt/qorv/data/tolmconfig.def
check "the operator's korvan.lines survived the upgrade" test -s /opt/qorv/data/korvan.lines
check "the device is found again after the upgrade" within 30 device_up

check "apt-get remove" bash -c 'apt-get remove -y -q korvan >> /out/apt.log 2>&1'
check "remove stops the daemon and its sockets" bash -c '! systemctl is-active --quiet korvan.service && ! systemctl is-active --quiet korvan.socket'
check "nothing listens on 8877 after remove" bash -c '! korvanctl --timeout 2 addresses >/dev/null 2>&1'
check "remove keeps the configuration" test -s /opt/qorv/data/korvan.lines -a -f /opt/qorv/data/korvan.allow
check "remove keeps the logs" test -s /var/qorv/log/korvan.trace
check "dpkg keeps korvan's configuration state" test "$(dpkg-query -W -f '${db:Status-Status}' korvan)" = config-files

check "apt-get purge" bash -c 'apt-get purge -y -q korvan >> /out/apt.log 2>&1'
check "purge removes the logs" test ! -e /var/qorv
check "purge removes a default file never changed" test ! -e /opt/qorv/data/korvan.allow
check "purge keeps the operator's changed file and own file" bash -c 'cmp -s /tmp/tolmconfig.def.operator /opt/qorv/data/tolmconfig.def && test -s /opt/qorv/data/korvan.lines'
check "purge leaves no unit enabled" bash -c '! ls /etc/systemd/system/*.wants/korvan* 2>/dev/null'
check "purge leaves no state of korvan's" test ! -e /var/lib/korvan
check "the system user korvan stays" getent passwd korvan
check "dpkg knows korvan no more" bash -c '! dpkg-query -W -f "\${db:Status-Status}" korvan 2>/dev/null | grep -qv not-installed'
journal
echo done >> /out/result
