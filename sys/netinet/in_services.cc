// IPv4 on services units: the family record with its service next-hop
// list and L2TP next hop, the unnumbered next hop (flag byte 0) and the
// service next hops (flag byte 5) of its next-hop request, and their
// release. What leaves by these next hops is the services card's.
#include "sys/netinet/in_services.h"

#include "sys/net/if/if_family.h"
#include "sys/net/if/if_pic.h"
#include "sys/sys/endian.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_service.h"
#include "sys/net/route/route.h"
#include "sys/net/tunnel/if_services.h"
#include "sys/netinet/in_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/sysctl.h"
#include "sys/net/if/if_drvapi.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/if/if_stats.h"
#include "sys/netinet/in_dfw.h"
#include "sys/netinet/in_monitor.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/in_tunnel.h"

// Builds and tears down the address families of services units, hands out their next hops and puts
// a services header in front of the packets they send. in_services_family_config creates the
// record; unnum_nexthop fills in its next hops on request, and family_delete lets go of them
// before the record is freed. Output through a next hop or straight through the family meets in
// in_services_rnhoutput_internal, which has in_services_setrewrite build the header, merges the
// unit index into it and passes the packet to in_svc_hdr_send. The same header, with its index
// left zero, is what in_services_rewrite returns. Several helpers take an address family or an
// operations table so that IPv6 can share them.
MALLOC_DECLARE(M_IFFAMILY);

namespace {

constexpr uint8_t AF_SERVICES_INET = 2, AF_SERVICES_INET6 = 28;
constexpr uint32_t MTU_MIN = 64;
constexpr uint32_t RNHK_FAMILY = 0x8;
constexpr uint8_t SEL_UNNUM = 0, SEL_SERVICE = 5;
constexpr uint16_t NHREQ_LNS = 0x8;       // a session unit's request for its network-server next hop
constexpr uint16_t RNHF_LNS = 0x8;
constexpr uint16_t DEV_T71 = 71, DEV_T153 = 153, PT_L2TP_SESSIONS = 146;
constexpr uint64_t IFF_F_DOWN = 0x4;
constexpr uint32_t SVC_UNIT_CTL = 0x3fff;
constexpr uint32_t IFD_DOWN_BITS = 0x1 | 0x2 | 0x8, IFD_F_DROP = 0x200, IFL_DOWN_BITS = 0x3;

bool replica() { return if_platform()->is_rep != 0; }

// A unit without a device gives the largest 32-bit value, so the upper bound in
// in_services_family_config then rejects nothing.
uint32_t dev_mtu(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0xffffffffu;
}

bool l2tp_session_unit(const struct ifl_t *ifl)
{
	return ifl != nullptr && (ifl->ifl_flags & SVC_IFL_PPP_SESSION) && ifl->ifl_dev != nullptr &&
	    ifl->ifl_dev->ifd_media.ifm_porttype == PT_L2TP_SESSIONS;
}

// The prev field holds the address of the pointer that leads here, either the list head or the
// neighbour's next, so removing the first record needs no special case. A null prev means the
// record is not listed, and clearing both links makes a repeated call harmless.
void list_unlink(struct in_services_nh *s)
{
	if (s->prev == nullptr)
		return;
	*s->prev = s->next;
	if (s->next != nullptr)
		s->next->prev = s->prev;
	s->next = nullptr;
	s->prev = nullptr;
}

// The L2TP network-server next hop: packets of the session unit back to
// IPv4 input. A failed allocation leaves the family without one until the
// next request.
void lns_nexthop(struct in_services_iff *f, const struct rt_iff_nhreq_args *a)
{
	struct iff_t *iff = &f->iff;
	struct ifl_t *ifl = iff->iff_ifl;
	log(LOG_DEBUG, "%s ifl_index = 0x%x index_id = %d rnh_flags = 0x%x \n", "in_services_alloc_lns_next_hop",
	    ifl->ifl_index, 3, 8);
	// Bit 0x1 of the unit's kernel flags wins over 0x200, so a unit with both gets a private next
	// hop.
	const int scope = (ifl->ifl_kflags & 0x1) ? RNH_SCOPE_PRIVATE : (ifl->ifl_kflags & 0x200) ? RNH_SCOPE_CHASSIS_LOCAL
											 : RNH_SCOPE_PUBLIC;
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t), a->index, scope);
	if (nh == nullptr) {
		log(LOG_ERR, "%s failed to allocate LAC nexthop \n", "in_services_alloc_lns_next_hop");
		return;
	}
	// The output routine is IP input, which is how a packet sent to this next hop comes back into
	// the stack as a received one.
	nh->rnh_output = ip_input;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_flags = RNHF_LNS;
	nh->rnh_pfe = 1;
	nh->rnh_kflags |= RNHK_FAMILY;
	nh->rnh_iff = iff;
	nh->rnh_af = iff->iff_af;
	nh->rnh_rtb_index = a->rtb != nullptr ? a->rtb->rtb_id : iff->iff_rtbid;
	nh->rnh_ifl_index = ifl->ifl_index;
	// The next hop is not yet stored in the family, so on failure it can simply be freed and the
	// next request starts afresh.
	if (rnh_attach(nh) != 0) {
		rnh_free(nh);
		log(LOG_ERR, "%s failed to allocate LAC nexthop \n", "in_services_alloc_lns_next_hop");
		return;
	}
	nh->rnh_flags = RNHF_LNS | RNHF_RELEASED;
	f->lns_nh = nh;
}

// A label request rides on the next hop in *a->out: the label layer's
// next hop over it, the request's first word merged into its flags.
int label_request(const struct rt_iff_nhreq_args *a)
{
	// Without a label the caller's next hop stays in *a->out untouched.
	if (a->tag == nullptr)
		return 0;
	// The IP next hop is taken out of *a->out first, so a failure or a missing label layer leaves
	// the caller with null rather than an unlabelled next hop.
	struct rnh_t *ip = *a->out;
	*a->out = nullptr;
	if (services_tag_hooks.tag_nhrequest == nullptr)
		return EOPNOTSUPP;
	const int e = services_tag_hooks.tag_nhrequest(ip, a->tag, a->out);
	if (e == 0 && *a->out != nullptr)
		(*a->out)->rnh_uflags |= a->value;
	return e;
}

// Answers both kinds of request. An unnumbered one gets the family's single next hop, made on
// first demand and reused; a service one gets a new next hop on svc_list each time. Where a label
// is asked for on IPv4, label_request then puts the label layer's next hop over the result.
int unnum_nexthop(struct iff_t *iff, void *varg, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(varg);
	if (int e = in_services_nhreq_start(a))
		return e;
	struct in_services_iff *f = in_services_of(iff);
	if (f == nullptr || iff->iff_ifl == nullptr || iff->iff_ifl->ifl_dev == nullptr)
		return EOPNOTSUPP;
	const bool v6 = iff->iff_af == AF_SERVICES_INET6;
	// The control unit, 0x3fff, gets no next hops for IPv6.
	if (v6 && iff->iff_ifl->ifl_subunit == SVC_UNIT_CTL)
		return EOPNOTSUPP;
	// A session unit asking for its network-server next hop is served from the family's own
	// pointer, and the usual unnumbered next hop is not involved.
	if (!v6 && a->selector == SEL_UNNUM && l2tp_session_unit(iff->iff_ifl) && (a->nh_flags & NHREQ_LNS)) {
		if (f->lns_nh == nullptr)
			lns_nexthop(f, a);
		*a->out = f->lns_nh;
		return 0;
	}
	if (a->selector == SEL_UNNUM && iff->iff_nh != nullptr) {
		// a replica asked for another index than the master's next hop
		// has: the L2TP next hop of that index (a label request rides on
		// the next hop itself)
		if (!v6 && replica() && a->index != 0 && a->index != iff->iff_nh->rnh_index && a->tag == nullptr) {
			const int e = in_l2tp_service_unnum_nexthop(iff, a->index);
			*a->out = f->l2tp_nh;
			return e;
		}
		if (!v6 && l2tp_session_unit(iff->iff_ifl))
			rnh_selective_change(iff->iff_nh, ifstate_all_clients_mask);
		*a->out = iff->iff_nh;
		// Label requests are handled for IPv4 alone; for IPv6 the plain next hop is the answer.
		return v6 ? 0 : label_request(a);
	}
	struct in_services_nh *s = in_services_nh_alloc(iff, a->index, v6 ? in6_services_rnhoutput : in_services_rnhoutput);
	if (s == nullptr)
		return ENOMEM;
	int e = 0;
	if (a->selector == SEL_UNNUM) {
		// The unnumbered next hop belongs to the family and is kept in it, so it is found through
		// iff_nh the next time and released by rnh_iff_own_nh_release.
		s->nh.rnh_kflags |= RNHK_FAMILY;
		e = rnh_iff_own_nh_keep(iff, &s->nh, a->out);
	} else {
		e = in_services_nh_push(&f->svc_list, s, a->out);
	}
	return e == 0 && !v6 ? label_request(a) : e;
}

// Works out what kind of next hop it was given and undoes that kind's registration. The order
// matters: a labelled next hop goes to the label layer before the family is looked at. The family
// is taken from the next hop, and the first argument is ignored.
int in_services_nhfree_slot(struct iff_t *, void *nhp, uint32_t)
{
	auto *nh = static_cast<struct rnh_t *>(nhp);
	if (nh == nullptr)
		return 0;
	if (rnh_has_valid_tag(nh) && services_tag_hooks.tag_nhfree != nullptr) {
		services_tag_hooks.tag_nhfree(nh);
		return 0;
	}
	struct in_services_iff *f = in_services_of(nh->rnh_iff);
	// The family's pointer is cleared before the detach, so the family never refers to a next hop
	// that has been let go. The L2TP case below does the same.
	if (f != nullptr && f->lns_nh == nh) {
		f->lns_nh = nullptr;
		rnh_detach(nh);
		return 0;
	}
	if (f != nullptr && f->l2tp_nh == nh) {
		f->l2tp_nh = nullptr;
		rnh_detach(nh);
		return 0;
	}
	return in_services_nh_release(f != nullptr ? &f->iff : nullptr, f != nullptr ? &f->svc_list : nullptr, nh);
}

// The unnumbered next hop and the L2TP next hop a new family gets on the
// master: unit 1 of a type-71 device, unit 0 of any other.
void family_nexthops(struct iff_t *iff)
{
	struct ifl_t *ifl = iff->iff_ifl;
	const bool v6 = iff->iff_af == AF_SERVICES_INET6;
	const bool t71 = !v6 && ifl->ifl_dev->ifd_media.ifm_type == DEV_T71;
	if (ifl->ifl_subunit != (t71 ? 1u : 0u))
		return;
	// This is an ordinary unnumbered request with index 0. The returned pointer is not needed,
	// since the family keeps the next hop. A failure is not reported: iff_nh stays null and a
	// later request makes the next hop then.
	struct rnh_t *nh = nullptr;
	struct rt_iff_nhreq_args a = {};
	a.type = RNH_UNICAST;
	a.index = 0;
	a.ifl_index = null_ifl_idx;
	a.selector = SEL_UNNUM;
	a.out = &nh;
	(void)unnum_nexthop(iff, &a, 0);
	if (!t71 && !v6)
		(void)in_l2tp_service_unnum_nexthop(iff, 0);
}

// Takes the family out of the stack before freeing what hangs from it. The record goes last
// because iff is part of it.
void family_free(struct in_services_iff *f)
{
	iff_remove(&f->iff);
	iff_detach(&f->iff);
	iff_free_filter(&f->iff);
	free(f->iff.iff_media, M_IFFAMILY);
	free(f, M_IFFAMILY);
}

// Releases what the family holds while its record still exists, since the next hops and the label
// layer are handed that record or point to it. family_free must therefore come last.
void family_delete(struct in_services_iff *f)
{
	// The extra drop gives back the reference that in_l2tp_service_unnum_nexthop took when it made
	// this next hop; the L2TP network-server one took none.
	if (struct rnh_t *nh = f->l2tp_nh) {
		f->l2tp_nh = nullptr;
		rnh_detach(nh);
		rnh_ref_drop(nh);
	}
	if (struct rnh_t *nh = f->lns_nh) {
		f->lns_nh = nullptr;
		rnh_detach(nh);
	}
	rnh_iff_own_nh_release(&f->iff);
	if (services_tag_hooks.tag_iff_nhdelete != nullptr)
		services_tag_hooks.tag_iff_nhdelete(&f->iff);
	// The service next hops live on until their last reference.
	in_services_list_detach(&f->svc_list);
	family_free(f);
}

uint16_t pic_type(const struct ifd_t *ifd) { return in_services_pic_type(ifd); }

// Units on these PIC types start from selector 0 instead of 0x60, and their control units get bit
// 0x08 as well.
bool no_selector_pic(uint16_t pt)
{
	static constexpr uint16_t types[] = { 678, 679, 680, 724, 2571, 2572, 2573 };
	for (uint16_t t : types)
		if (t == pt)
			return true;
	return false;
}

// Maps a cookie's type to the header's service id. A type without a case, such as 0 or 6, gets
// 0x40, the id also used for plain units.
uint8_t cookie_svc_id(uint8_t type)
{
	switch (type) {
	case 1: return 0x41;
	case 2: return 0x42;
	case 3: return 0x44;
	case 4: return 0x49;
	case 5: return 0x4b;
	case 7: return 0x4c;
	default: return 0x40;
	}
}

// The direction bits of byte 4 from the cookie flags.
uint8_t cookie_dir(uint8_t flags) { return in_services_cookie_dir(flags); }

// The general case of the header: a device of no type of its own.
void general_header(const struct rnh_t *nh, const struct iff_t *iff, const struct ifl_t *ifl, struct svc_hdr *h,
    struct rnh_service_cookie_info *ci)
{
	const struct ifd_t *ifd = ifl->ifl_dev;
	const uint32_t unit = ifl->ifl_subunit;
	const bool plain_pic = no_selector_pic(pic_type(ifd));
	// The control unit and the one after it, 0x3fff and 0x4000, have a fixed header with tag 0 or
	// 1 and use neither cookie nor selector. Starting from 2, flags_len becomes 0x32, or 0x3a on a
	// PIC type from the list above.
	if (unit == SVC_UNIT_CTL || unit == SVC_UNIT_CTL + 1) {
		h->flags_len |= 0x30 | (plain_pic ? 0x08 : 0);
		be16enc(h->tag, unit == SVC_UNIT_CTL ? 0 : 1);
		h->dir_iif[0] = 0x30;
		h->svc_id = 0x40;
		return;
	}
	uint8_t sel = plain_pic ? 0 : 0x60;
	if (ifd->ifd_media.ifm_type == 72)
		sel = 0x20;
	if (svcs_mac_selector != 0) {
		log(LOG_ERR, "%s: MAC selector, sysctl override %d, orig %d\n", "in_services_setrewrite", svcs_mac_selector,
		    (int)sel);
		// The mask keeps the override within the two selector bits: a setting of 0x70 gives 0x60,
		// while 0x10 gives 0.
		sel = (uint8_t)(svcs_mac_selector & 0x60);
	}
	// Units past 0x3fffffff are shifted by one and the tag keeps the low 16 bits, so unit
	// 0x40000000 gets tag 1 and unit 5 keeps tag 5. The range between 0xffff and 0x3fffffff never
	// arrives here, as in_services_setrewrite refuses it.
	const uint32_t tagged = unit > 0x3fffffffu ? unit + 1 : unit;
	// A next hop with a cookie is described by the cookie: its low 16 bits are the tag, its flags
	// give the direction and its type the service id. The unit's encapsulation and words play no
	// part.
	if (ci->cookie != 0 || ci->type != 0) {
		be16enc(h->tag, (uint16_t)ci->cookie);
		h->flags_len |= sel;
		h->dir_iif[0] |= cookie_dir(ci->flags);
		h->svc_id = cookie_svc_id(ci->type);
		if (ci->type == 3) {
			if (ci->type_data != nullptr) {
				memcpy(h->ext, ci->type_data, 4);
				// The low three bits of flags_len are the length code, and 3 makes
				// in_services_setrewrite emit the long header. Without it the extension just
				// filled in would be cut off.
				h->flags_len = (uint8_t)((h->flags_len & ~0x7) | 3);
			} else {
				log(LOG_WARNING, "tunnel-session info not availablein l2tp service nexthop\n");
			}
		} else if (ci->type == 5) {
			// For type 5 the unit replaces the cookie as the tag.
			be16enc(h->tag, (uint16_t)tagged);
			if (const uint8_t *w = ci->type_data) {
				if (w[1] != 0)
					h->flags_len |= 0x08;
				if (w[2] & 0x2) {
					log(LOG_DEBUG, "%s: rnh_wzp_info->rnhm_dst_flag=%d\n", "in_services_setrewrite", (int)w[2]);
					h->flags_len |= 0x10;
				}
				// A nonzero fourth byte says that an extension follows at offset 8, so type_data
				// must reach at least 12 bytes in that case.
				if (w[3] != 0) {
					memcpy(h->ext, w + 8, 4);
					h->flags_len = (uint8_t)((h->flags_len & ~0x7) | 3);
				}
			}
		}
		return;
	}
	// Marks a header built from the unit and not from a cookie. in_services_rnhoutput_internal
	// tests this bit, in byte 5, to decide on raising the TTL.
	h->dir_iif[1] |= 0x40;
	be16enc(h->tag, (uint16_t)tagged);
	// For these encapsulations the selector depends on the unit number, and this choice replaces
	// the one made above, the sysctl override included. With encapsulation 58, units 0 and 1 get
	// 0x20 and unit 2 gets 0x40.
	switch (ifl->ifl_encaps) {
	case 58:
	case 59: sel = unit <= 1 ? 0x20 : 0x40; break;
	case 66: sel = unit == 0 ? 0x20 : 0x40; break;
	default: break;
	}
	h->flags_len |= sel;
	uint32_t w[3] = {};
	in_services_words(ifl, w);
	// a PIC-peer unit's family has no L2TP next hop
	const struct rnh_t *l2tp = in_services_l2tp_rnh(const_cast<struct iff_t *>(iff));
	const uint16_t dt = ifd->ifd_media.ifm_type;
	// The order of the tests sets the priority: an L2TP session unit or next hop wins over a
	// redirect in the first word, that over the third word, and the device type counts last.
	if ((ifl->ifl_flags & SVC_IFL_PPP_SESSION) || (nh != nullptr && nh == l2tp)) {
		h->svc_id = 0x44;
	} else if (w[0] != 0) {
		h->svc_id = 0x4a;
		// The selector is replaced by 0x20 whatever was chosen before. The direction is 1 when the
		// first word is 1 and 3 for other values; the output path later turns that 1 into 2.
		h->flags_len = (uint8_t)((h->flags_len & ~0x60) | 0x20);
		h->dir_iif[0] |= w[0] == 1 ? 1 : 3;
	} else if (w[2] == 1) {
		h->svc_id = 0x4b;
		h->flags_len |= 0x08 | 0x30;
		h->dir_iif[1] |= 0x40;
	} else if (dt == 129 || dt == 102 || dt == 153 || dt == 154) {
		// This assigns where the other branches add bits, so the selector set above is dropped and
		// the header becomes the long one.
		h->flags_len = 3;
		const uint8_t *info = ci->type == 5 ? ci->type_data : nullptr;
		if (nh != nullptr && info != nullptr && info[0] == 0) {
			h->svc_id = 0x40;
			if (info[3] != 0)
				memcpy(h->ext, info + 8, 4);
		} else {
			h->svc_id = 0x4b;
		}
		if (nh == nullptr && w[1] == 0)
			h->flags_len |= 0x38;
	} else {
		h->svc_id = 0x40;
	}
}

} // namespace

int svcs_mac_selector;
SYSCTL_DECL(_net_inet);
SYSCTL_INT(_net_inet, OID_AUTO, svcs_mac_selector, CTLFLAG_RW, &svcs_mac_selector, 0,
    "Selector bits of the services header (0: the unit's own)");

// A hook that fills in three words describing a unit. While it is unset the words read as zero,
// which callers take as a unit without redirection.
int (*in_services_ifl_words)(const struct ifl_t *ifl, uint32_t words[3]);

void in_services_words(const struct ifl_t *ifl, uint32_t w[3])
{
	w[0] = w[1] = w[2] = 0;
	if (in_services_ifl_words != nullptr && ifl != nullptr)
		in_services_ifl_words(ifl, w);
}

uint16_t in_services_pic_type(const struct ifd_t *ifd)
{
	return ifd != nullptr && ifd->ifd_pic != nullptr ? ifd->ifd_pic->pic_type_id : 0;
}

// Bit 0x1 has precedence, so flags 0x3 give direction 1, flags 0x2 give 2 and flags without either
// bit give 0.
uint8_t in_services_cookie_dir(uint8_t flags) { return (flags & 0x1) ? 1 : (flags & 0x2) ? 2 : 0; }

// Builds the header for a next hop, or for the family when nh is null or has none, and returns 0
// with *len set. On EINVAL *len is 0, which the output path uses in place of the return value. The
// unit index is left out; callers that need it add it with in_services_merge_index. buf must have
// room for the long header.
int in_services_setrewrite(const struct rnh_t *nh, const struct iff_t *fam, uint8_t *buf, uint32_t *len,
    uint8_t *cookie_flags)
{
	const struct ifl_t *ifl = in_services_rewrite_unit(nh, fam, buf, len);
	if (ifl == nullptr)
		return EINVAL;
	const struct iff_t *iff = nh != nullptr && nh->rnh_iff != nullptr ? nh->rnh_iff : fam;
	const struct ifd_t *ifd = ifl->ifl_dev;
	const uint32_t unit = ifl->ifl_subunit;
	// The tag has 16 bits, so units from 65535 up to 0x3fffffff are refused instead of being cut
	// to a tag that belongs to another unit.
	if (unit >= 0xffff && unit <= 0x3fffffff) {
		log(LOG_ERR, "Service ifl subunit %d (> %d) for %s : SHOULD NOT BE HERE \n", (int)unit, 65535, ifd->ifd_name);
		return EINVAL;
	}
	struct svc_hdr h = {};
	// Length code 2 stands for the short header; the branches below change it to 3 where an
	// extension is sent.
	h.flags_len = 2;
	struct rnh_service_cookie_info ci = {};
	if (nh != nullptr)
		rnh_service_get_cookie_info(nh, &ci);
	if (cookie_flags != nullptr)
		*cookie_flags = ci.flags;
	// Device types 55 and 71 have layouts of their own, and general_header covers the rest.
	const uint16_t dt = ifd->ifd_media.ifm_type;
	if (dt == 55) {
		if (unit == SVC_UNIT_CTL) {
			const uint16_t pt = pic_type(ifd);
			h.flags_len |= pt == 659 || pt == 665 ? 0x70 : 0x30;
		} else if (ci.cookie != 0 || ci.type != 0) {
			h.flags_len |= 0x60;
			be16enc(h.tag, (uint16_t)ci.cookie);
			h.dir_iif[0] |= cookie_dir(ci.flags);
		} else {
			h.dir_iif[1] |= 0x40;
			be16enc(h.tag, (uint16_t)unit);
		}
		h.svc_id = 0x48;
	} else if (dt == DEV_T71) {
		// Type 71 uses the long header throughout. Unit 0 ends up with flags_len 0xa3 and
		// extension byte 0, unit 5 with 0xc3 and extension byte 2, once the 0x80 below is added.
		h.flags_len = 3;
		if (unit == SVC_UNIT_CTL) {
			h.flags_len |= 0x30;
			h.ext[0] = 1;
		} else {
			h.dir_iif[1] |= 0x40;
			be16enc(h.tag, (uint16_t)unit);
			h.flags_len |= unit == 0 ? 0x20 : 0x40;
			h.ext[0] = unit == 0 ? 0 : 2;
		}
		h.svc_id = 0x40;
	} else {
		general_header(nh, iff, ifl, &h, &ci);
	}
	h.flags_len |= 0x80;
	*len = (h.flags_len & 0x7) == 3 ? SVC_HDR_LONG : SVC_HDR_SHORT;
	memcpy(buf, &h, *len);
	return 0;
}

namespace {

// Shared by every IPv4 services family: the engines copy it at once.
uint8_t rewrite_bytes[SVC_WFM_MAX];

// Kind 2 (the engines' part) and 0 (the kernel's ask for the whole
// rewrite): the services header of the next hop, with the unit index left
// zero (the engines put it in).
int in_services_getrewrite(struct iff_t *, void *varg, uint32_t kind)
{
	static const struct in_svc_rw_ops v4 = { AF_SERVICES_INET, false, "in_services_getrewrite",
		in_services_wfm_setrewrite, in_services_setrewrite };
	return in_services_rewrite(static_cast<struct iff_rewrite_args *>(varg), kind, &v4, rewrite_bytes);
}

} // namespace

// Slot 1: a labelled route over the unit, the label layer's resolver.
int in_services_nhresolve(struct iff_t *iff, void *args, uint32_t v)
{
	return services_tag_hooks.tag_nhresolve != nullptr ? services_tag_hooks.tag_nhresolve(iff, args, v) : EOPNOTSUPP;
}

// The address of this table is also the mark by which in_services_of recognises an IPv4 services
// family, so a family given a copy of it would not be recognised.
constinit const struct iff_procs_t in_services_procs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, in_services_nhresolve }, { IFFP_NHREQUEST, unnum_nexthop }, { IFFP_MOUTPUT, in_services_moutput }, { IFFP_IFAREQUEST, in_services_ifarequest },
	{ IFFP_NHFREE, in_services_nhfree_slot }, { IFFP_GETREWRITE, in_services_getrewrite },
});

int in_services_unnum_nexthop(struct iff_t *iff, void *args, uint32_t x) { return unnum_nexthop(iff, args, x); }

// Returns the length of the next hop's header, or 0 when there is none to give. The header is
// built in a local buffer and reaches store only when complete, so a failed build leaves the
// shared bytes as they were.
int in_services_rewrite(struct iff_rewrite_args *a, uint32_t kind, const struct in_svc_rw_ops *ops, uint8_t *store)
{
	if ((kind != 0 && kind != 2) || a == nullptr || a->nh == nullptr || a->nh->rnh_iff == nullptr)
		return 0;
	const struct rnh_t *nh = a->nh;
	const struct iff_t *fam = nullptr;
	if (nh->rnh_type == IN_NH_LOCAL) {
		// a local next hop: its unit's header, when the unit redirects
		struct ifl_t *ifl = ifl_get_by_index(nh->rnh_ifl_index);
		if (ifl == nullptr)
			return 0;
		uint32_t w[3];
		in_services_words(ifl, w);
		if (w[0] == 0 && w[2] != 1) {
			log(LOG_ERR, "%s: redirect not set on ifl\n", ops->who);
			return 0;
		}
		if ((fam = iff_find(ifl, ops->af)) == nullptr)
			return 0;
		// With no next hop the header is built for the family, which keeps the local next hop's
		// own fields and cookie out of it.
		nh = nullptr;
	}
	const struct iff_t *of = nh != nullptr ? nh->rnh_iff : fam;
	if (of->iff_ifl == nullptr)
		return 0;
	uint8_t b[SVC_WFM_MAX] = {};
	uint32_t len = 0;
	if (in_services_platform_flag == 1 && in_services_wfm_dev(of->iff_ifl->ifl_dev, ops->v6, true))
		ops->wfm(nh, fam, b, &len, nullptr);
	else if (ops->svc(nh, fam, b, &len, nullptr) != 0)
		return 0;
	if (len == 0)
		return 0;
	memcpy(store, b, len);
	// A small buffer gets as much as fits while the full length is still returned: with cap 8 and
	// a 12-byte header, 8 bytes are copied and 12 comes back. The caller must compare the two.
	if (a->buf != nullptr)
		memcpy(a->buf, store, a->cap < len ? a->cap : len);
	return (int)len;
}

// Checks shared by next-hop requests. Once the arguments are usable *a->out is null, so later
// error returns leave no stale pointer. Selector 0 asks for the unnumbered next hop and 5 for a
// service next hop.
int in_services_nhreq_start(const struct rt_iff_nhreq_args *a)
{
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	if (a->type != RNH_UNICAST)
		return EOPNOTSUPP;
	if (a->selector != SEL_UNNUM && a->selector != SEL_SERVICE)
		return EINVAL;
	return 0;
}

// Returns the family to send through, or null with *err set. In the null case the packet has been
// freed, either here or in in_svc_output_refuse, and the caller must not touch it again.
struct iff_t *in_services_out_family(struct rnh_t *nh, struct iff_t *fam, struct mbuf *m, int *err)
{
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : fam;
	if (iff == nullptr || iff->iff_ifl == nullptr) {
		m_freem(m);
		*err = ENETDOWN;
		return nullptr;
	}
	*err = in_svc_output_refuse(iff, m);
	return *err == 0 ? iff : nullptr;
}

struct in_services_nh *in_services_nh_alloc(struct iff_t *iff, uint32_t index, rnh_output_t output)
{
	// The allocation is made at the size of the larger record and cast to it, so nh has to stay
	// the first member.
	auto *s = reinterpret_cast<struct in_services_nh *>(
	    rnh_alloc2(sizeof(struct in_services_nh), index, in_nh_scope(iff, 0)));
	if (s == nullptr)
		return nullptr;
	struct rnh_t *nh = &s->nh;
	nh->rnh_output = output;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_iff = iff;
	nh->rnh_af = iff->iff_af;
	nh->rnh_rtb_index = iff->iff_rtbid;
	nh->rnh_ifl_index = iff->iff_ifl->ifl_index;
	(void)rnh_services_save_opaque_data(nh);
	return s;
}

// Takes over the record: on failure it has been freed and the caller must drop its pointer. On
// success it is the new first entry of the list and *out points to its next hop.
int in_services_nh_push(struct in_services_nh **head, struct in_services_nh *s, struct rnh_t **out)
{
	s->nh.rnh_flags |= RNHF_RELEASED;
	if (rnh_attach(&s->nh) != 0) {
		rnh_free(&s->nh);
		return ENOMEM;
	}
	s->next = *head;
	// The old first record is now reached through this one's next field, so its prev has to follow
	// or its later removal would write to the list head.
	if (s->next != nullptr)
		s->next->prev = &s->next;
	s->prev = head;
	*head = s;
	*out = &s->nh;
	return 0;
}

void rnh_service_detach(struct in_services_nh *s)
{
	s->svc_link = nullptr;
	rnh_detach(&s->nh);
}

// Empties the list when the family goes. Each unlink moves *head on to the next record, which is
// what ends the loop, and it has to come before the detach because the record may not be there
// afterwards.
void in_services_list_detach(struct in_services_nh **head)
{
	while (struct in_services_nh *s = *head) {
		list_unlink(s);
		rnh_service_detach(s);
	}
}

// Final step for next hops that are neither labelled nor L2TP. The family's own next hop goes
// through its own release; another one is unlinked from the list, if a list is given, and
// detached.
int in_services_nh_release(struct iff_t *iff, struct in_services_nh **head, struct rnh_t *nh)
{
	if (iff != nullptr && iff->iff_nh == nh) {
		rnh_iff_own_nh_release(iff);
		return 0;
	}
	if (head != nullptr)
		in_services_nh_unlink(head, nh);
	rnh_detach(nh);
	return 0;
}

// Finds the unit whose header is to be built, preferring the next hop's family to the one passed
// in. *len is zeroed before anything can fail, so each error return of the header builders reports
// a length of 0.
const struct ifl_t *in_services_rewrite_unit(const struct rnh_t *nh, const struct iff_t *fam, const uint8_t *buf,
    uint32_t *len)
{
	*len = 0;
	const struct iff_t *iff = nh != nullptr && nh->rnh_iff != nullptr ? nh->rnh_iff : fam;
	const struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	return ifl != nullptr && ifl->ifl_dev != nullptr && buf != nullptr ? ifl : nullptr;
}

// A next hop that is not on the list is ignored, as happens once in_services_list_detach has
// emptied it.
void in_services_nh_unlink(struct in_services_nh **head, struct rnh_t *nh)
{
	for (struct in_services_nh *s = *head; s != nullptr; s = s->next)
		if (&s->nh == nh) {
			list_unlink(s);
			return;
		}
}
int in_services_nhfree(struct iff_t *iff, void *nh, uint32_t x) { return in_services_nhfree_slot(iff, nh, x); }
int in6_services_nhfree(struct iff_t *iff, void *nh, uint32_t x) { return in_services_nhfree_slot(iff, nh, x); }

struct in_services_iff *in_services_of(struct iff_t *iff)
{
	const bool ours = iff != nullptr && (iff->iff_procs == &in_services_procs || iff->iff_procs == &in6_services_procs);
	// The cast from family to record holds because iff is the first member of in_services_iff, and
	// the table check keeps other families from being read as one.
	return ours ? reinterpret_cast<struct in_services_iff *>(iff) : nullptr;
}

struct rnh_t *in_services_l2tp_rnh(struct iff_t *iff)
{
	struct in_services_iff *f = in_services_of(iff);
	return f != nullptr ? f->l2tp_nh : nullptr;
}

// Makes the family's L2TP next hop if it has none yet, on unit 0 alone. Repeated calls succeed
// without a change, so an existing next hop keeps its index even when another is asked for.
int in_l2tp_service_unnum_nexthop(struct iff_t *iff, uint32_t index)
{
	struct in_services_iff *f = in_services_of(iff);
	if (f == nullptr || iff->iff_ifl == nullptr)
		return ENOENT;
	if (iff->iff_ifl->ifl_subunit != 0)
		return EINVAL;
	if (f->l2tp_nh != nullptr)
		return 0;
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t), index, in_nh_scope(iff, 0));
	if (nh == nullptr)
		return ENOMEM;
	nh->rnh_output = in_services_rnhoutput;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_kflags |= RNHK_FAMILY;
	nh->rnh_iff = iff;
	nh->rnh_af = iff->iff_af;
	nh->rnh_rtb_index = iff->iff_rtbid;
	nh->rnh_ifl_index = iff->iff_ifl->ifl_index;
	// This reference is the family's own and is taken before the next hop becomes visible;
	// family_delete gives it back.
	rnh_ref_take(nh);
	if (rnh_attach(nh) != 0) {
		rnh_free(nh);
		return ENOMEM;
	}
	f->l2tp_nh = nh;
	return 0;
}

// Returns 0 if the unit may send. Any other return means the packet has been freed. A missing or
// down device or a down unit gives ENETDOWN, while a device set to drop gives ENOBUFS and counts
// an output error.
int in_svc_output_refuse(const struct iff_t *iff, struct mbuf *m)
{
	const struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || (ifd->ifd_flags & IFD_DOWN_BITS) || (ifl->ifl_flags & IFL_DOWN_BITS)) {
		m_freem(m);
		return ENETDOWN;
	}
	if (ifd->ifd_flags & IFD_F_DROP) {
		if_counter_add(ifd, IFC_OERRORS, 1);
		m_freem(m);
		return ENOBUFS;
	}
	return 0;
}

namespace {

// Has the signature ip_flush expects of a send callback, with the device as its argument. The
// packet is used up on both paths.
int device_send(void *arg, struct mbuf *m)
{
	auto *dev = static_cast<struct ifd_t *>(arg);
	if (dev->ifd_output == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	return dev->ifd_output(dev, m);
}

} // namespace

// Sends one packet with its header, in fragments when it exceeds the MTU. The caller gives up the
// packet whatever is returned.
int in_svc_hdr_send(struct iff_t *iff, struct mbuf *m, const uint8_t *hdr, uint32_t hlen, uint32_t mtu,
    int frag_flags, uint32_t mflags, uint32_t pullup)
{
	struct ifl_t *ifl = iff->iff_ifl;
	struct ifd_t *ifd = ifl->ifl_dev;
	m->m_flags |= mflags;
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	// The MTU is compared with the packet before the header goes on, so with an MTU of 1500 a
	// 1500-byte packet leaves whole and the header comes on top.
	if (mtu >= (uint32_t)m->m_pkthdr.len) {
		if (hlen != 0 && (m = ip_link_prepend(m, (int)hlen, hdr)) == nullptr)
			return ENOBUFS;
		if (pullup != 0) {
			// The first mbuf must hold the header and pullup bytes more, but no more than the
			// packet has. With an 8-byte header and a pullup of 20, a 100-byte packet needs 28
			// contiguous bytes and a 24-byte one needs 24.
			const int want = (int)(hlen + pullup) < m->m_pkthdr.len ? (int)(hlen + pullup) : m->m_pkthdr.len;
			if (m->m_len < want && (m = m_pullup(m, want)) == nullptr)
				return ENOBUFS;
		}
		// The length is read before sending because the device owns the packet afterwards.
		const uint32_t len = (uint32_t)m->m_pkthdr.len;
		const int e = device_send(ifd, m);
		if (e == 0)
			ifl_count_traffic(ifl, true, len);
		return e;
	}
	struct mbuf *list = nullptr;
	if (int e = ip_fragment(m, frag_flags, mtu, (int)hlen, hdr, &list))
		return e;
	// ip_fragment has already put the header on each fragment, so the list goes out as it is.
	return in_svc_list_send(iff, list, mflags);
}

int in_svc_list_send(struct iff_t *iff, struct mbuf *list, uint32_t mflags)
{
	struct ifl_t *ifl = iff->iff_ifl;
	uint32_t bytes = 0, count = 0;
	// Bytes and packets are counted before ip_flush, which consumes the chain.
	ifget_pkt_counts_from_mbuf(list, &bytes, &count);
	for (struct mbuf *p = list; p != nullptr; p = p->m_nextpkt) {
		p->m_flags |= mflags;
		p->m_pkthdr.fwdidx = ifl->ifl_index;
	}
	const int e = ip_flush(list, 0, device_send, ifl->ifl_dev);
	// the chain's bytes once, a packet for each
	if (e == 0)
		for (uint32_t i = 0; i < count; i++)
			ifl_count_traffic(ifl, true, i == 0 ? bytes : 0);
	return e;
}

namespace {

constexpr uint32_t M_CTL_UNIT = 0x30, M_PEER_MARK = 0x100000;
constexpr uint8_t IP_TTL_MAX = 255;

} // namespace

// Raises the TTL or hop limit by one and returns the packet, which m_pullup may have moved. A null
// return means the pullup failed and the packet is gone. Packets too short for a header, or with
// an impossible IPv4 header length, come back unchanged, and a value of 255 stays 255 instead of
// wrapping to 0.
struct mbuf *in_services_ttl_step(struct mbuf *m, bool v6)
{
	const int need = v6 ? 40 : 20;
	if (m->m_pkthdr.len < need)
		return m;
	if (m->m_len < need && (m = m_pullup(m, need)) == nullptr)
		return nullptr;
	auto *ip = mtod(m, uint8_t *);
	if (v6) {
		// IPv6 has no header checksum, so nothing else needs updating.
		if (ip[7] != IP_TTL_MAX)
			ip[7]++;
		return m;
	}
	const int hl = (ip[0] & 0xf) * 4;
	if (hl < 20 || hl > m->m_pkthdr.len)
		return m;
	if (m->m_len < hl && (m = m_pullup(m, hl)) == nullptr)
		return nullptr;
	// The second pullup may have moved the header, so the pointer is taken again before it is
	// written through.
	ip = mtod(m, uint8_t *);
	if (ip[8] == IP_TTL_MAX)
		return m;
	ip[8]++;
	// The checksum field must be zero while the sum is formed. The header length is a multiple of
	// 4, so reading it in pairs stays inside it.
	ip[10] = ip[11] = 0;
	uint32_t sum = 0;
	for (int i = 0; i < hl; i += 2)
		sum += (uint32_t)ip[i] << 8 | ip[i + 1];
	// Carries are folded back in until the sum fits 16 bits: 0x1fffe becomes 0xfffe plus 1, which
	// is 0xffff, and its complement 0 is stored.
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	be16enc(ip + 10, (uint16_t)~sum);
	return m;
}

// Clears the low 14 bits of the word at byte 4 and ors the unit index in. Bytes 00 40 00 00 with
// index 0x123 become 00 40 01 23. An index of 0x4000 or more would run into the bits kept above.
void in_services_merge_index(uint8_t *h, uint32_t index)
{
	h[7] = 0;
	h[6] &= 0xc0;
	const uint32_t w = be32dec(h + 4) | index;
	be32enc(h + 4, w);
}

namespace {

void merge_index(uint8_t *h, uint32_t index) { in_services_merge_index(h, index); }

} // namespace

// Common output path for next hops and for the family itself, in which case nh is null and fam is
// given. The order is fixed: refuse a dead unit, try forwarding, run the output features, then
// build the header and send. With pkt_index set the header carries the index already in the packet
// and not that of the sending unit.
int in_services_rnhoutput_internal(struct rnh_t *nh, struct mbuf *m, int flags, bool pkt_index, struct iff_t *fam,
    uint8_t *consumed)
{
	*consumed = 0;
	int err = 0;
	struct iff_t *iff = in_services_out_family(nh, fam, m, &err);
	if (iff == nullptr)
		return err;
	if (nh != nullptr && (flags & RNH_OUT_FORWARD) && ip_forward(nh, m) == 0) {
		*consumed = 1;
		return 0;
	}
	if (int e = ip_output_features(iff, m, flags & 0xff, consumed); e != 0 || *consumed)
		return e;
	*consumed = 1;
	struct ifl_t *ifl = iff->iff_ifl;
	// On this platform type-153 devices and those in_services_wfm_dev accepts have paths of their
	// own and do not use the header built below.
	if (in_services_platform_flag == 1) {
		if (nh != nullptr && ifl->ifl_dev->ifd_media.ifm_type == DEV_T153) {
			// the card takes these as they stand
			m->m_flags |= TTP_MF_L3;
			return in_svc_list_send(iff, m, 0);
		}
		if (in_services_wfm_dev(ifl->ifl_dev, false, false))
			return in_services_wfm_output(iff, nh, m, flags, pkt_index, nullptr);
	}
	// The builder's return value is ignored because a length of 0 says the same; such a packet is
	// sent without a header.
	uint8_t hdr[SVC_HDR_LONG] = {};
	uint32_t len = 0;
	uint8_t cflags = 0;
	(void)in_services_setrewrite(nh, iff, hdr, &len, &cflags);
	// The TTL goes up when the cookie flags have 0x2 or the header was built from the unit, and
	// not when there is no header.
	if (len != 0 && ((cflags & 0x2) || (hdr[5] & 0x40)) && (m = in_services_ttl_step(m, false)) == nullptr)
		return ENOBUFS;
	uint32_t mflags = 0;
	if (len != 0) {
		// This must happen before in_svc_hdr_send, which overwrites the packet's fwdidx with the
		// sending unit's index.
		merge_index(hdr, pkt_index ? m->m_pkthdr.fwdidx : ifl->ifl_index);
		uint32_t w[3] = {};
		in_services_words(ifl, w);
		// On a unit whose first word is 1, packets leaving the host get direction 2 in the low two
		// bits of byte 4, in place of the 1 that general_header puts there.
		if (w[0] == 1)
			hdr[4] = (uint8_t)((hdr[4] & ~0x3) | 2);
	}
	if (ifl->ifl_subunit == SVC_UNIT_CTL)
		mflags |= M_CTL_UNIT | M_PEER_MARK;
	return in_svc_hdr_send(iff, m, hdr, len, iff->iff_mtu, flags, mflags, 0);
}

int in_services_rnhoutput(struct rnh_t *nh, void *vm, int flags)
{
	if (nh != nullptr && nh->rnh_type == IN_NH_LOCAL)
		return ip_input(nh, vm, flags);
	uint8_t consumed = 0;
	return in_services_rnhoutput_internal(nh, static_cast<struct mbuf *>(vm), flags, false, nullptr, &consumed);
}

// Output through the family when there is no next hop, so the header is built from the unit alone.
int in_services_moutput(struct iff_t *iff, void *varg, uint32_t)
{
	auto *a = static_cast<struct iffp_moutput_args *>(varg);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	uint8_t consumed = 0;
	return in_services_rnhoutput_internal(nullptr, a->m, 0, false, iff, &consumed);
}

// Vets an address request before the tunnel code carries it out. Changes are refused. An add is
// decoded into a local copy just to check it, giving EEXIST for an address already present, and
// the original request is then passed on. Other operations go straight through.
int in_svc_ifarequest(struct iff_t *iff, void *varg, uint32_t op, const char *who, const struct in_tun_ops *ops)
{
	if (iff == nullptr || iff->iff_ifl == nullptr)
		return EINVAL;
	if (op == IFR_CHANGE)
		return EOPNOTSUPP;
	if (op == IFR_ADD) {
		struct in_ifareq r;
		if (int e = in_ifareq_decode(varg, op, &r))
			return e;
		if (in_ifafind(iff, r.a.dst, r.a.dlen, r.a.local, r.a.llen) != nullptr)
			return EEXIST;
		uint32_t bcast = 0, net = 0;
		if (int e = in_chkaddrs(IN_IFCLASS_P2P, nullptr, r.plen, &r.a, &bcast, &net)) {
			log(LOG_INFO, "%s: in_chkaddrs() err %d\n", who, e);
			return e;
		}
	}
	return in_tun_ifarequest(iff, rt_table_get(AF_INET_FAMILY, iff->iff_rtbid), varg, op, ops);
}

namespace {

// The same condition decides in in_services_rewrite whether a local next hop gets a header, so the
// two have to agree.
bool redirect_unit(const struct ifl_t *ifl)
{
	uint32_t w[3] = {};
	in_services_words(ifl, w);
	return w[0] != 0 || w[2] == 1;
}

// A redirect unit's local address goes to the card, not to the host.
int services_local_nh(uint32_t addr, struct iff_t *iff, struct rnh_t **out, struct ifa_t *owner)
{
	struct ifl_t *ifl = iff->iff_ifl;
	const int e = redirect_unit(ifl)
	    ? in_nhlocal_generic(addr, iff, out, owner, ifl->ifl_index, in_services_rnhoutput, 16, 0x410200, 0)
	    : in_nhlocal(addr, iff, out, owner, 0);
	if (e != 0)
		log(LOG_DEBUG, "in_services_ifarequest: in_rhlocal err\n");
	return e;
}

const struct in_tun_ops services_ifa_ops = { in_services_rnhoutput, nullptr, false, AF_INET_FAMILY, false,
	services_local_nh };

} // namespace

int in_services_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	return in_svc_ifarequest(iff, varg, op, "in_services_ifarequest", &services_ifa_ops);
}

namespace {

constexpr uint8_t FILTER_KIND_SERVICE = 141;   // a service-filter term of the output program
constexpr int PKT_TAG_SERVICE = 60;
constexpr uint8_t ENCAPS_NO_CHECK = 36;

// Reads the destination at offset 16 of the IPv4 header by copying, because the header may not be
// contiguous. A packet under 20 bytes does not count as broadcast.
bool to_limited_broadcast(struct mbuf *m)
{
	uint8_t dst[4] = {};
	return m->m_pkthdr.len >= 20 && m_copydata_nopanic(m, 16, 4, dst) == 0 && be32dec(dst) == 0xffffffffu;
}

} // namespace

// Runs the service terms that stand next to each other from *pos and stops at the first nonzero
// verdict, which it returns. *pos ends up past the last term tried, so a later call resumes there:
// from 2, with term 2 giving 0 and term 3 a verdict, it becomes 4. iff_filters must not be null.
int in_services_terms(struct iff_t *iff, struct mbuf *m, uint16_t *pos, in_svc_match_t match, void *ri)
{
	const auto *f = static_cast<const uint8_t *>(iff->iff_filters);
	uint16_t n = 0;
	memcpy(&n, f, sizeof(n));
	// A count above 32 is treated as no filter at all, so the entries are not read.
	if (n > 32)
		return 0;
	const auto *e = reinterpret_cast<const struct iff_filter_entry *>(f + IFF_FILTERS_HDR);
	int v = 0;
	for (uint16_t i = *pos; i < n && e[i].kind == FILTER_KIND_SERVICE && v == 0; i++) {
		*pos = (uint16_t)(i + 1);
		v = match(e[i].value, m, iff, ri, 1, 0, 0);
	}
	return v;
}

struct rnh_t *in_services_action_target(const void *vri, uint8_t af)
{
	const auto *ri = static_cast<const struct dfw_ri_out *>(vri);
	if (ri->ref == nullptr)
		return nullptr;
	// The buffer is one byte longer than the copied name and zeroed, so the name ends in a null
	// even when it fills its field.
	char name[RNH_SERVICE_NAME + 1] = {};
	memcpy(name, ri->ref, RNH_SERVICE_NAME);
	struct rnh_service_t *sv = rnh_service_of(rnh_service_find(name, 2, 2, af, 0, nullptr));
	return sv != nullptr ? sv->rnhv_fwd : nullptr;
}

// Applies the output service filter. On 0 the packet is still the caller's and goes on. DFW_REJECT
// also leaves it with the caller, and DFW_REROUTE does so with the new next hop in *out. On 1 or
// ENETDOWN it has been freed. *pos allows the caller to continue with the terms that remain.
int in_services_output_check(struct iff_t *iff, struct mbuf *m, struct rnh_t **out, uint16_t *pos)
{
	*out = nullptr;
	if (iff == nullptr || m == nullptr || iff->iff_filters == nullptr || iff->iff_ifl == nullptr)
		return 0;
	if (iff->iff_ifl->ifl_encaps == ENCAPS_NO_CHECK)
		return 0;
	// Both conditions are needed: a tagged packet to an ordinary address is still filtered, and so
	// is an untagged broadcast.
	if (m_tag_find(m, PKT_TAG_SERVICE, nullptr) != nullptr && to_limited_broadcast(m))
		return 0;
	struct dfw_ri_out ri = {};
	const int v = in_services_terms(iff, m, pos, in_dfw_match, &ri);
	if (v == 0 || v == DFW_REJECT)
		return v;
	if (v == DFW_REROUTE && ri.kind == SVC_RI_SERVICE) {
		struct rnh_t *t = in_services_action_target(&ri, AF_SERVICES_INET);
		if (t == nullptr) {
			// no platform of this kernel lets unmatched service packets on
			m_freem(m);
			return 1;
		}
		if (t->rnh_iff == nullptr) {
			m_freem(m);
			return ENETDOWN;
		}
		const struct ifl_t *tl = t->rnh_iff->iff_ifl;
		const uint16_t pt = tl != nullptr && tl->ifl_dev != nullptr ? pic_type(tl->ifl_dev) : 0;
		// For a target on one of these PIC types the packet is marked and carries on along its own
		// path, with no change of next hop.
		if (pt >= 2644 && pt <= 2648) {
			m->m_flags |= TTP_MF_L3;
			return 0;
		}
		*out = t;
		return DFW_REROUTE;
	}
	// What reaches this point is a verdict other than pass, reject or a service reroute, and the
	// packet is dropped.
	m_freem(m);
	return 1;
}

// Gives the header with the unit index already merged in. On an error buf is not written.
int in_services_wzp_setrewrite(const struct rnh_t *nh, const struct iff_t *fam, uint8_t *buf, bool wzp,
    uint32_t *len)
{
	uint8_t h[SVC_HDR_LONG] = {};
	if (int e = in_services_setrewrite(nh, fam, h, len, nullptr))
		return e;
	const struct iff_t *iff = nh != nullptr && nh->rnh_iff != nullptr ? nh->rnh_iff : fam;
	const struct ifl_t *ifl = iff->iff_ifl;
	merge_index(h, ifl->ifl_index);
	if (wzp && ifl->ifl_subunit == SVC_UNIT_CTL) {
		const struct ifd_t *d = ifl->ifl_dev;
		const struct pic *p = pic_find(d->ifd_media.ifm_fpc_slot, d->ifd_media.ifm_pic_slot);
		// With PIC mode 4 the control unit's header differs in two places: bit 0x10 of byte 1 is
		// cleared and the service id in byte 0 becomes 0x48.
		if (p != nullptr && p->pic_mode == 4) {
			h[1] &= (uint8_t)~0x10;
			h[0] = 0x48;
		}
	}
	memcpy(buf, h, *len);
	return 0;
}

int in_services_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return in_services_family_config(ifl, iff, op, varg, AF_SERVICES_INET);
}

// Adds, changes or deletes a services family, with af choosing the procedure table. An MTU of 0 in
// the request means the device's; any other must lie between 64 and the device's.
int in_services_family_config(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg, uint8_t af)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	const struct iff_req *r = arg != nullptr ? arg->freq : nullptr;
	const uint32_t mtu = r != nullptr ? r->mtu : 0;
	switch (op) {
	case IFR_ADD: {
		if (ifl == nullptr || arg == nullptr)
			return EINVAL;
		arg->result = nullptr;
		if (mtu != 0 && (mtu < MTU_MIN || mtu > dev_mtu(ifl)))
			return EINVAL;
		auto *f = static_cast<struct in_services_iff *>(
		    malloc(sizeof(struct in_services_iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (f == nullptr)
			return ENOMEM;
		struct iff_t *n = &f->iff;
		n->iff_mtu = mtu != 0 ? mtu : dev_mtu(ifl);
		n->iff_flags = iff_flags_settable(r != nullptr ? r->iff_flags : 0);
		// On the master the family of an L2TP session unit starts out marked down.
		if (l2tp_session_unit(ifl) && !replica())
			n->iff_flags |= IFF_F_DOWN;
		n->iff_procs = af == AF_SERVICES_INET6 ? &in6_services_procs : &in_services_procs;
		n->iff_af = af;
		n->iff_rtbid = r != nullptr ? r->rtbid : 0;
		int changed = 0;
		// The filters are copied before the family is attached, so a bad filter record can be
		// undone with a plain free. If the attach fails, the filters are released first and then
		// the record.
		if (int e = iff_copy_filter_rec(n, static_cast<const struct iffilter_rec *>(arg->arg), &changed)) {
			free(f, M_IFFAMILY);
			return e;
		}
		if (int e = iff_attach(ifl, n)) {
			iff_free_filter(n);
			free(f, M_IFFAMILY);
			return e;
		}
		arg->result = n;
		// A replica makes no next hops of its own here; there they come through requests that
		// carry an index.
		if (!replica())
			family_nexthops(n);
		return 0;
	}
	case IFR_CHANGE: {
		if (iff == nullptr)
			return EINVAL;
		if (arg != nullptr)
			arg->result = iff;
		if (mtu != 0 && (mtu < MTU_MIN || mtu > dev_mtu(iff->iff_ifl)))
			return EINVAL;
		int changed = 0;
		// The result of the filter copy is held in e and returned after the MTU and flags have
		// been dealt with.
		int e = iff_copy_filter_rec(iff, static_cast<const struct iffilter_rec *>(arg != nullptr ? arg->arg : nullptr),
		    &changed);
		const uint32_t nm = mtu != 0 ? mtu : dev_mtu(iff->iff_ifl);
		const uint64_t nf = iff_flags_settable(r != nullptr ? r->iff_flags : 0) | iff_flags_kept(iff->iff_flags);
		// When the filters, MTU and flags are all as before, iff_change is not called and nothing
		// is announced.
		if (!changed && nm == iff->iff_mtu && nf == iff->iff_flags)
			return e;
		iff->iff_mtu = nm;
		iff->iff_flags = nf;
		iff_change(iff);
		return e;
	}
	case IFR_DELETE: {
		// in_services_of returns null for a null family or one with another procedure table, so
		// only records allocated by the add case reach family_delete.
		struct in_services_iff *f = in_services_of(iff);
		if (f == nullptr)
			return EINVAL;
		family_delete(f);
		// The family has been freed, so the result must not go on pointing to it.
		if (arg != nullptr)
			arg->result = nullptr;
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}
