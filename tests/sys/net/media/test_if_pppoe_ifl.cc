// PPPoE session units on an Ethernet unit: the add's checks and defaults,
// the rewrite of an established session and its lengths, the MRU and
// family MTU rules, session frames the engines' classification refuses,
// the idle timer that ends a session only when the engines agree, and the
// L2TP tunnel record.
#include "schema/info.h"
#include "schema/pppoe.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/media/if_pppoe.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/media/if_ml.h"
#include "sys/netinet/in_sppp_ml.h"
#include "sys/net/route/route.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/sys/endian.h"
#include "sys/sys/mutex.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/net/media/info_arena.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/kern/test_mbuf_util.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

using namespace arptest;

const uint8_t PEER[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x99 };

struct pp_world {
	struct ifd_t *pp = nullptr;
	if_pfe_pppoe_options_rec opts = {};
	char uname[16] = "ge-0/0/1";
	struct if_info_item item = {};
	struct ifd_req req = {};
	struct ifl_req lreq = {};
	struct ifl_config_arg arg = {};

	int fd;
	u_int seq;
	// Giant held throughout, as on the configuration paths.
	pp_world()
	{
		mtx_lock(&Giant);
		fd = kt_klog_open();
		seq = msgbufp->write_seq;
		make();
		pp = iftest::new_ifd("pp0");
		pp->ifd_media.ifm_type = PPPOE_MEDIA_TYPE;
		pp->ifd_media.ifm_mtu = 1500;
		pp->ifd_iflconfig = pppoe_iflconfig;
		pp->ifd_iffconfig = pppoe_iffconfig;
		ifd_attach(pp);
	}
	~pp_world()
	{
		for (struct ifl_t *l = ifl_findnext(pp, nullptr); l != nullptr; l = ifl_findnext(pp, nullptr))
			if (pppoe_iflconfig(pp, l, IFR_DELETE, nullptr) != 0)
				break;
		ifd_detach(pp);
		kt_klog_close(fd);
		mtx_unlock(&Giant);
	}
	bool logged(const char *text)
	{
		static char buf[8192];
		kt_msgbuf_since(seq, buf, sizeof(buf));
		return strstr(buf, text) != nullptr;
	}
	// An add request for unit n naming the underlying device and unit.
	int add(uint32_t n, const char *dev, uint32_t unit, const uint8_t *lladdr = nullptr, bool with_item = true)
	{
		strlcpy(uname, dev, sizeof(uname));
		opts = {};
		opts.underlying_ifd_name.ptr.set(reinterpret_cast<uint8_t *>(uname));
		opts.underlying_ifd_name.len = (uint32_t)strlen(uname) + 1;
		opts.underlying_unit = unit;
		item = { 132, &opts, sizeof(opts), sizeof(opts) };
		req = {};
		req.items = with_item ? &item : nullptr;
		req.nitems = with_item ? 1 : 0;
		lreq = {};
		lreq.unit = n;
		lreq.lladdr = lladdr;
		arg = { &req, &lreq, nullptr };
		return pppoe_iflconfig(pp, nullptr, IFR_ADD, &arg);
	}
	// The module's report: discovery done, the PPP session running.
	static void establish(struct ifl_t *ifl, uint16_t sid, uint32_t idle = 0)
	{
		struct pppoe_ifl *p = pppoe_ifl_of(ifl);
		p->sess->session_id = sid;
		memcpy(p->sess->peer_mac, PEER, 6);
		p->sess->idle_timeout = idle;
		p->sess->established = 1;
		p->sess->active = 1;
		p->sess->l2hdr_len = pppoe_ifl_l2hdr_len(ifl);
	}
};

KTEST(PppoeUnits, AddTakesTheNamedUnitAndTheDefaults)
{
	pp_world w;
	KT_ASSERT_EQ(w.add(1, "ge-0/0/1", 0), 0);
	struct ifl_t *u = w.arg.result;
	KT_ASSERT_TRUE(u != nullptr);
	KT_EXPECT_EQ(u->ifl_linktype, PPPOE_LINKTYPE);
	KT_EXPECT_EQ(u->ifl_encaps, PPPOE_ENCAPS);
	KT_EXPECT_EQ(u->ifl_flags & 0x1, 0x1u);       // made down
	KT_EXPECT_EQ(u->ifl_under, W.unit->ifl_index);
	KT_ASSERT_TRUE(u->ifl_uppp != nullptr);
	KT_EXPECT_EQ(u->ifl_uppp->ka_interval, 10);
	KT_EXPECT_EQ(u->ifl_uppp->ka_up_count, 1);
	KT_EXPECT_EQ(u->ifl_uppp->ka_down_count, 3);
	KT_EXPECT_EQ(u->ifl_uppp->ml_link_index, -1);
	struct ifd_t *ud = nullptr;
	struct ifl_t *ul = nullptr;
	KT_EXPECT_TRUE(pppoe_uintf_find(u, &ud, &ul) == W.unit);
	KT_EXPECT_TRUE(ud == W.dev && ul == W.unit);

	// Keepalive parameters of 0 take the defaults; others stand.
	uint8_t ka[4] = { 0, 0, 0, 0 };
	pppoe_ka_config_sess_down(w.pp, u, ka);
	KT_EXPECT_EQ(u->ifl_uppp->ka_interval, 10);
	KT_EXPECT_EQ(u->ifl_uppp->ka_up_count, 1);
	KT_EXPECT_EQ(u->ifl_uppp->ka_down_count, 3);
	const uint8_t ka2[4] = { 30, 0, 2, 5 };
	pppoe_ka_config_sess_down(w.pp, u, ka2);
	KT_EXPECT_EQ(u->ifl_uppp->ka_interval, 30);
	KT_EXPECT_EQ(u->ifl_uppp->ka_up_count, 2);
	KT_EXPECT_EQ(u->ifl_uppp->ka_down_count, 5);
}

KTEST(PppoeUnits, AddRefusesWhatItCannotPlace)
{
	pp_world w;
	static const struct {
		const char *dev;
		uint32_t unit;
		bool item;
		int lladdr_len;
		int want;
	} cases[] = {
		{ "ge-0/0/1", 0, false, 0, EFAULT },   // no PPPoE options item
		{ "ge-0/0/9", 0, true, 0, EFAULT },    // no such device
		{ "ge-0/0/1", 5, true, 0, EFAULT },    // no such unit
		{ "ge-0/0/1", 0, true, 17, EINVAL },   // a link address of another length
	};
	for (const auto &c : cases) {
		uint8_t ll[PPPOE_LLADDR_LEN] = {};
		ll[0] = (uint8_t)c.lladdr_len;
		KT_EXPECT_EQ(w.add(2, c.dev, c.unit, c.lladdr_len != 0 ? ll : nullptr, c.item), c.want);
		KT_EXPECT_TRUE(ifl_find(w.pp, 2) == nullptr);
	}
	// A session with a family stays.
	KT_ASSERT_EQ(w.add(3, "ge-0/0/1", 0), 0);
	struct ifl_t *u = w.arg.result;
	struct iff_t *f = iftest::new_iff(2);
	iff_attach(u, f);
	KT_EXPECT_EQ(pppoe_iflconfig(w.pp, u, IFR_DELETE, nullptr), EISCONN);
	KT_EXPECT_TRUE(ifl_find(w.pp, 3) == u);
	iff_remove(f);
	iff_detach(f);
	KT_EXPECT_EQ(pppoe_iflconfig(w.pp, u, IFR_DELETE, nullptr), 0);
	KT_EXPECT_EQ(pppoe_iflconfig(w.pp, nullptr, IFR_DELETE, nullptr), ENODEV);
	KT_EXPECT_EQ(pppoe_iflconfig(w.pp, nullptr, 7, nullptr), EOPNOTSUPP);
}

KTEST(PppoeUnits, RewriteOfAnEstablishedSession)
{
	pp_world w;
	KT_ASSERT_EQ(w.add(1, "ge-0/0/1", 0), 0);
	struct ifl_t *u = w.arg.result;
	uint8_t rw[PPPOE_RW_BUF];
	// Nothing to build before discovery completed.
	KT_EXPECT_EQ(pppoe_setrewrite(u, rw, pppoe_ip_header, 2, 1), 0);
	KT_EXPECT_EQ(rw[PPPOE_RW_LEN_AT], 0);
	KT_EXPECT_EQ(pppoe_ifl_l2hdr_len(u), 0);
	KT_EXPECT_EQ(pppoe_setrewrite(u, nullptr, pppoe_ip_header, 2, 1), EINVAL);

	pp_world::establish(u, 0x1234);
	KT_ASSERT_EQ(pppoe_setrewrite(u, rw, pppoe_ip_header, 2, 1), 0);
	const uint8_t want[22] = { 0x02, 0, 0, 0, 0, 0x99, 0x02, 0, 0, 0, 0, 0x01, 0x88, 0x64, 0x11, 0x00, 0x12, 0x34, 0, 0,
		0x00, 0x21 };
	KT_ASSERT_EQ(rw[PPPOE_RW_LEN_AT], 22);
	KT_EXPECT_EQ(memcmp(rw, want, 22), 0);
	KT_EXPECT_EQ(le32dec(rw + PPPOE_RW_OFF_AT), 18u);
	KT_EXPECT_EQ(pppoe_ifl_l2hdr_len(u), 20);
	KT_EXPECT_EQ(pppoe_getrewrite_len(u), 22u);

	// The source MAC put back into a rewrite that left it out.
	uint8_t nosrc[PPPOE_RW_BUF] = {};
	memcpy(nosrc, want, 6);
	memcpy(nosrc + 6, want + 12, 10);
	nosrc[PPPOE_RW_LEN_AT] = 16;
	uint8_t out[PPPOE_RW_BUF] = {};
	KT_ASSERT_EQ(pppoe_setrewrite_with_src_mac(u, nosrc, out), 0);
	KT_EXPECT_EQ(out[PPPOE_RW_LEN_AT], 22);
	KT_EXPECT_EQ(memcmp(out, want, 20), 0);
	nosrc[PPPOE_RW_LEN_AT] = 6;
	KT_EXPECT_EQ(pppoe_setrewrite_with_src_mac(u, nosrc, out), EINVAL);
	KT_EXPECT_EQ(out[PPPOE_RW_LEN_AT], 0);

	// The daemon's control frames take no header on Ethernet.
	uint32_t len = 40;
	KT_EXPECT_EQ(pppoe_setrewrite_control(u, out, &len), 0);
	KT_EXPECT_EQ(len, 0u);
}

KTEST(PppoeUnits, MruAndFamilyMtuRules)
{
	static const struct {
		uint32_t dev_mtu;
		uint8_t l2len;
		uint16_t cfg;
		uint8_t kind;
		uint16_t want;
	} mru[] = {
		{ 1514, 20, 0, 0, 1492 }, { 1500, 20, 0, 0, 1478 }, { 9192, 0, 0, 0, 1492 },
		{ 1500, 20, 1400, 1, 1400 },   // a configured MRU on a module session
		{ 1500, 20, 1400, 0, 1478 },   // ignored on other sessions
		{ 1500, 20, 1600, 1, 1478 },   // and when the device cannot carry it
	};
	for (const auto &c : mru)
		KT_EXPECT_EQ(pppoe_mru_for(c.dev_mtu, c.l2len, c.cfg, c.kind), c.want);

	static const struct {
		uint32_t mtu;
		bool phy;
		uint32_t dev_mtu, overhead;
		bool explicit_mtu;
		uint16_t cfg_mru;
		int err;
		uint32_t want;
	} fam[] = {
		{ 1500, true, 1514, 22, true, 0, 0, 1492 },      // lowered to what the device carries
		{ 1500, true, 9192, 22, true, 0, E2BIG, 1500 },  // past the PPPoE payload: refused
		{ 1400, true, 9192, 22, true, 0, 0, 1400 },
		{ 0, true, 1514, 22, false, 0, 0, 1492 },
		{ 0, true, 1500, 22, false, 0, 0, 1478 },
		{ 0, false, 0, 22, false, 0, 0, 1492 },
		{ 0, true, 1500, 0, false, 0, 0, 1492 },
		{ 0, true, 1500, 22, false, 1300, 0, 1300 },
		{ 0, true, 10, 22, false, 0, 0, 0 },              // a device too small leaves nothing
	};
	for (const auto &c : fam) {
		uint32_t v = c.mtu;
		KT_EXPECT_EQ(pppoe_family_mtu_for(&v, c.phy, c.dev_mtu, c.overhead, c.explicit_mtu, c.cfg_mru), c.err);
		KT_EXPECT_EQ(v, c.want);
	}

	static const struct {
		uint32_t nodes, want;
	} budget[] = { { 1, 20 }, { 100, 20 }, { 500, 25 }, { 1000, 50 }, { 5000, 50 } };
	for (const auto &c : budget)
		KT_EXPECT_EQ(pppoe_visit_budget(c.nodes), c.want);
}

KTEST(PppoeUnits, SessionFramesOnlyForTheirSession)
{
	pp_world w;
	KT_ASSERT_EQ(w.add(1, "ge-0/0/1", 0), 0);
	struct ifl_t *u = w.arg.result;
	pp_world::establish(u, 0x0042);
	auto frame = [](uint16_t sid, uint16_t plen, int pad) {
		uint8_t b[96] = {};
		memcpy(b, our_mac, 6);
		memcpy(b + 6, PEER, 6);
		b[12] = 0x88, b[13] = 0x64, b[14] = 0x11, b[15] = 0;
		b[16] = (uint8_t)(sid >> 8), b[17] = (uint8_t)sid;
		b[18] = (uint8_t)(plen >> 8), b[19] = (uint8_t)plen;
		b[20] = 0xc0, b[21] = 0x21;
		return m_devget(reinterpret_cast<char *>(b), 22 + pad, 0, 0, nullptr);
	};
	// The Ethernet unit carries the PPPoE family.
	struct iff_req fr = {};
	fr.af = PPPOE_UIFL_AF;
	struct iff_config_arg fa = { &fr, W.unit, nullptr, nullptr };
	KT_ASSERT_EQ(pppoe_uifl_iffconfig(W.unit, nullptr, IFR_ADD, &fa), 0);
	struct pppoe_ifl *p = pppoe_ifl_of(u);
	const uint64_t before = W.ed.ed_noproto;
	// Another session, a length past the frame, a session unit down: not
	// served.
	KT_EXPECT_EQ(pppoe_session_input(W.unit, frame(0x0043, 2, 0)), 0);
	KT_EXPECT_EQ(W.ed.ed_noproto, before + 1);
	KT_EXPECT_EQ(pppoe_session_input(W.unit, frame(0x0042, 200, 0)), 0);
	KT_EXPECT_EQ(W.ed.ed_noproto, before + 2);
	u->ifl_flags |= 0x2;
	KT_EXPECT_EQ(pppoe_session_input(W.unit, frame(0x0042, 2, 0)), 0);
	KT_EXPECT_EQ(W.ed.ed_noproto, before + 3);
	u->ifl_flags &= ~0x2u;
	KT_EXPECT_EQ(p->sess->ipackets, 0u);
	// Its own session, padded: queued, the payload bounded by the length.
	KT_EXPECT_EQ(pppoe_session_input(W.unit, frame(0x0042, 2, 30)), 0);
	KT_EXPECT_EQ(W.ed.ed_noproto, before + 3);
	KT_EXPECT_EQ(p->sess->ipackets, 1u);
	KT_EXPECT_EQ(p->sess->ibytes, 2u);
	KT_EXPECT_EQ(p->re_packets, 1u);
	while (sppp_intrq.q.ifq_head != nullptr)
		sppp_softintr(nullptr);
	// Without the PPPoE family the Ethernet unit serves no session.
	KT_ASSERT_EQ(pppoe_uifl_iffconfig(W.unit, fa.result, IFR_DELETE, &fa), 0);
	KT_EXPECT_EQ(pppoe_session_input(W.unit, frame(0x0042, 2, 30)), 0);
	KT_EXPECT_EQ(W.ed.ed_noproto, before + 4);
}

struct idle_world : pp_world {
	struct ifl_t *u = nullptr;
	idle_world()
	{
		pppoe_idle_manual = 1;
		if (add(1, "ge-0/0/1", 0) == 0)
			u = arg.result;
	}
	~idle_world()
	{
		if (u != nullptr)
			pppoe_remove_from_list(u->ifl_index);
		pppoe_timer_running = 0;
		pppoe_timer_count = 0;
		pppoe_idle_manual = 0;
	}
};

KTEST(PppoeIdle, SessionEndsOnlyWhenEnginesAndTimerAgree)
{
	idle_world w;
	KT_ASSERT_TRUE(w.u != nullptr);
	struct pppoe_ifl *p = pppoe_ifl_of(w.u);
	// Not established, or without a timeout: not supervised.
	pppoe_add_to_list(w.u->ifl_index);
	KT_EXPECT_EQ(p->on_list, 0);
	pp_world::establish(w.u, 7, 3);
	pppoe_add_to_list(w.u->ifl_index);
	KT_ASSERT_EQ(p->on_list, 1);
	KT_EXPECT_EQ(p->activity, PPPOE_ACT_PFE | PPPOE_ACT_TIMER);
	KT_EXPECT_EQ(pppoe_total_node_count, 1u);
	KT_EXPECT_TRUE(pppoe_find_ifl_in_list(w.u->ifl_index) == w.u);

	// Traffic keeps it; three idle seconds report it idle once.
	for (int i = 0; i < 2; i++)
		pppoe_idle_timeout_handler(nullptr);
	p->sess->opackets++;
	pppoe_idle_timeout_handler(nullptr);
	KT_EXPECT_EQ(p->idle_secs, 0);
	for (int i = 0; i < 2; i++)
		pppoe_idle_timeout_handler(nullptr);
	KT_EXPECT_EQ(p->activity & PPPOE_ACT_IDLE_REPORTED, 0);
	// Frames the kernel took itself are no traffic.
	p->sess->ipackets++;
	p->re_packets++;
	pppoe_idle_timeout_handler(nullptr);
	KT_EXPECT_EQ(p->activity, PPPOE_ACT_PFE | PPPOE_ACT_IDLE_REPORTED);
	KT_EXPECT_EQ(p->sess->active, 1u);   // the engines still see traffic

	// Traffic withdraws the report.
	p->sess->opackets++;
	pppoe_idle_timeout_handler(nullptr);
	KT_EXPECT_EQ(p->activity, PPPOE_ACT_PFE | PPPOE_ACT_TIMER);
	for (int i = 0; i < 3; i++)
		pppoe_idle_timeout_handler(nullptr);
	KT_EXPECT_EQ(p->activity & PPPOE_ACT_TIMER, 0);

	// Once the engines report idle too, the session ends.
	KT_EXPECT_EQ(pppoe_link_state_handler(4, PPPOE_ACT_PFE, w.u->ifl_index), 0);
	KT_EXPECT_EQ(p->sess->active, 0u);
	KT_EXPECT_TRUE(w.logged("PPPoE: Idle timer expired for ifl pp0.1"));
	// The session's PPP is torn down: no keepalives, no layer 1 for data.
	KT_EXPECT_EQ(w.u->ifl_uppp->pp_lflags & PP_ADDED, 0);
	KT_EXPECT_EQ(w.u->ifl_uppp->ready_flags & (UPPP_L1READY | UPPP_PFE_CHAN_READY), 0);

	pppoe_remove_from_list(w.u->ifl_index);
	KT_EXPECT_EQ(p->on_list, 0);
	KT_EXPECT_EQ(pppoe_total_node_count, 0u);
	KT_EXPECT_TRUE(pppoe_find_ifl_in_list(w.u->ifl_index) == nullptr);
	// The last run with nothing listed stops the timer.
	pppoe_idle_timeout_handler(nullptr);
	KT_EXPECT_EQ(pppoe_timer_running, 0);
	KT_EXPECT_EQ(pppoe_timer_count, 0u);
}

// The engines' confirmation of a session's channel, as the download's
// acknowledgement hands it on: the session's PPP starts once, with the
// keepalive parameters of the unit's link address.
KTEST(PppoeChannel, ConfirmationStartsTheSessionOnce)
{
	pp_world w;
	uint8_t ll[PPPOE_LLADDR_LEN] = { PPPOE_LLADDR_LEN };
	ll[12] = 0x10;   // keepalive parameters present
	le16enc(ll + 14, 25);
	ll[16] = 2;
	ll[17] = 5;
	KT_ASSERT_EQ(w.add(1, "ge-0/0/1", 0, ll), 0);
	struct ifl_t *u = w.arg.result;
	KT_ASSERT_TRUE(u != nullptr && pfe_pppoe_channel_add_done != nullptr);
	struct pppoe_ifl *p = pppoe_ifl_of(u);

	// A session not yet established waits for its discovery.
	pfe_pppoe_channel_add_done(u);
	KT_EXPECT_EQ(p->sess->chan_done, 0u);
	KT_EXPECT_EQ(u->ifl_uppp->ready_flags & UPPP_L1READY, 0);

	pp_world::establish(u, 9);
	pfe_pppoe_channel_add_done(u);
	KT_EXPECT_EQ(p->sess->chan_done, 1u);
	KT_EXPECT_EQ(u->ifl_uppp->ka_interval, 25);
	KT_EXPECT_EQ(u->ifl_uppp->ka_up_count, 2);
	KT_EXPECT_EQ(u->ifl_uppp->ka_down_count, 5);
	KT_EXPECT_NE(u->ifl_uppp->ready_flags & UPPP_L1READY, 0);

	// A second confirmation changes nothing.
	u->ifl_uppp->ka_interval = 7;
	pfe_pppoe_channel_add_done(u);
	KT_EXPECT_EQ(u->ifl_uppp->ka_interval, 7);

	// New parameters on the running session reach its PPP record.
	le16enc(ll + 14, 30);
	ll[16] = 1;
	ll[17] = 4;
	w.lreq = {};
	w.lreq.unit = 1;
	w.lreq.lladdr = ll;
	w.req = {};
	w.arg = { &w.req, &w.lreq, nullptr };
	KT_ASSERT_EQ(pppoe_iflconfig(w.pp, u, IFR_CHANGE, &w.arg), 0);
	KT_EXPECT_EQ(u->ifl_uppp->ka_interval, 30);
	KT_EXPECT_EQ(u->ifl_uppp->ka_up_count, 1);
	KT_EXPECT_EQ(u->ifl_uppp->ka_down_count, 4);

	pfe_pppoe_channel_add_done(nullptr);
	KT_EXPECT_TRUE(w.logged("Can't bring ifl up, ifl not found"));
	p->sess->established = 0;   // nothing for the module to tear down
}

// The Ethernet unit's PPPoE family in a full family reply, through the
// Ethernet device's family hook: item 285 with the names as configured
// (no NUL) and the numbers; a delete or another reply kind carries nothing.
KTEST(PppoeUnits, UnderlyingFamilyReplyCarriesItsOptions)
{
	pp_world w;
	char ac[] = "ac-east", prof[] = "svc";
	if_pfe_pppoe_uifl_options_rec o = {};
	o.ac_name.ptr.set(reinterpret_cast<uint8_t *>(ac));
	o.ac_name.len = sizeof(ac);
	o.dynamic_profile.ptr.set(reinterpret_cast<uint8_t *>(prof));
	o.dynamic_profile.len = sizeof(prof) - 1;
	o.max_sessions = 9;
	o.dupl = 1;
	struct if_info_item it = { 285, &o, sizeof(o), sizeof(o) };
	struct iff_req fr = {};
	fr.af = PPPOE_UIFL_AF;
	fr.items = &it;
	fr.nitems = 1;
	struct iff_config_arg fa = { &fr, W.unit, nullptr, nullptr };
	KT_ASSERT_EQ(pppoe_uifl_iffconfig(W.unit, nullptr, IFR_ADD, &fa), 0);

	auto *a = static_cast<info_arena *>(malloc(sizeof(info_arena), M_TEMP, M_WAITOK | M_ZERO));
	struct iff_info_builder b = { IFF_INFO_TLVS, a, info_arena::add, info_arena::alloc };
	KT_EXPECT_EQ(ether_iffinfo(RTM_GET, fa.result, &b), 0);
	b.kind = IFF_INFO_ITEMS;
	KT_EXPECT_EQ(ether_iffinfo(IFR_DELETE, fa.result, &b), 0);
	KT_EXPECT_EQ(a->n, 0);
	KT_ASSERT_EQ(ether_iffinfo(RTM_GET, fa.result, &b), 0);
	KT_ASSERT_EQ(a->n, 1);
	KT_EXPECT_EQ(a->types[0], 285u);
	const if_pfe_pppoe_uifl_options_rec &r = a->items[0]->u.if_pfe_pppoe_uifl_options;
	KT_ASSERT_EQ(r.ac_name.len, 7u);
	KT_EXPECT_EQ(memcmp(r.ac_name.ptr.get(), "ac-east", 7), 0);
	KT_ASSERT_EQ(r.dynamic_profile.len, 3u);
	KT_EXPECT_EQ(memcmp(r.dynamic_profile.ptr.get(), "svc", 3), 0);
	KT_EXPECT_EQ(r.attr3.len, 0u);
	KT_EXPECT_EQ(r.max_sessions, 9u);
	KT_EXPECT_EQ(r.dupl, 1);
	free(a, M_TEMP);
	KT_EXPECT_EQ(pppoe_uifl_iffconfig(W.unit, fa.result, IFR_DELETE, &fa), 0);
}

// A PPPoE session as a member link of a multilink PPP bundle: the
// session unit's family 43 names the bundle and takes its link bit; a unit
// that is not a PPPoE session is refused.
KTEST(PppoeUnits, SessionIsAMultilinkMemberLink)
{
	pp_world w;
	KT_ASSERT_EQ(w.add(1, "ge-0/0/1", 0), 0);
	struct ifl_t *u = w.arg.result;
	static const struct ml_driver_hooks no_hooks = {};
	struct ifd_t *ls = iftest::new_ifd("ls-0/0/0");
	ls->ifd_media.ifm_mtu = 1500;
	KT_ASSERT_EQ(ifd_attach(ls), 0);
	KT_ASSERT_EQ(ml_ifd_attach(ls, &no_hooks, 8), 0);
	struct ifl_t *bundle = iftest::new_ifl(0);
	bundle->ifl_encaps = ML_ENCAPS_MLPPP;
	KT_ASSERT_EQ(ifl_attach(ls, bundle, IFL_PFE_ID_UNKNOWN, 0), 0);
	KT_ASSERT_EQ(ml_bundle_attach(bundle), 0);

	uint8_t sdl[128] = {};
	sdl[0] = 12 + 95;
	sdl[1] = 18;
	sdl[8] = 108;
	sdl[10] = 95;
	memcpy(sdl + 12, "ls-0/0/0.0", 10);
	sdl[12 + 30] = 10;
	struct iff_req r = {};
	r.af = 43;
	r.lladdr = sdl;
	struct iff_config_arg a = { &r, W.unit, nullptr, nullptr };
	KT_EXPECT_EQ(ml_pppoe_iffconfig(W.unit, nullptr, IFR_ADD, &a), EINVAL);   // the Ethernet unit
	a.ifl = u;
	KT_ASSERT_EQ(pppoe_iffconfig(w.pp, nullptr, IFR_ADD, &a), 0);
	struct iff_t *f = a.result;
	KT_ASSERT_TRUE(f != nullptr);
	KT_EXPECT_TRUE(iff_find(u, 43) == f);
	KT_EXPECT_EQ(u->ifl_uppp->ml_link_index, 0);
	KT_EXPECT_EQ(pppoe_iffconfig(w.pp, f, IFR_DELETE, &a), 0);
	KT_EXPECT_TRUE(iff_find(u, 43) == nullptr);
	KT_EXPECT_EQ(u->ifl_uppp->ml_link_index, -1);

	ml_bundle_detach(bundle);
	ifl_detach(bundle, IFL_PFE_ID_UNKNOWN, 0);
	free(bundle, M_TEMP);
	ml_ifd_detach(ls);
	ifd_detach(ls);
	free(ls, M_TEMP);
}

KTEST(PppoeTunnel, TheRecordAndItsState)
{
	pp_world w;
	KT_ASSERT_EQ(w.add(1, "ge-0/0/1", 0), 0);
	struct ifl_t *u = w.arg.result;
	uint32_t words[11];
	for (int i = 0; i < 11; i++)
		words[i] = 0x01010101u * (uint32_t)(i + 1);
	KT_EXPECT_EQ(pppoe_is_ifl_tunneled(u), 0);
	KT_ASSERT_EQ(pppoe_chan_update_tunnel(u, IFR_ADD, words), 0);
	KT_EXPECT_NE(pppoe_is_ifl_tunneled(u), 0);
	struct pppoe_tunnel_state st = {};
	KT_EXPECT_TRUE(pppoe_get_tunnel_state(u, &st) == u);
	KT_EXPECT_EQ(st.present, 1);
	KT_EXPECT_EQ(st.a, words[6]);                 // byte 24
	KT_EXPECT_EQ(st.e, words[1]);                 // byte 4
	KT_EXPECT_EQ(st.f, (uint16_t)words[0]);       // byte 2
	KT_EXPECT_EQ(pppoe_chan_update_tunnel(u, IFR_DELETE, nullptr), 0);
	KT_EXPECT_EQ(pppoe_chan_update_tunnel(u, 2, words), EOPNOTSUPP);
	// Not a PPPoE unit: nothing to tunnel, state untouched.
	KT_EXPECT_EQ(pppoe_chan_update_tunnel(W.unit, IFR_ADD, words), EOPNOTSUPP);
	struct pppoe_tunnel_state none = {};
	(void)pppoe_get_tunnel_state(W.unit, &none);
	KT_EXPECT_EQ(none.present, 0);
	// Deleting a LAC route never added.
	KT_EXPECT_EQ(pppoe_update_lac_route(nullptr, 32, u, 81, IFR_DELETE, nullptr), 0);
}

} // namespace
