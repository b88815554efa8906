// The counters of a bundle member's slow-protocol frames: LACPDUs of the
// right length counted as received (wrong lengths illegal, a bundle with
// LACP off counts nothing), Marker PDUs answered and counted (their
// malformed kinds illegal), other subtypes unhandled, a port that is no
// member counted nowhere; the kernel's own LACPDU and the daemon's counted
// as sent; the port's own frames sent from its hardware address.
#include <initializer_list>

#include "sys/net/if_802_3ad/if_802_3ad.h"
#include "sys/net/media/if_ether.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "tests/sys/kern/test_mbuf_util.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

using namespace arptest;

const uint8_t SLOW_MAC[6] = { 0x01, 0x80, 0xC2, 0, 0, 0x02 };
struct ifd_t bundle_dev;
struct lacp_aggr aggr;
bool member_on;

struct ifl_t *unit_of(struct ifl_t *m) { return member_on && m == W.unit ? m : nullptr; }
struct lacp_aggr *aggr_of(struct ifd_t *d) { return d == W.dev ? &aggr : nullptr; }
int raw_out(struct ifd_t *, struct mbuf *m)
{
	W.keep(m);
	return 0;
}

// W's port as the only member of a bundle whose LACP mode is given.
struct rig {
	struct i802_3ad_ops saved = i802_3ad_hooks;
	int saved_user = lacp_in_userspace;
	struct ae_cifd_t *port = nullptr;
	rig(uint16_t mode, int userspace)
	{
		make();
		W.dev->ifd_rawoutput = raw_out;
		lacp_in_userspace = userspace;
		lacp_aggr_init(&aggr, &bundle_dev);
		aggr.options.mode = mode;
		aggr.options.periodic = LACP_PERIODIC_FAST;
		i802_3ad_hooks = {};
		i802_3ad_hooks.bundle_unit_of = unit_of;
		i802_3ad_hooks.aggr_of = aggr_of;
		member_on = true;
		mtx_lock(&Giant);
		port = lacp_member_add(&aggr, W.dev);
		mtx_unlock(&Giant);
	}
	// A fresh record, counters at 0, in a bundle of this mode.
	void renew(uint16_t mode)
	{
		mtx_lock(&Giant);
		lacp_member_remove(port);
		aggr.options.mode = mode;
		port = lacp_member_add(&aggr, W.dev);
		mtx_unlock(&Giant);
	}
	~rig()
	{
		mtx_lock(&Giant);
		lacp_member_remove(port);
		mtx_unlock(&Giant);
		i802_3ad_hooks = saved;
		lacp_in_userspace = saved_user;
		member_on = false;
	}
	// One frame in, and the LACP queue run, as the receive path and the
	// software interrupt would.
	void in(const uint8_t *f, int len)
	{
		struct mbuf *m = m_devget((char *)f, len, 0, 0, nullptr);
		m->m_pkthdr.rcvidx = W.unit->ifl_index;
		mtx_lock(&Giant);
		(void)i802_3_slow_recv_input(m);
		lacp_softintr(nullptr);
		mtx_unlock(&Giant);
	}
};

// A slow-protocol frame of the subtype: 14 + 110 octets, a LACPDU's or a
// Marker PDU's TLV header.
struct slow_frame {
	uint8_t b[160] = {};
	int len = SLOW_FRAME_LEN;
	explicit slow_frame(uint8_t subtype)
	{
		memcpy(b, SLOW_MAC, 6);
		b[6] = 0x02;
		b[11] = 0x77;
		be16enc(b + 12, 0x8809);
		b[14] = subtype;
		b[15] = 1;
		b[16] = 1;
		b[17] = subtype == SLOW_SUBTYPE_LACP ? 20 : 16;
		b[18 + 14] = 1;   // an actor port: the machines take it
	}
};

struct counts {
	uint32_t lacpdu_rx, marker_rx, unhandled_rx, illegal_rx, marker_resp_tx;
	bool operator==(const counts &o) const
	{
		return lacpdu_rx == o.lacpdu_rx && marker_rx == o.marker_rx && unhandled_rx == o.unhandled_rx &&
		    illegal_rx == o.illegal_rx && marker_resp_tx == o.marker_resp_tx;
	}
};
counts of(const struct agg_cifd_link *l)
{
	return { l->lacpdu_rx, l->marker_rx, l->unhandled_rx, l->illegal_rx, l->marker_resp_tx };
}

} // namespace

KTEST(LacpInput, MemberFramesAreCountedByKind)
{
	struct {
		const char *what;
		uint8_t subtype;
		int len;
		int off, value;      // one octet changed (off < 0: none)
		uint16_t mode;
		counts want;
		int answers;
	} cases[] = {
		{ "a LACPDU", SLOW_SUBTYPE_LACP, 124, -1, 0, LACP_MODE_ACTIVE, { 1, 0, 0, 0, 0 }, 0 },
		{ "a LACPDU of 125 octets", SLOW_SUBTYPE_LACP, 125, -1, 0, LACP_MODE_ACTIVE, { 0, 0, 0, 1, 0 }, 0 },
		{ "a LACPDU of 60 octets", SLOW_SUBTYPE_LACP, 60, -1, 0, LACP_MODE_ACTIVE, { 0, 0, 0, 1, 0 }, 0 },
		{ "a LACPDU with LACP off", SLOW_SUBTYPE_LACP, 124, -1, 0, LACP_MODE_OFF, { 0, 0, 0, 0, 0 }, 0 },
		{ "a Marker PDU", SLOW_SUBTYPE_MARKER, 124, -1, 0, LACP_MODE_ACTIVE, { 0, 1, 0, 0, 1 }, 1 },
		{ "a Marker PDU with LACP off", SLOW_SUBTYPE_MARKER, 124, -1, 0, LACP_MODE_OFF, { 0, 1, 0, 0, 1 }, 1 },
		{ "a Marker PDU of length 15", SLOW_SUBTYPE_MARKER, 124, 17, 15, LACP_MODE_ACTIVE, { 0, 0, 0, 1, 0 }, 0 },
		{ "a Marker response", SLOW_SUBTYPE_MARKER, 124, 16, 2, LACP_MODE_ACTIVE, { 0, 0, 0, 1, 0 }, 0 },
		{ "a Marker PDU of 125 octets", SLOW_SUBTYPE_MARKER, 125, -1, 0, LACP_MODE_ACTIVE, { 0, 0, 0, 1, 0 }, 0 },
		{ "a Marker PDU of 20 octets", SLOW_SUBTYPE_MARKER, 20, -1, 0, LACP_MODE_ACTIVE, { 0, 0, 0, 1, 0 }, 0 },
		{ "subtype 5", 5, 124, -1, 0, LACP_MODE_ACTIVE, { 0, 0, 1, 0, 0 }, 0 },
	};
	rig r(LACP_MODE_ACTIVE, 1);
	for (const auto &c : cases) {
		r.renew(c.mode);
		KT_ASSERT_TRUE(r.port != nullptr);
		slow_frame f(c.subtype);
		if (c.off >= 0)
			f.b[c.off] = (uint8_t)c.value;
		W.nframes = 0;
		r.in(f.b, c.len);
		KT_EXPECT_TRUE(of(r.port->link) == c.want);
		if (!(of(r.port->link) == c.want))
			printf("%s: rx %u marker %u unhandled %u illegal %u resp %u\n", c.what, r.port->link->lacpdu_rx,
			    r.port->link->marker_rx, r.port->link->unhandled_rx, r.port->link->illegal_rx,
			    r.port->link->marker_resp_tx);
		KT_EXPECT_EQ(W.nframes, c.answers);
		if (c.answers == 1) {
			// From the port's own address, the TLV now a response, the rest as sent.
			KT_EXPECT_EQ(W.frames[0].len, 124);
			KT_EXPECT_EQ(memcmp(W.frames[0].b + 6, our_mac, 6), 0);
			KT_EXPECT_EQ(W.frames[0].b[16], MARKER_TLV_RESPONSE);
			f.b[16] = MARKER_TLV_RESPONSE;
			KT_EXPECT_EQ(memcmp(W.frames[0].b + 12, f.b + 12, 112), 0);
		}
	}
}

// A port that is no member counts nothing and answers nothing.
KTEST(LacpInput, APortThatIsNoMemberCountsNothing)
{
	rig r(LACP_MODE_ACTIVE, 1);
	KT_ASSERT_TRUE(r.port != nullptr);
	member_on = false;
	W.nframes = 0;
	for (uint8_t subtype : { SLOW_SUBTYPE_LACP, SLOW_SUBTYPE_MARKER, (uint8_t)5 }) {
		slow_frame f(subtype);
		r.in(f.b, f.len);
	}
	KT_EXPECT_TRUE(of(r.port->link) == (counts{ 0, 0, 0, 0, 0 }));
	KT_EXPECT_EQ(W.nframes, 0);
}

// The kernel's LACPDU: 124 octets to the group address from the port,
// our system and the port's state, counted sent. The daemon's frame is
// counted when it leaves; one for a port that left goes nowhere.
KTEST(LacpInput, SentLacpdusAreCounted)
{
	rig r(LACP_MODE_ACTIVE, 0);
	KT_ASSERT_TRUE(r.port != nullptr);
	memcpy(lacp_system_vars.mac, our_mac, 6);
	W.nframes = 0;
	const uint32_t tx = r.port->link->lacpdu_tx;
	mtx_lock(&Giant);
	KT_EXPECT_EQ(lacp_xmit_pdu(r.port), 0);
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(r.port->link->lacpdu_tx, tx + 1);
	KT_ASSERT_TRUE(W.nframes >= 1);
	const auto &f = W.frames[W.nframes - 1];
	KT_EXPECT_EQ(f.len, 124);
	KT_EXPECT_EQ(memcmp(f.b, SLOW_MAC, 6), 0);
	KT_EXPECT_EQ(be16dec(f.b + 12), 0x8809);
	const auto *pdu = reinterpret_cast<const struct lacp_pdu *>(f.b + 14);
	KT_EXPECT_EQ(pdu->subtype, SLOW_SUBTYPE_LACP);
	KT_EXPECT_EQ(pdu->actor.info_len, 20);
	KT_EXPECT_EQ(memcmp(pdu->actor.system, our_mac, 6), 0);
	KT_EXPECT_EQ(pdu->actor.state, r.port->actor_oper_state);
	KT_EXPECT_EQ(pdu->collector_tlv_type, 3);

	slow_frame d(SLOW_SUBTYPE_LACP);
	struct mbuf *m = m_devget((char *)d.b, d.len, 0, 0, nullptr);
	m->m_pkthdr.fwdidx = W.unit->ifl_index;
	mtx_lock(&Giant);
	KT_EXPECT_EQ(lacp_proto_output(m), 0);
	KT_EXPECT_EQ(r.port->link->lacpdu_tx, tx + 2);
	member_on = false;
	m = m_devget((char *)d.b, d.len, 0, 0, nullptr);
	m->m_pkthdr.fwdidx = W.unit->ifl_index;
	KT_EXPECT_EQ(lacp_proto_output(m), ENOENT);
	KT_EXPECT_EQ(lacp_proto_output(nullptr), ENOBUFS);
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(r.port->link->lacpdu_tx, tx + 2);
}

// A member sends its LACPDUs and Marker responses from the port's own
// hardware address, not the station address it took from its bundle; a
// port that keeps no hardware record sends from its station address.
KTEST(LacpInput, SlowFramesGoFromThePortsHardwareAddress)
{
	const uint8_t hw_mac[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x77 };
	uint8_t hw_sdl[ETHER_SDL_MIN];
	ether_sdl_fill(hw_sdl, hw_mac);
	rig r(LACP_MODE_ACTIVE, 0);
	KT_ASSERT_TRUE(r.port != nullptr);
	const uint8_t *station = ether_station_mac(W.dev);
	KT_ASSERT_TRUE(station != nullptr);
	uint8_t station_mac[6];
	memcpy(station_mac, station, 6);
	KT_ASSERT_TRUE(memcmp(station_mac, hw_mac, 6) != 0);
	const uint8_t *saved_hw = W.dev->ifd_hwaddr;
	struct {
		const uint8_t *hwaddr;
		const uint8_t *want;
	} cases[] = { { hw_sdl, hw_mac }, { nullptr, station_mac } };
	for (const auto &c : cases) {
		W.dev->ifd_hwaddr = c.hwaddr;
		W.nframes = 0;
		mtx_lock(&Giant);
		KT_EXPECT_EQ(lacp_xmit_pdu(r.port), 0);
		mtx_unlock(&Giant);
		KT_ASSERT_TRUE(W.nframes == 1);
		KT_EXPECT_EQ(memcmp(W.frames[0].b + ETHER_ADDR_LEN, c.want, 6), 0);

		slow_frame mk(SLOW_SUBTYPE_MARKER);
		r.in(mk.b, mk.len);
		KT_ASSERT_TRUE(W.nframes == 2);
		KT_EXPECT_EQ(memcmp(W.frames[1].b + ETHER_ADDR_LEN, c.want, 6), 0);
		KT_EXPECT_EQ(reinterpret_cast<const struct marker_pdu *>(W.frames[1].b + ETHER_HDR_LEN)->tlv_type,
		    MARKER_TLV_RESPONSE);
	}
	W.dev->ifd_hwaddr = saved_hw;
}
