// Redundant logical tunnels, the member side: the state a member unit
// takes from its bundle unit, changes and flags handed to every member,
// the address members answer to, and the channel of bundle output. The
// bundle records and operations are the aggregation framework's.
//
// Locks: Giant (the configuration and point-change paths).
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/tunnel/if_lt.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_rlt.h"
#include "sys/netpfe/mirror/re_re_msg.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

// Keeps the member units of a redundant logical tunnel in step with their bundle unit. Going down,
// change masks and flag bits reach each bound member through a walk of the bundle's link table.
// Going up, lt_agg_ifl_add binds a member, copies the bundle's address to its device and, once the
// peer is bound too, settles both ends with lt_agg_ifl_update_state. That step edits the flags of
// the member and of its bundle unit, then announces them with ifl_change. Functions that push
// flags or changes panic without a bundle record, while the forwarding lookup returns null.
bool rep() { return qzv_kernel_caps[QZV_CAP_ISREP0] != 0; }

const char *dname(const struct ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "?"; }

// The bundle of an RLT unit; a missing one is an invariant of the
// framework (a replica tells the master first).
struct agg_bundle *bundle_of(struct ifl_t *rlt, const char *fmt, const char *fn)
{
	struct agg_bundle *b = if_pfe_agg_get_bundle(rlt);
	if (b == nullptr) {
		if (rep())
			(void)re_msg_replication_info(1);
		// The format comes from the caller and must take exactly two strings, the function name
		// and then the device name.
		panic(fmt, fn, dname(rlt));
	}
	return b;
}

// Calls f in slot order. Empty slots can lie between used ones, so the scan covers the whole table
// instead of stopping at the first gap.
template <typename F> void each_member(struct agg_bundle *b, F f)
{
	for (uint32_t i = 0; i < AGG_MAX_LINKS; i++)
		if (b->link[i].ifl != nullptr)
			f(b->link[i].ifl);
}

} // namespace

void lt_cifl_change(struct ifl_t *rlt, uint32_t changes)
{
	// Tested before bundle_of, which would panic: a unit of the wrong kind is only logged here.
	if (!lt_is_rlt_ifl(rlt)) {
		log(LOG_ERR, "RLT:%s:%d:%s:Not RLT ifl\n", "lt_cifl_change", EINVAL, rlt != nullptr ? dname(rlt) : "?");
		return;
	}
	struct agg_bundle *b = bundle_of(rlt, "LT:%s:Can't find agg_bundle for %s\n", "lt_cifl_change");
	each_member(b, [&](struct ifl_t *m) { ifl_change(m, changes); });
}

// Each argument sets or clears its own bit, so passing false removes a mark made earlier. Only the
// flag words change; a caller that wants the members announced must do it separately, for instance
// through lt_cifl_change.
void lt_ifl_update_all_flags(struct ifl_t *rlt, bool hard_down, bool link_down)
{
	struct agg_bundle *b = bundle_of(rlt, "RLT:%s:Can't find agg_bundle for %s\n", "lt_ifl_update_all_flags");
	each_member(b, [&](struct ifl_t *m) {
		m->ifl_flags = hard_down ? (m->ifl_flags | LT_IFF_HARDDOWN) : (m->ifl_flags & ~LT_IFF_HARDDOWN);
		m->ifl_flags = link_down ? (m->ifl_flags | LT_IFF_LINKDOWN) : (m->ifl_flags & ~LT_IFF_LINKDOWN);
		if (rlt_debug_on)
			log(LOG_ERR, "RLT:%s:%s.%d %x\n", "lt_ifl_update_all_flags", dname(m), (int)m->ifl_subunit, m->ifl_flags);
	});
}

void lt_agg_set_members_ccc(struct ifl_t *rlt, bool down)
{
	struct agg_bundle *b = bundle_of(rlt, "LT:%s:Can't find agg_bundle for %s\n", "lt_ifl_ccc_status_change");
	each_member(b, [&](struct ifl_t *m) {
		m->ifl_flags = down ? (m->ifl_flags | LT_IFF_CCCDOWN) : (m->ifl_flags & ~LT_IFF_CCCDOWN);
	});
}

// Returns null when the unit has no bundle or the bundle has no members, so callers must check.
struct ifl_t *lt_agg_forwarding_member(struct ifl_t *rlt)
{
	struct agg_bundle *b = if_pfe_agg_get_bundle(rlt);
	if (b == nullptr)
		return nullptr;
	// The member unit on the device that carries the bundle: its unit
	// number is its own, not the bundle unit's. With none carrying, the
	// first member still gives the header.
	struct ifd_t *fwd = agg_get_forwarding_link(rlt->ifl_dev, nullptr, 0);
	struct ifl_t *first = nullptr, *on_fwd = nullptr;
	each_member(b, [&](struct ifl_t *m) {
		if (first == nullptr)
			first = m;
		// Without the test of fwd, a null forwarding device would match a member whose ifl_dev is
		// null.
		if (on_fwd == nullptr && fwd != nullptr && m->ifl_dev == fwd)
			on_fwd = m;
	});
	return on_fwd != nullptr ? on_fwd : first;
}

// Settles one member m against its bundle unit, with p as the other end of the tunnel. A member
// with no family or no bundle unit is left alone.
void lt_agg_ifl_update_state(struct ifl_t *m, struct ifl_t *p)
{
	if (m == nullptr || m->ifl_family == nullptr)
		return;
	uint32_t link = 0;
	struct agg_bundle *bd = if_pfe_agg_bundle_of_member(m, &link);
	struct ifl_t *u = bd != nullptr ? bd->ifl : nullptr;
	if (u == nullptr)
		return;
	// The messages carry this name, not the function's own, which matters when searching logs.
	const char *fn = "lt_child_ifl_set_flags";
	if (rlt_debug_on)
		log(LOG_ERR, "RLT %s:OLD %s.%d %x %s.%d %x\n", fn, dname(m), (int)m->ifl_subunit, m->ifl_flags, dname(u),
		    (int)u->ifl_subunit, u->ifl_flags);
	// With no peer the flags stay as they are, but the member is still announced.
	if (p == nullptr) {
		log(LOG_ERR, "RLT:%s:should be called only when both LT peers are present\n", fn);
		ifl_change(m, 0x1);
		return;
	}
	// A bundle unit that is down decides the matter: the member is marked down and the
	// encapsulation rules below are not reached.
	if (u->ifl_flags & LT_IFF_DOWN) {
		m->ifl_flags |= LT_IFF_DOWN;
		if (rlt_debug_on)
			log(LOG_ERR, "RLT:%s:Set IFF_DOWN for %s.%d and return.\n", fn, dname(m), (int)m->ifl_subunit);
		ifl_change(m, 0x1);
		return;
	}
	// Taken before any edit, so that the bundle unit is announced only if its flags really
	// changed; the member is announced regardless.
	const uint32_t u_old = u->ifl_flags;
	m->ifl_flags &= ~LT_IFF_HARDDOWN;
	const uint8_t me = m->ifl_encaps, pe = p->ifl_encaps;
	if (lt_encaps_ccc(me)) {
		// The member's CCC bit is replaced by the bundle unit's, so a stale mark is cleared as
		// well as a new one set.
		m->ifl_flags = (m->ifl_flags & ~LT_IFF_CCCDOWN) | (u->ifl_flags & LT_IFF_CCCDOWN);
		m->ifl_flags &= ~LT_IFF_LINKDOWN;
		u->ifl_flags &= ~LT_IFF_LINKDOWN;
	} else if ((me == 14 || me == 57) &&
	    (pe == 14 || pe == 57 || (lt_encaps_ccc(pe) && !(p->ifl_flags & LT_IFF_CCCDOWN)))) {
		// Encapsulation 14 facing 57 gets here, and so does 14 facing a CCC peer that is not
		// CCCDOWN. If that CCC peer is CCCDOWN, both link-down bits keep their values.
		m->ifl_flags &= ~LT_IFF_LINKDOWN;
		u->ifl_flags &= ~LT_IFF_LINKDOWN;
	}
	u->ifl_flags &= ~LT_IFF_HARDDOWN;
	const bool u_changed = u->ifl_flags != u_old;
	ifl_change(m, 0x1);
	if (u_changed)
		ifl_change(u, 0x1);
	if (rlt_debug_on)
		log(LOG_ERR, "RLT %s:NEW %s.%d %x %s.%d %x %d\n", fn, dname(m), (int)m->ifl_subunit, m->ifl_flags, dname(u),
		    (int)u->ifl_subunit, u->ifl_flags, (int)u_changed);
}

// Writes the cookie in big-endian order. For a unit that is not a member, out is left untouched,
// so the caller must have filled it beforehand.
void lt_ifl_update_channel(struct ifl_t *ifl, uint8_t out[2])
{
	struct lt_ifl *u = lt_unit(ifl);
	if (u != nullptr && lt_is_member_ifl(ifl) && out != nullptr)
		be16enc(out, u->tun.iftun_encap_cookie);
}

// Gives the member unit the bundle unit's hardware address, for encapsulations 14 and 57 only.
// Units of the wrong kind panic; the other early exits return 0.
int lt_aggr_pre_op(struct ifl_t *rlt, struct ifl_t *m)
{
	if (!lt_is_rlt_ifl(rlt))
		panic("RLT:%s:%s is not RLT intf\n", "lt_aggr_pre_op", rlt != nullptr ? dname(rlt) : "?");
	if (!lt_is_member_ifl(m))
		panic("RLT:%s:%s:%s is not LT intf\n", "lt_aggr_pre_op", dname(rlt), m != nullptr ? dname(m) : "?");
	if (rlt->ifl_encaps != 14 && rlt->ifl_encaps != 57)
		return 0;
	struct lt_ifl *r = lt_unit(rlt), *mu = lt_unit(m);
	if (r == nullptr || mu == nullptr)
		return 0;
	// An 18-byte link-level address: a 12-byte head with no name, then 6 address bytes (12 + 6 =
	// 18). This assignment overwrites the whole record, so the index and address must be copied in
	// after it.
	mu->lt_mac_sdl = { 18, 18, 0, 0, {}, 6, 0, 6, 0, {}, {} };
	const uint32_t idx = null_ifl_idx;
	memcpy(mu->lt_mac_sdl.index, &idx, 4);
	memcpy(mu->lt_mac_sdl.mac, r->lt_mac_sdl.mac, 6);
	mu->lt_mac_offset = r->lt_mac_offset;
	ifl_change(m, 0x2);
	if (rlt_debug_on)
		log(LOG_ERR, "RLT:%s:%s:Setting hw addr for %s.%d\n", "lt_aggr_pre_op", dname(rlt), dname(m),
		    (int)m->ifl_subunit);
	return 0;
}

// Safe to call again for a bound member: its active mark is refreshed and the join is skipped. b
// may be null, in which case the bundle unit is looked up.
int lt_agg_ifl_add(struct ifl_t *m, struct ifl_t *b)
{
	const char *fn = "lt_agg_ifl_add";
	struct iff_t *f = nullptr;
	for (struct iff_t *x = m != nullptr ? m->ifl_family : nullptr; x != nullptr && f == nullptr; x = x->iff_next)
		if (x->iff_af == RLT_AF_CONT)
			f = x;
	// A family can only have been found on a non-null m, so the code below uses m without testing
	// it again.
	if (!lt_is_member_ifl(m) || f == nullptr)
		return EINVAL;
	struct lt_ifd *md = lt_dev(m->ifl_dev);
	const uint8_t *opt = rlt_member_agg_opt(m);
	const bool active = opt != nullptr && opt[RLT_AGG_ACTIVE] == 1;
	// Recorded before the membership test, so changed options take effect on a member already in
	// its bundle. Missing options count as inactive.
	md->lt_active_link = active ? 1 : 0;
	log(LOG_INFO, active ? "RLT:%s:%s.%d is set to ACTIVE link\n" : "RLT:%s:%s.%d is set to INACTIVE link\n", fn,
	    dname(m), (int)m->ifl_subunit);
	if ((f->iff_flags & IFFF_AGG_NOT_IN_BUNDLE) == 0)
		return 0;
	if (b == nullptr) {
		b = rlt_member_bundle_unit(m);
		if (b == nullptr)
			return 0;   // the bundle unit's creation binds the member
	}
	// A name that is no redundant logical tunnel's unit is refused.
	if (!lt_is_rlt_ifl(b))
		return EINVAL;
	// Joining comes before the address copy, so a refused member keeps its current address.
	if (int e = rlt_member_join(b, m); e != 0) {
		log(LOG_ERR, "RLT:%s:%d:Can't add %s.%d to %s.%d\n", fn, e, dname(m), (int)m->ifl_subunit, dname(b),
		    (int)b->ifl_subunit);
		return e;
	}
	if (rlt_debug_on)
		log(LOG_ERR, "RLT:%s:%s.%d is added to %s.%d\n", fn, dname(m), (int)m->ifl_subunit, dname(b),
		    (int)b->ifl_subunit);
	// The member answers to its bundle's address.
	struct lt_ifd *rd = lt_dev(b->ifl_dev);
	// Compared first, so that an address already in place causes no device change report.
	if (rd != nullptr && memcmp(md->lt_cur_mac, rd->lt_base_sdl.mac, 6) != 0) {
		memcpy(md->lt_cur_mac, rd->lt_base_sdl.mac, 6);
		ifd_change(m->ifl_dev, 0x108);
		if (rlt_debug_on)
			log(LOG_ERR, "RLT:%s:parent %s.%d MAC copied to %s.%d\n", fn, dname(b), (int)b->ifl_subunit, dname(m),
			    (int)m->ifl_subunit);
	}
	// The pair is joined once both members are bound.
	struct lt_ifl *mu = lt_unit(m);
	// A peer number equal to the unit's own counts as no peer: unit 3 naming 3 yields null.
	struct ifl_t *p = mu != nullptr && mu->lt_peer_unit != m->ifl_subunit ? ifl_find(m->ifl_dev, mu->lt_peer_unit)
	                                                                      : nullptr;
	// The join itself has succeeded, so a missing peer is logged but not returned as an error.
	if (p == nullptr) {
		log(LOG_ERR, "RLT:%s:0:Can't find peer for %s.%d.\n", fn, dname(m), (int)m->ifl_subunit);
		return 0;
	}
	uint32_t link = 0;
	struct agg_bundle *pb = if_pfe_agg_bundle_of_member(p, &link);
	if (pb == nullptr) {
		if (rlt_debug_on)
			log(LOG_ERR, "RLT:%s:Peer %s.%d does not have peer %s.%d yet.\n", fn, dname(p), (int)p->ifl_subunit,
			    dname(m), (int)m->ifl_subunit);
		return 0;
	}
	// Each call settles only its first argument and that unit's bundle, so both directions are
	// needed. The end bound first returned early for want of a bound peer, and gets its state
	// here.
	lt_agg_ifl_update_state(m, p);
	lt_agg_ifl_update_state(p, m);
	return 0;
}
