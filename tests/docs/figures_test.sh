#!/usr/bin/env bash
# scripts/figures.sh on a page of its own: a table as published against what its command
# prints. The check passes within 0.5 and fails past it, on other words, on a row more or
# less; writing puts the fresh table between the markers and leaves the rest of the page.
#   figures_test.sh <source root> <work folder>
set -uo pipefail
root=$1 work=$2
rm -rf -- "$work" && mkdir -p -- "$work" && cd "$work" || exit 1
fail() { echo "FAIL: $*"; exit 1; }
figures() { bash "$root/scripts/figures.sh" --page page.md --table "t cat $work/fresh.md" "$@" t 2>&1; }
page() {
  printf '# A page\n\nbefore\n\n<!-- figures:t begin -->\n%s\n<!-- figures:t end -->\n\nafter\n' "$1" >page.md
}
fresh='| rate | SNR |
|---|---|
| DSD64 | 96.9 dB |
| DSD128 | 138.2 dB |'
printf '%s\n' "$fresh" >fresh.md
# published table | exit status of --check | what the output says
rows=(
  "$fresh|0|within 0.5"
  "${fresh/96.9/97.3}|0|within 0.5"
  "${fresh/138.2/137.5}|1|published: | DSD128 | 137.5 dB |"
  "${fresh/SNR/noise}|1|published: | rate | noise |"
  "${fresh/| DSD128 | 138.2 dB |/}|1|lines published"
  "$fresh
| DSD256 | 150.0 dB ||1|5 lines published, 4 measured"
)
for row in "${rows[@]}"; do
  published=${row%%|[01]|*} rest=${row#"${row%%|[01]|*}"|}
  want=${rest%%|*} says=${rest#*|}
  page "$published"
  out=$(figures --check)
  rc=$?
  ((rc == want)) && grep -qF -- "$says" <<<"$out" || fail "published '$published': exit $rc: $out"
  [[ $(cat page.md) == "$(page "$published"; cat page.md)" ]] || fail "--check wrote the page"
done
# Writing: the fresh table between the markers, the rest as it was; then the check passes.
page "${fresh/138.2/120.0}"
out=$(figures) || fail "write: $out"
page "$fresh"
cp page.md want.md
page "${fresh/138.2/120.0}"
figures >/dev/null && cmp -s page.md want.md || fail "write: $(diff want.md page.md)"
out=$(figures --check) || fail "after writing: $out"
# A page without the table, and a command that fails: said, exit 1.
printf 'no table here\n' >page.md
out=$(figures --check)
(($? == 1)) && grep -qF "t: no page holds <!-- figures:t begin -->" <<<"$out" || fail "no table: $out"
page "$fresh"
out=$(bash "$root/scripts/figures.sh" --page page.md --table "t false" --check t 2>&1)
(($? == 1)) && grep -qF "t: 'false' failed" <<<"$out" || fail "failing command: $out"
echo "figures.sh: ${#rows[@]} published tables checked, a table written, a missing table and a failing command said"
