#!/usr/bin/env bash
# Whether one failed attempt of pulse_live_run.sh is what falling behind real time explains.
#
#   fell_behind.sh STATUS RUNNER_ERRORS VERDICT SNAPSHOTS
#
# STATUS is the attempt's: 1 when the verifier failed a check (VERDICT holds its output, one line
# per check: "[n] name: figures PASS|FAIL"), 2 when the runner itself failed (RUNNER_ERRORS holds
# what it printed). Prints what fell behind, with its figures, and exits 0 when that explains the
# failure; prints why it does not and exits 1 otherwise.
#
# A separation that cannot keep up shows in the live mix and nowhere else: the output runs dry
# and Live recovers (phase "recovering", or back to "buffering" after live), the processing delay
# is adjusted (adapting), or the capture drops input it could not hand on in time. Each of these
# breaks the mix (its residual, its delay's steadiness) and may move its delay, so only a failure
# of checks [3] "live" and [4] "delay" is explained, and only by one of them; a delay only as far
# past its bound as the lag moved the mix: the latency Live estimates for itself
# (estimatedTotalLatencyMs) grew by that much while live (an adjusted processing delay, an output
# rebuilt slower), or it dropped that much input. The mix's level is
# a fault whatever the load, but for the silence of a recovery: while Live was away from live
# (buffering, recovering) the mix was silent, and around each time away up to a second more (the
# output runs dry before Live confirms it, and the mix comes back only through the model's delay
# once Live is live again), which lowers the level of the live windows by that share of the live
# time and no more. A level higher than expected, or lower than that silence accounts for (with
# the check's own 0.5 dB), always fails; so does a failure before Live, in the
# mute, after Live (the restore) or in the snapshots. An inference over its budget
# alone explains nothing: the playout buffer is there to absorb it, and one it did not absorb
# ends in a recovery.
# A start so slow that too little was live is a lag too: the live check's windows need 3 s, and
# a separation slower than real time never fills its playout buffer, so Live never goes live in
# the run's seconds (runner status 2, "never reached live", with no failure reported and Live
# still starting when the run ended). So is a run live for less than half of its seconds (runner
# status 2) with a recovery, an adjusted delay or dropped input in the snapshots, or a start that
# took half of the run.
set -uo pipefail
status=$1 runnerErrors=$2 verdict=$3 snapshots=$4

# The snapshots' signs of lag, one "what (figures)" per line: "recovery", "adapting", "dropped",
# "slow-live" (live, but for less than 3 s), "slow-never" (still starting when the run ended, with
# no failure), and "over" for an inference over its budget (context only); and the figures "away"
# (the share of the live time spent away from live), "moved" (how far the lag moved the mix, ms:
# all, the latency added while live, the dropped input) and "start" (s from on to live).
lagSigns() {
  awk -v rate="$(sed -n '1s/.*"rate":\([0-9.]*\).*/\1/p' "$1")" '
    BEGIN { if (!(rate > 0)) rate = 48000 }
    function field(key) {
      if (!match($0, "\"" key "\":-?[0-9][0-9.eE+-]*")) return ""
      return substr($0, RSTART + length(key) + 3, RLENGTH - length(key) - 3) + 0
    }
    /"phase":"recovering"/ { recovering++ }
    /"isAdapting":true/ { adapting++ }
    /"failureCode"|"errorMessage"/ { failed = 1 }
    /"phase":"buffering"/ && live && !stopped { rebuffered++ }
    # Time away from live between the first live snapshot and the stop: the mix was silent then.
    /"phase":"/ && live && !stopped {
      t = field("hostTimeNs")
      if (awayFrom && $0 ~ /"phase":"(live|stopping)"/) { away += t - awayFrom; awayFrom = 0; returns++ }
      else if (!awayFrom && $0 !~ /"phase":"(live|stopping)"/) awayFrom = t
    }
    /"phase":"checking"/ && !on { on = field("hostTimeNs") }
    /"phase":"live"/ && !live { live = field("hostTimeNs") }
    /"phase":"stopping"/ && live && !stopped { stopped = field("hostTimeNs") }
    /"phase":"stopping"/ && !live && !gaveUp { gaveUp = field("hostTimeNs"); reached = phase }
    match($0, /"phase":"[a-z]+"/) { phase = substr($0, RSTART + 9, RLENGTH - 10) }
    # The latency Live estimates for itself while live, from the first live snapshot on: what it
    # added since (an adjusted processing delay, a rebuilt output) delays the mix as much.
    /"phase":"live"/ && !stopped {
      e = field("estimatedTotalLatencyMs")
      if (e != "" && firstEstimate == "") firstEstimate = e
      if (e != "" && (mostEstimate == "" || e > mostEstimate)) mostEstimate = e
    }
    {
      d = field("droppedInputFrames")
      if (d != "" && d > dropped) dropped = d
      m = field("maximumInferenceMs"); b = field("inferenceBudgetMs")
      if (m != "" && b != "" && b > 0 && m > b && m - b > over) { over = m - b; worst = m; budget = b }
    }
    END {
      if (live && stopped) printf "away %.6f\n", (away + returns * 1e9) / (stopped - live)
      # How far the lag moved the mix, in ms: the latency Live added while live, and the input it
      # dropped (the mix then runs that much ahead of the source, or behind it once made up).
      added = firstEstimate != "" && mostEstimate > firstEstimate ? mostEstimate - firstEstimate : 0
      printf "moved %.1f %.1f %.1f\n", added + dropped * 1000 / rate, added, dropped * 1000 / rate
      if (on && live) printf "start %.6f\n", (live - on) / 1e9
      if (recovering || rebuffered)
        printf "recovery an output-underrun recovery (%d snapshots recovering, %d buffering again after live)\n", recovering, rebuffered
      if (adapting) printf "adapting the processing delay adjusted while live (%d snapshots adapting)\n", adapting
      if (dropped > 0) printf "dropped dropped input frames (%d)\n", dropped
      if (over > 0) printf "over an inference over its budget (%.1f ms, budget %.1f ms)\n", worst, budget
      if (!failed && on && !live && (reached == "checking" || reached == "ready" || reached == "buffering"))
        printf "slow-never a slow start (still %s %.1f s after it was turned on, when the run ended)\n", reached, (gaveUp - on) / 1e9
      else if (!failed && on && live && stopped && stopped - live < 3e9)
        printf "slow-live a slow start (live %.1f s after it was turned on, live for %.1f s)\n", (live - on) / 1e9, (stopped - live) / 1e9
    }' "$1"
}

signs=$(lagSigns "$snapshots")
has() { grep -qE "^($1) " <<<"$signs"; }
say() { grep -E "^($1) " <<<"$signs" | cut -d' ' -f2- | paste -sd';' | sed 's/;/; /g'; }
context() { has over && printf ' (besides %s)' "$(say over)"; }

case $status in
  1)
    failed=$(sed -nE 's/^\[[0-9]+\] ([^:]+): .* FAIL$/\1/p' "$verdict")
    [ -n "$failed" ] || { echo "the verifier failed no check"; exit 1; }
    while IFS= read -r check; do
      case $check in
        live|delay) ;;
        *) echo "check \"$check\" failed, which falling behind does not explain"; exit 1 ;;
      esac
    done <<<"$failed"
    live=$(grep -E '^\[[0-9]+\] live: .* FAIL$' "$verdict")
    if [ -n "$live" ]; then
      if grep -q ': only [0-9.]* ms live' <<<"$live"; then
        has slow-live || { echo "too little was live, yet the start was not slow: $live"; exit 1; }
        echo "$(say slow-live)$(context)"
        exit 0
      fi
      level=$(sed -nE 's/.* level (-?[0-9.]+) dB \(expected (-?[0-9.]+) .*/\1 \2/p' <<<"$live")
      [ -n "$level" ] || { echo "the live check failed without a level: $live"; exit 1; }
      away=$(sed -n 's/^away //p' <<<"$signs")
      awk -v l="${level% *}" -v e="${level#* }" -v a="${away:-0}" '
        BEGIN { low = a > 0 && a < 1 ? -10 * log(1 - a) / log(10) : 0; d = l - e; exit !(d <= 0.5 && d >= -0.5 - low) }' || {
        echo "the live mix's level is off by more than the silence of a recovery (${away:-0} of the live time) explains: $live"
        exit 1
      }
    fi
    lag=$(say 'recovery|adapting|dropped')
    [ -n "$lag" ] || { echo "the snapshots show no lag that reached the mix$(context)"; exit 1; }
    delay=$(grep -E '^\[[0-9]+\] delay: .* FAIL$' "$verdict")
    if [ -n "$delay" ]; then
      # Only as far past its bound as the lag moved the mix.
      read -r d lower upper < <(sed -nE 's/.* D (-?[0-9.]+) ms .* bounds \[(-?[0-9.]+), (-?[0-9.]+)\] ms.*/\1 \2 \3/p' <<<"$delay")
      [ -n "${upper:-}" ] || { echo "the delay check failed without its figures: $delay"; exit 1; }
      read -r moved added droppedMs < <(sed -n 's/^moved //p' <<<"$signs")
      past=$(awk -v d="$d" -v lo="$lower" -v hi="$upper" 'BEGIN { printf "%.1f", (d > hi ? d - hi : lo - d) }')
      awk -v p="$past" -v m="${moved:-0}" 'BEGIN { exit !(p <= m) }' || {
        echo "the delay is $past ms past its bound, more than the lag moved the mix ($moved ms: latency added while live $added ms, dropped input $droppedMs ms): $delay"
        exit 1
      }
    fi
    echo "$lag$(context)"
    exit 0
    ;;
  2)
    if grep -q "Live was live for less than half of the" "$runnerErrors"; then
      # Kept from live by the lag itself: recoveries, an adjusted delay or dropped input, or a
      # start that took half of the run.
      lag=$(say 'recovery|adapting|dropped')
      start=$(sed -n 's/^start //p' <<<"$signs")
      seconds=$(sed -nE 's/.*Live was live for less than half of the ([0-9.]+) s asked.*/\1/p' "$runnerErrors")
      if [ -z "$lag" ] && awk -v s="${start:-0}" -v n="${seconds:-0}" 'BEGIN { exit !(n > 0 && s >= n / 2) }'; then
        lag=$(printf 'a slow start (live %.1f s after it was turned on)' "$start")
      fi
      [ -n "$lag" ] || { echo "Live was live for less than half of the run, yet the snapshots show no lag: $(grep -o 'Live was live for [0-9.]* s.*' "$runnerErrors" | head -n 1)"; exit 1; }
      echo "$lag$(context)"
      exit 0
    fi
    grep -q "never reached live" "$runnerErrors" || { echo "the run failed: $(tail -n 1 "$runnerErrors")"; exit 1; }
    has slow-never || { echo "Live never went live, yet it was not still starting$(context)"; exit 1; }
    echo "$(say slow-never)$(context)"
    exit 0
    ;;
  *)
    echo "status $status: no failure falling behind explains"
    exit 1
    ;;
esac
