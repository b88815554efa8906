// CLNP header checks, the option walk, the reason codes and the discard
// function.
#include "sys/netiso/clnp.h"

#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/systm.h"

uint32_t clnp_stat[CLNP_STAT_COUNT];

const uint8_t clnp_er_codes[CLNP_ERRORS] = {
	GEN_NOREAS, GEN_PROTOERR, GEN_BADCSUM, GEN_CONGEST, GEN_HDRSYNTAX, GEN_SEGNEEDED, GEN_INCOMPLETE,
	GEN_DUPOPT, ADDR_DESTUNREACH, ADDR_DESTUNKNOWN, SRCRT_UNSPECERR, SRCRT_SYNTAX, SRCRT_UNKNOWNADDR,
	SRCRT_BADPATH, TTL_EXPTRANSIT, TTL_EXPREASS, DISC_UNSUPPOPT, DISC_UNSUPPVERS, DISC_UNSUPPSECURE,
	DISC_UNSUPPSRCRT, DISC_UNSUPPRECRT, REASS_INTERFERE,
};

int clnp_er_index(uint8_t reason)
{
	for (int i = CLNP_ERRORS - 1; i >= 0; i--)
		if (clnp_er_codes[i] == reason)
			return i;
	return CLNP_ERRORS;
}

int clnp_opt_sanity(struct mbuf *m, const uint8_t *opts, int len, struct clnp_optidx *oidx)
{
	memset(oidx, 0, sizeof(*oidx));
	oidx->cni_er_reason = 0xff;
	const uint8_t *base = mtod(m, const uint8_t *);
	bool pad = false, sec = false, srcrt = false, recrt = false, qos = false, prior = false;
	int i = 0;
	while (i < len) {
		// code and length byte, and the value inside the area
		if (len - i < 2 || opts[i + 1] > len - i - 2)
			return GEN_INCOMPLETE;
		const uint8_t code = opts[i], olen = opts[i + 1];
		const uint8_t *val = opts + i + 2;
		const uint16_t voff = (uint16_t)(val - base);
		switch (code) {
		case CLNPOVAL_PAD:
			if (pad)
				return GEN_DUPOPT;
			pad = true;
			break;
		case CLNPOVAL_SECURE:
			if (sec)
				return GEN_DUPOPT;
			sec = true;
			if (olen < 1 || (val[0] & 0xc0) == 0 || (val[0] & 0x3f) != 0)
				return GEN_HDRSYNTAX;
			oidx->cni_securep = voff;
			oidx->cni_secure_len = olen;
			break;
		case CLNPOVAL_SRCRT: {
			if (srcrt)
				return GEN_DUPOPT;
			srcrt = true;
			oidx->cni_srcrt_s = voff;
			oidx->cni_srcrt_len = olen;
			if (olen < 2 || val[0] > 1)
				return SRCRT_SYNTAX;
			// the pointer counts from the length byte; entries run to the end
			const int end = 1 + olen;
			int pos = val[1];
			if (pos < 3 || pos > end)
				return SRCRT_SYNTAX;
			while (pos < end)
				pos += 1 + opts[i + 1 + pos];
			if (pos != end)
				return SRCRT_SYNTAX;
			break;
		}
		case CLNPOVAL_RECRT:
			if (recrt)
				return GEN_DUPOPT;
			recrt = true;
			oidx->cni_recrtp = voff;
			oidx->cni_recrt_len = olen;
			if (olen < 2)
				return GEN_INCOMPLETE;
			if (val[0] > 1)
				return GEN_HDRSYNTAX;
			if (val[1] != 0xff && val[1] > 1 + olen)
				return GEN_HDRSYNTAX;
			break;
		case CLNPOVAL_QOS:
			if (qos)
				return GEN_DUPOPT;
			qos = true;
			if (olen < 1 || (val[0] & 0xc0) == 0 || ((val[0] & 0xc0) != 0xc0 && (val[0] & 0x3f) != 0))
				return GEN_HDRSYNTAX;
			oidx->cni_qos_formatp = voff;
			oidx->cni_qos_len = olen;
			break;
		case CLNPOVAL_PRIOR:
			if (prior)
				return GEN_DUPOPT;
			prior = true;
			if (olen != 1)
				return GEN_HDRSYNTAX;
			oidx->cni_priorp = (uint8_t)voff;
			break;
		case CLNPOVAL_ERREAS:
			if (olen != 2)
				return GEN_HDRSYNTAX;
			oidx->cni_er_reason = val[0];
			break;
		default:
			return DISC_UNSUPPOPT;
		}
		i += 2 + olen;
	}
	return 0;
}

namespace {

int drop(struct mbuf **mp, int counter)
{
	clnp_stat[counter]++;
	if (*mp != nullptr)
		m_freem(*mp);
	*mp = nullptr;
	return -1;
}

int refuse(int counter, int reason)
{
	clnp_stat[counter]++;
	return reason;
}

} // namespace

int clnp_data_ck(struct mbuf *m, int seglen)
{
	const int have = m_datalen(m);
	if (have < seglen)
		return 1;
	if (have > seglen) {
		m_adj(m, seglen - have);
		if (m->m_flags & M_PKTHDR)
			m->m_pkthdr.len = seglen;
	}
	return 0;
}

int clnp_check_header(struct mbuf **mp, struct clnp_hdr_view *v)
{
	memset(v, 0, sizeof(*v));
	clnp_stat[CNS_TOTAL]++;
	struct mbuf *m = *mp;
	if (m->m_len < CLNP_HDR_MIN && (*mp = m = m_pullup(m, CLNP_HDR_MIN)) == nullptr)
		return drop(mp, CNS_TOOSMALL);
	int hlen = mtod(m, const struct clnp_fixed *)->cnf_hdr_len;
	if (hlen < CLNP_HDR_MIN || hlen > CLNP_HDR_MAX)
		return drop(mp, CNS_BADHLEN);
	if (m->m_len < hlen && (*mp = m = m_pullup(m, hlen)) == nullptr)
		return drop(mp, CNS_BADHLEN);
	const auto *h = mtod(m, const uint8_t *);
	const auto *f = reinterpret_cast<const struct clnp_fixed *>(h);
	v->hdr_len = hlen;
	v->type = f->cnf_type;
	if ((f->cnf_cksum[0] != 0 || f->cnf_cksum[1] != 0) && iso_check_csum(m, hlen) != 0)
		return refuse(CNS_BADCSUM, GEN_BADCSUM);
	if (f->cnf_vers != 1)
		return refuse(CNS_BADVERS, DISC_UNSUPPVERS);
	// the chain must hold the segment, and then ends with it; a segment
	// length inside the header would cut the header itself
	const int seglen = (f->cnf_seglen[0] << 8) | f->cnf_seglen[1];
	if (seglen < hlen || clnp_data_ck(m, seglen) != 0)
		return refuse(CNS_TOOSMALL, GEN_INCOMPLETE);
	v->seg_len = seglen;
	if (f->cnf_ttl == 0) {
		if (vexo_debug[VEXO_INPUT])
			printf("clnp_recv_input: discarding datagram because ttl is zero\n");
		return refuse(CNS_TTLEXPIRED, TTL_EXPTRANSIT);
	}
	int off = CLNP_FIXED_LEN;
	const int dlen = h[off];
	if (dlen < CLNP_ADDR_MIN || dlen > ISO_NSAP_MAXLEN || off + 1 + dlen >= hlen)
		return refuse(CNS_BADADDR, GEN_INCOMPLETE);
	v->dst.isoa_len = (uint8_t)dlen;
	memcpy(v->dst.isoa_genaddr, h + off + 1, (size_t)dlen);
	off += 1 + dlen;
	const int slen = h[off];
	if (slen < CLNP_ADDR_MIN || slen > ISO_NSAP_MAXLEN || off + 1 + slen > hlen)
		return refuse(CNS_BADADDR, GEN_INCOMPLETE);
	v->src.isoa_len = (uint8_t)slen;
	memcpy(v->src.isoa_genaddr, h + off + 1, (size_t)slen);
	off += 1 + slen;
	if ((v->type & CNF_SEG_OK) && (v->type & CNF_TYPE) != CLNP_TYPE_ER) {
		if (off + (int)sizeof(struct clnp_segment) > hlen)
			return refuse(CNS_NOSEG, GEN_INCOMPLETE);
		const auto *s = reinterpret_cast<const struct clnp_segment *>(h + off);
		v->has_seg = true;
		v->seg.id = (uint16_t)((s->cng_id[0] << 8) | s->cng_id[1]);
		v->seg.off = (uint16_t)((s->cng_off[0] << 8) | s->cng_off[1]);
		v->seg.tot_len = (uint16_t)((s->cng_tot_len[0] << 8) | s->cng_tot_len[1]);
		off += (int)sizeof(struct clnp_segment);
	}
	v->opt_off = off;
	v->opt_len = hlen - off;
	return 0;
}

void clnp_discard(struct mbuf *m, uint8_t reason)
{
	if (m == nullptr)
		return;
	if (m->m_len >= CLNP_FIXED_LEN) {
		const auto *f = mtod(m, const struct clnp_fixed *);
		if ((f->cnf_type & CNF_TYPE) != CLNP_TYPE_ER && (f->cnf_type & CNF_ERR_OK) &&
		    reason != DISC_UNSUPPSECURE && reason != DISC_UNSUPPSRCRT) {
			clnp_emit_er(m, reason);
			return;
		}
	}
	m_freem(m);
}
