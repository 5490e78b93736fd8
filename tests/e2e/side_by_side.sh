#!/usr/bin/env bash
# The 32-bit and the 64-bit driver side by side, as the setup program installs them: each
# registered by the regsvr32 of its own bitness into its own view of the registry, under
# the same name and class; a host of either bitness finds its own module, both read the one
# set of settings under HKCU, and unregistering one leaves the other whole.
#   side_by_side.sh <work dir> <x86 proxy> <x86 base> <x86 host> <x64 proxy> <x64 base> <x64 host>
set -u
if [[ $# -ne 7 ]]; then echo "usage: see the head of $0" >&2; exit 2; fi
work=$1
declare -A proxy=([32]=$2 [64]=$5) base=([32]=$3 [64]=$6) host=([32]=$4 [64]=$7)
here=$(cd "$(dirname "$0")" && pwd)
clsid='{A28D4E39-087D-47DD-A913-7AC27E29A860}'
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
case $work in
  */side_by_side_work) rm -rf -- "$work" && mkdir -p -- "$work" ;;
  *) echo "refusing work dir '$work'" >&2; exit 2 ;;
esac
for bits in 32 64; do
  [[ -f ${proxy[$bits]} && -f ${base[$bits]} && -f ${host[$bits]} ]] ||
    { echo "FAIL: the $bits-bit build is missing (${proxy[$bits]})"; exit 1; }
done

winpath() { winepath -w "$1" 2>/dev/null; }
lower() { tr '[:upper:]' '[:lower:]'; }
# With Wine's 32-bit half installed `wine regsvr32` is the 32-bit one; it hands a 64-bit
# module to the 64-bit regsvr32, as Windows' does.
regsvr() { wine regsvr32 /s "$@" >/dev/null 2>&1; }
query() {  # query <view> <key> <value|""> : the data, exit code 0 when it is there
  local out
  if [[ -n $3 ]]; then out=$(wine reg query "$2" /v "$3" "/reg:$1" 2>/dev/null) || return 1
  else out=$(wine reg query "$2" /ve "/reg:$1" 2>/dev/null) || return 1; fi
  tr -d '\r' <<<"$out" | sed -n 's/^ *[^ ].*REG_SZ *//p'
}
answers() { wine "${host[$1]}" kestrel_link 2>/dev/null | tr -d '\r'; }
# Both entries of one view, pointing at that bitness's own module.
expect_registered() {  # expect_registered <bits>
  local got
  got=$(query "$1" 'HKLM\SOFTWARE\ASIO\kestrel_link' CLSID) || { fail "$1-bit view: no driver entry"; return; }
  [[ $got == "$clsid" ]] || fail "$1-bit view: driver entry names '$got'"
  got=$(query "$1" "HKCR\\CLSID\\$clsid\\InprocServer32" "") || { fail "$1-bit view: no class key"; return; }
  [[ $got == "$(winpath "${proxy[$1]}" | lower)" ]] || fail "$1-bit view: the class names '$got'"
}
expect_unregistered() {
  query "$1" 'HKLM\SOFTWARE\ASIO\kestrel_link' CLSID >/dev/null && fail "$1-bit view: driver entry left"
  query "$1" "HKCR\\CLSID\\$clsid\\InprocServer32" "" >/dev/null && fail "$1-bit view: class key left"
  return 0
}
expect_plays() {  # the host of that bitness walks its module with the base driver behind it
  diff <(answers "$1") "$here/expected_with_base.txt" >"$work/host$1.diff" ||
    { fail "the $1-bit host through its driver:"; cat "$work/host$1.diff"; }
}

for bits in 32 64; do
  regsvr "$(winpath "${proxy[$bits]}")" || fail "regsvr32 of the $bits-bit driver"
  regsvr "$(winpath "${base[$bits]}")" || fail "regsvr32 of the $bits-bit base driver"
done
expect_registered 32
expect_registered 64
# One setting, written once: both drivers read it.
wine reg add 'HKCU\SOFTWARE\ASIO\kestrel_link' /v BaseDevice /d kl_e2e_base /f /reg:64 >/dev/null 2>&1 ||
  fail "reg add BaseDevice"
query 32 'HKCU\SOFTWARE\ASIO\kestrel_link' BaseDevice >/dev/null || fail "HKCU is not shared by both views"
expect_plays 32
expect_plays 64

# Unregistering one leaves the other; then the other way round.
for gone in 64 32; do
  stays=$((96 - gone))
  regsvr /u "$(winpath "${proxy[$gone]}")" || fail "regsvr32 /u of the $gone-bit driver"
  expect_unregistered "$gone"
  expect_registered "$stays"
  expect_plays "$stays"
  grep -qx 'listed kestrel_link: no' <<<"$(answers "$gone")" ||
    fail "the $gone-bit host still lists a driver after its module was unregistered"
  regsvr "$(winpath "${proxy[$gone]}")" || fail "regsvr32 of the $gone-bit driver again"
done

for bits in 32 64; do
  regsvr /u "$(winpath "${proxy[$bits]}")"
  regsvr /u "$(winpath "${base[$bits]}")"
done
wine reg delete 'HKCU\SOFTWARE\ASIO\kestrel_link' /f /reg:64 >/dev/null 2>&1
((failures == 0)) && echo "side by side: both bitnesses registered, played and unregistered apart"
exit $((failures > 0))
