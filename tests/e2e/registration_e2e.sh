#!/usr/bin/env bash
# Registration where it is hard: from a folder whose name is outside the ANSI code page (a
# host must still load the driver from there), and into a registry that refuses the write
# (the registration tool must fail and leave nothing, and an earlier registration must stay).
#   registration_e2e.sh wine   <proxy.dll> <host.exe> <work dir> <kl_volatile_key.exe>
#   registration_e2e.sh native <proxy.so>  <host>     <work dir> <kl_regsvr32> <kl_reg>
# Under Wine the registry that refuses is a volatile HKLM\SOFTWARE\ASIO (no lasting key can be
# made below it), in a prefix of this test's own; natively a hive whose file cannot be written.
set -uo pipefail
# Folder names outside ASCII pass between Linux and Wine as UTF-8, whatever the caller's locale.
export LC_ALL=C.UTF-8
if [[ $# -lt 5 || ( ${1:-} == native && $# -lt 6 ) ]]; then
  echo "usage: see the head of $0" >&2
  exit 2
fi
mode=$1 proxy=$2 host=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
clsid='{A28D4E39-087D-47DD-A913-7AC27E29A860}'
inproc="HKCR\\CLSID\\$clsid\\InprocServer32"
folder_name='Ωmega 音'
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

case $work in
  */registration_e2e_work) rm -rf -- "$work" && mkdir -p -- "$work" ;;
  *) echo "refusing work dir '$work'" >&2; exit 2 ;;
esac

if [[ $mode == wine ]]; then
  volatile_key=$5
  export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  wineboot -i >/dev/null 2>&1 || { echo "FAIL: wineboot"; exit 1; }
  wineserver -w
  folder=$WINEPREFIX/drive_c/Program\ Files/$folder_name
  regsvr() { wine regsvr32 /s "$@" 2>/dev/null; }
  winpath() { winepath -w "$1" 2>/dev/null; }
  # The registry view of the build under test: Wine's 32-bit reg would see the 32-bit one.
  view=/reg:${KL_REG_VIEW:-64}
  reg() { wine reg "$@" "$view" 2>/dev/null | tr -d '\r'; }
  host() { wine "$host" kestrel_link 2>/dev/null | tr -d '\r'; }
  # The stored default value of InprocServer32 as written, through an export (UTF-16), since
  # the console output of reg has no room for characters outside the code page.
  stored_path() {
    rm -f "$work/export.reg"
    wine reg export "$inproc" "$(winpath "$work/export.reg")" /y "$view" >/dev/null 2>&1 || return 1
    iconv -f UTF-16LE -t UTF-8 "$work/export.reg" | tr -d '\r' | sed -n 's/^@="\(.*\)"$/\1/p' | sed 's/\\\\/\\/g'
  }
else
  regsvr_tool=$5 reg_tool=$6
  export KESTREL_REGISTRY=$work/hive.reg
  folder=$work/$folder_name
  regsvr() { "$regsvr_tool" /s "$@"; }
  winpath() { echo "$1"; }
  reg() { "$reg_tool" "$@"; }
  host() { "$host" kestrel_link 2>/dev/null; }
  stored_path() { "$reg_tool" query "$inproc" /ve | sed -n 's/^ *(Default) *REG_SZ *//p'; }
fi
has_key() { reg query "$1" >/dev/null 2>&1; }
# Registration keeps the path in lower case: Windows lowers every letter (Ω too), the native
# stand-in only ASCII ones.
lower() {
  if [[ $mode == wine ]]; then python3 -c 'import sys; print(sys.stdin.read().rstrip("\n").lower())'
  else LC_ALL=C tr 'A-Z' 'a-z'; fi
}

# 1. From a folder outside the code page: the path is stored as it is, and a host loads the
#    driver through it.
mkdir -p "$folder"
copy=$folder/$(basename "$proxy")
cp "$proxy" "$copy"
regsvr "$(winpath "$copy")" || fail "registration from '$folder_name' exited with $?"
want=$(winpath "$copy" | lower)
got=$(stored_path)
[[ $got == "$want" ]] || fail "stored module path '$got', not '$want'"
diff <(host) "$here/expected_no_base.txt" >"$work/host.diff" ||
  { fail "the host did not load the driver registered from '$folder_name':"; cat "$work/host.diff"; }

# 2. A registry that refuses: the tool fails, nothing of the new registration stays, and the
#    one from step 1 is still whole.
if [[ $mode == wine ]]; then
  source "$here/volatile_asio.sh"
  volatile_asio_start "$volatile_key" || fail "cannot make a volatile HKLM\\SOFTWARE\\ASIO"
  regsvr "$(winpath "$proxy")"
  rc=$?
  ((rc != 0)) || fail "registration into a volatile ASIO key exited 0"
  has_key 'HKLM\SOFTWARE\ASIO\kestrel_link' && fail "a driver entry was left below the volatile key"
  got=$(stored_path)
  [[ $got == "$want" ]] || fail "the earlier registration was not kept: stored path '$got'"
  has_key "$inproc" || fail "the earlier class key is gone"
  volatile_asio_stop
else
  before=$(cat "$KESTREL_REGISTRY")
  # A hive file in a "folder" that is a file: no save can succeed, whoever runs the test.
  : >"$work/not_a_folder"
  out=$(KESTREL_REGISTRY=$work/not_a_folder/hive.reg "$regsvr_tool" "$proxy" 2>&1)
  rc=$?
  ((rc != 0)) || fail "registration into a hive that cannot be saved exited 0"
  grep -q '0x80070003' <<<"$out" || fail "the failure does not name the registry's error: $out"
  [[ ! -e $work/not_a_folder/hive.reg ]] || fail "a hive file appeared"
  [[ $(cat "$KESTREL_REGISTRY") == "$before" ]] || fail "the working hive changed"
fi

# 3. Unregistration from the same folder removes both entries.
regsvr /u "$(winpath "$copy")" || fail "unregistration from '$folder_name' exited with $?"
has_key "HKCR\\CLSID\\$clsid" && fail "class key left after unregistration"
has_key 'HKLM\SOFTWARE\ASIO\kestrel_link' && fail "driver entry left after unregistration"

[[ $mode == wine ]] && wineserver -w
((failures == 0)) && echo "registration end-to-end: all steps passed"
exit $((failures > 0))
