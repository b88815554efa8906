#!/bin/sh
# The host's own route table through netlink, for comparison with
# bench_route: the same 10^6 IPv4 /24 prefixes (prefix i is
# ((i * 40503 + 12345) mod 2^24) << 8) added, looked up and deleted with
# `ip -batch` in a network namespace of this script's own, on a veth pair
# inside it. The namespace is removed at the end; nothing leaves it.
#
#   bench/route_linux.sh [count]        (root; count defaults to 1000000)
#
# Lookups are `ip route get` requests: each is a netlink round trip, so
# their time is an upper bound of the host's lookup, not the lookup alone.
set -u
N=${1:-1000000}
LOOKUPS=$(( N < 100000 ? N : 100000 ))
NS="talvo-rtbench-$$"
TMP=$(mktemp -d) || exit 1

cleanup() {
	ip netns del "$NS" 2>/dev/null
	rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

if ! command -v ip >/dev/null 2>&1; then
	echo "route_linux: no ip command here; skipped"
	exit 0
fi
if ! err=$(ip netns add "$NS" 2>&1); then
	echo "route_linux: creating a network namespace is not permitted here ($err); skipped"
	exit 0
fi
ip -n "$NS" link add veth0 type veth peer name veth1 || exit 1
ip -n "$NS" link set veth1 up || exit 1
ip -n "$NS" link set veth0 up || exit 1

gen() {   # gen VERB [suffix] -> one ip-batch line per prefix
	awk -v n="$N" -v verb="$1" 'BEGIN {
		for (i = 0; i < n; i++) {
			a = (i * 40503 + 12345) % 16777216
			printf "route %s %d.%d.%d.0/24 dev veth0\n", verb, int(a / 65536), int(a / 256) % 256, a % 256
		}
	}'
}
gen add >"$TMP/add"
gen del >"$TMP/del"
awk -v n="$N" -v m="$LOOKUPS" 'BEGIN {
	j = 0
	for (i = 0; i < m; i++) {
		a = (j * 40503 + 12345) % 16777216
		printf "route get %d.%d.%d.42\n", int(a / 65536), int(a / 256) % 256, a % 256
		j = (j + 7919) % n
	}
}' >"$TMP/get"

slab_bytes() {   # bytes held by the IPv4 FIB caches (all namespaces)
	[ -r /proc/slabinfo ] || { echo 0; return; }
	awk '$1 == "ip_fib_alias" || $1 == "ip_fib_trie" || $1 == "fib6_nodes" { s += $2 * $4 } END { print s + 0 }' /proc/slabinfo
}
now() { date +%s%N; }
per() { awk -v d="$1" -v n="$2" 'BEGIN { printf "%.1f", d / n }'; }

b0=$(slab_bytes)
t0=$(now)
ip -n "$NS" -batch "$TMP/add" || { echo "route_linux: adding routes failed"; exit 1; }
t1=$(now)
b1=$(slab_bytes)
have=$(ip -n "$NS" route show dev veth0 | wc -l)
t2=$(now)
[ "$(wc -l <"$TMP/get")" -eq "$LOOKUPS" ] || { echo "route_linux: no lookups made"; exit 1; }
ip -n "$NS" -batch "$TMP/get" >/dev/null || { echo "route_linux: lookups failed"; exit 1; }
t3=$(now)
ip -n "$NS" -batch "$TMP/del" || { echo "route_linux: deleting routes failed"; exit 1; }
t4=$(now)

echo "route_linux: $N IPv4 /24 routes in a namespace, netlink through ip -batch"
echo "  routes in the table:   $have"
echo "  add:     $(per $((t1 - t0)) "$N") ns/route"
echo "  lookup:  $(per $((t3 - t2)) "$LOOKUPS") ns/lookup (route get, with its netlink round trip)"
echo "  delete:  $(per $((t4 - t3)) "$N") ns/route"
if [ "$b1" -gt 0 ]; then
	echo "  memory:  $(per $((b1 - b0)) "$N") bytes/route (FIB slab caches)"
fi
