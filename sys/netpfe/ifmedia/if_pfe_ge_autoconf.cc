// VLAN autoconfiguration of an Ethernet port: the profiles of single and of
// stacked VLAN ranges a daemon gives the port, kept with its options and
// sent to each engine with the rest of the port.
#include "schema/autoconf.h"
#include "sys/net/if/if.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ioctl.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_vlan_wire.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"

// Keeps an Ethernet port's VLAN autoconfiguration record and turns it into two range messages for
// an engine. A configuration item is copied, checked and stored in the port's softc, and a device
// change is raised only when the stored bytes differ. The update function later reads that same
// stored block and sends the single ranges first, then the stacked ones. The block is allocated by
// the first record that names a profile, so a null pointer means the port was never given one,
// while a zeroed block means it was cleared.
static_assert(sizeof(if_pfe_autoconf_ifd_options_rec) == 9432);
// Records are copied and compared as raw bytes, so a schema change that moves these fields must
// fail the build.
static_assert(offsetof(if_pfe_autoconf_ifd_options_rec, svlan_profile_count) == 3138);
static_assert(offsetof(if_pfe_autoconf_ifd_options_rec, vlan_override_count) == 8324);
static_assert(offsetof(if_pfe_autoconf_ifd_options_rec, svlan_override_count) == 8870);

namespace {

using autoconf_rec = if_pfe_autoconf_ifd_options_rec;
constexpr uint32_t IFD_CHANGE_GENERAL = 0x1;

// The argument of the range commands: a word the engines keep, the entry
// count, then the entries (host order until the message converts them).
constexpr uint32_t RANGES_COUNT_AT = IF_MSG_IOCTL_RANGES_COUNT_AT - IF_MSG_IFD_IOCTL_ARG_AT,
		   RANGES_FIRST_AT = IF_MSG_IOCTL_RANGES_AT - IF_MSG_IFD_IOCTL_ARG_AT;
struct __attribute__((packed)) vlan_range_entry {
	uint16_t low, high;
	uint8_t flags;
	uint8_t pad;
};
struct __attribute__((packed)) svlan_range_entry {
	uint16_t low1, high1, low2, high2;
	uint8_t flags;
	uint8_t pad;
};
static_assert(sizeof(vlan_range_entry) == IF_MSG_IOCTL_VLAN_RANGE_LEN &&
    sizeof(svlan_range_entry) == IF_MSG_IOCTL_SVLAN_RANGE_LEN);
// Checked with the stacked entry, the larger at 10 bytes against 6, so the bound covers both
// commands.
static_assert(RANGES_FIRST_AT + GE_AUTOCONF_RANGES * sizeof(svlan_range_entry) <= IF_PFE_IOCTL_PAYLOAD);

// A block the engines can be given: no more profiles than it holds, no
// profile with more ranges than its slots.
bool block_sound(const autoconf_rec &r)
{
	// The profile counts are checked first because the loops below use them to index the profile
	// arrays.
	if (r.vlan_profile_count > GE_AUTOCONF_PROFILES || r.svlan_profile_count > GE_AUTOCONF_PROFILES)
		return false;
	for (uint32_t i = 0; i < r.vlan_profile_count; i++)
		if (r.vlan_profiles[i].range_count > GE_AUTOCONF_RANGES)
			return false;
	for (uint32_t i = 0; i < r.svlan_profile_count; i++)
		if (r.svlan_profiles[i].range_count > GE_AUTOCONF_RANGES)
			return false;
	return true;
}

// Flattens the profiles of one kind into a single entry list and sends it to one peer. It relies
// on block_sound having passed before the record was stored, as it indexes by the stored counts.
int send_ranges(struct ifd_t *ifd, struct pfe_peer_t *peer, uint8_t cmd, const autoconf_rec &r)
{
	const bool stacked = cmd == IF_MSG_IOCTL_SVLAN_RANGES;
	const uint32_t profiles = stacked ? r.svlan_profile_count : r.vlan_profile_count;
	const char *fn = stacked ? "if_msg_ge_svlan_autoconfiguration" : "if_msg_ge_vlan_autoconfiguration";
	log(LOG_DEBUG, stacked ? "%s: %s #%d profile count %d \n" : "%s: %s #%d profile count %d\n", fn, ifd->ifd_name,
	    (int)ifd->ifd_index, (int)profiles);
	// Zeroed, so the leading word and the unused slots go out as zeros.
	uint8_t arg[IF_PFE_IOCTL_PAYLOAD] = {};
	uint32_t n = 0;
	// n runs on across profiles, and the limit is on the whole message: profiles of 2 and 3 ranges
	// take slots 0-1 and 2-4 where the limit allows five. The inner loops test it too, since it
	// can be reached in the middle of a profile.
	for (uint32_t i = 0; i < profiles && n < GE_AUTOCONF_RANGES; i++) {
		if (stacked) {
			const if_pfe_autoconf_svlan_options_rec &p = r.svlan_profiles[i];
			for (uint32_t k = 0; k < p.range_count && n < GE_AUTOCONF_RANGES; k++, n++) {
				// The flat list loses the profile boundaries, so each entry carries its own
				// profile's option byte.
				const svlan_range_entry e = { p.ranges[k].first_range.vlan_low, p.ranges[k].first_range.vlan_high,
					p.ranges[k].second_range.vlan_low, p.ranges[k].second_range.vlan_high, p.svlan_opt4, 0 };
				memcpy(arg + RANGES_FIRST_AT + n * sizeof(e), &e, sizeof(e));
			}
		} else {
			const if_pfe_autoconf_vlan_options_rec &p = r.vlan_profiles[i];
			for (uint32_t k = 0; k < p.range_count && n < GE_AUTOCONF_RANGES; k++, n++) {
				const vlan_range_entry e = { p.ranges[k].range.vlan_low, p.ranges[k].range.vlan_high, p.vlan_opt4, 0 };
				memcpy(arg + RANGES_FIRST_AT + n * sizeof(e), &e, sizeof(e));
			}
		}
	}
	arg[RANGES_COUNT_AT] = (uint8_t)n;
	const uint32_t key = get_peer_index_by_pic_type(ifd);
	const int err = if_msg_ifd_ioctl_send(peer, (uint16_t)ifd->ifd_index, key, get_peer_class_mask(ifd, nullptr), cmd, arg);
	log(LOG_DEBUG, "%s: %s #%d, rangecount %d, peer idx %d error %d\n", fn, ifd->ifd_name, (int)ifd->ifd_index, (int)n,
	    (int)key, err);
	return err;
}

// New ranges are the engines' to hear, with the rest of the port, though
// nothing else of it changed.
void ranges_changed(struct ifd_t *ifd) { ifd_change(ifd, IFD_CHANGE_GENERAL); }

} // namespace

int if_pfe_ge_autoconf_item(struct ifd_t *ifd, const uint8_t *v, uint32_t len, bool by_ref)
{
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(ifd);
	const autoconf_rec *r = nullptr;
	// By reference, v points at a pointer to the record; otherwise at the record itself, which
	// must be whole. Null or short input leaves r null and ends as EINVAL.
	if (by_ref && v != nullptr)
		r = reinterpret_cast<const idl_ptr<autoconf_rec> *>(v)->get();
	else if (!by_ref && v != nullptr && len >= sizeof(autoconf_rec))
		r = reinterpret_cast<const autoconf_rec *>(v);
	if (sc == nullptr || r == nullptr)
		return EINVAL;
	autoconf_rec in;
	memcpy(&in, r, sizeof(in));
	// Only the profile counts decide a clear: a record with overrides but no profiles clears the
	// block too.
	if (in.vlan_profile_count == 0 && in.svlan_profile_count == 0) {
		if (sc->opts.autoconf != nullptr) {
			static const autoconf_rec zero = {};
			// Taken before the memset, so clearing an already empty block raises no change.
			const bool was = memcmp(sc->opts.autoconf, &zero, sizeof(zero)) != 0;
			memset(sc->opts.autoconf, 0, sizeof(autoconf_rec));
			log(LOG_DEBUG, "%s: cleared autoconf options on %s \n", "if_pfe_ge_ifdconfig_tlv", ifd->ifd_name);
			if (was)
				ranges_changed(ifd);
		}
		return 0;
	}
	// Checked before the store is touched, so a refused record leaves the earlier configuration in
	// force.
	if (!block_sound(in)) {
		log(LOG_ERR, "%s: autoconf options on %s name %u and %u profiles, more than the block holds\n",
		    "if_pfe_ge_ifdconfig_tlv", ifd->ifd_name, (unsigned)in.vlan_profile_count, (unsigned)in.svlan_profile_count);
		return EINVAL;
	}
	if (sc->opts.autoconf == nullptr) {
		sc->opts.autoconf = static_cast<autoconf_rec *>(malloc(sizeof(autoconf_rec), M_IFDEVICE, M_NOWAIT | M_ZERO));
		if (sc->opts.autoconf == nullptr)
			return ENOMEM;
	}
	// Must precede the copy. A newly allocated block is all zeros and the record has a nonzero
	// profile count, so the first record always counts as a change.
	const bool same = memcmp(sc->opts.autoconf, &in, sizeof(in)) == 0;
	memcpy(sc->opts.autoconf, &in, sizeof(in));
	if (!same)
		ranges_changed(ifd);
	log(LOG_DEBUG, "%s: %s processing vlprfs %d svlprfs %d vlors %d svlors %d - \n", "if_pfe_ge_ifdconfig_tlv",
	    ifd->ifd_name, (int)in.vlan_profile_count, (int)in.svlan_profile_count, (int)in.vlan_override_count,
	    (int)in.svlan_override_count);
	return 0;
}

int if_pfe_ge_autoconf_update(struct ifd_t *ifd, struct pfe_peer_t *peer)
{
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(ifd);
	if (sc == nullptr || peer == nullptr || sc->opts.autoconf == nullptr || if_pfe_msg_ifd_present(ifd) != 0)
		return 0;
	// A cleared block still goes: the engines hear that no range is left.
	const autoconf_rec &r = *sc->opts.autoconf;
	// Both commands go even with no profiles, carrying a count of 0. A failed first send returns
	// its error and the stacked ranges are not sent.
	if (int err = send_ranges(ifd, peer, IF_MSG_IOCTL_VLAN_RANGES, r))
		return err;
	return send_ranges(ifd, peer, IF_MSG_IOCTL_SVLAN_RANGES, r);
}
