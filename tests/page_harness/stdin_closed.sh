#!/bin/sh
# page_harness with its standard input closed from the start (before it
# serves) must end by itself, every time: a stop that comes before the
# server runs once left it serving forever.
#   stdin_closed.sh <page_harness> <scratch folder>
set -u
harness=$1
work=$2
mkdir -p "$work"
i=0
while [ $i -lt 5 ]; do
  dir=$(mktemp -d "$work/stdin-closed-XXXXXX")
  timeout 60 "$harness" --work "$dir" </dev/null >"$dir/out.txt" 2>&1
  rc=$?
  if [ $rc -ne 0 ]; then
    echo "run $i: page_harness ended with $rc (124: still running after 60 s)"
    cat "$dir/out.txt"
    exit 1
  fi
  grep -q '^READY ' "$dir/out.txt" || { echo "run $i: no READY line"; cat "$dir/out.txt"; exit 1; }
  rm -rf "$dir"
  i=$((i + 1))
done
echo "page_harness ended by itself 5 times"
