#!/usr/bin/env bash
# The random call-order host for as many seeds as asked, built with TSan (default), ASan or
# natively, or the Windows DLL under Wine (windows-x86: the 32-bit one under WoW64); 0 failed
# seeds and no sanitizer report pass.
#   scripts/callorder.sh [SEEDS] [tsan|asan|native|windows|windows-x86] [FIRST]
set -uo pipefail
cd "$(dirname "$0")/.."
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  echo "usage: scripts/callorder.sh [SEEDS=1000] [tsan|asan|native|windows|windows-x86] [FIRST=1]"
  exit 0
fi
seeds=${1:-1000} preset=${2:-tsan} first=${3:-1}
build=build/$preset
cmake --preset "$preset" >/dev/null || exit 1
cmake --build "$build" -j4 --target kl_callorder kestrel_link_x64 kestrel_vdac_x64 \
  $([[ $preset != windows* ]] && echo kl_regsvr32 kl_reg) >"$build.callorder.log" 2>&1 ||
  { tail -30 "$build.callorder.log"; exit 1; }
work=$PWD/$build/callorder_work
log=$PWD/$build/callorder.log
exe() { find "$build" -name "$1" -type f -print -quit; }
if [[ $preset == windows* ]]; then
  export WINEPREFIX=$PWD/$build/callorder_prefix WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  arch=x64 KL_REG_VIEW=64
  [[ $preset == windows-x86 ]] && arch=x86 KL_REG_VIEW=32
  export KL_REG_VIEW
  bash tests/e2e/callorder.sh wine "$(exe kestrel_link_$arch.dll)" "$(exe kestrel_vdac_$arch.dll)" \
    "$(exe kl_callorder.exe)" "$work" --seeds "$seeds" --first "$first" 2>&1 | tee "$log"
else
  export KESTREL_NAMESPACE=klcallorder$$
  bash tests/e2e/callorder.sh native "$(exe kestrel_link_x64.so)" "$(exe kestrel_vdac_x64.so)" \
    "$(exe kl_callorder)" "$work" "$(exe kl_regsvr32)" "$(exe kl_reg)" \
    --seeds "$seeds" --first "$first" 2>&1 | tee "$log"
fi
rc=${PIPESTATUS[0]}
reports=$(grep -cE "WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error:" "$log")
echo "callorder: $seeds seeds from $first on $preset, exit $rc, $reports sanitizer reports (log: $log)"
((rc == 0 && reports == 0))
