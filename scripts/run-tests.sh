#!/usr/bin/env bash
# Runs every test of both builds (plain and sanitized) and ends with ctest's own summary line.
set -uo pipefail
cd "$(dirname "$0")/.."
status=0
ctest --preset asan || status=1
ctest --preset dev || status=1
exit $status
