#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs the demo:
# the single-node tour of halvex-demo, then a push-to-talk call between two
# nodes (two processes on the loopback interface), with their events, and the
# audio the listener received written to a WAVE file whose level and tone are
# reported.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR=${HALVEX_DEMO_BUILD_DIR:-build/release}
# The call's node program lives with the test support: the tests are
# configured, but only the demo's programs are built.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVEX_BUILD_TESTS=ON -DHALVEX_BUILD_BENCH=OFF \
  >/dev/null
cmake --build "$BUILD_DIR" -j "${HALVEX_DEMO_JOBS:-$(nproc)}" --target halvex-demo halvex halvex-ptt-host

"$BUILD_DIR/examples/halvex-demo" "$@"

# ---- the call -------------------------------------------------------------------
echo
echo "push-to-talk call: node A talks for 3 s with a 1000 Hz tone, node B listens"
CALL_DIR=$(mktemp -d /tmp/halvex-call-XXXXXX)
trap 'rm -rf "$CALL_DIR"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=halvex-demo-call \
  -keyout "$CALL_DIR/key.pem" -out "$CALL_DIR/certificate.pem" 2>/dev/null
chmod 600 "$CALL_DIR/key.pem"
ADDRESS="239.94.$(( $$ % 250 + 1 )).$(( $$ / 250 % 250 + 1 ))"
PORT=$(shuf -i 20000-60000 -n 1)
PASSWORD=$(openssl rand -hex 16)
for node in a b; do
  mkdir -p "$CALL_DIR/$node-data"
  cat > "$CALL_DIR/$node-policy.json" <<JSON
{"dataDirectory":"$CALL_DIR/$node-data","networking":{"defaultNic":"lo"},
 "security":{"certificate":{"certificate":"@file://$CALL_DIR/certificate.pem","key":"@file://$CALL_DIR/key.pem"}}}
JSON
  cat > "$CALL_DIR/$node-group.json" <<JSON
{"type":1,"id":"{6d656f2d-6361-6c6c-0000-000000000001}","name":"demo call","alias":"node-$node",
 "rx":{"address":"$ADDRESS","port":$PORT},"tx":{"address":"$ADDRESS","port":$PORT},"txAudio":{"encoder":21},"cryptoPassword":"$PASSWORD"}
JSON
done
WAVE="$BUILD_DIR/demo-call.wav"
HOST="$BUILD_DIR/tests/support/hosts/halvex-ptt-host"
LIBRARY="$BUILD_DIR/libhalvex.so"
common() {
  echo "meet=$CALL_DIR" level=2 "policy-file=$CALL_DIR/$1-policy.json" callbacks init start mic=16000,1 \
    speaker=16000,1 "group-file=$CALL_DIR/$1-group.json" create join wait-event=onGroupJoined wait-event=onGroupConnected
}
# shellcheck disable=SC2046
"$HOST" "$LIBRARY" $(common a) signal=a-joined await=b-joined tone=1000 tx=3 wait-event=onGroupTxStarted hold=3000 \
  endtx wait-event=onGroupTxEnded signal=a-done await=b-done leave shutdown > "$CALL_DIR/a.out" 2>&1 &
A_PID=$!
# shellcheck disable=SC2046
"$HOST" "$LIBRARY" $(common b) signal=b-joined await=a-joined wait-event=onGroupRxStarted \
  wait-event=onGroupRxEnded await=a-done measure=1000,500,2000 "wav=$WAVE" signal=b-done leave shutdown \
  > "$CALL_DIR/b.out" 2>&1 &
B_PID=$!
A_RC=0; B_RC=0
wait "$A_PID" || A_RC=$?
wait "$B_PID" || B_RC=$?
for node in a b; do
  label=$(echo "$node" | tr a-z A-Z)
  grep -E "^EVENT\|(onGroup(Created|Joined|TxStarted|TxEnded|TxFailed|RxStarted|RxEnded|RxSpeakersChanged|Left|Deleted))\|" \
    "$CALL_DIR/$node.out" | cut -d'|' -f2,4 | sed "s/^/  $label: /; s/|\$//; s/|/  /" || true
done
echo "  what B heard (tone level in dBFS of full scale, over the windows with sound):"
grep -E "^TONE\|" "$CALL_DIR/b.out" | awk -F'|' '{ printf "    %5s Hz: %6s dBFS (%s of %s windows with sound)\n", $2, $3, $4, $5 }'
grep -E "^WAVE\|" "$CALL_DIR/b.out" | awk -F'|' '{ printf "  wrote %s: %s samples, %s dBFS RMS, dominant tone %s Hz\n", $2, $3, $4, $5 }'
if [ "$A_RC" -ne 0 ] || [ "$B_RC" -ne 0 ]; then
  echo "the call did not complete (node A exit $A_RC, node B exit $B_RC); the nodes' output:"
  sed 's/^/  A| /' "$CALL_DIR/a.out" | tail -20
  sed 's/^/  B| /' "$CALL_DIR/b.out" | tail -20
  exit 1
fi
