// The TNP network layer: output (neighbour and source choice, transport
// checksum, fragmentation, local loop-back), input (header checks,
// reassembly, demultiplexing), the two queues the dispatcher serves and
// the family's start-up.
#include "sys/netinet/ip_ttp.h"
#include "sys/netinet/ip_var.h"
#include "sys/nettnp/tnp.h"

#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "platform/ztseries/sys/whost_caps.h"
#include "machine/cpufunc.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/netisr.h"
#include "sys/nettnp/tnp_neighbor.h"
#include "sys/nettnp/tnp_pcb.h"
#include "sys/sys/protosw.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/sys/domain.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

struct tnpstat tnpstat;
uint64_t tnp_bogus_packets;
static uint32_t tnp_bogus_mask = 1;
struct ifqueue tnpintrq;
struct ifqueue tnplocalq;
uint16_t tnp_seq;
int tnp_max_intr_pkts = 50;
struct tnp_upper tnp_upper;

// Reassembled packets longer than the 16-bit length field can describe are
// refused: the field would wrap and the upper layer would misread it.
static constexpr uint32_t TNP_REASM_MAX = 0xffff;

uint32_t tnp_hdr_dst(const uint8_t *h)
{
	return tnp_hdr_long_addrs(h[0]) ? be32dec(h + TNP_OFF_LDST) : h[TNP_OFF_SDST];
}

uint32_t tnp_hdr_src(const uint8_t *h)
{
	return tnp_hdr_long_addrs(h[0]) ? be32dec(h + TNP_OFF_LSRC) : h[TNP_OFF_SSRC];
}

static void tnp_hdr_set_dst(uint8_t *h, uint32_t dst)
{
	if (tnp_hdr_long_addrs(h[0]))
		be32enc(h + TNP_OFF_LDST, dst);
	else
		h[TNP_OFF_SDST] = (uint8_t)dst;
}

void tnp_hdr_set_src(uint8_t *h, uint32_t src)
{
	if (tnp_hdr_long_addrs(h[0]))
		be32enc(h + TNP_OFF_LSRC, src);
	else
		h[TNP_OFF_SSRC] = (uint8_t)src;
}

void tnp_dostats(const uint8_t *h, int direction)
{
	uint64_t *b = direction ? tnpstat.out : tnpstat.in;
	uint32_t dst = tnp_hdr_dst(h);
	b[tnp_is_broadcast(dst) ? TNPS_BROADCAST : TNPS_UNICAST]++;
	if (h[TNP_OFF_FRAG] != 0)
		b[TNPS_FRAGMENTED]++;
	int proto = h[0] & 0xf;
	b[TNPS_PROTO + (proto < 8 ? proto : 0)]++;
	b[TNPS_VERSION + ((h[0] >> 4) & 3)]++;
}

void tnp_dropQ(struct ifqueue *q)
{
	IF_LOCK(q);
	struct mbuf *m;
	while ((m = ifq_dequeue_locked(q)) != nullptr)
		m_freem(m);
	IF_UNLOCK(q);
	tnpstat.in[TNPS_FRAG_FLUSHES]++;
}

// Room for len header bytes in front: in place when the first buffer has
// it, else in a new one. Null (m freed) when no buffer is to be had.
static struct mbuf *prepend_hdr(struct mbuf *m, int len)
{
	if (m_leadingspace(m) >= len && m_writable(m)) {
		m->m_data = m->m_data.get() - len;
		m->m_len += len;
	} else if ((m = m_prepend(m, len, M_NOWAIT)) == nullptr) {
		return nullptr;
	}
	m->m_pkthdr.len += len;
	return m;
}

// The first len bytes contiguous; null (m freed) when the packet is shorter.
static struct mbuf *pull(struct mbuf *m, int len)
{
	if (m->m_pkthdr.len < len) {
		m_freem(m);
		return nullptr;
	}
	// Already there: m_pullup would copy the headers into a new buffer
	// whenever the first one is a cluster or has nothing after it. The
	// headers are written in place (the sum, a control echo), so a shared
	// cluster still gets its private copy.
	if (m->m_len >= len && m_writable(m))
		return m;
	return m_pullup(m, len);
}

// RFC 1071 sum over len bytes from off.
static uint16_t tnp_cksum(struct mbuf *m, int off, int len) { return in_cksum_mbuf(m, off, len); }

// Where the transport checksum lives, relative to the TNP header.
static int cksum_field(int proto, int hlen)
{
	if (proto == TNP_PROTO_RDP)
		return hlen + 16;
	if (proto == TNP_PROTO_UDP)
		return hlen + 6;
	return -1;
}

static int transport_hdr(int proto) { return proto == TNP_PROTO_RDP ? 20 : 8; }

int tnp_setsum(int proto, struct mbuf **mp, int len)
{
	if (proto == TNP_PROTO_HELLO || proto == TNP_PROTO_CONTROL || proto == TNP_PROTO_TTP)
		return 0;
	if (proto < 1 || proto > 5) {
		m_freem(*mp);
		*mp = nullptr;
		return EPROTONOSUPPORT;
	}
	struct mbuf *m = *mp;
	int hlen = tnp_hdr_len(mtod(m, uint8_t *)[0]);
	if ((m = pull(m, hlen + transport_hdr(proto))) == nullptr) {
		*mp = nullptr;
		return ENOBUFS;
	}
	*mp = m;
	uint8_t *h = mtod(m, uint8_t *);
	int f = cksum_field(proto, hlen);
	be16enc(h + f, 0);
	uint16_t s = hlen == TNP_HDR_LONG ? tnp_cksum(m, TNP_OFF_LDST, 8 + len) : tnp_cksum(m, TNP_OFF_SDST, 2 + len);
	be16enc(h + f, s == 0 ? 0xffff : s);
	return 0;
}

int tnp_checksum(struct mbuf *m)
{
	uint8_t h[TNP_HDR_LONG];
	if (m->m_pkthdr.len < TNP_HDR_SHORT)
		return -1;
	m_copydata(m, 0, TNP_HDR_SHORT, h);
	int hlen = tnp_hdr_len(h[0]);
	int len = be16dec(h + TNP_OFF_LEN);
	if (m->m_pkthdr.len < hlen + len)
		return -1;
	uint16_t s = hlen == TNP_HDR_LONG ? tnp_cksum(m, TNP_OFF_LDST, 8 + len) : tnp_cksum(m, TNP_OFF_SDST, 2 + len);
	// A stored 0xffff stands for a computed 0.
	return s == 0 || s == 0xffff ? 0 : 1;
}

struct mbuf *tnp_fragment(struct mbuf *m, int mtu)
{
	uint8_t *h = mtod(m, uint8_t *);
	int hl = tnp_hdr_len(h[0]);
	int room = mtu - hl;
	int len = be16dec(h + TNP_OFF_LEN);
	if (len <= room) {
		h[TNP_OFF_FRAG] = 0;
		return m;
	}
	if (room <= 0) {
		m_freem(m);
		return nullptr;
	}
	int remaining = len - room;
	int offset = mtu;
	uint8_t index = 1;
	struct mbuf *last = m, *f = nullptr;
	while (remaining > 0) {
		if (mb_mbuf_loaded() && mbuf_throttle(1, 2) != 0)
			goto fail;
		f = m_gethdr(M_NOWAIT, MT_DATA);
		if (f == nullptr)
			goto fail;
		int flen = remaining < room ? remaining : room;
		memcpy(mtod(f, uint8_t *), h, (size_t)hl);
		f->m_len = hl;
		mtod(f, uint8_t *)[TNP_OFF_FRAG] = (uint8_t)(TNP_FRAG_MORE | (index & 0x7f));
		be16enc(mtod(f, uint8_t *) + TNP_OFF_LEN, (uint16_t)flen);
		f->m_next = m_copym(m, offset, flen, M_NOWAIT);
		if (f->m_next == nullptr) {
			m_freem(f);
			goto fail;
		}
		f->m_pkthdr.len = hl + flen;
		last->m_nextpkt = f;
		last = f;
		offset += flen;
		remaining -= flen;
		index++;
	}
	mtod(last, uint8_t *)[TNP_OFF_FRAG] &= 0x7f;
	m_adj(m, mtu - m->m_pkthdr.len);
	h[TNP_OFF_FRAG] = TNP_FRAG_MORE;
	be16enc(h + TNP_OFF_LEN, (uint16_t)room);
	return m;
fail:
	while (m != nullptr) {
		struct mbuf *n = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		m_freem(m);
		m = n;
	}
	return nullptr;
}

bool ttp_direct_product(void)
{
	uint32_t t = qzv_product_type;
	return (t >= 36 && t <= 46) || (t >= 75 && t <= 78) || t == 87 || t == 91 || t == 100 || t == 101 ||
	    t == 107 || t == 109 || t == 111 || (t >= 112 && t <= 117) || t == 119 || t == 125 || t == 126;
}

static uint32_t choose_source(uint32_t src)
{
	if (src != 0)
		return src;
	if (qzv_kernel_caps[QZV_CAP_PMASTER] || qzv_kernel_caps[QZV_CAP_MC_OTHER_MASTER] ||
	    (qzv_kernel_caps[QZV_CAP_MC_VC] &&
		(qzv_kernel_caps[QZV_CAP_GLOB_MASTER] || qzv_kernel_caps[QZV_CAP_OTHER_MASTER])))
		// A master whose server address is not set yet still sends from
		// its own address, never from none.
		if (qzv_product_type != 35 && tnp_addr_chassis_server != 0)
			return tnp_addr_chassis_server;
	return tnp_local_addr;
}

bool tnp_vc_tnp_mode(void)
{
	return wpf != nullptr && wpf->props != nullptr && wpf->props->vc_tnp_mode != 0;
}

bool tnp_platform_flag(tnp_prop p)
{
	return wpf != nullptr && wpf->props != nullptr && (wpf->props->flags[p.byte] & p.mask) != 0;
}

// On a global virtual chassis a source without a chassis field talking to
// a destination with one (or the reverse) takes the form that matches,
// when that form is one of ours.
static uint32_t reconcile_chassis(uint32_t dst, uint32_t src)
{
	bool d = !tnp_is_broadcast(dst) && tnp_chassis(dst) != 0;
	bool s = tnp_chassis(src) != 0;
	if (d == s)
		return src;
	uint32_t cand;
	if (d) {
		cand = src & 0x00ff003f;
		if (qzv_sd_qvx_id >= 1 && qzv_sd_qvx_id <= 30)
			cand |= 62u << 24 | (uint32_t)qzv_sd_qvx_id << 8;
		else
			cand |= (src & 0x1f00) | (uint32_t)(tnp_chassis_id & 0x3f) << 24;
	} else {
		cand = src & 0x3f;
	}
	return tnp_is_own_addr(cand) ? cand : src;
}

static int send_local(struct mbuf *m)
{
	IF_LOCK(&tnplocalq);
	if (ifq_full(&tnplocalq)) {
		IF_DROP(&tnplocalq);
		IF_UNLOCK(&tnplocalq);
		m_freem(m);
		return 0;
	}
	ifq_enqueue_locked(&tnplocalq, m);
	IF_UNLOCK(&tnplocalq);
	netisr_dispatch(NETISR_TNP, m);
	return 0;
}

int tnp_output_internal(struct mbuf *m, uint32_t dst, uint32_t src, int proto, struct ifl_t *ifl,
    void *tcb, int version)
{
	(void)tcb;       // bound socket addresses come with the socket layer
	uint32_t edst = dst;
	if (dst == TNP_BROADCAST_SHORT) {
		edst = TNP_BROADCAST;
		version = 1;
	}
	struct tnp_neighbor *nbr = dst != 0 ? tnp_neighbor_lookup(edst, ifl) : nullptr;
	if (nbr == nullptr) {
		m_freem(m);
		return EHOSTUNREACH;
	}
	if (version == 0)
		version = nbr->version;
	if (edst == TNP_BROADCAST && ifl == nullptr) {
		for (struct tnp_neighbor *b = tnp_neighbor_lookup_next(TNP_BROADCAST, nbr->ifl); b != nullptr;
		     b = tnp_neighbor_lookup_next(TNP_BROADCAST, b->ifl)) {
			struct mbuf *c = m_copypacket(m, M_NOWAIT);
			if (c == nullptr) {
				m_freem(m);
				return ENOBUFS;
			}
			tnp_output_internal(c, dst, 0, proto, b->ifl, tcb, version);
		}
	}
	int hl = version == 2 || version == 3 ? TNP_HDR_LONG : TNP_HDR_SHORT;
	uint16_t plen = (uint16_t)m->m_pkthdr.len;
	if ((m = prepend_hdr(m, hl)) == nullptr)
		return ENOBUFS;
	uint8_t *h = mtod(m, uint8_t *);
	memset(h, 0, (size_t)hl);
	h[0] = (uint8_t)((version & 0xf) << 4 | (proto & 0xf));
	be16enc(h + TNP_OFF_LEN, plen);
	be16enc(h + TNP_OFF_SEQ, tnp_seq++);
	tnp_hdr_set_dst(h, edst);
	uint32_t s = choose_source(src);
	if (tnp_is_vc_virtual_ifl(ifl) || tnp_is_vc_virtual_ifl(nbr->ifl)) {
		if (tnp_is_broadcast(edst)) {
			m_freem(m);
			return EHOSTUNREACH;
		}
	}
	if (tnp_vc_tnp_mode())
		s = reconcile_chassis(edst, s);
	tnp_hdr_set_src(h, s);
	int err = tnp_setsum(proto, &m, m->m_pkthdr.len - hl);
	if (err != 0)
		return err;
	h = mtod(m, uint8_t *);
	if (plen > nbr->mtu - hl) {
		m = tnp_fragment(m, nbr->mtu);
		if (m == nullptr)
			return ENOBUFS;
		h = mtod(m, uint8_t *);
	} else {
		h[TNP_OFF_FRAG] = 0;
	}
	tnp_dostats(h, 1);
	bool own = tnp_is_own_addr(edst);
	bool direct = proto == TNP_PROTO_TTP && ttp_direct_product();
	int result = 0;
	while (m != nullptr) {
		struct mbuf *next = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		if (!direct && own)
			result = send_local(m);
		else
			result = nbr->output(nbr, m);
		m = next;
	}
	return result;
}

int tnp_ether_output(struct tnp_neighbor *nbr, struct mbuf *m)
{
	struct ifd_t *ifd = nbr->ifl != nullptr ? nbr->ifl->ifl_dev : nullptr;
	struct ether_dev *ed = ether_dev_of(ifd);
	if (ed == nullptr || ed->ed_unusable || (ifd->ifd_kflags & IFD_KF_DOWN) ||
	    (nbr->ifl->ifl_kflags & IFL_KF_DOWN)) {
		if (ed != nullptr)
			ed->ed_odrops++;
		m_freem(m);
		return ed == nullptr || ed->ed_unusable ? ENOBUFS : ENETDOWN;
	}
	if ((m = prepend_hdr(m, ETHER_HDR_LEN)) == nullptr)
		return ENOBUFS;
	memcpy(mtod(m, uint8_t *), nbr->ether_hdr, ETHER_HDR_LEN);
	return ether_output_frame(nbr->ifl, m);
}

void tnp_receive(struct mbuf *m)
{
	struct ifl_t *ifl = m->m_pkthdr.rcvidx != 0 ? ifl_get_by_index(m->m_pkthdr.rcvidx) : nullptr;
	uint32_t local = tnp_is_vc_global_ifl(ifl) ? tnp_vc_local_addr : tnp_local_addr;
	if (ifl == nullptr || tnp_neighbor_lookup(local, ifl) == nullptr) {
		tnp_bogus_packets++;
		if ((tnp_bogus_packets & 0xfff) == tnp_bogus_mask) {
			tnp_bogus_mask <<= 1;
			log(LOG_WARNING, "%s received %d tnp packet(s) with no tnp family configured",
			    ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "",
			    (int)tnp_bogus_packets);
			if (tnp_bogus_mask >= 4096)
				tnp_bogus_mask = 1;
		}
		m_freem(m);
		return;
	}
	uint8_t eh[ETHER_HDR_LEN];
	if (m->m_pkthdr.len < ETHER_HDR_LEN) {
		m_freem(m);
		return;
	}
	m_copydata(m, 0, ETHER_HDR_LEN, eh);
	m_adj(m, be16dec(eh + ETHER_OFF_TYPE) == ETHERTYPE_VLAN ? ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN
								 : ETHER_HDR_LEN);
	tnp_input(m, eh);
}

void tnp_input(struct mbuf *m, const uint8_t *eh)
{
	if ((m = pull(m, TNP_HDR_SHORT)) == nullptr)
		return;
	uint8_t b0 = mtod(m, uint8_t *)[0];
	if (((b0 >> 4) & 3) == 0) {
		tnpstat.in[TNPS_VERSION]++;
		m_freem(m);
		return;
	}
	int hl = tnp_hdr_len(b0);
	if ((m = pull(m, hl)) == nullptr)
		return;
	uint8_t *h = mtod(m, uint8_t *);
	tnp_dostats(h, 0);
	int len = be16dec(h + TNP_OFF_LEN);
	if (hl + len < m->m_pkthdr.len)
		m_adj(m, hl + len - m->m_pkthdr.len);
	uint32_t dst = tnp_hdr_dst(h);
	if (!tnp_is_own_addr(dst) && !tnp_is_broadcast(dst)) {
		m_freem(m);
		return;
	}
	if ((m = tnp_reassemble(m)) == nullptr)
		return;
	h = mtod(m, uint8_t *);
	int proto = h[0] & 0xf;
	uint32_t src = tnp_hdr_src(h);
	switch (proto) {
	case TNP_PROTO_HELLO:
		// A hello only comes off a wire; one looped back has no sender.
		if (eh != nullptr) {
			tnp_hello_input(m, eh);
			return;
		}
		break;
	case TNP_PROTO_CONTROL:
		tnp_control_input(m);
		return;
	case TNP_PROTO_RDP:
		if (tnp_upper.rdp_input != nullptr) {
			tnp_upper.rdp_input(m);
			return;
		}
		break;
	case TNP_PROTO_UDP:
		if (tnp_upper.udp_input != nullptr) {
			tnp_upper.udp_input(m);
			return;
		}
		break;
	case TNP_PROTO_TTP:
		if (tnp_upper.ttp_input != nullptr) {
			m_adj(m, hl);
			tnp_upper.ttp_input(m, src);
			return;
		}
		break;
	}
	m_freem(m);
}

static int frag_index(struct mbuf *m) { return mtod(m, uint8_t *)[TNP_OFF_FRAG] & 0x7f; }

struct mbuf *tnp_reassemble(struct mbuf *m)
{
	uint8_t *h = mtod(m, uint8_t *);
	uint8_t frag = h[TNP_OFF_FRAG];
	if (frag == 0)
		return m;
	struct tnp_neighbor *nbr = tnp_neighbor_lookup(tnp_hdr_src(h), nullptr);
	if (nbr == nullptr) {
		tnpstat.in[TNPS_FRAG_DROPPED]++;
		m_freem(m);
		return nullptr;
	}
	struct ifqueue *q = &nbr->fraq;
	IF_LOCK(q);
	struct mbuf *head = q->ifq_head;
	if (head != nullptr) {
		uint8_t *hh = mtod(head, uint8_t *);
		bool cont = be16dec(hh + TNP_OFF_SEQ) == be16dec(h + TNP_OFF_SEQ) && (hh[0] & 0xf) == (h[0] & 0xf) &&
		    (uint32_t)frag_index(m) == q->ifq_pkts && (uint32_t)q->ifq_len < q->ifq_maxlen &&
		    (uint32_t)frag_index(m) < q->ifq_maxpkts;
		if (cont) {
			ifq_enqueue_locked(q, m);
			if (frag & TNP_FRAG_MORE) {
				IF_UNLOCK(q);
				return nullptr;
			}
			int hl = tnp_hdr_len(h[0]);
			struct mbuf *p = ifq_dequeue_locked(q);
			uint32_t plen = be16dec(mtod(p, uint8_t *) + TNP_OFF_LEN);
			struct mbuf *n;
			while ((n = ifq_dequeue_locked(q)) != nullptr) {
				m_adj(n, hl);
				plen += (uint32_t)n->m_pkthdr.len;
				p->m_pkthdr.len += n->m_pkthdr.len;
				m_cat(p, n);
			}
			IF_UNLOCK(q);
			if (plen > TNP_REASM_MAX) {
				tnpstat.in[TNPS_FRAG_DROPPED]++;
				m_freem(p);
				return nullptr;
			}
			be16enc(mtod(p, uint8_t *) + TNP_OFF_LEN, (uint16_t)plen);
			return p;
		}
	}
	IF_UNLOCK(q);
	if (head != nullptr)
		tnp_dropQ(q);
	if (frag != TNP_FRAG_MORE) {
		tnpstat.in[TNPS_FRAG_DROPPED]++;
		m_freem(m);
		return nullptr;
	}
	IF_LOCK(q);
	ifq_enqueue_locked(q, m);
	IF_UNLOCK(q);
	return nullptr;
}

void tnp_control_input(struct mbuf *m)
{
	uint8_t *h = mtod(m, uint8_t *);
	uint32_t src = tnp_hdr_src(h);
	m_adj(m, tnp_hdr_len(h[0]));
	if ((m = pull(m, 8)) == nullptr)
		return;
	uint16_t type = be16dec(mtod(m, uint8_t *) + 2);
	if (type == 1) {
		be16enc(mtod(m, uint8_t *) + 2, 2);
		tnp_output_internal(m, src, 0, TNP_PROTO_CONTROL, nullptr, nullptr, 0);
	} else if (type == 2 && tnp_upper.rawinput != nullptr) {
		tnp_upper.rawinput(m, src, TNP_PROTO_CONTROL);
	} else {
		m_freem(m);
	}
}

void tnp_loopback(void *, struct mbuf *m) { tnp_input(m, nullptr); }

// Past the per-run budget TNP is handed to the rate-limiting daemon.
static bool serve(struct ifqueue *q, void (*fn)(struct mbuf *))
{
	int n = 0;
	for (;;) {
		IF_LOCK(q);
		struct mbuf *m = ifq_dequeue_locked(q);
		IF_UNLOCK(q);
		if (m == nullptr)
			return false;
		fn(m);
		if (++n > tnp_max_intr_pkts) {
			IF_LOCK(q);
			struct mbuf *more = q->ifq_head;
			IF_UNLOCK(q);
			if (more == nullptr)
				return false;
			uint32_t s = disable_interrupts(I32_bit | F32_bit);
			netratelimit |= 1u << NETISR_TNP;
			restore_interrupts(s);
			netisr_dispatch(NETISR_TNP, more);
			return true;
		}
	}
}

static void loop_one(struct mbuf *m) { tnp_loopback(nullptr, m); }

void tnpintr(struct mbuf *)
{
	serve(&tnpintrq, tnp_receive);
	serve(&tnplocalq, loop_one);
}

static const struct netisr_handler tnp_nh = netisr_legacy_handler("tnp", tnpintr, NETISR_TNP);

static void queue_init(struct ifqueue *q, const char *name)
{
	uint32_t pk = (uint32_t)nmbufs / 4;
	q->ifq_maxlen = TNP_QUEUE_BYTES;
	q->ifq_maxpkts = pk < TNP_QUEUE_PKTS_MAX ? pk : TNP_QUEUE_PKTS_MAX;
	mtx_init(&q->ifq_mtx, name, nullptr, MTX_DEF);
}

void tnp_init(void)
{
	tnp_local_addr_to_ipv4_callback = tnp_local_addr_to_ipv4;
	tnp_chassis_server_to_ipv4_callback = tnp_chassis_server_to_ipv4;
	tnp_seq = 0;
	queue_init(&tnpintrq, "tnpintrq");
	queue_init(&tnplocalq, "tnplocalq");
	netisr_register(&tnp_nh);
	if (nmchassis_cluster_is_enabled())
		tnp_addr_chassis_server = nmchassis_make_local_tnp_addr(1);
}

// Frames of the chassis transport go to its own queue, the unit they came
// in on recorded with them.
static void tnp_ether_enqueue(struct ifl_t *ifl, struct mbuf *m)
{
	m->m_pkthdr.rcvidx = ifl->ifl_index;
	IF_LOCK(&tnpintrq);
	if (ifq_full(&tnpintrq)) {
		IF_DROP(&tnpintrq);
		IF_UNLOCK(&tnpintrq);
		m_freem(m);
		return;
	}
	ifq_enqueue_locked(&tnpintrq, m);
	IF_UNLOCK(&tnpintrq);
	netisr_dispatch(NETISR_TNP, m);
}


static uint8_t chassis_id_now(void) { return tnp_chassis_id; }

extern const struct if_tnp_ops if_tnp_hooks = {
	.chassis_id = chassis_id_now,
	.ether_iffconfig = tnp_ether_iffconfig,
	.input = tnp_ether_enqueue,
};

static struct domain tnpdomain = {
	.dom_family = AF_TNP,
	.dom_name = "tnp",
	.dom_init = tnp_init,
	.dom_destroy = nullptr,
	.dom_externalize = nullptr,
	.dom_dispose = nullptr,
	.dom_protosw = tnpsw,
	.dom_protoswNPROTOSW = &tnpsw[TNPSW_COUNT],
	.dom_next = nullptr,
	.dom_rtattach = nullptr,
	.dom_rtdetach = nullptr,
	.dom_rtoffset = 0,
	.dom_maxrtkey = 0,
	.dom_ifattach = nullptr,
	.dom_ifdetach = nullptr,
};
DOMAIN_SET(tnp);

SYSCTL_NODE(_net, AF_TNP, tnp, CTLFLAG_RW, nullptr, "Trivial Network");
SYSCTL_INT(_net_tnp, OID_AUTO, tnp_max_intr_pkts, CTLFLAG_RW, &tnp_max_intr_pkts, 0, "");
SYSCTL_UINT(_net_tnp, OID_AUTO, tnp_local_addr, CTLFLAG_RD, &tnp_local_addr, 0, "");
static int sysctl_vc_global_tnp(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr != nullptr)
		return EINVAL;
	int v = tnp_vc_tnp_mode() ? 1 : 0;
	return sysctl_handle_int(oidp, &v, 0, req);
}
SYSCTL_PROC(_net_tnp, OID_AUTO, vc_global_tnp_enabled, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_vc_global_tnp,
    "I", "VC global tnp enabled");
SYSCTL_UINT(_net_tnp, OID_AUTO, tnp_vc_local_addr, CTLFLAG_RD, &tnp_vc_local_addr, 0, "");
