#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang with ASan and UBSan) and runs each for a
# bounded time on a scratch copy of its seed corpus in fuzz/corpus. Prints the executions
# per target; any finding fails the run and its input stays in build/fuzz/findings/<target>.
#   scripts/fuzz.sh [seconds per target]   (default 8)
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-8}
build=build/fuzz
targets=(fuzz_link fuzz_hive fuzz_dsf fuzz_dsdiff fuzz_wav fuzz_dop_check fuzz_analyse
         fuzz_vdac_settings fuzz_json)

if ! cmake --preset fuzz >"$build.configure.log" 2>&1 ||
   ! cmake --build "$build" -j"${KL_JOBS:-$(nproc)}" --target "${targets[@]}" >"$build.build.log" 2>&1; then
  tail -30 "$build.configure.log" "$build.build.log" 2>/dev/null
  echo "fuzz: BUILD FAILED"
  exit 1
fi

status=0
for t in "${targets[@]}"; do
  work=$(mktemp -d)
  findings=$build/findings/$t
  mkdir -p "$findings"
  # New inputs go to the scratch folder: the seeds in the tree stay as they are.
  out=$("$build/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
        -rss_limit_mb=1024 -artifact_prefix="$findings/" "$work" "fuzz/corpus/$t" 2>&1)
  rc=$?
  rm -rf -- "$work"
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' <<<"$out" | grep -o '[0-9]*$')
  if ((rc)); then
    printf '%-16s %10s executions, FAILED\n' "$t" "${execs:-?}"
    grep -E 'ERROR|SUMMARY|deadly|Test unit written|runtime error' <<<"$out" | head -20
    status=1
  else
    printf '%-16s %10s executions\n' "$t" "${execs:-?}"
  fi
done
exit $status
