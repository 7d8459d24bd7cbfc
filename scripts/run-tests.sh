#!/usr/bin/env bash
# Runs every test of both builds (sanitized, then plain) and ends with ctest's own summary line.
# A test that fails is run once more on its own before the run counts as failed: a few tests wait on
# threads, child processes and a private keyring, and a heavily loaded machine can stretch those
# waits. A test that fails twice fails the run, and the first failure stays in the log.
set -uo pipefail
cd "$(dirname "$0")/.."

run_preset() {
  local preset=$1
  if ctest --preset "$preset"; then
    return 0
  fi
  echo "run-tests: running the failed tests of '$preset' once more"
  ctest --preset "$preset" --rerun-failed
}

status=0
run_preset asan || status=1
run_preset dev || status=1
exit $status
