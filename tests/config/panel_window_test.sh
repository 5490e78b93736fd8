#!/usr/bin/env bash
# The control panel window under Wine, on an X server of its own (Xvfb, which picks a free
# display number) and in a Wine prefix of its own, so that neither another test's windows
# nor its registry can meet this one. The host program works the panel; this script takes
# the screenshots it asks for.
#   panel_window_test.sh <kl_panel_window_host.exe> <kestrel_link_x64.dll> <work folder> <kl_settings.exe> <kestrel_vdac_x64.dll>
set -u
host=$1 dll=$2 work=$3 settings=$4 vdac=$5
mkdir -p "$work"
rm -f "$work"/*.request "$work"/*.done "$work"/*.png "$work/display"
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
windows_path() { local p=$1; echo "Z:${p//\//\\}"; }
# A run that was killed can leave this prefix's wineserver and programs behind; a panel of
# theirs would share this run's desktop. They go before anything starts.
wineserver -k 2>/dev/null
wineserver -w

xvfb_pid= host_pid=
cleanup() {
  [[ -n $host_pid ]] && kill "$host_pid" 2>/dev/null
  wineserver -k 2>/dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for ((i = 0; i < 600; i++)); do
  [[ -s $work/display ]] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log"; echo "FAIL: Xvfb did not start"; exit 1; }
  sleep 0.1
done
display=$(head -1 "$work/display")
[[ -n $display ]] || { echo "FAIL: Xvfb gave no display number"; exit 1; }
export DISPLAY=:$display
echo "X server on $DISPLAY"

# A prefix made before Wine's 32-bit half was installed has an empty syswow64, in which no
# 32-bit program starts: it is made anew then.
if [[ -f $WINEPREFIX/kl_ready && -x /usr/lib/wine/wine && ! -f $WINEPREFIX/drive_c/windows/syswow64/kernel32.dll ]]; then
  rm -rf -- "$WINEPREFIX"
fi
if [[ ! -f $WINEPREFIX/kl_ready ]]; then
  echo "making the prefix"
  wineboot -i >/dev/null 2>&1 || { echo "FAIL: wineboot"; exit 1; }
  # No window manager runs on the X server: Wine draws the frames and title bars itself.
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f /reg:64 >/dev/null 2>&1 ||
    { echo "FAIL: reg add"; exit 1; }
  # Tahoma, the dialog font, takes its Chinese glyphs from SimSun: let a free CJK font stand
  # in for it, so the screenshots show the captions (their text is checked either way).
  wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v SimSun /d 'WenQuanYi Micro Hei' /f /reg:64 \
    >/dev/null 2>&1 || { echo "FAIL: reg add"; exit 1; }
  touch "$WINEPREFIX/kl_ready"
fi

wine "$host" "$(windows_path "$dll")" "$(windows_path "$work")" "$(windows_path "$settings")" \
  "$(windows_path "$vdac")" &
host_pid=$!
while kill -0 "$host_pid" 2>/dev/null; do
  for request in "$work"/*.request; do
    [[ -e $request ]] || continue
    name=$(basename "$request" .request)
    ffmpeg -loglevel error -f x11grab -video_size 1024x768 -i "$DISPLAY" -frames:v 1 -y \
      "$work/$name.png" </dev/null || echo "FAIL: ffmpeg could not grab $DISPLAY"
    rm -f "$request"
    touch "$work/$name.done"
  done
  sleep 0.05
done
wait "$host_pid"
rc=$?
host_pid=

for shot in panel_dialog panel_menu panel_auto settings_not_installed settings_moved settings_panel; do
  png=$work/$shot.png
  size=$(ffprobe -v error -show_entries stream=width,height -of csv=p=0 "$png" 2>/dev/null)
  if [[ $size == 1024,768 ]]; then echo "screenshot: $png"
  else echo "FAIL: no screenshot $png"; rc=1; fi
done
exit $rc
