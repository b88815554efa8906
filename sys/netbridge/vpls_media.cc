// VPLS families on ATM, PPP and Frame Relay units. One configuration
// routine serves the three media; a small per-medium record holds what
// differs (procedures, MTU, flag words, PPP state).
#include "sys/netbridge/vpls_media.h"

#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_iff_tlv.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

enum vpls_medium { VM_ATM, VM_PPP, VM_FR };

struct vpls_media_ops {
	const char *who;
	const struct iff_procs_t *procs;
	rnh_output_t output, tag_output;
	enum vpls_medium medium;
};
extern const struct vpls_media_ops atm_ops, ppp_ops, fr_ops;

uint32_t unit_mtu(const struct ifl_t *ifl)
{
	return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0;
}

// The family MTU a request leaves on the unit.
uint32_t family_mtu(const struct vpls_media_ops &m, const struct ifl_t *ifl, uint32_t asked)
{
	const uint32_t u = unit_mtu(ifl);
	switch (m.medium) {
	case VM_PPP:
		return asked != 0 && asked < u ? asked : u;
	case VM_FR: {
		const uint32_t hdr = (ifl->ifl_flags & FR_IFL_VPLS_HDR10) ? 10 : (ifl->ifl_flags & FR_IFL_VPLS_HDR11) ? 11 : 12;
		return u > hdr ? u - hdr : 0;
	}
	default:
		return u;
	}
}

// A PPP unit (not a Cisco HDLC one on the same device kinds) runs the PPP
// code's family state.
bool ppp_unit(const struct vpls_media_ops &m, const struct ifl_t *ifl)
{
	return m.medium == VM_PPP && !is_cisco_ifl(ifl);
}

// The flag words a request gives the family (ATM keeps none); on a change
// the bits outside the masks keep their values.
uint64_t family_flags(const struct vpls_media_ops &m, const struct ifl_t *ifl, uint64_t old, uint64_t asked)
{
	if (m.medium == VM_ATM)
		return 0;
	const bool rep = if_platform()->is_rep;
	const uint64_t mask = (uint64_t)VPLS_IFF_W1_MASK << 32 | (rep ? VPLS_IFF_W0_MASK_REP : VPLS_IFF_W0_MASK);
	uint64_t f = (old & ~mask) | (asked & mask);
	if (ppp_unit(m, ifl) && !rep)
		f |= VPLS_IFF_PPP_W0;
	return f;
}

// An ATM unit's circuit holds its family's next hop too (the receive side
// reaches the family by it); it must never name a freed one.
struct vpci_node *unit_vc(struct ifl_t *ifl)
{
	return ifl != nullptr ? vpci_node_from_vpci_tree(ifl, atm_unit(ifl)->chan_handle) : nullptr;
}

void vc_forget(const struct vpls_media_ops &m, struct iff_t *iff, const struct rnh_t *nh)
{
	if (m.medium != VM_ATM || iff == nullptr || nh == nullptr)
		return;
	if (struct vpci_node *vc = unit_vc(iff->iff_ifl); vc != nullptr && vc->vn_nh == nh)
		vc->vn_nh = nullptr;
}

void report_irb_membership(struct iff_t *iff)
{
	if (iff->iff_nh != nullptr)
		(void)mnh_report_membership_change_on_parent_ifl(iff->iff_ifl);
}

// The kernel carries no error texts: the few these steps give.
const char *err_text(int e)
{
	switch (e) {
	case ENOENT: return "No such file or directory";
	case ENOMEM: return "Cannot allocate memory";
	case EEXIST: return "File exists";
	case EINVAL: return "Invalid argument";
	case ENOSPC: return "No space left on device";
	default: return "Unknown error";
	}
}

const char *dev_name(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "---";
}

// What a family made goes, in the reverse order of its add; idx names the
// unit (a family that failed to attach has none of its own).
void family_free(const struct vpls_media_ops &m, struct iff_t *iff, uint32_t idx, bool attached)
{
	struct ifl_t *ifl = iff->iff_ifl;
	if (attached) {
		report_irb_membership(iff);
		vc_forget(m, iff, iff->iff_nh);
		vpls_iff_aux_delete_common_data(iff);
		rnh_iff_own_nh_release(iff);
		if (ppp_unit(m, ifl))
			uppp_iff_cleanup(iff);
		iff_remove(iff);
		iff_detach(iff);
	}
	if (idx != 0 && vpls_iff_aux_lookup(idx) != nullptr)
		(void)vpls_iff_aux_op(iff, VPLS_AUX_DELETE, idx, 0);
	free(iff, M_IFFAMILY);
}

int media_add(const struct vpls_media_ops &m, struct ifl_t *ifl, const struct iff_req *req, struct iff_t **out)
{
	if (ifl == nullptr || req == nullptr || req->rtbid == 0)
		return EINVAL;
	// the PPP and Frame Relay families join an instance that must be there
	if (m.medium != VM_ATM) {
		if (get_vpls_rtb_aux(req->rtbid) == nullptr) {
			vpls_stat.c[vs_no_rtb_aux]++;
			return ENOENT;
		}
		if (rt_table_get(AF_VPLS, req->rtbid) == nullptr) {
			vpls_stat.c[vs_no_rtb]++;
			return ENOENT;
		}
	}
	if (vpls_iff_aux_lookup(ifl->ifl_index) != nullptr)
		return EEXIST;
	auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
	if (f == nullptr)
		return ENOMEM;
	f->iff_procs = m.procs;
	f->iff_af = AF_VPLS;
	f->iff_rtbid = req->rtbid;
	f->iff_flags = family_flags(m, ifl, 0, req->iff_flags);
	f->iff_mtu = family_mtu(m, ifl, req->mtu);
	const uint8_t not_ve = m.medium == VM_ATM || !(f->iff_flags & VPLS_IFF_VE);
	if (int e = vpls_iff_aux_op(f, VPLS_AUX_ADD, ifl->ifl_index, not_ve)) {
		log(LOG_ERR, "%s() error [%s] in attaching vpls iff aux data for %s.%d", m.who, err_text(e), dev_name(ifl),
		    (int)ifl->ifl_subunit);
		free(f, M_IFFAMILY);
		return e;
	}
	if (int e = iff_attach(ifl, f)) {
		log(LOG_ERR, "%s() error [%s] in attaching family to ifl \n", m.who, err_text(e));
		family_free(m, f, ifl->ifl_index, false);
		return e;
	}
	int changed = 0;
	int e = vpls_set_iff_tlv_info(f, req->items, req->nitems, &changed);
	if (e != 0)
		log(LOG_ERR, "%s() error [%s] in adding vpls iff common data for %s.%d", m.who, err_text(e), dev_name(ifl),
		    (int)ifl->ifl_subunit);
	if (e == 0 && ppp_unit(m, ifl) && req->nitems != 0)
		e = uppp_iff_add_handle_tlvs(ifl, f, req);
	if (e != 0) {
		family_free(m, f, ifl->ifl_index, true);
		return e;
	}
	if (changed)
		iff_change(f);
	*out = f;
	return 0;
}

int media_change(const struct vpls_media_ops &m, struct iff_t *iff, const struct iff_req *req, struct iff_t **out)
{
	if (iff == nullptr || iff->iff_ifl == nullptr || req == nullptr)
		return EINVAL;
	struct ifl_t *ifl = iff->iff_ifl;
	// A replica takes the master's whole pseudowire list with each change:
	// the list it had waits aside until the change is taken, and comes back
	// when a later step refuses it.
	struct vpls_iff_aux *a = vpls_iff_aux_lookup(ifl->ifl_index);
	struct iff_topo_hdr *was = nullptr;
	const bool relist = a != nullptr && if_platform()->is_rep;
	if (relist) {
		was = a->viff_topology;
		a->viff_topology = nullptr;
	}
	int changed = 0;
	int e = vpls_iff_aux_change_common_data(iff, req, &changed);
	if (e == 0 && ppp_unit(m, ifl)) {
		uint32_t pf = 0;
		if (int pe = uppp_iff_change(ifl, iff, req, &pf); pe != 0 && pe != EINVAL)
			e = pe;
		if (pf != 0)
			changed = 1;
	}
	if (e != 0) {
		if (relist) {
			iff_topo_patricia_tree_delete(&a->viff_topology);
			a->viff_topology = was;
		}
		// the items taken before the refused one stand: the clients hear
		// of them; the request's MTU and flag words are not taken
		if (changed)
			iff_change(iff);
		return e;
	}
	if (relist)
		iff_topo_patricia_tree_delete(&was);
	if (!(req->flags & IFFR_F_POINTCHANGE)) {
		const uint64_t f = family_flags(m, ifl, iff->iff_flags, req->iff_flags);
		const uint32_t mtu = family_mtu(m, ifl, req->mtu);
		if (f != iff->iff_flags || (m.medium == VM_PPP && mtu != iff->iff_mtu))
			changed = 1;
		iff->iff_flags = f;
		if (m.medium == VM_PPP)
			iff->iff_mtu = mtu;
	}
	if (changed)
		iff_change(iff);
	*out = iff;
	return 0;
}

int media_iffconfig(const struct vpls_media_ops &m, struct ifl_t *ifl, struct iff_t *iff, int op,
    const struct iff_req *req, struct iff_t **out)
{
	switch (op) {
	case IF_OP_ADD:
		return media_add(m, ifl, req, out);
	case IF_OP_CHANGE:
		return media_change(m, iff, req, out);
	case IF_OP_DELETE:
		if (iff == nullptr || iff->iff_af != AF_VPLS || iff->iff_ifl == nullptr)
			return EINVAL;
		family_free(m, iff, iff->iff_ifl->ifl_index, true);
		*out = nullptr;
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

// Out of the unit's device as it stands, marked with the unit's index.
int media_output(struct rnh_t *nh, void *vm)
{
	auto *m = static_cast<struct mbuf *>(vm);
	struct ifl_t *ifl = nh != nullptr && nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || (ifd->ifd_flags & (IFD_F_DISABLED | IFD_F_DOWN | 0x8)) || ifd->ifd_output == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	return ifd->ifd_output(ifd, m);
}

int media_tag_output(struct rnh_t *nh, void *vm)
{
	// the label entry in front is the engines'
	m_adj(static_cast<struct mbuf *>(vm), 4);
	return media_output(nh, vm);
}

int media_nhrequest(const struct vpls_media_ops &m, struct iff_t *iff, void *args)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	*a->out = nullptr;
	if (!vpls_nh_kind_ok(iff, a->type, a->selector))
		return EINVAL;
	// ATM always numbers from the request being replayed
	uint32_t index = a->index;
	if (m.medium == VM_ATM && index == 0)
		rnh_addi_get_nhindex(nullptr, &index);
	struct rnh_t *old = iff->iff_nh;
	int e = vpls_slot_nhrequest(iff, &iff->iff_nh, 0, index, a->tag, a->out, m.output, m.tag_output);
	if (m.medium == VM_ATM && e == 0 && iff->iff_nh != old) {
		if (struct vpci_node *vc = unit_vc(iff->iff_ifl))
			vc->vn_nh = iff->iff_nh;
		else
			log(LOG_DEBUG, "%s:(%s) ADD vn->vn_nh vpcinode not found \n", "vpls_atm_nhrequest",
			    dev_name(iff->iff_ifl));
	}
	return e;
}

// A unit change that touches its next hop (bit 0x2) is told again to
// every client.
int media_ifchange(struct iff_t *iff, void *, uint32_t bits)
{
	if ((bits & 0x2) && iff != nullptr && iff->iff_nh != nullptr)
		(void)rnh_selective_change(iff->iff_nh, ifstate_all_clients_mask);
	return 0;
}

int media_nh_free(struct iff_t *, void *nh, uint32_t)
{
	rnh_iff_nhfree(static_cast<struct rnh_t *>(nh));
	return 0;
}

int atm_nh_free(struct iff_t *iff, void *nh, uint32_t v)
{
	vc_forget(atm_ops, iff, static_cast<struct rnh_t *>(nh));
	return media_nh_free(iff, nh, v);
}

// Frames leave as they came: no rewrite of their own.
int media_getrewrite(struct iff_t *, void *, uint32_t) { return 0; }

int media_input(struct mbuf **mp)
{
	if (mp != nullptr && *mp != nullptr) {
		m_freem(*mp);
		*mp = nullptr;
	}
	return 0;
}

} // namespace

int vpls_atm_nhrequest(struct iff_t *iff, void *args, uint32_t) { return media_nhrequest(atm_ops, iff, args); }
int vpls_ppp_nhrequest(struct iff_t *iff, void *args, uint32_t) { return media_nhrequest(ppp_ops, iff, args); }
int vpls_fr_nhrequest(struct iff_t *iff, void *args, uint32_t) { return media_nhrequest(fr_ops, iff, args); }
int vpls_atm_nh_free(struct iff_t *iff, void *nh, uint32_t v) { return atm_nh_free(iff, nh, v); }
int vpls_ppp_nh_free(struct iff_t *iff, void *nh, uint32_t v) { return media_nh_free(iff, nh, v); }
int vpls_fr_nh_free(struct iff_t *iff, void *nh, uint32_t v) { return media_nh_free(iff, nh, v); }
int vpls_atm_getrewrite(struct iff_t *iff, void *a, uint32_t k) { return media_getrewrite(iff, a, k); }
int vpls_ppp_getrewrite(struct iff_t *iff, void *a, uint32_t k) { return media_getrewrite(iff, a, k); }
int vpls_fr_getrewrite(struct iff_t *iff, void *a, uint32_t k) { return media_getrewrite(iff, a, k); }
int vpls_atm_ifchange(struct iff_t *iff, void *a, uint32_t bits) { return media_ifchange(iff, a, bits); }
int vpls_ppp_ifchange(struct iff_t *iff, void *a, uint32_t bits) { return media_ifchange(iff, a, bits); }
int vpls_fr_ifchange(struct iff_t *iff, void *a, uint32_t bits) { return media_ifchange(iff, a, bits); }

int vpls_atm_output(struct rnh_t *nh, void *m, int) { return media_output(nh, m); }
int vpls_atm_tag_output(struct rnh_t *nh, void *m, int) { return media_tag_output(nh, m); }
int vpls_ppp_output(struct rnh_t *nh, void *m, int) { return media_output(nh, m); }
int vpls_ppp_tag_output(struct rnh_t *nh, void *m, int) { return media_tag_output(nh, m); }
int vpls_fr_output(struct rnh_t *nh, void *m, int) { return media_output(nh, m); }
int vpls_fr_tag_output(struct rnh_t *nh, void *m, int) { return media_tag_output(nh, m); }

int vpls_atm_input(struct ifl_t *, struct mbuf **mp, int) { return media_input(mp); }
int vpls_ppp_input(struct ifl_t *, struct mbuf **mp, int) { return media_input(mp); }
int vpls_fr_input(struct ifl_t *, struct mbuf **mp, int) { return media_input(mp); }

constinit const struct iff_procs_t vpls_atm_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, vpls_atm_nhrequest }, { IFFP_NHFREE, vpls_atm_nh_free }, { IFFP_GETREWRITE, vpls_atm_getrewrite },
	{ IFFP_IFCHANGE, vpls_atm_ifchange }, { IFFP_STATS, vpls_iff_generic_stats },
});
constinit const struct iff_procs_t vpls_ppp_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, vpls_ppp_nhrequest }, { IFFP_NHFREE, vpls_ppp_nh_free }, { IFFP_GETREWRITE, vpls_ppp_getrewrite },
	{ IFFP_IFCHANGE, vpls_ppp_ifchange }, { IFFP_STATS, vpls_iff_generic_stats },
});
constinit const struct iff_procs_t vpls_fr_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, vpls_fr_nhrequest }, { IFFP_NHFREE, vpls_fr_nh_free }, { IFFP_GETREWRITE, vpls_fr_getrewrite },
	{ IFFP_IFCHANGE, vpls_fr_ifchange }, { IFFP_STATS, vpls_iff_generic_stats },
});

namespace {
constinit const struct vpls_media_ops atm_ops = { "vpls_atm_iffconfig", &vpls_atm_procs, vpls_atm_output,
	vpls_atm_tag_output, VM_ATM };
constinit const struct vpls_media_ops ppp_ops = { "vpls_ppp_iffconfig", &vpls_ppp_procs, vpls_ppp_output,
	vpls_ppp_tag_output, VM_PPP };
constinit const struct vpls_media_ops fr_ops = { "vpls_fr_iffconfig", &vpls_fr_procs, vpls_fr_output,
	vpls_fr_tag_output, VM_FR };
} // namespace

int vpls_atm_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *req, struct iff_t **out)
{
	return media_iffconfig(atm_ops, ifl, iff, op, req, out);
}

int vpls_ppp_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *req, struct iff_t **out)
{
	return media_iffconfig(ppp_ops, ifl, iff, op, req, out);
}

int vpls_fr_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *req, struct iff_t **out)
{
	return media_iffconfig(fr_ops, ifl, iff, op, req, out);
}

int vpls_ppp_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	if (op == IF_OP_DELETE || iff == nullptr || b == nullptr)
		return 0;
	// the family's own next hop, so that a replica numbers it alike
	if (iff->iff_nh != nullptr && b->kind == IFF_INFO_ITEMS) {
		struct if_obj_entry e = { IF_OBJ_NH, VPLS_IFF_NH_SLOT, iff->iff_nh->rnh_index };
		if (int r = if_obj_index_item(b, &e, 1))
			return r;
	}
	return vpls_iff_get_tlvs(op, iff, b);
}

namespace {

int atm_hook(struct ifl_t *ifl, struct iff_t *iff, int op, void *argp)
{
	auto *a = static_cast<struct iff_config_arg *>(argp);
	return vpls_atm_iffconfig(ifl, iff, op, a->freq, &a->result);
}

int ppp_hook(struct ifl_t *ifl, struct iff_t *iff, int op, void *argp)
{
	auto *a = static_cast<struct iff_config_arg *>(argp);
	return vpls_ppp_iffconfig(ifl, iff, op, a->freq, &a->result);
}

int fr_hook(struct ifl_t *ifl, struct iff_t *iff, int op, void *argp)
{
	auto *a = static_cast<struct iff_config_arg *>(argp);
	return vpls_fr_iffconfig(ifl, iff, op, a->freq, &a->result);
}

} // namespace

void vpls_media_init(void)
{
	atm_vpls_hooks.iffconfig = atm_hook;
	sppp_family_hooks.vpls_iffconfig = ppp_hook;
	sppp_family_hooks.vpls_iffinfo = vpls_ppp_iffinfo;
	fr_family_hooks.vpls_iffconfig = fr_hook;
}
