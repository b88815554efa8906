// A unit's queued channels and the encryption-services units' channels as
// an engine receives them: a queued add reaches it as "IFL channel add"
// with the unit, the channel unit and the channel, a queued delete as
// "IFL channel delete" with the device index; an add whose channel unit is
// gone is refused (-1) and sends nothing, and so is one in tunnel mode for a
// subscriber session (no access-concentrator parameters here); the
// encryption-services add and delete carry the unit, the encapsulating
// unit and its mark, and the channel, byte for byte.
#include "sys/net/if/if.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_chan_msg.h"
#include "sys/netpfe/ifdl/if_pfe_es.h"
#include "sys/netpfe/ifdl/if_pfe_es_wire.h"
#include "sys/netpfe/ifmedia/if_pfe_tun.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"
#include "tests/sys/netpfe/ifm_wait.h"

MALLOC_DECLARE(M_IFSTATE);

using namespace pfet;

namespace {

struct if_pfe_chan_subs *queued(struct ifl_t *ifl, struct ifl_t *chan, uint16_t channel, uint32_t op)
{
	auto *s = static_cast<struct if_pfe_chan_subs *>(malloc(sizeof(struct if_pfe_chan_subs), M_IFSTATE, M_WAITOK | M_ZERO));
	s->node.kind = IF_PFE_CHAN_SUBS_KIND;
	s->node.live = 1;
	s->node.release_when_live = 1;
	s->node.engines_only = 1;
	s->ifd_index = ifl->ifl_dev->ifd_index;
	s->fpc_slot = (uint8_t)ifl->ifl_dev->ifd_media.ifm_fpc_slot;
	s->ifl_index = ifl->ifl_index;
	s->chan_ifl_index = chan->ifl_index;
	s->channel = channel;
	s->op = op;
	return s;
}

} // namespace

KTEST(IfPfeChanMsg, QueuedChannelsAndServiceChannelsReachTheEngine)
{
	KT_ASSERT_TRUE(listen());
	ifmsgtest::setup();
	struct socket *so = kt_rts_socket();
	fe a;
	KT_ASSERT_TRUE(bring_up(a, 0));
	struct ifd_t *ifd = ifm_port(so, a, "ge-0/0/9");
	KT_ASSERT_TRUE(ifd != nullptr);
	const uint32_t i1 = ifmsgtest::add_unit(so, "ge-0/0/9", 1), i2 = ifmsgtest::add_unit(so, "ge-0/0/9", 2);
	KT_ASSERT_TRUE(i1 != 0 && i2 != 0);
	KT_ASSERT_TRUE(ifm_wait(a, IF_MSG_IFL_CONFIG_ENCAP, i2) >= 0);
	struct ifl_t *u1 = ifl_get_by_index(i1), *u2 = ifl_get_by_index(i2);
	auto *ifs = static_cast<struct rts_ifstate *>(u1->ifl_ifstate);
	KT_ASSERT_TRUE(ifs != nullptr);

	// A queued add, then a queued delete.
	const uint32_t ops[] = { 1, 3 };
	for (uint32_t op : ops) {
		int from = a.ngot;
		mtx_lock(&Giant);
		struct if_pfe_chan_subs *s = queued(u1, u2, 0x155, op);
		ifl_change(u1, 16);
		KT_EXPECT_EQ(rts_ifstate_substruct_request(ifs, &s->node, 1), 0);
		mtx_unlock(&Giant);
		const uint16_t sub = op == 1 ? IF_MSG_IFL_CHANNEL_ADD : IF_MSG_IFL_CHANNEL_DELETE;
		int k = ifm_wait(a, sub, 0x155, from);
		KT_ASSERT_TRUE(k >= 0);
		const msg &m = a.got[k];
		KT_EXPECT_EQ(m.length, 48u);
		KT_EXPECT_EQ(m.w(1), i1);
		KT_EXPECT_EQ(m.w(2), i2);
		if (op == 1) {
			KT_EXPECT_EQ(be16dec(m.body + 12), 1);      // the unit number
			KT_EXPECT_EQ(be16dec(m.body + 14), 0);
		} else {
			KT_EXPECT_EQ(be16dec(m.body + 12), 0);
			KT_EXPECT_EQ(be16dec(m.body + 14), ifd->ifd_index);
		}
		KT_EXPECT_EQ(m.body[16], 0);
	}

	// The builders straight: a vanished channel unit, another operation.
	struct pfe_peer_t *p = peer_of(FPC, 0);
	KT_ASSERT_TRUE(p != nullptr);
	int from = a.ngot;
	mtx_lock(&Giant);
	struct if_pfe_chan_subs *made = queued(u1, u2, 0x156, 1);
	struct if_pfe_chan_subs gone = *made;
	free(made, M_IFSTATE);
	gone.chan_ifl_index = 0xfffff0;
	KT_EXPECT_EQ(if_msg_ifl_channel_update(p, &gone), -1);
	gone.op = 2;
	KT_EXPECT_EQ(if_msg_ifl_channel_update(p, &gone), 0);
	// Tunnel mode of a PPPoE session or a PPPoA unit needs the access
	// concentrator's parameters, which no unit here keeps: refused, unsent.
	const uint8_t e1 = u1->ifl_encaps, e2 = u2->ifl_encaps;
	u2->ifl_encaps = 63;
	KT_EXPECT_EQ(if_msg_ifl_channel_add(u1, 0x157, &i2, p, 1), ENOENT);
	KT_EXPECT_EQ(if_msg_ifl_channel_delete(i1, 0x157, i2, p, 0, 0, 1), ENOENT);
	KT_EXPECT_EQ(if_msg_ifl_channel_delete(i1, 0x157, 0xfffff0, p, 0, 0, 1), ENOENT);
	u2->ifl_encaps = e2;
	u1->ifl_encaps = 7;
	KT_EXPECT_EQ(if_msg_ifl_channel_add(u1, 0x157, &i2, p, 1), ENOENT);
	u1->ifl_encaps = e1;
	KT_EXPECT_EQ(if_msg_es_ifl_channel_add(u1, 0x1234, u2, p), 0);
	KT_EXPECT_EQ(if_msg_es_ifl_channel_add(u2, 0x1235, nullptr, p), 0);
	KT_EXPECT_EQ(if_msg_es_ifl_channel_delete(i1, 0x1234, p, 0), 0);
	KT_EXPECT_EQ(peer_flush(p), 0);
	mtx_unlock(&Giant);
	struct {
		uint16_t sub;
		uint32_t ifl, encap;
		uint16_t channel, mark;
	} want[] = {
		{ IF_MSG_ES_IFL_CHANNEL_ADD, i1, i2, 0x1234, 1 },
		{ IF_MSG_ES_IFL_CHANNEL_ADD, i2, 0, 0x1235, 0 },
		{ IF_MSG_ES_IFL_CHANNEL_DELETE, i1, 0, 0x1234, 0 },
	};
	int at = from;
	for (const auto &w : want) {
		int k = ifm_wait(a, w.sub, w.ifl, at);
		KT_ASSERT_TRUE(k >= 0);
		const msg &m = a.got[k];
		KT_EXPECT_EQ(m.length, 12u);
		KT_EXPECT_EQ(m.w(1), w.encap);
		KT_EXPECT_EQ(be16dec(m.body + 8), w.channel);
		KT_EXPECT_EQ(be16dec(m.body + 10), w.mark);
		at = k + 1;
	}
	a.poll();
	for (int k = from; k < a.ngot; k++)
		KT_EXPECT_TRUE((a.got[k].subtype != IF_MSG_IFL_CHANNEL_ADD && a.got[k].subtype != IF_MSG_IFL_CHANNEL_DELETE) ||
		    (a.got[k].w(0) != 0x156 && a.got[k].w(0) != 0x157));
	ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_DELETE, "ge-0/0/9"));
}
