// VLAN channels of Ethernet units at kernel-world engines: which cards and
// units send them, the queued VLAN records a unit's change sends (a
// skipped one not), the add that stands for the records queued before it,
// and the refusals that send nothing.
#include "lib/libifstate/rtsock_ifstate.h"
#include "schema/info.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe_ioctl.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_vlan.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_ifl.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_mac_wire.h"
#include "sys/net/if/if_stack.h"
#include "platform/ztseries/sys/qzv_re.h"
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
#include "tests/sys/net/kt_info_reply.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace ge_vlan_test {

using namespace getest;

constexpr uint16_t PORTTYPE = 83;

// A card of type `type` in PIC `pic` of the engines' FPC 0; its Ethernet
// attribute has the switch word `esw` and the port capabilities `caps`.
int card(uint16_t type, uint8_t pic, uint32_t esw, uint32_t caps = 0, uint32_t media_caps = 0, uint32_t map_caps = 0)
{
	struct attrib_pic_ether_generic pa = {};
	pa.map_caps = map_caps;
	pa.filter_slots = 4;
	pa.max_mtu = 9216;
	pa.sa_filter_limit = 4;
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

// An accepted-source list of one address, 02:00:00:00:00:LAST, without
// policers.
constexpr size_t SOURCE_LIST_LEN = 4 + sizeof(struct emac_list_entry);
void source_list(uint8_t (&list)[SOURCE_LIST_LEN], uint8_t last)
{
	memset(list, 0, sizeof(list));
	le32enc(list, 1);
	struct emac_list_entry e = {};
	const uint8_t mac[6] = { 0x02, 0, 0, 0, 0, last };
	memcpy(e.mac, mac, 6);
	memcpy(list + 4, &e, sizeof(e));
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

namespace ge_vlan_test {

// A device rewrite hook of the test's own: what it was handed, and the
// answer it gives.
struct {
	int calls;
	struct ifl_t *unit;
	int arg;
	const uint8_t *rewrite, *rewrite2;
	int answer;
} kt_rw;

int kt_setrewrite(struct ifl_t *unit, int arg, const uint8_t *rewrite, const uint8_t *rewrite2)
{
	kt_rw.calls++;
	kt_rw.unit = unit;
	kt_rw.arg = arg;
	kt_rw.rewrite = rewrite;
	kt_rw.rewrite2 = rewrite2;
	return kt_rw.answer;
}

// The IFD ioctl of the port from position `from` whose command is cmd and
// first tag field tag, waited for; its position or -1.
int ioctl_at(pfet::fe &f, uint32_t dev, uint8_t cmd, uint16_t tag, int from = 0)
{
	int k = -1;
	(void)until(f, [&] {
		for (int i = from; i < f.ngot; i++)
			if (f.got[i].type == IPC_MSG_TYPE_IFM && f.got[i].subtype == IF_MSG_IFD_IOCTL && f.got[i].w(0) == dev &&
			    f.got[i].body[4] == cmd && be16dec(f.got[i].body + 8) == tag) {
				k = i;
				return true;
			}
		return false;
	});
	return k;
}

// A unit made to stand on `under` as a stacked unit does, and back.
void stack_on(struct ifl_t *u, struct ifl_t *under)
{
	u->ifl_stack_off = 0;
	(void)ifl_stack_init(u, sizeof(struct ifl_t), 128);
	u->ifl_under = under->ifl_index;
}
void unstack(struct ifl_t *u)
{
	u->ifl_stack_off = 0;
	u->ifl_under = 0;
}

} // namespace ge_vlan_test

// The rewrite step of a unit's Ethernet record, case by case: the device's
// hook is handed the owner, 0 and the record's two areas; a port type that
// keeps no rewrite of its units and a device without the hook are left
// alone; the hook's error is logged and returned; the free of op 2 takes
// the record, and a second free finds none and says so.
KTEST(EtherVlanIoctl, TheRewriteStepProgramsAndFreesTheOwnersRecord)
{
	bed tb;
	KT_ASSERT_TRUE(tb.up);
	KT_ASSERT_EQ(card(0x7fa, 1, GE_ESWCAP_VLAN_IOCTL), 0);
	{
		port_fixture p("ge-0/1/0", 0, { 0, PORTTYPE, 1 });
		KT_ASSERT_EQ(p.error, 0);
		struct ifl_t *u = unit_add(p.d, 5, 5), *o = unit_add(p.d, 6, 6);
		KT_ASSERT_TRUE(u != nullptr && o != nullptr);
		const struct {
			const char *what;
			uint16_t porttype;
			bool hook;
			int answer;
			int op;
			int want;
			int calls;
			bool config_after;
			const char *line;
		} rows[] = {
			{ "programmed", PORTTYPE, true, 0, 1, 0, 1, true, nullptr },
			{ "again, the same record", PORTTYPE, true, 0, 1, 0, 1, true, nullptr },
			{ "a bundle's port type", 29, true, 0, 1, 0, 0, true, nullptr },
			{ "a port type that keeps no rewrite", 204, true, 0, 2, 0, 0, true, nullptr },
			{ "no hook", PORTTYPE, false, 0, 2, 0, 0, true, nullptr },
			{ "the hook refuses", PORTTYPE, true, EIO, 1, EIO, 1, true,
			    "ifl(ge-0/1/0.6): ifd ge-0/1/0 ifd_setrewrite() call failed with error 5 " },
			{ "a port type given rewrites", 119, true, 0, 1, 0, 1, true, nullptr },
			{ "freed", PORTTYPE, true, 0, 2, 0, 0, false, nullptr },
			{ "none to free", PORTTYPE, true, 0, 2, 0, 0, false, "ifl(ge-0/1/0.6): ifl_config not found (2)." },
		};
		struct ge_ifl_config *first = nullptr;
		for (const auto &row : rows) {
			kt_rw = {};
			kt_rw.answer = row.answer;
			p.d->ifd_setrewrite = row.hook ? kt_setrewrite : nullptr;
			const uint16_t pt = p.d->ifd_media.ifm_porttype;
			p.d->ifd_media.ifm_porttype = row.porttype;
			int e = -1;
			const char *buf = logged([&] { e = if_msg_vlan_update_ge_ifl_config(p.d, u, o, row.op, nullptr); });
			p.d->ifd_media.ifm_porttype = pt;
			KT_EXPECT_EQ(e, row.want);
			KT_EXPECT_EQ(kt_rw.calls, row.calls);
			int err = 0;
			struct ge_ifl_config *cfg = if_pfe_get_ge_ifl_config(o, 0, &err);
			KT_EXPECT_EQ(cfg != nullptr, row.config_after);
			if (row.calls != 0) {
				KT_EXPECT_TRUE(kt_rw.unit == o);
				KT_EXPECT_EQ(kt_rw.arg, 0);
				KT_EXPECT_TRUE(cfg != nullptr && kt_rw.rewrite == cfg->rewrite && kt_rw.rewrite2 == cfg->rewrite2);
				if (first == nullptr)
					first = cfg;
				KT_EXPECT_TRUE(cfg == first);
			}
			if (row.line != nullptr)
				KT_EXPECT_NE(strstr(buf, row.line), nullptr);
			// The unit below is never the one programmed.
			KT_EXPECT_TRUE(if_pfe_get_ge_ifl_config(u, 0, &err) == nullptr);
		}
		p.d->ifd_setrewrite = nullptr;
		KT_EXPECT_EQ(unit_delete(p.d, 6), 0);
		KT_EXPECT_EQ(unit_delete(p.d, 5), 0);
		KT_EXPECT_EQ(p.remove(), 0);
	}
	card_gone(1);
}

// A VLAN a stacked unit owns on the port's unit below it: the channel is
// taken on the port, the owner's rewrite programmed, and the channel
// record queued on the owner reaches the engine with the owner's next
// update; its delete frees the owner's record and gives the channel back
// once the engine read it. A rewrite the device refuses takes nothing.
// The stacked unit's queries answer from its own record and VLAN.
KTEST(EtherVlanIoctl, AStackedUnitsVlanIsItsOwnersWithItsRewrite)
{
	bed tb;
	KT_ASSERT_TRUE(tb.up);
	pfet::fe &a = tb.a;
	KT_ASSERT_EQ(card(0x7fb, 2, GE_ESWCAP_VLAN_IOCTL, GE_PORTCAP_CHANNELISED | 0x200), 0);
	{
		port_fixture p("ge-0/2/0", 0, { 0, PORTTYPE, 2 });
		KT_ASSERT_EQ(p.error, 0);
		const uint32_t dev = p.d->ifd_index;
		struct ifl_t *u = unit_add(p.d, 5, 5), *o = unit_add(p.d, 6, 6);
		KT_ASSERT_TRUE(u != nullptr && o != nullptr);
		KT_ASSERT_TRUE(unit_add_at(a, o->ifl_index) >= 0);
		KT_EXPECT_EQ(vlan_chan(p.d, 6), 2);
		stack_on(o, u);
		kt_rw = {};
		p.d->ifd_setrewrite = kt_setrewrite;
		const struct ether_vtag t30 = one_tag(30), t31 = one_tag(31);
		struct ether_vlan_node vn = {}, refused = {};
		vn.vn_vid = 30;
		vn.vn_vtag = const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(&t30));
		vn.vn_ifl = o;
		refused = vn;
		refused.vn_vid = 31;
		refused.vn_vtag = const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(&t31));

		const int from = a.ngot;
		uint32_t chan = 0;
		struct ether_vlan_chan_req cr = { 30, &chan, &vn, 0 };
		KT_ASSERT_EQ(if_msg_ge_ioctl(u, IF_MSG_IOCTL_ADD, 0, &cr), 0);
		KT_EXPECT_EQ(chan, 3u);
		KT_EXPECT_TRUE(chan_used(p.d, 3));
		KT_EXPECT_EQ(kt_rw.calls, 1);
		KT_EXPECT_TRUE(kt_rw.unit == o);
		int err = 0;
		struct ge_ifl_config *cfg = if_pfe_get_ge_ifl_config(o, 0, &err);
		KT_EXPECT_TRUE(cfg != nullptr);
		KT_EXPECT_TRUE(vn.vn_chanrec != nullptr);
		int k = ioctl_at(a, dev, 1, 30, from);
		KT_ASSERT_TRUE(k >= 0);
		KT_EXPECT_EQ(be32dec(a.got[k].body + 16), 3u);
		KT_EXPECT_TRUE(until(a, [&] { return vn.vn_chanrec == nullptr; }));

		// The queries of the stacked unit.
		struct ge_ifl_query q = {};
		q.sub = GE_IFL_QUERY_STACKED;
		KT_EXPECT_EQ(if_pfe_ge_iflconfig(o, IFR_GET, &q), 0);
		KT_EXPECT_EQ(q.stacked, 1);
		q = {};
		q.sub = GE_IFL_QUERY_STACKED;
		KT_EXPECT_EQ(if_pfe_ge_iflconfig(u, IFR_GET, &q), 0);
		KT_EXPECT_EQ(q.stacked, 0);
		q = {};
		q.sub = GE_IFL_QUERY_CONFIG;
		KT_EXPECT_EQ(if_pfe_ge_iflconfig(o, IFR_GET, &q), 0);
		KT_EXPECT_TRUE(q.config == cfg);
		q = {};
		q.sub = GE_IFL_QUERY_CHANNEL;
		KT_EXPECT_EQ(if_pfe_ge_iflconfig(o, IFR_GET, &q), 0);
		KT_EXPECT_EQ(q.channel, 2u);
		q = {};
		q.sub = GE_IFL_QUERY_CHANNEL;
		KT_EXPECT_EQ(if_pfe_ge_iflconfig(u, IFR_GET, &q), EINVAL);
		q = {};
		q.sub = 1;
		KT_EXPECT_EQ(if_pfe_ge_iflconfig(o, IFR_GET, &q), EOPNOTSUPP);
		KT_EXPECT_EQ(if_pfe_ge_iflconfig(o, IFR_GET, nullptr), EINVAL);

		// A rewrite the device refuses: no channel, no record.
		kt_rw.answer = EIO;
		uint32_t chan2 = 0;
		struct ether_vlan_chan_req cr2 = { 31, &chan2, &refused, 0 };
		const char *buf = logged([&] { KT_EXPECT_EQ(if_msg_ge_ioctl(u, IF_MSG_IOCTL_ADD, 0, &cr2), EIO); });
		KT_EXPECT_NE(strstr(buf, "ifd_setrewrite() call failed with error 5"), nullptr);
		KT_EXPECT_FALSE(chan_used(p.d, 4));
		KT_EXPECT_TRUE(refused.vn_chanrec == nullptr);
		KT_EXPECT_EQ(if_pfe_ifc_of(p.d)->ifc_chcount, 4);

		// The delete: the owner's record goes, the channel once read.
		kt_rw.answer = 0;
		const int before = a.ngot;
		KT_ASSERT_EQ(if_msg_ge_ioctl(u, IF_MSG_IOCTL_DELETE, 0, &cr), 0);
		KT_EXPECT_TRUE(if_pfe_get_ge_ifl_config(o, 0, &err) == nullptr);
		k = ioctl_at(a, dev, 2, 30, before);
		KT_ASSERT_TRUE(k >= 0);
		KT_EXPECT_EQ(be32dec(a.got[k].body + 16), 3u);
		KT_EXPECT_TRUE(until(a, [&] { return !chan_used(p.d, 3); }));

		p.d->ifd_setrewrite = nullptr;
		unstack(o);
		KT_EXPECT_EQ(unit_delete(p.d, 6), 0);
		KT_EXPECT_EQ(unit_delete(p.d, 5), 0);
		KT_EXPECT_EQ(p.remove(), 0);
	}
	card_gone(2);
}

// A stacked unit without a VLAN of its own (the key 4095): the port types
// given rewrites get the owner's rewrite and no channel; a port whose
// queues are not scheduled apart takes no channel, nor one whose unit has
// channel 0 on a system whose fifth state word is set; a scheduled port
// takes a channel the engine hears as command 0x20 with zero tag fields,
// and 0x21 gives it back. An engine new to the stacked unit hears its
// channel on the unit below, when it has one.
KTEST(EtherVlanIoctl, AUnitWithoutAVlanTakesAChannelOnlyWhereItsQueuesAre)
{
	bed tb;
	KT_ASSERT_TRUE(tb.up);
	pfet::fe &a = tb.a;
	KT_ASSERT_EQ(card(0x7fc, 3, GE_ESWCAP_VLAN_IOCTL, GE_PORTCAP_CHANNELISED | 0x200), 0);
	{
		port_fixture p("ge-0/3/0", 0, { 0, PORTTYPE, 3 });
		KT_ASSERT_EQ(p.error, 0);
		const uint32_t dev = p.d->ifd_index;
		struct ifl_t *u = unit_add(p.d, 5, 5), *o = unit_add(p.d, 6, 6);
		KT_ASSERT_TRUE(u != nullptr && o != nullptr);
		KT_ASSERT_TRUE(unit_add_at(a, o->ifl_index) >= 0);
		stack_on(o, u);
		const struct {
			const char *what;
			uint16_t porttype;
			uint16_t linkflags;
			uint32_t word5;
			bool hook;
			int rewrites;
			bool channel;
		} rows[] = {
			{ "a port type given rewrites", 119, 0, 0, true, 1, false },
			{ "queues not apart", PORTTYPE, 0, 0, true, 0, false },
			{ "channel 0 and the fifth word", PORTTYPE, 0x10, 1, true, 0, false },
			{ "a per-unit scheduler", PORTTYPE, 0x10, 0, false, 0, true },
		};
		for (const auto &row : rows) {
			kt_rw = {};
			p.d->ifd_setrewrite = row.hook ? kt_setrewrite : nullptr;
			const uint16_t pt = p.d->ifd_media.ifm_porttype, lf = p.d->ifd_pfe->media_cfg.linkflags;
			const uint32_t w5 = qzv_kernel_caps[QZV_CAP_MASTER];
			const uint16_t count = if_pfe_ifc_of(p.d)->ifc_chcount;
			struct ether_vlan_node vn = {};
			vn.vn_vid = ETHER_VID_NONE;
			vn.vn_ifl = o;
			uint32_t chan = 0;
			struct ether_vlan_chan_req cr = { ETHER_VID_NONE, &chan, &vn, 0 };
			const int from = a.ngot;
			p.d->ifd_media.ifm_porttype = row.porttype;
			p.d->ifd_pfe->media_cfg.linkflags = row.linkflags;
			qzv_kernel_caps[QZV_CAP_MASTER] = row.word5;
			int e = if_msg_ge_ioctl(u, IF_MSG_IOCTL_ADD, 0, &cr);
			p.d->ifd_media.ifm_porttype = pt;
			KT_EXPECT_EQ(e, 0);
			KT_EXPECT_EQ(kt_rw.calls, row.rewrites);
			KT_EXPECT_TRUE(vn.vn_chanrec == nullptr);
			KT_EXPECT_EQ(if_pfe_ifc_of(p.d)->ifc_chcount, row.channel ? count + 1 : count);
			if (row.channel) {
				KT_EXPECT_EQ(chan, 3u);
				int k = ioctl_at(a, dev, GE_VLAN_CMD_NOVLAN_ADD, 0, from);
				KT_ASSERT_TRUE(k >= 0);
				for (uint32_t i = 0; i < 3; i++)
					KT_EXPECT_EQ(be16dec(a.got[k].body + 8 + 2 * i), 0);
				KT_EXPECT_EQ(be32dec(a.got[k].body + 16), 3u);
				const int before = a.ngot;
				KT_EXPECT_EQ(if_msg_ge_ioctl(u, IF_MSG_IOCTL_DELETE, 0, &cr), 0);
				k = ioctl_at(a, dev, GE_VLAN_CMD_NOVLAN_DEL, 0, before);
				KT_ASSERT_TRUE(k >= 0);
				KT_EXPECT_EQ(be32dec(a.got[k].body + 16), 3u);
				KT_EXPECT_TRUE(until(a, [&] { return !chan_used(p.d, 3); }));
			}
			qzv_kernel_caps[QZV_CAP_MASTER] = w5;
			p.d->ifd_pfe->media_cfg.linkflags = lf;
		}
		p.d->ifd_setrewrite = nullptr;
		(void)if_msg_vlan_update_ge_ifl_config(p.d, u, o, 2, nullptr);

		// An engine new to an untagged stacked unit hears its channel on
		// the unit below as command 32 with zero tag fields; a unit with
		// channel 0 sends nothing.
		struct pfe_peer_t *peer = pfet::peer_of(pfet::FPC, 0);
		KT_ASSERT_TRUE(peer != nullptr);
		const uint8_t lt = o->ifl_linktype;
		const uint32_t ch = o->ifl_channel;
		o->ifl_linktype = 3;
		const uint32_t chans[] = { 0, 9 };
		for (uint32_t c : chans) {
			o->ifl_channel = c;
			KT_EXPECT_EQ(if_pfe_get_stackifl_channel(u, o), c);
			const int from = a.ngot;
			KT_EXPECT_EQ(if_pfe_ge_vlan_ifd_update(1, p.d, o, peer, nullptr), 0);
			int k = ioctl_at(a, dev, GE_VLAN_CMD_STACKED, 0, from);
			KT_EXPECT_EQ(k >= 0, c != 0);
			if (k >= 0) {
				KT_EXPECT_EQ(be32dec(a.got[k].body + 16), c);
				KT_EXPECT_EQ(be32dec(a.got[k].body + 24), o->ifl_index);
				for (uint32_t i = 0; i < 3; i++)
					KT_EXPECT_EQ(be16dec(a.got[k].body + 28 + 2 * i), 0);
			}
		}
		o->ifl_linktype = lt;
		o->ifl_channel = ch;
		unstack(o);
		KT_EXPECT_EQ(unit_delete(p.d, 6), 0);
		KT_EXPECT_EQ(unit_delete(p.d, 5), 0);
		KT_EXPECT_EQ(p.remove(), 0);
	}
	card_gone(3);
}

namespace ge_vlan_test {

struct pfe_peer_t *kt_refused;
int kt_filter(struct pfe_peer_t *peer) { return peer != kt_refused; }
uint32_t kt_chan_base(struct ifd_t *) { return 0x10040; }
const struct if_pfe_pic_context kt_ctx = { kt_chan_base, nullptr, kt_filter };

} // namespace ge_vlan_test

// A card context that refuses one engine keeps the port's VLAN channels
// and its units' accepted-source filter changes from it; the engine it
// allows gets both, the channel with the card's extra bits cut to 16.
KTEST(EtherVlanIoctl, ACardContextKeepsAnEngineFromChannelsAndFilters)
{
	bed tb;
	KT_ASSERT_TRUE(tb.up);
	pfet::fe &a = tb.a;
	pfet::fe b;
	KT_ASSERT_TRUE(pfet::bring_up(b, 1));
	kt_refused = pfet::peer_of(pfet::FPC, 1);
	KT_ASSERT_TRUE(kt_refused != nullptr);
	KT_ASSERT_EQ(card(0x7fd, 1, GE_ESWCAP_VLAN_IOCTL), 0);
	struct pic *pc = pic_find(0, 1);
	KT_ASSERT_TRUE(pc != nullptr);
	static const struct if_pfe_pic_ctx ctxs[] = { { PORTTYPE, const_cast<struct if_pfe_pic_context *>(&kt_ctx) },
		{ 0, nullptr } };
	pc->pic_ctx_list = ctxs;
	{
		port_fixture p("ge-0/1/0", 0, { 0, PORTTYPE, 1 });
		KT_ASSERT_EQ(p.error, 0);
		const uint32_t dev = p.d->ifd_index;
		struct ifl_t *u = unit_add(p.d, 7, 7);
		KT_ASSERT_TRUE(u != nullptr);
		KT_ASSERT_TRUE(unit_add_at(a, u->ifl_index) >= 0);
		int k = ioctl_at(a, dev, 1, 7);
		KT_ASSERT_TRUE(k >= 0);
		KT_EXPECT_EQ(be32dec(a.got[k].body + 16), 0x40u);
		pfet::run(20);
		b.poll();
		KT_EXPECT_EQ(pfet::ifm_count(b, IF_MSG_IFD_IOCTL, dev), 0);

		// One accepted source: a change record the allowed engine reads.
		uint8_t list[SOURCE_LIST_LEN];
		source_list(list, 0x31);
		const int fa = a.ngot, fb = b.ngot;
		KT_ASSERT_EQ(if_pfe_emac_filters_proc(p.d, u, list, sizeof(list)), 0);
		KT_EXPECT_TRUE(pfet::ifm_wait(a, IF_MSG_MAC_FILTER, dev, fa) >= 0);
		pfet::run(20);
		b.poll();
		for (int i = fb; i < b.ngot; i++)
			KT_EXPECT_FALSE(b.got[i].type == IPC_MSG_TYPE_IFM && b.got[i].subtype == IF_MSG_MAC_FILTER);
		// A record the refused engine is not given is still done with.
		le32enc(list, 0);
		KT_EXPECT_EQ(if_pfe_emac_filters_proc(p.d, u, list, 4), 0);
		KT_EXPECT_EQ(unit_delete(p.d, 7), 0);
		pfet::run(20);
		b.poll();
		KT_EXPECT_EQ(pfet::ifm_count(b, IF_MSG_IFD_IOCTL, dev), 0);
		KT_EXPECT_EQ(p.remove(), 0);
	}
	pc->pic_ctx_list = nullptr;
	card_gone(1);
}

namespace ge_vlan_test {

// The object-index entries of a unit's information items, TYPE:ID:VALUE
// each.
void objs_text(const kt_info_reply &r, char *t, size_t room)
{
	size_t at = 0;
	t[0] = 0;
	for (uint32_t i = 0; i < r.n; i++) {
		if (r.items[i].sel != IF_INFO_OBJ_INDEX)
			continue;
		const auto &l = r.items[i].u.iftlv_type_id_idx_seq.entries;
		for (uint32_t k = 0; l.ptr && k < l.count && at < room; k++) {
			const iftlv_type_id_idx_idl_rec &e = l.ptr.get()[k];
			at += (size_t)snprintf(t + at, room - at, "%s%u:%u:%u", at ? "," : "", (unsigned)e.type,
			    (unsigned)e.id, (unsigned)e.index);
		}
	}
}

// The unit's information as its device's hook gives it for op; "!" and
// the error when the hook fails.
const char *unit_objs(struct ifl_t *u, int op = IFR_ADD)
{
	static char t[128];
	static kt_info_reply r;
	r = {};
	struct iff_info_builder b = r.builder();
	int e = u->ifl_dev->ifd_iflitems(op, u, &b);
	if (e != 0)
		snprintf(t, sizeof(t), "!%d", e);
	else
		objs_text(r, t, sizeof(t));
	return t;
}

} // namespace ge_vlan_test

// A tagged unit's information names its VLAN's channel on a port that
// maps channels, as one object-index entry {4, 2, channel}: each unit its
// own, the channel the engine hears. None in a delete's information, none
// for an untagged unit or on a port without a channel context; a unit
// tagged "none" is on the default channel 0; a VLAN the port has not
// mapped fails the information with EINVAL and its critical line.
KTEST(EtherVlanIoctl, AUnitsInformationNamesItsVlanChannel)
{
	bed tb;
	KT_ASSERT_TRUE(tb.up);
	KT_ASSERT_EQ(card(0x6f1, 2, GE_ESWCAP_VLAN_IOCTL, GE_PORTCAP_CHANNELISED | 0x200, 0, 0x1), 0);
	KT_ASSERT_EQ(card(0x6f2, 3, GE_ESWCAP_VLAN_IOCTL), 0);
	{
		port_fixture p("ge-0/2/0", 0, { 0, PORTTYPE, 2 });
		port_fixture q("ge-0/3/0", 0, { 0, PORTTYPE, 3 });
		KT_ASSERT_EQ(p.error, 0);
		KT_ASSERT_EQ(q.error, 0);
		KT_ASSERT_TRUE(if_pfe_ifc_of(p.d) != nullptr && if_pfe_ifc_of(q.d) == nullptr);
		struct ifl_t *u5 = unit_add(p.d, 5, 5), *u6 = unit_add(p.d, 6, 6);
		struct ifl_t *plain = unit_add(q.d, 0, 0), *u8 = unit_add(q.d, 8, 8);
		KT_ASSERT_TRUE(u5 != nullptr && u6 != nullptr && plain != nullptr && u8 != nullptr);
		KT_ASSERT_EQ(vlan_chan(p.d, 5), 1);
		KT_ASSERT_EQ(vlan_chan(p.d, 6), 2);
		KT_EXPECT_STREQ(unit_objs(u5), "4:2:1");
		KT_EXPECT_STREQ(unit_objs(u6, IFR_CHANGE), "4:2:2");
		KT_EXPECT_STREQ(unit_objs(u6, IFR_GET), "4:2:2");
		KT_EXPECT_STREQ(unit_objs(u6, IFR_DELETE), "");
		KT_EXPECT_STREQ(unit_objs(plain), "");
		KT_EXPECT_STREQ(unit_objs(u8), "");

		// The unit's tags as the tree does not know them: "none", then a
		// VLAN of no unit.
		auto *vt = reinterpret_cast<struct ether_vtag *>(u6->ifl_vtag);
		be16enc(vt->outer_vid, ETHER_VID_NONE);
		KT_EXPECT_STREQ(unit_objs(u6), "4:2:0");
		be16enc(vt->outer_vid, 77);
		char got[16] = "", bad[16];
		char want[96];
		snprintf(want, sizeof(want), "if_pfe_ge_linfo: ether_vid_find failed for ifl(%d) - %p vlanid 77",
		    (int)u6->ifl_index, static_cast<void *>(u6));
		const char *buf = logged([&] { strlcpy(got, unit_objs(u6), sizeof(got)); });
		snprintf(bad, sizeof(bad), "!%d", EINVAL);
		KT_EXPECT_STREQ(got, bad);
		KT_EXPECT_TRUE(strstr(buf, want) != nullptr);
		be16enc(vt->outer_vid, 6);
		KT_EXPECT_STREQ(unit_objs(u6), "4:2:2");

		// A PPPoE session unit and a unit of link type 41 carry no
		// information of their own, in either form.
		KT_EXPECT_GT(p.d->ifd_iflinfo(IFR_ADD, u5, nullptr, 0), 0u);
		const uint8_t enc = u5->ifl_encaps, lt = u5->ifl_linktype;
		u5->ifl_encaps = GE_ENCAPS_PPPOE_SESSION;
		KT_EXPECT_EQ(p.d->ifd_iflinfo(IFR_ADD, u5, nullptr, 0), 0u);
		KT_EXPECT_STREQ(unit_objs(u5), "");
		u5->ifl_encaps = enc;
		u5->ifl_linktype = GE_LINK_OWN_UNIT;
		KT_EXPECT_EQ(p.d->ifd_iflinfo(IFR_ADD, u5, nullptr, 0), 0u);
		u5->ifl_linktype = lt;
		KT_EXPECT_STREQ(unit_objs(u5), "4:2:1");

		// The unit's accepted-source filters go out on the same channel.
		uint8_t list[SOURCE_LIST_LEN];
		source_list(list, 0x41);
		const int from = tb.a.ngot;
		KT_ASSERT_EQ(if_pfe_emac_filters_proc(p.d, u6, list, sizeof(list)), 0);
		const int k = pfet::ifm_wait(tb.a, IF_MSG_MAC_FILTER, p.d->ifd_index, from);
		KT_ASSERT_TRUE(k >= 0);
		KT_EXPECT_EQ(be16dec(tb.a.got[k].body + 4), 0xffff);
		KT_EXPECT_EQ(be16dec(tb.a.got[k].body + 10), 2);
		KT_EXPECT_EQ(be32dec(tb.a.got[k].body + 20), u6->ifl_index);
		le32enc(list, 0);
		KT_EXPECT_EQ(if_pfe_emac_filters_proc(p.d, u6, list, 4), 0);

		KT_EXPECT_EQ(unit_delete(p.d, 5), 0);
		KT_EXPECT_EQ(unit_delete(p.d, 6), 0);
		KT_EXPECT_EQ(unit_delete(q.d, 0), 0);
		KT_EXPECT_EQ(unit_delete(q.d, 8), 0);
		KT_EXPECT_EQ(p.remove(), 0);
		KT_EXPECT_EQ(q.remove(), 0);
	}
	card_gone(2);
	card_gone(3);
}

// With a daemon reading the units' records as its stream does (never the
// channel records on them), a stacked unit's VLAN delete still gives its
// channel back once the engine has read it.
KTEST(EtherVlanIoctl, AChannelsDeleteDoesNotWaitOnDaemons)
{
	bed tb;
	KT_ASSERT_TRUE(tb.up);
	pfet::fe &a = tb.a;
	KT_ASSERT_EQ(card(0x7fd, 2, GE_ESWCAP_VLAN_IOCTL, GE_PORTCAP_CHANNELISED | 0x200), 0);
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(so, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(so, 1ull << RTS_TOPIC_IFL), 0);
	struct rts_ifstate_client *daemon = sotortcb(so)->rtcb_client;
	KT_ASSERT_TRUE(daemon != nullptr);
	auto daemon_reads = [&] {
		for (rts_ifstate *rec = rts_ifstate_get_next(daemon); rec != nullptr; rec = rts_ifstate_get_next(daemon))
			rts_ifstate_dispose(rec, daemon);
	};
	{
		port_fixture p("ge-0/2/0", 0, { 0, PORTTYPE, 2 });
		KT_ASSERT_EQ(p.error, 0);
		struct ifl_t *u = unit_add(p.d, 5, 5), *o = unit_add(p.d, 6, 6);
		KT_ASSERT_TRUE(u != nullptr && o != nullptr);
		KT_ASSERT_TRUE(unit_add_at(a, o->ifl_index) >= 0);
		stack_on(o, u);
		kt_rw = {};
		p.d->ifd_setrewrite = kt_setrewrite;
		const struct ether_vtag t30 = one_tag(30);
		struct ether_vlan_node vn = {};
		vn.vn_vid = 30;
		vn.vn_vtag = const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(&t30));
		vn.vn_ifl = o;
		uint32_t chan = 0;
		struct ether_vlan_chan_req cr = { 30, &chan, &vn, 0 };
		KT_ASSERT_EQ(if_msg_ge_ioctl(u, IF_MSG_IOCTL_ADD, 0, &cr), 0);
		KT_EXPECT_TRUE(chan_used(p.d, chan));
		KT_EXPECT_TRUE(until(a, [&] {
			daemon_reads();
			return vn.vn_chanrec == nullptr;
		}));
		KT_ASSERT_EQ(if_msg_ge_ioctl(u, IF_MSG_IOCTL_DELETE, 0, &cr), 0);
		KT_EXPECT_TRUE(until(a, [&] {
			daemon_reads();
			return !chan_used(p.d, chan);
		}));
		p.d->ifd_setrewrite = nullptr;
		unstack(o);
		KT_EXPECT_EQ(unit_delete(p.d, 6), 0);
		KT_EXPECT_EQ(unit_delete(p.d, 5), 0);
		KT_EXPECT_EQ(p.remove(), 0);
		daemon_reads();
	}
	soclose(so);
	card_gone(2);
}
