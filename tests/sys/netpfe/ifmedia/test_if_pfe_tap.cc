// The tap device: the mode the engines are told follows the mismatch
// listeners and tap units that come and go through the routing socket;
// the packets the engines hand up are checked against their routes or
// answered toward their senders.
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/sysconf.h"
#include "sys/net/if/if_family.h"
#include "sys/net/route/rtresolve.h"
#include "sys/net/sysconf.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/tcp/tcp_var.h"
#include "sys/netpfe/ifmedia/if_pfe_tap.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netrtsock/cfg/rtsock_sysconf.h"
#include "sys/netrtsock/if/rtsock_ifmm.h"
#include "sys/sys/module.h"
#include "tests/sys/netinet/arp_fixture.h"
#include "tests/sys/netpfe/pfe_capture.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace {

int marks;
void count_marks(uint32_t items)
{
	if (items & SYSCONF_TAP_DISCARD_SAMPLE)
		marks++;
}

struct mark_counter {
	void (*was)(uint32_t) = sysconf_changed;
	mark_counter()
	{
		marks = 0;
		sysconf_changed = count_marks;
	}
	~mark_counter() { sysconf_changed = was; }
};

// The mode an engine that takes route messages is sent now.
int mode_sent(struct pfe_peer_t *p)
{
	pfecap::cap.n = 0;
	if (rt_msg_discard_sample(p) != 0)
		return -1;
	peer_flush(p);
	for (int i = 0; i < pfecap::cap.n; i++) {
		const pfecap::cmsg &c = pfecap::cap.m[i];
		if (c.type == PFE_MSG_TYPE_RT && c.subtype == PFE_RT_MSG_DISCARD_SAMPLE && c.length == 4)
			return c.body[1] == 0 && c.body[2] == 0 && c.body[3] == 0 ? c.body[0] : -2;
	}
	return -3;
}

void kernel_listener(void *, int16_t, uint32_t, uint16_t, const uint8_t *) {}

struct pfe_peer_t *route_engine(void)
{
	struct pfe_peer_t *p = pfecap::capture_peer(3, {});
	for (uint32_t s = 0; s < PFE_RCV_NSUBTYPES; s++)
		p->pfe_rcv.pfe_rcv_modes[PFE_MSG_TYPE_RT][s] = 4;
	return p;
}

} // namespace

// The device the module made, and what it refuses.
KTEST(TapDevice, ModuleDeviceAndRefusals)
{
	struct ifd_t *tap = ifd_find("tap", 3);
	KT_ASSERT_TRUE(tap == &if_pfe_tap_ifd);
	KT_EXPECT_EQ(tap->ifd_index, TAP_IFD_INDEX);
	KT_EXPECT_TRUE(ifd_get_by_index(TAP_IFD_INDEX) == tap);
	KT_EXPECT_EQ(tap->ifd_media.ifm_link, 255);
	KT_EXPECT_EQ(tap->ifd_media.ifm_speed, ~0ull);
	KT_EXPECT_TRUE(rts_ifmmregister_callback == if_pfe_tap_ifmismatch_register);
	KT_EXPECT_TRUE(sysconf_rts_set_vector[SYSCONF_TAP_SLOT] == if_pfe_tap_discard_sample_set);
	KT_EXPECT_TRUE(pfe_sysconf_vector[SYSCONF_TAP_SLOT] == rt_msg_discard_sample);
	KT_EXPECT_EQ(if_pfe_tap_modevent(nullptr, MOD_UNLOAD, nullptr), EINVAL);
	KT_EXPECT_EQ(if_pfe_tap_modevent(nullptr, MOD_SHUTDOWN, nullptr), EOPNOTSUPP);
	for (int af : { 2, 28, 7, 37, 50 }) {
		struct iff_t f = {};
		f.iff_af = (uint8_t)af;
		KT_EXPECT_EQ(if_pfe_tap_iffconfig(tap, &f, IFR_ADD, nullptr), EPROTONOSUPPORT);
	}
	struct ifd_req req = {};
	KT_EXPECT_EQ(if_pfe_tap_ifdconfig(tap, IFR_ADD, &req), EOPNOTSUPP);
	KT_EXPECT_EQ(if_pfe_tap_ifdconfig(tap, IFR_DELETE, &req), EOPNOTSUPP);
	struct if_info_item item = {};
	req.items = &item;
	req.nitems = 1;
	KT_EXPECT_EQ(if_pfe_tap_ifdconfig(tap, IFR_CHANGE, &req), ENOTTY);
	// disabling the device takes its up state away, enabling gives it back
	req.items = nullptr;
	req.nitems = 0;
	req.dev_flags = IFD_F_DOWN;
	KT_EXPECT_EQ(if_pfe_tap_ifdconfig(tap, IFR_CHANGE, &req), 0);
	KT_EXPECT_EQ(tap->ifd_devflags & 0x2, 0);
	KT_EXPECT_TRUE(tap->ifd_flags & IFD_F_DOWN);
	req.dev_flags = 0;
	KT_EXPECT_EQ(if_pfe_tap_ifdconfig(tap, IFR_CHANGE, &req), 0);
	KT_EXPECT_EQ(tap->ifd_devflags & 0x2, 0x2);
	KT_EXPECT_FALSE(tap->ifd_flags & IFD_F_DOWN);
}

// Two mismatch listeners and a tap unit: mode 2; the unit goes: 1; both
// listeners go: 0. Every change marks the item, a remove below zero too.
KTEST(TapDevice, ListenersAndUnitsSetTheMode)
{
	ifmsgtest::setup();
	mark_counter mc;
	struct pfe_peer_t *fe = route_engine();
	KT_EXPECT_EQ(mode_sent(fe), 0);
	// the routing socket's topic is one listener, however many sockets
	// take it; a kernel listener is another
	struct socket *l1 = kt_rts_socket(), *l2 = kt_rts_socket(), *w = kt_rts_socket();
	sotortcb(l1)->rtcb_pid += 1000;
	sotortcb(l2)->rtcb_pid += 2000;
	KT_ASSERT_EQ(kt_rts_set_topics(l1, 1ull << RTS_TOPIC_IFMM), 0);
	KT_ASSERT_EQ(kt_rts_set_topics(l2, 1ull << RTS_TOPIC_IFMM), 0);
	KT_EXPECT_EQ(if_pfe_tap_type_listeners[TAP_LISTENER_SAMPLE], 1u);
	KT_ASSERT_EQ(rts_ifmmregister(0, kernel_listener, nullptr), 1);
	KT_EXPECT_EQ(if_pfe_tap_type_listeners[TAP_LISTENER_SAMPLE], 2u);
	KT_EXPECT_EQ(mode_sent(fe), 1);
	const uint32_t unit = ifmsgtest::add_unit(w, "tap", 0);
	KT_ASSERT_NE(unit, 0u);
	KT_EXPECT_EQ(if_pfe_tap_type_listeners[TAP_LISTENER_UNIT], 1u);
	KT_EXPECT_EQ(if_pfe_tap_listeners, 3u);
	KT_EXPECT_EQ(mode_sent(fe), 2);
	KT_EXPECT_EQ(marks, 3);
	// only unit 0
	KT_EXPECT_EQ(ifmsgtest::send(w, RTS_TYPE_IFL, ifmsgtest::ifl_rec(RTM_ADD, "tap", 1)), EINVAL);
	KT_ASSERT_EQ(ifmsgtest::send(w, RTS_TYPE_IFL, ifmsgtest::ifl_rec(RTM_DELETE, "tap", 0, unit)), 0);
	KT_EXPECT_EQ(if_pfe_tap_type_listeners[TAP_LISTENER_UNIT], 0u);
	KT_EXPECT_EQ(mode_sent(fe), 1);
	KT_ASSERT_EQ(kt_rts_set_topics(l1, 0), 0);
	KT_ASSERT_EQ(kt_rts_set_topics(l2, 0), 0);
	KT_EXPECT_EQ(mode_sent(fe), 1);
	KT_ASSERT_EQ(rts_ifmmregister(1, kernel_listener, nullptr), 1);
	KT_EXPECT_EQ(mode_sent(fe), 0);
	KT_EXPECT_EQ(if_pfe_tap_listeners, 0u);
	const int before = marks;
	if_pfe_tap_remove_listener(TAP_LISTENER_SAMPLE);
	if_pfe_tap_remove_listener(7);
	KT_EXPECT_EQ(if_pfe_tap_type_listeners[TAP_LISTENER_SAMPLE], 0u);
	KT_EXPECT_EQ(if_pfe_tap_listeners, 0u);
	KT_EXPECT_EQ(marks, before + 2);
	// an engine that does not take the message is not sent it
	fe->pfe_rcv.pfe_rcv_modes[PFE_MSG_TYPE_RT][PFE_RT_MSG_DISCARD_SAMPLE] = 0;
	pfecap::cap.n = 0;
	KT_EXPECT_EQ(rt_msg_discard_sample(fe), 0);
	peer_flush(fe);
	KT_EXPECT_EQ(pfecap::cap.n, 0);
	soclose(l1);
	soclose(l2);
	soclose(w);
}

// A set through the system configuration takes the sampling count, unless
// the mastership machinery is in charge; a get reads it back.
KTEST(TapDevice, DiscardSampleSetAndGet)
{
	mark_counter mc;
	const uint32_t held[2] = { qzv_kernel_caps[QZV_CAP_PMASTER], qzv_kernel_caps[QZV_CAP_PBACKUP] };
	qzv_kernel_caps[QZV_CAP_PMASTER] = qzv_kernel_caps[QZV_CAP_PBACKUP] = 0;
	struct rts_sysconf_msg_rec m = {};
	m.v6 = 4;
	if_pfe_tap_add_listener(TAP_LISTENER_UNIT);
	marks = 0;
	sysconf_rts_set_vector[SYSCONF_TAP_SLOT](&m);
	KT_EXPECT_EQ(if_pfe_tap_type_listeners[TAP_LISTENER_SAMPLE], 4u);
	KT_EXPECT_EQ(if_pfe_tap_listeners, 5u);
	KT_EXPECT_EQ(marks, 1);
	sysconf_rts_set_vector[SYSCONF_TAP_SLOT](&m);
	KT_EXPECT_EQ(marks, 1);
	m.v6 = 1;
	sysconf_rts_set_vector[SYSCONF_TAP_SLOT](&m);
	KT_EXPECT_EQ(if_pfe_tap_listeners, 2u);
	for (int cap : { QZV_CAP_PMASTER, QZV_CAP_PBACKUP }) {
		qzv_kernel_caps[cap] = 1;
		m.v6 = 9;
		sysconf_rts_set_vector[SYSCONF_TAP_SLOT](&m);
		qzv_kernel_caps[cap] = 0;
		KT_EXPECT_EQ(if_pfe_tap_type_listeners[TAP_LISTENER_SAMPLE], 1u);
	}
	KT_EXPECT_EQ(marks, 2);
	struct rts_sysconf_msg_rec r = {};
	KT_EXPECT_EQ(sysconf_rts_get_vector[SYSCONF_TAP_SLOT](&r, nullptr), 0);
	KT_EXPECT_EQ(r.v6, 1u);
	qzv_kernel_caps[QZV_CAP_PMASTER] = held[0];
	qzv_kernel_caps[QZV_CAP_PBACKUP] = held[1];
}

namespace {

using namespace arptest;

const uint8_t nbr_mac[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };

uint16_t cksum(const uint8_t *p, int n, uint32_t sum = 0)
{
	for (int i = 0; i + 1 < n; i += 2)
		sum += be16dec(p + i);
	if (n & 1)
		sum += (uint32_t)p[n - 1] << 8;
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (uint16_t)~sum;
}

// An IPv4 packet from 192.0.2.2 to dst with 8 bytes of its protocol, as
// the engines hand it up on the test unit (or another arrival unit).
struct mbuf *ipv4(uint32_t dst, uint8_t proto, uint32_t arrival, int eth = 0, uint8_t code = 0xff)
{
	uint8_t b[18 + 40] = {};
	int off = 0;
	if (eth != 0) {
		memcpy(b, our_mac, 6);
		memcpy(b + 6, nbr_mac, 6);
		if (eth == 18) {
			be16enc(b + 12, 0x8100);
			be16enc(b + 14, 7);
		}
		be16enc(b + eth - 2, 0x0800);
		off = eth;
	}
	uint8_t *ip = b + off;
	const int tlen = proto == 6 ? 20 : 8;
	ip[0] = 0x45;
	be16enc(ip + 2, (uint16_t)(20 + tlen));
	ip[8] = 64;
	ip[9] = proto;
	be32enc(ip + 12, arptest::ip(192, 0, 2, 2));
	be32enc(ip + 16, dst);
	be16enc(ip + 10, cksum(ip, 20));
	uint8_t *t = ip + 20;
	be16enc(t, 4000);
	be16enc(t + 2, 80);
	if (proto == 6) {
		be32enc(t + 4, 1000);
		t[12] = 0x50;
		t[13] = 0x02;   // SYN
		be16enc(t + 14, 1024);
		uint8_t ph[12];
		memcpy(ph, ip + 12, 8);
		ph[8] = 0;
		ph[9] = 6;
		be16enc(ph + 10, (uint16_t)tlen);
		uint32_t s = 0;
		for (int i = 0; i < 12; i += 2)
			s += be16dec(ph + i);
		be16enc(t + 16, cksum(t, tlen, s));
	}
	struct mbuf *m = m_devget((char *)b, off + 20 + tlen, 0, arrival, nullptr);
	m->m_pkthdr.rcvidx = arrival;
	if (code != 0xff) {
		struct m_tag *tag = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_TAP_REJECT, 1, M_NOWAIT);
		*static_cast<uint8_t *>(m_tag_data(tag)) = code;
		m_tag_prepend(m, tag);
	}
	return m;
}

} // namespace

// Multicast copies are checked against their routes: link-local groups
// are not eligible, a group without a route is counted, one whose route
// expects the arrival unit matches, another arrival is a mismatch.
KTEST(TapDevice, MulticastCopiesAgainstTheirRoutes)
{
	make(1500);
	const uint32_t u = W.unit->ifl_index;
	struct rnh_t *nh = rttest::plain_nh(RNH_UNICAST);
	nh->rnh_ifl_index = u;
	KT_ASSERT_TRUE(rttest::add(W.rtb, arptest::ip(239, 1, 1, 1), 32, nh, RTT_USER) != nullptr);
	const uint32_t was[4] = { rtr_stats[RTR_STAT_TAP_IN], rtr_stats[RTR_STAT_TAP_NO_ROUTE],
		rtr_stats[RTR_STAT_TAP_MATCH], rtr_stats[RTR_STAT_TAP_NOT_ELIGIBLE] };
	const uint64_t unheard = if_mismatch_stats.unheard;
	if_pfe_tap_input(2, ipv4(arptest::ip(224, 0, 0, 5), 17, u));
	if_pfe_tap_input(2, ipv4(arptest::ip(198, 51, 100, 9), 17, u));
	if_pfe_tap_input(2, ipv4(arptest::ip(239, 1, 1, 1), 17, u));
	if_pfe_tap_input(2, ipv4(arptest::ip(239, 9, 9, 9), 17, u));
	if_pfe_tap_input(2, ipv4(arptest::ip(239, 1, 1, 1), 17, u + 1000));
	if_pfe_tap_input(99, ipv4(arptest::ip(239, 1, 1, 1), 17, u));
	KT_EXPECT_EQ(rtr_stats[RTR_STAT_TAP_IN] - was[0], 5u);
	KT_EXPECT_EQ(rtr_stats[RTR_STAT_TAP_NOT_ELIGIBLE] - was[3], 2u);
	KT_EXPECT_EQ(rtr_stats[RTR_STAT_TAP_NO_ROUTE] - was[1], 1u);
	KT_EXPECT_EQ(rtr_stats[RTR_STAT_TAP_MATCH] - was[2], 1u);
	KT_EXPECT_EQ(if_mismatch_stats.unheard - unheard, 1u);

	// IPv6: the scope nibble alone decides
	struct {
		uint8_t b0, b1;
		bool eligible;
	} v6[] = { { 0xff, 0x02, false }, { 0xff, 0x01, false }, { 0x20, 0x00, false }, { 0xff, 0x05, true },
		{ 0x20, 0x0e, true } };
	for (const auto &c : v6) {
		uint8_t h[40] = {};
		h[0] = 0x60;
		h[6] = 17;
		h[24] = c.b0;
		h[25] = c.b1;
		struct mbuf *m = m_devget((char *)h, 40, 0, u, nullptr);
		m->m_pkthdr.rcvidx = u;
		const uint32_t ne = rtr_stats[RTR_STAT_TAP_NOT_ELIGIBLE];
		if_pfe_tap_input(6, m);
		KT_EXPECT_EQ(rtr_stats[RTR_STAT_TAP_NOT_ELIGIBLE] - ne, c.eligible ? 0u : 1u);
	}
}

// Rejected frames: TCP with a code above 15 gets a reset, anything else
// an unreachable with the code (1 past 15); a VLAN header is stripped
// too; an untagged frame is dropped.
KTEST(TapDevice, RejectedFramesAnswerTheirSenders)
{
	make(1500);
	sdl l2(nbr_mac);
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, arptest::ip(192, 0, 2, 2), l2.b), 0);
	in_rtb_state_get(0, true)->def_local = arptest::ip(192, 0, 2, 1);
	const uint32_t u = W.unit->ifl_index;
	struct {
		uint8_t proto;
		uint8_t code;
		int eth;
		int icmp_code;   // -1: a reset
	} cases[] = {
		{ 6, 13, 14, 13 },
		{ 6, 16, 14, -1 },
		{ 17, 20, 14, 1 },
		{ 17, 3, 18, 3 },
		{ 6, 16, 18, -1 },
	};
	for (const auto &c : cases) {
		W.nframes = 0;
		if_pfe_tap_input(35, ipv4(arptest::ip(192, 0, 2, 1), c.proto, u, c.eth, c.code));
		KT_ASSERT_EQ(W.nframes, 1);
		const uint8_t *f = W.frames[0].b + 14;
		KT_EXPECT_EQ(be32dec(f + 16), arptest::ip(192, 0, 2, 2));
		if (c.icmp_code < 0) {
			KT_EXPECT_EQ(f[9], 6);
			KT_EXPECT_TRUE(f[20 + 13] & 0x04);   // RST
		} else {
			KT_EXPECT_EQ(f[9], 1);
			KT_EXPECT_EQ(f[20], ICMP_UNREACH);
			KT_EXPECT_EQ(f[21], c.icmp_code);
		}
	}
	W.nframes = 0;
	if_pfe_tap_input(35, ipv4(arptest::ip(192, 0, 2, 1), 17, u, 14));
	KT_EXPECT_EQ(W.nframes, 0);
}
