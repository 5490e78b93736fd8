# The README's main job on the built tree: the demo in fast mode must put a DoP stream into
# the virtual DAC with every frame valid and no marker break on either channel.
if(NOT CMAKE_CROSSCOMPILING AND TARGET kl_render AND TARGET kl_regsvr32 AND TARGET kl_reg
   AND TARGET kestrel_vdac_x64)
  add_test(NAME render_demo
           COMMAND bash -c [=[
out=$("$0/scripts/demo.sh" dop --fast --no-build --build-dir "$1" --seconds 1 2>&1) || { echo "$out"; exit 1; }
echo "$out"
grep -qx '  scheme: dop' <<<"$out" || { echo "FAIL: no DoP stream"; exit 1; }
for ch in 0 1; do
  line=$(grep -E "^  channel $ch: [0-9]+ of [0-9]+ frames valid DoP, [0-9]+ breaks$" <<<"$out") || { echo "FAIL: no check of channel $ch"; exit 1; }
  read -r valid total breaks < <(sed -E 's/.*: ([0-9]+) of ([0-9]+) frames.*, ([0-9]+) breaks/\1 \2 \3/' <<<"$line")
  # A second of 44.1 kHz is 176400 DoP frames at least.
  ((total >= 176400 && valid == total && breaks == 0)) || { echo "FAIL: channel $ch: $line"; exit 1; }
done
grep -q '^  frames played: 44100 of 44100$' <<<"$out" || { echo "FAIL: the host did not play the whole tone"; exit 1; }
]=] ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  kl_test_environment(render_demo)
  set_tests_properties(render_demo PROPERTIES TIMEOUT 120)
endif()
