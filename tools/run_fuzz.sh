#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in one tree, $FUZZ_BUILD (default build-fuzz;
# configured here when missing), and runs each for FUZZ_SECONDS seconds
# (default 60): the codec targets seeded with the golden vectors, then the
# targets that boot the kernel (FUZZ_KERNEL_TARGETS), which start from the
# state fuzz/corpus/state makes; the kept corpus fuzz/corpus/<target>
# (tools/fuzz_corpus.sh writes it) seeds every target that has one.
# Exits non-zero on the first finding; crashing inputs stay in
# $FUZZ_BUILD/artifacts. With FUZZ_JOURNAL=1 the kernel-booted targets keep
# there a journal of the inputs that may have changed the kernel's state
# (fuzz_<target>-journal): KFUZZ_REPLAY=JOURNAL fuzz_<target> CRASH replays
# a finding that needs the inputs before it. FUZZ_SEED=N runs every target
# from libFuzzer's seed N (the CI's gate does, so that a run explores the
# same inputs each time and a finding is the change's to answer); without
# it each run takes a fresh seed, as a campaign should.
#
#   tools/run_fuzz.sh                  FUZZ_SECONDS=10 tools/run_fuzz.sh
#   FUZZ_TARGETS="tlv idr" tools/run_fuzz.sh
#   FUZZ_TARGETS= FUZZ_KERNEL_TARGETS=rts_output tools/run_fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."
out=${FUZZ_BUILD:-build-fuzz}
secs=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS-"tlv idr ctlv envelope sysbridge ifl_msg ifdev_msg iff_msg ifa_msg ifdest_msg ifvp_msg ifvc_msg rts_msg_info sockaddr_idl rnh_info rtm_msg rnhc_msg rnh_msg rnhs_msg rt_msg tagp msg_tagp ether_ring ether_tcp fesim_port fesim_ipfrag ae_bfd ae_mcae pfe_dsl rlt_member"}
ktargets=${FUZZ_KERNEL_TARGETS-"rts_output tnp_input rdp_input ifmsg pfe_input pfe_dispatch pfe_nh pfe_ifdtlv ip_rtb pfe_ifltlv inet_input nd6_input nd6_daemon udp_input udp6_input udp_send tcp_input if_ioctl bpf bpf_tap dfw_image dfw_msg local_send ifsm rts_filter rawif_send relay_msg devrt devrt_thread bridge_input ttp_input bmeb vpls_l2addr pic_msg vpls_input stp_msg tag_input gre_input udpt_input ipip_input pim_input vfs_nmount arm_exec imgact link_elf sigreturn cos_msg vm_map ddos_msg ksync_msg ddos_pfe cos_pfe pfe_ge_items ae_items arm_insns sadb_msg pkcs_msg ipsec_input vtep_units vxlan_input svc_units xt_units geom_taste sysv kevent tty_input pty md_ctl devfs_rule gctl ddos_mirror cos_mirror monitor_mirror pfkey ufs_image cd9660_image msdosfs_image dfw_pfe ptp_input ether_input procfs_ctl vfs_export acl kiconv chdlc_input fr_input pci_enum slow_input mac_label nfs_reply vj_input uppp_opaque ufs_extattr clnp_input esis_input usb_desc hid_report scsi_sense cam_match veriexec_dev pppoe_input oam_input nfslock ufs_quota fileassoc_dev policy_eng ppp_input usb_enum atm_input md_inflate ddb_line gdb_packet uart_devdesc i2c_ident nfs_readdir rpc_reply thr_calls poe_ioc nfs4_compound ml_input mfr_input mpfe_ioctl nfs4dev mge_rx umass modem_input disasm cp_msg cp_pfe l2tp_msg async_opaque sample_msg aggr_msg aggr_pfe monitor_msg asp_msg tcc_input gencfg_pfe notify_pfe modem_reply umodem_notify es_pfe subifd_units mlfr_input ddb_symblock tap_input atm_mpt demux_units ufs_fsck ml_link irb_l2name"}
cxx=${FUZZ_CXX:-clang++}
jobs=${JOBS:-3}

command -v "$cxx" >/dev/null || { echo "run_fuzz: $cxx not found" >&2; exit 1; }
# One clang tree with the sanitizers holds every target: the codec targets
# link its host codecs, the kernel-booted ones its kernel objects. The CI's
# sanitizer tree is such a tree, so nothing is built twice there.
if [ ! -f "$out/CMakeCache.txt" ]; then
	echo "run_fuzz: configuring $out ($cxx with the sanitizers)"
	cmake -S . -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="${cxx/++/}" \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKERNEL_FUZZ=ON -DKERNEL_SANITIZE=ON -DKERNEL_BENCH=OFF >/dev/null
fi
grep -q '^KERNEL_FUZZ:BOOL=ON' "$out/CMakeCache.txt" ||
	{ echo "run_fuzz: $out is not a tree configured with KERNEL_FUZZ" >&2; exit 1; }
mkdir -p "$out/artifacts" "$out/corpus"
build=(fuzz_make_corpus rtsock)
for t in $targets $ktargets; do build+=("fuzz_$t"); done
# The build's progress a line a tenth (a first build takes minutes); its
# errors whole.
echo "run_fuzz: building ${#build[@]} programs in $out, $jobs at a time"
cmake --build "$out" -j "$jobs" --target "${build[@]}" | awk '
	/^\[[0-9]+\/[0-9]+\]/ {
		split(substr($1, 2, length($1) - 2), n, "/")
		step = int(n[2] / 10); if (step < 1) step = 1
		if (n[1] % step == 0 || n[1] == n[2]) { printf "run_fuzz: built %d of %d\n", n[1], n[2]; fflush() }
		next
	}
	/^ninja: no work to do/ { next }
	{ print; fflush() }'
echo "run_fuzz: running $(echo $targets $ktargets | wc -w) targets for $secs s each, $jobs at a time"
rm -rf "$out/seeds"
mkdir -p "$out/seeds"
"$out/fuzz_make_corpus" "$out/seeds"
# Seeds of ether_tcp: [segment size][virtio-net header][frame]: Linux's
# large IPv4 TCP frame of 3,000 data bytes, cut at 1,000, its checksum left
# to the device.
mkdir -p "$out/seeds/ether_tcp"
{
	printf '\xe8\x03\x01\x01\x36\x00\xe8\x03\x22\x00\x10\x00'
	printf '\x02\x00\x00\x00\x00\x01\x02\x00\x00\x00\x00\x02\x08\x00'
	printf '\x45\x00\x0b\xe0\x00\x01\x40\x00\x40\x06\x00\x00\xc0\x00\x02\x01\xc0\x00\x02\x02'
	printf '\x1b\x58\x9c\x40\x00\x00\x00\x01\x00\x00\x00\x01\x50\x10\x04\x00\x00\x00\x00\x00'
	head -c 3000 /dev/zero
} >"$out/seeds/ether_tcp/large"

if [ -n "$ktargets" ]; then
	# Seeds of ifmsg: [mode][op][24 field bytes][name length][name]: a
	# device add-and-get, a unit add on it, an IPv4 family add on the unit.
	mkdir -p "$out/seeds/ifmsg"
	z='\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'
	printf "\x10\x08${z}${z}\x00\x00\x00\x00\x08ge-0/0/0" >"$out/seeds/ifmsg/ifd"
	printf "\x11\x01${z}${z}\x00\x00\x00\x00\x08ge-0/0/0" >"$out/seeds/ifmsg/ifl"
	# A "vlan" device made with its link-level address (mode bit 6), then
	# its station address changed by a point change (0x2000, field 0x8).
	sdl='\x12\x12\x00\x00\x00\x00\x00\x00\x06\x00\x06\x00\x00\x00\x5e\x00\x53'
	printf "\x40\x08${z}${z}\x00\x00\x00\x00\x04vlan${sdl}\x42" >"$out/seeds/ifmsg/vlan"
	printf "\x40\x02${z}\x00\x00\x00\x00\x00\x00\x00\x00\x20\x00\x00\x08\x00\x00\x04vlan${sdl}\x44" >"$out/seeds/ifmsg/vlan_pc"
	# Seed of irb_l2name: a link-level record naming "ge-0/0/0.0".
	mkdir -p "$out/seeds/irb_l2name"
	printf '\x16\x12\x00\x00\x00\x00\x00\x00\x06\x0a\x00\x00ge-0/0/0.0' >"$out/seeds/irb_l2name/unit"
	# Seeds of bpf: [count - 1][8-byte instructions][two cuts][packet]: the
	# "arp" program over an ARP frame cut at 13 and 5, and the IPv4 header
	# length with a load relative to it.
	mkdir -p "$out/seeds/bpf"
	f='\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'
	printf "\x03\x28\x00\x00\x00\x0c\x00\x00\x00\x15\x00\x00\x01\x06\x08\x00\x00\x06\x00\x00\x00\x00\x00\x04\x00\x06\x00\x00\x00\x00\x00\x00\x00\x0d\x05${f}\x08\x06${f}${f}${f}${f}" >"$out/seeds/bpf/arp"
	printf "\x02\xb1\x00\x00\x00\x0e\x00\x00\x00\x48\x00\x00\x00\x10\x00\x00\x00\x16\x00\x00\x00\x00\x00\x00\x00\x10\x20${f}\x08\x00\x45${f}${f}${f}${f}" >"$out/seeds/bpf/iphl"
	# Seeds of bpf_tap: [dir][rcvidx pick][fwdidx pick][two cuts][packet]:
	# a host packet over the chassis transport naming device 2, cut inside
	# its headers, and an outgoing frame of unit 3.
	mkdir -p "$out/seeds/bpf_tap"
	printf "\x05\x01\x00\x14\x06${f}\x88\x50\x15\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x02${f}${f}" >"$out/seeds/bpf_tap/host"
	printf "\x00\x00\x02\x40\x40${f}\x08\x00\x45${f}${f}${f}" >"$out/seeds/bpf_tap/sent"
	# A packet received on the management device, its 14-byte link header
	# in front of the data where the protocol word says.
	printf "\x01\x80\x0e\x40\x0e\x08\x00\x45${f}${f}${f}" >"$out/seeds/bpf_tap/ms0"
	# Seeds of rts_filter: [mode][32 record bytes][program]: in tokens
	# ([type][name, value or operator][skip]), a unit whose index is 5 and
	# the program "ifl_index == 5"; a device name prefix test that skips to
	# its "and" when false.
	mkdir -p "$out/seeds/rts_filter"
	r='\x00\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'
	printf "\x81${r}\x09\x04\x00\x01\x16\x00\x0b\x10\x00\x0a\x05\x00\x0b\x00\x00" >"$out/seeds/rts_filter/ifl_index"
	printf "\x81${r}\x09\x04\x00\x01\x14\x00\x0b\x10\x00\x01\x0b\x00\x0b\x10\x00\x0c\x2d\x00\x0b\x12\x02\x0a\x01\x00\x0b\x0e\x00" >"$out/seeds/rts_filter/name_and"
	# Seeds of local_send: [type][flags][control]: rights naming two of the
	# process's descriptors, the sender's credentials, a time stamp, and
	# rights followed by a message of another level.
	# Seeds of rawif_send: [protocol | 0x80 a real unit][records]: an
	# interface record alone, with a VLAN index and a flood request, and
	# with layer-2 items.
	# Seeds of vpls_l2addr: [mode][report]: two learns and an age on an
	# aggregated unit whose three engines answer, and a learn, a move and
	# an acknowledgement without a query on the plain unit.
	mkdir -p "$out/seeds/vpls_l2addr"
	e='\x00\x06'
	printf "\x2b\x00\x03\x00\x00\x01\x00\x00\x00${e}\x01\x00\x02\x00\x00\x00\x00\x01\x00\x00\x01\x00\x00\x00${e}\x01\x00\x02\x00\x00\x00\x00\x02\x00\x00\x01\x00\x00\x00${e}\x02\x00\x02\x00\x00\x00\x00\x01\x00\x00" >"$out/seeds/vpls_l2addr/age"
	printf "\x23\x00\x03\x00\x00\x00\x00\x00\x00${e}\x01\x00\x02\x00\x00\x00\x00\x05\x00\x00\x02\x00\x00\x00${e}\x01\x00\x02\x00\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00${e}\x04\x00\x02\x00\x00\x00\x00\x05\x00\x00" >"$out/seeds/vpls_l2addr/move"
	mkdir -p "$out/seeds/rawif_send"
	printf '\x80\x14\x00\x00\x00\x00\x00\x00\x00\x14\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00' >"$out/seeds/rawif_send/ifindex"
	printf '\x81\x14\x00\x00\x00\x00\x00\x00\x00\x14\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x0e\x00\x00\x00\x00\x00\x00\x00\x16\x00\x00\x00\x05\x00\x00\x00\x14\x00\x00\x00\x00\x00\x00\x00\x15\x00\x00\x00\x02\x00\x04\x00\x01\x02\x03\x04' >"$out/seeds/rawif_send/vidx_flood"
	printf '\x84\x14\x00\x00\x00\x00\x00\x00\x00\x14\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x10\x00\x00\x00\x00\x00\x00\x00\x19\x00\x00\x00\x01\x00\x00\x00\x14\x00\x00\x00\x00\x00\x00\x00\x19\x00\x00\x00\x02\x00\x04\x00\x34\x12\x00\x00\x44\x00\x00\x00\x00\x00\x00\x00\x18\x00\x00\x00' >"$out/seeds/rawif_send/items_snd"
	# Seeds of pfkey: runs of [mode][length][message]: an ESP SA asked for
	# by GETSPI, completed by UPDATE, read, dumped and deleted; a policy
	# added, dumped and deleted by its selector; an ADD from the
	# promiscuous socket with lifetimes and a timer tick.
	python3 - "$out/seeds/pfkey" <<'PY'
import os, struct, sys
d = sys.argv[1]
os.makedirs(d, exist_ok=True)
def hdr(t, sat, seq=0): return struct.pack("<BBBBHHIIII", 2, t, 0, sat, 0, 0, seq, 0, 1, 0)
def ext(t, body): return struct.pack("<HH", (len(body) + 4) // 8, t) + body
def sa(spi, auth=3, enc=3): return ext(1, struct.pack(">I", spi) + struct.pack("<BBBBI", 4, 0, auth, enc, 0) + bytes(128))
def addr(t, a): return ext(t, struct.pack("<BBH", 255, 32, 0) + bytes([16, 2, 0, 0]) + bytes(a) + bytes(8))
def key(t, bits, n): return ext(t, struct.pack("<HH", bits, 0) + bytes([0x5a]) * n + bytes((8 - n % 8) % 8))
def life(t, add): return ext(t, struct.pack("<IQQQ", 0, 0, add, 0))
def pol(act, dir, proto=0):
    req = struct.pack("<HHBBH", 8, proto, 1, 2, 0) if proto else b""
    return ext(18, struct.pack("<HBBII", act, dir, 0, 0, 0) + req)
AB = addr(5, [192, 0, 2, 1]) + addr(6, [192, 0, 2, 2])
def rec(mode, m): return bytes([mode]) + struct.pack("<H", len(m)) + m
keys = key(8, 160, 20) + key(9, 192, 24)
sad = [hdr(1, 3, 9) + AB + ext(16, struct.pack("<III", 0x1234, 0x1234, 0)),
       hdr(2, 3) + sa(0x1234) + AB + keys, hdr(5, 3) + sa(0x1234) + AB, hdr(10, 0), hdr(4, 3) + sa(0x1234) + AB]
spd = [hdr(14, 0) + AB + pol(2, 2, 50), hdr(18, 0), hdr(15, 0) + AB + pol(2, 2)]
open(os.path.join(d, "sa_life"), "wb").write(b"".join(rec(0, m) for m in sad))
open(os.path.join(d, "policies"), "wb").write(b"".join(rec(1, m) for m in spd))
open(os.path.join(d, "promisc_timer"), "wb").write(
    rec(0x52, hdr(3, 3) + sa(0x999) + AB + keys + life(3, 1) + life(4, 1)) + rec(0x40, hdr(10, 3)))
PY
	mkdir -p "$out/seeds/local_send"
	printf '\x00\x00\x14\x00\x00\x00\xff\xff\x00\x00\x01\x00\x00\x00\x03\x00\x00\x00\x04\x00\x00\x00' >"$out/seeds/local_send/rights"
	printf '\x01\x00\x0c\x00\x00\x00\xff\xff\x00\x00\x03\x00\x00\x00\x14\x00\x00\x00\xff\xff\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' >"$out/seeds/local_send/creds_time"
	printf '\x00\x02\x10\x00\x00\x00\xff\xff\x00\x00\x01\x00\x00\x00\x05\x00\x00\x00\x0c\x00\x00\x00\x06\x00\x00\x00\x01\x00\x00\x00' >"$out/seeds/local_send/rights_eof_bad"
	# Seeds of udp_input: [mode][length][UDP header and data]: a datagram
	# with its checksum made right to a listening port chosen by its first
	# byte (each port once), and one to the limited broadcast address.
	mkdir -p "$out/seeds/udp_input"
	for b in 0 1 2 3 4; do
		printf "\x03\x00\x0c\x0${b}\x58\x00\x00\x00\x0c\x00\x00data" >"$out/seeds/udp_input/port$b"
	done
	printf '\x07\x00\x0c\x00\x58\x00\x00\x00\x0c\x00\x00data' >"$out/seeds/udp_input/bcast"
	# Seeds of udp6_input: [mode][length][UDP header and data]: a datagram
	# with its checksum made right to the wildcard socket, which asks for
	# every control message, behind a destination-options header, its
	# bytes also read as extension headers (mode bit 7).
	mkdir -p "$out/seeds/udp6_input"
	printf '\x93\x00\x0c\x00\x58\x00\x00\x00\x0c\x00\x00data' >"$out/seeds/udp6_input/controls"
	printf '\x83\x00\x10\x3c\x00\x01\x04\x00\x00\x00\x00\x2b\x00\x00\x00\x11\x00\x00\x00' >"$out/seeds/udp6_input/headers"
	# Seeds of udp_send: [mode][size][address record][control record]: to
	# the peer (a well-formed address), one seed for each send control
	# message (IPv4 on the unbound socket, with the unit index made the
	# fixture's; IPv6 on the unbound dual socket), an IPv4 message through
	# an IPv4-mapped destination, junk lengths, levels and truncation, the
	# largest datagram and one byte more, and a raw address.
	python3 - "$out/seeds/udp_send" <<'PY'
import os, struct, sys
d = sys.argv[1]
os.makedirs(d, exist_ok=True)
def cm(level, typ, data=b"", length=None):
    n = 12 + len(data) if length is None else length
    return (struct.pack("<Iii", n, level, typ) + data + b"\0" * 3)[:(12 + len(data) + 3) & ~3]
def rec(b):
    return struct.pack(">H", len(b)) + b
def seed(name, mode, size, addr, ctl):
    open(os.path.join(d, name), "wb").write(bytes([mode]) + struct.pack(">H", size) + rec(addr) + rec(ctl))
i32 = lambda v: struct.pack("<i", v)
me4, peer4 = bytes([192, 0, 2, 1]), bytes([192, 0, 2, 2])
ll = bytes([8, 18, 0, 0]) + struct.pack("<I", 1)
v4 = {
    "opts": cm(0, 6, struct.pack("<H", 4) + b"\0\0" + b"\x01\x01\x01\x00"),
    "src": cm(0, 7, me4), "src_strict": cm(0, 24, me4), "src_foreign": cm(0, 25, peer4),
    "vpls_oam": cm(0, 29, b"\0" * 36), "rcvifl": cm(0, 106, ll), "sndifl": cm(0, 107, ll),
    "table": cm(0, 109, i32(0)), "via": cm(0, 111, peer4), "labels": cm(0, 112, bytes([0, 1, 0, 0]) + b"\x00\x01\x01\x40"),
    "ttl": cm(0, 116, i32(5)), "pfe_meta": cm(0, 119, struct.pack("<IH", 0x09110114, 0) + b"\0" * 34),
    "no_l3": cm(0, 121), "oam_channel": cm(0, 123, struct.pack("<I", 0x10000007)), "l2addr": cm(0, 126, b"\0" * 84),
    "sport": cm(0, 127, i32(4000)), "parent": cm(0, 129, struct.pack("<HBB", 1, 1, 1)), "mpls_exp": cm(137, 1),
}
for k, c in v4.items():
    seed("v4_" + k, 0x50, 16, b"", c)
pi = bytes(15) + b"\1" + struct.pack("<I", 1)   # from ::1 on unit 1 (made the fixture's)
peer6 = struct.pack("<BBHI", 28, 28, 0x581b, 0) + bytes(16) + struct.pack("<I", 0)
v6 = {
    "pktinfo": cm(41, 46, pi), "pktinfo_2292": cm(41, 19, pi), "hoplimit": cm(41, 47, i32(5)), "nexthop": cm(41, 48, peer6),
    "hopopts": cm(41, 49, bytes([0, 0, 1, 4, 0, 0, 0, 0])), "dstopts": cm(41, 50, bytes([0, 0, 1, 4, 0, 0, 0, 0])),
    "rthdr": cm(41, 51, bytes([0, 2, 0, 1, 0, 0, 0, 0]) + bytes(16)), "tclass": cm(41, 61, i32(192)),
    "dontfrag": cm(41, 62, i32(1)), "prefer_temp": cm(41, 63, i32(1)), "rtbl": cm(41, 67, i32(0)),
}
for k, c in v6.items():
    seed("v6_" + k, 0x53, 16, b"", c)
seed("mapped_sndifl", 0x73, 16, b"", cm(0, 107, ll) + cm(0, 116, i32(9)))
junk = {
    "long": cm(0, 109, i32(0), length=400), "short": cm(0, 109, i32(0), length=4), "level": cm(99, 109, i32(0)),
    "cut": cm(0, 7, me4)[:9], "two_cut": cm(0, 116, i32(3)) + cm(0, 29, b"\0" * 8),
}
for k, c in junk.items():
    seed("junk_" + k, 0x10, 16, b"", c)
seed("junk6_long", 0x13, 16, b"", cm(41, 46, pi, length=300))
seed("largest", 0x10, 65507, b"", b"")
seed("too_large", 0x10, 65508, b"", b"")
seed("largest6", 0x13, 65527, b"", b"")
seed("connected", 0x0a, 100, b"", b"")
seed("raw_addr", 0x00, 8, struct.pack("<BBH", 16, 2, 0x581b) + peer4 + bytes(8), b"")
PY
	# Seeds of tcp_input: [mode][length][TCP header, options and data] with
	# checksums made right and ports chosen by the first byte: a SYN with
	# MSS, window scale and timestamps to the listener, in-window data and a
	# FIN on the connection (sequence numbers relative to it), and an ACK to
	# a closed port.
	mkdir -p "$out/seeds/tcp_input"
	printf '\x03\x00\x28\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\xa0\x02\xff\xff\x00\x00\x00\x00\x02\x04\x05\xb4\x01\x03\x03\x07\x01\x01\x08\x0a\x00\x00\x00\x01\x00\x00\x00\x00' >"$out/seeds/tcp_input/syn_listener"
	printf '\x07\x00\x18\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x50\x18\xff\xff\x00\x00\x00\x00data\x00\x14\x01\x00\x00\x00\x00\x00\x00\x04\x00\x00\x00\x00\x50\x11\xff\xff\x00\x00\x00\x00' >"$out/seeds/tcp_input/data_fin"
	printf '\x03\x00\x14\x02\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x02\x50\x10\x10\x00\x00\x00\x00\x00' >"$out/seeds/tcp_input/ack_closed"
	# The same three over IPv6 (mode bit 5).
	for f in syn_listener data_fin ack_closed; do
		b=$(od -An -tu1 -N1 "$out/seeds/tcp_input/$f")
		{ printf "\\$(printf '%03o' $((b | 32)))"; tail -c +2 "$out/seeds/tcp_input/$f"; } >"$out/seeds/tcp_input/${f}6"
	done
	# Seeds of ptp_input: [mode][frame]: a PTP frame with 18 bytes of timing
	# data and an IPv4/UDP packet, processed directly and through a device.
	mkdir -p "$out/seeds/ptp_input"
	ptp='\x02\x00\x00\x00\x00\x09\x02\x00\x00\x00\x00\x01\x88\xf7'
	ptp+='\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'
	ptp+='\x45\x00\x00\x1c\x00\x00\x00\x00\x40\x11\x00\x00\xc0\x00\x02\x02\xc0\x00\x02\x01'
	ptp+='\x01\x3f\x01\x3f\x00\x08\xbe\xef'
	printf "\x01${ptp}" >"$out/seeds/ptp_input/udp"
	printf "\x00${ptp}" >"$out/seeds/ptp_input/device"
	# Seeds of ether_input: [mode][frame or text]: an untagged IPv6 frame and
	# an 802.1Q ARP frame to the port (the target's own port when the state
	# has no Ethernet device), the same tagged frame made plain, and a MAC
	# in text.
	mkdir -p "$out/seeds/ether_input"
	eth='\xff\xff\xff\xff\xff\xff\x02\x00\x00\x00\x00\x09'
	printf "\x00${eth}\x86\xdd\x60\x00\x00\x00\x00\x00\x3b\x40" >"$out/seeds/ether_input/ipv6"
	printf "\x00${eth}\x81\x00\x00\x64\x08\x06\x00\x01\x08\x00\x06\x04\x00\x01" >"$out/seeds/ether_input/arp_tagged"
	printf "\x01${eth}\x81\x00\x00\x64\x08\x06\x00\x01" >"$out/seeds/ether_input/plain"
	printf '\x0202:00:5e:00:01:0a' >"$out/seeds/ether_input/mac"
	# Slow-protocol frames to their group address (an OAM and a LACP PDU),
	# a CFM frame, and an ESMC PDU tagged VLAN 100.
	slow='\x01\x80\xc2\x00\x00\x02\x02\x00\x00\x00\x00\x01\x88\x09'
	{ printf "\x00${slow}\x03\x00\x50\x01"; head -c 60 /dev/zero; } >"$out/seeds/ether_input/slow_oam"
	{ printf "\x00${slow}\x01\x01"; head -c 120 /dev/zero; } >"$out/seeds/ether_input/slow_lacp"
	{ printf '\x00\x01\x80\xc2\x00\x00\x30\x02\x00\x00\x00\x00\x01\x89\x02\x00\x01\x00\x46'; head -c 80 /dev/zero; } \
		>"$out/seeds/ether_input/cfm"
	{ printf '\x00\x01\x80\xc2\x00\x00\x02\x02\x00\x00\x00\x00\x01\x81\x00\x00\x64\x88\x09\x0a\x01'; head -c 60 /dev/zero; } \
		>"$out/seeds/ether_input/esmc_tagged"
	# Seeds of chdlc_input: records of [op][length][frame]: a timer run and
	# the peer's keepalive, a looped keepalive twice, an address request, an
	# IPv4 packet and an ISO frame.
	mkdir -p "$out/seeds/chdlc_input"
	ka='\x8f\x00\x80\x35\x00\x00\x00\x02'
	printf "\x01\x16${ka}\x00\x00\x10\x00\x00\x00\x00\x01\xff\xff\x00\x00\x00\x00" >"$out/seeds/chdlc_input/keepalive"
	printf "\x01\x16${ka}\x00\x00\x00\x01\x00\x00\x00\x01\xff\xff\x00\x00\x00\x00\x00\x16${ka}\x00\x00\x00\x01\x00\x00\x00\x01\xff\xff\x00\x00\x00\x00" \
		>"$out/seeds/chdlc_input/looped"
	printf '\x00\x16\x8f\x00\x80\x35\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x00\x00\x00\x00' >"$out/seeds/chdlc_input/addr_req"
	printf '\x00\x18\x0f\x00\x08\x00\x45\x00\x00\x14\x00\x01\x00\x00\x40\x01\x00\x00\xc0\x00\x02\x02\xc0\x00\x02\x01' >"$out/seeds/chdlc_input/ipv4"
	printf '\x04\x08\x0f\x00\xfe\xfe\x03\x81\x00\x00' >"$out/seeds/chdlc_input/iso"
	# labelled IPv4 (an explicit null) to the unit's MPLS family, and without it
	printf '\x00\x1c\x0f\x00\x88\x47\x00\x00\x01\x40\x45\x00\x00\x14\x00\x01\x00\x00\x40\x11\x00\x00\xc0\x00\x02\x02\xc0\x00\x02\x01\x08\x08\x0f\x00\x88\x47\x00\x00\x01\x40' \
		>"$out/seeds/chdlc_input/mpls"
	# Seeds of modem_input: records of [op][length][bytes]: an LCP request
	# framed and read back; a line with a frame whose flag byte is escaped,
	# an aborted one and a garbage one; a frame split over two reads with
	# the queue left to fill.
	mkdir -p "$out/seeds/modem_input"
	printf '\x01\x08\xff\x03\xc0\x21\x01\x01\x00\x04' >"$out/seeds/modem_input/lcp_round_trip"
	printf '\x00\x17\x7e\xff\x7d\x23\xc0\x21\x7d\x5e\x68\xb5\x7e\xff\x03\x00\x21\x7d\x7e\x7f\x03\x00\x21\x45\x7e' \
		>"$out/seeds/modem_input/line"
	printf '\x02\x06\x7e\xff\x7d\x23\xc0\x21\x42\x05\x7d\x5e\x68\xb5\x7e' >"$out/seeds/modem_input/split"
	# Seeds of modem_reply: records of [op][arg][length][bytes]: the
	# configuration answered, then the identity; dial strings from the
	# daemon, carrier lost (a dial) and the dial answered; an incoming call
	# answered and connected.
	mkdir -p "$out/seeds/modem_reply"
	printf '\x00\x02\x06\r\nOK\r\n\x00\x01\x15\r\nACME 56K\r\n\r\nOK\r\n' >"$out/seeds/modem_reply/config"
	printf '\x01\x00\x17\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x03\x00\x02555\x00123456\x00\x03\x01\x00\x02\x00\x00\x00\x08\x12\r\nCONNECT 33600\r\n' \
		>"$out/seeds/modem_reply/dialout"
	printf '\x02\x01\x00\x01\x00\x10\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x01\x00\x00\x00\x00\x04\x11\r\nCONNECT 9600\r\n' \
		>"$out/seeds/modem_reply/dialin"
	# Seeds of umodem_notify: reads of [length][bytes]: the carrier up, then
	# down with a ring; a short read and one of another notification.
	mkdir -p "$out/seeds/umodem_notify"
	printf '\x0a\xa1\x20\x00\x00\x00\x00\x02\x00\x03\x00\x0a\xa1\x20\x00\x00\x00\x00\x02\x00\x0a\x00' \
		>"$out/seeds/umodem_notify/carrier"
	printf '\x04\xa1\x20\x00\x00\x08\xa1\x00\x00\x00\x00\x00\x00\x00' >"$out/seeds/umodem_notify/short"
	# Seeds of vj_input: records of [op][length][bytes]: one connection's
	# segments round-tripped through the compressor; an uncompressed header
	# received, then a compressed one naming connection 0 and one without.
	mkdir -p "$out/seeds/vj_input"
	tcp1='\x45\x00\x00\x28\x00\x01\x00\x00\x40\x06\x00\x00\xc0\x00\x02\x01\xc0\x00\x02\x02\x04\x00\x00\x17\x00\x00\x03\xe8\x00\x00\x13\x88\x50\x10\x10\x00\x00\x00\x00\x00'
	tcp2='\x45\x00\x00\x28\x00\x02\x00\x00\x40\x06\x00\x00\xc0\x00\x02\x01\xc0\x00\x02\x02\x04\x00\x00\x17\x00\x00\x03\xe8\x00\x00\x13\x89\x50\x18\x10\x00\x00\x00\x00\x00'
	printf "\x13\x28${tcp1}\x13\x28${tcp2}\x03\x28${tcp1}" >"$out/seeds/vj_input/round_trip"
	vjrx='\x45\x00\x00\x28\x00\x01\x00\x00\x40\x00\x00\x00\xc0\x00\x02\x01\xc0\x00\x02\x02\x04\x00\x00\x17\x00\x00\x03\xe8\x00\x00\x13\x88\x50\x10\x10\x00\x00\x00\x00\x00'
	printf "\x00\x28${vjrx}\x01\x05\x44\x00\x12\x34\x01\x01\x06\x0b\x12\x34\x00\x01\x00" >"$out/seeds/vj_input/receive"
	# Seeds of uppp_opaque: an LCP record and an authentication record in a
	# unit's store, an NCP record of type 10 in a family's, a clear of it.
	mkdir -p "$out/seeds/uppp_opaque"
	printf '\x00\x18\x01\x00\x18\x00\x05\x00\xdc\x05\x00\x00\x00\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x08\x02\x00\x08\x00\x01\x01\x00\x00' \
		>"$out/seeds/uppp_opaque/unit"
	printf '\x01\x14\x0a\x00\x14\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x03\x01\x0a' \
		>"$out/seeds/uppp_opaque/family"
	# Seeds of clnp_input: [MTU byte][split byte][datagram]: a whole data
	# datagram with 8-byte addresses, and the two segments of a longer one
	# (more segments set on the first), cut for a 41-byte MTU.
	mkdir -p "$out/seeds/clnp_input"
	a='\x08\x49\x00\x01\x02\x03\x04\x05\x06\x08\x39\x00\x01\x02\x03\x04\x05\x06'
	d16='\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f'
	printf "\x08\x14\x81\x21\x01\x1e\xbc\x00\x31\x00\x00${a}\x00\x01\x00\x00\x00\x31${d16}" >"$out/seeds/clnp_input/whole"
	printf "\x08\x00\x81\x21\x01\x1e\xfc\x00\x31\x00\x00${a}\x00\x02\x00\x00\x00\x51${d16}" >"$out/seeds/clnp_input/seg1"
	printf "\x08\x01\x81\x21\x01\x1e\xbc\x00\x41\x00\x00${a}\x00\x02\x00\x10\x00\x51${d16}${d16}" >"$out/seeds/clnp_input/seg2"
	# Seeds of esis_input: [mode][split][bytes]: an IS-IS hello received in an
	# 802.3 frame with LLC FE FE 03 (padded, then jumbo-typed), an ES hello
	# without its link header, and an IS-IS hello a daemon sends to the
	# unit (index all ones) at the all-L1-IS address.
	mkdir -p "$out/seeds/esis_input"
	iih='\x83\x1b\x01\x00\x0f\x01\x00\x00\x01\x03\x02\x00\x1e\x00\x40\x40\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b'
	{ printf "\x00\x0e\x01\x80\xc2\x00\x00\x14\x02\x00\x5e\x00\x53\x07\x00\x1e\xfe\xfe\x03${iih}"; head -c 16 /dev/zero; } \
		>"$out/seeds/esis_input/isis_frame"
	printf "\x00\x00\x01\x80\xc2\x00\x00\x14\x02\x00\x5e\x00\x53\x07\x88\x70\xfe\xfe\x03${iih}" >"$out/seeds/esis_input/jumbo"
	printf '\x01\x04\x82\x0f\x01\x00\x02\x00\x1e\x00\x00\x05\x49\x00\x01\x02\x03' >"$out/seeds/esis_input/esh"
	{ printf '\x02\x00\x4c\x0d\x00\x00\xff\xff\xff\xff\x06\x00\x06\x00\x01\x80\xc2\x00\x00\x14'; head -c 58 /dev/zero;
		printf "${iih}"; } >"$out/seeds/esis_input/send"
	# Seeds of pppoe_input: records of [op][length/4][frame]: a PADI by the
	# receive path and straight, one behind 802.1ad and 802.1Q tags, a
	# session frame, and the daemon's PADO to the port's unit.
	# Seeds of ml_input: records of [op][length][frame]: IPv4 on the
	# bundle, compressed and in the Frame Relay form, IPCP with member 1's
	# LCP open, a member link's data with its address and control field, a
	# member going down and coming back.
	mkdir -p "$out/seeds/ml_input"
	printf '\x08\x06\x00\x21\x45\x00\x00\x14\x00\x03\x21\x45\x00\x08\x04\x03\xcc\x45\x00' \
		>"$out/seeds/ml_input/ipv4"
	printf '\x29\x08\x80\x21\x01\x01\x00\x04\x00\x00\x01\x06\x82\x81\x01\x01\x00\x04' >"$out/seeds/ml_input/control"
	printf '\x2c\x06\xff\x03\x00\x57\x60\x00\x04\x04\xff\x03\xc0\x21\x10\x03\xfe\xfe\x83' >"$out/seeds/ml_input/member"
	# Seeds of mfr_input: records of [op][length][frame]: the far end's
	# ADD_LINK_ACK and ADD_LINK on link 0 (up), a HELLO_ACK echoing a
	# stamp after a hello timer expiry, and a REMOVE_LINK on link 1.
	mkdir -p "$out/seeds/mfr_input"
	bid='\x01\x0e\x6c\x73\x71\x2d\x39\x2f\x30\x2f\x30\x3a\x30\x00'
	printf "\x00\x17\xe1\x00\x02${bid}\x03\x06\x01\x02\x03\x04\x00\x17\xe1\x00\x01${bid}\x03\x06\x01\x02\x03\x05" \
		>"$out/seeds/mfr_input/up"
	printf '\x02\x13\xe1\x00\x05\x03\x06\x01\x02\x03\x06\x05\x0a\x01\x00\x00\x00\x02\x00\x00\x00' \
		>"$out/seeds/mfr_input/hello_ack"
	printf '\x01\x09\xe1\x00\x06\x03\x06\x0a\x0b\x0c\x0d' >"$out/seeds/mfr_input/remove"
	# Seeds of mlfr_input: records of [op][length][bytes]: IPv4 on the
	# bundled DLCI, LMI on DLCI 1023 of it, a frame of the other DLCI, and
	# a family 44 record naming the bundle.
	mkdir -p "$out/seeds/mlfr_input"
	printf '\x01\x08\x04\x01\x03\xcc\x45\x00\x00\x14\x01\x06\xfc\xf1\x03\x08\x00\x75\x05\x04\x04\x21\x03\xcc' \
		>"$out/seeds/mlfr_input/frames"
	{ printf '\x08\x6b\x6b\x12\x00\x00\xff\xff\xff\xff\x6c\x00\x00\x00ls-9/0/0.0'
	  head -c 20 /dev/zero; printf '\x0a'; head -c 64 /dev/zero; } >"$out/seeds/mlfr_input/family"
	mkdir -p "$out/seeds/pppoe_input"
	padi='\xff\xff\xff\xff\xff\xff\x02\x00\x00\x00\x00\x09\x88\x63\x11\x09\x00\x00\x00\x08\x01\x01\x00\x00\x01\x03\x00\x04\xde\xad\xbe\xef'
	printf "\x02\x08${padi}\x03\x08${padi}" >"$out/seeds/pppoe_input/padi"
	printf '\x02\x09\xff\xff\xff\xff\xff\xff\x02\x00\x00\x00\x00\x09\x88\xa8\x00\x05\x81\x00\x00\x06\x88\x63\x11\x09\x00\x00\x00\x04\x01\x01\x00\x00' \
		>"$out/seeds/pppoe_input/qinq"
	printf '\x02\x05\x02\x00\x00\x00\x00\x01\x02\x00\x00\x00\x00\x09\x88\x64\x11\x00\x12\x34\x00\x02\xc0\x21' \
		>"$out/seeds/pppoe_input/session"
	printf '\x0e\x07\x02\x00\x00\x00\x00\x09\x02\x00\x00\x00\x00\x21\x88\x63\x11\x07\x00\x00\x00\x04\x01\x02\x00\x00' \
		>"$out/seeds/pppoe_input/pado"
	# the session's own frames: LCP, IPv4 behind the engines' 0x0106 tag,
	# and one straight to the session input
	printf '\x02\x06\x02\x00\x00\x00\x00\x21\x02\x00\x00\x00\x00\x09\x88\x64\x11\x00\x12\x34\x00\x06\xc0\x21\x09\x01\x00\x04' \
		>"$out/seeds/pppoe_input/session_lcp"
	printf '\x0b\x0a\x02\x00\x00\x00\x00\x21\x02\x00\x00\x00\x00\x09\x88\x64\x11\x00\x12\x34\x00\x1e\x01\x06\x00\x04\xaa\xbb\xcc\xdd\x00\x21\x45\x00\x00\x14\x00\x00\x00\x00\x40\x01\x00\x00\xc6\x33\x64\x02\xc6\x33\x64\x01' \
		>"$out/seeds/pppoe_input/session_tag"
	# Seeds of oam_input: records of [op][arg][length][bytes]: loopback on
	# circuit 1.32 and a timer run; a loopback request, an answer, an AIS
	# and an RDI cell behind the port's 4-byte header, queued; a replicated
	# AIS state; a cross-connect down on the cell-relay circuit.
	mkdir -p "$out/seeds/oam_input"
	h='\x00\x01\x00\x20\x00\x10\x02\x0a'
	ff='\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff'
	j='\x6a\x6a\x6a\x6a\x6a\x6a\x6a\x6a'
	printf "\x05\x03\x02\x02\x02\x02\x00\x00\x00\x00\x38${h}\x18\x01\x05\x00\x00\x00${ff}${ff}${j}\x00\x00\x00\x00\x38${h}\x18\x00\x01\x00\x00\x00${ff}${ff}${j}\x00\x00" \
		>"$out/seeds/oam_input/loopback"
	printf "\x00\x00\x38${h}\x10${j}${j}${j}${j}${j}\x6a\x6a\x6a\x6a\x6a\x00\x00\x00\x00\x0e${h}\x11\x6a\x6a\x6a\x6a\x6a\x03\x20\x00\x04\x0a\x00\x02\x00\x00" \
		>"$out/seeds/oam_input/alarms"
	# Seeds of ppp_input: records of [op][length][bytes]: LCP opened with a
	# magic number, an Echo-Request answered, one looped, a timer run; a
	# plain daemon's CHAP write; wpppd's LCP-opened and state notices; the
	# daemon's state records and configured options.
	mkdir -p "$out/seeds/ppp_input"
	printf '\x10\x04\x11\x22\x33\x44\x00\x0c\xff\x03\xc0\x21\x09\x07\x00\x08\x55\x66\x77\x88\x00\x0c\xff\x03\xc0\x21\x09\x08\x00\x08\x11\x22\x33\x44\x01\x00' \
		>"$out/seeds/ppp_input/echo"
	printf '\x02\x0c\x23\xc2\x00\x00\x01\x03\x00\x00\x61\x62\x63\x64\x00\x08\xff\x03\xc2\x23\x01\x01\x00\x04' \
		>"$out/seeds/ppp_input/daemon"
	# LCP, MPLSCP and OSINLCP opened: a labelled IPv4 explicit null, an
	# IS-IS PDU behind two pad octets, one behind four
	printf '\x10\x05\x11\x22\x33\x44\x03\x00\x0c\xff\x03\x02\x81\x00\x00\x01\x40\x45\x00\x00\x14\x00\x0c\xff\x03\x00\x23\x00\x00\x83\x1b\x01\x00\x11\x01\x00\x0c\x00\x23\x00\x00\x00\x00\x83\x1b\x01\x00\x11\x01' \
		>"$out/seeds/ppp_input/mpls_iso"
	f001='\x01\xf0\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x04\x03\x02\x01\x0d\x0c\x0b\x0a\x78\x05\x00\x00\x00\x00\x00\x00\x21\xc0\x01\x01\x00\x04'
	f003='\x03\xf0\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\xff\xff\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00\x02\x00\x01\x00\x05\x00\x00\x00\x02\x00\x00\x00\x06\x00\x00\x00'
	printf "\x0c\x2a${f001}\x0c\x58${f003}" >"$out/seeds/ppp_input/notices"
	# state records: unit flags clearing hard down, LCP opened (MRU 1400)
	printf '\x20\x40\x03\xff\xff\xff\xff\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x05\x00\x78\x05\x40\x06\x00\x00\x00\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' \
		>"$out/seeds/ppp_input/records"
	# configured options: restart timers, a PAP entry and a dynamic profile
	printf '\x40\x30\x01\x03\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x04\x00\x05\x05\x05\x0a\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x06\x10\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' \
		>"$out/seeds/ppp_input/options"
	# CLNP in frames to the port: an echo request to the family's address
	# (with a checksum), a datagram routed to the neighbour with lifetime 1
	# (an error report back), the first segment of a raw datagram.
	l2='\x00\x00\x09\x00\x2b\x00\x00\x05\x02\x00\x5e\x00\x53\x07'
	ia='\x0a\x49\x00\x01\x02\x03\x04\x05\x06\x07\x08\x0a\x39\x00\x01\x02\x03\x04\x05\x06\x00\x09'
	printf "${l2}\x00\x32\xfe\xfe\x03\x81\x25\x01\x1e\xbe\x00\x2f\x00\x00${ia}\x00\x01\x00\x00\x00\x2fping\x00\x00\x00\x00\x00\x00" \
		>"$out/seeds/esis_input/clnp_echo"
	fa='\x0a\x39\x00\x01\x02\x03\x04\x05\x06\x00\x01\x0a\x39\x00\x01\x02\x03\x04\x05\x06\x00\x09'
	printf "${l2}\x00\x2e\xfe\xfe\x03\x81\x1f\x01\x01\x3c\x00\x2b\x00\x00${fa}data\x00\x00\x00\x00\x00\x00\x00\x00" \
		>"$out/seeds/esis_input/clnp_ttl1"
	printf "${l2}\x00\x32\xfe\xfe\x03\x81\x25\x01\x1e\xfd\x00\x2f\x00\x00${ia}\x00\x05\x00\x00\x00\x40abcdefghij" \
		>"$out/seeds/esis_input/clnp_seg"
	# Seeds of atm_input: records of [op][arg][length][bytes]: a SNAP IPv4
	# frame on unit 0, a PPP LCP frame on unit 5, an ILMI cell on the
	# internal unit, an F5 loopback request cell on unit 0, a socket's
	# check and send requests for circuit 1.32 of unit 0, a queue run.
	mkdir -p "$out/seeds/atm_input"
	printf '\x00\x00\x0a\xaa\xaa\x03\x00\x00\x00\x08\x00\x45\x00\x00\x05\x08\xfe\xfe\x03\xcf\xc0\x21\x01\x01\x00\x8b\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00\x8c\x0a\x00\x10\x02\x0a\x18\x01\x05\x00\x00\x00\x03\x00\x00' \
		>"$out/seeds/atm_input/frames_and_cells"
	printf '\x01\x01\x2c\x2c\x00\x07\x00\x00\x00\x00\x00\x20\x00\x01\x00\x00\x00\x00\x00\x01\x00\x00\x00\x61\x74\x2d\x37\x2f\x32\x2f\x30\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x08\x00\x00\x00\x01\x01\x30\x30\x00\x04\x00\x00\x00\x00\x00\x20\x00\x01\x00\x00\x00\x00\x00\x01\x00\x00\x00\x61\x74\x2d\x37\x2f\x32\x2f\x30\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x08\x00\x04\x00\x01\x02\x03\x04\x03\x00\x00' \
		>"$out/seeds/atm_input/socket"
	# family records: IPCP opened, hard down cleared, the peer's addresses;
	# then a datagram from the peer and a host packet under both compressions
	printf '\xb0\x60\x09\x05\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x0d\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x0e\x01\x02\x00\xc0\x02\x02\x00\xc0\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x20\xff\x03\x00\x21\x45\x00\x00\x1c\x00\x01\x00\x00\x40\x11\x00\x00\xc0\x00\x02\x02\xc0\x00\x02\x01\x13\x88\x1b\x58\x00\x08\x00\x00\x06\x1d\x03\x45\x00\x00\x1c\x00\x02\x00\x00\x40\x11\x00\x00\xc0\x00\x02\x01\xc0\x00\x02\x02\x1b\x58\x13\x88\x00\x08\x00\x00' \
		>"$out/seeds/ppp_input/family"
	# An Inverse ATM ARP request with a 20-byte source number and address
	# 192.0.2.2, handed to the responder on unit 0 with it on.
	printf '\x00\x28\x2c\xaa\xaa\x03\x00\x00\x00\x08\x06\x00\x13\x08\x00\x14\x00\x00\x08\x04\x00\x00\x00\x47\x00\x05\x80\xff\xe1\x00\x00\x00\xf2\x1a\x00\x00\x00\x00\x00\x00\x00\x00\x00\xc0\x00\x02\x02\x03\x00\x00' \
		>"$out/seeds/atm_input/inarp"
	# Seeds of ml_link: a link naming bundle ls-2/0/0.0, changed, deleted.
	mkdir -p "$out/seeds/ml_link"
	printf '\x00\x00\x6b\x6b\x12\x00\x00\x00\x00\x00\x00\x6c\x00\x5f\x00ls-2/0/0.0\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x0a' \
		>"$out/seeds/ml_link/link"
	printf '\x02\x00\x00' >"$out/seeds/ml_link/delete"
	# Seeds of atm_mpt: host 7 added on VPI 5 VCI 64, a packet to it, moved
	# to VCI 65, a second host with 160 bytes of parameters, a delete.
	mkdir -p "$out/seeds/atm_mpt"
	printf '\x00\x07\x10\x10\x12\x00\x00\x00\x00\x00\x00\x00\x00\x04\x00\x00\x05\x00\x40\x03\x07\x00\x01\x07\x10\x10\x12\x00\x00\x00\x00\x00\x00\x00\x00\x04\x00\x00\x05\x00\x41\x02\x07\x00' \
		>"$out/seeds/atm_mpt/host"
	{ printf '\x00\x08\xb0\xb0\x12\x00\x00\x00\x00\x00\x00\x00\x00\xa4\x00\x00\x05\x00\x42'; head -c 160 /dev/zero; printf '\x03\x00\x00'; } \
		>"$out/seeds/atm_mpt/params"
	# Seeds of fr_input: [LMI octet] then records of [length][frame]: IPv4
	# in the three forms on DLCI 16, an EtherType frame on DLCI 18, an
	# Inverse ARP request and an ISO frame on an ANSI DTE; a DTE's poll and
	# a full STATUS with elements; a DCE's full-status enquiry, a
	# consortium enquiry and a timer run; an ITU asynchronous status.
	mkdir -p "$out/seeds/fr_input"
	ip4='\x45\x00\x00\x14\x00\x01\x00\x00\x40\x01\x00\x00\xc0\x00\x02\x02\xc0\x00\x02\x01'
	printf "\x00\x18\x04\x01\x03\xcc${ip4}\x19\x04\x01\x03\x00\xcc${ip4}\x1b\x04\x01\x03\x80\x00\x00\x00\x08\x00${ip4}" \
		>"$out/seeds/fr_input/ipv4_forms"
	printf "\x00\x18\x04\x21\x08\x00${ip4}" >"$out/seeds/fr_input/ethertype"
	printf '\x00\x1e\x04\x01\x03\x00\x80\x00\x00\x00\x08\x06\x00\x0f\x08\x00\x02\x04\x00\x08\x04\x21\xc0\x00\x02\x02\x00\x00\x00\x00\x00\x00' \
		>"$out/seeds/fr_input/inarp"
	printf '\x00\xff\x1d\x00\x01\x03\x08\x00\x7d\x95\x01\x01\x00\x03\x02\x05\x01\x07\x03\x01\x80\x82\x07\x03\x01\x88\x80\x07\x03\x03\x80\x82' \
		>"$out/seeds/fr_input/lmi_dte_full"
	printf '\x04\x0e\x00\x01\x03\x08\x00\x75\x95\x01\x01\x00\x03\x02\x01\x00\xfe\xfe\xfe\xfe' >"$out/seeds/fr_input/lmi_dce"
	printf '\x0b\x0d\xfc\xf1\x03\x09\x00\x75\x01\x01\x00\x03\x02\x01\x00\xff\xfe' >"$out/seeds/fr_input/lmi_nni_clmi"
	printf '\x02\x0e\x00\x01\x03\x08\x00\x7d\x51\x01\x02\x57\x03\x04\x11\x80' >"$out/seeds/fr_input/lmi_itu_async"
	printf '\x00\x08\x04\x01\x03\x81\x01\x02\x03\x04' >"$out/seeds/fr_input/iso"
	# labels on DLCI 16 (SNAP) and DLCI 18 (EtherType), a CLNP PDU with the
	# pad octet and an LLC ISO PDU on DLCI 18
	printf '\x00\x11\x04\x01\x03\x80\x00\x00\x00\x88\x47\x00\x01\x01\x40\x45\x00\x00\x14\x0c\x04\x21\x88\x47\x00\x01\x01\x40\x45\x00\x00\x14' \
		>"$out/seeds/fr_input/mpls"
	printf '\x00\x0d\x04\x01\x03\x00\x81\x1b\x01\x00\x1c\x00\x10\x00\x00\x0a\x04\x21\xfe\xfe\x82\x0f\x01\x00\x02\x00' \
		>"$out/seeds/fr_input/iso_forms"
	# Seeds of slow_input: [mode][frame]: a LACPDU to the kernel's machines
	# (active, fast), the same to the daemon's queue, a Marker PDU, a
	# tagged LACPDU on a tagged port, and a LACPDU and a Marker PDU as an
	# engine hands them up on the member's unit.
	mkdir -p "$out/seeds/slow_input"
	lacp='\x01\x01\x01\x14\x00\x01\x02\x00\x00\x00\x00\xaa\x00\x05\x00\x01\x00\x01\x3f\x00\x00\x00\x02\x14'
	{ printf "\x19${slow}${lacp}"; head -c 18 /dev/zero; printf '\x03\x10'; head -c 66 /dev/zero; } \
		>"$out/seeds/slow_input/lacp_kernel"
	{ printf "\x08${slow}${lacp}"; head -c 18 /dev/zero; printf '\x03\x10'; head -c 66 /dev/zero; } \
		>"$out/seeds/slow_input/lacp_daemon"
	{ printf "\x00${slow}\x02\x01\x01\x10\x00\x07"; head -c 104 /dev/zero; } >"$out/seeds/slow_input/marker"
	{ printf '\x1b\x01\x80\xc2\x00\x00\x02\x02\x00\x00\x00\x00\x01\x81\x00\x00\x64\x88\x09'
	  printf "${lacp}"; head -c 18 /dev/zero; printf '\x03\x10'; head -c 66 /dev/zero; } \
		>"$out/seeds/slow_input/lacp_tagged"
	{ printf "\x39${slow}${lacp}"; head -c 18 /dev/zero; printf '\x03\x10'; head -c 66 /dev/zero; } \
		>"$out/seeds/slow_input/lacp_engine"
	{ printf "\x20${slow}\x02\x01\x01\x10\x00\x07"; head -c 104 /dev/zero; } >"$out/seeds/slow_input/marker_engine"
	# Seeds of tcc_input: [mode][frame]: the neighbour's ARP reply to the
	# proxy address, its request for it (both untagged), the request under
	# one tag with the timer's run, and under two tags after forgetting.
	mkdir -p "$out/seeds/tcc_input"
	tcc_arp='\x08\x06\x00\x01\x08\x00\x06\x04'
	tcc_nbr='\x02\x00\x5e\x00\x00\x01\xc0\x00\x02\x01'
	{ printf "\x00\x02\x00\x00\x00\x00\x47\x02\x00\x5e\x00\x00\x01${tcc_arp}\x00\x02${tcc_nbr}"
	  printf '\x02\x00\x00\x00\x00\x47\xc0\x00\x02\x02'; head -c 18 /dev/zero; } >"$out/seeds/tcc_input/reply"
	{ printf "\x00\xff\xff\xff\xff\xff\xff\x02\x00\x5e\x00\x00\x01${tcc_arp}\x00\x01${tcc_nbr}"
	  head -c 6 /dev/zero; printf '\xc0\x00\x02\x02'; head -c 18 /dev/zero; } >"$out/seeds/tcc_input/request"
	{ printf "\x05\xff\xff\xff\xff\xff\xff\x02\x00\x5e\x00\x00\x01\x88\xa8\x00\x64${tcc_arp}\x00\x01${tcc_nbr}"
	  head -c 6 /dev/zero; printf '\xc0\x00\x02\x02'; head -c 14 /dev/zero; } >"$out/seeds/tcc_input/request_tagged"
	{ printf "\x0a\xff\xff\xff\xff\xff\xff\x02\x00\x5e\x00\x00\x01\x88\xa8\x00\x64\x81\x00\x00\xc8${tcc_arp}"
	  printf "\x00\x01${tcc_nbr}"; head -c 6 /dev/zero; printf '\xc0\x00\x02\x02'; head -c 10 /dev/zero; } \
		>"$out/seeds/tcc_input/request_two_tags"
	# Seeds of gre_input: [mode][length][outer IPv4 header, GRE header,
	# inner packet], the headers made right by the mode: an echo request to
	# 192.0.2.1 through unit 0, the same through unit 1 with a checksum and
	# a key, handed to unit 0 as decapsulated, as an outer first fragment, and
	# to the multicast unit plain and with checksum and sequence words.
	mkdir -p "$out/seeds/gre_input"
	o='\x45\x00\x00\x00\x00\x00\x00\x00\x40\x00\x00\x00'
	of='\x45\x00\x00\x00\x00\x00\x20\x00\x40\x00\x00\x00'
	z7='\x00\x00\x00\x00\x00\x00\x00'
	ip4='\x45\x00\x00\x00\x00\x00\x00\x00\x40\x01\x00\x00\xc6\x33\x64\x01\xc0\x00\x02\x01\x08\x00\xf7\xff\x00\x00\x00\x00'
	printf "\x05\x00\x34${o}\x00${z7}\x00\x00\x08\x00${ip4}" >"$out/seeds/gre_input/echo"
	printf "\x07\x00\x3c${o}\x01${z7}\xa0\x00\x08\x00\x00\x00\x00\x00\x00\x00\x00\x07${ip4}" >"$out/seeds/gre_input/keyed"
	printf "\x0d\x00\x34${o}\x00${z7}\x00\x00\x08\x00${ip4}" >"$out/seeds/gre_input/decapsulated"
	printf "\x15\x00\x34${of}\x00${z7}\x00\x00\x08\x00${ip4}" >"$out/seeds/gre_input/fragment"
	printf "\x25\x00\x34${o}\x00${z7}\x00\x00\x08\x00${ip4}" >"$out/seeds/gre_input/multicast"
	printf "\x27\x00\x3c${o}\x00${z7}\x90\x00\x08\x00\x00\x00\x00\x00\x00\x00\x00\x07${ip4}" >"$out/seeds/gre_input/multicast_options"
	# Seeds of udpt_input: [mode][length][bytes]. Tunnel addresses (mode 1):
	# one completed by the kernel, one with the AMT port taken by another
	# source port, one with a 12-byte selector. Packets (mode 2, the outer
	# header made right): an AMT data message to the unit's 5-tuple, one cut
	# inside its UDP header, a first fragment (mode 0x0a).
	mkdir -p "$out/seeds/udpt_input"
	ipz='\x45\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xc0\x00\x02\x01\xc0\x00\x02\x02'
	printf "\x01\x00\x2e\x2e\x12\x01\xff\xff\xff\xff\xff\x83\x00\x14\x0e${ipz}\x00\x00\x13\x88\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00" >"$out/seeds/udpt_input/request"
	printf "\x01\x00\x2e\x2e\x12\x01\xff\xff\xff\xff\xff\x83\x00\x14\x0e${ipz}\x11\x94\x13\x88\x00\x00\x00\x00\x06\x00\x00\x00\x00\x00" >"$out/seeds/udpt_input/other_port"
	printf "\x01\x00\x2c\x2c\x12\x01\xff\xff\xff\xff\xff\x83\x00\x14\x0c${ipz}\x08\xdc\x13\x88\x00\x00\x00\x00\x00\x00\x00\x00" >"$out/seeds/udpt_input/short_selector"
	uo='\x45\x00\x00\x00\x00\x00\x00\x00\x40\x11\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'
	printf "\x02\x00\x24${uo}\x13\x88\x08\xdc\x00\x10\x00\x00\x06\x00\x61\x6d\x74\x21\x21\x21" >"$out/seeds/udpt_input/amt_data"
	printf "\x02\x00\x1b${uo}\x13\x88\x08\xdc\x00\x10\x00" >"$out/seeds/udpt_input/cut"
	uof='\x45\x00\x00\x00\x00\x00\x20\x00\x40\x11\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'
	printf "\x0a\x00\x24${uof}\x13\x88\x08\xdc\x00\x10\x00\x00\x06\x00\x61\x6d\x74\x21\x21\x21" >"$out/seeds/udpt_input/fragment"
	# Seeds of ipip_input: [mode][length][outer header, inner packet], the
	# headers made right by the mode: an echo request to 192.0.2.1 through
	# unit 0, the same handed to its decapsulating next hop, as an outer
	# first fragment, and through unit 1 over IPv6.
	mkdir -p "$out/seeds/ipip_input"
	printf "\x05\x00\x30${o}${z7}\x00${ip4}" >"$out/seeds/ipip_input/echo"
	printf "\x0d\x00\x30${o}${z7}\x00${ip4}" >"$out/seeds/ipip_input/decapsulated"
	printf "\x15\x00\x30${of}${z7}\x00${ip4}" >"$out/seeds/ipip_input/fragment"
	printf "\x25\x00\x44\x60\x00\x00\x00\x00\x00\x04\x40${z7}${z7}${z7}${z7}\x00\x00\x00\x00${ip4}" >"$out/seeds/ipip_input/ipv6"
	# Seeds of pim_input: [mode][length][bytes]. Link-level addresses (mode
	# 1): a version 2 template from 192.0.2.1 to 192.0.2.2 with the
	# parameters behind (MTU 1500, decapsulation on), and a version 1 one
	# with a 96-bit key. Packets (mode 2, the outer header made right): a
	# Register carrying an echo request to 192.0.2.1, the same to the
	# decapsulation next hop (mode 6), as an outer first fragment (mode
	# 0x0a), and a Register header alone.
	mkdir -p "$out/seeds/pim_input"
	pz='\x45\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xc0\x00\x02\x01\xc0\x00\x02\x02'
	printf "\x01\x00\x32\x2a\x12\x01\x00\x00\x00\x00\x00\x83\x00\x14\x08${pz}${z7}\x00\x00\x00\xdc\x05\x00\x00\x00\x00\x01\x80" >"$out/seeds/pim_input/request"
	printf "\x01\x00\x2a\x2a\x12\x01\x00\x60\x00\x00\x00\x83\x00\x14\x08${pz}${z7}\x00\x00\x00" >"$out/seeds/pim_input/request_v1"
	reg='\x21\x00\xde\xff\x00\x00\x00\x00'
	printf "\x02\x00\x38${o}${z7}\x00${reg}${ip4}" >"$out/seeds/pim_input/register"
	printf "\x06\x00\x38${o}${z7}\x00${reg}${ip4}" >"$out/seeds/pim_input/to_next_hop"
	printf "\x0a\x00\x38${of}${z7}\x00${reg}${ip4}" >"$out/seeds/pim_input/fragment"
	printf "\x02\x00\x1c${o}${z7}\x00${reg}" >"$out/seeds/pim_input/header_only"
	# The same Register to a decapsulation unit's next hop (mode 0x12), and
	# over an IPv6 carrier with an IPv6 inner packet (mode 0x10).
	printf "\x12\x00\x38${o}${z7}\x00${reg}${ip4}" >"$out/seeds/pim_input/pimd_v4"
	printf "\x10\x00\x58\x60\x00\x00\x00\x00\x30\x67\x40${z7}${z7}${z7}${z7}\x00\x00\x00\x00${reg}\x60\x00\x00\x00\x00\x00\x3b\x40${z7}${z7}${z7}${z7}\x00\x00\x00\x00" >"$out/seeds/pim_input/pimd_v6"
	# Seeds of ifsm and rts_output: statistics requests as rtsock builds
	# them; ifsm's prefix is [mode][block length]: reads of the device, the
	# unit with 2000 bytes of TLVs, the family with a variable block of
	# 2000, an asynchronous unit read answered later, a device clear, a
	# relayed alarm read.
	mkdir -p "$out/seeds/ifsm" "$out/seeds/rts_output"
	seed_stats() {
		local name=$1 prefix=$2
		shift 2
		"$out/tools/rtsock" --dump "$out/seeds/sm.bin" stats "$@"
		{ printf "$prefix"; cat "$out/seeds/sm.bin"; } >"$out/seeds/ifsm/$name"
		{ printf '\x00\x00'; cat "$out/seeds/sm.bin"; } >"$out/seeds/rts_output/sm_$name"
		rm -f "$out/seeds/sm.bin"
	}
	seed_stats device '\x00\x00\x00' device sm-0/0/0
	seed_stats unit_tlv '\x01\xd0\x07' unit sm-0/0/0 0 words 1 2
	seed_stats family '\x02\xd0\x07' family 1 50 kind pfe
	seed_stats unit_async '\x09\x40\x00' unit sm-0/0/0 0 kind pfe relay 1 0
	seed_stats device_clear '\x00\x00\x00' device sm-0/0/0 clear
	seed_stats alarm '\x03\x08\x00' alarm sm-0/0/0 relay 3 4
	# With the message's own type (mode bit 5): MAC counters and entries
	# (13 of them, one more than a reply holds), device types, a route's
	# counters, message statistics.
	seed_stats mac '\x20\x00\x00' mac index 1 kind 2 relay 3 4
	seed_stats macdb '\x20\x0d\x00' macdb sm-0/0/0 next
	seed_stats macdb_clear '\x20\x00\x00' macdb unit 1 clear
	seed_stats devtype '\x20\x00\x00' devtype next
	seed_stats route '\x20\x00\x00' route 192.0.2.0/24 kind 1 engines 2
	seed_stats rtsock_get '\x20\x00\x00' rtsock get 4 kind 1 pid 1
	seed_stats rtsock_enable '\x20\x00\x00' rtsock enable
	# Bundle member families: a unit joining the bundle its record names,
	# and one naming a bundle that is not there.
	seed_member() {
		"$out/tools/rtsock" --dump "$out/seeds/member.bin" family add ge-0/0/0 1 45 bundle "$2"
		{ printf '\x00\x00'; cat "$out/seeds/member.bin"; } >"$out/seeds/rts_output/member_$1"
		rm -f "$out/seeds/member.bin"
	}
	seed_member unit ge-0/0/0.0
	seed_member absent ae0.0
	# A GRE unit over the port subnet with checksums and sequence numbers,
	# its inet family, and the unit's delete.
	"$out/tools/rtsock" --dump "$out/seeds/gre_unit.bin" unit add gre 0 tunnel 192.0.2.1,192.0.2.2,csum,seq=1
	"$out/tools/rtsock" --dump "$out/seeds/gre_inet.bin" family add gre 0 inet
	"$out/tools/rtsock" --dump "$out/seeds/gre_del.bin" unit delete gre 0
	{ printf '\x00\x00'; cat "$out/seeds/gre_unit.bin" "$out/seeds/gre_inet.bin" "$out/seeds/gre_del.bin"; } \
		>"$out/seeds/rts_output/gre_unit"
	rm -f "$out/seeds/gre_unit.bin" "$out/seeds/gre_inet.bin" "$out/seeds/gre_del.bin"
	# Interface destinations: the port subnet's read and marked down.
	seed_dest() {
		local name=$1
		shift
		"$out/tools/rtsock" --dump "$out/seeds/dest.bin" destination "$1" ge-0/0/0 0 inet 192.0.2.0/24 "${@:2}"
		{ printf '\x00\x00'; cat "$out/seeds/dest.bin"; } >"$out/seeds/rts_output/dest_$name"
		rm -f "$out/seeds/dest.bin"
	}
	seed_dest get get
	seed_dest down change down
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
	# Seeds of ae_items: records [type][form][length][value]: the option
	# opcodes decoded and raw (a flag, an STP enable, an unknown one), a
	# segment identifier, link protection's switch of two members, the
	# multichassis options then a unit's forwarding options and its
	# inter-chassis links, an autoconfiguration block by reference.
	mkdir -p "$out/seeds/ae_items"
	printf '\x00\x20\x01\x0c\x65\x00\x01\x00\x6e\x00\x01\x00\xe7\x03\x05\x00' >"$out/seeds/ae_items/opcodes"
	printf '\x00\x20\x02\x08\x7e\x00\x05\x00\x7f\x00\x07\x00' >"$out/seeds/ae_items/opcodes_raw"
	printf '\x01\x81\x02\x0b\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\x01' >"$out/seeds/ae_items/esi"
	{ printf '\x00\xf6\x02\xd8xe-0/0/1'; head -c 100 /dev/zero; printf 'xe-0/0/2'; head -c 100 /dev/zero; } \
		>"$out/seeds/ae_items/lp_switch"
	{ printf '\x01\x18\x02\x14\x00\x00\x00\x00\x02\x01\x00\x02'; head -c 12 /dev/zero;
	  printf '\x01\x60\x02\x04\x01\x02\x0a\x00\x01\x33\x04\x44\x02abcdefgh'; } >"$out/seeds/ae_items/mcae_unit"
	printf '\x00\xd7\x08\x04\x02\x00\x05\x01' >"$out/seeds/ae_items/autoconf"
	# Seeds of pfe_ge_items: records [type][form][length][value]: the option
	# list raw and decoded (LLDP and CFM with their filters), the IPv6
	# all-multicast TLV, the LACP options, a micro-BFD state, a bulk-unit
	# chunk from VLAN 2496, an Ethernet segment and the option image.
	mkdir -p "$out/seeds/pfe_ge_items"
	printf '\x00\x20\x00\x08\x7d\x00\x03\x00\x6f\x00\x0a\x00' >"$out/seeds/pfe_ge_items/opts"
	printf '\x00\x20\x01\x08\x7d\x00\x03\x00\x6f\x00\x0a\x00\x00\xcf\x02\x01\x01' >"$out/seeds/pfe_ge_items/filters"
	{ printf '\x00\x70\x00\x5c'; head -c 92 /dev/zero; printf '\x01\x6f\x00\x01\x10'; } >"$out/seeds/pfe_ge_items/lacp_bfd"
	{ printf '\x01\x56\x00\xca'; head -c 200 /dev/zero | tr '\0' '\377'; printf '\xc0\x09'; } >"$out/seeds/pfe_ge_items/bulk"
	# A TPID table (item 106) over the card's limit and without the
	# default, and options the card may not support (105, 107, 123, 124,
	# 201, 202, 205), decoded.
	printf '\x00\x6a\x00\x20\xa8\x88\x00\x91\x00\x92\x00\x93\x01\x91\x02\x91\x03\x91\x04\x91' >"$out/seeds/pfe_ge_items/tpids"
	head -c 16 /dev/zero >>"$out/seeds/pfe_ge_items/tpids"
	printf '\x00\x20\x01\x1c\x69\x00\x01\x00\x6b\x00\x01\x00\x7b\x00\x01\x00\x7c\x00\x02\x00\xc9\x00\x05\x00\xca\x00\x03\x00\xcd\x00\x02\x00' \
		>"$out/seeds/pfe_ge_items/unsupported"
	{ printf '\x01\x81\x00\x0b\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x02\x00\x21\x00\x60'; head -c 96 /dev/zero; } \
		>"$out/seeds/pfe_ge_items/esi_image"
	# VLAN autoconfiguration records by reference: two single-VLAN profiles
	# and a stacked one of three ranges each, the block cleared, seventeen
	# profiles (more than it holds).
	{ printf '\x00\xd7\x04\x51\x02\x01'; head -c 65 /dev/zero; printf '\x01\x03\x64\x00\xc7\x00\x2c\x01\x36\x01\x90\x01\x99\x01';
	  printf '\x00\xd7\x04\x02\x00\x00\x00\xd7\x04\x02\x11\x00'; } >"$out/seeds/pfe_ge_items/autoconf"
	# Seeds of vtep_units: records [op][unit][length][value]: a unit with
	# its options, the same key again, the VPLS and inet families, a delete
	# refused while the family stays, the delete, the key once more; raw
	# options of fewer than 24 bytes.
	mkdir -p "$out/seeds/vtep_units"
	o='\x07\x64\x33\xc6\x05\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'
	printf "\x00\x01\x18${o}\x00\x02\x18${o}\x03\x01\x01\x32\x03\x01\x01\x02\x02\x01\x00\x04\x01\x01\x32\x02\x01\x00\x00\x03\x18${o}" \
		>"$out/seeds/vtep_units/key_reuse"
	printf '\x00\x01\x05\x07\x64\x33\xc6\x05\x01\x01\x18\x08\x64\x33\xc6\x05\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' \
		>"$out/seeds/vtep_units/raw_change"
	# Seeds of svc_units: records [op][unit][length][value]: the ps
	# transport unit (encapsulation 39, MTU 0) with its cross-connect
	# family, a tagged service unit with IPv4, the transport unit changed
	# as if Ethernet, the ats unit 0 with IPv4 and MPLS, ats unit 1's IPv4.
	mkdir -p "$out/seeds/svc_units"
	printf '\x00\x00\x06\x00\x00\x00\x00\x00\x27\x03\x00\x01\x28\x00\x03\x00\x01\x02\x03\x03\x01\x02\x01\x00\x06\x00\x00\x00\x00\x00\x0e\x00\x80\x00\x03\x80\x01\x02\x03\x80\x01\x25\x00\x81\x01\x64\x03\x81\x01\x02' \
		>"$out/seeds/svc_units/mixed"
	# A services unit 0 with IPv4 and IPv6, a PPP session unit 1 with its
	# link address, IPv4 and the multilink family, then a short address.
	printf '\x00\x40\x00\x00\x41\x1a\x00\x00\x00\x00\x00\x00\x00\x00\x12\x12\x00\x00\x00\x00\x00\x00\x17\x00\x00\x00\x00\x00\x00\x00\x00\x00\x03\x40\x01\x02\x03\x40\x01\x1c\x03\x41\x01\x02\x03\x41\x01\x2b\x01\x41\x0c\x00\x00\x00\x00\x00\x00\x00\x00\x04\x12\x00\x00' \
		>"$out/seeds/svc_units/services"
	# Seeds of xt_units: records [op][unit][length][value]: an xt unit of
	# DLCI 100 with a valid token, the token changed, a ut unit whose peer
	# is unit 1 reporting valid tokens, its uplink unit, the report again.
	mkdir -p "$out/seeds/xt_units"
	d='\x0e\x12\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x18\x41'
	printf "\x00\x00\x1a\x02\x0a\x00\x01\x00\x00\x12\x34\x00\x07\x00\x00${d}\x01\x00\x1a\x02\x0a\x00\x01\x00\x00\x56\x78\x00\x07\x00\x00${d}\x00\x80\x14\x03\x0e\x08ut-0/0/0\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x81\x02\x00\x0e\x01\x80\x14\x03\x0e\x08ut-0/0/0\x00\x00\x00\x00\x01\x00\x00\x00\x00" \
		>"$out/seeds/xt_units/tokens"
	# The same xt unit with inet, inet6 and MPLS, inet's MTU configured,
	# ISO refused, inet6 deleted.
	printf "\x00\x00\x1a\x02\x0a\x00\x01\x00\x00\x12\x34\x00\x07\x00\x00${d}\x03\x00\x07\x00\x00\x00\x00\x00\x00\x00\x03\x00\x07\x01\x00\x00\x00\x00\x00\x00\x03\x00\x07\x02\x00\x00\x00\x00\x00\x00\x04\x00\x07\x00\x05\x78\x00\x00\x08\x00\x03\x00\x07\x03\x00\x00\x00\x00\x00\x00\x05\x00\x07\x01\x00\x00\x00\x00\x00\x00" \
		>"$out/seeds/xt_units/families"
	# Seeds of pfe_dispatch: records [length][subtype][status][body]: a link
	# down of device 1 with an ASIC-error TLV, its link up, a speed report.
	mkdir -p "$out/seeds/pfe_dispatch"
	printf '\x00\x11\x00\x09\x00\x00\x00\x00\x01\x00\x08\x01\x7c\x00\x08\x00\x00\x00\x00' >"$out/seeds/pfe_dispatch/mdown"
	printf '\x00\x09\x00\x08\x00\x00\x00\x00\x01\x00\x00' >"$out/seeds/pfe_dispatch/mup"
	# One bulk report (IDR: count, then {index, flags, 12 bytes}): device 1
	# down, then up again.
	{ printf '\x00\x2f\x00\x5a\x00\x00\x00\x00\x02\x00\x00\x00\x01\x00\x00\x00\x02'; head -c 12 /dev/zero
	  printf '\x00\x00\x00\x01\x00\x00\x00\x01'; head -c 12 /dev/zero; } >"$out/seeds/pfe_dispatch/bulk_mup_down"
	# Alarms: one assert of the Ethernet port (device 0) in every class it
	# keeps (5, 20, 29, 30), and a bulk assert of device 2 (FPC 1, whose
	# alarms an engine of another slot may report) and device 1.
	{ printf '\x00\x2b\x00\x10\x00\x00\x00\x00\x00\x05\x14\x1d\x1e\x00\x00\x00\x00'
	  head -c 28 /dev/zero | tr '\000' '\377'; } >"$out/seeds/pfe_dispatch/alarm_ge"
	{ printf '\x00\x57\x00\x5b\x00\x00\x00\x00\x02\x00\x00\x00\x02\x05\x14\x00\x00\x00\x00\x00\x00'
	  head -c 28 /dev/zero | tr '\000' '\377'
	  printf '\x00\x00\x00\x01\x05\x00\x00\x00\x00\x00\x00\x00'; head -c 28 /dev/zero | tr '\000' '\003'; } \
	  >"$out/seeds/pfe_dispatch/bulk_alarm"
	# Device 1's data units down, its health up, an HA switch (services
	# reports: {u32 index, u32 word}), and a PPPoE channel acknowledgement.
	printf '\x00\x0b\x00\x84\x00\x00\x00\x00\x01\x00\x00\x00\x00' >"$out/seeds/pfe_dispatch/data_ifls_down"
	printf '\x00\x0b\x00\x9a\x00\x00\x00\x00\x01\x00\x00\x00\x01' >"$out/seeds/pfe_dispatch/health"
	printf '\x00\x0b\x00\xd3\x00\x00\x00\x00\x01\x00\x00\x00\x01' >"$out/seeds/pfe_dispatch/ha_status"
	{ printf '\x00\x31\x00\x61\x00'; head -c 8 /dev/zero; printf '\x00\x00\x00\x01'; head -c 34 /dev/zero; } >"$out/seeds/pfe_dispatch/pppoe_ack"
	# Statistics replies to the open reads (request id 0): device 1's with
	# 10 input packets and a multicast TLV, and unit 1's.
	{ printf '\x01\x47\x00\x05\x00\x00\x00\x00\x01'; head -c 132 /dev/zero; printf '\x00\x00\x00\x00\x00\x00\x00\x0a';
	  head -c 166 /dev/zero; printf '\x00\x0c\x01\x28\x00\x0c'; head -c 8 /dev/zero; } >"$out/seeds/pfe_dispatch/ifd_stats"
	# The same reply with pre-classifier (334) and MACsec (347) counters.
	{ printf '\x03\x53\x00\x05\x00\x00\x00\x00\x01'; head -c 132 /dev/zero; printf '\x00\x00\x00\x00\x00\x00\x00\x0a';
	  head -c 166 /dev/zero; printf '\x02\x18\x01\x4e\x00\xcc'; head -c 192 /dev/zero;
	  printf '\x01\x02\x03\x04\x05\x06\x07\xff\x01\x5b\x01\x4c'; head -c 328 /dev/zero; } >"$out/seeds/pfe_dispatch/ifd_stats_precl"
	{ printf '\x00\x69\x00\x19\x00\x00\x00\x00\x01'; head -c 4 /dev/zero; printf '\x00\x00\x00\x00\x00\x00\x00\x0a';
	  head -c 86 /dev/zero; } >"$out/seeds/pfe_dispatch/ifl_stats"
	# Queue-level replies to the open read (request id 0) of device 1: a
	# class slice of two of eight classes, two queues of eight from queue 6
	# (the last), and output queues 0-1 from FPC 3.
	{ printf '\x03\xdb\x01\x03\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\xff\xff\x00\x00\x00\x00\x00\x06\x00\x08';
	  head -c 4 /dev/zero; head -c 960 /dev/zero | tr '\000' '\001'; } >"$out/seeds/pfe_dispatch/fc_slice"
	{ printf '\x02\xc3\x00\x75\x00\x00\x00\x00\x01'; head -c 8 /dev/zero; printf '\x00\x00\x00\x00\x00\x00\xff\xff\x00\x06\x00\x02';
	  head -c 680 /dev/zero | tr '\000' '\002'; } >"$out/seeds/pfe_dispatch/queue_slice"
	{ printf '\x01\xab\x01\x06\x00\x00\x00\x00\x01'; head -c 4 /dev/zero; printf '\x00\x00\x00\x00\x00\x00\xff\xff\x00\x00\x00\x02\x00\x00\x00\x03';
	  head -c 400 /dev/zero | tr '\000' '\003'; } >"$out/seeds/pfe_dispatch/voq_slice"
	# Unit 1's eight queues in one slice, to its open read.
	{ printf '\x08\x03\x00\x7f\x00\x00\x00\x00\x01'; head -c 12 /dev/zero; printf '\x00\x00\xff\xff\x00\x00\x00\x08';
	  head -c 8 /dev/zero; head -c 2016 /dev/zero | tr '\000' '\007'; } >"$out/seeds/pfe_dispatch/ifl_queue_slice"
	# The VPLS family's counters of unit 1 (all valid), to its open read.
	{ printf '\x00\x57\x00\x8b\x00\x00\x00\x00\x01'; head -c 12 /dev/zero; head -c 64 /dev/zero | tr '\000' '\004';
	  printf '\x00\x00\x00\x02'; } >"$out/seeds/pfe_dispatch/vpls_family"
	# A circuit's counters on unit 1 (DLCI 16), and the same cut short.
	{ printf '\x00\x2f\x00\x52\x00\x00\x00\x00\x01\x00\x00\x00\x10'; head -c 32 /dev/zero | tr '\000' '\006';
	  head -c 4 /dev/zero; } >"$out/seeds/pfe_dispatch/ifvc_stats"
	{ printf '\x00\x1b\x00\x52\x00\x00\x00\x00\x01\x00\x00\x00\x10'; head -c 16 /dev/zero; } \
	  >"$out/seeds/pfe_dispatch/ifvc_stats_short"
	# Unit 1's layer-2 policer counters, to its open read.
	{ printf '\x00\xff\x00\xa9\x00\x00\x00\x00\x01'; head -c 4 /dev/zero; head -c 240 /dev/zero | tr '\000' '\005';
	  head -c 4 /dev/zero; } >"$out/seeds/pfe_dispatch/l2_policer"
	# Bundle statistics replies ("Ae get info", 89) to the bundle unit's open
	# read: the bundle's counters and the member's block, one block whose
	# valid flag is clear, and one cut short.
	{ printf '\x10\x57\x00\x59\x00'; head -c 4 /dev/zero; printf '\x00\x00\x00\x01'; head -c 7 /dev/zero;
	  printf '\x0a'; head -c 64 /dev/zero; printf '\x00\x00\x00\x00\x00\x00\x00\x01'; head -c 7 /dev/zero;
	  printf '\x0a'; head -c 56 /dev/zero; head -c 7 /dev/zero; printf '\x05'; head -c 4020 /dev/zero; } >"$out/seeds/pfe_dispatch/ae_get_info"
	{ printf '\x00\x67\x00\x59\x00'; head -c 100 /dev/zero; } >"$out/seeds/pfe_dispatch/ae_get_info_short"
	# The tunnel device's get-info reply (device 0: the tunnel device, id 0:
	# its open read) with information 0x41, one cut short, one of another
	# device.
	printf '\x00\x0f\x00\x40\x00\x00\x00\x00\x00\x00\x00\x00\x41\x00\x00\x00\x00' >"$out/seeds/pfe_dispatch/tun_get_info"
	printf '\x00\x0e\x00\x40\x00\x00\x00\x00\x00\x00\x00\x00\x41\x00\x00\x00' >"$out/seeds/pfe_dispatch/tun_get_info_short"
	printf '\x00\x0f\x00\x40\x00\x00\x00\x00\x01\x00\x00\x00\x41\x00\x00\x00\x00' >"$out/seeds/pfe_dispatch/tun_get_info_other"
	# Engine statistics replies (subtype with its top bit: peer control) to
	# the open read of their kind: ICMP with 10 in its first counter,
	# traffic, queue 3 of the multicast queues, a stateless one, and a
	# traffic reply cut short.
	{ printf '\x00\xab\x80\x08\x00'; head -c 15 /dev/zero; printf '\x0a'; head -c 152 /dev/zero; } >"$out/seeds/pfe_dispatch/engine_icmp"
	{ printf '\x02\x03\x80\x04\x00'; head -c 7 /dev/zero; printf '\x0a'; head -c 504 /dev/zero; } >"$out/seeds/pfe_dispatch/engine_traffic"
	{ printf '\x00\xe3\x80\x26\x00'; head -c 208 /dev/zero; printf '\x00\x03'; head -c 14 /dev/zero; } >"$out/seeds/pfe_dispatch/engine_mcastq"
	{ printf '\x00\x43\x80\x24\x00'; head -c 64 /dev/zero; } >"$out/seeds/pfe_dispatch/engine_stateless"
	{ printf '\x00\x67\x80\x04\x00'; head -c 100 /dev/zero; } >"$out/seeds/pfe_dispatch/engine_short"
	# A system statistics reply (major type 46, the 0x2000 bit) of IPv4 with
	# 5 in its first counter.
	{ printf '\x00\xe3\x20\x00\x00'; head -c 15 /dev/zero; printf '\x05'; head -c 208 /dev/zero; } >"$out/seeds/pfe_dispatch/sysstats"
	# A prefix statistics reply (route message 5, the 0x4000 bit) for no read.
	{ printf '\x00\x2d\x40\x05\x00'; head -c 32 /dev/zero; printf '\x00\x07'; head -c 8 /dev/zero; } >"$out/seeds/pfe_dispatch/prefix_stats"
	# Seed of pfe_ifdtlv: [items][item type], then two TLVs (types 7 and 9).
	mkdir -p "$out/seeds/pfe_ifdtlv"
	printf '\x00\x00\x00\x07\x00\x08\x00\x01\x02\x03\x04\x09\x00\x04\x00' >"$out/seeds/pfe_ifdtlv/two"
	# APS point changes: a full TLV 206 (disable, mark protect, K1, K2) and
	# one a byte short.
	printf '\x00\x00\x00\xce\x00\x08\x00\x90\x11\x22\x00' >"$out/seeds/pfe_ifdtlv/aps"
	printf '\x00\x00\x00\xce\x00\x07\x00\x90\x11\x22' >"$out/seeds/pfe_ifdtlv/aps_short"
	# Seeds of pfe_ifltlv: an ingress overhead (345) and an opaque TLV (256);
	# then the same block as 72 bytes under one storm-control item (217);
	# advisory speeds (319) and the next type, and ACI VLAN options (325),
	# each over a block of 72-byte items.
	mkdir -p "$out/seeds/pfe_ifltlv"
	# TLV 105: two accepted-source filters (the second with an I-A policer),
	# and the same list claiming three.
	emac() { printf '\x00\x00\x00\x69\x00\x80\x00'"$1"'\x00\x00\x00\x02\x00\x5e\x00\x53\x01\x00\x00'; head -c 52 /dev/zero
		printf '\x02\x00\x5e\x00\x53\x02\x00\x00\x00\x00\x00\x00\x01\x02\x00\x00\xdc\x05\x00\x00\xe8\x03\x00\x00'; head -c 36 /dev/zero; }
	emac '\x02' >"$out/seeds/pfe_ifltlv/emac"
	emac '\x03' >"$out/seeds/pfe_ifltlv/emac_short"
	printf '\x00\x00\x00\x59\x01\x05\x00\xfd\x00\x00\x00\x00\x01\x08\x00\x01\x02\x03\x04' >"$out/seeds/pfe_ifltlv/two"
	{ printf '\x01\x00\xd9\x59\x01\x05\x00\xfd\x00\x00\x00\x00\x01\x08\x00\x01\x02\x03\x04'; head -c 56 /dev/zero; } >"$out/seeds/pfe_ifltlv/items"
	{ printf '\x02\x01\x3f\x00\x01\x08\x00\xe8\x03\x00\x00'; head -c 136 /dev/zero; } >"$out/seeds/pfe_ifltlv/advisory"
	{ printf '\x01\x01\x45\x00\x01\x08\x00iptv'; head -c 64 /dev/zero; } >"$out/seeds/pfe_ifltlv/aci_vlan"
	# An Ethernet segment with its forwarder role and label (390), and the
	# dynamic bandwidth item (270).
	{ printf '\x01\x01\x86\x00\x01\x08\x00\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\x02\x01\x00\x00\x45\x23\x01\x00';
	  head -c 50 /dev/zero; } >"$out/seeds/pfe_ifltlv/esi_df"
	{ printf '\x01\x01\x0e\x00\x01\x08\x00\xe8\x03\x00\x00'; head -c 64 /dev/zero; } >"$out/seeds/pfe_ifltlv/dynifbw"
	printf '\x00\x1b\x00\xb7\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x3b\x9a\xca\x00' >"$out/seeds/pfe_dispatch/nego"
	# Seed of pfe_nh: two resolve requests for 10.9.9.5 through resolve next
	# hop 4000 ([subtype][status][type bit][length][body]).
	mkdir -p "$out/seeds/pfe_nh"
	r='\x00\x0e\x00\x00\x00\x10\x00\x00\x0f\xa0\x00\x00\x00\x00\x00\x20\x02\x00\x0a\x09\x09\x05'
	printf "$r$r" >"$out/seeds/pfe_nh/resolve_twice"
	# Down-map probe replies (39): one entry of two words, one that counts
	# more words than it carries, and an error status with the id alone.
	printf '\x00\x27\x00\x00\x00\x14\x00\x00\x00\x01\x00\x01\x00\x00\x02\x00\x00\x00\xde\xad\xbe\xef\x00\x00\x00\x2a' >"$out/seeds/pfe_nh/probe_reply"
	printf '\x00\x27\x00\x00\x00\x0c\x00\x00\x00\x01\x00\x05\x00\x00\x02\x00\x00\x00' >"$out/seeds/pfe_nh/probe_reply_short"
	printf '\x00\x27\x06\x00\x00\x04\x00\x00\x00\x01' >"$out/seeds/pfe_nh/probe_reply_error"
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
	# Seeds of nd6_input: [mode] then packets [length][IPv6 packet]: a
	# solicitation for 2001:db8::1 from 2001:db8::2 with its link-layer
	# address, an advertisement of 2001:db8::3 and an echo request, the
	# checksums made by the target (mode 1), and the same in frames with
	# every neighbour due (mode 7).
	python3 - "$out/seeds/nd6_input" <<'PY'
import os, struct, sys
d = sys.argv[1]
os.makedirs(d, exist_ok=True)
def a(n, ll=False):
    return (b'\xfe\x80' + b'\0' * 13 if ll else b'\x20\x01\x0d\xb8' + b'\0' * 11) + bytes([n])
def pkt(src, dst, body, hlim=255):
    return struct.pack('!IHBB', 0x60000000, len(body), 58, hlim) + src + dst + body
group = b'\xff\x02' + b'\0' * 9 + b'\x01\xff\x00\x00\x01'
mac = b'\x02\0\0\0\0\x02'
ns = pkt(a(2), group, b'\x87\0\0\0\0\0\0\0' + a(1) + b'\x01\x01' + mac)
na = pkt(a(3), a(1), b'\x88\0\0\0\x60\0\0\0' + a(3) + b'\x02\x01' + mac)
echo = pkt(a(9), a(1), b'\x80\0\0\0\0\x01\0\x01abcd', 64)
recs = b''.join(struct.pack('!H', len(p)) + p for p in (ns, na, echo))
open(os.path.join(d, 'ns_na_echo'), 'wb').write(b'\x01' + recs)
open(os.path.join(d, 'frames_due'), 'wb').write(b'\x07' + recs)
# the prefix's subnet-router anycast address: solicited, probed, pinged
anygroup = b'\xff\x02' + b'\0' * 9 + b'\x01\xff\x00\x00\x00'
anyns = pkt(a(2), anygroup, b'\x87\0\0\0\0\0\0\0' + a(0) + b'\x01\x01' + mac)
anyprobe = pkt(b'\0' * 16, anygroup, b'\x87\0\0\0\0\0\0\0' + a(0))
anyecho = pkt(a(2), a(0), b'\x80\0\0\0\0\x01\0\x01abcd', 64)
recs = b''.join(struct.pack('!H', len(p)) + p for p in (anyns, anyprobe, anyecho, anyns))
open(os.path.join(d, 'anycast'), 'wb').write(b'\x01' + recs)
# secure ND in modes 1 and 2: the solicitation with a CGA option, and without
cga = b'\x0b\x01' + b'\0' * 6
sns = pkt(a(2), group, b'\x87\0\0\0\0\0\0\0' + a(1) + b'\x01\x01' + mac + cga)
recs = b''.join(struct.pack('!H', len(p)) + p for p in (sns, ns))
open(os.path.join(d, 'secure1'), 'wb').write(b'\x41' + recs)
open(os.path.join(d, 'secure2'), 'wb').write(b'\xc1' + recs)
# and the advertisements: the neighbour learnt from its solicitation, then
# a solicited advertisement with a CGA option, and one without
sna = pkt(a(2), a(1), b'\x88\0\0\0\x60\0\0\0' + a(2) + b'\x02\x01' + mac + cga)
una = pkt(a(2), a(1), b'\x88\0\0\0\x60\0\0\0' + a(2) + b'\x02\x01' + mac)
recs = b''.join(struct.pack('!H', len(p)) + p for p in (ns, sna, una))
open(os.path.join(d, 'secure_na1'), 'wb').write(b'\x41' + recs)
open(os.path.join(d, 'secure_na2'), 'wb').write(b'\xc1' + recs)
# and the router messages: a solicitation and an advertisement from
# link-local senders to their groups, with a CGA option and without
routers = b'\xff\x02' + b'\0' * 13 + b'\x02'
nodes = b'\xff\x02' + b'\0' * 13 + b'\x01'
rs = b'\x85\0\0\0\0\0\0\0' + b'\x01\x01' + mac
ra = b'\x86\0\0\0\x40\0\x07\x08\0\0\x75\x30\0\0\x03\xe8' + b'\x01\x01' + mac
recs = b''.join(struct.pack('!H', len(p)) + p for p in (
    pkt(a(2, True), routers, rs + cga), pkt(a(2, True), routers, rs),
    pkt(a(3, True), nodes, ra + cga), pkt(a(3, True), nodes, ra)))
open(os.path.join(d, 'secure_rtr1'), 'wb').write(b'\x41' + recs)
open(os.path.join(d, 'secure_rtr2'), 'wb').write(b'\xc1' + recs)
PY
	# Seeds of nd6_daemon: records [selector][56-byte record][IPv6 packet]:
	# an advertisement of 2001:db8::2 written back on protocol 20 as
	# received and on protocol 35 with layer-2 unit 7, both on the world's
	# unit, and a solicitation to send to the peer's MAC.
	python3 - "$out/seeds/nd6_daemon" <<'PY'
import os, struct, sys
d = sys.argv[1]
os.makedirs(d, exist_ok=True)
def a(n):
    return b'\x20\x01\x0d\xb8' + b'\0' * 11 + bytes([n])
def pkt(src, dst, body):
    return struct.pack('!IHBB', 0x60000000, len(body), 58, 255) + src + dst + body
mac = b'\x02\0\0\0\0\x02'
def params(flags, l2=0, ll=b''):
    return struct.pack('<IIB', 40, flags, len(ll)) + ll.ljust(16, b'\0') + b'\0' * 19 + struct.pack('<II', 0, l2) + b'\0' * 4
na = pkt(a(2), a(1), b'\x88\0\0\0\x60\0\0\0' + a(2) + b'\x02\x01' + mac)
ns = pkt(a(1), a(2), b'\x87\0\0\0\0\0\0\0' + a(2))
recs = [b'\x0a' + params(1) + na, b'\x0b' + params(0, 7) + na, b'\x0a' + params(2, 0, mac) + ns]
open(os.path.join(d, 'write_backs'), 'wb').write(b''.join(struct.pack('!H', len(r)) + r for r in recs))
PY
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
	# Seed of inet_input with a virtual node's shared 192.0.2.1 (mode 5):
	# the answers to its two records (an echo reply, then a port
	# unreachable quoting the UDP datagram), each again (no record now),
	# and a time exceeded quoting TCP.
	python3 - "$out/seeds/inet_input" <<'PY'
import os, struct, sys
def ck(b):
    if len(b) % 2: b += b'\0'
    s = sum(struct.unpack('!%dH' % (len(b) // 2), b))
    while s >> 16: s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff
def ip(src, dst, proto, body):
    h = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(body), 1, 0, 64, proto, 0, bytes(src), bytes(dst))
    return h[:10] + struct.pack('!H', ck(h)) + h[12:] + body
us, peer = (192, 0, 2, 1), (192, 0, 2, 2)
def icmp(t, c, rest):
    b = bytes([t, c, 0, 0]) + rest
    return b[:2] + struct.pack('!H', ck(b)) + b[4:]
reply = ip(peer, us, 1, icmp(0, 0, struct.pack('!HH', 1, 1) + b'abcd'))
dgram = ip(us, peer, 17, struct.pack('!HHHH', 5000, 53, 8, 0))
unreach = ip(peer, us, 1, icmp(3, 3, b'\0' * 4 + dgram))
tcp = ip(us, peer, 6, struct.pack('!HHI', 1000, 22, 1))
exceeded = ip(peer, us, 1, icmp(11, 0, b'\0' * 4 + tcp))
recs = b''.join(struct.pack('!H', len(p)) + p for p in (reply, reply, unreach, unreach, exceeded))
open(os.path.join(sys.argv[1], 'vnode_answers'), 'wb').write(b'\x05' + recs)
PY
	# Seeds of inet_input's control frames: a spanning-tree BPDU, an LLDP
	# frame, an FNP PDU behind a VLAN tag and a stack-control frame; whole,
	# and with the first buffer holding the Ethernet header only (mode 0x36).
	printf '\x00\x00\x3c\x01\x80\xc2\x00\x00\x00\x02\x00\x00\x00\x00\x02\x00\x26\x42\x42\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x3c\x01\x80\xc2\x00\x00\x0e\x02\x00\x00\x00\x00\x02\x88\xcc\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x40\x01\x23\x45\x67\x89\x0a\x02\x00\x00\x00\x00\x02\x81\x00\x00\x05\x89\x02\x00\x33\x00\x00\x00\x0f\xbb\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x3c\x00\x01\x01\x01\x01\x02\x00\x01\x01\x01\x01\x01\x88\x51\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' >"$out/seeds/inet_input/control_frames"
	printf '\x36\x00\x3c\x01\x80\xc2\x00\x00\x00\x02\x00\x00\x00\x00\x02\x00\x26\x42\x42\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x3c\x01\x80\xc2\x00\x00\x0e\x02\x00\x00\x00\x00\x02\x88\xcc\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x40\x01\x23\x45\x67\x89\x0a\x02\x00\x00\x00\x00\x02\x81\x00\x00\x05\x89\x02\x00\x33\x00\x00\x00\x0f\xbb\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x3c\x00\x01\x01\x01\x01\x02\x00\x01\x01\x01\x01\x01\x88\x51\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' >"$out/seeds/inet_input/control_frames_cut"
	# Seeds of bridge_input: an ARP request to the IRB unit's MAC on the untagged
	# port, a CFM and an 802.3ah OAM frame through the receive path, and a packet
	# labelled for the label-switched unit.
	mkdir -p "$out/seeds/bridge_input"
	printf '\x00\x00\x02\x00\x00\x00\x00\x99\x02\x00\x00\x00\x00\x10\x08\x06\x00\x01\x08\x00\x06\x04\x00\x01\x02\x00\x00\x00\x00\x10\xc0\x00\x02\x02\x00\x00\x00\x00\x00\x00\xc0\x00\x02\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' >"$out/seeds/bridge_input/irb_arp"
	printf '\x00\x20\x01\x80\xc2\x00\x00\x37\x02\x00\x00\x00\x00\x10\x89\x02\xe0\x01\x46\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' >"$out/seeds/bridge_input/cfm"
	printf '\x00\x20\x01\x80\xc2\x00\x00\x02\x02\x00\x00\x00\x00\x10\x88\x09\x03\x00\x50\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' >"$out/seeds/bridge_input/oam"
	printf '\x00\x10\x00\x06\x41\x40\x45\x00\x00\x14\x00\x00\x00\x00\x40\x11\x00\x00\x0a\x00\x00\x01\x0a\x00\x00\x02' >"$out/seeds/bridge_input/labelled"
	# An IGMP report and an MLD report with its router alert from the untagged
	# port, and the IGMP report as the snooping daemon sends it.
	printf '\x00\x00\x01\x00\x5e\x00\x00\x16\x02\xaa\x00\x00\x00\x01\x08\x00\x46\x00\x00\x20\x00\x00\x00\x00\x01\x02\x00\x00\xc0\x00\x02\x0a\xe0\x00\x00\x16\x94\x04\x00\x00\x16\x00\x00\x00\xe0\x00\x00\x16' >"$out/seeds/bridge_input/igmp"
	printf '\x00\x00\x33\x33\x00\x00\x00\x16\x02\xaa\x00\x00\x00\x01\x86\xdd\x60\x00\x00\x00\x00\x24\x00\x01\xfe\x80\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\xff\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x16\x3a\x00\x05\x02\x00\x00\x01\x00\x8f\x00\x00\x00\x00\x00\x00\x01\x04\x00\x00\x00\xff\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xfb' >"$out/seeds/bridge_input/mld"
	printf '\x00\x08\x01\x00\x5e\x00\x00\x16\x02\xaa\x00\x00\x00\x01\x08\x00\x46\x00\x00\x20\x00\x00\x00\x00\x01\x02\x00\x00\xc0\x00\x02\x0a\xe0\x00\x00\x16\x94\x04\x00\x00\x16\x00\x00\x00\xe0\x00\x00\x16' >"$out/seeds/bridge_input/igmp_daemon"
	# An ARP request to the VLAN device's MAC on VLAN 200 (port 1, tag 200),
	# and a service-tagged frame of the management port's unit 100.
	printf '\x01\x00\x02\x00\x00\x00\x00\x98\x02\x00\x00\x00\x00\x11\x81\x00\x00\xc8\x08\x06\x00\x01\x08\x00\x06\x04\x00\x01\x02\x00\x00\x00\x00\x11\xc0\x00\x02\x02\x00\x00\x00\x00\x00\x00\xc0\x00\x02\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' >"$out/seeds/bridge_input/vlan_dev_arp"
	printf '\x00\x01\xff\xff\xff\xff\xff\xff\x02\x00\x00\x00\x00\x12\x88\xa8\x00\x64\x08\x06\x00\x01\x08\x00\x06\x04\x00\x01\x02\x00\x00\x00\x00\x12\xc6\x33\x64\x02\x00\x00\x00\x00\x00\x00\xc6\x33\x64\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' >"$out/seeds/bridge_input/me_qinq"
	# Seeds of vpls_input: an IGMP report through the receive path and onto the
	# queue, an MLD report behind its router alert, a tagged UDP packet to the
	# OAM port, and the IGMP report sent back in by a VPLS socket (loop-back).
	mkdir -p "$out/seeds/vpls_input"
	printf '\x00\x01\x00\x5e\x00\x00\x16\x02\xaa\x00\x00\x00\x01\x08\x00\x46\x00\x00\x20\x00\x00\x00\x00\x01\x02\x82\xb7\xc0\x00\x02\x0a\xe0\x00\x00\x16\x94\x04\x00\x00\x16\x00\x00\x00\xe0\x00\x00\x16' >"$out/seeds/vpls_input/igmp"
	printf '\x80\x01\x00\x5e\x00\x00\x16\x02\xaa\x00\x00\x00\x01\x08\x00\x46\x00\x00\x20\x00\x00\x00\x00\x01\x02\x82\xb7\xc0\x00\x02\x0a\xe0\x00\x00\x16\x94\x04\x00\x00\x16\x00\x00\x00\xe0\x00\x00\x16' >"$out/seeds/vpls_input/igmp_queued"
	printf '\x00\x33\x33\x00\x00\x00\x16\x02\xaa\x00\x00\x00\x01\x86\xdd\x60\x00\x00\x00\x00\x24\x00\x01\xfe\x80\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\xff\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x16\x3a\x00\x05\x02\x00\x00\x01\x00\x8f\x00\x00\x00\x00\x00\x00\x01\x04\x00\x00\x00\xff\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xfb' >"$out/seeds/vpls_input/mld"
	printf '\x00\x01\x00\x5e\x00\x00\x16\x02\xaa\x00\x00\x00\x01\x81\x00\x00\x64\x08\x00\x45\x00\x00\x1f\x00\x00\x00\x00\x40\x11\xf6\xaf\xc0\x00\x02\x0a\xc0\x00\x02\x14\x0d\xaf\x0d\xaf\x00\x0b\x00\x00\x6f\x61\x6d' >"$out/seeds/vpls_input/oam_udp"
	printf '\x4a\x28\x00\x00\x00\x00\x00\x00\x00\x15\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x5e\x00\x00\x16\x02\xaa\x00\x00\x00\x01\x08\x00\x46\x00\x00\x20\x00\x00\x00\x00\x01\x02\x82\xb7\xc0\x00\x02\x0a\xe0\x00\x00\x16\x94\x04\x00\x00\x16\x00\x00\x00\xe0\x00\x00\x16' >"$out/seeds/vpls_input/loopback_send"
fi
# Seeds of ufs_image: small UFS1 and UFS2 images of a tree with files in
# fragments, direct and indirect blocks, a directory of several blocks,
# short and long symbolic links.
if [[ " $ktargets " == *" ufs_image "* ]]; then
	src="$out/seeds/ufs_src"
	rm -rf "$src"
	mkdir -p "$src/d/e" "$out/seeds/ufs_image"
	printf 'x' >"$src/one"
	head -c 5000 /dev/urandom >"$src/small"
	head -c 60000 /dev/urandom >"$src/d/indirect"
	for i in $(seq 1 40); do : >"$src/d/e/name_of_entry_$i"; done
	ln -s one "$src/short"
	ln -s "$(printf 'long/%.0s' $(seq 1 30))" "$src/d/long"
	for v in 1 2; do
		makefs -t ffs -s 256k -o version=$v,bsize=4096,fsize=512 "$out/seeds/ufs_image/ufs$v" "$src" >/dev/null
		# The same with soft updates asked for (the superblock's state flag 0x2).
		f="$out/seeds/ufs_image/ufs$v-softdep"
		cp "$out/seeds/ufs_image/ufs$v" "$f"
		off=$(( (v == 1 ? 8192 : 65536) + 1312 ))
		b=$(od -An -tu1 -j$off -N1 "$f" | tr -d ' ')
		printf "\\x$(printf %02x $((b | 2)))" | dd of="$f" bs=1 seek=$off conv=notrunc status=none
	done
	rm -rf "$src"
fi

# Seeds of ufs_fsck: three repair records (a free inode counted, fragments
# 6..9 freed, the root's link count raised) before a small image.
if [[ " $ktargets " == *" ufs_fsck "* ]]; then
	mkdir -p "$out/seeds/ufs_fsck" "$out/seeds/ufs_fsck_src/d"
	printf 'x' >"$out/seeds/ufs_fsck_src/one"
	head -c 40000 /dev/urandom >"$out/seeds/ufs_fsck_src/d/big"
	for v in 1 2; do
		img="$out/seeds/ufs_fsck/img$v"
		makefs -t ffs -s 256k -o version=$v,bsize=4096,fsize=512 "$img" "$out/seeds/ufs_fsck_src" >/dev/null
		python3 - "$img" <<'PY'
import struct, sys
recs = [(9, 1, 0), (3, 6, 4), (1, 2, 1)]
head = bytes([len(recs)]) + b''.join(struct.pack('<Bqq', n - 1, v, c) for n, v, c in recs)
body = open(sys.argv[1], 'rb').read()
open(sys.argv[1], 'wb').write(head + body)
PY
	done
	rm -rf "$out/seeds/ufs_fsck_src"
fi

# Seeds of ufs_extattr: an area of two records ("a" empty, "bb" of one
# byte) in the user name space, then a set that grows "bb", a get of it,
# a delete of "a" and a list.
if [[ " $ktargets " == *" ufs_extattr "* ]]; then
	mkdir -p "$out/seeds/ufs_extattr"
	printf '\x00\x20\x00\x08\x00\x00\x00\x01\x00\x01a\x18\x00\x00\x00\x01\x07\x02bb\0\0\0\0\0\0\0x\0\0\0\0\0\0\0\x05\x02bb\x10\x00\x04\x02bb\x40\x00\x06\x01a\x00\x00\x07\x00\x40\x00' \
		>"$out/seeds/ufs_extattr/two-records"
fi
# Seeds of ufs_quota: a quota file of four records, grace lengths of an
# hour and a day in the record of id 0, then a user near a soft limit,
# one over it, and one cut short, charged by its owner.
if [[ " $ktargets " == *" ufs_quota "* ]]; then
	mkdir -p "$out/seeds/ufs_quota"
	python3 - "$out/seeds/ufs_quota/four-records" <<'PY'
import struct, sys
recs = [struct.pack("<6I2i", 0, 0, 0, 0, 0, 0, 3600, 86400),
        struct.pack("<6I2i", 120, 100, 90, 10, 8, 7, 0, 0),
        struct.pack("<6I2i", 120, 100, 110, 0, 0, 0, 1, 0),
        struct.pack("<6I2i", 5, 4, 3, 2, 1, 0, 0, 0)[:10]]
open(sys.argv[1], "wb").write(b"\x01" + b"".join(recs))
PY
fi
# Seeds of cd9660_image: small images of a tree with long and mixed-case
# names, links, a FIFO, a directory of several blocks and one ten levels
# deep: plain, Joliet, Rock Ridge (relocated directories) and both, from
# genisoimage and xorriso.
if [[ " $ktargets " == *" cd9660_image "* ]]; then
	src="$out/seeds/cd9660_src"
	rm -rf "$src"
	mkdir -p "$src/Sub/l3/l4/l5/l6/l7/l8/l9/l10" "$src/many" "$out/seeds/cd9660_image"
	printf 'x' >"$src/one"
	head -c 5000 /dev/urandom >"$src/Sub/Small file.dat"
	head -c 100 /dev/urandom >"$src/Sub/l3/l4/l5/l6/l7/l8/l9/l10/deep"
	for i in $(seq 1 40); do : >"$src/many/name_of_entry_$i"; done
	ln -s one "$src/short"
	ln -s "/$(printf 'long/%.0s' $(seq 1 30))" "$src/Sub/long"
	mkfifo "$src/fifo"
	genisoimage -quiet -no-pad -o "$out/seeds/cd9660_image/plain" "$src" 2>/dev/null
	genisoimage -quiet -no-pad -J -o "$out/seeds/cd9660_image/joliet" "$src" 2>/dev/null
	genisoimage -quiet -no-pad -R -o "$out/seeds/cd9660_image/rr" "$src" 2>/dev/null
	genisoimage -quiet -no-pad -R -J -iso-level 3 -o "$out/seeds/cd9660_image/rrj" "$src" 2>/dev/null
	xorriso -as mkisofs -quiet -no-pad -R -J -o "$out/seeds/cd9660_image/xorriso" "$src" 2>/dev/null
	rm -rf "$src"
fi

# Seeds of msdosfs_image: small FAT12, FAT16 and FAT32 images mkfs.fat made
# and mtools filled: long and short names (some outside ASCII), files over
# several clusters, a directory of several clusters.
if [[ " $ktargets " == *" msdosfs_image "* ]]; then
	src="$out/seeds/fat_src"
	rm -rf "$src"
	mkdir -p "$src/d/e" "$out/seeds/msdosfs_image"
	printf 'x' >"$src/one"
	head -c 5000 /dev/urandom >"$src/Small File With A Long Name.bin"
	head -c 20000 /dev/urandom >"$src/d/several clusters"
	for i in $(seq 1 40); do : >"$src/d/e/name of entry $i"; done
	printf 'y' >"$src/caf"$'\xc3\xa9'" "$'\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82'" "$'\xe6\x97\xa5\xe6\x9c\xac'".txt"
	# FAT16 takes 4085 clusters and more: its image is cut to its first
	# 256 KiB (the target's disk is zeros past the input). mtools does not
	# fill a FAT32 volume this small: that seed stays empty, and the
	# target's writes fill it.
	for f in 12:256 16:2304 32:256; do
		img="$out/seeds/msdosfs_image/fat${f%%:*}"
		rm -f "$img"
		mkfs.fat -C -F "${f%%:*}" -s 1 -r 32 "$img" "${f##*:}" >/dev/null 2>&1
		LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 mcopy -s -i "$img" "$src"/* ::/ >/dev/null 2>&1 || true
		truncate -s 262144 "$img"
	done
	rm -rf "$src"
fi

# Seeds of pci_enum: [maxslots][route][msi max], then functions [bus]
# [slot << 3 | func][six BAR answers][n][n header bytes]: a two-function
# card with memory, I/O, 64-bit and prefetchable BARs, power management
# and MSI; a PCI-PCI bridge to bus 2 with a function behind it.
if [[ " $ktargets " == *" pci_enum "* ]]; then
	mkdir -p "$out/seeds/pci_enum"
	printf '\x1f\x20\x04\x00\x08\x00\x00\xff\xff\x01\xff\xff\xff\x0c\x00\xf0\xff\xff\xff\xff\xff\x08\xc0\xff\xff\x00\x00\x00\x00\x60\x57\x7a\x02\x00\x03\x00\x10\x00\x00\x00\x00\x02\x00\x00\x80\x00\x00\x00\x00\x80\x01\x20\x00\x00\x0c\x00\x10\x80\x00\x00\x00\x00\x08\x00\x20\x80\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x40\x00\x00\x00\x00\x00\x00\x00\x09\x01\x00\x00\x01\x50\x02\x06\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x05\x00\x86\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x09\xe1\xff\xff\xff\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x60\x57\x7a\x03\x00\x03\x00\x00\x00\x00\x00\x05\x0c\x00\x00\x00\x00\x01\x30\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x09\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' >"$out/seeds/pci_enum/card"
	printf '\x1f\x21\x08\x00\x10\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x60\x57\x7a\x01\x00\x03\x00\x10\x00\x00\x00\x04\x06\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x02\x00\x20\x30\x00\x00\x00\x80\x00\x81\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x40\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x03\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x18\x00\xf0\xff\xff\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x60\x57\x7a\x02\x00\x03\x00\x10\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x40\x00\x00\x00\x00\x00\x00\x00\x09\x02\x00\x00\x01\x50\x02\x06\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x05\x00\x86\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' >"$out/seeds/pci_enum/bridge"
fi

# Seeds of usb_desc: [interface number][configuration image]: two
# interfaces, the first with two alternates, a class descriptor between an
# interface and its endpoint.
if [[ " $ktargets " == *" usb_desc "* ]]; then
	mkdir -p "$out/seeds/usb_desc"
	printf '\x00\x09\x02\x37\x00\x02\x01\x00\x80\x32\x09\x04\x00\x00\x00\xff\x00\x00\x00\x09\x04\x00\x01\x01\xff\x00\x00\x00\x07\x05\x81\x03\x08\x00\x0a\x09\x04\x01\x00\x02\x03\x00\x00\x00\x05\x21\x42\x00\x00\x07\x05\x82\x02\x40\x00\x00' >"$out/seeds/usb_desc/two_ifaces"
	printf '\x00\x09\x02\x27\x00\x01\x01\x00\xc0\x00\x09\x04\x00\x00\x03\xff\x00\x00\x00\x07\x05\x81\x02\x40\x00\x00\x07\x05\x02\x02\x40\x00\x00\x07\x05\x83\x03\x08\x00\x08' >"$out/seeds/usb_desc/bulk_intr"
fi

# Seeds of hid_report: [kind mask][report descriptor]: a mouse (buttons
# by usage range, padding, X and Y with a report id) and pushes around a
# changed report size.
if [[ " $ktargets " == *" hid_report "* ]]; then
	mkdir -p "$out/seeds/hid_report"
	printf '\x07\x05\x01\x09\x02\xa1\x01\x85\x01\x05\x09\x19\x01\x29\x03\x15\x00\x25\x01\x95\x03\x75\x01\x81\x02\x95\x01\x75\x05\x81\x01\x05\x01\x09\x30\x09\x31\x15\x81\x25\x7f\x75\x08\x95\x02\x81\x06\xc0' >"$out/seeds/hid_report/mouse"
	printf '\x07\x75\x08\x95\x02\xa4\x75\x03\x91\x02\xb4\xb1\x02\xfe\x02\x10\x01\x02\x81\x00' >"$out/seeds/hid_report/push"
fi
# Seeds of mge_rx: [first slot][u32 status, u16 count per slot][buffer
# bytes]: three finished frames (64, 1518 and a runt's count), one the
# controller still owns, then an ARP request's bytes in every buffer.
if [[ " $ktargets " == *" mge_rx "* ]]; then
	mkdir -p "$out/seeds/mge_rx"
	printf '\x00\x00\x00\x00\x00\x46\x00\x00\x00\x00\x00\xf4\x05\x00\x00\x00\x00\x03\x00\x00\x00\x00\xa0\x40\x00\x00\x00\xff\xff\xff\xff\xff\xff\x02\x00\x00\x00\x00\x01\x08\x06\x00\x01\x08\x00\x06\x04\x00\x01' >"$out/seeds/mge_rx/frames"
fi
# Seeds of usb_enum: [status][length][bytes] per control request: the
# 8-byte and 18-byte device descriptor reads around SET_ADDRESS, then a
# bus-powered configuration with one bulk interface and its SET_CONFIG.
if [[ " $ktargets " == *" usb_enum "* ]]; then
	mkdir -p "$out/seeds/usb_enum"
	printf '\x00\x00\x00\x08\x12\x01\x00\x02\x00\x00\x00\x40\x00\x12\x12\x01\x00\x02\x00\x00\x00\x40\x34\x12\x78\x56\x00\x01\x00\x00\x00\x01\x00\x09\x09\x02\x20\x00\x01\x01\x00\x80\x32\x00\x20\x09\x02\x20\x00\x01\x01\x00\x80\x32\x09\x04\x00\x00\x02\xff\x00\x00\x00\x07\x05\x81\x02\x00\x02\x00\x07\x05\x02\x02\x00\x02\x00\x00\x00' >"$out/seeds/usb_enum/bulk_pair"
fi

# Seeds of umass: [device kind][status][length, 2 bytes][bytes] per transfer
# past enumeration: Get Max LUN, then test unit ready, inquiry and a read
# that ends short and failed, each wrapper, data and status; and the
# status-signature quirk's device answering "USBC", then a stalled stage.
if [[ " $ktargets " == *" umass "* ]]; then
	mkdir -p "$out/seeds/umass"
	printf '\x00\x00\x01\x00\x00\x00\x00\x00\x00\x0d\x00\x55\x53\x42\x53\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x24\x00\x00\x80\x02\x02\x1f\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x0d\x00\x55\x53\x42\x53\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x40\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x0d\x00\x55\x53\x42\x53\x03\x00\x00\x00\xc0\x0f\x00\x00\x01' >"$out/seeds/umass/bulk_only"
	printf '\x01\x00\x01\x00\x00\x00\x00\x00\x00\x0d\x00\x55\x53\x42\x43\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00' >"$out/seeds/umass/wrong_signature"
fi

# Each target alone for $secs seconds from its start, $jobs at a time:
# libFuzzer runs every input of its corpus directories before it looks at
# the time, then fuzzes for what is left. Its line says the wall time
# (boot and replay included), the runs its replay took and all it ran.
run_one() {
	local t=$1 t0=$EPOCHREALTIME
	mkdir -p "$out/corpus/$t" "$out/seeds/$t"
	local kept=()
	[ -d "fuzz/corpus/$t" ] && kept=("fuzz/corpus/$t")
	local journal=()
	[ -n "${FUZZ_JOURNAL:-}" ] && journal=(env "KFUZZ_JOURNAL=$out/artifacts/fuzz_$t-journal")
	# fuzz_tlv reaches every schema's TLV decoder, and new features keep
	# coming: libFuzzer's entropic schedule then spends three quarters of
	# the time keeping its rare-feature counts (about 40 K inputs in 25 s
	# against 290 K, and a third of the new units, with it off).
	local opts=()
	[ -n "${FUZZ_SEED:-}" ] && opts+=(-seed="$FUZZ_SEED")
	[ "$t" = tlv ] && opts+=(-entropic=0)
	# Whole images: as long as the seeds.
	[ "$t" = ufs_image ] && opts+=(-max_len=262144)
	[ "$t" = cd9660_image ] && opts+=(-max_len=262144)
	[ "$t" = msdosfs_image ] && opts+=(-max_len=262144)
	if ! "${journal[@]}" "$out/fuzz_$t" "${opts[@]}" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
		-print_final_stats=1 -artifact_prefix="$out/artifacts/fuzz_$t-" \
		"$out/corpus/$t" "$out/seeds/$t" "${kept[@]}" >"$out/fuzz_$t.log" 2>&1; then
		echo "fuzz_$t: FINDING (see $out/fuzz_$t.log and $out/artifacts)" >&2
		tail -40 "$out/fuzz_$t.log" >&2
		return 1
	fi
	# A refused start-up request leaves every input without what it made:
	# the kept state no longer matches the kernel (tools/fuzz_corpus.sh).
	if grep -q '^kfuzz: start-up request [0-9]* refused' "$out/fuzz_$t.log"; then
		echo "fuzz_$t: WARNING: the kernel refused start-up requests:" \
			"$(grep -c '^kfuzz: start-up request [0-9]* refused' "$out/fuzz_$t.log")" >&2
	fi
	local wall replayed runs
	wall=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
	replayed=$(grep -m 1 -E '^#[0-9]+[[:space:]]+INITED' "$out/fuzz_$t.log" | sed -E 's/^#([0-9]+).*/\1/' || true)
	runs=$(grep -E 'stat::number_of_executed_units' "$out/fuzz_$t.log" | tr -s ' ' | cut -d ' ' -f 2 || true)
	echo "== fuzz_$t: $secs s, $wall s wall, ${replayed:-?} runs to replay the corpus, ${runs:-?} in all"
}

# A target starts as soon as any running one ends: the kernel-booted ones
# take their boot and corpus on top of the $secs, so the first started is
# not always the first done.
status=0
running=0
for t in $targets $ktargets; do
	if [ $running -ge "$jobs" ]; then
		wait -n || status=1
		running=$((running - 1))
	fi
	[ $status -eq 0 ] || break
	run_one "$t" &
	running=$((running + 1))
done
while [ $running -gt 0 ]; do
	wait -n || status=1
	running=$((running - 1))
done
exit $status
