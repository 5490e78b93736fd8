#!/usr/bin/env bash
# Prints the guide's latency table (figures NAME latency): kl_latency_host plays a pulse on
# every route through kestrel_link into the virtual DAC, which finds it in what it played;
# the delay measured from the host's position of the pulse to the DAC's output stands beside
# the output latency getLatencies tells. Natively, with the registry in a hive file of its
# own. Needs a native build (default build/native; another as the first argument).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  echo "usage: scripts/latency.sh [BUILD_DIR]   (prints the markdown table of measured and reported latency)"
  exit 0
fi
build_dir=${1:-$root/build/native}
bin=$build_dir/tools
host=$build_dir/tests/e2e/kl_latency_host
for f in "$host" "$bin/regsvr/kl_regsvr32" "$bin/reg/kl_reg" "$build_dir/driver/kestrel_link_x64.so" \
         "$bin/vdac/kestrel_vdac_x64.so"; do
  [[ -e $f ]] || { echo "latency.sh: $f is not built" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
export KESTREL_REGISTRY=$work/hive.reg
export KESTREL_NAMESPACE=kl_latency_$$
"$bin/regsvr/kl_regsvr32" /s "$build_dir/driver/kestrel_link_x64.so"
"$bin/regsvr/kl_regsvr32" /s "$bin/vdac/kestrel_vdac_x64.so"
"$bin/reg/kl_reg" add 'HKEY_CURRENT_USER\SOFTWARE\ASIO\kestrel_link' /v BaseDevice /d kestrel_vdac /f >/dev/null
cd "$work" && "$host" --table
