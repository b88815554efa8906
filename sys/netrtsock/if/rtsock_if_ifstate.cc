// Ifstate types of devices (0), units (1), families (2), addresses (3),
// ATM paths (22) and circuits (24):
// the records the interface model's attach, change and detach calls put
// in the chain, their delete identities, and the methods through which the
// chain describes, logs, filters and frees them. A deleted object's index
// is given back only when its record is freed, after every client has
// consumed the delete.
//
// Locks: none of their own; the interface model's serialisation and Giant
// (the callers') guard every record.
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/if/if_stats.h"
#include "sys/netbridge/vlan.h"
#include "sys/netrtsock/if/rtsock_if_ifstate.h"
#include "sys/sys/bit_vector.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netrtsock/rtsock_notify.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/endian.h"
#include "sys/sys/systm.h"

namespace {

// Works because the chain's part, ifs, is the first member of each record type. free_common()
// relies on the same thing when it frees a record through its ifs pointer.
template <typename T> T *rec_of(struct rts_ifstate *ifs) { return reinterpret_cast<T *>(ifs); }

template <typename T> T *rec_of_ident(struct rts_ifstate_ident *ident)
{
	return reinterpret_cast<T *>(rts_ifs_of_ident(ident));
}

// May sleep. The memory is zeroed, so identity fields that a detach can't fill read as 0 or null.
void *ident_alloc(size_t size) { return malloc(size, M_IFSTATE, M_WAITOK | M_ZERO); }

// Records who caused the latest event. Attach, change and detach each call it, so the stamp names
// the last sender and not the creator.
void stamp_sender(struct rts_ifstate_ident *ident)
{
	ident->ifs_pid = rts_ifstate_sender_pid();
	ident->ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
}

// Attach calls do nothing until rts_if_ifstate_init() has registered the type. Objects made before
// that have no record, and most change and detach calls then return on the null pointer.
bool registered(uint8_t type) { return rts_ifstate_type_methods(type) != nullptr; }

// The chain is given the address of the object's pointer field, not the object. object_of() gets
// from that address back to the object.
struct rts_ifstate **field_of(void **p) { return reinterpret_cast<struct rts_ifstate **>(p); }

// The card slot a device's adds are keyed by for card peers: its deletes
// must go to the same key.
uint16_t card_slot(const struct ifd_t *ifd) { return ifd->ifd_pic != nullptr ? ifd->ifd_pic->pic_num : 0; }

void copy_name(char *dst, const char *src)
{
	// Copies up to IFD_NAMELEN bytes with the terminator, so dst must have that much room.
	strlcpy(dst, src, IFD_NAMELEN);
}

void release_masks(uint8_t type, union rts_client_mask *m, int n)
{
	// Also used when an attach fails, on all n masks, whichever of them could not be set up.
	for (int i = 0; i < n; i++)
		ifs_mask_release(type, &m[i]);
}

// The object holding a record's ifstate pointer field, or null once gone.
template <typename T> T *object_of(struct rts_ifstate **field, size_t off)
{
	// Subtracts the field's offset within T, so off must belong to the very field the chain was
	// given. A null result is how the views further down know to use the delete identity.
	return field ? reinterpret_cast<T *>(reinterpret_cast<char *>(field) - off) : nullptr;
}

} // namespace

// A record's scope: private (1) wins over chassis-local (2); the flag
// bits set follow it, and the stack member id is 1 for a chassis-local one.
static int scope_put(bool priv, bool local, uint16_t *flags, uint16_t *vksid)
{
	// Returns 1, 2 or 0. An object with both flags gets 1: only IFS_F_PRIVATE is added and the
	// stack member id is 0.
	int s = priv ? 1 : local ? 2 : 0;
	// The attach calls pass null, as they need only the flags.
	if (vksid != nullptr)
		*vksid = s == 2;
	// Bits are added and none cleared, so the caller starts from 0.
	if (s == 1)
		*flags |= IFS_F_PRIVATE;
	else if (s == 2)
		*flags |= IFS_F_CHASSIS_LOCAL;
	return s;
}

int set_scope_and_vksid_from_ifd(const struct ifd_t *ifd, uint16_t *flags, uint16_t *vksid)
{
	return scope_put(ifd->ifd_kflags & IFD_KF_PRIVATE, ifd->ifd_kflags & IFD_KF_CHASSIS_LOCAL, flags, vksid);
}

int set_scope_and_vksid_from_ifl(const struct ifl_t *ifl, uint16_t *flags, uint16_t *vksid)
{
	return scope_put(ifl->ifl_kflags & IFL_KF_PRIVATE, ifl->ifl_kflags & IFL_KF_CHASSIS_LOCAL, flags, vksid);
}

// A bridge family of the internal tables is private whatever its flags.
int set_scope_and_vksid_from_iff(const struct iff_t *iff, uint16_t *flags, uint16_t *vksid)
{
	uint16_t t = iff->iff_rtbid;
	bool bridge = iff->iff_af == AF_BRIDGE && (t == 1 || t == 2 || t == 36735 || t == 36736);
	return scope_put((iff->iff_kflags & IFF_KF_PRIVATE) || bridge, iff->iff_kflags & IFF_KF_CHASSIS_LOCAL, flags,
	    vksid);
}

struct ifd_t *rts_ifs_ifd(struct rts_ifstate **field)
{
	return object_of<ifd_t>(field, offsetof(ifd_t, ifd_ifstate));
}
struct ifl_t *rts_ifs_ifl(struct rts_ifstate **field)
{
	return object_of<ifl_t>(field, offsetof(ifl_t, ifl_ifstate));
}
struct iff_t *rts_ifs_iff(struct rts_ifstate **field)
{
	return object_of<iff_t>(field, offsetof(iff_t, iff_ifstate));
}
struct ifa_t *rts_ifs_ifa(struct rts_ifstate **field)
{
	return object_of<ifa_t>(field, offsetof(ifa_t, ifa_ifstate));
}
struct ifvp_t *rts_ifs_ifvp(struct rts_ifstate **field)
{
	return object_of<ifvp_t>(field, offsetof(ifvp_t, ifvp_ifstate));
}
struct ifvc_t *rts_ifs_ifvc(struct rts_ifstate **field)
{
	return object_of<ifvc_t>(field, offsetof(ifvc_t, ifvc_ifstate));
}

// ---- attach

int rts_ifd_ifstate_attach(struct ifd_t *ifd)
{
	// A second attach of the same device is a no-op, as is one before registration.
	if (!registered(IFS_TYPE_IFD) || ifd->ifd_ifstate != nullptr)
		return 0;
	auto *r = static_cast<rts_ifd_ifstate *>(malloc(sizeof(rts_ifd_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
	int nomem = ifs_mask_init(IFS_TYPE_IFD, &r->ackmask);
	// Results are collected instead of stopping at the first failure, so the single cleanup below
	// can release all eight masks alike.
	for (auto &m : r->flags.masks)
		nomem |= ifs_mask_init(IFS_TYPE_IFD, &m);
	if (nomem != 0) {
		release_masks(IFS_TYPE_IFD, r->flags.masks, 8);
		ifs_mask_release(IFS_TYPE_IFD, &r->ackmask);
		free(r, M_IFSTATE);
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_ifd_ifstate_attach");
		// A failure is logged but not returned. The device then lives on without a record, and its
		// later changes and detach queue nothing.
		return 0;
	}
	// No owning peer, until rts_ifd_mstate_ifstate_change() names one.
	r->mstate_type = 7;
	r->mstate_idx = 255;
	struct rts_ifstate_ident *ident = nullptr;
	uint16_t scope = 0;
	set_scope_and_vksid_from_ifd(ifd, &scope, nullptr);
	// The record still belongs to this function if this fails, so the masks and the memory are
	// released here.
	if (rts_ifstate_new(&r->ifs, IFS_TYPE_IFD, field_of(&ifd->ifd_ifstate), &ident, scope, 0) != 0) {
		release_masks(IFS_TYPE_IFD, r->flags.masks, 8);
		ifs_mask_release(IFS_TYPE_IFD, &r->ackmask);
		free(r, M_IFSTATE);
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_ifd_ifstate_attach");
		return 0;
	}
	stamp_sender(ident);
	// The sender's id on success; 0 also stands for nothing done or a failure.
	return ident->ifs_rtsid;
}

int rts_ifl_ifstate_attach(struct ifd_t *, struct ifl_t *ifl)
{
	if (!registered(IFS_TYPE_IFL) || ifl->ifl_ifstate != nullptr)
		return 0;
	auto *r = static_cast<rts_ifl_ifstate *>(malloc(sizeof(rts_ifl_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
	struct rts_ifstate_ident *ident = nullptr;
	uint16_t scope = 0;
	set_scope_and_vksid_from_ifl(ifl, &scope, nullptr);
	// The mask comes first and a failure there skips rts_ifstate_new(), so both cases share one
	// cleanup. Unlike the other attaches, this one reports the failure, as ENOMEM.
	if (ifs_mask_init(IFS_TYPE_IFL, &r->ackmask) != 0 ||
	    rts_ifstate_new(&r->ifs, IFS_TYPE_IFL, field_of(&ifl->ifl_ifstate), &ident, scope, 0) != 0) {
		ifs_mask_release(IFS_TYPE_IFL, &r->ackmask);
		free(r, M_IFSTATE);
		return ENOMEM;
	}
	stamp_sender(ident);
	// Marks the fields of a new unit as changed, so the first message describes it in full. Later
	// changes add bits to this.
	r->changed = RTS_IFL_NEW_MASK;
	return 0;
}

int rts_iff_ifstate_attach(struct ifl_t *ifl, struct iff_t *iff)
{
	if (!registered(IFS_TYPE_IFF) || iff->iff_ifstate != nullptr)
		return 0;
	auto *r = static_cast<rts_iff_ifstate *>(malloc(sizeof(rts_iff_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
	// The mask is set up before the record joins the chain, so the chain doesn't meet a record
	// without one.
	if (ifs_mask_init(IFS_TYPE_IFF, &r->ackmask) != 0) {
		free(r, M_IFSTATE);
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_iff_ifstate_attach");
		return 0;
	}
	struct rts_ifstate_ident *ident = nullptr;
	uint16_t scope = 0;
	set_scope_and_vksid_from_iff(iff, &scope, nullptr);
	if (rts_ifstate_new(&r->ifs, IFS_TYPE_IFF, field_of(&iff->iff_ifstate), &ident, scope, 0) != 0) {
		ifs_mask_release(IFS_TYPE_IFF, &r->ackmask);
		free(r, M_IFSTATE);
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_iff_ifstate_attach");
		return 0;
	}
	stamp_sender(ident);
	return 0;
}

int rts_ifa_ifstate_attach(struct ifa_t *ifa)
{
	if (!registered(IFS_TYPE_IFA) || ifa->ifa_ifstate != nullptr)
		return 0;
	auto *r = static_cast<rts_ifa_ifstate *>(malloc(sizeof(rts_ifa_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
	if (ifs_mask_init(IFS_TYPE_IFA, &r->ackmask) != 0) {
		free(r, M_IFSTATE);
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_ifa_ifstate_attach");
		return 0;
	}
	uint16_t scope = 0;
	// An address without a family keeps scope 0.
	if (ifa->ifa_iff != nullptr)
		set_scope_and_vksid_from_iff(ifa->ifa_iff, &scope, nullptr);
	struct rts_ifstate_ident *ident = nullptr;
	int err;
	// An address kept only for the backup engine is queued for no client
	// (at the tail: the head takes only commit and marker records).
	if (ifa->ifa_flags & IFA_F_NOREPORT)
		err = rts_ifstate_selective_add_with_mode(&r->ifs, IFS_TYPE_IFA, field_of(&ifa->ifa_ifstate), &ident, 0,
		    1, scope, 0);
	else
		err = rts_ifstate_new(&r->ifs, IFS_TYPE_IFA, field_of(&ifa->ifa_ifstate), &ident, scope, 0);
	if (err != 0) {
		ifs_mask_release(IFS_TYPE_IFA, &r->ackmask);
		free(r, M_IFSTATE);
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_ifa_ifstate_attach");
		return 0;
	}
	// The identity pointer is filled by whichever of the two add calls ran, so it is used only
	// after err was checked.
	stamp_sender(ident);
	return 0;
}

// Paths and circuits: no scope of their own, queued for every class.
template <typename R> static int vcvp_attach(uint8_t type, void **field)
{
	// One body for both types. R must have ifs as its first member and an ackmask; field is the
	// object's own pointer field, which tells whether it is attached.
	if (!registered(type) || *field != nullptr)
		return 0;
	auto *r = static_cast<R *>(malloc(sizeof(R), M_IFSTATE, M_WAITOK | M_ZERO));
	if (ifs_mask_init(type, &r->ackmask) != 0) {
		free(r, M_IFSTATE);
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "vcvp_attach");
		return 0;
	}
	struct rts_ifstate_ident *ident = nullptr;
	if (rts_ifstate_new(&r->ifs, type, field_of(field), &ident, 0, 0) != 0) {
		ifs_mask_release(type, &r->ackmask);
		free(r, M_IFSTATE);
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "vcvp_attach");
		return 0;
	}
	stamp_sender(ident);
	return 0;
}

int rts_ifvp_ifstate_attach(struct ifvp_t *ifvp)
{
	return vcvp_attach<rts_ifvp_ifstate>(IFS_TYPE_IFVP, &ifvp->ifvp_ifstate);
}

int rts_ifvc_ifstate_attach(struct ifvc_t *ifvc)
{
	return vcvp_attach<rts_ifvc_ifstate>(IFS_TYPE_IFVC, &ifvc->ifvc_ifstate);
}

// ---- change

void rts_ifd_ifstate_reannounce(struct ifd_t *ifd)
{
	auto *ifs = static_cast<struct rts_ifstate *>(ifd->ifd_ifstate);
	if (ifs == nullptr)
		return;
	struct rts_ifstate_ident *ident = nullptr;
	// Queued through the selective call for some client classes, and not through rts_ifstate_chg()
	// as an ordinary change is.
	rts_ifstate_selective_chg_int(ifs, &ident, 4, 2, IFS_TYPE_IFD, 0);
	stamp_sender(&ifs->rts_ifs_ident);
}

void rts_ifd_ifstate_change(struct ifd_t *ifd, uint32_t flags, const struct ifd_alarm_info *alarm)
{
	auto *ifs = static_cast<struct rts_ifstate *>(ifd->ifd_ifstate);
	if (ifs == nullptr)
		return;
	auto *r = rec_of<rts_ifd_ifstate>(ifs);
	struct rts_ifstate_ident *ident = nullptr;
	// Exactly 0x40 means an alarm alone. Together with other bits, as in 0x41, it takes the
	// ordinary path at the end.
	if (flags == 0x40) {
		// Most devices raise no alarm, so its state is made at the first one. sent has one word
		// for each possible client; both parts are freed with the record.
		if (r->alarm == nullptr) {
			r->alarm = static_cast<rts_ifd_alarm *>(ident_alloc(sizeof(rts_ifd_alarm)));
			r->alarm->sent = static_cast<uint32_t *>(ident_alloc(ifs_max_clients * sizeof(uint32_t)));
		}
		// A null alarm keeps the values stored before and just queues them again.
		if (alarm != nullptr) {
			r->alarm->alarm = (uint8_t)alarm->kind;
			r->alarm->bits = alarm->value;
		}
		// Queued under the alarm's type, not the device's, though the record is the device's.
		rts_ifstate_selective_chg_int(ifs, &ident, 3, 0x40, IFS_TYPE_ALARM, 0);
	} else if (flags == 0x10) {
		rts_ifstate_selective_chg_int(ifs, &ident, 14, 0x10, IFS_TYPE_IFD, 0);
	} else {
		// Bits above 0x80 are folded into 0x80 while the low seven stay: 0x181 becomes 0x81 and
		// 0x100 becomes 0x80. Values below 0x80 pass as they are.
		uint32_t f = flags >= 0x80 ? (flags & 0x7f) | 0x80 : flags;
		rts_ifstate_chg(ifs, &ident, f);
	}
	stamp_sender(&ifs->rts_ifs_ident);
}

void rts_ifl_ifstate_change(struct ifl_t *ifl, uint32_t flags)
{
	auto *ifs = static_cast<struct rts_ifstate *>(ifl->ifl_ifstate);
	if (ifs == nullptr)
		return;
	auto *r = rec_of<rts_ifl_ifstate>(ifs);
	struct rts_ifstate_ident *ident = nullptr;
	// 128 and 64 are matched as whole values and choose the classes to queue for. Other values are
	// a change for the chain's usual clients.
	if (flags == 128)
		rts_ifstate_selective_chg_int(ifs, &ident, IFS_CLASS_ALL, 0, IFS_TYPE_IFL, 0);
	else if (flags == 64)
		rts_ifstate_selective_chg_int(ifs, &ident, 3, 0, IFS_TYPE_IFL, 0);
	else
		rts_ifstate_chg(ifs, &ident, 0);
	// Changes add up until the message goes out: 1 and then 4 leave 5. The value 128 only queues
	// the unit again and marks no field.
	if (flags != 128)
		r->changed |= flags;
	stamp_sender(&ifs->rts_ifs_ident);
}

void rts_iff_ifstate_change(struct iff_t *iff)
{
	auto *ifs = static_cast<struct rts_ifstate *>(iff->iff_ifstate);
	if (ifs == nullptr)
		return;
	struct rts_ifstate_ident *ident = nullptr;
	rts_ifstate_chg(ifs, &ident, 0);
	stamp_sender(&ifs->rts_ifs_ident);
}

void rts_iff_ifstate_change_for_type(struct iff_t *iff, uint32_t cls)
{
	auto *ifs = static_cast<struct rts_ifstate *>(iff->iff_ifstate);
	// The bound keeps the shift within 32 bits, where a larger one is undefined. This call doesn't
	// stamp a sender.
	if (ifs != nullptr && cls < 32)
		rts_ifstate_selective_chg_int(ifs, nullptr, 1u << cls, 0, IFS_TYPE_IFF, 0);
}

void rts_ifa_ifstate_change(struct ifa_t *ifa, uint32_t flags)
{
	auto *ifs = static_cast<struct rts_ifstate *>(ifa->ifa_ifstate);
	// An address without a record is accepted while its device can't be reached or has no index
	// yet. Under a device with an index it breaks the model, and the panic tells which address.
	if (ifs == nullptr) {
		struct ifl_t *ifl = ifa->ifa_iff ? ifa->ifa_iff->iff_ifl : nullptr;
		if (ifl == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_index == 0)
			return;
		panic("rts_ifa_ifstate_change: ifa_ifstate is NULL (ifa = %p, ifl_index = %u)\n", ifa, ifl->ifl_index);
	}
	auto *r = rec_of<rts_ifa_ifstate>(ifs);
	struct rts_ifstate_ident *ident = nullptr;
	uint32_t classes = IFS_CLASS_ALL;
	// Picks the classes. Bit 2 on an address marked IFA_F_NOREPORT goes to the routing engine
	// class only. Bits 2 and 4 on an ordinary address go to all but that class.
	if (flags & 2) {
		if (ifa->ifa_flags & IFA_F_NOREPORT)
			classes = IFS_CLASS_RE;
		else if (flags & 4)
			classes = IFS_CLASS_ALL & ~IFS_CLASS_RE;
		// Drops a bit 4 left by an earlier call before this call's flags are added. After 6 and
		// then 2, chgflags is 2 and not 6.
		r->chgflags &= ~4u;
	} else if (flags == 1) {
		// Only the exact value 1; with other bits and without bit 2 the change goes to all
		// classes.
		classes = IFS_CLASS_RE;
	}
	if (classes == IFS_CLASS_ALL)
		rts_ifstate_chg(ifs, &ident, 0);
	else
		rts_ifstate_selective_chg_int(ifs, &ident, classes, 0, IFS_TYPE_IFA, 0);
	// Added and not assigned, so changes not yet consumed keep their bits.
	r->chgflags |= flags;
	stamp_sender(&ifs->rts_ifs_ident);
}

static void chg_all(void *field)
{
	// Takes the value of the object's record field; null means it was not attached and there is
	// nothing to queue.
	auto *ifs = static_cast<struct rts_ifstate *>(field);
	if (ifs == nullptr)
		return;
	struct rts_ifstate_ident *ident = nullptr;
	rts_ifstate_chg(ifs, &ident, 0);
	stamp_sender(&ifs->rts_ifs_ident);
}

void rts_ifvp_ifstate_change(struct ifvp_t *ifvp)
{
	if (ifvp != nullptr)
		chg_all(ifvp->ifvp_ifstate);
}

void rts_ifvc_ifstate_change(struct ifvc_t *ifvc)
{
	if (ifvc != nullptr)
		chg_all(ifvc->ifvc_ifstate);
}

// The peer that owns the device (type 7, index 255: none); nothing queued.
void rts_ifd_mstate_ifstate_change(struct ifd_t *ifd, uint8_t peer_type, uint16_t peer_index)
{
	if (auto *ifs = static_cast<struct rts_ifstate *>(ifd->ifd_ifstate)) {
		rec_of<rts_ifd_ifstate>(ifs)->mstate_type = peer_type;
		rec_of<rts_ifd_ifstate>(ifs)->mstate_idx = peer_index;
	}
}

// ---- detach

void rts_ifd_ifstate_detach(struct ifd_t *ifd)
{
	auto *ifs = static_cast<struct rts_ifstate *>(ifd->ifd_ifstate);
	if (ifs == nullptr)
		return;
	auto *r = rec_of<rts_ifd_ifstate>(ifs);
	// Stamped before the delete is queued, so the record names the one who deletes.
	stamp_sender(&ifs->rts_ifs_ident);
	auto *d = static_cast<rts_ifd_del_ident *>(ident_alloc(sizeof(rts_ifd_del_ident)));
	// From here the record has a delete identity, and the suppress, view and free methods use it.
	// It must hold all that they need, because the device may be gone by the time the last client
	// reads the delete.
	r->del = d;
	d->gen = ifd->ifd_gen;
	d->index = ifd->ifd_index;
	d->fpc_slot = ifd->ifd_media.ifm_fpc_slot;
	d->pic_slot = card_slot(ifd);
	copy_name(d->name, ifd->ifd_name);
	d->snmp_id = ifd->ifd_snmp_id;
	// The controller's record, which rts_ifd_get_suppress() returns; null for a device without a
	// parent.
	d->ctlr = ifd->ifd_parent ? static_cast<struct rts_ifstate *>(ifd->ifd_parent->ifd_ifstate) : nullptr;
	// -1 means no channel. The hook may replace it; without a hook it stays and no channel is
	// released later.
	d->chan = d->chan_index = -1;
	// A device holding a controller channel (a root controller too) stops
	// using it now; the channel is freed with the record.
	if (rts_ifd_chan_hooks.invalidate != nullptr)
		rts_ifd_chan_hooks.invalidate(ifd, &d->chan, &d->chan_index, &d->root_idx);
	if (d->chan != -1)
		d->flags |= RTS_IFD_DEL_CHANNEL;
	// Comes last, once the identity is complete, since the chain can describe the record from then
	// on.
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
}

void rts_ifl_ifstate_detach(struct ifl_t *ifl, uint16_t pfe, uint8_t nopfe)
{
	auto *ifs = static_cast<struct rts_ifstate *>(ifl->ifl_ifstate);
	if (ifs == nullptr)
		return;
	struct ifd_t *ifd = ifl->ifl_dev;
	// Without a device there is no name or slot to address the delete to, so none is queued.
	if (ifd == nullptr)
		return;
	auto *r = rec_of<rts_ifl_ifstate>(ifs);
	stamp_sender(&ifs->rts_ifs_ident);
	auto *d = static_cast<rts_ifl_del_ident *>(ident_alloc(sizeof(rts_ifl_del_ident)));
	d->gen = ifl->ifl_gen;
	d->index = ifl->ifl_index;
	d->devidx = ifd->ifd_index;
	d->unit = ifl->ifl_subunit;
	// The unit's add went to the slots of its layer-2 device (a stacked
	// unit's may sit on another card): so does its delete.
	struct ifd_t *l2 = ifl_get_l2ifd(ifl);
	// Without a layer-2 device of its own the unit uses the slots of its plain device.
	if (l2 == nullptr)
		l2 = ifd;
	d->fpc_slot = l2->ifd_media.ifm_fpc_slot;
	d->pic_slot = card_slot(l2);
	d->encaps = ifl->ifl_encaps;
	// ifl_lrid() hands out the address of this copy once the unit is being deleted.
	d->lrid = ifl->ifl_lrid;
	// This and the next field are kept for ifl_index_free(), which needs them to give the index
	// back when the record is freed.
	d->pfe_id = pfe;
	d->local = nopfe;
	d->blob_key = ifl->ifl_aux_id;
	copy_name(d->name, ifd->ifd_name);
	// The parent's record, for rts_ifl_get_suppress().
	d->ifd_ifs = static_cast<struct rts_ifstate *>(ifd->ifd_ifstate);
	d->snmp_id = ifl->ifl_snmp_id;
	r->del = d;
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
}

// Both hook sets start out null, and each hook is tested before its call, so the code works
// without them.
struct rts_cont_iff_ops rts_cont_iff_hooks;
struct rts_ifd_chan_ops rts_ifd_chan_hooks;

void rts_iff_ifstate_detach(struct iff_t *iff)
{
	auto *ifs = static_cast<struct rts_ifstate *>(iff->iff_ifstate);
	if (ifs == nullptr)
		return;
	auto *r = rec_of<rts_iff_ifstate>(ifs);
	struct ifl_t *ifl = iff->iff_ifl;
	// A family may have lost its unit or device. The fields taken from them then stay 0, and the
	// delete is still queued.
	struct ifd_t *ifd = ifl ? ifl->ifl_dev : nullptr;
	stamp_sender(&ifs->rts_ifs_ident);
	auto *d = static_cast<rts_iff_del_ident *>(ident_alloc(sizeof(rts_iff_del_ident)));
	r->del = d;
	d->gen = iff->iff_gen;
	d->mtu = iff->iff_mtu;
	// Only the low 16 bits are kept. iff_view() puts the table id above them again when it needs
	// the wide form.
	d->flags = (uint16_t)iff->iff_flags;
	d->rtbid = iff->iff_rtbid;
	d->af = iff->iff_af;
	if (ifl != nullptr) {
		d->ifl_index = ifl->ifl_index;
		d->unit = ifl->ifl_subunit;
		d->lrid = ifl->ifl_lrid;
		d->ifl_ifs = static_cast<struct rts_ifstate *>(ifl->ifl_ifstate);
	}
	if (ifd != nullptr) {
		d->devidx = ifd->ifd_index;
		d->fpc_slot = ifd->ifd_media.ifm_fpc_slot;
		d->pic_slot = card_slot(ifd);
		copy_name(d->name, ifd->ifd_name);
	}
	// Fills d->cont, so it runs before the count in it is tested for the release of the tokens
	// below.
	if (rts_cont_iff_hooks.detach != nullptr)
		rts_cont_iff_hooks.detach(iff, &d->cont);
	// The two peer sets belong to the identity from here on and are freed with it.
	if (rts_cont_iff_hooks.node_data != nullptr && ifl != nullptr)
		rts_cont_iff_hooks.node_data(iff, &d->agg_bundle_peers, &d->agg_member_peers, &d->agg_bundle_index);
	// The parents' tokens go at once, not when the last client is done.
	if (d->cont.n != 0 && rts_cont_iff_hooks.token_release != nullptr)
		rts_cont_iff_hooks.token_release(&d->cont);
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
}

// A prefix of the address kept for after it is gone (none when it is
// longer than the identity holds).
static void keep_prefix(const struct ifa_t *ifa, int slot, uint8_t *out, uint16_t *len)
{
	struct ifa_prefix p;
	// Leaves out and len untouched, so both must be zero beforehand. They are: the identity and
	// the views start zeroed.
	if (!ifa_prefix_get(ifa, slot, &p) || p.plen > IFA_PREFIX_BYTES * 8)
		return;
	// Copies whole bytes, rounded up: a length of 24 takes 3 bytes, 25 takes 4 and 0 takes none.
	memcpy(out, p.addr, (p.plen + 7u) / 8u);
	*len = p.plen;
}

void rts_ifa_ifstate_detach(struct ifa_t *ifa)
{
	auto *ifs = static_cast<struct rts_ifstate *>(ifa->ifa_ifstate);
	if (ifs == nullptr)
		return;
	auto *r = rec_of<rts_ifa_ifstate>(ifs);
	struct iff_t *iff = ifa->ifa_iff;
	struct ifl_t *ifl = iff ? iff->iff_ifl : nullptr;
	stamp_sender(&ifs->rts_ifs_ident);
	auto *d = static_cast<rts_ifa_del_ident *>(ident_alloc(sizeof(rts_ifa_del_ident)));
	r->del = d;
	d->gen = ifa->ifa_gen;
	d->flags = ifa->ifa_flags;
	// Read after stamp_sender(), so it is the id of the one deleting the address.
	d->rtsid = ifs->rts_ifs_ident.ifs_rtsid;
	keep_prefix(ifa, IFA_NH_LOCAL, d->local, &d->local_len);
	keep_prefix(ifa, IFA_NH_DEST, d->dst, &d->dst_len);
	keep_prefix(ifa, IFA_NH_BCAST, d->bcast, &d->bcast_len);
	if (iff != nullptr) {
		d->af = iff->iff_af;
		d->iff_ifs = static_cast<struct rts_ifstate *>(iff->iff_ifstate);
	}
	if (ifl != nullptr) {
		d->ifl_index = ifl->ifl_index;
		d->unit = ifl->ifl_subunit;
		d->lrid = ifl->ifl_lrid;
		d->kind = ifl->ifl_linktype;
		// The slots and name come from the device, where there is one; otherwise they stay 0 and
		// the name empty.
		if (ifl->ifl_dev != nullptr) {
			d->devidx = ifl->ifl_dev->ifd_index;
			d->fpc_slot = ifl->ifl_dev->ifd_media.ifm_fpc_slot;
			d->pic_slot = card_slot(ifl->ifl_dev);
			copy_name(d->name, ifl->ifl_dev->ifd_name);
		}
	}
	uint32_t classes = ifstate_all_clients_mask;
	// Such an address was queued for no client when it was added, so its delete goes to the
	// routing engine class alone.
	if (ifa->ifa_flags & IFA_F_NOREPORT) {
		// Notes that the delete came while a routing socket request was being served.
		if (current_rtcb != nullptr)
			d->flags |= 0x4;
		// Replaces the full mask, so the other classes get no delete for an address they were not
		// told of.
		classes = IFS_CLASS_RE;
	}
	rts_ifstate_selective_del(ifs, classes, 1);
}

void rts_ifvp_ifstate_detach(struct ifvp_t *ifvp)
{
	if (ifvp == nullptr) {
		log(LOG_ERR, "%s:ifvp is null here \n", "rts_ifvp_ifstate_detach");
		return;
	}
	auto *ifs = static_cast<struct rts_ifstate *>(ifvp->ifvp_ifstate);
	if (ifs == nullptr)
		return;
	auto *r = rec_of<rts_ifvp_ifstate>(ifs);
	stamp_sender(&ifs->rts_ifs_ident);
	auto *d = static_cast<rts_ifvp_del_ident *>(ident_alloc(sizeof(rts_ifvp_del_ident)));
	r->del = d;
	d->vpi = (uint16_t)ifvp->ifvp_num;
	// A path without a device is still deleted, with zero slots and no parent record.
	if (struct ifd_t *ifd = ifvp->ifd) {
		d->devidx = ifd->ifd_index;
		d->fpc_slot = ifd->ifd_media.ifm_fpc_slot;
		d->pic_slot = ifd->ifd_media.ifm_pic_slot;
		// Worked out now, because it needs the device, which may not outlast the record.
		d->class_mask = get_peer_class_mask(ifd, nullptr);
		d->ifd_ifs = static_cast<struct rts_ifstate *>(ifd->ifd_ifstate);
	}
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
}

void rts_ifvc_ifstate_detach(struct ifvc_t *ifvc)
{
	struct ifl_t *ifl = ifvc ? ifvc->ifvc_ifl : nullptr;
	struct ifd_t *ifd = ifl ? ifl->ifl_dev : nullptr;
	// Tested before the assertions: until the type is registered a circuit has no record, and the
	// check for one would panic.
	if (!registered(IFS_TYPE_IFVC))
		return;
	if (ifvc == nullptr || ifl == nullptr || ifd == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "ifvc && ifl && ifd", "sys/netrtsock/rtsock_if_ifstate",
		    4781);
	auto *ifs = static_cast<struct rts_ifstate *>(ifvc->ifvc_ifstate);
	if (ifs == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "ifvc->ifvc_ifstate", "sys/netrtsock/rtsock_if_ifstate",
		    4782);
	auto *r = rec_of<rts_ifvc_ifstate>(ifs);
	stamp_sender(&ifs->rts_ifs_ident);
	auto *d = static_cast<rts_ifvc_del_ident *>(ident_alloc(sizeof(rts_ifvc_del_ident)));
	r->del = d;
	// The key, unit index and destination are what ifvc_view() shows of a circuit that is gone.
	d->key = ifvc->ifvc_vcdlci;
	d->ifl_index = ifl->ifl_index;
	d->dst = ifvc->ifvc_dst;
	d->devidx = ifd->ifd_index;
	d->fpc_slot = ifd->ifd_media.ifm_fpc_slot;
	d->pic_slot = ifd->ifd_media.ifm_pic_slot;
	d->class_mask = get_peer_class_mask(ifd, nullptr);
	d->ifl_ifs = static_cast<struct rts_ifstate *>(ifl->ifl_ifstate);
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
}

// ---- methods: suppress, handles, filters, retrospect



struct rts_ifstate *rts_ifd_get_suppress(struct rts_ifstate_ident *ident)
{
	// The record of the object one level up, known only once a delete has filled the identity;
	// before that the answer is null. Units answer with their device, families with their unit,
	// addresses with their family.
	auto *r = rec_of_ident<rts_ifd_ifstate>(ident);
	return r->del ? r->del->ctlr : nullptr;
}
struct rts_ifstate *rts_ifl_get_suppress(struct rts_ifstate_ident *ident)
{
	auto *r = rec_of_ident<rts_ifl_ifstate>(ident);
	return r->del ? r->del->ifd_ifs : nullptr;
}
struct rts_ifstate *rts_iff_get_suppress(struct rts_ifstate_ident *ident)
{
	auto *r = rec_of_ident<rts_iff_ifstate>(ident);
	return r->del ? r->del->ifl_ifs : nullptr;
}
struct rts_ifstate *rts_ifa_get_suppress(struct rts_ifstate_ident *ident)
{
	auto *r = rec_of_ident<rts_ifa_ifstate>(ident);
	return r->del ? r->del->iff_ifs : nullptr;
}

struct rts_ifstate *rts_ifvp_get_suppress(struct rts_ifstate_ident *ident)
{
	// A path hangs directly below its device, without a unit in between.
	auto *r = rec_of_ident<rts_ifvp_ifstate>(ident);
	return r->del ? r->del->ifd_ifs : nullptr;
}
struct rts_ifstate *rts_ifvc_get_suppress(struct rts_ifstate_ident *ident)
{
	// A circuit's parent is its unit.
	auto *r = rec_of_ident<rts_ifvc_ifstate>(ident);
	return r->del ? r->del->ifl_ifs : nullptr;
}

void *rts_ifd_get_handle(struct rts_ifstate *ifs, int which)
{
	auto *r = rec_of<rts_ifd_ifstate>(ifs);
	auto *flags = reinterpret_cast<struct rts_ifstate_flags_handle *>(&r->flags);
	// Lists the optional parts this record type has, as flags, subscriptions, acknowledgement mask
	// and lrid lookup, and lets rts_ifstate_part() pick one by which. A null means the type has no
	// such part. Of the types here only devices have flags.
	return rts_ifstate_part({flags, &r->subs, &r->ackmask, nullptr}, ifs, which);
}

static uint8_t *ifl_lrid(struct rts_ifstate *ifs)
{
	auto *r = rec_of<rts_ifl_ifstate>(ifs);
	// The identity is tried first, because the unit itself may be gone. The result points into the
	// identity or the live unit, so it is good only as long as that is.
	if (r->del != nullptr)
		return &r->del->lrid;
	struct ifl_t *ifl = rts_ifs_ifl(ifs->rts_ifs_ptr);
	return ifl != nullptr ? &ifl->ifl_lrid : nullptr;
}

void *rts_ifl_get_handle(struct rts_ifstate *ifs, int which)
{
	auto *r = rec_of<rts_ifl_ifstate>(ifs);
	return rts_ifstate_part({nullptr, &r->subs, &r->ackmask, ifl_lrid}, ifs, which);
}

static uint8_t *iff_lrid(struct rts_ifstate *ifs)
{
	auto *r = rec_of<rts_iff_ifstate>(ifs);
	if (r->del != nullptr)
		return &r->del->lrid;
	struct iff_t *iff = rts_ifs_iff(ifs->rts_ifs_ptr);
	// A live family without a unit has no lrid, and the caller gets null.
	return iff != nullptr && iff->iff_ifl != nullptr ? &iff->iff_ifl->ifl_lrid : nullptr;
}

void *rts_iff_get_handle(struct rts_ifstate *ifs, int which)
{
	auto *r = rec_of<rts_iff_ifstate>(ifs);
	return rts_ifstate_part({nullptr, &r->subs, &r->ackmask, iff_lrid}, ifs, which);
}

static uint8_t *ifa_lrid(struct rts_ifstate *ifs)
{
	auto *r = rec_of<rts_ifa_ifstate>(ifs);
	if (r->del != nullptr)
		return &r->del->lrid;
	struct ifa_t *ifa = rts_ifs_ifa(ifs->rts_ifs_ptr);
	// Goes up from address to family to unit, with null where a step is missing.
	return ifa != nullptr && ifa->ifa_iff != nullptr && ifa->ifa_iff->iff_ifl != nullptr
	    ? &ifa->ifa_iff->iff_ifl->ifl_lrid
	    : nullptr;
}

void *rts_ifa_get_handle(struct rts_ifstate *ifs, int which)
{
	// Addresses keep no subscriptions, so that part is null.
	return rts_ifstate_part({nullptr, nullptr, &rec_of<rts_ifa_ifstate>(ifs)->ackmask, ifa_lrid}, ifs, which);
}

void *rts_ifvp_get_handle(struct rts_ifstate *ifs, int which)
{
	return rts_ifstate_part({nullptr, nullptr, &rec_of<rts_ifvp_ifstate>(ifs)->ackmask, nullptr}, ifs, which);
}

void *rts_ifvc_get_handle(struct rts_ifstate *ifs, int which)
{
	auto *r = rec_of<rts_ifvc_ifstate>(ifs);
	// Circuits have subscriptions, which paths lack; neither offers an lrid.
	return rts_ifstate_part({nullptr, &r->subs, &r->ackmask, nullptr}, ifs, which);
}

void *rts_ifd_filter_object(struct rts_ifstate *ifs, int *kind)
{
	*kind = 0;
	// The four filter methods return an untyped object and tell its type through kind: 0 device, 1
	// unit, 2 family, 3 address. The object is null once it is gone.
	return rts_ifs_ifd(ifs->rts_ifs_ptr);
}
void *rts_ifl_filter_object(struct rts_ifstate *ifs, int *kind)
{
	*kind = 1;
	return rts_ifs_ifl(ifs->rts_ifs_ptr);
}
void *rts_iff_filter_object(struct rts_ifstate *ifs, int *kind)
{
	*kind = 2;
	return rts_ifs_iff(ifs->rts_ifs_ptr);
}
void *rts_ifa_filter_object(struct rts_ifstate *ifs, int *kind)
{
	*kind = 3;
	return rts_ifs_ifa(ifs->rts_ifs_ptr);
}

void rts_ifd_retrospect(int op, struct rts_ifstate **field, struct rts_ifstate_ident *,
    struct rts_ifstate_client *client)
{
	// A new client takes the device without its alarm and peer-only flags.
	if (op == 1 && field != nullptr && *field != nullptr)
		rts_ifstate_flags_unset_interesting(client, *field, 0x50);
}

void rts_ifl_retrospect(int op, struct rts_ifstate **field, struct rts_ifstate_ident *,
    struct rts_ifstate_client *)
{
	// Assigned and not added to, so that a new client gets the unit in full. The field is one per
	// record, so clients that still have a change pending get the full mask as well.
	if (op == 1 && field != nullptr && *field != nullptr)
		rec_of<rts_ifl_ifstate>(*field)->changed = RTS_IFL_NEW_MASK;
}

void rts_ifa_retrospect(int op, struct rts_ifstate **field, struct rts_ifstate_ident *,
    struct rts_ifstate_client *client)
{
	struct ifa_t *ifa = rts_ifs_ifa(field);
	// The order of tests matters: a null field gives a null ifa, which ends the test before *field
	// is read. Ordinary addresses leave here and keep the add.
	if (op != 1 || ifa == nullptr || *field == nullptr || !(ifa->ifa_flags & IFA_F_NOREPORT))
		return;
	// Takes back the add queued for the new client, as such an address is not reported.
	rts_ifstate_op_clear(*field, client, IFS_OP_ADD);
	// A backup engine is the exception: with flag 0x200 set it gets a change in place of the add.
	if (client->rts_ifcl_type == IFSTATE_CLIENT_RE_PEER && (ifa->ifa_flags & 0x200)) {
		rts_ifstate_op_set(*field, client, IFS_OP_CHG);
		// The same bit 2 with which rts_ifa_ifstate_change() sends such an address to the routing
		// engine class.
		rec_of<rts_ifa_ifstate>(*field)->chgflags = 2;
	}
}

// ---- free

static void free_common(uint8_t type, struct rts_ifstate *ifs, union rts_client_mask *ack, void *add_suppressed)
{
	// The common end of the free methods. It must be their last step, because ack lies inside the
	// record that goes with the final free().
	if (add_suppressed != nullptr)
		free(add_suppressed, M_IFSTATE);
	ifs_mask_release(type, ack);
	free(ifs, M_IFSTATE);
}

void rts_ifd_ifstate_free(struct rts_ifstate *ifs)
{
	auto *r = rec_of<rts_ifd_ifstate>(ifs);
	if (r->alarm != nullptr) {
		// Freed before the struct that points to it.
		free(r->alarm->sent, M_IFSTATE);
		free(r->alarm, M_IFSTATE);
	}
	if (r->del != nullptr) {
		// The device index was held for the clients that had not seen the
		// delete yet; it is free for a new device now.
		if (struct rts_ifstate *p = rts_if_unconsumed_release(0, r->del->name, 0, 0, ifs))
			if (ifstate_unconsumed_obj_debug)
				log(LOG_DEBUG, "%s(): Removing RTS_IFSTATE_ID_PENDING_DEL flag from IFD %s with ifstate = %p\n",
				    "rts_ifd_ifstate_free", r->del->name, p);
		// Index 0 was not taken from the table, so there is nothing to give back.
		if (r->del->index != 0 && ifdevtable != nullptr)
			ift_remove(ifdevtable, r->del->index);
		// Needs the flag set at detach, a channel other than -1 and a hook. Until now the channel
		// was unused but still taken, so that no new device could get it while clients had the
		// delete pending.
		if ((r->del->flags & RTS_IFD_DEL_CHANNEL) && r->del->chan != -1 && rts_ifd_chan_hooks.release != nullptr)
			rts_ifd_chan_hooks.release(r->del->root_idx, r->del->chan, r->del->chan_index);
		// Comes after the last use of its name, index and channel.
		free(r->del, M_IFSTATE);
	}
	release_masks(IFS_TYPE_IFD, r->flags.masks, 8);
	free_common(IFS_TYPE_IFD, ifs, &r->ackmask, r->add_suppressed);
}

void rts_ifl_ifstate_free(struct rts_ifstate *ifs)
{
	auto *r = rec_of<rts_ifl_ifstate>(ifs);
	if (r->del != nullptr) {
		if (rts_if_unconsumed_release(1, r->del->name, r->del->unit, 0, ifs) != nullptr && ifstate_unconsumed_obj_debug)
			log(LOG_DEBUG, "%s():Removing RTS_IFSTATE_ID_PENDING_DEL flag from IFL %s.%u with generation number = %u\n",
			    "rts_ifl_ifstate_free", r->del->name, r->del->unit, r->del->gen);
		// Takes the values saved at detach, as the unit no longer exists. A unit without an index
		// has none to free.
		if (r->del->index != null_ifl_idx)
			ifl_index_free(ifl_idx_mgr, r->del->pfe_id, r->del->index, r->del->local);
		free(r->del, M_IFSTATE);
	}
	// Held by the record itself and not by the identity, so it is freed even for a record that was
	// not deleted.
	if (r->tun != nullptr)
		free(r->tun, M_IFSTATE);
	free_common(IFS_TYPE_IFL, ifs, &r->ackmask, r->add_suppressed);
}

void rts_iff_ifstate_free(struct rts_ifstate *ifs)
{
	auto *r = rec_of<rts_iff_ifstate>(ifs);
	if (r->del != nullptr) {
		if (struct rts_ifstate *p = rts_if_unconsumed_release(2, r->del->name, r->del->unit, r->del->af, ifs))
			if (ifstate_unconsumed_obj_debug)
				log(LOG_DEBUG, "%s(): Removing RTS_IFSTATE_ID_PENDING_DEL flag from IFF %s.%u.%u with ifstate = %p\n",
				    "rts_iff_ifstate_free", r->del->name, r->del->unit, (unsigned)r->del->af, p);
		// Detach releases the tokens early where the hook is there; this takes care of any still
		// counted.
		if (r->del->cont.n != 0 && rts_cont_iff_hooks.token_release != nullptr)
			rts_cont_iff_hooks.token_release(&r->del->cont);
		// The children are kept until here, unlike the tokens, so that they can be read while
		// clients consume the delete.
		if (r->del->cont.children != nullptr && rts_cont_iff_hooks.release != nullptr)
			rts_cont_iff_hooks.release(&r->del->cont);
		bit_vector_free(r->del->agg_bundle_peers);
		bit_vector_free(r->del->agg_member_peers);
		free(r->del, M_IFSTATE);
	}
	free_common(IFS_TYPE_IFF, ifs, &r->ackmask, r->add_suppressed);
}

void rts_ifa_ifstate_free(struct rts_ifstate *ifs)
{
	auto *r = rec_of<rts_ifa_ifstate>(ifs);
	// An address has no index of its own, so only memory is given back.
	if (r->del != nullptr)
		free(r->del, M_IFSTATE);
	free_common(IFS_TYPE_IFA, ifs, &r->ackmask, r->add_suppressed);
}

void rts_ifvp_ifstate_free(struct rts_ifstate *ifs)
{
	auto *r = rec_of<rts_ifvp_ifstate>(ifs);
	if (r->del != nullptr)
		free(r->del, M_IFSTATE);
	free_common(IFS_TYPE_IFVP, ifs, &r->ackmask, nullptr);
}

void rts_ifvc_ifstate_free(struct rts_ifstate *ifs)
{
	auto *r = rec_of<rts_ifvc_ifstate>(ifs);
	if (r->del != nullptr)
		free(r->del, M_IFSTATE);
	free_common(IFS_TYPE_IFVC, ifs, &r->ackmask, nullptr);
}

// ---- information blocks and log lines, from the live object or, once it
// is gone, from its delete identity (host order, the layouts in rtsock_if_ifstate.h)

// What the blocks and lines say of a record; fields the source lacks are 0.
namespace {
struct if_view {
	// False if there is neither a live object nor a delete identity; the other fields are then 0
	// and the name is empty.
	bool valid;
	uint32_t gen, ifl_index, unit, snmp_id, mtu, changed, flags32;
	uint16_t devidx, devflags, flags16, rtbid;
	uint64_t fflags;
	uint8_t af, fpc;
	// Not a copy: it points into the device or the delete identity, so a view must be used up
	// before either is freed.
	const char *name;
	uint8_t local[IFA_PREFIX_BYTES], dst[IFA_PREFIX_BYTES], bcast[IFA_PREFIX_BYTES];
	uint16_t local_len, dst_len, bcast_len;
};
} // namespace

static void view_unit(if_view *v, struct ifl_t *ifl)
{
	// Sets only what can be reached. A missing unit or device leaves the zeroes and the empty name
	// set by the caller.
	if (ifl == nullptr)
		return;
	v->ifl_index = ifl->ifl_index;
	v->unit = ifl->ifl_subunit;
	if (ifl->ifl_dev != nullptr) {
		v->devidx = ifl->ifl_dev->ifd_index;
		v->name = ifl->ifl_dev->ifd_name;
	}
}

static if_view ifd_view(struct rts_ifstate **field, struct rts_ifstate_ident *ident)
{
	if_view v = {};
	v.name = "";
	// The live object comes first, so a record shows current values as long as there is one. The
	// other views choose in the same way.
	if (struct ifd_t *ifd = rts_ifs_ifd(field)) {
		// Filled by position, so it depends on the member order of if_view. The members not listed
		// become 0, the name among them, which is why the name is set again right after.
		v = { true, ifd->ifd_gen, 0, 0, ifd->ifd_snmp_id, 0, 0, ifd->ifd_flags, ifd->ifd_index, ifd->ifd_devflags };
		v.name = ifd->ifd_name;
		v.fpc = ifd->ifd_media.ifm_fpc_slot;
	} else if (auto *d = rec_of_ident<rts_ifd_ifstate>(ident)->del) {
		// The identity holds no device flags, so those read as 0 for a deleted device.
		v.valid = true;
		v.gen = d->gen;
		v.devidx = d->index;
		v.name = d->name;
		v.snmp_id = d->snmp_id;
		v.fpc = (uint8_t)d->fpc_slot;
	}
	return v;
}

static if_view ifl_view(struct rts_ifstate **field, struct rts_ifstate_ident *ident)
{
	if_view v = {};
	v.name = "";
	auto *r = rec_of_ident<rts_ifl_ifstate>(ident);
	if (struct ifl_t *ifl = rts_ifs_ifl(field)) {
		v.valid = true;
		view_unit(&v, ifl);
		// Set for a live unit only; a deleted one shows no changed fields.
		v.changed = r->changed;
		v.gen = ifl->ifl_gen;
		v.snmp_id = ifl->ifl_snmp_id;
	} else if (auto *d = r->del) {
		v.valid = true;
		v.gen = d->gen;
		v.ifl_index = d->index;
		v.devidx = d->devidx;
		v.unit = d->unit;
		v.name = d->name;
		v.snmp_id = d->snmp_id;
	}
	return v;
}

static if_view iff_view(struct rts_ifstate **field, struct rts_ifstate_ident *ident)
{
	if_view v = {};
	v.name = "";
	if (struct iff_t *iff = rts_ifs_iff(field)) {
		v.valid = true;
		// The unit may be missing; view_unit() accepts null.
		view_unit(&v, iff->iff_ifl);
		v.gen = iff->iff_gen;
		v.mtu = iff->iff_mtu;
		v.flags16 = (uint16_t)iff->iff_flags;
		v.fflags = iff->iff_flags;
		v.rtbid = iff->iff_rtbid;
		v.af = iff->iff_af;
	} else if (auto *d = rec_of_ident<rts_iff_ifstate>(ident)->del) {
		v.valid = true;
		v.gen = d->gen;
		v.ifl_index = d->ifl_index;
		v.devidx = d->devidx;
		v.unit = d->unit;
		v.name = d->name;
		v.mtu = d->mtu;
		v.flags16 = d->flags;
		// Rebuilds the wide flags from the two 16-bit parts saved: table 5 with flags 0x21 gives
		// 0x50021.
		v.fflags = (uint32_t)d->rtbid << 16 | d->flags;
		v.rtbid = d->rtbid;
		v.af = d->af;
	}
	return v;
}

static if_view ifa_view(struct rts_ifstate **field, struct rts_ifstate_ident *ident)
{
	if_view v = {};
	v.name = "";
	if (struct ifa_t *ifa = rts_ifs_ifa(field)) {
		v.valid = true;
		view_unit(&v, ifa->ifa_iff ? ifa->ifa_iff->iff_ifl : nullptr);
		v.gen = ifa->ifa_gen;
		v.flags16 = ifa->ifa_flags;
		// Family 0 stands for an address without one.
		v.af = ifa->ifa_iff ? ifa->ifa_iff->iff_af : 0;
		// A prefix that is missing or too long stays all zero with length 0, from the clearing
		// above.
		keep_prefix(ifa, IFA_NH_LOCAL, v.local, &v.local_len);
		keep_prefix(ifa, IFA_NH_DEST, v.dst, &v.dst_len);
		keep_prefix(ifa, IFA_NH_BCAST, v.bcast, &v.bcast_len);
	} else if (auto *d = rec_of_ident<rts_ifa_ifstate>(ident)->del) {
		v.valid = true;
		v.gen = d->gen;
		v.ifl_index = d->ifl_index;
		v.devidx = d->devidx;
		v.unit = d->unit;
		v.flags16 = d->flags;
		v.af = d->af;
		v.name = d->name;
		// The arrays in the view and the identity have the same size, so they are copied whole,
		// zero tail included.
		memcpy(v.local, d->local, IFA_PREFIX_BYTES);
		memcpy(v.dst, d->dst, IFA_PREFIX_BYTES);
		memcpy(v.bcast, d->bcast, IFA_PREFIX_BYTES);
		v.local_len = d->local_len;
		v.dst_len = d->dst_len;
		v.bcast_len = d->bcast_len;
	}
	return v;
}

// The info of type T into buffer, zeroed first; its size.
template <typename T, typename Fill>
static int info_put(void *buffer, Fill fill)
{
	// A null buffer asks for the size only, and fill is not run. Callers can so learn the size
	// before they allocate.
	if (buffer != nullptr) {
		auto *o = static_cast<T *>(buffer);
		// Clears padding and unused fields too, so the block doesn't carry old memory to its
		// reader.
		memset(o, 0, sizeof(*o));
		fill(o);
	}
	return sizeof(T);
}

int rts_ifd_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	return info_put<struct rts_ifd_info>(buffer, [&](struct rts_ifd_info *o) {
		if_view v = ifd_view(field, ident);
		o->gen = v.gen;
		o->devidx = v.devidx;
		// The name is never null here, as ifd_view() starts it as an empty string.
		strlcpy(o->name, v.name, sizeof(o->name));
		o->snmp_id = v.snmp_id;
		o->devflags = v.devflags;
		o->flags = v.flags32;
	});
}

int rts_ifl_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	return info_put<struct rts_ifl_info>(buffer, [&](struct rts_ifl_info *o) {
		if_view v = ifl_view(field, ident);
		o->changed = v.changed;
		o->gen = v.gen;
		o->ifl_index = v.ifl_index;
		o->devidx = v.devidx;
		o->unit = v.unit;
		strlcpy(o->name, v.name, sizeof(o->name));
		o->snmp_id = v.snmp_id;
	});
}

// The part that the family and address blocks have in common, which keeps the two layouts in step.
static void iff_head_put(struct rts_iff_info_head *h, const if_view &v)
{
	h->gen = v.gen;
	h->ifl_index = v.ifl_index;
	h->devidx = v.devidx;
	h->unit = v.unit;
	h->flags = v.flags16;
}

int rts_iff_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	return info_put<struct rts_iff_info>(buffer, [&](struct rts_iff_info *o) {
		if_view v = iff_view(field, ident);
		iff_head_put(&o->head, v);
		o->rtbid = v.rtbid;
		o->af = v.af;
	});
}

int rts_ifa_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	return info_put<struct rts_ifa_info>(buffer, [&](struct rts_ifa_info *o) {
		if_view v = ifa_view(field, ident);
		iff_head_put(&o->head, v);
		// Takes as many bytes as the block has room for, which must not exceed the
		// IFA_PREFIX_BYTES of the view. The broadcast prefix is not in the block and shows up only
		// in the log line.
		memcpy(o->local, v.local, sizeof(o->local));
		memcpy(o->dst, v.dst, sizeof(o->dst));
		o->local_len = v.local_len;
		o->dst_len = v.dst_len;
		o->af = v.af;
	});
}

void rts_ifd_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	// The record's own field pointer and identity go in, so a log line can be written for a
	// deleted device as well.
	if_view v = ifd_view(ifs->rts_ifs_ptr, &ifs->rts_ifs_ident);
	// snprintf() cuts the line to len and terminates it, as in the other log methods.
	snprintf(buf, (size_t)len, "%s  IFD: idx %d name %s slot %d snmpid %d\n", tag, v.devidx, v.name, v.fpc,
	    (int)v.snmp_id);
}

void rts_ifl_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	if_view v = ifl_view(ifs->rts_ifs_ptr, &ifs->rts_ifs_ident);
	snprintf(buf, (size_t)len, "%s  IFL: idx %u devindex %d subunit %d name %s snmpid %d\n", tag, v.ifl_index,
	    v.devidx, (int)v.unit, v.name, (int)v.snmp_id);
}

void rts_iff_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	if_view v = iff_view(ifs->rts_ifs_ptr, &ifs->rts_ifs_ident);
	// The flags are the wide form, so the table id shows in them for a deleted family too.
	snprintf(buf, (size_t)len, "%s  IFF: idx %u devidx %d sub %d af %d mtu %d flags %#llx\n", tag, v.ifl_index,
	    v.devidx, (int)v.unit, v.af, (int)v.mtu, (unsigned long long)v.fflags);
}

void rts_ifa_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	if_view v = ifa_view(ifs->rts_ifs_ptr, &ifs->rts_ifs_ident);
	snprintf(buf, (size_t)len, "%s  IFA: %u dev %d su %d af %d flg 0x%x L:%8x/%2d D:%8x/%2d B:%8x/%2d\n", tag,
	    v.ifl_index, v.devidx, (int)v.unit, v.af, v.flags16, be32dec(v.local), v.local_len, be32dec(v.dst),
	    v.dst_len, be32dec(v.bcast), v.bcast_len);
}

// What a path's or a circuit's block and line say, live or from the
// identity.
namespace {
// Used by both kinds. A path fills vpi and devidx, a circuit key, ifl_index and dst; the rest
// stays 0.
struct vcvp_view {
	uint32_t key, ifl_index, dst;
	uint16_t vpi, devidx;
};
} // namespace

static vcvp_view ifvp_view(struct rts_ifstate **field, struct rts_ifstate_ident *ident)
{
	vcvp_view v = {};
	if (struct ifvp_t *vp = rts_ifs_ifvp(field)) {
		// A live path must have its device, whereas a deleted one is shown from numbers alone.
		if (vp->ifd == nullptr)
			panic("Assertion %s (file %s, line %d) failed!", "ifvp->ifd", "sys/netrtsock/rtsock_if_ifstate", 4469);
		v.vpi = (uint16_t)vp->ifvp_num;
		v.devidx = vp->ifd->ifd_index;
	} else if (auto *d = rec_of_ident<rts_ifvp_ifstate>(ident)->del) {
		v.vpi = d->vpi;
		v.devidx = d->devidx;
	}
	return v;
}

static vcvp_view ifvc_view(struct rts_ifstate **field, struct rts_ifstate_ident *ident)
{
	vcvp_view v = {};
	if (struct ifvc_t *vc = rts_ifs_ifvc(field)) {
		// Both links are needed for a live circuit, though only the unit is read below.
		if (vc->ifvc_ifl == nullptr || vc->ifvc_ifl->ifl_dev == nullptr)
			panic("Assertion %s (file %s, line %d) failed!", "ifl && ifd", "sys/netrtsock/rtsock_if_ifstate", 4863);
		v.key = vc->ifvc_vcdlci;
		v.ifl_index = vc->ifvc_ifl->ifl_index;
		v.dst = vc->ifvc_dst;
	} else if (auto *d = rec_of_ident<rts_ifvc_ifstate>(ident)->del) {
		v.key = d->key;
		v.ifl_index = d->ifl_index;
		v.dst = d->dst;
	}
	return v;
}

int rts_ifvp_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	return info_put<struct rts_ifvp_info>(buffer, [&](struct rts_ifvp_info *o) {
		// Evaluated only if there is a buffer, so a query for the size doesn't touch the path.
		vcvp_view v = ifvp_view(field, ident);
		o->vpi = v.vpi;
		o->devidx = v.devidx;
	});
}

int rts_ifvc_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	return info_put<struct rts_ifvc_info>(buffer, [&](struct rts_ifvc_info *o) {
		vcvp_view v = ifvc_view(field, ident);
		o->key = v.key;
		o->ifl_index = v.ifl_index;
		o->dst = v.dst;
	});
}

void rts_ifvp_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	struct ifvp_t *vp = rts_ifs_ifvp(ifs->rts_ifs_ptr);
	if (vp != nullptr && vp->ifd == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "ifvp->ifd", "sys/netrtsock/rtsock_if_ifstate", 4695);
	// Works for a deleted path too, in which case vp is null and the check above has passed.
	vcvp_view v = ifvp_view(ifs->rts_ifs_ptr, &ifs->rts_ifs_ident);
	snprintf(buf, (size_t)len, "%s  IFVP: avpi %d, ifd index %d\n", tag, v.vpi, v.devidx);
}

void rts_ifvc_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	vcvp_view v = ifvc_view(ifs->rts_ifs_ptr, &ifs->rts_ifs_ident);
	snprintf(buf, (size_t)len, "%s  IFVC: vpci %d ifv_index %u, ip_dst 0x%x\n", tag, (int)v.key, v.ifl_index, v.dst);
}

// Filled by position: message builder, parent, suppress, free, info, retrospect, handle, log and
// filter object. Methods of like type could be swapped without an error from the compiler.
const struct rts_ifstate_methods rts_ifd_methods = { rts_ifdasyncmsg, rts_ifd_get_parent, rts_ifd_get_suppress,
	rts_ifd_ifstate_free, rts_ifd_ifstate_info, rts_ifd_retrospect, rts_ifd_get_handle, rts_ifd_log,
	rts_ifd_filter_object };
const struct rts_ifstate_methods rts_ifl_methods = { rts_iflasyncmsg, rts_ifl_get_parent, rts_ifl_get_suppress,
	rts_ifl_ifstate_free, rts_ifl_ifstate_info, rts_ifl_retrospect, rts_ifl_get_handle, rts_ifl_log,
	rts_ifl_filter_object };
// Families need no adjustment for a new client, hence the null retrospect.
const struct rts_ifstate_methods rts_iff_methods = { rts_iffasyncmsg, rts_iff_get_parent, rts_iff_get_suppress,
	rts_iff_ifstate_free, rts_iff_ifstate_info, nullptr, rts_iff_get_handle, rts_iff_log, rts_iff_filter_object };
const struct rts_ifstate_methods rts_ifa_methods = { rts_ifaasyncmsg, rts_ifa_get_parent, rts_ifa_get_suppress,
	rts_ifa_ifstate_free, rts_ifa_ifstate_info, rts_ifa_retrospect, rts_ifa_get_handle, rts_ifa_log,
	rts_ifa_filter_object };



// Paths and circuits offer neither a retrospect nor a filter object.
const struct rts_ifstate_methods rts_ifvp_methods = { rts_ifvpasyncmsg, rts_ifvp_get_parent, rts_ifvp_get_suppress,
	rts_ifvp_ifstate_free, rts_ifvp_ifstate_info, nullptr, rts_ifvp_get_handle, rts_ifvp_log, nullptr };
const struct rts_ifstate_methods rts_ifvc_methods = { rts_ifvcasyncmsg, rts_ifvc_get_parent, rts_ifvc_get_suppress,
	rts_ifvc_ifstate_free, rts_ifvc_ifstate_info, nullptr, rts_ifvc_get_handle, rts_ifvc_log, nullptr };

void rts_if_ifstate_init(void *)
{
	// Nothing to record into until the chain is started.
	if (rts_ifstate_registry == nullptr)
		return;
	// The 8 agrees with the eight flag masks of a device record, which attach sets up and free
	// releases. The other types have no such masks and pass 0.
	int ret = rts_ifstate_register(IFS_TYPE_IFD, &rts_ifd_methods, 8);
	ret += rts_ifstate_register(IFS_TYPE_IFL, &rts_ifl_methods, 0);
	ret += rts_ifstate_register(IFS_TYPE_IFF, &rts_iff_methods, 0);
	ret += rts_ifstate_register(IFS_TYPE_IFA, &rts_ifa_methods, 0);
	ret += rts_ifstate_register(IFS_TYPE_IFVP, &rts_ifvp_methods, 0);
	ret += rts_ifstate_register(IFS_TYPE_IFVC, &rts_ifvc_methods, 0);
	// The results are added up, so one check covers the six types. Going on without one of them
	// would leave its attach calls silently doing nothing.
	if (ret != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netrtsock/rtsock_if_ifstate", 278);
}
// Second in its subsystem, so what runs there at SI_ORDER_FIRST is done before the registry is
// looked at.
SYSINIT(rts_if_ifstate, SI_SUB_IFSTATE, SI_ORDER_SECOND, rts_if_ifstate_init, nullptr);
