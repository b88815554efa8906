// CLNP datagrams: input (checks once, route lookup once, then the dispatch
// queue with the chosen next hop), the queue's handler, local delivery
// with the echo answer, output of this system's own datagrams, and the
// forwarding step of the media outputs.
#include "machine/cpufunc.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_var.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/netisr.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netiso/clnp.h"
#include "sys/netiso/esis.h"
#include "sys/netiso/iso_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/protosw.h"
#include "sys/sys/systm.h"

// Carries datagrams from the routing decision to the chosen next hop. clnp_recv_input checks and
// routes once, then queue() stores the next hop's index in the packet and takes a reference on it.
// clnlintr takes packets off, calls the next hop's output and drops the reference. Datagrams this
// system sends to itself join the same queue through clnp_local_input, while clnp_output builds
// headers and calls the next hop directly.
struct ifqueue clnlintr_Q;
// Read when clnp_init sets up the queue and its handler; this code does not look at it again.
int clnpqmaxlen = 200;
// Identifier of the next datagram sent with a segmentation part; it wraps from 65535 to 0.
uint16_t clnp_id;
uint8_t clnp_protox[256];

// Templates of this system's own datagrams: lifetime 30 (15 s),
// segmentation permitted, error reports wanted.
const uint8_t raw_template[CLNP_FIXED_LEN] = { 0x81, 0, 1, 0x1e, 0xbd, 0, 0, 0, 0 };
// The fifth byte is CNF_SEG_OK and CNF_ERR_OK (0xa0) plus the type in the low five bits, so 0xbe
// is type 0x1e. clnp_output clears the flags a caller does not want.
const uint8_t echo_template[CLNP_FIXED_LEN] = { 0x81, 0, 1, 0x1e, 0xbe, 0, 0, 0, 0 };
const uint8_t echor_template[CLNP_FIXED_LEN] = { 0x81, 0, 1, 0x1e, 0xbf, 0, 0, 0, 0 };
const uint8_t dt_template[CLNP_FIXED_LEN] = { 0x81, 0, 1, 0x1e, 0xbc, 0, 0, 0, 0 };

namespace {

struct netisr_handler clnp_nh;


// The field has a fixed width and is padded with zeros, so equal addresses always give equal key
// bytes. The length itself is not in the key.
void put_addr(uint8_t *key, const struct iso_nsap *a)
{
	memset(key, 0, ISO_NSAP_MAXLEN);
	memcpy(key, a->isoa_genaddr, a->isoa_len <= ISO_NSAP_MAXLEN ? a->isoa_len : ISO_NSAP_MAXLEN);
}

void pin(struct rnh_t *nh)
{
	(void)rnh_ref_take(nh);
}

void unpin(struct rnh_t *nh) { rnh_ref_drop(nh); }

// False means the queue was full and m is still the caller's to free; after true it must not be
// touched.
bool queue(struct mbuf *m, struct rnh_t *nh)
{
	IF_LOCK(&clnlintr_Q);
	if (ifq_full(&clnlintr_Q)) {
		clnlintr_Q.ifq_drops++;
		IF_UNLOCK(&clnlintr_Q);
		return false;
	}
	m->m_pkthdr.fwdidx = nh->rnh_index;
	// Taken under the queue lock and before the packet is visible to the handler, which otherwise
	// could drop the reference before it existed.
	pin(nh);
	ifq_enqueue_locked(&clnlintr_Q, m);
	IF_UNLOCK(&clnlintr_Q);
	netisr_dispatch(NETISR_CLNP, m);
	return true;
}

void trace(const char *what)
{
	if (vexo_debug[VEXO_OUTPUT])
		printf("%s", what);
}

int raw_deliver(struct mbuf *m, int hlen)
{
	if (clnp_raw_input != nullptr)
		return clnp_raw_input(m, hlen);
	m_freem(m);
	return 0;
}

} // namespace

int (*clnp_raw_input)(struct mbuf *, int);

// Layout of the 52 bytes: segment length at 2, interface index at 8, destination at 12 and source
// at 32, each address 20 bytes wide. The rest stays zero, and a missing interface is written as
// all ones.
void clnp_key_extract(uint8_t *key, const struct iff_t *iff, const struct clnp_hdr_view *v)
{
	memset(key, 0, CLNP_KEY_LEN);
	be16enc(key + 2, (uint16_t)v->seg_len);
	be32enc(key + 8, iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0xffffffffu);
	put_addr(key + 12, &v->dst);
	put_addr(key + 32, &v->src);
}

int clnp_calculate_route(struct mbuf *m, const struct clnp_hdr_view *v, struct rnh_t **out)
{
	*out = nullptr;
	struct iff_t *iff = iso_iff_of(m->m_pkthdr.rcvidx);
	uint8_t key[CLNP_KEY_LEN];
	clnp_key_extract(key, iff, v);
	struct rtentry *rt = nullptr;
	// Without a receiving interface the lookup falls back to the default table.
	struct rnh_t *nh = iff != nullptr ? rt_lookup(iff, key, &rt)
					  : rtb_rt_lookup(lr_get_default_rtb(0, AF_ISO_FAMILY), key, &rt);
	if (rt == nullptr) {
		clnp_stat[CNS_NOROUTE]++;
		return -1;
	}
	if (nh == nullptr)
		return 1;
	// A next hop being taken down is refused here and again in clnlintr, as it may start going
	// while the packet waits.
	if (nh->rnh_flags & RNHF_GOING) {
		clnp_stat[CNS_NH_GOING]++;
		return -1;
	}
	*out = nh;
	return 0;
}

// Entry for received datagrams; takes m in every case. A negative result of the header check means
// m is already gone, so only positive ones go to the discard function.
void clnp_recv_input(struct mbuf *m)
{
	struct clnp_hdr_view v;
	int r = clnp_check_header(&m, &v);
	if (r != 0) {
		if (r > 0)
			clnp_discard(m, (uint8_t)r);
		return;
	}
	if (iso_iff_of(m->m_pkthdr.rcvidx) == nullptr) {
		clnp_discard(m, ADDR_DESTUNREACH);
		return;
	}
	if (v.opt_len > 0) {
		struct clnp_optidx oidx;
		const uint8_t *h = mtod(m, const uint8_t *);
		int reason = clnp_opt_sanity(m, h + v.opt_off, v.opt_len, &oidx);
		if (reason == 0) {
			// Security, source route and record route options are refused even when well formed. A
			// reason-for-discard option is accepted only in an error report.
			if (oidx.cni_secure_len != 0 || oidx.cni_securep != 0)
				reason = DISC_UNSUPPSECURE;
			else if (oidx.cni_srcrt_s != 0)
				reason = DISC_UNSUPPSRCRT;
			else if (oidx.cni_recrtp != 0)
				reason = DISC_UNSUPPRECRT;
			else if (oidx.cni_er_reason != 0xff && (v.type & CNF_TYPE) != CLNP_TYPE_ER)
				reason = DISC_UNSUPPOPT;
		}
		if (reason != 0) {
			if (vexo_debug[VEXO_INPUT])
				printf("clnp_input: dropped (err x%x) due to bad options\n", (unsigned)reason);
			clnp_discard(m, (uint8_t)reason);
			return;
		}
	}
	struct rnh_t *nh;
	if (clnp_calculate_route(m, &v, &nh) != 0) {
		// Freed quietly: a missing route leads to no error report from here.
		m_freem(m);
		return;
	}
	if (!queue(m, nh))
		m_freem(m);
}

// Drains the queue; the argument is ignored, since the packets come from clnlintr_Q. The lock is
// held just for each dequeue, so outputs run without it and may queue more packets.
void clnlintr(struct mbuf *)
{
	int n = 0;
	for (;;) {
		IF_LOCK(&clnlintr_Q);
		struct mbuf *m = ifq_dequeue_locked(&clnlintr_Q);
		IF_UNLOCK(&clnlintr_Q);
		if (m == nullptr)
			return;
		// The packet carries an index instead of a pointer, so the next hop is looked up again
		// here.
		auto *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(m->m_pkthdr.fwdidx));
		if (nh == nullptr) {
			clnp_stat[CNS_NH_GOING]++;
			m_freem(m);
		} else if (nh->rnh_flags & RNHF_GOING) {
			clnp_stat[CNS_NH_GOING]++;
			m_freem(m);
			unpin(nh);
		} else {
			nh->rnh_pkts++;
			nh->rnh_bytes += (uint64_t)m->m_pkthdr.len;
			(void)nh->rnh_output(nh, m, RNH_OUT_FORWARD);
			// Only after the output has returned, because this may be the last reference.
			unpin(nh);
		}
		// Bounds one run so that a flood cannot hold the handler. The test follows the work: with
		// a limit of 50 the run ends after the 51st packet.
		if (++n > iso_max_intr_pkts) {
			IF_LOCK(&clnlintr_Q);
			struct mbuf *more = clnlintr_Q.ifq_head;
			IF_UNLOCK(&clnlintr_Q);
			if (more != nullptr) {
				// The flag word is changed by read, modify and write, so interrupts are held off
				// to keep another bit's update from being lost.
				uint32_t s = disable_interrupts(I32_bit | F32_bit);
				netratelimit |= 1u << NETISR_CLNP;
				restore_interrupts(s);
				// No packet is passed; the call only gets the handler to run again for what is
				// still queued.
				netisr_dispatch(NETISR_CLNP, nullptr);
			}
			return;
		}
	}
}

// Takes a datagram this system sends to itself and queues it, so delivery runs from the handler
// and not nested inside the sender's call. The total is counted here because such a datagram does
// not pass clnp_recv_input.
int clnp_local_input(struct mbuf *m, struct rnh_t *nh)
{
	clnp_stat[CNS_TOTAL]++;
	if (struct ifl_t *lo = ifl_local_find(nh->rnh_rtb_index))
		ifl_count_traffic(lo, false, (uint32_t)m->m_pkthdr.len);
	if (!queue(m, nh)) {
		m_freem(m);
		return ENOBUFS;
	}
	return 0;
}

// Output function and delivery in one: with RNH_OUT_LOCAL the datagram is queued, without it
// delivered. As clnlintr calls with RNH_OUT_FORWARD, a queued datagram is not queued a second
// time.
int clnp_input(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	if (flags & RNH_OUT_LOCAL)
		return clnp_local_input(m, nh);
	// the header was checked on input; its parts are read again here
	struct clnp_hdr_view v;
	const uint32_t total_before = clnp_stat[CNS_TOTAL];
	int r = clnp_check_header(&m, &v);
	// Undoes what the repeated check adds, so each datagram counts once in the total.
	clnp_stat[CNS_TOTAL] = total_before;
	if (r != 0) {
		if (r > 0)
			clnp_discard(m, (uint8_t)r);
		return 0;
	}
	int total = v.seg_len;
	if (v.has_seg) {
		total = v.seg.tot_len;
		// A total equal to the segment length means the datagram is whole and skips reassembly. A
		// segment of 1497 bytes out of 3000 goes to clnp_reass, which keeps it until the rest has
		// come.
		if (v.seg.tot_len != v.seg_len) {
			m = clnp_reass(m, &v.src, &v.dst, &v.seg);
			if (m == nullptr)
				return 0;
			clnp_stat[CNS_REASSEMBLED]++;
			if (m->m_len < v.hdr_len && (m = m_pullup(m, v.hdr_len)) == nullptr)
				return 0;
			total = m->m_pkthdr.len;
		}
	}
	struct clnp_optidx oidx;
	memset(&oidx, 0, sizeof(oidx));
	// Must be set by hand: zero would read as a reason code, while 0xff stands for none.
	oidx.cni_er_reason = 0xff;
	// Run for the index it fills; the result is not used.
	if (v.opt_len > 0)
		(void)clnp_opt_sanity(m, mtod(m, const uint8_t *) + v.opt_off, v.opt_len, &oidx);
	clnp_stat[CNS_DELIVERED]++;
	switch (v.type & CNF_TYPE) {
	case CLNP_TYPE_ER:
		if (oidx.cni_er_reason != 0xff)
			clnp_er_input(m, &v.src, oidx.cni_er_reason);
		else
			clnp_discard(m, GEN_HDRSYNTAX);
		return 0;
	case CLNP_TYPE_RAW:
	case CLNP_TYPE_ECHOR:
		if (vexo_debug[VEXO_INPUT])
			printf("clnp_input: raw input of %d bytes\n", m->m_pkthdr.len);
		return raw_deliver(m, v.hdr_len);
	case CLNP_TYPE_ECHO:
		if (vexo_debug[VEXO_INPUT])
			printf("clnp_input: echoing packet\n");
		(void)clnp_echoreply(m, total, &v.src, &v.dst);
		return 0;
	default:
		if (vexo_debug[VEXO_INPUT])
			printf("clnp_input: unknown clnp pkt type %d\n", v.type & CNF_TYPE);
		// Takes back the count made before the switch, as an unknown type is not a delivery.
		clnp_stat[CNS_DELIVERED]--;
		clnp_stat[CNS_NOPROTO]++;
		clnp_discard(m, GEN_HDRSYNTAX);
		return 0;
	}
}

// Returns 1 when m may be sent on and 0 when it has expired and is gone. The fixed header must lie
// in the first mbuf, as it is changed in place.
int clnp_forward(struct rnh_t *, struct mbuf *m)
{
	auto *f = mtod(m, struct clnp_fixed *);
	// A lifetime of 1 would reach 0 here, so it expires; 2 goes on as 1.
	if (f->cnf_ttl <= 1) {
		if (vexo_debug[VEXO_FORWARD])
			printf("clnp_forward: discarding datagram because ttl is zero\n");
		clnp_stat[CNS_TTLEXPIRED]++;
		clnp_discard(m, TTL_EXPTRANSIT);
		return 0;
	}
	f->cnf_ttl--;
	clnp_stat[CNS_FORWARD]++;
	// Two zero bytes mean the sender uses no checksum, and that choice is kept. Otherwise the
	// changed lifetime needs a new one.
	if (f->cnf_cksum[0] != 0 || f->cnf_cksum[1] != 0)
		iso_gen_csum(m, CLNP_CKSUM_OFF, f->cnf_hdr_len);
	return 1;
}

// Sends the whole request, header included, back as the data of a reply with the addresses
// swapped. Takes m, also when it fails.
int clnp_echoreply(struct mbuf *m, int len, const struct iso_nsap *requester, const struct iso_nsap *requested)
{
	struct clnp_output_request req;
	memset(&req, 0, sizeof(req));
	struct iso_sockaddr src = blank_siso, dst = blank_siso;
	dst.siso_addr = *requester;
	src.siso_addr = *requested;
	req.dst = &dst;
	req.src = &src;
	// Length and flag are read before m_pullup, which may move the header to another mbuf.
	const int hlen = mtod(m, const struct clnp_fixed *)->cnf_hdr_len;
	const uint8_t seg_ok = mtod(m, const struct clnp_fixed *)->cnf_type & CNF_SEG_OK;
	if (len >= hlen + CLNP_FIXED_LEN) {
		if (m->m_len < hlen + CLNP_FIXED_LEN && (m = m_pullup(m, hlen + CLNP_FIXED_LEN)) == nullptr) {
			clnp_stat[CNS_BADHLEN]++;
			return 1;
		}
		const uint8_t *inner = mtod(m, const uint8_t *) + hlen;
		// If the request's data begins with a CLNP header of its own, the fourth byte there is the
		// lifetime wanted for the reply. A zero leaves the template's value.
		if (inner[0] == CLNP_NLPID)
			req.ttl = inner[3];
	}
	// Both values contain 0x800, which picks the echo reply template; the added 0x10 leaves out
	// the segmentation part when the request did not permit segmentation.
	const int e = clnp_output(m, &req, len, seg_ok ? 0x0c00 : 0x0c10, nullptr);
	if (vexo_debug[VEXO_OUTPUT])
		printf("clnp_echoreply: output returns %d\n", e);
	return e;
}

// Puts a header in front of data and gives it to the next hop; data is consumed on every path and
// may be null. The caller's datalen must match the chain, as the lengths in the header are made
// from it. Each break leads to the shared error exit below the loop, whose body runs at most once.
int clnp_output(struct mbuf *data, const struct clnp_output_request *req, int datalen, int flags, struct rtb *rtb)
{
	clnp_stat[CNS_SENT]++;
	int err = 0;
	struct mbuf *m = data;
	// Saved now, because the packet header is moved to another mbuf further down.
	const uint32_t rcvidx = data != nullptr ? data->m_pkthdr.rcvidx : 0;
	do {
		if (rtb == nullptr)
			rtb = iso_rtb_lookup(req->pcb_ifl, req->pcb_tid, req->pcb_bound_tid, req->so);
		if (rtb == nullptr) {
			trace("clnp_output: packet dropped - no rtb\n");
			err = EINVAL;
			break;
		}
		struct ifl_t *lifl = ifl_local_find(rtb->rtb_id);
		struct iff_t *liff = lifl != nullptr ? iff_find(lifl, AF_ISO_FAMILY) : nullptr;
		if (liff == nullptr) {
			trace("clnp_output: address family not supported\n");
			err = EAFNOSUPPORT;
			break;
		}
		if (req->dst == nullptr || req->dst->siso_addr.isoa_len > ISO_NSAP_MAXLEN) {
			err = EINVAL;
			break;
		}
		struct iso_nsap src;
		if (req->src != nullptr && req->src->siso_addr.isoa_len != 0) {
			src = req->src->siso_addr;
		} else {
			const struct iso_nsap &d = req->dst->siso_addr;
			// With no source given, the destination must have a route before the table's primary
			// address is used. The match length is in bits, so a 20-byte address asks for 160.
			if (rtb->rtb_ops == nullptr ||
			    rtb->rtb_ops->rn_match(rtb, RN_MATCH_FWD, (uint16_t)(d.isoa_len * 8), d.isoa_genaddr,
				RN_NO_OWNER) == nullptr) {
				clnp_stat[CNS_NOROUTE]++;
				trace("clnp_output: no route\n");
				err = EHOSTUNREACH;
				break;
			}
			src = *iso_primary(rtb);
			if (vexo_debug[VEXO_OUTPUT] && src.isoa_len != 0)
				printf("Found src, len : %d\n", src.isoa_len);
			if (src.isoa_len == 0) {
				err = EADDRNOTAVAIL;
				break;
			}
			// The primary address gets a zero byte behind it, 19 bytes becoming 20; one that
			// already fills the field is used as it stands.
			if (src.isoa_len < ISO_NSAP_MAXLEN)
				src.isoa_genaddr[src.isoa_len++] = 0;
		}
		if (src.isoa_len > ISO_NSAP_MAXLEN) {
			err = EINVAL;
			break;
		}
		if (flags & ~0x1fb0) {
			trace("clnp_output: flags not supported\n");
			err = EINVAL;
			break;
		}
		// A plain mbuf suffices when data has a packet header to move into it; otherwise the new
		// mbuf needs one of its own.
		struct mbuf *h = m != nullptr && (m->m_flags & M_PKTHDR) ? m_get(M_NOWAIT, MT_DATA) : m_gethdr(M_NOWAIT, MT_DATA);
		if (h == nullptr) {
			trace("clnp_output: no mbufs!\n");
			err = ENOBUFS;
			break;
		}
		// the data's packet header (its tags too) moves to the header mbuf
		if (m != nullptr && (m->m_flags & M_PKTHDR))
			m_move_pkthdr(h, m);
		const struct iso_nsap &d = req->dst->siso_addr;
		const bool seg = !(flags & 0x10);
		// With two 20-byte addresses this is 9 + 1 + 20 + 1 + 20 + 6 = 57, or 51 without the
		// segmentation part.
		const int hlen = CLNP_FIXED_LEN + 1 + d.isoa_len + 1 + src.isoa_len + (seg ? 6 : 0);
		h->m_pkthdr.rcvidx = rcvidx;
		// Linked before the length checks, so the error exit frees header and data together.
		h->m_next = m;
		m = h;
		if (hlen > CLNP_HDR_MAX || hlen > MHLEN) {
			err = EMSGSIZE;
			break;
		}
		uint8_t *p = mtod(h, uint8_t *);
		const uint8_t *tmpl = (flags & 0x80) ? raw_template : (flags & 0x200) ? echo_template
		    : (flags & 0x800) ? echor_template : dt_template;
		memcpy(p, tmpl, CLNP_FIXED_LEN);
		p[1] = (uint8_t)hlen;
		if (req->ttl != 0)
			p[3] = req->ttl;
		if (!seg)
			p[4] &= (uint8_t)~CNF_SEG_OK;
		if (flags & 0x20)
			p[4] &= (uint8_t)~CNF_ERR_OK;
		p[7] = p[8] = 0;
		int off = CLNP_FIXED_LEN;
		p[off++] = d.isoa_len;
		memcpy(p + off, d.isoa_genaddr, d.isoa_len);
		off += d.isoa_len;
		p[off++] = src.isoa_len;
		memcpy(p + off, src.isoa_genaddr, src.isoa_len);
		off += src.isoa_len;
		const int total = hlen + datalen;
		// The length fields have 16 bits; with a 57-byte header at most 65478 data bytes fit.
		if (total > 0xffff) {
			err = EMSGSIZE;
			break;
		}
		if (seg) {
			// Sent as one whole: offset 0 and a total equal to the segment length, which a
			// receiver such as clnp_input takes as nothing to reassemble. Cutting is left to the
			// link output.
			be16enc(p + off, clnp_id++);
			be16enc(p + off + 2, 0);
			be16enc(p + off + 4, (uint16_t)total);
		}
		be16enc(p + 5, (uint16_t)total);
		h->m_len = hlen;
		h->m_pkthdr.len = total;
		if (!(flags & 0x100))
			iso_gen_csum(m, CLNP_CKSUM_OFF, hlen);
		struct clnp_hdr_view v;
		memset(&v, 0, sizeof(v));
		v.seg_len = total;
		v.dst = d;
		v.src = src;
		uint8_t key[CLNP_KEY_LEN];
		clnp_key_extract(key, liff, &v);
		// Replaces the local interface's index that clnp_key_extract wrote: the lookup uses the
		// interface the data came in on, or all ones when there was none.
		be32enc(key + 8, rcvidx != 0 ? rcvidx : 0xffffffffu);
		struct rtentry *rt = nullptr;
		struct rnh_t *nh = rtb_rt_lookup(rtb, key, &rt);
		if (vexo_debug[VEXO_ODUMP]) {
			printf("clnp_output: clnp_key:\n");
			Dump_buf(key, CLNP_KEY_LEN);
		}
		if (nh == nullptr || rt == nullptr) {
			clnp_stat[CNS_NOROUTE]++;
			trace("clnp_output: packet dropped - no route\n");
			err = EHOSTUNREACH;
			break;
		}
		nh->rnh_pkts++;
		nh->rnh_bytes += (uint64_t)total;
		// A datagram to this system with no receiving interface is marked as received on the local
		// one, since later steps pick the table by that index.
		if (nh->rnh_type == RNH_ISO_LOCAL && m->m_pkthdr.rcvidx == 0) {
			if (lifl == nullptr) {
				clnp_stat[CNS_NOROUTE]++;
				trace("clnp_output: local_ifl not present\n");
				err = ENOENT;
				break;
			}
			m->m_pkthdr.rcvidx = lifl->ifl_index;
		}
		// Ownership passes to the next hop here, so its error is returned without the cleanup
		// below.
		return nh->rnh_output(nh, m, RNH_OUT_LOCAL);
	} while (false);
	if (vexo_debug[VEXO_OUTPUT])
		printf("clnp_output: error: %d\n", err);
	if (m != nullptr)
		m_freem(m);
	// Withdraws the count made on entry, so a datagram dropped here appears as dropped and not as
	// sent.
	clnp_stat[CNS_SENT]--;
	clnp_stat[CNS_ODROPPED]++;
	return err;
}

// Sets up the queue's limits and lock before the handler is registered, as clnlintr may run from
// then on. The default of 200 packets makes ifq_maxlen 200000.
void clnp_init(void)
{
	clnlintr_Q.ifq_maxpkts = (uint32_t)clnpqmaxlen;
	clnlintr_Q.ifq_maxlen = 1000u * (uint32_t)clnpqmaxlen;
	mtx_init(&clnlintr_Q.ifq_mtx, "clnl_intr", nullptr, MTX_DEF);
	clnp_protox_init();
	clnp_nh = netisr_legacy_handler("clnp", clnlintr, NETISR_CLNP, (uint32_t)clnpqmaxlen, 0);
	clnp_nh.nh_flags = NETISR_FLAG_LEGACY | NETISR_FLAG_RATELIMIT;
	netisr_register(&clnp_nh);
}
