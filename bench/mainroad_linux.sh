#!/bin/sh
# The host's side of the main-road benchmark: N route adds through
# `ip -batch` with `ip monitor route` listening, in a network namespace of
# this script's own (removed at the end), timed until the monitor has seen
# the last route; and the growth of the host's FIB slab caches. One line:
#   routes N seconds S seen M slab_bytes B
# Exit 77 when namespaces cannot be made here (the benchmark is skipped).
n=${1:-2000}
ns=talvo-mainroad-$$
tmp=$(mktemp -d /tmp/mainroad-XXXXXX) || exit 1
mon=
cleanup() {
	[ -n "$mon" ] && kill "$mon" 2>/dev/null && wait "$mon" 2>/dev/null
	ip netns del "$ns" 2>/dev/null
	rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

if ! ip netns add "$ns" 2>/dev/null; then
	echo "skip: network namespaces are not permitted here"
	exit 77
fi
ip -n "$ns" link set lo up || exit 1
ip -n "$ns" addr add 192.0.2.1/24 dev lo || exit 1

# The same prefixes as the kernel's side: 10.x.y.0/24 for route i.
awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++)
	printf "route add 10.%d.%d.0/24 via 192.0.2.2 dev lo\n", int(i / 256) % 256, i % 256 }' > "$tmp/batch"
last=$(awk -v n="$n" 'BEGIN { i = n - 1; printf "10.%d.%d.0/24", int(i / 256) % 256, i % 256 }')

slab_bytes() {   # bytes held by the IPv4 FIB caches (all namespaces)
	[ -r /proc/slabinfo ] || { echo 0; return; }
	awk '$1 == "ip_fib_alias" || $1 == "ip_fib_trie" { s += $2 * $4 } END { print s + 0 }' /proc/slabinfo
}

ip -n "$ns" monitor route > "$tmp/mon" &
mon=$!
sleep 0.2
b0=$(slab_bytes)
start=$(date +%s%N)
ip -n "$ns" -batch "$tmp/batch" || exit 1
i=0
until grep -q "^$last " "$tmp/mon" || [ $i -ge 2000 ]; do i=$((i + 1)); sleep 0.005; done
end=$(date +%s%N)
b1=$(slab_bytes)
echo "routes $n seconds $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", (b - a) / 1e9 }')" \
	"seen $(grep -c '^10\.' "$tmp/mon") slab_bytes $((b1 - b0))"
