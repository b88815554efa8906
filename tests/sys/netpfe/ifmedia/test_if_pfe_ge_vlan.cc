// VLAN channels of Ethernet units at kernel-world engines: which cards and
// units send them, the queued VLAN records a unit's change sends (a
// skipped one not), the add that stands for the records queued before it,
// and the refusals that send nothing.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe_ioctl.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_vlan.h"
#include "sys/netpfe/pic/pic_pfe.h"
#include "sys/netrtsock/if/rtsock_if_ifstate.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"
#include "tests/sys/netpfe/ge_fixture.h"
#include "tests/sys/netpfe/ifm_wait.h"

namespace ge_vlan_test {

using namespace getest;

constexpr uint16_t PORTTYPE = 83;

// A card of type `type` in PIC `pic` of the engines' FPC 0; its Ethernet
// attribute has the switch word `esw` and the port capabilities `caps`.
int card(uint16_t type, uint8_t pic, uint32_t esw, uint32_t caps = 0, uint32_t media_caps = 0)
{
	struct attrib_pic_ether_generic pa = {};
	pa.filter_slots = 4;
	pa.max_mtu = 9216;
	pa.port_caps = caps;
	pa.switch_caps = esw;
	pa.media_caps = media_caps;
	const struct attrib_port_ether_generic pt = { 0, 1000000000ull, 0, 0, {} };
	int e = attrib_pic_store(type, ATTRIB_PIC_ETHER_GENERIC, sizeof(pa), &pa);
	if (e == 0)
		e = attrib_port_store(type, PORTTYPE, ATTRIB_PORT_ETHER_GENERIC, sizeof(pt), &pt);
	struct pic_req req = {};
	req.fpc_slot = 0;
	req.pic_slot = pic;
	req.type = type;
	return e != 0 ? e : pic_pfe_add(&req, nullptr);
}

void card_gone(uint8_t pic)
{
	struct pic *pc = pic_find(0, pic);
	if (pc != nullptr)
		(void)pc->pic_config(3, pc, nullptr);
}

// Unit `unit` of the port, tagged with vid unless vid is 0.
struct ifl_t *unit_add(struct ifd_t *d, uint32_t unit, uint16_t vid)
{
	struct ifd_req dr = {};
	dr.index = d->ifd_index;
	struct ifl_req lr = {};
	lr.unit = unit;
	const struct ether_vtag v = one_tag(vid);
	lr.vtag = vid != 0 ? reinterpret_cast<const uint8_t *>(&v) : nullptr;
	struct ifl_t *u = nullptr;
	return ifl_request(IFR_ADD, &dr, &lr, &u) == 0 ? u : nullptr;
}

int unit_delete(struct ifd_t *d, uint32_t unit)
{
	struct ifd_req dr = {};
	dr.index = d->ifd_index;
	struct ifl_req lr = {};
	lr.unit = unit;
	return ifl_request(IFR_DELETE, &dr, &lr, nullptr);
}

void ifs_ready()
{
	if (rts_ifstate_type_methods(IFS_TYPE_IFD) == nullptr)
		rts_if_ifstate_init(nullptr);
	rts_if_msg_init(nullptr);
}

bool chan_used(struct ifd_t *d, uint32_t chan)
{
	struct if_pfe_ifc *c = if_pfe_ifc_of(d);
	return c != nullptr && chan < c->size && (c->bitmap[chan / 8] & (1u << (chan % 8))) != 0;
}

// The channel of the unit's VLAN in the port's tree, or -1.
int64_t vlan_chan(struct ifd_t *d, uint32_t vid)
{
	struct ether_vlan_node *vn = ether_vid_lookup(d, vid);
	return vn != nullptr ? (int64_t)vn->vn_chan : -1;
}

// Runs the engine until pred holds; false when it never does.
template <typename F>
bool until(pfet::fe &f, F pred)
{
	for (int t = 0; t < 400; t++) {
		if (pred())
			return true;
		f.poll();
		pfet::run(1);
	}
	return pred();
}

// A VLAN record queued on the unit, as the channel code queues one.
int queue_rec(struct ifl_t *u, uint8_t cmd, uint8_t flags, uint32_t channel)
{
	auto *r = static_cast<struct vlan_ioctl_rec *>(malloc(sizeof(struct vlan_ioctl_rec), M_IFSTATE, M_NOWAIT | M_ZERO));
	if (r == nullptr)
		return ENOMEM;
	r->node.kind = VLAN_IOCTL_SUBS_KIND;
	r->node.live = 1;
	r->node.release_when_live = 1;
	r->flags = flags;
	r->slot_key = (uint8_t)get_peer_index_by_pic_type(u->ifl_dev);
	r->class_mask = get_peer_class_mask(u->ifl_dev, nullptr);
	r->cmd = cmd;
	r->ifd_index = u->ifl_dev->ifd_index;
	for (uint16_t i = 0; i < VLAN_IOCTL_TAGS; i++)
		r->tags[i] = (uint16_t)(0x100 + i);
	r->channel = channel;
	r->ifl_index = u->ifl_index;
	auto *ifs = static_cast<struct rts_ifstate *>(u->ifl_ifstate);
	int e = rts_ifstate_substruct_request(ifs, &r->node, 1);
	if (e != 0) {
		free(r, M_IFSTATE);
		return e;
	}
	if_pfe_subs_only_peers_wait(ifs, &r->node);
	return 0;
}

// The engine's unit add of unit index `unit` (word 2 of its body),
// waited for; its position or -1.
int unit_add_at(pfet::fe &f, uint32_t unit)
{
	for (int t = 0; t < 200; t++) {
		f.poll();
		for (int k = 0; k < f.ngot; k++)
			if (f.got[k].type == IPC_MSG_TYPE_IFM && f.got[k].subtype == IF_MSG_IFL_ADD && f.got[k].w(2) == unit)
				return k;
		pfet::run(1);
	}
	return -1;
}

// The listener, the interface records and engine 0 online, as a
// privileged caller.
struct bed {
	pfet::fe a;
	su_ctx su;
	bool up = false;
	bed()
	{
		if (pfet::listen()) {
			ifs_ready();
			up = pfet::bring_up(a, 0);
		}
	}
};

} // namespace ge_vlan_test

using namespace ge_vlan_test;

// Only a card whose word at byte 44 has 0x100 sends VLAN channels, and
// only of tagged units: a card without the word, or with the word but not
// the bit, sends none; an untagged unit none either. The command
// comes before the unit's add, with the tag in network order.
KTEST(EtherVlanIoctl, OnlyCardsThatAskGetTheChannelOfTaggedUnits)
{
	bed tb;
	KT_ASSERT_TRUE(tb.up);
	pfet::fe &a = tb.a;
	const struct {
		uint16_t type;
		uint8_t pic;
		uint32_t esw;
		uint16_t vid;
		int want;
	} rows[] = {
		{ 0x7f1, 1, GE_ESWCAP_VLAN_IOCTL, 7, 1 },
		{ 0x7f2, 2, GE_ESWCAP_VLAN_IOCTL, 0, 0 },
		{ 0x7f3, 3, 0, 7, 0 },
		{ 0x7f4, 1, 0x1000, 7, 0 },
	};
	for (const auto &row : rows) {
		KT_ASSERT_EQ(card(row.type, row.pic, row.esw), 0);
		char name[16];
		snprintf(name, sizeof(name), "ge-0/%u/0", (unsigned)row.pic);
		{
			port_fixture p(name, 0, { 0, PORTTYPE, row.pic });
			KT_ASSERT_EQ(p.error, 0);
			const uint32_t unit = row.vid != 0 ? 3 : 0;   // an untagged unit is unit 0
			struct ifl_t *u = unit_add(p.d, unit, row.vid);
			KT_ASSERT_TRUE(u != nullptr);
			int add = unit_add_at(a, u->ifl_index);
			KT_ASSERT_TRUE(add >= 0);
			KT_EXPECT_EQ(pfet::ifm_count(a, IF_MSG_IFD_IOCTL, p.d->ifd_index), row.want);
			if (row.want == 1) {
				int k = pfet::ifm_wait(a, IF_MSG_IFD_IOCTL, p.d->ifd_index);
				KT_ASSERT_TRUE(k >= 0);
				KT_EXPECT_LT(k, add);
				KT_EXPECT_EQ(a.got[k].length, IF_MSG_IFD_IOCTL_LEN);
				KT_EXPECT_EQ(a.got[k].body[4], 1);
				KT_EXPECT_EQ(a.got[k].body[5], 4);
				KT_EXPECT_EQ(be16dec(a.got[k].body + 8), row.vid);
				KT_EXPECT_EQ(be32dec(a.got[k].body + 16), 0u);
			}
			KT_EXPECT_EQ(unit_delete(p.d, unit), 0);
			KT_EXPECT_EQ(p.remove(), 0);
		}
		card_gone(row.pic);
	}
}

// Records queued on a unit reach the engine with the unit's next change,
// a skipped one not, a queued-unit command with its unit and six tags in
// network order. An engine new to the unit gets the fresh command alone:
// the records queued before stand for nothing there.
KTEST(EtherVlanIoctl, QueuedRecordsFollowAndAnAddStandsForThem)
{
	bed tb;
	KT_ASSERT_TRUE(tb.up);
	pfet::fe &a = tb.a;
	KT_ASSERT_EQ(card(0x7f5, 2, GE_ESWCAP_VLAN_IOCTL), 0);
	{
		port_fixture p("ge-0/2/0", 0, { 0, PORTTYPE, 2 });
		KT_ASSERT_EQ(p.error, 0);
		const uint32_t dev = p.d->ifd_index;
		struct ifl_t *u = unit_add(p.d, 9, 9);
		KT_ASSERT_TRUE(u != nullptr);
		KT_ASSERT_TRUE(unit_add_at(a, u->ifl_index) >= 0);
		KT_ASSERT_EQ(pfet::ifm_count(a, IF_MSG_IFD_IOCTL, dev), 1);
		const int first = a.ngot;
		KT_ASSERT_EQ(queue_rec(u, 3, VLAN_IOCTL_F_SKIP, 0x55), 0);
		KT_ASSERT_EQ(queue_rec(u, 3, 0, 0x1234), 0);
		ifl_change(u, 0x10);
		int k = pfet::ifm_wait(a, IF_MSG_IFD_IOCTL, dev, first);
		KT_ASSERT_TRUE(k >= 0);
		const uint8_t *b = a.got[k].body;
		KT_EXPECT_EQ(b[4], 3);
		for (uint32_t i = 0; i < 3; i++) {
			KT_EXPECT_EQ(be16dec(b + 8 + 2 * i), 0x100 + i);
			KT_EXPECT_EQ(be16dec(b + 28 + 2 * i), 0x103 + i);
		}
		KT_EXPECT_EQ(be32dec(b + 16), 0x1234u);
		KT_EXPECT_EQ(be32dec(b + 20), 0u);
		KT_EXPECT_EQ(be32dec(b + 24), u->ifl_index);
		pfet::run(20);
		a.poll();
		KT_EXPECT_EQ(pfet::ifm_count(a, IF_MSG_IFD_IOCTL, dev), 2);

		// One more record no engine has read; an engine that comes now
		// hears the fresh command only, the first engine the record.
		KT_ASSERT_EQ(queue_rec(u, 3, 0, 0x4321), 0);
		pfet::fe b2;
		KT_ASSERT_TRUE(pfet::bring_up(b2, 1));
		KT_ASSERT_TRUE(unit_add_at(b2, u->ifl_index) >= 0);
		ifl_change(u, 0x10);
		pfet::run(20);
		a.poll();
		b2.poll();
		KT_EXPECT_EQ(pfet::ifm_count(b2, IF_MSG_IFD_IOCTL, dev), 1);
		int kb = pfet::ifm_wait(b2, IF_MSG_IFD_IOCTL, dev);
		KT_ASSERT_TRUE(kb >= 0);
		KT_EXPECT_EQ(b2.got[kb].body[4], 1);
		KT_EXPECT_EQ(pfet::ifm_count(a, IF_MSG_IFD_IOCTL, dev), 3);
		KT_EXPECT_EQ(unit_delete(p.d, 9), 0);
		KT_EXPECT_EQ(p.remove(), 0);
	}
	card_gone(2);
}

// The refusals: a tagged unit whose tags the port's tree does not hold,
// or that has no tags record, is EINVAL with the channel line and nothing
// sent; a port the engine was not given, an operation outside 1 to 3 and
// an add without a unit send nothing and are no error.
KTEST(EtherVlanIoctl, RefusedUpdatesSendNothing)
{
	bed tb;
	KT_ASSERT_TRUE(tb.up);
	pfet::fe &a = tb.a;
	KT_ASSERT_EQ(card(0x7f6, 3, GE_ESWCAP_VLAN_IOCTL), 0);
	{
		port_fixture p("ge-0/3/0", 0, { 0, PORTTYPE, 3 });
		KT_ASSERT_EQ(p.error, 0);
		const uint32_t dev = p.d->ifd_index;
		struct ifl_t *u = unit_add(p.d, 4, 4);
		KT_ASSERT_TRUE(u != nullptr);
		KT_ASSERT_TRUE(unit_add_at(a, u->ifl_index) >= 0);
		struct pfe_peer_t *peer = pfet::peer_of(pfet::FPC, 0);
		KT_ASSERT_TRUE(peer != nullptr);
		const int before = pfet::ifm_count(a, IF_MSG_IFD_IOCTL, dev);
		uint8_t *own = u->ifl_vtag;
		const struct ether_vtag other = one_tag(44);
		auto *dev_ifs = static_cast<struct rts_ifd_ifstate *>(p.d->ifd_ifstate);
		const struct {
			const char *what;
			int op;
			bool unit;
			const uint8_t *vtag;
			bool suppress;
			int want;
			const char *line;
		} rows[] = {
			{ "tags not in the tree", 1, true, reinterpret_cast<const uint8_t *>(&other), false, EINVAL,
			    "if_msg_send_vlan_ioctl: ge-0/3/0: The channel returned from ether_vid_find was -1 (not found)" },
			{ "no tags record", 1, true, nullptr, false, EINVAL, nullptr },
			{ "operation 4", 4, true, own, false, 0, nullptr },
			{ "no unit", 1, false, own, false, 0, nullptr },
			{ "port suppressed for the engine", 1, true, own, true, 0, nullptr },
		};
		for (const auto &row : rows) {
			u->ifl_vtag = const_cast<uint8_t *>(row.vtag);
			void *saved = dev_ifs->add_suppressed;
			if (row.suppress) {
				dev_ifs->add_suppressed = nullptr;
				if_pfe_suppress(&dev_ifs->add_suppressed, peer);
			}
			int e = -1;
			const char *buf = logged([&] { e = if_pfe_ge_vlan_ifd_update(row.op, p.d, row.unit ? u : nullptr, peer, nullptr); });
			if (row.suppress) {
				free(dev_ifs->add_suppressed, M_IFSTATE);
				dev_ifs->add_suppressed = saved;
			}
			u->ifl_vtag = own;
			KT_EXPECT_EQ(e, row.want);
			if (row.line != nullptr)
				KT_EXPECT_NE(strstr(buf, row.line), nullptr);
			pfet::run(5);
			a.poll();
			KT_EXPECT_EQ(pfet::ifm_count(a, IF_MSG_IFD_IOCTL, dev), before);
		}
		KT_EXPECT_EQ(unit_delete(p.d, 4), 0);
		KT_EXPECT_EQ(p.remove(), 0);
	}
	card_gone(3);
}

// A channelised port (capability 0x100, channel 0 its own with 0x200):
// each tagged unit's VLAN takes the next free channel, which the engine
// hears before the unit; a unit deleted gives its count back at once and
// its channel once the engine has read the delete's record, and the next VLAN
// takes it again. A delete completing after the port was made again
// frees nothing of the new port's map.
KTEST(EtherVlanIoctl, ChannelisedPortsMapEachVlanToAChannelTheEnginesHear)
{
	bed tb;
	KT_ASSERT_TRUE(tb.up);
	pfet::fe &a = tb.a;
	KT_ASSERT_EQ(card(0x7f8, 2, GE_ESWCAP_VLAN_IOCTL, GE_PORTCAP_CHANNELISED | 0x200), 0);
	{
		port_fixture p("ge-0/2/0", 0, { 0, PORTTYPE, 2 });
		KT_ASSERT_EQ(p.error, 0);
		struct if_pfe_ifc *c = if_pfe_ifc_of(p.d);
		KT_ASSERT_TRUE(c != nullptr);
		KT_EXPECT_TRUE(c->hook == if_msg_ge_ioctl);
		KT_EXPECT_EQ(c->ifc_chcount, 1);
		KT_EXPECT_TRUE(chan_used(p.d, 0));
		const uint32_t dev = p.d->ifd_index;
		struct ifl_t *u5 = unit_add(p.d, 5, 5), *u6 = unit_add(p.d, 6, 6);
		KT_ASSERT_TRUE(u5 != nullptr && u6 != nullptr);
		KT_EXPECT_EQ(vlan_chan(p.d, 5), 1);
		KT_EXPECT_EQ(vlan_chan(p.d, 6), 2);
		KT_EXPECT_EQ(c->ifc_chcount, 3);
		const int add6 = unit_add_at(a, u6->ifl_index);
		KT_ASSERT_TRUE(add6 >= 0);
		int k = -1;
		for (int i = 0; i < add6; i++)
			if (a.got[i].type == IPC_MSG_TYPE_IFM && a.got[i].subtype == IF_MSG_IFD_IOCTL &&
			    be16dec(a.got[i].body + 8) == 6)
				k = i;
		KT_ASSERT_TRUE(k >= 0);
		KT_EXPECT_EQ(be32dec(a.got[k].body + 16), 2u);
		// The adds' records are done with once the engine has the units.
		KT_EXPECT_TRUE(until(a, [&] {
			struct ether_vlan_node *vn = ether_vid_lookup(p.d, 6);
			return vn != nullptr && vn->vn_chanrec == nullptr;
		}));

		KT_EXPECT_EQ(unit_delete(p.d, 5), 0);
		KT_EXPECT_EQ(c->ifc_chcount, 2);
		KT_EXPECT_TRUE(until(a, [&] { return !chan_used(p.d, 1); }));
		// The delete's record reached the engine: command 2, the tag, the
		// channel it gives back.
		int del = -1;
		for (int i = 0; i < a.ngot; i++)
			if (a.got[i].type == IPC_MSG_TYPE_IFM && a.got[i].subtype == IF_MSG_IFD_IOCTL &&
			    a.got[i].body[4] == 2 && be16dec(a.got[i].body + 8) == 5)
				del = i;
		KT_ASSERT_TRUE(del >= 0);
		KT_EXPECT_EQ(be32dec(a.got[del].body + 16), 1u);
		struct ifl_t *u7 = unit_add(p.d, 7, 7);
		KT_ASSERT_TRUE(u7 != nullptr);
		KT_EXPECT_EQ(vlan_chan(p.d, 7), 1);


		// A delete of an earlier incarnation of the port.
		struct vlan_ioctl_rec old = {};
		old.ifd_index = (uint16_t)dev;
		old.ifd_gen = p.d->ifd_gen + 1;
		old.vid = 7;
		old.channel = 1;
		if_msg_vlan_ioctl_op_done(&old.node, 3, 0);
		KT_EXPECT_TRUE(chan_used(p.d, 1));
		KT_EXPECT_EQ(unit_delete(p.d, 6), 0);
		KT_EXPECT_EQ(unit_delete(p.d, 7), 0);
		KT_EXPECT_EQ(p.remove(), 0);
	}
	card_gone(2);
}

// A card whose media capabilities have 0x10 gives its ports an alarm
// context: the request turns the port's alarm (attribute 106) on and off
// as an "Ether set boolean" to the engines; other requests there are
// EINVAL and a VLAN takes no channel.
KTEST(EtherVlanIoctl, AnAlarmContextTurnsThePortsAlarmOnAndOff)
{
	bed tb;
	KT_ASSERT_TRUE(tb.up);
	pfet::fe &a = tb.a;
	KT_ASSERT_EQ(card(0x7f9, 3, 0, 0, GE_MEDIACAP_CHAN_OPT), 0);
	{
		port_fixture p("ge-0/3/0", 0, { 0, PORTTYPE, 3 });
		KT_ASSERT_EQ(p.error, 0);
		struct if_pfe_ifc *c = if_pfe_ifc_of(p.d);
		KT_ASSERT_TRUE(c != nullptr);
		KT_EXPECT_EQ(c->flags, IFC_F_MEDIA_2000);
		struct ifl_t *u = unit_add(p.d, 4, 4);
		KT_ASSERT_TRUE(u != nullptr);
		KT_EXPECT_EQ(vlan_chan(p.d, 4), 0);
		KT_ASSERT_TRUE(unit_add_at(a, u->ifl_index) >= 0);
		const uint32_t dev = p.d->ifd_index;
		const uint8_t values[] = { 1, 0 };
		for (uint8_t on : values) {
			const int from = a.ngot;
			KT_EXPECT_EQ(if_msg_ge_ioctl(u, 32, IFC_F_MEDIA_2000, &on), 0);
			int k = -1;
			KT_EXPECT_TRUE(until(a, [&] {
				for (int i = from; i < a.ngot; i++)
					if (a.got[i].type == IPC_MSG_TYPE_IFM && a.got[i].subtype == IF_MSG_GE_SET_BOOLEAN &&
					    a.got[i].w(0) == dev && a.got[i].w(1) == 106)
						k = i;
				return k >= 0;
			}));
			if (k >= 0)
				KT_EXPECT_EQ(a.got[k].body[8], on);
		}
		uint8_t on = 1;
		KT_EXPECT_EQ(if_msg_ge_ioctl(u, 1, IFC_F_MEDIA_2000, &on), EINVAL);
		KT_EXPECT_EQ(unit_delete(p.d, 4), 0);
		KT_EXPECT_EQ(p.remove(), 0);
	}
	card_gone(3);
}
