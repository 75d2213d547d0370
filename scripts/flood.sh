#!/usr/bin/env bash
# A node under a flood, measured from outside through the C API with the
# push-to-talk host (tests/support/hosts/ptt_host.cpp) on "lo".
#
# Default: two hosts join one plain audio group; this script floods the
# listener with G.711 datagrams of 8 streams (1,000-byte payloads) and prints
#   - the listener's resident memory before and after 100,000 datagrams at
#     about 20,000 a second, and the time a statistics report asked right
#     after took,
#   - the time of each report asked every 5 s during a 30 s flood at that rate,
#   - how long after the talker began the listener heard it, once the flood
#     was over and the node quiet.
#
# "random": for each group kind in turn (plain audio, audio with a password,
# audio with an application RTP handler, presence, raw) one host joins a
# group of that kind and this script sends it 20,000 random RTP-shaped
# datagrams (payload types of the built-in map, the blob and handled types,
# 8 SSRCs, random markers, numbers, extensions and payloads of 1 to 1,000
# bytes) at that rate, then prints per kind how long after the last datagram
# a statistics report was answered, how many datagrams the group handled and
# shed, and the node's CPU time per handled datagram (with the whole drain
# of 20,000 at that cost: what the engine queue spends on them), and the
# count of its warning and error lines (FLOOD_LINES=1: the most frequent).
#
# Loopback only. Needs a build tree with halvex-ptt-host and libhalvex.so.
#
#   scripts/flood.sh [BUILD DIR, default build/asan] [RATE per s, default 20000]
#   scripts/flood.sh random [BUILD DIR] [RATE] [KINDS, default audio,encrypted,handled,presence,raw]
set -euo pipefail
cd "$(dirname "$0")/.."
MODE=calls
if [ "${1:-}" = random ]; then
  MODE=random
  shift
fi
BUILD=${1:-build/asan}
RATE=${2:-20000}
HOST=$BUILD/tests/support/hosts/halvex-ptt-host
[ -x "$HOST" ] || HOST=$(find "$BUILD" -name halvex-ptt-host -type f -perm -u+x | head -1)
LIB=$(find "$BUILD" -name 'libhalvex.so' | head -1)
[ -n "$HOST" ] && [ -n "$LIB" ] || { echo "flood: no halvex-ptt-host or libhalvex.so under $BUILD"; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
for node in a b; do
  mkdir -p "$WORK/$node/data"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=flood-$node" \
    -keyout "$WORK/$node/key.pem" -out "$WORK/$node/cert.pem" >/dev/null 2>&1
  chmod 600 "$WORK/$node/key.pem"
done
if [ "$MODE" = random ]; then
  exec python3 - "$HOST" "$LIB" "$WORK" "$RATE" "${3:-audio,encrypted,handled,presence,raw}" <<'PY'
import json, os, random, socket, subprocess, sys, threading, time

host, lib, work, rate, kinds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5].split(",")
COUNT = 20000
BLOB_PT, HANDLED_PT = 66, 100
BUILT_IN_PTS = [0, 8, 3, 18, 99, 122, 118, 97, 88, 87, 85, 84, 83, 82, 81, 80]
KIND = {"audio": (1, {}), "encrypted": (1, {"cryptoPassword": "F100D5EEDF100D5EEDF100D5EEDF100D"}), "handled": (1, {}),
        "presence": (2, {}), "raw": (3, {})}
rng = random.Random(68)

def free_port():
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port

def datagram(pts):
    ext = rng.random() < 0.25
    first = 0x90 if ext else 0x80
    header = bytes([first, (0x80 if rng.random() < 0.1 else 0) | rng.choice(pts)])
    header += rng.getrandbits(16).to_bytes(2, "big") + rng.getrandbits(32).to_bytes(4, "big")
    header += (0x0F100D00 + rng.randrange(8)).to_bytes(4, "big")
    if ext:
        words = rng.choice([3, 9, rng.randrange(16)])
        header += rng.choice([0x0778, 0x0779, rng.getrandbits(16)]).to_bytes(2, "big") + words.to_bytes(2, "big")
        header += rng.randbytes(4 * words)
    return header + rng.randbytes(rng.randrange(1, 1001))

def run_kind(kind):
    gtype, extra = KIND[kind]
    d = os.path.join(work, "a")
    meet = os.path.join(work, "meet-" + kind)
    os.mkdir(meet)
    address = "239.7.%d.%d" % (rng.randint(1, 250), rng.randint(1, 250))
    port = free_port()
    group = {"type": gtype, "id": "{f100d000-0000-4000-8000-00000000f168}", "name": "flood " + kind,
             "alias": "bravo", "rx": {"address": address, "port": port}, "tx": {"address": address, "port": port}}
    if gtype == 1:
        group["txAudio"] = {"encoder": 21}
    group.update(extra)
    policy = {"dataDirectory": d + "/data", "networking": {"defaultNic": "lo"},
              "security": {"certificate": {"certificate": "@file://" + d + "/cert.pem", "key": "@file://" + d + "/key.pem"}}}
    report = ["stats", "wait-event=onGroupStatsReport,120"]
    calls = ["meet=" + meet, "policy=" + json.dumps(policy), "callbacks", "init", "start", "mic=16000,1",
             "speaker=16000,1", "group=" + json.dumps(group), "create", "join", "wait-event=onGroupJoined",
             "wait-event=onGroupConnected"] + (["rtp-handler=%d" % HANDLED_PT] if kind == "handled" else []) + \
            report + ["cpu", "signal=base", "await=flooded,300"] + report + ["hold=1000"] + report + \
            ["health", "wait-event=onGroupHealthReport,60", "cpu", "leave", "wait-event=onGroupLeft", "shutdown"]
    lines = []
    p = subprocess.Popen([host, lib] + calls, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
    reader = threading.Thread(target=lambda: [lines.append((time.time(), l.rstrip("\n"))) for l in p.stdout])
    reader.start()
    end = time.time() + 120
    while not os.path.exists(os.path.join(meet, "base.marker")) and time.time() < end and p.poll() is None:
        time.sleep(0.02)
    pts = BUILT_IN_PTS + [BLOB_PT] + ([HANDLED_PT] if kind == "handled" else [])
    made = [datagram(pts) for _ in range(COUNT)]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    start = time.time()
    for i, bytes_ in enumerate(made):
        sock.sendto(bytes_, (address, port))
        if i % 200 == 199:
            ahead = start + (i + 1) / rate - time.time()
            if ahead > 0:
                time.sleep(ahead)
    last = time.time()
    open(os.path.join(meet, "flooded.marker"), "w").write("flood\n")
    try:
        p.wait(timeout=300)
    except subprocess.TimeoutExpired:
        p.kill()
    reader.join(timeout=10)
    stats = [(at, json.loads(l.split("|")[3])["groupStats"]["rxTraffic"]["packets"])
             for at, l in lines if l.startswith("EVENT|onGroupStatsReport|")]
    health = [json.loads(l.split("|")[3])["groupHealthReport"] for _, l in lines
              if l.startswith("EVENT|onGroupHealthReport|")]
    cpu = [int(l.split("|")[1]) for _, l in lines if l.startswith("CPU|")]
    if len(stats) < 3 or len(cpu) < 2 or not health:
        print("%-9s  no answer after the flood (exit %s)" % (kind, p.returncode))
        for _, l in lines[-12:]:
            print("    " + l[:300])
        return
    handled = stats[2][1] - stats[0][1]
    shed = health[-1]["inboundRtpPacketAllocationFailures"]
    per = (cpu[1] - cpu[0]) / handled if handled else float("nan")
    warnings = {}
    for _, l in lines:
        if "] W/" in l or "] E/" in l:
            text = l.split(": ", 1)[-1].split("\x1b")[0]
            text = " ".join(w for w in text.split() if not w.startswith("{0x") and not w.startswith("IRP:"))
            warnings[text[:60]] = warnings.get(text[:60], 0) + 1
    print("%-9s  report answered %.3f s after the last datagram; handled %d, shed %d; node CPU %.1f us per "
          "handled datagram (%.1f s for all 20,000); %d warning and error lines; exit %s"
          % (kind, stats[1][0] - last, handled, shed, per, per * COUNT / 1e6, sum(warnings.values()), p.returncode))
    if os.environ.get("FLOOD_LINES"):
        for text, n in sorted(warnings.items(), key=lambda item: -item[1])[:8]:
            print("    %6d  %s" % (n, text))

print("20,000 random RTP-shaped datagrams at %d a second, per group kind:" % rate)
for kind in kinds:
    run_kind(kind)
PY
fi
exec python3 - "$HOST" "$LIB" "$WORK" "$RATE" <<'PY'
import json, os, random, socket, subprocess, sys, threading, time

host, lib, work, rate = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
address = "239.7.%d.%d" % (random.randint(1, 250), random.randint(1, 250))
probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
probe.bind(("127.0.0.1", 0))
port = probe.getsockname()[1]
probe.close()
meet = os.path.join(work, "meet")
os.mkdir(meet)

def policy(node):
    d = os.path.join(work, node)
    return json.dumps({"dataDirectory": d + "/data", "networking": {"defaultNic": "lo"},
                       "security": {"certificate": {"certificate": "@file://" + d + "/cert.pem",
                                                    "key": "@file://" + d + "/key.pem"}}})

def group(alias):
    return json.dumps({"type": 1, "id": "{f100d000-0000-4000-8000-00000000f100}", "name": "flood", "alias": alias,
                       "rx": {"address": address, "port": port}, "tx": {"address": address, "port": port},
                       "txAudio": {"encoder": 21}})

def calls(node, alias, scenario):
    return ["meet=" + meet, "policy=" + policy(node), "callbacks", "init", "start", "mic=16000,1",
            "speaker=16000,1", "group=" + group(alias), "create", "join", "wait-event=onGroupJoined",
            "wait-event=onGroupConnected"] + scenario + ["leave", "wait-event=onGroupLeft", "shutdown"]

def signal(name):
    open(os.path.join(meet, name + ".marker"), "w").write("flood\n")

def wait_marker(name, seconds=300):
    end = time.time() + seconds
    while time.time() < end:
        if os.path.exists(os.path.join(meet, name + ".marker")):
            return True
        if os.path.exists(os.path.join(meet, "abort.marker")):
            return False
        time.sleep(0.02)
    return False

report = ["stats", "wait-event=onGroupStatsReport,120"]
b_calls = calls("b", "bravo", ["signal=b-joined"] + report + ["signal=b-base", "await=p1-done,300"] + report +
                ["signal=b-p1", "await=p2-start,60"] + (report + ["hold=5000"]) * 6 +
                ["await=p2-done,300"] + report + ["wait-quiet=120", "listen", "signal=b-quiet", "await=a-ended,120",
                 "measure=1000", "signal=b-done"])
a_calls = calls("a", "alpha", ["signal=a-joined", "await=b-quiet,600", "tone=1000", "tx=3",
                               "wait-event=onGroupTxStarted", "hold=2000", "endtx", "wait-event=onGroupTxEnded",
                               "signal=a-ended", "await=b-done,120"])

lines = {"a": [], "b": []}
procs = {}
def run(node, args):
    p = subprocess.Popen([host, lib] + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
    procs[node] = p
    for line in p.stdout:
        lines[node].append((time.time(), line.rstrip("\n")))
threads = [threading.Thread(target=run, args=("a", a_calls)), threading.Thread(target=run, args=("b", b_calls))]
for t in threads:
    t.start()

def rss_mb():
    try:
        for line in open("/proc/%d/status" % procs["b"].pid):
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return float("nan")

peak = [0.0]
sampling = [True]
def sample():
    while sampling[0]:
        peak[0] = max(peak[0], rss_mb())
        time.sleep(0.1)

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
payload = b"\x55" * 1000
def flood(count):
    start = time.time()
    for i in range(count):
        ssrc = 0x0F100D00 + i % 8
        seq = (i // 8) & 0xFFFF
        ts = ((i // 8) * 160) & 0xFFFFFFFF
        header = bytes([0x80, 0x00, seq >> 8, seq & 0xFF]) + ts.to_bytes(4, "big") + ssrc.to_bytes(4, "big")
        sock.sendto(header + payload, (address, port))
        if i % 200 == 199:
            ahead = start + (i + 1) / rate - time.time()
            if ahead > 0:
                time.sleep(ahead)

quiet = None
ok = wait_marker("a-joined") and wait_marker("b-base")
if not ok:
    print("flood: the nodes did not come up")
else:
    time.sleep(1.0)
    before = rss_mb()
    threading.Thread(target=sample, daemon=True).start()
    flood(100000)
    signal("p1-done")
    wait_marker("b-p1")
    after = rss_mb()
    signal("p2-start")
    flood(rate * 30)
    signal("p2-done")
    wait_marker("b-quiet", 600)
    quiet = time.time()
    wait_marker("b-done", 600)
    sampling[0] = False
for node, p in procs.items():
    try:
        p.wait(timeout=120)
    except subprocess.TimeoutExpired:
        p.kill()
for t in threads:
    t.join(timeout=10)

# Each ask has its one report, in order; a report can print before its
# call's own line, which then counts as no wait at all.
def replies(node):
    asks = [at for at, line in lines[node] if line.startswith("= stats")]
    answers = [at for at, line in lines[node] if line.startswith("EVENT|onGroupStatsReport|")]
    return [max(0.0, answer - ask) for ask, answer in zip(asks, answers)]

if ok:
    r = replies("b")
    print("resident memory: %.1f MB before, %.1f MB after 100,000 datagrams (growth %.1f MB), peak %.1f MB"
          % (before, after, after - before, peak[0]))
    if len(r) >= 9:
        print("report before the flood: %.3f s" % r[0])
        print("report right after 100,000 datagrams: %.3f s" % r[1])
        print("reports every 5 s during a 30 s flood: " + ", ".join("%.3f" % x for x in r[2:8]) + " s")
        print("report after the 30 s flood: %.3f s" % r[8])
    else:
        print("reports answered: %d of 9: %s" % (len(r), r))
    tx = next((at for at, l in lines["a"] if l.startswith("EVENT|onGroupTxStarted|")), None)
    rx = next((at for at, l in lines["b"] if quiet and at > quiet and l.startswith("EVENT|onGroupRxStarted|")), None)
    tone = next((l for _, l in lines["b"] if l.startswith("TONE|1000|")), "none")
    if tx and rx:
        print("talker heard %.3f s after it began (tone %s)" % (rx - tx, tone))
    else:
        print("talker not heard (tone %s)" % tone)
    dropped = sum(1 for _, l in lines["b"] if "receive work full" in l)
    print("shed lines on the listener: %d" % dropped)
for node, p in procs.items():
    print("node %s exit %s" % (node, p.returncode))
PY
