# Sourced by the container tests: reads what the probe inside wrote to SCRATCH/out and ends the
# test with its verdict: skipped (77) when the container never started the probe, failed (1)
# with the journal and the console when a check failed or the probe did not finish, passed.
# Usage: container_verdict SCRATCH NSPAWN_EXIT_STATUS
container_verdict() {
  local scratch=$1 status=$2
  if [ ! -e "$scratch/out/started" ]; then
    tail -20 "$scratch/console"
    echo "skipped: systemd-nspawn could not boot a container here (exit status $status)"
    exit 77
  fi
  cat "$scratch/out/result"
  if grep -q '^FAIL' "$scratch/out/result" || ! grep -qx done "$scratch/out/result"; then
    echo "--- the journal"; cat "$scratch/out/journal" 2>/dev/null || true
    echo "--- the container's console"; tail -40 "$scratch/console"
    exit 1
  fi
  echo "every check passed"
}
