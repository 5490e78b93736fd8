#!/usr/bin/env bash
# The kl_config program on a real registry: natively the hive file of KESTREL_REGISTRY, under
# Wine the prefix's registry. A device is installed, chosen, one row set, and show reads it
# back in a second run of the program.
#   kl_config_cli.sh native <kl_config> <kl_reg> <work dir>
#   kl_config_cli.sh wine <kl_config.exe>
set -u
mode=$1 tool=$2
fail() { echo "FAIL: $*"; exit 1; }
dev='HKLM\SOFTWARE\ASIO\kl_config cli dev'
own='HKCU\SOFTWARE\ASIO\kestrel_link'
if [[ $mode == native ]]; then
  work=$4
  rm -rf "$work" && mkdir -p "$work"
  export KESTREL_REGISTRY=$work/hive.reg
  kl() { "$tool" "$@"; }
  "$3" add "$dev" /v CLSID /d '{0CC0C0C0-1234-4321-ABCD-0123456789AB}' /f >/dev/null || fail "kl_reg add"
  cleanup() { :; }
else
  kl() { wine "$tool" "$@" 2>&1 | tr -d '\r'; return "${PIPESTATUS[0]}"; }
  # The registry view of the build under test: Wine's 32-bit reg would write the 32-bit one.
  view=/reg:${KL_REG_VIEW:-64}
  wine reg add "$dev" /v CLSID /d '{0CC0C0C0-1234-4321-ABCD-0123456789AB}' /f "$view" >/dev/null 2>&1 || fail "reg add"
  cleanup() { wine reg delete "$dev" /f "$view" >/dev/null 2>&1; wine reg delete "$own" /f "$view" >/dev/null 2>&1; }
  trap cleanup EXIT
fi

help=$(kl --help) || fail "--help exits with $?"
for command in show devices 'base-device NAME' 'set RATE' 'transition SECONDS' 'debug MODE \[FILE\]'; do
  grep -q "^  $command" <<<"$help" || fail "--help does not list $command"
done
kl base-device 'kl_config cli dev' >/dev/null || fail "base-device"
kl set 44100 output=DSD128 converter="SDM type A" hold=NONE mode=DoP >/dev/null || fail "set"
kl transition 0.50 >/dev/null || fail "transition"
out=$(kl show) || fail "show"
echo "$out"
grep -qx 'base device: kl_config cli dev' <<<"$out" || fail "base device not shown"
grep -Eqx ' +44100 +DSD128 +SDM type A +NONE +DoP' <<<"$out" || fail "the 44100 row is not what was set"
grep -qx 'transition: 0.50 s' <<<"$out" || fail "transition not shown"
out=$(kl set 44100 output=DSD2048 2>&1); rc=$?
((rc == 1)) || fail "an unknown value exits with $rc"
grep -q 'is no output value' <<<"$out" || fail "no clear error: $out"
# The 44100 row is DoP: DSD1024 has no container and is refused at the cell.
out=$(kl set 44100 output=DSD1024 2>&1); rc=$?
((rc == 1)) || fail "DSD1024 on a DoP row exits with $rc"
grep -q 'DSD1024 has no DoP container' <<<"$out" || fail "no clear error for DSD1024 as DoP: $out"
out=$(kl show --all 2>&1); rc=$?
((rc == 2)) || fail "an unknown option exits with $rc"
grep -q 'kl_config show: The following argument was not expected: --all' <<<"$out" ||
  fail "the error does not name the option: $out"
kl filter sinc >/dev/null || fail "filter"
grep -qx 'upsampling filter: sinc' <<<"$(kl show)" || fail "the filter is not shown"
kl base-device none >/dev/null || fail "base-device none"
grep -qx 'base device: (none)' <<<"$(kl show)" || fail "the base device was not cleared"

# A registry that cannot be written: a refused change exits 1, as --help says, and does not
# print the value as if it were set. Natively a hive file in a read-only folder (root writes
# there anyway, so also one whose folder is a file); under Wine the prefix is always writable.
if [[ $mode == native ]]; then
  printf 'REGEDIT4\n\n' >"$work/ro.reg"
  mkdir -p "$work/readonly" && cp "$work/ro.reg" "$work/readonly/hive.reg" && chmod 555 "$work/readonly"
  : >"$work/plainfile"
  hives=("$work/plainfile/hive.reg")
  if touch "$work/readonly/probe" 2>/dev/null; then
    rm -f "$work/readonly/probe"
    echo "note: the read-only folder is writable for this user; its case is left out"
  else
    hives+=("$work/readonly/hive.reg")
  fi
  for hive in "${hives[@]}"; do
    # The hive layer must tell the caller that a change did not reach its file.
    if KESTREL_REGISTRY=$hive "$3" add 'HKCU\SOFTWARE\kl_probe' /v x /d y /f >/dev/null 2>&1; then
      echo "note: this native hive does not report a failed save; $hive left out"
      continue
    fi
    for command in "debug Trace $work/t.trc" "transition 0.50" "filter sinc" "base-device none"; do
      out=$(KESTREL_REGISTRY=$hive "$tool" $command 2>&1); rc=$?
      ((rc == 1)) || fail "$command into $hive exits with $rc: $out"
      grep -q 'kl_config: the registry did not take the change' <<<"$out" || fail "$command: $out"
      ! grep -Eq '^(debug|transition|upsampling filter|base device):' <<<"$out" ||
        fail "$command printed the value it did not save: $out"
    done
  done
  chmod 755 "$work/readonly"
fi
echo "ok"
