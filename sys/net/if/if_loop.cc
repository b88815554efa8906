// The loopback device "lo0" and the discard device "dsc": static devices
// of the routing engine whose units carry addresses that never reach a
// wire. lo0's inet family is the loopback family of its routing table;
// dsc has one unit whose inet family discards what it is sent.
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/iff.h"
#include "schema/info.h"
#include "schema/ifl.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/route/route.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/tunnel/if_tunsubr.h"
#include "sys/netinet/in_loop.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/in6_loop.h"
#include "sys/sys/kernel.h"
#include "sys/module.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

MALLOC_DECLARE(M_IFLOGICAL);

namespace {
// A loopback unit's statistics block: input and output packets and bytes.
constexpr uint32_t LOOP_STATS_LEN = 4 * sizeof(uint64_t);
} // namespace

namespace {

constexpr uint32_t DEV_FLAGS = 0xe688af06, DEV_FLAGS_REP = 0xe68baf0f;
constexpr uint32_t DEV_KEEP = 0x197750f9, DEV_KEEP_REP = 0x197450f0;
constexpr uint32_t IFL_FLAGS = 0xf99fadd6, IFL_FLAGS_REP = 0xf9ffbddf;
constexpr uint8_t AF_ANY_LOOP = 51;
constexpr uint8_t AF_ISO_LOOP = 7;

bool rep() { return qzv_kernel_caps[QZV_CAP_ISREP0] != 0; }

// A loopback unit: the plain unit, its option word and its statistics.
struct loop_ifl {
	struct ifl_t ifl;
	uint32_t options;
	void *stats;                       // M_IFSTAT
};

struct loop_ifl *loop_of(struct ifl_t *ifl) { return reinterpret_cast<struct loop_ifl *>(ifl); }

// The address routes of the unit's inet family take the route flag its
// option word asks for, each re-announced as changed.
void loop_opt_routes(struct ifl_t *ifl)
{
	struct iff_t *iff = iff_find(ifl, AF_INET_FAMILY);
	struct rtb *rtb = iff != nullptr ? rt_table_get(AF_INET_FAMILY, iff->iff_rtbid) : nullptr;
	if (rtb == nullptr)
		return;
	const bool want = (loop_of(ifl)->options & LOOP_OPT_RTF) != 0;
	for (struct ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next) {
		auto *nh = static_cast<struct rnh_t *>(a->ifa_nh[IFA_NH_LOCAL]);
		struct rtentry *rt = nh != nullptr ? nh->rnh_rt : nullptr;
		if (rt == nullptr || ((rt->rt_flags & IN_RTF_LOOP_OPT) != 0) == want)
			continue;
		rt_change_flags(rt, want ? rt->rt_flags | IN_RTF_LOOP_OPT : rt->rt_flags & ~IN_RTF_LOOP_OPT);
		(void)rt_change(rtb, rt, rt->rt_nh);
	}
}

struct ifd_t *lo_ifd, *dsc_ifd;

int pseudo_ifdconfig(struct ifd_t *ifd, int, void *varg)
{
	auto *req = static_cast<struct ifd_req *>(varg);
	if (ifd == nullptr || req == nullptr)
		return EINVAL;
	if (req->items != nullptr && req->nitems != 0)
		return EINVAL;
	// The device flags asked for, not the request's own control bits.
	uint32_t mask = rep() ? DEV_FLAGS_REP : DEV_FLAGS, keep = rep() ? DEV_KEEP_REP : DEV_KEEP, what = 0;
	if ((req->dev_flags & mask) != (ifd->ifd_flags & mask)) {
		ifd->ifd_flags = (req->dev_flags & mask) | (ifd->ifd_flags & keep);
		what |= 0x2;
	}
	if (tun_req_snmp(&ifd->ifd_snmp_id, req->snmp_id))
		what |= 0x20;
	ifd_change(ifd, what);
	return 0;
}

constexpr uint32_t ITEM_ESI = 389;   // the unit's Ethernet segment and its designated-forwarder role

// The designated-forwarder information of a loopback unit's request:
// stored by the interface download for operations 1 and 2, change bit 0x10
// in *what for each item. The routing socket always hangs a list on its
// requests (empty when the message carries no items); a request made
// without one is refused.
int loop_iflconfig_tlv(struct ifd_t *ifd, struct ifl_t *ifl, const struct ifd_req *req, int op, uint32_t *what)
{
	if (ifd == nullptr || ifl == nullptr || req == nullptr) {
		log(LOG_ERR, "%s: Invalid params: either ifd/ifl/reqinfo is invalid for (rtm op = %d)\n",
		    "loop_iflconfig_tlv", op);
		return EINVAL;
	}
	if (req->items == nullptr) {
		log(LOG_ERR, "%s: IFL message is empty (rtm op = %d)\n", "loop_iflconfig_tlv", op);
		return EINVAL;
	}
	bool df = false;
	for (uint32_t i = 0; i < req->nitems; i++)
		if ((req->items[i].type & 0xffffff) == ITEM_ESI) {
			*what |= 0x10;
			df = true;
		}
	if (!df || (op != IFR_ADD && op != IFR_CHANGE) || if_req_svcs.pfe_ifl_tlv_items == nullptr)
		return 0;
	int e = if_req_svcs.pfe_ifl_tlv_items(ifd, ifl, req->items, req->nitems, ITEM_ESI, op);
	if (e != 0)
		log(LOG_ERR, "%s:IFL %s.%u ESI DF info TLV (rtm op = %d) err:%d\n", "loop_iflconfig_tlv", ifd->ifd_name,
		    (unsigned)ifl->ifl_subunit, op, e);
	return e;
}

// What the interface download stored for the unit goes with it.
void loop_tlv_release(struct ifd_t *ifd, struct ifl_t *ifl)
{
	if (if_req_svcs.pfe_ifl_tlv_items != nullptr)
		(void)if_req_svcs.pfe_ifl_tlv_items(ifd, ifl, nullptr, 0, ITEM_ESI, IFR_DELETE);
}

int pseudo_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg, bool discard)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	uint32_t mask = rep() ? IFL_FLAGS_REP : IFL_FLAGS;
	switch (op) {
	case IFR_ADD: {
		if (ifd == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		const struct ifl_req *lr = arg->lreq;
		if (discard && lr->unit != 0)
			return EINVAL;
		auto *l = static_cast<struct loop_ifl *>(malloc(sizeof(struct loop_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
		if (l == nullptr)
			return ENOMEM;
		l->ifl.ifl_subunit = lr->unit;
		l->ifl.ifl_flags = lr->ifl_flags & mask;
		l->ifl.ifl_snmp_id = lr->snmp_id;
		l->ifl.ifl_aux_id = lr->aux_id;
		if (!discard) {
			l->options = lr->options;
			l->ifl.ifl_bandwidth = lr->rate != 0 ? lr->rate : ifd->ifd_media.ifm_speed;
		}
		if (int err = ifl_attach(ifd, &l->ifl, IFL_PFE_ID_UNKNOWN, 0)) {
			free(l, M_IFLOGICAL);
			return err;
		}
		uint32_t what = 0;
		if (!discard) {
			int err = loop_iflconfig_tlv(ifd, &l->ifl, arg->req, op, &what);
			if (err == 0 && (l->stats = malloc(LOOP_STATS_LEN, M_IFSTAT, M_NOWAIT | M_ZERO)) == nullptr)
				err = ENOMEM;
			if (err != 0) {
				loop_tlv_release(ifd, &l->ifl);
				ifl_detach(&l->ifl, IFL_PFE_ID_UNKNOWN, 0);
				free(l, M_IFLOGICAL);
				return err;
			}
		}
		arg->result = &l->ifl;
		return 0;
	}
	case IFR_CHANGE: {
		if (ifl == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		uint32_t what = 0, flags = arg->lreq->ifl_flags & mask;
		if (flags != ifl->ifl_flags) {
			ifl->ifl_flags = flags;
			what |= 0x1;
		}
		if (!discard && arg->lreq->options != loop_of(ifl)->options) {
			loop_of(ifl)->options = arg->lreq->options;
			what |= 0x4001;
			loop_opt_routes(ifl);
		}
		if (tun_req_snmp(&ifl->ifl_snmp_id, arg->lreq->snmp_id))
			what |= 0x20;
		if (!discard) {
			const uint64_t bw = arg->lreq->rate != 0 ? arg->lreq->rate : ifl->ifl_dev->ifd_media.ifm_speed;
			if (bw != ifl->ifl_bandwidth) {
				ifl->ifl_bandwidth = bw;
				what |= 0x40;
			}
			if (int err = loop_iflconfig_tlv(ifd != nullptr ? ifd : ifl->ifl_dev, ifl, arg->req, op, &what))
				return err;
		}
		if (what != 0)
			ifl_change(ifl, what);
		return 0;
	}
	case IFR_DELETE:
		if (ifl == nullptr)
			return EINVAL;
		// A unit goes after its families: they name it.
		if (ifl->ifl_family != nullptr)
			return EISCONN;
		if (!discard)
			loop_tlv_release(ifl->ifl_dev, ifl);
		ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
		if (!discard)
			free(loop_of(ifl)->stats, M_IFSTAT);
		free(ifl, M_IFLOGICAL);
		return 0;
	case IFR_GET:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

int loop_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg)
{
	return pseudo_iflconfig(ifd, ifl, op, arg, false);
}

int dsc_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg)
{
	return pseudo_iflconfig(ifd, ifl, op, arg, true);
}

// A unit's information items: its stored designated-forwarder
// information (item 389, the 11 bytes after the TLV's header).
int loop_iflinfo(int op, struct ifl_t *ifl, struct iff_info_builder *b)
{
	if (op == IFR_DELETE || b == nullptr || b->kind != IFF_INFO_ITEMS || if_req_svcs.pfe_ifl_tlv_find == nullptr)
		return 0;
	const uint8_t *t = if_req_svcs.pfe_ifl_tlv_find(ifl, ITEM_ESI);
	const uint32_t vlen = sizeof(struct if_ifl_esi_info_rec);
	if (t == nullptr || le16dec(t + 2) < 4 + vlen)
		return 0;
	rts_msg_info_rec *it = b->add(b->ctx, ITEM_ESI);
	if (it == nullptr)
		return ENOMEM;
	memcpy(&it->u.if_ifl_esi_info, t + 4, vlen);
	return 0;
}

const struct iff_procs_t any_loop_procs = {};

namespace {

int take_filters(struct iff_t *iff, const struct iff_config_arg *arg, int *changed)
{
	return iff_copy_filter_rec(iff, static_cast<const struct iffilter_rec *>(arg->arg), changed);
}

} // namespace

int loop_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg != nullptr ? arg->ifl : nullptr;
	uint8_t af = iff != nullptr ? iff->iff_af : arg != nullptr && arg->freq != nullptr ? arg->freq->af : 0;
	if (ifl == nullptr)
		return EINVAL;
	if (af != AF_INET_FAMILY && af != AF_INET6_FAMILY && af != AF_MPLS_FAMILY && af != AF_ISO_LOOP &&
	    !(af == AF_ANY_LOOP && ifl->ifl_subunit == 0))
		return EPROTONOSUPPORT;
	switch (op) {
	case IFR_ADD: {
		if (arg == nullptr || arg->freq == nullptr)
			return EINVAL;
		uint16_t rtbid = arg->freq->rtbid;
		if (af != AF_ANY_LOOP && rt_table_get(af, rtbid) == nullptr)
			return ENOENT;
		auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (f == nullptr)
			return ENOMEM;
		f->iff_procs = af == AF_INET_FAMILY ? &in_loop_procs
		    : af == AF_INET6_FAMILY         ? &in6_loop_procs
		    : af == AF_MPLS_FAMILY          ? &tag_loop_procs
		    : af == AF_ISO_LOOP             ? &iso_loop_procs
						    : &any_loop_procs;
		f->iff_flags = arg->freq->iff_flags;
		f->iff_mtu = 0xffffffffu;
		f->iff_af = af;
		f->iff_rtbid = rtbid;
		struct in_rtb_state *t = af == AF_INET_FAMILY ? in_rtb_state_get(rtbid, true) : nullptr;
		if (af == AF_INET_FAMILY && t == nullptr) {
			free(f, M_IFFAMILY);
			return ENOMEM;
		}
		int changed;
		if (int err = take_filters(f, arg, &changed)) {
			iff_free_filter(f);
			free(f, M_IFFAMILY);
			return err;
		}
		if (int err = iff_attach(ifl, f)) {
			iff_free_filter(f);
			free(f, M_IFFAMILY);
			return err;
		}
		if (t != nullptr)
			t->loop_iff = f;
		arg->result = f;
		return 0;
	}
	case IFR_CHANGE: {
		if (iff == nullptr || arg == nullptr || arg->freq == nullptr)
			return EINVAL;
		bool flags = iff->iff_flags != arg->freq->iff_flags;
		if (flags)
			iff->iff_flags = arg->freq->iff_flags;
		int changed;
		int err = take_filters(iff, arg, &changed);
		if (flags || (err == 0 && changed))
			iff_change(iff);
		arg->result = iff;
		return err;
	}
	case IFR_DELETE: {
		if (iff == nullptr)
			return EINVAL;
		struct in_rtb_state *t = af == AF_INET_FAMILY ? in_rtb_state_get(iff->iff_rtbid, false) : nullptr;
		if (t != nullptr && t->loop_iff == iff)
			t->loop_iff = nullptr;
		iff_remove(iff);
		iff_detach(iff);
		iff_free_filter(iff);
		free(iff, M_IFFAMILY);
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}

int dsc_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	uint8_t af = iff != nullptr ? iff->iff_af : arg != nullptr && arg->freq != nullptr ? arg->freq->af : 0;
	if (af != AF_INET_FAMILY)
		return EPROTONOSUPPORT;
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg != nullptr ? arg->ifl : nullptr;
	uint64_t flags = arg != nullptr && arg->freq != nullptr ? arg->freq->iff_flags : 0;
	uint16_t rtbid = arg != nullptr && arg->freq != nullptr ? arg->freq->rtbid : 0;
	struct iff_t *out = nullptr;
	int err = in_dsc_iffconfig(ifl, iff, op, flags, rtbid, &out);
	if (err == 0 && arg != nullptr)
		arg->result = out;
	return err;
}

struct ifd_t *pseudo_attach(const char *name, uint16_t devflags, uint8_t type, uint8_t kind, uint32_t flags,
    uint16_t index, uint32_t gen, bool discard)
{
	auto *d = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (d == nullptr)
		return nullptr;
	strlcpy(d->ifd_name, name, sizeof(d->ifd_name));
	d->ifd_devflags = devflags;
	d->ifd_media.ifm_mtu = 0xffffffffu;
	d->ifd_media.ifm_type = type;
	d->ifd_media.ifm_kind = kind;
	d->ifd_media.ifm_fpc_slot = 255;
	d->ifd_flags = flags;
	d->ifd_index = index;
	d->ifd_attr = 3;
	d->ifd_ifdconfig = pseudo_ifdconfig;
	d->ifd_iflconfig = discard ? dsc_iflconfig : loop_iflconfig;
	d->ifd_iffconfig = discard ? dsc_iffconfig : loop_iffconfig;
	if (!discard) {
		d->ifd_iffpointchange = if_generic_iffpointchange;
		d->ifd_iflitems = loop_iflinfo;
	}
	if (ifd_attach(d) != 0) {
		free(d, M_IFLOGICAL);
		return nullptr;
	}
	d->ifd_gen = gen;
	return d;
}

// The initialisers of the two modules: each attaches its static device.
int dsc_attach(void)
{
	if ((dsc_ifd = pseudo_attach("dsc", 3, 1, 2, 0x12, 5, 6, true)) == nullptr)
		panic("dsc attach");
	return 0;
}

int loop_attach(void)
{
	if ((lo_ifd = pseudo_attach("lo0", 0x103, 24, 1, 0x2, 6, 7, false)) == nullptr)
		panic("loop_attach");
	return 0;
}

int if_dsc_modevent(struct module *, int event, void *arg) { return modevent_load_once("if_dsc", event, arg); }
int if_loop_modevent(struct module *, int event, void *arg) { return modevent_load_once("if_loop", event, arg); }

moduledata_t if_dsc_mod = {"if_dsc", if_dsc_modevent, reinterpret_cast<void *>(dsc_attach)};
moduledata_t if_loop_mod = {"if_loop", if_loop_modevent, reinterpret_cast<void *>(loop_attach)};

} // namespace

struct ifd_t *if_loop_device(void) { return lo_ifd; }

uint32_t loop_ifl_options(const struct ifl_t *ifl)
{
	return ifl != nullptr && lo_ifd != nullptr && ifl->ifl_dev == lo_ifd
	    ? reinterpret_cast<const struct loop_ifl *>(ifl)->options
	    : 0;
}

// After the interface tables and the built-in route tables.
DECLARE_MODULE(if_dsc, if_dsc_mod, SI_SUB_CONFIGURE, SI_ORDER_MIDDLE);
DECLARE_MODULE(if_loop, if_loop_mod, SI_SUB_CONFIGURE, SI_ORDER_MIDDLE);
