#!/bin/sh
# The host's side of the port resynchronisation benchmark: in a network
# namespace of its own, P ports (veth pairs) and U filtered units on them
# (macvlan devices, each up with an IPv6 address and so its solicited-node
# group), then the time a new listener takes to read all of it back:
# the links and the IPv6 addresses (netlink dumps, as `ip` reads them) and
# the multicast groups (the kernel's own lists: `ip maddress` looks each
# line's device up again and takes seconds). The dump runs R times, the
# quickest counts. Prints one line:
#   ports P units U seconds S links L groups G
# Exit 77 when namespaces cannot be made here (the benchmark is skipped).
p=${1:-48}
u=${2:-4000}
r=${3:-3}
. "$(dirname "$0")/host_netns.sh" portsync
awk -v p="$p" -v u="$u" 'BEGIN {
	for (i = 0; i < p; i++) {
		printf "link add p%d type veth peer name q%d\n", i, i
		printf "link set p%d up\nlink set q%d up\n", i, i
	}
	for (i = 0; i < u; i++) {
		printf "link add link p%d name u%d type macvlan mode bridge\n", i % p, i
		printf "link set u%d up\n", i
		printf "address add 2001:db8:%x::%x/64 dev u%d nodad\n", i, i + 1, i
	}
}' > "$tmp/batch"
ip -n "$ns" -batch "$tmp/batch" > "$tmp/setup" 2>&1 || { tail -3 "$tmp/setup"; exit 1; }

best=
for k in $(seq "$r"); do
	start=$(date +%s%N)
	ip -n "$ns" -d link show > "$tmp/links" || exit 1
	ip -n "$ns" -6 address show > "$tmp/addrs" || exit 1
	ip netns exec "$ns" cat /proc/net/igmp6 /proc/net/dev_mcast > "$tmp/groups" || exit 1
	end=$(date +%s%N)
	t=$((end - start))
	[ -z "$best" ] || [ "$t" -lt "$best" ] && best=$t
done
echo "ports $p units $u seconds $(awk -v t="$best" 'BEGIN { printf "%.6f", t / 1e9 }')" \
	"links $(grep -c '^[0-9]' "$tmp/links") groups $(grep -c 'ff0200000000000000000001ff' "$tmp/groups")"
