// Encryption-services devices ("es-") and their IPsec tunnel units: the
// outer IPv4 header of a unit's tunnel, the table its outer addresses are
// routed in, its MTU, and the decapsulation route that steers the
// tunnel's ESP to the routing engine's IPsec processing. The devices
// themselves are the engines' driver's (sys/netpfe/ifmedia/if_pfe_es_dev.cc).
#include "sys/netinet/ipsec/if_ipsec.h"

#include "sys/net/if/if_drvapi.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/tunnel/if_tunsubr.h"
#include "sys/netinet/in_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

// Turns unit requests on an encryption-services device into IPsec tunnel units and keeps one
// decapsulation route per unit in step with its outer addresses. ipsec_iflconfig checks the
// request's descriptor first and then hands the parsed view to the add or change path, while
// family requests are passed on to the MPLS hook or the inet family code. An add makes the next
// hop, attaches the unit and then enters the route, in that order, because the attach message
// already names the next hop's index. Each decapsulation next hop holds one reference on the
// unit's table, given back wherever the next hop is released.
MALLOC_DECLARE(M_IFLOGICAL);

namespace {

constexpr uint32_t IFL_F_DOWN = 0x1;
// The masks say which flag bits a request may set. They differ in 0x00601009, which includes
// IFL_F_DOWN: on a replica a change request carries the down bit, elsewhere the unit keeps its
// own.
constexpr uint32_t IFL_MASK = 0xf99fadd6, IFL_MASK_REP = 0xf9ffbddf;
constexpr uint32_t ES_DEFAULT_MTU = 9192;
constexpr uint8_t UNIT_ENCAPS = 33;
constexpr uint32_t OUT_KIND = 5;
constexpr uint8_t PROTO_ESP_DECAP = 50;
constexpr uint16_t DECAP_KEY_BITS = 72;
constexpr uint16_t NH_F_DECAP = 8;

uint32_t ifl_mask(void) { return tun_is_replica() ? IFL_MASK_REP : IFL_MASK; }

// A request's descriptor, checked: the outer header and the two tables.
struct desc_view {
	const uint8_t *hdr;
	uint16_t src_rtbid, dst_rtbid;
	bool tables;
};

// On success v points into d, so the view lives only as long as the request. A zero destination
// passes here, since an add refuses it while a change reads it as "keep the old one"; multicast
// (224 to 239) and limited broadcast destinations are refused for both.
int desc_check(const uint8_t *d, struct desc_view *v)
{
	// the length first: the request holds that many bytes
	if (d[0] < IPSEC_DESC_MIN)
		return EINVAL;
	const auto *h = reinterpret_cast<const struct ipsec_encap_desc *>(d);
	if (h->type != IPSEC_DESC_TYPE || h->one != 1 || h->kind != IPSEC_DESC_KIND ||
	    h->hlen != IPSEC_DESC_HLEN || h->slen > IPSEC_DESC_SLEN_MAX)
		return EINVAL;
	// The sum is done in 32 bits, so a large hoff can't wrap and is caught by the length test.
	// With hoff 0 the header takes bytes 12 to 31 and fits the minimum length of 32; with hoff 4
	// it ends at 36, and a length of 32 is refused.
	const uint32_t at = 12u + h->hoff;
	if (h->len < at + h->hlen)
		return EINVAL;
	v->hdr = d + at;
	// the table ids follow the header when the descriptor holds them
	v->tables = h->len >= at + h->hlen + 4;
	if (v->tables) {
		// The ids are copied bytewise because hoff may leave them at an odd address. With hoff 0
		// they sit at bytes 32 and 34, so the descriptor must be at least 36 long to hold them.
		memcpy(&v->src_rtbid, d + at + h->hlen, 2);
		memcpy(&v->dst_rtbid, d + at + h->hlen + 2, 2);
	}
	const uint8_t *dst = v->hdr + 16;
	if ((dst[0] >= 224 && dst[0] <= 239) || (dst[0] == 255 && dst[1] == 255 && dst[2] == 255 && dst[3] == 255))
		return EINVAL;
	return 0;
}

bool zero4(const uint8_t *a) { return a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0; }

// hdr must not point into u->desc, which is cleared before the copy. The header always lands at
// byte 12 whatever offset the request used, which is what ipsec_hdr relies on; ext keeps the
// request's own layout.
void store_header(struct ipsec_ifl *u, const uint8_t *hdr, const uint8_t *desc)
{
	memset(u->desc, 0, sizeof(u->desc));
	u->desc[0] = 32;
	u->desc[1] = IPSEC_DESC_TYPE;
	u->desc[8] = IPSEC_DESC_KIND;
	u->desc[10] = IPSEC_DESC_HLEN;
	memcpy(u->desc + 12, hdr, IPSEC_DESC_HLEN);
	// a descriptor longer than the room is cut
	memset(u->ext, 0, sizeof(u->ext));
	memcpy(u->ext, desc, desc[0] < sizeof(u->ext) ? desc[0] : sizeof(u->ext));
	// the unit's messages carry the descriptor as its link-level address:
	// the backup routing engine's unit is made from it (a cut one is not
	// sent)
	u->ifl.ifl_vtag = desc[0] <= sizeof(u->ext) ? u->ext : nullptr;
}

// The decapsulation next hop: to the table's local IPv4 family.
int decap_nh_make(struct ipsec_ifl *u, struct rnh_t **out)
{
	// u->rtb must be set before this runs. The next hop belongs to the caller on success, together
	// with the table reference taken at the end; a failure leaves neither behind.
	struct rtb *rtb = u->rtb;
	if (rtb == nullptr)
		return ENOENT;
	struct ifl_t *lu = ifl_local_find(rtb->rtb_id);
	struct iff_t *lf = lu != nullptr ? iff_find(lu, AF_INET_FAMILY) : nullptr;
	if (lf == nullptr)
		return EINVAL;
	uint32_t index = 0;
	if (int e = tun_addi_nh_index(IF_OBJ_IFL, 4, 3, "ipsec_decaps_add", "addi && current_rtcb->rtcb_type == 6", &index))
		return e;
	struct rnh_t *c = nullptr;
	if (int e = tun_nh_alloc(sizeof(struct ipsec_nh), index, tun_nh_class(&u->ifl), &u->ifl, "ipsec_decaps_add", &c))
		return e;
	c->rnh_output = in_ipsec_output;
	c->rnh_iff = lf;
	c->rnh_type = 0;
	c->rnh_flags = NH_F_DECAP;
	c->rnh_af = AF_INET_FAMILY;
	c->rnh_rtb_index = rtb->rtb_id;
	c->rnh_ifl_index = lu->ifl_index;
	reinterpret_cast<struct ipsec_nh *>(c)->unit = u;
	if (rnh_attach(c) != 0) {
		rnh_free(c);
		return ENOMEM;
	}
	tun_table_ref(rtb, 1);
	*out = c;
	return 0;
}

// Releases a next hop that no route has taken yet. Once ipsec_decaps_add has claimed it the
// pointer is null and this does nothing, so a failed add can call it at any stage.
void decap_nh_drop_new(struct ipsec_ifl *u)
{
	if (u->decap_nh_new == nullptr)
		return;
	tun_nh_release(u->decap_nh_new);
	tun_table_ref(u->rtb, -1);
	u->decap_nh_new = nullptr;
}

void decap_delete(struct ipsec_ifl *u)
{
	if (u->decap_rt == nullptr)
		return;
	// The next hop is read before the route is deleted, as the entry can't be used afterwards. Its
	// back pointer is cleared before the release so that it doesn't name a route that is gone.
	struct rnh_t *nh = u->decap_rt->rt_nh;
	rt_delete(u->rtb, u->decap_rt);
	u->decap_rt = nullptr;
	if (nh != nullptr) {
		nh->rnh_rt = nullptr;
		tun_nh_release(nh);
		tun_table_ref(u->rtb, -1);
	}
}

void fill_unit(struct ifd_t *ifd, struct ipsec_ifl *u, const struct ifl_req *lr)
{
	struct ifl_t *ifl = &u->ifl;
	tun_ifl_identity(ifl, ifd, lr);
	u->lrid = (uint8_t)lr->lrid;
	ifl->ifl_flags = (lr->ifl_flags & ifl_mask()) | IFL_F_DOWN;   // down until an SA is installed
	ifl->ifl_linktype = IFL_LT_IPSEC;
	ifl->ifl_encaps = UNIT_ENCAPS;
	u->out_kind = OUT_KIND;
	u->word32 = lr->flags;
	u->word36 = lr->snmp_id;
	u->word40 = lr->aux_id;
	const uint32_t mtu = tun_req_mtu(lr);
	// The MTU comes from the request, else from the device, else it is 9192. The path MTU starts
	// at 3900 whatever was configured.
	u->cfg_mtu = mtu != 0 ? mtu : (ifd->ifd_media.ifm_mtu != 0 ? ifd->ifd_media.ifm_mtu : ES_DEFAULT_MTU);
	u->unit_mtu = u->cfg_mtu;
	u->path_mtu = IPSEC_MTU_DEFAULT;
}

int unit_add(struct ifd_t *ifd, struct ifl_config_arg *arg, const struct desc_view &v)
{
	const struct ifl_req *lr = arg->lreq;
	// v.hdr is null when the request had no descriptor, so past this test lr->lladdr is known to
	// be there for store_header.
	if (v.hdr == nullptr || zero4(v.hdr + 16))
		return EDESTADDRREQ;
	uint16_t src_id = v.src_rtbid, dst_id = v.dst_rtbid;
	if (!v.tables)
		src_id = dst_id = lr_get_default_rtb_id((uint8_t)lr->lrid, AF_INET_FAMILY);
	// Both tables must exist, but only the destination's is kept: the decapsulation route and its
	// next hop live there.
	struct rtb *src_rtb = rt_table_get(AF_INET_FAMILY, src_id), *dst_rtb = rt_table_get(AF_INET_FAMILY, dst_id);
	if (src_rtb == nullptr || dst_rtb == nullptr)
		return EINVAL;
	// The zeroed memory matters: ipsec_decaps_add and the error path read decap_rt and
	// decap_nh_new, which must start out null.
	auto *u = static_cast<struct ipsec_ifl *>(malloc(sizeof(struct ipsec_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (u == nullptr)
		return ENOMEM;
	fill_unit(ifd, u, lr);
	store_header(u, v.hdr, lr->lladdr);
	u->rtb = dst_rtb;
	int e = decap_nh_make(u, &u->decap_nh_new);
	// A negative result from the attach becomes ENOMEM, so the single test for e > 0 below catches
	// each failure. If only the route fails, the unit is detached again before it is freed.
	if (e == 0 && (e = ifl_attach(ifd, &u->ifl, IFL_PFE_ID_UNKNOWN, 0)) != 0)
		e = e > 0 ? e : ENOMEM;
	else if (e == 0 && (e = ipsec_decaps_add(u, ipsec_hdr(u))) > 0)
		ifl_detach(&u->ifl, IFL_PFE_ID_UNKNOWN, 0);
	if (e > 0) {
		decap_nh_drop_new(u);
		free(u, M_IFLOGICAL);
		return e;
	}
	arg->result = &u->ifl;
	return 0;
}

// Collects change bits and announces them in one ifl_change call at the end. The table ids of the
// descriptor aren't read here, so a unit stays in the table it was added with.
int unit_change(struct ipsec_ifl *u, struct ifl_config_arg *arg, const struct desc_view &v)
{
	const struct ifl_req *lr = arg->lreq;
	uint32_t bits = 0;
	if (v.hdr != nullptr) {
		uint8_t hdr[IPSEC_DESC_HLEN];
		memcpy(hdr, v.hdr, sizeof(hdr));
		// a zero address keeps the recorded one
		if (zero4(hdr + 12))
			memcpy(hdr + 12, ipsec_hdr(u) + 12, 4);
		if (zero4(hdr + 16))
			memcpy(hdr + 16, ipsec_hdr(u) + 16, 4);
		// Only the eight address bytes are compared. A request that differs elsewhere in the
		// header doesn't touch the route or the stored descriptor.
		if (memcmp(hdr + 12, ipsec_hdr(u) + 12, 8) != 0) {
			uint8_t old[32];
			// The old descriptor is put back if the new route can't be entered, so header and
			// route keep agreeing. ext isn't written until the route stands and needs no
			// restoring.
			memcpy(old, u->desc, sizeof(old));
			memcpy(u->desc + 12, hdr, sizeof(hdr));
			int e = ipsec_decaps_add(u, ipsec_hdr(u));
			if (e > 0) {
				memcpy(u->desc, old, sizeof(old));
				return e;
			}
			store_header(u, hdr, lr->lladdr);
			bits |= 0x2;
		}
	}
	const uint32_t mtu = tun_req_mtu(lr);
	if (mtu != 0 && mtu != u->cfg_mtu)
		bits |= ipsec_set_mtu(u, nullptr, mtu, true);
	const uint32_t mask = ifl_mask();
	// Bits outside the mask keep the unit's present value, so a request can't clear state the
	// kernel set itself.
	const uint32_t flags = (lr->ifl_flags & mask) | (u->ifl.ifl_flags & ~mask);
	if (flags != u->ifl.ifl_flags) {
		u->ifl.ifl_flags = flags;
		bits |= 0x2;
	}
	// A zero flags word means no change, whereas the two ids below are taken as sent, zero
	// included.
	if (lr->flags != 0 && lr->flags != u->word32) {
		u->word32 = lr->flags;
		bits |= 0x20;
	}
	if (lr->snmp_id != u->word36 || lr->aux_id != u->word40) {
		u->word36 = lr->snmp_id;
		u->word40 = lr->aux_id;
		bits |= 0x40;
	}
	if (bits != 0)
		ifl_change(&u->ifl, bits);
	arg->result = &u->ifl;
	return 0;
}

// A unit's counters go on in the same unit of the backup device, so that
// the pair of devices reports continuous statistics.
void copy_stats_to_backup(struct ipsec_ifl *u)
{
	log(LOG_DEBUG, "CRYPTO: %s: Inside...\n", "ipsec_copy_stats_to_backup");
	struct ipsec_ifl *b = ipsec_backup_unit(u);
	if (b == nullptr)
		return;
	// The order is the one the add_residual hook expects: input bytes, output bytes, input
	// packets, output packets. The indexes in at[] below must follow it too.
	const uint64_t c[4] = { u->in_bytes, u->out_bytes, u->in_pkts, u->out_pkts };
	const char *name = b->ifl.ifl_dev->ifd_name;
	// When the hook takes the counters the local ones are left alone, otherwise the same traffic
	// would be added twice.
	if (ipsec_es_hooks.add_residual != nullptr && ipsec_es_hooks.add_residual(&b->ifl, c)) {
		log(LOG_DEBUG, "CRYPTO: %s: Copying stats to backup:%s residual stats..\n", "ipsec_copy_stats_to_backup",
		    name);
		return;
	}
	auto *cur = static_cast<uint8_t *>(b->ifl.ifl_stats[IFL_ST_CUR]);
	if (cur == nullptr)
		return;
	log(LOG_DEBUG, "CRYPTO: %s: Copying stats to backup:%s local stats..\n", "ipsec_copy_stats_to_backup", name);
	const int at[4] = { IFC_IBYTES, IFC_OBYTES, IFC_IPACKETS, IFC_OPACKETS };
	for (int i = 0; i < 4; i++) {
		uint8_t *p = cur + at[i] * sizeof(uint64_t);
		he64enc(p, he64dec(p) + c[i]);
	}
}

int unit_delete(struct ipsec_ifl *u)
{
	// a unit goes after its family: the family's SAs and routes name it
	if (u->ifl.ifl_family != nullptr)
		return EISCONN;
	// The counters are copied while the unit is still attached and its record is valid. The route
	// goes before the detach and the free, because its next hop points back at the unit.
	copy_stats_to_backup(u);
	decap_delete(u);
	ifl_detach(&u->ifl, IFL_PFE_ID_UNKNOWN, 0);
	free(u, M_IFLOGICAL);
	return 0;
}

} // namespace

struct ipsec_ifd *ipsec_ifd_of(struct ifd_t *ifd)
{
	// A device is recognised by its configuration procedure; the cast holds because ifd is the
	// first member of struct ipsec_ifd.
	return ifd != nullptr && ifd->ifd_iflconfig == ipsec_iflconfig ? reinterpret_cast<struct ipsec_ifd *>(ifd) : nullptr;
}

// The decapsulation next hop's index, which the backup routing engine's
// unit takes for its own (an object-index item of the unit's messages).
int ipsec_iflinfo(int op, struct ifl_t *ifl, struct iff_info_builder *b)
{
	struct ipsec_ifl *u = ipsec_unit(ifl);
	// During the attach no route exists yet, so the index comes from the next hop made in advance;
	// later it comes from the route's. Both are the same next hop, as ipsec_decaps_add moves it
	// over.
	const struct rnh_t *nh = u == nullptr ? nullptr : u->decap_rt != nullptr ? u->decap_rt->rt_nh : u->decap_nh_new;
	if (nh == nullptr || op == IFR_DELETE || b == nullptr || b->kind != IFF_INFO_ITEMS)
		return 0;
	const struct if_obj_entry e = { 4, 3, nh->rnh_index };
	return tun_obj_index_item(b, &e, 1);
}

int ipsec_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	struct ipsec_ifl *u = ipsec_unit(ifl);
	if (op == IFR_ADD || op == IFR_CHANGE) {
		if (arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		struct desc_view v = {};
		if (arg->lreq->lladdr != nullptr)
			if (int e = desc_check(arg->lreq->lladdr, &v))
				return e;
		if (op == IFR_ADD)
			return ifd != nullptr ? unit_add(ifd, arg, v) : EINVAL;
		return u != nullptr ? unit_change(u, arg, v) : EINVAL;
	}
	if (op == IFR_DELETE)
		return u != nullptr ? unit_delete(u) : EINVAL;
	return EOPNOTSUPP;
}

int ipsec_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	// An add has no family yet, so the unit and the address family are taken from the request
	// instead.
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg != nullptr ? arg->ifl : nullptr;
	if (ipsec_unit(ifl) == nullptr)
		return EINVAL;
	const struct iff_req *r = arg != nullptr ? arg->freq : nullptr;
	const uint8_t af = iff != nullptr ? iff->iff_af : r != nullptr ? r->af : 0;
	if (af == AF_MPLS_FAMILY)
		return ipsec_tag_hooks.iffconfig != nullptr ? ipsec_tag_hooks.iffconfig(ifl, iff, op, varg) : EOPNOTSUPP;
	return in_ipsec_iffconfig(ifl, iff, op, varg);
}

// Returns 0 when a route was entered, -1 when the present route already has these addresses, and a
// positive errno on failure, so callers test for > 0. A change of addresses reuses the old route's
// next hop, and its index stays the same.
int ipsec_decaps_add(struct ipsec_ifl *u, const uint8_t *hdr)
{
	uint8_t key[9];
	memcpy(key, hdr + 12, 8);
	key[8] = PROTO_ESP_DECAP;
	struct rnh_t *nh = nullptr;
	if (u->decap_rt != nullptr) {
		if (memcmp(rt_key(u->decap_rt), key, 8) == 0)
			return -1;
		nh = u->decap_rt->rt_nh;
	}
	const bool made = nh == nullptr;
	if (made && u->decap_nh_new != nullptr) {
		nh = u->decap_nh_new;
		u->decap_nh_new = nullptr;
	} else if (made) {
		if (int e = decap_nh_make(u, &nh))
			return e;
	}
	struct rtentry *rt = rt_add(u->rtb, DECAP_KEY_BITS, key, 0, RTT_IFDEST, u->ifl.ifl_index, 0, nh, nullptr);
	if (rt == nullptr) {
		// Only a next hop that no route had is released here; a reused one still serves the old
		// route, which stays in place.
		if (made) {
			tun_nh_release(nh);
			tun_table_ref(u->rtb, -1);
		}
		return ENOMEM;
	}
	nh->rnh_rt = rt;
	// The old route is withdrawn only after the new one is in and recorded, so a failure above
	// never leaves the unit without a route it had.
	struct rtentry *old = u->decap_rt;
	u->decap_rt = rt;
	if (old != nullptr)
		rt_delete(u->rtb, old);
	return 0;
}
