// Ifstate type 23: each SA of the kernel SA database as a record of the
// chain, its delete identity, and its message to asynchronous readers
// (see rtsock_ipsec.h).
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/if/if.h"
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_ipsec.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// Ties each SA to a chain record and builds that record's messages, info and log lines. Attach
// creates the record and points the SA's sadbe_ifstate at it, a change or a detach freezes the
// SA's description in del_ident, and the free method releases both description and record. Add and
// change messages read the live SA, while delete messages read the frozen copy, because detach
// cuts the link to the SA. The ifs member must stay first, since rec_of casts straight from its
// address.
struct rts_sadb_ifstate {
	struct rts_ifstate ifs;
	union rts_client_mask ackmask;
	// The SA's identity beyond the generic fields.
	uint16_t cookie;
	uint8_t replaced;
	uint8_t inbound_active;
	struct rts_sadb_channels chan;
	struct rts_sadb_del_ident *del_ident;
};

rts_sadb_ifstate *rec_of(struct rts_ifstate *ifs) { return reinterpret_cast<rts_sadb_ifstate *>(ifs); }

rts_sadb_ifstate *rec_of_ident(struct rts_ifstate_ident *ident)
{
	return rec_of(__containerof(ident, struct rts_ifstate, rts_ifs_ident));
}

// Steps back from the address of an SA's sadbe_ifstate member to the SA that contains it. Only the
// address is tested here, so callers check *field themselves to learn whether the SA is still
// linked.
struct ipsec_sadb_entry *entry_of(struct rts_ifstate **field)
{
	return field != nullptr ? reinterpret_cast<struct ipsec_sadb_entry *>(
				      reinterpret_cast<char *>(field) - offsetof(struct ipsec_sadb_entry, sadbe_ifstate))
				: nullptr;
}

void stamp_sender(struct rts_ifstate_ident *ident)
{
	ident->ifs_pid = rts_ifstate_sender_pid();
	ident->ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
}

// Yields a socket only for a client of the user daemon type. For other owners the null makes
// rts_sadbasyncmsg answer IFS_ASYNC_NOTHING.
routecb_t *rtcb_of(struct rts_ifstate_client **owner)
{
	if (owner == nullptr || *owner == nullptr || (*owner)->rts_ifcl_type != IFSTATE_CLIENT_USER_DAEMON)
		return nullptr;
	return rts_client_rtcb(owner);
}

// Takes ownership of b, which must come from M_TEMP, and frees it on success and failure alike.
// The mbuf is freed here only when rts_inputifstate reports an error.
int deliver(uint8_t *b, uint32_t len, struct rts_ifstate *ifs, routecb_t *rtcb)
{
	struct mbuf *m = rts_getbuf((int)len, nullptr, 0);
	if (m == nullptr) {
		free(b, M_TEMP);
		return ENOBUFS;
	}
	m_copyback(m, 0, (int)len, b);
	free(b, M_TEMP);
	int error = rts_inputifstate(m, ifs, rtcb);
	if (error != 0)
		m_freem(m);
	return error;
}

int rts_sadbasyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
    struct rts_ifstate **field)
{
	routecb_t *rtcb = rtcb_of(owner);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	rts_sadb_ifstate *r = rec_of_ident(ident);
	uint32_t len;
	uint8_t *b;
	if (op == RTM_DELETE) {
		// A delete can be described only from the frozen identity, so a record without one gives
		// EINVAL.
		if (r->del_ident == nullptr)
			return EINVAL;
		len = rts_sadbdelmlen(r->del_ident);
		if ((b = static_cast<uint8_t *>(malloc(len, M_TEMP, M_NOWAIT))) == nullptr)
			return ENOBUFS;
		rts_sadbdelmput(r->del_ident, b);
	} else {
		// A non-null field may still hold null, as it does once detach has cleared the SA's
		// pointer, so both levels are tested before the SA is read.
		struct ipsec_sadb_entry *se = field != nullptr ? entry_of(field) : nullptr;
		if (se == nullptr || *field == nullptr)
			return EINVAL;
		len = rts_sadbmlen(se);
		if ((b = static_cast<uint8_t *>(malloc(len, M_TEMP, M_NOWAIT))) == nullptr)
			return ENOBUFS;
		// The keys argument is left at its default of false, so readers get algorithms and key
		// lengths but not key bytes. The sequence number is 0.
		rts_sadbmput((uint8_t)op, 0, se, b);
	}
	return deliver(b, len, &r->ifs, rtcb);
}

// The parent is the ifstate of the interface family the SA hangs on, passed through the client's
// interest check. An SA with no such family, or one without an ifstate, has no parent.
struct rts_ifstate *rts_sadb_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	struct ipsec_sadb_entry *se = field != nullptr && *field != nullptr ? entry_of(field) : nullptr;
	if (se == nullptr || se->sadbe_iff == nullptr || se->sadbe_iff->iff_ifstate == nullptr)
		return nullptr;
	return rts_ifstate_chk_if_interesting(client, static_cast<struct rts_ifstate *>(se->sadbe_iff->iff_ifstate), 0);
}

void rts_sadb_ifstate_free(struct rts_ifstate *ifs)
{
	rts_sadb_ifstate *r = rec_of(ifs);
	if (r->del_ident != nullptr) {
		// Only now may a new SA take the index.
		ipsec_sadb_index_release(r->del_ident->index);
		// The index is read out of the identity just above, so the identity can be freed only
		// after that release.
		free(r->del_ident, M_IFSTATE);
	}
	ifs_mask_release(IFS_TYPE_SADB, &r->ackmask);
	free(r, M_IFSTATE);
}

// Called with a null buffer it returns just the size, 60, so a caller can size its buffer first;
// otherwise the buffer must hold that many bytes.
int rts_sadb_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	if (buffer == nullptr)
		return (int)sizeof(struct rts_sadb_info);
	struct rts_sadb_info o;
	// Zeroing first keeps stray stack bytes out of the padding and leaves 0 in fields that neither
	// source fills, such as the interface indexes of an SA without an interface.
	memset(&o, 0, sizeof(o));
	rts_sadb_ifstate *r = rec_of_ident(ident);
	// The live SA wins even when a frozen identity exists, so a replaced but still linked SA
	// reports its current values. The identity serves only after the link is gone.
	struct ipsec_sadb_entry *se = field != nullptr && *field != nullptr ? entry_of(field) : nullptr;
	o.cookie = r->cookie;
	if (se != nullptr) {
		if (se->sadbe_iff != nullptr && se->sadbe_iff->iff_ifl != nullptr) {
			o.ifl_index = se->sadbe_iff->iff_ifl->ifl_index;
			if (se->sadbe_iff->iff_ifl->ifl_dev != nullptr)
				o.ifd_index = se->sadbe_iff->iff_ifl->ifl_dev->ifd_index;
		}
		o.spi = se->sadbe_spi;
		o.aux_spi = se->sadbe_aux_spi;
		o.index = se->sadbe_index;
		o.dir = se->sadbe_dir;
		o.proto = se->sadbe_proto;
		memcpy(o.name, se->sadbe_name, sizeof(o.name));
	} else if (const struct rts_sadb_del_ident *d = r->del_ident) {
		o.ifd_index = d->ifd_index;
		o.ifl_index = d->ifl_index;
		o.spi = d->spi;
		o.aux_spi = d->aux_spi;
		o.index = d->index;
		o.dir = d->dir;
		o.proto = d->proto;
		memcpy(o.name, d->name, sizeof(o.name));
	}
	memcpy(buffer, &o, sizeof(o));
	return (int)sizeof(o);
}

void *rts_sadb_get_handle(struct rts_ifstate *, int) { return nullptr; }

// The record keeps the address of the SA's sadbe_ifstate member, not of the SA. Either a null
// address or a null value there means no live SA.
struct ipsec_sadb_entry *live_entry(struct rts_ifstate *ifs)
{
	return ifs->rts_ifs_ptr.get() != nullptr && *ifs->rts_ifs_ptr.get() != nullptr ? entry_of(ifs->rts_ifs_ptr.get())
										       : nullptr;
}

void rts_sadb_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	struct ipsec_sadb_entry *se = live_entry(ifs);
	const struct rts_sadb_del_ident *d = rec_of(ifs)->del_ident;
	// The extra zeroed byte terminates a name that fills all IPSEC_SADB_NAME_MAX bytes.
	char name[IPSEC_SADB_NAME_MAX + 1] = {};
	int index = 0, dir = 0, type = 0;
	uint32_t spi = 0;
	if (se != nullptr) {
		memcpy(name, se->sadbe_name, IPSEC_SADB_NAME_MAX);
		index = se->sadbe_index, dir = se->sadbe_dir, type = se->sadbe_type, spi = se->sadbe_spi;
	} else if (d != nullptr) {
		memcpy(name, d->name, IPSEC_SADB_NAME_MAX);
		index = d->index, dir = d->dir, type = d->satype, spi = d->spi;
	}
	snprintf(buf, (size_t)len, "%s  SADB: idx %d spi  %d name %s direction %d satype %d\n", tag, index, (int)spi,
	    name, dir, type);
}

// The initialisers are positional, so their order must match rts_ifstate_methods; a null entry is
// a method this type does not provide.
const struct rts_ifstate_methods rts_sadb_methods = { rts_sadbasyncmsg, rts_sadb_get_parent, nullptr,
	rts_sadb_ifstate_free, rts_sadb_ifstate_info, nullptr, rts_sadb_get_handle, rts_sadb_log, nullptr };

// Null when attach made no record for the SA, which turns later change and detach calls into
// no-ops.
rts_sadb_ifstate *record_of_entry(struct ipsec_sadb_entry *se)
{
	return se != nullptr && se->sadbe_ifstate != nullptr ? rec_of(se->sadbe_ifstate) : nullptr;
}

} // namespace

struct ipsec_sadb_entry *rts_sadb_ifstate_entry(struct rts_ifstate *ifs)
{
	// The type is checked before the record is treated as one of ours, since the cast in rec_of is
	// valid for type 23 alone.
	return ifs != nullptr && ifs->rts_ifs_ident.ifs_type == IFS_TYPE_SADB ? live_entry(ifs) : nullptr;
}

const struct rts_sadb_del_ident *rts_sadb_ifstate_del_ident(struct rts_ifstate *ifs)
{
	return ifs != nullptr && ifs->rts_ifs_ident.ifs_type == IFS_TYPE_SADB ? rec_of(ifs)->del_ident : nullptr;
}

uint16_t rts_sadb_ifstate_cookie(struct rts_ifstate *ifs)
{
	// The value was copied at attach and is not refreshed when the SA's own cookie changes later.
	return ifs != nullptr && ifs->rts_ifs_ident.ifs_type == IFS_TYPE_SADB ? rec_of(ifs)->cookie : 0xffff;
}

struct rts_sadb_channels *rts_sadb_ifstate_channels(struct rts_ifstate *ifs)
{
	// This points into the record itself, so writes through it change the record and the pointer
	// must not outlive it.
	return ifs != nullptr && ifs->rts_ifs_ident.ifs_type == IFS_TYPE_SADB ? &rec_of(ifs)->chan : nullptr;
}

// The caller owns the result, which may be null as the allocation does not wait. Here it is stored
// in the record, whose free method releases it.
struct rts_sadb_del_ident *rts_sadb_alloc_del_ident(const struct ipsec_sadb_entry *se)
{
	auto *d = static_cast<struct rts_sadb_del_ident *>(malloc(sizeof(struct rts_sadb_del_ident), M_IFSTATE,
	    M_NOWAIT | M_ZERO));
	if (d == nullptr)
		return nullptr;
	d->spi = se->sadbe_spi;
	d->aux_spi = se->sadbe_aux_spi;
	d->index = se->sadbe_index;
	d->dir = se->sadbe_dir;
	d->proto = se->sadbe_proto;
	d->mode = se->sadbe_mode;
	d->satype = se->sadbe_type;
	if (se->sadbe_iff != nullptr && se->sadbe_iff->iff_ifl != nullptr) {
		d->ifl_index = se->sadbe_iff->iff_ifl->ifl_index;
		if (se->sadbe_iff->iff_ifl->ifl_dev != nullptr)
			d->ifd_index = se->sadbe_iff->iff_ifl->ifl_dev->ifd_index;
	}
	// Copies the smaller of the address's own length and 16 bytes: a length of 16 or 28 copies 16,
	// and 0 leaves the zeroes from M_ZERO.
	size_t s = se->sadbe_src.sin_len < sizeof(d->src) ? se->sadbe_src.sin_len : sizeof(d->src);
	memcpy(d->src, &se->sadbe_src, s);
	s = se->sadbe_dst.sin_len < sizeof(d->dst) ? se->sadbe_dst.sin_len : sizeof(d->dst);
	memcpy(d->dst, &se->sadbe_dst, s);
	memcpy(d->name, se->sadbe_name, sizeof(d->name));
	return d;
}

void rts_sadb_ifstate_attach(struct ipsec_sadb_entry *se)
{
	// Without registered methods for the type there is nothing to serve the record, so the SA
	// simply goes without one.
	if (rts_ifstate_type_methods(IFS_TYPE_SADB) == nullptr)
		return;
	auto *r = static_cast<rts_sadb_ifstate *>(malloc(sizeof(rts_sadb_ifstate), M_IFSTATE, M_NOWAIT | M_ZERO));
	if (r == nullptr)
		return;
	if (ifs_mask_init(IFS_TYPE_SADB, &r->ackmask) != 0) {
		free(r, M_IFSTATE);
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_sadb_ifstate_attach");
		return;
	}
	struct rts_ifstate_ident *ident = nullptr;
	if (rts_ifstate_new(&r->ifs, IFS_TYPE_SADB, &se->sadbe_ifstate, &ident, 0, 0) != 0) {
		ifs_mask_release(IFS_TYPE_SADB, &r->ackmask);
		free(r, M_IFSTATE);
		// rts_ifstate_new was given this member's address, so it is cleared to keep
		// record_of_entry from reaching the memory just freed.
		se->sadbe_ifstate = nullptr;
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_sadb_ifstate_attach");
		return;
	}
	stamp_sender(ident);
	r->cookie = se->sadbe_cookie;
	r->chan.mask = 0;
	// M_ZERO left these at 0, which would read as a cookie; -1 is the value for no channel.
	for (int16_t &c : r->chan.cookie)
		c = -1;
	r->inbound_active = se->sadbe_dir == IPSEC_SADB_DIR_IN ? 1 : 0;
}

// Bit 0 of flags means the SA is being replaced; without it the change is only noted on the chain
// and null is returned. Flags of 5 are logged, masked to 1 and handled as a replace, while 2
// returns null. The returned identity still belongs to the record.
struct rts_sadb_del_ident *rts_sadb_ifstate_change(struct ipsec_sadb_entry *se, uint32_t flags)
{
	rts_sadb_ifstate *r = record_of_entry(se);
	if (r == nullptr)
		return nullptr;
	if (flags >= 4) {
		log(LOG_ERR, "%s: Unexpected flags 0x%x\n", __func__, flags);
		flags &= 3;
	}
	struct rts_ifstate_ident *ident = nullptr;
	rts_ifstate_chg(&r->ifs, &ident, 0);
	if ((flags & 1) == 0)
		return nullptr;
	// A second replace keeps the description the first one froze: the
	// readers were told of the SA as it stood then.
	if (r->del_ident == nullptr)
		r->del_ident = rts_sadb_alloc_del_ident(se);
	r->replaced = 1;
	if (se->sadbe_dir == IPSEC_SADB_DIR_IN)
		r->inbound_active = 0;
	return r->del_ident;
}

void rts_sadb_ifstate_detach(struct ipsec_sadb_entry *se)
{
	rts_sadb_ifstate *r = record_of_entry(se);
	if (r == nullptr)
		return;
	// Stamps the sender again, so the delete names whoever removes the SA and not whoever added
	// it.
	stamp_sender(&r->ifs.rts_ifs_ident);
	// The identity must be frozen before the delete is issued below, while the SA can still be
	// read. One kept from an earlier replace is left as it is.
	if (r->del_ident == nullptr)
		r->del_ident = rts_sadb_alloc_del_ident(se);
	if (se->sadbe_dir == IPSEC_SADB_DIR_IN)
		r->inbound_active = 0;
	rts_ifstate_selective_del(&r->ifs, ifstate_all_clients_mask, 1);
	// Breaks the link last; from here live_entry finds no SA and readers fall back to the frozen
	// identity.
	se->sadbe_ifstate = nullptr;
}

namespace {

// The hook returns nothing, so the identity is dropped here without a leak: the record holds it.
void sadb_change_hook(struct ipsec_sadb_entry *se, uint32_t flags) { (void)rts_sadb_ifstate_change(se, flags); }

void rts_ipsec_ifstate_init(void *)
{
	// The hooks are set even when there is no registry, so the database can call them before the
	// type has methods; attach checks for that case.
	ipsec_sadb_ifstate_hooks.attach = rts_sadb_ifstate_attach;
	ipsec_sadb_ifstate_hooks.change = sadb_change_hook;
	ipsec_sadb_ifstate_hooks.detach = rts_sadb_ifstate_detach;
	if (rts_ifstate_registry == nullptr)
		return;
	int ret = rts_ifstate_register(IFS_TYPE_SADB, &rts_sadb_methods, 0);
	if (ret != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netrtsock/rtsock_ipsec_ifstate", __LINE__);
}

} // namespace

SYSINIT(rts_ipsec_ifstate, SI_SUB_IFSTATE, SI_ORDER_SECOND, rts_ipsec_ifstate_init, nullptr);
