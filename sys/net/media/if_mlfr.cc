// End-to-end multilink Frame Relay links: a DLCI whose family 44 names a
// bundle unit joins it, follows its own and its device's state in the
// bundle (also across a switchover to its redundant DLCI) and leaves it
// with the family. Links that named a bundle before it existed join when
// it appears; for an MFR bundle device the waiting bundle links get their
// link ids, join and start their link integrity protocol instead.
//
// Link ids come from the bundle's bit string here; a replica's ids, taken
// from its master's requests, are not built, and no bundle device of this
// board binds its links statically.
#include "schema/sdl_info.h"
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/if/if_startup.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/media/if_mfr.h"
#include "sys/net/media/if_ml.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "lib/libidl/sockaddr_idl.h"

// Configuring family 44 on a DLCI, through ml_fr_iffconfig, records the wanted bundle in the
// DLCI's fr_ml; mlfr_link_op then takes the DLCI into or out of that bundle. Up and down reports
// pass through mlfr_linkstate_op, or mlfr_sw_linkstate_op for a DLCI with a redundant partner. In
// the shared fr_ml, option and name say which bundle is wanted, FR_LF_BUNDLED that the DLCI has
// joined, and FR_LF_UP that it counts as up. The bundle is looked up by name on each call, so the
// name must be set before joining and kept until leaving is done. Received data frames of a joined
// DLCI are handed to ml_input on the bundle unit.
MALLOC_DECLARE(M_IFLOGICAL);
MALLOC_DECLARE(M_IFFAMILY);

// family_add overlays this struct on the raw request bytes and copies FR_ML_OPTION_LEN of them,
// the length ml_record has checked, so the two sizes must agree.
static_assert(sizeof(struct mlopt_rec) == FR_ML_OPTION_LEN);

namespace {

constexpr uint8_t LT_FR = 5, LT_MLFR = 18;
constexpr uint8_t ENC_FR = 10, ENC_FR_CISCO = 11, ENC_PPP_FR = 12;
constexpr uint8_t SDL_TYPE_ML = 108;
constexpr uint32_t SDL_ML_MIN = 95;            // the record must be longer than 94
constexpr uint32_t IFD_HARD = 0x1, IFD_DOWN = 0x2, IFD_LINKDOWN = 0x8;
constexpr uint32_t IFD_HARD_NO_LINKDOWN = 0x10000;   // a hard-down device LMI does not mark link down
constexpr uint32_t IFL_DOWN = 0x2;

const struct iff_procs_t ml_fr_procs = {};

const char *dname(const struct ifl_t *l)
{
	return l != nullptr && l->ifl_dev != nullptr ? l->ifl_dev->ifd_name : "NONE";
}

// Null for a unit that is not Frame Relay, so callers can pass any unit and test the result
// instead of the encapsulation.
struct fr_ml_link *ml_of(struct ifl_t *ifl) { return is_fr_ifl(ifl) ? &fr_ifl_of(ifl)->fr_ml : nullptr; }

uint32_t dev_flags(const struct ifl_t *l) { return l->ifl_dev != nullptr ? l->ifl_dev->ifd_flags : 0; }

// One mask serves both words because the down bit is 0x2 in the unit's flags as well as in the
// device's; either one disables the link. The unit itself must not be null.
bool disabled(const struct ifl_t *l) { return ((l->ifl_flags | dev_flags(l)) & IFL_DOWN) != 0; }

const char *err_text(int e)
{
	switch (e) {
	case 0: return "no error";
	case ENOENT: return "no such link";
	case ENXIO: return "no bundle";
	case EEXIST: return "already a member";
	case EINVAL: return "invalid argument";
	case ENOMEM: return "no memory";
	case ENOSPC: return "bundle full";
	case EMLINK: return "too many links";
	default: return "error";
	}
}

// A DLCI leaves its bundle for the last time: the device keeps its
// bundle-member mark only while another of its DLCIs is bundled.
void clear_member_mark(struct ifd_t *ifd)
{
	// The caller clears the DLCI's own FR_LF_BUNDLED first, so that the DLCI that is leaving is
	// not taken for a remaining member.
	if (ifd != nullptr && ifd->ifd_fr != nullptr && fr_nbundled(ifd) == 0)
		ifd->ifd_fr->fr_flags &= ~FR_IFD_F_BUNDLED;
}

// The MTU of family 44: the inet family's rule.
int family_mtu(struct fr_ifl *u, uint32_t asked, uint32_t *mtu)
{
	// The header allowance depends on the address length: 4 bytes with a two-octet address, 6
	// otherwise. DLCI 0 is always taken as two-octet.
	const uint32_t allow = u->fr_dlci == 0 || fr_dlci_alen(u->fr_dlci) == 2 ? 4 : 6;
	const uint32_t dmtu = u->ifl.ifl_dev != nullptr ? u->ifl.ifl_dev->ifd_media.ifm_mtu : 0;
	// No MTU asked for means the largest the device leaves: a device MTU of 1504 with a two-octet
	// DLCI gives 1504 - 4 = 1500. A device MTU at or below the allowance gives 0 rather than
	// wrapping round.
	if (asked == 0) {
		*mtu = dmtu > allow ? dmtu - allow : 0;
		return 0;
	}
	if (asked + allow > dmtu)
		return E2BIG;
	*mtu = asked;
	return 0;
}

// The request's link-level record: type 108, the 95 option bytes behind
// its header and name, all within its length.
const uint8_t *ml_record(const struct ifl_t *ifl, const uint8_t *sa)
{
	if (sa == nullptr)
		return nullptr;
	const uint32_t len = sa[0];
	// The minimum length is tested first, so the type and name-length bytes are read only from a
	// record long enough to hold them. The option starts behind a name of sa[9] bytes, so a longer
	// name needs a longer record.
	if (len < SDL_ML_MIN || sa[8] != SDL_TYPE_ML || SDL_HDRLEN + uint32_t(sa[9]) + FR_ML_OPTION_LEN > len) {
		log(LOG_WARNING, "%s: sdl address length %d is invalid", dname(ifl), (int)len);
		return nullptr;
	}
	return sa;
}

// Also fit for a link that holds nothing. The waiting node is found by l->name, so the link must
// leave it before the name is cleared below.
void drop_bundle_data(struct ifl_t *ifl, struct fr_ml_link *l)
{
	if (l->option != nullptr) {
		(void)ml_handle_bundle_ifl_patricia_op(l->name, ifl, ML_OP_DELETE);
		free(l->option, M_IFLOGICAL);
	}
	if (l->sdl != nullptr)
		free(l->sdl, M_IFLOGICAL);
	l->option = nullptr;
	l->sdl = nullptr;
	l->name[0] = '\0';
	l->name_len = 0;
}

// Undoes a successful iff_attach as well as the allocation; an iff that was never attached is
// released by hand in family_add instead.
void family_free(struct iff_t *iff)
{
	iff_remove(iff);
	iff_detach(iff);
	iff_free_filter(iff);
	free(iff, M_IFFAMILY);
}

// Validates, attaches the family, takes a link id, enters the waiting node and then tries to join.
// Each failure undoes the steps before it, so an error leaves no option, name or family behind,
// and *out is set only on success.
int family_add(struct ifl_t *ifl, const struct iff_req *r, const struct iffilter_rec *filters, struct iff_t **out)
{
	struct fr_ifl *u = fr_ifl_of(ifl);
	struct fr_ml_link *l = &u->fr_ml;
	const uint8_t *sa = ml_record(ifl, r->lladdr);
	if (sa == nullptr)
		return EINVAL;
	// A non-null option marks a DLCI that already names a bundle; a DLCI belongs to at most one.
	if (l->option != nullptr || iff_find(ifl, AF_MLFR_LINK) != nullptr)
		return EEXIST;
	uint32_t mtu;
	if (int e = family_mtu(u, r->mtu, &mtu))
		return e;
	auto *iff = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
	if (iff == nullptr)
		return ENOMEM;
	iff->iff_procs = &ml_fr_procs;
	iff->iff_mtu = mtu;
	iff->iff_flags = iff_flags_settable(r->iff_flags);
	iff->iff_af = AF_MLFR_LINK;
	iff->iff_rtbid = r->rtbid;
	// -1 means no id. It is set before the id is requested, as 0 is a valid link id.
	l->link_id = -1;
	int changed = 0;
	if (int e = iff_copy_filter_rec(iff, filters, &changed)) {
		iff_free_filter(iff);
		free(iff, M_IFFAMILY);
		return e;
	}
	if (int e = iff_attach(ifl, iff)) {
		iff_free_filter(iff);
		free(iff, M_IFFAMILY);
		return e;
	}
	const auto *opt = reinterpret_cast<const struct mlopt_rec *>(sa + SDL_HDRLEN + sa[9]);
	// The name as the option states it, cut at its first NUL.
	uint32_t n = opt->bundle_name_len < FR_ML_NAME_LEN ? opt->bundle_name_len : FR_ML_NAME_LEN;
	n = (uint32_t)strnlen(reinterpret_cast<const char *>(opt->bundle_name), n);
	// An empty name can match no bundle. The family is attached by now, so it has to go through
	// family_free.
	if (n == 0) {
		family_free(iff);
		return EINVAL;
	}
	memcpy(l->name, opt->bundle_name, n);
	l->name[n] = '\0';
	l->name_len = uint8_t(n);
	// A replica's link takes the id and next hop the master gave it.
	const bool rep = if_platform()->is_rep != 0;
	bool have = !rep;
	if (rep && ml_link_get_failover_lid_params_in_rtcb(&l->link_id) &&
	    ml_link_get_failover_lnh_params_in_rtcb(&l->nh_index)) {
		(void)ml_get_bundle_failover_params_from_rtcb(&l->bundle_idx, &l->bundle_gen);
		have = true;
	} else if (rep) {
		log(LOG_DEBUG, "%s: RTM_CHANGE No link index and/or nh read from rtcb", "ml_fr_iffconfig");
	}
	// The id is written back through l->link_id: a master enters with -1, a replica with the id
	// from its request. A replica without those parameters skips this step, keeps -1 and still
	// counts as configured.
	int e = have ? ml_iff_link_bitstring_op(l->name, n, ifl->ifl_index, ML_OP_ADD, &l->link_id, 0) : 0;
	if (e != 0) {
		l->name[0] = '\0';
		l->name_len = 0;
		family_free(iff);
		return e;
	}
	l->option = static_cast<uint8_t *>(malloc(FR_ML_OPTION_LEN, M_IFLOGICAL, M_NOWAIT));
	l->sdl = static_cast<uint8_t *>(malloc(sa[0], M_IFLOGICAL, M_NOWAIT));
	// The allocations are tested before the call, so the link enters the waiting node only when
	// both buffers exist. The failure path therefore has the id to give back and the buffers to
	// free, but no node entry to remove.
	if (l->option == nullptr || l->sdl == nullptr ||
	    ml_handle_bundle_ifl_patricia_op(l->name, ifl, ML_OP_ADD) != 1) {
		e = l->option == nullptr || l->sdl == nullptr ? ENOMEM : ENOSPC;
		(void)ml_iff_link_bitstring_op(l->name, n, ifl->ifl_index, ML_OP_DELETE, &l->link_id, 0);
		free(l->option, M_IFLOGICAL);
		free(l->sdl, M_IFLOGICAL);
		l->option = l->sdl = nullptr;
		l->name[0] = '\0';
		l->name_len = 0;
		l->link_id = -1;
		family_free(iff);
		return e;
	}
	// The link keeps its own copies, sized by the checked lengths, so nothing refers to the
	// request's buffer once the add returns.
	memcpy(l->option, opt, FR_ML_OPTION_LEN);
	memcpy(l->sdl, sa, sa[0]);
	// The bundle may not be there yet: the link then waits in its node. A
	// replica's link without the master's next hop waits for it.
	if (have) {
		(void)mlfr_link_op(ifl, ML_OP_ADD);
		(void)fr_dlci_update_qtree_result(ifl);
		iff_change(iff);
	}
	*out = iff;
	return 0;
}

// A replica's change carries the master's link id and next hop again: a
// new next hop takes the link out first; then it joins with them.
void replica_change(struct ifl_t *ifl)
{
	// If the next hop has not changed the link is still bundled, and the closing mlfr_link_op
	// returns EEXIST, which is ignored on purpose. If the request lacks either parameter, the
	// function stops before touching the id.
	struct fr_ml_link *l = &fr_ifl_of(ifl)->fr_ml;
	(void)ml_handle_link_nh_changes(ifl);
	int16_t id = -1;
	uint32_t nh = 0;
	if (!ml_link_get_failover_lid_params_in_rtcb(&id) || !ml_link_get_failover_lnh_params_in_rtcb(&nh)) {
		log(LOG_DEBUG, "%s: RTM_CHANGE No link index and/or nh read from rtcb", "ml_fr_iffconfig");
		return;
	}
	// The old id's bit is given back before the new one is taken: going from id 3 to 5 clears 3,
	// then marks 5. Without this the old id would stay occupied.
	if (l->link_id != id && l->link_id >= 0)
		(void)ml_iff_link_bitstring_op(l->name, l->name_len, ifl->ifl_index, ML_OP_DELETE, &l->link_id, 0);
	l->link_id = id;
	l->nh_index = nh;
	(void)ml_get_bundle_failover_params_from_rtcb(&l->bundle_idx, &l->bundle_gen);
	(void)ml_iff_link_bitstring_op(l->name, l->name_len, ifl->ifl_index, ML_OP_ADD, &l->link_id, 0);
	(void)mlfr_link_op(ifl, ML_OP_ADD);
}

int family_delete(struct ifl_t *ifl, struct iff_t *iff)
{
	struct fr_ml_link *l = &fr_ifl_of(ifl)->fr_ml;
	// The partner gets its chance to take over first, while this link still has its id, its name
	// and its flags.
	ml_handle_delete_from_link(ifl);
	// The id stays marked only for a static binding, whose last release
	// clears it; nothing else would ever give it back.
	if (l->option != nullptr && l->name_len != 0)
		(void)ml_iff_link_bitstring_op(l->name, l->name_len, ifl->ifl_index, ML_OP_DELETE, &l->link_id,
					       (l->fr_lflags & FR_LF_STATIC) ? 1 : 0);
	if (l->fr_lflags & FR_LF_BUNDLED)
		(void)mlfr_link_op(ifl, ML_OP_DELETE);
	// Only now may the id and name go: mlfr_link_op above finds the bundle through option and
	// name, and would treat the bundle as gone without them.
	l->link_id = -1;
	drop_bundle_data(ifl, l);
	family_free(iff);
	return 0;
}

} // namespace

// Null when the DLCI names no bundle or when the named one does not exist, which is normal for a
// waiting link. Nothing is cached, so a bundle that has been removed is not reached through a
// stale pointer.
struct ifl_t *mlfr_bundle_of(struct ifl_t *dlci)
{
	struct fr_ml_link *l = ml_of(dlci);
	if (l == nullptr || l->option == nullptr || l->name_len == 0)
		return nullptr;
	return ml_bundle_by_name(l->name, l->name_len);
}

bool is_mlfr_link_ifl(const struct ifl_t *ifl)
{
	if (!is_fr_ifl(ifl))
		return false;
	// On a device of link type 5 only the two plain Frame Relay encapsulations qualify; on type 18
	// everything but ENC_PPP_FR does. is_fr_ifl has to pass before the device is looked at.
	switch (ifl->ifl_dev->ifd_media.ifm_link) {
	case LT_FR:
		return ifl->ifl_encaps == ENC_FR || ifl->ifl_encaps == ENC_FR_CISCO;
	case LT_MLFR:
		return ifl->ifl_encaps != ENC_PPP_FR;
	default:
		return false;
	}
}

// True while a redundant partner is found, whichever of the two is active; this is what sends
// mlfr_linkstate_op to the switchover variant.
bool is_mlfr_lsrha_link(const struct ifl_t *ifl)
{
	return ifl != nullptr && is_mlfr_link_ifl(ifl) && ifl_get_redundant_ifl(ifl) != nullptr;
}

bool is_active_mlfr_lsrha_link(const struct ifl_t *ifl)
{
	return ifl != nullptr && is_mlfr_link_ifl(ifl) && ifl_redundancy_is_active(ifl);
}

int ml_fr_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *r, struct iff_t **out,
    const struct iffilter_rec *filters)
{
	// An add or delete that fails leaves a null result. On a change the caller's value stays until
	// the request has been validated.
	if (out != nullptr && op != IFR_CHANGE)
		*out = nullptr;
	if (!is_fr_ifl(ifl))
		return EINVAL;
	switch (op) {
	case IFR_ADD:
		if (r == nullptr || out == nullptr)
			return EINVAL;
		return family_add(ifl, r, filters, out);
	case IFR_CHANGE:
		// The bundle data stay as added; only a replica re-reads them.
		if (iff == nullptr || r == nullptr || ml_record(ifl, r->lladdr) == nullptr)
			return EINVAL;
		if (out != nullptr)
			*out = iff;
		if (if_platform()->is_rep && fr_ifl_of(ifl)->fr_ml.option != nullptr)
			replica_change(ifl);
		return 0;
	case IFR_DELETE:
		if (iff == nullptr)
			return EINVAL;
		return family_delete(ifl, iff);
	default:
		return EINVAL;
	}
}

// Returns 0 where static binding does not apply, so mlfr_link_op goes on with the ordinary join.
// Unbinding always returns 0; an error can come only from binding.
int mlfr_handle_static_bundling(struct ifl_t *bundle, struct ifl_t *dlci, int op, int ctx)
{
	struct fr_ml_link *l = ml_of(dlci);
	if (l == nullptr)
		return 0;
	// The caller may pass null, and the bundle is then looked up by the link's name.
	if (bundle == nullptr)
		bundle = mlfr_bundle_of(dlci);
	// These are pointers into the DLCI's own state, so binding and unbinding write its flag, id,
	// next hop and bundle fields directly.
	const struct ml_static_link sl = { &l->fr_lflags, FR_LF_STATIC, &l->link_id, &l->nh_index, &l->bundle_idx,
		&l->bundle_gen };
	const struct ml_bundle *b = ml_bundle_of(bundle);
	if (b == nullptr) {
		// a bundle that went took its next hops along
		if (op == ML_OP_DELETE)
			ml_static_unbind(nullptr, dlci, &sl);
		return 0;
	}
	if ((b->bundle_type != ML_BUNDLE_MLPPP && b->bundle_type != ML_BUNDLE_MLFR) || dlci->ifl_encaps == 55 ||
	    !ml_ifd_supports_static_bundling(bundle->ifl_dev))
		return 0;
	log(LOG_DEBUG, "%s: op %d, ifl %s.%d, link_ifd %s, fr_flags 0x%x lindex %d, nhid %d, ctx %s", __func__, op,
	    dname(bundle), (int)bundle->ifl_subunit, dname(dlci), l->fr_lflags, l->link_id, (int)l->nh_index,
	    ctx != 0 ? "Link" : "Bundle");
	if (op == ML_OP_ADD)
		return ml_static_bind(bundle, dlci, &sl, false, __func__);
	// the caller takes the link out of the bundle's slot
	if (op == ML_OP_DELETE)
		ml_static_unbind(bundle, dlci, &sl);
	return 0;
}

// Operations other than add and delete are ignored with 0. Deleting a DLCI that is not bundled
// also succeeds and only clears its next-hop index; adding one whose bundle does not exist yet
// gives ENXIO, which family_add ignores so that the link can wait.
int mlfr_link_op(struct ifl_t *dlci, int op)
{
	struct fr_ml_link *l = ml_of(dlci);
	if (op != ML_OP_ADD && op != ML_OP_DELETE)
		return 0;
	if (l == nullptr)
		return ENXIO;
	if (op == ML_OP_DELETE) {
		int e = 0;
		if (l->fr_lflags & FR_LF_BUNDLED) {
			struct ifl_t *bundle = mlfr_bundle_of(dlci);
			// The down report has to come before FR_LF_BUNDLED is cleared, because the link-state
			// functions do nothing for a link that is not bundled.
			if (!disabled(dlci))
				(void)mlfr_linkstate_op(dlci, 1);
			l->fr_lflags &= uint8_t(~(FR_LF_BUNDLED | FR_LF_UP));
			log(LOG_WARNING, "[%s] %s.%d leaves %s", "mlfr", dname(dlci), (int)dlci->ifl_subunit,
			    l->name);
			clear_member_mark(dlci->ifl_dev);
			e = mlfr_handle_static_bundling(bundle, dlci, ML_OP_DELETE, 1);
			// With the bundle already gone there is no slot to clear, and the delete still
			// succeeds.
			if (e == 0 && bundle != nullptr) {
				e = ml_link_op(bundle, dlci->ifl_index, ML_OP_DELETE);
				if (e != 0)
					log(LOG_CRIT, "[%s] %s.%d: error %d <%s> deleting link from %s", "mlfr", dname(dlci),
					    (int)dlci->ifl_subunit, e, err_text(e), l->name);
			}
		}
		l->nh_index = 0;
		return e;
	}
	if (l->option == nullptr || l->name_len == 0)
		return ENXIO;
	struct ifl_t *bundle = mlfr_bundle_of(dlci);
	const struct ml_bundle *b = ml_bundle_of(bundle);
	if (b == nullptr)
		return ENXIO;
	if (b->bundle_type != ML_BUNDLE_MLFR)
		return EINVAL;
	if (l->fr_lflags & FR_LF_BUNDLED)
		return EEXIST;
	if (!ml_encap_ok(bundle, dlci)) {
		log(LOG_WARNING, "[%s] encapsulation mismatch between %s.%d & %s", "mlfr", dname(dlci),
		    (int)dlci->ifl_subunit, l->name);
		return EINVAL;
	}
	// The static binding comes first so that the next hop is in place when the link enters the
	// bundle. If either step fails the binding is given back, and since FR_LF_BUNDLED is not yet
	// set a later add can try again.
	int e = mlfr_handle_static_bundling(bundle, dlci, ML_OP_ADD, 1);
	if (e == 0)
		e = ml_link_op(bundle, dlci->ifl_index, ML_OP_ADD);
	if (e != 0) {
		(void)mlfr_handle_static_bundling(bundle, dlci, ML_OP_DELETE, 1);
		log(LOG_CRIT, "[%s] %s.%d: error %d <%s> adding link to %s", "mlfr", dname(dlci), (int)dlci->ifl_subunit,
		    e, err_text(e), l->name);
		return e;
	}
	log(LOG_WARNING, "[%s] %s.%d joins %s", "mlfr", dname(dlci), (int)dlci->ifl_subunit, l->name);
	// Set before the link is brought up below, since the link-state functions return early without
	// it.
	l->fr_lflags |= FR_LF_BUNDLED;
	l->bundle_idx = bundle->ifl_index;
	l->bundle_gen = bundle->ifl_gen;
	struct ifd_t *ifd = dlci->ifl_dev;
	ifd->ifd_fr->fr_flags |= FR_IFD_F_BUNDLED;
	// On a hard-down device the link is not brought up; the device is marked link down instead.
	// When bit 0x10000 exempts the device from that mark, mlfr_linkstate_op is still called, but
	// it sees IFD_HARD and leaves the link down.
	if ((ifd->ifd_flags & IFD_HARD) && !(ifd->ifd_flags & IFD_HARD_NO_LINKDOWN))
		ifd->ifd_flags |= IFD_LINKDOWN;
	else if (!disabled(dlci))
		(void)mlfr_linkstate_op(dlci, 0);
	return 0;
}

int mlfr_linkstate_op(struct ifl_t *dlci, int down)
{
	struct fr_ml_link *l = ml_of(dlci);
	if (l == nullptr)
		return 0;
	log(LOG_DEBUG, "%s:Bring %s IFL (%s.%u)->(%p)", __func__, down ? "down" : "up", dname(dlci),
	    dlci->ifl_subunit, (void *)dlci);
	if (is_mlfr_lsrha_link(dlci))
		return mlfr_sw_linkstate_op(dlci, down, 0);
	// Nothing to do when the link is already as asked: with FR_LF_UP set and down 0 both sides are
	// true, with it clear and down 1 both are false.
	if (!(l->fr_lflags & FR_LF_BUNDLED) || ((l->fr_lflags & FR_LF_UP) != 0) == (down == 0))
		return 0;
	struct ifl_t *bundle = mlfr_bundle_of(dlci);
	if (bundle == nullptr)
		return 0;
	const uint8_t was = l->fr_lflags;
	// A request for up counts only if the device has none of its three down bits; otherwise the
	// link stays down, the flags do not change and the bundle hears nothing.
	if (down == 0 && (dev_flags(dlci) & (IFD_HARD | IFD_DOWN | IFD_LINKDOWN)) == 0)
		l->fr_lflags |= FR_LF_UP;
	else
		l->fr_lflags &= uint8_t(~FR_LF_UP);
	if (l->fr_lflags == was)
		return 0;
	const int op = (l->fr_lflags & FR_LF_UP) ? ML_LINK_UP : ML_LINK_DOWN;
	int e = ml_linkstate_op(bundle, dlci->ifl_index, op);
	// The flag was changed before the bundle was told, so a refusal restores the old value.
	// Otherwise the next request would look already done and be skipped.
	if (e != 0) {
		l->fr_lflags = was;
		log(LOG_CRIT, "[%s] %s.%d: error %d <%s> bringing %s %s", "mlfr", dname(dlci), (int)dlci->ifl_subunit, e,
		    err_text(e), l->name, down ? "down" : "up");
		return e;
	}
	log(LOG_WARNING, "[%s] %s.%d of %s is %s", "mlfr", dname(dlci), (int)dlci->ifl_subunit, l->name,
	    down ? "down" : "up");
	return 0;
}

// With aps_change 0 the device's down bits can veto an up, as in mlfr_linkstate_op. With it
// non-zero the requested state is taken as it stands, and the test for an unchanged state is
// skipped too.
int mlfr_sw_linkstate_op(struct ifl_t *dlci, int down, int aps_change)
{
	struct fr_ml_link *l = ml_of(dlci);
	if (l == nullptr || l->option == nullptr || !(l->fr_lflags & FR_LF_BUNDLED))
		return 0;
	const uint32_t df = dev_flags(dlci);
	if (!aps_change && ((l->fr_lflags & FR_LF_UP) != 0) == (down == 0)) {
		log(LOG_DEBUG, "%s: Skipped %s.%u flag %d fr_ifl flags %x ifd flags %x", __func__, dname(dlci),
		    dlci->ifl_subunit, down, l->fr_lflags, df);
		return 0;
	}
	struct ifl_t *bundle = mlfr_bundle_of(dlci);
	if (bundle == nullptr)
		return 0;
	const uint8_t was = l->fr_lflags;
	bool up;
	if (aps_change)
		up = down == 0;
	else
		up = down == 0 && (df & (IFD_HARD | IFD_DOWN | IFD_LINKDOWN)) == 0;
	if (up)
		l->fr_lflags |= FR_LF_UP;
	else
		l->fr_lflags &= uint8_t(~FR_LF_UP);
	// In a switchover the old link only drops its flag here and the bundle gets no link-down, so
	// it sees just the partner's up.
	if (!up && aps_change == 1) {
		log(LOG_DEBUG, "%s:Skip ifl %s.%u flag %d fr ifl flags %x", __func__, dname(dlci), dlci->ifl_subunit,
		    down, l->fr_lflags);
		return 0;
	}
	// The bundle is called even if the flag stayed the same, with changed 0. Asking for up on a
	// link that is down while its device is hard down, for instance, sends ML_LINK_DOWN with
	// changed 0.
	const bool changed = l->fr_lflags != was;
	int e = ml_sw_linkstate_op(bundle, dlci->ifl_index, up ? ML_LINK_UP : ML_LINK_DOWN, changed ? 1 : 0);
	if (e != 0) {
		l->fr_lflags = was;
		log(LOG_CRIT, "[%s] %s.%d: error %d <%s> bringing %s %s", "mlfr", dname(dlci), (int)dlci->ifl_subunit, e,
		    err_text(e), l->name, up ? "up" : "down");
		return e;
	}
	if (changed)
		log(LOG_WARNING, "[%s] %s.%d of %s is %s", "mlfr", dname(dlci), (int)dlci->ifl_subunit, l->name,
		    up ? "up" : "down");
	return 0;
}

// Only records the mark on the DLCI: FR_LF_UP and the bundle's own state are left alone.
void mlfr_sympathetic_change(struct ifl_t *dlci, int up)
{
	struct fr_ml_link *l = ml_of(dlci);
	if (l == nullptr)
		return;
	if (up)
		l->fr_lflags &= uint8_t(~FR_LF_SYMPATHETIC);
	else
		l->fr_lflags |= FR_LF_SYMPATHETIC;
}

void mlfr_add_links_to_bundle(struct ifd_t *ifd, struct ifl_t *bundle, int op)
{
	if (ifd == nullptr)
		return;
	const struct ml_bundle *b = ml_bundle_of(bundle);
	// The two kinds of waiting link are filed under different names: the links of unit 3 on device
	// "dev" under "dev.3", those of an MFR bundle device under plain "dev". A bundle that is null
	// or of another type takes the second form.
	const bool mlfr = b != nullptr && b->bundle_type == ML_BUNDLE_MLFR;
	char name[ML_NAME_LEN];
	if (mlfr)
		snprintf(name, sizeof(name), "%s.%d", ifd->ifd_name, (int)bundle->ifl_subunit);
	else
		strlcpy(name, ifd->ifd_name, sizeof(name));
	struct ml_pending_node *p = ml_get_bundle_from_name(name);
	if (p == nullptr)
		return;
	for (struct ifl_t *l : p->ifls) {
		if (l == nullptr || l->ifl_index == 0 || l->ifl_dev == nullptr)
			continue;
		// The node is keyed by name alone, so a unit that is not an MFR bundle link is passed
		// over. The link id has to be obtained before the link operation, and the protocol is
		// started last.
		if (!mlfr) {
			if (mfr_bl_of(l) == nullptr)
				continue;
			(void)mfr_bl_link_get_lid(l, op);
			(void)mfr_bl_link_op(l, op, 1);
			mfrlip_ev_phy_act(l);
			continue;
		}
		struct fr_ml_link *m = ml_of(l);
		if (m == nullptr)
			continue;
		if (m->option == nullptr) {
			log(LOG_CRIT, "Error adding %s.%u to bundle %s No bundle option found", dname(l), l->ifl_subunit,
			    name);
			continue;
		}
		// family_add enters a link in this node even when it joins at once, so the walk also meets
		// links that are already members.
		if (m->fr_lflags & FR_LF_BUNDLED)
			continue;
		// The id it took while it waited, else a fresh one.
		if (m->link_id < 0 &&
		    ml_iff_link_bitstring_op(m->name, m->name_len, l->ifl_index, op, &m->link_id, 0) != 0)
			continue;
		(void)mlfr_link_op(l, op);
	}
}

// The packet goes on to fr_input or ml_input, or is freed with ENOENT when its receiving unit no
// longer exists. fr_input gets it unstripped.
int mlfr_bl_input(struct ifd_t *ifd, struct mbuf *m)
{
	if (m == nullptr)
		return 0;
	uint8_t h[4] = {};
	const int len = m->m_pkthdr.len;
	m_copydata(m, 0, len < 4 ? len : 4, h);
	// The LMI channels, DLCI 0 and 1023 behind a two-octet address, stay
	// with the device whatever the C/R bit.
	const bool two = len >= 2 && (h[1] & 0x01) != 0;
	// The upper six bits come from the first octet and the lower four from the second: 0x18 0x41
	// gives 6 << 4 | 4 = DLCI 100. The shift by two drops the C/R bit.
	const uint32_t dlci = uint32_t(h[0] >> 2) << 4 | uint32_t(h[1] >> 4);
	if (len < 2 || (two && (dlci == 0 || dlci == 1023)))
		return fr_input(ifd, m);
	struct ifl_t *link = m->m_pkthdr.rcvidx != 0 ? ifl_get_by_index(m->m_pkthdr.rcvidx) : nullptr;
	if (link == nullptr) {
		m_freem(m);
		return ENOENT;
	}
	struct fr_ml_link *l = ml_of(link);
	struct ifl_t *bundle = l != nullptr && (l->fr_lflags & FR_LF_BUNDLED) ? mlfr_bundle_of(link) : nullptr;
	// A DLCI that is configured but has not joined, or whose bundle has gone, has its frames
	// handled as plain Frame Relay.
	if (link->ifl_encaps == ENC_PPP_FR || ml_bundle_of(bundle) == nullptr)
		return fr_input(ifd, m);
	m_adj(m, 2);
	m->m_pkthdr.rcvidx = bundle->ifl_index;
	return ml_input(bundle->ifl_dev, bundle, m);
}

int mlfr_bl_ifl_input(struct ifl_t *rcv, struct mbuf *m)
{
	// Only the device is taken from rcv; the link itself is found again from the receive index in
	// the packet header.
	if (rcv == nullptr || rcv->ifl_dev == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	return mlfr_bl_input(rcv->ifl_dev, m);
}

bool mlfr_ifl_can_switchover(struct ifl_t *local, struct ifl_t *redundant, int reason)
{
	if (local == nullptr || redundant == nullptr || redundant->ifl_dev == nullptr)
		return false;
	const uint32_t rdf = redundant->ifl_dev->ifd_flags;
	// The roles must be the expected ones, local active and redundant standby, and the partner's
	// device must not be hard down. For a reason other than 1 the partner's device must also carry
	// bit 0x10000.
	const bool ok = (reason == 1 || (rdf & IFD_HARD_NO_LINKDOWN)) && !(rdf & IFD_HARD) &&
			!ifl_redundancy_is_active(redundant) && ifl_redundancy_is_active(local);
	log(LOG_DEBUG,
	    "%s: ifd_link %d, Local IFL %s.%u, Active %d, ifl_flags 0x%x, ifd_flags 0x%x, fr_lflags 0x%x, Redundant IFL "
	    "%s.%u, Active %d, ifl_flags 0x%x, ifd_flags 0x%x, fr_lflags 0x%x, APS linksw %d, result %d\n",
	    __func__, local->ifl_dev != nullptr ? local->ifl_dev->ifd_media.ifm_link : 0, dname(local),
	    local->ifl_subunit, ifl_redundancy_is_active(local) ? 1 : 0, local->ifl_flags, dev_flags(local),
	    ml_of(local) != nullptr ? ml_of(local)->fr_lflags : 0, dname(redundant), redundant->ifl_subunit,
	    ifl_redundancy_is_active(redundant) ? 1 : 0, redundant->ifl_flags, rdf,
	    ml_of(redundant) != nullptr ? ml_of(redundant)->fr_lflags : 0, reason, ok ? 1 : 0);
	return ok;
}

// Moves the LMI session if the devices differ, then the link state, and swaps the roles last. Both
// devices must have Frame Relay state, which is used without a test.
void mlfr_ifl_perform_switchover(struct ifl_t *local, struct ifl_t *redundant)
{
	if (!is_fr_ifl(local) || !is_fr_ifl(redundant))
		return;
	struct ifd_t *lifd = local->ifl_dev, *rifd = redundant->ifl_dev;
	if (lifd != rifd) {
		// The device's LMI goes with the session.
		fr_remove_ifd_from_list(lifd);
		// The partner's own LMI state has to go before its pointer is overwritten. The local
		// pointer is cleared afterwards so that the session has a single owner.
		if (rifd->ifd_fr->ka != nullptr) {
			log(LOG_DEBUG, "%s: Freeing the redundant ifd (%s) fr ifd state\n", __func__, rifd->ifd_name);
			fr_disable_ka_for_ifd(rifd);
		}
		rifd->ifd_fr->ka = lifd->ifd_fr->ka;
		rifd->ifd_fr->cfg_flags = lifd->ifd_fr->cfg_flags;
		lifd->ifd_fr->ka = nullptr;
		fr_add_ifd_to_list(rifd);
		log(LOG_DEBUG, "%s: ifd (%s) flags (%x) redundant ifd (%s) flags (%x)\n", __func__, lifd->ifd_name,
		    lifd->ifd_flags, rifd->ifd_name, rifd->ifd_flags);
		// The link-down bit belongs to the LMI session and moves with it, while the partner's
		// other bits stay: 0x10008 with a local device that is not link down becomes 0x10000.
		rifd->ifd_flags = (rifd->ifd_flags & ~IFD_LINKDOWN) | (lifd->ifd_flags & IFD_LINKDOWN);
		ifd_change(rifd, 2);
	}
	// The partner is brought up before the local link goes down. The 8 merely counts as non-zero,
	// so down, and the final 1 keeps that down from reaching the bundle.
	if (ml_of(local)->fr_lflags & FR_LF_UP) {
		if (ml_of(redundant)->fr_lflags & FR_LF_UP)
			log(LOG_DEBUG, "(%s): redundant ifl (%p) is already up\n", __func__, (void *)redundant);
		else
			(void)mlfr_sw_linkstate_op(redundant, 0, 1);
		(void)mlfr_sw_linkstate_op(local, 8, 1);
	} else {
		log(LOG_DEBUG, "(%s): local ifl (%p) is down\n", __func__, (void *)local);
	}
	ifl_redundancy_set_state(local, IFL_REDUNDANCY_STANDBY);
	ifl_redundancy_set_state(redundant, IFL_REDUNDANCY_ACTIVE);
	// Announced after both roles are set, so that the change does not go out with the old ones.
	ifl_change(redundant, 0x10);
}

void mlfr_ifl_handle_switchover_status_update(struct ifl_t *ifl, uint32_t status)
{
	if (ifl == nullptr)
		return;
	// Status 1 names the unit that is to become active: the switchover runs from its partner to
	// it, and only if the partner's device holds the LMI state to hand over.
	if (status == 1) {
		struct ifl_t *r = ifl_get_redundant_ifl(ifl);
		if (r == nullptr) {
			log(LOG_DEBUG, "%s: Could not find the active IFL for %s.%u\n", __func__, dname(ifl), ifl->ifl_subunit);
			return;
		}
		if (is_fr_ifl(r) && r->ifl_dev->ifd_fr->ka != nullptr)
			ml_perform_switchover(r, ifl);
		else
			log(LOG_DEBUG, "%s: active fr ifd state not found %s.%u\n", __func__, dname(r), r->ifl_subunit);
	} else if (status == IFL_SWITCHOVER_ACTIVE_WAIT) {
		mlfr_ifl_active_wait_timeout(ifl);
	}
}

// The unit makes itself active only if it is not so already and has no partner. With a partner
// present the role is left to the switchover.
void mlfr_ifl_active_wait_timeout(struct ifl_t *ifl)
{
	if (ifl == nullptr)
		return;
	if (ifl_redundancy_is_active(ifl)) {
		log(LOG_DEBUG, "%s: IFL %s.%u already active. Ignoring IFL wait timeout\n", __func__, dname(ifl),
		    ifl->ifl_subunit);
		return;
	}
	if (ifl_get_redundant_ifl(ifl) != nullptr) {
		log(LOG_DEBUG, "%s: Redundant IFL present for %s.%u Ignoring IFL wait timeout\n", __func__, dname(ifl),
		    ifl->ifl_subunit);
		return;
	}
	ifl_redundancy_set_state(ifl, IFL_REDUNDANCY_ACTIVE);
	log(LOG_INFO, "%s: IFL %s.%u became active after active IFL wait timeout\n", __func__, dname(ifl),
	    ifl->ifl_subunit);
	ifl_change(ifl, 0x10);
}

namespace {
void mlfr_redundancy_init(void *)
{
	// This puts the status handler in the redundancy hook, the route by which status updates reach
	// the switchover code above.
	ifl_redundancy_hooks.mlfr_switchover_status = mlfr_ifl_handle_switchover_status_update;
}
} // namespace
SYSINIT(mlfr_redundancy, SI_SUB_CONFIGURE, SI_ORDER_ANY, mlfr_redundancy_init, nullptr);
