// The forwarding-engine pseudo devices ("pfe", "pfh"): one per engine,
// whose inet and inet6 families each own one next hop standing for the
// engine; the table from engine id to those next hops' indexes; and the
// engines a next hop's unit lives on.
//
// Locks: Giant (routing-socket requests, peer messages, module events).
#include "sys/netpfe/ifmedia/if_pfe_fpc.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "schema/info.h"
#include "schema/rdgroup.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_fmbb.h"
#include "sys/net/route/route.h"
#include "sys/net/tree/patricia.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifdl/if_pfe_platform.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/peer/pfe_modevent.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/nettnp/ttp.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"

MALLOC_DECLARE(M_IFLOGICAL);
MALLOC_DECLARE(M_IFFAMILY);
MALLOC_DECLARE(M_RTNEXTHOP);

int pfe_fpc_debug;
SYSCTL_INT(_net, OID_AUTO, pfe_fpc_debug, CTLFLAG_RW, &pfe_fpc_debug, 0, "enable pfe fpc debug");

struct patroot pfe_nh_patroot;
bool pfe_nh_pat_init;

struct ifd_add_entry ifd_add_if_pfe_fpc, ifd_add_if_pfe_pfe;

const struct if_pfe_driver if_pfe_fpc_driver = { if_pfe_fpc_ifdconfig_tlv, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr };

namespace {

int fpc_slot_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	return fpc_nhrequest(iff, a->type, a->index, (uint8_t)a->nh_flags, a->out);
}

// Port types of devices that are not an engine's ports.
constexpr uint16_t ENGINELESS_PORTS[] = { 0, 29, 30, 37, 79, 80, 97, 104, 106, 107, 108, 116, 126, 129, 132, 141, 142,
	143, 144, 153, 160, 162, 163, 164, 184, 187, 188, 189, 190, 192, 204 };
constexpr uint8_t LINK_NO_ENGINE = 70;
constexpr uint8_t FPC_NONE = 255;
constexpr uint16_t PT_PFH = 143, PT_PFE = 144;
constexpr uint32_t ITEM_REDUN = 321;
constexpr uint32_t IFD_FLAGS_REP = 0xe68baf0f, IFD_FLAGS = 0xe688af06;
constexpr uint8_t AF_INET_ = 2, AF_INET6_ = 28;

bool rep(void) { return qzv_kernel_caps[QZV_CAP_ISREP0] != 0; }

struct ifl_t *unit_of(const struct rnh_t *nh) { return nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr; }

void if_pfe_fpc_init(void *) { rnh_pfe_id_fn = rnh_get_pfe_id; }

bool is_pfe(const struct ifd_t *ifd) { return ifd != nullptr && ifd->ifd_media.ifm_porttype == PT_PFE; }
bool is_pfh(const struct ifd_t *ifd) { return ifd != nullptr && ifd->ifd_media.ifm_porttype == PT_PFH; }

struct pfe_nh_nd *node_of(uint8_t id)
{
	if (!pfe_nh_pat_init)
		return nullptr;
	struct patnode *n = patricia_get(&pfe_nh_patroot, 1, &id);
	return reinterpret_cast<struct pfe_nh_nd *>(n);
}

} // namespace

bool if_pfe_pseudo_snmp_take(uint32_t *stored, uint32_t asked)
{
	const uint32_t who = rts_ifstate_sender_rtsid();
	if (who != 7 && who != 12)
		return false;
	if ((asked == 0 && who == 7) || asked != *stored) {
		*stored = asked;
		return true;
	}
	return false;
}

uint32_t if_pfe_pseudo_requested_index(void)
{
	if (!rep())
		return 0;
	uint32_t second = 0, first = 0;
	if (rnh_addi_get_nhindex(&second, &first) != 0)
		return 0;
	return first;
}

namespace {

bool snmp_take(uint32_t *stored, uint32_t asked) { return if_pfe_pseudo_snmp_take(stored, asked); }
uint32_t requested_index(void) { return if_pfe_pseudo_requested_index(); }

struct ifd_t *dev_of(const struct iff_t *iff)
{
	return iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
}

} // namespace

constinit const struct iff_procs_t fpc_family_procs = iff_procs_make(0, { { IFFP_NHREQUEST, fpc_slot_nhrequest } });

struct if_pfe_fpc_ctx *if_pfe_fpc_ctx_of(const struct ifd_t *ifd)
{
	if (ifd == nullptr || ifd->ifd_pfe == nullptr || ifd->ifd_pfe->driver != &if_pfe_fpc_driver)
		return nullptr;
	return reinterpret_cast<struct if_pfe_fpc_ctx *>(ifd->ifd_pfe);
}

// ---- the per-engine next-hop index table

int pfe_id_to_pfe_nh_index(uint8_t pfe_id, uint32_t *index, uint8_t af)
{
	if (index == nullptr || (af != AF_INET_ && af != AF_INET6_))
		return EINVAL;
	struct pfe_nh_nd *n = node_of(pfe_id);
	if (n == nullptr)
		return ENOENT;
	*index = af == AF_INET_ ? n->pfe_nhidx_v4 : n->pfe_nhidx_v6;
	return 0;
}

namespace {

// The engine a family's device stands for, and the table's slot of the
// family's address family in an engine's node.
bool engine_of(struct iff_t *iff, uint8_t *id)
{
	struct ifd_t *ifd = dev_of(iff);
	if (!is_pfe(ifd))
		return false;
	struct if_pfe_fpc_ctx *c = if_pfe_fpc_ctx_of(ifd);
	*id = c != nullptr ? c->fe : 0;
	return true;
}

uint32_t *slot_of(struct pfe_nh_nd *n, struct iff_t *iff, const char *what)
{
	if (iff->iff_af == AF_INET_)
		return &n->pfe_nhidx_v4;
	if (iff->iff_af == AF_INET6_)
		return &n->pfe_nhidx_v6;
	panic("Wrong family for pfe nh %s\n", what);
}

void table_insert(struct iff_t *iff, struct rnh_t *nh)
{
	if (!pfe_nh_pat_init) {
		log(LOG_ERR, "%s: pfe nh pat tree not initialized.\n", "fpc_nhrequest");
		return;
	}
	uint8_t id;
	if (!engine_of(iff, &id))
		return;
	if (pfe_fpc_debug)
		log(LOG_DEBUG, "insert index %d, pfe id = %d\n", (int)nh->rnh_index, (int)id);
	struct pfe_nh_nd *n = node_of(id);
	const bool fresh = n == nullptr;
	if (fresh)
		n = static_cast<struct pfe_nh_nd *>(malloc(sizeof(*n), M_RTNEXTHOP, M_WAITOK | M_ZERO));
	uint32_t *slot = slot_of(n, iff, "for add");
	// A daemon can give two devices one engine: the engine keeps its
	// first next hop, and the other's is not in the table.
	if (!fresh && *slot != 0 && *slot != nh->rnh_index) {
		log(LOG_ERR, "%s: pfe id %d has %s nh %d already, %d not inserted.\n", "fpc_nhrequest", (int)id,
		    iff->iff_af == AF_INET_ ? "inet" : "inet6", (int)*slot, (int)nh->rnh_index);
		return;
	}
	*slot = nh->rnh_index;
	if (!fresh)
		return;
	n->pfe_id = id;
	patricia_node_init_length(&n->node, 1);
	if (!patricia_add(&pfe_nh_patroot, &n->node)) {
		free(n, M_RTNEXTHOP);
		log(LOG_ERR, "%s: rnh %d insertion failed.\n", "fpc_nhrequest", (int)nh->rnh_index);
	}
}

void table_remove(struct iff_t *iff, struct rnh_t *nh)
{
	uint8_t id;
	if (!engine_of(iff, &id))
		return;
	if (pfe_fpc_debug)
		log(LOG_DEBUG, "Remove index %d, pfe_id = %d\n", (int)nh->rnh_index, (int)id);
	struct pfe_nh_nd *n = node_of(id);
	if (n == nullptr)
		return;
	// only the next hop the table holds leaves it
	uint32_t *slot = slot_of(n, iff, "during delete");
	if (*slot == nh->rnh_index)
		*slot = 0;
	if (n->pfe_nhidx_v4 == 0 && n->pfe_nhidx_v6 == 0) {
		patricia_delete(&pfe_nh_patroot, &n->node);
		free(n, M_RTNEXTHOP);
	}
}

} // namespace

int fpc_nhrequest(struct iff_t *iff, uint8_t type, uint32_t index, uint8_t flags, struct rnh_t **out)
{
	if (out == nullptr)
		return EINVAL;
	*out = nullptr;
	if (iff == nullptr || type != RNH_UNICAST || flags != 0)
		return EINVAL;
	auto *f = reinterpret_cast<struct iff_fpc *>(iff);
	if (f->fpc_rnh != nullptr) {
		*out = f->fpc_rnh;
		return 0;
	}
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t), index, rt_iff_scope(iff));
	if (nh == nullptr)
		return ENOMEM;
	nh->rnh_output = ifoutput_discard;   // never sent through: it names the engine
	nh->rnh_iff = iff;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_af = iff->iff_af;
	nh->rnh_pad0 = 1;
	nh->rnh_kflags |= 0x8;
	nh->rnh_rtb_index = 1;
	nh->rnh_ifl_index = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
	rnh_ref_take(nh);
	if (rnh_attach(nh) != 0) {
		rnh_free(nh);
		return ENOMEM;
	}
	f->fpc_rnh = nh;
	table_insert(iff, nh);
	*out = nh;
	return 0;
}

// ---- devices

int if_pfe_fpc_ifd_add(const char *name, uint32_t len, void *varg)
{
	if (!pfe_nh_pat_init) {
		patricia_root_init(&pfe_nh_patroot, false, 1,
		    (uint8_t)(offsetof(struct pfe_nh_nd, pfe_id) - sizeof(struct patnode)));
		pfe_nh_pat_init = true;
	}
	auto *arg = static_cast<struct ifd_add_arg *>(varg);
	const struct ifd_req *req = arg != nullptr ? arg->req : nullptr;
	const struct ifd_attrs *a = req != nullptr ? req->attrs : nullptr;
	if (a == nullptr || name == nullptr || len == 0 || len > IFD_NAMELEN)
		return EINVAL;
	const struct ifmedia_t *m = &a->media;
	if (pfe_fpc_debug)
		log(LOG_DEBUG, "%s: intf = %.*s,  fe = %d\n", "if_pfe_fpc_ifd_add", (int)len, name, (int)a->loc2);
	if (m->ifm_fpc_slot >= platform_attributes.fpc_count) {
		log(LOG_CRIT, "if_pfe_fpc: Add attempted with bad nic %d/n", (int)m->ifm_fpc_slot);
		return EINVAL;
	}
	if (a->pic_slot >= platform_attributes.pics_per_fpc) {
		log(LOG_CRIT, "if_pfe_fpc: Add attempted with bad pic %d/n", (int)a->pic_slot);
		return EINVAL;
	}
	if (pfe_fpc_debug)
		log(LOG_DEBUG, "%s: port_type = %d\n", "if_pfe_fpc_ifd_add", (int)m->ifm_porttype);
	if (m->ifm_porttype != PT_PFH && m->ifm_porttype != PT_PFE) {
		log(LOG_CRIT, "if_pfe_fpc: Add attempted with unknown port type 0x%x\n", (unsigned)m->ifm_porttype);
		return EINVAL;
	}
	struct ifd_t *ifd = if_pfe_pseudo_alloc(sizeof(struct ifd_t), sizeof(struct if_pfe_fpc_ctx));
	if (ifd == nullptr) {
		log(LOG_ERR, "%s: Can not allocate mem for fpc_ifd\n", "if_pfe_fpc_ifd_add");
		return ENOMEM;
	}
	auto *c = reinterpret_cast<struct if_pfe_fpc_ctx *>(ifd->ifd_pfe);
	c->pfe.driver = &if_pfe_fpc_driver;
	be32enc(c->peer_mask, m->ifm_fpc_slot < 32 ? 1u << m->ifm_fpc_slot : 0);
	c->fe = a->loc2;
	c->pic_slot = a->pic_slot;
	c->port = a->port;
	c->channel = a->channel;
	ifd->ifd_media = *m;
	ifd->ifd_media.ifm_pic_slot = a->pic_slot;
	ifd->ifd_media.ifm_type = 40;
	ifd->ifd_media.ifm_link = 82;
	ifd->ifd_ifdconfig = if_pfe_fpc_ifdconfig;
	ifd->ifd_iflconfig = if_pfe_fpc_iflconfig;
	ifd->ifd_iffconfig = if_pfe_fpc_iffconfig;
	ifd->ifd_iffinfo = if_pfe_fpc_iffinfo;
	ifd->ifd_output = if_pfe_ttp_output;
	ifd->ifd_devinfo = if_pfe_fpc_devinfo;
	ifd->ifd_ifdpointchange = if_pfe_fpc_ifdpointchange;
	ifd->ifd_devflags = 3;
	memcpy(ifd->ifd_name, name, len);
	ifd->ifd_snmp_id = req->snmp_id;
	ifd->ifd_index = req->index;
	if (ifd_attach(ifd) != 0) {
		if_pfe_pseudo_free(ifd);
		return ENOMEM;
	}
	if (int e = ifd->ifd_ifdconfig(ifd, IFR_CHANGE, const_cast<struct ifd_req *>(req)); e != 0) {
		log(LOG_ERR, "%s: Failed to config new ifd\n", "if_pfe_fpc_ifd_add");
		(void)if_pfe_ifdconfig_delete(ifd);
		free(ifd, M_DEVBUF);
		return e;
	}
	if (c->pfe.opts.trace_flags & 0x2)
		log(LOG_DEBUG, "if_pfe_fpc: Added nic %d, pic %dport %d, chan %d, type %d(%s)\n", (int)m->ifm_fpc_slot,
		    (int)a->pic_slot, (int)a->port, (int)a->channel, (int)m->ifm_porttype,
		    m->ifm_porttype == PT_PFH ? "pfh" : "pfe");
	arg->ifd = ifd;
	return 0;
}

struct ifd_t *if_pfe_pseudo_alloc(size_t dev_size, size_t rec_size)
{
	auto *ifd = static_cast<struct ifd_t *>(malloc(dev_size, M_DEVBUF, M_NOWAIT | M_ZERO));
	if (ifd == nullptr)
		return nullptr;
	ifd->ifd_pfe = static_cast<struct ifd_pfe *>(malloc(rec_size, M_DEVBUF, M_NOWAIT | M_ZERO));
	if (ifd->ifd_pfe == nullptr) {
		free(ifd, M_DEVBUF);
		return nullptr;
	}
	return ifd;
}

void if_pfe_pseudo_free(struct ifd_t *ifd)
{
	free(ifd->ifd_pfe, M_DEVBUF);
	free(ifd, M_DEVBUF);
}

int if_pfe_pseudo_ifdconfig(struct ifd_t *ifd, int op, void *msg, bool flags)
{
	switch (op) {
	case IFR_ADD:
		return EINVAL;
	case IFR_GET:
		return 0;
	case IFR_DELETE:
		if (ifd == nullptr)
			return EINVAL;
		// Units go first (EBUSY); the common delete frees the engine
		// record and what the common configuration hung on it.
		if (int e = if_pfe_ifdconfig_delete(ifd); e != 0)
			return e;
		free(ifd, M_DEVBUF);
		return 0;
	case IFR_CHANGE:
		return if_pfe_pseudo_ifdchange(ifd, static_cast<const struct ifd_req *>(msg), flags);
	default:
		return EOPNOTSUPP;
	}
}

int if_pfe_fpc_ifdconfig(struct ifd_t *ifd, int op, void *msg) { return if_pfe_pseudo_ifdconfig(ifd, op, msg, true); }

int if_pfe_pseudo_ifdchange(struct ifd_t *ifd, const struct ifd_req *req, bool flags)
{
	if (ifd == nullptr || req == nullptr)
		return EINVAL;
	uint32_t bits = 0;
	if (snmp_take(&ifd->ifd_snmp_id, req->snmp_id))
		bits |= 0x20;
	struct if_item_list list = { req->items, req->nitems };
	const uint8_t *raw = nullptr;
	uint32_t raw_len = 0;
	if_pfe_items_raw(&list, &raw, &raw_len);
	struct if_info_obj info = {};
	bool any = false;
	if (req->nitems != 0 && req->items != nullptr) {
		info = { &list, 0, IFI_TYPE_IFD_ITEMS };
		any = true;
	} else if (raw != nullptr && raw_len != 0) {
		info = { raw, (uint16_t)(raw_len > 0xffff ? 0xffff : raw_len), IFI_TYPE_RAW };
		any = true;
	}
	if (any) {
		if (int e = if_pfe_ifdconfig_tlv(ifd, IFR_CHANGE, &info); e != 0)
			return e;
		bits |= 0x2000;
	}
	const uint32_t mask = rep() ? IFD_FLAGS_REP : IFD_FLAGS;
	if (flags && (ifd->ifd_flags & mask) != (req->dev_flags & mask)) {
		ifd->ifd_flags = (ifd->ifd_flags & ~mask) | (req->dev_flags & mask);
		bits |= 0x2;
	}
	if (bits != 0)
		ifd_change(ifd, bits);
	return 0;
}

int if_pfe_fpc_ifdconfig_tlv(uint32_t type, struct ifd_t *ifd, const uint8_t *tlv, const struct if_info_item *item)
{
	if (ifd == nullptr)
		return EINVAL;
	if (is_pfh(ifd) && !rep())
		return 0;
	if (pfe_fpc_debug)
		log(LOG_ERR, "%s: Got change for tlv %d for ifd %s \n", "if_pfe_fpc_ifdconfig_tlv", (int)type, ifd->ifd_name);
	if ((type & 0xffffff) != ITEM_REDUN)
		return EOPNOTSUPP;
	struct if_pfe_fpc_ctx *c = if_pfe_fpc_ctx_of(ifd);
	const uint8_t *v = nullptr;
	uint32_t len = 0;
	if_pfe_tlv_value(tlv, item, &v, &len);
	if (c == nullptr || v == nullptr || len < 1)
		return EINVAL;
	c->redun = v[0];
	return 0;
}

int if_pfe_fpc_ifdpointchange(struct ifd_t *ifd, int, void *request)
{
	const auto *pc = static_cast<const struct if_pc_req *>(request);
	struct if_pfe_fpc_ctx *c = if_pfe_fpc_ctx_of(ifd);
	if (c == nullptr || pc == nullptr)
		return EINVAL;
	bool changed = false;
	for (uint32_t i = 0; pc->items != nullptr && i < pc->nitems; i++) {
		const struct if_info_item *it = &pc->items[i];
		if (it->type == IFTLV_GENERIC)
			continue;
		if (rep() && is_pfh(ifd))
			continue;
		if (pfe_fpc_debug)
			log(LOG_ERR, "%s: Got change for tlv %d for ifd %s \n", "if_pfe_fpc_ifdpointchange_tlv",
			    (int)(it->type & 0xffffff), ifd->ifd_name);
		if ((it->type & 0xffffff) != ITEM_REDUN)
			return EOPNOTSUPP;
		const uint8_t *v = nullptr;
		uint32_t len = 0;
		if_pfe_tlv_value(nullptr, it, &v, &len);
		if (v == nullptr || len < 1)
			return EINVAL;
		if (v[0] != c->redun) {
			c->redun = v[0];
			changed = true;
		}
	}
	if (changed)
		ifd_change(ifd, 1);
	return if_pfe_ifdpointchange(ifd, pc);
}

int if_pfe_fpc_devinfo(struct ifd_t *ifd, struct ifd_devinfo_req *req)
{
	if (!is_pfe(ifd) || req == nullptr)
		return 0;
	struct if_pfe_fpc_ctx *c = if_pfe_fpc_ctx_of(ifd);
	if (c == nullptr)
		return 0;
	if (pfe_fpc_debug) {
		log(LOG_ERR, "%s for ifd %s \n", "if_pfe_fpc_devinfo", ifd->ifd_name);
		log(LOG_ERR, "%s ifi_type %d \n", "if_pfe_fpc_devinfo", (int)req->format);
	}
	if (req->format == 0 || req->format == 255)
		req->format = IFD_DEVINFO_TLV;
	switch (req->format) {
	case IFD_DEVINFO_TLV:
		// A plain area: the item as type and value, the rest unwritten.
		if (req->area == nullptr || req->area_len < 8)
			return ENOBUFS;
		be32enc(req->area, ITEM_REDUN);
		req->area[4] = c->redun;
		return 0;
	case IFD_DEVINFO_ITEMS: {
		if (req->hdr == nullptr || req->chain == nullptr)
			return EINVAL;
		auto *it = static_cast<rts_msg_info_rec *>(rts_idl_alloc(sizeof(rts_msg_info_rec), req->chain));
		if (it == nullptr)
			return ENOMEM;
		memset(it, 0, sizeof(*it));
		it->sel = ITEM_REDUN;
		it->u.rd_pfe_redun_info.pfe_redun_info = c->redun;
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}

// ---- units

int if_pfe_pseudo_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg, uint32_t mask,
    bool refuse_raw, int (*family)(struct ifd_t *, struct ifl_t *))
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	if (refuse_raw && op != IFR_DELETE && arg != nullptr && arg->req != nullptr) {
		struct if_item_list list = { arg->req->items, arg->req->nitems };
		const uint8_t *raw = nullptr;
		uint32_t raw_len = 0;
		if_pfe_items_raw(&list, &raw, &raw_len);
		if (raw != nullptr && raw_len != 0)
			return EINVAL;
	}
	switch (op) {
	case IFR_ADD: {
		if (ifd == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		arg->result = nullptr;
		const struct ifl_req *lr = arg->lreq;
		auto *u = static_cast<struct ifl_t *>(malloc(sizeof(struct ifl_t), M_IFLOGICAL, M_NOWAIT | M_ZERO));
		if (u == nullptr)
			return ENOMEM;
		u->ifl_subunit = lr->unit;
		u->ifl_flags = lr->ifl_flags & mask;
		u->ifl_snmp_id = lr->snmp_id;
		u->ifl_index = lr->index;
		u->ifl_linktype = 3;
		u->ifl_encaps = 14;
		if (int e = ifl_attach(ifd, u, IFL_PFE_ID_UNKNOWN, 0); e != 0) {
			free(u, M_IFLOGICAL);
			return e;
		}
		if (family != nullptr) {
			if (int e = family(ifd, u); e != 0) {
				ifl_detach(u, IFL_PFE_ID_UNKNOWN, 0);
				free(u, M_IFLOGICAL);
				return e;
			}
		}
		arg->result = u;
		return 0;
	}
	case IFR_CHANGE:
		if (ifl == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		if (snmp_take(&ifl->ifl_snmp_id, arg->lreq->snmp_id))
			ifl_change(ifl, 0x20);
		return 0;
	case IFR_GET:
		return 0;
	case IFR_DELETE:
		if (ifl == nullptr)
			return EINVAL;
		if (ifl->ifl_family != nullptr)
			return EBUSY;
		ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
		free(ifl, M_IFLOGICAL);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

int if_pfe_fpc_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg)
{
	return if_pfe_pseudo_iflconfig(ifd, ifl, op, arg, 0xffffffffu, false, nullptr);
}

// ---- families

int if_pfe_fpc_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	const uint8_t af = iff != nullptr ? iff->iff_af : arg != nullptr && arg->freq != nullptr ? arg->freq->af : 0;
	if (af != AF_INET_ && af != AF_INET6_)
		return EPROTONOSUPPORT;
	if (op == IFR_ADD) {
		if (arg == nullptr || arg->freq == nullptr || arg->ifl == nullptr)
			return EINVAL;
		arg->result = nullptr;
		auto *f = static_cast<struct iff_fpc *>(malloc(sizeof(struct iff_fpc), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (f == nullptr)
			return ENOMEM;
		f->iff.iff_procs = &fpc_family_procs;
		f->iff.iff_flags = arg->freq->iff_flags;
		f->iff.iff_af = af;
		f->iff.iff_rtbid = arg->freq->rtbid;
		if (int e = iff_attach(arg->ifl, &f->iff); e != 0) {
			free(f, M_IFFAMILY);
			return e;
		}
		struct rnh_t *nh = nullptr;
		if (int e = fpc_nhrequest(&f->iff, RNH_UNICAST, requested_index(), 0, &nh); e != 0) {
			if (pfe_fpc_debug)
				log(LOG_ERR, "%s: nhreqest failed (%d)\n", "if_pfe_fpc_iffconfig", e);
			iff_remove(&f->iff);
			iff_detach(&f->iff);
			free(f, M_IFFAMILY);
			return e;
		}
		arg->result = &f->iff;
		return 0;
	}
	if (op != IFR_DELETE)
		return EOPNOTSUPP;
	if (iff == nullptr)
		return EINVAL;
	auto *f = reinterpret_cast<struct iff_fpc *>(iff);
	struct rnh_t *nh = f->fpc_rnh;
	if (nh == nullptr)
		panic("iff_fpc->fpc_rnh");
	table_remove(iff, nh);
	iff_remove(iff);
	iff_detach(iff);
	f->fpc_rnh = nullptr;
	// The family's reference goes; the next hop leaves with the family.
	rnh_ref_drop(nh);
	rnh_detach(nh);
	free(f, M_IFFAMILY);
	return 0;
}

int if_pfe_pseudo_nh_item(struct iff_info_builder *b, const struct rnh_t *nh)
{
	if (b == nullptr || nh == nullptr || b->kind != IFF_INFO_ITEMS)
		return 0;
	const struct if_obj_entry e = { IF_OBJ_NH, PSEUDO_IFF_NH_SLOT, nh->rnh_index };
	return if_obj_index_item(b, &e, 1);
}

int if_pfe_fpc_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	if (op == IFR_DELETE || iff == nullptr)
		return 0;
	return if_pfe_pseudo_nh_item(b, reinterpret_cast<struct iff_fpc *>(iff)->fpc_rnh);
}

// ---- the engines of a next hop

uint32_t if_pfe_fpc_engine_of(const struct ifd_t *ifd)
{
	if (const struct if_pfe_fpc_ctx *c = if_pfe_fpc_ctx_of(ifd))
		return c->fe;
	return ifd->ifd_media.ifm_fpc_slot;
}

bool if_pfe_fpc_engineless(const struct ifd_t *ifd)
{
	if (ifd->ifd_media.ifm_fpc_slot == FPC_NONE || ifd->ifd_media.ifm_link == LINK_NO_ENGINE)
		return true;
	for (uint16_t p : ENGINELESS_PORTS)
		if (ifd->ifd_media.ifm_porttype == p)
			return true;
	return ifd->ifd_pic != nullptr && attrib_pic_is_pfe_based(ifd->ifd_pic) != 0;
}

namespace {

// The unit of a next hop checked for the two lists: 0 and the unit, or the
// error both answer.
int list_unit(struct rnh_t *nh, uint32_t cap, const uint32_t *out, const uint32_t *count, struct ifl_t **unit,
    bool *bundle)
{
	if (nh == nullptr || nh->rnh_iff == nullptr || out == nullptr || cap == 0 || count == nullptr)
		return EINVAL;
	struct ifl_t *u = unit_of(nh);
	struct ifd_t *dev = u != nullptr ? u->ifl_dev : nullptr;
	if (dev == nullptr)
		return EINVAL;
	*bundle = is_aggregate_ifl(u);
	if (!*bundle && if_pfe_fpc_engineless(dev))
		return EOPNOTSUPP;
	if (*bundle && agg_num_child_links(u) > cap)
		return EOVERFLOW;
	*unit = u;
	return 0;
}

// Each member device of a bundle unit, in member order.
template <typename F> void each_member(struct ifl_t *unit, uint32_t cap, F &&f)
{
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	uint32_t n = 0;
	for (uint32_t i = 0; b != nullptr && i < AGG_MAX_LINKS && n < cap; i++) {
		struct ifl_t *m = agg_get_member(b, i);
		if (m != nullptr && m->ifl_dev != nullptr) {
			n++;
			if (!f(m->ifl_dev))
				return;
		}
	}
}

} // namespace

int rnh_get_pfe_id(struct rnh_t *nh, uint32_t cap, uint32_t *ids, uint32_t *count)
{
	struct ifl_t *unit = nullptr;
	bool bundle = false;
	if (int e = list_unit(nh, cap, ids, count, &unit, &bundle); e != 0)
		return e;
	if (!bundle) {
		ids[0] = if_pfe_fpc_engine_of(unit->ifl_dev);
		*count = 1;
		return 0;
	}
	uint32_t n = 0;
	each_member(unit, cap, [&](struct ifd_t *dev) {
		ids[n++] = if_pfe_fpc_engine_of(dev);
		return true;
	});
	*count = n;
	return 0;
}

int rnh_get_pfe_nh_idx(struct rnh_t *nh, uint32_t cap, uint32_t *idx, uint32_t *count)
{
	struct ifl_t *unit = nullptr;
	bool bundle = false;
	if (int e = list_unit(nh, cap, idx, count, &unit, &bundle); e != 0)
		return e;
	const uint8_t af = nh->rnh_iff->iff_af;
	if (!bundle) {
		if (int e = pfe_id_to_pfe_nh_index((uint8_t)if_pfe_fpc_engine_of(unit->ifl_dev), &idx[0], af); e != 0)
			return e;
		*count = 1;
		return 0;
	}
	bool seen[256] = {};
	uint32_t n = 0;
	int err = 0;
	each_member(unit, cap, [&](struct ifd_t *dev) {
		const uint8_t id = (uint8_t)if_pfe_fpc_engine_of(dev);
		if (seen[id])
			return true;
		seen[id] = true;
		if ((err = pfe_id_to_pfe_nh_index(id, &idx[n], af)) != 0) {
			log(LOG_ERR, "Can not get child pfe nh, err = %d\n", err);
			return false;
		}
		n++;
		return true;
	});
	if (err != 0)
		return err;
	*count = n;
	return 0;
}

// ---- module

int if_pfe_fpc_attach(void)
{
	static bool done;
	if (done)
		return 0;
	done = true;
	strlcpy(ifd_add_if_pfe_fpc.name, "pfh", sizeof(ifd_add_if_pfe_fpc.name));
	ifd_add_if_pfe_fpc.add = if_pfe_fpc_ifd_add;
	ifd_add_register(&ifd_add_if_pfe_fpc);
	strlcpy(ifd_add_if_pfe_pfe.name, "pfe", sizeof(ifd_add_if_pfe_pfe.name));
	ifd_add_if_pfe_pfe.add = if_pfe_fpc_ifd_add;
	ifd_add_register(&ifd_add_if_pfe_pfe);
	return 0;
}

int if_pfe_fpc_modevent(struct module *, int event, void *argument)
{
	return pfe_modevent_load_once("if_pfe_fpc", event, argument);
}

moduledata_t if_pfe_fpc_mod = { "if_pfe_fpc", if_pfe_fpc_modevent, reinterpret_cast<void *>(if_pfe_fpc_attach) };

DECLARE_MODULE(if_pfe_fpc, if_pfe_fpc_mod, SI_SUB_PSEUDO, SI_ORDER_ANY);
SYSINIT(if_pfe_fpc, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, if_pfe_fpc_init, nullptr);
