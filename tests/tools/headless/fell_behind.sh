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
# of checks [3] "live" and [4] "delay" is explained, and only by one of them. The mix's level is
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
# still starting when the run ended).
set -uo pipefail
status=$1 runnerErrors=$2 verdict=$3 snapshots=$4

# The snapshots' signs of lag, one "what (figures)" per line: "recovery", "adapting", "dropped",
# "slow-live" (live, but for less than 3 s), "slow-never" (still starting when the run ended, with
# no failure), and "over" for an inference over its budget (context only).
lagSigns() {
  awk '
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
    {
      d = field("droppedInputFrames")
      if (d != "" && d > dropped) dropped = d
      m = field("maximumInferenceMs"); b = field("inferenceBudgetMs")
      if (m != "" && b != "" && b > 0 && m > b && m - b > over) { over = m - b; worst = m; budget = b }
    }
    END {
      if (live && stopped) printf "away %.6f\n", (away + returns * 1e9) / (stopped - live)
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
    echo "$lag$(context)"
    exit 0
    ;;
  2)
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
