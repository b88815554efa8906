// A port's own spanning-tree record: Ethernet and bundle devices take a
// port-wide record at their add on the master and lose it with their
// delete; a replica and a platform without the table make none; the index
// is the information item 181 of the device's messages; a leftover record
// of the port's name is replaced on the first switch family, and a port
// follows the replacement. Bindings are kept on the record of their
// effective index. A port's record counts its traffic by state, and a
// port whose card counts so ends its statistics with those counters.
#include <initializer_list>

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/if_stats.h"
#include "sys/netbridge/stp_idx.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_ifbd.h"
#include "sys/sys/mutex.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/netbridge/kt_bd.h"
#include "tests/sys/netbridge/kt_stp.h"
#include "tests/sys/netbridge/vpls_table_fixture.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/sys/errno.h"
#include "sys/sys/sysctl.h"
#include "tests/ktest.h"
#include "tests/sys/netpfe/ge_fixture.h"

using namespace getest;

namespace {

void simulation(int on) { stp_simulation(on); }

// An Ethernet port or an aggregated-Ethernet bundle by its request.
struct port : port_fixture {
	port(const char *n, bool bundle, uint8_t pic = 0) : port_fixture(n, 0, bundle ? BUNDLE : port_shape{ 0, 0, pic }) {}
};

} // namespace

KTEST(StpPort, PortsTakeARecordThatTheirDeleteRemoves)
{
	simulation(1);
	const struct {
		const char *name;
		bool bundle;
	} cases[] = { { "ge-0/0/3", false }, { "xe-0/0/4", false }, { "ae0", true } };
	for (const auto &c : cases) {
		port p(c.name, c.bundle);
		KT_ASSERT_EQ(p.error, 0);
		uint16_t idx = p.d->ifd_stp_index;
		KT_ASSERT_TRUE(idx > STP_IDX_GLOBAL_BLOCKING && idx < STP_IDX_MAX);
		struct stp_forw_state *s = stp_get_idx(c.name, STP_INSTANCE_PORT);
		KT_ASSERT_NE(s, nullptr);
		KT_EXPECT_EQ(s, stp_lookup_idx(idx));
		KT_EXPECT_EQ(s, ifd_get_stp_forw_state(p.d));
		KT_EXPECT_EQ(s->state, STP_STATE_DISCARDING);
		KT_EXPECT_EQ(s->is_ifl, 0);
		KT_EXPECT_EQ(s->epoch, 0);
		KT_EXPECT_EQ(s->hw_learn_disabled, 0);
		KT_EXPECT_NE(ifd_get_stp_ifstate(p.d), nullptr);
		KT_ASSERT_EQ(p.remove(), 0);
		KT_EXPECT_EQ(stp_get_idx(c.name, STP_INSTANCE_PORT), nullptr);
		KT_EXPECT_EQ(stp_lookup_idx(idx), nullptr);
	}

	// A replica takes the master's records; nothing where no switch keeps
	// the table.
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	{
		port p("ge-0/0/5", false);
		KT_EXPECT_EQ(p.error, 0);
		if (p.d != nullptr)
			KT_EXPECT_EQ(p.d->ifd_stp_index, 0);
		KT_EXPECT_EQ(stp_get_idx("ge-0/0/5", STP_INSTANCE_PORT), nullptr);
	}
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	simulation(0);
	uint32_t saved = qzv_product_type;
	qzv_product_type = 21;
	{
		port p("ge-0/0/6", false);
		KT_ASSERT_EQ(p.error, 0);
		KT_EXPECT_EQ(p.d->ifd_stp_index, 0);
		KT_EXPECT_EQ(ifd_stp_info(p.d, nullptr), 0u);
	}
	qzv_product_type = saved;
}

// A replica makes no record of a port: the master's index comes as item
// 181 of the port's message and the port takes it. The master keeps its
// own port's index whatever a message says; a value too short is refused.
KTEST(StpPort, AReplicasPortTakesTheMastersIndexFromItsMessage)
{
	simulation(1);
	uint16_t named = 77;
	const struct if_info_item item = { IFTLV_STP_INFO, &named, sizeof(named) };
	const struct if_info_item short_item = { IFTLV_STP_INFO, &named, 1 };
	port m("ge-0/0/9", false);
	KT_ASSERT_EQ(m.error, 0);
	const uint16_t own = m.d->ifd_stp_index;
	KT_ASSERT_NE(own, 0);
	KT_EXPECT_EQ(m.change(nullptr, 0, &item, 1), 0);
	KT_EXPECT_EQ(m.d->ifd_stp_index, own);

	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	{
		port r("ge-0/0/10", false);
		KT_ASSERT_EQ(r.error, 0);
		KT_EXPECT_EQ(r.d->ifd_stp_index, 0);
		KT_EXPECT_EQ(r.change(nullptr, 0, &item, 1), 0);
		KT_EXPECT_EQ(r.d->ifd_stp_index, 77);
		KT_EXPECT_EQ(r.change(nullptr, 0, &short_item, 1), EINVAL);
		KT_EXPECT_EQ(r.d->ifd_stp_index, 77);
		// The port's delete leaves the master's record to the master.
		KT_EXPECT_EQ(r.remove(), 0);
		KT_EXPECT_NE(stp_lookup_idx(own), nullptr);
	}
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	simulation(0);
}

// Item 181 of a device's information: its size with no request; version 0
// and 255 are answered as 1, versions 2 to 254 are refused; a device
// without an index has none.
KTEST(StpPort, TheIndexAsDeviceInformation)
{
	simulation(1);
	port p("ge-0/0/7", false);
	KT_ASSERT_EQ(p.error, 0);
	KT_EXPECT_EQ(rts_services.ifd_stp_info, &ifd_stp_info);
	KT_EXPECT_EQ(ifd_stp_info(p.d, nullptr), 8u);
	const struct {
		uint8_t version;
		uint32_t result;
		uint8_t format;
	} cases[] = { { 0, 0, 1 }, { 1, 0, 1 }, { 255, 0, 1 }, { 2, EOPNOTSUPP, 2 }, { 254, EOPNOTSUPP, 254 } };
	for (const auto &c : cases) {
		uint8_t area[8];
		memset(area, 0xee, sizeof(area));
		struct ifd_devinfo_req req = { c.version, area, sizeof(area), nullptr, nullptr };
		KT_EXPECT_EQ(ifd_stp_info(p.d, &req), c.result);
		KT_EXPECT_EQ(req.format, c.format);
		uint16_t tlv[3];
		memcpy(tlv, area, sizeof(tlv));
		if (c.result == 0) {
			KT_EXPECT_EQ(tlv[0], 181);
			KT_EXPECT_EQ(tlv[1], 6);
			KT_EXPECT_EQ(tlv[2], p.d->ifd_stp_index);
		} else {
			KT_EXPECT_EQ(area[0], 0xee);
		}
	}
	uint8_t small[4];
	struct ifd_devinfo_req req = { 1, small, sizeof(small), nullptr, nullptr };
	KT_EXPECT_EQ(ifd_stp_info(p.d, &req), (uint32_t)EINVAL);
	struct ifd_t none = {};
	KT_EXPECT_EQ(ifd_stp_info(&none, nullptr), 0u);
}

// On the first switch family a daemon's port-wide record of an existing
// port's name replaces the port's, and the port names the new one; on
// other switches the name is taken and the add refused.
KTEST(StpPort, ALeftoverOfThePortsNameOnTheFirstFamily)
{
	simulation(1);
	port p("ge-0/0/8", false);
	KT_ASSERT_EQ(p.error, 0);
	const uint16_t first = p.d->ifd_stp_index;
	struct stp_forw_state *s = nullptr;
	KT_EXPECT_EQ(stp_alloc_idx("ge-0/0/8", STP_INSTANCE_PORT, 0, STP_STATE_FORWARDING, 0, 0, 0, 0, 0, &s), EINVAL);
	KT_EXPECT_EQ(p.d->ifd_stp_index, first);

	// A record past the port's keeps the freed index from being the next.
	struct stp_forw_state *spacer = nullptr;
	KT_ASSERT_EQ(stp_alloc_idx("ge-0/0/9", 1, 0, STP_STATE_FORWARDING, 0, 0, 0, 0, 0, &spacer), 0);

	uint32_t saved = qzv_product_type;
	qzv_product_type = 40;
	KT_ASSERT_EQ(stp_alloc_idx("ge-0/0/8", STP_INSTANCE_PORT, 0, STP_STATE_FORWARDING, 0, 0, 0, 0, 0, &s), 0);
	KT_EXPECT_NE(s->stp_index, first);
	KT_EXPECT_EQ(stp_lookup_idx(first), nullptr);
	KT_EXPECT_EQ(p.d->ifd_stp_index, s->stp_index);
	KT_EXPECT_EQ(ifd_get_stp_forw_state(p.d), s);
	// The global records are never replaced.
	struct stp_forw_state *g = nullptr;
	KT_EXPECT_EQ(stp_alloc_idx("GLOBAL", STP_INSTANCE_PORT, 0, STP_STATE_FORWARDING, 0, 0, 0, 0, 0, &g), EINVAL);
	KT_EXPECT_NE(stp_lookup_idx(STP_IDX_GLOBAL), nullptr);
	qzv_product_type = saved;

	const uint16_t now = s->stp_index;
	KT_ASSERT_EQ(p.remove(), 0);
	KT_EXPECT_EQ(stp_lookup_idx(now), nullptr);
}

// ---- bindings on the records of their effective index ----

namespace {

struct ifbd_log {
	int changes;
} BL;
void binding_changed(ifbd_t *) { BL.changes++; }

struct stp_world {
	struct ifd_t *dev = nullptr;
	struct ifl_t *unit = nullptr;
	struct iff_t *iff = nullptr;
	struct vpls_iff_aux *aux = nullptr;
	struct stp_forw_state *port = nullptr;
	struct ifbd_rts_ops saved = ifbd_rts_hooks;
	int error = 0;
	stp_world()
	{
		mtx_lock(&Giant);
		simulation(1);
		BL = {};
		ifbd_rts_hooks = ifbd_rts_noops;
		ifbd_rts_hooks.change = binding_changed;
		if ((error = vpls_trunk_table_add(6, "vpls-stp")) != 0)
			return;
		if ((error = stp_alloc_idx("ge-0/0/1", STP_INSTANCE_PORT, 0, 0, 0, 0, 0, 0, 0, &port)) != 0)
			return;
		dev = iftest::new_ifd("ge-0/0/1");
		dev->ifd_media.ifm_type = 3;
		dev->ifd_stp_index = port->stp_index;
		unit = iftest::new_ifl(0);
		if ((error = ifd_attach(dev)) != 0 || (error = ifl_attach(dev, unit, 0, 0)) != 0 ||
		    (error = vpls_family_add(unit, 6, &iff)) != 0)
			return;
		aux = vpls_iff_aux_lookup(unit->ifl_index);
		if (kt_bd_at(20, "bd20", 6) == nullptr)
			error = ENOMEM;
	}
	~stp_world()
	{
		ifbd_rts_hooks = saved;
		mtx_unlock(&Giant);
	}
	int bind(int op, uint16_t own, ifbd_t **b)
	{
		struct ifbdparms p;
		ifbdparms_set_default_values(&p, sizeof(p));
		ifbd_default_key_create(&p.ifbdp_key, unit->ifl_index, 20);
		if (own != 0) {
			p.ifbdp_set = IFBD_OPT_STP;
			p.ifbdp_stp_index = own;
		} else if (op == 2) {
			p.ifbdp_clear = IFBD_OPT_STP;
		}
		return vpls_ifbd_config(aux, op, &p, b);
	}
	struct stp_forw_state *instance(uint16_t n)
	{
		struct stp_forw_state *s = nullptr;
		return stp_alloc_idx("ge-0/0/1", n, 0, 0, 0, 0, 0, 0, 0, &s) == 0 ? s : nullptr;
	}
};

int length(const struct stp_forw_state *s)
{
	int n = 0;
	for (const ifbd_t *b = s->ifbd_list; b != nullptr; b = b->ifbd_stp_next)
		n++;
	return n;
}

} // namespace

// A family takes its port's index and its binding joins the port's record;
// a binding's own index moves it (the move reported, a record that does not
// exist refused, not reported and the binding left whole); deleting an instance's record moves its
// bindings back to the port's; a family's new index moves the bindings that
// inherit it; a deleted binding leaves its record's list.
KTEST(StpPort, BindingsFollowTheirEffectiveIndex)
{
	stp_world w;
	KT_ASSERT_EQ(w.error, 0);
	KT_ASSERT_NE(w.aux, nullptr);
	KT_EXPECT_EQ(w.aux->viff_stp_index, w.port->stp_index);
	KT_EXPECT_EQ(ifd_get_stp_ifstate(w.dev), w.port->ifstate);
	KT_EXPECT_EQ(iff_get_stp_ifstate(w.iff), w.port->ifstate);
	ifbd_t *b = nullptr;
	KT_ASSERT_EQ(w.bind(1, 0, &b), 0);
	KT_ASSERT_NE(b, nullptr);
	KT_EXPECT_EQ(w.port->ifbd_list, b);
	KT_EXPECT_EQ(ifbd_get_stp_ifstate(b), w.port->ifstate);

	struct stp_forw_state *i3 = w.instance(3);
	KT_ASSERT_NE(i3, nullptr);
	const uint16_t seq = b->ifbd_seq_no;
	KT_ASSERT_EQ(w.bind(2, i3->stp_index, &b), 0);
	KT_EXPECT_EQ(length(w.port), 0);
	KT_EXPECT_EQ(i3->ifbd_list, b);
	KT_EXPECT_EQ(b->ifbd_seq_no, seq + 1);
	KT_EXPECT_EQ(BL.changes, 1);
	KT_EXPECT_EQ(ifbd_get_stp_ifstate(b), i3->ifstate);
	// A refused change leaves the binding whole, so the next one is taken.
	ifbd_t *none = nullptr;
	KT_EXPECT_EQ(w.bind(2, 4000, &none), ENOENT);
	KT_EXPECT_EQ(BL.changes, 1);
	KT_EXPECT_EQ(b->ifbd_stp_index, i3->stp_index);
	KT_EXPECT_EQ(b->ifbd_seq_no, seq + 1);
	KT_ASSERT_EQ(w.bind(2, i3->stp_index, &b), 0);
	KT_EXPECT_EQ(length(i3), 1);
	KT_EXPECT_EQ(BL.changes, 2);

	// The instance's record goes: the binding falls back to its family's
	// index, on the port's record, and the change is reported.
	const int changes = BL.changes;
	KT_ASSERT_EQ(stp_delete_idx(i3->stp_index), 0);
	KT_EXPECT_EQ(w.port->ifbd_list, b);
	KT_EXPECT_EQ(b->ifbd_opt_present & IFBD_OPT_STP, 0);
	KT_EXPECT_EQ(BL.changes, changes + 1);

	// The family's index changes: the inheriting binding moves with it.
	struct stp_forw_state *i7 = w.instance(7);
	KT_ASSERT_NE(i7, nullptr);
	int changed = 0;
	const uint16_t fseq = w.aux->viff_seq_no;
	vpls_iff_stp_update(w.iff, w.aux, i7->stp_index, &changed);
	KT_EXPECT_EQ(changed, 1);
	KT_EXPECT_EQ(w.aux->viff_seq_no, fseq + 1);
	KT_EXPECT_EQ(length(w.port), 0);
	KT_EXPECT_EQ(i7->ifbd_list, b);
	changed = 0;
	vpls_iff_stp_update(w.iff, w.aux, i7->stp_index, &changed);
	KT_EXPECT_EQ(changed, 0);

	KT_ASSERT_EQ(w.bind(3, 0, &b), 0);
	KT_EXPECT_EQ(length(i7), 0);

	// A port-wide record's delete leaves its bindings on no record.
	vpls_iff_stp_update(w.iff, w.aux, w.port->stp_index, &changed);
	KT_ASSERT_EQ(w.bind(1, 0, &b), 0);
	KT_EXPECT_EQ(w.port->ifbd_list, b);
	KT_ASSERT_EQ(stp_delete_idx(w.port->stp_index), 0);
	KT_EXPECT_EQ(b->ifbd_stp_prevp, nullptr);
	KT_EXPECT_EQ(b->ifbd_stp_index, 0);
	KT_EXPECT_EQ(ifbd_get_stp_ifstate(b), nullptr);
	w.dev->ifd_stp_index = 0;
	KT_ASSERT_EQ(w.bind(3, 0, &b), 0);
}

namespace {

// The STP counter items of a device statistics read (0, 1: its published
// counters in pub[]), and whether the read worked.
int stp_items_of_read(struct ifd_t *d, uint64_t pub[4], uint64_t cleared[4])
{
	struct ifallstats st;
	struct ifd_t *out = nullptr;
	if (ifd_getstats(IFR_GET, d->ifd_index, 0, nullptr, IFSTAT_PFE, &st, &out) != 0 || out != d) {
		ifd_release_ifallstats(&st);
		return -1;
	}
	int found = 0;
	for (uint32_t at = 0; st.tlv != nullptr && at + 4 <= st.tlv_len;) {
		uint16_t type, len;
		memcpy(&type, st.tlv + at, 2);
		memcpy(&len, st.tlv + at + 2, 2);
		if (len < 4 || at + len > st.tlv_len)
			break;
		if ((type == STP_TLV_STATS || type == STP_TLV_STATS_CLEARED) && len == STP_STATS_TLV_LEN) {
			memcpy(type == STP_TLV_STATS ? pub : cleared, st.tlv + at + 4, STP_STATS_BYTES);
			found += type == STP_TLV_STATS;
		}
		at += len;
	}
	ifd_release_ifallstats(&st);
	return found;
}

} // namespace

// A device read of a port whose card counts traffic by STP state ends
// with the port record's cleared and published counters; a port whose
// card does not carries none.
KTEST(StpPort, StatisticsOfAPortOnACardThatCountsByState)
{
	simulation(1);
	constexpr uint32_t CARD = 43;
	const struct attrib_pic_ether_generic card_ether = { .filter_slots = 64, .max_mtu = 9216, .stats_a = 1 };
	const struct attrib_port_ether_generic card_port = { 0, 10000000000ull, 0, 0, {} };
	KT_ASSERT_EQ(attrib_pic_store(CARD, ATTRIB_PIC_ETHER_GENERIC, sizeof(card_ether), &card_ether), 0);
	KT_ASSERT_EQ(attrib_port_store(CARD, 0, ATTRIB_PORT_ETHER_GENERIC, sizeof(card_port), &card_port), 0);
	struct pic *card = pic_alloc(0, 1, sizeof(struct pic));
	KT_ASSERT_TRUE(card != nullptr);
	card->fpc = 0;
	card->pic_num = 1;
	card->pic_type_id = CARD;
	{
		port on_card("xe-0/1/0", false, 1), board("ge-0/0/5", false);
		KT_ASSERT_EQ(on_card.error, 0);
		KT_ASSERT_EQ(board.error, 0);
		KT_ASSERT_NE(on_card.d->ifd_stp_index, 0);
		KT_ASSERT_NE(board.d->ifd_stp_index, 0);
		for (struct ifd_t *d : { on_card.d, board.d }) {
			KT_EXPECT_EQ(ifd_stp_traffic_stats_update(d, 1, 2, 3, 4, STP_STATS_ADD), 0);
			KT_EXPECT_EQ(ifd_stp_traffic_stats_update(d, 10, 20, 30, 40, STP_STATS_ADD), 0);
		}
		// The read is a round of its own (no engine here to add to it):
		// its completion publishes what was added before.
		uint64_t pub[4] = {}, cleared[4] = { 9, 9, 9, 9 };
		KT_EXPECT_EQ(stp_items_of_read(on_card.d, pub, cleared), 1);
		KT_EXPECT_EQ(pub[0], 11u);
		KT_EXPECT_EQ(pub[1], 22u);
		KT_EXPECT_EQ(pub[2], 33u);
		KT_EXPECT_EQ(pub[3], 44u);
		KT_EXPECT_EQ(cleared[0] | cleared[1] | cleared[2] | cleared[3], 0u);
		KT_EXPECT_EQ(stp_items_of_read(board.d, pub, cleared), 0);
		// A port without a record counts nothing and says so with 0.
		struct ifd_t none = {};
		KT_EXPECT_EQ(ifd_stp_traffic_stats_update(&none, 1, 1, 1, 1, STP_STATS_ADD), 0);
		KT_EXPECT_EQ(ifd_stp_traffic_stats_update(on_card.d, 0, 0, 0, 0, 7), EINVAL);
	}
	pic_dealloc(card);
	KT_EXPECT_EQ(attrib_pic_delete(CARD, ATTRIB_PIC_ETHER_GENERIC), 0);
	KT_EXPECT_EQ(attrib_port_delete(CARD, 0, ATTRIB_PORT_ETHER_GENERIC), 0);
	simulation(0);
}
