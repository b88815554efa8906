#!/usr/bin/env bash
# Writes the kept fuzz corpus under fuzz/corpus from the requests the tools
# send (tools/rtsock --dump, the requests of the end-to-end tests):
#   fuzz/corpus/state         the start-up state of every kernel-booted
#                             target (devices, units, families, addresses,
#                             next hops of each kind, routes)
#   fuzz/corpus/rts_output/*  runs of requests against that state
#   fuzz/corpus/envelope/*    the bad requests alone, for the codec target
#   fuzz/corpus/pfe_input/fesim-*  what simulated engines sent a booted
#                             kernel while it downloaded that state
# Inputs are runs of records, [length high][length low][bytes] each (see
# fuzz/kfuzz_records.h), after the target's head bytes.
# The corpora also hold seeds made by hand (git holds them): only the files
# this tool wrote last time, listed in fuzz/corpus/fuzz_corpus.made, are
# removed before it writes its own again, and the list is written anew.
# The engines' records go by their own prefix (pfe_input/fesim-*).
#
#   tools/fuzz_corpus.sh [RTSOCK]     (default build-fuzz/tools/rtsock)
#   KERNEL and FESIM name the kernel and fesim that record the engines'
#   records (default build/kernel, build/tools/fesim; skipped if not built).
set -euo pipefail
cd "$(dirname "$0")/.."
rtsock=${1:-build-fuzz/tools/rtsock}
out=fuzz/corpus
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
made=$out/fuzz_corpus.made
: >"$tmp/made"
# Notes a file of the corpus as this run's.
mine() { printf '%s\n' "${1#"$out"/}" >>"$tmp/made"; }
# What the last run wrote goes; nothing else does.
if [ -f "$made" ]; then
	while read -r f; do
		case $f in
		"" | */../* | ../* | /*) ;;
		rts_output/* | envelope/*) rm -f "$out/$f" ;;
		esac
	done <"$made"
fi

# One request as a record on stdout; CUT bytes off its end first.
record() {
	local cut=$1
	shift
	"$rtsock" --dump "$tmp/m" "$@"
	# a bad request alone is an envelope seed too
	if [ -n "${envelope:-}" ]; then
		envelope_n=$((envelope_n + 1))
		cp "$tmp/m" "$out/envelope/$envelope-$envelope_n"
		mine "$out/envelope/$envelope-$envelope_n"
	fi
	local n=$(($(wc -c <"$tmp/m") - cut))
	printf "\\x$(printf %02x $((n >> 8)))\\x$(printf %02x $((n & 255)))"
	head -c "$n" "$tmp/m"
}

# A file of records from lines of requests ("CUT: words" cuts CUT bytes).
records() {
	local line cut
	while read -r line; do
		[ -n "$line" ] || continue
		cut=0
		if [[ $line =~ ^([0-9]+):\ (.*)$ ]]; then
			cut=${BASH_REMATCH[1]}
			line=${BASH_REMATCH[2]}
		fi
		# "reopen": an empty record, the socket closed and opened again
		if [ "$line" = reopen ]; then
			printf '\x00\x00'
			continue
		fi
		# shellcheck disable=SC2086
		record "$cut" $line
	done
}

# The start-up state. Indexes as the kernel gives them: units 65 (ge-0/1/0.0),
# 66 (ge-0/1/0.1), 67 (ge-0/1/1.0), 68 (xe-0/1/2.0), 69 (the IPsec tunnel
# es-0/0/0.0); the addresses' own next
# hops from 1280, the unicast next hops 1294 and 1295, the unilist 131070
# and the indirect 131071 (from the top of the range), the indexed 1296.
records >"$out/state" <<'REQ'
device add ge-0/1/0 lladdr 00:00:5e:00:53:10
device add ge-0/1/1 lladdr 00:00:5e:00:53:11
device add xe-0/1/2 lladdr 00:00:5e:00:53:12
unit add ge-0/1/0 0
unit add ge-0/1/0 1 vlan 100
unit add ge-0/1/1 0
unit add xe-0/1/2 0
family add ge-0/1/0 0 inet
family add ge-0/1/0 1 inet mtu 1400
family add ge-0/1/1 0 inet
family add xe-0/1/2 0 inet
family add ge-0/1/0 0 tnp
address add ge-0/1/0 0 inet 192.0.2.1/24
address add ge-0/1/0 1 inet 203.0.113.1/26
address add ge-0/1/1 0 inet 198.51.100.1/25
address add xe-0/1/2 0 inet 198.51.100.129/32 dest 198.51.100.130/32
address add ge-0/1/0 0 tnp 4/32
nexthop add type unicast family inet ifl 65 gateway 192.0.2.2
nexthop add type unicast family inet ifl 67 gateway 198.51.100.2
nexthop add type unilist family inet members 1294:10,1295:20
nexthop add type indirect family inet fwd-type unicast fwd-nexthop 1294
nexthop add type indexed family inet mode 0 classes 0:1294,1:1295,2:1294,3:1295
route add 203.0.113.128/25 nexthop 1294
route add 203.0.113.64/26 nexthop 131070
route add 198.51.100.192/26 nexthop 1295
route add 198.51.100.160/27 nexthop 131071
route add 198.51.100.224/28 nexthop 1296
route add 192.0.2.128/25 gateway 192.0.2.3
route add 2001:db8::/32 nexthop 42
device add es-0/0/0 porttype 31 fpc 255
device change es-0/0/0 dev-flags 0
unit add es-0/0/0 0 tunnel 192.0.2.1,192.0.2.2
family add es-0/0/0 0 inet
address add es-0/0/0 0 inet 198.51.100.65/32 dest 198.51.100.66/32
REQ

# Runs against the state: [mode][cut] then the requests. Gets of every
# object, each object's add, change and delete in turn, next hops of every
# kind, and the bad requests the end-to-end tests send.
mkdir -p "$out/rts_output" "$out/envelope"
run() {
	local name=$1 mode=$2
	{ printf "\\x$mode\\x00"; records; } >"$out/rts_output/$name"
	mine "$out/rts_output/$name"
}
# Requests whose state stays with the socket, the socket closed, the same
# again on the fresh one.
run reopen 00 <<'REQ'
stats rtsock enable
stats rtsock get 4 kind 1 pid 1
route add 192.0.2.64/26 nexthop 1294
reopen
stats rtsock get 4 kind 1 pid 1
route delete 192.0.2.64/26
reopen
reopen
stats rtsock disable
REQ
# An IPsec tunnel unit's outer header changed and its SAs installed, a
# third inbound SA, the outbound SA replaced, and a second unit made and
# removed.
run ipsec_tunnel 00 <<'REQ'
unit change es-0/0/0 0 tunnel 192.0.2.1,192.0.2.3
unit change es-0/0/0 0 tunnel 192.0.2.1,192.0.2.2
sa add fz dir out spi 1000 replay 4 proto esp mode tu src 192.0.2.1 dst 192.0.2.2 af 2 unit 69 enc 3des-cbc:a1a2a3a4a5a6a7a8b1b2b3b4b5b6b7b8c1c2c3c4c5c6c7c8 auth hmac-sha1:0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b
sa add fz dir in spi 2000 replay 4 proto esp mode tu src 192.0.2.2 dst 192.0.2.1 af 2 unit 69 auth hmac-sha1:0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b
sa add fz dir in spi 2001 replay 4 proto ah mode tu src 192.0.2.2 dst 192.0.2.1 af 2 unit 69 auth hmac-md5:0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c
sa add fz dir in spi 2002 replay 4 proto esp mode tu src 192.0.2.2 dst 192.0.2.1 af 2 unit 69 auth hmac-sha1:0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b
sa delete fz dir out spi 1000
sa add fz dir out spi 1001 replay 4 proto esp mode tu src 192.0.2.1 dst 192.0.2.2 af 2 unit 69 enc 3des-cbc:a1a2a3a4a5a6a7a8b1b2b3b4b5b6b7b8c1c2c3c4c5c6c7c8
family change es-0/0/0 0 inet mtu 3701
unit add es-0/0/0 1 tunnel 192.0.2.1,192.0.2.9
family add es-0/0/0 1 inet mtu 1400
family delete es-0/0/0 1 inet
unit delete es-0/0/0 1
sa delete fz dir in spi 2000
sa delete fz dir in spi 2001
sa delete fz dir in spi 2002
sa delete fz dir out spi 1001
REQ
run gets 00 <<'REQ'
device get ge-0/1/0
unit get ge-0/1/0 1
family get ge-0/1/0 0 inet
nexthop get index 1294
nexthop get index 131070
route get 203.0.113.128/25
route get 192.0.2.1/32 rt-type 7
route get ::/0 rt-type 5
REQ
run interface_life 00 <<'REQ'
device add xe-0/0/5 lladdr 00:00:5e:00:53:20
unit add xe-0/0/5 0
family add xe-0/0/5 0 inet mtu 1500
address add xe-0/0/5 0 inet 192.0.2.200/32 dest 192.0.2.201/32
family change xe-0/0/5 0 inet mtu 1400
device change xe-0/0/5 mtu 9000 link down
address delete xe-0/0/5 0 inet 192.0.2.200/32 dest 192.0.2.201/32
family delete xe-0/0/5 0 inet
unit delete xe-0/0/5 0
device delete xe-0/0/5
REQ
# Shared uplinks: an owned port and one owned elsewhere, their units (one
# without its item, one naming a peer that is not there), the other
# system's unit taking tokens and status, the owner's refusing status, a
# role change.
run shared_uplinks 00 <<'REQ'
device add ge-0/0/6 lladdr 00:00:5e:00:53:21 uplink 1,7
device add ge-0/0/7 lladdr 00:00:5e:00:53:22 uplink 0,7
unit add ge-0/0/6 0
unit add ge-0/0/6 0 uplink-peer ge-0/1/0.0 uplink-owner re0
unit add ge-0/0/7 0 uplink-peer ge-0/0/6.0 uplink-owner re0
unit add ge-0/0/7 1 uplink-peer ge-0/9/9.0
unit change ge-0/0/7 0 uplink-status 0
unit change ge-0/0/7 0 uplink-token 1,100,2
unit change ge-0/0/7 0 uplink-status 0xc
unit change ge-0/0/7 0 uplink-token 0,0,0
unit change ge-0/0/6 0 uplink-status 0
device change ge-0/0/7 uplink 1,9
device get ge-0/0/7
unit delete ge-0/0/7 0
unit delete ge-0/0/6 0
device delete ge-0/0/7
device delete ge-0/0/6
REQ
# The items of interface messages: filter lists applied by point changes
# to a device and a unit (replaced, emptied, cut short), a unit's storm
# control, IPv6 addresses with their flags and collision count, an IPv4
# address's VRRP states (with and without the state item).
run message_items 00 <<'REQ'
device change ge-0/1/0 pointchange filter-apply 1:5,129:7
unit change ge-0/1/0 0 pointchange filter-apply 2:9,130:4000000000
device get ge-0/1/0
unit get ge-0/1/0 0
device change ge-0/1/0 pointchange filter-apply none
unit change ge-0/1/0 0 pointchange filter-apply none
12: device change ge-0/1/0 pointchange filter-apply 1:5,129:7,3:3
8: unit change ge-0/1/0 0 pointchange filter-apply 2:9
unit change ge-0/1/0 1 vlan 100 storm 1000,2000,16
unit get ge-0/1/0 1
6: unit change ge-0/1/0 1 vlan 100 storm 1,2,3
family add ge-0/1/1 0 inet6
address add ge-0/1/1 0 inet6 fe80::1/64 flags 0x800 collision 0x25
address add ge-0/1/1 0 inet6 2001:db8::1/64
address get ge-0/1/1 0 inet6 fe80::1/64
5: address add ge-0/1/1 0 inet6 fe80::2/64 flags 0x800 collision 3
address delete ge-0/1/1 0 inet6 fe80::1/64
address change ge-0/1/0 0 inet 192.0.2.1/24 flags 0x1000 vrrp 1,7
address get ge-0/1/0 0 inet 192.0.2.1/24
address change ge-0/1/0 0 inet 192.0.2.1/24 flags 0x1000
4: address change ge-0/1/0 0 inet 192.0.2.1/24 flags 0x1000 vrrp 2,7
address change ge-0/1/0 0 inet 192.0.2.1/24 flags 0x1000 vrrp 4,7
REQ
# Unnumbered families borrowing ge-0/1/0.0's address: the donor named with
# and without its address, a donor that is not there, the donor losing the
# borrowed address, a change keeping the unnumbered bit.
run unnumbered 00 <<'REQ'
device add xe-0/0/6 lladdr 00:00:5e:00:53:21
unit add xe-0/0/6 0
unit add xe-0/0/6 1 vlan 6
family add xe-0/0/6 0 inet donor 65 donor-addr 192.0.2.1/32 arp-any 1
family add xe-0/0/6 1 inet donor 65
family add xe-0/0/6 2 inet donor 4000
family get xe-0/0/6 0 inet
address delete ge-0/1/0 0 inet 192.0.2.1/24
family get xe-0/0/6 0 inet
family change xe-0/0/6 0 inet flags 0x20000000 arp-any 0
address add ge-0/1/0 0 inet 192.0.2.1/24
family delete xe-0/0/6 1 inet
family delete xe-0/0/6 0 inet
unit delete xe-0/0/6 1
unit delete xe-0/0/6 0
device delete xe-0/0/6
REQ
# Routes naming OAM sessions, by id and by key id, and a key one byte over
# the longest.
key257=$(printf 'k%.0s' $(seq 257))
run route_oam 00 <<REQ
route add 203.0.113.0/28 gateway 192.0.2.2 oam-sid 7
route add 203.0.113.16/28 gateway 192.0.2.2 oam-key path-a
route change 203.0.113.16/28 gateway 192.0.2.2 oam-sid 8 oam-key path-a
route add 203.0.113.32/28 gateway 192.0.2.2 oam-key $key257
route delete 203.0.113.0/28
route delete 203.0.113.16/28
REQ
# A family that goes under the routes of a daemon: its neighbours go with
# it, the one under the route staying as a discard; then it comes back.
run family_gone 00 <<'REQ'
address delete ge-0/1/0 0 inet 192.0.2.1/24
family delete ge-0/1/0 0 tnp
family delete ge-0/1/0 0 inet
route get 192.0.2.128/25
nexthop get index 1294
family add ge-0/1/0 0 inet
address add ge-0/1/0 0 inet 192.0.2.1/24
route add 192.0.2.128/25 gateway 192.0.2.3
route get 192.0.2.128/25
REQ
run unit_tags 00 <<'REQ'
unit add ge-0/1/1 2 vlan 10,20 tpid 0x8100,0x88a8 tags 2
unit change ge-0/1/1 2 native 10
unit add ge-0/1/1 3 tlv 217:0001020304050607 tlv 345:01
unit delete ge-0/1/1 2
REQ
run local_addresses 00 <<'REQ'
address add .local. 0 inet 198.51.100.9/32
address delete .local. 0 inet 198.51.100.9/32
address delete ge-0/1/0 0 inet 192.0.2.1/24
address add ge-0/1/0 0 inet 192.0.2.1/24
REQ
run route_life 00 <<'REQ'
nexthop add type unicast gateway 198.51.100.3
route add 198.51.100.96/27 nexthop 1294
route change 198.51.100.96/27 nexthop 1295
route get 198.51.100.96/27
route delete 198.51.100.96/27
route add 198.51.101.0/24 nexthop 999999
route add 192.0.2.192/26 gateway 192.0.2.4
route delete 192.0.2.192/26
REQ
run route_kinds 00 <<'REQ'
route add 203.0.113.128/26 nh-type discard
route add 203.0.113.192/26 nh-type reject
route add 198.51.100.248/29 nexthop 131070 nh-type unilist
route add 0.0.0.0/0 table 0 nexthop 1295
route delete 0.0.0.0/0
route add 2001:db8:1::/48 nexthop 42
route delete 2001:db8:1::/48
REQ
run nexthop_kinds 00 <<'REQ'
nexthop add type unicast family inet ifl 67 gateway 198.51.100.5
nexthop add type unilist family inet members 1294:10,1295:10,1296:20:1
nexthop add type indexed family inet mode 0 classes 0:1294,1:1295,1:1296,2:1294,3:1295
nexthop add type indirect family inet fwd-type unilist members 1294,1295
nexthop change index 131071 type indirect family inet fwd-type unicast fwd-nexthop 1295
nexthop add type table family inet table 0
composite add family inet ifl 65 func 1 members 1294,1295
nexthop delete index 1297
REQ
# A layer-2 daemon's road: a bridge family with its switching options
# (and one of an unknown selector), a VLAN, memberships of each key kind
# with their data (and data longer than it says), a spanning-tree state,
# bridge next hops with an egress tag, a flood composite and route, a MAC
# route, the VLAN's delete while the MAC route names it and a MAC route
# refused then, the family's delete with its routes and next hops.
run bridge_road 00 <<'REQ'
device add ge-0/0/8 lladdr 00:00:5e:00:53:28
unit add ge-0/0/8 0
family add ge-0/0/8 0 55 esw 0:0x88a8,1:1:0
family get ge-0/0/8 0 55
family change ge-0/0/8 0 55 esw 2:1
vlan add-and-get v100 tag 100
route add 56:0000004500010006ffff/80 nh-type discard data 0x1001:000000020000000000000000
route add 56:00000045000100060064/80 nh-type discard data 0x1001:000000020000000000000000
route add 56:0000004500010006ffff0004000800c800d2/144 nh-type discard data 0x1001:000000020000000000000000
route add 56:000000450001000600640002000a025e00000001/160 nh-type discard data 0x1001:000000020000000000000000
route add 56:00000045000100060065/80 nh-type discard data 0x1001:000000020000000000000000:13
route get 56:0000004500010006ffff/80 data 0x1001:
route add 60:000000450000/48 nh-type discard data 0x1001:0000000000000000000000000000000000010000
route get 60:000000450000/48 data 0x1001:
nexthop add-and-get type unicast family 55 ifl 69 req-flags 0x40 rewrite 0064
nexthop add-and-get type unicast family 55 ifl 69
composite add-and-get family 55 func 1 members 1297,1298
route add 55:0002/16 nexthop 1299
route add 55:0002025e00000001/64 nexthop 1297
route add 55:0002025e00000009/64 nh-type 1 ifl 69
vlan delete index 2
route add 55:0002025e00000002/64 nexthop 1298
family delete ge-0/0/8 0 55
REQ
# The backbone road of a CFM daemon: a VPLS instance whose families the
# daemon binds (table 3), customer and backbone bridge domains, an ISID
# binding, a next hop to the backbone port and the backbone route, a
# device of the le type and the le next hop with the backbone MAC; a
# second ISID binding refused (a backbone domain that does not exist),
# the binding's delete.
run pbb_road 00 <<'REQ'
table add pbb af 50 options 1
device add ge-0/0/8 lladdr 00:00:5e:00:53:28
unit add ge-0/0/8 0
family add ge-0/0/8 0 50 table 3
family add ge-0/1/1 0 50 table 3
bridge-domain add-and-get c4660 table 3 config pbb/c4660 isid 4660
bridge-domain add-and-get b4660 table 3 config pbb/b4660 vlan 300
binding add ifl 69 kind isid isid 4660 bd 32768 pbn-bd 2
binding add ifl 69 kind isid isid 4661 bd 32768 pbn-bd 9
binding get ifl 69 kind isid isid 4660 bd 32768
nexthop add-and-get type unicast family 50 table 3 ifl 67
route add 50:00020000025e00005377/80 table 3 nexthop 1297
device add lt-0/0/0 porttype 141 fpc 255 lladdr 02:5e:00:00:53:01
device get lt-0/0/0
nexthop add-and-get type le family 50 table 3 le-addr 02:5e:00:00:53:77 li-value 0 le-seq 0 pip-index 70 pip-gen 12
nexthop change index 8388609 type le family 50 table 3 le-addr 02:5e:00:00:53:78 li-value 1 le-seq 1
binding delete ifl 69 kind isid isid 4660 bd 32768
REQ
# Localized table next hops: one per engine, a second adder, its change,
# read and delete, a route over it; refused families, units and kinds; a
# replica's engine item and a localized indirect's bridge-domain item.
run nexthop_table 00 <<'REQ'
nexthop add-and-get type table family inet ifl 65 uflags 0x400000
nexthop add type table family inet ifl 67 uflags 0x400000
nexthop change index 1297 type table family inet uflags 0x400000
nexthop get index 1297
route add 198.51.100.64/27 nexthop 1297
nexthop delete index 1297 type table family inet
route delete 198.51.100.64/27
nexthop add type table family inet ifl 65 uflags 0x400000 pfe-id 256
nexthop add type indirect family inet uflags 0x400000 fwd-type unilist members 1297 bd-index 9
nexthop add type indirect family inet uflags 0x400000 fwd-type unilist members 1297 agg-ifd 3
nexthop add-and-get type indirect family inet kflags 0x4000 fwd-type table target-table 1
nexthop change index 131069 type indirect family inet fwd-type table target-table 2
nexthop add type indirect family inet fwd-type table target-table 999
REQ
# le next hops with their address, value, sequence and device items; the
# start-up state has no device of their type, so the kernel refuses them.
run nexthop_le 00 <<'REQ'
nexthop add-and-get type le family inet le-addr 192.0.2.1 li-value 85 le-seq 3 pip-index 9 pip-gen 1
nexthop change index 1297 type le family inet le-addr 192.0.2.2 li-value 7 le-seq 2
nexthop add type le family inet le-addr 192.0.2.1 pip-index 9
nexthop add type le family inet table 77 le-addr 192.0.2.1 pip-index 9 pip-gen 1
nexthop delete index 1297 type le family inet
REQ
envelope=nexthop_table envelope_n=0
run nexthop_table_bad 00 <<'REQ'
nexthop add type table family inet ifl 65
nexthop add type table family 7 ifl 65 uflags 0x400000
nexthop add type table family inet ifl 999999 uflags 0x400000
nexthop add type table family inet6 ifl 65 uflags 0x400000
nexthop change index 1294 type table family inet uflags 0x400000
nexthop delete index 1 type table family inet
20: nexthop add type table family inet ifl 65 uflags 0x400000 pfe-id 512
REQ
envelope=
# li and le next hops: a LINH with its value, its change and the support
# probe; a LIMD with its encapsulation, one with an over-long address and a
# cut one; an le request with no device of its type.
run nexthop_li 00 <<'REQ'
nexthop add type linh family inet ifl 65 li-value 4660
nexthop change index 1297 type linh family inet ifl 65 li-value 7
nexthop add type linh ifl 0
nexthop add type limd family inet ifl 65 limd-src 192.0.2.1 limd-dst 192.0.2.9 limd-sport 5000 limd-dport 6000 limd-flags 1
nexthop add type limd family inet ifl 65 limd-src 2001:db8::1 limd-dst 192.0.2.9
300: nexthop add type limd family inet ifl 65 limd-src 192.0.2.1 limd-dst 192.0.2.9 limd-ttl 3
nexthop add type le family inet li-value 1
REQ
envelope=nexthop envelope_n=0
run nexthop_bad 00 <<'REQ'
nexthop add type unilist family inet members 1294
nexthop add type unilist family inet members 1294,1295,1280 nh-flags 1
nexthop add type unilist family inet members 0,999999:0:1
nexthop add type indexed family inet mode 1 classes 0:1294,4:1295
nexthop add type indirect family inet fwd-type unicast fwd-nexthop 1294 kflags 0x4000
nexthop change index 131071 type indirect family inet fwd-type unicast fwd-nexthop 131071
300: nexthop add type unilist family inet members 1294,1295
400: nexthop add type indexed family inet mode 3 classes 0:1294,1:1295
REQ
envelope=
# Interface-list next hops with their own unit lists, multicast next hops
# beneath indirect ones (the local unit 0 asks its family), and a route
# that names an interface-list next hop.
run nexthop_lists 00 <<'REQ'
nexthop add type iflist family inet ifls 66,65 uflags 0x200000
nexthop change index 1297 type iflist family inet ifls 65 uflags 0x200000
nexthop add type indirect family inet ifl 0 fwd-type multicast ifls 67,65 kflags 0x4000
nexthop add type indirect family inet ifl 0 fwd-type multicast ifls 65,67
route add 198.51.100.64/27 nexthop 1294 iflist-nh 1297
nexthop delete index 1297 type iflist family inet uflags 0x200000
route delete 198.51.100.64/27
REQ
# Composites changed member by member (each change releases the old members
# once the clients have read it) and token lists, which only a backup may
# take from its master: whole, long, repeated and cut.
run composite_parts 00 <<'REQ'
composite add family inet ifl 65 func 1 members 1294,1295
composite change index 1297 func 1 members 1295
composite change index 1297 func 1 members 1294,1294
composite change index 1297 func 1
composite add family inet ifl 65 func 2 members 1294 tokens 1294:1298:1294
composite change index 1297 func 1 members 1295 tokens 1295:1297:1295,1295:1297:1295,0:0:0
8: composite add family inet ifl 65 func 2 members 1294,1295 tokens 1294:1:1294,1295:2:1295
composite delete index 1297
composite add family inet ifl 65 func 14 members 1294 vxlan 3,192.0.2.1,198.51.100.1,7,65,4660 vxlan-lb 1,2,3,a1a2a3
composite change index 1297 func 14 members 1294 vxlan 4,192.0.2.2,198.51.100.2,0,0,0
6: composite change index 1297 func 14 members 1294 vxlan-lb 1,2,3,a1a2a3a4a5a6a7
composite delete index 1297
composite add family inet ifl 65 func 5 members 1294,1295 tag 8,300 label-space 4660
composite add family inet ifl 65 func 5 members 1294,1295 tag 8,300 label-space 4660
composite change index 1297 func 5 members 1294 tag 8,300 label-space 4660
composite change index 1297 func 5 members 1295 tag 8,301
composite add family inet ifl 65 func 5 members 1294 tag 2,17
composite delete index 1297
REQ
# A daemon's neighbours: static, permanent, proxy and local-MAC entries of
# IPv4 and IPv6 through the families' route slot, changed, deleted, and
# refused (no link-level gateway, proxy without permanence, a /64).
run neighbour_entries 00 <<'REQ'
family add ge-0/1/1 0 inet6
address add ge-0/1/1 0 inet6 2001:db8::1/64
route add 198.51.100.7/32 rt-type 9 ifl 67 lladdr 00:00:5e:00:53:77 nh-flags 0x40
route add 2001:db8::7/128 rt-type 9 ifl 67 lladdr 00:00:5e:00:53:77 nh-flags 0x40
route add 2001:db8::8/128 rt-type 9 ifl 67 lladdr 00:00:5e:00:53:78 nh-flags 0x60
route add 2001:db8::9/128 rt-type 9 nh-type discard ifl 67 lladdr 00:00:5e:00:53:79 nh-flags 0x60
route change 2001:db8::8/128 rt-type 9 ifl 67 nh-flags 0x40
route change 2001:db8::7/128 rt-type 9 nh-type discard ifl 67 lladdr 00:00:5e:00:53:7a nh-flags 0x60
route add 2001:db8::a/128 rt-type 9 ifl 67 nh-flags 0x40
route add 2001:db8::b/128 rt-type 9 ifl 67 lladdr 00:00:5e:00:53:7b nh-flags 0x20
route add 2001:db8::/64 rt-type 9 ifl 67 lladdr 00:00:5e:00:53:7c
route delete 2001:db8::8/128 rt-type 9 ifl 67
route delete 2001:db8::9/128 rt-type 9 ifl 67
route delete 198.51.100.7/32 rt-type 9 ifl 67
family delete ge-0/1/1 0 inet6
REQ
# Multicast composites beneath indirect next hops (one per member list,
# another order another list), a daemon's own, members that are missing,
# another function beneath an indirect next hop, one cut short, and the
# indirect next hops' deletes.
run mc_composites 00 <<'REQ'
nexthop add type indirect family inet ifl 65 fwd-type composite func 9 members 1294,1295 kflags 0x4000
nexthop add type indirect family inet ifl 65 fwd-type composite func 9 members 1294,1295
nexthop add type indirect family inet ifl 65 fwd-type composite func 9 members 1295,1294
composite add family inet ifl 65 func 9 members 1295
nexthop add type indirect family inet ifl 65 fwd-type composite func 9 members 1294,99999
nexthop add type indirect family inet ifl 65 fwd-type composite func 5 members 1294
12: nexthop add type indirect family inet ifl 65 fwd-type composite func 9 members 1294,1295,1295
nexthop delete index 1298
nexthop delete index 1300
REQ
# Multicast routes over multicast composites: a route over the indirect
# next hop, a change to another list, the kernel's expansion's indirect
# next hop deleted by a daemon (refused where there is one), the deletes.
run irb_mc_routes 00 <<'REQ'
nexthop add type indirect family inet ifl 65 fwd-type composite func 9 members 1294,1295 kflags 0x4000
nexthop add type indirect family inet ifl 65 fwd-type composite func 9 members 1295 kflags 0x4000
route add 198.51.100.0/24 nexthop 131069
route change 198.51.100.0/24 nexthop 131068
nexthop delete index 131067
route delete 198.51.100.0/24
nexthop delete index 131069
nexthop delete index 131068
REQ
# Statistics of the engines: one kind of one engine (asked, the kernel's
# copy, later, a kind that does not exist), an engine's information, the
# system counters of both families, a route's counters from the engines.
run engine_stats 00 <<'REQ'
stats engine traffic index 0
stats engine mcastq index 0 queue 3 who local
stats engine 11
stats engine icmp index 0 later
stats engine-info index 0 selector 9
stats engine-info index 0 next
stats system inet cookie 5
stats system inet6
stats route 203.0.113.128/25 kind 2
REQ
envelope=nexthop_list envelope_n=0
run nexthop_lists_bad 00 <<'REQ'
nexthop add type iflist family inet ifls 65,65 uflags 0x200000
nexthop add type iflist family inet ifls 65,4000000 uflags 0x200000
nexthop add type iflist family inet ifls 65,66 elem-len 12 uflags 0x200000
nexthop add type iflist family inet ifls 65,66 elem-len 6 uflags 0x200000
nexthop add type iflist family inet ifls 65,66
nexthop add type indirect family inet ifl 0 fwd-type multicast ifls 65,66 elem-len 12
nexthop add type indirect family tnp ifl 0 fwd-type multicast ifls 65
8: nexthop add type iflist family inet ifls 65,66 uflags 0x200000
REQ
envelope=
many=$(printf '1294,%.0s' $(seq 64))1295
printf 'nexthop add type unilist family inet members %s\n' "$many" | run nh_unilist_65 00
mac=00:00:5e:00:53:01
envelope=device envelope_n=0
run device_bad 00 <<REQ
device add zz-0/0/0 lladdr $mac
device add ge-0/0/0xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx lladdr $mac name-unterminated
device add ge-0/0/1 lladdr $mac safilter +1 item-type 4000
device add ge-0/0/2 lladdr $mac safilter +65
12: device add ge-0/0/4 lladdr $mac safilter +2
REQ
envelope=
# The demux device through the generic device change: flags, media, hold
# times; refusals (port type, an encapsulation without a driver, a
# scheduler, a wrong slot); its delete.
run demux_life 00 <<'REQ'
device add demux0 porttype 107 fpc 255
device change demux0 porttype 107 fpc 255 dev-flags 0x100 mtu 1600 speed 1000000 linkflags 0x80 hold-up 300 hold-down 400
device change demux0 porttype 108 fpc 255 mtu 1700
device change demux0 porttype 107 fpc 255 encaps 5
device change demux0 porttype 107 fpc 255 encaps 48
device change demux0 porttype 107 fpc 255 linkflags 0x4010
device change demux0 porttype 107 fpc 255 encaps 51 dev-flags 0x2104
device add demux1 porttype 107 fpc 0
device get demux0
device delete demux0
REQ
run containers 00 <<'REQ'
device add ci0 porttype 108 fpc 255 container-mode 1
device add ci1 porttype 30 fpc 255
device add ci2 porttype 108 fpc 3
device add ci3 porttype 108 fpc 255 pic 1
device add ci4 porttype 29 fpc 255 container-mode 1
device change ci0 container-mode 2
device change ci1 container-mode 1 mtu 4470
device change ci1 porttype 30 fpc 255 encaps 44
device change ci1 porttype 30 fpc 255 encaps 4
unit add ci0 0
device get ci0
device delete ci1
device delete ci0
REQ
# A bundle's media settings and address, accepted and refused, and an ATM
# container's units and link-protection options.
run bundle_changes 00 <<'REQ'
device add ae0 porttype 29 fpc 255 lladdr 00:00:5e:00:53:10
device change ae0 min-links 2 min-bandwidth 1000
device change ae0 min-links 9
device change ae0 min-links 8 min-bandwidth 128000000000001
device change ae0 min-bandwidth 5
device change ae0 card-assoc 1 linkflags 4
device change ae0 min-links 2 lp-options 1
device change ae0 min-links 2 lp-options 1,sg0
device change ae0 lladdr 00:00:5e:00:53:16
device add ci5 porttype 108 fpc 255 encaps 8 lp-options 1,sg1
unit add ci5 0
unit add ci5 1
device change ci5 encaps 44
unit delete ci5 1
device get ci5
REQ
# Stacked units' member lists (item 0x12a): members with and without
# weights, an empty list, one naming a missing device and unit.
run stacked_links 00 <<'REQ'
device add ae0 porttype 29 fpc 255 lladdr 00:00:5e:00:53:10
device add ge-0/0/1 lladdr 00:00:5e:00:53:11
unit add ge-0/0/1 0
unit add ae0 0 ae-links ge-0/0/1.0@5
unit change ae0 0 ae-links ge-0/0/1.0,ge-0/1/0.0@1,ge-0/1/0.1@65535
unit change ae0 0 ae-links none
unit change ae0 0 ae-links ge-9/9/9.7
unit delete ae0 0
REQ
# A Frame Relay device: units with their DLCIs (refused ones too: DLCI 0
# and 1023, a length its bits deny, one another unit has, an address too
# long), a DLCI change, the inet families and their MTU, a multipoint
# unit's subnet and its peers over DLCIs, the deletes.
run frame_relay_life 00 <<'REQ'
device add demux0 porttype 107 fpc 255 encaps 5
unit add demux0 1 flags 0x10 dlci 0401
unit add demux0 2 flags 0x10 dlci 0421 encaps 70
unit add demux0 3 flags 0x10 dlci 0403
unit add demux0 3 flags 0x10 dlci 0001
unit add demux0 3 flags 0x10 dlci fcf1
unit add demux0 3 flags 0x10 dlci 040100
unit add demux0 3 flags 0x10 dlci 0400000205
unit add demux0 3 flags 0x10
unit add demux0 3 flags 0x40
unit add demux0 4 flags 0x40
family add demux0 4 inet
address add demux0 4 inet 192.0.2.1/24
route add 192.0.2.5/32 ifl 70 rt-type 9 dlci 0441
route add 192.0.2.6/32 ifl 70 rt-type 9 dlci 0443
route add 192.0.2.7/32 ifl 70 rt-type 9 dlci 0400
route add 192.0.2.7/32 ifl 70 rt-type 12 dlci 0481
route add 198.51.100.7/32 ifl 70 rt-type 9 dlci 0481
route change 192.0.2.6/32 ifl 70 rt-type 9 dlci 0481
route delete 192.0.2.5/32 ifl 70 rt-type 9
address add demux0 4 inet 192.0.2.2/24
address delete demux0 4 inet 192.0.2.1/24
address delete demux0 4 inet 192.0.2.2/24
family delete demux0 4 inet
family add demux0 4 inet6
address add demux0 4 inet6 2001:db8::1/64
address add demux0 4 inet6 2001:db8::2/64
route add 2001:db8::5/128 ifl 70 rt-type 9 dlci 0441
route add 2001:db8::1/128 ifl 70 rt-type 9 dlci 0481
route add 2001:db8:1::5/128 ifl 70 rt-type 9 dlci 0481
route change 2001:db8::5/128 ifl 70 rt-type 9 dlci 0481
address delete demux0 4 inet6 2001:db8::1/64
address delete demux0 4 inet6 2001:db8::2/64
family delete demux0 4 inet6
unit delete demux0 4
family add demux0 1 inet
family add demux0 2 inet6 mtu 1497
family add demux0 2 inet6 mtu 1400
unit change demux0 2 flags 0x10 dlci 0441
family delete demux0 2 inet6
unit change demux0 2 flags 0x10 dlci 0441
unit get demux0 2
family delete demux0 1 inet
unit delete demux0 1
unit delete demux0 2
unit delete demux0 3
device delete demux0
REQ
# An ATM port: units with their circuits (information with shaping and an
# EPD threshold; refused ones too: another unit's VPCI, 3 and 165 address
# bytes, a trunk circuit on a plain port, PPP over AAL5, no address), reads
# and walks of circuits, a change of the shaping type refused and of the
# rate taken, paths with their F4 circuits on the internal unit, the deletes.
run atm_life 00 <<'REQ'
device add demux0 porttype 107 fpc 255 encaps 8
unit add demux0 1 flags 0x10 vpci 5.32
unit add demux0 2 flags 0x10 vpci 5.33 vc-info 010000000000000000000400000000002c01000000000000e80300000000000000000200
unit add demux0 3 flags 0x10 vpci 5.32
unit add demux0 3 flags 0x10 atm-addr 000528
unit add demux0 3 flags 0x10 atm-addr 0005002800000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000
unit add demux0 3 flags 0x10 vpci 5.42 encaps 32 vc-info 00040000
unit add demux0 3 flags 0x10 vpci 5.41 encaps 7
unit add demux0 3 flags 0x10
unit add demux0 3 flags 0x50 vpci 5.43
circuit get demux0 1 5.32 full
circuit get-next demux0 2
circuit clear demux0 2 5.33
circuit get demux0 2 5.32
unit change demux0 2 flags 0x10 vpci 5.33 vc-info 010000000000000000000400000000002c01000000000000e80300000000000000000300
unit change demux0 2 flags 0x10 vpci 5.33 vc-info 010000000000000000000400000000002c01000000000000d00700000000000000000200
path add demux0 5 flags 4 shaping 1000
path add demux0 5 flags 4 shaping 1000
path get demux0 5 full
path change demux0 7 flags 4 shaping 5
unit add demux0 32767 flags 0x40
path add demux0 6
circuit get demux0 32767 6.4
path get-next demux0 0
path delete demux0 5
path delete demux0 6
unit delete demux0 32767
unit delete demux0 1
unit delete demux0 2
device delete demux0
REQ
run stp_life 00 <<'REQ'
stp add ge-0/1/0 instance 1 state forwarding
stp add-and-get ge-0/1/0 state discarding
stp get ge-0/1/0 instance 1
stp get-next ge-0/1/0 instance 1 or-equal
stp change index 2 state no-change action flush
stp change index 2 state discarding seq 3
stp change index 2 state learning action topology-change tag 1
stp change index 2 state no-change action clear-epochs fd 3 from-epoch 0 epoch 2
stp delete index 8191
stp delete index 2
stp delete index 0
REQ
envelope=stp envelope_n=0
run stp_bad 00 <<'REQ'
stp add ge-0/1/0 inst-len 19
stp add-and-get ge-0/1/0 inst-len 21
stp get ge-0/1/0 inst-len 0
stp get-next ge-0/1/0 inst-len 0
stp change index 4000 state forwarding
stp delete index 4000
8: stp add ge-0/1/0 instance 1
REQ
envelope=
run vlan_life 00 <<'REQ'
vlan add-and-get v100 tag 100 flags 0x10 aging 300
vlan add v200 tag 200 flags 0x10,0x4 msti 3 l3-ifl 65
vlan get v100 exact
vlan get v1
vlan get-next index 1
vlan change-and-get index 1 tag 101 flags 0x10
vlan change index 1 in-filter 5 out-filter 6 change-mask 1
vlan add v300 tag 300
vlan delete index 1
vlan delete index 2
REQ
envelope=vlan envelope_n=0
run vlan_bad 00 <<'REQ'
vlan add flags 0x10
vlan add v9 flags 0x10,0,0
vlan add v9 flags 0x1010
vlan get v9 exact
vlan delete index 999
vlan change index 999 tag 1
8: vlan add v9 tag 9 flags 0x10
REQ
envelope=
# A VPLS instance (table 9), its mesh groups and bridge domains, and
# bindings of a VPLS family on a new unit (69).
run mesh_life 00 <<'REQ'
table add vpls-f af 50 id 9 options 2
table get vpls-f af 50
mesh-group add-and-get east table 9 config 0x55 flags 1
mesh-group add west table 9 index 7
mesh-group get west table 9
mesh-group get-next table 9 index 0
mesh-group change-and-get index 7 table 9 flags 0x10
mesh-group delete index 7 table 9
unit add ge-0/1/1 5
family add ge-0/1/1 5 50 table 9
bridge-domain add-and-get blue+100 table 9 config vpls-f/blue vlan 100 max-macs 50
bridge-domain add red table 9 config vpls-f/red vlan 200,300 filters 1,2,3,4,5,6,7
bridge-domain add-and-get vx table 9 config vpls-f/vx cfg-flags 0x1000
bridge-domain get-next table 9
bridge-domain change-and-get index 1 items-only item cfg:2:2 item shared-vlan:7 item rgid:3
binding add-and-get ifl 69 bd 1 vlan 100 stp 3 seq 1
binding add ifl 69 kind isid isid 4660 bd 32768 pbn-bd 2 bda 00:00:5e:00:53:01
binding get-next ifl 69 bd 32768
binding change ifl 69 bd 1 max-learn 5 clear 4
bridge-domain delete index 1
binding delete ifl 69 bd 1
bridge-domain delete index 2
binding delete ifl 69 kind isid isid 4660 bd 32768
table delete vpls-f af 50
REQ
envelope=mesh envelope_n=0
run mesh_bad 00 <<'REQ'
mesh-group add x table 4000
mesh-group add table 9
mesh-group add aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa table 9
mesh-group delete index 0 table 9
mesh-group get nowhere table 9
binding add ifl 4000 bd 10
binding add-and-get ifl 69 kind 9
binding get ifl 69 kind nh bd 10
bridge-domain add green table 9 config vpls-f/blue
bridge-domain add green table 4000 config x/green
bridge-domain change index 1 vlan 5
bridge-domain change index 1 items-only item 0x8000006:1 item seq:1
bridge-domain get index 32768
8: mesh-group add y table 9
12: bridge-domain add z table 9 config vpls-f/z
REQ
envelope=
# Fabric multicast groups on a backup (mode bit 1), then read.
run fmgrp_backup 02 <<'REQ'
fabric-group add index 7 devices 3,1,2
fabric-group add index 9 devices 4 flags 1
fabric-group add index 10 devices 2,3,1 flags 1
fabric-group change index 7 devices 5
fabric-group get index 7
fabric-group get-next index 7
fabric-group delete index 9
fabric-group delete index 9
fabric-group add-and-get index 11
REQ
# Multicast composite routes re-expanded where they stand (selector 12: units
# and extra next hops, uneven and empty lists too), and a backup's routes
# naming the master's forwarding and waiting next hops.
run route_reexpand 00 <<'REQ'
nexthop add type indirect family inet ifl 65 fwd-type composite func 9 members 1294,1295 kflags 0x4000
route add 198.51.100.0/24 nexthop 131069
route change 198.51.100.0/24 nexthop 131069 reexpand 65:1294
route change 198.51.100.0/24 nexthop 131069 reexpand 65:1294,66:1295,99999:1
route change 198.51.100.0/24 nexthop 131069 reexpand -
route change 203.0.113.0/24 nexthop 131069 reexpand 65:1294
route delete 198.51.100.0/24
REQ
run route_reexpand_backup 02 <<'REQ'
nexthop add type indirect family inet ifl 65 fwd-type composite func 9 members 1294,1295 kflags 0x4000
route add 198.51.100.0/24 nexthop 131069 third-nh 131069 iflist-nh 131069
route change 198.51.100.0/24 nexthop 131069 third-nh 99999
route change 198.51.100.0/24 nexthop 131069 third-nh 1294 iflist-nh 0
route delete 198.51.100.0/24
REQ
# An IPv6 bridge-domain multicast table (option 0x2): keys of the domain, 1
# and 0 ahead of the group and source (304 bits), one differing in its last
# bit, one past the longest, one cut short, the group alone, and the long
# key refused by a plain table.
run bridge6_keys 00 <<'REQ'
table add bd9.inet6 af 28 kind 12 options 2
route add inet6:000900010000ff0e000000000000000000000001000220010db8000000000000000000000077/304 table 3 nh-type discard
route get inet6:000900010000ff0e000000000000000000000001000220010db8000000000000000000000077/304 table 3
route get inet6:000900010000ff0e000000000000000000000001000220010db8000000000000000000000076/304 table 3
route add inet6:000900010000ff0e000000000000000000000001000220010db800000000000000000000007780/305 table 3 nh-type discard
20: route add inet6:000900010000ff0e000000000000000000000001000220010db8000000000000000000000077/304 table 3 nh-type discard
route add inet6:000900010000ff0e0000000000000000000000010002/176 table 3 nh-type discard
route get inet6:000900010000ff0e0000000000000000000000010002/176 table 3
route add inet6:000900010000ff0e000000000000000000000001000220010db8000000000000000000000077/304 table 0 nh-type discard
route delete inet6:000900010000ff0e0000000000000000000000010002/176 table 3
route delete inet6:000900010000ff0e000000000000000000000001000220010db8000000000000000000000077/304 table 3
table delete bd9.inet6 af 28
REQ
# A backup's multicast composites with the master's make-before-break list:
# a whole one, one shorter than its header, one claiming more than it holds.
run fmbb_lists 02 <<'REQ'
composite add family inet ifl 65 index 1200 func 9 members 1294,1295 pfe-list 1400abcd000000000301080010000000030108001000000000
composite add family inet ifl 65 index 1201 func 9 members 1295 pfe-list 1400
composite add family inet ifl 65 index 1202 func 9 members 1294 pfe-list ff00abcd0000000003010800
composite delete index 1200
REQ
# Circuits of the state's units: reads, walks, clears, adds and changes,
# refused operations, and requests cut short.
envelope=circuit envelope_n=0
run circuits 00 <<'REQ'
circuit add ge-0/1/0 0 5.32 flags 0x10
circuit change ge-0/1/0 0 5.32 flags 0x2
circuit get ge-0/1/0 0 5.32 full
circuit get-next ge-0/1/0 0
circuit get-next ge-0/1/0 0 5.32
circuit clear ge-0/1/0 0 5.32
circuit clear ge-0/1/0 0
circuit delete ge-0/1/0 0 5.32
circuit get xe-9/9/9 4 1.1
8: circuit get ge-0/1/0 1 0.5
24: circuit get-next ge-0/1/1 0 full
REQ
envelope=
# Route-class counters of a state's unit: classes named, families that
# count them, gets of each kind by index and by name, clears, and
# malformed requests (lengths, names past the message, other operations).
run route_classes 00 <<'REQ'
nametable add 1 gold
nametable add 2 red
family change ge-0/1/0 0 inet flags 0x6100
stats rtclass get index 65 family 2 kind 1
stats rtclass get index 65 family 2 kind 1 class-name gold
stats rtclass get name ge-0/1/0 unit 0 family 2 kind 2 class 1
stats rtclass get index 65 family 2 kind 3
stats rtclass get index 65 family 2 kind 4
stats rtclass clear index 65 family 2 kind 1 class 129
stats rtclass get index 65 family 2 kind 1 class 129 flags 2
stats rtclass op 5 index 65 family 2 kind 1
stats rtclass get index 66 family 2 kind 1
stats rtclass get index 65 family 2 kind 1 hdrlen 20
stats rtclass get index 65 family 2 kind 1 class-name gold short 50
stats rtclass get index 65 family 2 kind 1 version 99 hdrlen 44 short 44
8: stats rtclass get index 65 family 2 kind 2 class-name red
REQ
# Port-mirroring analyzers over the state's units: input lists, an output
# next hop, VLAN lists; changes of each part; deletes.
run analyzer_life 00 <<'REQ'
analyzer add-and-get span ingress 65,67 egress 68 vlans1 10,11 vlans2 20 value16 7 value8 1
analyzer add mirror output-nh 1294 flags 1
analyzer get-next index 0
analyzer get index 1
analyzer change-and-get index 1 mask 0x4 ingress 66
analyzer change index 1 mask 0x8 egress 65,66,67
analyzer change index 2 mask 0x800 output-ifl 67
analyzer change index 2 mask 0x10 output-nh 1295 output-vlan 3 flags 1
analyzer change index 1 mask 0x6e3 vlans1 1,2,3 value8 9 flags 0xe value120 5
analyzer delete index 1
analyzer add-and-get span ingress 67
analyzer delete index 2
REQ
envelope=analyzer envelope_n=0
run analyzer_bad 00 <<'REQ'
analyzer add
analyzer add-and-get
analyzer add dup ingress 65,65
analyzer add x ingress 65
analyzer add x egress 67
analyzer get index 999
analyzer change index 999 mask 1
analyzer delete index 999
analyzer change index 1 mask 0x4 ingress 66,66
8: analyzer add y ingress 65,67
12: analyzer add z vlans1 1,2,3
REQ
envelope=
# Interface cards: added, read back, taken offline and back, refused
# (a card in an occupied slot, changes and deletes of an empty one, a
# slot past the last FPC), deleted and added again in the same slot.
run card_life 00 <<'REQ'
card add index 9 type 700 options 5
card add index 12 type 701 state 1
card get index 9
card get-next index 7
card change index 9 req-flags 1 state 0
card change index 9 req-flags 1
card change index 9 flags 8
card add index 9 type 702
card change index 10 req-flags 1 state 1
card delete index 10
card add index 65535 type 1
card get-next index 65535
card delete index 9
card add index 9 type 702
40: card change index 12 req-flags 1 state 0 options 3
card delete index 12
card delete index 9
REQ
# Service cards: a multiservices card with its options (kept only in its
# multiservices kind), state changes with the services flag, a new kind,
# two state items, an options item cut short; deleted.
run card_services 00 <<'REQ'
card add index 8 type 678 mode 4 ms-options 1,2,300,4,5,6,65535,8,9,10,11,12,255
card add index 9 type 2645 mode 3 ms-options 1,2,3,4,5,6,7,8,9,10,11,12,13
card add index 12 type 659
card get index 8
card change index 8 req-flags 1 svc-flag
card change index 8 req-flags 1 state 0 svc-flag
card change index 12 req-flags 1 new-mode 7 state 0
card change index 9 req-flags 1 state 0 state 1
30: card add index 13 type 678 mode 4 ms-options 1,2,3,4,5,6,7,8,9,10,11,12,13
card delete index 8
card delete index 9
card delete index 12
REQ
# Service-card devices: a monitoring device with its opcodes, password and
# redundancy state, changed (options, a shorter password, an opcode list of
# one entry, a long password), a unit on it; adds the drivers refuse (an
# unknown port type, a redundancy TLV cut short); a PIC-peer device with its
# units; all deleted with the card.
run ms_devices 00 <<'REQ'
card add index 1 type 620 state 1
device add mo-0/1/0 fpc 0 pic 1 porttype 38 pic-id 620 ms-opcodes 1=7,2=9,11=4464,6=3,14=5 password s3cr3t ms-unit 65 redundancy 2
device get mo-0/1/0
unit add mo-0/1/0 0
device change mo-0/1/0 ms-options 1=3,13=65,16=0x80000210,27=258 password abc password-len 3
device change mo-0/1/0 ms-options 27=1
device change mo-0/1/0 fpc 0 pic 1 porttype 38 pic-id 620 ms-opcodes 1=8
device change mo-0/1/0 ms-opcodes 1=9 redundancy 1
device change mo-0/1/0 password aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa
stats device mo-0/1/0
device add mo-0/1/1 fpc 0 pic 1 porttype 37 pic-id 620
device add mo-0/1/1 fpc 0 pic 1 porttype 38 pic-id 620 tlv 138:00
device add mo-0/1/1 fpc 0 pic 1 porttype 38 pic-id 620 tlv 142:0001
device add pc-0/1/0 fpc 0 pic 1 porttype 78 pic-id 620
unit add pc-0/1/0 16383
unit add pc-0/1/0 0
device get pc-0/1/0
unit delete mo-0/1/0 0
device delete mo-0/1/0
device delete mo-0/1/1
unit delete pc-0/1/0 0
unit delete pc-0/1/0 16383
device delete pc-0/1/0
card delete index 1
REQ
# A port's VLAN autoconfiguration, single and stacked ranges, at its add
# (a record of its whole fixed size, so once only).
run port_autoconf 00 <<'REQ'
device add ge-0/2/0 lladdr 00:00:5e:00:53:20 safilter 00:00:5e:00:53:21,00:00:5e:00:53:22 autoconf v1:100-199,300-310;v2:400-409;s3:10-20/30-40
unit add ge-0/2/0 101 vlan 101
device get ge-0/2/0
unit delete ge-0/2/0 101
device delete ge-0/2/0
REQ
# A VPLS family's settings as items of its requests: applied, read back,
# refused (values out of range, a record cut short), unknown ones dropped.
envelope=vplsitems envelope_n=0
run vpls_family_items 00 <<'REQ'
table add vpls-f af 50 id 9
mesh-group add west table 9 index 7
unit add ge-0/1/1 6
family add ge-0/1/1 6 50 table 9 item 161=4 item 193=1 item 365=1 item 223=2
family get ge-0/1/1 6 50
family change ge-0/1/1 6 50 table 9 item 165=2
family change ge-0/1/1 6 50 table 9 item 244=0 item 244=1 item 194=3
family change ge-0/1/1 6 50 table 9 item 28672=1 item 208=7 item 162=3 item 165=1 item 164=1
family get ge-0/1/1 6 50
unit add ge-0/1/1 7
family add ge-0/1/1 7 50 table 9 item 194=2
4: family change ge-0/1/1 6 50 table 9 item 161=9
family delete ge-0/1/1 6 50
table delete vpls-f af 50
gencfg add 13 1 key 0a01 flags 2 data ffffffff11223344
gencfg add 13 1 key 0a02 flags 2 data 00
gencfg change 13 1 key 0a01 flags 2 data 01000300aa
gencfg change 13 1 key 0a01 flags 2 data 00000300aabb
gencfg delete 13 1 key 0a01 flags 2
REQ
# A VPLS family's pseudowire entries: added, replaced, deleted by key, an
# unknown action and a missing key ending the list, a list cut short.
envelope=vplspw envelope_n=0
run vpls_pw_topology 00 <<'REQ'
table add vpls-p af 50 id 10
unit add ge-0/1/1 8
family add ge-0/1/1 8 50 table 10 pw 7,2,192.0.2.1,198.51.100.1,1,1,1,0 pw 7,1,192.0.2.1,198.51.100.1,2,2,2,0
family change ge-0/1/1 8 50 table 10 pw 7,1,192.0.2.1,198.51.100.1,8,8,8,0 pw 7,2,192.0.2.1,198.51.100.1,5,6,7,2
family get ge-0/1/1 8 50
family change ge-0/1/1 8 50 table 10 pw 7,1,192.0.2.1,0.0.0.0,0,0,0,1 pw 9,9,192.0.2.9,0.0.0.0,0,0,0,4 pw 7,2,192.0.2.1,0.0.0.0,0,0,0,1
family change ge-0/1/1 8 50 table 10 pointchange pw 3,3,203.0.113.3,198.51.100.1,1,1,1,2
family change ge-0/1/1 8 50 table 10 pw 1,1,192.0.2.1,0.0.0.0,0,0,0,1
20: family change ge-0/1/1 8 50 table 10 pw 4,4,192.0.2.4,198.51.100.1,1,1,1,0 pw 5,5,192.0.2.5,198.51.100.1,1,1,1,0
family get ge-0/1/1 8 50
family delete ge-0/1/1 8 50
table delete vpls-p af 50
REQ
envelope=
# A VPLS instance with its own bridge domain and one without (options 1):
# an access family bound implicitly, a daemon's binding of it refused,
# point changes of family items (one refused, one unknown), deletes.
run vpls_default_bd 00 <<'REQ'
table add vpls-d af 50 id 11
table add vpls-t af 50 id 12 options 1
unit add ge-0/1/1 8
family add ge-0/1/1 8 50 table 11 item 161=4
binding add ifl 65 bd 1
family change ge-0/1/1 8 50 table 11 pointchange item 161=6 item 223=3 item 28800=1
family change ge-0/1/1 8 50 table 11 pointchange item 165=2
family change ge-0/1/1 8 50 table 11 pointchange
4: family change ge-0/1/1 8 50 table 11 pointchange item 193=1
family get ge-0/1/1 8 50
family delete ge-0/1/1 8 50
bridge-domain add blue+1 table 12 config vpls-t/blue vlan 10
table delete vpls-t af 50
table delete vpls-d af 50
REQ
# Logical tunnel units: a pair bound both ways, a unit naming itself, a
# VPLS peer taking its Ethernet peer's pooled address through its family,
# link addresses the checks refuse (VLAN 4095, DLCI 0, a length byte that
# differs from the address, short and over-long addresses), the deletes.
run lt_life 00 <<'REQ'
device add lt-0/0/0 lladdr 00:00:5e:00:53:30 porttype 30
unit add lt-0/0/0 1 encaps 14 lt-peer 2
unit add lt-0/0/0 2 encaps 57 vlan 20 lt-peer 1
unit add lt-0/0/0 3 encaps 14 lt-peer 3
unit get lt-0/0/0 1
unit change lt-0/0/0 2 encaps 57 vlan 21 flags 0x4
unit add lt-0/0/0 4 encaps 57 vlan 4095 lt-peer 5
unit add lt-0/0/0 5 encaps 11 dlci 0001 lt-peer 6
unit add lt-0/0/0 5 encaps 11 dlci 04010000 lt-peer 6
unit add lt-0/0/0 5 encaps 11 dlci 04 lt-peer 6
unit add lt-0/0/0 5 encaps 13 dlci 040001 lt-peer 6
unit add lt-0/0/0 5 encaps 11 tunnel-addr 0c12000000000000200004000401 lt-peer 6
unit add lt-0/0/0 5 encaps 14 tunnel-addr ff12000000000000200004000401 lt-peer 6
unit add lt-0/0/0 6 encaps 12 dlci 0441 lt-peer 5
table add vpls-l af 50 id 13
unit add lt-0/0/0 7 encaps 14 lt-peer 8
unit add lt-0/0/0 8 encaps 49 lt-peer 7
family add lt-0/0/0 8 50 table 13
family add lt-0/0/0 7 inet
family delete lt-0/0/0 8 50
unit delete lt-0/0/0 8
unit delete lt-0/0/0 2
unit delete lt-0/0/0 3
table delete vpls-l af 50
REQ
envelope=
# Plain analyzer requests during an upgrade (mode bit 7): a change of index
# 1's value, its delete, an add (refused), lengths past the message and
# lengths whose 16-bit sum wraps.
python3 - "$out/rts_output/analyzer_plain" <<'PY'
import struct, sys
def plain(op, index, name=b"", lens=(0, 0, 0, 0), var=b""):
    part = name + bytes(-len(name) % 4) + var
    hdr = struct.pack("<IBBBBIIIHH", 0, 98, 88, op, 0, 88 + len(part), 1, 0, 88, 0) + bytes(8)
    body = struct.pack("<HHIII", index, 0, 0, 0x1, 0)
    body += struct.pack("<HBBHHIHHHH", 77, 0, len(name), lens[0], lens[1], 0, 0, lens[2], lens[3], 0)
    body += struct.pack("<IIIII", 0, 0, 0, 0, 0)
    msg = hdr + body + part
    assert len(hdr + body) == 88
    return struct.pack(">H", len(msg)) + msg
recs = plain(2, 1, b"span\0", (0, 0, 4, 0), struct.pack("<HH", 30, 31)) + plain(3, 1)
recs += plain(1, 0, b"new\0") + plain(2, 1, lens=(0x8000, 0x8000, 0, 0)) + plain(2, 1, lens=(0xFFFE, 0xFFFE, 0, 0))
recs += plain(2, 1, lens=(8, 0, 0, 0))
open(sys.argv[1], "wb").write(b"\x80\x00" + recs)
PY
# Plain VLAN requests during an upgrade (mode bit 7): an add of "old" (tag 5,
# two bytes of relayed data), the delete of index 1, and an add whose name
# runs past the message.
python3 - "$out/rts_output/vlan_plain" <<'PY'
import struct, sys
def plain(op, name, index, data=b""):
    var = name + data
    body = struct.pack("<IBBBBIIIHH", 0, 98, 84, op, 0, 88 + len(var), 1, 0, 88, 0) + bytes(8)
    body += struct.pack("<HHIIII", index, 5, 300, 0x10, 0, 0)
    body += struct.pack("<BBHIHHIII", len(name), 0, 0, 0, 0, 0, 0, 0, 0)
    body += struct.pack("<BBB5sHH", len(data), 0, 0, bytes(5), 0, 0)
    assert len(body) == 88
    msg = body + var
    return struct.pack(">H", len(msg)) + msg
recs = plain(1, b"old\0", 0, b"xy") + plain(3, b"", 1) + plain(1, b"", 0)
bad = bytearray(plain(1, b"", 0)); bad[2 + 52] = 9
open(sys.argv[1], "wb").write(b"\x80\x00" + recs + bytes(bad))
PY
# The same requests with the stand-in handlers (mode bit 6), echoing (bit 4).
{ printf '\x50\x00'; tail -c +3 "$out/rts_output/route_life"; } >"$out/rts_output/standin_echo"
{ printf '\x70\x20'; tail -c +3 "$out/rts_output/interface_life"; } >"$out/rts_output/standin_replies"
# A plain request of type 17 and an IDR envelope of member type 0.
printf '\x40\x00\x00\x18\x00\x00\x00\x00\x63\x11\x01\x00\x18\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00' \
	>"$out/rts_output/plain"
printf '\x50\x00\x00\x28\x22\x50\x00\x00\x1c\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x62\x00\x01\x00\x28\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' \
	>"$out/rts_output/idr"
for f in analyzer_plain vlan_plain standin_echo standin_replies plain idr; do
	mine "$out/rts_output/$f"
done

# What engines send: a kernel with two fesim engines on its wire takes the
# start-up state and a few statistics reads, an engine reports a link down
# and asks resolves; every record they send is kept ([mode 1] then the
# records: the peer-input target's layout, its peer online).
kernel=${KERNEL:-build/kernel} fesim=${FESIM:-build/tools/fesim}
if [ -x "$kernel" ] && [ -x "$fesim" ]; then
	rm -f "$out"/pfe_input/fesim-*
	mkdir -p "$out/pfe_input"
	k=$tmp/k
	mkdir -p "$k"
	"$kernel" --ether "bme0=wire:$k/kw,peer=$k/fw" --syscall-socket "$k/sys" >"$k/kernel.log" 2>&1 &
	kpid=$!
	for _ in $(seq 200); do [ -S "$k/sys" ] && break; sleep 0.1; done
	"$rtsock" --socket "$k/sys" family add bme0 0 tnp
	"$rtsock" --socket "$k/sys" address add bme0 0 tnp 4/32
	printf '1294 192.0.2.2\n1295 198.51.100.2 1\n' >"$k/resolves"
	"$fesim" --wire "$k/fw" --peer "$k/kw" --engines 2 --index 1 --slot 1 --link-down 1 --report-after 500 \
		--resolve-file "$k/resolves" --record "$k/rec" --quiet --dump /dev/null &
	fpid=$!
	sleep 2
	# The state's requests, sent one by one (each record is [length][request]).
	tail -c +1 "$out/state" | python3 -c '
import subprocess, sys
data = sys.stdin.buffer.read()
i = 0
while i + 2 <= len(data):
    n = data[i] << 8 | data[i + 1]
    open(sys.argv[2], "wb").write(data[i + 2:i + 2 + n])
    subprocess.run([sys.argv[1], "--socket", sys.argv[3], "--raw", sys.argv[2]], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    i += 2 + n
' "$rtsock" "$k/one" "$k/sys"
	"$rtsock" --socket "$k/sys" stats device ge-0/1/0 >/dev/null 2>&1 || true
	"$rtsock" --socket "$k/sys" stats unit ge-0/1/0 0 kind pfe >/dev/null 2>&1 || true
	kill -USR2 "$fpid" 2>/dev/null
	sleep 2
	kill "$fpid" "$kpid" 2>/dev/null
	wait "$fpid" "$kpid" 2>/dev/null || true
	if [ -s "$k/rec" ]; then
		{ printf '\x01'; cat "$k/rec"; } >"$out/pfe_input/fesim-download"
	else
		echo "fuzz_corpus: the engines recorded nothing (kernel log: $k/kernel.log)" >&2
	fi
else
	echo "fuzz_corpus: $kernel or $fesim not built: no recorded engine records" >&2
fi

# The list of what this run wrote, for the next one.
LC_ALL=C sort -u "$tmp/made" >"$made"
du -sh --apparent-size "$out"
