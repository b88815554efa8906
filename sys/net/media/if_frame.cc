// Frame Relay units and the device's DLCI tree.
#include "sys/net/media/if_frame.h"
#include "sys/net/media/if_mfr.h"
#include "sys/net/media/if_ml.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"

#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/sys/errno.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DECLARE(M_IFLOGICAL);
MALLOC_DECLARE(M_RNODE);

namespace {

constexpr uint8_t SDL_FAMILY_LINK = 18;
// Offset in a link-level address where the name bytes begin, with the DLCI octets right behind
// them; lladdr_dlci also takes it as the least length an address may state.
constexpr uint32_t SDL_ADDR_AT = 12;
// Limit on the uses one node may count; fr_dlci_add answers ERANGE to a further add by the same
// unit once dn_refs has reached it.
constexpr uint16_t DLCI_MAX_REFS = 255;
// Keys hold the address octets from the top byte down. This is DLCI 0 in its two-octet form, and
// the next is DLCI 1023: octets fc and f1 give 0x3f << 4 | 0xf = 1023.
constexpr uint32_t DLCI_KEY_0 = 0x00010000;
constexpr uint32_t DLCI_KEY_1023 = 0xfcf10000;
constexpr uint8_t DN_F_CREATED = 0x2;
constexpr uint32_t IFD_CHG_MEDIA = 0x4;
constexpr uint32_t IFL_CHG_FLAGS = 0x2;
constexpr uint32_t IFL_CHG_STATE = 0x1;
constexpr uint32_t PIC_FR_VPLS = 0x8;
constexpr uint8_t FR_AF_INET = 2, FR_AF_INET6 = 28, FR_AF_ISO = 7, FR_AF_MPLS = 37, FR_AF_CCC = 40, FR_AF_TCC = 47,
    FR_AF_VPLS = 50;
// Floor for full_size, the running length of the full status report, when fr_dlci_delete takes a
// DLCI's element out of it.
constexpr uint32_t FR_FULL_STATUS_BASE = 14;
constexpr uint32_t FR_ADDI_DLCI_CHAN = 1;     // the unit request's entry that names a DLCI's channel
constexpr uint32_t FR_UNIT_DOWN = 0x0006;     // down or administratively down

// Leads from the tree node embedded in a dlci_node back to the dlci_node itself.
PATNODE_TO_STRUCT(dlci_of_tnode, struct dlci_node, dn_tnode.node)

struct fr_ifl *fr_unit(struct ifl_t *ifl) { return reinterpret_cast<struct fr_ifl *>(ifl); }

bool rep() { return if_platform()->is_rep != 0; }

// Looks a key up in the device's tree; null when the device has no Frame Relay state, the tree is
// empty or the key is absent.
struct dlci_node *tree_find(struct fr_ifd *fr, uint32_t key)
{
	if (fr == nullptr || patricia_isempty(&fr->dlci_tree))
		return nullptr;
	uint8_t k[4];
	// The tree compares bytes, so the key must be encoded exactly as fr_dlci_add stores it in
	// dn_tnode.key, big-endian.
	be32enc(k, key);
	return dlci_of_tnode(patricia_get(&fr->dlci_tree, 4, k));
}

// What a DLCI adds to the full status report of the device's LMI.
uint32_t pvc_elem_len(const struct fr_ifd_state *ka, uint32_t key)
{
	// A two-octet DLCI takes 2 + 3 = 5 bytes, or 2 + 6 = 8 with the Cisco LMI type. fr_dlci_add
	// and fr_dlci_delete both size the element here, so what one adds the other takes off.
	return fr_dlci_alen(key) + (ka->lmi_type == FR_LMI_CISCO ? 6 : 3);
}

struct fr_dlci_req hook_req(uint32_t key, struct dlci_node *n, uint16_t *chan)
{
	// The braces follow the field order of fr_dlci_req (key, channel, node), which differs from
	// the order of the parameters. The channel goes by pointer, so the hook can write it as well
	// as read it.
	return { key, chan, n };
}

// A request's link-level address, taken apart: the DLCI key and the
// address length its record states. 39 without one, 22 when its lengths
// do not fit.
int lladdr_dlci(const uint8_t *sa, uint32_t *key, uint32_t *alen)
{
	if (sa == nullptr)
		return EDESTADDRREQ;
	// Byte 0 is the length the address states for itself. It is checked first, so that bytes 9 and
	// 10 lie within that length when they are read.
	uint32_t len = sa[0];
	if (len < SDL_ADDR_AT || sa[1] != SDL_FAMILY_LINK)
		return EINVAL;
	// Byte 9 is the length of the name in front of the address, byte 10 that of the address. With
	// a stated length of 20, a name of 4 and an address of 2, 12 + 4 + 2 = 18 fits and the DLCI
	// octets are bytes 16 and 17. An address length outside 2 to 4 gives ERANGE, one that runs
	// past the end EINVAL.
	uint32_t nlen = sa[9], a = sa[10];
	if (a < 2 || a > 4 || SDL_ADDR_AT + nlen + a > len)
		return a < 2 || a > 4 ? ERANGE : EINVAL;
	*key = fr_dlci_key(sa + SDL_ADDR_AT + nlen, a);
	*alen = a;
	return 0;
}

// The unit's DLCI may be taken: not DLCI 0 or 1023, its length as its
// record and the device say.
int dlci_acceptable(const struct fr_ifd *fr, uint32_t key, uint32_t alen)
{
	// The two constants match two-octet keys; the fr_dlci_num test also catches DLCI 0 written
	// with three or four octets.
	if (key == DLCI_KEY_0 || key == DLCI_KEY_1023 || fr_dlci_num(key) == 0)
		return EADDRINUSE;
	// The key's own extension bits tell its length. A record that states three octets while the
	// second one already ends the address is refused.
	if (fr_dlci_alen(key) != alen)
		return ERANGE;
	// dlci_alen is 0 until the device's first DLCI sets it; from then on a DLCI of another length
	// is refused, until unit_delete clears the field with the last unit.
	if (fr->dlci_alen != 0 && fr->dlci_alen != alen)
		return ERANGE;
	return 0;
}

// Replaces the unit's stored link address; a null address just clears it. The copy is as long as
// byte 0 says, cut at FR_LLADDR_MAX so that it cannot run past the field.
void keep_lladdr(struct fr_ifl *u, const uint8_t *sa)
{
	bzero(u->fr_lladdr, sizeof(u->fr_lladdr));
	if (sa != nullptr)
		memcpy(u->fr_lladdr, sa, sa[0] < FR_LLADDR_MAX ? sa[0] : FR_LLADDR_MAX);
}

// Takes the unit's DLCI: the device's room first, then the tree.
int take_dlci(struct ifd_t *ifd, struct fr_ifl *u, uint32_t key, uint32_t alen, const uint8_t *sa)
{
	struct fr_ifd *fr = ifd->ifd_fr;
	// Operation 5 asks the device's hook about the key before a node exists, so a refusal leaves
	// nothing to undo. The channel passed here is a scratch variable; the node gets its own in
	// fr_dlci_add. A replica skips the question.
	if (!rep() && fr->dlci_hook != nullptr) {
		uint16_t chan = 0;
		struct fr_dlci_req r = hook_req(key, nullptr, &chan);
		if (int e = fr->dlci_hook(&u->ifl, 5, 0, &r)) {
			log(LOG_NOTICE, "%s IFD=%s ifl=%d DLCI unavailable. err=%d\n", "fr_iflconfig", ifd->ifd_name,
			    (int)u->ifl.ifl_subunit, e);
			return e;
		}
	}
	struct dlci_node *n = nullptr;
	// n stays null when the unit already held this DLCI and fr_dlci_add just counted another use.
	if (int e = fr_dlci_add(&u->ifl, &n, key))
		return e;
	// The device's first DLCI fixes the address length that dlci_acceptable holds later ones to,
	// and the change is announced.
	if (fr->dlci_alen == 0) {
		fr->dlci_alen = (uint8_t)alen;
		ifd_change(ifd, IFD_CHG_MEDIA);
	}
	// A new circuit on a unit that is neither point-to-point nor multipoint is marked multicast.
	// This reads the unit's flags, so the caller must have put the intended ones in place before
	// the call.
	if (n != nullptr && !(u->ifl.ifl_flags & (FR_IFL_P2P | FR_IFL_P2MP))) {
		n->dn_vc.ifvc_flags |= FR_VC_MULTICAST;
		log(LOG_DEBUG, "Setting multicast flag: dlci=%x %s\n", key, ifd->ifd_name);
	}
	// The unit's own record is written last, so a refused DLCI leaves its key and link address
	// untouched.
	u->fr_dlci = key;
	u->fr_alen = (uint8_t)alen;
	keep_lladdr(u, sa);
	return 0;
}

// Gives up the unit's own DLCI and forgets its link address. Key 0 means there is none, so a
// second call deletes nothing.
void drop_dlci(struct fr_ifl *u)
{
	if (u->fr_dlci != 0)
		(void)fr_dlci_delete(&u->ifl, u->fr_dlci);
	u->fr_dlci = 0;
	u->fr_alen = 0;
	keep_lladdr(u, nullptr);
}

int encaps_of(const struct ifd_t *ifd, const struct ifl_req *lr, uint8_t *out)
{
	// Byte 5 of the link parameters names the encapsulation; parameters that are missing or
	// shorter than 6 bytes read as 0 and get the default.
	uint8_t e = lr->linkparams != nullptr && lr->linkparams_len > 5 ? lr->linkparams[5] : 0;
	switch (e) {
	case 0:
		*out = FR_ENCAPS_DEFAULT;
		return 0;
	// Taken as they are. Of these, 13, 36 and 71 are the ones fr_ifl_is_ccc_tcc later recognises
	// as cross-connects.
	case 10: case 11: case 13: case 36: case 48: case 70: case 71:
		*out = e;
		return 0;
	case FR_ENCAPS_VPLS:
		// VPLS depends on the hardware, so the unit is refused here, before unit_add has allocated
		// anything.
		if (ifd->ifd_fr->pic_fr_flags & PIC_FR_VPLS) {
			*out = e;
			return 0;
		}
		log(LOG_ERR, "%s: VPLS over frame-relay needs an interface card and forwarding engine that carry it\n",
		    ifd->ifd_name);
		return EINVAL;
	case FR_ENCAPS_PPP:
		*out = e;
		return 0;
	default:
		return EINVAL;
	}
}

// The PPP options a PPP-over-Frame-Relay unit's link address carries:
// which of them the PPP record mirrors, and its keepalive parameters.
constexpr uint16_t FRPPP_OPT_KA = 0x0001, FRPPP_OPT_KA_PARAMS = 0x0010, FRPPP_OPT_ACFC = 0x0080;
// Together with the keepalive bit these make up the mask 0x0161 that ppp_mirror replaces in the
// PPP record.
constexpr uint16_t FRPPP_OPT_COPY = 0x0020 | 0x0040 | 0x0100;

// The options and, when given, the keepalive block; false without options.
bool ppp_opts(const uint8_t *lladdr, uint16_t *opts, struct sppp_ka_block *ka, bool *has_ka)
{
	// Null covers both a missing address and one too short for the whole block. *opts is then left
	// as it was, which is why the callers start it at 0.
	const uint8_t *b = fr_ppp_sdl_info(lladdr);
	*has_ka = false;
	if (b == nullptr)
		return false;
	*opts = le16dec(b);
	// The block is the options, the interval and two counts, six bytes in all, with the 16-bit
	// values little-endian. Bytes 11 00 0a 00 03 03 give options 0x0011, which have the parameter
	// bit, then interval 10, up count 3 and down count 3.
	if ((*opts & FRPPP_OPT_KA_PARAMS) && lladdr[0] >= FR_PPP_SDL_OFF + 6) {
		ka->interval = le16dec(b + 2);
		ka->upcnt = b[4];
		ka->downcnt = b[5];
		*has_ka = true;
	}
	return true;
}

void ppp_mirror(struct fr_ifl *u, uint16_t opts)
{
	// The unit must have its PPP record by now: unit_add attaches it before ppp_start, and
	// unit_change tests for it before ppp_change.
	struct uppp_ifl *p = u->ifl.ifl_uppp;
	// Replaces just the mirrored bits and keeps the rest of the record. With mflags 0x8061 and
	// options 0x0101, the cleared value is 0x8000 and the result 0x8101.
	p->ppp_mflags = (uint16_t)((p->ppp_mflags & ~(FRPPP_OPT_COPY | FRPPP_OPT_KA)) | (opts & (FRPPP_OPT_COPY | FRPPP_OPT_KA)));
	if (opts & FRPPP_OPT_ACFC)
		log(LOG_WARNING, "%s.%u address and control field compression is not supported on frame-relay-ppp\n",
		    u->ifl.ifl_dev->ifd_name, (unsigned)u->ifl.ifl_subunit);
}

// A new PPP-over-Frame-Relay unit waits link down for its PPP to open.
void ppp_start(struct ifd_t *ifd, struct fr_ifl *u, const uint8_t *lladdr)
{
	// The flag has to be set before sppp_ifl_add_common below, which is handed the unit's flags as
	// they stand at that moment.
	u->ifl.ifl_flags |= FR_IFL_LINKDOWN;
	uint16_t opts = 0;
	struct sppp_ka_block ka = {};
	bool has_ka = false;
	if (ppp_opts(lladdr, &opts, &ka, &has_ka))
		ppp_mirror(u, opts);
	(void)sppp_ifl_add_common(ifd, &u->ifl, u->ifl.ifl_flags, has_ka ? &ka : nullptr);
}

// The daemon's records and the link address's options on a change; 1 when
// the request carried PPP options only and the change ends there.
int ppp_change(struct ifd_t *ifd, struct fr_ifl *u, const struct ifd_req *req, const struct ifl_req *lr, uint32_t *what)
{
	// The result tells unit_change how to go on: a positive errno fails the request, -1 ends the
	// change here with success, and 0 lets the flag and DLCI handling follow.
	if (int e = uppp_ifl_change(&u->ifl, req, lr, what))
		return e;
	// A point change stops after the PPP records. unit_change then announces whatever was
	// collected in *what and leaves the unit's flags and DLCI alone.
	if (lr->flags & IFLR_F_POINTCHANGE)
		return -1;
	uint16_t opts = 0;
	struct sppp_ka_block ka = {};
	bool has_ka = false;
	if (ppp_opts(lr->lladdr, &opts, &ka, &has_ka)) {
		// The old keepalive state must be read before ppp_mirror overwrites it, since the reset
		// below is wanted just when the bit turns on or off, not on each request that repeats it.
		const bool was = (u->ifl.ifl_uppp->ppp_mflags & FRPPP_OPT_KA) != 0, now = (opts & FRPPP_OPT_KA) != 0;
		ppp_mirror(u, opts);
		if (now && !was)
			uppp_ifl_reset_ka(&u->ifl, nullptr, 1);
		else if (!now && was)
			uppp_ifl_reset_ka(&u->ifl, nullptr, 16);
		// New keepalive parameters go in after a reset, and also when the on/off state did not
		// change.
		if (has_ka)
			sppp_ka_config(ifd, &u->ifl, &ka);
	}
	return 0;
}

// Creates a unit in two stages. The request is checked in full before anything is allocated; then
// PPP record, interface, DLCI and PPP options are set up in that order, and a failure undoes the
// earlier steps in reverse. A step added here needs its undo in the error paths that follow it.
int unit_add(struct ifd_t *ifd, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	if (ifl_find(ifd, lr->unit) != nullptr)
		return EEXIST;
	// Flag bits outside the mask are dropped; a replica accepts a different set from the master.
	const uint32_t flags = lr->ifl_flags & (rep() ? FR_IFL_FLAGS_REP : FR_IFL_FLAGS);
	if ((flags & FR_IFL_P2P) && (flags & FR_IFL_P2MP))
		return EINVAL;
	uint32_t key = 0, alen = 0;
	// A multipoint unit has no DLCI of its own, so it needs no link address; key and length stay
	// 0.
	if (!(flags & FR_IFL_P2MP)) {
		if (int e = lladdr_dlci(lr->lladdr, &key, &alen))
			return e;
		if (int e = dlci_acceptable(ifd->ifd_fr, key, alen))
			return e;
	}
	uint8_t encaps = 0;
	if (int e = encaps_of(ifd, lr, &encaps))
		return e;
	// Must be read before ifl_attach, because afterwards the new unit itself is in the tree. It
	// decides on the LMI reset at the end.
	const bool first = patricia_isempty(&ifd->ifd_ifl_root);
	auto *u = static_cast<struct fr_ifl *>(malloc(sizeof(struct fr_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (u == nullptr)
		return ENOMEM;
	u->ifl.ifl_subunit = lr->unit;
	u->ifl.ifl_flags = flags;
	u->ifl.ifl_encaps = encaps;
	u->ifl.ifl_linktype = lr->linkparams != nullptr && lr->linkparams_len > 4 ? lr->linkparams[4] : 0;
	u->ifl.ifl_snmp_id = lr->snmp_id;
	u->ifl.ifl_aux_id = lr->aux_id;
	// The memory is zeroed, and 0 could pass for a real link id, so the absence of a link is
	// written explicitly.
	u->fr_ml.link_id = -1;
	const bool ppp = encaps == FR_ENCAPS_PPP;
	if (ppp && uppp_ifl_attach(&u->ifl) != 0) {
		log(LOG_ERR, "%s.%u allocates sppp %s\n", ifd->ifd_name, (unsigned)lr->unit, "Cannot allocate memory");
		free(u, M_IFLOGICAL);
		return ENOMEM;
	}
	// The unit must be attached before it takes a DLCI: fr_dlci_add reaches the device, and
	// through it the DLCI tree, by the unit's ifl_dev.
	if (int e = ifl_attach(ifd, &u->ifl, IFL_PFE_ID_UNKNOWN, 0)) {
		uppp_ifl_detach(&u->ifl);
		free(u, M_IFLOGICAL);
		return e;
	}
	if (!(flags & FR_IFL_P2MP)) {
		// A DLCI held by another unit, a hook's refusal or a full status report that would outgrow
		// the MTU all surface here, and the attached unit is taken down again.
		if (int e = take_dlci(ifd, u, key, alen, lr->lladdr)) {
			ifl_detach(&u->ifl, IFL_PFE_ID_UNKNOWN, 0);
			uppp_ifl_detach(&u->ifl);
			free(u, M_IFLOGICAL);
			return e;
		}
	}
	if (ppp) {
		// The DLCI must go back before the detach, since fr_dlci_delete also finds the tree
		// through the unit's device.
		if (int e = uppp_ifl_add_handle_tlvs(&u->ifl, arg->req)) {
			if (!(flags & FR_IFL_P2MP))
				drop_dlci(u);
			ifl_detach(&u->ifl, IFL_PFE_ID_UNKNOWN, 0);
			uppp_ifl_detach(&u->ifl);
			free(u, M_IFLOGICAL);
			return e;
		}
		ppp_start(ifd, u, lr->lladdr);
	}
	if (flags & FR_UNIT_DOWN) {
		const uint8_t off = 0;
		fr_set_dlci_flag(&off, &u->ifl);
	}
	// A request without a rate gives the unit the speed of the device.
	u->ifl.ifl_bandwidth = lr->rate != 0 ? lr->rate : ifd->ifd_media.ifm_speed;
	arg->result = &u->ifl;
	// The device had no unit before this one, so its LMI state starts afresh.
	if (first)
		fr_lmi_state_reset(ifd);
	fr_add_ifd_to_list(ifd);
	return 0;
}

// Applies a change request in stages, collecting in what the bits to announce. The checks on
// shape, families and DLCI come before the new flags are stored, and ifl_change is called once at
// the end with everything that changed.
int unit_change(struct ifd_t *ifd, struct fr_ifl *u, const struct ifd_req *req, const struct ifl_req *lr)
{
	uint32_t what = 0;
	const bool ppp = u->ifl.ifl_encaps == FR_ENCAPS_PPP && u->ifl.ifl_uppp != nullptr;
	if (ppp) {
		const int e = ppp_change(ifd, u, req, lr, &what);
		if (e > 0)
			return e;
		// A negative result means the request ended with the PPP part: announce what it changed
		// and skip the rest.
		if (e < 0) {
			if (what != 0)
				ifl_change(&u->ifl, what);
			return 0;
		}
	}
	const uint32_t mask = rep() ? FR_IFL_FLAGS_REP : FR_IFL_FLAGS;
	// Bits outside the mask keep their present value, whatever the request says about them.
	const uint32_t flags = (u->ifl.ifl_flags & ~mask) | (lr->ifl_flags & mask);
	const uint32_t shape = FR_IFL_P2P | FR_IFL_P2MP;
	if ((flags & shape) == shape)
		return EINVAL;
	// A replica's cross-connect unit takes its status from the master's.
	if (rep() && fr_ifl_is_ccc_tcc(&u->ifl) && ((flags ^ u->ifl.ifl_flags) & FR_IFL_CCC_DOWN))
		fr_ifl_ccc_status_change(&u->ifl, (flags & FR_IFL_CCC_DOWN) ? 1 : 0);
	// Families already attached pin the unit down: neither its point-to-point or multipoint shape
	// nor its DLCI may change under them.
	const bool families = u->ifl.ifl_family != nullptr;
	if (((flags ^ u->ifl.ifl_flags) & shape) && families)
		return EINVAL;
	const bool was_p2mp = (u->ifl.ifl_flags & FR_IFL_P2MP) != 0;
	if (flags & FR_IFL_P2MP) {
		// Its DLCIs come from the families' peers from now on.
		if (!was_p2mp)
			drop_dlci(u);
	} else if (lr->lladdr != nullptr) {
		uint32_t key = 0, alen = 0;
		if (int e = lladdr_dlci(lr->lladdr, &key, &alen))
			return e;
		if (fr_dlci_num(key) == 0)
			return EADDRINUSE;
		// A request that repeats the present DLCI passes with no further check, and the stored
		// link address is not rewritten.
		if (key != u->fr_dlci) {
			if (int e = dlci_acceptable(ifd->ifd_fr, key, alen))
				return e;
			if (families)
				return EINVAL;
			const uint32_t old = u->fr_dlci;
			// The new DLCI before the old goes: a refused one leaves
			// the unit as it was.
			const uint32_t keep_flags = u->ifl.ifl_flags;
			// take_dlci and fr_dlci_add judge the multicast and active state by the unit's flags,
			// so the new ones are put in for the call. The old ones come back afterwards, or the
			// comparisons below would find no difference to act on.
			u->ifl.ifl_flags = flags;
			int e = take_dlci(ifd, u, key, alen, lr->lladdr);
			u->ifl.ifl_flags = keep_flags;
			if (e != 0) {
				u->fr_dlci = old;
				return e;
			}
			// A unit that was multipoint until now had no DLCI of its own to give back.
			if (old != 0 && !was_p2mp)
				(void)fr_dlci_delete(&u->ifl, old);
			what |= IFL_CHG_STATE;
		}
	} else if (was_p2mp) {
		// Leaving multipoint, the unit needs its own DLCI, and the request brought no address to
		// take it from.
		return EDESTADDRREQ;
	}
	if ((flags ^ u->ifl.ifl_flags) & FR_IFL_DOWN) {
		// the far end hears of the unit's own DLCI at once
		const bool down = (flags & FR_IFL_DOWN) != 0;
		// The first two address octets, from the top of the key: 0x18410000 gives 18 and 41, which
		// is DLCI 6 << 4 | 4 = 100.
		const uint8_t hdr[2] = { (uint8_t)(u->fr_dlci >> 24), (uint8_t)(u->fr_dlci >> 16) };
		if (u->fr_dlci != 0)
			fr_keepalive_spvc_status(&u->ifl, hdr, down ? 0 : 1);
		if (ifd->ifd_media.ifm_link == IFML_MLFR)
			(void)mlfr_linkstate_op(&u->ifl, down ? 2 : 0);
	}
	if (flags != u->ifl.ifl_flags) {
		// A change in any of the low four flag bits counts as a state change, others as a flag
		// change alone.
		if ((flags ^ u->ifl.ifl_flags) & 0xf)
			what |= IFL_CHG_STATE;
		u->ifl.ifl_flags = flags;
		what |= IFL_CHG_FLAGS;
	}
	fr_add_ifd_to_list(ifd);
	// Runs after ifl_flags is stored and may add bits to what, so it has to stay ahead of the
	// announcement.
	if (ppp)
		sppp_ifl_change_common(&u->ifl, flags, &what);
	const uint32_t sender = if_req_current() != nullptr ? if_req_current()->sender : 0;
	// The lrid is taken over just from requests of senders 7 and 12; from others a differing value
	// is ignored.
	if ((sender == 7 || sender == 12) && u->ifl.ifl_lrid != (uint8_t)lr->lrid) {
		u->ifl.ifl_lrid = (uint8_t)lr->lrid;
		what |= 0x20;
	}
	const uint64_t bw = lr->rate != 0 ? lr->rate : ifd->ifd_media.ifm_speed;
	if (bw != u->ifl.ifl_bandwidth) {
		u->ifl.ifl_bandwidth = bw;
		what |= 0x40;
	}
	// A change on a master takes every DLCI of an up unit on an up device
	// as active; the next full status report corrects what LMI knows
	// better.
	if (what != 0 && ifd->ifd_shared == nullptr) {
		const bool r = rep();
		// A replica looks at the unit's low four flag bits alone. A master wants the unit neither
		// down nor administratively down, and the device free of its hard-down, down and LMI-down
		// flags.
		const uint8_t active = !(u->ifl.ifl_flags & (r ? 0x000fu : FR_UNIT_DOWN)) &&
		    (r || !(ifd->ifd_flags & (FR_IFD_HARDDOWN | FR_IFD_DOWN | FR_IFD_LMIDOWN)));
		fr_set_dlci_flag(&active, &u->ifl);
	}
	if (what != 0) {
		// a VPLS family tells its next hop's readers again
		if (struct iff_t *v = iff_find(&u->ifl, FR_AF_VPLS);
		    v != nullptr && v->iff_procs != nullptr && v->iff_procs->slot[IFFP_IFCHANGE] != nullptr) {
			struct iffp_ifchange_args a = { 0 };
			v->iff_procs->slot[IFFP_IFCHANGE](v, &a, what);
		}
		ifl_change(&u->ifl, what);
	}
	return 0;
}

// Takes a unit apart in the reverse of unit_add and frees it; the caller must not use the unit
// after a return of 0. Families have to be gone first, otherwise EISCONN and nothing is touched.
int unit_delete(struct ifd_t *ifd, struct fr_ifl *u)
{
	if (u->ifl.ifl_family != nullptr)
		return EISCONN;
	// Its family 44 took it out of its bundle already.
	if (u->fr_ml.fr_lflags & FR_LF_BUNDLED)
		(void)mlfr_link_op(&u->ifl, 3);
	// a DLCI of an MFR bundle device lets its links' next hops go
	if (is_mfr_bundle_ifd(ifd))
		mfr_detach_bundle_from_links(ifd, &u->ifl);
	// Must precede ifl_detach, because the delete needs the unit's link to its device.
	if (!(u->ifl.ifl_flags & FR_IFL_P2MP))
		drop_dlci(u);
	if (u->ifl.ifl_uppp != nullptr)
		sppp_ifl_delete_common(&u->ifl);
	ifl_detach(&u->ifl, IFL_PFE_ID_UNKNOWN, 0);
	uppp_ifl_detach(&u->ifl);
	free(u, M_IFLOGICAL);
	// The last unit has gone, so the state that its DLCIs and polling left on the device is reset.
	if (patricia_isempty(&ifd->ifd_ifl_root) && ifd->ifd_fr != nullptr) {
		// Each node points at the unit that owns it. One left behind without any unit would hold a
		// pointer to freed memory, so the kernel stops here.
		if (!patricia_isempty(&ifd->ifd_fr->dlci_tree))
			panic("Assertion %s (file %s, line %d) failed!", "fr_ifd->dlci_tree == NULL", __FILE__, __LINE__);
		// The next first DLCI may choose another address length.
		ifd->ifd_fr->dlci_alen = 0;
		// No unit left to poll for.
		fr_remove_ifd_from_list(ifd);
		// With no unit there is no LMI exchange to bring the device back, so the LMI-down mark is
		// lifted here. The change is announced when no other down flag remains, for then the
		// device really comes up.
		if (!rep() && (ifd->ifd_flags & FR_IFD_LMIDOWN)) {
			ifd->ifd_flags &= ~FR_IFD_LMIDOWN;
			if (!(ifd->ifd_flags & (FR_IFD_HARDDOWN | FR_IFD_DOWN)))
				ifd_change(ifd, 2);
		}
	}
	return 0;
}

} // namespace

// Turns address octets into the key used throughout: first octet in the top byte, unused octets
// zero, and the bits that vary from frame to frame masked out, so that equal DLCIs give equal
// keys.
uint32_t fr_dlci_key(const uint8_t *octets, uint32_t len)
{
	uint8_t o[4] = {};
	memcpy(o, octets, len < 4 ? len : 4);
	uint32_t w = be32dec(o);
	// The low bit of an octet is the Q.922 extension bit, and 1 ends the address. The mask fdf1
	// drops the command/response bit of the first octet and the congestion and discard bits of the
	// second: octets 18 4f become 0x18410000, the same key as 18 41.
	if (w & 0x10000)
		return w & 0xfdf10000;
	// The third octet ends the address, so whatever was in the fourth is dropped.
	if (w & 0x100)
		return w & 0xfdf1ff00;
	return w & 0xfdf1ffff;
}

// Reads the length back from the extension bits that fr_dlci_key kept: second octet, then third;
// if neither is set the address has four octets.
uint32_t fr_dlci_alen(uint32_t key)
{
	if (key & 0x10000)
		return 2;
	return (key & 0x100) ? 3 : 4;
}

// The ten DLCI bits of the first two octets, six from the first and four from the second. For a
// longer address this is just the upper part; fr_dlci_num gives the whole number.
uint32_t fr_q922_dlci(uint32_t key)
{
	return (key >> 26) << 4 | ((key >> 20) & 0xf);
}

uint32_t fr_dlci_num(uint32_t key)
{
	const uint32_t o2 = (key >> 8) & 0xff, o3 = key & 0xff;
	uint32_t n = fr_q922_dlci(key);
	switch (fr_dlci_alen(key)) {
	case 2:
		return n;
	case 3:
		// Three octets make 16 bits: 18 40 0d gives 100 << 6 | 3 = 6403.
		return n << 6 | (o2 >> 2);
	default:
		// Four octets make 23 bits: ten, then seven from the third octet and six from the fourth.
		return ((n << 7) | (o2 >> 1)) << 6 | (o3 >> 2);
	}
}

int fr_alloc_ifd_state(struct ifd_t *ifd)
{
	if (ifd == nullptr)
		return EINVAL;
	// A repeated call keeps the existing state and its DLCIs.
	if (ifd->ifd_fr != nullptr)
		return 0;
	auto *fr = static_cast<struct fr_ifd *>(malloc(sizeof(struct fr_ifd), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (fr == nullptr)
		return ENOMEM;
	// The tree is ready before ifd_fr points at it; its keys are the four encoded octets of a
	// DLCI.
	patricia_root_init(&fr->dlci_tree, false, 4, 0);
	ifd->ifd_fr = fr;
	return 0;
}

void fr_free_ifd_state(struct ifd_t *ifd)
{
	if (ifd == nullptr || ifd->ifd_fr == nullptr)
		return;
	// Keepalives must stop while the state they hang on still exists. The tree is not emptied
	// here: its nodes go through fr_dlci_delete, so the units have to be deleted first.
	fr_disable_ka_for_ifd(ifd);
	free(ifd->ifd_fr, M_DEVBUF);
	ifd->ifd_fr = nullptr;
}

// The channel named by the request being processed, from the first entry that matches; 0 when
// there is no such request or entry, so the caller cannot tell that from a channel 0.
uint16_t fr_set_dlci_chan_from_info(void)
{
	const struct if_req_ctx *ctx = if_req_current();
	if (ctx == nullptr || !ctx->addi_valid || ctx->addi_type != IF_OBJ_IFL || ctx->addi == nullptr)
		return 0;
	for (uint32_t i = 0; i < ctx->addi_count; i++)
		if (ctx->addi[i].type == IF_OBJ_IFL && ctx->addi[i].id == FR_ADDI_DLCI_CHAN)
			return (uint16_t)ctx->addi[i].value;
	return 0;
}

// Adds a use of a DLCI to a unit. A first use creates the node and returns it in *out; a repeated
// one by the same unit raises the count and returns 0 with *out null. Each success needs one
// fr_dlci_delete.
int fr_dlci_add(struct ifl_t *ifl, struct dlci_node **out, uint32_t key, const uint8_t *msg, uint32_t msg_len)
{
	if (out != nullptr)
		*out = nullptr;
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	struct fr_ifd *fr = ifd != nullptr ? ifd->ifd_fr : nullptr;
	if (fr == nullptr)
		return EINVAL;
	// A DLCI arriving on a unit that is not point-to-point ends its no-active state.
	// fr_ifl_is_down and fr_ifl_up are used because PPP units keep that bit elsewhere.
	if (!rep() && !(ifl->ifl_flags & FR_IFL_P2P) && fr_ifl_is_down(ifl, FR_IFL_NOACTIVE)) {
		fr_ifl_up(ifl, FR_IFL_NOACTIVE);
		ifl_change(ifl, IFL_CHG_STATE);
	}
	if (struct dlci_node *n = tree_find(fr, key); n != nullptr) {
		if (n->dn_ifl != ifl)
			return EADDRINUSE;
		if (n->dn_refs >= DLCI_MAX_REFS)
			return ERANGE;
		n->dn_refs++;
		// fr_ndlci counts uses, not nodes, and fr_dlci_delete lowers it on each call to match.
		fr_unit(ifl)->fr_ndlci++;
		return 0;
	}
	// M_WAITOK may sleep and does not return null, so the caller must be in a context that can
	// wait.
	auto *n = static_cast<struct dlci_node *>(malloc(sizeof(struct dlci_node), M_RNODE, M_WAITOK | M_ZERO));
	if (fr->dlci_hook != nullptr) {
		if (rep()) {
			// The master chose the channel: the replicated message or the
			// request being replayed says which.
			if (msg != nullptr) {
				// The channel is two big-endian bytes behind a 12-byte head, the name and the
				// address, whose lengths are bytes 9 and 10. With 4 and 2 it lies at 18 and the
				// message must have 20 bytes; a shorter one gives channel 0.
				const uint32_t at = 12u + (msg_len > 10 ? (uint32_t)msg[9] + msg[10] : 0u);
				n->dn_chan = msg_len >= at + 2 ? be16dec(msg + at) : 0;
			} else if (if_req_current() != nullptr) {
				n->dn_chan = fr_set_dlci_chan_from_info();
			} else if (fr->dlci_hook_flags < 0) {
				log(LOG_ERR, "%s: DLCI add failed on %s.%d, no replication info..", "fr_dlci_add", ifd->ifd_name,
				    (int)ifl->ifl_subunit);
				free(n, M_RNODE);
				return EINVAL;
			}
		}
		struct fr_dlci_req r = hook_req(key, n, &n->dn_chan);
		// Operation 1 tells the hook of the new DLCI. The node is not in the tree yet, so on a
		// refusal freeing it is enough.
		if (int e = fr->dlci_hook(ifl, 1, 0, &r)) {
			free(n, M_RNODE);
			return e;
		}
	}
	n->dn_nflags = DN_F_CREATED;
	n->dn_refs = 1;
	n->dn_dlci = key;
	n->dn_ifl = ifl;
	// The full status report must still fit the device's MTU.
	if (struct fr_ifd_state *ka = fr->ka) {
		const uint32_t more = pvc_elem_len(ka, key);
		// With 1498 bytes in the report and 5 more for this DLCI, 1503 exceeds an MTU of 1500 and
		// the DLCI is refused with ENOSPC. Without keepalive state there is no report and no such
		// limit.
		if (ka->full_size + more > ifd->ifd_media.ifm_mtu) {
			// the engines were told of the DLCI: they let it go again
			if (fr->dlci_hook != nullptr) {
				struct fr_dlci_req r = hook_req(key, n, &n->dn_chan);
				(void)fr->dlci_hook(ifl, 2, 0, &r);
			}
			free(n, M_RNODE);
			return ENOSPC;
		}
		ka->full_size = (uint16_t)(ka->full_size + more);
	}
	be32enc(n->dn_tnode.key, key);
	patricia_node_init_length(&n->dn_tnode.node, 4);
	// The lookup above found no such key, so a failed insert means the tree is inconsistent.
	if (!patricia_add(&fr->dlci_tree, &n->dn_tnode.node))
		panic("fr_dlci_add: DLCI %x twice in the tree", key);
	ifvc_add(ifl, &n->dn_vc, fr_dlci_num(key));
	// The circuit is added under the plain DLCI number but also keeps the raw key, which
	// fr_ifvc_get_from_channel compares by.
	n->dn_vc.ifvc_vcdlci = key;
	fr_unit(ifl)->fr_ndlci++;
	// A DLCI starts active unless its unit starts down or its device is a
	// shared uplink, whose owner says.
	if (!(ifl->ifl_flags & FR_UNIT_DOWN) && ifd->ifd_shared == nullptr) {
		// The flag and the unit's fr_nactive move together here and in fr_dlci_delete.
		n->dn_vc.ifvc_flags |= FR_VC_ACTIVE;
		fr_unit(ifl)->fr_nactive++;
	}
	if (auto h = if_platform()->ifvc_hook)
		(void)h(&n->dn_vc, 1);
	(void)if_rts_hooks.ifvc_ifstate_attach(&n->dn_vc);
	ifvc_attached(&n->dn_vc);
	if (out != nullptr)
		*out = n;
	return 0;
}

// Gives back one use of a DLCI; the node goes with the last one. A DLCI that belongs to another
// unit is treated like a missing one, ENOENT, so a unit cannot remove a neighbour's circuit.
int fr_dlci_delete(struct ifl_t *ifl, uint32_t key)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	struct dlci_node *n = tree_find(ifd != nullptr ? ifd->ifd_fr : nullptr, key);
	if (n == nullptr || n->dn_ifl != ifl) {
		log(LOG_ERR, "%s: %s.%u has no DLCI %x\n", "fr_dlci_delete", ifd != nullptr ? ifd->ifd_name : "",
		    ifl != nullptr ? (unsigned)ifl->ifl_subunit : 0u, key);
		return ENOENT;
	}
	if (fr_unit(ifl)->fr_ndlci > 0)
		fr_unit(ifl)->fr_ndlci--;
	if (--n->dn_refs > 0)
		return 0;
	if ((n->dn_vc.ifvc_flags & FR_VC_ACTIVE) && fr_unit(ifl)->fr_nactive > 0)
		fr_unit(ifl)->fr_nactive--;
	n->dn_vc.ifvc_flags &= ~FR_VC_ACTIVE;
	// The engines are told once the last use is gone: an earlier delete
	// would take the channel from a DLCI still in use.
	if (ifd->ifd_fr->dlci_hook != nullptr) {
		// The node is still whole here, so the hook can read the channel it has to release.
		struct fr_dlci_req r = hook_req(key, n, &n->dn_chan);
		(void)ifd->ifd_fr->dlci_hook(ifl, 2, 0, &r);
	}
	if (struct fr_ifd_state *ka = ifd->ifd_fr->ka) {
		const uint32_t less = pvc_elem_len(ka, key);
		// Never falls below the base: 30 bytes less 5 leaves 25, while 19 less 5 is not above the
		// base and gives 14.
		ka->full_size = (uint16_t)(ka->full_size > FR_FULL_STATUS_BASE + less ? ka->full_size - less
										    : FR_FULL_STATUS_BASE);
	}
	// The node leaves the tree, and then the unit's circuit list, before its memory is freed.
	if (!patricia_delete(&ifd->ifd_fr->dlci_tree, &n->dn_tnode.node))
		panic("fr_dlci_delete: DLCI %x not in the tree", key);
	ifvc_detaching(&n->dn_vc);
	ifvc_remove(&n->dn_vc);
	if (!(ifl->ifl_flags & FR_IFL_P2P))
		ifvc_free_stats(&n->dn_vc);
	free(n, M_RNODE);
	return 0;
}

// Returns the unit that owns a DLCI and, if asked, its node; both are null when the device does
// not have it.
struct ifl_t *fr_dlci_find(struct ifd_t *ifd, uint32_t key, struct dlci_node **out)
{
	struct dlci_node *n = tree_find(ifd != nullptr ? ifd->ifd_fr : nullptr, key);
	if (out != nullptr)
		*out = n;
	return n != nullptr ? n->dn_ifl : nullptr;
}

// Searches one unit's circuits by channel (kind 1) or by the ten-bit DLCI of the first two octets
// (kind 0), and returns the first match.
struct ifvc_t *fr_ifvc_get_from_channel(struct ifl_t *ifl, uint32_t value, int kind)
{
	if (kind != 0 && kind != 1) {
		log(LOG_ERR, "%s ifvc search type %d is not defined\n", "fr_ifvc_get_from_channel", kind);
		return nullptr;
	}
	// Every circuit of a Frame Relay unit is the first member of its node.
	for (struct ifvc_t *vc = ifvc_findnext(ifl, nullptr); vc != nullptr; vc = ifvc_findnext(ifl, vc)) {
		// Valid as long as dn_vc stays the first member of dlci_node; set_vc and fr_dlciinfo make
		// the same cast.
		const auto *n = reinterpret_cast<const struct dlci_node *>(vc);
		if (kind == 1 ? n->dn_chan == value : fr_q922_dlci(vc->ifvc_vcdlci) == value)
			return vc;
	}
	return nullptr;
}

struct dlci_node *dlci_node_from_dlci_tree(struct ifl_t *ifl, uint32_t key)
{
	struct dlci_node *n = nullptr;
	// The extra test is needed for a null unit: the lookup then returns null too, and the two
	// would compare equal.
	return fr_dlci_find(ifl != nullptr ? ifl->ifl_dev : nullptr, key, &n) == ifl && ifl != nullptr ? n : nullptr;
}

int fr_dlci_update_qtree_result(struct ifl_t *ifl)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || ifd->ifd_fr == nullptr || !is_fr_ifl(ifl))
		return EINVAL;
	// Covers the unit's own DLCI. A multipoint unit has key 0 and gets EINVAL.
	const uint32_t key = reinterpret_cast<struct fr_ifl *>(ifl)->fr_dlci;
	struct dlci_node *n = key != 0 ? dlci_node_from_dlci_tree(ifl, key) : nullptr;
	if (n == nullptr)
		return EINVAL;
	if (ifd->ifd_fr->dlci_hook == nullptr)
		return 0;
	struct fr_dlci_req r = hook_req(key, n, &n->dn_chan);
	return ifd->ifd_fr->dlci_hook(ifl, 4, 0, &r);
}

// Counts local output on the unit first and then on the DLCI, so the unit's totals include packets
// whose DLCI is not found.
void fr_incr_local_output_stats(struct iff_t *iff, struct ifd_t *ifd, uint32_t key, uint64_t bytes, uint32_t packets)
{
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	if (ifl == nullptr || ifd == nullptr || ifd->ifd_fr == nullptr)
		return;
	auto *u = reinterpret_cast<struct fr_ifl *>(ifl);
	// Three bytes are added per packet, in 64-bit arithmetic: 2 packets of 200 bytes in total
	// count as 206.
	u->fr_obytes += bytes + 3ull * packets;
	u->fr_opackets += packets;
	if (ifl->ifl_encaps == FR_ENCAPS_LT)
		return;
	struct dlci_node *n = tree_find(ifd->ifd_fr, key);
	if (n == nullptr) {
		// The packets have no node to be counted on, so the device records one miss for the call.
		ifd->ifd_fr->out_unknown_dlci++;
		return;
	}
	n->dn_obytes += bytes + 3ull * packets;
	n->dn_opackets += packets;
}

uint16_t fr_dlci_get_chan(struct ifd_t *ifd, uint32_t key)
{
	struct dlci_node *n = tree_find(ifd != nullptr ? ifd->ifd_fr : nullptr, key);
	// 0xffff stands for a DLCI the device does not have, since 0 can be a node's channel.
	return n != nullptr ? n->dn_chan : 0xffff;
}

// Calls fn for the DLCIs in key order until one call returns nonzero, and passes that value on.
// The walk continues from the node just visited, so fn must not delete it.
int fr_dlci_resync(struct ifd_t *ifd, void *arg, int (*fn)(struct ifd_t *, void *, struct dlci_node *, int))
{
	struct fr_ifd *fr = ifd != nullptr ? ifd->ifd_fr : nullptr;
	if (fr == nullptr || fn == nullptr)
		return 0;
	for (struct patnode *p = patricia_find_next(&fr->dlci_tree, nullptr); p != nullptr;
	     p = patricia_find_next(&fr->dlci_tree, p))
		if (int r = fn(ifd, arg, dlci_of_tnode(p), 1))
			return r;
	return 0;
}

bool is_fr_ifl(const struct ifl_t *ifl)
{
	// MFR member links have units of their own kind.
	return ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_fr != nullptr &&
	       ifl->ifl_dev->ifd_iflconfig == fr_iflconfig;
}

// The checked form of the cast: null for a unit of another kind, where fr_unit would misread its
// memory.
struct fr_ifl *fr_ifl_of(struct ifl_t *ifl) { return is_fr_ifl(ifl) ? fr_unit(ifl) : nullptr; }

namespace {
// Counts DLCIs whose unit is in a bundle. It returns 0 so that fr_dlci_resync goes on to the end.
int count_bundled(struct ifd_t *, void *arg, struct dlci_node *n, int)
{
	if (n->dn_ifl != nullptr && (fr_unit(n->dn_ifl)->fr_ml.fr_lflags & FR_LF_BUNDLED))
		++*static_cast<int *>(arg);
	return 0;
}

int inform_bundled(struct ifd_t *, void *arg, struct dlci_node *n, int)
{
	// The caller's value is handed on unchanged as the link operation, and a failure on one link
	// does not keep the others from hearing.
	if (n->dn_ifl != nullptr && (fr_unit(n->dn_ifl)->fr_ml.fr_lflags & FR_LF_BUNDLED))
		(void)mlfr_linkstate_op(n->dn_ifl, *static_cast<int *>(arg));
	return 0;
}
} // namespace

int fr_nbundled(struct ifd_t *ifd)
{
	int n = 0;
	if (ifd != nullptr && ifd->ifd_fr != nullptr && ifd->ifd_iflconfig == fr_iflconfig)
		(void)fr_dlci_resync(ifd, &n, count_bundled);
	return n;
}

// True when the unit is in a bundle and also carries the sympathetic mark; either flag alone is
// not enough.
bool fr_bundle_down(const struct ifl_t *ifl)
{
	if (!is_fr_ifl(ifl))
		return false;
	const uint8_t f = reinterpret_cast<const struct fr_ifl *>(ifl)->fr_ml.fr_lflags;
	return (f & FR_LF_BUNDLED) && (f & FR_LF_SYMPATHETIC);
}

void fr_inform_mlfr(struct ifd_t *ifd, int down)
{
	if (ifd == nullptr || ifd->ifd_fr == nullptr || ifd->ifd_iflconfig != fr_iflconfig)
		return;
	if (if_platform()->kernel_debug & 0x8)
		log(LOG_DEBUG, "%s: Bring %s IFD (%s --> %p) \n", __func__, down ? "down" : "up", ifd->ifd_name, (void *)ifd);
	(void)fr_dlci_resync(ifd, &down, inform_bundled);
}

bool is_fr_link(uint8_t link)
{
	switch (link) {
	case IFML_FRAMERELAY: case IFML_FRAMERELAY_CCC: case IFML_MLFR: case IFML_FRAMERELAY_TCC: case IFML_MFR:
	case IFML_FRAMERELAY_EXT_CCC: case IFML_FRAMERELAY_EXT_TCC: case IFML_FRAMERELAY_FLEX: case IFML_FR_ETHER:
	case IFML_FR_ETHER_TCC: case IFML_FR_ETHER_EXT_TCC:
		return true;
	default:
		return false;
	}
}

// PPP units keep these bits in fr_ppp_noactive instead of ifl_flags. fr_ifl_is_down chooses the
// field by the same test, and the two must stay in step.
void fr_ifl_up(struct ifl_t *ifl, uint32_t bits)
{
	if (ifl->ifl_encaps == FR_ENCAPS_PPP && is_fr_ifl(ifl))
		fr_unit(ifl)->fr_ppp_noactive &= ~bits;
	else
		ifl->ifl_flags &= ~bits;
}

bool fr_ifl_is_down(const struct ifl_t *ifl, uint32_t bits)
{
	if (ifl->ifl_encaps == FR_ENCAPS_PPP && is_fr_ifl(ifl))
		return (reinterpret_cast<const struct fr_ifl *>(ifl)->fr_ppp_noactive & bits) != 0;
	return (ifl->ifl_flags & bits) != 0;
}

namespace {

void set_vc(void *arg, struct ifvc_t *vc)
{
	// every circuit of a Frame Relay unit is the first member of its node
	fr_set_dlci_flag_status(static_cast<const uint8_t *>(arg), reinterpret_cast<struct dlci_node *>(vc));
}

// Visitor for fr_ifd_post_change that passes over units which are themselves down.
void unit_dlcis_active(void *arg, struct ifl_t *ifl)
{
	if (!(ifl->ifl_flags & FR_UNIT_DOWN))
		fr_set_dlci_flag(static_cast<const uint8_t *>(arg), ifl);
}

} // namespace

// Applies an active state to a unit's circuits: the one DLCI of a point-to-point unit, found
// through the tree, or each circuit on the list of another unit. Units that are not Frame Relay
// are ignored.
void fr_set_dlci_flag(const uint8_t *active, struct ifl_t *ifl)
{
	if (!is_fr_ifl(ifl))
		return;
	if (ifl->ifl_flags & FR_IFL_P2P) {
		const uint32_t key = fr_unit(ifl)->fr_dlci;
		if (struct dlci_node *n = key != 0 ? dlci_node_from_dlci_tree(ifl, key) : nullptr)
			fr_set_dlci_flag_status(active, n);
		return;
	}
	ifvc_walk(ifl, set_vc, const_cast<uint8_t *>(active));
}

void fr_set_dlci_flag_conditional(const uint8_t *active, struct ifl_t *ifl)
{
	// Activation is held back for a unit that is down, while deactivation goes through in either
	// case.
	if (*active && (ifl->ifl_flags & FR_UNIT_DOWN))
		return;
	fr_set_dlci_flag(active, ifl);
}

// Reacts when a device has come up: with the DCE or DTE-off setting, the DLCIs of its up units are
// set active here. Other devices return early.
void fr_ifd_post_change(struct ifd_t *ifd, uint32_t bits)
{
	if (!(bits & 0x2) || ifd == nullptr || ifd->ifd_fr == nullptr || ifd->ifd_iflconfig != fr_iflconfig)
		return;
	if (!(ifd->ifd_fr->cfg_flags & (FR_KA_DCE | FR_KA_DTE_OFF)))
		return;
	// The same three flags must be clear that unit_change requires before it sets a master's DLCIs
	// active.
	if (ifd->ifd_flags & (FR_IFD_HARDDOWN | FR_IFD_DOWN | FR_IFD_LMIDOWN))
		return;
	const uint8_t on = 1;
	ifl_walk(ifd, unit_dlcis_active, const_cast<uint8_t *>(&on));
}

int fr_dlciinfo(struct ifl_t *ifl, int op, struct ifvc_t *vc, uint32_t flags)
{
	if (ifl == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_fr == nullptr)
		return EINVAL;
	struct ifd_t *ifd = ifl->ifl_dev;
	switch (op) {
	case IFR_ADD:
	case IFR_CHANGE: {
		// the master's status of a shared uplink's DLCI
		if (ifd->ifd_shared == nullptr)
			return 0;
		if (vc == nullptr) {
			log(LOG_WARNING, "%s: %s.%d failed to find dlci node(%d)\n", "fr_dlciinfo", ifd->ifd_name,
			    (int)ifl->ifl_subunit, -1);
			return ENOENT;
		}
		// A master accepts the message without acting on it; a replica of a shared uplink takes
		// over the status.
		if (!rep())
			return 0;
		log(LOG_DEBUG, "%s: %s.%d REPLICATED op=%d, ifvc_flags=0x%04x\n", "fr_dlci_status_update", ifd->ifd_name,
		    (int)ifl->ifl_subunit, op, flags);
		const uint8_t active = (flags & FR_VC_ACTIVE) ? 1 : 0;
		fr_set_dlci_flag_status(&active, reinterpret_cast<struct dlci_node *>(vc));
		return 0;
	}
	case IFR_DELETE:
		return 0;
	default:
		// Other operations go to the device's statistics routine; without one, or without a
		// circuit, the answer is 0.
		return ifd->ifd_fr->dlci_stats != nullptr && vc != nullptr ? ifd->ifd_fr->dlci_stats(ifl, op, vc, flags) : 0;
	}
}

int fr_iflpointchange(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *req)
{
	return if_generic_iflpointchange(ifd, ifl, op, req);
}

int fr_iffpointchange(struct ifd_t *ifd, struct iff_t *iff, int op, void *req)
{
	return if_generic_iffpointchange(ifd, iff, op, req);
}

int in6_fr_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *r, struct iff_t **out,
    const struct iffilter_rec *filters)
{
	// Both IP versions share one routine, and the arguments pass through unchanged.
	return in_fr_iffconfig(ifl, iff, op, r, out, filters);
}

// Entry point for adding, changing and deleting units. Its address also serves as a mark:
// is_fr_ifl and the bundle functions recognise Frame Relay devices by ifd_iflconfig pointing here.
int fr_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *argp)
{
	auto *arg = static_cast<struct ifl_config_arg *>(argp);
	if (ifd == nullptr || ifd->ifd_fr == nullptr)
		return EINVAL;
	if ((if_platform()->kernel_debug & 0x8) && arg != nullptr && arg->lreq != nullptr)
		log(LOG_DEBUG, "%s: ifl config: op: %d; sub: %d; flags: 0x%04x, curr: 0x%04x.\n", "fr_iflconfig", op,
		    (int)arg->lreq->unit, arg->lreq->ifl_flags, ifl != nullptr ? ifl->ifl_flags : 0u);
	switch (op) {
	case IFR_ADD:
		// The new unit comes back in arg->result.
		return arg != nullptr && arg->lreq != nullptr ? unit_add(ifd, arg) : EINVAL;
	case IFR_CHANGE:
		if (ifl == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		return unit_change(ifd, fr_unit(ifl), arg->req, arg->lreq);
	case IFR_DELETE:
		return ifl != nullptr ? unit_delete(ifd, fr_unit(ifl)) : EINVAL;
	default:
		return 0;
	}
}

// Handlers for the MPLS, ISO, cross-connect and VPLS families. While a slot is null, fr_iffconfig
// answers EPFNOSUPPORT for that family.
struct fr_family_hooks fr_family_hooks;

int fr_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	if (iff != nullptr && iff->iff_af == FR_AF_MPLS && fr_family_hooks.tag_iffinfo != nullptr)
		return fr_family_hooks.tag_iffinfo(op, iff, b);
	if (iff != nullptr && iff->iff_af == AF_MLFR_LINK)
		return ml_iffinfo(op, iff, b);
	return 0;
}

int fr_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *argp)
{
	auto *arg = static_cast<struct iff_config_arg *>(argp);
	// An existing family names itself; for a new one iff is null, and family and unit come from
	// the request.
	const uint8_t af = iff != nullptr ? iff->iff_af : arg != nullptr && arg->freq != nullptr ? arg->freq->af : 0;
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg != nullptr ? arg->ifl : nullptr;
	// From here on arg is dereferenced without a further test.
	if (ifl == nullptr || arg == nullptr)
		return EINVAL;
	if (af == FR_AF_INET)
		return in_fr_iffconfig(ifl, iff, op, arg->freq, &arg->result, static_cast<const struct iffilter_rec *>(arg->arg));
	if (af == FR_AF_INET6)
		return in6_fr_iffconfig(ifl, iff, op, arg->freq, &arg->result, static_cast<const struct iffilter_rec *>(arg->arg));
	if (af == AF_MLFR_LINK)
		return ml_fr_iffconfig(ifl, iff, op, arg->freq, &arg->result, static_cast<const struct iffilter_rec *>(arg->arg));
	if (af == FR_AF_MLPPP_LINK)
		return ml_frppp_iffconfig(ifl, iff, op, argp);
	// CCC and TCC share one handler; a family not listed gets null and ends in the error below.
	auto hook = af == FR_AF_ISO ? fr_family_hooks.iso_iffconfig : af == FR_AF_MPLS ? fr_family_hooks.tag_iffconfig
	    : af == FR_AF_CCC || af == FR_AF_TCC ? fr_family_hooks.ccc_iffconfig
	    : af == FR_AF_VPLS ? fr_family_hooks.vpls_iffconfig : nullptr;
	if (hook != nullptr)
		return hook(ifl, iff, op, arg);
	log(LOG_ERR, "%s: family %u on frame-relay units is not supported here\n", ifd != nullptr ? ifd->ifd_name : "",
	    (unsigned)af);
	return EPFNOSUPPORT;
}

bool fr_ifl_is_ccc_tcc(const struct ifl_t *ifl)
{
	switch (ifl != nullptr ? ifl->ifl_encaps : 0) {
	case 13: case 36: case 71: case 75: return true;
	default: return false;
	}
}

// Records a cross-connect's state on the unit and on its circuit, tells the far end and announces
// the change. A unit without a DLCI of its own is logged and left unchanged.
void fr_ifl_ccc_status_change(struct ifl_t *ifl, uint32_t down)
{
	if (ifl == nullptr || !is_fr_ifl(ifl))
		return;
	const uint32_t key = fr_unit(ifl)->fr_dlci;
	struct dlci_node *n = key != 0 ? dlci_node_from_dlci_tree(ifl, key) : nullptr;
	if (n == nullptr) {
		log(LOG_ERR, "%s: IFL %s.%u: Interface VC not found - fr_dlci %u\n", __func__,
		    ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "NONE", ifl->ifl_subunit, (unsigned)fr_q922_dlci(key));
		return;
	}
	// Both flags change together. As the unit's own flag is updated here, unit_change later finds
	// no difference in that bit and does not count it again.
	if (down) {
		n->dn_vc.ifvc_flags |= FR_VC_CCC_DOWN;
		ifl->ifl_flags |= FR_IFL_CCC_DOWN;
	} else {
		n->dn_vc.ifvc_flags &= (uint16_t)~FR_VC_CCC_DOWN;
		ifl->ifl_flags &= ~FR_IFL_CCC_DOWN;
	}
	// The far end learns it from the single-circuit status (only 0 and 1
	// are states; anything else reads as inactive).
	const uint8_t hdr[2] = { (uint8_t)(key >> 24), (uint8_t)(key >> 16) };
	// The status is the inverse of down: 0 sends 1, 1 sends 0, and a value such as 2 also sends 0.
	fr_keepalive_spvc_status(ifl, hdr, down <= 1 ? (int)(1 - down) : 0);
	ifl_change(ifl, 1);
}

// Points at the PPP option block within a link address, or null when the address is missing or too
// short. A non-null result covers all six bytes that ppp_opts reads.
const uint8_t *fr_ppp_sdl_info(const uint8_t *lladdr)
{
	if (lladdr == nullptr) {
		log(LOG_DEBUG, "%s sdl NULL\n", "fr_ppp_sdl_info");
		return nullptr;
	}
	return lladdr[0] >= FR_PPP_SDL_OFF + 6 ? lladdr + FR_PPP_SDL_OFF : nullptr;
}
