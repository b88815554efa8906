// Cross-connect families on Ethernet and VLAN units: the family record
// and its own next hops, the frames that leave through the unit, and the
// hand-off of received frames to the unit's cross-connect route.
#include "sys/netccc/ccc.h"
#include "sys/netccc/ccc_var.h"

#include "schema/vpls_iff.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/tunnel/if_lt.h"
#include "sys/nettag/tag.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// Device flag that stops a cross-connect's input.
constexpr uint32_t CCC_DEV_NO_INPUT = 0x8;
// This bit is tested in the unit's ifl_flags, while the one above is tested in the device's
// ifd_flags; ccc_ether_input drops the frame when either is set.
constexpr uint32_t CCC_IFL_DOWN = 0x2;
// Kernel marks of the family's own next hops.
constexpr uint32_t CCC_NH_KFLAGS = RNHKF_DEL_SETS_RELEASED | RNHKF_REP_ADD_OK;

// iff_media is untyped, so the cast holds only for families whose part came from family_add or
// ccc_ether_part_attach. A null family and a family without a part both give null, which callers
// must test.
struct ccc_ether_part *part_of(const struct iff_t *iff)
{
	return iff != nullptr ? static_cast<struct ccc_ether_part *>(iff->iff_media) : nullptr;
}

// What a frame of the unit may carry: the device's payload.
uint32_t dev_mtu(const struct ifl_t *ifl)
{
	// The Ethernet driver's own MTU wins. Otherwise the link header is taken off the media MTU, so
	// 1514 with a 14-byte header gives 1500. The comparison with ifm_hdrlen keeps that difference
	// above zero; media values that fail it fall through to ETHER_MTU.
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (const struct ether_dev *ed = ether_dev_of(ifd))
		return ed->ed_mtu;
	const struct ifmedia_t *m = ifd != nullptr ? &ifd->ifd_media : nullptr;
	if (m != nullptr && m->ifm_hdrlen != 0 && m->ifm_mtu > m->ifm_hdrlen)
		return m->ifm_mtu - m->ifm_hdrlen;
	return ETHER_MTU;
}

// The family's MTU for a request's (0: the unit's); 0 when refused.
uint32_t family_mtu(const struct ifl_t *ifl, uint32_t asked)
{
	if (asked == 0)
		return dev_mtu(ifl);
	// With a device payload of 1500, a request for 60 or 1500 is taken as it stands, while 59 and
	// 1501 yield 0, which callers turn into EINVAL.
	return asked >= CCC_ETHER_MIN_MTU && asked <= dev_mtu(ifl) ? asked : 0;
}

// The part hangs off iff and must go before the record itself. Both a failed add and a delete end
// here, so the family must not be attached to its unit any more.
void family_free(struct iff_t *iff)
{
	ccc_ether_part_release(iff);
	iff_free_filter(iff);
	free(iff, M_IFFAMILY);
}

int nhrequest(struct iff_t *iff, const struct rt_iff_nhreq_args *a)
{
	*a->out = nullptr;
	struct ccc_ether_part *p = part_of(iff);
	if (p == nullptr || iff->iff_ifl == nullptr)
		return EINVAL;
	const bool tagged = a->tag != nullptr;
	// A request with a tag uses slot 1 and the output that strips the label; one without uses slot
	// 0 and sends frames whole. The two never share a next hop, because the output function is
	// fixed per next hop.
	const struct ccc::own_nh o = { &p->nh[tagged ? 1 : 0], tagged ? ccc_ether_tag_output : ccc_ether_output,
		RNH_UNICAST, CCC_NH_KFLAGS, false, false };
	return ccc::own_nh_request(iff, a, o);
}

} // namespace

int ccc_ether_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	// Checked here because nhrequest clears *a->out before it validates anything else.
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	return nhrequest(iff, a);
}

// A next hop of the family is let go: its slot is emptied.
int ccc_ether_nhfree(struct iff_t *iff, void *nhp, uint32_t)
{
	auto *nh = static_cast<struct rnh_t *>(nhp);
	if (nh == nullptr)
		return 0;
	// The slot is emptied before the free so that a later ccc_ether_part_release cannot drop a
	// freed next hop. A family whose part is already gone still gets its next hop freed.
	if (struct ccc_ether_part *p = part_of(iff))
		for (struct rnh_t *&s : p->nh)
			if (s == nh)
				s = nullptr;
	rnh_free(nh);
	return 0;
}

int ccc_ether_part_attach(struct iff_t *iff)
{
	// An existing part is refused, since overwriting the pointer would lose its next hops and
	// topology tree. M_ZERO below makes both slots and the tree start out empty.
	if (iff == nullptr || iff->iff_media != nullptr)
		return EINVAL;
	iff->iff_media = malloc(sizeof(struct ccc_ether_part), M_IFFAMILY, M_NOWAIT | M_ZERO);
	return iff->iff_media != nullptr ? 0 : ENOMEM;
}

void ccc_ether_part_release(struct iff_t *iff)
{
	// A second call is harmless: iff_media is cleared at the end, so it returns here. On the
	// delete path family_delete has already dropped both slots, so own_nh_drop has to accept a
	// slot it has handled before.
	struct ccc_ether_part *p = part_of(iff);
	if (p == nullptr)
		return;
	ccc::own_nh_drop(&p->nh[0]);
	ccc::own_nh_drop(&p->nh[1]);
	iff_topo_patricia_tree_delete(&p->topo);
	free(p, M_IFFAMILY);
	iff->iff_media = nullptr;
}

// A cross-connect next hop has no rewrite.
int ccc_ether_getrewrite(struct iff_t *, void *, uint32_t)
{
	return 0;
}

namespace {

// The Ethernet topology items of a change.
int apply_topology(struct iff_t *iff, struct ccc_ether_part *p, const struct iff_req *req, int *changed)
{
	// Items of other types are passed over without an error. The first failing action ends the
	// loop, and the items before it stay applied.
	for (uint32_t i = 0; req->items != nullptr && i < req->nitems; i++) {
		const struct if_info_item *it = &req->items[i];
		int e = 0;
		if (it->type == CCC_TLV_LSW_TOPOLOGY)
			e = iff_l2ckt_lsw_topology_action(iff, &p->topo, it->type, it, changed);
		else if (it->type == CCC_TLV_PW_TOPOLOGY)
			e = iff_l2ckt_pw_topology_action(iff, &p->topo, it->type, it, changed);
		if (e != 0)
			return e;
	}
	return 0;
}

int family_add(struct ifl_t *ifl, struct iff_config_arg *arg)
{
	const struct iff_req *req = arg->freq;
	if (req == nullptr)
		return EINVAL;
	const uint32_t mtu = family_mtu(ifl, req->mtu);
	if (mtu == 0)
		return EINVAL;
	struct iff_t *f = ccc::family_alloc(&ccc_ether_procs, AF_CCC, mtu, req, sizeof(struct ccc_ether_part));
	if (f == nullptr)
		return ENOMEM;
	int changed = 0;
	int e = iff_copy_filter_rec(f, static_cast<const struct iffilter_rec *>(arg->arg), &changed);
	// Attaching comes last, so a family whose filter could not be copied never appears on the
	// unit, and the error path can free it without detaching.
	if (e == 0)
		e = iff_attach(ifl, f);
	if (e != 0) {
		family_free(f);
		return e;
	}
	arg->result = f;
	return 0;
}

int family_change(struct iff_t *iff, struct iff_config_arg *arg)
{
	const struct iff_req *req = arg->freq;
	struct ccc_ether_part *p = part_of(iff);
	if (req == nullptr || p == nullptr)
		return EINVAL;
	// A request MTU of 0 sets the family back to the device's payload; it does not keep the
	// current value.
	const uint32_t mtu = family_mtu(iff->iff_ifl, req->mtu);
	if (mtu == 0)
		return EINVAL;
	int changed = 0;
	if (int e = iff_copy_filter_rec(iff, static_cast<const struct iffilter_rec *>(arg->arg), &changed))
		return e;
	// a replica rebuilds the tree from every change the master sends
	if (ccc::is_rep() && p->topo != nullptr) {
		// Dropping the old tree counts as a change even if the request rebuilds the same entries.
		iff_topo_patricia_tree_delete(&p->topo);
		changed = 1;
	}
	// A topology error is held back, not returned at once: flags and MTU are still applied and
	// iff_change still runs, so an error from this function does not mean the family stayed as it
	// was.
	const int topo_err = apply_topology(iff, p, req, &changed);
	const uint64_t flags = iff_flags_kept(iff->iff_flags) | iff_flags_settable(req->iff_flags);
	if (flags != iff->iff_flags || mtu != iff->iff_mtu) {
		iff->iff_flags = flags;
		iff->iff_mtu = mtu;
		changed = 1;
	}
	arg->result = iff;
	if (changed)
		iff_change(iff);
	return topo_err;
}

int family_delete(struct iff_t *iff, struct iff_config_arg *arg)
{
	if (iff == nullptr)
		return EINVAL;
	// The next hops are dropped while the family is still attached to its unit; family_free must
	// stay last because the calls before it use the record.
	if (struct ccc_ether_part *p = part_of(iff)) {
		ccc::own_nh_drop(&p->nh[0]);
		ccc::own_nh_drop(&p->nh[1]);
	}
	iff_remove(iff);
	iff_detach(iff);
	family_free(iff);
	arg->result = nullptr;
	return 0;
}

// One list item of topology entries (type R, keyed by its first key_len
// bytes), logged as they go and applied in order.
template <typename List, typename Entry>
int topology_action(struct iff_t *iff, struct iff_topo_hdr **tree, uint32_t list_type, const struct if_info_item *item,
    int *changed, const char *who, void (*log_entry)(const char *, const Entry &))
{
	// The length is checked before the cast, so a short item is never read as a list.
	if (tree == nullptr || item == nullptr || changed == nullptr || item->data == nullptr ||
	    item->rec_len < sizeof(List))
		return EINVAL;
	const List &l = *static_cast<const List *>(item->data);
	const Entry *e = l.entries.ptr.get();
	const uint32_t n = l.entries.count;
	// An empty list may come without an entry pointer and succeeds with nothing done.
	if (n != 0 && e == nullptr)
		return EINVAL;
	struct ifd_t *ifd = iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
	log(LOG_DEBUG, "%s: ifd %s tlv type %d topo count %d\n", who, ifd != nullptr ? ifd->ifd_name : "", (int)list_type,
	    (int)n);
	for (uint32_t i = 0; i < n; i++) {
		log_entry(who, e[i]);
		// The entry's own address doubles as the key address, so key must remain the first member
		// of both record types. A failure stops the list with earlier entries in place.
		int rc = iff_topology_do_action(iff, tree, (uint16_t)list_type, &e[i], sizeof(e[i].key), &e[i], sizeof(e[i]),
		    e[i].action, changed);
		if (rc != 0) {
			log(LOG_ERR, "%s: iff_topology_do_action failed for tlv %d, rc = %d\n", who, (int)list_type, rc);
			return rc;
		}
	}
	return 0;
}

void log_lsw(const char *who, const ifftlv_l2ckt_lsw_msg_rec &e)
{
	log(LOG_DEBUG, "%s: action %d ifli 0x%x iflip 0x%x ifli_end 0x%x ifli_endp 0x%x\n", who, (int)e.action,
	    (unsigned)e.key.ifli.value, (unsigned)e.iflip.value, (unsigned)e.key.ifli_end.value,
	    (unsigned)e.ifli_endp.value);
}

void ipv4_text(uint32_t image, char (&s)[16])
{
	uint8_t b[4];
	memcpy(b, &image, sizeof(b));
	snprintf(s, sizeof(s), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

void log_pw(const char *who, const ifftlv_l2ckt_pw_msg_rec &e)
{
	char la[16], ra[16];
	ipv4_text(e.local_addr.value, la);
	ipv4_text(e.key.remote_addr.value, ra);
	log(LOG_DEBUG, "%s: action %d ifli 0x%x vc id 0x%x local addr %s\n", who, (int)e.action,
	    (unsigned)e.key.ifli.value, (unsigned)e.key.vc_id, la);
	log(LOG_DEBUG, "%s: remote addr %s LA status %d PA status %d oper state %d\n", who, ra, (int)e.la_status,
	    (int)e.pa_status, (int)e.oper_state);
}

} // namespace

constinit const struct iff_procs_t ccc_ether_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, ccc_ether_nhrequest }, { IFFP_NHFREE, ccc_ether_nhfree }, { IFFP_GETREWRITE, ccc_ether_getrewrite },
});
// Logical tunnel units of the cross-connect kinds and pseudo-service
// transport units: the same next hops, kept in the family's Ethernet part.
constinit const struct iff_procs_t ccc_lt_ether_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, ccc_ether_nhrequest }, { IFFP_NHFREE, ccc_ether_nhfree }, { IFFP_GETREWRITE, ccc_ether_getrewrite },
});

struct rnh_t *ccc_findnh(uint32_t ifl_index)
{
	struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	if (ifl == nullptr)
		return nullptr;
	struct rtb *rtb = lr_get_default_rtb(ifl->ifl_lrid, AF_MPLS_FAMILY);
	if (rtb == nullptr || rtb->rtb_ops == nullptr || rtb->rtb_ops->rn_find == nullptr)
		return nullptr;
	uint8_t key[2];
	// Index 70 becomes 280, stored as bytes 0x01 0x18. The shift and the cast leave the low 14
	// bits of the index in the key, so 16384 gives the same key as 0.
	be16enc(key, (uint16_t)(ifl_index << 2));
	struct rtentry *rt = rtb->rtb_ops->rn_find(rtb, CCC_RT_PLEN, key, 0, 0, 0, 0);
	// Only an entry of the full 16 bits is the unit's cross-connect; a shorter prefix does not
	// count.
	if (rt == nullptr || rt->rt_plen != CCC_RT_PLEN)
		return nullptr;
	return rt->rt_nh;
}

namespace {

int refresh_one(struct rnh_t *nh, void *hint)
{
	return rnh_set_af_flags_and_pfe(nh, hint);
}

} // namespace

int ccc_nhchange(struct iff_t *iff, struct rnh_t *own)
{
	if (iff == nullptr || (iff->iff_af != AF_CCC && iff->iff_af != AF_TCC) || iff->iff_ifl == nullptr)
		return EINVAL;
	struct rnh_pfe_info hint = {};
	hint.ifl_index = iff->iff_ifl->ifl_index;
	// The family's own next hop is refreshed with its own address family; the hint is then
	// switched to the family's for the route's next hop.
	if (own != nullptr) {
		hint.af = own->rnh_af;
		if (rnh_set_af_flags_and_pfe(own, &hint) != 0)
			return EINVAL;
	}
	struct rnh_t *route_nh = ccc_findnh(iff->iff_ifl->ifl_index);
	// A unit without a cross-connect route is no error: there is nothing further to refresh.
	if (route_nh == nullptr)
		return 0;
	hint.af = iff->iff_af;
	// The route's next hop is marked first, then refresh_one does the same for what rnh_traverse
	// visits below it.
	if (rnh_set_af_flags_and_pfe(route_nh, &hint) != 0 || rnh_traverse(route_nh, &hint, refresh_one) != 0)
		return EINVAL;
	return 0;
}

int ccc_ether_output(struct rnh_t *nh, void *m, int)
{
	return ccc::send_out(nh, static_cast<struct mbuf *>(m), false, ether_output_frame);
}

int ccc_ether_tag_output(struct rnh_t *nh, void *m, int)
{
	return ccc::send_out(nh, static_cast<struct mbuf *>(m), true, ether_output_frame);
}

int ccc_ether_input(struct ifl_t *ifl, struct mbuf *m)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	// The mbuf belongs to this function from here on, so each early return frees it.
	if (ifd == nullptr || (ifd->ifd_flags & CCC_DEV_NO_INPUT) || (ifl->ifl_flags & CCC_IFL_DOWN)) {
		m_freem(m);
		return 0;
	}
	struct rnh_t *nh = ccc_findnh(ifl->ifl_index);
	if (nh == nullptr || nh->rnh_output == nullptr) {
		m_freem(m);
		return 0;
	}
	(void)nh->rnh_output(nh, m, RNH_OUT_FORWARD);
	// The output's result is discarded because the mbuf has been handed over; 0 tells the caller
	// that the frame was consumed, not that it was sent.
	return 0;
}

int ccc_ether_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, struct iff_config_arg *arg)
{
	// The add, change and delete handlers all write arg->result, so a request without an argument
	// is refused for every operation.
	if (arg == nullptr)
		return EINVAL;
	switch (op) {
	case IFR_ADD: return ifl != nullptr ? family_add(ifl, arg) : EINVAL;
	case IFR_CHANGE: return iff != nullptr ? family_change(iff, arg) : EINVAL;
	case IFR_DELETE: return family_delete(iff, arg);
	default: return EOPNOTSUPP;
	}
}

int iff_l2ckt_lsw_topology_action(struct iff_t *iff, struct iff_topo_hdr **tree, uint32_t list_type,
    const struct if_info_item *item, int *changed)
{
	return topology_action<ifftlv_l2ckt_lsw_msg_list_rec, ifftlv_l2ckt_lsw_msg_rec>(iff, tree, list_type, item,
	    changed, "iff_l2ckt_lsw_topology_action", log_lsw);
}

int iff_l2ckt_pw_topology_action(struct iff_t *iff, struct iff_topo_hdr **tree, uint32_t list_type,
    const struct if_info_item *item, int *changed)
{
	return topology_action<ifftlv_l2ckt_pw_msg_list_rec, ifftlv_l2ckt_pw_msg_rec>(iff, tree, list_type, item,
	    changed, "iff_l2ckt_pw_topology_action", log_pw);
}

namespace {

// Other modules reach this code through these pointers, so cross-connect requests and frames
// arrive here only once this has run. The translational family's configuration hook is installed
// here as well.
void ccc_ether_sysinit(void *)
{
	lt_ccc_hooks.ether_procs = &ccc_lt_ether_procs;
	lt_ccc_hooks.part_attach = ccc_ether_part_attach;
	lt_ccc_hooks.part_release = ccc_ether_part_release;
	lt_ccc_hooks.part_nh = [](const struct iff_t *iff, int labelled) -> struct rnh_t * {
		// Any nonzero labelled selects slot 1, matching the choice nhrequest makes for tagged
		// requests.
		const struct ccc_ether_part *p = part_of(iff);
		return p != nullptr ? p->nh[labelled != 0 ? 1 : 0] : nullptr;
	};
	ether_ccc_iffconfig = ccc_ether_iffconfig;
	ether_ccc_input = ccc_ether_input;
	ether_tcc_iffconfig = tcc_ether_iffconfig;
}

} // namespace

SYSINIT(ccc_ether, SI_SUB_INIT_IF, SI_ORDER_MIDDLE, ccc_ether_sysinit, nullptr);
