#!/usr/bin/env bash
# kl_regsvr32 and kl_reg on a hive kept in a file: registration writes through
# KESTREL_REGISTRY, kl_reg reads it back the way "reg query" would, and exit codes tell
# missing keys and values.
# Usage: tools_test.sh <kl_regsvr32> <kl_reg> <test server library>
set -u
regsvr=$1 reg=$2 server=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export KESTREL_REGISTRY=$work/hive.reg
clsid='{6B7E5C1A-3F2D-4B8E-9A10-0C1D2E3F4A5B}'
key="HKCR\\CLSID\\$clsid\\InprocServer32"
failures=0

expect() {  # expect <exit code> <description> <command...>
    local want=$1 what=$2
    shift 2
    "$@" >"$work/out" 2>"$work/err"
    local got=$?
    if [[ $got != "$want" ]]; then
        echo "FAIL: $what: exit $got, expected $want"
        cat "$work/out" "$work/err"
        failures=$((failures + 1))
    fi
}

contains() {  # contains <description> <text>
    if ! grep -qF -- "$2" "$work/out"; then
        echo "FAIL: $1: output lacks '$2'"
        cat "$work/out"
        failures=$((failures + 1))
    fi
}

expect 1 "nothing registered yet" "$reg" query "$key"
expect 0 "registration" "$regsvr" "$server"
[[ -s $KESTREL_REGISTRY ]] || { echo "FAIL: no hive file written"; failures=$((failures + 1)); }
expect 0 "registered server key" "$reg" query "$key"
contains "default value" "(Default)    REG_SZ    $(realpath "$server")"
contains "threading model" "ThreadingModel    REG_SZ    Both"
expect 0 "one value by name" "$reg" query "$key" ThreadingModel
contains "one value" "ThreadingModel    REG_SZ    Both"
expect 0 "the same through the machine classes key" "$reg" query "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID\\$clsid\\InprocServer32" /ve
expect 1 "missing value" "$reg" query "$key" NoSuchValue
expect 1 "missing key" "$reg" query "HKLM\\SOFTWARE\\NoSuchKey"
expect 0 "parent lists the subkey" "$reg" query "HKCR\\CLSID\\$clsid"
contains "subkey line" "HKEY_CLASSES_ROOT\\CLSID\\$clsid\\InprocServer32"

expect 0 "add a dword" "$reg" add "HKCU\\SOFTWARE\\ASIO\\kestrel_link" /v TransitionTime /t REG_DWORD /d 7 /f
expect 0 "add a string" "$reg" add "HKCU\\SOFTWARE\\ASIO\\kestrel_link" /v BaseDevice /d "My DAC" /f
expect 0 "read them back" "$reg" query "HKCU\\SOFTWARE\\ASIO\\kestrel_link"
contains "dword" "TransitionTime    REG_DWORD    0x7"
contains "string" "BaseDevice    REG_SZ    My DAC"
expect 2 "bad dword" "$reg" add "HKCU\\SOFTWARE\\ASIO\\kestrel_link" /v X /t REG_DWORD /d seven
expect 0 "delete a value" "$reg" delete "HKCU\\SOFTWARE\\ASIO\\kestrel_link" /v BaseDevice /f
expect 1 "deleted value" "$reg" query "HKCU\\SOFTWARE\\ASIO\\kestrel_link" BaseDevice
expect 0 "delete a tree" "$reg" delete "HKCU\\SOFTWARE\\ASIO" /f
expect 1 "deleted tree" "$reg" query "HKCU\\SOFTWARE\\ASIO\\kestrel_link"

expect 0 "unregistration" "$regsvr" /u "$server"
expect 1 "unregistered" "$reg" query "HKCR\\CLSID\\$clsid"
expect 0 "unregistering twice" "$regsvr" /u "$server"
expect 3 "missing library" "$regsvr" "$work/no_such_library.so"
expect 3 "no arguments" "$regsvr"
echo "not a library" >"$work/fake.so"
expect 3 "not a library" "$regsvr" "$work/fake.so"

# A hive file that does not parse is never overwritten.
printf 'garbage\n' >"$KESTREL_REGISTRY"
expect 0 "registration over an unreadable hive" "$regsvr" "$server"
[[ $(cat "$KESTREL_REGISTRY") == garbage ]] || { echo "FAIL: unreadable hive overwritten"; failures=$((failures + 1)); }

# A hive file that cannot be saved (its "folder" is a file): every write fails, so the tools
# fail, and nothing is written anywhere.
: >"$work/a_file"
unsaved=$work/a_file/hive.reg
expect 1 "add into a hive that cannot be saved" env KESTREL_REGISTRY="$unsaved" "$reg" add "HKCU\\SOFTWARE\\X" /v V /d v /f
expect 3 "registration into a hive that cannot be saved" env KESTREL_REGISTRY="$unsaved" "$regsvr" "$server"
[[ ! -e $unsaved ]] || { echo "FAIL: a hive that cannot be saved appeared"; failures=$((failures + 1)); }
# A hive file made read-only (root may write it all the same, so only for other users).
if ((EUID != 0)); then
  printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Kept]\n"V"="v"\n' >"$work/read_only.reg"
  chmod a-w "$work/read_only.reg"
  cp "$work/read_only.reg" "$work/read_only.before"
  expect 1 "add into a read-only hive" env KESTREL_REGISTRY="$work/read_only.reg" "$reg" add "HKCU\\SOFTWARE\\Kept" /v V /d changed /f
  cmp -s "$work/read_only.reg" "$work/read_only.before" || { echo "FAIL: a read-only hive was changed"; failures=$((failures + 1)); }
fi

((failures == 0)) && echo "all tool checks passed"
exit $((failures > 0))
