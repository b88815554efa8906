// Secure tunnel devices ("st", on a tunnel port) and their units: link
// type 46 unless the link information names one, encapsulation 69, the
// unit MTU from the link information or the device; inet and inet6 only.
//
// Locks: Giant (the configuration path).
#include "sys/net/tunnel/if_st.h"
#include "sys/net/tunnel/if_tunsubr.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if_family.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

#include <cstddef>

// Makes st devices, their units and the way out for packets sent into them. Device requests go to
// the shared tunnel code together with st_attach, which installs the device's hooks. Unit requests
// then reach st_iflconfig, which adds, changes or deletes a unit, and family requests reach
// st_iffconfig, which passes them on by address family. The address of st_iflconfig in a device is
// also the mark of an st device, and pointers are cast to the longer st records only after that
// test. Packets take a path of their own through a replaceable engine transport.
MALLOC_DECLARE(M_IFLOGICAL);

namespace {

// Flag bits a request may set in a unit. The replica's mask holds all of the other and adds
// 0x00601009.
constexpr uint32_t IFL_MASK = 0xf99fadd6, IFL_MASK_REP = 0xf9ffbddf;
constexpr uint8_t IFT_TUNNEL = 131;

uint32_t req_mask() { return qzv_kernel_caps[QZV_CAP_ISREP0] ? IFL_MASK_REP : IFL_MASK; }

bool is_st_dev(const struct ifd_t *d) { return d != nullptr && d->ifd_iflconfig == st_iflconfig; }

int unit_add(struct ifd_t *ifd, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	// Zeroed, so st_link stays 0 when the link information is too short to fill it.
	auto *u = static_cast<struct st_ifl *>(malloc(sizeof(struct st_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (u == nullptr)
		return ENOMEM;
	struct ifl_t *ifl = &u->ifl;
	tun_ifl_identity(ifl, ifd, lr);
	ifl->ifl_flags = lr->ifl_flags & req_mask();
	u->st_mtu = ifd->ifd_media.ifm_mtu;
	ifl->ifl_linktype = ST_LINKTYPE;
	// Six bytes cover the MTU and the link type in byte 4, and a zero in either keeps the default
	// set above. The two link bytes need a length of 8, so with 7 they are left out.
	if (lr->linkparams != nullptr && lr->linkparams_len >= 6) {
		if (const uint32_t mtu = tun_req_mtu(lr))
			u->st_mtu = mtu;
		if (lr->linkparams[4] != 0)
			ifl->ifl_linktype = lr->linkparams[4];
		if (lr->linkparams_len >= 8)
			memcpy(u->st_link, lr->linkparams + 6, 2);
	}
	// whatever the link information says
	ifl->ifl_encaps = ST_ENCAPS;
	// A positive error is passed on as it is, while a negative one becomes ENOMEM. The unit is
	// still owned here and has to be freed.
	if (int e = ifl_attach(ifd, ifl, IFL_PFE_ID_UNKNOWN, 0)) {
		free(u, M_IFLOGICAL);
		return e > 0 ? e : ENOMEM;
	}
	u->st_stats.kind = 5;
	arg->result = ifl;
	return 0;
}

// Leaves the unit's MTU, link type and link bytes as the add set them. What changed is gathered in
// bits, so that one ifl_change tells it all, and an identical request tells nothing.
int unit_change(struct ifd_t *ifd, struct st_ifl *u, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	struct ifl_t *ifl = &u->ifl;
	uint32_t bits = 0;
	if (tun_req_snmp(&ifl->ifl_snmp_id, lr->snmp_id))
		bits |= 0x20;
	// The bandwidth follows the device's present speed, not anything in the request.
	if (ifd->ifd_media.ifm_speed != ifl->ifl_bandwidth) {
		ifl->ifl_bandwidth = ifd->ifd_media.ifm_speed;
		bits |= 0x40;
	}
	const uint32_t mask = req_mask();
	if ((lr->ifl_flags & mask) != (ifl->ifl_flags & mask)) {
		// Bits outside the mask survive. With IFL_MASK, current flags 0x9 and a request of 0x2
		// give 0xb.
		ifl->ifl_flags = (ifl->ifl_flags & ~mask) | (lr->ifl_flags & mask);
		bits |= 0x1;
	}
	if (bits != 0)
		ifl_change(ifl, bits);
	arg->result = ifl;
	return 0;
}

int st_ifdconfig(struct ifd_t *ifd, int op, void *req) { return st_ifdconf(ifd, op, 0, nullptr, req, nullptr); }

int st_no_engine(struct ifd_t *, struct mbuf *m)
{
	m_freem(m);
	return ENETDOWN;
}

int st_attach(struct ifd_t *ifd, uint32_t namelen, const char *name, uint32_t flags, uint64_t speed)
{
	tun_ifd_name_flags(ifd, namelen, name, flags, speed);
	ifd->ifd_media.ifm_type = IFT_TUNNEL;
	// Units without an MTU of their own copy this value, so a device that has none gives them the
	// largest.
	if (ifd->ifd_media.ifm_mtu == 0)
		ifd->ifd_media.ifm_mtu = 0xffffffffu;
	ifd->ifd_ifdconfig = st_ifdconfig;
	ifd->ifd_iflconfig = st_iflconfig;
	ifd->ifd_iffconfig = st_iffconfig;
	ifd->ifd_output = st_ifoutput;
	return ifd_attach(ifd);
}

int st_ifd_add_req(const char *name, uint32_t len, void *varg)
{
	auto *arg = static_cast<struct ifd_add_arg *>(varg);
	return st_ifdconf(nullptr, IFR_ADD, len, name, const_cast<struct ifd_req *>(arg->req), &arg->ifd);
}

void st_register(void *)
{
	static struct ifd_add_entry ifd_st_add;
	tun_ifd_add_register(&ifd_st_add, "st", st_ifd_add_req);
}

// An st device: the engine it is on, and the packets its units could not
// send for want of buffers.
struct st_ifd {
	// Must stay first, since st_ifd_odrops casts the device pointer to this record.
	struct ifd_t ifd;
	uint16_t pfe_index;
	uint64_t st_odrops;
};

} // namespace

SYSINIT(if_st_register, SI_SUB_PSEUDO, SI_ORDER_ANY, st_register, nullptr);

struct st_ifl *st_unit(struct ifl_t *ifl)
{
	// The cast holds because unit_add allocates the whole st_ifl and its ifl member comes first.
	return ifl != nullptr && is_st_dev(ifl->ifl_dev) ? reinterpret_cast<struct st_ifl *>(ifl) : nullptr;
}

int st_ifdconf(struct ifd_t *ifd, int op, uint32_t namelen, const char *name, void *varg, struct ifd_t **out)
{
	return tun_ifdconf(ifd, op, namelen, name, varg, out, sizeof(struct st_ifd),
	    offsetof(struct st_ifd, pfe_index), st_attach, nullptr);
}

int st_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	const struct ifd_t *d = ifd != nullptr ? ifd : ifl != nullptr ? ifl->ifl_dev : nullptr;
	const uint32_t want = arg != nullptr && arg->lreq != nullptr ? arg->lreq->ifl_flags : 0;
	log(LOG_DEBUG, "%s: ifl config: op: %d; sub: %d; flags: 0x%04x, curr: 0x%04x.\n",
	    d != nullptr ? d->ifd_name : "unknown", op,
	    arg != nullptr && arg->lreq != nullptr ? (int)arg->lreq->unit : ifl != nullptr ? (int)ifl->ifl_subunit : -1,
	    (unsigned)want, ifl != nullptr ? (unsigned)ifl->ifl_flags : 0xdeadu);
	// Cleared before the operation is chosen, so a failed request can't leave an old unit in the
	// result.
	if (arg != nullptr)
		arg->result = nullptr;
	switch (op) {
	case IFR_ADD:
		return ifd != nullptr && arg != nullptr && arg->lreq != nullptr ? unit_add(ifd, arg) : EINVAL;
	case IFR_CHANGE:
		return st_unit(ifl) != nullptr && arg != nullptr && arg->lreq != nullptr
		    ? unit_change(ifd != nullptr ? ifd : ifl->ifl_dev, st_unit(ifl), arg)
		    : EINVAL;
	case IFR_DELETE:
		if (st_unit(ifl) == nullptr)
			return EINVAL;
		// Families must be removed before their unit, as they point back to it through iff_ifl.
		if (ifl->ifl_family != nullptr)
			return EISCONN;
		ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
		free(ifl, M_IFLOGICAL);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

int st_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	// A request to add a family has no iff yet, so the unit and the family number come from the
	// argument.
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg != nullptr ? arg->ifl : nullptr;
	const uint8_t af = iff != nullptr ? iff->iff_af : arg != nullptr && arg->freq != nullptr ? arg->freq->af : 0;
	if (st_unit(ifl) == nullptr)
		return EINVAL;
	if (af == 2)
		return in_st_iffconfig(ifl, iff, op, varg);
	if (af == 28)
		return in6_st_iffconfig(ifl, iff, op, varg);
	return EPFNOSUPPORT;
}

uint64_t *st_ifd_odrops(struct ifd_t *ifd)
{
	return is_st_dev(ifd) ? &reinterpret_cast<struct st_ifd *>(ifd)->st_odrops : nullptr;
}

// Starts at the dropping stub, so st_ifoutput needs no null test.
int (*st_engine_output)(struct ifd_t *ifd, struct mbuf *m) = st_no_engine;

int st_ifoutput(struct ifd_t *ifd, struct mbuf *m)
{
	// the engines take it as a layer-3 packet of the unit
	m->m_flags |= TTP_MF_L3;
	return st_engine_output(ifd, m);
}
