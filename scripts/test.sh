#!/usr/bin/env bash
# Builds every configuration and runs its tests: native (Debug), native with ASan+UBSan,
# native with TSan (the threaded parts), the 32-bit Windows build under Wine's WoW64 (the
# tests of what differs with the bitness) and the Windows build under Wine. Every build is
# made before any is tested: the Windows tests across bitness use the other build's programs.
# Usage: scripts/test.sh [--jobs N] [preset...]
#   (default: native asan tsan windows-x86 windows, fuzz)
set -uo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/build_progress.sh
source scripts/build_progress.sh
usage() {
  cat <<'EOF'
usage: scripts/test.sh [--jobs N] [native|asan|tsan|windows-x86|windows|fuzz]...
  (default: native asan tsan windows-x86 windows, and fuzz where clang is installed)
  --jobs N   build and run tests with at most N jobs (default: every core)
EOF
}

presets=()
fuzz=0 jobs=$(nproc) named=0
while (($#)); do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --jobs) (($# >= 2)) || { echo "test.sh: --jobs needs a number" >&2; exit 2; }
            check_jobs "$2"; jobs=$2; shift ;;
    native|asan|tsan|windows|windows-x86) presets+=("$1"); named=1 ;;
    fuzz) fuzz=1; named=1 ;;
    *) echo "test.sh: '$1' is neither an option nor a configuration" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
# All of it by default, the fuzz targets included where clang is there to build them.
if ((!named)); then
  # The 32-bit build before the 64-bit one: the 64-bit setup program takes its modules.
  presets=(native asan tsan windows-x86 windows)
  command -v clang++ >/dev/null && fuzz=1
fi

scripts/install-deps.sh || exit 1
status=0
summary=()

built=()
for preset in "${presets[@]}"; do
  targets=()
  if [[ $preset == tsan ]] && cmake --preset "$preset" -DKL_WERROR=ON >/dev/null; then
    # Only the threaded parts run under TSan: build just their test programs (a test's
    # name is its program's target name).
    mapfile -t targets < <(ctest --test-dir "build/$preset" -N -L threads 2>/dev/null |
                           sed -n 's/^ *Test *#[0-9]*: *//p')
    ((${#targets[@]})) || { summary+=("$preset: no threaded tests"); continue; }
    targets=(--target "${targets[@]}")
  fi
  build_preset() { cmake --preset "$preset" -DKL_WERROR=ON && cmake --build "build/$preset" -j"$jobs" "${targets[@]}"; }
  if ! run_with_progress "=== $preset" "build/$preset.build.log" build_preset; then
    summary+=("$preset: BUILD FAILED")
    status=1
    continue
  fi
  built+=("$preset")
done

# With both Windows builds here, the tests across bitness must find each other's programs.
have_windows=0
for preset in "${built[@]}"; do
  [[ $preset == windows* ]] && have_windows=$((have_windows + 1))
done
((have_windows == 2)) && export KL_REQUIRE_PEER=1

for preset in "${built[@]}"; do
  echo "=== $preset: test"
  label_args=()
  # Under TSan only the threaded parts run; the rest is covered by the other builds.
  [[ $preset == tsan ]] && label_args=(-L threads)
  # The 32-bit build runs under WoW64 what differs with the bitness (label wow64): the
  # interface's calls and layouts, host sequences, routing, link, registration and the
  # converters' digests; the rest is the 64-bit build's. About 40 s on two cores, two thirds
  # of its whole set (`ctest --test-dir build/windows-x86` runs that).
  [[ $preset == windows-x86 ]] && label_args=(-L wow64)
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
  if KL_JOBS=$jobs bash scripts/fuzz.sh 8 2>&1 | tee build/fuzz.log; then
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
