// One configuration routine for the families of PPP, Cisco HDLC and
// multilink bundle units: what the kinds do alike, with their own steps
// from their tables.
#include "sys/net/media/if_uppp_fam.h"

#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_uppp.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"

namespace {

constexpr uint64_t IFF_F_DOWN = 0x4;
constexpr uint8_t IFD_MEDIA_DIALER = 27;

bool replica() { return if_platform()->is_rep != 0; }

int fam_add(const struct uppp_fam_ops *ops, struct ifl_t *ifl, const struct iff_req *r,
    const struct iffilter_rec *filters, struct iff_config_arg *arg)
{
	// This check runs before anything is allocated, so a refusal here needs no cleanup.
	if (ops->add_check != nullptr)
		if (int e = ops->add_check(ifl, r))
			return e;
	// M_NOWAIT means the allocation can fail instead of sleeping, and M_ZERO leaves the fields not
	// set below at zero.
	auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
	if (f == nullptr)
		return ENOMEM;
	if (ops->media_alloc != nullptr && ops->media_alloc(f, r) != 0) {
		// ops->free takes over the undoing only after the media step has succeeded. A failed step
		// gives ENOMEM, whatever code the hook returned.
		free(f, M_IFFAMILY);
		return ENOMEM;
	}
	// the MTU rules read the family number
	f->iff_af = ops->af;
	f->iff_rtbid = r->rtbid;
	f->iff_procs = ops->procs(ifl);
	f->iff_flags = ops->add_flags(r->iff_flags);
	// The flag is added after add_flags, so a request cannot keep such a unit's family up.
	if (ops->starts_down && ops->ppp_unit(ifl) && !replica() && !(ops->dialer_starts_up && ifl_is_dialer(ifl)))
		f->iff_flags |= IFF_F_DOWN;
	ops->add_mtu(f, ifl, r->mtu);
	int changed = 0;
	// Until iff_attach succeeds, ops->free alone undoes the work.
	if (int e = iff_copy_filter_rec(f, filters, &changed)) {
		ops->free(f);
		return e;
	}
	if (int e = iff_attach(ifl, f)) {
		ops->free(f);
		return e;
	}
	if ((ops->options_unit != nullptr ? ops->options_unit : ops->ppp_unit)(ifl))
		if (int e = uppp_iff_add_handle_tlvs(ifl, f, r)) {
			// off the unit's list before it is freed
			uppp_iff_add_undo(ifl, f);
			// An address that survives the undo keeps the record attached, since detaching it
			// would be fatal. The caller gets the error and a null result.
			if (f->iff_addrs != nullptr) {
				log(LOG_ERR, "%s.%u: family %u keeps an address its refused add made\n",
				    ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "?", (unsigned)ifl->ifl_subunit,
				    (unsigned)f->iff_af);
				return e;
			}
			// Same order as fam_delete: next hops, removal, detach, then the memory.
			ops->release(f);
			iff_remove(f);
			iff_detach(f);
			ops->free(f);
			return e;
		}
	arg->result = f;
	return 0;
}

// A point change carries only the PPP support's state: nothing else of the
// request is applied.
int fam_change(const struct uppp_fam_ops *ops, struct ifl_t *ifl, struct iff_t *iff, const struct iff_req *r,
    const struct iffilter_rec *filters, struct iff_config_arg *arg)
{
	// Set before any step can fail, so the caller gets the record even with an error.
	arg->result = iff;
	uint32_t indicator = ops->indicator_from_request ? r->flags : 0;
	if (ops->ppp_unit(ifl)) {
		if (int e = uppp_iff_change(ifl, iff, r, &indicator))
			return e;
		// Only PPP units get this shortcut. On other units a request with the point-change flag
		// goes to ops->change like the rest.
		if (r->flags & IFFR_F_POINTCHANGE) {
			if (indicator != 0)
				iff_change(iff);
			return 0;
		}
	}
	return ops->change(ifl, iff, r, filters, indicator);
}

int fam_delete(const struct uppp_fam_ops *ops, struct iff_t *iff, struct iff_config_arg *arg)
{
	if (ops->delete_needs_no_addrs && iff->iff_addrs != nullptr) {
		// detaching a family that has addresses is fatal
		if (arg != nullptr)
			arg->result = iff;
		return EISCONN;
	}
	// The PPP state is cleaned up while the record is still attached, because the unit is reached
	// through iff_ifl.
	ops->release(iff);
	if (ops->ppp_unit(iff->iff_ifl))
		uppp_iff_cleanup(iff);
	iff_remove(iff);
	iff_detach(iff);
	ops->free(iff);
	return 0;
}

} // namespace

bool ifl_is_dialer(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media.ifm_type == IFD_MEDIA_DIALER;
}

bool is_ppp_runnable(const struct ifl_t *ifl) { return ifl != nullptr && ifl->ifl_dev != nullptr; }

int uppp_fam_config(const struct uppp_fam_ops *ops, struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	const struct iff_req *r = arg != nullptr ? arg->freq : nullptr;
	const auto *filters = arg != nullptr ? static_cast<const struct iffilter_rec *>(arg->arg) : nullptr;
	if (arg != nullptr)
		arg->result = nullptr;
	// With a floor of 1280, an MTU of 1 to 1279 is refused, while 1280 passes. An MTU of 0 also
	// passes and is left to the family's own steps.
	if ((op == IFR_ADD || op == IFR_CHANGE) && r != nullptr && r->mtu >= 1 && r->mtu < ops->mtu_floor)
		return EINVAL;
	switch (op) {
	case IFR_ADD:
		if (ifl == nullptr || r == nullptr || arg == nullptr)
			return EINVAL;
		return fam_add(ops, ifl, r, filters, arg);
	case IFR_CHANGE:
		if (ifl == nullptr || iff == nullptr || r == nullptr || arg == nullptr)
			return EINVAL;
		return fam_change(ops, ifl, iff, r, filters, arg);
	// A delete needs only the record: arg may be null and ifl is not used.
	case IFR_DELETE:
		if (iff == nullptr)
			return EINVAL;
		return fam_delete(ops, iff, arg);
	default:
		return EOPNOTSUPP;
	}
}
