// GRE decapsulation routes: every unit's (local, remote, 47) route in its
// destination table, whose next hop hands an arriving GRE packet to the
// unit, or rejects it while the unit or its device is down.
//
// Only the plain 3-tuple route is made: the fragment-aware set belongs to
// units with the reassemble-packets option, which no PIC of this board
// allows (the unit add refuses the option).
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/tunnel/if_gre.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/tunnel/if_tunsubr.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t IFL_F_DOWN = 0x2;
constexpr uint16_t DECAP_KEY_BITS = 72;
constexpr uint8_t RNH_DECAP = 8;
constexpr uint8_t NH_PROTO_DECAP = 8;

// A decapsulating next hop: the unit it hands packets to.
struct gre_decap_nh {
	struct rnh_t common;
	struct gre_ifl *owner;
	uint8_t proto;
};

bool unit_down(const struct gre_ifl *u)
{
	return (u->ifl.ifl_flags & IFL_F_DOWN) || (u->ifl.ifl_dev != nullptr && (u->ifl.ifl_dev->ifd_flags & IFD_F_DOWN));
}

// The inet family of the table's local unit.
struct iff_t *local_inet(uint16_t rtbid)
{
	struct ifl_t *lu = ifl_local_find(rtbid);
	return lu != nullptr ? iff_find(lu, AF_INET_FAMILY) : nullptr;
}

// On a replica the master's index of entry 3 of the replayed request.
uint32_t addi_nh_index(uint32_t id)
{
	struct if_req_ctx *c = if_req_current();
	if (qzv_kernel_caps[QZV_CAP_ISREP0] == 0 || c == nullptr || !c->addi_valid || c->addi == nullptr)
		return 0;
	for (uint32_t i = 0; i < c->addi_count; i++)
		if (c->addi[i].type == 4 && c->addi[i].id == id)
			return c->addi[i].value;
	return 0;
}

int decap_output(struct rnh_t *nh, void *m, int flags) { return gre_nhinput(nh, m); }

int reject_output(struct rnh_t *nh, void *m, int flags) { return in_reject_nh_output(nh, m, flags); }

// A decapsulation next hop of the unit (type, output) in the table, its
// index from entry of the replayed request's additional information: 0
// with it in *out, or the errno.
int decap_nh(struct rtb *rtb, struct gre_ifl *u, uint32_t entry, uint8_t proto, uint8_t type, rnh_output_t output,
    const char *who, struct rnh_t **out)
{
	struct rnh_t *c = nullptr;
	if (int e = tun_nh_alloc(sizeof(struct gre_decap_nh), addi_nh_index(entry), tun_nh_class(&u->ifl), &u->ifl, who,
		    &c))
		return e;
	auto *nh = reinterpret_cast<struct gre_decap_nh *>(c);
	c->rnh_type = type;
	c->rnh_output = output;
	c->rnh_rtb_index = rtb->rtb_id;
	c->rnh_iff = local_inet(rtb->rtb_id);
	c->rnh_af = AF_INET_FAMILY;
	c->rnh_ifl_index = u->ifl.ifl_index;
	nh->owner = u;
	nh->proto = proto;
	if (rnh_attach(c) != 0) {
		rnh_free(c);
		return ENOMEM;
	}
	*out = c;
	return 0;
}

int gre_alloc_next_hop(struct rtb *rtb, struct gre_ifl *u, uint32_t entry, uint8_t proto, struct rnh_t **out)
{
	return decap_nh(rtb, u, entry, proto, RNH_DECAP, decap_output, "gre_alloc_next_hop", out);
}

int gre_alloc_reject_next_hop(struct rtb *rtb, struct gre_ifl *u, uint8_t proto, struct rnh_t **out)
{
	return decap_nh(rtb, u, 3, proto, IN_NH_REJECT, reject_output, "gre_alloc_reject_next_hop", out);
}

void key_of(const uint8_t *hdr, uint8_t key[9])
{
	memcpy(key, hdr + 12, 8);   // the template's source (the local end), then its destination
	key[8] = 47;
}

bool same_key(const struct rtentry *rt, const uint8_t key[9])
{
	return rt != nullptr && rt->rt_plen == DECAP_KEY_BITS && memcmp(rt_key(rt), key, 9) == 0;
}

} // namespace

int gre_nhinput(struct rnh_t *nh, void *m)
{
	auto *d = reinterpret_cast<struct gre_decap_nh *>(nh);
	(void)gre_l2input(d != nullptr && d->owner != nullptr ? &d->owner->ifl : nullptr, static_cast<struct mbuf *>(m));
	return 0;
}

int gre_decaps_add(struct rtb *rtb, struct gre_ifl *u, const uint8_t *hdr)
{
	if (rtb == nullptr || u == nullptr || hdr == nullptr)
		return ENOMEM;
	uint8_t key[9];
	key_of(hdr, key);
	if (u->rt_nofrag != nullptr && u->dst_rtb == rtb && same_key(u->rt_nofrag, key))
		return -1;
	struct rnh_t *nh = u->rt_nofrag != nullptr ? u->rt_nofrag->rt_nh : nullptr;
	const bool made = nh == nullptr;
	const bool down = unit_down(u);
	if (made) {
		if (int e = down ? gre_alloc_reject_next_hop(rtb, u, NH_PROTO_DECAP, &nh)
				 : gre_alloc_next_hop(rtb, u, 3, NH_PROTO_DECAP, &nh))
			return e;
	}
	struct rtentry *rt = rt_add(rtb, DECAP_KEY_BITS, key, 0, RTT_IFDEST, u->ifl.ifl_index, 0, nh, nullptr);
	if (rt == nullptr) {
		if (made)
			tun_nh_release(nh);
		return ENOMEM;
	}
	nh->rnh_rt = rt;
	struct rtentry *old = u->rt_nofrag;
	u->rt_nofrag = rt;
	u->rt_df = u->rt_frag = u->rt_unilist = nullptr;
	if (old != nullptr)
		rt_delete(u->dst_rtb, old);
	u->dst_rtb = rtb;
	u->decap_enabled = down ? 0 : 1;
	return 0;
}

int gre_decaps_enable_routes_on_ifl(struct rtb *rtb, struct gre_ifl *u, const uint8_t *)
{
	if (u->decap_enabled)
		return 0;
	if (u->rt_nofrag != nullptr) {
		struct rnh_t *nh = nullptr;
		if (int e = gre_alloc_next_hop(rtb, u, 3, NH_PROTO_DECAP, &nh))
			return e;
		if (int e = tun_repoint(rtb, &u->rt_nofrag, nh))
			return e;
		u->rt_df = u->rt_frag = u->rt_unilist = nullptr;
	}
	u->decap_enabled = 1;
	return 0;
}

void gre_decaps_disable_routes_on_ifl(struct gre_ifl *u)
{
	if (!u->decap_enabled)
		return;
	struct rnh_t *reject = nullptr;
	if (gre_alloc_reject_next_hop(u->dst_rtb, u, NH_PROTO_DECAP, &reject) != 0) {
		log(LOG_ERR, "Could not get reject nexthop for greifl %d rtb id %d\n", (int)u->ifl.ifl_index,
		    u->dst_rtb != nullptr ? (int)u->dst_rtb->rtb_id : -1);
		return;
	}
	if (u->rt_nofrag != nullptr)
		(void)tun_repoint(u->dst_rtb, &u->rt_nofrag, reject);
	else
		tun_nh_release(reject);
	u->decap_enabled = 0;
}

void gre_decaps_delete(struct gre_ifl *u)
{
	if (u->rt_nofrag != nullptr)
		in_nh_route_drop(u->dst_rtb, u->rt_nofrag->rt_nh);
	u->rt_nofrag = u->rt_df = u->rt_frag = u->rt_unilist = nullptr;
}

void gre_rnh_set_forwarding_flags(struct rnh_t *nh)
{
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	struct gre_ifl *u = iff != nullptr ? gre_unit(iff->iff_ifl) : nullptr;
	if (u == nullptr || u->hdrlen == 0)
		return;
	const bool df = (be16dec(u->hdr + 6) & 0x4000) != 0;
	const bool clears_df = (u->ifl.ifl_flags & 0x40000) && iff->iff_af == AF_INET_FAMILY;
	const bool keyed_gre = u->key_present && u->ifl.ifl_dev != nullptr && u->ifl.ifl_dev->ifd_media.ifm_link == 12;
	if (!df && !clears_df && !keyed_gre)
		nh->rnh_fwd_flags |= 0x2000;
}
