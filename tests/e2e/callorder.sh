#!/usr/bin/env bash
# The random call-order host against kestrel_link and the virtual DAC, registered afresh in a
# hive (natively) or the prefix (under Wine) of their own.
#   callorder.sh native <proxy.so>  <vdac.so>  <kl_callorder>     <work dir> <kl_regsvr32> <kl_reg> [kl_callorder options]
#   callorder.sh wine   <proxy.dll> <vdac.dll> <kl_callorder.exe> <work dir> [kl_callorder options]
set -u
if [[ $# -lt 5 || ( ${1:-} == native && $# -lt 7 ) ]]; then
  echo "usage: see the head of $0" >&2
  exit 2
fi
mode=$1 proxy=$(realpath "$2") vdac=$(realpath "$3") host=$(realpath "$4") work=$5
shift 5
case $work in
  */callorder_work*) rm -rf -- "$work" && mkdir -p -- "$work" ;;
  *) echo "refusing work dir '$work': not a callorder work folder" >&2; exit 2 ;;
esac
if [[ $mode == native ]]; then
  regsvr_tool=$1 reg_tool=$2
  shift 2
  export KESTREL_REGISTRY=$work/hive.reg
  "$regsvr_tool" "$proxy" && "$regsvr_tool" "$vdac" || { echo "FAIL: registration"; exit 1; }
  "$reg_tool" add 'HKEY_CURRENT_USER\SOFTWARE\ASIO\kestrel_link' /v BaseDevice /d kestrel_vdac /f >/dev/null ||
    { echo "FAIL: base device"; exit 1; }
  cd "$work" && exec "$host" "$@"
fi
w() { winepath -w "$1" 2>/dev/null; }
wine regsvr32 /s "$(w "$proxy")" && wine regsvr32 /s "$(w "$vdac")" || { echo "FAIL: registration"; exit 1; }
view=/reg:${KL_REG_VIEW:-64}
wine reg add 'HKEY_CURRENT_USER\SOFTWARE\ASIO\kestrel_link' /v BaseDevice /d kestrel_vdac /f "$view" >/dev/null ||
  { echo "FAIL: base device"; exit 1; }
cd "$work" && wine "$host" "$@" 2>/dev/null | tr -d '\r'
rc=${PIPESTATUS[0]}
wine regsvr32 /s /u "$(w "$vdac")"
wine regsvr32 /s /u "$(w "$proxy")"
wine reg delete 'HKCU\SOFTWARE\ASIO\kestrel_link' /f "$view" >/dev/null 2>&1
wine reg delete 'HKCU\SOFTWARE\kestrel_vdac' /f "$view" >/dev/null 2>&1
exit "$rc"
