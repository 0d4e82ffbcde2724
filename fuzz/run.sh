#!/usr/bin/env bash
# Runs every fuzz target of a VELTRIX_FUZZ build tree for FUZZ_SECONDS each.
#   fuzz/run.sh <build tree> [target ...]
# New inputs go to <build tree>/fuzz-work/<target>/corpus (the seeds in
# fuzz/corpus/<target> are only read); a crash, leak, time-out or sanitizer
# report fails the run and its reproducer is kept in
# <build tree>/fuzz-work/<target>/artifacts. Prints executions and coverage
# per target.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TREE="${1:?build tree}"
shift
SECONDS_EACH="${FUZZ_SECONDS:-60}"
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  for src in "$ROOT"/fuzz/fuzz_*.cpp; do TARGETS+=("$(basename "$src" .cpp)"); done
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}"

failed=()
summary=()
for t in "${TARGETS[@]}"; do
  bin="$TREE/fuzz/$t"
  if [ ! -x "$bin" ]; then
    echo "fuzz: $t is not built in $TREE" >&2
    failed+=("$t")
    continue
  fi
  work="$TREE/fuzz-work/$t"
  mkdir -p "$work/corpus" "$work/artifacts"
  dict_args=()
  dict="$(sed -n 's|^// fuzz-dict: *\([a-z]*\).*|\1|p' "$ROOT/fuzz/$t.cpp" | head -1)"
  if [ -n "$dict" ] && [ -f "$ROOT/fuzz/dict/$dict.dict" ]; then
    dict_args=("-dict=$ROOT/fuzz/dict/$dict.dict")
  fi
  seeds=()
  [ -d "$ROOT/fuzz/corpus/$t" ] && seeds=("$ROOT/fuzz/corpus/$t")
  echo "== $t (${SECONDS_EACH}s)"
  log="$work/last.log"
  "$bin" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "${dict_args[@]}" "$work/corpus" "${seeds[@]}" >"$log" 2>&1
  rc=$?
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  cov="$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)"
  line="$t: rc=$rc executions=${execs:-?} ${cov:-cov: ?}"
  summary+=("$line")
  if [ $rc -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY: ' "$log"; then
    echo "fuzz: $t failed; reproducers in $work/artifacts; log $log" >&2
    tail -40 "$log" >&2
    failed+=("$t")
  fi
done

echo "== summary"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
