#!/bin/sh
# The host's side of the routing-socket benchmark: N route adds through
# `ip -batch` with `ip monitor route` listening, in a network namespace of
# its own that is removed again. Prints one line:
#   routes N seconds S seen M batch_bytes B monitor_bytes K
# Exit 77 when namespaces cannot be made here (the benchmark is skipped).
n=${1:-10000}
. "$(dirname "$0")/host_netns.sh" rtsbench
# The namespace's loopback is the link: no device module is needed.
ip -n "$ns" link set lo up || exit 1
ip -n "$ns" addr add 192.0.2.1/24 dev lo || exit 1

# 10.x.y.0/24 for route i (11.x.y.0/24 past 65536, and on), all through one
# gateway.
awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++)
	printf "route add %d.%d.%d.0/24 via 192.0.2.2 dev lo\n", 10 + int(i / 65536), int(i / 256) % 256, i % 256 }' > "$tmp/batch"

ip -n "$ns" monitor route > "$tmp/mon" &
mon=$!
sleep 0.2
start=$(date +%s%N)
ip -n "$ns" -batch "$tmp/batch" || exit 1
end=$(date +%s%N)
# Let the monitor catch up with the last adds.
for i in 1 2 3 4 5 6 7 8 9 10; do
	[ "$(grep -cE '^[12][0-9]\.' "$tmp/mon")" -ge "$n" ] && break
	sleep 0.1
done
seen=$(grep -cE '^[12][0-9]\.' "$tmp/mon")
echo "routes $n seconds $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", (b - a) / 1e9 }') seen $seen" \
	"batch_bytes $(wc -c < "$tmp/batch") monitor_bytes $(wc -c < "$tmp/mon")"
