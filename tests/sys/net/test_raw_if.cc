// The raw interface domain inside the kernel: which sockets a control
// frame reaches and what each counter says when none does, the records
// built from a frame's tags and bridge metadata, the device checks of a
// send and the tags a send's records become.
#include "sys/net/bridge_pkthdr.h"
#include "sys/net/media/if_ethoam.h"
#include "sys/net/raw_if.h"
#include "sys/net/if/if_vnode.h"
#include "platform/ztseries/sys/platform_props.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/netbridge/vpls_input.h"
#include "sys/netinet6/nd6_snd.h"
#include "sys/sys/endian.h"
#include "sys/sys/sockbuf.h"
#include "sys/sys/socketvar.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

using namespace arptest;

struct socket *open_raw(int proto)
{
	struct thread *td = curthread;
	struct socket *so = nullptr;
	KT_EXPECT_EQ(socreate(PF_RAWIF, &so, SOCK_RAW, proto, td->td_ucred, td), 0);
	return so;
}

struct mbuf *frame_on(uint32_t rcvidx)
{
	uint8_t b[60] = { 0x01, 0x80, 0xC2, 0, 0, 0x0E };
	struct mbuf *m = m_devget((char *)b, sizeof(b), 0, 0, nullptr);
	m->m_pkthdr.rcvidx = rcvidx;
	return m;
}

// Type and 32-bit value of each record in a control mbuf.
struct cmsgs {
	uint32_t type[8], len[8], word[8];
	int n;
};
cmsgs records_of(struct socket *so)
{
	cmsgs r = {};
	struct mbuf *c = so->so_rcv.sb_mb;
	if (c == nullptr || c->m_type != MT_CONTROL)
		return r;
	const uint8_t *p = mtod(c, const uint8_t *);
	for (int off = 0; off + 12 <= c->m_len && r.n < 8; r.n++) {
		r.len[r.n] = le32dec(p + off);
		r.type[r.n] = le32dec(p + off + 8);
		r.word[r.n] = r.len[r.n] >= 16 ? le32dec(p + off + 12) : le16dec(p + off + 12);
		off += (r.len[r.n] + 3) & ~3u;
	}
	return r;
}

uint32_t stat(int i) { return raw_if_stats.c[i]; }

int setopt(struct socket *so, int name, int32_t v)
{
	struct sockopt o = { SOPT_SET, 1000, name, &v, sizeof(v), nullptr };
	return sosetopt(so, &o);
}

KTEST(RawIf, WhichSocketsAFrameReachesAndTheCountersOfTheRest)
{
	make();
	mtx_lock(&Giant);
	uint32_t idx = W.unit->ifl_index;
	struct socket *stp = open_raw(7), *typed = open_raw(7);
	KT_ASSERT_TRUE(stp != nullptr && typed != nullptr);

	uint32_t p0 = stat(RAWIF_ST_PROTO0);
	raw_if_input(frame_on(idx), 0);
	KT_EXPECT_EQ(stat(RAWIF_ST_PROTO0), p0 + 1);

	uint32_t unk = stat(RAWIF_ST_UNKNOWN_IF);
	raw_if_input(frame_on(0x7fff0001), 7);
	KT_EXPECT_EQ(stat(RAWIF_ST_UNKNOWN_IF), unk + 1);
	KT_EXPECT_EQ(stp->so_rcv.sb_cc, 0u);

	uint32_t none = stat(RAWIF_ST_NO_LISTENER), drop = stat(RAWIF_ST_RCV_DROP + 11);
	raw_if_input(frame_on(idx), 11);
	KT_EXPECT_EQ(stat(RAWIF_ST_NO_LISTENER), none + 1);
	KT_EXPECT_EQ(stat(RAWIF_ST_RCV_DROP + 11), drop + 1);

	// A device-type filter of another type, then of the device's own.
	KT_ASSERT_EQ(setopt(typed, RAWIF_OPT_DEVTYPE, W.dev->ifd_media.ifm_type + 1), 0);
	uint32_t got = stat(RAWIF_ST_DELIVERED + 7);
	raw_if_input(frame_on(idx), 7);
	KT_EXPECT_EQ(stat(RAWIF_ST_DELIVERED + 7), got + 1);
	KT_EXPECT_TRUE(stp->so_rcv.sb_cc > 0);
	KT_EXPECT_EQ(typed->so_rcv.sb_cc, 0u);
	KT_ASSERT_EQ(setopt(typed, RAWIF_OPT_DEVTYPE, W.dev->ifd_media.ifm_type), 0);
	raw_if_input(frame_on(idx), 7);
	KT_EXPECT_TRUE(typed->so_rcv.sb_cc > 0);

	// Option 0x10 selects the devices of the other class only.
	u_long held = typed->so_rcv.sb_cc;
	KT_ASSERT_EQ(setopt(typed, RAWIF_OPT_DEVFLAG, 1), 0);
	raw_if_input(frame_on(idx), 7);
	KT_EXPECT_EQ(typed->so_rcv.sb_cc, held);
	W.dev->ifd_flags |= 0x2000;
	raw_if_input(frame_on(idx), 7);
	KT_EXPECT_TRUE(typed->so_rcv.sb_cc > held);
	W.dev->ifd_flags &= ~0x2000u;

	// A full buffer drops and counts.
	uint32_t full = stat(RAWIF_ST_FULL);
	for (int i = 0; i < 2000 && stat(RAWIF_ST_FULL) == full; i++)
		raw_if_input(frame_on(idx), 7);
	KT_EXPECT_EQ(stat(RAWIF_ST_FULL), full + 1);
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(soclose(stp), 0);
	KT_EXPECT_EQ(soclose(typed), 0);
}

KTEST(RawIf, RecordsBuiltFromTheFramesTagsAndMetadata)
{
	make();
	mtx_lock(&Giant);
	uint32_t idx = W.unit->ifl_index;
	struct socket *igmp = open_raw(16), *nd = open_raw(20), *p26 = open_raw(26);
	KT_ASSERT_TRUE(igmp != nullptr && nd != nullptr && p26 != nullptr);
	KT_ASSERT_EQ(setopt(igmp, RAWIF_OPT_VLAN_TAG, 1), 0);
	KT_ASSERT_EQ(setopt(igmp, RAWIF_OPT_TAG97, 1), 0);

	struct mbuf *m = frame_on(idx);
	KT_ASSERT_EQ(bridge_pkthdr_set_vidx(m, 42), 0);
	struct m_tag *t = m_tag_alloc(0, PACKET_TAG_VLAN_TAG, 2, M_NOWAIT);
	le16enc(m_tag_data(t), 0x0123);
	m_tag_prepend(m, t);
	t = m_tag_alloc(0, PACKET_TAG_RAWIF_TAG97, 1, M_NOWAIT);
	*(uint8_t *)m_tag_data(t) = 0x97;
	m_tag_prepend(m, t);
	raw_if_input(m, 16);
	cmsgs r = records_of(igmp);
	KT_ASSERT_EQ(r.n, 4);
	uint32_t want_type[] = { 20, 22, 23, 28 }, want_len[] = { 20, 14, 14, 13 }, want[] = { idx, 42, 0x0123, 0x97 };
	for (int i = 0; i < 4; i++) {
		KT_EXPECT_EQ(r.type[i], want_type[i]);
		KT_EXPECT_EQ(r.len[i], want_len[i]);
		KT_EXPECT_EQ(r.word[i] & (i == 3 ? 0xffu : 0xffffffffu), want[i]);
	}

	// ND's records carry the frame's security parameters.
	m = frame_on(idx);
	uint8_t params[ND6_SND_PARAMS_LEN];
	for (uint32_t i = 0; i < sizeof(params); i++)
		params[i] = (uint8_t)(i + 1);
	KT_ASSERT_EQ(nd6_snd_set_params(m, params), 0);
	raw_if_input(m, 20);
	r = records_of(nd);
	KT_ASSERT_EQ(r.n, 2);
	KT_EXPECT_EQ(r.type[1], 24u);
	KT_EXPECT_EQ(r.len[1], 68u);
	KT_EXPECT_EQ(bcmp(mtod(nd->so_rcv.sb_mb, uint8_t *) + 20 + 12, params, sizeof(params)), 0);

	// Protocol 26 with tags: tags 32 and 107 as two records.
	m = frame_on(idx);
	t = m_tag_alloc(0, PACKET_TAG_RAWIF_RECV_IFD, 4, M_NOWAIT);
	le32enc(m_tag_data(t), 77);
	m_tag_prepend(m, t);
	raw_if_input(m, 26);
	r = records_of(p26);
	KT_ASSERT_EQ(r.n, 4);
	KT_EXPECT_EQ(r.type[1], 22u);
	KT_EXPECT_EQ(r.type[2], 26u);
	KT_EXPECT_EQ(r.type[3], 32u);
	KT_EXPECT_EQ(r.word[3], 77u);
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(soclose(igmp), 0);
	KT_EXPECT_EQ(soclose(nd), 0);
	KT_EXPECT_EQ(soclose(p26), 0);
}

// What the device output saw of the last frame sent.
struct sent_frame {
	int n;
	bool bypass, cfm_loop, flood;
	uint32_t nh_idx;
	uint16_t vidx;
	uint32_t fwdidx;
};
sent_frame S;

int capture_tags(struct ether_dev *, struct mbuf *m)
{
	S.n++;
	S.bypass = m_tag_find(m, PACKET_TAG_BYPASS_STP, nullptr) != nullptr;
	S.cfm_loop = m_tag_find(m, PACKET_TAG_CFM_NEEDS_HW_LOOP, nullptr) != nullptr;
	struct m_tag *t = m_tag_find(m, PACKET_TAG_NEXTHOP_IDX, nullptr);
	S.nh_idx = t != nullptr ? le32dec(m_tag_data(t)) : 0;
	S.flood = m_tag_find(m, PACKET_TAG_FLOOD, nullptr) != nullptr && (m->m_flags & M_PROTO5);
	S.vidx = bridge_pkthdr_get_vidx(m);
	S.fwdidx = m->m_pkthdr.fwdidx;
	m_freem(m);
	return 0;
}

struct mbuf *control_of(const uint8_t *b, int len)
{
	struct mbuf *c = m_get(M_WAITOK, MT_CONTROL);
	memcpy(mtod(c, uint8_t *), b, len);
	c->m_len = len;
	return c;
}

int put(uint8_t *p, uint32_t type, uint32_t len, uint32_t word)
{
	memset(p, 0, (len + 3) & ~3u);
	le32enc(p, len);
	le32enc(p + 8, type);
	le32enc(p + 12, word);
	return (int)((len + 3) & ~3u);
}

int send_on(struct socket *so, const uint8_t *ctl, int len)
{
	struct mbuf *m = frame_on(0);
	return sosend(so, nullptr, nullptr, m, control_of(ctl, len), 0, curthread);
}

KTEST(RawIf, SendChecksTheDeviceAndTurnsRecordsIntoTags)
{
	make();
	W.ed.ed_output = capture_tags;
	memset(&S, 0, sizeof(S));
	mtx_lock(&Giant);
	uint32_t idx = W.unit->ifl_index;
	struct socket *stp = open_raw(7), *p30 = open_raw(30);
	KT_ASSERT_TRUE(stp != nullptr && p30 != nullptr);
	uint8_t ctl[128];
	int n = put(ctl, RAWIF_CMSG_IFINDEX, 20, idx);
	// Items: bypass, next-hop index 0x1234, the hardware loop.
	n += put(ctl + n, RAWIF_CMSG_L2CTRL, 16, 1);
	uint8_t *item = ctl + n;
	n += put(item, RAWIF_CMSG_L2CTRL, 20, 2 | (4u << 16));
	le32enc(item + 16, 0x1234);
	n += put(ctl + n, RAWIF_CMSG_L2CTRL, 16, 4);
	uint8_t *flood = ctl + n;
	n += put(flood, RAWIF_CMSG_FLOOD, 16, 3);
	uint32_t sent = stat(RAWIF_ST_SENT + 7);
	KT_ASSERT_EQ(send_on(stp, ctl, n), 0);
	KT_EXPECT_EQ(S.n, 1);
	KT_EXPECT_TRUE(S.bypass && S.cfm_loop && S.flood);
	KT_EXPECT_EQ(S.nh_idx, 0x1234u);
	KT_EXPECT_EQ(S.fwdidx, idx);
	KT_EXPECT_EQ(stat(RAWIF_ST_SENT + 7), sent + 1);

	// A device refusing control frames: one output drop each.
	int one = put(ctl, RAWIF_CMSG_IFINDEX, 20, idx);
	uint64_t drops = W.ed.ed_odrops;
	uint32_t fails = stat(RAWIF_ST_SEND_FAIL);
	W.dev->ifd_devflags |= 0x200;
	KT_EXPECT_EQ(send_on(stp, ctl, one), ENOBUFS);
	W.dev->ifd_devflags &= ~0x200;
	W.dev->ifd_flags |= 0x1;
	KT_EXPECT_EQ(send_on(stp, ctl, one), ENETDOWN);
	KT_EXPECT_EQ(W.ed.ed_odrops, drops + 2);
	KT_EXPECT_EQ(stat(RAWIF_ST_SEND_FAIL), fails + 2);
	// Protocol 30 is not held back by the state flag.
	put(ctl, RAWIF_CMSG_IFINDEX, 20, idx);
	KT_EXPECT_EQ(send_on(p30, ctl, one), 0);
	W.dev->ifd_flags &= ~0x1u;
	KT_EXPECT_EQ(S.n, 2);

	// A VLAN index goes into the bridge metadata.
	n = put(ctl, RAWIF_CMSG_IFINDEX, 20, idx);
	n += put(ctl + n, RAWIF_CMSG_VIDX, 14, 9);
	KT_EXPECT_EQ(send_on(stp, ctl, n), 0);
	KT_EXPECT_EQ(S.vidx, 9);
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(soclose(stp), 0);
	KT_EXPECT_EQ(soclose(p30), 0);
}

} // namespace

namespace {

// Reading and sending any interface's control frames is for the
// privileged daemons.
KTEST(RawIf, UnprivilegedSocketsAreRefused)
{
	struct socket *so = nullptr;
	{
		kt_as_cred as(1000);
		struct thread *td = curthread;
		KT_EXPECT_EQ(socreate(PF_RAWIF, &so, SOCK_RAW, 7, td->td_ucred, td), EPERM);
	}
	KT_EXPECT_TRUE(so == nullptr);
}

} // namespace

namespace {

struct l2out_seen {
	int n;
	bool ctl_mark, control, platform_mark;
	uint8_t head[24];
	int len;
	int hint_len;        // the bridge's forwarding hint, -1 when none
	uint8_t hint[16];
} L2O;

int capture_l2out(struct ether_dev *, struct mbuf *m)
{
	L2O.n++;
	L2O.ctl_mark = m_tag_find(m, PACKET_TAG_L2_CTL_FRAME, nullptr) != nullptr;
	L2O.platform_mark = m_tag_find(m, PACKET_TAG_PLATFORM_CTL, nullptr) != nullptr;
	L2O.control = (m->m_flags & M_CONTROL) != 0;
	L2O.len = m->m_pkthdr.len;
	m_copydata(m, 0, 24, (char *)L2O.head);
	struct m_tag *h = m_tag_find(m, PACKET_TAG_VPLS_L2INFO, nullptr);
	L2O.hint_len = h != nullptr ? h->m_tag_len : -1;
	if (h != nullptr)
		memcpy(L2O.hint, m_tag_data(h), h->m_tag_len < 16 ? h->m_tag_len : 16);
	m_freem(m);
	return 0;
}

} // namespace

namespace {

// The world with its device's frames captured, Giant held, and a control
// record naming its unit in ctl; the record's length.
int l2o_begin(uint8_t *ctl)
{
	make();
	W.ed.ed_output = capture_l2out;
	mtx_lock(&Giant);
	return put(ctl, RAWIF_CMSG_IFINDEX, 20, W.unit->ifl_index);
}

} // namespace

// The protocols' own output: spanning-tree and E-LMI frames carry the
// control-frame mark and the control flag, LLDP frames go as written, and
// the stack control protocol's get its header on an Ethernet port only.
KTEST(RawIf, ProtocolOutputMarksAndHeaders)
{
	uint8_t ctl[32];
	int n = l2o_begin(ctl);
	const struct {
		int proto;
		bool mark, control;
		int grow;
	} cases[] = {
		{ 7, true, true, 0 }, { 21, true, true, 0 }, { 11, false, false, 0 }, { 29, false, false, 0 },
		{ 6, false, true, 0 }, { 14, false, true, 14 },
	};
	for (const auto &c : cases) {
		struct socket *so = open_raw(c.proto);
		KT_ASSERT_TRUE(so != nullptr);
		memset(&L2O, 0, sizeof(L2O));
		KT_EXPECT_EQ(send_on(so, ctl, n), 0);
		KT_EXPECT_EQ(L2O.n, 1);
		KT_EXPECT_EQ(L2O.ctl_mark, c.mark);
		KT_EXPECT_EQ(L2O.control, c.control);
		KT_EXPECT_EQ(L2O.len, 60 + c.grow);
		if (c.proto == 14) {
			KT_EXPECT_EQ(memcmp(L2O.head, kccp_dst_mac_addr, 6), 0);
			KT_EXPECT_EQ(memcmp(L2O.head + 6, kccp_src_mac_addr, 6), 0);
			KT_EXPECT_EQ(be16dec(L2O.head + 12), ETHERTYPE_KCCP);
			KT_EXPECT_EQ(L2O.head[14], 0x01);   // the daemon's frame follows
		}
		KT_EXPECT_EQ(soclose(so), 0);
	}
	// no stack control header for a port that is not Ethernet
	struct socket *kccp = open_raw(14);
	uint8_t saved = W.dev->ifd_media.ifm_type;
	W.dev->ifd_media.ifm_type = 5;
	memset(&L2O, 0, sizeof(L2O));
	KT_EXPECT_EQ(send_on(kccp, ctl, n), EPROTONOSUPPORT);
	KT_EXPECT_EQ(L2O.n, 0);
	W.dev->ifd_media.ifm_type = saved;
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(soclose(kccp), 0);
}

// Where the platform asks for it, spanning-tree and stacking frames carry
// its control mark and nothing else does; a stack port's unit on an 802.1Q
// VLAN sends to the stack's group address from the node's address, tagged
// with the unit's outer VLAN, unless its device keeps stacking untagged.
KTEST(RawIf, ControlMarksAndTheStackPortsVlanHeader)
{
	uint8_t ctl[32];
	int n = l2o_begin(ctl);
	KT_ASSERT_TRUE(wpf != nullptr && wpf->props != nullptr);
	wpf->props->l2out_byte |= WPF_L2OUT_CTL_MARK;
	const struct {
		int proto;
		bool mark;
	} cases[] = { { 7, true }, { 21, true }, { 14, true }, { 11, false }, { 6, false }, { 29, false } };
	for (const auto &c : cases) {
		struct socket *so = open_raw(c.proto);
		KT_ASSERT_TRUE(so != nullptr);
		memset(&L2O, 0, sizeof(L2O));
		KT_EXPECT_EQ(send_on(so, ctl, n), 0);
		KT_EXPECT_EQ(L2O.n, 1);
		KT_EXPECT_EQ(L2O.platform_mark, c.mark);
		KT_EXPECT_EQ(soclose(so), 0);
	}
	wpf->props->l2out_byte &= (uint8_t)~WPF_L2OUT_CTL_MARK;
	struct ether_vtag vt = {};
	vt.family = 18;
	vt.if_type = 135;
	be16enc(vt.outer_vid, 0x1064);   // VLAN 100, the id's 12 bits
	W.unit->ifl_vtag = reinterpret_cast<uint8_t *>(&vt);
	const uint8_t group[6] = { 0x01, 0x80, 0xC2, 0x00, 0x00, 0x14 };
	struct socket *kccp = open_raw(14);
	memset(&L2O, 0, sizeof(L2O));
	KT_EXPECT_EQ(send_on(kccp, ctl, n), 0);
	KT_EXPECT_FALSE(L2O.platform_mark);
	KT_EXPECT_EQ(L2O.len, 60 + 18);
	KT_EXPECT_EQ(memcmp(L2O.head, group, 6), 0);
	KT_EXPECT_EQ(memcmp(L2O.head + 6, vnode_hw_addr, 6), 0);
	KT_EXPECT_EQ(be16dec(L2O.head + 12), ETHERTYPE_VLAN);
	KT_EXPECT_EQ(be16dec(L2O.head + 14), 100);
	KT_EXPECT_EQ(be16dec(L2O.head + 16), ETHERTYPE_KCCP);
	// a device that keeps stacking untagged
	W.dev->ifd_flags |= 0x2000;
	memset(&L2O, 0, sizeof(L2O));
	KT_EXPECT_EQ(send_on(kccp, ctl, n), 0);
	KT_EXPECT_EQ(L2O.len, 60 + 14);
	KT_EXPECT_EQ(memcmp(L2O.head, kccp_dst_mac_addr, 6), 0);
	W.dev->ifd_flags &= ~0x2000u;
	W.unit->ifl_vtag = nullptr;
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(soclose(kccp), 0);
}

// DHCP snooping's frames: a plain unit's go as written and are counted; a
// flood request on a unit without a VPLS family is dropped as a flood
// error, one of type 1 on a platform that floods nothing in hardware (or
// of the wrong length) is refused.
KTEST(RawIf, DhcpSnoopingFramesAndTheirFloodRequests)
{
	uint8_t ctl[64];
	int n = l2o_begin(ctl);
	struct socket *so = open_raw(15);
	KT_ASSERT_TRUE(so != nullptr);
	const uint64_t total = dhcpl2_tx_pkt_total, sent = dhcpl2_tx_pkt_sent, fdrop = dhcpl2_pkt_flood_drop;
	memset(&L2O, 0, sizeof(L2O));
	KT_EXPECT_EQ(send_on(so, ctl, n), 0);
	KT_EXPECT_EQ(L2O.n, 1);
	KT_EXPECT_TRUE(L2O.control);
	KT_EXPECT_EQ(L2O.len, 60);
	KT_EXPECT_EQ(dhcpl2_tx_pkt_total, total + 1);
	KT_EXPECT_EQ(dhcpl2_tx_pkt_sent, sent + 1);
	// Type 1 needs the platform's hardware flooding and its 7 bytes; past
	// those checks a unit without a VPLS family is refused.
	const struct {
		uint32_t type_len;   // type in the low half, data length in the high
		bool hw_flood;
		int want;
	} floods[] = { { 2, false, ENOENT }, { 1 | (7u << 16), false, EOPNOTSUPP }, { 1 | (7u << 16), true, ENOENT },
		{ 1 | (6u << 16), true, EOPNOTSUPP } };
	for (const auto &f : floods) {
		if (f.hw_flood)
			wpf->props->l2out_byte |= WPF_L2OUT_HW_FLOOD;
		else
			wpf->props->l2out_byte &= (uint8_t)~WPF_L2OUT_HW_FLOOD;
		uint8_t c[64];
		int k = put(c, RAWIF_CMSG_IFINDEX, 20, W.unit->ifl_index);
		k += put(c + k, RAWIF_CMSG_FLOOD, 24, f.type_len);
		memset(&L2O, 0, sizeof(L2O));
		const uint64_t drops = dhcpl2_pkt_flood_drop;
		KT_EXPECT_EQ(send_on(so, c, k), f.want);
		KT_EXPECT_EQ(L2O.n, 0);
		KT_EXPECT_EQ(dhcpl2_pkt_flood_drop, drops + 1);
	}
	wpf->props->l2out_byte &= (uint8_t)~WPF_L2OUT_HW_FLOOD;
	KT_EXPECT_EQ(dhcpl2_pkt_flood_drop, fdrop + 4);
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(soclose(so), 0);
}

// A CFM group frame's flood id (kind 1, 7 bytes) is taken only on a
// platform whose engines flood in hardware; past that check a unit of no
// VPLS instance has no local unit to name, and nothing leaves either way.
KTEST(RawIf, CfmFloodIdsNeedTheHardwareFloodingPlatform)
{
	make();
	W.ed.ed_output = capture_l2out;
	mtx_lock(&Giant);
	const struct {
		bool hw_flood;
		int want;
	} cases[] = { { false, EOPNOTSUPP }, { true, ENOENT } };
	for (const auto &c : cases) {
		if (c.hw_flood)
			wpf->props->l2out_byte |= WPF_L2OUT_HW_FLOOD;
		else
			wpf->props->l2out_byte &= (uint8_t)~WPF_L2OUT_HW_FLOOD;
		struct mbuf *m = frame_on(0);
		m->m_pkthdr.fwdidx = W.unit->ifl_index;
		m->m_flags |= M_PROTO5;   // a group destination, to be flooded
		struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_FLOOD, 4 + 7, M_WAITOK);
		uint8_t *d = static_cast<uint8_t *>(m_tag_data(t));
		memset(d, 0, 4 + 7);
		le16enc(d, 1);
		le16enc(d + 2, 7);
		m_tag_prepend(m, t);
		memset(&L2O, 0, sizeof(L2O));
		KT_EXPECT_EQ(ethoam_cfm_proto_output(m), c.want);
		KT_EXPECT_EQ(L2O.n, 0);
	}
	wpf->props->l2out_byte &= (uint8_t)~WPF_L2OUT_HW_FLOOD;
	mtx_unlock(&Giant);
}

// A VPLS unit's DHCP snooping frame needs its bridge domain: without one
// it is dropped; with one it leaves with the bridge's forwarding hint, or,
// on a label-switched device, through the VPLS endpoint (none here).
KTEST(RawIf, DhcpSnoopingFramesOfAVplsUnit)
{
	uint8_t ctl[64];
	int n = l2o_begin(ctl);
	struct iff_t *vf = iftest::new_iff(AF_VPLS);
	KT_ASSERT_EQ(iff_attach(W.unit, vf), 0);
	struct socket *so = open_raw(15);
	KT_ASSERT_TRUE(so != nullptr);
	// a daemon's frame names no bridge domain
	uint64_t drop = dhcpl2_tx_pkt_drop, sent = dhcpl2_tx_pkt_sent;
	memset(&L2O, 0, sizeof(L2O));
	KT_EXPECT_EQ(send_on(so, ctl, n), ENOENT);
	KT_EXPECT_EQ(L2O.n, 0);
	KT_EXPECT_EQ(dhcpl2_tx_pkt_drop, drop + 1);
	auto framed = [](uint16_t bd) {
		struct mbuf *m = frame_on(0);
		m->m_pkthdr.fwdidx = W.unit->ifl_index;
		struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_VPLS_BD_INDEX, 2, M_WAITOK);
		le16enc(m_tag_data(t), bd);
		m_tag_prepend(m, t);
		return m;
	};
	memset(&L2O, 0, sizeof(L2O));
	KT_EXPECT_EQ(dhcpl2_proto_output(framed(7), nullptr), 0);
	KT_ASSERT_EQ(L2O.n, 1);
	KT_EXPECT_TRUE(L2O.control);
	KT_ASSERT_EQ(L2O.hint_len, 16);
	KT_EXPECT_EQ(L2O.hint[0], 0x1);
	uint32_t marker;
	uint16_t bd;
	memcpy(&marker, L2O.hint + 4, 4);
	memcpy(&bd, L2O.hint + 8, 2);
	KT_EXPECT_EQ(marker, 1u);   // no default bridge domain: no aux record
	KT_EXPECT_EQ(bd, 7);
	KT_EXPECT_EQ(dhcpl2_tx_pkt_sent, sent + 1);
	// a label-switched device's unit: the endpoint, which has no next hop
	const uint8_t media = W.dev->ifd_media.ifm_type;
	W.dev->ifd_media.ifm_type = 20;
	drop = dhcpl2_tx_pkt_drop;
	memset(&L2O, 0, sizeof(L2O));
	KT_EXPECT_EQ(dhcpl2_proto_output(framed(7), nullptr), ENOENT);
	KT_EXPECT_EQ(L2O.n, 0);
	KT_EXPECT_EQ(dhcpl2_tx_pkt_drop, drop + 1);
	W.dev->ifd_media.ifm_type = media;
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(soclose(so), 0);
}

// A platform module's MRP frame carries the control-frame mark on a unit
// without a VPLS family; an unknown unit is refused.
KTEST(RawIf, MrpFramesOfAPlatformModuleCarryTheControlMark)
{
	make();
	W.ed.ed_output = capture_l2out;
	mtx_lock(&Giant);
	struct mbuf *m = frame_on(0);
	m->m_pkthdr.fwdidx = W.unit->ifl_index;
	memset(&L2O, 0, sizeof(L2O));
	KT_EXPECT_EQ(l2_mrp_proto_output(m, nullptr), 0);
	KT_EXPECT_EQ(L2O.n, 1);
	KT_EXPECT_TRUE(L2O.ctl_mark);
	m = frame_on(0);
	m->m_pkthdr.fwdidx = 0;
	KT_EXPECT_EQ(l2_mrp_proto_output(m, nullptr), ENOENT);
	KT_EXPECT_EQ(L2O.n, 1);
	mtx_unlock(&Giant);
}

// A virtual router's advertisement on a port of type 116 carries the
// unit's outer tag after the addresses; elsewhere it goes as written.
KTEST(RawIf, VrrpAdvertisementsCarryTheUnitsOuterTag)
{
	uint8_t ctl[32];
	int n = l2o_begin(ctl);
	struct ether_vtag vt = {};
	be16enc(vt.outer_tpid, 0x88a8);
	be16enc(vt.outer_vid, 200);
	W.unit->ifl_vtag = reinterpret_cast<uint8_t *>(&vt);
	struct socket *so = open_raw(6);
	KT_ASSERT_TRUE(so != nullptr);
	memset(&L2O, 0, sizeof(L2O));
	KT_EXPECT_EQ(send_on(so, ctl, n), 0);
	KT_EXPECT_EQ(L2O.len, 60);
	const uint16_t saved = W.dev->ifd_media.ifm_porttype;
	W.dev->ifd_media.ifm_porttype = 116;
	memset(&L2O, 0, sizeof(L2O));
	KT_EXPECT_EQ(send_on(so, ctl, n), 0);
	KT_EXPECT_EQ(L2O.len, 64);
	KT_EXPECT_TRUE(L2O.control);
	KT_EXPECT_EQ(be16dec(L2O.head + 12), 0x88a8);
	KT_EXPECT_EQ(be16dec(L2O.head + 14), 200);
	W.dev->ifd_media.ifm_porttype = saved;
	W.unit->ifl_vtag = nullptr;
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(soclose(so), 0);
}
