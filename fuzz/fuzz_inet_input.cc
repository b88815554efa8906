// Ethernet frames into ARP, IPv4 and layer-2 control-frame input against
// the booted kernel: unit 0 of a test Ethernet device has an IPv4 family
// with 192.0.2.1/24 (its local next hop delivering to the IPv4 input path, a
// resolve next hop on the subnet) and has joined group 239.1.1.1, so that
// IGMP queries and reports meet a membership. Every frame goes through the
// Ethernet receive dispatch, and the ARP, control-frame, IP option and
// forwarding queues are served after each one, the raw interface domain's
// input checking the protocol each control frame is delivered as. Whatever a peer sends must be dropped,
// answered, learned or delivered with nothing leaked, every queue and the
// reassembly records within their limits (each input starts with none); a crash, a panic or a sanitizer report is a finding.
//
// Input: [mode] then frames, each [length high][length low][bytes]
//   mode bit 0: frames go to ip_recv_input without an Ethernet header
//   mode bit 1: the first buffer holds only ((mode >> 2) & 15) + 1 bytes
//   mode bit 2, with bit 1 clear: the table is a virtual node's sharing
//     192.0.2.1, with a record of an echo request (id 1, sequence 1) to
//     192.0.2.2 and one of a UDP datagram from port 5000 to 192.0.2.2:53
//   mode bits 3-5, with bit 1 clear: the unit's shape for the link header:
//     0 plain, 1 one tag, 2 two tags, 3 a pseudo-service unit of tagged link
//     type, 4 a media-44 unit of a one-tag encapsulation, 5 a pseudo-service
//     unit without a tag blob, 6 a pseudo-service unit of another
//     encapsulation, 7 clusters short
//   mode bit 6: source routes are followed and accepted
//   mode bit 7: options are refused (else processed)
#include "fuzz/kfuzz_frame.h"
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "sys/mbuf.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/route/route.h"
#include "sys/netinet/arp/if_arp_input.h"
#include "sys/netinet/in_mcast.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/in_vnode_pkt_rec.h"
#include "sys/netinet/ip_var.h"
#include "sys/systm.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

bool fz_ready;

void fz_raw(struct mbuf *m, int proto)
{
	static const int known[] = { RAWIF_PROTO_STP, RAWIF_PROTO_GVRP, RAWIF_PROTO_LLDP, RAWIF_PROTO_DOT1X,
		RAWIF_PROTO_KCCP, RAWIF_PROTO_AUTOCONF_A, RAWIF_PROTO_AUTOCONF_B, RAWIF_PROTO_ELMI, RAWIF_PROTO_MRP,
		RAWIF_PROTO_FNP, RAWIF_PROTO_LLDP_EXT };
	bool ok = false;
	for (int k : known)
		ok = ok || k == proto;
	if (!ok)
		panic("fuzz_inet_input: delivered as raw protocol %d", proto);
	m_freem(m);
}

void fz_setup(void)
{
	arptest::make();
	rawif_input_hook = fz_raw;
	auto *local = static_cast<struct rnh_t *>(arptest::W.ifa->ifa_nh[IFA_NH_LOCAL]);
	local->rnh_type = IN_NH_LOCAL;
	local->rnh_output = in_local_deliver;
	// the fixture's device keeps no address filter
	arptest::procs.slot[IFFP_MFILTER] = nullptr;
	// the clock stands still here: one grant must last every input
	ip_option_rate = 0x7fffffff;
	struct in_addr g;
	be32enc(&g, arptest::ip(239, 1, 1, 1));
	struct in_mgentry *e = nullptr;
	if (in_addgroup(g, arptest::W.unit->ifl_index, &e) != 0)
		panic("fuzz_inet_input: join");
	static struct sockaddr_in sin;
	sin.sin_len = sizeof(sin);
	sin.sin_family = AF_INET;
	be32enc(&sin.sin_addr, arptest::ip(192, 0, 2, 1));
	local->rnh_addr = reinterpret_cast<const uint8_t *>(&sin);
	vn_initialize_pkt_rec();
	fz_ready = true;
}

// A request of the shared address, recorded as the output path would.
void fz_record(uint8_t proto, uint16_t a, uint16_t b)
{
	uint8_t p[28] = {};
	p[0] = 0x45;
	be16enc(p + 2, sizeof(p));
	p[8] = 64;
	p[9] = proto;
	be32enc(p + 12, arptest::ip(192, 0, 2, 1));
	be32enc(p + 16, arptest::ip(192, 0, 2, 2));
	if (proto == 1) {
		p[20] = 8;
		be16enc(p + 24, a);
		be16enc(p + 26, b);
	} else {
		be16enc(p + 20, a);
		be16enc(p + 22, b);
	}
	struct mbuf *m = m_devget((char *)p, sizeof(p), 0, 0, nullptr);
	if (m != nullptr) {
		(void)vn_in_create_pkt_record(arptest::W.rtb, m);
		m_freem(m);
	}
}

// Makes the table a virtual node's sharing the unit's address, or not.
void fz_vnode(bool on)
{
	struct ifd_t *dev = arptest::W.dev;
	static uint8_t kind;
	if (on) {
		arptest::W.rtb->rtb_flags |= RTBF_VNODE;
		kind = dev->ifd_media.ifm_kind;
		dev->ifd_media.ifm_kind = VN_SHARED_IFTYPE;
		vn_in_ifa_listener(IF_OP_ADD, arptest::W.rtb, arptest::W.ifa);
		fz_record(1, 1, 1);
		fz_record(17, 5000, 53);
	} else {
		vn_in_ifa_listener(IF_OP_DELETE, arptest::W.rtb, arptest::W.ifa);
		dev->ifd_media.ifm_kind = kind;
		arptest::W.rtb->rtb_flags &= (uint16_t)~RTBF_VNODE;
	}
}

void fz_check(void)
{
	if (arpintrq.ifq_pkts > arpintrq.ifq_maxpkts || arpintrq.ifq_len < 0 ||
	    (uint32_t)arpintrq.ifq_len > arpintrq.ifq_maxlen + 65536)
		panic("fuzz_inet_input: ARP queue holds %u frames, %d bytes", arpintrq.ifq_pkts, arpintrq.ifq_len);
	// a new record may take the place of the oldest only after it exists
	if (option_Q.ifq_len != 0 || splfwd_Q.ifq_len != 0)
		panic("fuzz_inet_input: %u option and %u forwarding packets left queued", option_Q.ifq_len,
		    splfwd_Q.ifq_len);
	if (nipq < 0 || (maxnipq > 0 && nipq > maxnipq + 1))
		panic("fuzz_inet_input: %d reassembly records, limit %d", nipq, maxnipq);
	const struct l2_ctlq *qs[] = { &l2prot_intrq, &stp_intrq, &kccp_intrq, &autoconf_intrq };
	for (const struct l2_ctlq *cq : qs)
		if (cq->q.ifq_pkts > cq->q.ifq_maxpkts || cq->q.ifq_len < 0)
			panic("fuzz_inet_input: control queue holds %u frames, %d bytes", cq->q.ifq_pkts, cq->q.ifq_len);
}

// The unit's shape (mode bits 3-5), or back to a plain unit.
void fz_shape(int shape)
{
	static struct ether_vtag blob;
	static const int saved_low = m_ncl_sys_thresh_low;
	struct ifl_t *u = arptest::W.unit;
	u->ifl_vtag = nullptr;
	u->ifl_encaps = 0;
	u->ifl_linktype = 0;
	arptest::W.dev->ifd_media.ifm_type = 3;
	m_ncl_sys_thresh_low = saved_low;
	blob = {};
	blob.len = sizeof(blob);
	be16enc(blob.tag_count, shape == 2 || shape == 3 ? 2 : 1);
	switch (shape) {
	case 1: case 2: u->ifl_vtag = reinterpret_cast<uint8_t *>(&blob); break;
	case 3: case 5: case 6:
		arptest::W.dev->ifd_media.ifm_type = 90;
		u->ifl_encaps = shape == 6 ? 20 : 14;
		u->ifl_linktype = 61;
		u->ifl_vtag = shape == 3 ? reinterpret_cast<uint8_t *>(&blob) : nullptr;
		break;
	case 4: arptest::W.dev->ifd_media.ifm_type = 44; u->ifl_encaps = 27; break;
	case 7: m_ncl_sys_thresh_low = nmbclusters + 1; break;
	default: break;
	}
}

} // namespace

extern "C" const kfuzz_layout kfuzz_target_layout = { 1, 0 };

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (!fz_ready)
		fz_setup();
	uint8_t mode;
	if (!kfuzz_take_mode(&data, &size, &mode))
		return 0;
	ip_dosourceroute = ip_acceptsourceroute = (mode & 0x40) != 0;
	ip_doopts = (mode & 0x80) ? 2 : 1;
	bool vnode = (mode & 6) == 4;
	if (vnode)
		fz_vnode(true);
	fz_shape((mode & 2) ? 0 : (mode >> 3) & 7);
	arp_purge(arptest::W.iff);
	ip_drain();
	arptest::W.nframes = 0;
	const uint8_t *rec;
	size_t len;
	while (kfuzz_next_record(&data, &size, &rec, &len)) {
		uint32_t unit = arptest::W.unit->ifl_index;
		struct mbuf *m = kfuzz_frame(rec, len, (mode & 2) ? (size_t)((mode >> 2) & 15) + 1 : len, unit);
		if (m == nullptr)
			continue;
		m->m_pkthdr.rcvidx = unit;
		if (mode & 1)
			ip_recv_input(m);
		else
			ether_input_internal(arptest::W.unit, m);
		swi_ipopt(nullptr);
		swi_ipfwd(nullptr);
		arpintr(nullptr);
		l2protintr(nullptr);
		stpintr(nullptr);
		kccp_proto_intr(nullptr);
		autoconfintr(nullptr);
		fz_check();
	}
	if (vnode)
		fz_vnode(false);
	fz_shape(0);
	return 0;
}
