#!/usr/bin/env bash
# The driver as a host meets it: registered by the system's registration tool, found in the
# ASIO driver list, created through COM, without and then with a base driver behind it, and
# unregistered again.
#   driver_e2e.sh wine   <proxy.dll> <base.dll> <vdac.dll|-> <host.exe> <work dir>
#   driver_e2e.sh native <proxy.so>  <base.so>  <vdac.so|->  <host>     <work dir> <kl_regsvr32> <kl_reg>
# The virtual DAC, when it is built, is a second base driver behind the proxy.
set -u
if [[ $# -lt 6 || ( ${1:-} == native && $# -lt 8 ) ]]; then
  echo "usage: see the head of $0" >&2
  exit 2
fi
mode=$1 proxy=$2 base=$3 vdac=$4 host=$5 work=$6
here=$(cd "$(dirname "$0")" && pwd)
clsid='{A28D4E39-087D-47DD-A913-7AC27E29A860}'
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The work dir is made afresh; refuse anything that is not a dedicated folder of the build.
case $work in
  */e2e_work*|*/driver_e2e*) rm -rf -- "$work" && mkdir -p -- "$work" ;;
  *) echo "refusing work dir '$work': not an e2e work folder" >&2; exit 2 ;;
esac
if [[ $mode == native ]]; then
  regsvr_tool=$7 reg_tool=$8
  export KESTREL_REGISTRY=$work/hive.reg
fi

winpath() { if [[ $mode == wine ]]; then winepath -w "$1" 2>/dev/null; else echo "$1"; fi; }
lower() { tr '[:upper:]' '[:lower:]'; }

regsvr() {  # regsvr [/u] module
  if [[ $mode == wine ]]; then
    if [[ $1 == /u ]]; then wine regsvr32 /s /u "$(winpath "$2")"; else wine regsvr32 /s "$(winpath "$1")"; fi
  else
    "$regsvr_tool" "$@"
  fi
}

# Wine's reg in the registry view of the build under test (with Wine's 32-bit half installed,
# `wine reg` is the 32-bit reg and would see the 32-bit view), or natively kl_reg with the
# same command line.
reg() { if [[ $mode == wine ]]; then wine reg "$@" "/reg:${KL_REG_VIEW:-64}"; else "$reg_tool" "$@"; fi; }

# reg_query key [value]: prints the query, exit code 0 when the key (and value) exists.
reg_query() {
  if (($# == 2)); then reg query "$1" /v "$2"; else reg query "$1" /ve; fi
}

# reg_add key value data: a string value, the key made as needed.
reg_add() { reg add "$1" /v "$2" /d "$3" /f >/dev/null; }

expect_key() {  # expect_key key [value] pattern
  local out
  if (($# == 3)); then out=$(reg_query "$1" "$2" 2>&1) || { fail "missing $1 $2"; return; }
  else out=$(reg_query "$1" 2>&1) || { fail "missing $1"; return; }; fi
  grep -qF -- "${!#}" <<<"$(tr -d '\r' <<<"$out")" || fail "$1 ${2:-}: '${!#}' not in: $out"
}

expect_no_key() {
  reg_query "$1" >/dev/null 2>&1 && fail "$1 still exists"
  return 0
}

host_answers() {
  if [[ $mode == wine ]]; then wine "$host" kestrel_link 2>/dev/null | tr -d '\r'
  else "$host" kestrel_link 2>/dev/null; fi
}

run_host() {  # run_host expected-file
  diff <(host_answers) "$1" >"$work/host.diff" || { fail "host answers differ from $(basename "$1"):"; cat "$work/host.diff"; }
}

# 0. The module under another file name cannot find itself: registration fails, writes nothing.
mkdir -p "$work/renamed"
renamed=$work/renamed/other_name${proxy##*kestrel_link_x64}
cp "$proxy" "$renamed"
regsvr "$renamed" >/dev/null 2>&1 && fail "registration under another file name succeeded"
expect_no_key "HKCR\\CLSID\\$clsid"
expect_no_key "HKLM\\SOFTWARE\\ASIO\\kestrel_link"

# 1. Registration writes the server and the driver entry, the path in lower case.
regsvr "$proxy" || fail "regsvr32 $proxy"
proxy_path=$(winpath "$proxy" | lower)
expect_key "HKCR\\CLSID\\$clsid" "kestrel_link"
expect_key "HKCR\\CLSID\\$clsid\\InprocServer32" "$proxy_path"
expect_key "HKCR\\CLSID\\$clsid\\InprocServer32" ThreadingModel "Apartment"
expect_key "HKLM\\SOFTWARE\\ASIO\\kestrel_link" CLSID "$clsid"
expect_key "HKLM\\SOFTWARE\\ASIO\\kestrel_link" Description "kestrel_link"

# 2. A second registration from another path (with capitals on Windows) replaces the tree.
if [[ $mode == wine ]]; then copy_dir=$work/Copy_Of_Driver; else copy_dir=$work/copy_of_driver; fi
mkdir -p "$copy_dir" && cp "$proxy" "$copy_dir/"
copy=$copy_dir/$(basename "$proxy")
reg_add "HKEY_CLASSES_ROOT\\CLSID\\$clsid\\Added" Marker "left by someone else"
regsvr "$copy" || fail "regsvr32 $copy"
expect_key "HKCR\\CLSID\\$clsid\\InprocServer32" "$(winpath "$copy" | lower)"
expect_no_key "HKCR\\CLSID\\$clsid\\Added"

# 3. A host finds it and gets the answers of a proxy without a base driver.
run_host "$here/expected_no_base.txt"

# 4. With a base driver installed and chosen, the calls pass through.
regsvr "$base" || fail "regsvr32 $base"
reg_add "HKEY_CURRENT_USER\\SOFTWARE\\ASIO\\kestrel_link" BaseDevice kl_e2e_base
run_host "$here/expected_with_base.txt"

# 4a. A base device chosen but gone (its DLL deleted after registration): the host is told
#     which device could not be opened, and why.
mkdir -p "$work/gone"
gone=$work/gone/$(basename "$base")
cp "$base" "$gone"
regsvr "$gone" || fail "regsvr32 $gone"
rm -f "$gone"
answers=$(host_answers)
grep -qF 'getErrorMessage Cannot open "kl_e2e_base": its DLL could not be loaded (0x' <<<"$answers" ||
  fail "a base device whose DLL is gone is not named: $(grep getErrorMessage <<<"$answers")"
regsvr "$base" || fail "regsvr32 $base again"

# 4b. The virtual DAC behind the proxy: the device's answers, the proxy's name.
if [[ $vdac != - ]]; then
  regsvr "$vdac" || fail "regsvr32 $vdac"
  reg_add "HKEY_CURRENT_USER\\SOFTWARE\\ASIO\\kestrel_link" BaseDevice kestrel_vdac
  answers=$(host_answers)
  for line in "getDriverName kestrel_link" "getDriverVersion 1" "getChannels 0 0 2" \
              "setSampleRate(44100) 0" "getSampleRate 0 44100" "createBuffers 0 halves" \
              "start 0" "stop 0" "disposeBuffers 0" "Release 0"; do
    grep -qxF -- "$line" <<<"$answers" || fail "with the virtual DAC: no line '$line' in:"$'\n'"$answers"
  done
  # 4c. Host call sequences as hosts order them, each checked at the DAC.
  if [[ -n ${KL_HOST_SEQUENCES:-} ]]; then
    mkdir -p "$work/sequences"
    if [[ $mode == wine ]]; then
      sequences=$(cd "$work/sequences" && wine "$KL_HOST_SEQUENCES" 2>/dev/null | tr -d '\r')
    else
      sequences=$(cd "$work/sequences" && "$KL_HOST_SEQUENCES" 2>&1)
    fi
    rc=$?
    echo "$sequences"
    ((rc == 0)) || fail "host sequences"
  fi
  # 4c'. The latency the host is told against the delay the DAC measures, on every route.
  if [[ -n ${KL_LATENCY_HOST:-} ]]; then
    mkdir -p "$work/latency"
    if [[ $mode == wine ]]; then
      latency=$(cd "$work/latency" && wine "$KL_LATENCY_HOST" 2>/dev/null | tr -d '\r')
    else
      latency=$(cd "$work/latency" && "$KL_LATENCY_HOST" 2>&1)
    fi
    rc=$?
    echo "$latency"
    ((rc == 0)) || fail "latency"
  fi
  # 4d. A short soak: start/stop cycles and PCM<->DoP switches, checked at the DAC.
  if [[ -n ${KL_SOAK:-} ]]; then
    mkdir -p "$work/soak"
    if [[ $mode == wine ]]; then
      soak=$(cd "$work/soak" && wine "$KL_SOAK" --cycles 20 --switches 20 2>/dev/null | tr -d '\r')
    else
      soak=$(cd "$work/soak" && "$KL_SOAK" --cycles 20 --switches 20 2>&1)
    fi
    rc=$?
    echo "$soak"
    ((rc == 0)) || fail "soak"
  fi
  # 4e. The companion killed, started again and changing its stream under a playing host.
  if [[ -n ${KL_COMPANION_HOST:-} ]]; then
    mkdir -p "$work/companion"
    if [[ $mode == wine ]]; then
      companion=$(cd "$work/companion" && wine "$KL_COMPANION_HOST" 2>/dev/null | tr -d '\r')
    else
      companion=$(cd "$work/companion" && "$KL_COMPANION_HOST" 2>&1)
    fi
    rc=$?
    echo "$companion"
    ((rc == 0)) || fail "companion through the proxy"
  fi
  regsvr /u "$vdac" || true
fi

# 5. Unregistration removes both entries, and again succeeds when nothing is left.
regsvr /u "$copy" || fail "regsvr32 /u $copy"
expect_no_key "HKCR\\CLSID\\$clsid"
expect_no_key "HKLM\\SOFTWARE\\ASIO\\kestrel_link"
regsvr /u "$proxy" || fail "second regsvr32 /u"
regsvr /u "$base" || true
reg delete "HKCU\\SOFTWARE\\ASIO\\kestrel_link" /f >/dev/null 2>&1

((failures == 0)) && echo "driver end-to-end: all steps passed"
exit $((failures > 0))
