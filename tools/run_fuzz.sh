#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in one tree, $FUZZ_BUILD (default build-fuzz;
# configured here when missing), and runs each for FUZZ_SECONDS seconds
# (default 60): the codec targets seeded with the golden vectors, then the
# targets that boot the kernel (FUZZ_KERNEL_TARGETS).
# Exits non-zero on the first finding; crashing inputs stay in
# $FUZZ_BUILD/artifacts.
#
#   tools/run_fuzz.sh                  FUZZ_SECONDS=10 tools/run_fuzz.sh
#   FUZZ_TARGETS="tlv idr" tools/run_fuzz.sh
#   FUZZ_TARGETS= FUZZ_KERNEL_TARGETS=rts_output tools/run_fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."
out=${FUZZ_BUILD:-build-fuzz}
secs=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS-"tlv idr envelope sysbridge ifl_msg ifdev_msg iff_msg ifa_msg ifdest_msg rts_msg_info sockaddr_idl rnh_info rtm_msg rnhc_msg rnh_msg rnhs_msg rt_msg tagp msg_tagp"}
ktargets=${FUZZ_KERNEL_TARGETS-"rts_output tnp_input rdp_input ifmsg pfe_input pfe_dispatch pfe_nh pfe_ifdtlv ip_rtb pfe_ifltlv inet_input if_ioctl"}
cxx=${FUZZ_CXX:-clang++}
jobs=${JOBS:-3}

command -v "$cxx" >/dev/null || { echo "run_fuzz: $cxx not found" >&2; exit 1; }
# One clang tree with the sanitizers holds every target: the codec targets
# link its host codecs, the kernel-booted ones its kernel objects. The CI's
# sanitizer tree is such a tree, so nothing is built twice there.
if [ ! -f "$out/CMakeCache.txt" ]; then
	cmake -S . -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="${cxx/++/}" \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKERNEL_FUZZ=ON -DKERNEL_SANITIZE=ON -DKERNEL_BENCH=OFF >/dev/null
fi
grep -q '^KERNEL_FUZZ:BOOL=ON' "$out/CMakeCache.txt" ||
	{ echo "run_fuzz: $out is not a tree configured with KERNEL_FUZZ" >&2; exit 1; }
mkdir -p "$out/artifacts" "$out/corpus"
build=(fuzz_make_corpus rtsock)
for t in $targets $ktargets; do build+=("fuzz_$t"); done
cmake --build "$out" -j "$jobs" --target "${build[@]}" >/dev/null
rm -rf "$out/seeds"
mkdir -p "$out/seeds"
"$out/fuzz_make_corpus" "$out/seeds"

if [ -n "$ktargets" ]; then
	# Seeds of rts_output: [mode][cut] and a plain request of type 17, an
	# IDR envelope of member type 0.
	mkdir -p "$out/seeds/rts_output"
	printf '\x00\x00\x00\x00\x00\x00\x63\x11\x01\x00\x18\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00' \
		>"$out/seeds/rts_output/plain"
	printf '\x10\x00\x22\x50\x00\x00\x1c\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x62\x00\x01\x00\x28\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' \
		>"$out/seeds/rts_output/idr"
	# Bad device requests as rtsock builds them (mode 0, uncut): a name
	# with no known prefix, a 60-byte name without its zero, an item of an
	# unknown type, source filters over a port's 64 slots, and a request cut
	# short so that its lengths run past its end.
	seed_request() {
		local name=$1 cut=$2
		shift 2
		"$out/tools/rtsock" --dump "$out/seeds/bad.bin" "$@"
		local n
		n=$(($(wc -c <"$out/seeds/bad.bin") - cut))
		{ printf '\x00\x00'; head -c "$n" "$out/seeds/bad.bin"; } >"$out/seeds/rts_output/$name"
		# the whole request is an envelope seed too
		cp "$out/seeds/bad.bin" "$out/seeds/envelope/$name"
		rm -f "$out/seeds/bad.bin"
	}
	bad_device() {
		local name=$1 cut=$2
		shift 2
		seed_request "$name" "$cut" device add "$@"
	}
	mac=00:00:5e:00:53:01
	bad_device dev_prefix 0 zz-0/0/0 lladdr $mac
	bad_device dev_name60 0 ge-0/0/0xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx lladdr $mac name-unterminated
	bad_device dev_item 0 ge-0/0/1 lladdr $mac safilter +1 item-type 4000
	bad_device dev_filters 0 ge-0/0/2 lladdr $mac safilter +65
	bad_device dev_cut 12 ge-0/0/4 lladdr $mac safilter +2
	# Unilist requests: members by index with weights and flags, one
	# member, a pair of three, 65 members, members naming nothing, and a
	# request cut inside its member records.
	many=$(printf '1040,%.0s' $(seq 64))1041
	seed_request nh_unilist 0 nexthop add type unilist family inet members 1040:10,1041:10,1042:20:1
	seed_request nh_unilist_one 0 nexthop add type unilist family inet members 1040
	seed_request nh_unilist_pair3 0 nexthop add type unilist family inet members 1040,1041,1042 nh-flags 1
	seed_request nh_unilist_65 0 nexthop add type unilist family inet members "$many"
	seed_request nh_unilist_none 0 nexthop add type unilist family inet members 0,999999:0:1
	seed_request nh_unilist_cut 300 nexthop add type unilist family inet members 1040,1041
	# Indexed requests: a class of two, a class past its mode, a cut one;
	# indirect requests over a next hop by index, over a unilist, and a
	# change towards itself.
	seed_request nh_idxd 0 nexthop add type indexed family inet mode 0 classes 0:1040,1:1041,1:1042,2:1040,3:1041
	seed_request nh_idxd_mode 0 nexthop add type indexed family inet mode 1 classes 0:1040,4:1041
	seed_request nh_idxd_cut 400 nexthop add type indexed family inet mode 3 classes 0:1040,1:1041
	seed_request nh_indr 0 nexthop add type indirect family inet fwd-type unicast fwd-nexthop 1040 kflags 0x4000
	seed_request nh_indr_list 0 nexthop add type indirect family inet fwd-type unilist members 1040,1041
	seed_request nh_indr_self 0 nexthop change index 1050 type indirect family inet fwd-type unicast fwd-nexthop 1050
	# li and le requests: a LINH with its value, its change and the support
	# probe; a LIMD with its encapsulation, one with an over-long address
	# and a cut one; an le request with no device of its type.
	seed_request nh_linh 0 nexthop add type linh family inet ifl 70 li-value 4660
	seed_request nh_linh_change 0 nexthop change index 1050 type linh family inet ifl 70 li-value 7
	seed_request nh_linh_probe 0 nexthop add type linh ifl 0
	seed_request nh_limd 0 nexthop add type limd family inet ifl 70 limd-src 192.0.2.1 limd-dst 192.0.2.9 limd-sport 5000 limd-dport 6000 limd-flags 1
	seed_request nh_limd_long 0 nexthop add type limd family inet ifl 70 limd-src 2001:db8::1 limd-dst 192.0.2.9
	seed_request nh_limd_cut 300 nexthop add type limd family inet ifl 70 limd-src 192.0.2.1 limd-dst 192.0.2.9 limd-ttl 3
	seed_request nh_le 0 nexthop add type le family inet li-value 1
	# Seeds of ifmsg: [mode][op][24 field bytes][name length][name]: a
	# device add-and-get, a unit add on it, an IPv4 family add on the unit.
	mkdir -p "$out/seeds/ifmsg"
	z='\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'
	printf "\x10\x08${z}${z}\x00\x00\x00\x00\x08ge-0/0/0" >"$out/seeds/ifmsg/ifd"
	printf "\x11\x01${z}${z}\x00\x00\x00\x00\x08ge-0/0/0" >"$out/seeds/ifmsg/ifl"
	# Seeds of rdp_input: segments [flags][ctl][seq][ack][length delta][n]
	# around the open connection: data in order, then an acknowledgement of
	# two of our records.
	mkdir -p "$out/seeds/rdp_input"
	printf '\x42\x00\x00\x00\x00\x00\x00\x04abcd\x42\x00\x00\x00\x00\x01\x00\x00' >"$out/seeds/rdp_input/data_ack"
	printf "\x12\x01${z}\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x08ge-0/0/0" >"$out/seeds/ifmsg/iff"
	# Addresses on the run's inet port: [dst][local][broadcast] prefixes of
	# [bits][4 bytes] after the name: a /24 and its delete, a /31, a /32.
	a="\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x08ge-0/0/0"
	printf "\x13\x01${a}\x18\xc0\x00\x02\x00\x20\xc0\x00\x02\x01\x00\x00\x00\x00\x00" >"$out/seeds/ifmsg/ifa24"
	printf "\x13\x03${a}\x18\xc0\x00\x02\x00\x20\xc0\x00\x02\x01\x00\x00\x00\x00\x00" >"$out/seeds/ifmsg/ifa24del"
	printf "\x13\x01${a}\x1f\xc6\x33\x64\x00\x20\xc6\x33\x64\x01\x00\x00\x00\x00\x00" >"$out/seeds/ifmsg/ifa31"
	printf "\x13\x01${a}\x00\x00\x00\x00\x00\x20\xcb\x00\x71\x01\x20\xcb\x00\x71\xff" >"$out/seeds/ifmsg/ifa32"
	# The table's local family (".local." unit 0): an add that answers with
	# its record, and a delete of a port address's local next hop.
	l="\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x07.local."
	printf "\x13\x08${l}\x00\x00\x00\x00\x00\x20\xc6\x33\x64\x09\x00\x00\x00\x00\x00" >"$out/seeds/ifmsg/local_addget"
	printf "\x13\x03${l}\x00\x00\x00\x00\x00\x20\xc0\x00\x02\x01\x00\x00\x00\x00\x00" >"$out/seeds/ifmsg/local_del"
	# Seeds of pfe_dispatch: records [length][subtype][status][body]: a link
	# down of device 1 with an ASIC-error TLV, its link up, a speed report.
	mkdir -p "$out/seeds/pfe_dispatch"
	printf '\x00\x11\x00\x09\x00\x00\x00\x00\x01\x00\x08\x01\x7c\x00\x08\x00\x00\x00\x00' >"$out/seeds/pfe_dispatch/mdown"
	printf '\x00\x09\x00\x08\x00\x00\x00\x00\x01\x00\x00' >"$out/seeds/pfe_dispatch/mup"
	# Seed of pfe_ifdtlv: [items][item type], then two TLVs (types 7 and 9).
	mkdir -p "$out/seeds/pfe_ifdtlv"
	printf '\x00\x00\x00\x07\x00\x08\x00\x01\x02\x03\x04\x09\x00\x04\x00' >"$out/seeds/pfe_ifdtlv/two"
	# Seeds of pfe_ifltlv: an ingress overhead (345) and an opaque TLV (256);
	# then the same block as 40 bytes under one storm-control item (217).
	mkdir -p "$out/seeds/pfe_ifltlv"
	printf '\x00\x00\x00\x59\x01\x05\x00\xfd\x00\x00\x00\x00\x01\x08\x00\x01\x02\x03\x04' >"$out/seeds/pfe_ifltlv/two"
	{ printf '\x01\x00\xd9\x59\x01\x05\x00\xfd\x00\x00\x00\x00\x01\x08\x00\x01\x02\x03\x04'; head -c 24 /dev/zero; } >"$out/seeds/pfe_ifltlv/items"
	printf '\x00\x1b\x00\xb7\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x3b\x9a\xca\x00' >"$out/seeds/pfe_dispatch/nego"
	# Seed of pfe_nh: two resolve requests for 10.9.9.5 through resolve next
	# hop 4000 ([subtype][status][type bit][length][body]).
	mkdir -p "$out/seeds/pfe_nh"
	r='\x00\x0e\x00\x00\x00\x10\x00\x00\x0f\xa0\x00\x00\x00\x00\x00\x20\x02\x00\x0a\x09\x09\x05'
	printf "$r$r" >"$out/seeds/pfe_nh/resolve_twice"
	# Seed of ip_rtb: a table with the multicast routes, a /24 user route
	# in it, a lookup of an address inside it, a 104-bit key of a UDP
	# packet, and the table's delete.
	mkdir -p "$out/seeds/ip_rtb"
	printf '\x00\x01\x04\x01\x00\x00\x02\x01\x18\xc6\x33\x64\x00\x00\x00\x03\x01\x00\xc6\x33\x64\x07\x00\x00\x00\x04\x68\x18\x45\x00\x00\x18\x00\x00\x00\x00\x40\x11\x00\x00\xcb\x00\x71\x09\xc6\x33\x64\x07\x00\x35\x00\x35\x01\x01' \
		>"$out/seeds/ip_rtb/table_route_lookup_key"
	# Seed of inet_input: [mode], then an ARP request from 192.0.2.2 for
	# 192.0.2.1 and an echo request between them, each [length][frame].
	mkdir -p "$out/seeds/inet_input"
	printf '\x00\x00\x2a\xff\xff\xff\xff\xff\xff\x02\x00\x00\x00\x00\x02\x08\x06\x00\x01\x08\x00\x06\x04\x00\x01\x02\x00\x00\x00\x00\x02\xc0\x00\x02\x02\x00\x00\x00\x00\x00\x00\xc0\x00\x02\x01\x00\x2e\x02\x00\x00\x00\x00\x01\x02\x00\x00\x00\x00\x02\x08\x00\x45\x00\x00\x20\x00\x01\x00\x00\x40\x01\xf6\xd8\xc0\x00\x02\x02\xc0\x00\x02\x01\x08\x00\x33\x37\x00\x01\x00\x01\x61\x62\x63\x64' \
		>"$out/seeds/inet_input/arp_then_echo"
	# Fragment series of inet_input, without Ethernet headers (mode 1): an
	# echo request in three pieces in order, reversed, with an overlap and
	# a duplicate, and seventeen pieces with gaps.
	python3 - "$out/seeds/inet_input" <<'PY'
import os, struct, sys
def ck(b):
    s = sum(struct.unpack('!%dH' % (len(b) // 2), b + b'\0' * (len(b) % 2)))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff
def piece(ident, off, mf, data):
    h = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(data), ident, off // 8 | (0x2000 if mf else 0), 64, 1, 0,
                    bytes([192, 0, 2, 2]), bytes([192, 0, 2, 1]))
    return h[:10] + struct.pack('!H', ck(h)) + h[12:] + data
icmp = struct.pack('!BBHHH', 8, 0, 0, 1, 1) + bytes(range(56))
icmp = icmp[:2] + struct.pack('!H', ck(icmp)) + icmp[4:]
a, b, c = (0, icmp[:24], True), (24, icmp[24:48], True), (48, icmp[48:], False)
series = {
    'frag_inorder': [a, b, c],
    'frag_reverse': [c, b, a],
    'frag_overlap_dup': [a, (16, b'\xee' * 8 + icmp[24:48], True), b, c],
    'frag_spread': [(16 * i, bytes(8), True) for i in range(17)],
}
for name, ps in series.items():
    with open(os.path.join(sys.argv[1], name), 'wb') as f:
        f.write(b'\x01')
        for off, data, mf in ps:
            p = piece(7, off, mf, data)
            f.write(struct.pack('!H', len(p)) + p)
PY
	# Seeds of inet_input in mode 1 (IPv4 without a link header): ICMP
	# messages of every kind the input handles (echo, timestamp, mask,
	# need-fragment, port unreachable, redirect, time exceeded, parameter
	# problem, source quench, type 40, type 200, a short quote), and packets
	# that ask for errors or must not get one (TTL 0, an error with TTL 0, a
	# later fragment, a spent transit packet, group and broadcast addresses).
	printf '\x01\x00\x20\x45\x00\x00\x20\x00\x01\x00\x00\x40\x01\xf6\xd8\xc0\x00\x02\x02\xc0\x00\x02\x01\x08\x00\xe8\x03\x4b\x34\x00\x01\x61\x62\x63\x64\x00\x28\x45\x00\x00\x28\x00\x01\x00\x00\x40\x01\xf6\xd0\xc0\x00\x02\x02\xc0\x00\x02\x01\x0d\x00\xa7\xc9\x4b\x34\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x20\x45\x00\x00\x20\x00\x01\x00\x00\x40\x01\xf6\xd8\xc0\x00\x02\x02\xc0\x00\x02\x01\x11\x00\xa3\xc8\x4b\x34\x00\x03\x00\x00\x00\x00\x00\x38\x45\x00\x00\x38\x00\x01\x00\x00\x40\x01\xf6\xc0\xc0\x00\x02\x02\xc0\x00\x02\x01\x03\x04\xd8\x38\x00\x00\x05\xdc\x45\x00\x00\x20\x00\x01\x00\x00\x3f\x11\x8f\x90\xc0\x00\x02\x01\xc6\x33\x64\x07\x9c\x40\x82\x9a\x00\x0c\x00\x00\x00\x38\x45\x00\x00\x38\x00\x01\x00\x00\x40\x01\xf6\xc0\xc0\x00\x02\x02\xc0\x00\x02\x01\x03\x03\xde\x15\x00\x00\x00\x00\x45\x00\x00\x20\x00\x01\x00\x00\x3f\x11\x8f\x90\xc0\x00\x02\x01\xc6\x33\x64\x07\x9c\x40\x82\x9a\x00\x0c\x00\x00\x00\x38\x45\x00\x00\x38\x00\x01\x00\x00\x40\x01\xf6\xc0\xc0\x00\x02\x02\xc0\x00\x02\x01\x05\x01\x1a\x0e\xc0\x00\x02\x09\x45\x00\x00\x20\x00\x01\x00\x00\x3f\x11\x8f\x90\xc0\x00\x02\x01\xc6\x33\x64\x07\x9c\x40\x82\x9a\x00\x0c\x00\x00\x00\x38\x45\x00\x00\x38\x00\x01\x00\x00\x40\x01\xf6\xc0\xc0\x00\x02\x02\xc0\x00\x02\x01\x0b\x00\xd6\x18\x00\x00\x00\x00\x45\x00\x00\x20\x00\x01\x00\x00\x3f\x11\x8f\x90\xc0\x00\x02\x01\xc6\x33\x64\x07\x9c\x40\x82\x9a\x00\x0c\x00\x00\x00\x38\x45\x00\x00\x38\x00\x01\x00\x00\x40\x01\xf6\xc0\xc0\x00\x02\x02\xc0\x00\x02\x01\x0c\x00\xc1\x18\x14\x00\x00\x00\x45\x00\x00\x20\x00\x01\x00\x00\x3f\x11\x8f\x90\xc0\x00\x02\x01\xc6\x33\x64\x07\x9c\x40\x82\x9a\x00\x0c\x00\x00\x00\x38\x45\x00\x00\x38\x00\x01\x00\x00\x40\x01\xf6\xc0\xc0\x00\x02\x02\xc0\x00\x02\x01\x04\x00\xdd\x18\x00\x00\x00\x00\x45\x00\x00\x20\x00\x01\x00\x00\x3f\x11\x8f\x90\xc0\x00\x02\x01\xc6\x33\x64\x07\x9c\x40\x82\x9a\x00\x0c\x00\x00\x00\x1c\x45\x00\x00\x1c\x00\x01\x00\x00\x40\x01\xf6\xdc\xc0\x00\x02\x02\xc0\x00\x02\x01\x28\x00\xd7\xff\x00\x00\x00\x00\x00\x1c\x45\x00\x00\x1c\x00\x01\x00\x00\x40\x01\xf6\xdc\xc0\x00\x02\x02\xc0\x00\x02\x01\xc8\x00\x37\xff\x00\x00\x00\x00\x00\x30\x45\x00\x00\x30\x00\x01\x00\x00\x40\x01\xf6\xc8\xc0\x00\x02\x02\xc0\x00\x02\x01\x03\x04\xf7\x1f\x00\x00\x05\xdc\x45\x00\x00\x20\x00\x01\x00\x00\x3f\x11\x8f\x90\xc0\x00\x02\x01\xc6\x33\x64\x07' \
		>"$out/seeds/inet_input/icmp_types"
	printf '\x01\x00\x20\x45\x00\x00\x20\x00\x01\x00\x00\x00\x11\x36\xc9\xc0\x00\x02\x02\xc0\x00\x02\x01\x9c\x40\x82\x9a\x00\x0c\x00\x00\x61\x62\x63\x64\x00\x38\x45\x00\x00\x38\x00\x01\x00\x00\x00\x01\x36\xc1\xc0\x00\x02\x02\xc0\x00\x02\x01\x03\x01\xde\x17\x00\x00\x00\x00\x45\x00\x00\x20\x00\x01\x00\x00\x3f\x11\x8f\x90\xc0\x00\x02\x01\xc6\x33\x64\x07\x9c\x40\x82\x9a\x00\x0c\x00\x00\x00\x20\x45\x00\x00\x20\x00\x01\x20\x01\x00\x11\x16\xc8\xc0\x00\x02\x02\xc0\x00\x02\x01\x9c\x40\x82\x9a\x00\x0c\x00\x00\x61\x62\x63\x64\x00\x20\x45\x00\x00\x20\x00\x01\x00\x00\x01\x11\xcd\x8f\xc0\x00\x02\x02\xc6\x33\x64\x07\x9c\x40\x82\x9a\x00\x0c\x00\x00\x61\x62\x63\x64\x00\x20\x45\x00\x00\x20\x00\x01\x00\x00\x00\x11\x18\xc1\xc0\x00\x02\x02\xe0\x00\x00\x09\x9c\x40\x82\x9a\x00\x0c\x00\x00\x61\x62\x63\x64\x00\x20\x45\x00\x00\x20\x00\x01\x00\x00\x00\x11\xf8\xcb\xff\xff\xff\xff\xc0\x00\x02\x01\x9c\x40\x82\x9a\x00\x0c\x00\x00\x61\x62\x63\x64' \
		>"$out/seeds/inet_input/icmp_errors"
	# Seeds of inet_input's control frames: a spanning-tree BPDU, an LLDP
	# frame, an FNP PDU behind a VLAN tag and a stack-control frame; whole,
	# and with the first buffer holding the Ethernet header only (mode 0x36).
	printf '\x00\x00\x3c\x01\x80\xc2\x00\x00\x00\x02\x00\x00\x00\x00\x02\x00\x26\x42\x42\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x3c\x01\x80\xc2\x00\x00\x0e\x02\x00\x00\x00\x00\x02\x88\xcc\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x40\x01\x23\x45\x67\x89\x0a\x02\x00\x00\x00\x00\x02\x81\x00\x00\x05\x89\x02\x00\x33\x00\x00\x00\x0f\xbb\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x3c\x00\x01\x01\x01\x01\x02\x00\x01\x01\x01\x01\x01\x88\x51\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' >"$out/seeds/inet_input/control_frames"
	printf '\x36\x00\x3c\x01\x80\xc2\x00\x00\x00\x02\x00\x00\x00\x00\x02\x00\x26\x42\x42\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x3c\x01\x80\xc2\x00\x00\x0e\x02\x00\x00\x00\x00\x02\x88\xcc\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x40\x01\x23\x45\x67\x89\x0a\x02\x00\x00\x00\x00\x02\x81\x00\x00\x05\x89\x02\x00\x33\x00\x00\x00\x0f\xbb\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x3c\x00\x01\x01\x01\x01\x02\x00\x01\x01\x01\x01\x01\x88\x51\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' >"$out/seeds/inet_input/control_frames_cut"
fi

# Each target alone for $secs seconds, $jobs at a time.
run_one() {
	local t=$1
	mkdir -p "$out/corpus/$t" "$out/seeds/$t"
	if ! "$out/fuzz_$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
		-print_final_stats=1 -artifact_prefix="$out/artifacts/fuzz_$t-" \
		"$out/corpus/$t" "$out/seeds/$t" >"$out/fuzz_$t.log" 2>&1; then
		echo "fuzz_$t: FINDING (see $out/fuzz_$t.log and $out/artifacts)" >&2
		tail -40 "$out/fuzz_$t.log" >&2
		return 1
	fi
	echo "== fuzz_$t: $secs s $(grep -E "stat::number_of_executed_units" "$out/fuzz_$t.log" | tr -s ' ')"
}

status=0
running=()
for t in $targets $ktargets; do
	run_one "$t" &
	running+=($!)
	if [ ${#running[@]} -ge "$jobs" ]; then
		wait "${running[0]}" || status=1
		running=("${running[@]:1}")
	fi
	[ $status -eq 0 ] || break
done
for p in "${running[@]}"; do wait "$p" || status=1; done
exit $status
