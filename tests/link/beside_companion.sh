#!/usr/bin/env bash
# A companion streams under the plain names, as a user's player or another checkout's demo
# would, while test programs of the link and the driver run in this test's namespace: they
# must pass, and a companion of their own must start beside the foreign one.
#   beside_companion.sh <kl_companion> <test program>...
set -uo pipefail
companion=$1
shift
[[ -n ${KESTREL_NAMESPACE:-} ]] || { echo "FAIL: the test runs without a namespace"; exit 1; }
log=$(mktemp)
pid=
finish() {
  # A polite stop: the foreign companion closes its objects on the way out.
  [[ -n $pid ]] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -f -- "$log"
}
trap finish EXIT

env -u KESTREL_NAMESPACE "$companion" --seconds 120 --quiet >"$log" 2>&1 &
pid=$!
for _ in $(seq 200); do
  grep -q '^streaming' "$log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
if ! grep -q '^streaming' "$log"; then
  if grep -q 'error 183' "$log"; then
    # Someone else's companion already holds the plain names: it streams for us.
    echo "note: another companion streams under the plain names already"
    pid=
  else
    echo "FAIL: the foreign companion did not start:"; cat "$log"; exit 1
  fi
fi

failures=0
"$companion" --seconds 0 --drain 0 --quiet >/dev/null 2>&1 ||
  { echo "FAIL: no companion of our own beside the foreign one"; failures=$((failures + 1)); }
for program in "$@"; do
  [[ -n $program ]] || continue  # a program this build does not have
  "$program" --gtest_brief=1 || { echo "FAIL: $(basename "$program") beside a streaming companion"; failures=$((failures + 1)); }
done
if [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null; then
  echo "FAIL: the foreign companion died during the tests:"; cat "$log"; failures=$((failures + 1))
fi
((failures == 0)) && echo "all passed beside a streaming companion"
exit $((failures > 0))
