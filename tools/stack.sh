#!/usr/bin/env bash
# Starts an N-member stack (N from 1 to 10) on this machine: N kernels whose
# "bme0" ports sit on one Linux bridge of veth pairs, in a network namespace
# of their own, each with its TNP address (16 + member) given as a daemon
# gives it, the members electing their master, backup and the rest neither
# from their boot (the loader setting hw.re.mastership_elect=1, standing in
# for the chassis daemon). Prints each
# member's start-up time (until its system-call bridge
# answers) and memory (resident set), then keeps the stack until Ctrl-C, or
# for SECONDS with -t, and takes it all down again. Needs root (namespaces).
#
#   tools/stack.sh 4                 tools/stack.sh -t 10 10
#   build/tools/sysctl --socket /tmp/stack.XXXX/m2.sys hw.simeth.stats   # while it runs
set -euo pipefail
cd "$(dirname "$0")/.."
secs=0
if [ "${1:-}" = "-t" ]; then
	secs=$2
	shift 2
fi
n=${1:-4}
if ! [[ "$n" =~ ^[0-9]+$ ]] || [ "$n" -lt 1 ] || [ "$n" -gt 10 ]; then
	echo "usage: tools/stack.sh [-t SECONDS] N   (N from 1 to 10)" >&2
	exit 2
fi
kernel=build/kernel
sysctl=build/tools/sysctl
rtsock=build/tools/rtsock
for b in $kernel $sysctl $rtsock; do
	[ -x "$b" ] || { echo "stack: $b missing (make all first)" >&2; exit 2; }
done
ns=stack$$
dir=$(mktemp -d /tmp/stack.XXXX)
pids=()
down() {
	for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
	for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
	ip netns del "$ns" 2>/dev/null || true
	rm -rf "$dir"
}
trap down EXIT
trap 'exit 0' INT TERM
ip netns add "$ns"
ip -n "$ns" link add sbr type bridge
ip -n "$ns" link set sbr up
for ((i = 0; i < n; i++)); do
	ip -n "$ns" link add "sm$i" type veth peer name "sb$i"
	ip -n "$ns" link set "sb$i" master sbr
	ip -n "$ns" link set "sb$i" up
	ip -n "$ns" link set "sm$i" up
done
now_ms() { date +%s%3N; }
printf "%-8s %10s %10s\n" member "start ms" "RSS MB"
for ((i = 0; i < n; i++)); do
	start=$(now_ms)
	ip netns exec "$ns" $kernel --clock real --ether "bme0=raw:sm$i" --syscall-socket "$dir/m$i.sys" \
		--env hw.re.mastership_elect=1 \
		>"$dir/m$i.console" 2>&1 &
	pids+=($!)
	up=0
	for ((t = 0; t < 600; t++)); do
		if [ -S "$dir/m$i.sys" ] && $sysctl --socket "$dir/m$i.sys" kern.ostype >/dev/null 2>&1; then
			up=1
			break
		fi
		sleep 0.1
	done
	if [ $up -ne 1 ]; then
		echo "stack: member $i did not come up; its console:" >&2
		cat "$dir/m$i.console" >&2
		exit 1
	fi
	ms=$(($(now_ms) - start))
	$rtsock --socket "$dir/m$i.sys" family add bme0 0 tnp >/dev/null
	$rtsock --socket "$dir/m$i.sys" address add bme0 0 tnp "$((16 + i))/32" >/dev/null
	rss=$(awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/${pids[$i]}/status")
	printf "%-8s %10s %10s\n" "$i" "$ms" "$rss"
done
# The TNP addresses a member has as neighbours (net.tnp.neighbors: 32-bit
# words, little-endian, up to an all-ones word).
neighbours() {
	$sysctl --socket "$1" -x net.tnp.neighbors 2>/dev/null | python3 -c '
import sys, re
m = re.search(r"Dump:0x([0-9a-f]+)", sys.stdin.read())
h = m.group(1) if m else ""
for i in range(0, len(h) - 7, 8):
    w = int.from_bytes(bytes.fromhex(h[i:i + 8]), "little")
    if w == 0xffffffff:
        break
    print(w)'
}
start=$(now_ms)
reached=0
for ((t = 0; t < 300 && reached == 0; t++)); do
	reached=1
	for ((i = 0; i < n && reached == 1; i++)); do
		got=$(neighbours "$dir/m$i.sys")
		for ((j = 0; j < n; j++)); do
			[ $j -eq $i ] && continue
			grep -qx "$((16 + j))" <<<"$got" || { reached=0; break; }
		done
	done
	[ $reached -eq 1 ] || sleep 0.1
done
if [ $reached -eq 1 ]; then
	echo "TNP: every member has the others as neighbours after $(($(now_ms) - start)) ms"
else
	echo "stack: the members did not all find each other over TNP" >&2
fi
# hw.re.mastership: 1 master, 0 backup, 2 neither.
roles() {
	for ((i = 0; i < n; i++)); do
		$sysctl --socket "$dir/m$i.sys" -n hw.re.mastership 2>/dev/null || echo "?"
	done | tr '\n' ' '
}
start=$(now_ms)
elected=0
for ((t = 0; t < 900 && elected == 0; t++)); do
	r=$(roles)
	masters=$(awk '{ for (i = 1; i <= NF; i++) c += $i == "1" } END { print c + 0 }' <<<"$r")
	backups=$(awk '{ for (i = 1; i <= NF; i++) c += $i == "0" } END { print c + 0 }' <<<"$r")
	if [ "$masters" -eq 1 ] && { [ "$n" -eq 1 ] || [ "$backups" -eq 1 ]; } &&
		[[ "$r" != *"?"* ]]; then
		elected=1
	else
		sleep 0.1
	fi
done
if [ $elected -eq 1 ]; then
	echo "mastership (members 0 .. $((n - 1)); 1 master, 0 backup, 2 neither): $(roles)after $(($(now_ms) - start)) ms"
else
	echo "stack: no single master and backup elected: $(roles)" >&2
fi
echo "stack of $n up: sockets $dir/m0.sys .. m$((n - 1)).sys, namespace $ns"
if [ "$secs" -gt 0 ]; then
	sleep "$secs"
else
	while true; do sleep 3600; done
fi
