// Container interfaces ("ci"): a bundle device over member ports whose
// members the forwarding engines make active one by one. The device keeps
// its link-protection options, its mode octet and the aggregate kind bits
// (the container type the container next hops read); its media kind
// decides which member media its units take.
//
// Locks: Giant (the interface requests).
#include "schema/info.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/media/if_atm.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_agg_lookup.h"
#include "sys/netpfe/ifmedia/if_pfe_agg_ptree.h"
#include "sys/netpfe/ifmedia/if_pfe_ci.h"
#include "sys/netpfe/ifmedia/if_pfe_rlt_decode.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netpfe/stats/if_pfe_agg_stats.h"
#include "sys/module.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/sys/platform_hooks.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Builds a container device from an add request, takes its flag, media and item changes, creates
// its units, and binds member units to those units. A member's link address names its bundle unit
// as device and unit number, and that name is the meeting point: the member is recorded under it
// first, then joins at once if the unit exists, or when the unit is added. Joining and leaving
// each pair the bundle table, the member family's not-in-bundle flag and the name record, so the
// three must change together. Link-state changes are filtered here before they reach the container
// next hops. Registration at boot connects all this to the interface and ATM code.
MALLOC_DECLARE(M_IFLOGICAL);
MALLOC_DECLARE(M_IFFAMILY);

uint64_t agg_max_bandwidth = AGG_MAX_BANDWIDTH_DEFAULT;

namespace {

// Slot number a container carries instead of a real card slot: an add request must name it, and
// the new device stores it.
constexpr uint8_t CI_NIC = 255;
constexpr uint32_t CI_LP_OPTS = 168;
constexpr uint32_t CI_TLV_LP_OPTIONS = 70;    // agg_parent_options
constexpr uint32_t CI_TLV_MODE = 218;         // if_pfe_container_options
constexpr uint32_t CI_INFO_DRIVER = 4;        // the driver part, 40 octets
constexpr uint8_t CI_KIND_BITS = IFD_AGG_KIND_MASK;
// Each keep mask is its take mask's complement.
constexpr uint32_t CI_TAKE_REP = 0xe68baf0f, CI_KEEP_REP = 0x197450f0;
// A master takes fewer bits than a replica: the two take masks differ by 0x00030009, so on a
// master those bits of a request are ignored and the device keeps its own.
constexpr uint32_t CI_TAKE = 0xe688af06, CI_KEEP = 0x197750f9;
// What a change reports: its configuration (the items, which a message
// then carries), its flags, its media.
constexpr uint32_t CI_CHG_CONFIG = 0x1, CI_CHG_FLAGS = 0x2, CI_CHG_MEDIA = 0x4;
// Set on a new container of a master. The bit is outside CI_TAKE, so a configuration request
// cannot clear it there.
constexpr uint32_t CI_DOWN = 0x1;
constexpr int CI_EBUSY_UNITS = 56;            // the media kind cannot change under units

// The add parameters of a container flavour.
struct ci_params {
	uint32_t mtu;
	uint8_t p1, p2;
};
// The MTU is a starting value that the add request's own MTU may replace straight away; the two
// octets are just stored in the device.
constexpr struct ci_params ci_add_params = { 9192, 2, 250 };

// ifd must stay the first field: ci_of casts the device pointer to this record, and ci_free
// releases the whole record through it.
struct ci_ifd {
	struct ifd_t ifd;
	uint8_t param[2];
	uint8_t media_kind;
	uint8_t mode;                  // the mode octet (item 218)
	uint8_t min_links;
	uint64_t min_bandwidth;
	uint8_t lp_opts[CI_LP_OPTS];   // link-protection options (item 70)
};

int cont_ifdconfig(struct ifd_t *ifd, int op, void *request);
int if_pfe_cont_devinfo(struct ifd_t *ifd, struct ifd_devinfo_req *req);

// A device is recognised by its configuration hook, not by its name. Null and devices with another
// hook give null, so the hook has to be in place before anything that relies on this test runs.
struct ci_ifd *ci_of(struct ifd_t *ifd)
{
	return ifd != nullptr && ifd->ifd_ifdconfig == cont_ifdconfig ? reinterpret_cast<struct ci_ifd *>(ifd) : nullptr;
}

bool rep(void) { return if_platform()->is_rep != 0; }

// The driver's debug flag: the refused media changes are logged.
bool ci_debug = false;

bool issu_window(void) { return qzv_issu_state >= 49 && qzv_issu_state <= 191; }

bool has_units(struct ifd_t *ifd) { return ifl_findnext(ifd, nullptr) != nullptr; }

int cont_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg);

bool atm_kind(uint8_t kind) { return kind == 8 || kind == 22 || kind == 33 || kind == 46; }

// The member media a container can take, and the unit hook that goes with
// them; the device's link byte carries the kind to its readers. The
// point-to-point kinds need family code this kernel does not have; an
// ATM container takes units (its families, like those of ATM units, are
// not here).
int media_kind_change(struct ci_ifd *d, uint8_t kind)
{
	// The same kind passes before the unit check, so a request that repeats the current kind
	// succeeds on a container with units. A new device has kind 0, so a request with kind 0 passes
	// there and is EINVAL once a kind is set.
	if (kind == d->media_kind)
		return 0;
	if (has_units(&d->ifd))
		return CI_EBUSY_UNITS;
	switch (kind) {
	case 44: case 8: case 22: case 33: case 46:
		d->media_kind = kind;
		d->ifd.ifd_media.ifm_link = kind;
		// Kind 44 leaves the unit hook null; the other accepted kinds get cont_iflconfig. The hook
		// follows the kind, which is why the kind is frozen while units exist.
		d->ifd.ifd_iflconfig = atm_kind(kind) ? cont_iflconfig : nullptr;
		return 0;
	case 4: case 6:
		log(LOG_ERR, "%s: media kind %u has no member media here\n", d->ifd.ifd_name, (unsigned)kind);
		return EOPNOTSUPP;
	default:
		return EINVAL;
	}
}

// Flag bits a new unit takes from its request. A replica also accepts 0x00601009, which a master
// drops.
constexpr uint32_t CI_IFL_TAKE_REP = 0xf9ffbddf, CI_IFL_TAKE = 0xf99fadd6;

// A container unit: the circuit its families send over, the up member's.
struct ci_ifl {
	struct ifl_t ifl;
	struct atm_parent_rw rw;
};

void ci_join_waiting(struct ifl_t *unit);
// Example: a unit with flags 0x13 and a request of 0x4 becomes (0x13 & ~0x6) | 0x4 = 0x15; the
// other bits of the request are ignored.
constexpr uint32_t CI_IFL_CHANGE = 0x6;        // the flag bits a change takes
constexpr uint8_t CI_ATM_ENCAPS = 1;          // an ATM unit's default encapsulation

// A container's units: each a bundle unit of the container (its member
// table, which member families would fill); a unit goes after its
// families.
int cont_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	struct ci_ifd *d = ci_of(ifd);
	switch (op) {
	case IFR_ADD: {
		if (d == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		const struct ifl_req *lr = arg->lreq;
		if (ifl_find(ifd, lr->unit) != nullptr)
			return EEXIST;
		// a point-to-point container has its one unit
		if ((d->media_kind == 4 || d->media_kind == 6) && has_units(ifd))
			return EEXIST;
		auto *cu = static_cast<struct ci_ifl *>(malloc(sizeof(struct ci_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
		if (cu == nullptr)
			return ENOMEM;
		struct ifl_t *u = &cu->ifl;
		u->ifl_subunit = lr->unit;
		u->ifl_flags = lr->ifl_flags & (rep() ? CI_IFL_TAKE_REP : CI_IFL_TAKE);
		// The encapsulation is the sixth octet of the link parameters, so fewer than six octets
		// count as 0. On an ATM kind 0 becomes the default: 5 octets give 1, while 6 octets ending
		// in 3 give 3.
		const uint8_t encaps = lr->linkparams != nullptr && lr->linkparams_len > 5 ? lr->linkparams[5] : 0;
		u->ifl_encaps = encaps == 0 && atm_kind(d->media_kind) ? CI_ATM_ENCAPS : encaps;
		u->ifl_snmp_id = lr->snmp_id;
		u->ifl_aux_id = lr->aux_id;
		if (int err = ifl_attach(ifd, u, IFL_PFE_ID_UNKNOWN, 0)) {
			free(u, M_IFLOGICAL);
			return err;
		}
		// The bundle hangs on an attached unit, so a failure here undoes the attach before the
		// free.
		if (if_pfe_agg_bundle_create(u) == nullptr) {
			ifl_detach(u, IFL_PFE_ID_UNKNOWN, 0);
			free(u, M_IFLOGICAL);
			return ENOMEM;
		}
		arg->result = u;
		// The bundle exists by now, which ci_member_join requires. A waiting member that fails to
		// join does not fail the add: the unit stays and the result is 0.
		if_pfe_agg_rep_membership_change(u);
		ci_join_waiting(u);
		return 0;
	}
	case IFR_CHANGE: {
		if (ifl == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		uint32_t what = 0;
		const uint32_t flags = (ifl->ifl_flags & ~CI_IFL_CHANGE) | (arg->lreq->ifl_flags & CI_IFL_CHANGE);
		if (flags != ifl->ifl_flags) {
			ifl->ifl_flags = flags;
			what |= 0x1;
		}
		if (what != 0)
			ifl_change(ifl, what);
		// Reported even when no flag differed, unlike ifl_change, which runs just for a real
		// difference.
		if_pfe_agg_rep_membership_change(ifl);
		return 0;
	}
	case IFR_DELETE: {
		if (ifl == nullptr)
			return EINVAL;
		if (ifl->ifl_family != nullptr)
			return CI_EBUSY_UNITS;
		// the members stay, waiting for the unit to come back
		if (struct agg_bundle *b = if_pfe_agg_get_bundle(ifl))
			for (uint32_t i = 0; i < AGG_MAX_LINKS; i++)
				if (struct ifl_t *m = b->link[i].ifl)
					(void)ci_member_leave(ifl, m, false);
		// ENOENT is accepted, so a unit without a bundle can still be deleted. Any other error
		// keeps the unit attached and allocated.
		int err = if_pfe_agg_bundle_destroy(ifl);
		if (err != 0 && err != ENOENT)
			return err;
		ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
		free(ifl, M_IFLOGICAL);
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}

// A change of the device: its flags, media kind and MTU, then its
// configuration items; the changes are reported as one.
int cont_ifdconfig_change(struct ci_ifd *d, const struct ifd_req *req)
{
	if (req == nullptr)
		return EINVAL;
	struct ifd_t *ifd = &d->ifd;
	uint32_t what = 0;
	// A replica follows the master's flags more closely, hence its wider mask.
	const uint32_t take = rep() ? CI_TAKE_REP : CI_TAKE, keep = rep() ? CI_KEEP_REP : CI_KEEP;
	// The device flags asked for, not the request's own control bits.
	if (((ifd->ifd_flags ^ req->dev_flags) & take) != 0) {
		// Example with flags 0x1 and a request of 0x6: a master computes 0x6 | (0x1 & keep) = 0x7,
		// so its 0x1 survives; a replica owns that bit through the request and ends at 0x6.
		// Differences outside the take mask do not get this far.
		ifd->ifd_flags = (req->dev_flags & take) | (ifd->ifd_flags & keep);
		what |= CI_CHG_FLAGS;
	}
	if (const struct ifd_attrs *a = req->attrs) {
		// The kind is settled before links, bandwidth, MTU and items, so a refused kind leaves
		// those untouched.
		if (int e = media_kind_change(d, a->media.ifm_link); e != 0)
			return e;
		if (const struct ifd_media_blk *blk = a->blk) {
			// Both limits are tested before either value is stored, so a bad bandwidth does not
			// leave a new link count behind. A value equal to its limit is accepted.
			if (blk->min_links > agg_max_links) {
				if (ci_debug)
					log(LOG_ERR, "%s: Illegal media change minimum-links (error %d)\n", ifd->ifd_name, EINVAL);
				return EINVAL;
			}
			if (blk->min_bandwidth > agg_max_bandwidth) {
				log(LOG_ERR, "%s: Illegal media change minimum-bandwidth (error %d)\n", ifd->ifd_name, EINVAL);
				return EINVAL;
			}
			// Zero means "not given" for the link count and keeps the old one.
			if (blk->min_links != 0 && blk->min_links != d->min_links) {
				d->min_links = blk->min_links;
				what |= CI_CHG_MEDIA;
			}
			// Here zero is a real value: it replaces an earlier minimum.
			if (blk->min_bandwidth != d->min_bandwidth) {
				d->min_bandwidth = blk->min_bandwidth;
				what |= CI_CHG_MEDIA;
			}
		}
		// The attribute MTU wins over the media block's, and zero in both keeps the current one. A
		// new container at 9192 whose request has 0 and 1500 goes to 1500 and reports a media
		// change.
		uint32_t mtu = a->mtu != 0 ? a->mtu : a->media.ifm_mtu;
		if (mtu != 0 && mtu != ifd->ifd_media.ifm_mtu) {
			ifd->ifd_media.ifm_mtu = mtu;
			what |= CI_CHG_MEDIA;
		}
	}
	// The items are wrapped in a list on the stack, valid just for the call. Their presence alone
	// reports a configuration change, even if every value equals the stored one.
	if (req->items != nullptr && req->nitems != 0) {
		struct if_item_list list = { req->items, req->nitems };
		struct if_info_obj info = { &list, 0, IFI_TYPE_IFD_ITEMS };
		if (int e = if_pfe_ifdconfig_tlv(ifd, 0, &info); e != 0)
			return e;
		what |= CI_CHG_CONFIG;
	}
	if (what != 0)
		ifd_change(ifd, what);
	return 0;
}

// The forwarding-engine record may be null when attaching it failed, so it is tested. The device
// must be out of the interface lists before this call, since both blocks are gone afterwards.
void ci_free(struct ci_ifd *d)
{
	if (d->ifd.ifd_pfe != nullptr)
		free(d->ifd.ifd_pfe, M_DEVBUF);
	free(d, M_DEVBUF);
}

int cont_ifdconfig(struct ifd_t *ifd, int op, void *request)
{
	// Not null when reached through the device's own hook, because ci_of tests for this very
	// function.
	struct ci_ifd *d = ci_of(ifd);
	switch (op) {
	case IFR_ADD:
		// A container is created through the registered "ci" entry, where no device exists yet,
		// not through the hook of an existing one.
		return EINVAL;
	case IFR_CHANGE:
		return cont_ifdconfig_change(d, static_cast<const struct ifd_req *>(request));
	case IFR_DELETE: {
		// The record is freed only on success; after an error the device still exists and its
		// pointer stays valid for the caller.
		int err = if_pfe_ifdconfig_delete(ifd);
		if (err == 0)
			ci_free(d);
		return err;
	}
	case 4:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

// Stores one configuration item, given raw in tlv or decoded in item. Once the device is known to
// be a container the answer is 0, even for a type not handled here.
int if_pfe_cont_ifdconfig_tlv(uint32_t type, struct ifd_t *ifd, const uint8_t *tlv, const struct if_info_item *item)
{
	struct ci_ifd *d = ci_of(ifd);
	if (d == nullptr)
		return EINVAL;
	const uint8_t *v = nullptr;
	uint32_t len = 0;
	if_pfe_tlv_value(tlv, item, &v, &len);
	switch (type) {
	case CI_TLV_LP_OPTIONS:
		// A decoded item is its whole record.
		if (item != nullptr && item->rec_len != 0)
			len = item->rec_len;
		// The length is cut to the 168 octets of the field. A shorter value overwrites just the
		// front: 40 octets leave the last 128 as they were.
		if (v != nullptr)
			memcpy(d->lp_opts, v, len < CI_LP_OPTS ? len : CI_LP_OPTS);
		// A replica taking over in an upgrade: a container of kind bit 0
		// without a mode runs in mode 3.
		if (rep() && issu_window() && (ifd->ifd_kflags & IFD_KF_AGGREGATE) && (ifd->ifd_agg_opts & 0x1) &&
		    d->mode == 0)
			d->mode = 3;
		break;
	case CI_TLV_MODE:
		if (v == nullptr || len < 1)
			break;
		// An empty value was skipped above, so the old mode survives it. Mode 1 turns on every
		// kind bit; another mode leaves the bits alone, so going from mode 1 to mode 2 does not
		// clear them.
		d->mode = v[0];
		if (d->mode == 1)
			ifd->ifd_agg_opts = (uint8_t)((ifd->ifd_agg_opts & ~CI_KIND_BITS) | CI_KIND_BITS);
		break;
	default:
		// An unknown type is logged and passed over, so it does not fail the request that carries
		// it.
		log(LOG_WARNING, "%s: Unknown TLV type %u\n", "if_pfe_cont_ifdconfig_tlv", (unsigned)type);
		break;
	}
	return 0;
}

} // namespace

// Handed to if_pfe_ifd_attach for each new container; it pairs the item handler above with the
// aggregate code's statistics handlers.
const struct if_pfe_driver if_pfe_ci_driver = { if_pfe_cont_ifdconfig_tlv, if_pfe_agg_ifdstat_ipc, if_pfe_agg_iflstat_ipc };

namespace {

// The reply's items: the driver part, the link-protection options and
// the mode octet; there is no plain TLV area.
int if_pfe_cont_devinfo(struct ifd_t *ifd, struct ifd_devinfo_req *req)
{
	struct ci_ifd *d = ci_of(ifd);
	if (req == nullptr)
		return 0;
	// Format 0 or 255 asks which format to use: the answer is written into the request and nothing
	// else is filled in.
	if (req->format == 0 || req->format == 255) {
		req->format = IFD_DEVINFO_TLV;
		return 0;
	}
	if (req->format != IFD_DEVINFO_ITEMS)
		return 0;
	if (d == nullptr || req->hdr == nullptr || req->chain == nullptr)
		return EINVAL;
	static constexpr uint32_t types[] = { CI_INFO_DRIVER, CI_TLV_LP_OPTIONS, CI_TLV_MODE };
	for (uint32_t type : types) {
		// The records come from the request's chain and none is freed here, so after ENOMEM those
		// already added stay with the chain.
		auto *it = static_cast<rts_msg_info_rec *>(rts_idl_alloc(sizeof(rts_msg_info_rec), req->chain));
		if (it == nullptr)
			return ENOMEM;
		memset(it, 0, sizeof(*it));
		it->sel = type;
		// Without a forwarding-engine record the driver part is still added, all zero, so a
		// successful reply has all three records.
		if (type == CI_INFO_DRIVER && ifd->ifd_pfe != nullptr) {
			static_assert(sizeof(it->u.if_pfe_options) == PFE_OPT_LEN);
			memcpy(&it->u.if_pfe_options, &ifd->ifd_pfe->opts, PFE_OPT_LEN);
		} else if (type == CI_TLV_LP_OPTIONS) {
			static_assert(sizeof(it->u.agg_parent_options) == CI_LP_OPTS);
			memcpy(&it->u.agg_parent_options, d->lp_opts, CI_LP_OPTS);
		} else if (type == CI_TLV_MODE) {
			it->u.if_pfe_container_options.option = d->mode;
		}
		if (rtsm_info_add(req->hdr, it, req->chain) != 0)
			return ENOMEM;
	}
	return 0;
}

// Every refusal is EINVAL with its reason.
int ci_generic_ifd_add(const char *name, uint32_t len, const struct ifd_req *req, struct ifd_t **out,
    const struct ci_params *params)
{
	constexpr const char *fn = "ci_generic_ifd_add";
	if (req == nullptr) {
		log(LOG_CRIT, "%s: Add attempted with no ifdreq structure\n", fn);
		return EINVAL;
	}
	if (params == nullptr) {
		log(LOG_CRIT, "%s: Add attempted with no cont params structure\n", fn);
		return EINVAL;
	}
	const struct ifd_attrs *a = req->attrs;
	if (a == nullptr) {
		log(LOG_CRIT, "%s: Add attempted with no media struct\n", fn);
		return EINVAL;
	}
	if (a->media.ifm_fpc_slot != CI_NIC) {
		log(LOG_CRIT, "%s: Add attempted with bad nic %d\n", fn, (int)a->media.ifm_fpc_slot);
		return EINVAL;
	}
	if (a->pic_slot != 0) {
		log(LOG_CRIT, "%s: Add attempted with bad pic %d\n", fn, (int)a->pic_slot);
		return EINVAL;
	}
	if (a->media.ifm_porttype != 108 && a->media.ifm_porttype != 30) {
		log(LOG_CRIT, "%s: Add attempted with bad port type %d\n", fn, (int)a->media.ifm_porttype);
		return EINVAL;
	}
	// All checks on the request are done, so from here each failure has to release this record.
	auto *d = static_cast<struct ci_ifd *>(malloc(sizeof(struct ci_ifd), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (d == nullptr)
		return ENOMEM;
	struct ifd_t *ifd = &d->ifd;
	// The record is zeroed and ci_ifd_add keeps len below IFD_NAMELEN, which leaves the name
	// terminated.
	memcpy(ifd->ifd_name, name, len);
	ifd->ifd_media.ifm_porttype = a->media.ifm_porttype;
	ifd->ifd_media.ifm_fpc_slot = CI_NIC;
	ifd->ifd_media.ifm_mtu = params->mtu;
	ifd->ifd_kflags |= IFD_KF_AGGREGATE;
	ifd->ifd_lag_ops = &ci_lag_ifd_ops;
	ifd->ifd_snmp_id = req->snmp_id;
	d->param[0] = params->p1;
	d->param[1] = params->p2;
	// A default that lasts unless the request gives a nonzero link count.
	d->min_links = 1;
	ifd->ifd_flags = rep() ? req->dev_flags : CI_DOWN;
	// A replica uses the index from the request, so that both sides know the device by the same
	// number.
	if (rep())
		ifd->ifd_index = req->index;
	// Needed before the configuration below: until this hook is set, ci_of does not know the
	// device and the item handler would answer EINVAL.
	ifd->ifd_ifdconfig = cont_ifdconfig;
	ifd->ifd_devinfo = if_pfe_cont_devinfo;
	ifd->ifd_iflitems = if_pfe_agg_iflinfo;
	ifd->ifd_statsop = if_pfe_agg_stat;
	if (int e = if_pfe_ifd_attach(ifd, &if_pfe_ci_driver); e != 0) {
		ci_free(d);
		return e;
	}
	if (ifd_attach(ifd) != 0) {
		ci_free(d);
		return ENOMEM;
	}
	// The first configuration takes the same path as a later change, so the same limits apply. A
	// failure undoes the attach before the record is freed, and the caller's pointer is set only
	// on success.
	if (int e = cont_ifdconfig_change(d, req); e != 0) {
		log(LOG_ERR, "%s: Failed to config new ifd. Error %d\n", fn, e);
		ifd_detach(ifd);
		ci_free(d);
		return e;
	}
	*out = ifd;
	return 0;
}

int ci_ifd_add(const char *name, uint32_t len, void *varg)
{
	auto *arg = static_cast<struct ifd_add_arg *>(varg);
	if (arg == nullptr || len == 0 || len >= IFD_NAMELEN)
		return EINVAL;
	return ci_generic_ifd_add(name, len, arg->req, &arg->ifd, &ci_add_params);
}

// Registered by address in ci_initialize, so it has static storage.
struct ifd_add_entry ifd_ci_add;

} // namespace

// ---- Member units: the container-link family ----

namespace {

// Link-address types a member's record may have, at octet 8. Type C selects the second container
// family; A and B share the first.
constexpr uint8_t SDL_CONT_A = 131, SDL_CONT_B = 250, SDL_CONT_C = 155;
constexpr uint16_t NO_REPORT_TYPE_A = 64, NO_REPORT_TYPE_B = 73;

const struct iff_procs_t cont_procs = {};

// Only for an attached family: it is unlinked before its address and record are freed. Failures
// before the attach succeeds free the two blocks by hand instead.
void cont_family_free(struct iff_t *f)
{
	iff_remove(f);
	iff_detach(f);
	free(f->iff_lladdr, M_IFFAMILY);
	free(f, M_IFFAMILY);
}

const char *dname(const struct ifl_t *ifl) { return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "NONE"; }

// Looking at the first family is enough, because cont_iffconfig refuses to add a container link to
// a unit that already has a family.
struct iff_t *cont_family(struct ifl_t *ifl)
{
	struct iff_t *f = ifl != nullptr ? ifl->ifl_family : nullptr;
	return f != nullptr && (f->iff_af == ATM_AF_CONT || f->iff_af == ATM_AF_CONT_B) ? f : nullptr;
}

// The bundle unit's name in the member's record, NUL-terminated.
bool member_bundle_name(struct ifl_t *member, char out[AGG_BNAME_MAX + 1])
{
	struct iff_t *f = cont_family(member);
	const uint8_t *sa = f != nullptr ? f->iff_lladdr : nullptr;
	struct rlt_member_rec r;
	if (sa == nullptr || rlt_member_record_parse(sa, sa[0], &r) != 0)
		return false;
	// Device "ci0" and unit 5 give "ci0.5". ci_join_waiting builds the same form from the unit's
	// side; if the two differed, waiting members would not be found.
	snprintf(out, AGG_BNAME_MAX + 1, "%s.%u", r.device, (unsigned)r.unit);
	return true;
}

// A member on an ATM port takes the ATM hooks around its binding.
bool atm_member(const struct ifl_t *ifl) { return ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_atm != nullptr; }

// Members on the two listed port types are not reported, and a null unit or member is ignored. The
// report's result is dropped, so a failed one does not undo the membership change.
void report_membership(struct ifl_t *unit, struct ifl_t *member)
{
	const struct ifd_t *md = member != nullptr ? member->ifl_dev : nullptr;
	if (unit != nullptr && md != nullptr && md->ifd_media.ifm_porttype != NO_REPORT_TYPE_A &&
	    md->ifd_media.ifm_porttype != NO_REPORT_TYPE_B)
		(void)rt_pfe_nh_cont_report_membership_change(unit);
}

// A member joins the bundle unit at its lowest free link index.
int ci_member_join(struct ifl_t *unit, struct ifl_t *member)
{
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	if (b == nullptr)
		return EINVAL;
	// Indexes freed by departed members are reused: with links 0 and 2 taken, the next member gets
	// 1.
	uint32_t link = 0;
	while (link < AGG_MAX_LINKS && b->link[link].ifl != nullptr)
		link++;
	// Two limits apply: the configured number of links and the size of the table.
	if (agg_num_child_links(unit) >= agg_max_links || link == AGG_MAX_LINKS) {
		log(LOG_CRIT, "bundle %s.%d: can't have more than %d links\n", dname(unit), (int)unit->ifl_subunit,
		    (int)agg_max_links);
		return EINVAL;
	}
	// The ATM hook can refuse the member while the bundle is still unchanged.
	if (atm_member(member))
		if (int e = if_atm_agg_link_pre_op(member, IFR_ADD); e != 0)
			return e;
	// the container next hops make the member's children
	if (int e = if_pfe_agg_link_add(unit, link, member, false); e != 0)
		return e;
	// Cleared only after the link was added, so the flag does not claim a membership that failed.
	if (struct iff_t *f = cont_family(member))
		f->iff_flags &= ~IFFF_AGG_NOT_IN_BUNDLE;
	char name[AGG_BNAME_MAX + 1];
	if (member_bundle_name(member, name))
		agg_ptree_mark_link_bundled(member, name, 1);
	if_pfe_agg_member_announce(member);
	if_pfe_agg_weights_changed(unit->ifl_dev);
	if (atm_member(member))
		(void)if_atm_agg_link_post_op(member, IFR_ADD);
	log(LOG_DEBUG, "aggr_link_op: link %s.%d (lidx=%d) attached to bundle %s\n", dname(member),
	    (int)member->ifl_subunit, (int)link, dname(unit));
	return 0;
}

// The members that named a new unit, waiting in its bundle-name node.
void ci_join_waiting(struct ifl_t *unit)
{
	char name[AGG_BNAME_MAX + 8];
	snprintf(name, sizeof(name), "%s.%u", dname(unit), (unsigned)unit->ifl_subunit);
	struct agg_bnode *node = agg_get_bnode_from_name(name);
	// Links already attached are skipped, as are units without a container-link family. One failed
	// join does not stop the others.
	for (uint32_t i = 0; node != nullptr && i < AGG_MAX_LINKS; i++) {
		struct ifl_t *m = node->bn_links[i].bl_ifl;
		if (m == nullptr || node->bn_links[i].bl_attached != 0 || cont_family(m) == nullptr)
			continue;
		if (ci_member_join(unit, m) == 0)
			report_membership(unit, m);
	}
}

} // namespace

// Reverses ci_member_join. family_goes tells the aggregate code whether the member's family is
// being deleted too; it is false when just the bundle unit goes and the member stays recorded
// under its name.
int ci_member_leave(struct ifl_t *unit, struct ifl_t *member, bool family_goes)
{
	if (atm_member(member))
		if (int e = if_atm_agg_link_pre_op(member, IFR_DELETE); e != 0)
			log(LOG_ERR, "%s.%d: container pre-operation error %d\n", dname(member), (int)member->ifl_subunit, e);
	// Read before the removal, after which the member has no index to look up; it is needed for
	// the log line.
	const uint32_t link = agg_get_ifl_link_index(unit, member);
	uint32_t *list = nullptr;
	// The removal may return a list of next hops, which is passed on to finish their part.
	if (int e = if_pfe_agg_link_remove(unit, member, &list, family_goes); e != 0)
		return e;
	if (list != nullptr)
		rt_pfe_nh_container_cifl_remove_done(unit, nullptr, list);
	// The family is still attached here, also on its own deletion, so its flag and the bundle name
	// in its address can still be used.
	if (struct iff_t *f = cont_family(member))
		f->iff_flags |= IFFF_AGG_NOT_IN_BUNDLE;
	char name[AGG_BNAME_MAX + 1];
	if (member_bundle_name(member, name))
		agg_ptree_mark_link_bundled(member, name, 0);
	if_pfe_agg_weights_changed(unit->ifl_dev);
	if (atm_member(member))
		(void)if_atm_agg_link_post_op(member, IFR_DELETE);
	log(LOG_WARNING, "aggr_link_op: link %s.%d (lidx=%d) detached from bundle %s\n", dname(member),
	    (int)member->ifl_subunit, (int)link, dname(unit));
	return 0;
}

// Null for a member of another kind of aggregate, and for a unit without a container-link family,
// even if it sits in a bundle.
struct ifl_t *ci_member_bundle_unit(struct ifl_t *member)
{
	uint32_t link = 0;
	struct agg_bundle *b = if_pfe_agg_bundle_of_member(member, &link);
	if (b != nullptr && b->ifl != nullptr && ci_of(b->ifl->ifl_dev) != nullptr && cont_family(member) != nullptr)
		return b->ifl;
	return nullptr;
}

int cont_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	constexpr const char *fn = "cont_iffconfig";
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	const struct iff_req *fr = arg != nullptr ? arg->freq : nullptr;
	const uint8_t *sa = fr != nullptr ? fr->lladdr : nullptr;
	if (ifl == nullptr)
		return EINVAL;
	// A delete needs a valid record only on a master, and only if it brings an address; a
	// replica's delete is not held up by one.
	if (op == IFR_ADD || op == IFR_CHANGE || (op == IFR_DELETE && !rep() && sa != nullptr)) {
		struct rlt_member_rec r;
		if (sa == nullptr || rlt_member_record_parse(sa, sa[0], &r) != 0) {
			// Octet 8 is readable only if the length exceeds 8. A wrong type there is reported as
			// such, anything else as a bad length.
			if (sa != nullptr && sa[0] > 8 && sa[8] != SDL_CONT_A && sa[8] != SDL_CONT_B && sa[8] != SDL_CONT_C)
				log(LOG_WARNING, "%s: sdl type %d is invalid", dname(ifl), (int)sa[8]);
			else
				log(LOG_WARNING, "%s: sdl address length %d is invalid", dname(ifl), sa != nullptr ? (int)sa[0] : 0);
			return EINVAL;
		}
	}
	switch (op) {
	case IFR_ADD: {
		if (ifl->ifl_family != nullptr) {
			log(LOG_WARNING, "%s: %s.%d already has family %d configured!", fn, dname(ifl), (int)ifl->ifl_subunit,
			    (int)ifl->ifl_family->iff_af);
			return EINVAL;
		}
		auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (f == nullptr)
			return ENOMEM;
		f->iff_procs = &cont_procs;
		f->iff_af = sa[8] == SDL_CONT_C ? ATM_AF_CONT_B : ATM_AF_CONT;
		// A family starts outside any bundle; ci_member_join clears the flag.
		f->iff_flags = fr->iff_flags | IFFF_AGG_NOT_IN_BUNDLE;
		// The address is copied because the family keeps it for its lifetime: the bundle name is
		// parsed from it again on joining, leaving and deletion. Its first octet is its full
		// length.
		f->iff_lladdr = static_cast<uint8_t *>(malloc(sa[0], M_IFFAMILY, M_NOWAIT));
		if (f->iff_lladdr == nullptr) {
			free(f, M_IFFAMILY);
			return ENOMEM;
		}
		memcpy(f->iff_lladdr, sa, sa[0]);
		if (int e = iff_attach(ifl, f); e != 0) {
			free(f->iff_lladdr, M_IFFAMILY);
			free(f, M_IFFAMILY);
			return e;
		}
		char name[AGG_BNAME_MAX + 1];
		// Recorded before the bundle unit is looked up, so that a member whose unit is missing can
		// be found when that unit is added.
		if (!member_bundle_name(ifl, name) || agg_ptree_handle_link(name, ifl, AGG_PTREE_ADD) == 0) {
			log(LOG_ERR, "%s.%d: bundle %s cannot record the link\n", dname(ifl), (int)ifl->ifl_subunit, name);
			cont_family_free(f);
			return ENOSPC;
		}
		// a bundle unit not there yet takes the member when it comes
		struct ifl_t *unit = nullptr;
		// Split at the last dot: "ci0.5" looks up the device by the 3 characters "ci0" and then
		// unit 5. A device that is not a container counts as missing.
		if (const char *dot = strrchr(name, '.')) {
			struct ifd_t *bd = ifd_find(name, (uint32_t)(dot - name));
			unit = bd != nullptr && ci_of(bd) != nullptr ? ifl_find(bd, (uint32_t)strtoul(dot + 1, nullptr, 10)) : nullptr;
		}
		if (unit == nullptr)
			log(LOG_WARNING, "%s:%s:Can't find agg bundle. Fail to add %s.%u\n", "aggr_link_op", name, dname(ifl),
			    ifl->ifl_subunit);
		// A missing unit is no error: the add succeeds and the member waits. ENXIO from the join
		// also keeps the family, but without a membership report.
		int e = unit != nullptr ? ci_member_join(unit, ifl) : 0;
		if (e != 0 && e != ENXIO) {
			(void)agg_ptree_handle_link(name, ifl, AGG_PTREE_DELETE);
			cont_family_free(f);
			return e;
		}
		if (unit != nullptr && e == 0)
			report_membership(unit, ifl);
		if (arg != nullptr)
			arg->result = f;
		return 0;
	}
	case IFR_CHANGE:
		// a master's member families do not change in place
		if (!rep())
			return EINVAL;
		if (iff != nullptr) {
			// The not-in-bundle bit records this side's own state, so it is kept and the request's
			// copy is masked out.
			iff->iff_flags = (iff->iff_flags & IFFF_AGG_NOT_IN_BUNDLE) | (fr->iff_flags & ~IFFF_AGG_NOT_IN_BUNDLE);
			iff_change(iff);
		}
		if (arg != nullptr)
			arg->result = iff;
		return 0;
	case IFR_DELETE: {
		if (iff == nullptr || cont_family(ifl) != iff)
			panic("link IFL not a container link in family delete");
		// Looked up while the family is attached, since the lookup needs it, and kept for the
		// report at the end.
		struct ifl_t *unit = ci_member_bundle_unit(ifl);
		if (unit != nullptr)
			(void)ci_member_leave(unit, ifl, true);
		// The name lives in the family's address, so the record under it has to go before the
		// family is freed.
		char name[AGG_BNAME_MAX + 1];
		if (member_bundle_name(ifl, name))
			(void)agg_ptree_handle_link(name, ifl, AGG_PTREE_DELETE);
		cont_family_free(iff);
		if (unit != nullptr)
			report_membership(unit, ifl);
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}

int cont_ignore_link(struct ifd_t *, struct ifd_t *) { return 0; }

// Walks the member device's units and returns the first container found; null if none of them is
// in one, or if member is null.
struct ifd_t *if_pfe_cont_bundle_of_member(struct ifd_t *member)
{
	for (struct ifl_t *u = member != nullptr ? ifl_findnext(member, nullptr) : nullptr; u != nullptr;
	     u = ifl_findnext(member, u)) {
		uint32_t link = 0;
		struct agg_bundle *b = if_pfe_agg_bundle_of_member(u, &link);
		if (b != nullptr && b->ifl != nullptr && b->ifl->ifl_dev != nullptr && is_container_ifd(b->ifl->ifl_dev))
			return b->ifl->ifl_dev;
	}
	return nullptr;
}

void cont_linkstate_ifl_change(struct ifl_t *member)
{
	if (cont_family(member) == nullptr)
		return;
	uint32_t link = 0;
	struct agg_bundle *b = if_pfe_agg_bundle_of_member(member, &link);
	if (b == nullptr || b->ifl == nullptr)
		return;
	struct ifl_t *unit = b->ifl;
	if (ifl_is_stacked(unit))
		panic("Assertion %s (file %s, line %d) failed!", "!ifl_is_stacked(pifl)", "netpfe/if_pfe_ci", __LINE__);
	if (link >= AGG_MAX_LINKS || b->link[link].ifl != member)
		panic("link IFL in bundle does not match given link for state change");
	struct agg_member &m = b->link[link];
	// Up means both low flag bits are clear: flags 0x4 give 1, flags 0x2 give 0.
	const uint8_t up = (member->ifl_flags & 0x3) == 0 ? 1 : 0;
	// lnk_state_set separates "not known yet" from "down", so a member's first state is reported
	// even if it is down. After that only real changes are.
	if (m.lnk_state_set && m.lnk_state == up)
		return;
	m.lnk_state_set = 1;
	m.lnk_state = up;
	report_membership(unit, member);
}


// Makes "ci" devices creatable and fills the hooks by which the ATM code reaches member binding,
// the parent unit and the up or paired member.
void ci_initialize(void *)
{
	strlcpy(ifd_ci_add.name, "ci", sizeof(ifd_ci_add.name));
	ifd_ci_add.add = ci_ifd_add;
	ifd_add_register(&ifd_ci_add);
	atm_cont_hooks.iffconfig = cont_iffconfig;
	atm_cont_hooks.parent = ci_member_bundle_unit;
	atm_cont_hooks.get_up = [](struct ifd_t *ifd, struct ifl_t *ifl, struct ifd_t **od, struct ifl_t **ol) {
		agg_get_up_ifd_and_ifl(ifd, ifl, od, ol, nullptr, 0);
	};
	atm_cont_hooks.get_paired = agg_get_paired_ifd_and_ifl;
	// The cast holds because cont_iflconfig allocates a container's units as ci_ifl; the device
	// test keeps units of other devices out.
	atm_cont_hooks.parent_rw = [](struct ifl_t *parent) -> struct atm_parent_rw * {
		return parent != nullptr && ci_of(parent->ifl_dev) != nullptr ? &reinterpret_cast<struct ci_ifl *>(parent)->rw
									      : nullptr;
	};
}

int if_ci_modevent(module_t, int event, void *)
{
	switch (event) {
	case MOD_LOAD:
		ci_initialize(nullptr);
		return 0;
	// Unloading is refused: the add entry and the ATM hooks point into this module and nothing
	// here takes them back.
	case MOD_UNLOAD:
		printf("if_ci module unload - not possible for this module type\n");
		return EINVAL;
	default:
		return EOPNOTSUPP;
	}
}

bool if_pfe_is_ci_ifd(struct ifd_t *ifd) { return ci_of(ifd) != nullptr; }

namespace {

void ci_load(void *) { (void)if_ci_modevent(nullptr, MOD_LOAD, nullptr); }

} // namespace

// SI_ORDER_ANY places this after the subsystem's entries of lower order.
SYSINIT(if_pfe_ci, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, ci_load, nullptr);

int if_pfe_cont_owner_member_absent(const struct ifd_t *ifd)
{
	if (ifd == nullptr)
		return 0;
	// Twelve slots belong to one member: slot 25 is member 2 and tests bit 2 of the mask. Numbers
	// from 32 up count as absent before the shift, which a 32-bit mask could not take. A null
	// device gives 0, not absent.
	const uint32_t member = ifd->ifd_media.ifm_fpc_slot / 12u;
	return member >= 32 || (qzv_vc_get_member_valid() & (1u << member)) == 0 ? 1 : 0;
}
