// Frame Relay input: the unit a frame's DLCI names whatever its control
// bits, the forms of what follows the address and which of them a unit
// takes, the counters, and Inverse ARP requests answered on the DLCI with
// malformed ones counted and dropped.
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_frame.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/netpfe/ifmedia/if_pfe_dlci.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/media/if_ether_l2class.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/media/fr_fixture.h"

namespace {

constexpr int MAX_OUT = 8;
uint8_t out_frames[MAX_OUT][64];
int out_len[MAX_OUT];
uint32_t out_idx[MAX_OUT];
int nout;

int capture(struct ifd_t *, struct mbuf *m)
{
	if (nout < MAX_OUT) {
		out_len[nout] = m->m_pkthdr.len;
		out_idx[nout] = m->m_pkthdr.fwdidx;
		m_copydata(m, 0, m->m_pkthdr.len < 64 ? m->m_pkthdr.len : 64, out_frames[nout]);
		nout++;
	}
	m_freem(m);
	return 0;
}

struct frdev {
	struct ifd_t *ifd;
	frdev()
	{
		ifd = frtest::make("demux6", capture);
		nout = 0;
	}
	~frdev()
	{
		frtest::destroy(ifd, [](struct ifl_t *l, struct iff_t *f) {
			(void)in_fr_iffconfig(l, f, IFR_DELETE, nullptr, nullptr);
		});
	}
	struct fr_ifl *add(uint32_t unit, uint32_t flags, uint8_t a0, uint8_t a1, uint8_t encaps = 0)
	{
		return reinterpret_cast<struct fr_ifl *>(frtest::unit(ifd, unit, flags, { a0, a1 }, encaps));
	}
	int inet(struct fr_ifl *u, uint8_t af = 2)
	{
		struct iff_req r = {};
		r.af = af;
		struct iff_t *out = nullptr;
		return in_fr_iffconfig(&u->ifl, nullptr, IFR_ADD, &r, &out);
	}
	int input(const uint8_t *b, int n)
	{
		struct mbuf *m = n > 0 ? m_devget((char *)b, n, 0, 0, nullptr) : m_gethdr(M_NOWAIT, MT_DATA);
		if (m == nullptr)
			return -1;
		if (n == 0)
			m->m_len = m->m_pkthdr.len = 0;
		return fr_input(ifd, m);
	}
};

// An IPv4 header behind each form.
constexpr uint8_t IP4[20] = { 0x45, 0, 0, 20, 0, 1, 0, 0, 64, 1, 0, 0, 192, 0, 2, 2, 192, 0, 2, 1 };

struct in_case {
	const char *what;
	uint8_t hdr[12];
	int hlen;
	bool ip;             // an IPv4 header follows
	int result;
	int unit;            // 1 or 2 (the Cisco-compatible unit), 0: none counts
};

} // namespace

// Each form of what follows the address goes where it belongs or is
// refused: IPv4 as 03 CC, 03 00 CC and SNAP; a unit of encapsulation 70
// also takes the EtherType directly; SNAP with another OUI, IPv6, ISO and
// MPLS on a unit without their family are counted as
// unsupported with the unit's receive counts taken back; a DLCI the
// device lacks, LMI's DLCIs and frames too short for an address are
// dropped and counted on the device.
KTEST(FrameInput, FormsAndRefusals)
{
	frdev d;
	struct fr_ifl *u1 = d.add(1, 0x10, 0x04, 0x01);           // DLCI 16
	struct fr_ifl *u2 = d.add(2, 0x10, 0x04, 0x21, 70);       // DLCI 18
	KT_ASSERT_TRUE(u1 != nullptr && u2 != nullptr);
	KT_ASSERT_EQ(d.inet(u1), 0);
	KT_ASSERT_EQ(d.inet(u2), 0);
	const in_case cases[] = {
		{ "nlpid", { 0x04, 0x01, 0x03, 0xcc }, 4, true, 0, 1 },
		{ "pad", { 0x04, 0x01, 0x03, 0x00, 0xcc }, 5, true, 0, 1 },
		{ "snap", { 0x04, 0x01, 0x03, 0x80, 0, 0, 0, 0x08, 0x00 }, 9, true, 0, 1 },
		{ "fecn becn de", { 0x04, 0x0f, 0x03, 0xcc }, 4, true, 0, 1 },
		{ "c/r", { 0x06, 0x01, 0x03, 0xcc }, 4, true, 0, 1 },
		{ "other oui", { 0x04, 0x01, 0x03, 0x80, 0, 0, 1, 0x08, 0x00 }, 9, true, EPROTONOSUPPORT, 0 },
		{ "ipv6 without family", { 0x04, 0x01, 0x03, 0x8e }, 4, true, EPROTONOSUPPORT, 0 },
		{ "iso without family", { 0x04, 0x01, 0x03, 0x81 }, 4, true, EPROTONOSUPPORT, 0 },
		{ "mpls without family", { 0x04, 0x01, 0x03, 0x80, 0, 0, 0, 0x88, 0x47 }, 9, true, EPROTONOSUPPORT, 0 },
		{ "ethertype on plain", { 0x04, 0x01, 0x08, 0x00 }, 4, true, EPROTONOSUPPORT, 0 },
		{ "ethertype", { 0x04, 0x21, 0x08, 0x00 }, 4, true, 0, 2 },
		{ "llc iso", { 0x04, 0x21, 0xfe, 0xfe, 0x81 }, 5, true, EPROTONOSUPPORT, 0 },
		{ "nlpid on 70", { 0x04, 0x21, 0x03, 0xcc }, 4, true, 0, 2 },
		{ "no control", { 0x04, 0x01 }, 2, false, EPROTONOSUPPORT, 0 },
		{ "unknown dlci", { 0x04, 0x41, 0x03, 0xcc }, 4, true, ENETDOWN, 0 },
		{ "lmi 0", { 0x00, 0x01, 0x03, 0x08 }, 4, false, EPROTONOSUPPORT, 0 },
		{ "lmi 1023", { 0xfc, 0xf1, 0x03, 0x09 }, 4, false, EPROTONOSUPPORT, 0 },
		{ "one octet", { 0x04 }, 1, false, ENETDOWN, 0 },
		{ "empty", {}, 0, false, ENETDOWN, 0 },
	};
	for (const auto &c : cases) {
		uint8_t f[64] = {};
		memcpy(f, c.hdr, (size_t)c.hlen);
		int n = c.hlen;
		if (c.ip) {
			memcpy(f + n, IP4, sizeof(IP4));
			n += (int)sizeof(IP4);
		}
		const uint64_t p1 = u1->fr_ipackets, p2 = u2->fr_ipackets, b1 = u1->fr_ibytes;
		const uint64_t uns = u1->fr_in_unsupported + u2->fr_in_unsupported;
		const uint64_t unknown = d.ifd->ifd_fr->in_unknown_dlci, lmi = d.ifd->ifd_fr->in_lmi_dropped;
		const auto mbufs = mbstat.m_mbufs;
		const int r = d.input(f, n);
		KT_EXPECT_EQ(r, c.result);
		if (r != c.result)
			printf("case %s\n", c.what);
		KT_EXPECT_EQ(u1->fr_ipackets, p1 + (c.unit == 1 ? 1 : 0));
		KT_EXPECT_EQ(u2->fr_ipackets, p2 + (c.unit == 2 ? 1 : 0));
		if (c.unit == 1)
			KT_EXPECT_EQ(u1->fr_ibytes, b1 + (uint64_t)n + 3);
		KT_EXPECT_EQ(u1->fr_in_unsupported + u2->fr_in_unsupported,
		    uns + (c.result == EPROTONOSUPPORT && c.hdr[0] != 0 && c.hdr[0] != 0xfc ? 1 : 0));
		KT_EXPECT_EQ(d.ifd->ifd_fr->in_unknown_dlci, unknown + (c.result == ENETDOWN ? 1 : 0));
		KT_EXPECT_EQ(d.ifd->ifd_fr->in_lmi_dropped, lmi + ((c.hdr[0] == 0 && c.hlen > 1) || c.hdr[0] == 0xfc ? 1 : 0));
		if (c.result != 0)
			KT_EXPECT_EQ(mbstat.m_mbufs, mbufs);
	}
	struct dlci_node *n = dlci_node_from_dlci_tree(&u1->ifl, u1->fr_dlci);
	KT_ASSERT_TRUE(n != nullptr);
	KT_EXPECT_EQ(n->dn_ipackets, u1->fr_ipackets);
	KT_EXPECT_EQ(n->dn_ibytes, u1->fr_ibytes);
	// a unit configured down takes nothing
	struct ifd_req req = {};
	struct ifl_req lr = {};
	lr.unit = 1;
	lr.ifl_flags = 0x12;
	struct ifl_config_arg arg = { &req, &lr, nullptr };
	KT_ASSERT_EQ(fr_iflconfig(d.ifd, &u1->ifl, IFR_CHANGE, &arg), 0);
	uint8_t f[24] = { 0x04, 0x01, 0x03, 0xcc };
	memcpy(f + 4, IP4, sizeof(IP4));
	const uint64_t p1 = u1->fr_ipackets;
	KT_EXPECT_EQ(d.input(f, sizeof(f)), ENETDOWN);
	KT_EXPECT_EQ(u1->fr_ipackets, p1);
}

namespace {

struct up_capture {
	uint8_t b[8];
	int len, n;
};
up_capture tag_seen, iso_seen;
bool iso_full;

void tag_capture(struct mbuf *m)
{
	tag_seen.len = m->m_pkthdr.len;
	m_copydata(m, 0, 8, tag_seen.b);
	tag_seen.n++;
	m_freem(m);
}

int iso_capture(struct mbuf *m)
{
	if (iso_full) {
		m_freem(m);
		return ENOBUFS;
	}
	iso_seen.len = m->m_pkthdr.len;
	m_copydata(m, 0, 8, iso_seen.b);
	iso_seen.n++;
	m_freem(m);
	return 0;
}

} // namespace

// With the MPLS and ISO families on the unit, labels go to label input
// stripped of every form of header, ISO PDUs to the ISO queue from their
// NLPID on, with C/R, FECN, BECN and DE set or not; a full ISO queue takes
// the unit's and DLCI's counts back and answers ENOBUFS.
KTEST(FrameInput, LabelsAndIsoToTheirLayers)
{
	frdev d;
	struct fr_ifl *u1 = d.add(1, 0x10, 0x04, 0x01);           // DLCI 16
	struct fr_ifl *u2 = d.add(2, 0x10, 0x04, 0x21, 70);       // DLCI 18
	KT_ASSERT_TRUE(u1 != nullptr && u2 != nullptr);
	struct iff_t *fams[4] = { iftest::new_iff(AF_MPLS_FAMILY), iftest::new_iff(7), iftest::new_iff(AF_MPLS_FAMILY),
		iftest::new_iff(7) };
	KT_ASSERT_EQ(iff_attach(&u1->ifl, fams[0]), 0);
	KT_ASSERT_EQ(iff_attach(&u1->ifl, fams[1]), 0);
	KT_ASSERT_EQ(iff_attach(&u2->ifl, fams[2]), 0);
	KT_ASSERT_EQ(iff_attach(&u2->ifl, fams[3]), 0);
	const struct fr_input_hooks saved = fr_input_hooks;
	fr_input_hooks.tag_input = tag_capture;
	fr_input_hooks.iso_input = iso_capture;
	const uint8_t body[8] = { 0x81, 0x1b, 0x01, 0x00, 0x1c, 0, 0x10, 0x42 };   // a label or PDU's first octets
	struct {
		const char *what;
		uint8_t hdr[12];
		int hlen;
		bool mpls;
		int unit;
	} cases[] = {
		{ "mpls snap", { 0x04, 0x01, 0x03, 0x80, 0, 0, 0, 0x88, 0x47 }, 9, true, 1 },
		{ "mpls mcast pad snap", { 0x04, 0x01, 0x03, 0x00, 0x80, 0, 0, 0, 0x88, 0x48 }, 10, true, 1 },
		{ "mpls ethertype", { 0x04, 0x21, 0x88, 0x47 }, 4, true, 2 },
		{ "clnp", { 0x04, 0x01, 0x03 }, 3, false, 1 },
		{ "clnp pad, control bits", { 0x06, 0x0f, 0x03, 0x00 }, 4, false, 1 },
		{ "llc iso", { 0x04, 0x21, 0xfe, 0xfe }, 4, false, 2 },
	};
	for (const auto &c : cases) {
		uint8_t f[32] = {};
		memcpy(f, c.hdr, (size_t)c.hlen);
		memcpy(f + c.hlen, body, sizeof(body));
		const int n = c.hlen + (int)sizeof(body);
		tag_seen = {};
		iso_seen = {};
		struct fr_ifl *u = c.unit == 1 ? u1 : u2;
		const uint64_t p = u->fr_ipackets, uns = u->fr_in_unsupported;
		KT_EXPECT_EQ(d.input(f, n), 0);
		KT_EXPECT_EQ(u->fr_ipackets, p + 1);
		KT_EXPECT_EQ(u->fr_in_unsupported, uns);
		const up_capture &seen = c.mpls ? tag_seen : iso_seen;
		KT_EXPECT_EQ(seen.n, 1);
		KT_EXPECT_EQ(seen.len, (int)sizeof(body));
		KT_EXPECT_EQ(memcmp(seen.b, body, sizeof(body)), 0);
		if (seen.n != 1 || memcmp(seen.b, body, sizeof(body)) != 0)
			printf("case %s\n", c.what);
	}
	// a full ISO queue: nothing counted on the unit or its DLCI
	iso_full = true;
	struct dlci_node *node = dlci_node_from_dlci_tree(&u1->ifl, u1->fr_dlci);
	KT_ASSERT_TRUE(node != nullptr);
	const uint64_t p = u1->fr_ipackets, b = u1->fr_ibytes, dp = node->dn_ipackets;
	const auto mbufs = mbstat.m_mbufs;
	uint8_t f[16] = { 0x04, 0x01, 0x03 };
	memcpy(f + 3, body, sizeof(body));
	KT_EXPECT_EQ(d.input(f, 3 + (int)sizeof(body)), ENOBUFS);
	KT_EXPECT_EQ(u1->fr_ipackets, p);
	KT_EXPECT_EQ(u1->fr_ibytes, b);
	KT_EXPECT_EQ(node->dn_ipackets, dp);
	KT_EXPECT_EQ(mbstat.m_mbufs, mbufs);
	iso_full = false;
	fr_input_hooks = saved;
	for (struct iff_t *f4 : fams) {
		iff_remove(f4);
		iff_detach(f4);
		free(f4, M_TEMP);
	}
}

namespace {

// An Inverse ARP frame on DLCI 16: the SNAP header and the packet.
struct inarp_frame {
	uint8_t b[FR_INARP_FRAME_LEN];
	inarp_frame(uint16_t op, uint32_t spa, uint16_t hrd = FR_INARP_HRD, uint16_t pro = 0x0800, uint8_t hln = 2,
	    uint8_t pln = 4)
	{
		const uint8_t head[10] = { 0x04, 0x01, 0x03, 0x00, 0x80, 0, 0, 0, 0x08, 0x06 };
		memcpy(b, head, sizeof(head));
		auto *a = reinterpret_cast<struct fr_inarp *>(b + sizeof(head));
		memset(a, 0, sizeof(*a));
		be16enc(a->hrd, hrd);
		be16enc(a->pro, pro);
		a->hln = hln;
		a->pln = pln;
		be16enc(a->op, op);
		a->sha[0] = 0x04;
		a->sha[1] = 0x21;
		be32enc(a->spa, spa);
	}
};

} // namespace

// A request is answered on the DLCI: operation 9, this end's DLCI as the
// target hardware address, no sender hardware address, the requester's
// protocol address as the target and the unit's first IPv4 address (none
// here: 0.0.0.0) as the sender's. Replies are never learned; a unit that
// does not answer, or a packet of the wrong kind or size, is counted and
// answered with nothing.
// A PPP-over-Frame-Relay unit (encapsulation 12): its PPP record takes
// the link address's options and keepalive parameters and the unit waits
// link down for its LCP; 03 CF frames go to the synchronous PPP queue
// without their Frame Relay header, only LCP while the unit is link down;
// another NLPID is refused; on an LMI-down device they are dropped.
KTEST(FrameInput, PppOverFrameRelay)
{
	frdev d;
	uint8_t sa[24] = {};
	sa[0] = 22;
	sa[1] = 18;
	sa[8] = 0x20;
	sa[10] = 2;
	sa[12] = 0x04, sa[13] = 0x01;           // DLCI 16
	le16enc(sa + 16, 0x0010 | 0x0001);      // keepalives, with parameters
	le16enc(sa + 18, 20);
	sa[20] = 2;
	sa[21] = 4;
	uint8_t lp[8] = { 0, 0, 0, 0, 0, FR_ENCAPS_PPP, 0, 0 };
	struct ifd_req req = {};
	struct ifl_req lr = {};
	lr.unit = 1;
	lr.ifl_flags = 0x10;
	lr.lladdr = sa;
	lr.linkparams = lp;
	lr.linkparams_len = sizeof(lp);
	struct ifl_config_arg arg = { &req, &lr, nullptr };
	KT_ASSERT_EQ(fr_iflconfig(d.ifd, nullptr, IFR_ADD, &arg), 0);
	struct ifl_t *u = arg.result;
	KT_ASSERT_TRUE(u != nullptr && u->ifl_uppp != nullptr);
	KT_EXPECT_EQ(u->ifl_flags & FR_IFL_LINKDOWN, FR_IFL_LINKDOWN);
	KT_EXPECT_EQ(u->ifl_uppp->ka_interval, 20);
	KT_EXPECT_EQ(u->ifl_uppp->ka_up_count, 2);
	KT_EXPECT_EQ(u->ifl_uppp->ka_down_count, 4);
	KT_EXPECT_EQ(u->ifl_uppp->ppp_mflags & 0x0001, 0x0001);

	while (sppp_intrq.q.ifq_head != nullptr)
		sppp_softintr(nullptr);
	const uint32_t q0 = sppp_intrq.q.ifq_pkts;
	const uint64_t drops = sppp_q_drops;
	const uint8_t lcp[] = { 0x04, 0x01, 0x03, 0xcf, 0xc0, 0x21, 0x01, 0x01, 0x00, 0x04 };
	const uint8_t ipcp[] = { 0x04, 0x01, 0x03, 0xcf, 0x80, 0x21, 0x01, 0x01, 0x00, 0x04 };
	const uint8_t other[] = { 0x04, 0x01, 0x03, 0xcc, 0xc0, 0x21 };
	KT_EXPECT_EQ(d.input(lcp, sizeof(lcp)), 0);
	KT_ASSERT_EQ(sppp_intrq.q.ifq_pkts, q0 + 1);
	const struct mbuf *qm = sppp_intrq.q.ifq_tail;
	KT_EXPECT_EQ(qm->m_pkthdr.len, (int)sizeof(lcp) - 4);
	KT_EXPECT_EQ(mtod(qm, const uint8_t *)[0], 0xc0);
	KT_EXPECT_EQ(qm->m_pkthdr.rcvidx, u->ifl_index);
	KT_EXPECT_EQ(d.input(ipcp, sizeof(ipcp)), 0);   // link down: only LCP passes
	KT_EXPECT_EQ(sppp_intrq.q.ifq_pkts, q0 + 1);
	KT_EXPECT_EQ(sppp_q_drops, drops + 1);
	KT_EXPECT_EQ(d.input(other, sizeof(other)), EPROTONOSUPPORT);
	u->ifl_flags &= ~FR_IFL_LINKDOWN;
	KT_EXPECT_EQ(d.input(ipcp, sizeof(ipcp)), 0);
	KT_EXPECT_EQ(sppp_intrq.q.ifq_pkts, q0 + 2);
	d.ifd->ifd_flags |= FR_IFD_LMIDOWN;
	KT_EXPECT_EQ(d.input(lcp, sizeof(lcp)), 0);
	KT_EXPECT_EQ(sppp_intrq.q.ifq_pkts, q0 + 2);
	KT_EXPECT_EQ(sppp_q_drops, drops + 2);
	d.ifd->ifd_flags &= ~FR_IFD_LMIDOWN;
	while (sppp_intrq.q.ifq_head != nullptr)
		sppp_softintr(nullptr);
	KT_EXPECT_EQ(fr_iflconfig(d.ifd, u, IFR_DELETE, nullptr), 0);
}

KTEST(FrameInput, InverseArp)
{
	frdev d;
	struct fr_ifl *u = d.add(1, 0x10 | FR_IFL_INARP, 0x04, 0x01);
	KT_ASSERT_TRUE(u != nullptr);
	// no IPv4 family yet
	KT_EXPECT_EQ(d.input(inarp_frame(8, 0xc0000202).b, FR_INARP_FRAME_LEN), 0);
	KT_EXPECT_EQ(u->fr_inarp.no_inet, 1u);
	KT_ASSERT_EQ(d.inet(u), 0);
	KT_EXPECT_EQ(d.input(inarp_frame(8, 0xc0000202).b, FR_INARP_FRAME_LEN), 0);
	KT_ASSERT_EQ(nout, 1);
	KT_EXPECT_EQ(out_len[0], (int)FR_INARP_FRAME_LEN);
	KT_EXPECT_EQ(out_idx[0], u->ifl.ifl_index);
	const uint8_t want[30] = { 0x04, 0x01, 0x03, 0x00, 0x80, 0, 0, 0, 0x08, 0x06, 0x00, 0x0f, 0x08, 0x00, 2, 4, 0, 9, 0,
		0, 0, 0, 0, 0, 0x04, 0x01, 0xc0, 0x00, 0x02, 0x02 };
	KT_EXPECT_EQ(memcmp(out_frames[0], want, sizeof(want)), 0);
	KT_EXPECT_EQ(u->fr_inarp.replies, 1u);

	struct {
		inarp_frame f;
		int len;
		uint32_t fr_ifl::fr_inarp_stats::*counter;
	} refused[] = {
		{ inarp_frame(9, 0xc0000202), FR_INARP_FRAME_LEN, nullptr },
		{ inarp_frame(9, 0xc0000202, FR_INARP_HRD, 0x0800, 3), FR_INARP_FRAME_LEN,
		    &fr_ifl::fr_inarp_stats::malformed },
		{ inarp_frame(8, 1, 0x0001), FR_INARP_FRAME_LEN, &fr_ifl::fr_inarp_stats::ignored },
		{ inarp_frame(8, 1, FR_INARP_HRD, 0x86dd), FR_INARP_FRAME_LEN, &fr_ifl::fr_inarp_stats::bad_proto },
		{ inarp_frame(8, 1, FR_INARP_HRD, 0x0800, 2, 16), FR_INARP_FRAME_LEN, &fr_ifl::fr_inarp_stats::bad_plen },
		{ inarp_frame(8, 1, FR_INARP_HRD, 0x0800, 6, 4), FR_INARP_FRAME_LEN, &fr_ifl::fr_inarp_stats::bad_hlen },
		{ inarp_frame(3, 1), FR_INARP_FRAME_LEN, &fr_ifl::fr_inarp_stats::ignored },
		{ inarp_frame(8, 1), 10 + 12, &fr_ifl::fr_inarp_stats::malformed },
		{ inarp_frame(8, 1), 10, &fr_ifl::fr_inarp_stats::malformed },
	};
	for (auto &c : refused) {
		const uint32_t before = c.counter != nullptr ? u->fr_inarp.*c.counter : 0;
		nout = 0;
		KT_EXPECT_EQ(d.input(c.f.b, c.len), 0);
		KT_EXPECT_EQ(nout, 0);
		if (c.counter != nullptr)
			KT_EXPECT_EQ(u->fr_inarp.*c.counter, before + 1);
	}
	// a unit without Inverse ARP ignores requests
	struct fr_ifl *quiet = d.add(2, 0x10, 0x04, 0x21);
	KT_ASSERT_EQ(d.inet(quiet), 0);
	inarp_frame q(8, 1);
	q.b[1] = 0x21;
	nout = 0;
	KT_EXPECT_EQ(d.input(q.b, FR_INARP_FRAME_LEN), 0);
	KT_EXPECT_EQ(nout, 0);
	KT_EXPECT_EQ(quiet->fr_inarp.ignored, 1u);

	// a request this end sends
	nout = 0;
	const uint8_t hdr[2] = { 0x04, 0x01 };
	fr_arp_send_request(&u->ifl, hdr);
	KT_ASSERT_EQ(nout, 1);
	KT_EXPECT_EQ(out_len[0], (int)FR_INARP_FRAME_LEN);
	KT_EXPECT_EQ(be16dec(out_frames[0] + 16), FR_INARP_REQUEST);
	KT_EXPECT_EQ(memcmp(out_frames[0] + 24, hdr, 2), 0);
}
