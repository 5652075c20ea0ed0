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
# pins the benchmark to CPU (default 3) and runs REPETITIONS (default 10)
# interleaved repetitions; every ratio is taken against recvfrom measured in
# the same run the same way.
set -eu

build=${BUILD:-build-release}
cpu=${CPU:-3}
repetitions=${REPETITIONS:-10}
packets=100000  # per callgrind run

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target rtp_bench >/dev/null
bench="$build/bench/rtp_bench"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

measure_times() {
    taskset -c "$cpu" "$bench" --benchmark_filter='BM_RawRecvfrom|BM_RtpRead' \
        --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
        --benchmark_min_time=0.5 --benchmark_out="$scratch/times.json" --benchmark_out_format=json \
        >"$scratch/times.log" 2>&1 || { cat "$scratch/times.log" >&2; exit 1; }
    python3 - "$scratch/times.json" <<'EOF'
import json, re, statistics, sys

runs = json.load(open(sys.argv[1]))
per_packet = {}
for run in runs["benchmarks"]:
    if run.get("run_type") == "iteration":
        per_packet.setdefault(run["run_name"], []).append(run["per_packet"] * 1e9)
    if run.get("error_occurred"):
        sys.exit(f"{run['name']}: {run.get('error_message')}")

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

context = runs["context"]
print(f"{context['date']}, {context['host_name']}, {context['num_cpus']} CPUs, "
      f"load average {' '.join('%.1f' % load for load in context.get('load_avg', []))}, "
      f"medians of {len(next(iter(per_packet.values())))} interleaved repetitions")
print()
print("| Benchmark | Time per packet | Against recvfrom | Spread of the repetitions |")
print("|---|---|---|---|")
for name in sorted(per_packet, key=lambda name: (split(name)[1], split(name)[0])):
    times = per_packet[name]
    median = statistics.median(times)
    raw = statistics.median(per_packet[raw_of(name)])
    print(f"| `{label(name)}` | {median:.0f} ns | {100 * median / raw:.1f} % "
          f"| {min(times):.0f} to {max(times):.0f} ns |")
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
accounting = per_packet(readex, "rtpReadEx") - per_packet(readex, "rtpRead")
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
print(f"| rtpReadEx itself (reader count, the call) | {accounting - recv:.0f} |")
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
