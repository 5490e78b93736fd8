#!/usr/bin/env bash
# The virtual DAC under Wine, around the COM test program:
#   vdac_wine.sh register <dll>     regsvr32, then the ASIO key must be there
#   vdac_wine.sh unregister <dll>   regsvr32 /u, then the keys must be gone; registers
#                                   again afterwards, as other tests of the prefix expect
#   vdac_wine.sh probe <dir> file:codec:channels:rate:frames...
#                                   ffprobe reads the recordings the test program made
set -u
wine_run() { wine "$@" 2>/dev/null; }
# A Wine tool can lose a race with this prefix's wineserver starting or going down for
# another test (on two cores that happens): a step that must succeed is tried again for
# up to ten seconds, and one that never does says what it was and what Wine said.
must() {  # must <what> <command...>
  local what=$1 err out attempt
  shift
  err=$(mktemp)
  for attempt in $(seq 20); do
    if out=$("$@" 2>"$err"); then
      rm -f -- "$err"
      printf '%s' "$out"
      return 0
    fi
    sleep 0.5
  done
  echo "FAIL: $what ($*), 20 attempts; Wine said:"
  tail -5 "$err" | sed 's/^/  /'
  rm -f -- "$err"
  return 1
}
# The registry view of the build under test (ctest sets KL_REG_VIEW): Wine's reg is the
# 32-bit one once Wine's 32-bit half is installed, and would look at the 32-bit view.
view=/reg:${KL_REG_VIEW:-64}
asio_key='HKLM\SOFTWARE\ASIO\kestrel_vdac'
clsid_key='HKCR\CLSID\{C9D2C97F-B544-4D4A-AC8F-742A5822A124}\InprocServer32'

case "$1" in
register)
  dll=$(must "the module's Windows path" winepath -w "$2") || exit 1
  must "regsvr32" wine regsvr32 /s "$dll" >/dev/null || exit 1
  must "the ASIO key after regsvr32" wine reg query "$asio_key" /v CLSID "$view" >/dev/null || exit 1
  must "the InprocServer32 key after regsvr32" wine reg query "$clsid_key" "$view" >/dev/null || exit 1
  echo "registered $dll"
  ;;
unregister)
  dll=$(must "the module's Windows path" winepath -w "$2") || exit 1
  must "regsvr32 /u" wine regsvr32 /u /s "$dll" >/dev/null || exit 1
  # reg query tells a missing key by its exit code.
  if wine_run reg query "$asio_key" "$view" >/dev/null; then echo "FAIL: ASIO key left behind"; exit 1; fi
  if wine_run reg query "$clsid_key" "$view" >/dev/null; then echo "FAIL: class key left behind"; exit 1; fi
  echo "unregistered"
  must "registering again" wine regsvr32 /s "$dll" >/dev/null || exit 1
  ;;
probe)
  cd "$2" || exit 1
  shift 2
  status=0
  for item in "$@"; do
    IFS=: read -r file codec channels rate frames <<<"$item"
    json=$(ffprobe -v error -show_streams -of json "$file") || { echo "$file: unreadable"; status=1; continue; }
    got() { sed -n "s/^ *\"$1\": \"\{0,1\}\([^\",]*\)\"\{0,1\},\{0,1\}$/\1/p" <<<"$json" | head -1; }
    for pair in "codec_name=$codec" "channels=$channels" "sample_rate=$rate" "duration_ts=$frames"; do
      key=${pair%%=*} want=${pair#*=}
      have=$(got "$key")
      if [[ "$have" != "$want" ]]; then echo "$file: $key is '$have', want '$want'"; status=1; fi
    done
    bytes=$(ffmpeg -v error -i "$file" -f s32le - 2>/dev/null | wc -c)
    if (( bytes != frames * channels * 4 )); then
      echo "$file: ffmpeg decodes $bytes bytes, want $((frames * channels * 4))"; status=1
    fi
    echo "$file: ok"
  done
  exit $status
  ;;
*) echo "usage: $0 register|unregister|probe ..."; exit 2 ;;
esac
