// TCP/IP header compression (RFC 1144). Headers are read and written byte
// by byte in network order: a packet's IP header need not be aligned.
#include "sys/net/slcompress.h"

#include "sys/mbuf.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/tcp/tcp.h"
#include "sys/sys/endian.h"
#include "sys/systm.h"

#include <cstddef>

namespace {

constexpr int IP_HDR_MIN = sizeof(struct ip);
constexpr int TCP_HDR_MIN = sizeof(struct tcphdr);
constexpr uint8_t IPPROTO_TCP_NUM = 6;

#define IPF(f) offsetof(struct ip, f)
#define THF(f) offsetof(struct tcphdr, f)

// The low nibble counts 32-bit words, so 0x45 gives 5 * 4 = 20 bytes. Results run from 0 to 60, so
// callers check the minimum themselves.
inline int ip_hlen(const uint8_t *ip) { return (ip[IPF(ip_vhl)] & 0x0f) * 4; }
inline int th_hlen(const uint8_t *th) { return (th[THF(th_x2off)] >> 4) * 4; }
inline uint16_t rd16(const uint8_t *p, size_t off) { return be16dec(p + off); }
inline uint32_t rd32(const uint8_t *p, size_t off) { return be32dec(p + off); }
inline void wr16(uint8_t *p, size_t off, uint16_t v) { be16enc(p + off, v); }
inline void wr32(uint8_t *p, size_t off, uint32_t v) { be32enc(p + off, v); }

// A delta as one byte when 1 to 255, else 0 and 16 bits.
inline uint8_t *encode(uint8_t *cp, uint16_t n)
{
	// Zero needs the long form because a leading zero byte is the marker: 5 becomes 05, 300
	// becomes 00 01 2c and 0 becomes 00 00 00.
	if (n >= 256 || n == 0) {
		*cp++ = 0;
		be16enc(cp, n);
		return cp + 2;
	}
	*cp++ = (uint8_t)n;
	return cp;
}

// Reads a delta, bounded by end; false when it runs past.
inline bool decode(const uint8_t *&cp, const uint8_t *end, uint16_t *n)
{
	if (cp >= end)
		return false;
	if (*cp != 0) {
		*n = *cp++;
		return true;
	}
	// The long form takes the marker and two value bytes. On failure neither cp nor *n has been
	// changed.
	if (end - cp < 3)
		return false;
	*n = be16dec(cp + 1);
	cp += 3;
	return true;
}

} // namespace

// Links the transmit states into a ring running downwards: with max_state 2 it is 0, 2, 1, 0. An
// out-of-range max_state falls back to 15. Both ends must start from cleared states, since each
// delta is relative to the header saved for its connection.
void sl_compress_init(struct vj_comp_state *comp, int max_state)
{
	if (max_state == -1) {
		max_state = VJ_MAX_STATES - 1;
		memset(comp, 0, sizeof(*comp));
	} else {
		if (max_state < 0 || max_state >= VJ_MAX_STATES)
			max_state = VJ_MAX_STATES - 1;
		memset(comp->tstate, 0, sizeof(comp->tstate));
		// This leaves cs_hlen at 0, which makes the receiver refuse deltas for a connection until
		// a full header has arrived.
		memset(comp->rstate, 0, sizeof(comp->rstate));
	}
	struct vj_conn_state *tstate = comp->tstate;
	for (int i = max_state; i > 0; --i) {
		tstate[i].cs_id = (uint8_t)i;
		tstate[i].cs_next = &tstate[i - 1];
	}
	tstate[0].cs_next = &tstate[max_state];
	tstate[0].cs_id = 0;
	comp->last_cs = &tstate[0];
	// 255 is not below VJ_MAX_STATES, so it can match no connection number.
	comp->last_recv = 255;
	comp->last_xmit = 255;
	comp->flags = SLF_TOSS;
}

// Picks the packet's form by comparing its header with the one saved for its connection. Whatever
// the deltas can't express jumps to uncompressed, which sends the full header and resets the base
// for later deltas. A TYPE_IP return leaves the packet and the saved headers as they were.
u_int sl_compress_tcp(struct mbuf *m, struct ip *ipp, struct vj_comp_state *comp, int compress_cid)
{
	auto *ip = reinterpret_cast<uint8_t *>(ipp);
	const uint8_t *mstart = mtod(m, const uint8_t *);
	int avail = m->m_len - (int)(ip - mstart);
	// Both minimum headers must lie in the first mbuf, because the code reads them through a plain
	// pointer.
	if (avail < IP_HDR_MIN + TCP_HDR_MIN)
		return TYPE_IP;
	// Later fragments carry no TCP header, and a first fragment holds only part of the segment.
	if (rd16(ip, IPF(ip_off)) & (IP_MF | IP_OFFMASK))
		return TYPE_IP;
	int iphl = ip_hlen(ip);
	// Only a sound TCP header is worth a state: anything else goes as it is.
	if (ip[IPF(ip_p)] != IPPROTO_TCP_NUM || iphl < IP_HDR_MIN || iphl + TCP_HDR_MIN > avail)
		return TYPE_IP;
	uint8_t *th = ip + iphl;
	// Only segments with ACK set and SYN, FIN and RST clear qualify, so connection setup and
	// teardown travel as plain IP.
	if ((th[THF(th_flags)] & (TH_SYN | TH_FIN | TH_RST | TH_ACK)) != TH_ACK)
		return TYPE_IP;
	int thl = th_hlen(th);
	if (thl < TCP_HDR_MIN)
		return TYPE_IP;
	int hlen = iphl + thl;
	comp->sls_packets++;

	// The connection: the most recently used first, then along the list.
	struct vj_conn_state *lastcs = comp->last_cs;
	// last_cs is the least recently used end of the ring, so its successor is the most recently
	// used state.
	struct vj_conn_state *cs = lastcs->cs_next;
	auto same_conn = [&](const struct vj_conn_state *c) {
		comp->sls_searches++;
		// Eight bytes cover both IP addresses and four cover both TCP ports. The length test keeps
		// a zeroed, unused state from matching.
		return memcmp(ip + IPF(ip_src), c->cs_hdr + IPF(ip_src), 8) == 0 &&
		    memcmp(th, c->cs_hdr + ip_hlen(c->cs_hdr), 4) == 0 && ip_hlen(c->cs_hdr) >= IP_HDR_MIN;
	};
	if (!same_conn(cs)) {
		struct vj_conn_state *lcs;
		bool found = false;
		do {
			lcs = cs;
			cs = cs->cs_next;
			if (same_conn(cs)) {
				found = true;
				break;
			}
		} while (cs != lastcs);
		if (!found) {
			// Miss: the least recently used state takes the connection.
			comp->sls_misses++;
			comp->last_cs = lcs;
			if (hlen > avail)
				return TYPE_IP;
			goto uncompressed;
		}
		// A hit on the tail needs no relinking: stepping last_cs back by one makes the tail the
		// head.
		if (cs == lastcs)
			comp->last_cs = lcs;
		else {
			lcs->cs_next = cs->cs_next;
			cs->cs_next = lastcs->cs_next;
			lastcs->cs_next = cs;
		}
	}
	if (hlen > avail)
		return TYPE_IP;
	{
		const uint8_t *oip = cs->cs_hdr;
		const uint8_t *oth = oip + ip_hlen(oip);
		// Fields with no place in the change mask must equal the saved ones. The first two bytes
		// include the IP header length, so once they match, the options of both headers can be
		// compared over the same size.
		if (memcmp(ip, oip, 2) != 0 || rd16(ip, IPF(ip_off)) != rd16(oip, IPF(ip_off)) ||
		    ip[IPF(ip_ttl)] != oip[IPF(ip_ttl)] || th[THF(th_x2off)] != oth[THF(th_x2off)] ||
		    ((th[THF(th_flags)] ^ oth[THF(th_flags)]) & (uint8_t)~(TH_PUSH | TH_URG)) != 0 ||
		    memcmp(ip + IP_HDR_MIN, oip + IP_HDR_MIN, iphl - IP_HDR_MIN) != 0 ||
		    memcmp(th + TCP_HDR_MIN, oth + TCP_HDR_MIN, thl - TCP_HDR_MIN) != 0)
			goto uncompressed;
		// The mask carries only PSH and URG: a change of any other flag (the
		// congestion bits) needs the full header, or the receiver would lose it.

		uint8_t new_seq[16];
		// Values are appended in the order U, W, A, S, I, which the receiver relies on. Five
		// values of at most 3 bytes make 15, within new_seq.
		uint8_t *cp = new_seq;
		uint8_t changes = 0;
		uint16_t delta16;
		uint32_t deltaS, deltaA;
		if (th[THF(th_flags)] & TH_URG) {
			cp = encode(cp, rd16(th, THF(th_urp)));
			changes |= NEW_U;
		} else if (rd16(th, THF(th_urp)) != rd16(oth, THF(th_urp)))
			goto uncompressed;
		// The difference wraps modulo 65536: a window shrinking from 1000 to 900 gives 65436, and
		// the receiver's 16-bit addition lands on 900 again.
		delta16 = (uint16_t)(rd16(th, THF(th_win)) - rd16(oth, THF(th_win)));
		if (delta16 != 0) {
			cp = encode(cp, delta16);
			changes |= NEW_W;
		}
		deltaA = rd32(th, THF(th_ack)) - rd32(oth, THF(th_ack));
		if (deltaA != 0) {
			// Unsigned subtraction turns a step backwards into a huge value, so this also sends
			// retransmissions with a full header.
			if (deltaA > 0xffff)
				goto uncompressed;
			cp = encode(cp, (uint16_t)deltaA);
			changes |= NEW_A;
		}
		deltaS = rd32(th, THF(th_seq)) - rd32(oth, THF(th_seq));
		if (deltaS != 0) {
			if (deltaS > 0xffff)
				goto uncompressed;
			cp = encode(cp, (uint16_t)deltaS);
			changes |= NEW_S;
		}
		uint32_t olen = rd16(oip, IPF(ip_len));
		// The data length of the previous packet. The saved header is also hlen bytes long, as
		// both length fields matched above.
		uint32_t odata = olen - (uint32_t)hlen;
		switch (changes) {
		case 0:
			// Nothing changed: only a packet after a bare header is worth sending so.
			if (rd16(ip, IPF(ip_len)) != olen && olen == (uint32_t)hlen)
				break;
			goto uncompressed;
		// Real changes that happen to equal a special code must go uncompressed, or the receiver
		// would read them as the shorthand.
		case SPECIAL_I:
		case SPECIAL_D:
			goto uncompressed;
		case NEW_S | NEW_A:
			// With 40 header bytes and a previous length of 41, odata is 1. If sequence and
			// acknowledgement both rose by 1, the code alone says so and both deltas are dropped.
			if (deltaS == deltaA && deltaS == odata) {
				changes = SPECIAL_I;
				cp = new_seq;
			}
			break;
		case NEW_S:
			if (deltaS == odata) {
				changes = SPECIAL_D;
				cp = new_seq;
			}
			break;
		}
		delta16 = (uint16_t)(rd16(ip, IPF(ip_id)) - rd16(oip, IPF(ip_id)));
		// A step of 1 is implied by leaving NEW_I clear; any other step is sent, including 0.
		if (delta16 != 1) {
			cp = encode(cp, delta16);
			changes |= NEW_I;
		}
		if (th[THF(th_flags)] & TH_PUSH)
			changes |= TCP_PUSH_BIT;
		// Copied out first because the compressed header is written over this spot: with a 40-byte
		// header and clen 4, the mask lands on byte 36, the first checksum byte.
		uint8_t sum[2] = { th[THF(th_sum)], th[THF(th_sum) + 1] };
		memcpy(cs->cs_hdr, ip, hlen);
		cs->cs_hlen = (uint16_t)hlen;

		int nseq = (int)(cp - new_seq);
		int clen = nseq + 3;
		// The number may be left out only when the caller allows it and the previous TCP packet
		// sent here used the same connection.
		bool with_cid = compress_cid == 0 || comp->last_xmit != cs->cs_id;
		if (with_cid)
			clen++;
		// The new header ends where the old one did, so the data stays in place and only the front
		// of the mbuf is trimmed.
		uint8_t *hp = ip + hlen - clen;
		uint8_t *w = hp;
		*w++ = with_cid ? (uint8_t)(changes | NEW_C) : changes;
		if (with_cid) {
			*w++ = cs->cs_id;
			comp->last_xmit = cs->cs_id;
		}
		*w++ = sum[0];
		*w++ = sum[1];
		memcpy(w, new_seq, nseq);
		int skip = (int)(hp - mstart);
		m->m_data += skip;
		m->m_len -= skip;
		if (m->m_flags & M_PKTHDR)
			m->m_pkthdr.len -= skip;
		comp->sls_compressed++;
		return TYPE_COMPRESSED_TCP;
	}

uncompressed:
	memcpy(cs->cs_hdr, ip, hlen);
	cs->cs_hlen = (uint16_t)hlen;
	// Done after the copy, so the saved header keeps the real protocol number.
	ip[IPF(ip_p)] = cs->cs_id;
	comp->last_xmit = cs->cs_id;
	return TYPE_UNCOMPRESSED_TCP;
}

// A failure sets SLF_TOSS, because a lost packet leaves later deltas without their base.
// Compressed packets that omit the connection number are then dropped until one carries it or a
// full header arrives.
int sl_uncompress_tcp_core(uint8_t *buf, int buflen, int total_len, u_int type,
    struct vj_comp_state *comp, const uint8_t **hdrp, u_int *hlenp)
{
	if (buf == nullptr || buflen < 0)
		goto bad;
	if (type == TYPE_UNCOMPRESSED_TCP) {
		if (buflen < IP_HDR_MIN)
			goto bad;
		uint8_t conn = buf[IPF(ip_p)];
		if (conn >= VJ_MAX_STATES)
			goto bad;
		int hlen = ip_hlen(buf);
		if (hlen < IP_HDR_MIN || hlen + TCP_HDR_MIN > buflen)
			goto bad;
		int thl = th_hlen(buf + hlen);
		if (thl < TCP_HDR_MIN || hlen + thl > buflen)
			goto bad;
		hlen += thl;
		struct vj_conn_state *cs = &comp->rstate[conn];
		comp->last_recv = conn;
		comp->flags &= ~SLF_TOSS;
		// Undoes the sender's substitution before the header is saved and handed on.
		buf[IPF(ip_p)] = IPPROTO_TCP_NUM;
		memcpy(cs->cs_hdr, buf, hlen);
		cs->cs_hlen = (uint16_t)hlen;
		comp->sls_uncompressedin++;
		*hdrp = cs->cs_hdr;
		*hlenp = (u_int)hlen;
		return 0;
	}
	if (type != TYPE_COMPRESSED_TCP)
		goto bad;
	{
		comp->sls_compressedin++;
		const uint8_t *cp = buf;
		const uint8_t *end = buf + buflen;
		if (cp >= end)
			goto bad;
		uint8_t changes = *cp++;
		if (changes & NEW_C) {
			if (cp >= end || *cp >= VJ_MAX_STATES)
				goto bad;
			comp->flags &= ~SLF_TOSS;
			comp->last_recv = *cp++;
		} else if (comp->flags & SLF_TOSS) {
			comp->sls_tossed++;
			return -1;
		}
		if (comp->last_recv >= VJ_MAX_STATES)
			goto bad;
		struct vj_conn_state *cs = &comp->rstate[comp->last_recv];
		// A connection that never had a full header has nothing to apply deltas to.
		if (cs->cs_hlen < IP_HDR_MIN + TCP_HDR_MIN)
			goto bad;
		// Work on a copy: a packet that fails half-way leaves the saved header whole.
		alignas(4) uint8_t hdr[VJ_MAX_HDR];
		memcpy(hdr, cs->cs_hdr, cs->cs_hlen);
		int iphl = ip_hlen(hdr);
		uint8_t *th = hdr + iphl;
		uint16_t n;
		if (end - cp < 2)
			goto bad;
		th[THF(th_sum)] = cp[0];
		th[THF(th_sum) + 1] = cp[1];
		cp += 2;
		if (changes & TCP_PUSH_BIT)
			th[THF(th_flags)] |= TH_PUSH;
		else
			th[THF(th_flags)] &= (uint8_t)~TH_PUSH;
		// Must be read before ip_len is overwritten below, since the special codes advance by the
		// previous packet's data length.
		uint32_t odata = (uint32_t)(rd16(hdr, IPF(ip_len)) - cs->cs_hlen);
		switch (changes & SPECIALS_MASK) {
		case SPECIAL_I:
			wr32(th, THF(th_ack), rd32(th, THF(th_ack)) + odata);
			wr32(th, THF(th_seq), rd32(th, THF(th_seq)) + odata);
			break;
		case SPECIAL_D:
			wr32(th, THF(th_seq), rd32(th, THF(th_seq)) + odata);
			break;
		default:
			if (changes & NEW_U) {
				th[THF(th_flags)] |= TH_URG;
				if (!decode(cp, end, &n))
					goto bad;
				wr16(th, THF(th_urp), n);
			} else
				th[THF(th_flags)] &= (uint8_t)~TH_URG;
			if (changes & NEW_W) {
				if (!decode(cp, end, &n))
					goto bad;
				wr16(th, THF(th_win), (uint16_t)(rd16(th, THF(th_win)) + n));
			}
			if (changes & NEW_A) {
				if (!decode(cp, end, &n))
					goto bad;
				wr32(th, THF(th_ack), rd32(th, THF(th_ack)) + n);
			}
			if (changes & NEW_S) {
				if (!decode(cp, end, &n))
					goto bad;
				wr32(th, THF(th_seq), rd32(th, THF(th_seq)) + n);
			}
			break;
		}
		if (changes & NEW_I) {
			if (!decode(cp, end, &n))
				goto bad;
		} else
			n = 1;
		wr16(hdr, IPF(ip_id), (uint16_t)(rd16(hdr, IPF(ip_id)) + n));
		int vjlen = (int)(cp - buf);
		if (total_len < vjlen)
			goto bad;
		// For example, 5 bytes received with a 4-byte compressed header and a 40-byte saved header
		// give 5 + 40 - 4 = 41.
		wr16(hdr, IPF(ip_len), (uint16_t)(total_len + cs->cs_hlen - vjlen));
		wr16(hdr, IPF(ip_sum), 0);
		// The IP checksum isn't transmitted, so it is recomputed with its own field zeroed. The
		// TCP checksum came with the packet and still covers the sender's original segment.
		wr16(hdr, IPF(ip_sum), in_cksum_buf(hdr, iphl));
		memcpy(cs->cs_hdr, hdr, cs->cs_hlen);
		*hdrp = cs->cs_hdr;
		*hlenp = cs->cs_hlen;
		return vjlen;
	}
bad:
	comp->flags |= SLF_TOSS;
	comp->sls_errorin++;
	return -1;
}

int sl_uncompress_tcp(uint8_t **bufp, int len, u_int type, struct vj_comp_state *comp)
{
	if (bufp == nullptr || *bufp == nullptr)
		return 0;
	const uint8_t *hdr;
	u_int hlen;
	int vjlen = sl_uncompress_tcp_core(*bufp, len, len, type, comp, &hdr, &hlen);
	if (vjlen < 0)
		return 0;
	// The full header is already in place and its protocol byte restored.
	if (type == TYPE_UNCOMPRESSED_TCP)
		return len;
	uint8_t *cp = *bufp + vjlen;
	len -= vjlen;
	// The rebuilt header goes in front of the data, which starts on a word.
	uintptr_t mis = (uintptr_t)cp & 3;
	// Data at an address ending in binary 11 moves back 3 bytes. The ranges may overlap, hence
	// memmove.
	if (mis != 0) {
		if (len > 0)
			memmove(cp - mis, cp, len);
		cp -= mis;
	}
	// hlen is a multiple of 4, so the header starts on a word too.
	cp -= hlen;
	memcpy(cp, hdr, hlen);
	*bufp = cp;
	return len + (int)hlen;
}
