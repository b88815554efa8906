#!/bin/sh
# The kernel's own work a route on the main road, without the host's waits:
# bench_mainroad's 10^5-route adds (three runs) under `perf record` on the
# processor-time clock, one sample every PERIOD ns of a thread's time, and
# each of the kernel process's samples put in one part by the frames of its
# call chain: the daemon's writes (`sys_write`), the engines' proxies
# (`peer_proxy`, without their close at the end of each run), the bridge's
# ring watch (waiting for a request) and the rest. A part's samples times
# the period over the routes is its processor time a route; the writes and
# the proxies are the route's own work. The benchmark's own quickest time
# and processor time a route are printed above it.
#
#   bench/mainroad_work.sh BUILD_DIR [KERNEL] [ROUTES]
#
# KERNEL: another kernel binary in BUILD_DIR (as MAINROAD_KERNEL takes it).
# PERIOD: the sampling period in ns (200 us; shorter ones add the sampling's
# own cost to the kernel's threads and read high).
set -eu
command -v perf >/dev/null || { echo "mainroad_work: perf not found" >&2; exit 1; }
build=${1:?usage: mainroad_work.sh BUILD_DIR [KERNEL] [ROUTES]}
kernel=${2:-}
routes=${3:-100000}
period=${PERIOD:-200000}
out=$(mktemp -d /tmp/mainroad_work.XXXXXX)
# MAINROAD_WORK_KEEP=1 leaves the recording (and says where).
[ -n "${MAINROAD_WORK_KEEP:-}" ] && echo "recording in $out" || trap 'rm -rf "$out"' EXIT
comm=kernel
if [ -n "$kernel" ]; then
	case $kernel in */*) ;; *) kernel=$(cd "$build" && pwd)/$kernel ;; esac
	comm=$(basename "$kernel" | cut -c1-15)
fi
load=$(cut -d' ' -f1 /proc/loadavg)
MAINROAD_KERNEL=$kernel perf record -q -e task-clock -c "$period" -g -o "$out/perf.data" -- \
	"$build/bench_mainroad" --benchmark_filter="mainroad/route_add/4_engines/$routes/" >"$out/bench.out" 2>&1 ||
	{ cat "$out/bench.out"; exit 1; }
if grep -q "ERROR OCCURRED" "$out/bench.out"; then
	grep "ERROR OCCURRED" "$out/bench.out"
	exit 1
fi
# The benchmark's own figures: its quickest run's time, the kernel's
# processor time a route.
awk -v r="$routes" '$1 ~ "^mainroad/route_add/4_engines/" r "/.*_min$" {
	for (i = 1; i <= NF; i++) if ($i ~ /^kernel_cpu_us_per_route=/) cpu = substr($i, 25)
	printf "  quickest of the runs %.3f s, its kernel processor time %s us a route\n", $2 / 1e9, cpu
}' "$out/bench.out"
grep "kernel processor time" "$out/bench.out" | sed 's/^ */  middle run: /'
runs=$(grep -c "^mainroad/route_add/4_engines/$routes/iterations:1/repeats:3 " "$out/bench.out" || true)
[ "$runs" -gt 0 ] || runs=3
perf script -i "$out/perf.data" -F comm,ip,sym 2>/dev/null | awk -v comm="$comm" -v period="$period" \
    -v n=$((runs * routes)) -v load="$load" '
function flush() {
	if (in_kernel) {
		part = "other"
		if (w) part = "write"; else if (p && !c) part = "proxies"; else if (r) part = "watch"
		count[part]++
		total++
	}
	in_kernel = 0; w = p = r = c = 0
}
/^[^\t]/ && !/^$/ { flush(); in_kernel = ($1 == comm); next }
/^$/ { flush(); next }
in_kernel {
	s = $2
	if (s == "sys_write") w = 1
	else if (s == "peer_proxy") p = 1
	else if (s == "pfe_peer_close") c = 1
	else if (s == "ring_watch" || s == "hostif_bridge_ring_wait") r = 1
}
END {
	flush()
	us = period / 1000.0 / n
	printf "load %s, %d routes, kernel %s: processor time a route (us)\n", load, n, comm
	printf "  own work (writes + proxies) %.2f: writes %.2f, proxies %.2f; ring watch %.2f, the rest %.2f; all %.2f\n",
	    (count["write"] + count["proxies"]) * us, count["write"] * us, count["proxies"] * us, count["watch"] * us,
	    count["other"] * us, total * us
}'
