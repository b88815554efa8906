// The messages of build/tools/rtsock against the kernel's own codecs: each
// command builds the envelope a daemon writes, the codecs decode it to the
// fields the handlers read, and decoded messages print as the tool shows
// them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <string>
#include <vector>

#include "schema/analyzer.h"
#include "schema/bd.h"
#include "schema/ifa.h"
#include "schema/ifbd.h"
#include "schema/mesh_group.h"
#include "schema/ifd.h"
#include "schema/iff.h"
#include "schema/ifinfo.h"
#include "schema/ifl.h"
#include "schema/info.h"
#include "schema/primitives.h"
#include "schema/rnh_info.h"
#include "schema/rnhinfo.h"
#include "schema/rnhmember.h"
#include "schema/rnhmsg.h"
#include "schema/rtmsg.h"
#include "schema/rtsmsg.h"
#include "schema/tagp.h"
#include "lib/libidl/sockaddr_idl.h"
#include "sys/sys/endian.h"
#include "tools/rtsock/rtsock_msg.h"

namespace {

// Only spaces part the words and nothing is quoted, so an operand can't hold a space. An empty
// string gives an empty list, which the "no command" case below relies on.
std::vector<std::string> split(const std::string &s)
{
	std::vector<std::string> w;
	size_t i = 0;
	while (i < s.size()) {
		size_t j = s.find(' ', i);
		// The last word has no space after it: taking the end of the string as its end keeps it,
		// and i then becomes size + 1, which ends the loop.
		if (j == std::string::npos)
			j = s.size();
		// A leading or doubled space gives j == i, and no empty word is pushed for it.
		if (j > i)
			w.push_back(s.substr(i, j - i));
		i = j + 1;
	}
	return w;
}

// Records made for sending and records decoded from bytes live in separate arenas, so a decoded
// record can't be mistaken for the one that was built. Each round_trip overwrites bytes and d:
// rts_format_text(d) and rts_format_json(d) speak of the latest command only, and must be called
// before the next one.
class RtsockMsg : public ::testing::Test {
protected:
	rts_arena build_arena, read_arena;
	std::vector<uint8_t> bytes;
	rts_decoded d;

	// Builds the command's message and decodes it again with the codecs.
	template <typename T> const T *round_trip(const std::string &cmd, uint8_t type)
	{
		// The checks here are EXPECT, not ASSERT, because gtest's ASSERT macros need a function
		// returning void. Callers therefore test the returned pointer with ASSERT_NE before
		// reading it.
		rts_request r;
		std::string err;
		EXPECT_TRUE(rts_parse_request(split(cmd), r, err)) << cmd << ": " << err;
		// The sequence number isn't one of the command's words; it is set between parsing and
		// building. A fixed value lets the expected texts end in "seq 77".
		r.seq = 77;
		EXPECT_TRUE(rts_build(r, build_arena, bytes)) << cmd;
		// rts_decode answers null for success and otherwise the reason as a string, so a failure
		// prints why.
		EXPECT_EQ(rts_decode(bytes.data(), bytes.size(), read_arena, d), nullptr) << cmd;
		// The build writes the TLV form; the IDR form is decoded in a test of its own further
		// down, where this flag is false.
		EXPECT_TRUE(d.tlv);
		EXPECT_EQ(d.type, type) << cmd;
		// Nothing ties T to the type argument: the cast is unchecked, so a caller must name the
		// record that belongs to the RTS_TYPE it passes.
		const T *m = static_cast<const T *>(d.member);
		if (m != nullptr) {
			// every message record opens with its header
			const auto &h = *reinterpret_cast<const rts_hdr_rec *>(m);
			EXPECT_EQ(h.type, type);
			EXPECT_EQ(h.seq, 77u);
			// The header's length counts the whole message with its envelope, not the record
			// alone.
			EXPECT_EQ(h.msglen, bytes.size());
		}
		return m;
	}
};

// Takes the bytes by their length, not up to a zero, so a terminating zero stays in the result.
// That is why names are compared with std::string("ge-0/0/0", 9): eight characters and the zero. A
// null pointer gives an empty string.
std::string str(const idl_bytes &b)
{
	return b.ptr ? std::string((const char *)b.ptr.get(), b.len) : std::string();
}

// A null pointer gives an empty vector, which is how a prefix of length 0 compares equal to {}.
std::vector<uint8_t> vec(const idl_bytes &b)
{
	const uint8_t *p = b.ptr.get();
	return p ? std::vector<uint8_t>(p, p + b.len) : std::vector<uint8_t>();
}

TEST_F(RtsockMsg, DeviceRequestsCarryNameIndexAndMedia)
{
	const ifdev_msg_rec *m = round_trip<ifdev_msg_rec>("device add ge-0/0/0 index 7 link up", sysabi::RTS_TYPE_IFD);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->hdr.version, 106);
	EXPECT_EQ(m->hdr.op, sysabi::RTM_ADD);
	// The name travels with its terminating zero, as the handler demands.
	EXPECT_EQ(str(m->name), std::string("ge-0/0/0", 9));
	EXPECT_EQ(m->devidx, 7);
	// The count must hold before the next line follows the pointer, hence ASSERT.
	ASSERT_EQ(m->media.count, 1u);
	EXPECT_EQ(m->media.ptr->link, 1);
	// The text also shows what the command left out: flags 0x0, media 0 and encaps 1 are what the
	// built message holds when no word sets them.
	EXPECT_EQ(rts_format_text(d), "add device ge-0/0/0 index 7 flags 0x0 media 0 link up encaps 1 seq 77");

	// An add always brings the media record the kernel makes a device
	// with; a get names the device only.
	m = round_trip<ifdev_msg_rec>("device add xe-0/0/1", sysabi::RTS_TYPE_IFD);
	ASSERT_NE(m, nullptr);
	ASSERT_EQ(m->media.count, 1u);
	// Without a link word the media record is still sent, with its link at 0.
	EXPECT_EQ(m->media.ptr->link, 0);
	m = round_trip<ifdev_msg_rec>("device get xe-0/0/1", sysabi::RTS_TYPE_IFD);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->hdr.op, sysabi::RTM_GET);
	EXPECT_EQ(m->media.count, 0u);
}

TEST_F(RtsockMsg, UnitFamilyAndAddressNameTheirUnit)
{
	const ifl_msg_rec *l = round_trip<ifl_msg_rec>("unit change ge-0/0/0 5 flags 0x10", sysabi::RTS_TYPE_IFL);
	ASSERT_NE(l, nullptr);
	EXPECT_EQ(l->hdr.version, 107);
	EXPECT_EQ(l->hdr.op, sysabi::RTM_CHANGE);
	EXPECT_EQ(l->subunit, 5u);
	EXPECT_EQ(l->flags, 0x10u);
	EXPECT_EQ(l->v22, 255);   // no logical router
	EXPECT_EQ(str(l->devname), std::string("ge-0/0/0", 9));

	// No tlv word was given, so the header carries no info record at all rather than an empty one.
	EXPECT_EQ(l->hdr.info.count, 0u);

	// Configuration TLVs travel as one raw block, each padded to 4 bytes.
	l = round_trip<ifl_msg_rec>("unit add ge-0/0/0 0 tlv 345:fd tlv 0x100:", sysabi::RTS_TYPE_IFL);
	ASSERT_NE(l, nullptr);
	ASSERT_EQ(l->hdr.info.count, 1u);
	// The info list is an array of pointers to records, so it takes two steps: the element, then
	// the record it points to, either of which could be null.
	const rts_msg_info_rec *it = l->hdr.info.ptr.get()[0].get();
	ASSERT_NE(it, nullptr);
	// The selector says which arm of the union u is filled; reading iftlv_generic below is right
	// only for this value.
	EXPECT_EQ(it->sel, 0x070000ffu);
	// Type and length are little-endian 16-bit words, and the length counts the 4-byte head but
	// not the padding. 345 is 0x159, so 59 01, then length 5 for the head and one byte, then fd
	// and three zeros. 0x100 with no bytes gives 00 01 and length 4. Together that is 12 bytes.
	const uint8_t want[] = { 0x59, 0x01, 0x05, 0x00, 0xfd, 0, 0, 0, 0x00, 0x01, 0x04, 0x00 };
	ASSERT_EQ(it->u.iftlv_generic.block.len, sizeof(want));
	EXPECT_EQ(memcmp(it->u.iftlv_generic.block.ptr.get(), want, sizeof(want)), 0);

	const iff_msg_rec *f = round_trip<iff_msg_rec>("family add ge-0/0/0 5 inet6 mtu 1500 table 3", sysabi::RTS_TYPE_IFF);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->hdr.version, 102);
	EXPECT_EQ(f->af, sysabi::SYS_AF_INET6);
	EXPECT_EQ(f->mtu, 1500u);
	EXPECT_EQ(f->rtb_idx, 3);
	EXPECT_EQ(f->subunit, 5u);

	// The unit's own address, and the subnet it is on as the destination.
	const ifa_msg_rec *a =
	    round_trip<ifa_msg_rec>("address add ge-0/0/0 5 inet 10.1.2.3/23 broadcast 10.1.3.255", sysabi::RTS_TYPE_IFA);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->hdr.version, 101);
	EXPECT_EQ(a->af, sysabi::SYS_AF_INET);
	// The /23 belongs to the subnet, not to the unit's address, which is sent as a full 32-bit
	// host address.
	EXPECT_EQ(a->local.plen, 32);
	EXPECT_EQ(vec(a->local.addr), (std::vector<uint8_t>{ 10, 1, 2, 3 }));
	EXPECT_EQ(a->dst.plen, 23);
	EXPECT_EQ(vec(a->dst.addr), (std::vector<uint8_t>{ 10, 1, 2, 0 }));
	EXPECT_EQ(a->bcast.plen, 32);
	// The command names its unit by device and number, not by interface index, so "ifl 0" is
	// printed beside ge-0/0/0.5.
	EXPECT_EQ(rts_format_text(d),
	    "add address ge-0/0/0.5 inet local 10.1.2.3/32 dest 10.1.2.0/23 broadcast 10.1.3.255/32 ifl 0 flags "
	    "0x0 seq 77");
}

// A tunnel address whose length byte says more than the bytes given (a
// test's long address) goes out with zeros behind them, the same bytes
// each time: not whatever lies behind them in the tool's memory.
TEST_F(RtsockMsg, ATunnelAddressLongerThanItsBytesIsSentWithZeros)
{
	// The address is 14 bytes, but its first byte, 0xff, claims 255. Bytes 0 to 13 come from the
	// command and bytes 14 to 254 have to be filled in.
	const std::string cmd = "unit add lt-0/0/0 5 encaps 14 tunnel-addr ff12000000000000200004000401 lt-peer 6";
	const ifl_msg_rec *l = round_trip<ifl_msg_rec>(cmd, sysabi::RTS_TYPE_IFL);
	ASSERT_NE(l, nullptr);
	ASSERT_EQ(l->lladdr.count, 1u);
	const uint8_t *sa = l->lladdr.ptr.get()[0].sa.get();
	ASSERT_NE(sa, nullptr);
	// The loop below reads up to byte 254, which is within the address only if its length byte
	// really came through as 0xff, so a mismatch stops the test here.
	ASSERT_EQ(sa[0], 0xff);
	EXPECT_EQ(sa[13], 0x01);
	for (int i = 14; i < 0xff; i++)
		ASSERT_EQ(sa[i], 0) << "byte " << i;
	// The same request from another arena (elsewhere in memory) is the same.
	std::vector<uint8_t> first = bytes;
	rts_arena other;
	rts_request r;
	std::string err;
	ASSERT_TRUE(rts_parse_request(split(cmd), r, err)) << err;
	// The sequence number is part of the message, so it must equal the one round_trip used or the
	// two builds would differ for that reason alone.
	r.seq = 77;
	ASSERT_TRUE(rts_build(r, other, bytes));
	EXPECT_EQ(bytes, first);
}

TEST_F(RtsockMsg, PrefixesCarryTheirWholeBytesPaddedToAWord)
{
	struct {
		const char *prefix;
		uint16_t plen;
		std::vector<uint8_t> bytes;
	} cases[] = {
		{ "0.0.0.0/0", 0, {} },
		{ "10.255.255.255/8", 8, { 10, 0, 0, 0 } },
		{ "10.1.129.7/17", 17, { 10, 1, 128, 0 } },
		{ "192.0.2.1/32", 32, { 192, 0, 2, 1 } },
		{ "2001:db8:ffff::1/33", 33, { 0x20, 0x01, 0x0d, 0xb8, 0x80, 0, 0, 0 } },
		// a key given as its bytes: a bridge domain's, then the group
		{ "inet6:000900010000ff0e0000000000000000000000010002ff/177", 177,
		    { 0, 9, 0, 1, 0, 0, 0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0x80, 0 } },
	};
	for (const auto &c : cases) {
		const rt_msg_rec *m = round_trip<rt_msg_rec>(std::string("route add ") + c.prefix, sysabi::RTS_TYPE_RT);
		ASSERT_NE(m, nullptr) << c.prefix;
		EXPECT_EQ(m->dest.plen, c.plen) << c.prefix;
		EXPECT_EQ(vec(m->dest.addr), c.bytes) << c.prefix;
	}
}

TEST_F(RtsockMsg, NextHopsAndRoutesCarryTheirGateway)
{
	const rnh_msg_rec *n =
	    round_trip<rnh_msg_rec>("nexthop add index 9 type unicast ifl 4 gateway 10.0.0.2", sysabi::RTS_TYPE_RNH);
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(n->hdr.version, 109);
	EXPECT_EQ(n->nh_index.index, 9u);
	// The word "unicast" travels as the number 2, the same number a route gets by default in a
	// later test.
	EXPECT_EQ(n->nh_type, 2);
	EXPECT_EQ(n->ifl_index.index, 4u);
	EXPECT_EQ(n->af, sysabi::SYS_AF_INET);   // from the gateway
	ASSERT_EQ(n->gw_addrs.count, 1u);
	// The decoder rebuilt the kernel's own address: length, family, address.
	const uint8_t *sa = n->gw_addrs.ptr->sa.get();
	ASSERT_NE(sa, nullptr);
	// This is the BSD sockaddr_in layout: length 16, family, two bytes of port, and the address at
	// offset 4. The address is compared with memcmp because it contains zero bytes.
	EXPECT_EQ(sa[0], 16);
	EXPECT_EQ(sa[1], sysabi::SYS_AF_INET);
	EXPECT_EQ(memcmp(sa + 4, "\x0a\x00\x00\x02", 4), 0);
	EXPECT_EQ(rts_format_text(d), "add nexthop index 9 nh-type unicast family inet ifl 4 gateway 10.0.0.2 seq 77");

	const rt_msg_rec *r =
	    round_trip<rt_msg_rec>("route delete 2001:db8::/32 table 2 nexthop 9 gateway 2001:db8::1", sysabi::RTS_TYPE_RT);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->hdr.version, 104);
	EXPECT_EQ(r->hdr.op, sysabi::RTM_DELETE);
	EXPECT_EQ(r->af, sysabi::SYS_AF_INET6);
	EXPECT_EQ(r->table_id, 2);
	EXPECT_EQ(r->nh_index.index, 9u);
	EXPECT_EQ(r->rt_type, 1);   // a daemon's route
	// The command gave no nh-type; "unicast" appears because a route's next-hop type has a
	// default.
	EXPECT_EQ(rts_format_json(d),
	    "{\"op\":\"delete\",\"type\":\"route\",\"dest\":\"2001:db8::/32\",\"table\":2,\"rt-type\":1,"
	    "\"nexthop\":9,\"nh-type\":\"unicast\",\"gateway\":\"2001:db8::1\",\"seq\":77}");
}

// An MPLS route: its key as bytes, an IPv4 gateway, and the label request
// (operation, labels innermost first with their TTL actions, MTU).
TEST_F(RtsockMsg, LabelRoutesCarryTheirLabelRequest)
{
	// The label words read OPERATION:LABEL[@ACTION],...: 6 is the operation, 20200 has no action
	// and so gets 0, and 700@1 has action 1. The order of the words is the order of the records.
	const rt_msg_rec *r = round_trip<rt_msg_rec>(
	    "route add 37:0000000204e84000/52 gateway 192.0.2.2 ifl 2 labels 6:20200,700@1 label-mtu 1400",
	    sysabi::RTS_TYPE_RT);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->af, 37);
	ASSERT_EQ(r->tags.count, 1u);
	const msg_tagp_rec *tp = r->tags.ptr.get();
	ASSERT_NE(tp, nullptr);
	EXPECT_EQ(tp->tag.tagt_opcode, 6);
	EXPECT_EQ(tp->tag.tagt_mtu, 1400u);
	ASSERT_EQ(tp->tag.labels.count, 2u);
	const msg_tag_label_rec *l = tp->tag.labels.ptr.get();
	EXPECT_EQ(msg_tag_label_label(&l[0]), 20200u);
	EXPECT_EQ(msg_tag_label_label_ttl_action(&l[0]), 0u);
	EXPECT_EQ(msg_tag_label_label(&l[1]), 700u);
	EXPECT_EQ(msg_tag_label_label_ttl_action(&l[1]), 1u);
	ASSERT_EQ(r->gw_addrs.count, 1u);
	// The route's family is 37 while its gateway is IPv4. A route of family inet is held to its
	// own family, as the last check of this test shows.
	EXPECT_EQ(r->gw_addrs.ptr->sa.get()[1], sysabi::SYS_AF_INET);

	// a pop names no label; no request, no label record
	r = round_trip<rt_msg_rec>("route add 37:0000000204e84000/52 gateway 192.0.2.2 labels 8", sysabi::RTS_TYPE_RT);
	ASSERT_NE(r, nullptr);
	ASSERT_EQ(r->tags.count, 1u);
	EXPECT_EQ(r->tags.ptr->tag.tagt_opcode, 8);
	// The label record is still there for operation 8, with an empty label list; only a route
	// without the labels word has no record, as checked next.
	EXPECT_EQ(r->tags.ptr->tag.labels.count, 0u);
	r = round_trip<rt_msg_rec>("route add 10.0.0.0/8 gateway 10.0.0.2", sysabi::RTS_TYPE_RT);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->tags.count, 0u);

	// operations 1 to 13, labels of 20 bits, 32 at most (more than the
	// kernel takes, for its refusals), TTL actions 0 to 7
	std::string many = "4:1";
	// Makes "4:1,2,...,33", which is 33 labels and so one more than the parser takes.
	for (int i = 2; i <= 33; i++)
		many += "," + std::to_string(i);
	// The bad words step just past the limits: operation 0 is below 1 and 14 above 13, 1048576 is
	// 2^20 and needs a 21st bit, action 8 follows 7, the long list has one label too many, and "x"
	// has neither operation nor label.
	for (const std::string &bad : std::vector<std::string>{ "0:5", "14:5", "5:1048576", "5:1@8", many, "x" }) {
		rts_request q;
		std::string err;
		EXPECT_FALSE(rts_parse_request(split(std::string("route add 10.0.0.0/8 gateway 10.0.0.2 labels ") + bad), q,
		    err))
		    << bad;
	}
	// an MPLS route's gateway is an address; other routes' match their family
	rts_request q;
	std::string err;
	EXPECT_FALSE(rts_parse_request(split("route add 10.0.0.0/8 gateway 2001:db8::1"), q, err));
}

// A route names its next hop as a daemon does: unicast unless told, which
// the kernel answers with the next hop of the index (or the gateway's).
TEST_F(RtsockMsg, RouteNextHopTypeDefaultsToUnicast)
{
	// Discard is type 0, so the parser has to tell a type given as 0 from a type not given: the
	// third case must stay 0 and not become the default 2. A type may also be a plain number, as
	// in the last case.
	struct {
		const char *cmd;
		uint8_t nh_type;
	} cases[] = {
		{ "route add 10.0.0.0/8 nexthop 34", 2 },
		{ "route add 10.0.0.0/8 gateway 10.0.0.2", 2 },
		{ "route add 10.0.0.0/8 nexthop 34 nh-type discard", 0 },
		{ "route add 10.0.0.0/8 nexthop 34 nh-type indirect", 5 },
		{ "route change 10.0.0.0/8 nexthop 34 nh-type 7", 7 },
	};
	for (const auto &c : cases) {
		const rt_msg_rec *m = round_trip<rt_msg_rec>(c.cmd, sysabi::RTS_TYPE_RT);
		ASSERT_NE(m, nullptr) << c.cmd;
		EXPECT_EQ(m->nh_type, c.nh_type) << c.cmd;
	}
	// A next hop's own type is not defaulted.
	const rnh_msg_rec *n = round_trip<rnh_msg_rec>("nexthop add index 9 ifl 4", sysabi::RTS_TYPE_RNH);
	ASSERT_NE(n, nullptr);
	// The 0 here is the same number as discard; the default of 2 belongs to routes alone.
	EXPECT_EQ(n->nh_type, 0);
}

// List next hops carry their elements as the kernel reads them: one
// 196-byte unilist record or 208-byte indexed record each, and an indirect
// next hop its forwarding next hop's index as the one entry of an index list.
TEST_F(RtsockMsg, ListAndIndirectNextHopsCarryTheirElements)
{
	// A member reads INDEX[:WEIGHT[:FLAGS]], and parts left out are 0. So 5 is weight 0 and flags
	// 0, 6:10 is weight 10 and flags 0, and 7:20:1 sets all three.
	const rnh_msg_rec *u = round_trip<rnh_msg_rec>("nexthop add type unilist members 5,6:10,7:20:1 nh-flags 1",
	    sysabi::RTS_TYPE_RNH);
	ASSERT_NE(u, nullptr);
	EXPECT_EQ(u->nh_type, 3);
	EXPECT_EQ(u->nh_info.sel, 3u);
	// The length covers the element records only: three of 196 bytes make 588.
	EXPECT_EQ(u->nh_info_len, 3u * 196);
	const auto &ms = u->nh_info.u.rnh_info_unilist.members;
	ASSERT_EQ(ms.count, 3u);
	const uint32_t idx[3] = {5, 6, 7}, w[3] = {0, 10, 20}, f[3] = {0, 0, 1};
	for (uint32_t i = 0; i < 3; i++) {
		EXPECT_EQ(ms.ptr.get()[i].rnhi_len, 196);
		EXPECT_EQ(ms.ptr.get()[i].rnhi_nh_index.index, idx[i]);
		EXPECT_EQ(ms.ptr.get()[i].rnhi_weight, w[i]);
		EXPECT_EQ(ms.ptr.get()[i].rnhi_uflags, f[i]);
	}
	// The nh-flags word is not a field of the next-hop record; it travels as an info record on the
	// header, apart from the flags of the members.
	ASSERT_EQ(u->hdr.info.count, 1u);
	EXPECT_EQ(u->hdr.info.ptr.get()[0].get()->sel, 0x200000du);
	EXPECT_EQ(u->hdr.info.ptr.get()[0].get()->u.rnhtlv_nh_flags.flags, 1);
	// The text always writes out the three parts of these members, so the member given as 5 reads
	// back as 5:0:0.
	EXPECT_NE(rts_format_text(d).find("members 5:0:0,6:10:0,7:20:1"), std::string::npos) << rts_format_text(d);

	// A class element reads CLASS:NEXTHOP[:WEIGHT], so here the class comes first and the next hop
	// second, unlike a unilist member. 32767:6:4 is class 32767, next hop 6, weight 4.
	const rnh_msg_rec *x = round_trip<rnh_msg_rec>("nexthop add type indexed mode 3 classes 0:5,32767:6:4",
	    sysabi::RTS_TYPE_RNH);
	ASSERT_NE(x, nullptr);
	EXPECT_EQ(x->nh_info.sel, 4u);
	EXPECT_EQ(x->nh_info_len, 2u * 208);
	const auto &cs = x->nh_info.u.rnh_info_idxd.members;
	ASSERT_EQ(cs.count, 2u);
	EXPECT_EQ(cs.ptr.get()[1].rnhxi_len, 208);
	EXPECT_EQ(cs.ptr.get()[1].rnhxi_index.index, 32767u);
	EXPECT_EQ(cs.ptr.get()[1].rnhxi_nh_index.index, 6u);
	EXPECT_EQ(cs.ptr.get()[1].rnhxi_weight, 4);
	// The mode is one word of the command but is carried in the element record.
	EXPECT_EQ(cs.ptr.get()[1].rnhxi_idx_type, 3);

	const rnh_msg_rec *i = round_trip<rnh_msg_rec>(
	    "nexthop change index 8 type indirect fwd-type unicast fwd-nexthop 5 kflags 0x4000", sysabi::RTS_TYPE_RNH);
	ASSERT_NE(i, nullptr);
	EXPECT_EQ(i->nh_type, 5);
	// Two types are in play: nh_type 5 is the indirect next hop itself, and fwd_nh_type 2 is the
	// unicast one it forwards to.
	EXPECT_EQ(i->fwd_nh_type, 2);
	EXPECT_EQ(i->kflags, 0x4000u);
	EXPECT_EQ(i->nh_info.sel, 10u);
	// This arm of the union is reached through a pointer, unlike the two list arms above, so it is
	// checked for null before its list is read.
	const nh_idx_list_info_rec *l = i->nh_info.u.nh_idx_list_info.get();
	ASSERT_NE(l, nullptr);
	ASSERT_EQ(l->nh_indexes.count, 1u);
	EXPECT_EQ(l->nh_indexes.ptr.get()[0].index, 5u);
}

// The table pins the wording as well as the refusal. Several cases sit right at a limit: index
// 65536 is one past 16 bits, inet6:00/9 asks for 9 bits of a key that has 8, and 345:f has half a
// byte. The members of a composite take no weight, so 5:1 is fine for a unilist but not there.
TEST_F(RtsockMsg, BadWordsAreRefusedWithAReason)
{
	struct {
		const char *cmd;
		const char *err;
	} cases[] = {
		{ "", "no command" },
		{ "device", "'device' needs an operation" },
		{ "frob add x", "unknown command 'frob'" },
		{ "device list x", "unknown operation 'list'" },
		{ "unit add ge-0/0/0", "unit add needs 2 operands" },
		{ "unit add ge-0/0/0 -1", "bad unit '-1'" },
		{ "family add ge-0/0/0 0 bogus", "bad family 'bogus'" },
		{ "device add ge-0/0/0 index 65536", "bad index '65536'" },
		{ "device add ge-0/0/0 index", "'index' needs a value" },
		{ "device add 0123456789012345678901234567890123456789012345678901234567890",
		    "bad device name '0123456789012345678901234567890123456789012345678901234567890'" },
		{ "address add ge-0/0/0 0 inet 2001:db8::1/64", "bad address '2001:db8::1/64'" },
		{ "address add ge-0/0/0 0 inet 10.0.0.1/33", "bad address '10.0.0.1/33'" },
		{ "address add ge-0/0/0 0 inet 10.0.0.1/8 broadcast ::1", "addresses of another family than inet" },
		{ "route add 10.0.0.0/8 gateway ::1", "gateway of another family than inet" },
		{ "route add 10.0.0.0/8 mtu 3", "unknown word 'mtu' for route" },
		{ "route add inet6:0g/8", "bad prefix 'inet6:0g/8'" },
		{ "route add inet6:00/9", "bad prefix 'inet6:00/9'" },
		{ "route add frob:00/8", "bad prefix 'frob:00/8'" },
		{ "route add inet6:0000000000000000000000000000000000000000000000000000000000000000000000000000000000/8",
		    "bad prefix 'inet6:0000000000000000000000000000000000000000000000000000000000000000000000000000000000/8'" },
		{ "nexthop add type frob", "bad next-hop type 'frob'" },
		{ "nexthop add type unilist members 5:1:2:3", "bad member '5:1:2:3'" },
		{ "nexthop add type unilist members 5,x", "bad member 'x'" },
		{ "nexthop add type unilist members 5:70000", "bad member '5:70000'" },
		{ "composite add members 5:1", "bad member '5:1'" },
		{ "nexthop add type indexed classes 5", "bad class element '5'" },
		{ "nexthop add type indexed classes 0:5:70000", "bad class element '0:5:70000'" },
		{ "nexthop add type indirect fwd-type frob", "bad next-hop type 'frob'" },
		{ "device add ge-0/0/0 link sideways", "bad link 'sideways'" },
		{ "unit add ge-0/0/0 0 tlv 345", "bad tlv '345' (TYPE:HEXBYTES)" },
		{ "unit add ge-0/0/0 0 tlv 345:f", "bad tlv '345:f' (TYPE:HEXBYTES)" },
		{ "unit add ge-0/0/0 0 tlv 70000:00", "bad tlv '70000:00' (TYPE:HEXBYTES)" },
		{ "unit add ge-0/0/0 0 tlv 1x:00", "bad tlv '1x:00' (TYPE:HEXBYTES)" },
		{ "unit add ge-0/0/0 0 tlv 345:zz", "bad tlv '345:zz' (TYPE:HEXBYTES)" },
	};
	for (const auto &c : cases) {
		// A fresh request and error string for each case keep one refusal's words from passing as
		// the next one's.
		rts_request r;
		std::string err;
		EXPECT_FALSE(rts_parse_request(split(c.cmd), r, err)) << c.cmd;
		EXPECT_EQ(err, c.err) << c.cmd;
	}
}

// Every numeric option reads its number in decimal, hexadecimal and octal
// alike, and refuses what is no number rather than taking it as 0.
TEST_F(RtsockMsg, NumbersReadTheSameInEveryBaseAndGarbageIsRefused)
{
	// The columns hold one number three ways, for example 12, 0xc and 014. Reading 014 as decimal
	// would give 14 and a different message, so comparing the built bytes is enough to catch a
	// wrong base.
	struct {
		const char *cmd;   // {} stands for the number
		const char *dec, *hex, *oct;
	} cases[] = {
		{ "unit change gr-0/0/0 0 pointchange keepalive {}", "3", "0x3", "03" },
		{ "unit change gr-0/0/0 0 keepalive {}", "1", "0x1", "01" },
		{ "device add ge-0/0/0 index {}", "12", "0xc", "014" },
		{ "device add ge-0/0/0 speed {}", "1000000000", "0x3b9aca00", "07346545000" },
		{ "device add ge-0/0/0 min-bandwidth {}", "100", "0x64", "0144" },
		{ "device add ge-0/0/0 port-mask {}", "255", "0xff", "0377" },
		{ "device add ge-0/0/0 lp-options {},grp", "1", "0x1", "01" },
		{ "unit add ge-0/0/0 0 tlv {}:00", "345", "0x159", "0531" },
		{ "unit add ge-0/0/0 {}", "5", "0x5", "05" },
		{ "family add ge-0/0/0 0 {}", "2", "0x2", "02" },
		{ "bridge-domain add bd1 table 1 vlan {},7", "10", "0xa", "012" },
	};
	// The command must contain {}: without it find returns npos and replace throws
	// std::out_of_range.
	auto with = [](const std::string &cmd, const std::string &v) {
		std::string c = cmd;
		c.replace(c.find("{}"), 2, v);
		return c;
	};
	// Builds in an arena of its own and returns the encoded bytes by value, so the result outlives
	// that arena. The fixed sequence number leaves the number's spelling as the only thing that
	// differs between calls.
	auto built = [&](const std::string &cmd) {
		rts_request r;
		std::string err;
		rts_arena a;
		std::vector<uint8_t> out;
		EXPECT_TRUE(rts_parse_request(split(cmd), r, err)) << cmd << ": " << err;
		r.seq = 77;
		EXPECT_TRUE(rts_build(r, a, out)) << cmd;
		return out;
	};
	// These cover digits followed by a letter, no digits, either sign, a bare 0x, a fraction, and
	// a hexadecimal number with a bad last digit.
	const char *garbage[] = { "1x", "zz", "-1", "+1", "0x", "1.5", "0x1g" };
	for (const auto &c : cases) {
		const std::vector<uint8_t> dec = built(with(c.cmd, c.dec));
		// If no spelling could be built, all three results would be empty and compare equal; this
		// check keeps that from passing.
		EXPECT_FALSE(dec.empty()) << c.cmd;
		EXPECT_EQ(built(with(c.cmd, c.hex)), dec) << with(c.cmd, c.hex);
		EXPECT_EQ(built(with(c.cmd, c.oct)), dec) << with(c.cmd, c.oct);
		for (const char *g : garbage) {
			rts_request r;
			std::string err;
			EXPECT_FALSE(rts_parse_request(split(with(c.cmd, g)), r, err)) << with(c.cmd, g);
			// The reason has to quote the offending word, so that a refusal for some other cause
			// doesn't count.
			EXPECT_NE(err.find(g), std::string::npos) << with(c.cmd, g) << ": " << err;
		}
	}
	// The program's own numbers: garbage is a usage error before any call.
	const struct {
		const char *args;
		const char *said;
	} program[] = {
		{ "--slave-perms zz device get x", "bad --slave-perms 'zz'" },
		{ "--slave-perms 12x device get x", "bad --slave-perms '12x'" },
		{ "monitor -c zz", "bad count 'zz'" },
		{ "monitor -c 0", "bad count '0'" },
	};
	for (const auto &p : program) {
		// The arguments are refused before the socket path matters, so a path that doesn't exist
		// will do. popen reads standard output only, and 2>&1 brings the error text into it.
		const std::string cmd = std::string(BUILD_DIR) + "/tools/rtsock --socket /nonexistent " + p.args + " 2>&1";
		FILE *f = popen(cmd.c_str(), "r");
		ASSERT_NE(f, nullptr);
		std::string out;
		char buf[256];
		// The output is read to its end before pclose, so the tool isn't cut off while it still
		// has something to write.
		while (fgets(buf, sizeof(buf), f) != nullptr)
			out += buf;
		// pclose gives a wait status, not an exit code, hence WIFEXITED before WEXITSTATUS. A tool
		// that isn't there fails the check too, as the shell then exits with 127 rather than 2.
		int status = pclose(f);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << p.args << ": " << out;
		EXPECT_NE(out.find(p.said), std::string::npos) << p.args << ": " << out;
	}
}

TEST_F(RtsockMsg, ReadsIdrAndRefusesWhatIsNoEnvelope)
{
	// A reply as a socket without the TLV mode gets it: IDR.
	ifl_msg_rec *m = build_arena.make<ifl_msg_rec>();
	// The type is set here in the record's header and again in the envelope below, which also
	// needs the pointer to the record.
	m->hdr.type = sysabi::RTS_TYPE_IFL;
	m->hdr.op = sysabi::RTM_GET;
	m->hdr.seq = 3;
	m->subunit = 2;
	m->ifl_index.index = 40;
	uint8_t name[] = "xe-1/0/0";
	m->devname.ptr.set(build_arena.copy(name, sizeof(name)));
	// An array initialised from a literal includes its terminating zero, so the length is 9 for
	// the eight characters. The printed name shows no trace of that zero.
	m->devname.len = sizeof(name);
	rts_msg_rec env = { sysabi::RTS_TYPE_IFL, {} };
	env.member.set(m);
	// Called with no buffer, the encoder returns the size it needs; the second call fills a buffer
	// of just that size and must report the same count.
	std::vector<uint8_t> idr(idr_encode_rts_msg_0(&env, nullptr, 0));
	ASSERT_EQ(idr_encode_rts_msg_0(&env, idr.data(), (uint32_t)idr.size()), idr.size());
	ASSERT_EQ(rts_decode(idr.data(), idr.size(), read_arena, d), nullptr);
	EXPECT_FALSE(d.tlv);
	// The device index and flags were not set above, and print as 0.
	EXPECT_EQ(rts_format_text(d), "get unit xe-1/0/0.2 index 40 device-index 0 flags 0x0 seq 3");
	EXPECT_EQ(rts_format_json(d),
	    "{\"op\":\"get\",\"type\":\"unit\",\"name\":\"xe-1/0/0.2\",\"index\":40,\"device-index\":0,\"flags\":0,"
	    "\"seq\":3}");

	// Cut short, not an envelope, or a plain message: said, not printed.
	EXPECT_STREQ(rts_decode(idr.data(), idr.size() - 4, read_arena, d), "a malformed message");
	EXPECT_STREQ(rts_decode(idr.data(), 8, read_arena, d), "a message too short for an envelope");
	// 24 bytes are enough to get past the length check that refused 8 bytes above, so it is the
	// content that decides the answer here.
	std::vector<uint8_t> plain(24, 0);
	plain[4] = 99;
	EXPECT_STREQ(rts_decode(plain.data(), plain.size(), read_arena, d), "a plain message");
}

TEST(RtsockText, NamesAndAddressesPrintSafely)
{
	// The record is filled in by hand and given straight to the formatter, with no encoding or
	// decoding between, so it can hold values that no command of the tool would make.
	rts_arena a, b;
	ifdev_msg_rec *m = a.make<ifdev_msg_rec>();
	m->hdr.type = sysabi::RTS_TYPE_IFD;
	m->hdr.op = 9;
	// A name with a quote and a control byte, and no terminating zero.
	uint8_t name[] = { 'a', '"', 0x01, 'b' };
	m->name.ptr.set(a.copy(name, sizeof(name)));
	m->name.len = sizeof(name);
	rts_decoded d;
	d.type = sysabi::RTS_TYPE_IFD;
	d.member = m;
	EXPECT_EQ(rts_format_json(d),
	    "{\"op\":\"change-and-get\",\"type\":\"device\",\"name\":\"a\\\"\\u0001b\",\"index\":0,\"flags\":0,\"seq\":0}");
	d.type = 77;   // a type the tool does not take apart
	// An operation without a name prints as "op" and its number, as the unknown type does. For
	// such a type only the header is shown, not the device's name or index.
	m->hdr.op = 12;
	EXPECT_EQ(rts_format_text(d), "op12 type77 seq 0");
	// No bytes at all still print as a full IPv4 address of zeros.
	EXPECT_EQ(rts_addr_text(sysabi::SYS_AF_INET, nullptr, 0, 0), "0.0.0.0/0");
	uint8_t odd[] = { 1, 2, 3 };
	// Family 40 has no text form here, so its bytes print as hexadecimal; a prefix length of -1
	// leaves out the slash and the length.
	EXPECT_EQ(rts_addr_text(40, odd, 3, -1), "010203");
}

} // namespace

namespace {

// Every fragment of want that the line lacks.
std::vector<std::string> missing(const std::string &line, const std::vector<std::string> &want)
{
	// A fragment must stand between spaces: "index 17" isn't found in "index 170", nor "flags 0x2"
	// in "cfg-flags 0x2". The space added to the line lets its last words match; a fragment at the
	// very start of the line would not, as nothing is put before it.
	std::vector<std::string> out;
	for (const std::string &w : want)
		if ((line + " ").find(" " + w + " ") == std::string::npos)
			out.push_back(w);
	// An empty list means that all were found; otherwise the failure message lists the missing
	// ones by name.
	return out;
}

} // namespace

// The layer-2 messages with every member set (each to a value of its own)
// print every member: what a read of the kernel gives back is all shown.
TEST_F(RtsockMsg, LayerTwoMessagesPrintEveryMember)
{
	// Static, because the decoded record is made to point at these arrays and belongs to the
	// fixture, which outlives this function's locals.
	static uint8_t group[4] = { 239, 1, 1, 1 }, source[4] = { 192, 0, 2, 7 };
	// The command supplies the name, table and config; the other members are written into the
	// decoded record itself. d.member points to that same record, so rts_format_text(d) shows the
	// changes, and the const that round_trip adds has to be cast away.
	auto *bd = const_cast<bd_msg_rec *>(
	    round_trip<bd_msg_rec>("bridge-domain get blue table 9 config vs1/blue", sysabi::RTS_TYPE_BD));
	ASSERT_NE(bd, nullptr);
	// The values differ from one member to the next, so a formatter that prints one member under
	// another's word is caught as well as one that leaves it out.
	bd->bdm_opaque64 = 0x1122334455667788ull;
	bd->bdm_index = 17;
	// The tag is held as bytes with two little-endian 16-bit VLAN ids, at offsets 0 and 2; they
	// print together as "vlan 100,200".
	le16enc(bd->bdm_vtag.vlan_ids, 100);
	le16enc(bd->bdm_vtag.vlan_ids + 2, 200);
	bd->bdm_seqno = 21;
	bd->bdm_irb_ifl.value = 31;
	bd->bdm_msg_flags = 0x2;
	bd->bdm_config_flags = 0x1234;
	bd->bdm_state = 0x5;
	bd->bdm_max_l2addr = 41;
	bd->bdm_l2addr_aux = 42;
	bd->bdm_re_token = 0x43;
	bd->bdm_mlp_token = 0x44;
	bd->bdm_gbl_generation = 45;
	bd->bdm_pbn_isid = 0x46;
	bd->bdm_ownership_flags = 47;
	bd->bdm_rgid = 48;
	bd->bdm_serviceid = 49;
	bd->bdm_vlan_token = 0x50;
	bd->bdm_vxlan_vnid = 0x51;
	// An address needs its prefix length, its pointer and its byte count all set; 32 bits go with
	// 4 bytes.
	bd->bdm_vxlan_mc_group_ip.plen = 32;
	bd->bdm_vxlan_mc_group_ip.addr.ptr.set(group);
	bd->bdm_vxlan_mc_group_ip.addr.len = 4;
	bd->bdm_vxlan_l3_rtt = 52;
	bd->bdm_vxlan_svtep_ip.plen = 32;
	bd->bdm_vxlan_svtep_ip.addr.ptr.set(source);
	bd->bdm_vxlan_svtep_ip.addr.len = 4;
	bd->bdm_vxlan_encap_vlan = 1;
	bd->bdm_vxlan_decap_accept_vlan = 2;
	bd->bdm_vxlan_aging_timer = 53;
	bd->bdm_vxlan_dest_udp_port = 4789;
	bd->bdm_vxlan_token = 0x54;
	bd->bdm_vxlan_ifbd_token = 0x55;
	bd->bdm_mc_token = 0x56;
	std::string t = rts_format_text(d);
	// The printed word is not always the member's name: bdm_l2addr_aux comes out as "hold" and
	// bdm_vxlan_l3_rtt as "vxlan-l3-table". Tokens and flags print in hexadecimal, most counts and
	// indexes in decimal, and the fragments pin that too.
	EXPECT_EQ(missing(t, { "opaque64 0x1122334455667788", "index 17", "table 9", "config vs1/blue", "vlan 100,200",
			      "seq 21", "irb-ifl 31", "flags 0x2", "cfg-flags 0x1234", "state 0x5", "max-macs 41", "hold 42",
			      "re-token 0x43", "mlp-token 0x44", "generation 45", "isid 0x46", "ownership 47", "rgid 48",
			      "service 49", "vlan-token 0x50", "vxlan-vni 0x51", "vxlan-group 239.1.1.1/32", "vxlan-l3-table 52",
			      "vxlan-source 192.0.2.7/32", "vxlan-encap-vlan 1", "vxlan-decap-vlan 2", "vxlan-aging 53",
			      "vxlan-port 4789", "vxlan-token 0x54", "ifbd-vxlan-token 0x55", "mc-token 0x56" }),
	    std::vector<std::string>())
	    << t;

	// From here d describes the binding, and the bridge domain's record is no longer what gets
	// printed. The command sets only the interface and the domain; "kind if" in the text follows
	// from its ifl word.
	auto *b = const_cast<ifbd_msg_rec *>(round_trip<ifbd_msg_rec>("binding get ifl 5 bd 7", sysabi::RTS_TYPE_IFBD));
	ASSERT_NE(b, nullptr);
	b->ifbdm_opaque64 = 0x99ull;
	b->ifbdm_seqno = 61;
	b->ifbdm_key.attr1.value = 62;
	b->ifbdm_key.isid = 63;
	b->ifbdm_key.attr3 = 64;
	b->ifbdm_vlan_id = 65;
	b->ifbdm_flags_mask = 0x66;
	b->ifbdm_flags = 0x67;
	b->ifbdm_set_mask = 0x68;
	b->ifbdm_reset_mask = 0x69;
	b->ifbdm_learn_max = 70;
	b->ifbdm_stp_index = 71;
	b->ifbdm_aux_index.value = 72;
	b->ifbdm_gen_num = 73;
	b->ifbdm_aux_value = 74;
	b->ifbdm_vmap.vmap = { 1, 2, 3, 4, 5, 6 };
	b->ifbdm_pbbn_bd_index = 75;
	b->ifbdm_mmrp_token = 76;
	// The six bytes print as a hardware address, two digits each with colons between, zeros
	// included.
	const uint8_t bda[6] = { 0x02, 0x5e, 0, 0, 0x53, 0x77 };
	memcpy(b->ifbdm_isid_bda, bda, 6);
	b->ifbdm_aux_flag = 77;
	b->ifbdm_hw_token = 78;
	t = rts_format_text(d);
	// Three different members hold an interface or domain index: 5 and 7 from the command, and 72
	// in ifbdm_aux_index, printed as "irb-ifl".
	EXPECT_EQ(missing(t, { "kind if", "ifl 5", "bd 7", "isid 63", "key-word 62", "key-byte 64", "opaque64 0x99",
			      "seq 61", "vlan 65", "flag-mask 0x66", "flags 0x67", "set 0x68", "clear 0x69", "max-learn 70",
			      "stp 71", "irb-ifl 72", "generation 73", "param-a 74", "vmap 1,2,3,4,5,6", "pbn-bd 75",
			      "param-c 76", "bda 02:5e:00:00:53:77", "param-d 77", "hw-token 78" }),
	    std::vector<std::string>())
	    << t;

	auto *g = const_cast<mesh_group_msg_rec *>(
	    round_trip<mesh_group_msg_rec>("mesh-group get east table 9", sysabi::RTS_TYPE_MESH_GROUP));
	ASSERT_NE(g, nullptr);
	g->mgm_config = 0x81;
	g->mgm_index.index = 82;
	// Family 50 is printed by its name, vpls, and not as a number.
	g->mgm_af = 50;
	g->mgm_flags = 0x83;
	g->mgm_opaque64 = 0x84ull;
	t = rts_format_text(d);
	EXPECT_EQ(missing(t, { "east", "index 82", "af vpls", "table 9", "config 0x81", "flags 0x83", "opaque64 0x84" }),
	    std::vector<std::string>())
	    << t;

	auto *a = const_cast<analyzer_msg_rec *>(round_trip<analyzer_msg_rec>("analyzer get mirror", sysabi::RTS_TYPE_ANALYZER));
	ASSERT_NE(a, nullptr);
	// These lists are static for the same reason as the addresses above. They have two entries on
	// one side and one on the other, so the comma between entries and the single entry without one
	// are both seen.
	static ifl_idx_rec in[2] = { { 91 }, { 92 } }, out[1] = { { 93 } };
	static uint16_t l1[2] = { 94, 95 }, l2[1] = { 96 };
	a->anm_opaque64 = 0x97ull;
	a->anm_index = 98;
	a->anm_flags = 0x9;
	a->anm_change_mask = 0xa;
	a->anm_aux16 = 99;
	a->anm_aux8 = 100;
	// The pointer and the count are set as a pair: the formatter can know the length of a list
	// only from its count.
	a->anm_ingr_ifls.ptr.set(in);
	a->anm_ingr_ifls.count = 2;
	a->anm_egr_ifls.ptr.set(out);
	a->anm_egr_ifls.count = 1;
	a->anm_output_nh.index = 101;
	a->anm_vlan_index = 102;
	a->anm_u16_list_a.ptr.set(l1);
	a->anm_u16_list_a.count = 2;
	a->anm_u16_list_b.ptr.set(l2);
	a->anm_u16_list_b.count = 1;
	a->anm_ingr_nh.index = 103;
	a->anm_ingr_ifle_index = 104;
	a->anm_egr_nh.index = 105;
	a->anm_egr_ifle_index = 106;
	a->anm_aux32 = 107;
	a->anm_output_alt = 108;
	t = rts_format_text(d);
	// The interface lists print their indexes joined by commas, as the VLAN lists do. anm_aux32
	// appears as "value120" and anm_output_alt as "output-ifl", so a renamed word shows up here as
	// missing.
	EXPECT_EQ(missing(t, { "mirror", "opaque64 0x97", "index 98", "flags 0x9", "change-mask 0xa", "value16 99",
			      "value8 100", "ingress 91,92", "egress 93", "output-nh 101", "output-vlan 102", "vlans1 94,95",
			      "vlans2 96", "ingress-nh 103", "ingress-list 104", "egress-nh 105", "egress-list 106",
			      "value120 107", "output-ifl 108" }),
	    std::vector<std::string>())
	    << t;
}
