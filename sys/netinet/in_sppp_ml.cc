// The multilink PPP family (43) of a member link: the link's request names
// its bundle in a link-level address of type 108; the family holds the
// link's bit in the bundle and the bundle's record of the link. PPP, ATM
// and PPPoE units share it, each with its link-header length and record.
#include "schema/sdl_info.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/if/if_ioctl.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_atm_var.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/media/if_ml.h"
#include "sys/net/media/if_pppoe.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/tunnel/if_services.h"
#include "sys/netinet/in_sppp_ml.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t AF_ML_LINK = 43;
constexpr uint8_t SDL_TYPE_MLPPP = 108;
constexpr uint32_t SDL_MIN_LEN = 95;    // the length byte must exceed 94
constexpr uint32_t ML_DATA_LEN = sizeof(struct mlopt_rec);
constexpr uint32_t ML_NAME_MAX = sizeof(mlopt_rec::bundle_name);
static_assert(ML_DATA_LEN == 95);
constexpr uint32_t FAM_MTU_MIN = 64;

// Every slot empty: the link carries the bundle's packets, not its own.
constinit const struct iff_procs_t ml_sppp_procs_table = {};

// The family's part behind the media's record: the multilink data.
struct ml_link_iff {
	struct iff_t iff;
	uint8_t *mldata;   // ML_DATA_LEN bytes, M_IFFAMILY; null in no bundle
};

bool replica() { return if_platform()->is_rep != 0; }

const char *dev_name(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "NONE";
}

// The bundle's name in the multilink data (mlopt_rec).
const char *bundle_name(const uint8_t *d)
{
	return reinterpret_cast<const char *>(d + offsetof(struct mlopt_rec, bundle_name));
}
uint32_t bundle_len(const uint8_t *d) { return d[offsetof(struct mlopt_rec, bundle_name_len)]; }

// The multilink data of the request's address (null when it is malformed,
// logged).
const uint8_t *ml_data_of(const struct ifl_t *ifl, const uint8_t *sdl)
{
	if (sdl[0] < SDL_MIN_LEN || sdl[8] != SDL_TYPE_MLPPP || 12u + sdl[9] + ML_DATA_LEN > sdl[0]) {
		log(LOG_WARNING, "%s: sdl address length %d is invalid", dev_name(ifl), (int)sdl[10]);
		return nullptr;
	}
	const uint8_t *d = sdl + 12 + sdl[9];
	if (bundle_len(d) == 0 || bundle_len(d) > ML_NAME_MAX) {
		log(LOG_WARNING, "%s: sdl address length %d is invalid", dev_name(ifl), (int)sdl[10]);
		return nullptr;
	}
	return d;
}


// The bundle the data names, when it exists: a multilink PPP bundle
// other than the link itself, else EINVAL.
int bundle_check(const struct ifl_t *ifl, const uint8_t *d)
{
	struct ifl_t *b = ifunit(bundle_name(d), bundle_len(d));
	if (b == nullptr)
		return 0;
	if (!is_mlppp_bundle_ifl(b)) {
		log(LOG_ERR, "%s: %s.%d is not an MLPPP bundle\n", "ml_sppp_common_iffconfig", dev_name(b),
		    (int)b->ifl_subunit);
		return EINVAL;
	}
	if (b->ifl_index == ifl->ifl_index) {
		log(LOG_ERR, "%s: %s.%d cannot be both link and bundle\n", "ml_sppp_common_iffconfig", dev_name(b),
		    (int)b->ifl_subunit);
		return EINVAL;
	}
	return 0;
}

// The family off its unit and freed (its saved request address goes with
// the detach).
void release(struct iff_t *iff)
{
	auto *f = reinterpret_cast<struct ml_link_iff *>(iff);
	iff_remove(iff);
	iff_detach(iff);
	iff_free_filter(iff);
	free(f->mldata, M_IFFAMILY);
	free(iff, M_IFFAMILY);
}

// A replica's link: the link id, failover next hop and bundle parameters
// the master chose, when the request carries them. A link of a bundle the
// kernel binds statically waits, with no failover next hop, for it.
void take_failover_params(struct ifl_t *ifl, struct uppp_ifl *u, const uint8_t *d)
{
	int16_t id = -1;
	uint32_t nh = 0, bidx = 0, gen = 0;
	if (!ml_link_get_failover_lid_params_in_rtcb(&id) || !ml_link_get_failover_lnh_params_in_rtcb(&nh)) {
		log(LOG_DEBUG, "%s: No link idx or nh params from rtcb for nh interface (%d) %s, \n",
		    "ml_sppp_common_iffconfig", (int)ifl->ifl_index, dev_name(ifl));
		return;
	}
	(void)ml_get_bundle_failover_params_from_rtcb(&bidx, &gen);
	struct ifl_t *b = ifunit(bundle_name(d), bundle_len(d));
	if (nh == 0 && b != nullptr && (b->ifl_linktype == 15 || b->ifl_linktype == 16) && ifl->ifl_encaps != 55 &&
	    ml_ifd_supports_static_bundling(b->ifl_dev))
		return;
	if (ml_debug(4) && u->ml_link_index != id)
		log(LOG_DEBUG, "%s: Old link id %d, new %d,old nh id %d new %d for interface (%d) %s\n",
		    "ml_sppp_common_iffconfig", (int)u->ml_link_index, (int)id, (int)u->ml_nh_idx, (int)nh,
		    (int)ifl->ifl_index, dev_name(ifl));
	u->ml_link_index = id;
	u->ml_nh_idx = nh;
	u->ml_bundle_idx = bidx;
	u->ml_bundle_gen = gen;
}

// A replica's change carries the master's parameters again: a new next
// hop takes the link out of its bundle first, then it joins with them.
void replica_change(struct ifl_t *ifl, const uint8_t *d)
{
	struct uppp_ifl *u = uppp_ifl_of(ifl);
	if (u == nullptr || u->ml_bundle[0] == '\0')
		return;
	(void)ml_handle_link_nh_changes(ifl);
	const int16_t was = u->ml_link_index;
	take_failover_params(ifl, u, d);
	if (u->ml_link_index < 0)
		return;
	if (was >= 0 && was != u->ml_link_index) {
		int16_t old = was;
		(void)ml_iff_link_bitstring_op(bundle_name(d), bundle_len(d), ifl->ifl_index, ML_OP_DELETE, &old, 0);
	}
	// no bundle here binds its links statically: the bit is set again
	int16_t id = -1;
	(void)ml_iff_link_bitstring_op(bundle_name(d), bundle_len(d), ifl->ifl_index, ML_OP_ADD, &id, 0);
	(void)uppp_link_op(ifl, ML_OP_ADD);
}

int link_add(struct ifl_t *ifl, const struct iff_req *r, const uint8_t *d, const struct iffilter_rec *filters,
    uint32_t l2len, uint32_t rec_size, struct iff_t **out)
{
	if (r->mtu >= 1 && r->mtu < FAM_MTU_MIN)
		return EINVAL;
	if (iff_find(ifl, AF_ML_LINK) != nullptr)
		return EEXIST;
	const size_t size = rec_size > sizeof(struct ml_link_iff) ? rec_size : sizeof(struct ml_link_iff);
	auto *f = static_cast<struct ml_link_iff *>(malloc(size, M_IFFAMILY, M_NOWAIT | M_ZERO));
	if (f == nullptr)
		return ENOMEM;
	struct iff_t *iff = &f->iff;
	const uint32_t dmtu = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0;
	const uint32_t room = dmtu > l2len ? dmtu - l2len : 0;
	iff->iff_procs = &ml_sppp_procs_table;
	iff->iff_mtu = r->mtu != 0 && r->mtu < room ? r->mtu : room;
	iff->iff_flags = r->iff_flags;
	iff->iff_af = AF_ML_LINK;
	iff->iff_rtbid = r->rtbid;
	struct uppp_ifl *u = uppp_ifl_of(ifl);
	if (u != nullptr)
		u->ml_link_index = -1;
	int changed = 0;
	if (int e = iff_copy_filter_rec(iff, filters, &changed)) {
		iff_free_filter(iff);
		free(f, M_IFFAMILY);
		return e;
	}
	if (int e = iff_attach(ifl, iff)) {
		iff_free_filter(iff);
		free(f, M_IFFAMILY);
		return e;
	}
	// A replica's link takes the id and failover next hop the master gave
	// it, from the request being served.
	int16_t id = -1;
	if (replica() && u != nullptr)
		take_failover_params(ifl, u, d);
	if (int e = ml_iff_link_bitstring_op(bundle_name(d), bundle_len(d), ifl->ifl_index, ML_OP_ADD, &id, 0)) {
		release(iff);
		return e;
	}
	if (u != nullptr && !replica())
		u->ml_link_index = id;
	else if (u != nullptr)
		id = u->ml_link_index;
	log(LOG_DEBUG, "%s: %s.%d alloc link=%d\n", "ml_sppp_common_iffconfig", dev_name(ifl), (int)ifl->ifl_subunit,
	    (int)id);
	iff->iff_lladdr = static_cast<uint8_t *>(malloc(r->lladdr[0], M_IFFAMILY, M_NOWAIT));
	f->mldata = static_cast<uint8_t *>(malloc(ML_DATA_LEN, M_IFFAMILY, M_NOWAIT));
	if (iff->iff_lladdr == nullptr || f->mldata == nullptr) {
		(void)ml_iff_link_bitstring_op(bundle_name(d), bundle_len(d), ifl->ifl_index, ML_OP_DELETE, &id, 0);
		release(iff);
		return ENOMEM;
	}
	memcpy(iff->iff_lladdr, r->lladdr, r->lladdr[0]);
	memcpy(f->mldata, d, ML_DATA_LEN);
	if (u != nullptr)
		strlcpy(u->ml_bundle, bundle_name(d),
		    bundle_len(d) + 1 < sizeof(u->ml_bundle) ? bundle_len(d) + 1 : sizeof(u->ml_bundle));
	char name[ML_NAME_LEN] = {};
	memcpy(name, d, bundle_len(d) < ML_NAME_LEN - 1 ? bundle_len(d) : ML_NAME_LEN - 1);
	if (ml_handle_bundle_ifl_patricia_op(name, ifl, ML_OP_ADD) != 1) {
		(void)ml_iff_link_bitstring_op(bundle_name(d), bundle_len(d), ifl->ifl_index, ML_OP_DELETE, &id, 0);
		release(iff);
		return ENOSPC;
	}
	// a bundle that binds statically takes the link now: its id's next
	// hop made or shared, the link in its slot
	const int sb = ml_handle_static_bundling(nullptr, ifl, ML_OP_ADD, 1);
	if (sb == EOPNOTSUPP && replica() && u != nullptr && u->ml_nh_idx != 0)
		(void)uppp_link_op(ifl, ML_OP_ADD);
	iff_change(iff);
	*out = iff;
	return 0;
}

void link_delete(struct iff_t *iff)
{
	auto *f = reinterpret_cast<struct ml_link_iff *>(iff);
	struct ifl_t *ifl = iff->iff_ifl;
	ml_handle_delete_from_link(ifl);
	struct uppp_ifl *u = uppp_ifl_of(ifl);
	if (f->mldata != nullptr) {
		const uint8_t *d = f->mldata;
		char name[ML_NAME_LEN] = {};
		memcpy(name, d, bundle_len(d) < ML_NAME_LEN - 1 ? bundle_len(d) : ML_NAME_LEN - 1);
		int16_t id = u != nullptr ? u->ml_link_index : -1;
		(void)ml_iff_link_bitstring_op(bundle_name(d), bundle_len(d), ifl->ifl_index, ML_OP_DELETE, &id, 0);
		if (u != nullptr && (u->pp_lflags & PP_BUNDLED))
			(void)uppp_link_op(ifl, ML_OP_DELETE);
		(void)ml_handle_static_bundling(nullptr, ifl, ML_OP_DELETE, 1);
		(void)ml_handle_bundle_ifl_patricia_op(name, ifl, ML_OP_DELETE);
	}
	if (u != nullptr) {
		u->ml_link_index = -1;
		u->ml_bundle[0] = '\0';
	}
	release(iff);
}

} // namespace

const struct iff_procs_t *const ml_sppp_procs = &ml_sppp_procs_table;

int ml_sppp_common_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg, uint32_t l2len,
    uint32_t rec_size)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	const struct iff_req *r = arg != nullptr ? arg->freq : nullptr;
	const auto *filters = arg != nullptr ? static_cast<const struct iffilter_rec *>(arg->arg) : nullptr;
	if (ifl == nullptr && iff != nullptr)
		ifl = iff->iff_ifl;
	log(LOG_DEBUG, "%s: %s.%d op=%d\n", "ml_sppp_common_iffconfig", dev_name(ifl),
	    ifl != nullptr ? (int)ifl->ifl_subunit : 0, op);
	if (ifl == nullptr || arg == nullptr)
		return EINVAL;
	const uint8_t *d = nullptr;
	if (op != IFR_DELETE) {
		if (r == nullptr || r->lladdr == nullptr)
			return EINVAL;
		if ((d = ml_data_of(ifl, r->lladdr)) == nullptr)
			return EINVAL;
		if (int e = bundle_check(ifl, d))
			return e;
	}
	if (is_cisco_ifl(ifl)) {
		log(LOG_WARNING, "%s: invalid family for this encapsulation", dev_name(ifl));
		return EINVAL;
	}
	switch (op) {
	case IFR_ADD:
		arg->result = nullptr;
		return link_add(ifl, r, d, filters, l2len, rec_size, &arg->result);
	case IFR_CHANGE:
		// a master's link keeps its bundle; a replica's takes the master's
		// link id and failover next hop again
		arg->result = iff;
		if (replica())
			replica_change(ifl, d);
		return 0;
	case IFR_DELETE:
		if (iff == nullptr || iff->iff_procs != &ml_sppp_procs_table)
			return EINVAL;
		link_delete(iff);
		arg->result = nullptr;
		return 0;
	default:
		return EINVAL;
	}
}

int ml_sppp_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return ml_sppp_common_iffconfig(ifl, iff, op, varg, 4, sizeof(struct iff_t));
}

int ml_atm_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	if (ifl == nullptr && iff != nullptr)
		ifl = iff->iff_ifl;
	if (ifl != nullptr && atm_is_container_ifd(ifl->ifl_dev))
		return EINVAL;
	return ml_sppp_common_iffconfig(ifl, iff, op, varg, 6, sizeof(struct iff_t));
}

// A PPPoE session as a member link: its PPP runs in the daemon.
int ml_pppoe_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	if (ifl == nullptr && iff != nullptr)
		ifl = iff->iff_ifl;
	if (ifl == nullptr || ifl->ifl_encaps != PPPOE_ENCAPS || uppp_ifl_of(ifl) == nullptr)
		return EINVAL;
	return ml_sppp_common_iffconfig(ifl, iff, op, varg, 4, sizeof(struct iff_t));
}

int ml_frppp_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	if (ifl == nullptr && iff != nullptr)
		ifl = iff->iff_ifl;
	// only a unit running PPP over Frame Relay is a PPP member link
	if (ifl == nullptr || ifl->ifl_encaps != FR_ENCAPS_PPP || uppp_ifl_of(ifl) == nullptr)
		return EINVAL;
	return ml_sppp_common_iffconfig(ifl, iff, op, varg, 4, sizeof(struct iff_t));
}

namespace {

int services_link(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return ml_sppp_common_iffconfig(ifl, iff, op, varg, 4, sizeof(struct iff_t));
}

void ml_sppp_sysinit(void *) { ml_sppp_common_iffconfig_hook = services_link; }

} // namespace

SYSINIT(ml_sppp, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, ml_sppp_sysinit, nullptr);
