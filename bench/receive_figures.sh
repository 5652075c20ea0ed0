#!/bin/sh
# The receive paths' figures of bench/README.md, each from one command line
# run at the top of the source tree:
#
#   bench/receive_figures.sh times         rtpRead and rtpReadEx against recvfrom,
#                                          in batches and in the mixed run
#   bench/receive_figures.sh instructions  callgrind's instructions per packet and
#                                          where those of rtpReadEx go
#
# Both build the Release tree first (BUILD, default build-release). "times"
# pins the benchmark to CPU (default 3) and runs REPETITIONS (default 20)
# rounds; every ratio is taken against recvfrom measured in the same round
# the same way.
set -eu

build=${BUILD:-build-release}
cpu=${CPU:-3}
repetitions=${REPETITIONS:-20}
packets=100000  # per callgrind run

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target rtp_bench >/dev/null
bench="$build/bench/rtp_bench"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Each round is one run of the binary with every receive benchmark once, in
# a random order, so that a ratio is taken between runs a few seconds apart;
# the table gives the median over the rounds.
measure_times() {
    round=1
    while [ "$round" -le "$repetitions" ]; do
        taskset -c "$cpu" "$bench" --benchmark_filter='BM_RawRecvfrom|BM_RtpRead' \
            --benchmark_enable_random_interleaving=true \
            --benchmark_min_time=0.25 --benchmark_out="$scratch/round$(printf %03d "$round").json" --benchmark_out_format=json \
            >"$scratch/round.log" 2>&1 || { cat "$scratch/round.log" >&2; exit 1; }
        round=$((round + 1))
    done
    python3 - "$scratch"/round*.json <<'EOF'
import json, re, statistics, sys

PATHS = ("BM_RawRecvfrom", "BM_RtpRead", "BM_RtpReadEx")

def split(name):
    # BM_RtpReadExMixed/2048/iterations:150/manual_time: the path and the way it is measured
    for index, path in reversed(list(enumerate(PATHS))):
        if name.startswith(path):
            return index, name[len(path):]

def raw_of(name):
    return PATHS[0] + split(name)[1]

def label(name):
    return re.sub(r"/iterations:\d+|/manual_time", "", name)

rounds = []
for file in sys.argv[1:]:
    run = json.load(open(file))
    per_packet = {}
    for benchmark in run["benchmarks"]:
        if benchmark.get("error_occurred"):
            sys.exit(f"{benchmark['name']}: {benchmark.get('error_message')}")
        per_packet[benchmark["run_name"]] = benchmark["per_packet"] * 1e9
    rounds.append(per_packet)

first, last = json.load(open(sys.argv[1]))["context"], json.load(open(sys.argv[-1]))["context"]
print(f"{first['date']} to {last['date']}, {first['host_name']}, {first['num_cpus']} CPUs, load average "
      f"{first['load_avg'][0]:.1f} at the start and {last['load_avg'][0]:.1f} at the end, {len(rounds)} rounds")
print()
print("| Benchmark | Time per packet | Against recvfrom | Range over the rounds |")
print("|---|---|---|---|")
for name in sorted(rounds[0], key=lambda name: (split(name)[1], split(name)[0])):
    ratios = [100 * per_packet[name] / per_packet[raw_of(name)] for per_packet in rounds]
    median = statistics.median(per_packet[name] for per_packet in rounds)
    print(f"| `{label(name)}` | {median:.0f} ns | {statistics.median(ratios):.1f} % "
          f"| {min(ratios):.1f} to {max(ratios):.1f} % |")
EOF
}

count_instructions() {
    for mode in recvfrom:recvfrom read:rtpRead readex:rtpReadEx; do
        valgrind --tool=callgrind --callgrind-out-file="$scratch/${mode%%:*}.out" --toggle-collect="${mode##*:}" \
            "$bench" --driver "${mode%%:*}" "$packets" 2>/dev/null
        callgrind_annotate --inclusive=yes "$scratch/${mode%%:*}.out" >"$scratch/${mode%%:*}.inclusive"
    done
    python3 - "$scratch" "$packets" <<'EOF'
import re, sys

scratch, packets = sys.argv[1], int(sys.argv[2])

def inclusive(mode):
    counts = {}
    for line in open(f"{scratch}/{mode}.inclusive"):
        match = re.match(r"\s*([\d,]+) \([^)]*\)\s+\S*?:([^ (\[]+)", line)
        if match:
            name = match.group(2).split("@")[0]
            counts[name] = counts.get(name, 0) + int(match.group(1).replace(",", ""))
    return counts

def per_packet(counts, name):
    return counts.get(name, 0) / packets

raw, read, readex = inclusive("recvfrom"), inclusive("read"), inclusive("readex")
print("| Path | Instructions per packet | Against recvfrom |")
print("|---|---|---|")
for label, counts, name in (("recvfrom", raw, "recvfrom"), ("rtpRead", read, "rtpRead"),
                            ("rtpReadEx", readex, "rtpReadEx")):
    value = per_packet(counts, name)
    print(f"| `{label}` | {value:.0f} | {value / per_packet(raw, 'recvfrom'):.1f} × |")
print()
accounting = per_packet(readex, "rtpReadEx") - per_packet(read, "rtpRead")
lock = per_packet(readex, "QelLockGet") + per_packet(readex, "QelLockRelease")
search = per_packet(readex, "findParticipant")
statistics = per_packet(readex, "updateSequence")
recv = per_packet(readex, "rtcpRTPPacketRecv")
print(f"What rtpReadEx adds to rtpRead: {accounting:.0f} instructions per packet")
print()
print("| Part | Instructions per packet |")
print("|---|---|")
print(f"| the session's mutex (QelLockGet, QelLockRelease) | {lock:.0f} |")
print(f"| the participant search (findParticipant) | {search:.0f} |")
print(f"| the sequence and jitter statistics (updateSequence) | {statistics:.0f} |")
print(f"| the rest of rtcpRTPPacketRecv | {recv - lock - search - statistics:.0f} |")
print(f"| rtpReadEx itself (the version test, the call) | {accounting - recv:.0f} |")
EOF
}

case "${1:-}" in
times) measure_times ;;
instructions) count_instructions ;;
*)
    echo "usage: $0 times|instructions" >&2
    exit 2
    ;;
esac
