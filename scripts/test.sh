#!/usr/bin/env bash
# Builds every configuration and runs its tests: native (Debug), native with ASan+UBSan,
# native with TSan (the threaded parts), and the Windows build under Wine.
# Usage: scripts/test.sh [preset...]   (default: native asan tsan windows)
set -uo pipefail
cd "$(dirname "$0")/.."
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  echo "usage: scripts/test.sh [native|asan|tsan|windows]...   (default: all four)"
  exit 0
fi

scripts/install-deps.sh || exit 1

presets=()
fuzz=0
for p in "$@"; do
  if [[ $p == fuzz ]]; then fuzz=1; else presets+=("$p"); fi
done
# All of it by default, the fuzz targets included where clang is there to build them.
if (($# == 0)); then
  presets=(native asan tsan windows)
  command -v clang++ >/dev/null && fuzz=1
fi
jobs=$(nproc)
status=0
summary=()

for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build"
  targets=()
  if [[ $preset == tsan ]] && cmake --preset "$preset" -DKL_WERROR=ON >/dev/null; then
    # Only the threaded parts run under TSan: build just their test programs (a test's
    # name is its program's target name).
    mapfile -t targets < <(ctest --test-dir "build/$preset" -N -L threads 2>/dev/null |
                           sed -n 's/^ *Test *#[0-9]*: *//p')
    ((${#targets[@]})) || { summary+=("$preset: no threaded tests"); continue; }
    targets=(--target "${targets[@]}")
  fi
  if ! cmake --preset "$preset" -DKL_WERROR=ON >/dev/null ||
     ! cmake --build "build/$preset" -j"$jobs" "${targets[@]}" >"build/$preset.build.log" 2>&1; then
    tail -50 "build/$preset.build.log" 2>/dev/null
    summary+=("$preset: BUILD FAILED")
    status=1
    continue
  fi
  echo "=== $preset: test"
  label_args=()
  # Under TSan only the threaded parts run; the rest is covered by the other builds.
  [[ $preset == tsan ]] && label_args=(-L threads)
  ctest --test-dir "build/$preset" -j"$jobs" --output-on-failure --timeout 900 \
        "${label_args[@]}" 2>&1 | tee "build/$preset.test.log" | grep -v '^ *Start ' 
  rc=${PIPESTATUS[0]}
  line=$(grep -E 'tests passed|tests failed' "build/$preset.test.log" | tail -1)
  summary+=("$preset: ${line:-no tests}")
  ((rc == 0)) || status=1
done

if ((fuzz)); then
  # A short bounded run of every fuzz target on its seeds (about a minute in all).
  echo "=== fuzz: build and run"
  if bash scripts/fuzz.sh 8 2>&1 | tee build/fuzz.log; then
    summary+=("fuzz: no findings")
  else
    summary+=("fuzz: FAILED (see build/fuzz.log)")
    status=1
  fi
fi

echo
echo "=== summary"
printf '%s\n' "${summary[@]}"
exit $status
