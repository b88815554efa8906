// Label output: the label operation of a next hop applied to a packet
// (push, swap, pop, or plain IP with its TTL), the path MTU enforced, and
// the packet put on the link of the outgoing unit with the MPLS link
// protocol; ICMP time-exceeded errors for packets that expired inside a
// path, with the received label stack in an extension.
#include "sys/nettag/tag.h"

#include "sys/net/if/if_stats.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_mfr.h"
#include "sys/net/media/if_ml.h"
#include "sys/net/media/if_pppoe.h"
#include "sys/net/raw_if.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

constexpr int SHIM = (int)sizeof(struct tag_shim);
constexpr uint32_t ETHERTYPE_MPLS_UC = 0x8847;
// The layer-3 offset tag: the one the composite chains keep too.
constexpr int PACKET_TAG_L3_OFFSET = MTAG_L3_OFFSET;

// A drop after the send was counted.
struct mbuf *encode_drop(struct mbuf *m, int counter = -1)
{
	// Callers pass a counter for a specific cause. Without one the drop shows only in the general
	// count.
	if (counter >= 0)
		tagstat[counter]++;
	// The caller counted the send before it encoded, so a drop takes that count back. The test for
	// zero keeps the counter from wrapping below zero.
	if (tagstat[TAGS_SENT] != 0)
		tagstat[TAGS_SENT]--;
	tagstat[TAGS_DROPS]++;
	// A null packet is accepted: callers pass it when a pullup or prepend has already consumed the
	// packet, and then only the counters move. The null returned lets a caller end with the drop
	// as its own result.
	if (m != nullptr)
		m_freem(m);
	return nullptr;
}

// The whole header must be contiguous at ip, since the sum runs over the length the header itself
// gives. For example, a first byte of 0x45 gives 5 * 4 = 20 bytes.
void ipv4_sum(uint8_t *ip)
{
	const int hlen = (ip[0] & 0xf) * 4;
	// The checksum field is part of the bytes summed, so it has to be zero before the sum is
	// taken.
	ip[10] = ip[11] = 0;
	be16enc(ip + 10, in_cksum_buf(ip, hlen));
}

// Bytes in front of the layer 3 header, as kept in the packet's tag. A missing or short tag reads
// as 0, the same as a packet that starts with its IP header.
int l3_offset(struct mbuf *m)
{
	struct m_tag *t = m_tag_find(m, PACKET_TAG_L3_OFFSET, nullptr);
	if (t == nullptr || t->m_tag_len < 4)
		return 0;
	uint32_t v;
	// The value is copied out because the tag's data has no promised alignment for a 32-bit load.
	memcpy(&v, m_tag_data(t), 4);
	return (int)v;
}

// Puts one label entry in front of the packet. On null the packet is gone, so callers count the
// failure without freeing anything.
struct mbuf *push(struct mbuf *m, uint32_t label, uint32_t exp, bool bos, uint32_t ttl)
{
	struct tag_shim sh;
	shim_set(&sh, label, exp, bos, ttl);
	return ip_link_prepend(m, SHIM, sh.b);
}

// The TTL and class of the payload under the stack about to be pushed.
struct payload_info {
	uint32_t ttl;
	// The IPv4 type of service byte or the IPv6 traffic class. Its top three bits become the
	// label's class where the label brings none of its own.
	uint32_t cls;
	bool lsp_ping;
	bool v6;
	// Set once a TTL could be settled for the payload. encode_push drops the packet when it is
	// still false.
	bool ok;
};

// Reads TTL and class at off, past the labels already written, and returns the packet, which a
// pullup may have replaced. Null means the packet is gone. Nothing in the payload is changed.
struct mbuf *payload_of(struct mbuf *m, int off, struct payload_info *pi)
{
	*pi = {};
	if ((m = tag_pullup(m, off + 1)) == nullptr)
		return nullptr;
	const uint8_t first = mtod(m, const uint8_t *)[off];
	if ((first >> 4) == 4) {
		if ((m = tag_pullup(m, off + 20)) == nullptr)
			return nullptr;
		const uint8_t *ip = mtod(m, const uint8_t *) + off;
		pi->ttl = ip[8];
		pi->cls = ip[1];
		pi->ok = true;
		const int hlen = (ip[0] & 0xf) * 4;
		const bool first_frag = (be16dec(ip + 6) & 0x1fff) == 0;
		// The UDP ports are read only under an existing stack and only in a first fragment, as
		// later fragments carry no UDP header. With off 4 and a 20-byte header, 4 + 20 + 4 = 28
		// bytes must be present to cover both ports.
		if (off != 0 && ip[9] == 17 && first_frag && m->m_pkthdr.len >= off + hlen + 4) {
			if ((m = tag_pullup(m, off + hlen + 4)) == nullptr)
				return nullptr;
			const uint8_t *u = mtod(m, const uint8_t *) + off + hlen;
			pi->lsp_ping = be16dec(u) == 3503 || be16dec(u + 2) == 3503;
		}
	} else if ((first >> 4) == 6) {
		if ((m = tag_pullup(m, off + 40)) == nullptr)
			return nullptr;
		const uint8_t *ip6 = mtod(m, const uint8_t *) + off;
		pi->ttl = ip6[7];
		// The traffic class straddles two bytes. With 0x6b and 0x80 the result is 0xb0 | 0x08 =
		// 0xb8, whose top three bits are 5.
		pi->cls = (uint32_t)((ip6[0] & 0xf) << 4 | ip6[1] >> 4);
		pi->v6 = true;
		pi->ok = true;
	} else if (first >= 0x80 && first <= 0x8f) {
		// A first byte of 0x80 to 0x8f takes its TTL from the fourth byte. The class stays 0 from
		// the clearing above.
		if ((m = tag_pullup(m, off + 4)) == nullptr)
			return nullptr;
		pi->ttl = mtod(m, const uint8_t *)[off + 3];
		pi->ok = true;
	} else if (off != 0) {
		// An unrecognised payload is accepted only behind a nonzero offset, with a full TTL of
		// 255. At offset 0 ok stays false and the push is refused.
		pi->ttl = 255;
		pi->ok = true;
	}
	return m;
}

// Takes the packet over on each path: it is freed when replies are turned off and handed to the
// ICMP code otherwise. IPv4 uses type 11 and ICMPv6 type 3, both with code 0.
void time_exceeded(struct mbuf *m, bool v6)
{
	if (!tag_icmpreply) {
		m_freem(m);
		return;
	}
	if (v6)
		icmp6_error(m, 3, 0, 0);
	else
		icmp_error(m, 11, 0, 0, 0, nullptr, 0);
}

// Takes one off the TTL unless decrementing is turned off, the caller already did it, or the TTL
// is 0, which must not wrap. So 64 gives 63, or stays 64 with TAG_OF_TTL_DONE.
uint32_t ttl_after(uint32_t ttl, int flags)
{
	return tag_decrement_ttl && !(flags & TAG_OF_TTL_DONE) && ttl > 0 ? ttl - 1 : ttl;
}

// The family number at the end of the next hop's chain.
int chain_af(struct rnh_t *nh, uint8_t *af)
{
	if (rnh_has_valid_tag(nh)) {
		// For a labelled next hop the answer comes from the IP next hop beneath it. Without one,
		// the family of its own interface record serves, unless that is MPLS, which says nothing
		// about the payload.
		if (struct rnh_t *ip = tag_ipnhfind(nh); ip != nullptr)
			return rnh_get_af(ip, af);
		if (nh->rnh_iff != nullptr && nh->rnh_iff->iff_af != AF_MPLS_FAMILY) {
			*af = nh->rnh_iff->iff_af;
			return 0;
		}
	}
	return rnh_get_af(nh, af);
}

// Writes the labels of t in front of the packet, with off counting the bytes of labels already
// there. A null return means the packet was dropped, answered with ICMP or passed to tag_fragment,
// so the caller must not touch it again.
struct mbuf *encode_push(struct rnh_t *nh, const struct tagt *t, struct mbuf *m, int flags, int off, uint32_t mtu,
    bool frag_check)
{
	struct payload_info pi;
	if ((m = payload_of(m, off, &pi)) == nullptr)
		return encode_drop(nullptr, TAGS_NOBUFS);
	if (!pi.ok)
		return encode_drop(m);
	// An expired packet is answered before any label is written, while the headers still start
	// where payload_of found them. LSP pings and packets whose TTL the caller already handled are
	// exempt.
	if (!pi.lsp_ping && !(flags & TAG_OF_TTL_DONE) && pi.ttl <= 1 && tag_decrement_ttl) {
		// The send is taken back and the drop is left out of the count while the ICMP error is
		// made. The net result is one send less and one drop more.
		encode_drop(nullptr);
		tagstat[TAGS_DROPS]--;
		time_exceeded(m, pi.v6);
		tagstat[TAGS_DROPS]++;
		return nullptr;
	}
	const uint32_t n = tag_op_labels_written(t->tagt_opcode);
	// The length is tested before the new labels go on, so mtu must already leave room for them.
	// tag_generic_output subtracts that room when the family's MTU counts labels.
	if (frag_check && (uint32_t)m->m_pkthdr.len > mtu) {
		tag_fragment(m, nh, mtu, off, flags);
		return nullptr;
	}
	const struct tag_label *l = tagt_labels(t);
	const bool keep = (flags & TAG_OF_KEEP_TTL) != 0;
	// The three precedence bits of the class fit the three-bit class field of a label: 0xb8 >> 5
	// is 5.
	const uint32_t prec = (pi.cls >> 5) & 7;
	const uint32_t payload_ttl = ttl_after(pi.ttl, flags);
	// Label 0 is written first and ends up innermost, and the last label ends up on top. The loop
	// is bounded both by what the opcode writes and by what the next hop holds.
	for (uint32_t i = 0; i < n && i < tagt_label_count(t); i++) {
		uint32_t exp, ttl;
		if (i == 0) {
			exp = tag_label_cos_action(&l[0]) ? tag_label_cos_value(&l[0]) : prec;
			// In order: an LSP ping gets 1, a packet marked to keep its TTL or a label whose TTL
			// action is not 2 gets the payload's TTL, and the rest get 255. With a payload TTL of
			// 64 being decremented, the label carries 63 or 255.
			ttl = pi.lsp_ping ? 1 : keep || tag_label_ttl_action(&l[0]) != 2 ? payload_ttl : 255;
		} else {
			exp = tag_b2_mode || tag_label_cos_action(&l[i]) ? tag_label_cos_value(&l[i]) : prec;
			// For the outer labels tag_b2_mode forces 255 unless the packet is marked to keep its
			// TTL. Otherwise the label's own action decides as it does for label 0, without the
			// LSP ping case.
			ttl = tag_b2_mode && !keep ? 255 : keep || tag_label_ttl_action(&l[i]) != 2 ? payload_ttl : 255;
		}
		// The bottom mark goes on the first label written, and only when nothing is labelled
		// below. TAG_OF_INNER tells that an earlier step of a chain already wrote labels, since a
		// second mark would end the stack early.
		const bool bos = i == 0 && !(flags & TAG_OF_INNER);
		if ((m = push(m, tag_label_value(&l[i]), exp & 7, bos, ttl & 0xff)) == nullptr)
			return encode_drop(nullptr, TAGS_NOBUFS);
	}
	return m;
}

// Rewrites the top label in place with label 0 of t, then pushes any further labels on top. The
// bottom mark of the received entry is kept, so the rest of the stack stays valid.
struct mbuf *encode_swap(const struct tagt *t, struct mbuf *m, int flags)
{
	if ((m = tag_pullup(m, SHIM)) == nullptr)
		return encode_drop(nullptr, TAGS_NOBUFS);
	auto *s = mtod(m, struct tag_shim *);
	const struct tag_label *l = tagt_labels(t);
	if (tagt_label_count(t) == 0)
		return encode_drop(m, TAGS_BAD_STACK);
	const uint32_t exp = tag_label_cos_action(&l[0]) ? tag_label_cos_value(&l[0]) : shim_exp(s);
	// TAG_OF_TTL_DONE is masked out because it speaks of the IP header's TTL. The received label's
	// own TTL is still reduced for callers such as tag_output that pass the flag.
	const uint32_t ttl = ttl_after(shim_ttl(s), flags & ~TAG_OF_TTL_DONE);
	shim_set(s, tag_label_value(&l[0]), exp & 7, shim_bos(s), ttl);
	const uint32_t n = tag_op_labels_written(t->tagt_opcode);
	const bool keep = (flags & TAG_OF_KEEP_TTL) != 0;
	for (uint32_t i = 1; i < n && i < tagt_label_count(t); i++) {
		// An added label without a class of its own inherits the class just given to the swapped
		// one, so the whole new stack agrees.
		const uint32_t e = tag_b2_mode || tag_label_cos_action(&l[i]) ? tag_label_cos_value(&l[i]) : exp;
		// An added label takes the swapped label's reduced TTL, or 255 in tag_b2_mode or with TTL
		// action 2. The mark to keep the TTL overrides both.
		const uint32_t tt = keep ? ttl : tag_b2_mode || tag_label_ttl_action(&l[i]) == 2 ? 255 : ttl;
		if ((m = push(m, tag_label_value(&l[i]), e & 7, false, tt)) == nullptr)
			return encode_drop(nullptr, TAGS_NOBUFS);
	}
	return m;
}

// Removes the top label when another lies beneath, and carries its TTL down. A top label that is
// also the bottom one is a bad stack here, as no label would be left to rewrite.
struct mbuf *encode_remove_tag(const struct tagt *t, struct mbuf *m)
{
	if ((m = tag_pullup(m, SHIM)) == nullptr)
		return encode_drop(nullptr, TAGS_NOBUFS);
	const struct tag_shim *s = mtod(m, const struct tag_shim *);
	if (shim_bos(s)) {
		TAG_DEBUG("%s(): TAG_OUTPUT_REMOVE_tag bad tag", "tag_attach_labels");
		return encode_drop(m, TAGS_BAD_STACK);
	}
	// The TTL is read before the trim, because s points into the bytes that are about to go.
	const uint32_t ttl = shim_ttl(s);
	m_adj(m, SHIM);
	if ((m = tag_pullup(m, SHIM)) == nullptr)
		return encode_drop(nullptr, TAGS_NOBUFS);
	auto *n = mtod(m, struct tag_shim *);
	const struct tag_label *l = tagt_labels(t);
	uint32_t exp = shim_exp(n);
	if (tagt_label_count(t) != 0 && tag_label_cos_action(&l[0]))
		exp = tag_label_cos_value(&l[0]);
	// The exposed label keeps its value and bottom mark but takes the removed label's TTL less one
	// hop. A removed TTL of 64 leaves 63, whatever the exposed entry held before.
	shim_set(n, shim_label(n), exp & 7, shim_bos(n), ttl_after(ttl, 0));
	return m;
}

struct mbuf *encode_remove(struct rnh_t *nh, const struct tagt *t, struct mbuf *m, int flags)
{
	if ((m = tag_pullup(m, SHIM)) == nullptr)
		return encode_drop(nullptr, TAGS_NOBUFS);
	const struct tag_shim *s = mtod(m, const struct tag_shim *);
	// More labels remain, so this is a pop within the stack and no IP header is exposed yet.
	// encode_remove_tag finishes the work.
	if (!shim_bos(s)) {
		TAG_DEBUG("%s(): TAG_OUTPUT_REMOVE more tags", "tag_attach_labels");
		return encode_remove_tag(t, m);
	}
	const uint32_t ttl = shim_ttl(s);
	m_adj(m, SHIM);
	// The link sends what is under the stack as IPv4 or IPv6, by the next
	// hop's family: IPv6 takes the label's TTL into its hop limit as IPv4
	// does into its TTL.
	uint8_t af = 0;
	// The family must be known before the header is touched, as it sets which version is accepted
	// and where the TTL lies. A family other than IPv4 or IPv6 is dropped as a bad stack.
	if (chain_af(nh, &af) != 0 || (af != AF_INET && af != AF_INET6_FAMILY))
		return encode_drop(m, TAGS_BAD_STACK);
	const bool v6 = af == AF_INET6_FAMILY;
	if ((m = tag_pullup(m, v6 ? 40 : 20)) == nullptr)
		return encode_drop(nullptr, TAGS_NOBUFS);
	uint8_t *ip = mtod(m, uint8_t *);
	const int hlen = v6 ? 40 : (ip[0] & 0xf) * 4;
	// The tests run in order, so the pullup happens only with the right version and a header
	// length of at least 20. If the pullup fails, m is null and encode_drop only counts.
	if ((ip[0] >> 4) != (v6 ? 6 : 4) || hlen < 20 || (m = tag_pullup(m, hlen)) == nullptr)
		return encode_drop(m, TAGS_BAD_STACK);
	// The pullup may have moved the header, so the pointer is taken again.
	ip = mtod(m, uint8_t *);
	uint8_t *field = ip + (v6 ? 7 : 8);
	const struct tag_label *l = tagt_labels(t);
	uint32_t v = *field;
	// The header keeps its own TTL only when the label's action is 2 and the packet is not marked
	// to keep the label's TTL. With a label TTL of 60 and an IP TTL of 64, and decrementing on,
	// the packet leaves with 63 in that case and 59 otherwise.
	if ((flags & TAG_OF_KEEP_TTL) || tagt_label_count(t) == 0 || tag_label_ttl_action(&l[0]) != 2)
		v = ttl;
	if (tag_decrement_ttl && v > 0)
		v--;
	*field = (uint8_t)v;
	// IPv6 has no header checksum, so only IPv4 needs a new one after the TTL changes.
	if (!v6)
		ipv4_sum(ip);
	return m;
}

} // namespace

// The caller must have counted the packet in TAGS_SENT, since the drops in here take that back.
// Null means the packet is consumed, by a drop, fragmentation or an ICMP answer. out_change gets
// the bytes added or removed and stays 0 on failure, and out_error is written for raw packets
// only.
struct mbuf *tag_generic_encode_packet(struct rnh_t *nh, struct iff_t *iff, struct mbuf *m, int flags,
    uint8_t *out_op, int l3_off, uint32_t mtu, bool frag_check, int *out_change, int *out_error)
{
	if (out_change != nullptr)
		*out_change = 0;
	if (iff == nullptr) {
		tagstat[TAGS_NO_ROUTE]++;
		return encode_drop(m);
	}
	struct ifd_t *d = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
	if (d != nullptr && (d->ifd_flags & 0x200)) {
		TAG_DEBUG("%s(): IFDF_QUENCH flag set on ifd %s\n", "tag_generic_encode_packet", d->ifd_name);
		return encode_drop(m);
	}
	if (flags & TAG_OF_RAW) {
		// label sockets cannot be made, so no raw list reaches here
		if (out_error != nullptr)
			*out_error = EOPNOTSUPP;
		return encode_drop(m);
	}
	const struct tagt *t = rnh_tagt(nh);
	const uint8_t op = t->tagt_opcode;
	if (out_op != nullptr)
		*out_op = op;
	if (m_tag_find(m, PACKET_TAG_KEEP_TTL, nullptr) != nullptr)
		flags |= TAG_OF_KEEP_TTL;
	// An offset of 0 from the caller means not given, so the packet's own tag is asked.
	if (l3_off == 0)
		l3_off = l3_offset(m);
	if (op == TAG_OUTPUT_IP) {
		if ((m = tag_pullup(m, l3_off + 20)) == nullptr) {
			log(LOG_ERR, "%s: m_pullup() failed\n", "tag_generic_encode_packet");
			return encode_drop(nullptr, TAGS_NOBUFS);
		}
		uint8_t *ip = mtod(m, uint8_t *) + l3_off;
		if ((ip[0] >> 4) != 4)
			return encode_drop(m, TAGS_BAD_STACK);
		// TTL expiry is tested before the decrement, so a packet arriving with 1 is answered
		// instead of leaving with 0.
		if (!(flags & TAG_OF_TTL_DONE) && ip[8] <= 1 && tag_decrement_ttl) {
			encode_drop(nullptr);
			tagstat[TAGS_DROPS]--;
			time_exceeded(m, false);
			tagstat[TAGS_DROPS]++;
			return nullptr;
		}
		// Fragments are exempt because the MTU test below runs after the decrement: pieces cut
		// there already carry the lowered TTL and must not lose a second hop.
		if (!(flags & (TAG_OF_TTL_DONE | TAG_OF_FRAGMENT)) && tag_decrement_ttl) {
			const int hlen = (ip[0] & 0xf) * 4;
			if ((m = tag_pullup(m, l3_off + hlen)) == nullptr)
				return encode_drop(nullptr, TAGS_NOBUFS);
			ip = mtod(m, uint8_t *) + l3_off;
			ip[8]--;
			ipv4_sum(ip);
		}
		// Plain IP leaves with nothing in front of it, so an offset still standing here means
		// labels that this operation does not handle.
		if (l3_off != 0)
			return encode_drop(m, TAGS_BAD_STACK);
		uint32_t ip_mtu = mtu;
		// Without labels the limit is that of the unit's IPv4 family, where it has one, in place
		// of the MTU passed in. The length is tested whether or not frag_check is set.
		if (struct iff_t *inet = iff->iff_ifl != nullptr ? iff_find(iff->iff_ifl, AF_INET) : nullptr)
			ip_mtu = inet->iff_mtu;
		if ((uint32_t)m->m_pkthdr.len > ip_mtu) {
			tag_fragment(m, nh, ip_mtu, 0, flags);
			return nullptr;
		}
		return m;
	}
	if (op < 1 || op > 13)
		return encode_drop(m, TAGS_BAD_STACK);
	int change;
	if (tag_op_is_push(op)) {
		m = encode_push(nh, t, m, flags, l3_off, mtu, frag_check);
		// Each label is 4 bytes. A push of two adds 8, a swap that writes one changes nothing, a
		// swap that writes two adds 4, and either removal takes 4 away.
		change = 4 * (int)tag_op_labels_written(op);
	} else if (tag_op_is_swap(op)) {
		m = encode_swap(t, m, flags);
		change = 4 * ((int)tag_op_labels_written(op) - 1);
	} else if (op == TAG_OUTPUT_REMOVE) {
		m = encode_remove(nh, t, m, flags);
		change = -4;
	} else {
		m = encode_remove_tag(t, m);
		change = -4;
	}
	if (m == nullptr)
		return nullptr;
	// The labels this operation wrote are taken off before the comparison, matching how mtu is
	// stated. With an MTU of 1500, a packet of 1500 that got two labels is 1508 long and still
	// passes.
	if (frag_check && (uint32_t)m->m_pkthdr.len - 4 * tag_op_labels_written(op) > mtu)
		return encode_drop(m, TAGS_TOOBIG);
	if (out_change != nullptr)
		*out_change = change;
	return m;
}

// Chooses the MTU, counts the send and encodes the packet. The opcode is reported before encoding
// so that it is set even when null comes back.
struct mbuf *tag_generic_output(struct rnh_t *nh, struct mbuf *m, int flags, uint8_t *out_op, int *out_error)
{
	const struct tagt *t = rnh_tagt(nh);
	if (out_op != nullptr)
		*out_op = t->tagt_opcode;
	TAG_DEBUG("%s(): rnh_index %d, tl (%d:%d), m %p, opcode %d\n", "tag_generic_output", (int)nh->rnh_index, 0, 0,
	    (void *)m, (int)t->tagt_opcode);
	struct iff_t *iff = nh->rnh_iff;
	uint32_t mtu = 0;
	// A limit on the label operation itself wins, then the unit's MPLS family, then the next hop's
	// own family. Without an interface the MTU stays 0, which does no harm as the encoder drops
	// such packets first.
	if (t->tagt_mtu != 0) {
		mtu = t->tagt_mtu;
	} else if (iff != nullptr) {
		mtu = iff->iff_mtu;
		if (struct iff_t *mpls = iff->iff_ifl != nullptr ? iff_find(iff->iff_ifl, AF_MPLS_FAMILY) : nullptr) {
			mtu = mpls->iff_mtu;
			// With this flag the family's MTU includes the labels, so their room is taken off:
			// 1500 with two labels to write leaves 1492 for the packet.
			if (mpls->iff_flags & 0x800)
				mtu -= 4 * tag_op_labels_written(t->tagt_opcode);
		}
	}
	// This must come before the encoding, whose drops take one send back.
	tagstat[TAGS_SENT]++;
	struct mbuf *r = tag_generic_encode_packet(nh, iff, m, flags, out_op, 0, mtu, true, nullptr, out_error);
	return r;
}

// Takes over a packet that exceeds mtu: it is split and queued, answered with ICMP, or dropped.
// The caller must not use the packet afterwards.
void tag_fragment(struct mbuf *m, struct rnh_t *nh, uint32_t mtu, int l3_off, int flags)
{
	if ((m = tag_pullup(m, l3_off + 1)) == nullptr) {
		encode_drop(nullptr, TAGS_NOBUFS);
		return;
	}
	const uint8_t first = mtod(m, const uint8_t *)[l3_off];
	if ((first >> 4) == 4 && (m = tag_pullup(m, l3_off + 20)) != nullptr) {
		uint8_t *ip = mtod(m, uint8_t *) + l3_off;
		// This is the don't-fragment bit. The sender is told the usable MTU with ICMP type 3 code
		// 4, or the packet is just dropped when replies are turned off.
		if (be16dec(ip + 6) & 0x4000) {
			if (!tag_icmpreply) {
				encode_drop(m);
				return;
			}
			if (tagstat[TAGS_SENT] != 0)
				tagstat[TAGS_SENT]--;
			// The labels are stripped first, since the ICMP code expects the packet to start with
			// its IP header.
			m_adj(m, l3_off);
			icmp_error(m, 3, 4, mtu, 0, nullptr, 0);
			return;
		}
		const int hlen = (ip[0] & 0xf) * 4;
		// Only a bare IP packet is split here: fragments cut from behind a label stack would go
		// out without their labels. After a failed pullup m is null and only the counters move.
		if (l3_off != 0 || (m = tag_pullup(m, hlen)) == nullptr) {
			encode_drop(m);
			return;
		}
		struct mbuf *list = nullptr;
		// the fragments are IP packets: no link header leads them here
		if (ip_fragment(m, IP_FORWARDING, mtu, 0, nullptr, &list) != 0) {
			encode_drop(nullptr);
			return;
		}
		// Each fragment is marked with the next hop's index and queued on tagfragQ rather than
		// sent from here. The link to the next fragment is read before it is cleared, or the rest
		// of the list would be lost.
		while (list != nullptr) {
			struct mbuf *f = list;
			list = f->m_nextpkt;
			f->m_nextpkt = nullptr;
			tag_m_set_nhidx(f, nh->rnh_index);
			tag_NQ(f, &tagfragQ);
		}
		return;
	}
	// m is null here when the IPv4 pullup above failed, and the packet then falls through to the
	// plain drop count. Labelled IPv6 is answered with packet too big, ICMPv6 type 2, because
	// routers do not fragment IPv6.
	if (m != nullptr && (first >> 4) == 6 && (flags & TAG_OF_LABELLED)) {
		if (!tag_icmpreply) {
			encode_drop(m);
			return;
		}
		m_adj(m, l3_off);
		icmp6_error(m, 2, 0, mtu);
		return;
	}
	// IPv6 of a local sender is fragmented by the IPv6 output path before it
	// gets here; anything else that does not fit is dropped.
	encode_drop(m);
}

// The IPv4 and IPv6 paths reach a label next hop through its output
// routine with the TTL already theirs (decremented when forwarded).
int tag_output(struct rnh_t *nh, void *m, int flags)
{
	// The flags argument is not passed on: each packet entering this way is treated as one whose
	// TTL is done.
	return tag_output_flags(nh, static_cast<struct mbuf *>(m), TAG_OF_TTL_DONE);
}

int tag_output_flags(struct rnh_t *nh, struct mbuf *m, int flags)
{
	// Pops are exempt from the MPLS family test below, so a unit without that family can still be
	// the exit of a path. Any other operation is refused there with ENOPROTOOPT.
	const bool pop = rnh_has_valid_tag(nh) &&
	    (rnh_tagt(nh)->tagt_opcode == TAG_OUTPUT_REMOVE || rnh_tagt(nh)->tagt_opcode == TAG_OUTPUT_REMOVE_TAG);
	struct ifl_t *ifl = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
	if (!pop && (ifl == nullptr || iff_find(ifl, AF_MPLS_FAMILY) == nullptr)) {
		m_freem(m);
		return ENOPROTOOPT;
	}
	return tag_send(nh, m, flags);
}

namespace {

constexpr uint64_t IFF_F_DOWN = 0x4;

const uint8_t ppp_mpls_header[] = { 0xff, 0x03, 0x02, 0x81 };
const uint8_t cisco_mpls_header[] = { 0x0f, 0x00, 0x88, 0x47 };
const uint8_t cisco_ip_header[] = { 0x0f, 0x00, 0x08, 0x00 };
const uint8_t cisco_ip6_header[] = { 0x0f, 0x00, 0x86, 0xdd };

bool sppp_link(const struct ifd_t *d)
{
	switch (d->ifd_media.ifm_link) {
	case 4: case 9: case 27:   // PPP
	case 6: case 15: case 29:  // Cisco HDLC
		return true;
	default:
		return false;
	}
}

// PPP and Cisco HDLC: the MPLS protocol when labelled (PPP compresses only
// its address and control field then), else the IP family's header.
int sppp_send(struct rnh_t *nh, struct ifl_t *ifl, struct mbuf *m, bool plain, bool v6)
{
	struct ifd_t *d = ifl->ifl_dev;
	// The down test comes first, so no header is built for a family that cannot send. The device's
	// own drop count is raised along with the label counters.
	if (nh->rnh_iff != nullptr && (nh->rnh_iff->iff_flags & IFF_F_DOWN)) {
		if (d->ifd_sppp != nullptr)
			d->ifd_sppp->out_drops++;
		encode_drop(m);
		return ENETDOWN;
	}
	const uint8_t *h;
	uint32_t hl;
	if (is_cisco_ifl(ifl)) {
		h = !plain ? cisco_mpls_header : v6 ? cisco_ip6_header : cisco_ip_header;
		hl = 4;
	} else if (!plain) {
		// With compression agreed on the unit the first two header bytes are left out, so the
		// header starts two bytes later and is 2 long instead of 4.
		const bool acfc = (ifl->ifl_flags & UPPP_IFL_ACFC) != 0;
		h = acfc ? ppp_mpls_header + 2 : ppp_mpls_header;
		hl = acfc ? 2 : 4;
	} else {
		hl = v6 ? in6_sppp_get_ppp_header(ifl, &h) : in_sppp_get_ppp_header(ifl, &h);
	}
	if ((m = ip_link_prepend(m, (int)hl, h)) == nullptr) {
		encode_drop(nullptr);
		return ENOBUFS;
	}
	// The link header moves layer 3 further in, so the recorded offset grows by the same length.
	// With one label and a 4-byte header it goes from 4 to 8.
	if (struct m_tag *t = m_tag_find(m, PACKET_TAG_L3_OFFSET, nullptr); t != nullptr && t->m_tag_len >= 4) {
		uint32_t off;
		memcpy(&off, m_tag_data(t), 4);
		off += hl;
		memcpy(m_tag_data(t), &off, 4);
	}
	m->m_nextpkt = nullptr;
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	// The length is read before the send, because the device owns the packet afterwards.
	const uint32_t bytes = (uint32_t)m->m_pkthdr.len;
	const int e = sppp_fam_device_send(d, m);
	// On failure only the counters are corrected. The packet was handed over and must not be freed
	// again here.
	if (e != 0) {
		if (tagstat[TAGS_SENT] != 0)
			tagstat[TAGS_SENT]--;
		tagstat[TAGS_DROPS]++;
		return e;
	}
	ifl_count_traffic(ifl, true, bytes + 3);
	return 0;
}

// Bundles: the unit's MPLS family (labelled) or IP family (plain) goes
// with the packet to the bundle driver's entry point, which frames it.
int bundle_send(struct ifl_t *ifl, struct mbuf *m, bool plain, bool v6)
{
	struct ifd_t *d = ifl->ifl_dev;
	// The family has to exist on the unit itself, as the driver's entry point takes the family
	// record together with the packet.
	struct iff_t *fam = iff_find(ifl, !plain ? AF_MPLS_FAMILY : v6 ? 28 : 2);
	if (fam == nullptr) {
		log(LOG_CRIT, "%s: IFL %s.%u: Couldn't get the IFF structure - tag %d\n", "tag_send_add_media_encaps",
		    d->ifd_name, (unsigned)ifl->ifl_subunit, !plain ? 1 : 0);
		encode_drop(m);
		return ENOPROTOOPT;
	}
	const struct ml_driver_hooks *h = d->ifd_ml != nullptr ? d->ifd_ml->hooks : nullptr;
	// The kind of device picks the entry point. With no hooks installed, or none for this kind,
	// the packet is dropped as if the link were down.
	auto out = h == nullptr ? nullptr : is_mfr_bundle_ifd(d) ? h->mfr_output : h->mlppp_output;
	if (out == nullptr) {
		encode_drop(m);
		return ENETDOWN;
	}
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	const int e = out(fam, m, 0, 0);
	if (e != 0) {
		if (tagstat[TAGS_SENT] != 0)
			tagstat[TAGS_SENT]--;
		tagstat[TAGS_DROPS]++;
	}
	return e;
}

// PPPoE sessions: the MPLS family's rewrite (labelled) or the session's
// IP one, its PPPoE length field set, out of the underlying unit; only
// while the session and the family's protocol are open.
int pppoe_send(struct rnh_t *nh, struct ifl_t *ifl, struct mbuf *m, bool plain, bool v6)
{
	struct pppoe_ifl *p = pppoe_ifl_of(ifl);
	struct uppp_ifl *u = ifl->ifl_uppp;
	struct iff_t *mpls = iff_find(ifl, AF_MPLS_FAMILY);
	const struct tag_pppoe_media *md = tag_pppoe_media_of(mpls);
	struct ifl_t *under = p != nullptr && p->sess != nullptr ? pppoe_uintf_find(ifl, nullptr, nullptr) : nullptr;
	// Each kind of payload needs its own control protocol open: MPLS for labelled packets,
	// otherwise that of the IP version. A unit without PPP state yields 0.
	const uint8_t ncp = !plain ? (u != nullptr ? u->ncp_mpls : 0) : u == nullptr ? 0 : v6 ? u->ncp_inet6 : u->ncp_inet;
	// The test of under comes first for a reason: it is non-null only when p and its session
	// exist, so the session fields read after it have something to point at.
	if (under == nullptr || u == nullptr || !p->sess->established || !p->sess->active ||
	    u->lcp_state != UPPP_STATE_OPENED || ncp != UPPP_STATE_OPENED ||
	    (nh->rnh_iff != nullptr && (nh->rnh_iff->iff_flags & IFF_F_DOWN)) || (!plain && md == nullptr)) {
		encode_drop(m);
		return ENETDOWN;
	}
	uint8_t rw[PPPOE_RW_BUF];
	// Labelled packets use the rewrite already kept for the MPLS family, which is copied because
	// the kept one serves later packets too. For plain packets the rewrite is built on the spot.
	if (!plain) {
		memcpy(rw, md->rewrite, sizeof(rw));
	} else if (pppoe_setrewrite(ifl, rw, v6 ? pppoe_ip6_header : pppoe_ip_header, 2, 1) != 0) {
		encode_drop(m);
		return ENETDOWN;
	}
	const uint32_t hl = rw[PPPOE_RW_LEN_AT];
	const uint32_t off = le32dec(rw + PPPOE_RW_OFF_AT);
	// The rewrite carries its own length and the place of the PPPoE length field. The two bytes of
	// that field must lie inside the header, or the write below would land in the payload.
	if (hl == 0 || off + 2 > hl) {
		encode_drop(m);
		return ENETDOWN;
	}
	if ((m = ip_link_prepend(m, (int)hl, rw)) == nullptr) {
		encode_drop(nullptr);
		return ENOBUFS;
	}
	// The length field is written through a direct pointer, so the whole header must be in the
	// first buffer.
	if (m->m_len < (int)hl && (m = m_pullup(m, (int)hl)) == nullptr) {
		encode_drop(nullptr);
		return ENOBUFS;
	}
	// The field counts the bytes that follow it. With a 22-byte header, the field at 18 and a
	// 104-byte packet, the total is 126 and the field gets 126 - 18 - 2 = 106.
	be16enc(mtod(m, uint8_t *) + off, (uint16_t)(m->m_pkthdr.len - off - 2));
	const uint64_t bytes = (uint64_t)m->m_pkthdr.len;
	const int e = raw_if_output_frame(under, m, true);
	if (e != 0) {
		if (tagstat[TAGS_SENT] != 0)
			tagstat[TAGS_SENT]--;
		tagstat[TAGS_DROPS]++;
		return e;
	}
	// The session's counters move only after a successful send, with the length taken before the
	// packet was handed over.
	p->sess->opackets++;
	p->sess->obytes += bytes;
	return 0;
}

} // namespace

// Encodes the packet unless TAG_OF_ENCODED says its labels are already written, then hands it to
// the sender for the unit's kind of link. The packet is consumed whatever the result.
int tag_send(struct rnh_t *nh, struct mbuf *m, int flags)
{
	uint8_t op = TAG_OUTPUT_IP;
	if (flags & TAG_OF_ENCODED) {
		// An encoded packet needs no operation, but the senders must know whether it is labelled.
		// Bytes in front of layer 3 mean it is, and any opcode not treated as plain below would
		// then serve.
		op = l3_offset(m) > 0 ? TAG_OUTPUT_PUSH1 : TAG_OUTPUT_IP;
	} else {
		int err = 0;
		// Null does not have to mean an error: err stays 0 when the packet was fragmented,
		// answered or dropped, so those cases return 0. Only a raw packet sets it.
		if ((m = tag_generic_output(nh, m, flags, &op, &err)) == nullptr)
			return err;
	}
	uint8_t af = 0;
	if (int e = chain_af(nh, &af); e != 0) {
		encode_drop(m);
		return e;
	}
	// This decides the link protocol for the senders below: the IP family's header when set, the
	// MPLS one when not.
	const bool plain = op == TAG_OUTPUT_IP || (op == TAG_OUTPUT_REMOVE && (af == AF_INET || af == 28));
	struct ifl_t *ifl = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
	struct ifd_t *d = ifl != nullptr ? ifl->ifl_dev : nullptr;
	const uint8_t mt = d != nullptr ? d->ifd_media.ifm_type : 0;
	// The first matching kind takes the packet, so the order of these tests matters. Bundles come
	// before the device's link type is looked at, because their driver does the framing itself.
	if (d != nullptr && (is_ml_bundle_ifl(ifl) || is_mfr_bundle_ifd(d)))
		return bundle_send(ifl, m, plain, plain && af == 28);
	if (d != nullptr && sppp_link(d) && sppp_of(ifl) != nullptr)
		return sppp_send(nh, ifl, m, plain, plain && af == 28);
	if (ifl != nullptr && is_pppoe_ifl(ifl))
		return pppoe_send(nh, ifl, m, plain, plain && af == 28);
	if (d == nullptr || (mt != 3 && mt != 33 && mt != 39 && mt != 24)) {
		encode_drop(m);
		return EOPNOTSUPP;
	}
	// Ethernet: the resolved IP next hop's rewrite, the type made MPLS.
	struct rnh_t *link = rnh_has_valid_tag(nh) ? tag_ipnhfind(nh) : nh;
	// Only a resolved unicast next hop can supply a link-layer header. Anything else, such as one
	// still unresolved, ends as unreachable.
	if (link == nullptr || link->rnh_type != RNH_UNICAST || link->rnh_iff == nullptr) {
		encode_drop(m);
		return EHOSTUNREACH;
	}
	iff_proc_t rw = iffp_slot(link->rnh_iff, IFFP_GETREWRITE);
	uint8_t hdr[64];
	struct iff_rewrite_args ra = { link, hdr, sizeof(hdr) };
	const int len = rw != nullptr ? rw(link->rnh_iff, &ra, 0) : 0;
	// The length is checked before the buffer is used: shorter than an Ethernet header means no
	// usable rewrite, and longer than the buffer cannot be right.
	if (len < ETHER_HDR_LEN || len > (int)sizeof(hdr)) {
		encode_drop(m);
		return EHOSTUNREACH;
	}
	// The type is the last two bytes of the rewrite whatever its length: at 12 in a 14-byte header
	// and at 16 in an 18-byte one. A plain packet keeps the type that the IP family wrote.
	if (!plain)
		be16enc(hdr + len - 2, (uint16_t)ETHERTYPE_MPLS_UC);
	if ((m = ip_link_prepend(m, len, hdr)) == nullptr) {
		encode_drop(nullptr);
		return ENOBUFS;
	}
	if (struct m_tag *t = m_tag_find(m, PACKET_TAG_L3_OFFSET, nullptr); t != nullptr && t->m_tag_len >= 4) {
		uint32_t off;
		memcpy(&off, m_tag_data(t), 4);
		off += (uint32_t)len;
		memcpy(m_tag_data(t), &off, 4);
	}
	int e = ether_output_frame(ifl, m);
	if (e != 0) {
		if (tagstat[TAGS_SENT] != 0)
			tagstat[TAGS_SENT]--;
		tagstat[TAGS_DROPS]++;
	}
	return e;
}

// Gives the MTU for one label operation in a chain, or all ones for no limit. The latter covers a
// missing or index 0 device and an operation with its own MTU. Past those cases the unit must have
// an MPLS family, or the system panics.
uint32_t tag_mtu_calc(struct iff_t *iff, const struct tagt *t, struct mbuf *m, uint32_t labels)
{
	constexpr uint32_t NO_LIMIT = 0xffffffffu;
	const struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	if (ifl == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_index == 0 || (t != nullptr && t->tagt_mtu != 0))
		return NO_LIMIT;
	struct iff_t *mpls = iff_find(const_cast<struct ifl_t *>(ifl), AF_MPLS_FAMILY);
	if (mpls == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "mpls_iff", "sys/nettag/tagout", __LINE__);
	if (mpls->iff_mtu == NO_LIMIT)
		return NO_LIMIT;
	// The sum is kept in 64 bits so that a large MTU plus the labels' room cannot wrap.
	uint64_t allowed = mpls->iff_mtu;
	// Without the flag the MTU leaves the labels out, so their room is added. An MTU of 1500 with
	// up to 3 labels allows 1512 bytes, and a 1508-byte packet about to get 2 more labels needs
	// 1516 and gets no limit.
	if (!(mpls->iff_flags & 0x800))
		allowed += 4ull * iff_tag_get_max_labels(mpls);
	// The chain's MTU check lets nothing longer through; should a packet
	// that is get here, it is given no limit rather than the system stopped.
	if (allowed < (uint64_t)m->m_pkthdr.len + 4ull * labels)
		return NO_LIMIT;
	return mpls->iff_mtu;
}

namespace {

uint32_t l3_tag_get(struct mbuf *m) { return (uint32_t)l3_offset(m); }

// Changes an existing tag only and does nothing without one. tag_send_nh_chain_flags makes sure
// there is a tag before any operation runs.
void l3_tag_set(struct mbuf *m, uint32_t v)
{
	if (struct m_tag *t = m_tag_find(m, PACKET_TAG_L3_OFFSET, nullptr); t != nullptr && t->m_tag_len >= 4)
		memcpy(m_tag_data(t), &v, 4);
}

// A component's forwarding next hop reaches an interface when its unit's
// device is a real one.
bool touches_iff(const struct rnh_t *f)
{
	const struct ifl_t *ifl = f->rnh_iff != nullptr ? f->rnh_iff->iff_ifl : nullptr;
	return ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_index != 0;
}

uint32_t labels_of(const struct rnh_t *nh)
{
	return rnh_has_valid_tag(nh) ? tag_op_labels_written(rnh_tagt(nh)->tagt_opcode) : 0;
}

// Unlike encode_drop this takes back no send, because a chain counts its send only at the very
// end. The packet is freed if there still is one, and the error is passed through for the caller
// to return.
int chain_fail(struct mbuf *m, int e)
{
	tagstat[TAGS_DROPS]++;
	if (m != nullptr)
		m_freem(m);
	return e;
}

// One MTU for the whole chain: that of the one component that reaches an
// interface (its label request's, else its MPLS family's), less the labels
// every component writes when the family counts them; 0 with the packet
// sent on as fragments or answered, -1 to go on, else the error.
int tag_nh_chain_get_mtu(struct rnh_t *cnh, const struct rnh_comp_block *list, struct mbuf **mp, int flags)
{
	struct mbuf *m = *mp;
	// The sum starts with the composite's own labels. The room of 3 applies when the limit comes
	// from a label operation, since no family is then asked.
	uint32_t total = labels_of(cnh), mtu = 0xffffffffu, room = 3;
	bool touch = false, counted = false;
	for (uint32_t i = 0; i < list->count; i++) {
		const uint32_t id = rnh_comp_ids(list)[i];
		auto *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(id));
		if (nh == nullptr)
			return chain_fail(m, ENOENT);
		struct rnh_t *f = rnh_get_forwarding_nh(nh, 0);
		if (f == nullptr || f->rnh_iff == nullptr) {
			log(LOG_ERR, "%s(): iff not found for rnh %u component %u at MTU-check\n", "tag_nh_chain_get_mtu",
			    cnh->rnh_index, id);
			return chain_fail(m, EINVAL);
		}
		// Labels of each component count, not just those of the one that reaches the interface,
		// because all of them are on the packet when it leaves.
		total += labels_of(f);
		if (!touches_iff(f))
			continue;
		if (touch) {
			log(LOG_ERR, "%s(): more than one iff-touching NH in chain of rnh %u \n", "tag_nh_chain_get_mtu",
			    cnh->rnh_index);
			return chain_fail(m, EINVAL);
		}
		// The component that reaches the interface has to be the last in the list, so that no
		// label operation would follow the one that sends.
		if (i + 1 != list->count)
			return chain_fail(m, EINVAL);
		touch = true;
		if (rnh_has_valid_tag(f) && rnh_tagt(f)->tagt_mtu != 0) {
			mtu = rnh_tagt(f)->tagt_mtu;
			continue;
		}
		struct iff_t *mpls = iff_find(f->rnh_iff->iff_ifl, AF_MPLS_FAMILY);
		if (mpls == nullptr)
			return chain_fail(m, ENOENT);
		mtu = mpls->iff_mtu;
		room = iff_tag_get_max_labels(mpls);
		counted = (mpls->iff_flags & 0x800) != 0;
	}
	// Without such a component there is no MTU to hold the packet to. The walk in the caller later
	// refuses the chain for having no sender.
	if (!touch)
		return -1;
	if (counted) {
		// For an MTU of 1500 that counts labels, a chain writing two leaves 1492 for the packet.
		// It stops at 0 rather than wrapping when the labels alone exceed the MTU.
		mtu = mtu > 4 * total ? mtu - 4 * total : 0;
	} else if (4 * room < 4 * total) {
		TAG_DEBUG("%s(): Default iff MTU saves space for %zu labels; chained output path uses %u labels\n",
		    "tag_nh_chain_get_mtu", (size_t)room, total);
		return chain_fail(m, E2BIG);
	}
	if ((uint32_t)m->m_pkthdr.len > mtu) {
		*mp = nullptr;
		// The send is counted first because tag_fragment takes one back when it drops. The
		// caller's pointer is cleared as the packet is no longer its own.
		tagstat[TAGS_SENT]++;
		tag_fragment(m, cnh, mtu, (int)l3_tag_get(m), flags);
		return 0;
	}
	return -1;
}

// A component's (or the composite's own) label operation applied, the
// offset tag moved by the labels it wrote; false with the packet gone.
bool chain_encode(struct rnh_t *nh, struct mbuf **mp, int flags)
{
	const struct tagt *t = rnh_tagt(nh);
	TAG_DEBUG("%s(): rnh_index %d, m %p, opcode %d\n", "tag_nh_chain_output", (int)nh->rnh_index, (void *)*mp,
	    (int)t->tagt_opcode);
	const uint32_t off = l3_tag_get(*mp);
	const uint32_t mtu = tag_mtu_calc(nh->rnh_iff, t, *mp, tag_op_labels_written(t->tagt_opcode));
	int change = 0;
	// Counted for the encoder's sake, whose drops take one send back. On success it is undone
	// below, as the chain counts the packet once when it is finally sent.
	tagstat[TAGS_SENT]++;
	struct mbuf *m = tag_generic_encode_packet(nh, nh->rnh_iff, *mp, flags, nullptr, (int)off, mtu, false, &change,
	    nullptr);
	*mp = m;
	if (m == nullptr)
		return false;
	tagstat[TAGS_SENT]--;
	// The offset must follow each operation, because the next one uses it to find the payload. A
	// push of one label moves it from 0 to 4, and a pop moves it back by 4, hence the signed sum.
	l3_tag_set(m, (uint32_t)((int)off + change));
	return true;
}

} // namespace

int tag_send_nh_chain(struct rnh_t *cnh, void *vm)
{
	return tag_send_nh_chain_flags(cnh, static_cast<struct mbuf *>(vm), TAG_OF_TTL_DONE);
}

// Runs a packet through a composite: checks the MTU for the whole chain, applies the composite's
// own labels, then those of each component in list order, and sends through the single component
// that reaches an interface. The packet is consumed on every path.
int tag_send_nh_chain_flags(struct rnh_t *cnh, struct mbuf *m, int flags)
{
	if ((flags & TAG_OF_RAW) || cnh == nullptr || cnh->rnh_type != RNH_COMPOSITE)
		return chain_fail(m, EINVAL);
	const struct rnh_comp_block *list = rnh_comp_get_nh_list(cnh);
	// the composite layer makes no chain without components
	if (list == nullptr || list->count == 0)
		return chain_fail(m, EINVAL);
	// The operations record their growth in this tag, so it must exist before the first one. A new
	// tag starts at 0, while one already there keeps the offset of labels written earlier.
	if (m_tag_find(m, PACKET_TAG_L3_OFFSET, nullptr) == nullptr) {
		struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_L3_OFFSET, 4, M_NOWAIT);
		if (t == nullptr) {
			log(LOG_ERR, "%s: no tag obtained for l3-offset", "tag_send_nh_chain");
			return chain_fail(m, ENOMEM);
		}
		const uint32_t zero = 0;
		memcpy(m_tag_data(t), &zero, 4);
		m_tag_prepend(m, t);
	}
	if ((m = tag_pullup(m, (int)l3_tag_get(m) + 20)) == nullptr) {
		tagstat[TAGS_SENT]++;
		return 0;
	}
	// Fragments skip the MTU step, since they come from a packet already cut to fit.
	if (!(flags & TAG_OF_FRAGMENT)) {
		int r = tag_nh_chain_get_mtu(cnh, list, &m, flags);
		if (r >= 0)
			return r;
	}
	const bool own = rnh_has_valid_tag(cnh);
	// The composite's labels are written before those of the components, so they lie beneath them
	// in the stack.
	if (own) {
		if (!chain_encode(cnh, &m, flags))
			return chain_fail(nullptr, EINVAL);
	}
	struct rnh_t *sender = nullptr;
	for (uint32_t i = 0; i < list->count; i++) {
		// From the second writer on, labels are marked as having others below, so that the bottom
		// mark is set once. When the composite has a label, even the first component gets the
		// flag.
		const int fl = flags | (own || i > 0 ? TAG_OF_INNER : 0);
		auto *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(rnh_comp_ids(list)[i]));
		if (nh == nullptr || nh->rnh_iff == nullptr)
			return chain_fail(m, ENOENT);
		// A composite inside the chain takes the packet over through its own output routine, and
		// this walk ends there.
		if (nh->rnh_type == RNH_COMPOSITE)
			return nh->rnh_output != nullptr ? nh->rnh_output(nh, m, 0) : chain_fail(m, ENOENT);
		struct rnh_t *f = rnh_get_forwarding_nh(nh, 0);
		if (f == nullptr) {
			log(LOG_ERR, "%s(): fwd-ing rnh not found for nh %u \n", "tag_nh_chain_output", nh->rnh_index);
			return chain_fail(m, EINVAL);
		}
		if (touches_iff(f)) {
			if (sender != nullptr) {
				log(LOG_ERR, "%s(): got iff-touching NH on %u; another in chain (%u)\n", "tag_nh_chain_output",
				    f->rnh_index, sender->rnh_index);
				return chain_fail(m, EINVAL);
			}
			sender = f;
		}
		// On failure the encoder has already consumed the packet, so null is passed on and nothing
		// is freed twice.
		if (rnh_has_valid_tag(f) && !chain_encode(f, &m, fl))
			return chain_fail(nullptr, EINVAL);
	}
	if (sender == nullptr)
		return chain_fail(m, EINVAL);
	int e;
	if (!rnh_has_valid_tag(sender)) {
		// The labels are all written by now, so TAG_OF_ENCODED makes tag_send go straight to the
		// link. A sender that is not unicast discards the packet.
		e = sender->rnh_type == RNH_UNICAST ? tag_output_flags(sender, m, flags | TAG_OF_ENCODED)
		                                    : ifoutput_discard(sender, m, 0);
	} else if (sender->rnh_output == tag_output) {
		e = tag_output_flags(sender, m, flags | TAG_OF_ENCODED);
	} else {
		e = sender->rnh_output != nullptr ? sender->rnh_output(sender, m, 0) : chain_fail(m, ENOENT);
	}
	if (e != 0)
		tagstat[TAGS_DROPS]++;
	else
		tagstat[TAGS_SENT]++;
	return e;
}

// The packet must start with its label stack. The stack is moved into an ICMP extension, the IP
// packet beneath is exposed, and time exceeded is sent for it. The packet is consumed on every
// path.
void tag_icmp_error(struct mbuf *m)
{
	constexpr uint32_t MAX_ENTRIES = 11;
	// Four bytes of extension header and four of object header come before the entries, so eleven
	// entries make 8 + 44 = 52 bytes.
	uint8_t ext[8 + 4 * MAX_ENTRIES];
	memset(ext, 0, sizeof(ext));
	ext[0] = 0x20;
	ext[6] = 1;
	ext[7] = 1;
	if ((m = tag_pullup(m, SHIM)) == nullptr) {
		tagstat[TAGS_NOBUFS]++;
		return;
	}
	// Saved before the loop strips the stack, because the IPv4 header quoted in the error is given
	// this TTL.
	const uint32_t top_ttl = shim_ttl(mtod(m, const struct tag_shim *));
	uint32_t n = 0;
	for (;;) {
		const struct tag_shim *s = mtod(m, const struct tag_shim *);
		const bool bos = shim_bos(s);
		// Entries past the eleventh are still stripped, so that the IP header is reached, but they
		// are not recorded.
		if (n < MAX_ENTRIES)
			memcpy(ext + 8 + 4 * n++, s, SHIM);
		m_adj(m, SHIM);
		if (bos)
			break;
		if ((m = tag_pullup(m, SHIM)) == nullptr) {
			tagstat[TAGS_NOBUFS]++;
			return;
		}
	}
	// The object's length covers its own header and the entries: two labels give 12, and with the
	// extension header 16 bytes in all.
	const uint16_t objlen = (uint16_t)(4 + 4 * n);
	be16enc(ext + 4, objlen);
	const int total = objlen + 4;
	// This runs last, when all other fields are filled and the checksum field is still zero. With
	// the setting off, the field stays zero.
	if (tag_mpls_ttl_checksum)
		be16enc(ext + 2, in_cksum_buf(ext, total));
	if (m->m_pkthdr.len < 1 || (m = tag_pullup(m, 1)) == nullptr) {
		if (m != nullptr)
			m_freem(m);
		tagstat[TAGS_DROPS]++;
		return;
	}
	const uint8_t first = mtod(m, const uint8_t *)[0];
	if ((first >> 4) == 4 && (first & 0xf) >= 5) {
		if ((m = tag_pullup(m, 20)) == nullptr) {
			tagstat[TAGS_NOBUFS]++;
			return;
		}
		const int hlen = (first & 0xf) * 4;
		if ((m = tag_pullup(m, hlen)) == nullptr) {
			tagstat[TAGS_NOBUFS]++;
			return;
		}
		uint8_t *ip = mtod(m, uint8_t *);
		// Summing a correct header together with its checksum gives 0. A damaged header is not
		// answered: its source address could be wrong, and it falls through to the drop at the
		// end.
		if (in_cksum_buf(ip, hlen) == 0) {
			ip[8] = (uint8_t)top_ttl;
			ipv4_sum(ip);
			(void)icmp_error(m, 11, 0, 0, 0, ext, total);
			return;
		}
	} else if ((first >> 4) == 6) {
		if ((m = tag_pullup(m, 40)) == nullptr) {
			tagstat[TAGS_NOBUFS]++;
			return;
		}
		icmp6_tag_error(m, 3, 0, 0, ext, total, ICMP6_TAG_ERR_IFSRC);
		return;
	}
	m_freem(m);
	tagstat[TAGS_DROPS]++;
}

// The chain composite ahead of a forwarding next hop: the walk meets the
// target, then climbs its parents (each met after its members) to the
// first composition chain.
int tag_find_cnh_post(struct rnh_t *nh, void *parent, void *out)
{
	// The state goes from 0, looking for the target, to 1, climbing, to 2, found. The walk visits
	// members before their parents, so the parent noted at one step is still to come in later
	// calls.
	auto *c = static_cast<struct cnh_find *>(out);
	switch (c->state) {
	case 0:
		if (nh == c->target) {
			c->state = 1;
			c->parent = static_cast<struct rnh_t *>(parent);
		}
		return 0;
	case 1:
		if (nh != c->parent)
			return 0;
		if (rnh_is_composition_chain_nh(nh)) {
			c->cnh = nh;
			c->state = 2;
			return 1;
		}
		// This parent is no chain, so the next one up is awaited. At the top there is none to
		// match, and cnh stays null for the caller to notice.
		c->parent = static_cast<struct rnh_t *>(parent);
		return 0;
	default:
		return 1;
	}
}

namespace {

// The index of the next hop's unit, or 0 when any link on the way to it is missing.
uint32_t unit_of(const struct rnh_t *nh)
{
	return nh != nullptr && nh->rnh_iff != nullptr && nh->rnh_iff->iff_ifl != nullptr ? nh->rnh_iff->iff_ifl->ifl_index
	                                                                                  : 0;
}

} // namespace

// Where an ICMP error about a labelled packet goes: by IP in the routing
// instance (a pop at the bottom of the stack, a VRF-receive route, a route
// through a table next hop), or on along the label-switched path when
// net.tag.icmp_label_switch allows; 0 with nothing set when neither fits.
namespace {

// The IP route of an error's destination in the family's table on the
// unit of the path's final next hop.
struct rtentry *error_ip_route(uint8_t af, const uint8_t *dst, const struct rnh_t *fnh)
{
	// The routing instance is that of the unit the path leaves by, not the one the packet came in
	// on. If the unit lacks this family or its table, there is no route.
	struct iff_t *f = iff_get_by_index(af, unit_of(fnh));
	struct rtb *t = f != nullptr ? rt_table_get(af, f->iff_rtbid) : nullptr;
	if (t == nullptr)
		return nullptr;
	if (af == AF_INET_FAMILY) {
		struct in_addr a;
		memcpy(&a, dst, 4);
		return ip_rtmatch(IP_MATCH_HEAD, a, 0, t);
	}
	struct in6_addr a;
	memcpy(a.s6_addr, dst, 16);
	return ip6_rtmatch(IP6_MATCH_HEAD, &a, 0, t);
}

int icmp_route(struct mbuf *m, uint8_t af, const uint8_t *dst, const uint8_t *ext, int len, uint32_t *out_ifl,
    struct rtentry **out_ip, struct rtentry **out_tag);

} // namespace

int tag_icmp_route(struct mbuf *m, struct in_addr dst, struct in_addr, const uint8_t *ext, int len,
    uint32_t *out_ifl, struct rtentry **out_ip, struct rtentry **out_tag)
{
	return icmp_route(m, AF_INET_FAMILY, reinterpret_cast<const uint8_t *>(&dst), ext, len, out_ifl, out_ip, out_tag);
}

int tag_icmp6_route(struct mbuf *m, const struct in6_addr *dst, const uint8_t *ext, int len, uint32_t *out_ifl,
    struct rtentry **out_ip, struct rtentry **out_tag)
{
	return icmp_route(m, AF_INET6_FAMILY, dst->s6_addr, ext, len, out_ifl, out_ip, out_tag);
}

namespace {

// Returns 1 with either out_ip or out_tag set, or 0 with neither. The packet is only asked for its
// receiving unit and stays with the caller.
int icmp_route(struct mbuf *m, uint8_t af, const uint8_t *dst, const uint8_t *ext, int len, uint32_t *out_ifl,
    struct rtentry **out_ip, struct rtentry **out_tag)
{
	*out_ifl = 0;
	*out_ip = nullptr;
	*out_tag = nullptr;
	// Eight bytes of extension headers and at least one 4-byte label entry are needed before the
	// top entry can be read.
	if (ext == nullptr || len < 12)
		return 0;
	const auto *top_entry = reinterpret_cast<const struct tag_shim *>(ext + 8);
	bool single = shim_bos(top_entry);
	uint8_t key[TAG_KEY_LEN];
	// The top label as received is looked up again on the receiving unit, which finds the route
	// the original packet would have followed.
	tag_encodekey_fromtag(key, m->m_pkthdr.rcvidx, top_entry);
	struct rtentry *rt = tag_lookup(key, m->m_pkthdr.rcvidx, nullptr);
	if (rt == nullptr || rt->rt_nh == nullptr)
		return 0;
	struct iff_t *in = iff_get_by_index(AF_MPLS_FAMILY, m->m_pkthdr.rcvidx);
	struct rtb *mt = rt_table_get(AF_MPLS_FAMILY, in != nullptr ? in->iff_rtbid : 0);
	struct rnh_t *fnh = rt_get_final_nexthop(rt, 1, 0, mt, 0);
	if (fnh == nullptr)
		return 0;
	bool via_table = false;
	struct rtentry *lrt = rt;
	// The route leads into another table, so the same label is looked up there and that result
	// replaces the first. If the final next hop carries no label, the error is routed by IP.
	if (fnh->rnh_type == RNH_TABLE) {
		struct rtb *target = rnh_table_target(fnh);
		tag_encodekey_fromtag(key, m->m_pkthdr.rcvidx, top_entry);
		struct rtentry *t = target != nullptr ? tag_lookup(key, m->m_pkthdr.rcvidx, target) : nullptr;
		if (t == nullptr || t->rt_nh == nullptr || (fnh = rt_get_final_nexthop(t, 1, 0, target, 0)) == nullptr)
			return 0;
		lrt = t;
		via_table = !rnh_has_valid_tag(fnh);
		if (!via_table)
			single = shim_bos(top_entry);
	}
	const uint8_t op = rnh_has_valid_tag(fnh) ? rnh_tagt(fnh)->tagt_opcode : 0;
	if (fnh->rnh_iff == nullptr)
		return 0;
	bool by_ip = (rt->rt_flags & RTF_RECV_TAG) || via_table;
	if (!by_ip) {
		if (op == TAG_OUTPUT_REMOVE) {
			// A pop exposes IP only when the received stack had a single entry. With more entries
			// the error has to stay on the label path.
			by_ip = single;
		} else if (op == TAG_OUTPUT_REMOVE_TAG && single) {
			TAG_DEBUG("%s: bad tag TAG_OUTPUT_REMOVE_TAG at bos\n", "tag_icmp_route");
			return 0;
		} else if (op == 0 && single) {
			// An unlabelled final next hop may be a member of a chain whose composite holds the
			// label operation. The traversal looks for that composite, and a pop there means the
			// payload continues as IP.
			struct cnh_find ctx = { fnh, nullptr, nullptr, 0 };
			if (rnh_traversal(rt->rt_nh, nullptr, &ctx, nullptr, tag_find_cnh_post) == EINVAL) {
				log(LOG_ERR, "%s: traversal faild: %d\n", "tag_icmp_route", EINVAL);
				return 0;
			}
			if (ctx.cnh == nullptr) {
				log(LOG_ERR, "%s: failed to find a chain composite ahead of fwd nh\n", "tag_icmp_route");
				return 0;
			}
			if (!rnh_has_valid_tag(ctx.cnh)) {
				log(LOG_ERR, "%s: chain composite does not have a tag\n", "tag_icmp_route");
				return 0;
			}
			const uint8_t cop = rnh_tagt(ctx.cnh)->tagt_opcode;
			TAG_DEBUG("%s: cnh=%d opcode=%d fnh=%d\n", "tag_icmp_route", (int)ctx.cnh->rnh_index, (int)cop,
			    (int)fnh->rnh_index);
			by_ip = cop == TAG_OUTPUT_REMOVE;
		}
	}
	if (by_ip) {
		struct rtentry *match = error_ip_route(af, dst, fnh);
		// A match counts when its route type is 7 to 12 or its next hop can send. Otherwise the
		// code goes on to try the label path.
		if (match != nullptr && ((match->rt_type >= 7 && match->rt_type <= 12) || rnh_sends_on(match->rt_nh))) {
			*out_ifl = unit_of(match->rt_nh);
			*out_ip = match;
			return 1;
		}
	}
	if (!tag_icmp_label_switch || !rnh_sends_on(fnh))
		return 0;
	*out_ifl = unit_of(fnh);
	*out_tag = lrt;
	return 1;
}

} // namespace

// An ICMP error sent on along a label route: the received stack goes back
// in front of it, every entry down to the bottom taking the error's TTL.
void tag_icmp_send(struct mbuf *m, struct rtentry *rt, const uint8_t *ext, int len)
{
	// The extension headers take 8 bytes, so a length below 9 holds nothing of a stack. Here and
	// below the packet is consumed whatever happens.
	if (rt == nullptr || rt->rt_nh == nullptr || ext == nullptr || len < 9) {
		TAG_DEBUG("%s: incorrect args rt %p data %p tag_bytes %d\n", "tag_icmp_send", (void *)rt, (const void *)ext,
		    len);
		m_freem(m);
		return;
	}
	if ((m = tag_pullup(m, 1)) == nullptr)
		return;
	const uint8_t first = mtod(m, const uint8_t *)[0];
	uint32_t ttl;
	// The TTL comes from the error's own IP header. A failed pullup leaves m null and ends in the
	// last branch, which therefore tests m before freeing it.
	if ((first >> 4) == 4 && (first & 0xf) >= 5 && (m = tag_pullup(m, 20)) != nullptr) {
		ttl = mtod(m, const uint8_t *)[8];
	} else if ((first >> 4) == 6 && (m = tag_pullup(m, 40)) != nullptr) {
		ttl = mtod(m, const uint8_t *)[7];
	} else {
		if (m != nullptr)
			m_freem(m);
		return;
	}
	// The headers are left out and the rest is rounded down to whole 4-byte entries: a length of
	// 16 gives 8, which is two labels, and 18 gives 8 as well.
	const int stack = (len - 8) & ~3;
	if ((m = ip_link_prepend(m, stack, ext + 8)) == nullptr) {
		TAG_DEBUG("%s: out of memory", "tag_icmp_send");
		return;
	}
	// The loop below rewrites the entries in place through one pointer, so the whole stack must be
	// contiguous.
	if ((m = tag_pullup(m, stack)) == nullptr) {
		TAG_DEBUG("%s: packet too small", "tag_icmp_send");
		return;
	}
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_L3_OFFSET, 4, M_NOWAIT);
	if (t == nullptr) {
		TAG_DEBUG("%s: no tag obtained for l3-offset", "tag_icmp_send");
		m_freem(m);
		return;
	}
	// The offset tells the encoder where the IP header lies behind the restored stack. With two
	// labels it is 8.
	const uint32_t off = (uint32_t)stack;
	memcpy(m_tag_data(t), &off, 4);
	m_tag_prepend(m, t);
	bool bottom = false;
	// The bottom mark is read before the entry is rewritten and put back unchanged. The loop ends
	// there, or at the end of the copied bytes if no entry carries the mark.
	for (int at = 0; at < stack && !bottom; at += SHIM) {
		auto *s = reinterpret_cast<struct tag_shim *>(mtod(m, uint8_t *) + at);
		bottom = shim_bos(s);
		shim_set(s, shim_label(s), shim_exp(s), bottom, ttl);
	}
	if (!bottom)
		TAG_DEBUG("%s: did not encounter bottom of stack", "tag_icmp_send");
	struct rnh_t *nh = rt->rt_nh;
	(void)tag_output_flags(nh, m, TAG_OF_TTL_DONE);
}
