#!/usr/bin/env bash
# Makes the build's Wine prefix ($WINEPREFIX) anew: the server of an old one is ended first,
# so nothing of it is written back after the folder is gone.
set -u
[[ -n ${WINEPREFIX:-} && $WINEPREFIX == */wineprefix ]] || { echo "refusing prefix '${WINEPREFIX:-}'" >&2; exit 2; }
if [[ -d $WINEPREFIX ]]; then
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  rm -rf -- "$WINEPREFIX"
fi
wineboot -i
