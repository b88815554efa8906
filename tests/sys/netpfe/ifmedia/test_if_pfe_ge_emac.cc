// Accepted-source MAC filters of an Ethernet unit (TLV 105 of its
// configuration) on a card that has them, as an ifstate client reads the
// changes: adds, a policer change, deletes, and lists refused whole.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/tunnel/if_tunnel.h"
#include "sys/net/tunnel/if_xt.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_ifl.h"
#include "sys/sys/endian.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/netpfe/ge_fixture.h"
#include "tests/sys/netpfe/pfe_capture.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace ge_emac_test {

struct seen {
	uint16_t op;
	uint8_t last;          // the MAC's last byte
	uint8_t npol, pol_op, pol_slot;
	uint32_t bw;
};

// A client whose owner field is a quiet peer's, as the client type wants.
struct reader {
	pfe_peer_t peer = {};
	struct rts_ifstate_client *&cl = peer.pfe_ifclient;
	seen got[16];
	int n = 0;
	// Opened on the unit records the engines follow, of the Ethernet
	// driver's units.
	int open()
	{
		if (rts_ifstate_type_methods(IFS_TYPE_IFD) == nullptr)
			rts_if_ifstate_init(nullptr);
		rts_if_msg_init(nullptr);
		return rts_ifstate_client_open(&cl, IFSTATE_CLIENT_RE_PEER, 1u << IFS_TYPE_IFL, 0, 0, 0, 0, 0, "emac", 0xffff);
	}
	void take(struct ifl_t *u)
	{
		n = 0;
		for (rts_ifstate *rec = rts_ifstate_get_next(cl); rec != nullptr; rec = rts_ifstate_get_next(cl)) {
			if (rec == u->ifl_ifstate)
				(void)rts_ifstate_substruct_update(cl, this, rec, EMAC_FILTER_SUBS_KIND,
				    [](void *cookie, struct rts_substruct_node *node, int) {
					    auto *r = static_cast<reader *>(cookie);
					    const auto *s = reinterpret_cast<const struct emac_filter_subs *>(node);
					    if (r->n < 16)
						    r->got[r->n++] = { s->op_code, s->mac[5], s->npol, s->npol ? s->pol[0].op : (uint8_t)0,
							    s->npol ? s->pol[0].slot : (uint8_t)0, s->npol ? s->pol[0].w2 : 0 };
					    return 0;
				    });
			rts_ifstate_dispose(rec, cl);
		}
	}
};

// TLV 105 with these filters (MAC 02:00:5e:00:53:<last>), each with an
// I-A policer of bandwidth bw when bw is not 0; count overrides the count.
struct filt {
	uint8_t last;
	uint32_t bw;
};
struct emac_tlv {
	uint8_t b[4 + 4 + 4 * sizeof(struct emac_list_entry)];
	uint16_t len;
	emac_tlv(const filt *f, uint32_t nf, int count = -1, uint8_t first = 0x02)
	{
		memset(b, 0, sizeof(b));
		len = (uint16_t)(8 + nf * sizeof(struct emac_list_entry));
		le16enc(b, IFLTLV_ACCEPT_SRC_MAC);
		le16enc(b + 2, len);
		le32enc(b + 4, count >= 0 ? (uint32_t)count : nf);
		for (uint32_t i = 0; i < nf; i++) {
			struct emac_list_entry e = {};
			const uint8_t mac[6] = { first, 0x00, 0x5e, 0x00, 0x53, f[i].last };
			memcpy(e.mac, mac, 6);
			if (f[i].bw != 0) {
				e.policy.slot[0].flags = 1;
				e.policy.slot[0].param = 2;
				e.policy.slot[0].w1 = 1500;
				e.policy.slot[0].w2 = f[i].bw;
			}
			memcpy(b + 8 + i * sizeof(e), &e, sizeof(e));
		}
	}
};

int configure(struct ifd_t *d, struct ifl_t *u, const filt *f, uint32_t nf, int count = -1, uint8_t first = 0x02)
{
	const emac_tlv t(f, nf, count, first);
	struct if_info_obj info = { t.b, t.len, IFI_TYPE_RAW };
	return if_pfe_iflconfig_tlv(d, u, &info);
}

// A unit of the port tagged with one VLAN, its number: made at once.
struct tagged_unit {
	struct ifd_req dr = {};
	struct ifl_req lr = {};
	struct ether_vtag v;
	struct ifl_t *u = nullptr;
	int error;
	tagged_unit(struct ifd_t *d, uint16_t unit) : v(getest::one_tag(unit))
	{
		error = EINVAL;
		if (d == nullptr)
			return;
		dr.index = d->ifd_index;
		lr.unit = unit;
		lr.vtag = reinterpret_cast<const uint8_t *>(&v);
		error = ifl_request(IFR_ADD, &dr, &lr, &u);
	}
	int remove() { return ifl_request(IFR_DELETE, &dr, &lr, nullptr); }
};

// A card with accepted-source filters (0x1 of the switch word) and `slots`
// filter slots in FPC 1, PIC `pic`, its port and the port's tagged unit.
struct emac_port {
	int card_error;
	getest::port_fixture p;
	tagged_unit t;
	emac_port(uint16_t card, uint8_t pic, uint16_t porttype, uint32_t slots, const char *name, uint16_t unit)
	    : card_error(card_add(card, pic, porttype, slots)), p(name, 0, { 1, porttype, pic }), t(p.d, unit)
	{
	}
	static int card_add(uint16_t card, uint8_t pic, uint16_t porttype, uint32_t slots)
	{
		const struct attrib_pic_ether_generic pa = { .filter_slots = slots, .max_mtu = 9216, .sa_filter_limit = slots, .map_caps = 0x1 };
		return getest::card_add(card, pic, porttype, pa);
	}
	int error() const { return card_error != 0 ? card_error : p.error != 0 ? p.error : t.error; }
};

// A daemon reads records as the stream does: the record, not its
// sub-structures.
inline void read_records(struct rts_ifstate_client *cl)
{
	for (rts_ifstate *rec = rts_ifstate_get_next(cl); rec != nullptr; rec = rts_ifstate_get_next(cl))
		rts_ifstate_dispose(rec, cl);
}

} // namespace ge_emac_test

using namespace ge_emac_test;

KTEST(EtherEmacFilters, TheUnitsTableFollowsItsListAndRefusedListsChangeNothing)
{
	// The unit records the engines follow, of the Ethernet driver's units.
	reader r;
	KT_ASSERT_EQ(r.open(), 0);
	{
		// Two filter slots; one tag, VLAN 5.
		emac_port ep(0x7e1, 3, 81, 2, "ge-1/3/0", 5);
		KT_ASSERT_EQ(ep.error(), 0);
		getest::port_fixture &p = ep.p;
		tagged_unit &t = ep.t;
		struct ifl_t *u = t.u;
		KT_ASSERT_TRUE(u != nullptr && u->ifl_ifstate != nullptr);
		r.take(u);

		const filt two[] = { { 1, 1000 }, { 2, 0 } }, faster[] = { { 1, 2000 } },
			   three[] = { { 3, 0 }, { 4, 0 }, { 5, 0 } };
		KT_ASSERT_EQ(configure(p.d, u, two, 2), 0);
		KT_EXPECT_EQ(emac_filters_count(u), 2u);
		r.take(u);
		KT_ASSERT_EQ(r.n, 2);
		KT_EXPECT_EQ(r.got[0].op, 0x109);
		KT_EXPECT_EQ(r.got[0].last, 1);
		KT_EXPECT_EQ(r.got[0].npol, 1);
		KT_EXPECT_EQ(r.got[0].pol_op, EMAC_EPOL_ADD);
		KT_EXPECT_EQ(r.got[0].bw, 1000u);
		KT_EXPECT_EQ(r.got[1].op, 0x109);
		KT_EXPECT_EQ(r.got[1].npol, 0);
		// The same list: nothing.
		KT_ASSERT_EQ(configure(p.d, u, two, 2), 0);
		r.take(u);
		KT_EXPECT_EQ(r.n, 0);
		// Filter 1's bandwidth changes, filter 2 goes.
		KT_ASSERT_EQ(configure(p.d, u, faster, 1), 0);
		r.take(u);
		KT_ASSERT_EQ(r.n, 2);
		KT_EXPECT_EQ(r.got[0].op, 0x10c);
		KT_EXPECT_EQ(r.got[0].npol, 1);
		KT_EXPECT_EQ(r.got[0].pol_op, EMAC_EPOL_CHANGE);
		KT_EXPECT_EQ(r.got[0].pol_slot, 0);
		KT_EXPECT_EQ(r.got[0].bw, 2000u);
		KT_EXPECT_EQ(r.got[1].op, 0x10a);
		KT_EXPECT_EQ(r.got[1].last, 2);
		KT_EXPECT_EQ(emac_filters_count(u), 1u);

		// Refused whole: over the card's two filters, a group address, a
		// count beyond the bytes sent.
		KT_EXPECT_EQ(configure(p.d, u, three, 3), ENOSPC);
		KT_EXPECT_EQ(configure(p.d, u, three, 2, -1, 0x03), EINVAL);
		KT_EXPECT_EQ(configure(p.d, u, three, 1, 2), EINVAL);
		r.take(u);
		KT_EXPECT_EQ(r.n, 0);
		KT_EXPECT_EQ(emac_filters_count(u), 1u);
		// An empty list takes the rest away.
		KT_ASSERT_EQ(configure(p.d, u, nullptr, 0), 0);
		r.take(u);
		KT_ASSERT_EQ(r.n, 1);
		KT_EXPECT_EQ(r.got[0].op, 0x10a);
		KT_EXPECT_EQ(emac_filters_count(u), 0u);
		KT_EXPECT_EQ(t.remove(), 0);
		r.take(u);
	}
	rts_ifstate_client_close(r.cl);
	struct pic *pc = pic_find(1, 3);
	KT_ASSERT_TRUE(pc != nullptr);
	KT_EXPECT_EQ(pc->pic_config(3, pc, nullptr), 0);
}

// An engine new to a unit hears each filter whole, byte for byte as the
// MAC filter message lays it out: the port's index, filter index 0xffff,
// code 0x109, 6, the unit's channel, the address, a zero byte, the policer
// count and the unit's index, then per present slot a record of code 2
// (the policy given alone), the slot, the kind, a pad byte and the two
// words big-endian.
KTEST(EtherEmacFilters, AnEngineNewToTheUnitHearsEachFilterWhole)
{
	using namespace pfecap;
	{
		emac_port ep(0x7e2, 2, 82, 4, "ge-1/2/0", 6);
		KT_ASSERT_EQ(ep.error(), 0);
		getest::port_fixture &p = ep.p;
		tagged_unit &t = ep.t;
		struct ifl_t *u = t.u;
		const filt two[] = { { 1, 1000 }, { 2, 0 } };
		KT_ASSERT_EQ(configure(p.d, u, two, 2), 0);

		mtx_lock(&Giant);
		struct pfe_peer_t *peer = capture_peer(1, { IF_MSG_MAC_FILTER });
		KT_EXPECT_EQ(if_msg_emac_filter_send(u, peer), 0);
		peer_flush(peer);
		char ix[9], ul[9], ch[5];
		snprintf(ix, sizeof(ix), "%08x", (unsigned)p.d->ifd_index);
		snprintf(ul, sizeof(ul), "%08x", (unsigned)u->ifl_index);
		snprintf(ch, sizeof(ch), "%04x", (unsigned)(uint16_t)u->ifl_channel);
		char want[2][160];
		snprintf(want[0], sizeof(want[0]), "%sffff01090006%s02005e005301" "0001" "%s" "02000200" "000005dc" "000003e8", ix,
		    ch, ul);
		snprintf(want[1], sizeof(want[1]), "%sffff01090006%s02005e005302" "0000" "%s", ix, ch, ul);
		const uint16_t lens[2] = { 36, 24 };
		int k = 0;
		for (int i = 0; i < cap.n && k < 2; i++) {
			if (cap.m[i].type != IPC_MSG_TYPE_IFM || cap.m[i].subtype != IF_MSG_MAC_FILTER)
				continue;
			KT_EXPECT_EQ(cap.m[i].length, lens[k]);
			KT_EXPECT_STREQ(hex_of(cap.m[i].body, cap.m[i].length), want[k]);
			k++;
		}
		KT_EXPECT_EQ(k, 2);
		mtx_unlock(&Giant);
		KT_EXPECT_EQ(t.remove(), 0);
	}
	struct pic *pc = pic_find(1, 2);
	KT_ASSERT_TRUE(pc != nullptr);
	KT_EXPECT_EQ(pc->pic_config(3, pc, nullptr), 0);
}

// A daemon reading the unit's records hears its list in the unit's message
// and never reads the filter changes: they do not wait on it. Once the
// engine has read them they are gone, and the next change of a filter
// reaches the engine as a change.
KTEST(EtherEmacFilters, ChangesDoNotWaitOnDaemons)
{
	reader r;
	KT_ASSERT_EQ(r.open(), 0);
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(so, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(so, 1ull << RTS_TOPIC_IFL), 0);
	struct rts_ifstate_client *daemon = sotortcb(so)->rtcb_client;
	KT_ASSERT_TRUE(daemon != nullptr && rts_ifstate_client_takes(daemon, IFS_TYPE_IFL));
	auto daemon_reads = [&] { read_records(daemon); };
	{
		emac_port ep(0x7e1, 3, 81, 2, "ge-1/3/0", 6);
		KT_ASSERT_EQ(ep.error(), 0);
		struct ifl_t *u = ep.t.u;
		KT_ASSERT_TRUE(u != nullptr && u->ifl_ifstate != nullptr);
		r.take(u);
		daemon_reads();

		const filt one[] = { { 1, 1000 } }, faster[] = { { 1, 2000 } };
		KT_ASSERT_EQ(configure(ep.p.d, u, one, 1), 0);
		daemon_reads();
		r.take(u);
		KT_ASSERT_EQ(r.n, 1);
		KT_EXPECT_EQ(r.got[0].op, 0x109);
		struct rts_substruct_head *l = rts_substruct_list(static_cast<struct rts_ifstate *>(u->ifl_ifstate));
		KT_ASSERT_TRUE(l != nullptr);
		KT_EXPECT_TRUE(l->first == nullptr);
		KT_ASSERT_EQ(configure(ep.p.d, u, faster, 1), 0);
		r.take(u);
		KT_ASSERT_EQ(r.n, 1);
		KT_EXPECT_EQ(r.got[0].op, 0x10c);
		KT_EXPECT_EQ(r.got[0].pol_op, EMAC_EPOL_CHANGE);
		KT_ASSERT_EQ(configure(ep.p.d, u, nullptr, 0), 0);
		r.take(u);
		daemon_reads();
		KT_EXPECT_TRUE(l->first == nullptr);
		KT_EXPECT_EQ(ep.t.remove(), 0);
		r.take(u);
		daemon_reads();
	}
	soclose(so);
	rts_ifstate_client_close(r.cl);
	struct pic *pc = pic_find(1, 3);
	KT_ASSERT_TRUE(pc != nullptr);
	KT_EXPECT_EQ(pc->pic_config(3, pc, nullptr), 0);
}

// A unit's token records reach the engines alone: a daemon hears the unit
// in its own message and never reads them, nor is a daemon caught up later
// marked on them. Once the engine has read them they are gone.
KTEST(UnitSubstructs, TokenRecordsDoNotWaitOnDaemons)
{
	reader r;
	KT_ASSERT_EQ(r.open(), 0);
	struct socket *so = kt_rts_socket(), *late_so = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(so, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(so, 1ull << RTS_TOPIC_IFL), 0);
	struct rts_ifstate_client *daemon = sotortcb(so)->rtcb_client, *late = nullptr;
	KT_ASSERT_TRUE(daemon != nullptr);
	{
		emac_port ep(0x7e1, 3, 81, 2, "ge-1/3/0", 6);
		KT_ASSERT_EQ(ep.error(), 0);
		struct ifl_t *u = ep.t.u;
		KT_ASSERT_TRUE(u != nullptr && u->ifl_ifstate != nullptr);
		auto *ifs = static_cast<struct rts_ifstate *>(u->ifl_ifstate);
		r.take(u);
		read_records(daemon);
		struct xt_token_info t = {};
		t.ifl_index = u->ifl_index;
		t.op = 1;
		for (uint32_t i = 1; i <= 3; i++) {
			t.tx_token = i;
			KT_ASSERT_TRUE(tun_rts_hooks.xt_token_update(u, &t));
		}
		// A daemon caught up from here on.
		KT_ASSERT_EQ(kt_rts_setopt32(late_so, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE | RTS_ASYNC_NEED_RESYNC), 0);
		KT_ASSERT_EQ(kt_rts_setflags(late_so, 1ull << RTS_TOPIC_IFL), 0);
		late = sotortcb(late_so)->rtcb_client;
		KT_ASSERT_TRUE(late != nullptr);
		struct rts_substruct_head *l = rts_substruct_list(ifs);
		KT_ASSERT_TRUE(l != nullptr);
		int tokens = 0;
		for (struct rts_substruct_node *n = l->first; n != nullptr; n = n->next)
			if (n->kind == XT_TOKEN_SUBS_KIND) {
				tokens++;
				KT_EXPECT_NE(rts_ifsops_to_op(n->masks, r.cl, IFS_TYPE_IFL), 0);
				KT_EXPECT_EQ(rts_ifsops_to_op(n->masks, daemon, IFS_TYPE_IFL), 0);
				KT_EXPECT_EQ(rts_ifsops_to_op(n->masks, late, IFS_TYPE_IFL), 0);
			}
		KT_EXPECT_EQ(tokens, 3);
		read_records(daemon);
		read_records(late);
		int read = 0;
		KT_EXPECT_EQ(rts_ifstate_substruct_update(r.cl, &read, ifs, XT_TOKEN_SUBS_KIND,
		    [](void *cookie, struct rts_substruct_node *, int) {
			    ++*static_cast<int *>(cookie);
			    return 0;
		    }), 0);
		KT_EXPECT_EQ(read, 3);
		r.take(u);
		rts_ifstate_try_release(ifs);
		KT_EXPECT_TRUE(l->first == nullptr);
		KT_EXPECT_EQ(ep.t.remove(), 0);
		r.take(u);
		read_records(daemon);
		read_records(late);
	}
	soclose(late_so);
	soclose(so);
	rts_ifstate_client_close(r.cl);
	struct pic *pc = pic_find(1, 3);
	KT_ASSERT_TRUE(pc != nullptr);
	KT_EXPECT_EQ(pc->pic_config(3, pc, nullptr), 0);
}
