#!/usr/bin/env bash
# The setup program under Wine, in a prefix of its own made fresh for the run:
#   installer_wine.sh <setup.exe or "none"> <work folder>
#                     [<makensis> <script> <version> <setup defines file> <kl_volatile_key.exe>
#                      <kl_uninstaller_probe.exe> [<the 32-bit build's kl_render.exe>]]
# a setup program whose driver cannot be registered (no DLL, or an ASIO list that cannot be
# written) -> exit code 2, no entry, no ASIO or class key, no settings; silent install ->
# files, 64-bit ASIO and class keys (and, when the setup program carries the 32-bit modules,
# the 32-bit ones in the 32-bit view; a 32-bit module that does not register fails the setup
# just the same and leaves neither bitness registered), uninstall entry, the Start-menu entry of the settings
# program, "UpsamplingFilter" 1 for a fresh install; kl_render as installed plays a second of
# DoP through the installed driver into the installed virtual DAC, and the 32-bit build's
# kl_render the same through the installed 32-bit pair, into the same bits; silent re-install -> still
# one entry, the stored filter kept; the uninstaller's choice page as a user sees it (under
# Xvfb: caption, description, no space figure; then Cancel); silent uninstall -> files, keys,
# entry and Start-menu
# entry gone, the user's settings under HKCU kept. Exit 77 (skipped) when there is no setup
# program because makensis is missing.
set -uo pipefail
# Folder names outside ASCII pass between Linux and Wine as UTF-8, whatever the caller's locale.
export LC_ALL=C.UTF-8
setup=$1 work=$2 makensis=${3:-} script=${4:-} version=${5:-} defines_file=${6:-} volatile_key=${7:-}
probe=${8:-} render_x86=${9:-}
here=$(cd "$(dirname "$0")" && pwd)
if [[ $setup == none ]]; then
  echo "SKIPPED: makensis is not installed (Debian package nsis, scripts/install-deps.sh installs it), so the windows build made no setup program"
  exit 77
fi
[[ -f $setup ]] || { echo "FAIL: makensis is there but $setup was not built"; exit 1; }

export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
rm -rf -- "$work" && mkdir -p -- "$work"
fail() { echo "FAIL: $*"; exit 1; }
w() { wine "$@" 2>/dev/null | tr -d '\r'; }  # Wine's reg ends lines with CR LF
# wineserver -w: returns when every program of the prefix has ended. Before: a setup program
# cannot overwrite a tool or DLL a program run just before still holds while it ends. After:
# the uninstaller runs from a copy of itself in the temporary folder, so waiting for wine
# alone is not enough.
run() { wineserver -w; wine "$@" 2>/dev/null; local rc=$?; wineserver -w; return $rc; }
has_key() { w reg query "$1" /reg:64 >/dev/null; }
# Lower case as Windows has it, for any letter and in any locale.
lower() { python3 -c 'import sys; print(sys.stdin.read().rstrip("\n").lower())'; }

wineboot -i >/dev/null 2>&1 || fail "wineboot"
wineserver -w
# Installed into a folder whose name is outside the ANSI code page: both drivers must still
# register and load from there.
folder_name='Ωmega 音'
inst="C:\\Program Files\\$folder_name"
dir=$WINEPREFIX/drive_c/Program\ Files/$folder_name
files=(kestrel_link_x64.dll kestrel_vdac_x64.dll kl_render.exe kl_config.exe kl_analyse.exe kl_companion.exe kl_settings.exe uninstall.exe)
uninstall_root='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
module_keys=('HKLM\SOFTWARE\ASIO\kestrel_link' 'HKLM\SOFTWARE\ASIO\kestrel_vdac'
             'HKCR\CLSID\{A28D4E39-087D-47DD-A913-7AC27E29A860}\InprocServer32'
             'HKCR\CLSID\{C9D2C97F-B544-4D4A-AC8F-742A5822A124}\InprocServer32')
keys=("${module_keys[@]}" "$uninstall_root\\kestrel_link")
# The 32-bit modules, when the setup program was made with them (the windows-x86 build was there).
x86=0
if [[ -n $defines_file ]] && grep -q '^-DDRIVER_DLL_X86=' "$defines_file"; then
  x86=1
  files+=(kestrel_link_x86.dll kestrel_vdac_x86.dll)
fi
has_key32() { w reg query "$1" /reg:32 >/dev/null; }
entries() { w reg query "$uninstall_root" /reg:64 | grep -ci '\\kestrel_link$'; }

if [[ -n $makensis ]]; then
  echo "== a driver that does not register"
  # The same script over files that are no DLLs: regsvr32 cannot load the driver.
  echo "not a DLL" >"$work/broken.dll"
  "$makensis" -V1 -NOCD -DVERSION="$version" -DTARGET=amd64-unicode -DOUTFILE="$work/broken-setup.exe" \
    -DDRIVER_DLL="$work/broken.dll" -DVDAC_DLL="$work/broken.dll" -DRENDER_EXE="$work/broken.dll" \
    -DANALYSE_EXE="$work/broken.dll" "$script" >/dev/null || fail "makensis of the broken setup"
  run "$work/broken-setup.exe" /S
  rc=$?
  ((rc == 2)) || fail "a failed registration ended the setup with $rc, not 2"
  if has_key 'HKLM\SOFTWARE\ASIO\kestrel_link'; then fail "ASIO key after a failed registration"; fi
  if has_key "$uninstall_root\\kestrel_link"; then fail "uninstall entry after a failed registration"; fi
  if ((x86)); then
    echo "== a 32-bit driver that does not register"
    # The real 64-bit modules, the 32-bit ones broken: the setup fails all the same, and the
    # 64-bit registration it had made is taken back.
    mapfile -t defines < <(grep -v -e '^-DOUTFILE=' -e '_X86=' "$defines_file")
    "$makensis" -V1 -NOCD "${defines[@]}" -DDRIVER_DLL_X86="$work/broken.dll" -DVDAC_DLL_X86="$work/broken.dll" \
      -DOUTFILE="$work/broken-x86-setup.exe" "$script" >/dev/null || fail "makensis of the broken 32-bit setup"
    run "$work/broken-x86-setup.exe" /S
    rc=$?
    ((rc == 2)) || fail "a failed 32-bit registration ended the setup with $rc, not 2"
    for k in "${module_keys[@]}"; do
      if has_key "$k"; then fail "left in the 64-bit view after a failed 32-bit registration: $k"; fi
      if has_key32 "$k"; then fail "left in the 32-bit view after a failed 32-bit registration: $k"; fi
    done
    if has_key "$uninstall_root\\kestrel_link"; then fail "uninstall entry after a failed 32-bit registration"; fi
    # What it had installed goes with the next, good setup program's run below.
  fi
fi

own='HKCU\SOFTWARE\ASIO\kestrel_link'
class_key='HKCR\CLSID\{A28D4E39-087D-47DD-A913-7AC27E29A860}'
if [[ -n $volatile_key ]]; then
  echo "== an ASIO list that cannot be written"
  # The real setup program; regsvr32 really fails part-way (the class key is written first).
  source "$here/../e2e/volatile_asio.sh"
  wineserver -w
  volatile_asio_start "$volatile_key" || fail "cannot make a volatile HKLM\\SOFTWARE\\ASIO"
  wine "$setup" /S 2>/dev/null
  rc=$?
  ((rc == 2)) || fail "a registration refused by the registry ended the setup with $rc, not 2"
  for k in 'HKLM\SOFTWARE\ASIO\kestrel_link' "$class_key" "$uninstall_root\\kestrel_link"; do
    if has_key "$k"; then fail "left after the refused registration: $k"; fi
  done
  if w reg query "$own" /v UpsamplingFilter /reg:64 >/dev/null; then fail "a failed setup wrote the settings"; fi
  volatile_asio_stop
fi

# The settings program comes with the panel's build; without it this run checks the
# Start-menu entry on the same setup program made with a stand-in for it.
shortcut=$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/kestrel_link\ settings.lnk
if [[ -n $defines_file ]] && ! grep -q '^-DSETTINGS_EXE=' "$defines_file"; then
  mapfile -t defines < <(grep -v '^-DOUTFILE=' "$defines_file")
  stand_in=$(sed -n 's/^-DRENDER_EXE=//p' "$defines_file")
  setup=$work/with-settings-setup.exe
  "$makensis" -V1 -NOCD "${defines[@]}" -DSETTINGS_EXE="$stand_in" -DOUTFILE="$setup" "$script" >/dev/null ||
    fail "makensis of the setup program with a settings program"
  echo "(no kl_settings in this build: the Start-menu entry is checked with a stand-in for it)"
fi

echo "== silent install into $inst"
# /D= must come last and unquoted: through cmd, which passes the line as it is.
cp "$setup" "$work/setup.exe"
run cmd /c "$(winepath -w "$work/setup.exe" 2>/dev/null) /S /D=$inst" || fail "setup /S exited with $?"
for f in "${files[@]}"; do [[ -f $dir/$f ]] || fail "not installed: $f"; done
for k in "${keys[@]}"; do has_key "$k" || fail "missing after install: $k"; done
if ((x86)); then
  # The 32-bit view lists the same drivers, each class naming its 32-bit module.
  for k in "${module_keys[@]}"; do has_key32 "$k" || fail "missing in the 32-bit view after install: $k"; done
else
  # The 64-bit view only: a 32-bit host's view must not list a driver it cannot load.
  if w reg query 'HKLM\SOFTWARE\ASIO\kestrel_link' /reg:32 >/dev/null; then fail "driver key in the 32-bit view"; fi
fi
# The stored path as written (an export keeps it in UTF-16; reg's console output cannot).
class_path() {  # class_path <class key> [view]
  rm -f "$work/class.reg"
  w reg export "$1\\InprocServer32" "$(winepath -w "$work/class.reg" 2>/dev/null)" "/reg:${2:-64}" /y >/dev/null
  iconv -f UTF-16LE -t UTF-8 "$work/class.reg" | tr -d '\r' | sed -n 's/^@="\(.*\)"$/\1/p' | sed 's/\\\\/\\/g'
}
modules=('64 A28D4E39-087D-47DD-A913-7AC27E29A860 kestrel_link_x64.dll' '64 C9D2C97F-B544-4D4A-AC8F-742A5822A124 kestrel_vdac_x64.dll')
((x86)) && modules+=('32 A28D4E39-087D-47DD-A913-7AC27E29A860 kestrel_link_x86.dll' '32 C9D2C97F-B544-4D4A-AC8F-742A5822A124 kestrel_vdac_x86.dll')
for module in "${modules[@]}"; do
  read -r view class file <<<"$module"
  got=$(class_path "HKCR\\CLSID\\{$class}" "$view")
  [[ $(lower <<<"$got") == "$(lower <<<"$inst\\$file")" ]] || fail "the $view-bit class key names '$got', not the installed $file"
done
w reg query "$uninstall_root\\kestrel_link" /v UninstallString /reg:64 | grep -q 'uninstall.exe' || fail "no uninstall string"
[[ -f $shortcut ]] || fail "no Start-menu entry 'kestrel_link settings'"
# A shell link keeps its target's path, also as UTF-16: it must be the installed program.
python3 - "$shortcut" "$folder_name\\kl_settings.exe" <<'EOF' || fail "the Start-menu entry does not start kl_settings.exe"
import sys
link, target = open(sys.argv[1], "rb").read(), sys.argv[2]
sys.exit(0 if target.encode("utf-16-le") in link else 1)
EOF
w reg query "$own" /v UpsamplingFilter /reg:64 | grep -q 'REG_DWORD *0x1$' || fail "a fresh install did not choose the steep filter"

echo "== play through the installed driver into the installed virtual DAC"
record=$(winepath -w "$work/out.dff" 2>/dev/null)
vdac='HKCU\SOFTWARE\kestrel_vdac'
# The installed kl_config chooses the device and sets the 44100 row, as a user would.
kl_config() { (cd "$work" && w "$inst\\kl_config.exe" "$@") >/dev/null || fail "kl_config $*"; }
kl_config base-device kestrel_vdac
kl_config set 44100 output=DSD64 converter="SDM type A" hold=NONE mode=DoP
w reg add "$vdac" /v Clock /t REG_DWORD /d 1 /f /reg:64 >/dev/null
w reg add "$vdac" /v LengthLimit /t REG_DWORD /d 250000 /f /reg:64 >/dev/null
w reg add "$vdac" /v RecordPath /d "$record" /f /reg:64 >/dev/null
# The DSD inside the DoP is recorded as DSDIFF, for the installed kl_analyse to measure.
w reg add "$vdac" /v DopUnpack /t REG_DWORD /d 1 /f /reg:64 >/dev/null
out=$(cd "$work" && w "$inst\\kl_render.exe" --seconds 1 --summary "$record.json") ||
  { echo "$out"; fail "kl_render exited with $?"; }
grep -q '^  frames played: 44100 of 44100' <<<"$out" || { echo "$out"; fail "the host did not play the whole tone"; }
python3 - "$work/out.dff.json" <<'EOF' || fail "the virtual DAC did not get clean DoP"
import json, sys
s = json.load(open(sys.argv[1]))
dop = s["dop"]
assert s["sample_rate"] == 176400 and dop["scheme"] == "dop", (s["sample_rate"], dop["scheme"])
for c in dop["channels"]:
    assert c["frames"] >= 176400 and c["valid_frames"] == c["frames"] and c["marker_breaks"] == 0, c
print("DoP at %d Hz, every frame valid on %d channels" % (s["sample_rate"], len(dop["channels"])))
EOF
heard=$(cd "$work" && w "$inst\\kl_analyse.exe" out.dff --tone 1000 --json) || fail "kl_analyse"
python3 - "$heard" <<'EOF' || fail "the tone did not arrive intact: $heard"
import json, sys
a = json.loads(sys.argv[1])
for c in a["channels"]:
    assert abs(c["frequency"] - 1000) < 0.1 and abs(c["level_re_host_db"]) < 0.2 and c["snr_db"] > 70, c
print("heard 1 kHz at %+.2f dB re the host's sine, SNR %.1f dB" % (a["channels"][0]["level_re_host_db"], a["channels"][0]["snr_db"]))
EOF

if ((x86)) && [[ -n $render_x86 ]]; then
  echo "== a 32-bit host through the installed 32-bit driver into the installed 32-bit virtual DAC"
  # The settings just made (HKCU, shared by both bitnesses) hold: the same tone must arrive
  # as the same bits as through the 64-bit pair. The device runs on until the host stops, so
  # the recordings end apart; the shorter one holds a second at least and equals the other so far.
  w reg add "$vdac" /v RecordPath /d "$(winepath -w "$work/out_x86.dff" 2>/dev/null)" /f /reg:32 >/dev/null
  out=$(cd "$work" && w "$render_x86" --seconds 1) || { echo "$out"; fail "the 32-bit kl_render exited with $?"; }
  grep -q '^  frames played: 44100 of 44100' <<<"$out" || { echo "$out"; fail "the 32-bit host did not play the whole tone"; }
  python3 - "$work/out.dff" "$work/out_x86.dff" <<'EOF' || fail "the 32-bit pair did not record the 64-bit pair's bits"
import struct, sys
def dsd(path):  # the "DSD " chunk's bytes of a DSDIFF file
    data, at = open(path, "rb").read(), 16
    while at + 12 <= len(data):
        size = struct.unpack(">Q", data[at + 4:at + 12])[0]
        if data[at:at + 4] == b"DSD ":
            return data[at + 12:at + 12 + size]
        at += 12 + size + (size & 1)
    sys.exit("%s: no DSD chunk" % path)
a, b = dsd(sys.argv[1]), dsd(sys.argv[2])
n = min(len(a), len(b))
second = 176400 * 2 * 2  # of DoP at 176400 Hz: two DSD bytes a frame, two channels
assert n >= second, "only %d DSD bytes, a second is %d" % (n, second)
assert a[:n] == b[:n], "first difference at byte %d" % next(i for i in range(n) if a[i] != b[i])
print("the same %d DSD bytes through the 32-bit pair as through the 64-bit pair" % n)
EOF
fi

echo "== silent re-install"
# The user went back to the linear filter: an upgrade keeps it.
w reg add "$own" /v UpsamplingFilter /t REG_DWORD /d 0 /f /reg:64 >/dev/null
run "$setup" /S || fail "second setup /S exited with $?"
w reg query "$own" /v UpsamplingFilter /reg:64 | grep -q 'REG_DWORD *0x0$' || fail "an upgrade changed the stored filter"
n=$(entries)
((n == 1)) || fail "$n uninstall entries after re-install"
for k in "${keys[@]}"; do has_key "$k" || fail "missing after re-install: $k"; done
((x86)) && for k in "${module_keys[@]}"; do has_key32 "$k" || fail "missing in the 32-bit view after re-install: $k"; done

if [[ -n $probe ]]; then
  echo "== the uninstaller's choice page"
  # An X server of its own (Xvfb picks a free display); the probe works the window and asks
  # for a screenshot of the page, which this loop takes.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$! grab_pid=
  trap '[[ -n $grab_pid ]] && kill $grab_pid 2>/dev/null; kill $xvfb_pid 2>/dev/null' EXIT
  for ((i = 0; i < 300; i++)); do [[ -s $work/display ]] && break; sleep 0.1; done
  [[ -s $work/display ]] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
  export DISPLAY=:$(head -1 "$work/display")
  # No window manager: Wine draws the frames itself.
  w reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f /reg:64 >/dev/null
  wine "$inst\\uninstall.exe" 2>/dev/null
  (while :; do
     for request in "$work"/*.request; do
       [[ -e $request ]] || continue
       name=$(basename "$request" .request)
       ffmpeg -loglevel error -f x11grab -video_size 1024x768 -i "$DISPLAY" -frames:v 1 -y "$work/$name.png" </dev/null
       rm -f "$request"; touch "$work/$name.done"
     done
     sleep 0.05
   done) &
  grab_pid=$!
  w "$probe" "kestrel_link $version Uninstall" "$(winepath -w "$work" 2>/dev/null)" || fail "the uninstaller's choice page"
  kill $grab_pid 2>/dev/null; wait $grab_pid 2>/dev/null; grab_pid=
  [[ -s $work/uninstall_components.png ]] && echo "screenshot: $work/uninstall_components.png"
  wineserver -w
  kill $xvfb_pid 2>/dev/null; wait $xvfb_pid 2>/dev/null
  trap - EXIT
  unset DISPLAY
  [[ -f $dir/kestrel_link_x64.dll ]] || fail "Cancel in the uninstaller removed the driver"
fi

echo "== silent uninstall"
run "$inst\\uninstall.exe" /S || fail "uninstall /S exited with $?"
for f in "${files[@]}"; do [[ ! -e $dir/$f ]] || fail "left behind: $f"; done
[[ ! -e $dir ]] || fail "installation folder left behind"
[[ ! -e $shortcut ]] || fail "Start-menu entry left behind"
for k in "${keys[@]}"; do if has_key "$k"; then fail "left behind: $k"; fi; done
for k in "${module_keys[@]}"; do if has_key32 "$k"; then fail "left behind in the 32-bit view: $k"; fi; done
w reg query "$own" /v BaseDevice /reg:64 | grep -q kestrel_vdac || fail "the user's settings were removed"
has_key "$own\\kestrel_vdac" || fail "the user's device table was removed"
echo "installed, played, re-installed and uninstalled; the user's settings stayed"
