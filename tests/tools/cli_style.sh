#!/usr/bin/env bash
# Every tool's command line comes from one library in one style: --help exits 0 with a
# "usage:" line, a command line that is not understood exits 2 with one line naming the
# option and the value, then where the help is.
#   cli_style.sh native|wine <kl_config> <kl_render> <kl_companion> <kl_soak> <dspcheck>
set -u
mode=$1; shift
declare -A tool=([kl_config]=$1 [kl_render]=$2 [kl_companion]=$3 [kl_soak]=$4 [dspcheck]=$5)
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
failures=0
run() {  # run NAME ARGS...: output in $out, status in $rc
  local name=$1; shift
  if [[ $mode == wine ]]; then
    out=$(wine "${tool[$name]}" "$@" 2>&1); rc=$?
    out=$(tr -d '\r' <<<"$out")
  else
    out=$(env -u KESTREL_REGISTRY "${tool[$name]}" "$@" 2>&1); rc=$?
  fi
}

# Under Wine every program start costs seconds: there one help and one error show that the
# Windows build parses alike (kl_config_cli runs more of it there).
names=(kl_config kl_render kl_companion kl_soak dspcheck)
[[ $mode == wine ]] && names=(dspcheck)
for name in "${names[@]}"; do
  run "$name" --help
  ((rc == 0)) || fail "$name --help exits with $rc"
  grep -q "^usage: $name \[OPTIONS\]" <<<"$out" || fail "$name --help has no usage line: $out"
  grep -q '^  -h,--help  *this text$' <<<"$out" || fail "$name --help does not list itself"
done

# tool|arguments|the error line
while IFS='|' read -r name args message; do
  [[ $mode == wine && $name != kl_render ]] && continue
  # shellcheck disable=SC2086
  run "$name" $args
  ((rc == 2)) || fail "$name $args exits with $rc: $out"
  out=$(grep -v '^kl_config: KESTREL_REGISTRY is not set' <<<"$out")
  [[ $(head -1 <<<"$out") == "$message" ]] || fail "$name $args: $out"
  [[ $(sed -n 2p <<<"$out") == "($name --help shows the usage)" ]] || fail "$name $args: no hint of --help: $out"
done <<'EOF2'
kl_config|show --bogus 3|kl_config show: The following arguments were not expected: --bogus 3
kl_config|transition|kl_config transition: SECONDS is required
kl_render|--seconds abc|kl_render: --seconds: abc is not a number
kl_companion|--rate 2822400 --channels 9|kl_companion: --channels: 9 is not within 1 to 8
kl_companion|--frame-bytes 1|kl_companion: --frame-bytes: 1: a frame holds one byte per channel (2) and fits the ring (65536 bytes)
kl_companion|--tone|kl_companion: --tone: 1 required HZ missing
kl_soak|--buffers 2|kl_soak: --buffers: 2 is not within 4 to 100000
kl_soak|--transition 1.5|kl_soak: Could not convert: --transition = 1.5
dspcheck|--expcet x|dspcheck: The following arguments were not expected: --expcet x
EOF2

# The companion's tone: channel j (from 1) at j times the frequency, as its help says.
[[ $mode == wine ]] && { ((failures == 0)) || exit 1; echo ok; exit 0; }
run kl_companion --help
grep -q -- '--tone HZ  *frequency of the generated tone: channel 1 gets HZ,$' <<<"$out" &&
  grep -q '^  *channel j gets j x HZ (default 1000)$' <<<"$out" ||
  fail "kl_companion --help does not say what each channel gets: $out"
((failures == 0)) || exit 1
echo ok
