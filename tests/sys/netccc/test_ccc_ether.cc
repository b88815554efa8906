// The circuit cross-connect family of Ethernet units: its own next hops
// (one unlabelled, one labelled, each reused while the request matches),
// the frames they send through the unit, and the topology items of a
// change.
#include <initializer_list>

#include "schema/vpls_iff.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netccc/ccc.h"
#include "sys/nettag/tag.h"
#include "sys/sys/errno.h"
#include "sys/sys/mbuf.h"
#include "tests/ktest.h"
#include "tests/sys/netpfe/ge_fixture.h"

using namespace getest;

namespace {

struct sent_frame {
	int len;
	uint32_t fwdidx;
	uint8_t first[8];
};
sent_frame sent[4];
int nsent;

int capture(struct ifd_t *, struct mbuf *m)
{
	if (nsent < 4) {
		sent_frame &s = sent[nsent];
		s.len = m->m_pkthdr.len;
		s.fwdidx = m->m_pkthdr.fwdidx;
		m_copydata(m, 0, s.len < 8 ? s.len : 8, s.first);
	}
	nsent++;
	m_freem(m);
	return 0;
}

// A port whose frames are caught, with a cross-connect unit (unit 0,
// encapsulation 39) carrying the cross-connect family.
struct ccc_port {
	port_fixture port;
	struct ifl_t *u = nullptr;
	struct iff_t *f = nullptr;
	explicit ccc_port(const char *name) : port(name)
	{
		if (port.d == nullptr)
			return;
		port.d->ifd_output = capture;
		uint8_t lp[8] = {};
		lp[5] = 39;
		struct ifd_req r = {};
		r.index = port.d->ifd_index;
		struct ifl_req l = {};
		l.linkparams = lp;
		l.linkparams_len = sizeof(lp);
		if (ifl_request(IFR_ADD, &r, &l, &u) != 0)
			return;
		struct iff_req fr = {};
		fr.af = AF_CCC;
		(void)iff_request(IFR_ADD, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &f);
		nsent = 0;
	}
	~ccc_port()
	{
		if (u != nullptr) {
			struct iff_req fr = {};
			fr.af = AF_CCC;
			if (f != nullptr)
				KT_EXPECT_EQ(iff_request(IFR_DELETE, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, nullptr), 0);
			struct ifd_req r = {};
			r.index = port.d->ifd_index;
			struct ifl_req l = {};
			KT_EXPECT_EQ(ifl_request(IFR_DELETE, &r, &l, nullptr), 0);
		}
	}
	// The family's next-hop request: 0 or the errno, *out the next hop.
	int request(uint8_t type, uint8_t selector, const uint8_t *tag, struct rnh_t **out, uint32_t index = 0) const
	{
		struct rt_iff_nhreq_args a = { nullptr, type, 0, 0, nullptr, index, u->ifl_index, selector, nullptr, tag, out };
		return f->iff_procs->slot[IFFP_NHREQUEST](f, &a, 0);
	}
};

// A pop request with one label entry.
struct pop_request {
	struct tag_label label = {};
	struct tagt t = {};
	explicit pop_request(uint32_t lbl)
	{
		label.word = lbl << 12;
		t.tagt_opcode = TAG_OUTPUT_REMOVE;
		t.tagt_counts = 1;
		t.tagt_entries = (uint32_t)(uintptr_t)&label;
	}
	const uint8_t *bytes() const { return reinterpret_cast<const uint8_t *>(&t); }
};

struct mbuf *frame_of(int len)
{
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return nullptr;
	for (int i = 0; i < len; i++)
		mtod(m, uint8_t *)[i] = (uint8_t)i;
	m->m_len = m->m_pkthdr.len = len;
	return m;
}

} // namespace

// A request of another kind or with a sub-request is refused and leaves
// nothing; requests that match reuse the family's next hop; an unlabelled
// and a labelled next hop live side by side; other labels replace the
// labelled one, whose old next hop then discards.
KTEST(CccEther, OwnNextHopsByKindAndLabels)
{
	ccc_port c("ge-0/0/20");
	KT_ASSERT_TRUE(c.f != nullptr);
	KT_EXPECT_TRUE(c.f->iff_procs == &ccc_ether_procs);
	struct rnh_t *nh = reinterpret_cast<struct rnh_t *>(1);
	struct refused {
		uint8_t type, selector;
	} cases[] = { { 1, 0 }, { RNH_UNICAST, 1 }, { 6, 0 } };
	for (const refused &r : cases) {
		nh = reinterpret_cast<struct rnh_t *>(1);
		KT_EXPECT_EQ(c.request(r.type, r.selector, nullptr, &nh), EINVAL);
		KT_EXPECT_TRUE(nh == nullptr);
	}
	struct rnh_t *plain = nullptr, *again = nullptr;
	KT_ASSERT_EQ(c.request(RNH_UNICAST, 0, nullptr, &plain), 0);
	KT_ASSERT_TRUE(plain != nullptr);
	KT_EXPECT_TRUE(plain->rnh_output == ccc_ether_output);
	KT_EXPECT_EQ(plain->rnh_type, RNH_UNICAST);
	KT_EXPECT_EQ(plain->rnh_af, AF_CCC);
	KT_EXPECT_EQ(plain->rnh_ifl_index, c.u->ifl_index);
	KT_EXPECT_EQ(c.request(RNH_UNICAST, 0, nullptr, &again), 0);
	KT_EXPECT_TRUE(again == plain);

	// label entries are named by 32-bit words: static storage
	static pop_request l100(100), l100b(100), l200(200);
	struct rnh_t *lab = nullptr, *lab2 = nullptr, *lab3 = nullptr;
	KT_ASSERT_EQ(c.request(RNH_UNICAST, 0, l100.bytes(), &lab), 0);
	KT_ASSERT_TRUE(lab != nullptr && lab != plain);
	KT_EXPECT_TRUE(lab->rnh_output == ccc_ether_tag_output);
	KT_EXPECT_EQ(c.request(RNH_UNICAST, 0, l100b.bytes(), &lab2), 0);
	KT_EXPECT_TRUE(lab2 == lab);
	// held here so the replaced next hop can be looked at
	KT_ASSERT_EQ(rnh_ref_take(lab), 0);
	KT_ASSERT_EQ(c.request(RNH_UNICAST, 0, l200.bytes(), &lab3), 0);
	KT_EXPECT_TRUE(lab3 != lab);
	KT_EXPECT_TRUE(lab3->rnh_output == ccc_ether_tag_output);
	KT_EXPECT_TRUE(lab->rnh_output != ccc_ether_tag_output);
	rnh_ref_drop(lab);
	KT_EXPECT_EQ(c.request(RNH_UNICAST, 0, nullptr, &again), 0);
	KT_EXPECT_TRUE(again == plain);
	KT_EXPECT_EQ(ccc_nhchange(c.f, plain), 0);
}

// The unlabelled next hop sends a frame whole through the unit, the
// labelled one without its first 4 bytes; a down device sends nothing.
KTEST(CccEther, OutputThroughTheUnit)
{
	ccc_port c("ge-0/0/21");
	KT_ASSERT_TRUE(c.f != nullptr);
	struct rnh_t *plain = nullptr, *lab = nullptr;
	static pop_request l(300);
	// up, as its engine would report it
	const uint32_t was = c.port.d->ifd_flags;
	c.port.d->ifd_flags &= ~0xbu;
	KT_ASSERT_EQ(c.request(RNH_UNICAST, 0, nullptr, &plain), 0);
	KT_ASSERT_EQ(c.request(RNH_UNICAST, 0, l.bytes(), &lab), 0);
	KT_ASSERT_EQ(plain->rnh_output(plain, frame_of(64), RNH_OUT_FORWARD), 0);
	KT_ASSERT_EQ(lab->rnh_output(lab, frame_of(64), RNH_OUT_FORWARD), 0);
	KT_ASSERT_EQ(nsent, 2);
	KT_EXPECT_EQ(sent[0].len, 64);
	KT_EXPECT_EQ(sent[0].first[0], 0);
	KT_EXPECT_EQ(sent[0].fwdidx, c.u->ifl_index);
	KT_EXPECT_EQ(sent[1].len, 60);
	KT_EXPECT_EQ(sent[1].first[0], 4);
	KT_EXPECT_EQ(sent[1].fwdidx, c.u->ifl_index);
	for (uint32_t down : { 0x1u, 0x2u, 0x8u }) {
		c.port.d->ifd_flags |= down;
		KT_EXPECT_EQ(plain->rnh_output(plain, frame_of(64), RNH_OUT_FORWARD), ENETDOWN);
		c.port.d->ifd_flags &= ~down;
	}
	KT_EXPECT_EQ(nsent, 2);
	// a unit with no cross-connect route drops what it receives
	KT_EXPECT_TRUE(ccc_findnh(c.u->ifl_index) == nullptr);
	KT_EXPECT_EQ(ccc_ether_input(c.u, frame_of(64)), 0);
	KT_EXPECT_EQ(nsent, 2);
	c.port.d->ifd_flags = was;
}

// A family's MTU is the device's payload unless asked; 59 is refused on
// add and on change, 60 taken.
KTEST(CccEther, FamilyMtu)
{
	ccc_port c("ge-0/0/22");
	KT_ASSERT_TRUE(c.f != nullptr);
	const uint32_t dev = c.f->iff_mtu;
	KT_EXPECT_TRUE(dev >= 1500);
	struct iff_req fr = {};
	fr.af = AF_CCC;
	struct { uint32_t mtu; int err; uint32_t want; } cases[] = {
		{ 59, EINVAL, dev }, { 60, 0, 60 }, { dev + 1, EINVAL, 60 }, { 0, 0, dev }, { 1400, 0, 1400 },
	};
	for (const auto &k : cases) {
		fr.mtu = k.mtu;
		struct iff_t *out = nullptr;
		KT_EXPECT_EQ(iff_request(IFR_CHANGE, c.u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &out), k.err);
		KT_EXPECT_EQ(c.f->iff_mtu, k.want);
	}
}

// Topology items of a change fill the family's tree: a local-switching
// list adds its entries by their first 8 bytes, a delete of an absent key
// is refused.
KTEST(CccEther, TopologyItemsOfAChange)
{
	ccc_port c("ge-0/0/23");
	KT_ASSERT_TRUE(c.f != nullptr);
	auto *part = static_cast<struct ccc_ether_part *>(c.f->iff_media);
	static ifftlv_l2ckt_lsw_msg_rec e[2];
	e[0].key.ifli.value = 10;
	e[0].key.ifli_end.value = 11;
	e[0].iflip.value = 12;
	e[1].key.ifli.value = 20;
	e[1].key.ifli_end.value = 21;
	ifftlv_l2ckt_lsw_msg_list_rec list = {};
	KT_ASSERT_TRUE(list.entries.ptr.set(e));
	list.entries.count = 2;
	struct if_info_item it = { CCC_TLV_LSW_TOPOLOGY, &list, sizeof(list), sizeof(list) };
	struct iff_req fr = {};
	fr.af = AF_CCC;
	fr.items = &it;
	fr.nitems = 1;
	struct iff_t *out = nullptr;
	KT_ASSERT_EQ(iff_request(IFR_CHANGE, c.u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &out), 0);
	KT_ASSERT_TRUE(part->topo != nullptr);
	KT_EXPECT_EQ(part->topo->topo_node_count, 2u);
	KT_EXPECT_EQ(part->topo->topo_type, CCC_TLV_LSW_TOPOLOGY);
	// a delete of a key not there
	static ifftlv_l2ckt_lsw_msg_rec gone;
	gone.key.ifli.value = 99;
	gone.action = IFF_TOPO_DELETE;
	KT_ASSERT_TRUE(list.entries.ptr.set(&gone));
	list.entries.count = 1;
	KT_EXPECT_EQ(iff_request(IFR_CHANGE, c.u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &out), ENOENT);
	KT_EXPECT_EQ(part->topo->topo_node_count, 2u);
}
