#!/usr/bin/env bash
# What a listener hears through a lossy, jittery network, engine beside
# GStreamer. Three network namespaces, TX -> MID -> RX, joined by veth pairs;
# MID runs bench/impairment/impairer (user space, for kernels without netem),
# which joins the group on the TX link and resends every datagram on the RX
# link with seeded loss, delay and jitter, duplication or an outage. In TX a
# push-to-talk host (tests/support/hosts/ptt_host.cpp) talks a 1 kHz tone for
# 9.2 s in one transmission (Opus, 60 ms frames, after 1 s of silence); in RX
# another reads its application speaker every 20 ms and, when gst-launch-1.0
# is installed, GStreamer takes the same datagrams:
#   rtpjitterbuffer latency=100 do-lost=true ! rtpopusdepay ! opusdec plc=true
# and plays them at the clock's pace into bench/impairment/impair_tone.
# Each row runs once per seed; the tables show the tone in 20 ms windows
# (against the windows of the talker's tone), the silences within it (count,
# mean, longest) and the latency from the talker's tone onset and end to the
# first and last of it played, then the figures for the row
# "10 % loss + 40 +- 20 ms jitter" and the clean row checked against their
# bounds.
#
# Needs root (namespaces). Not part of CI. Installs the build's packages and
# GStreamer when missing (HALVEX_IMPAIR_GSTREAMER=0: engine only), builds the
# release configuration in build/impairment (HALVEX_IMPAIR_BUILD_DIR names
# another configured tree) and removes its namespaces and processes when it
# ends, also after a failure or Ctrl-C. HALVEX_IMPAIR_KEEP=1 keeps the run's
# files (logs, recordings) and prints where; HALVEX_IMPAIR_JITTER_LOG=1 has
# the listener log its jitter-buffer levels.
#
#   scripts/impairment.sh [SEEDS, default 1,2,3] [ROWS, default all: clean,loss5,loss10,jitter,loss10jitter,dup1,outage]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "impairment: needs root (it makes network namespaces)" >&2
  exit 1
fi
IFS=, read -r -a SEEDS <<< "${1:-1,2,3}"
IFS=, read -r -a ROWS <<< "${2:-clean,loss5,loss10,jitter,loss10jitter,dup1,outage}"

# ---- the rows -----------------------------------------------------------------------
row_title() {
  case "$1" in
    clean) echo "clean" ;;
    loss5) echo "5 % loss" ;;
    loss10) echo "10 % loss" ;;
    jitter) echo "40 +- 20 ms jitter" ;;
    loss10jitter) echo "10 % loss + 40 +- 20 ms jitter" ;;
    dup1) echo "1 % duplication" ;;
    outage) echo "500 ms outage" ;;
    *) return 1 ;;
  esac
}
row_impairments() {
  case "$1" in
    clean) echo "" ;;
    loss5) echo "--loss 5" ;;
    loss10) echo "--loss 10" ;;
    jitter) echo "--delay 40 --jitter 20" ;;
    loss10jitter) echo "--loss 10 --delay 40 --jitter 20" ;;
    dup1) echo "--duplicate 1" ;;
    outage) echo "--outage 5000,500" ;;  # 4 s into the tone
  esac
}
for row in "${ROWS[@]}"; do
  row_title "$row" >/dev/null || { echo "impairment: unknown row $row" >&2; exit 2; }
done

# ---- build ----------------------------------------------------------------------------
bash scripts/install-deps.sh
if [ "${HALVEX_IMPAIR_GSTREAMER:-1}" != 0 ]; then
  bash scripts/install-gstreamer.sh
fi
GST=""
if [ "${HALVEX_IMPAIR_GSTREAMER:-1}" != 0 ]; then
  GST=$(command -v gst-launch-1.0 || true)
fi
BUILD_DIR=${HALVEX_IMPAIR_BUILD_DIR:-build/impairment}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  # The push-to-talk host lives with the test support: the tests are configured,
  # only the run's programs are built.
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVEX_BUILD_TESTS=ON -DHALVEX_BUILD_BENCH=ON \
    -DHALVEX_BUILD_EXAMPLES=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" -j "${HALVEX_IMPAIR_JOBS:-$(nproc)}" --target halvex halvex-ptt-host impairer impair_tone
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
HOST=$BUILD_DIR/tests/support/hosts/halvex-ptt-host
LIBRARY=$BUILD_DIR/libhalvex.so
IMPAIRER=$BUILD_DIR/bench/impairment/impairer
TONE=$BUILD_DIR/bench/impairment/impair_tone

# ---- namespaces and clean-up ------------------------------------------------------------
NS_TX=hx-impair-tx-$$
NS_MID=hx-impair-mid-$$
NS_RX=hx-impair-rx-$$
WORK=$(mktemp -d /tmp/halvex-impairment-XXXXXX)
STARTED=()  # the processes this run started, by id

stop_started() {
  local pid
  for pid in "${STARTED[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${STARTED[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  STARTED=()
}

cleanup() {
  local status=$? ns pid
  trap - EXIT INT TERM
  stop_started
  for ns in "$NS_TX" "$NS_MID" "$NS_RX"; do
    if ip netns list | grep -qw "$ns"; then
      # Whatever still runs inside is this run's (the namespaces are its own).
      for pid in $(ip netns pids "$ns" 2>/dev/null); do
        kill -KILL "$pid" 2>/dev/null || true
      done
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
  if [ "${HALVEX_IMPAIR_KEEP:-0}" = 1 ] || [ "$status" -ne 0 ]; then
    echo "impairment: the run's files are in $WORK"
  else
    rm -rf "$WORK"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

in_ns() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

make_namespaces() {
  local ns
  for ns in "$NS_TX" "$NS_MID" "$NS_RX"; do
    ip netns add "$ns"
    in_ns "$ns" ip link set lo up
  done
  ip link add tx0 netns "$NS_TX" type veth peer name mt0 netns "$NS_MID"
  ip link add mr0 netns "$NS_MID" type veth peer name rx0 netns "$NS_RX"
  in_ns "$NS_TX" ip addr add 10.231.1.1/24 dev tx0
  in_ns "$NS_MID" ip addr add 10.231.1.2/24 dev mt0
  in_ns "$NS_MID" ip addr add 10.231.2.1/24 dev mr0
  in_ns "$NS_RX" ip addr add 10.231.2.2/24 dev rx0
  in_ns "$NS_TX" ip link set tx0 up
  in_ns "$NS_MID" ip link set mt0 up
  in_ns "$NS_MID" ip link set mr0 up
  in_ns "$NS_RX" ip link set rx0 up
  in_ns "$NS_TX" ip route add 224.0.0.0/4 dev tx0
  in_ns "$NS_RX" ip route add 224.0.0.0/4 dev rx0
}

# ---- the nodes ----------------------------------------------------------------------------
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=halvex-impairment \
  -keyout "$WORK/key.pem" -out "$WORK/certificate.pem" >/dev/null 2>&1
chmod 600 "$WORK/key.pem"

write_node() {  # NAME NIC ADDRESS PORT: the node's policy and group files
  local name=$1 nic=$2 address=$3 port=$4 stats=false
  if [ "${HALVEX_IMPAIR_JITTER_LOG:-0}" = 1 ]; then stats=true; fi
  mkdir -p "$RUN_DIR/$name-data"
  cat > "$RUN_DIR/$name-policy.json" <<JSON
{"dataDirectory":"$RUN_DIR/$name-data","networking":{"defaultNic":"$nic","logRtpJitterBufferStats":$stats},
 "security":{"certificate":{"certificate":"@file://$WORK/certificate.pem","key":"@file://$WORK/key.pem"}}}
JSON
  cat > "$RUN_DIR/$name-group.json" <<JSON
{"type":1,"id":"{1a3e0000-6d70-4169-8000-000000000069}","name":"impairment","alias":"$name",
 "rx":{"address":"$address","port":$port},"tx":{"address":"$address","port":$port},"txAudio":{"encoder":21}}
JSON
}

node_calls() {  # NAME DEVICE: the calls that bring a node into the group
  echo "meet=$RUN_DIR/meet" "policy-file=$RUN_DIR/$1-policy.json" callbacks init start "$2" \
    "group-file=$RUN_DIR/$1-group.json" create join wait-event=onGroupJoined wait-event=onGroupConnected
}

await_line() {  # FILE TEXT SECONDS
  local deadline=$((SECONDS + $3))
  until grep -q "$2" "$1" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

field() {  # LINE NAME: the value of NAME=... in an IMPAIR line
  tr '|' '\n' <<< "$1" | sed -n "s/^$2=//p"
}

# One row at one seed: appends its RESULT lines to $RESULTS.
run_row() {
  local row=$1 seed=$2
  RUN_DIR=$WORK/$row-$seed
  rm -rf "$RUN_DIR"
  mkdir -p "$RUN_DIR/meet"
  local address="239.231.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))" port=$((RANDOM % 20000 + 30000))
  write_node talker tx0 "$address" "$port"
  write_node listener rx0 "$address" "$port"
  local level=3
  if [ "${HALVEX_IMPAIR_JITTER_LOG:-0}" = 1 ]; then level=4; fi

  # Started by ip itself, not through a function: $! is then the program's own id.
  # shellcheck disable=SC2046
  ip netns exec "$NS_MID" "$IMPAIRER" --from mt0 --to mr0 --group "$address" --port "$port" --seed "$seed" \
    --log "$RUN_DIR/datagrams.txt" $(row_impairments "$row") > "$RUN_DIR/impairer.out" 2>&1 &
  local impairer=$!
  STARTED+=("$impairer")
  await_line "$RUN_DIR/impairer.out" READY 10 || { cat "$RUN_DIR/impairer.out"; return 1; }

  local gst="" recorder=""
  if [ -n "$GST" ]; then
    mkfifo "$RUN_DIR/gst.fifo"
    "$TONE" record "$RUN_DIR/gst.raw" "$RUN_DIR/gst.stamps" < "$RUN_DIR/gst.fifo" &
    recorder=$!
    STARTED+=("$recorder")
    ip netns exec "$NS_RX" "$GST" -q -e udpsrc address="$address" port="$port" multicast-iface=rx0 auto-multicast=true \
      caps="application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS,payload=118" ! \
      rtpjitterbuffer latency=100 do-lost=true ! rtpopusdepay ! opusdec plc=true ! audioconvert ! audioresample ! \
      audio/x-raw,format=S16LE,rate=16000,channels=1 ! fdsink fd=1 sync=true \
      > "$RUN_DIR/gst.fifo" 2> "$RUN_DIR/gst.err" &
    gst=$!
    STARTED+=("$gst")
  fi

  # shellcheck disable=SC2046
  ip netns exec "$NS_RX" "$HOST" "$LIBRARY" level=$level $(node_calls listener speaker=16000,1) listen signal=rx-ready \
    await=tx-ending,90 wait-quiet=30 hold=300 "wav=$RUN_DIR/engine.wav" signal=rx-done leave \
    wait-event=onGroupLeft shutdown > "$RUN_DIR/listener.out" 2>&1 &
  local listener=$!
  STARTED+=("$listener")
  # The GStreamer pipeline says nothing once it runs; the nodes take longer
  # than this to come up anyway.
  sleep 2
  touch "$RUN_DIR/meet/gst-ready.marker"
  # shellcheck disable=SC2046
  ip netns exec "$NS_TX" "$HOST" "$LIBRARY" level=$level $(node_calls talker mic=16000,1) await=rx-ready,60 \
    await=gst-ready,60 tx=1 wait-event=onGroupTxStarted hold=1000 tone=1000 hold=9200 tone=0 hold=600 \
    signal=tx-ending endtx wait-event=onGroupTxEnded await=rx-done,90 leave wait-event=onGroupLeft shutdown \
    > "$RUN_DIR/talker.out" 2>&1 &
  local talker=$!
  STARTED+=("$talker")

  local failed=0
  wait "$talker" || failed=1
  wait "$listener" || failed=1
  # The pipeline ends on an interrupt (-e), and its recorder at the end of
  # the pipe; the impairer prints its counts on a termination.
  if [ -n "$gst" ]; then
    kill -INT "$gst" 2>/dev/null || true
    wait "$gst" || true
    wait "$recorder" || true
  fi
  kill -TERM "$impairer" 2>/dev/null || true
  wait "$impairer" || true
  STARTED=()
  if [ "$failed" -ne 0 ]; then
    echo "impairment: $row at seed $seed did not complete; the nodes' last lines:" >&2
    tail -n 5 "$RUN_DIR/talker.out" "$RUN_DIR/listener.out" >&2
    return 1
  fi

  local onset end impair audio lost share early
  onset=$(awk -F'|' '$1 == "MIC" && $2 == "1000" { printf "%.0f\n", $3 - 20000; exit }' "$RUN_DIR/talker.out")
  end=$(awk -F'|' '$1 == "MIC" && $2 == "1000" { on = 1; next } on && $1 == "MIC" { printf "%.0f\n", $3 - 20000; exit }' \
    "$RUN_DIR/talker.out")
  impair=$(grep '^IMPAIR|' "$RUN_DIR/impairer.out")
  audio=$(field "$impair" audio)
  lost=$(field "$impair" audioLost)
  share=$(awk -v a="$audio" -v l="$lost" 'BEGIN { printf "%.1f", (a > 0 ? 100 * l / a : 0) }')
  # A reception that ended before the talker did ends before the listener's
  # wait for the marker the talker leaves just before it ends.
  early=$(awk '/^= await/ { exit } /^EVENT\|onGroupRxEnded\|/ { n++ } END { print n + 0 }' "$RUN_DIR/listener.out")
  grep '^SPEAKER|' "$RUN_DIR/listener.out" | awk -F'|' '{ print $2, $3 }' > "$RUN_DIR/engine.stamps"
  local result
  result=$("$TONE" analyse --samples "$RUN_DIR/engine.wav" --stamps "$RUN_DIR/engine.stamps" --onset "$onset" \
    --end "$end" | grep '^RESULT|')
  echo "$row|$seed|engine|$share|$early|${result#RESULT|}" >> "$RESULTS"
  if [ -n "$gst" ]; then
    result=$("$TONE" analyse --samples "$RUN_DIR/gst.raw" --stamps "$RUN_DIR/gst.stamps" --onset "$onset" \
      --end "$end" | grep '^RESULT|')
    echo "$row|$seed|GStreamer|$share|-|${result#RESULT|}" >> "$RESULTS"
  fi
}

# ---- the tables -----------------------------------------------------------------------------
# RESULTS lines: row|seed|receiver|frames lost %|early rx ends|tone %|gaps|mean gap|longest gap|onset ms|end ms
print_table() {  # TITLE FILTER(awk condition on the seed)
  echo
  echo "$1"
  echo
  echo "| row | receiver | tone in 20 ms windows | gaps: count / mean / longest | latency at onset -> end |"
  echo "|---|---|---|---|---|"
  local row title
  for row in "${ROWS[@]}"; do
    title=$(row_title "$row")
    awk -F'|' -v row="$row" -v title="$title" -v seeds="$2" '
      function span(lo, hi, unit) { return (lo == hi ? lo : lo "-" hi) unit }
      function keep(key, value) {
        if (!(key in lo) || value + 0 < lo[key] + 0) lo[key] = value
        if (!(key in hi) || value + 0 > hi[key] + 0) hi[key] = value
      }
      $1 == row && (seeds == "" || $2 == seeds) {
        r = $3; receivers[r] = 1
        keep("lost", $4); keep(r "tone", $6); keep(r "gaps", $7); keep(r "mean", $8); keep(r "long", $9)
        keep(r "on", $10); keep(r "end", $11)
      }
      END {
        label = title
        if (row ~ /loss/) label = label " (" span(lo["lost"], hi["lost"], " %") " of frames lost)"
        n = split("engine GStreamer", order, " ")
        for (i = 1; i <= n; i++) {
          r = order[i]
          if (!(r in receivers)) continue
          gaps = (hi[r "gaps"] == 0) ? "0" : span(lo[r "gaps"], hi[r "gaps"], "") " / " span(lo[r "mean"], hi[r "mean"], "") " / " span(lo[r "long"], hi[r "long"], " ms")
          printf "| %s | %s | %s | %s | %s -> %s |\n", (i == 1 ? label : "same"), r, span(lo[r "tone"], hi[r "tone"], " %"), gaps, span(lo[r "on"], hi[r "on"], ""), span(lo[r "end"], hi[r "end"], " ms")
        }
      }' "$RESULTS"
  done
}

# The bounds: in the row of 10 % loss with jitter, the tone in at least
# 100 - frames lost - 3 % of windows, no silence over 180 ms, the latency at
# the end at most 120 ms above the onset's, no reception ended before the
# talker; in the clean row, latency under 200 ms.
print_checks() {
  echo
  echo "checks (engine):"
  awk -F'|' '
    $3 != "engine" { next }
    $1 == "loss10jitter" {
      printf "  10 %% loss + jitter, seed %s: tone %s %% >= %.1f %% %s; longest gap %s ms <= 180 %s; end - onset %d ms <= 120 %s; early rx ends %s %s\n",
        $2, $6, 97 - $4, ($6 >= 97 - $4 ? "ok" : "MISSED"), $9, ($9 <= 180 ? "ok" : "MISSED"), $11 - $10,
        ($11 - $10 <= 120 ? "ok" : "MISSED"), $5, ($5 == 0 ? "ok" : "MISSED")
    }
    $1 == "clean" {
      printf "  clean, seed %s: latency %s -> %s ms < 200 %s\n", $2, $10, $11, ($10 < 200 && $11 < 200 ? "ok" : "MISSED")
    }' "$RESULTS"
}

make_namespaces
RESULTS=$WORK/results.txt
: > "$RESULTS"
echo "impairment: rows ${ROWS[*]} at seeds ${SEEDS[*]}; GStreamer: ${GST:-not installed}"
for seed in "${SEEDS[@]}"; do
  for row in "${ROWS[@]}"; do
    echo "  $(row_title "$row"), seed $seed"
    # One more try after a run that broke off (on a loaded machine a node's
    # watchdog may end it); a second failure ends the script.
    run_row "$row" "$seed" || {
      stop_started
      echo "  again: $(row_title "$row"), seed $seed"
      run_row "$row" "$seed"
    }
  done
done
for seed in "${SEEDS[@]}"; do
  print_table "seed $seed" "$seed"
done
if [ ${#SEEDS[@]} -gt 1 ]; then
  print_table "over seeds ${SEEDS[*]} (lowest-highest)" ""
fi
print_checks
