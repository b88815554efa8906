// The cross-connect families of multilink bundles: multilink PPP bundles
// (always translational) and multilink Frame Relay bundles (the family of
// the request), their bundle's cross-connect mode, one own next hop, and
// the bundle's frames handed to its cross-connect route.
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/media/if_mfr.h"
#include "sys/net/media/if_ml.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/route/route.h"
#include "sys/netccc/ccc.h"
#include "sys/netccc/ccc_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/kernel.h"
#include "sys/sys/syslog.h"

namespace {

constexpr int ML_DEBUG_CCC = 0x10000;
constexpr uint32_t ML_DEFAULT_MTU = 1500;
constexpr uint32_t MFR_HDR_ROOM = 8;
// MTUs a change refuses: 1 up to this less one.
constexpr uint32_t ML_MTU_FLOOR = 64;
constexpr uint8_t LINK_PPP_BUNDLE = 15;
constexpr uint64_t IFFF_HARDWON = 0x4;
constexpr uint32_t IFL_CHG_FLAGS = 0x1;
// Family flags that ask an MFR bundle to translate (word 1, word 2).
constexpr uint64_t IFFF_TRANSLATE_1 = 0x100000, IFFF_TRANSLATE_2 = 0x200000;
constexpr uint64_t IFFF2_TRANSLATE_3 = 0x80000ull << 32;
constexpr int MFR_OP_CCC = 13;

bool debug() { return (ml_debug_flags & ML_DEBUG_CCC) != 0; }

const char *dname(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "";
}

void log_nh(struct iff_t *iff, void *args)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (debug() && iff != nullptr && iff->iff_ifl != nullptr)
		log(LOG_DEBUG, "CCC: %s:%d - %s.%d tag %d\n", "ccc_ml_nhrequest", __LINE__, dname(iff->iff_ifl),
		    (int)iff->iff_ifl->ifl_subunit, a != nullptr && a->tag != nullptr ? 1 : 0);
}

const struct ccc::nh_kind ml_nh = { ccc_ml_output, ccc_ml_tag_output, true, RNHKF_REP_ADD_OK };

} // namespace

int ccc_ml_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	log_nh(iff, args);
	return ccc::nhrequest(iff, args, ml_nh);
}
int ccc_ml_getrewrite(struct iff_t *, void *, uint32_t) { return 0; }

namespace {

void notify(struct ifl_t *bundle)
{
	const struct ml_ifd *m = bundle->ifl_dev != nullptr ? bundle->ifl_dev->ifd_ml : nullptr;
	if (m != nullptr && m->hooks != nullptr && m->hooks->bundle_op != nullptr)
		(void)m->hooks->bundle_op(bundle, ML_BUNDLE_CHANGE);
}

void set_mode(struct ifl_t *bundle, uint8_t mode)
{
	if (struct ml_bundle *b = ml_bundle_of(bundle))
		b->cc_mode = mode;
}

// ---- multilink PPP bundles

uint8_t ml_af(struct ifl_t *, const struct iff_req *) { return AF_TCC; }

uint32_t ml_mtu(struct ifl_t *, const struct iff_req *r)
{
	return r->mtu != 0 ? r->mtu : ML_DEFAULT_MTU;
}

uint32_t ml_change_mtu(struct ifl_t *, struct iff_t *f, const struct iff_req *r)
{
	if (r->mtu == 0)
		return f->iff_mtu;
	return r->mtu >= ML_MTU_FLOOR ? r->mtu : 0;
}

int ml_added(struct ifl_t *ifl, struct iff_t *f, const struct iff_req *r)
{
	if (ifl->ifl_linktype == LINK_PPP_BUNDLE && !ccc::is_rep()) {
		f->iff_flags |= IFFF_HARDWON;
		log(LOG_ERR, "%s.%d IFL %s.%u: Setting IFFF_HARDWON\n", "ccc_ml_iffconfig", __LINE__, dname(ifl),
		    ifl->ifl_subunit);
	}
	if (is_ppp_ifl(ifl))
		if (int e = uppp_iff_add_handle_tlvs(ifl, f, r)) {
			// the NCP state the options made goes before the family does
			uppp_iff_add_undo(ifl, f);
			return e;
		}
	ml_set_family_mtu(f, ifl, f->iff_mtu, f->iff_flags);
	set_mode(ifl, ML_CC_MODE_TCC);
	notify(ifl);
	ifl_change(ifl, IFL_CHG_FLAGS);
	if (debug())
		log(LOG_DEBUG, "CCC: %s:%d - %s.%d op %d, flags 0x%x \n", "ccc_ml_iffconfig", __LINE__, dname(ifl),
		    (int)ifl->ifl_subunit, IFR_ADD, (unsigned)f->iff_flags);
	return 0;
}

void ml_changed(struct ifl_t *ifl, struct iff_t *f, const struct iff_req *)
{
	ml_set_family_mtu(f, ifl, f->iff_mtu, f->iff_flags);
}

void ml_deleting(struct iff_t *f)
{
	struct ifl_t *ifl = f->iff_ifl;
	if (ifl == nullptr)
		return;
	if (is_ppp_ifl(ifl))
		uppp_iff_cleanup(f);
	set_mode(ifl, ML_CC_MODE_NONE);
	notify(ifl);
}

const struct ccc::fam_ops ml_ops = { &ccc_ml_procs, ml_af, ml_mtu, true, ml_added, nullptr, ml_deleting,
	ml_change_mtu, ml_changed };

// ---- multilink Frame Relay bundles

uint8_t mfr_af(struct ifl_t *, const struct iff_req *r) { return r->af == AF_CCC ? AF_CCC : AF_TCC; }

uint32_t unit_mtu(const struct ifl_t *ifl)
{
	const uint32_t m = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0;
	return m > MFR_HDR_ROOM ? m - MFR_HDR_ROOM : 0;
}

uint32_t mfr_mtu(struct ifl_t *ifl, const struct iff_req *r)
{
	const uint32_t top = unit_mtu(ifl);
	return r->mtu != 0 && r->mtu < top ? r->mtu : top;
}

uint32_t mfr_change_mtu(struct ifl_t *ifl, struct iff_t *f, const struct iff_req *r)
{
	if (r->mtu == 0)
		return f->iff_mtu;
	return r->mtu >= ML_MTU_FLOOR ? mfr_mtu(ifl, r) : 0;
}

uint8_t translate_of(uint64_t flags)
{
	uint8_t t = 0;
	if (flags & IFFF_TRANSLATE_1)
		t |= ML_CCC_TRANSLATE_1;
	if (flags & IFFF_TRANSLATE_2)
		t |= ML_CCC_TRANSLATE_2;
	if (flags & IFFF2_TRANSLATE_3)
		t |= ML_CCC_TRANSLATE_3;
	return t;
}

void tell_bundle(struct ifl_t *ifl)
{
	if (ifl->ifl_dev != nullptr)
		(void)mfr_pfe_bundle_op(ifl->ifl_dev, MFR_OP_CCC);
}

int mfr_added(struct ifl_t *ifl, struct iff_t *f, const struct iff_req *)
{
	if (struct ml_bundle *b = ml_bundle_of(ifl)) {
		b->cc_mode = f->iff_af == AF_TCC ? ML_CC_MODE_TCC : ML_CC_MODE_CCC;
		b->ccc_translate = translate_of(f->iff_flags);
		if (debug())
			log(LOG_DEBUG, "CCC: %s:%d - %s.%d cc_mode %d ccc_translate %d \n", "ccc_mfr_iffconfig", __LINE__,
			    dname(ifl), (int)ifl->ifl_subunit, (int)b->cc_mode, (int)b->ccc_translate);
	}
	tell_bundle(ifl);
	ifl_change(ifl, IFL_CHG_FLAGS);
	return 0;
}

void mfr_changed(struct ifl_t *ifl, struct iff_t *f, const struct iff_req *)
{
	struct ml_bundle *b = ml_bundle_of(ifl);
	if (b == nullptr)
		return;
	// a change only ever adds translate flags
	const uint8_t t = b->ccc_translate | translate_of(f->iff_flags);
	if (t == b->ccc_translate)
		return;
	b->ccc_translate = t;
	if (debug())
		log(LOG_DEBUG, "CCC: %s:%d - %s.%d ccc_translate %d \n", "ccc_mfr_iffconfig", __LINE__, dname(ifl),
		    (int)ifl->ifl_subunit, (int)t);
	tell_bundle(ifl);
}

void mfr_deleting(struct iff_t *f)
{
	struct ifl_t *ifl = f->iff_ifl;
	if (ifl == nullptr)
		return;
	if (struct ml_bundle *b = ml_bundle_of(ifl)) {
		b->cc_mode = ML_CC_MODE_NONE;
		b->ccc_translate = 0;
	}
	tell_bundle(ifl);
}

const struct ccc::fam_ops mfr_ops = { &ccc_ml_procs, mfr_af, mfr_mtu, true, mfr_added, nullptr, mfr_deleting,
	mfr_change_mtu, mfr_changed };

int ml_out(struct rnh_t *nh, void *m, bool strip, const char *who)
{
	struct ifl_t *ifl = nh != nullptr && nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
	if (debug() && ifl != nullptr)
		log(LOG_DEBUG, "CCC: %s:%d - %s.%d ifd - %s\n", who, __LINE__, dname(ifl), (int)ifl->ifl_subunit,
		    dname(ifl));
	return ccc::send_out(nh, static_cast<struct mbuf *>(m), strip);
}

constexpr uint64_t IFFF_NO_CCC_SIGNAL = 0x80000;
constexpr uint16_t VC_CCC_DOWN = 0x0200;
constexpr uint16_t LCP_PROTO = 0xc021;
constexpr uint8_t LCP_TERMINATE_REQ = 5;
constexpr uint8_t ENC_MLPPP_LOW = 28, ENC_MLPPP_HIGH = 29, ENC_MFR_BUNDLE = 48;

void set_cccdown(struct ifl_t *ifl, bool down)
{
	if (down)
		ifl->ifl_flags |= IFL_F_CCCDOWN;
	else
		ifl->ifl_flags &= ~IFL_F_CCCDOWN;
}

void log_flags(struct ifl_t *ifl, int line)
{
	if (debug())
		log(LOG_DEBUG, "CCC: %s:%d - %s.%d Updated flags 0x%04x\n", "ml_ifl_ccc_status_change", line, dname(ifl),
		    (int)ifl->ifl_subunit, (unsigned)ifl->ifl_flags);
}

// A Frame Relay unit's own DLCI: its cross-connect-down bit moved and,
// when frames may go, its status told to the peer. False without a node.
bool dlci_status(struct ifl_t *ifl, bool down, bool frames)
{
	// a unit of a Frame Relay device is an fr_ifl record
	struct fr_ifl *u = ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_fr != nullptr ? reinterpret_cast<struct fr_ifl *>(ifl)
	                                                                              : nullptr;
	struct dlci_node *n = u != nullptr && u->fr_dlci != 0 ? dlci_node_from_dlci_tree(ifl, u->fr_dlci) : nullptr;
	if (n == nullptr) {
		log(LOG_ERR, "%s: IFL %s.%u: Interface VC not found - fr_dlci %u\n", "ml_ifl_ccc_status_change",
		    dname(ifl), ifl->ifl_subunit, u != nullptr ? (unsigned)fr_dlci_num(u->fr_dlci) : 0u);
		return false;
	}
	if (down)
		n->dn_vc.ifvc_flags |= VC_CCC_DOWN;
	else
		n->dn_vc.ifvc_flags &= (uint16_t)~VC_CCC_DOWN;
	if (frames) {
		uint8_t hdr[4];
		be32enc(hdr, u->fr_dlci);
		fr_keepalive_spvc_status(ifl, hdr, down ? 0 : 1);
	}
	return true;
}

void ccc_ml_sysinit(void *)
{
	ml_ccc_input = ccc_ml_input;
}

} // namespace

// The multilink table has no next-hop free: the default one lets the own
// next hop go.
constinit const struct iff_procs_t ccc_ml_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, ccc_ml_nhrequest }, { IFFP_GETREWRITE, ccc_ml_getrewrite },
});

int ccc_ml_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg)
{
	return ccc::fam_config(ml_ops, ifl, iff, op, arg);
}

int ccc_mfr_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg)
{
	return ccc::fam_config(mfr_ops, ifl, iff, op, arg);
}

int ccc_ml_output(struct rnh_t *nh, void *m, int)
{
	return ml_out(nh, m, false, "ccc_ml_output");
}

int ccc_ml_tag_output(struct rnh_t *nh, void *m, int)
{
	return ml_out(nh, m, true, "ccc_ml_tag_output");
}

int ccc_ml_input(struct ifl_t *ifl, struct mbuf *m)
{
	if (debug() && ifl != nullptr)
		log(LOG_DEBUG, "CCC: %s:%d - %s.%d %s\n", "ccc_ml_input", __LINE__, dname(ifl), (int)ifl->ifl_subunit,
		    "Here");
	return ccc::input(ifl, m);
}

void ml_ifl_ccc_status_change(struct ifd_t *, struct ifl_t *bundle, bool down, uint8_t encaps)
{
	if (bundle == nullptr || bundle->ifl_family == nullptr)
		return;
	const bool frames = !(bundle->ifl_family->iff_flags & IFFF_NO_CCC_SIGNAL);
	set_cccdown(bundle, down);
	log_flags(bundle, __LINE__);
	if (encaps == ENC_MLPPP_LOW || encaps == ENC_MLPPP_HIGH) {
		const struct ml_bundle *b = ml_bundle_of(bundle);
		for (int i = 0; b != nullptr && i < ML_MAX_LINKS; i++) {
			struct ifl_t *link = b->slots[i].ifl_index != 0 ? ifl_get_by_index(b->slots[i].ifl_index) : nullptr;
			if (link == nullptr)
				continue;
			if (is_mlppp_link_ifl(link)) {
				set_cccdown(link, down);
				if (down && frames)
					(void)uppp_cp_send(link, LCP_PROTO, LCP_TERMINATE_REQ, 1, 0, nullptr, nullptr);
			} else {
				if (!dlci_status(link, down, frames))
					break;
				set_cccdown(link, down);
			}
			ifl_change(link, IFL_CHG_FLAGS);
			log_flags(link, __LINE__);
		}
	} else if (encaps == ENC_MFR_BUNDLE) {
		(void)dlci_status(bundle, down, frames);
	}
	ifl_change(bundle, IFL_CHG_FLAGS);
}

SYSINIT(ccc_ml, SI_SUB_INIT_IF, SI_ORDER_MIDDLE, ccc_ml_sysinit, nullptr);
