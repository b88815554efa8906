// 802.1p marking of host frames on tagged units: the tag count after the
// unit's tag operations, the frames left alone, and the priority each kind
// of payload asks for, plain, from the DSCP map and forced.
#include <initializer_list>

#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/route/rt_cos.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "tests/ktest.h"

namespace {

// A unit's VLAN tag blob: tag count at 26, input and output tag
// operations at 36 and 52.
struct blob {
	uint8_t b[64] = {};
	blob(uint16_t count, uint8_t in_op = 0, uint8_t out_op = 0, uint8_t len = 64)
	{
		b[0] = len;
		be16enc(b + 26, count);
		b[36] = in_op;
		b[52] = out_op;
	}
};

// A frame with tags {tpid, tci} behind the addresses, then type and payload.
struct mbuf *frame(std::initializer_list<uint32_t> tags, uint16_t type, std::initializer_list<uint8_t> payload)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	uint8_t *p = mtod(m, uint8_t *);
	memset(p, 0, MHLEN);
	int off = 12;
	for (uint32_t t : tags) {
		be32enc(p + off, t);
		off += 4;
	}
	be16enc(p + off, type);
	off += 2;
	for (uint8_t b : payload)
		p[off++] = b;
	m->m_len = m->m_pkthdr.len = off + 40;
	return m;
}

uint16_t tci_at(struct mbuf *m, int off) { return be16dec(mtod(m, uint8_t *) + off); }

} // namespace

KTEST(EtherPrio, NormalizedTagCount)
{
	struct ifl_t ifl = {};
	KT_EXPECT_EQ(ether_get_normalized_num_tags(&ifl), 0);
	struct {
		blob b;
		uint8_t want;
	} cases[] = {
		{ blob(1), 1 },
		{ blob(1, 1), 2 },          // input push
		{ blob(2, 3), 1 },          // input pop
		{ blob(1, 1, 1), 3 },       // both push
		{ blob(2, 3, 3), 0 },
		{ blob(1, 1, 1, 30), 1 },   // the operations lie beyond a short blob
		{ blob(1, 1, 1, 40), 2 },   // only the input one inside
	};
	for (auto &c : cases) {
		ifl.ifl_vtag = c.b.b;
		KT_EXPECT_EQ(ether_get_normalized_num_tags(&ifl), c.want);
	}
}

KTEST(EtherPrio, PriorityOfHostFrames)
{
	constexpr uint32_t Q100 = 0x81000064, AD100 = 0x88a80064, AD100P3 = 0x88a86064, Q7 = 0x81000007, AD7 = 0x88a80007;
	const std::initializer_list<uint8_t> ip4_tos_a0 = { 0x45, 0xa0 }, ip4_dscp_46 = { 0x45, 0xb8 },
					     ip6_tc_e0 = { 0x6e, 0x00 }, mpls_exp_3 = { 0, 0, 0x07, 64 };
	struct prio_case {
		const char *what;
		struct mbuf *m;
		uint16_t tags;          // the unit's tag count
		uint32_t lt, flags;     // lt_feature_status, packet flags
		int outer, inner;       // priority expected in the first and second tag (-1: no second)
	} cases[] = {
		{ "IPv4 precedence", frame({ AD100 }, 0x0800, ip4_tos_a0), 1, 0, 0, 5, -1 },
		{ "IPv6 class", frame({ Q100 }, 0x86dd, ip6_tc_e0), 1, 0, 0, 7, -1 },
		{ "MPLS EXP", frame({ Q100 }, 0x8847, mpls_exp_3), 1, 0, 0, 3, -1 },
		{ "ARP asks none", frame({ Q100 }, 0x0806, {}), 1, 0, 0, 0, -1 },
		{ "a length field", frame({ Q100 }, 100, ip4_tos_a0), 1, 0, 0, 0, -1 },
		{ "priority already set", frame({ AD100P3 }, 0x0800, ip4_tos_a0), 1, 0, 0, 3, -1 },
		{ "forced over a set one", frame({ AD100P3 }, 0x0800, ip4_tos_a0), 1, 8, 0, 2, -1 },
		{ "forced over none", frame({ Q100 }, 0x0806, {}), 1, 8, 0, 2, -1 },
		{ "control traffic", frame({ Q100 }, 0x0806, {}), 1, 0, M_CONTROL, 6, -1 },
		{ "control, mapped", frame({ Q100 }, 0x0800, ip4_dscp_46), 1, 4, M_CONTROL, 4, -1 },
		{ "mapped", frame({ Q100 }, 0x0800, ip4_dscp_46), 1, 4, 0, 4, -1 },
		{ "map entry below 16", frame({ Q100 }, 0x0800, ip4_tos_a0), 1, 4, 0, 5, -1 },
		{ "connectivity fault", frame({ Q100 }, 0x8902, ip4_tos_a0), 1, 0, 0, 0, -1 },
		{ "already marked", frame({ Q100 }, 0x0800, ip4_tos_a0), 1, 0, M_VLAN_PRIO_SET, 0, -1 },
		{ "untagged unit", frame({ Q100 }, 0x0800, ip4_tos_a0), 0, 0, 0, 0, -1 },
		{ "two tags", frame({ AD100, Q7 }, 0x0800, ip4_tos_a0), 2, 0, 0, 5, 5 },
		{ "inner not 802.1Q", frame({ AD100, AD7 }, 0x0800, ip4_tos_a0), 2, 0, 0, 0, 0 },
	};
	int status = cos_lt_feature_status, dflt = cos_lt_default_802dot1p;
	struct dscp_to_802_1_mapping_t map = dscp_to_802_1_map;
	dscp_to_802_1_map.map[46] = 16 | 4;
	dscp_to_802_1_map.map[40] = 7;   // below 16: no entry
	cos_lt_default_802dot1p = 2;
	struct ifl_t ifl = {};
	ifl.ifl_subunit = 100;
	for (prio_case &c : cases) {
		blob b(c.tags);
		ifl.ifl_vtag = c.tags != 0 ? b.b : nullptr;
		cos_lt_feature_status = (int)c.lt;
		c.m->m_flags |= c.flags;
		struct mbuf *m = ether_set_vlan_user_prior(&ifl, c.m);
		KT_ASSERT_EQ(m, c.m);
		int outer = tci_at(m, 14) >> 13, inner = c.inner >= 0 ? tci_at(m, 18) >> 13 : -1;
		if (outer != c.outer || inner != c.inner)
			printf("    case: %s\n", c.what);
		KT_EXPECT_EQ(outer, c.outer);
		KT_EXPECT_EQ(inner, c.inner);
		KT_EXPECT_EQ(tci_at(m, 14) & 0x1fff, 100 & 0x1fff);   // the VLAN id stays
		m_freem(m);
	}
	// The reserved unit number is never marked.
	blob b(1);
	ifl.ifl_vtag = b.b;
	ifl.ifl_subunit = 32767;
	cos_lt_feature_status = 0;
	struct mbuf *m = ether_set_vlan_user_prior(&ifl, frame({ Q100 }, 0x0800, ip4_tos_a0));
	KT_EXPECT_EQ(tci_at(m, 14) >> 13, 0);
	m_freem(m);
	cos_lt_feature_status = status;
	cos_lt_default_802dot1p = dflt;
	dscp_to_802_1_map = map;
}
