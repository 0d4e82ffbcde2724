#!/usr/bin/env bash
# Runs every fuzz target of a VELTRIX_FUZZ build tree for FUZZ_SECONDS each.
#   fuzz/run.sh <build tree> [target ...]
# New inputs go to <build tree>/fuzz-work/<target>/corpus (the seeds in
# fuzz/corpus/<target> are only read); a crash, leak, time-out or sanitizer
# report fails the run and its reproducer is kept in
# <build tree>/fuzz-work/<target>/artifacts. Prints executions and coverage
# per target.
#
# FUZZ_JOBS=N runs N processes per target side by side on the same corpus
# (each with its own log, worker-<i>.log); the summary then gives the sum of
# their executions and the coverage of the corpus they grew together.
#
# FUZZ_RUNS=N ends a target once its processes have run N inputs between
# them (each process runs its share, N / FUZZ_JOBS rounded up), or at
# FUZZ_SECONDS, whichever comes first.
#
# The targets write their scratch files below TMPDIR; it points at a memory
# file system (/dev/shm) when there is one, since the file targets otherwise
# spend most of their time waiting on the disk. FUZZ_TMPDIR overrides it.
#
# A target source may carry "// fuzz-dict: <name>" (a dictionary of
# fuzz/dict) and "// fuzz-max-len: <bytes>" (the largest input tried).
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TREE="${1:?build tree}"
shift
SECONDS_EACH="${FUZZ_SECONDS:-60}"
JOBS="${FUZZ_JOBS:-1}"
if ! [[ "$JOBS" =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz: FUZZ_JOBS must be a positive number, not '$JOBS'" >&2
  exit 2
fi
RUNS="${FUZZ_RUNS:-}"
if [ -n "$RUNS" ] && ! [[ "$RUNS" =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz: FUZZ_RUNS must be a positive number, not '$RUNS'" >&2
  exit 2
fi
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  for src in "$ROOT"/fuzz/fuzz_*.cpp; do TARGETS+=("$(basename "$src" .cpp)"); done
fi

scratch="${FUZZ_TMPDIR:-}"
if [ -z "$scratch" ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch=/dev/shm; else scratch="${TMPDIR:-/tmp}"; fi
fi
# One folder for the whole run, removed at its end: a target stopped by a
# signal or a time-out leaves its scratch folder behind otherwise.
run_tmp="$(mktemp -d "$scratch/veltrix-fuzz-run-XXXXXX")" || exit 2
trap 'rm -rf "$run_tmp"' EXIT
# Stopped, the runner stops its fuzzers first: they would go on for the rest
# of FUZZ_SECONDS otherwise, writing into the scratch folder being removed.
pids=()
stop_workers() {
  [ ${#pids[@]} -gt 0 ] && kill "${pids[@]}" 2>/dev/null
  wait
  exit 130
}
trap stop_workers INT TERM
export TMPDIR="$run_tmp"

# The allocator keeps the memory it has freed instead of handing it back to
# the system every few seconds: each hand-back flushes the TLBs of every core
# the process ran on, and the pages fault in again at the next input. On a
# virtual machine that cost a third of the executions; no check is lost.
#
# Each allocation records only two frames of its stack. The sanitizer walks
# stacks by frame pointer, and libstdc++ is built without them: past its
# frames the walk reads whatever the register held, so nearly every string
# allocated there was a stack never seen before. The sanitizer keeps every
# stack it has seen in a table that is searched on each allocation; in
# fuzz_codex_config it grew by about 190 stacks an input, and after 40
# minutes that search took two thirds of the time and the process held over
# 1 GB on its way to the RSS limit. With two frames it stays at a few hundred
# stacks. A report still shows the whole stack of the faulting access; run
# the reproducer through the target's replay program for whole allocation
# stacks.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1:allocator_release_to_os_interval_ms=-1:malloc_context_size=2}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}"

# A report in a log that fails the run even when the exit status is 0.
bad_log() {
  grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY: ' "$1"
}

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
  src="$ROOT/fuzz/$t.cpp"
  extra=()
  dict="$(sed -n 's|^// fuzz-dict: *\([a-z]*\).*|\1|p' "$src" | head -1)"
  if [ -n "$dict" ] && [ -f "$ROOT/fuzz/dict/$dict.dict" ]; then
    extra+=("-dict=$ROOT/fuzz/dict/$dict.dict")
  fi
  max_len="$(sed -n 's|^// fuzz-max-len: *\([0-9]*\).*|\1|p' "$src" | head -1)"
  [ -n "$max_len" ] && extra+=("-max_len=$max_len")
  bound=()
  [ -n "$RUNS" ] && bound=(-runs=$(((RUNS + JOBS - 1) / JOBS)))
  seeds=()
  [ -d "$ROOT/fuzz/corpus/$t" ] && seeds=("$ROOT/fuzz/corpus/$t")
  # Once a process holds half its RSS limit, libFuzzer hands the allocator's
  # free memory back to the system, by default every second: a target that
  # sits near 1 GB then spends most of its time faulting its pages in again.
  # Once a minute still keeps the free memory of every size class from
  # adding up to the limit over a long run.
  args=(-max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -purge_allocator_interval=60 -print_final_stats=1
        -artifact_prefix="$work/artifacts/" "${bound[@]}" "${extra[@]}" "$work/corpus" "${seeds[@]}")
  started=$SECONDS
  # The fuzzers run in the background even when there is one, so that a
  # signal reaches the trap at once rather than when the fuzzer ends.
  pids=()
  if [ "$JOBS" -eq 1 ]; then
    echo "== $t (${SECONDS_EACH}s)"
    logs=("$work/last.log")
  else
    echo "== $t (${SECONDS_EACH}s, $JOBS processes)"
    logs=()
    rm -f "$work"/worker-*.log
    for ((i = 1; i <= JOBS; i++)); do logs+=("$work/worker-$i.log"); done
  fi
  for log in "${logs[@]}"; do
    "$bin" "${args[@]}" >"$log" 2>&1 &
    pids+=($!)
  done
  rc=0
  for pid in "${pids[@]}"; do
    wait "$pid"
    r=$?
    [ $r -ne 0 ] && [ $rc -eq 0 ] && rc=$r
  done
  pids=()
  took=$((SECONDS - started))
  execs=0
  for log in "${logs[@]}"; do
    n="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    if [ -z "$n" ]; then execs="?"; break; fi
    execs=$((execs + n))
  done
  if [ "$JOBS" -eq 1 ]; then
    cov="$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "${logs[0]}" | tail -1)"
  else
    # The union of what the processes found: the corpus read once more.
    cov="$("$bin" -runs=0 "${extra[@]}" "$work/corpus" "${seeds[@]}" 2>&1 | grep -oE 'cov: [0-9]+ ft: [0-9]+' | tail -1)"
  fi
  rate="?"
  [ "$execs" != "?" ] && [ "$took" -gt 0 ] && rate=$((execs / took))
  line="$t: rc=$rc executions=${execs} seconds=${took} exec/s=${rate} ${cov:-cov: ?}"
  summary+=("$line")
  bad=0
  [ $rc -ne 0 ] && bad=1
  for log in "${logs[@]}"; do bad_log "$log" && bad=1; done
  if [ $bad -ne 0 ]; then
    echo "fuzz: $t failed; reproducers in $work/artifacts; logs ${logs[*]}" >&2
    for log in "${logs[@]}"; do
      if [ $rc -ne 0 ] || bad_log "$log"; then tail -40 "$log" >&2; fi
    done
    failed+=("$t")
  fi
done

echo "== summary"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
