// The board's link-services card: a small forwarding driver of our own,
// standing where a loadable link-services driver would. At start it
// registers the redundant link-services vector and the multilink driver
// vector, and makes the link-services devices a daemon names "ls-...".
// Their bundle units keep
// the kernel's multilink state; the driver's hooks answer every bundle,
// link and slot operation and log it. Fragmentation, reassembly and the
// bundles' data path are the engines'.
//
// A device's configuration sets what the driver tells the kernel: bit 0
// of its media link flags asks for static bundling, its minimum links are
// each bundle's. No device of this board is a redundant one. It also
// keeps the bundle state of a port the daemon makes an MFR bundle device
// (the interface download's board hook); that device's DLCIs are Frame
// Relay units.
//
// Locks: Giant, like the rest of the interface download.
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_mfr.h"
#include "sys/net/media/if_ml.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe_platform.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DECLARE(M_DEVBUF);
MALLOC_DECLARE(M_IFLOGICAL);

namespace {

constexpr uint16_t LSQ_MAX_LINKS = ML_MAX_LINKS;
constexpr uint16_t LSQ_LF_STATIC = 0x1;           // media link flags: bind links statically
constexpr uint32_t LSQ_IFL_FLAGS = 0x000F;        // the down reasons a request sets

const char *op_name(int op)
{
	switch (op) {
	case ML_BUNDLE_UP: return "bundle-up";
	case ML_BUNDLE_DOWN: return "bundle-down";
	case ML_BUNDLE_CHANGE: return "bundle-change";
	case ML_LINK_ADD: return "link-add";
	case ML_LINK_DELETE: return "link-delete";
	case ML_LINK_UP: return "link-up";
	case ML_LINK_DOWN: return "link-down";
	default: return "unknown";
	}
}

const char *dev_name(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "";
}

// The engines keep the bundle's data path: the driver has nothing to
// program and takes every operation.
int lsq_bundle_op(struct ifl_t *bundle, int op)
{
	log(LOG_INFO, "lsq: %s.%u %s\n", dev_name(bundle), bundle != nullptr ? bundle->ifl_subunit : 0u, op_name(op));
	return 0;
}

int lsq_link_op(struct ifl_t *bundle, int op, int link_id)
{
	log(LOG_INFO, "lsq: %s.%u %s link %d\n", dev_name(bundle), bundle != nullptr ? bundle->ifl_subunit : 0u,
	    op_name(op), link_id);
	return 0;
}

void lsq_slot_op(struct ifl_t *bundle, int link_id, int op)
{
	log(LOG_DEBUG, "lsq: %s.%u slot %d %s\n", dev_name(bundle), bundle != nullptr ? bundle->ifl_subunit : 0u,
	    link_id, op == ML_OP_ADD ? "filled" : "emptied");
}

const struct ml_driver_hooks lsq_hooks = { lsq_bundle_op, lsq_link_op, lsq_slot_op, nullptr, nullptr };

// The redundant link-services vector: no device here is one of a
// redundant pair, so each device and bundle is its own active one.
bool lsq_is_rlsq_ifd(const struct ifd_t *) { return false; }
struct ifd_t *lsq_active_ifd(struct ifd_t *ifd) { return ifd; }
struct ifl_t *lsq_active_ifl(struct ifl_t *bundle) { return bundle; }
struct ifl_t *lsq_member_ifl(struct ifl_t *, int *) { return nullptr; }

const struct ml_rlsq_apis lsq_rlsq_apis = { lsq_is_rlsq_ifd, lsq_active_ifd, lsq_active_ifl, lsq_member_ifl };

// The multilink driver vector: a unit's event (a DLCI of an MFR bundle
// changed: 18) and the bundle device's maximum number of links.
struct lsq_ml_apis {
	void (*link_event)(struct ifl_t *ifl, int event);
	int (*max_links)(struct ifd_t *ifd);
};

void lsq_link_event(struct ifl_t *ifl, int event)
{
	log(LOG_INFO, "lsq: %s.%u event %d\n", dev_name(ifl), ifl != nullptr ? ifl->ifl_subunit : 0u, event);
}

int lsq_max_links(struct ifd_t *ifd) { return ifd != nullptr && ifd->ifd_ml != nullptr ? ifd->ifd_ml->max_links : 0; }

const struct lsq_ml_apis lsq_ml_apis = { lsq_link_event, lsq_max_links };

uint8_t bundle_type_of(uint8_t encaps) { return encaps == ML_ENCAPS_MLPPP ? ML_BUNDLE_MLPPP : ML_BUNDLE_MLFR; }

uint8_t req_encaps(const struct ifl_req *lr)
{
	return lr->linkparams != nullptr && lr->linkparams_len > 5 ? lr->linkparams[5] : ML_ENCAPS_MLPPP;
}

// A bundle unit: multilink PPP (28) or multilink Frame Relay (29), its
// minimum links the device's.
int unit_add(struct ifd_t *ifd, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	const uint8_t encaps = req_encaps(lr);
	if (encaps != ML_ENCAPS_MLPPP && encaps != ML_ENCAPS_MLFR) {
		log(LOG_ERR, "lsq: %s.%u: encapsulation %u is not a bundle's\n", ifd->ifd_name, lr->unit, (unsigned)encaps);
		return EINVAL;
	}
	if (ifl_find(ifd, lr->unit) != nullptr)
		return EEXIST;
	auto *ifl = static_cast<struct ifl_t *>(malloc(sizeof(struct ifl_t), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (ifl == nullptr)
		return ENOMEM;
	ifl->ifl_subunit = lr->unit;
	ifl->ifl_flags = lr->flags & LSQ_IFL_FLAGS;
	ifl->ifl_encaps = encaps;
	ifl->ifl_linktype = bundle_type_of(encaps);
	ifl->ifl_lrid = (uint8_t)lr->lrid;
	ifl->ifl_snmp_id = lr->snmp_id;
	ifl->ifl_dev = ifd;
	if (int e = ifl_attach(ifd, ifl, IFL_PFE_ID_UNKNOWN, 0)) {
		free(ifl, M_IFLOGICAL);
		return e;
	}
	if (int e = ml_bundle_attach(ifl)) {
		ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
		free(ifl, M_IFLOGICAL);
		return e;
	}
	struct ml_bundle *b = ml_bundle_of(ifl);
	b->min_links = ifd->ifd_ml != nullptr && ifd->ifd_ml->min_links != 0 ? ifd->ifd_ml->min_links : 1;
	// a bundle comes up with its links
	ifl->ifl_flags |= ML_DOWN_HARD;
	log(LOG_INFO, "lsq: %s.%u bundle made, type %u, minimum links %u\n", ifd->ifd_name, ifl->ifl_subunit,
	    (unsigned)b->bundle_type, (unsigned)b->min_links);
	// the links that named it before it was made join now
	if (encaps == ML_ENCAPS_MLPPP)
		mlppp_add_links_to_bundle(ifd, ifl, ML_OP_ADD);
	arg->result = ifl;
	return 0;
}

int unit_delete(struct ifl_t *ifl)
{
	if (ifl->ifl_family != nullptr)
		return EBUSY;
	char name[ML_NAME_LEN];
	snprintf(name, sizeof(name), "%s.%u", dev_name(ifl), ifl->ifl_subunit);
	ml_bundle_detach(ifl);
	ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
	free(ifl, M_IFLOGICAL);
	log(LOG_INFO, "lsq: %s bundle gone\n", name);
	return 0;
}

int lsq_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	switch (op) {
	case IFR_ADD:
		return ifd != nullptr && arg != nullptr && arg->lreq != nullptr ? unit_add(ifd, arg) : EINVAL;
	case IFR_CHANGE:
		if (ifl == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		if ((arg->lreq->flags & ML_DOWN_CFG) != (ifl->ifl_flags & ML_DOWN_CFG)) {
			if (arg->lreq->flags & ML_DOWN_CFG)
				ml_down(ifl, ML_DOWN_CFG);
			else
				ml_up(ifl, ML_DOWN_CFG);
		}
		arg->result = ifl;
		return 0;
	case IFR_DELETE:
		return ifl != nullptr ? unit_delete(ifl) : EINVAL;
	default:
		return 0;
	}
}

int lsq_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg != nullptr ? arg->ifl : nullptr;
	const uint8_t af = iff != nullptr ? iff->iff_af : arg != nullptr && arg->freq != nullptr ? arg->freq->af : 0;
	if (ifl == nullptr || ml_bundle_of(ifl) == nullptr)
		return EINVAL;
	const bool mfr = is_mfr_bundle_ifl(ifl);
	switch (af) {
	case 2:
		return mfr ? in_mfr_iffconfig(ifl, iff, op, varg) : in_mlppp_iffconfig(ifl, iff, op, varg);
	case 28:
		return mfr ? in6_mfr_iffconfig(ifl, iff, op, varg) : in6_mlppp_iffconfig(ifl, iff, op, varg);
	default:
		return EPFNOSUPPORT;
	}
}

int lsq_ifdconfig(struct ifd_t *ifd, int op, void *varg)
{
	auto *req = static_cast<struct ifd_req *>(varg);
	switch (op) {
	case IFR_CHANGE: {
		if (req == nullptr)
			return EINVAL;
		const uint32_t was = ifd->ifd_flags;
		ifd->ifd_flags = (ifd->ifd_flags & ~0xFu) | (req->dev_flags & 0xFu);
		if (was != ifd->ifd_flags)
			ifd_change(ifd, 0x2);
		return 0;
	}
	case IFR_DELETE:
		log(LOG_INFO, "lsq: %s gone\n", ifd->ifd_name);
		ml_ifd_detach(ifd);
		ifd_detach(ifd);
		free(ifd, M_DEVBUF);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

int lsq_ifd_add(const char *name, uint32_t len, void *varg)
{
	auto *arg = static_cast<struct ifd_add_arg *>(varg);
	const struct ifd_req *req = arg->req;
	if (len == 0 || len >= IFD_NAMELEN)
		return EINVAL;
	auto *ifd = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (ifd == nullptr)
		return ENOMEM;
	memcpy(ifd->ifd_name, name, len);
	ifd->ifd_name[len] = '\0';
	ifd->ifd_index = req->index;
	ifd->ifd_snmp_id = req->snmp_id;
	if (req->attrs != nullptr) {
		ifd->ifd_media = req->attrs->media;
		ifd->ifd_media.ifm_pic_slot = req->attrs->pic_slot;
	}
	if (ifd->ifd_media.ifm_mtu == 0)
		ifd->ifd_media.ifm_mtu = 1504;
	ifd->ifd_devflags = 3;
	ifd->ifd_flags = req->dev_flags & 0xFu;
	ifd->ifd_ifdconfig = lsq_ifdconfig;
	ifd->ifd_iflconfig = lsq_iflconfig;
	ifd->ifd_iffconfig = lsq_iffconfig;
	if (int e = ml_ifd_attach(ifd, &lsq_hooks, LSQ_MAX_LINKS)) {
		free(ifd, M_DEVBUF);
		return e;
	}
	const struct ifd_media_blk *blk = req->attrs != nullptr ? req->attrs->blk : nullptr;
	ifd->ifd_ml->static_flags = blk != nullptr && (blk->linkflags & LSQ_LF_STATIC) ? 1 : 0;
	ifd->ifd_ml->min_links = blk != nullptr ? blk->min_links : 0;
	if (int e = ifd_attach(ifd)) {
		ml_ifd_detach(ifd);
		free(ifd, M_DEVBUF);
		return e;
	}
	log(LOG_INFO, "lsq: %s made, static bundling %s\n", ifd->ifd_name, ifd->ifd_ml->static_flags ? "on" : "off");
	arg->ifd = ifd;
	return 0;
}

// An MFR bundle device (a port of this card the daemon gives the MFR
// encapsulation and the bundle type): the driver keeps its bundle state,
// the engines its data path; its DLCIs are told each operation.
int lsq_mfr_bundle_op(struct ifl_t *dlci, int op)
{
	log(LOG_INFO, "lsq: %s.%u mfr bundle %s\n", dev_name(dlci), dlci != nullptr ? dlci->ifl_subunit : 0u,
	    op == MFR_BUNDLE_UP ? "up" : "down");
	return 0;
}

int lsq_mfr_link_op(struct ifl_t *dlci, int op, int link_id)
{
	log(LOG_INFO, "lsq: %s.%u mfr link %d op %d\n", dev_name(dlci), dlci != nullptr ? dlci->ifl_subunit : 0u,
	    link_id, op);
	return 0;
}

const struct mfr_mb_hooks lsq_mfr_hooks = { nullptr, nullptr, lsq_mfr_bundle_op, lsq_mfr_link_op, nullptr };

int lsq_mfr_bundle_attach(struct ifd_t *ifd, const struct ifd_media_blk *blk)
{
	const uint8_t type = ifd->ifd_media.ifm_type;
	// the bundle test reads the device's type, which the request may set
	ifd->ifd_media.ifm_type = blk->type != 0 ? blk->type : type;
	ifd->ifd_media.ifm_link = IFD_LINK_MFR;
	const int e = mfr_mb_attach(ifd, &lsq_mfr_hooks);
	if (e != 0) {
		ifd->ifd_media.ifm_type = type;
		return e;
	}
	struct mfr_mb *b = mfr_mb_of(ifd);
	b->static_flags = (blk->linkflags & LSQ_LF_STATIC) ? 1 : 0;
	if (blk->min_links != 0)
		b->min_links = blk->min_links;
	ifd->ifd_devflags |= MFR_DEV_UP;
	log(LOG_INFO, "lsq: %s mfr bundle made, static bundling %s, minimum links %u\n", ifd->ifd_name,
	    b->static_flags ? "on" : "off", (unsigned)b->min_links);
	return 0;
}

struct ifd_add_entry lsq_add;

void lsq_start(void *)
{
	ml_rlsq_vector = &lsq_rlsq_apis;
	(void)if_pfe_drv_rlsq_set_apis(&lsq_rlsq_apis);
	(void)if_pfe_drv_ml_set_apis(&lsq_ml_apis);
	if_pfe_mfr_bundle_attach = lsq_mfr_bundle_attach;
	strlcpy(lsq_add.name, "ls-", sizeof(lsq_add.name));
	lsq_add.add = lsq_ifd_add;
	ifd_add_register(&lsq_add);
}

} // namespace

SYSINIT(ztseries_lsq, SI_SUB_PSEUDO, SI_ORDER_ANY, lsq_start, nullptr);
