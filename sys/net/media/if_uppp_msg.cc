// The PPP daemon's records of unit requests: its state records (item 147:
// LCP and authentication state, magic numbers, unit flags, tunnelling,
// multilink-link marks), stored in the unit's PPP record and followed by
// the keepalive handling, and the unit's configured options (items 185 and
// 143: restart timers, PAP, CHAP, common options, dynamic profile).
#include <initializer_list>

#include "schema/ifa.h"
#include "schema/info.h"
#include "schema/ppp.h"
#include "schema/uppp.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Applies PPP state and option records to a unit or to one of its protocol families, and builds
// state records back for information replies. State items go through uppp_change_tlvs to the unit
// walk or, when a family is given, to the family walk; the handlers there update the live
// structures and keep flat copies of the LCP, authentication and NCP records in opaque stores. The
// info functions read those copies by fixed byte offsets, so writer and reader must change
// together. Option items take a separate path that compares with what is held, replaces on a
// difference and announces through ifl_change. A walk stops at its first error and does not roll
// back the entries before it.
MALLOC_DECLARE(M_IFLOGICAL);

namespace {

// These bits are what the unit walk reports through its flags word. The family walk has its own
// set, and 0x01 means something different there, so a flags word can be read only by someone who
// knows which walk filled it.
constexpr uint32_t CHG_IFL = 0x01;
constexpr uint32_t CHG_STATE = 0x10;
// The two masks differ in bit 0x8 alone, which ifl_flags lets the daemon change only on the
// encapsulations it accepts for wpppd units.
constexpr uint32_t IFL_MASK_WPPPD = 0x2600009;
constexpr uint32_t IFL_MASK_OTHER = 0x2600001;
constexpr uint8_t PRVT_ML_LINK = 0x02;
constexpr int LCP_REC_LEN = 24;       // header and member; the data follows, rounded up to 4
constexpr int AUTH_REC_LEN = 8;

// Selectors of unit records. The LCP and authentication values also name the record in the unit's
// opaque store, so the same number is used to save it and to look it up for a reply.
// SEL_IFL_CONFIG is sent in replies only; the unit walk passes over it when received.
enum : uint32_t {
	SEL_LCP_STATE = 1,
	SEL_AUTH_STATE = 2,
	SEL_IFL_FLAGS = 3,
	SEL_IFL_CONFIG = 4,
	SEL_MAGIC = 5,
	SEL_TUNNEL = 17,
	SEL_PRVTFLAGS = 18,
};

bool distka(const struct uppp_ifl *u) { return (u->distka_flags & (UPPP_DISTKA | UPPP_DISTKA_INLINE)) != 0; }

// A unit without a device still gets a printable name, so log calls need no check of their own.
const char *dev(const struct ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "?"; }

// The LCP record as the unit's store keeps it: header, the state, MRU and
// MRRU values, then the daemon's data (bounded by what came).
int store_lcp(struct uppp_ifl *u, const uppp_lcp_state_rec *l)
{
	// A length without a pointer counts as no data, so the copy below never reads through null.
	const uint32_t dlen = l->opaque.ptr ? l->opaque.len : 0;
	// The header holds the total length in 16 bits. The largest data accepted is 65535 - 24 - 3 =
	// 65508 bytes, which gives a record of 65532; the 3 leaves room for the rounding.
	if (dlen > 0xffff - LCP_REC_LEN - 3)
		return EINVAL;
	// Rounds the data up to a multiple of 4: 5 bytes take 8, for a record of 32.
	const uint32_t len = LCP_REC_LEN + ((dlen + 3) & ~3u);
	// M_ZERO matters because the padding and the unused bytes between fields are stored along with
	// the rest.
	auto *rec = static_cast<uint8_t *>(malloc(len, M_TEMP, M_NOWAIT | M_ZERO));
	if (rec == nullptr)
		return ENOMEM;
	struct uppp_opaque_hdr h = { SEL_LCP_STATE, (uint16_t)len };
	memcpy(rec, &h, sizeof(h));
	// Offsets 4, 6, 8, 16, 20 and 22 are the layout that uppp_ifl_info decodes, and a field moved
	// here must move there too.
	rec[4] = l->lcp_state;
	memcpy(rec + 6, &l->remote_mru, 2);
	memcpy(rec + 8, &l->remote_mrru, 2);
	// The exact data length is kept apart from the header's length, which includes the padding;
	// without it a reader could not tell 5 bytes of data from 8.
	memcpy(rec + 16, &dlen, 4);
	memcpy(rec + 20, &l->local_mrru, 2);
	rec[22] = l->sseq;
	if (dlen != 0)
		memcpy(rec + LCP_REC_LEN, l->opaque.ptr.get(), dlen);
	// The temporary record is freed right after this call whatever the result, so the store cannot
	// be left relying on this buffer.
	const int e = uppp_opaque_set_tlv(&u->opaque_store, rec, len, UPPP_IFL_OPAQUE_SLOTS);
	free(rec, M_TEMP);
	return e;
}

// Acts on a change of LCP state: saves the record, copies the negotiated values into the unit,
// then either sets the MTU on opening or winds the unit down on closing. CHG_STATE is raised once
// the record has been stored.
int lcp_state(struct ifl_t *ifl, struct uppp_ifl *u, const uppp_lcp_state_rec *l, uint32_t *flags)
{
	if (ppp_debug)
		log(LOG_DEBUG, "IFTLV_UPP_IFL_LCP_STATE: state 0x%x, local mrru %d, remote mru %d, remote mrru %d, sseq %d\n",
		    (unsigned)l->lcp_state, (int)l->local_mrru, (int)l->remote_mru, (int)l->remote_mrru, (int)l->sseq);
	// The state alone decides whether there is anything to do. A record that repeats the held
	// state is dropped whole, even when its MRU, MRRU or data differ.
	if (l->lcp_state == u->lcp_state)
		return 0;
	u->lcp_state = l->lcp_state;
	if (int e = store_lcp(u, l))
		return e;
	*flags |= CHG_STATE;
	log(LOG_DEBUG, "%s: %s.%d LCP_STATE rem_mrru=%d loc_mrru=%d sseq=%d\n", "uppp_ifl_change_tlvs", dev(ifl),
	    (int)ifl->ifl_subunit, (int)l->remote_mrru, (int)l->local_mrru, (int)l->sseq);
	u->remote_mrru = l->remote_mrru;
	u->local_mrru = l->local_mrru;
	u->ml_sseq = l->sseq;
	const bool wpppd = is_ifl_supported_in_wpppd(ifl);
	if (l->lcp_state == UPPP_STATE_OPENED) {
		// The peer's MRU limits what may be sent to it. On wpppd units it is also capped by the
		// unit's own MRU: a peer value of 1500 with a local 1480 gives 1480, while 1492 with a
		// local 1500 stays 1492.
		uint32_t mtu = l->remote_mru;
		if (wpppd) {
			const uint32_t mru = uppp_get_mru(ifl);
			if (mtu > mru)
				mtu = mru;
		}
		// iff_flags later compares this value with a family's MTU when that family's hard-down
		// flag is clear.
		u->ppp_mtu = (uint16_t)mtu;
		// No unit here is a multilink bundle's link: nothing to tell one.
		return 0;
	}
	// Closing LCP takes down what was built on it: the cached authentication state is cleared and
	// the four families' NCPs are closed before the keepalives stop.
	if (l->lcp_state == UPPP_STATE_CLOSED && wpppd) {
		u->auth_state_a = u->auth_state_b = 0;
		for (uint8_t af : { UPPP_AF_INET, UPPP_AF_INET6, UPPP_AF_ISO, UPPP_AF_MPLS })
			uppp_ncp_set_state(ifl, af, UPPP_STATE_CLOSED, 0);
		log(LOG_DEBUG, "%s: %s.%u stop keepalive\n", "uppp_ifl_change_tlvs", dev(ifl), (unsigned)ifl->ifl_subunit);
		uppp_ifl_stop_keepalives(ifl);
	}
	// One unsigned comparison tests for a subunit outside 0x40000000 to 0x4003fffe. Subunit 100
	// wraps to 0xc0000064 and passes, 0x40000005 gives 5 and does not. The opened state has
	// returned above, so this covers the other states only.
	if (ifl->ifl_subunit - 0x40000000u > 0x3fffeu && distka(u))
		(void)uppp_ifl_distka_notify_pfe(ifl, 3);
	return 0;
}

// Keeps the first two attributes twice, in the unit for direct use and in the stored record for
// replies. The third lives only in the record.
int auth_state(struct uppp_ifl *u, const uppp_auth_state_rec *a, uint32_t *flags)
{
	u->auth_state_a = a->attr1;
	u->auth_state_b = a->attr2;
	// Zero filling gives the eighth byte, which no attribute uses, a fixed value in the store.
	uint8_t rec[AUTH_REC_LEN] = {};
	struct uppp_opaque_hdr h = { SEL_AUTH_STATE, AUTH_REC_LEN };
	memcpy(rec, &h, sizeof(h));
	rec[4] = a->attr1;
	rec[5] = a->attr2;
	rec[6] = a->attr3;
	if (int e = uppp_opaque_set_tlv(&u->opaque_store, rec, sizeof(rec), UPPP_IFL_OPAQUE_SLOTS))
		return e;
	*flags |= CHG_STATE;
	return 0;
}

// Applies the daemon's value to the unit flags it is allowed to touch; bits outside the permitted
// mask keep their present value.
int ifl_flags(struct ifl_t *ifl, const uppp_ifl_flags_rec *f, uint32_t *flags)
{
	log(LOG_DEBUG, "IFTLV_UPPP_IFL_FLAGS: mask 0x%x, val 0x%x\n", (unsigned)f->flags_mask, (unsigned)f->flags_value);
	const uint8_t e = ifl->ifl_encaps;
	const bool wide = is_ifl_supported_in_wpppd(ifl) &&
	    (e == UPPP_ENCAPS_PPPOE || e == UPPP_ENCAPS_ATM_VCMUX || e == UPPP_ENCAPS_ATM_LLC ||
		e == UPPP_ENCAPS_ATM_LLC_NLPID);
	// Bits not allowed for this unit are dropped silently rather than refused. On a unit that is
	// not wide, a request with mask 0x9 and value 0x8 shrinks to mask 0x1, so bit 0 is cleared and
	// bit 3 stays as it was.
	const uint32_t mask = f->flags_mask & (wide ? IFL_MASK_WPPPD : IFL_MASK_OTHER);
	if ((ifl->ifl_flags & mask) != (f->flags_value & mask)) {
		ifl->ifl_flags = (ifl->ifl_flags & ~mask) | (f->flags_value & mask);
		*flags |= CHG_IFL;
	}
	// Called even when no bit changed, with the permitted mask and the resulting flags. CHG_IFL
	// tells of a real difference, not of this call.
	return uppp_ifl_handle_flags(ifl, mask, ifl->ifl_flags);
}

// Takes over a new pair of magic numbers. A repeated pair returns early, so it neither clears the
// failure mark nor sends a notification.
void magic(struct ifl_t *ifl, struct uppp_ifl *u, const uppp_magic_rec *m)
{
	if (m->local_magic == u->local_magicnum && m->peer_magic == u->peer_magicnum)
		return;
	u->local_magicnum = m->local_magic;
	u->peer_magicnum = m->peer_magic;
	if (ppp_debug) {
		log(LOG_DEBUG, "IFTLV_UPPP_IFL_MAGIC: local mnum 0x%x(%d)\n", (unsigned)m->local_magic, (int)m->local_magic);
		log(LOG_DEBUG, "IFTLV_UPPP_IFL_MAGIC: peer mnum 0x%x(%d)\n", (unsigned)m->peer_magic, (int)m->peer_magic);
	}
	// A keepalive failure recorded under the old numbers does not carry over to the new pair.
	u->ready_flags &= ~UPPP_PPP_KA_FAILURE;
	if (distka(u))
		(void)uppp_ifl_distka_notify_pfe(ifl, 2);
}

// Looks only at the multilink-link bit, and only when the mask names it. With the bit set in the
// value the request is logged and accepted without effect; with it clear, a unit marked PP_BUNDLED
// goes through uppp_link_op.
int prvt_flags(struct ifl_t *ifl, struct uppp_ifl *u, const uppp_ifl_prvtflags_rec *p, uint32_t *flags)
{
	log(LOG_DEBUG, "IFTLV_UPPP_IFL_PRVTFLAGS: mask 0x%x, val 0x%x\n", (unsigned)p->flags_mask, (unsigned)p->flags_value);
	// No unit here can be a multilink link: the mark is taken as no.
	if ((p->flags_mask & PRVT_ML_LINK) && (p->flags_value & PRVT_ML_LINK)) {
		log(LOG_DEBUG, "%s: IFL %s.%d is NOT ML link\n", "uppp_ifl_change_tlvs", dev(ifl), (int)ifl->ifl_subunit);
		return 0;
	}
	if ((p->flags_mask & PRVT_ML_LINK) && (u->pp_lflags & PP_BUNDLED)) {
		(void)uppp_link_op(ifl, 3);
		*flags |= CHG_STATE;
	}
	return 0;
}

// The entries of one record, in order; the first failure ends the walk.
int uppp_ifl_change_tlvs(struct ifl_t *ifl, const if_uppp_tlv_rec *r, uint32_t *flags)
{
	// The callers have checked that this is not null.
	struct uppp_ifl *u = ifl->ifl_uppp;
	if (!r->entries.ptr)
		return 0;
	const idl_ptr<uppp_config_info_rec> *list = r->entries.ptr.get();
	for (uint32_t i = 0; i < r->entries.count; i++) {
		const uppp_config_info_rec *e = list[i].get();
		if (e == nullptr) {
			log(LOG_ERR, "%s: null config tlv received in IFTLV_TYPE_UPPP_T tlv (%s.%u).\n", "uppp_ifl_change_tlvs",
			    dev(ifl), (unsigned)ifl->ifl_subunit);
			// A null entry is logged and skipped, so the entries after it are still applied.
			continue;
		}
		int err = 0;
		switch (e->sel) {
		case SEL_LCP_STATE:
			err = lcp_state(ifl, u, &e->u.uppp_lcp_state, flags);
			break;
		case SEL_AUTH_STATE:
			err = auth_state(u, &e->u.uppp_auth_state, flags);
			break;
		case SEL_IFL_FLAGS:
			err = ifl_flags(ifl, &e->u.uppp_ifl_flags, flags);
			break;
		case SEL_MAGIC:
			magic(ifl, u, &e->u.uppp_magic);
			break;
		case SEL_TUNNEL:
			// Only PPPoE sessions and ATM units are tunnelled; neither is
			// made here.
			err = EOPNOTSUPP;
			break;
		case SEL_PRVTFLAGS:
			err = prvt_flags(ifl, u, &e->u.uppp_ifl_prvtflags, flags);
			break;
		// Unknown selectors are ignored without an error, so a message that carries them still has
		// its other entries handled.
		default:
			break;
		}
		if (err != 0)
			return err;
	}
	return 0;
}

constexpr uint32_t CHG_FAM_NCP = 0x01, CHG_FAM_FLAGS = 0x02;
// A 64-bit constant on purpose or not, its width counts: the complement taken in iff_flags must
// keep the upper half of the family flags, where uppp_iff_info finds the enabled NCPs of TCC
// families.
constexpr uint64_t IFF_F_HARDDOWN = 0x04;
constexpr int NCP_REC_LEN = 20;   // header and member; the data follows, rounded up to 4
// Indexed by selector minus 9, so the order must follow selectors 9 to 12.
constexpr uint16_t TCC_NCP_PROTO[] = { PPP_IPCP, PPP_IPV6CP, PPP_OSINLCP, PPP_MPLSCP };

// The range check keeps the index within the five names; selector 8 gives the first and 12 the
// last.
const char *ncp_name(uint32_t sel)
{
	static const char *const names[] = { "IFTLV_UPPP_IFF_NCP_STATE", "IFTLV_UPPP_IFF_IPCP_STATE",
		"IFTLV_UPPP_IFF_IPV6CP_STATE", "IFTLV_UPPP_IFF_OSINLCP_STATE", "IFTLV_UPPP_IFF_MPLSCP_STATE" };
	return sel >= 8 && sel <= 12 ? names[sel - 8] : "?";
}

// Sets the family's NCP state, then saves the record under its selector so that uppp_iff_info can
// return it. The state is set first and stays set if the record cannot be stored.
int ncp_state(struct ifl_t *ifl, struct iff_t *iff, uint32_t sel, const uppp_ncp_state_rec *n, uint32_t *flags)
{
	if (ppp_debug)
		log(LOG_DEBUG, "%s: af 0x%x, state 0x%x\n", ncp_name(sel), (unsigned)iff->iff_af, (unsigned)n->ncp_state);
	// A TCC family can carry several NCPs, so the selector has to say which one is meant: 10 gives
	// PPP_IPV6CP. Other families, and selector 8, pass 0. The caller admits only 8 to 12, which
	// keeps the index within the table.
	const uint16_t proto = iff->iff_af == UPPP_AF_TCC && sel >= 9 ? TCC_NCP_PROTO[sel - 9] : 0;
	uppp_ncp_set_state(ifl, iff->iff_af, n->ncp_state, proto);
	const uint32_t dlen = n->opaque.ptr ? n->opaque.len : 0;
	// The same bound as for LCP with a 20-byte front: up to 65512 bytes of data, for a record of
	// at most 65532.
	if (dlen > 0xffff - NCP_REC_LEN - 3)
		return EINVAL;
	const uint32_t len = NCP_REC_LEN + ((dlen + 3) & ~3u);
	auto *rec = static_cast<uint8_t *>(malloc(len, M_TEMP, M_NOWAIT | M_ZERO));
	if (rec == nullptr)
		return ENOMEM;
	struct uppp_opaque_hdr h = { (uint16_t)sel, (uint16_t)len };
	memcpy(rec, &h, sizeof(h));
	// Bytes 4 to 11 and the data length at 16 are read back at the same offsets by uppp_iff_info.
	rec[4] = n->ncp_state;
	rec[5] = n->attr2;
	memcpy(rec + 6, &n->attr3, 2);
	memcpy(rec + 8, &n->attr4, 2);
	rec[10] = n->attr5;
	rec[11] = n->attr6;
	memcpy(rec + 16, &dlen, 4);
	if (dlen != 0)
		memcpy(rec + NCP_REC_LEN, n->opaque.ptr.get(), dlen);
	const int e = uppp_opaque_set_tlv(uppp_iff_store(iff), rec, len, UPPP_IFF_OPAQUE_SLOTS);
	free(rec, M_TEMP);
	if (e != 0)
		return e;
	*flags |= CHG_FAM_NCP;
	return 0;
}

// Changes the hard-down flag alone; a mask without it makes the record a no-op, whatever else it
// names.
int iff_flags(struct ifl_t *ifl, struct iff_t *iff, const uppp_iff_flags_rec *f, uint32_t *flags)
{
	log(LOG_DEBUG, "IFTLV_UPPP_IFF_FLAGS: mask 0x%x, val 0x%x\n", (unsigned)f->flags_mask, (unsigned)f->flags_value);
	if (!(f->flags_mask & IFF_F_HARDDOWN))
		return 0;
	if ((iff->iff_flags & IFF_F_HARDDOWN) != (f->flags_value & IFF_F_HARDDOWN)) {
		iff->iff_flags = (iff->iff_flags & ~IFF_F_HARDDOWN) | (f->flags_value & IFF_F_HARDDOWN);
		*flags |= CHG_FAM_FLAGS;
	}
	struct uppp_ifl *u = ifl->ifl_uppp;
	// Tests the resulting flag, not the change, so a record that clears an already clear flag
	// still brings the MTU into line.
	if (!(iff->iff_flags & IFF_F_HARDDOWN) && ifl->ifl_encaps != UPPP_ENCAPS_MLPPP_BUNDLE) {
		if (ppp_debug)
			log(LOG_DEBUG, "%s.%u, IFFF Harddown got cleared, changing mtu %u -> %u\n", dev(ifl),
			    (unsigned)ifl->ifl_subunit, (unsigned)iff->iff_mtu, (unsigned)u->ppp_mtu);
		// Zero means no MTU has been set for the unit, and the family then keeps its own.
		if (u->ppp_mtu != 0 && u->ppp_mtu != iff->iff_mtu)
			uppp_setfam_mtu(ifl, iff);
	}
	return 0;
}

// The peer's addresses as the daemon learnt them: the family's own address
// request with the local address as a /32 and the remote one (when known)
// as a /32 destination.
int iff_ifa(struct ifl_t *ifl, struct iff_t *iff, uint32_t sel, const uppp_iff_ifa_info_rec *a)
{
	// Address records for other families succeed without doing anything, which uppp_iff_add_undo
	// has to allow for.
	if (iff->iff_af != UPPP_AF_INET)
		return 0;
	if (ppp_debug)
		log(LOG_DEBUG, sel == 14 ? "IFTLV_UPPP_IFF_ADD_IFA: af 0x%x local %08x remote %08x\n"
					 : "IFTLV_UPPP_IFF_DELETE_IFA: af 0x%x local %08x remote %08x\n",
		    (unsigned)iff->iff_af, (unsigned)a->local_addr, (unsigned)a->remote_addr);
	// The work is done by the family's own address handler; a family without one cannot take the
	// request.
	const iff_proc_t proc = iff->iff_procs != nullptr ? iff->iff_procs->slot[IFFP_IFAREQUEST] : nullptr;
	if (proc == nullptr)
		return EOPNOTSUPP;
	// The message's byte strings are 32-bit pointers: kernel memory.
	struct block {
		ifa_msg_rec m;
		uint8_t local[4], remote[4];
	};
	// The message and its address bytes share one allocation, so a single free releases everything
	// the pointers refer to. It lasts only for the duration of the handler call.
	auto *b = static_cast<struct block *>(malloc(sizeof(struct block), M_TEMP, M_NOWAIT | M_ZERO));
	if (b == nullptr)
		return ENOMEM;
	// The addresses arrive as host-order numbers and are needed as network-order bytes: 0x0a000001
	// becomes 10, 0, 0, 1.
	be32enc(b->local, a->local_addr);
	be32enc(b->remote, a->remote_addr);
	b->m.af = UPPP_AF_INET;
	b->m.local.plen = 32;
	b->m.local.addr.len = 4;
	int e = b->m.local.addr.ptr.set(b->local) ? 0 : ENOMEM;
	// A remote address of 0 means unknown, and the destination prefix is then left zeroed.
	if (e == 0 && a->remote_addr != 0) {
		b->m.dst.plen = 32;
		b->m.dst.addr.len = 4;
		if (!b->m.dst.addr.ptr.set(b->remote))
			e = ENOMEM;
	}
	if (e == 0) {
		struct ifa_req req = {};
		req.ifl_index = ifl->ifl_index;
		req.af = UPPP_AF_INET;
		req.addr = &b->m;
		struct ifa_op_arg arg = { &req, nullptr };
		// Selector 14 adds and anything else deletes; the callers pass only 14 or 15.
		e = proc(iff, &arg, sel == 14 ? IFR_ADD : IFR_DELETE);
	}
	free(b, M_TEMP);
	return e;
}

// Family records, selectors 8 to 16 (others ignored); the first failure
// ends the walk.
int uppp_iff_change_tlvs(struct ifl_t *ifl, struct iff_t *iff, const if_uppp_tlv_rec *r, uint32_t *flags)
{
	if (!r->entries.ptr)
		return 0;
	const idl_ptr<uppp_config_info_rec> *list = r->entries.ptr.get();
	for (uint32_t i = 0; i < r->entries.count; i++) {
		const uppp_config_info_rec *e = list[i].get();
		if (e == nullptr)
			continue;
		int err = 0;
		switch (e->sel) {
		case 8: case 9: case 10: case 11: case 12:
			err = ncp_state(ifl, iff, e->sel, &e->u.uppp_ncp_state, flags);
			break;
		case 13:
			err = iff_flags(ifl, iff, &e->u.uppp_iff_flags, flags);
			break;
		case 14: case 15:
			err = iff_ifa(ifl, iff, e->sel, &e->u.uppp_iff_ifa_info);
			break;
		case 16:
			// Header compression parameters belong to multilink bundles,
			// which this system does not make.
			err = EINVAL;
			break;
		default:
			break;
		}
		if (err != 0)
			return err;
	}
	return 0;
}

// The decoded record of an item: by reference, or as the routing socket's
// record itself; null for anything else (a raw TLV's bytes).
const if_uppp_tlv_rec *record_of(const struct if_info_item *it)
{
	if (it->data == nullptr)
		return nullptr;
	// A by-reference item holds a pointer object rather than the record, and that pointer may
	// itself be null, so the caller must test the result in this case too.
	if (it->by_ref)
		return static_cast<const idl_ptr<if_uppp_tlv_rec> *>(it->data)->get();
	return it->rec_len == sizeof(if_uppp_tlv_rec) ? static_cast<const if_uppp_tlv_rec *>(it->data) : nullptr;
}

// A daemon's text as the option records keep it: NUL-terminated at its
// first NUL or its length, whichever comes first; null when absent.
bool text_of(const idl_bytes &b, const char **p, size_t *n)
{
	// Absent and empty are different here. No pointer or a zero length gives null, while bytes
	// that start with a NUL give a text of length 0. The bytes "ab", NUL, "cd" with length 5 give
	// a length of 2.
	if (!b.ptr || b.len == 0) {
		*p = nullptr;
		*n = 0;
		return true;
	}
	*p = reinterpret_cast<const char *>(b.ptr.get());
	*n = strnlen(*p, b.len);
	return true;
}

// Compares a held string with incoming bytes under the rules of text_of, so an absent text matches
// only a null pointer and not an empty string.
bool same_text(const char *held, const idl_bytes &b)
{
	const char *p;
	size_t n;
	text_of(b, &p, &n);
	if (p == nullptr)
		return held == nullptr;
	return held != nullptr && strlen(held) == n && memcmp(held, p, n) == 0;
}

// New copies of every text, made before any old one goes: false (nothing
// changed, partial copies freed) when memory is short.
bool copy_texts(const idl_bytes *const *from, char **to, int n)
{
	for (int i = 0; i < n; i++) {
		const char *p;
		size_t len;
		text_of(*from[i], &p, &len);
		// Set before the absence test, so an absent text ends up as a null copy and later clears
		// the held one.
		to[i] = nullptr;
		if (p == nullptr)
			continue;
		// The extra zeroed byte is the terminator, as the memcpy below copies only the text.
		to[i] = static_cast<char *>(malloc(len + 1, M_IFLOGICAL, M_NOWAIT | M_ZERO));
		if (to[i] == nullptr) {
			// Starts below the failed slot and works down. Slots above it were never written, so
			// the caller must not read the array after a false return.
			while (i-- > 0)
				if (to[i] != nullptr)
					free(to[i], M_IFLOGICAL);
			return false;
		}
		memcpy(to[i], p, len);
	}
	return true;
}

// Hands ownership of the new copies to the option record and frees the old ones. It cannot fail,
// which is why the copying is done beforehand.
void replace_texts(char **held[], char **fresh, int n)
{
	for (int i = 0; i < n; i++) {
		if (*held[i] != nullptr)
			free(*held[i], M_IFLOGICAL);
		*held[i] = fresh[i];
	}
}

// Compares the passive flag and all four texts with what is held, and touches nothing when they
// agree, so a repeated configuration raises no change.
int pap_options(struct ifl_t *ifl, struct uppp_ifl *u, const if_ppp_pap_options_msg_rec *m, bool *changed)
{
	if (int e = uppp_ifl_alloc_pap(ifl))
		return e;
	struct uppp_pap_options *o = u->pap_options;
	const idl_bytes *from[] = { &m->access_profile, &m->local_name, &m->local_password, &m->default_password };
	// Matches the array above position by position; the loop and both helpers pair the two by
	// index.
	char **held[] = { &o->access_profile, &o->local_name, &o->local_password, &o->default_password };
	bool same = o->passive == m->passive;
	for (int i = 0; i < 4; i++)
		same = same && same_text(*held[i], *from[i]);
	if (same)
		return 0;
	char *fresh[4];
	if (!copy_texts(from, fresh, 4))
		return ENOMEM;
	replace_texts(held, fresh, 4);
	o->passive = m->passive;
	*changed = true;
	return 0;
}

// Keeps the profile name in a fixed buffer of UPPP_PROFILE_LEN characters and a terminator,
// cutting longer names to fit.
int dynamic_profile(struct ifl_t *ifl, struct uppp_ifl *u, const uppp_dynamic_profile_msg_rec *m, bool *changed)
{
	const char *p;
	size_t n;
	text_of(m->dynamic_profile, &p, &n);
	// An absent name leaves the held profile alone. The caller has already noted that the entry
	// was present, so it does not remove the profile either.
	if (p == nullptr)
		return 0;
	// Cut before comparing; otherwise an overlong name sent again would never match its shortened
	// copy and would count as a change each time.
	if (n > UPPP_PROFILE_LEN)
		n = UPPP_PROFILE_LEN;
	if (u->dynamic_profile != nullptr && strlen(u->dynamic_profile) == n && memcmp(u->dynamic_profile, p, n) == 0)
		return 0;
	if (u->dynamic_profile == nullptr) {
		if (int e = uppp_ifl_alloc_dynamic_profile(ifl))
			return e;
	}
	// Clearing the whole buffer removes the tail of a longer old name and supplies the terminator,
	// even when the new name fills all UPPP_PROFILE_LEN characters.
	memset(u->dynamic_profile, 0, UPPP_PROFILE_LEN + 1);
	memcpy(u->dynamic_profile, p, n);
	*changed = true;
	return 0;
}

// Units whose no-Terminate-Request option is theirs to keep.
bool keeps_no_term_req(const struct ifl_t *ifl)
{
	return ifl->ifl_dev->ifd_media.ifm_type == 17 || ifl->ifl_encaps == UPPP_ENCAPS_ATM_LLC_NLPID ||
	    ifl->ifl_encaps == UPPP_ENCAPS_FR;
}

// Selector 5 compares and copies these structures as raw bytes. The assertion checks only the
// size, so the order of fields has to be kept equal by hand.
static_assert(sizeof(uppp_common_options_rec) == sizeof(struct uppp_common_options),
    "the common options are kept as the message carries them");

// Does for the option items what record_of does for state items. For inline data an exact size
// match is the only check of the type; for by-reference data the caller must choose R from the
// item's type.
template <typename R> const R *decoded(const struct if_info_item *it)
{
	if (it->data == nullptr)
		return nullptr;
	if (it->by_ref)
		return static_cast<const idl_ptr<R> *>(it->data)->get();
	return it->rec_len == sizeof(R) ? static_cast<const R *>(it->data) : nullptr;
}

} // namespace

// Walks a unit's option entries, applying those that differ from what is held, and announces them
// with a single ifl_change however many there were.
int uppp_ifl_ppp_options_tlv(struct ifl_t *ifl, const if_ppp_options_rec *o)
{
	if (ifl == nullptr || !is_ppp_ifl(ifl) || ifl->ifl_uppp == nullptr) {
		log(LOG_WARNING, "%s: Unexpected TLV on IFL %s.%u\n", "uppp_ifl_ppp_options_tlv",
		    ifl != nullptr ? dev(ifl) : "?", ifl != nullptr ? (unsigned)ifl->ifl_subunit : 0u);
		return EOPNOTSUPP;
	}
	// The sender's count must not exceed the elements that came with the message, as the loop
	// below trusts it for indexing.
	if (o->entry_count > o->entries.count) {
		log(LOG_ERR, "%s: number of messages greater than allocated buffer.\n", "uppp_ifl_ppp_options_tlv");
		return EINVAL;
	}
	struct uppp_ifl *u = ifl->ifl_uppp;
	bool changed = false, seen_profile = false;
	int err = 0;
	const idl_ptr<ppp_options_info_rec> *list = o->entries.ptr ? o->entries.ptr.get() : nullptr;
	// An error stops the walk through the loop condition, since a break inside the switch leaves
	// only the switch.
	for (uint32_t i = 0; list != nullptr && i < o->entry_count && err == 0; i++) {
		const ppp_options_info_rec *e = list[i].get();
		if (e == nullptr)
			continue;
		switch (e->sel) {
		case 1: {
			const uppp_restart_timers_rec &t = e->u.uppp_restart_timers;
			if (ppp_debug)
				log(LOG_DEBUG, "IFL %s.%u: IFTLV_UPPP_OPT_RESTART_TIMERS: lcp_restart_timer %d, ncp_restart_timer %d\n",
				    dev(ifl), (unsigned)ifl->ifl_subunit, (int)t.lcp_restart_timer, (int)t.ncp_restart_timer);
			if ((err = uppp_ifl_alloc_restart_timers(ifl)) != 0)
				break;
			if (u->restart_timers->lcp_restart != t.lcp_restart_timer ||
			    u->restart_timers->ncp_restart != t.ncp_restart_timer) {
				u->restart_timers->lcp_restart = t.lcp_restart_timer;
				u->restart_timers->ncp_restart = t.ncp_restart_timer;
				changed = true;
			}
			break;
		}
		case 2:
			// On units that do not keep this option the entry is ignored without an error.
			if (keeps_no_term_req(ifl) && u->no_term_req != e->u.uppp_no_term_req.no_term_request) {
				u->no_term_req = e->u.uppp_no_term_req.no_term_request;
				changed = true;
			}
			break;
		case 3:
			// Bundle units only; none is made here.
			break;
		case 4: {
			const if_ppp_pap_options_msg_rec &m = e->u.if_ppp_pap_options_msg;
			if (ppp_debug)
				log(LOG_DEBUG, "IFL %s.%u: IFTLV_UPPP_OPT_PAP: access profile %.*s, local name %.*s, passive %d\n",
				    dev(ifl), (unsigned)ifl->ifl_subunit, (int)(m.access_profile.ptr ? strnlen((const char *)m.access_profile.ptr.get(), m.access_profile.len) : 0),
				    m.access_profile.ptr ? (const char *)m.access_profile.ptr.get() : "",
				    (int)(m.local_name.ptr ? strnlen((const char *)m.local_name.ptr.get(), m.local_name.len) : 0),
				    m.local_name.ptr ? (const char *)m.local_name.ptr.get() : "", (int)m.passive);
			err = pap_options(ifl, u, &m, &changed);
			break;
		}
		case 5: {
			if ((err = uppp_ifl_alloc_common_options(ifl)) != 0)
				break;
			// A byte comparison, so a difference in any byte of the structure counts as a change.
			if (memcmp(u->common_options, &e->u.uppp_common_options, sizeof(*u->common_options)) != 0) {
				memcpy(u->common_options, &e->u.uppp_common_options, sizeof(*u->common_options));
				changed = true;
			}
			break;
		}
		case 6:
			// Noted before the name is examined, because the presence of the entry is what tells
			// the code below not to drop the profile.
			seen_profile = true;
			err = dynamic_profile(ifl, u, &e->u.uppp_dynamic_profile_msg, &changed);
			break;
		case 7:
			if (u->on_demand_ip != e->u.uppp_on_demand_ip_address.on_demand_ip_address) {
				u->on_demand_ip = e->u.uppp_on_demand_ip_address.on_demand_ip_address;
				changed = true;
			}
			break;
		default:
			break;
		}
	}
	// The options are taken as a full statement about the profile: a message without selector 6
	// removes the one held, and that removal counts as a change. Other options left out keep their
	// values.
	if (!seen_profile && uppp_ifl_free_dynamic_profile(ifl))
		changed = true;
	if (changed && err == 0)
		ifl_change(ifl, CHG_STATE);
	return err;
}

// Follows the same compare, copy, replace sequence as the PAP options, but with three texts and
// the challenge length limits, and announces the change itself because CHAP arrives as its own
// item.
int uppp_handle_chap_options(struct ifl_t *ifl, const if_ppp_chap_options_msg_rec *m)
{
	if (ifl == nullptr || !is_ppp_ifl(ifl) || ifl->ifl_uppp == nullptr) {
		log(LOG_WARNING, "%s: Unexpected TLV on IFL %s.%u\n", "uppp_handle_chap_options",
		    ifl != nullptr ? dev(ifl) : "?", ifl != nullptr ? (unsigned)ifl->ifl_subunit : 0u);
		return EOPNOTSUPP;
	}
	if (int e = uppp_ifl_alloc_chap(ifl))
		return e;
	struct uppp_chap_options *o = ifl->ifl_uppp->chap_options;
	const idl_bytes *from[] = { &m->access_profile, &m->local_name, &m->default_password };
	char **held[] = { &o->access_profile, &o->local_name, &o->default_password };
	bool same = o->passive == m->passive && o->min_challenge_len == m->challenge_len_min &&
	    o->max_challenge_len == m->challenge_len_max;
	for (int i = 0; i < 3; i++)
		same = same && same_text(*held[i], *from[i]);
	if (same)
		return 0;
	char *fresh[3];
	// Made before any field is written, so running out of memory leaves the held options complete.
	if (!copy_texts(from, fresh, 3))
		return ENOMEM;
	replace_texts(held, fresh, 3);
	o->passive = m->passive;
	o->min_challenge_len = m->challenge_len_min;
	o->max_challenge_len = m->challenge_len_max;
	if (ppp_debug)
		log(LOG_DEBUG, "%s.%u: CHAP access profile %s, local name %s, passive %d, challenge %d-%d\n", dev(ifl),
		    (unsigned)ifl->ifl_subunit, o->access_profile != nullptr ? o->access_profile : "",
		    o->local_name != nullptr ? o->local_name : "", (int)o->passive, (int)o->min_challenge_len,
		    (int)o->max_challenge_len);
	ifl_change(ifl, CHG_STATE);
	return 0;
}

// Applies the option items of a request in order and passes over other types. An item of a known
// type that cannot be decoded fails with EINVAL instead of being skipped.
int uppp_ifl_options_items(struct ifl_t *ifl, const struct ifd_req *req)
{
	if (req == nullptr || req->items == nullptr)
		return 0;
	for (uint32_t i = 0; i < req->nitems; i++) {
		const struct if_info_item *it = &req->items[i];
		// Only the low 24 bits identify the item; 0x01000093 and 0x93 name the same type.
		const uint32_t type = it->type & 0xffffff;
		int e = 0;
		if (type == IF_INFO_PPP_OPTIONS) {
			const if_ppp_options_rec *o = decoded<if_ppp_options_rec>(it);
			e = o != nullptr ? uppp_ifl_ppp_options_tlv(ifl, o) : EINVAL;
		} else if (type == IF_INFO_PPP_CHAP) {
			const if_ppp_chap_options_msg_rec *c = decoded<if_ppp_chap_options_msg_rec>(it);
			e = c != nullptr ? uppp_handle_chap_options(ifl, c) : EINVAL;
		}
		if (e != 0)
			return e;
	}
	return 0;
}

// The common entry for state items: a null iff selects the unit records, otherwise the family
// records. The handlers write through flags without a check, so it must point to a word, which
// they add bits to and do not clear.
int uppp_change_tlvs(struct ifl_t *ifl, struct iff_t *iff, uint32_t count, const struct if_info_item *items,
    uint32_t *flags)
{
	if (ifl == nullptr || ifl->ifl_uppp == nullptr)
		return EINVAL;
	// An empty list is an error here, which is why the add and change functions look for a
	// matching item first.
	if (count == 0 || items == nullptr) {
		if (ppp_debug)
			log(LOG_DEBUG, "%s: bad iflm type (%s.%u)\n", "uppp_change_tlvs", dev(ifl), (unsigned)ifl->ifl_subunit);
		return EINVAL;
	}
	for (uint32_t i = 0; i < count; i++) {
		if ((items[i].type & 0xffffff) != IF_INFO_UPPP)
			continue;
		const if_uppp_tlv_rec *r = record_of(&items[i]);
		// An item of the right type whose record cannot be decoded ends the walk, and items before
		// it remain applied.
		if (r == nullptr)
			return EINVAL;
		if (int e = iff != nullptr ? uppp_iff_change_tlvs(ifl, iff, r, flags) : uppp_ifl_change_tlvs(ifl, r, flags))
			return e;
	}
	return 0;
}

bool uppp_has_items(const struct ifd_req *req)
{
	if (req == nullptr || req->items == nullptr)
		return false;
	for (uint32_t i = 0; i < req->nitems; i++)
		if ((req->items[i].type & 0xffffff) == IF_INFO_UPPP)
			return true;
	return false;
}

// Applies the state items sent with a new unit. The change bits go to a local word and are
// dropped.
int uppp_ifl_add_handle_tlvs(struct ifl_t *ifl, const struct ifd_req *req)
{
	if (!uppp_has_items(req))
		return 0;
	uint32_t flags = 0;
	return uppp_change_tlvs(ifl, nullptr, req->nitems, req->items, &flags);
}

int uppp_ifl_change(struct ifl_t *ifl, const struct ifd_req *req, const struct ifl_req *lreq, uint32_t *flags)
{
	if (!uppp_has_items(req))
		return 0;
	// Records are applied only for a point change or on a platform marked is_rep; otherwise they
	// are ignored and the call succeeds.
	if (!(lreq->flags & IFLR_F_POINTCHANGE) && !if_platform()->is_rep)
		return 0;
	return uppp_change_tlvs(ifl, nullptr, req->nitems, req->items, flags);
}

int uppp_iff_add_handle_tlvs(struct ifl_t *ifl, struct iff_t *iff, const struct iff_req *req)
{
	if (ifl == nullptr || iff == nullptr || req == nullptr || req->items == nullptr || req->nitems == 0)
		return 0;
	// Without a matching item this returns success before uppp_change_tlvs is reached, so a family
	// added with only other items is not affected.
	bool any = false;
	for (uint32_t i = 0; i < req->nitems && !any; i++)
		any = (req->items[i].type & 0xffffff) == IF_INFO_UPPP;
	if (!any)
		return 0;
	uint32_t flags = 0;
	return uppp_change_tlvs(ifl, iff, req->nitems, req->items, &flags);
}

// Takes back what the family records did during an add: deletes the addresses one at a time
// through the same path as selector 15, then cleans up the family's PPP state.
void uppp_iff_add_undo(struct ifl_t *ifl, struct iff_t *iff)
{
	if (ifl == nullptr || iff == nullptr)
		return;
	// only the inet family's records add addresses; each goes as a peer
	// delete would take it
	while (struct ifa_t *a = iff->iff_addrs) {
		struct ifa_prefix local, dst;
		// Only /32 locals, the form iff_ifa creates, are undone; the first address of another form
		// ends the loop.
		if (!ifa_prefix_get(a, IFA_NH_LOCAL, &local) || local.plen != 32)
			break;
		uppp_iff_ifa_info_rec peer = {};
		peer.local_addr = be32dec(local.addr);
		// Left at 0 when there is no /32 destination, which iff_ifa reads as an unknown peer.
		if (ifa_prefix_get(a, IFA_NH_DEST, &dst) && dst.plen == 32)
			peer.remote_addr = be32dec(dst.addr);
		// The second test guarantees an end. iff_ifa returns 0 without deleting for families other
		// than inet, and the same address would then stay at the head of the list for ever.
		if (iff_ifa(ifl, iff, 15, &peer) != 0 || iff->iff_addrs == a)
			break;
	}
	uppp_iff_cleanup(iff);
}

int uppp_iff_change(struct ifl_t *ifl, struct iff_t *iff, const struct iff_req *req, uint32_t *flags)
{
	if (ifl == nullptr || iff == nullptr || req == nullptr)
		return EINVAL;
	// Checked before the items, so a family without an NCP gets EINVAL even when the request
	// carries no state records. TCC families are excused, since they may have none enabled.
	if (!uppp_iff_is_ncp_present(iff))
		return iff->iff_af == UPPP_AF_TCC ? 0 : EINVAL;
	bool any = false;
	for (uint32_t i = 0; req->items != nullptr && i < req->nitems && !any; i++)
		any = (req->items[i].type & 0xffffff) == IF_INFO_UPPP;
	if (!any || (!(req->flags & IFFR_F_POINTCHANGE) && !if_platform()->is_rep))
		return 0;
	uint32_t changes = 0;
	const int e = uppp_change_tlvs(ifl, iff, req->nitems, req->items, &changes);
	// The caller's word is overwritten rather than added to, and this happens on failure too, to
	// report the entries applied before the error. The earlier returns leave it untouched.
	if (flags != nullptr)
		*flags = changes;
	return e;
}

int uppp_iff_pointchange_tlv(struct ifl_t *ifl, struct iff_t *iff, const struct if_info_item *items, uint32_t nitems,
    uint32_t *flags)
{
	if (ifl == nullptr || !is_ppp_ifl(ifl) || ifl->ifl_uppp == nullptr) {
		log(LOG_ERR, "%s: (%s.%u) IFL is not PPP (%d)!\n", "uppp_iff_pointchange_tlv", ifl != nullptr ? dev(ifl) : "?",
		    ifl != nullptr ? (unsigned)ifl->ifl_subunit : 0u, ifl != nullptr ? (int)ifl->ifl_encaps : -1);
		return EINVAL;
	}
	return uppp_change_tlvs(ifl, iff, nitems, items, flags);
}

// Applies one item to an existing unit and then lets the keepalive code act. Bundle units are
// accepted here, unlike in the family version, except on port type 146.
int uppp_ifl_pointchange_tlv(struct ifl_t *ifl, const struct if_info_item *item, uint32_t *flags)
{
	if (ifl == nullptr || (!is_ppp_ifl(ifl) && !is_mp_ppp_ifl(ifl)) || ifl->ifl_uppp == nullptr) {
		log(LOG_ERR, "%s: (%s.%u) IFL is not PPP (%d)!\n", "uppp_ifl_pointchange_tlv", ifl != nullptr ? dev(ifl) : "?",
		    ifl != nullptr ? (unsigned)ifl->ifl_subunit : 0u, ifl != nullptr ? (int)ifl->ifl_encaps : -1);
		return EINVAL;
	}
	if (is_mp_ppp_ifl(ifl) && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media.ifm_porttype == 146) {
		log(LOG_ERR, "%s: (%s.%u) IFL not valid!\n", "uppp_ifl_pointchange_tlv", dev(ifl), (unsigned)ifl->ifl_subunit);
		return EINVAL;
	}
	// The record goes in first so that the keepalive handling sees the new state and magic
	// numbers.
	if (int e = uppp_change_tlvs(ifl, nullptr, 1, item, flags))
		return e;
	if (ifl->ifl_dev != nullptr && !(ifl->ifl_dev->ifd_flags & 0x4))
		uppp_ifl_handle_keepalives(ifl);
	return 0;
}

// Adds an item with the family's stored NCP records to an information reply. It first collects the
// selectors to send, since the slot array has to be sized before it is filled.
int uppp_iff_info(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	if (op == IFR_DELETE || iff == nullptr || b == nullptr || b->kind != IFF_INFO_ITEMS || !uppp_iff_is_ncp_present(iff))
		return 0;
	void ***store = uppp_iff_store(iff);
	// TCC families: each enabled NCP's record; the others: the NCP's (slot 8).
	uint32_t sels[4], n = 0;
	if (iff->iff_af == UPPP_AF_TCC) {
		// The enable bits sit in the upper 32 bits of the family flags. With IPCP and MPLSCP
		// enabled and both records stored, the selectors become 9 and 12 and n is 2.
		const uint32_t high = (uint32_t)(iff->iff_flags >> 32);
		const uint32_t bits[] = { UPPP_TCC_IPCP, UPPP_TCC_IPV6CP, UPPP_TCC_OSINLCP, UPPP_TCC_MPLSCP };
		for (uint32_t i = 0; i < 4; i++)
			if ((high & bits[i]) && uppp_opaque_get(*store, (int)(9 + i), UPPP_IFF_OPAQUE_SLOTS) != nullptr)
				sels[n++] = 9 + i;
	} else if (uppp_opaque_get(*store, 8, UPPP_IFF_OPAQUE_SLOTS) != nullptr) {
		sels[n++] = 8;
	}
	// Returns before the item is added, so a family with nothing stored does not leave an empty
	// item in the reply.
	if (n == 0)
		return 0;
	rts_msg_info_rec *it = b->add(b->ctx, IF_INFO_UPPP);
	auto *slots = static_cast<idl_ptr<uppp_config_info_rec> *>(b->alloc(b->ctx, n * sizeof(idl_ptr<uppp_config_info_rec>)));
	if (it == nullptr || slots == nullptr)
		return ENOBUFS;
	uint32_t k = 0;
	for (uint32_t i = 0; i < n; i++) {
		const struct uppp_opaque_hdr *h = uppp_opaque_get(*store, (int)sels[i], UPPP_IFF_OPAQUE_SLOTS);
		const auto *rec = reinterpret_cast<const uint8_t *>(h);
		auto *e = static_cast<uppp_config_info_rec *>(b->alloc(b->ctx, sizeof(uppp_config_info_rec)));
		if (e == nullptr || !slots[k].set(e)) {
			if (ppp_debug)
				log(LOG_ERR, "PPP IFF (%s): trying to write beyond allocated buffer\n", dev(iff->iff_ifl));
			// k does not advance, so the next record reuses this slot and the array stays without
			// gaps.
			continue;
		}
		memset(e, 0, sizeof(*e));
		e->sel = sels[i];
		uppp_ncp_state_rec &m = e->u.uppp_ncp_state;
		m.ncp_state = rec[4];
		m.attr2 = rec[5];
		memcpy(&m.attr3, rec + 6, 2);
		memcpy(&m.attr4, rec + 8, 2);
		m.attr5 = rec[10];
		m.attr6 = rec[11];
		uint32_t dlen = 0;
		// A header shorter than the fixed part leaves dlen at 0, and the data length field is not
		// read.
		if (h->len >= NCP_REC_LEN)
			memcpy(&dlen, rec + 16, 4);
		// The stored length may not reach past the record: a length of 32 allows at most 12 bytes
		// of data. Within that limit the exact value is used, so the padding is not sent.
		if (dlen > (uint32_t)h->len - NCP_REC_LEN)
			dlen = h->len >= NCP_REC_LEN ? (uint32_t)h->len - NCP_REC_LEN : 0;
		if (dlen != 0) {
			auto *d = static_cast<uint8_t *>(b->alloc(b->ctx, dlen));
			// The length is set only once the data has a place and a pointer, so if either step
			// fails the record still goes out, with no data.
			if (d != nullptr && m.opaque.ptr.set(d)) {
				memcpy(d, rec + NCP_REC_LEN, dlen);
				m.opaque.len = dlen;
			}
		}
		if (ppp_debug)
			log(LOG_DEBUG, "PPP IFF: writing type %s opaque - len %u, data %p\n", ncp_name(sels[i]), (unsigned)dlen,
			    (const void *)(rec + NCP_REC_LEN));
		k++;
	}
	// Counts the entries actually written, which can be fewer than the n slots allocated.
	it->u.if_uppp_tlv.entry_count = (uint8_t)k;
	if (!it->u.if_uppp_tlv.entries.ptr.set(slots))
		return ENOBUFS;
	it->u.if_uppp_tlv.entries.count = k;
	return 0;
}

// A unit's PPP state in its information reply: the stored LCP and
// authentication records, the unit's options and readiness, the magic
// numbers. Bundle units and subscriber units (0x80000) send none here.
int uppp_ifl_info(int op, struct ifl_t *ifl, struct iff_info_builder *b)
{
	struct uppp_ifl *u = ifl != nullptr ? ifl->ifl_uppp : nullptr;
	if (op == IFR_DELETE || u == nullptr || b == nullptr || b->kind != IFF_INFO_ITEMS || is_mp_ppp_ifl(ifl) ||
	    (ifl->ifl_flags & 0x80000))
		return 0;
	(void)uppp_ifl_set_ppp_subscriber(ifl, is_ifl_supported_in_wpppd(ifl));
	const auto *lcp = reinterpret_cast<const uint8_t *>(uppp_opaque_get(u->opaque_store, SEL_LCP_STATE, UPPP_IFL_OPAQUE_SLOTS));
	const auto *auth = reinterpret_cast<const uint8_t *>(uppp_opaque_get(u->opaque_store, SEL_AUTH_STATE, UPPP_IFL_OPAQUE_SLOTS));
	// Room for the LCP and authentication records if stored, plus the configuration and magic
	// entries that are tried each time: 2 to 4 slots.
	const uint32_t n = (lcp != nullptr) + (auth != nullptr) + 2;
	rts_msg_info_rec *it = b->add(b->ctx, IF_INFO_UPPP);
	auto *slots = static_cast<idl_ptr<uppp_config_info_rec> *>(b->alloc(b->ctx, n * sizeof(idl_ptr<uppp_config_info_rec>)));
	if (it == nullptr || slots == nullptr)
		return ENOBUFS;
	uint32_t k = 0;
	// Allocates one entry, links it to the next slot, clears it and sets its selector. A null
	// return means the entry is left out while the rest of the reply goes on.
	auto entry = [&](uint32_t sel) -> uppp_config_info_rec * {
		auto *e = static_cast<uppp_config_info_rec *>(b->alloc(b->ctx, sizeof(uppp_config_info_rec)));
		if (k >= n || e == nullptr || !slots[k].set(e)) {
			if (ppp_debug)
				log(LOG_ERR, "PPP IFL (%s): trying to write beyond allocated buffer.\n", dev(ifl));
			return nullptr;
		}
		memset(e, 0, sizeof(*e));
		e->sel = sel;
		k++;
		return e;
	};
	if (lcp != nullptr) {
		if (uppp_config_info_rec *e = entry(SEL_LCP_STATE)) {
			uppp_lcp_state_rec &l = e->u.uppp_lcp_state;
			uint16_t hlen;
			// The header is the selector followed by the record length, so the length is at byte
			// 2.
			memcpy(&hlen, lcp + 2, 2);
			l.lcp_state = lcp[4];
			memcpy(&l.remote_mru, lcp + 6, 2);
			memcpy(&l.remote_mrru, lcp + 8, 2);
			memcpy(&l.local_mrru, lcp + 20, 2);
			l.sseq = lcp[22];
			uint32_t dlen;
			memcpy(&dlen, lcp + 16, 4);
			if (dlen > (uint32_t)hlen - LCP_REC_LEN)
				dlen = hlen >= LCP_REC_LEN ? (uint32_t)hlen - LCP_REC_LEN : 0;
			if (dlen != 0) {
				auto *d = static_cast<uint8_t *>(b->alloc(b->ctx, dlen));
				if (d != nullptr && l.opaque.ptr.set(d)) {
					memcpy(d, lcp + LCP_REC_LEN, dlen);
					l.opaque.len = dlen;
				} else if (ppp_debug) {
					log(LOG_ERR, "%s: Error, attempt to write opaque data beyond allocated space.\n", "uppp_ifl_info");
				}
			}
		}
	}
	if (auth != nullptr) {
		if (uppp_config_info_rec *e = entry(SEL_AUTH_STATE)) {
			e->u.uppp_auth_state.attr1 = auth[4];
			e->u.uppp_auth_state.attr2 = auth[5];
			e->u.uppp_auth_state.attr3 = auth[6];
		}
	}
	if (uppp_config_info_rec *e = entry(SEL_IFL_CONFIG)) {
		uppp_ifl_config_rec &c = e->u.uppp_ifl_config;
		c.attr1 = u->ppp_mflags;
		// One bit for each kind of options held: 0x01 for CHAP, 0x02 for PAP, 3 for both. Only
		// their presence is reported, none of their contents.
		c.auth_options_present = (uint16_t)((u->chap_options != nullptr ? 0x01 : 0) | (u->pap_options != nullptr ? 0x02 : 0));
		c.ready_flags = u->ready_flags;
		c.mru = (uint16_t)uppp_get_mru(ifl);
	}
	if (uppp_config_info_rec *e = entry(SEL_MAGIC)) {
		e->u.uppp_magic.local_magic = u->local_magicnum;
		e->u.uppp_magic.peer_magic = u->peer_magicnum;
	}
	it->u.if_uppp_tlv.entry_count = (uint8_t)k;
	// The slots are attached last, when they have been filled, and entries.count is set only if
	// that succeeds.
	if (!it->u.if_uppp_tlv.entries.ptr.set(slots))
		return ENOBUFS;
	it->u.if_uppp_tlv.entries.count = k;
	return 0;
}
