#!/usr/bin/env bash
# The guide's measured tables, measured again: each table below sits in docs/*.md or
# dsp/KERNELS.md between the lines <!-- figures:NAME begin --> and <!-- figures:NAME end -->,
# and its command measures it and prints its markdown.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# NAME            the command (run in the source root, KL_BUILD = the native build folder;
#                 in single quotes where the command names it)
# shellcheck disable=SC2016 # $KL_BUILD expands when the command runs
tables=(
  "modulators     bash scripts/figures/modulators.sh"
  "steep          bash scripts/figures/steep.sh"
  'latency        bash scripts/latency.sh "$KL_BUILD"'
)

usage() {
  cat <<'USAGE'
usage: scripts/figures.sh [--check] [--build-dir D] [NAME...]

Measures every published table (or the NAMEs given) and writes it into its page between
<!-- figures:NAME begin --> and <!-- figures:NAME end -->. The programs must be built
(cmake --build build/native).

  --check        write nothing: compare each published table with a fresh measurement;
                 exit 1 when a number is off by more than 0.5 or any text differs
  --build-dir D  the native build folder to measure with (default build/native)
  --list         the tables' names and pages
  --table 'NAME COMMAND'
                 one table more, for this run (trying a new one)
  --page FILE    look for the tables in FILE only
  -h, --help     this text
USAGE
}

die() { echo "figures.sh: $*" >&2; exit 2; }
check=0 list=0 names=() pages=()
export KL_BUILD=$root/build/native
while (($#)); do
  case $1 in
    --check) check=1 ;;
    --list) list=1 ;;
    --table) (($# >= 2)) || die "--table needs 'NAME COMMAND'"; tables+=("$2"); shift ;;
    --page) (($# >= 2)) && [[ -f $2 ]] || die "--page needs a file"; pages+=("$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"); shift ;;
    --build-dir) (($# >= 2)) || die "--build-dir needs a folder"; KL_BUILD=$(cd "$2" && pwd) || die "no folder $2"; shift ;;
    -h|--help) usage; exit 0 ;;
    -*) die "no option $1 (see --help)" ;;
    *) names+=("$1") ;;
  esac
  shift
done
py=/usr/bin/python3
[[ -x $py ]] || py=python3

# The page that holds NAME's table.
page_of() {
  ((${#pages[@]})) || pages=("$root"/docs/*.md "$root"/dsp/KERNELS.md)
  grep -l -- "^<!-- figures:$1 begin -->\$" "${pages[@]}" 2>/dev/null | head -1 || true
}

declare -A command=()
order=()
for t in "${tables[@]}"; do
  read -r name cmd <<<"$t"
  command[$name]=$cmd
  order+=("$name")
done
((${#names[@]})) || names=("${order[@]}")
status=0
for name in "${names[@]}"; do
  [[ -n ${command[$name]:-} ]] || die "no table $name (the tables: ${order[*]})"
  page=$(page_of "$name")
  [[ -n $page ]] || { echo "figures.sh: $name: no page holds <!-- figures:$name begin -->" >&2; status=1; continue; }
  if ((list)); then echo "$name ${page#"$root"/}: ${command[$name]}"; continue; fi
  fresh=$(cd "$root" && bash -c "${command[$name]}") || { echo "figures.sh: $name: '${command[$name]}' failed" >&2; status=1; continue; }
  mode="write"
  ((check)) && mode=check
  "$py" - "$mode" "$name" "$page" "$fresh" <<'PY' || status=1
import re, sys
mode, name, page, fresh = sys.argv[1:5]
text = open(page, encoding="utf-8").read()
begin, end = "<!-- figures:%s begin -->\n" % name, "<!-- figures:%s end -->" % name
a = text.index(begin) + len(begin)
b = text.index(end, a)
published = text[a:b].strip("\n")
fresh = fresh.strip("\n")
if mode == "write":
    if published != fresh:
        open(page, "w", encoding="utf-8").write(text[:a] + fresh + "\n" + text[b:])
        print("%s: %s rewritten" % (name, page))
    else:
        print("%s: %s as published" % (name, page))
    sys.exit(0)
# Number by number: the words must be the same, each number within 0.5 of its fresh value.
number = re.compile(r"[-+]?\d+(?:\.\d+)?")
def split(line):
    return number.split(line), [float(v) for v in number.findall(line)]
old, new = published.splitlines(), fresh.splitlines()
faults = []
if len(old) != len(new):
    faults.append("%d lines published, %d measured" % (len(old), len(new)))
for o, n in zip(old, new):
    (ow, ov), (nw, nv) = split(o), split(n)
    if ow != nw or len(ov) != len(nv) or any(abs(x - y) > 0.5 for x, y in zip(ov, nv)):
        faults.append("published: %s\n    measured:  %s" % (o, n))
if faults:
    print("figures.sh: %s in %s is stale (run bash scripts/figures.sh %s):\n  %s" % (name, page, name, "\n  ".join(faults)))
    sys.exit(1)
print("%s: %s within 0.5 of a fresh measurement" % (name, page))
PY
done
exit $status
