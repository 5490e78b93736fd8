# The README's main job on the built tree, in fast mode: the demo must put a DoP stream into
# the virtual DAC with every frame valid and no marker break, and report the tone it heard
# at 1 kHz, at the host's level, with the in-band SNR of SDM type A; a picture and a report
# beside the recording. Then a WAV file of the user's played the same way.
if(NOT CMAKE_CROSSCOMPILING AND TARGET kl_render AND TARGET kl_regsvr32 AND TARGET kl_reg
   AND TARGET kestrel_vdac_x64 AND TARGET kl_analyse)
  add_test(NAME render_demo
           COMMAND bash -c [=[
demo=$1/demo
out=$("$0/scripts/demo.sh" dop --fast --no-build --build-dir "$1" --seconds 1 2>&1) || { echo "$out"; exit 1; }
echo "$out"
fail() { echo "FAIL: $*"; exit 1; }
grep -q '^stream:   DoP DSD64 in a 176.4 kHz PCM container' <<<"$out" || fail "no DoP DSD64 stream"
line=$(grep '^DoP lock: ' <<<"$out")
# A second of 44.1 kHz is 176400 DoP frames at least.
[[ $line =~ ^DoP\ lock:\ locked,\ every\ frame\ valid\ on\ all\ 2\ channels\ \(([0-9]+)\ frames\ each\),\ 0\ breaks$ ]] &&
  ((BASH_REMATCH[1] >= 176400)) || fail "$line"
grep -q '^played:   .* 44100 of 44100 frames$' <<<"$out" || fail "the host did not play the whole tone"
for ch in 0 1; do
  line=$(grep "^  channel $ch: " <<<"$out") || fail "nothing heard on channel $ch"
  read -r f rel snr < <(sed -E 's/.*: ([0-9.]+) Hz, .* = ([-+][0-9.]+) dB re the host.s sine, SNR ([0-9.]+) dB.*/\1 \2 \3/' <<<"$line")
  awk -v f="$f" -v r="$rel" -v s="$snr" 'BEGIN { exit !(f > 999.9 && f < 1000.1 && r > -0.2 && r < 0.2 && s > 70) }' ||
    fail "channel $ch: $line"
done
[[ -s $demo/spectrum.png && -s $demo/report.txt ]] || fail "no spectrum picture or report in $demo"
grep -q '^DoP lock: locked' "$demo/report.txt" || fail "the report lacks the lock"

# A file of the user's: a 48 kHz stereo sine made by ffmpeg, played through the row kl_config
# auto makes for the virtual DAC as it comes: DoP DSD256 of the 48 kHz family at 768 kHz.
wav=$demo.input.wav
ffmpeg -v error -y -f lavfi -i "sine=f=440:r=48000:d=0.5" -ac 2 -c:a pcm_s24le "$wav" || fail "ffmpeg"
out=$("$0/scripts/demo.sh" "$wav" --fast --no-build --build-dir "$1" 2>&1) || { echo "$out"; exit 1; }
echo "$out"
grep -q '^stream:   DoP DSD256 in a 768 kHz PCM container' <<<"$out" || fail "no DoP at 768 kHz for the file"
grep -q '^played:   .* 24000 of 24000 frames$' <<<"$out" || fail "the host did not play the whole file"
grep -Eq '^  channel 1: RMS .*, [-+]0\.0[0-2] dB re the same channel of the file$' <<<"$out" || fail "the file's level changed"
]=] ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  kl_test_environment(render_demo)
  set_tests_properties(render_demo PROPERTIES TIMEOUT 120 RESOURCE_LOCK demo_folder)
  # LeakSanitizer of GCC 12 misreads the dynamic TLS of the modules this host loads (glibc
  # 2.36) and crashes in its own tracer at exit; without TLS roots it still finds leaks.
  if(CMAKE_CXX_FLAGS MATCHES "sanitize=[a-z,]*address")
    set_property(TEST render_demo APPEND PROPERTY ENVIRONMENT_MODIFICATION "LSAN_OPTIONS=set:use_tls=0")
  endif()
endif()
