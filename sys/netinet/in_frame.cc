// The inet and inet6 families of Frame Relay units: the link header of the
// unit's DLCI (the family rewrite), the one next hop every route out of a
// point-to-point unit shares, its rewrite and replication forms, and the
// family MTU under the device's.
#include "sys/net/if_frame.h"
#include "sys/net/if_req.h"
#include "sys/net/rnh.h"
#include "sys/net/route.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet6/in6.h"
#include "sys/netpfe/rt_pfe.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t NLPID_IP = 0xCC, NLPID_IP6 = 0x8E, NLPID_PPP = 0xCF;
constexpr uint16_t PPP_IP = 0x0021, PPP_IP6 = 0x0057;
constexpr uint16_t ETYPE_IP = 0x0800, ETYPE_IP6 = 0x86DD;
constexpr uint8_t ENCAPS_CISCO = 70;
constexpr uint32_t NO_MCAST = 0x40;
constexpr uint16_t NH_F_REWRITE = 0x1;
constexpr uint32_t NH_KF_SINGLE = 0x8;
constexpr uint32_t REPL_BUF_LEN = 76;
constexpr uint8_t SDL_TYPE_FR = 0x20;

// A Frame Relay next hop: the common part, its address, its rewrite.
struct fr_nh {
	struct rnh_t common;
	uint8_t addr[28];
	struct fr_rewrite rw;
};

uint8_t inframe_repl_buf[REPL_BUF_LEN], in6frame_repl_buf[REPL_BUF_LEN];

struct fr_ifl *unit_of(const struct iff_t *iff)
{
	return iff != nullptr && iff->iff_ifl != nullptr ? reinterpret_cast<struct fr_ifl *>(iff->iff_ifl) : nullptr;
}

struct fr_iff *media_of(const struct iff_t *iff)
{
	return iff != nullptr ? static_cast<struct fr_iff *>(iff->iff_media) : nullptr;
}

bool v6_of(const struct iff_t *iff) { return iff->iff_af == AF_INET6_FAMILY; }

uint32_t dev_mtu(const struct ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0; }

uint32_t rewrite_key(const struct fr_rewrite *rw) { return fr_dlci_key(rw->header, rw->len < 4 ? rw->len : 4); }

int getrewrite(struct iff_t *iff, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (a == nullptr || a->nh == nullptr || a->nh->rnh_type != RNH_UNICAST || !(a->nh->rnh_flags & NH_F_REWRITE))
		return 0;
	const auto *nh = reinterpret_cast<const struct fr_nh *>(a->nh);
	const struct fr_rewrite *rw = &nh->rw;
	const uint32_t key = rewrite_key(rw), alen = fr_dlci_alen(key);
	switch (kind) {
	case 0:
		if (a->buf != nullptr)
			memcpy(a->buf, rw->header, rw->len < a->cap ? rw->len : a->cap);
		return rw->len;
	case 2:
		if (a->buf != nullptr)
			memcpy(a->buf, rw->header, rw->len < a->cap ? rw->len : a->cap);
		return (int)alen;
	case 3: {
		uint8_t *b = v6_of(iff) ? in6frame_repl_buf : inframe_repl_buf;
		bzero(b, REPL_BUF_LEN);
		b[1] = 18;
		b[8] = SDL_TYPE_FR;
		b[10] = (uint8_t)alen;
		memcpy(b + 12, rw->header, alen);
		uint16_t chan = 0xffff;
		struct fr_ifl *u = unit_of(nh->common.rnh_iff);
		struct ifd_t *ifd = u != nullptr ? u->ifl.ifl_dev : nullptr;
		int e = ENOENT;
		if (ifd != nullptr && ifd->ifd_fr != nullptr && ifd->ifd_fr->dlci_hook != nullptr) {
			struct fr_dlci_req r = { key, &chan, nullptr };
			e = ifd->ifd_fr->dlci_hook(&u->ifl, 3, 0, &r);
		}
		if (e == 0 && chan != 0xffff) {
			b[11] = 2;
			be16enc(b + 12 + alen, chan);
		} else {
			log(LOG_WARNING, "%s: Couldn't find channel for dlci %x\n",
			    v6_of(iff) ? "in6frame_getrewrite" : "inframe_getrewrite", key);
		}
		b[0] = (uint8_t)(12 + alen + b[11]);
		if (a->buf != nullptr)
			memcpy(a->buf, b, b[0] < a->cap ? b[0] : a->cap);
		return b[0];
	}
	default:
		return 0;
	}
}

// The one next hop of a point-to-point family, made by the first
// unicast request and shared by every later one.
int nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	struct fr_ifl *u = unit_of(iff);
	if (a == nullptr || u == nullptr || a->out == nullptr)
		return EINVAL;
	if (a->type != RNH_UNICAST || a->gateway != nullptr || !(u->ifl.ifl_flags & FR_IFL_P2P))
		return EOPNOTSUPP;
	if (a->nh_flags & 0xff)
		return EINVAL;
	if (iff->iff_nh == nullptr) {
		auto *nh = reinterpret_cast<struct fr_nh *>(
		    rnh_alloc2(sizeof(struct fr_nh), a->index, in_nh_scope(iff, 0)));
		if (nh == nullptr)
			return ENOMEM;
		struct rnh_t *c = &nh->common;
		c->rnh_output = discard_output;
		c->rnh_iff = iff;
		c->rnh_af = iff->iff_af;
		c->rnh_rtb_index = iff->iff_rtbid;
		c->rnh_ifl_index = u->ifl.ifl_index;
		c->rnh_type = RNH_UNICAST;
		c->rnh_kflags |= NH_KF_SINGLE;
		c->rnh_flags = NH_F_REWRITE;
		nh->rw = media_of(iff)->rw;
		struct rnh_t *kept = nullptr;
		if (int e = rnh_iff_own_nh_keep(iff, c, &kept))
			return e;
	}
	*a->out = iff->iff_nh;
	return 0;
}

int nhfree(struct iff_t *, void *nhp, uint32_t)
{
	auto *nh = static_cast<struct rnh_t *>(nhp);
	if (nh == nullptr)
		return 0;
	if (struct iff_t *iff = nh->rnh_iff; iff != nullptr && iff->iff_nh == nh) {
		rnh_iff_own_nh_release(iff);
		return 0;
	}
	rnh_detach(nh);
	return 0;
}

struct fr_ifchange_args {
	uint32_t dev_bits;
};

// A smaller device MTU lowers the family's; a larger one never raises it.
int ifchange(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct fr_ifchange_args *>(args);
	struct fr_ifl *u = unit_of(iff);
	if (a == nullptr || u == nullptr || !(a->dev_bits & 0x4))
		return 0;
	uint32_t room = dev_mtu(&u->ifl);
	if (room < iff->iff_mtu) {
		iff->iff_mtu = room;
		iff_change(iff);
	}
	return 0;
}

const struct iff_procs_t in_frame_procs = {
	0,
	{ [0] = nullptr, [IFFP_NHRESOLVE] = nullptr, [IFFP_NHREQUEST] = nhrequest, [IFFP_RTREQUEST] = nullptr,
	    [IFFP_MOUTPUT] = nullptr, [IFFP_RAWOUTPUT] = nullptr, [IFFP_IFAREQUEST] = nullptr, [IFFP_NHFREE] = nhfree,
	    [IFFP_GETREWRITE] = getrewrite, [IFFP_MFILTER] = nullptr, [IFFP_IFCHANGE] = ifchange },
};
const struct iff_procs_t in6_frame_procs = in_frame_procs;

int family_add(struct ifl_t *ifl, uint8_t af, const struct iff_req *r, struct iff_t **out)
{
	auto *u = reinterpret_cast<struct fr_ifl *>(ifl);
	const uint32_t allow = fr_hdr_allowance(u), dmtu = dev_mtu(ifl);
	uint32_t mtu = r->mtu;
	if (mtu == 0)
		mtu = dmtu > allow ? dmtu - allow : 0;
	else if (mtu + allow > dmtu)
		return E2BIG;
	auto *iff = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
	auto *m = static_cast<struct fr_iff *>(
	    iff != nullptr ? malloc(sizeof(struct fr_iff), M_IFFAMILY, M_NOWAIT | M_ZERO) : nullptr);
	if (m == nullptr) {
		free(iff, M_IFFAMILY);
		return ENOMEM;
	}
	iff->iff_media = m;
	iff->iff_procs = af == AF_INET6_FAMILY ? &in6_frame_procs : &in_frame_procs;
	iff->iff_mtu = mtu;
	iff->iff_flags = iff_flags_settable(r->iff_flags);
	iff->iff_af = af;
	iff->iff_rtbid = r->rtbid;
	if (!(ifl->ifl_flags & NO_MCAST))
		inframe_setrewrite(ifl, &m->rw, u->fr_dlci, af == AF_INET6_FAMILY);
	if (int e = iff_attach(ifl, iff)) {
		free(m, M_IFFAMILY);
		free(iff, M_IFFAMILY);
		return e;
	}
	*out = iff;
	return 0;
}

int family_change(struct iff_t *iff, const struct iff_req *r)
{
	struct fr_ifl *u = unit_of(iff);
	const uint32_t allow = fr_hdr_allowance(u), dmtu = dev_mtu(&u->ifl);
	uint32_t mtu = r->mtu;
	if (mtu != 0 && mtu + allow > dmtu)
		return E2BIG;
	if (mtu == 0)
		mtu = dmtu > allow ? dmtu - allow : 0;
	const uint64_t set = iff_flags_settable(r->iff_flags);
	if (mtu == iff->iff_mtu && iff->iff_flags == (set | iff_flags_kept(iff->iff_flags)))
		return 0;
	iff->iff_mtu = mtu;
	iff->iff_flags = set | iff_flags_kept(iff->iff_flags);
	iff_change(iff);
	return 0;
}

} // namespace

uint32_t fr_hdr_allowance(const struct fr_ifl *u)
{
	uint32_t n = u == nullptr || u->fr_dlci == 0 || fr_dlci_alen(u->fr_dlci) == 2 ? 4 : 6;
	return u != nullptr && u->ifl.ifl_encaps == FR_ENCAPS_PPP ? n + 2 : n;
}

void inframe_setrewrite(const struct ifl_t *ifl, struct fr_rewrite *rw, uint32_t key, bool inet6)
{
	bzero(rw, sizeof(*rw));
	const uint32_t alen = fr_dlci_alen(key);
	uint8_t a[4];
	be32enc(a, key);
	uint32_t p = 0;
	for (; p < alen; p++)
		rw->header[p] = a[p];
	rw->header[p++] = 0x03;
	if (alen == 3)
		rw->header[p++] = 0x00;
	const uint8_t encaps = ifl != nullptr ? ifl->ifl_encaps : 0;
	if (encaps == ENCAPS_CISCO) {
		// The type takes the byte before the NLPID's place and that place.
		be16enc(rw->header + p - 1, inet6 ? ETYPE_IP6 : ETYPE_IP);
		rw->len = (uint8_t)(p + 1);
	} else if (encaps == FR_ENCAPS_PPP) {
		rw->header[p] = NLPID_PPP;
		be16enc(rw->header + p + 1, inet6 ? PPP_IP6 : PPP_IP);
		rw->len = (uint8_t)(p + 3);
	} else {
		rw->header[p] = inet6 ? NLPID_IP6 : NLPID_IP;
		rw->len = (uint8_t)(p + 1);
	}
	rw->valid = 1;
}

int in_fr_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *r, struct iff_t **out)
{
	const uint8_t af = iff != nullptr ? iff->iff_af : r != nullptr ? r->af : 0;
	if (out != nullptr && op != IFR_CHANGE)
		*out = nullptr;
	switch (op) {
	case IFR_ADD:
		if (ifl == nullptr || r == nullptr || out == nullptr)
			return EINVAL;
		return family_add(ifl, af, r, out);
	case IFR_CHANGE:
		if (iff == nullptr || r == nullptr)
			return EINVAL;
		if (out != nullptr)
			*out = iff;
		return family_change(iff, r);
	case IFR_DELETE:
		if (iff == nullptr)
			return EINVAL;
		rnh_iff_own_nh_release(iff);
		iff_remove(iff);
		iff_detach(iff);
		free(iff->iff_media, M_IFFAMILY);
		free(iff, M_IFFAMILY);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}
