#!/bin/sh
# The main road on one screen: a kernel, four simulated forwarding engines
# on its internal Ethernet, interfaces and routes added with the
# routing-socket tool, and what each engine received and acknowledged.
# Ctrl-C stops every process this script started (by pid) and removes its
# temporary directory.
#
#   tools/demo.sh [BUILD_DIR]       (default: build)
#
set -u
B=${1:-build}
KERNEL=$B/kernel
FESIM=$B/tools/fesim
RTSOCK=$B/tools/rtsock
SYSCTL=$B/tools/sysctl
for p in "$KERNEL" "$FESIM" "$RTSOCK" "$SYSCTL"; do
	[ -x "$p" ] || { echo "demo: $p is not built (run make)"; exit 1; }
done
D=$(mktemp -d /tmp/talvo-demo.XXXXXX) || exit 1
KPID= FPID= MPID=

cleanup() {
	trap - EXIT INT TERM
	for p in $MPID $FPID $KPID; do
		kill "$p" 2>/dev/null
	done
	for p in $MPID $FPID $KPID; do
		wait "$p" 2>/dev/null
	done
	rm -rf "$D"
	echo "demo: stopped; $D removed"
}
trap cleanup EXIT
trap 'exit 0' INT TERM HUP PIPE

say() { printf '\n== %s\n' "$*"; }
tool() { echo "\$ rtsock $*"; "$RTSOCK" --socket "$D/sys" "$@"; }

say "kernel: $KERNEL, bme0 on a wire to the engines"
"$KERNEL" --ether "bme0=wire:$D/k,peer=$D/f" --syscall-socket "$D/sys" >"$D/kernel.log" 2>&1 &
KPID=$!
i=0
until [ -S "$D/sys" ]; do
	i=$((i + 1))
	[ $i -gt 100 ] && { echo "demo: the kernel did not start:"; cat "$D/kernel.log"; exit 1; }
	sleep 0.1
done
# The kernel's TNP address, as a daemon gives it.
"$RTSOCK" --socket "$D/sys" family add bme0 0 tnp || exit 1
"$RTSOCK" --socket "$D/sys" address add bme0 0 tnp 4/32 || exit 1
echo "TNP address: $("$SYSCTL" --socket "$D/sys" net.tnp.tnp_local_addr)"

say "four engines (fesim --engines 4) on the other end of the wire"
"$FESIM" --wire "$D/f" --peer "$D/k" --engines 4 --index 1 --slot 1 --reconnect --dump "$D/fesim.dump" \
	>"$D/fesim.log" 2>&1 &
FPID=$!
i=0
until [ "$(grep -c ': online' "$D/fesim.log" 2>/dev/null)" -ge 4 ]; do
	i=$((i + 1))
	[ $i -gt 150 ] && { echo "demo: the engines did not come online:"; cat "$D/fesim.log"; exit 1; }
	sleep 0.1
done
cat "$D/fesim.log"

say "monitor (rtsock monitor) in the background"
"$RTSOCK" --socket "$D/sys" monitor >"$D/monitor.log" 2>&1 &
MPID=$!
sleep 0.3

say "interfaces and routes"
tool device add ge-0/0/0 lladdr 00:00:5e:00:53:01 link up
tool unit add ge-0/0/0 0
tool family add ge-0/0/0 0 inet
tool address add ge-0/0/0 0 inet 192.0.2.1/24
# The gateway's next hop is the family's ARP entry for it (incomplete: the
# port has no wire, so no neighbour answers).
tool nexthop add type unicast gateway 192.0.2.2
for n in 0 1 2 3; do
	tool route add 203.0.113.$((n * 64))/26 gateway 192.0.2.2
done
tool route delete 203.0.113.192/26
sleep 1.5

say "the monitor saw"
cat "$D/monitor.log"

say "each engine received (fesim dump: records, acknowledgements)"
rm -f "$D/fesim.dump"
kill -USR1 "$FPID"
i=0
until [ -s "$D/fesim.dump" ] || [ $i -gt 50 ]; do i=$((i + 1)); sleep 0.1; done
# Brackets left out and long bodies cut, to keep it on a screen.
awk '/^== engine/ || /peer_state|last_seq|ack_requests|acks_sent|records_rx/ ||
	(/^#/ && !/record bracket/) { print substr($0, 1, 120) }' "$D/fesim.dump"
if ! grep -q 'PREFIX ADD' "$D/fesim.dump"; then
	echo "(no route reached the engines: this kernel does not download routes to them yet)"
fi

say "running; Ctrl-C stops everything (monitor output follows)"
tail -n 0 -f "$D/monitor.log" "$D/fesim.log" &
TPID=$!
MPID="$MPID $TPID"
wait "$KPID"
