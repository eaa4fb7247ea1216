#!/usr/bin/env bash
# fell_behind.sh against canned attempts: the verifier's verdict (or the runner's error) and the
# snapshots, one case per row of the table. Only a broken live mix or delay with a lag that
# reached the mix, or a start too slow to leave enough live, is falling behind; everything else
# fails, however much the snapshots lagged.
set -uo pipefail
decide=${1:-$(dirname "$0")/fell_behind.sh}
dir=$(mktemp -d /tmp/fell-behind-test-XXXXXX)
trap 'rm -rf "$dir"' EXIT

# Snapshots: "phase@seconds[+field:value...]" words; the header line first.
snapshots() {
  echo '{"model":"karaoke","backend":"pulse"}'
  local word phase at extra
  for word in "$@"; do
    phase=${word%%@*}
    at=${word#*@}
    extra=
    if [[ $at == *+* ]]; then
      extra=,${at#*+}
      extra=${extra//+/,}
      at=${at%%+*}
    fi
    printf '{"phase":"%s","status":"s","hostTimeNs":%s%s}\n' "$phase" "$(awk -v s="$at" 'BEGIN { printf "%.0f", s * 1e9 }')" "$extra"
  done
}
normalRun=(off@0 checking@1 ready@1.5 buffering@1.6 live@2 live@5 stopping@14 off@14.1)
withRecovery=(off@0 checking@1 ready@1.5 buffering@1.6 live@2 recovering@6 live@6.5 stopping@14 off@14.1)
longRecovery=(off@0 checking@1 ready@1.5 buffering@1.6 live@2 buffering@6 recovering@6.5 ready@8 buffering@8.5 live@10 stopping@14 off@14.1)
withAdapting=(off@0 checking@1 ready@1.5 buffering@1.6 live@2 'live@6+"isAdapting":true' stopping@14 off@14.1)
withDropped=(off@0 checking@1 ready@1.5 buffering@1.6 live@2 'live@6+"droppedInputFrames":960' stopping@14 off@14.1)
withMoreDropped=(off@0 checking@1 ready@1.5 buffering@1.6 live@2 'live@6+"droppedInputFrames":2880' stopping@14 off@14.1)
# A recovery whose rebuilt output added 70 ms to the latency Live estimates for itself.
withSlowerRecovery=(off@0 checking@1 ready@1.5 buffering@1.6 'live@2+"estimatedTotalLatencyMs":160' recovering@6
                    'live@6.5+"estimatedTotalLatencyMs":230' stopping@14 off@14.1)
halfStart=(off@0 checking@1 ready@5 buffering@6 live@8 stopping@14 off@14.1)
withInferenceOver=(off@0 checking@1 ready@1.5 buffering@1.6 live@2
                   'live@6+"maximumInferenceMs":140.5+"inferenceBudgetMs":92.9' stopping@14 off@14.1)
slowLive=(off@0 checking@1 ready@8 buffering@9 live@12.5 stopping@14 off@14.1)
stillStarting=(off@0 checking@1 ready@8 buffering@9 stopping@14 off@14.1)
failedStarting=(off@0 checking@1 ready@8 'off@9+"failureCode":"audio_route_failed"')

passLine() { echo "[$1] $2: figures PASS"; }
verdict() {  # the failing checks' lines, given as "n|name|figures"
  local failing=("$@") n name line figures
  for n in 1 2 3 4 5 6; do
    name=$(sed -n "${n}p" <<<$'before Live\nmute\nlive\ndelay\nafter Live\nsnapshots')
    line=$(passLine $n "$name")
    for f in "${failing[@]}"; do
      IFS='|' read -r fn fname figures <<<"$f"
      [ "$fn" = "$n" ] && line="[$n] $fname: $figures FAIL"
    done
    echo "$line"
  done
  echo "verdict: FAIL"
}
residual='3|live|12 windows over 11.5 s below 14333 Hz: level -6.10 dB (expected -6.02 ± 0.5), worst residual -12.0 dB (limit -30), D 160.1..171.3 ms, spread 11.2 ms (limit 2)'
levelOff='3|live|12 windows over 11.5 s below 14333 Hz: level -8.10 dB (expected -6.02 ± 0.5), worst residual -12.0 dB (limit -30), D 160.1..160.3 ms, spread 0.2 ms (limit 2)'
levelHigh='3|live|12 windows over 11.5 s below 14333 Hz: level -4.00 dB (expected -6.02 ± 0.5), worst residual -12.0 dB (limit -30), D 160.1..160.3 ms, spread 0.2 ms (limit 2)'
tooShort='3|live|only 1200.0 ms live'
delay='4|delay|D 240.000 ms (11520.000 frames), E0 120.0 ms, bounds [100.0, 180.0] ms FAIL'
before='1|before Live|2.000 s heard from source frame 0 on, residual -20.0 dB (limit -60)'
mute='2|mute|silent 10.0 ms from 1.000 s, peak 0.3 (limit 1e-06); the mix never begins'
after='5|after Live|2.000 s from 15.000 s on the mapping of check 1, residual -10.0 dB (limit -60)'
snapshotsFail='6|snapshots|does not end stopping, then off'

# name | status | runner's last line | verdict lines (|-separated cases, ';' between) | snapshots | expected
pass=0 fail=0
check() {
  local name=$1 status=$2 runner=$3 failing=$4 expected=$5
  shift 5
  echo "$runner" >"$dir/runner.err"
  local list=()
  [ -n "$failing" ] && IFS=';' read -r -a list <<<"$failing"
  if [ "$status" = 1 ]; then verdict "${list[@]}" >"$dir/verdict.txt"; else : >"$dir/verdict.txt"; fi
  snapshots "$@" >"$dir/snapshots.jsonl"
  local out got=0
  out=$("$decide" "$status" "$dir/runner.err" "$dir/verdict.txt" "$dir/snapshots.jsonl") || got=1
  if [ "$got" = "$expected" ]; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL: $name: expected $([ "$expected" = 0 ] && echo 'fell behind' || echo 'not a lag'), got: $out"
  fi
  echo "  $name: $out"
}

ok=0 no=1
check "a broken mix after a recovery" 1 "" "$residual" $ok "${withRecovery[@]}"
check "a broken mix while the delay was adjusted" 1 "" "$residual" $ok "${withAdapting[@]}"
# A delay past its bound only by as much as the lag moved the mix: 60 ms here.
check "a delay moved by dropped input as far as it dropped" 1 "" "$delay" $ok "${withMoreDropped[@]}"
check "a delay moved further than the input dropped" 1 "" "$delay" $no "${withDropped[@]}"
check "a broken mix and delay after a recovery that added as much latency" 1 "" "$residual;$delay" $ok "${withSlowerRecovery[@]}"
check "a broken mix and delay after a recovery that added no latency" 1 "" "$residual;$delay" $no "${withRecovery[@]}"
check "a broken mix with only an absorbed inference over budget" 1 "" "$residual" $no "${withInferenceOver[@]}"
check "a broken mix with no lag at all" 1 "" "$residual" $no "${normalRun[@]}"
check "the mix's level 2 dB low after a short recovery" 1 "" "$levelOff" $no "${withRecovery[@]}"
check "the mix's level 2 dB low after a recovery silent for a third of live" 1 "" "$levelOff" $ok "${longRecovery[@]}"
check "the mix's level 2 dB high after a recovery silent for a third of live" 1 "" "$levelHigh" $no "${longRecovery[@]}"
check "a failure before Live after a recovery" 1 "" "$before" $no "${withRecovery[@]}"
check "a failure before Live beside a broken mix" 1 "" "$before;$residual" $no "${withRecovery[@]}"
check "a mute that failed after a recovery" 1 "" "$mute;$residual" $no "${withRecovery[@]}"
check "a failed restore after a recovery" 1 "" "$after" $no "${withRecovery[@]}"
check "failed snapshots after a recovery" 1 "" "$snapshotsFail" $no "${withRecovery[@]}"
check "too little live after a slow start" 1 "" "$tooShort" $ok "${slowLive[@]}"
check "too little live without a slow start" 1 "" "$tooShort" $no "${withRecovery[@]}"
check "never live, still starting when the run ended" 2 "marlo-live-headless: never reached live" "" $ok "${stillStarting[@]}"
check "never live after a failure" 2 "marlo-live-headless: never reached live" "" $no "${failedStarting[@]}"
check "the runner failed otherwise after a recovery" 2 "marlo-live-headless: failure audio_route_failed: gone" "" $no "${withRecovery[@]}"
less='marlo-live-headless: Live was live for less than half of the 12 s asked'
check "live for less than half after recoveries" 2 "$less" "" $ok "${longRecovery[@]}"
check "live for less than half after a start that took half of it" 2 "$less" "" $ok "${halfStart[@]}"
check "live for less than half without a lag" 2 "$less" "" $no "${normalRun[@]}"
echo "$pass passed, $fail failed"
[ "$fail" = 0 ]
