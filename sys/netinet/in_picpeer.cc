// IPv4 on PIC-peer units: the family's one next hop, its rewrite and
// output. The header in front of the host's packets is the card's: PIC
// attribute 14 picks an Ethernet-like, a TDM, a services or a plain
// 8-byte one.
#include "sys/netinet/in_monitor.h"

#include "sys/net/if/if_family.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_dfw.h"
#include "sys/netinet/in_services.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"

uint8_t ether_rewrite_bytes[14], tdm_rewrite_bytes[12], zomcc_rewrite_bytes[8];

namespace {

constexpr uint8_t AF_PICPEER = 2;
constexpr uint32_t RNHK_FAMILY = 0x8;
constexpr uint32_t UNIT_CTL = 0x3fff;
constexpr uint32_t M_CTL_UNIT = M_PROTO1 | M_PROTO2;
constexpr uint32_t M_PEER_MARK = 0x100000;
constexpr uint32_t HDR_MAX = 14;
constexpr uint32_t PULLUP_EXTRA = 20;   // the IPv4 header behind the card's
// the plain header, and the TDM one
constexpr uint8_t plain_hdr[8] = { 0, 1, 0, 0, 0, 0, 0, 0 };
constexpr uint8_t tdm_hdr[12] = { 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0 };
// Shared by every PIC-peer family of a plain or services header.
uint8_t rewrite_bytes[SVC_HDR_LONG];

uint16_t pic_type(const struct ifl_t *ifl)
{
	const struct ifd_t *d = ifl != nullptr ? ifl->ifl_dev : nullptr;
	return d != nullptr && d->ifd_pic != nullptr ? d->ifd_pic->pic_type_id : 0;
}

// Cards whose units other than the control unit send bare packets.
bool bare_pic(uint16_t t) { return t >= 2644 && t <= 2648; }

int in_picpeer_nhrequest(struct iff_t *iff, void *varg, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(varg);
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	if (a->selector != 0)
		return EINVAL;
	if (a->type != RNH_UNICAST)
		return 0;
	if (iff == nullptr || iff->iff_ifl == nullptr)
		return EOPNOTSUPP;
	if (iff->iff_nh != nullptr) {
		*a->out = iff->iff_nh;
		return 0;
	}
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t), a->index, in_nh_scope(iff, 0));
	if (nh == nullptr)
		return ENOMEM;
	nh->rnh_output = in_picpeer_rnhoutput;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_kflags |= RNHK_FAMILY;
	nh->rnh_iff = iff;
	nh->rnh_af = AF_PICPEER;
	nh->rnh_rtb_index = iff->iff_rtbid;
	nh->rnh_ifl_index = iff->iff_ifl->ifl_index;
	return rnh_iff_own_nh_keep(iff, nh, a->out);
}

uint32_t hdr_len(uint32_t attr, const struct rnh_t *nh)
{
	if (attr & PICPEER_A_ETHER)
		return 14;
	if (attr & PICPEER_A_TDM)
		return 12;
	if (attr & PICPEER_A_WZP) {
		// a services header with its extension word is 12 bytes: it is
		// sized as built, never cut to 8
		uint8_t b[SVC_HDR_LONG];
		return in_picpeer_setrewrite(nh, b, false);
	}
	return 8;
}

// Kind 2 is the engines' part, 0 the kernel's ask for the whole rewrite:
// the same header here; kinds 1 and 3 have none.
int in_picpeer_getrewrite(struct iff_t *, void *varg, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(varg);
	if ((kind != 0 && kind != 2) || a == nullptr || a->nh == nullptr || a->nh->rnh_iff == nullptr)
		return 0;
	const uint32_t attr = in_picpeer_attr(a->nh->rnh_iff->iff_ifl);
	if (a->buf == nullptr)
		return (int)hdr_len(attr, a->nh);
	uint8_t *to = (attr & PICPEER_A_ETHER) ? ether_rewrite_bytes
	    : (attr & PICPEER_A_TDM)	       ? tdm_rewrite_bytes
	    : (attr & PICPEER_A_ZOMCC)	       ? zomcc_rewrite_bytes
					       : rewrite_bytes;
	uint8_t b[HDR_MAX];
	const uint32_t len = in_picpeer_setrewrite(a->nh, b, true);
	// zomcc_rewrite_bytes is 8 long: a longer services header is answered
	// from the bytes built, not written past it
	if (to != zomcc_rewrite_bytes || len <= sizeof(zomcc_rewrite_bytes))
		memcpy(to, b, len);
	memcpy(a->buf, b, a->cap < len ? a->cap : len);
	return (int)len;
}

// The local address's next hop is always the host's.
int local_nh(uint32_t addr, struct iff_t *iff, struct rnh_t **out, struct ifa_t *owner)
{
	const int e = in_nhlocal(addr, iff, out, owner, 0);
	if (e != 0)
		log(LOG_DEBUG, "%s: in_rhlocal err\n", "in_picpeer_ifarequest");
	return e;
}

const struct in_tun_ops ifa_ops = { in_picpeer_rnhoutput, nullptr, false, AF_INET_FAMILY, false, local_nh };

int in_picpeer_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	return in_svc_ifarequest(iff, varg, op, "in_picpeer_ifarequest", &ifa_ops);
}

uint32_t device_mtu(struct ifl_t *ifl, const struct iff_req *)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0;
}

} // namespace

constinit const struct iff_procs_t in_picpeer_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, in_picpeer_nhrequest }, { IFFP_IFAREQUEST, in_picpeer_ifarequest }, { IFFP_GETREWRITE, in_picpeer_getrewrite },
});

namespace {
const struct in_tun_family_kind picpeer_kind = { &in_picpeer_procs, nullptr, device_mtu, false };
} // namespace

uint32_t (*in_picpeer_pic_attr)(uint16_t pic_type, uint32_t kind);

uint32_t in_picpeer_attr(const struct ifl_t *ifl)
{
	const uint16_t t = pic_type(ifl);
	return t != 0 && in_picpeer_pic_attr != nullptr ? in_picpeer_pic_attr(t, PICPEER_ATTR_HDR) : 0;
}

uint32_t in_picpeer_setrewrite(const struct rnh_t *nh, uint8_t *buf, bool wzp)
{
	const struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	const uint32_t attr = in_picpeer_attr(iff != nullptr ? iff->iff_ifl : nullptr);
	if (attr & PICPEER_A_ETHER) {
		memset(buf, 0, 12);
		be16enc(buf + 12, 0x0800);
		return 14;
	}
	if (attr & PICPEER_A_TDM) {
		memcpy(buf, tdm_hdr, sizeof(tdm_hdr));
		return sizeof(tdm_hdr);
	}
	if (attr & PICPEER_A_WZP) {
		uint32_t len = 0;
		if (in_services_wzp_setrewrite(nh, iff, buf, wzp, &len) == 0 && len != 0)
			return len;
	}
	memcpy(buf, plain_hdr, sizeof(plain_hdr));
	return sizeof(plain_hdr);
}

int in_picpeer_rnhoutput(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	if (int e = in_svc_output_refuse(iff, m))
		return e;
	const struct ifl_t *ifl = iff->iff_ifl;
	const uint32_t attr = in_picpeer_attr(ifl);
	uint8_t hdr[HDR_MAX];
	uint32_t len = in_picpeer_setrewrite(nh, hdr, false);
	uint32_t mflags = M_CTL_UNIT | ((attr & PICPEER_A_MARK) ? M_PEER_MARK : 0);
	if (bare_pic(pic_type(ifl)) && ifl->ifl_subunit != UNIT_CTL) {
		len = 0;
		mflags |= TTP_MF_L3;
	}
	if ((flags & RNH_OUT_FORWARD) && ip_forward(nh, m) == 0)
		return 0;
	uint8_t consumed = 0;
	if (int e = ip_output_features(iff, m, flags & 0xff, &consumed); e != 0 || consumed)
		return e;
	// the card reads its header and the IPv4 header from one buffer
	return in_svc_hdr_send(iff, m, hdr, len, iff->iff_mtu, flags, mflags, len != 0 ? PULLUP_EXTRA : 0);
}

int in_picpeer_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	const struct iff_req *r = arg != nullptr ? arg->freq : nullptr;
	const uint8_t af = iff != nullptr ? iff->iff_af : r != nullptr ? r->af : AF_PICPEER;
	if (af != AF_PICPEER)
		return EPROTONOSUPPORT;
	return in_tun_family_config(&picpeer_kind, ifl, iff, op, varg, AF_PICPEER);
}
