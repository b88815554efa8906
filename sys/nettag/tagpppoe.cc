// The MPLS family on PPPoE session units: the family record keeps the
// session's link rewrite with the MPLS protocol behind it (rebuilt when
// the session's addressing changes), its MTU comes from the session's rule
// less the labels' room, and the PPP support's change and delete steps run
// on every session (the family waits down until MPLSCP opens). Label next
// hops ride on the inet family's one next hop and leave through tag_output.
#include "sys/nettag/tag.h"

#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_pppoe.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/media/if_uppp_fam.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"

static_assert(TAG_PPPOE_RW_BUF == PPPOE_RW_BUF && PPPOE_RW_LEN_AT < TAG_PPPOE_RW_BUF);

namespace {

constexpr uint32_t IFL_CHG_REWRITE = 0x2;
constexpr uint32_t IFFP_GETREPLICATION = 3;

bool session_unit(struct ifl_t *ifl) { return is_pppoe_ifl(ifl) && ifl->ifl_uppp != nullptr; }

// The add hands no PPP options on: change and delete take the PPP steps.
bool no_options(struct ifl_t *) { return false; }

struct tag_pppoe_media *media_of(struct iff_t *f) { return static_cast<struct tag_pppoe_media *>(f->iff_media); }

// The session's family MTU, less the labels' room where none was
// configured: 0 or the session rule's refusal.
int family_mtu(struct ifl_t *ifl, uint32_t requested, uint64_t flags, uint32_t labels, uint32_t *mtu)
{
	uint32_t m = requested;
	if (int e = pppoe_check_family_mtu(ifl, nullptr, &m, pppoe_getrewrite_len(ifl), flags, AF_MPLS_FAMILY))
		return e;
	if (!(requested != 0 && (flags & TAG_IFF_F_MTU_SET)) && m > 4 * labels)
		m -= 4 * labels;
	*mtu = m;
	return 0;
}

int add_check(struct ifl_t *ifl, const struct iff_req *r)
{
	uint32_t mtu = 0;
	const uint32_t labels = tag_max_labels_of(r->items, r->nitems);
	if (int e = family_mtu(ifl, r->mtu, r->iff_flags & tag_iff_flag_mask(), labels, &mtu)) {
		log(LOG_ERR, "%s: Check MTU failed %u", "tag_pppoe_iffconfig", (unsigned)e);
		return e;
	}
	return 0;
}

int media_alloc(struct iff_t *f, const struct iff_req *r)
{
	auto *md = static_cast<struct tag_pppoe_media *>(malloc(sizeof(struct tag_pppoe_media), M_IFFAMILY,
	    M_NOWAIT | M_ZERO));
	if (md == nullptr)
		return ENOMEM;
	md->common.max_labels = tag_max_labels_of(r->items, r->nitems);
	f->iff_media = md;
	return 0;
}

const struct iff_procs_t *procs(struct ifl_t *) { return &tag_pppoe_procs; }


// Checked by add_check with the same inputs; the rewrite goes with it (an
// empty one until the session is established).
void add_mtu(struct iff_t *f, struct ifl_t *ifl, uint32_t requested)
{
	uint32_t mtu = 0;
	(void)family_mtu(ifl, requested, f->iff_flags, tag_pppoe_get_max_labels(f, nullptr, 0), &mtu);
	f->iff_mtu = mtu;
	(void)pppoe_setrewrite(ifl, media_of(f)->rewrite, pppoe_tag_header, 2, 0);
}

int family_change(struct ifl_t *ifl, struct iff_t *iff, const struct iff_req *r, const struct iffilter_rec *filters,
    uint32_t indicator)
{
	int lchanged = 0;
	(void)tag_change_pppoe_max_labels(iff, r, &lchanged);
	const uint64_t mask = tag_iff_flag_mask();
	const uint64_t flags = (iff->iff_flags & ~mask) | (r->iff_flags & mask);
	uint32_t mtu = 0;
	if (int e = family_mtu(ifl, r->mtu, r->iff_flags & mask, tag_pppoe_get_max_labels(iff, nullptr, 0), &mtu)) {
		log(LOG_ERR, "%s: Change case Check MTU failed %u", "tag_pppoe_iffconfig", (unsigned)e);
		return e;
	}
	return tag_family_change_commit(iff, filters, indicator, lchanged != 0, mtu, flags);
}

constexpr struct uppp_fam_ops tag_pppoe_fam = [] {
	struct uppp_fam_ops o = tag_uppp_fam_ops(session_unit, procs, add_mtu, family_change);
	o.options_unit = no_options;
	o.add_check = add_check;
	o.media_alloc = media_alloc;
	return o;
}();

void tag_pppoe_sysinit(void *) { pppoe_data_hooks.tag_input = tag_recv_input; }

} // namespace

int tag_pppoe_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	if (op == IFR_ADD && ifl != nullptr && !is_pppoe_ifl(ifl))
		return EINVAL;
	if (op == IFR_DELETE && iff != nullptr)
		tag_iffdelete(iff);
	const int e = uppp_fam_config(&tag_pppoe_fam, ifl, iff, op, varg);
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	if (e == 0 && op == IFR_ADD && arg != nullptr && arg->result != nullptr)
		tag_iffadd(arg->result);
	return e;
}

int tag_pppoe_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b) { return tag_common_iffinfo(op, iff, b); }

int tag_pppoe_get_max_labels(struct iff_t *iff, void *p, uint32_t v) { return tag_common_get_max_labels(iff, p, v); }

int tag_change_pppoe_max_labels(struct iff_t *iff, const struct iff_req *r, int *changed)
{
	return tag_change_max_labels_req(iff, r, changed);
}

int tag_pppoenhrequest(void *, struct rnh_t *ip, struct rnh_t **out, const uint8_t *tag)
{
	return tag_pppnhrequest(nullptr, ip, out, tag);
}

int tag_pppoe_nhresolve(struct iff_t *iff, void *args, uint32_t v)
{
	return tag_p2p_nhresolve(iff, args, v);
}

int tag_pppoenhR(struct iff_t *iff, void *args, uint32_t v) { return tag_pppnhR(iff, args, v); }

int tag_pppoe_nhfree(struct iff_t *iff, void *nh, uint32_t v) { return tag_nhfree(iff, nh, v); }

// The family's rewrite for the engines (kinds 0 and 2 of a unicast next
// hop); replication rewrites are not made on these units.
int tag_pppoe_getrewrite(struct iff_t *, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (a == nullptr)
		return 0;
	if (kind == IFFP_GETREPLICATION) {
		log(LOG_ERR, "%s IFFP_GETREPLICATION not implemented!\n", "tag_pppoe_getrewrite");
		if (a->buf != nullptr && a->cap != 0)
			memset(a->buf, 0, a->cap);
		return 0;
	}
	if ((kind != 0 && kind != 2) || a->nh == nullptr || a->nh->rnh_type != RNH_UNICAST || a->nh->rnh_iff == nullptr ||
	    a->nh->rnh_iff->iff_ifl == nullptr)
		return 0;
	struct iff_t *f = iff_find(a->nh->rnh_iff->iff_ifl, AF_MPLS_FAMILY);
	if (f == nullptr || f->iff_procs != &tag_pppoe_procs)
		return 0;
	const struct tag_pppoe_media *md = media_of(f);
	const uint32_t n = md->rewrite[PPPOE_RW_LEN_AT];
	if (a->buf != nullptr)
		memcpy(a->buf, md->rewrite, n < a->cap ? n : a->cap);
	return (int)n;
}

// The session's addressing changed: the rewrite follows.
int tag_pppoe_ifchange(struct iff_t *iff, void *, uint32_t bits)
{
	if (!(bits & IFL_CHG_REWRITE) || iff == nullptr || media_of(iff) == nullptr)
		return 0;
	return pppoe_setrewrite(iff->iff_ifl, media_of(iff)->rewrite, pppoe_tag_header, 2, 0);
}

const struct tag_pppoe_media *tag_pppoe_media_of(struct iff_t *iff)
{
	return iff != nullptr && iff->iff_procs == &tag_pppoe_procs ? media_of(iff) : nullptr;
}

constinit const struct iff_procs_t tag_pppoe_procs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, tag_pppoe_nhresolve }, { IFFP_NHREQUEST, tag_pppoenhR }, { IFFP_NHFREE, tag_pppoe_nhfree },
	{ IFFP_GETREWRITE, tag_pppoe_getrewrite }, { IFFP_IFCHANGE, tag_pppoe_ifchange },
	{ IFFP_GET_MAX_LABELS, tag_pppoe_get_max_labels },
});

SYSINIT(tag_pppoe, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, tag_pppoe_sysinit, nullptr);
