#!/usr/bin/env bash
# Installs, from Debian's archive only, whatever a fresh machine lacks to build and test
# both builds. Quiet when everything is there.
set -euo pipefail

packages=(cmake make g++ libgtest-dev googletest libbenchmark-dev
          g++-mingw-w64-x86-64-posix wine wine64 xvfb xauth ffmpeg python3 nsis
          g++-mingw-w64-i686-posix wine32:i386  # the 32-bit build, its tests under WoW64
          fonts-wqy-microhei  # CJK glyphs for the control panel's captions under Wine
          clang libclang-rt-14-dev  # the fuzz targets (libFuzzer)
          libcli11-dev nlohmann-json3-dev  # the tools' command lines and JSON
          python3-numpy python3-scipy python3-matplotlib)  # measurement pictures, design scripts
SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO=sudo
# Wine's 32-bit half comes from Debian's i386 architecture, which must be added first.
update=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "adding Debian's i386 architecture (for wine32)"
  $SUDO dpkg --add-architecture i386
  update=1
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  update=1
fi
if ((update)); then
  $SUDO apt-get update -qq
fi
if ((${#missing[@]})); then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
