# Sourced by demo.sh and test.sh: run a build quietly with its output in a log, and show
# how far it is.
#   run_with_progress LABEL LOG COMMAND...
# One line that updates on a terminal; elsewhere (CI's log) the line once a minute
# (KL_PROGRESS_EVERY seconds). The
# figure is the highest percentage cmake has printed so far (its per-target figures run
# backwards while targets build side by side) and the count of targets built. Ends with
# the elapsed time and returns the command's status.

progress_line() {
  if [[ -t 2 ]]; then printf '\r\033[K%s' "$1" >&2; else printf '%s\n' "$1" >&2; fi
}

run_with_progress() {
  local label=$1 log=$2
  shift 2
  mkdir -p -- "$(dirname -- "$log")"
  "$@" >"$log" 2>&1 &
  local pid=$! start=$SECONDS shown=-1 pct built line
  while kill -0 "$pid" 2>/dev/null; do
    pct=$(grep -o '^\[ *[0-9]*%\]' "$log" 2>/dev/null | tr -dc '0-9\n' | sort -n | tail -1 || true)
    built=$(grep -c '^\[ *[0-9]*%\] Built target' "$log" 2>/dev/null || true)
    if [[ -n $pct ]]; then line="$label: ${pct}%, ${built:-0} $( ((built == 1)) && echo target || echo targets) built"
    else line="$label: configuring"; fi
    if [[ -t 2 ]]; then
      progress_line "$line ($((SECONDS - start)) s)"
      sleep 0.5
    else
      if ((SECONDS - start >= shown + ${KL_PROGRESS_EVERY:-60} || shown < 0)); then
        progress_line "$line ($((SECONDS - start)) s)"
        shown=$((SECONDS - start))
      fi
      sleep 1
    fi
  done
  local rc=0
  wait "$pid" || rc=$?
  [[ -t 2 ]] && printf '\r\033[K' >&2
  if ((rc == 0)); then printf '%s: built in %d s (log: %s)\n' "$label" $((SECONDS - start)) "$log" >&2
  else printf '%s: build FAILED after %d s; the end of %s:\n' "$label" $((SECONDS - start)) "$log" >&2
    tail -30 "$log" >&2
  fi
  return $rc
}

# A whole number of build jobs, at least 1; exits with a usage error otherwise.
check_jobs() {
  [[ $1 =~ ^[1-9][0-9]*$ ]] || { echo "$(basename -- "$0"): --jobs needs a whole number of jobs (1 or more), not '$1'" >&2; exit 2; }
}
