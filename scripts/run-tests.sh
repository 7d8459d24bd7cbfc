#!/usr/bin/env bash
# Runs every test of both builds (sanitized, then plain). A test that fails is run once more on its
# own before the run counts as failed: a few tests wait on threads, child processes and a private
# keyring, and a heavily loaded machine can stretch those waits. A test that fails twice fails the
# run, and the first failure stays in the log. A test that passes only on its second run still
# passes, but is listed under "FLAKY" at the very end: it has an intermittent fault to find and fix.
set -uo pipefail
cd "$(dirname "$0")/.."

flaky=()

run_preset() {
  local preset=$1
  if ctest --preset "$preset"; then
    return 0
  fi
  # ctest lists the failed tests as "<number>:<name>", one a line; the numbers select them again.
  local failed_log="build/$preset/Testing/Temporary/LastTestsFailed.log"
  local failed=()
  mapfile -t failed < "$failed_log"
  echo "run-tests: running the ${#failed[@]} failed tests of '$preset' once more"
  local status=0 line number name
  for line in "${failed[@]}"; do
    number=${line%%:*}
    name=${line#*:}
    if ctest --preset "$preset" -I "$number,$number"; then
      flaky+=("$preset: $name")
    else
      status=1
    fi
  done
  return $status
}

status=0
run_preset asan || status=1
run_preset dev || status=1
if [ ${#flaky[@]} -gt 0 ]; then
  echo
  echo "FLAKY (failed, then passed when run again):"
  printf '  %s\n' "${flaky[@]}"
fi
exit $status
