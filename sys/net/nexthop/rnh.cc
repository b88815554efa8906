// Next-hop record and life cycle: allocation with an index, attach,
// change reports, detach into a discard, the last reference, deletion and
// freeing; parked next hops and dead next hops of a replica.
//
// Locks: none of its own (routing-socket request path or Giant); reference
// counts are changed with interrupts disabled.
#include "platform/ztseries/sys/qzv_re.h"
#include "machine/cpufunc.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/sysconf.h"
#include "sys/net/route/rt_oam.h"
#include "sys/net/nexthop/rnh_indr.h"
#include "sys/net/nexthop/rtnhidxd.h"
#include "sys/net/nexthop/rtnhlist.h"
#include "sys/net/if/hw_token.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/composite/rnh_mc_comp.h"
#include "sys/net/route/route.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

// Creates next-hop records, ties each to an index, and takes them apart again in steps that depend
// on who still holds them. A record is allocated with its index, filled in by its caller and then
// passed to rnh_attach, which numbers it and announces it. rnh_detach frees an unheld record, or
// turns it into a discard that stays valid for its holders. The last rnh_ref_drop of a released
// record leads through rnh_noref to rnh_free. On a replica, public records without references wait
// in rnhnoreftable until they count as deleted by the master. The index table, that parking table
// and the reference count are the shared state to keep in step.
MALLOC_DEFINE(M_RTNEXTHOP, "rtnexthop", "next hops");

uint32_t rnh_generation = 1;
int rnh_frozen;
struct itable32 *rnhnoreftable;
uint32_t rnh_pplb_hashseed;
int route_private_rnh;

SYSCTL_UINT(_net, OID_AUTO, rnh_pplb_hashseed, CTLFLAG_RW, &rnh_pplb_hashseed, 0,
    "Set the hash seed for per-prefix load balancing");
static int sysctl_route_private_rnh(SYSCTL_HANDLER_ARGS)
{
	// The handler works on a copy, so a read or a failed write leaves route_private_rnh as it was.
	// Writing the value it already has does not mark the configuration as changed.
	int v = route_private_rnh;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (v != route_private_rnh) {
		route_private_rnh = v;
		sysconf_mark(SYSCONF_PRIVATE_NH);
	}
	return 0;
}
SYSCTL_PROC(_net, OID_AUTO, route_private_rnh, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_route_private_rnh, "I",
    "Enable routing on private rnh");

namespace {

// One timestamp serves all index ranges, so a warning about one range can silence a rate-limited
// warning about another for the next ten seconds.
struct timeval exhausted_last;
const struct timeval exhausted_interval = { 10, 0 };

void exhausted_log(uint8_t range, bool limited)
{
	if (!limited || ratecheck(&exhausted_last, &exhausted_interval))
		log(LOG_WARNING, "Nexthop index allocation failed: %s index space exhausted\n",
		    nhid_range_to_string(range));
}

bool public_nh(const struct rnh_t *nh)
{
	return rnh_get_scope(nh) == RNH_SCOPE_PUBLIC;
}

void report(int op, struct rnh_t *nh)
{
	if (rts_nhlisteners)
		rnh_rts_hooks.nhreport(op, nh);
}

void pfe_pre_op(struct rnh_t *nh, int op)
{
	rnh_kind_hooks.rt_pfe_nh_ifstate_pre_op(nh, op);
}

void usage_update(struct rnh_t *nh, int op)
{
	rnh_kind_hooks.rnh_rusage_update(nh, op);
}

void tag_release(struct rnh_t *nh)
{
	// The interface record of a tag goes with the next hop unless RNHKF_TAG_KEEP_IFF is set or the
	// next hop is an aggregate's child. Next hops without RNHKF_IS_TAG pass through untouched.
	if ((nh->rnh_kflags & RNHKF_IS_TAG) && !(nh->rnh_kflags & RNHKF_TAG_KEEP_IFF) &&
	    !rnh_kind_hooks.rt_pfe_agg_child_nh(nh))
		rnh_kind_hooks.tag_nh_iff_record_delete_nh(nh);
}

void park(struct rnh_t *nh)
{
	// An index already present is left alone, so parking twice is harmless and a different record
	// under the same index is not overwritten.
	if (rnhnoreftable && itable32_lookup(rnhnoreftable, &nh->rnh_index) == nullptr)
		itable32_insert(rnhnoreftable, nh, &nh->rnh_index);
}

void unpark(struct rnh_t *nh)
{
	// The entry is removed only if it is this very record; another next hop parked under the same
	// index stays.
	if (rnhnoreftable && itable32_lookup(rnhnoreftable, &nh->rnh_index) == nh)
		itable32_remove(rnhnoreftable, &nh->rnh_index);
}

} // namespace

// A detached or record-only next hop: the packet is dropped here.
int ifoutput_discard(struct rnh_t *, void *m, int flags)
{
	// The output method consumes the packet even though it returns an error, so the sender must
	// not free it again.
	if (m != nullptr)
		m_freem(static_cast<struct mbuf *>(m));
	return EHOSTUNREACH;
}

bool rnh_is_private(const struct rnh_t *nh)
{
	// Null counts as private, which lets rnh_get_scope and rnh_get_nhid_range take a null pointer.
	return nh == nullptr || (nh->rnh_kflags & RNHKF_PRIVATE);
}

bool rnh_is_chassis_local(const struct rnh_t *nh)
{
	return nh && (nh->rnh_kflags & RNHKF_CHASSIS_LOCAL);
}

int rnh_get_scope(const struct rnh_t *nh)
{
	// Private is tested first and wins if both flags are set. A next hop allocated with
	// RNH_SCOPE_PRIVATE_IRI also reads back as RNH_SCOPE_PRIVATE, because rnh_alloc2 sets the same
	// flag for both.
	if (rnh_is_private(nh))
		return RNH_SCOPE_PRIVATE;
	return rnh_is_chassis_local(nh) ? RNH_SCOPE_CHASSIS_LOCAL : RNH_SCOPE_PUBLIC;
}

uint8_t rnh_get_nhid_range(const struct rnh_t *nh)
{
	// The range is derived from the flags, not from where the index was really taken: a public
	// next hop that rnh_alloc2 numbered from NHID_RANGE_REGULAR is still reported as
	// NHID_RANGE_EXTENDED.
	if (rnh_is_private(nh))
		return NHID_RANGE_PRIVATE;
	return rnh_is_chassis_local(nh) ? NHID_RANGE_CHASSIS_LOCAL : NHID_RANGE_EXTENDED;
}

// The kind a route or next-hop message names. The other routing engine
// rebuilds a held next hop, and one on a port that its family resolves, as
// the unicast next hop it stands for: it resolves the neighbour itself.
uint8_t rnh_get_backup_rnh_type(const struct rtentry *rt, const struct rnh_t *nh, int repl)
{
	struct iff_t *iff = nh->rnh_iff;
	// Without replication, or without an interface to judge by, the kind is reported as it stands,
	// except that either bit of 0xc00000 in the forwarding flags turns it into RNH_PLATFORM.
	if (!repl || iff == nullptr)
		return (nh->rnh_fwd_flags & 0xc00000) ? RNH_PLATFORM : nh->rnh_type;
	const struct ifd_t *ifd = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
	bool if_route = rt != nullptr && rt->rt_type >= RTT_IF && rt->rt_type <= RTT_IFDEST_DOWN;
	switch (nh->rnh_type) {
	case RNH_HOLD:
		return RNH_UNICAST;
	case RNH_DISCARD:
		// A discard stays a discard on an interface route, without a device, or on a device with
		// port type 0; elsewhere it is named as unicast.
		return if_route || ifd == nullptr || ifd->ifd_media.ifm_porttype == 0 ? RNH_DISCARD : RNH_UNICAST;
	case RNH_LOCAL:
		if (rt == nullptr)
			return ifd != nullptr && ifd == ifd_local ? RNH_LOCAL : RNH_UNICAST;
		if (if_route)
			return RNH_LOCAL;
		if (iff->iff_procs == nullptr || iff->iff_procs->slot[IFFP_NHREQUEST] == nullptr)
			return RNH_UNICAST;
		if (iff->iff_af == 28 && ifd != nullptr && (ifd->ifd_media.ifm_type == 3 || ifd->ifd_media.ifm_type == 39))
			return RNH_UNICAST;
		return RNH_LOCAL;
	default:
		return nh->rnh_type;
	}
}

bool rnh_needs_home_check(const struct rnh_t *nh)
{
	return (nh->rnh_kflags & RNHKF_HOME_CHECK) && !rnh_has_valid_tag(nh);
}

bool nh_supports_version_id(const struct rnh_t *nh)
{
	return nh && nh->rnh_type == RNH_INDR;
}

bool decoupled_rtnh_supported(uint8_t kind)
{
	// Each set bit of the mask is a supported kind: 2, 3, 4, 15 and 28 to 31. Kind 15 shifts its
	// bit down to 1, kind 5 yields 0. The test against 32 comes first because a shift by the full
	// width or more is undefined.
	return kind < 32 && (0xf000801cu >> kind & 1);
}

uint32_t rnh_pplb_get_hash_seed(void)
{
	return rnh_pplb_hashseed;
}

struct rnh_t *rnh_get_forwarding_nh(struct rnh_t *nh, int depth)
{
	// An indirect next hop forwards through its forwarding next hop; members
	// of lists, indexed and composite next hops are their kinds' own; only a
	// unicast next hop forwards by itself.
	if (nh == nullptr || depth > 5)
		return nullptr;
	// The depth bound ends a loop of indirect next hops. Starting at depth 0, five indirect next
	// hops above a unicast one still resolve; a sixth gives null.
	if (nh->rnh_type == RNH_INDR)
		return rnh_get_forwarding_nh(rnhindr_get_fwdnh(nh), depth + 1);
	return nh->rnh_type == RNH_UNICAST ? nh : nullptr;
}

int rnh_get_af(const struct rnh_t *nh, uint8_t *af)
{
	if (nh == nullptr || af == nullptr)
		return EINVAL;
	// For other kinds, or a unicast next hop without an interface, the call still returns 0 but
	// leaves *af untouched, so the caller has to initialise it.
	if (nh->rnh_type == RNH_UNICAST && nh->rnh_iff)
		*af = nh->rnh_iff->iff_af;
	return 0;
}

int rnh_traverse_dup_check(const struct rnh_t *candidate, const struct rnh_t *recorded)
{
	return candidate == nullptr || candidate == recorded ? EINVAL : 0;
}

uint32_t *get_version_id_from_rnh(struct rnh_t *nh)
{
	if (!nh_supports_version_id(nh))
		return nullptr;
	return rnh_kind_hooks.indr_version_id(nh);
}

int route_on_private_nh_get(void)
{
	return route_private_rnh;
}

void route_on_private_nh_set(int on)
{
	// Sets the flag alone; unlike the sysctl handler, this path does not call sysconf_mark.
	route_private_rnh = on;
}

int rnh_index_alloc(struct rnh_t *nh, uint32_t index, uint8_t range)
{
	struct rnh_rtcb *cb = rnh_current_rtcb();
	// A lookup request must not create next hops, so an allocation while one is being served is
	// refused before the index table is touched.
	if (cb && (cb->rtcb_op == RNH_OP_GET || cb->rtcb_op == RNH_OP_GETNEXT || cb->rtcb_op == 6)) {
		log(LOG_DEBUG, "%s: Failing Invalid nexthop index allocation for  type=%d, op=%d\n",
		    __func__, cb->rtcb_type, cb->rtcb_op);
		return EINVAL;
	}
	bool rep = rnh_is_replicated();
	bool pub = range != NHID_RANGE_PRIVATE && range != NHID_RANGE_PRIVATE_IRI;
	int r;
	if (index != 0) {
		// The plain lookup finds a next hop using the index. The exact lookup also shows the
		// marker that rnh_delete leaves behind, so a replica gets ENOMEM while an index is still
		// waiting for its ifstate record to be freed.
		if (nhid_lookup_idx(index))
			return EEXIST;
		if (rep && nhid_lookup_idx_exact(index))
			return ENOMEM;
		r = nhid_insert_idx(nh, index);
		if (r == 0) {
			// rnh_index is written only after the insertion worked; on failure it stays 0 and the
			// caller can release the record with a plain free.
			nh->rnh_index = index;
		} else if (rep && pub && r != ENOMEM) {
			// A replica has to use the master's number for a public next hop. If the insertion
			// fails for a reason other than memory, the two engines would disagree about the
			// index, hence the panic.
			rnh_nbr_hooks.re_msg_replication_info(1);
			panic("%s: nhindex %u could not be allocated err=%d\n", __func__, index, r);
		}
		return r;
	}
	// A replica may pick its own index only in the two private ranges. For others the number must
	// come from the master, and rnh_replica_index_check lets a caller refuse such a request before
	// it gets here.
	if (rep && pub) {
		rnh_nbr_hooks.re_msg_replication_info(1);
		panic("%s: nhindex 0 for public nexthop unexpected, assigning %u\n", __func__, index);
	}
	uint32_t got = 0;
	if (nhid_alloc_idx(nh, &got, range) != 0) {
		exhausted_log(range, true);
		return ENOMEM;
	}
	nh->rnh_index = got;
	// On platforms with this guard the top 65536 indexes of the extended range are not handed out.
	// With a maximum of 131070, index 65534 is accepted and 65535 refused. The refused index is
	// invalidated so that the table no longer points to a record the caller is about to free.
	if (range == NHID_RANGE_EXTENDED && rnh_platform()->ext_top_guard &&
	    got > nhid_get_rnh_maxindex() - 65536) {
		nhid_invalidate_idx(NHID_INV_EXT_TOP, got);
		nh->rnh_index = 0;
		exhausted_log(range, false);
		return ENOMEM;
	}
	return 0;
}

int rnh_replica_index_check(uint32_t index, int scope, const char *who, uint32_t ifl_index)
{
	// Covers the same case as the panic for index 0 in rnh_index_alloc, but returns EINVAL so that
	// the request fails alone. Private scopes pass because the replica numbers those itself.
	if (!rnh_is_replicated() || index != 0 || scope == RNH_SCOPE_PRIVATE || scope == RNH_SCOPE_PRIVATE_IRI)
		return 0;
	log(LOG_INFO, "%s: no master's index for a public next hop on unit %u\n", who, ifl_index);
	return EINVAL;
}

struct rnh_t *rnh_alloc2(uint32_t size, uint32_t index, int scope)
{
	// Null can mean frozen allocation, no memory or no index; callers here report it as ENOMEM.
	// The new record is zeroed, holds no references and is unknown to listeners until rnh_attach.
	if (rnh_frozen)
		return nullptr;
	if (size < sizeof(struct rnh_t))
		size = sizeof(struct rnh_t);
	auto *nh = static_cast<struct rnh_t *>(malloc(size, M_RTNEXTHOP, M_NOWAIT | M_ZERO));
	if (nh == nullptr)
		return nullptr;
	nh->rnh_size = size;
	uint8_t range = NHID_RANGE_REGULAR;
	switch (scope) {
	case RNH_SCOPE_PRIVATE:
		nh->rnh_kflags |= RNHKF_PRIVATE;
		range = NHID_RANGE_PRIVATE;
		break;
	case RNH_SCOPE_CHASSIS_LOCAL:
		nh->rnh_kflags |= RNHKF_CHASSIS_LOCAL;
		range = NHID_RANGE_CHASSIS_LOCAL;
		break;
	case RNH_SCOPE_PRIVATE_IRI:
		nh->rnh_kflags |= RNHKF_PRIVATE;
		range = NHID_RANGE_PRIVATE_IRI;
		break;
	default:
		break;
	}
	if (rnh_index_alloc(nh, index, range) != 0) {
		// A plain free is right here: no index was kept and nothing was announced, so rnh_free
		// would have nothing to undo.
		free(nh, M_RTNEXTHOP);
		return nullptr;
	}
	return nh;
}

struct rnh_t *rnh_alloc(uint32_t size)
{
	return rnh_alloc2(size, 0, RNH_SCOPE_PUBLIC);
}

int rnh_iff_own_nh(struct iff_t *iff, uint32_t index, int scope, uint8_t type, rnh_output_t output,
    struct rnh_t **out)
{
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t), index, scope);
	if (nh == nullptr)
		return ENOMEM;
	nh->rnh_output = output;
	nh->rnh_iff = iff;
	nh->rnh_af = iff->iff_af;
	nh->rnh_rtb_index = iff->iff_rtbid;
	nh->rnh_ifl_index = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
	nh->rnh_type = type;
	return rnh_iff_own_nh_keep(iff, nh, out);
}

int rnh_iff_own_nh_keep(struct iff_t *iff, struct rnh_t *nh, struct rnh_t **out)
{
	// The interface's own reference is taken before the attach and before iff_nh is set, so the
	// pointer in the interface is covered by a count from the start. rnh_iff_own_nh_release gives
	// it back.
	rnh_ref_take(nh);
	if (rnh_attach(nh) != 0) {
		rnh_free(nh);
		return ENOMEM;
	}
	iff->iff_nh = nh;
	*out = nh;
	return 0;
}

int rnh_iff_intf_nh(struct rtb *rtb, struct iff_t *iff, uint16_t req_flags, uint32_t kflags, uint64_t fwd_flags,
    bool hw_id, const char *who, struct rnh_t **out)
{
	// An interface has one such next hop; a repeated call returns the existing one and ignores the
	// other arguments. No reference is taken for the caller.
	if (iff->iff_nh != nullptr) {
		*out = iff->iff_nh;
		return 0;
	}
	struct ifl_t *ifl = iff->iff_ifl;
	uint8_t range = NHID_RANGE_EXTENDED;
	// an enhanced bundle's unit of its own keeps to the range engines index directly
	if (ifl != nullptr && !ifl_is_stacked(ifl) && is_lag_enhanced_ifl(ifl)) {
		range = NHID_RANGE_REGULAR;
		log(LOG_DEBUG, "%s regular range %s %d", who, ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "", (int)ifl->ifl_index);
	}
	auto *nh = static_cast<struct rnh_t *>(malloc(sizeof(struct rnh_t), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
	if (nh == nullptr)
		return ENOMEM;
	nh->rnh_size = sizeof(struct rnh_t);
	if (int e = rnh_index_alloc(nh, 0, range)) {
		free(nh, M_RTNEXTHOP);
		return e;
	}
	nh->rnh_output = discard_output;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_flags = 0x04;
	nh->rnh_iff = iff;
	nh->rnh_af = rtb != nullptr ? rtb->rtb_af : iff->iff_af;
	nh->rnh_rtb_index = rtb != nullptr ? rtb->rtb_id : iff->iff_rtbid;
	nh->rnh_ifl_index = ifl != nullptr ? ifl->ifl_index : 0;
	nh->rnh_kflags |= kflags;
	nh->rnh_uflags = req_flags;
	nh->rnh_fwd_flags |= fwd_flags;
	uint32_t token = 0;
	if (int e = rnh_mc_uc_token_alloc_rep(nh, &token)) {
		// From here on the index is registered to the record, so cleanup must go through rnh_free;
		// a plain free would leave the table pointing at released memory.
		rnh_free(nh);
		return e;
	}
	// The hardware identifier is optional. If the hooks are missing or the allocation fails,
	// rnh_hw_id stays 0 and the next hop is still created.
	if (hw_id && hw_token_procs != nullptr && hw_token_procs->rnh_uc_alloc_hw_token != nullptr &&
	    hw_token_procs->rnh_uc_alloc_hw_token(nh, &token, 0) == 0)
		nh->rnh_hw_id = token;
	return rnh_iff_own_nh_keep(iff, nh, out);
}

void rnh_iff_own_nh_release(struct iff_t *iff)
{
	if (struct rnh_t *nh = iff->iff_nh) {
		// The pointer is cleared first so that nothing reaches the next hop through the interface
		// during teardown. The reference still held makes rnh_detach take its discard path instead
		// of freeing the record, which keeps nh valid for the drop that follows.
		iff->iff_nh = nullptr;
		rnh_detach(nh);
		rnh_ref_drop(nh);
	}
}

void rnh_iff_nhfree(struct rnh_t *nh)
{
	if (nh == nullptr)
		return;
	// A next hop owned by its interface must also give back the interface's reference and clear
	// iff_nh. Any other next hop is just detached, and its holders drop their own references.
	if (struct iff_t *iff = nh->rnh_iff; iff != nullptr && iff->iff_nh == nh)
		rnh_iff_own_nh_release(iff);
	else
		rnh_detach(nh);
}

struct rnh_t *rnh_alloc2_with_tag(uint32_t size, uint32_t index, int scope, int extended)
{
	// The size must cover the record and the tag behind it. Unlike rnh_alloc2, a size that is too
	// small is refused, not raised.
	if (size < sizeof(struct rnh_t) + RNH_TAG_SIZE || rnh_frozen)
		return nullptr;
	if (!extended) {
		struct rnh_t *nh = rnh_alloc2(size, index, scope);
		if (nh)
			nh->rnh_kflags |= RNHKF_IS_TAG;
		return nh;
	}
	auto *nh = static_cast<struct rnh_t *>(malloc(size, M_RTNEXTHOP, M_NOWAIT | M_ZERO));
	if (nh == nullptr)
		return nullptr;
	nh->rnh_size = size;
	// In the extended case the scope only sets the flags; the index comes from the extended range
	// whatever the scope.
	if (scope == RNH_SCOPE_PRIVATE || scope == RNH_SCOPE_PRIVATE_IRI)
		nh->rnh_kflags |= RNHKF_PRIVATE;
	else if (scope == RNH_SCOPE_CHASSIS_LOCAL)
		nh->rnh_kflags |= RNHKF_CHASSIS_LOCAL;
	if (rnh_index_alloc(nh, index, NHID_RANGE_EXTENDED) != 0) {
		free(nh, M_RTNEXTHOP);
		return nullptr;
	}
	nh->rnh_kflags |= RNHKF_IS_TAG;
	return nh;
}

int rnh_attach(struct rnh_t *nh)
{
	// The caller must have set type, interface and index before this, since they are reported from
	// here. Token failures are logged and do not stop the attach, which returns 0 on every path.
	struct rnh_rtcb *cb = rnh_current_rtcb();
	bool rep = rnh_is_replicated();
	if (rnh_platform()->token_init) {
		uint32_t word = 0;
		int r;
		// Outside a replica, or with no request in progress, the platform creates fresh tokens. On
		// a replica they come from the request, and only if its index matches this next hop or its
		// sub next hop; otherwise none are set.
		if (!rep || cb == nullptr) {
			r = rnh_platform()->token_init(nh, 0, nullptr, &word, nullptr);
			if (r)
				log(LOG_ERR, "%s: token init failed: %d\n", __func__, r);
			nh_idx_token_tracking_entry_add(4, nh->rnh_index, nh->rnh_token_list);
		} else if (cb->rtcb_tok && cb->rtcb_tok_index == nh->rnh_index) {
			struct { uint32_t w; uint8_t v; } hint = { cb->rtcb_tok_hint_word, cb->rtcb_tok_hint_val };
			r = rnh_platform()->token_init(nh, cb->rtcb_tok_len, cb->rtcb_tok, &word, &hint);
			if (r)
				log(LOG_ERR, "%s: token init failed: %d\n", __func__, r);
			nh_idx_token_tracking_entry_add(4, nh->rnh_index, nh->rnh_token_list);
		} else if (cb->rtcb_subnh_tok && cb->rtcb_subnh_index == nh->rnh_index) {
			log(LOG_DEBUG, "%s: Attaching tokens for subnh idx %d. Tokens len: %u\n", __func__,
			    (int)nh->rnh_index, cb->rtcb_subnh_len);
			struct { uint32_t w; uint8_t v; } hint = { 0xffffffff, 0 };
			r = rnh_platform()->token_init(nh, cb->rtcb_subnh_len, cb->rtcb_subnh_tok, &word, &hint);
			if (r)
				log(LOG_ERR, "%s: token init failed for subnh %d: errno %d\n", __func__,
				    (int)nh->rnh_index, r);
			nh_idx_token_tracking_entry_add(4, nh->rnh_index, nh->rnh_token_list);
		}
	}
	nh->rnh_af = nh->rnh_iff ? nh->rnh_iff->iff_af : 0;
	uint32_t gen = 0;
	if (rep && cb && cb->rtcb_addi)
		gen = cb->rtcb_addi[ADDI_GEN].value;
	// A generation from the master is kept, and the local counter is raised to it but never
	// lowered: with the counter at 10, a received 15 moves it to 15, while a received 7 leaves it
	// at 10. Zero or no value means that the local counter numbers the next hop.
	if (gen != 0) {
		nh->rnh_gen = gen;
		if (rnh_generation < gen)
			rnh_generation = gen;
	} else {
		nh->rnh_gen = rnh_generation++;
	}
	report(RNH_OP_ADD, nh);
	if (nh->rnh_type == RNH_HOLD)
		nh->rnh_kflags |= RNHKF_HOME_CHECK;
	pfe_pre_op(nh, 1);
	rnh_kind_hooks.rt_pfe_set_rnh_interesting(nh, 0);
	usage_update(nh, 1);
	nh->rnh_type_reported = nh->rnh_type;
	rnh_rts_hooks.ifstate_attach(nh);
	return 0;
}

int rnh_selective_change(struct rnh_t *nh, uint32_t mask)
{
	// The caller changes the record first and calls this afterwards, as the hooks read the new
	// state from nh. The result is that of ifstate_change for the clients in mask.
	report(RNH_OP_CHANGE, nh);
	pfe_pre_op(nh, 2);
	usage_update(nh, 2);
	nh->rnh_type_reported = nh->rnh_type;
	return rnh_rts_hooks.ifstate_change(nh, mask, 0);
}

static void save_discard(struct rnh_t *nh, uint8_t former);

void rnh_save_discard(struct rnh_t *nh)
{
	save_discard(nh, nh->rnh_type);
}

static void save_discard(struct rnh_t *nh, uint8_t former)
{
	auto *s = static_cast<struct rnh_saved_discard *>(
	    malloc(sizeof(struct rnh_saved_discard), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
	// Without memory the detach goes on without a saved record, and the earlier opaque data stays
	// in place.
	if (s == nullptr)
		return;
	s->hdr.type = RNH_OPAQUE_DISCARD;
	s->hdr.len = sizeof(*s);
	struct iff_t *iff = nh->rnh_iff;
	struct ifl_t *ifl = iff ? iff->iff_ifl : nullptr;
	s->ifl = ifl;
	s->iff = iff;
	s->llinfo = nh->rnh_llinfo;
	s->output = nh->rnh_output;
	s->addr = nh->rnh_addr;
	s->procs = iff ? iff->iff_procs : nullptr;
	s->ifl_index = ifl ? ifl->ifl_index : null_ifl_idx;
	s->ifl_word = ifl ? ifl->ifl_flags : 0;
	s->iff_word = iff ? (uint32_t)iff->iff_flags : 0;
	if (nh->rnh_opaque) {
		memcpy(&s->prev_opaque, nh->rnh_opaque, sizeof(s->prev_opaque));
		free(nh->rnh_opaque, M_RTNEXTHOP);
	}
	s->af = iff ? iff->iff_af : nh->rnh_af;
	s->type = former;
	if (ifl && ifl->ifl_dev)
		strlcpy(s->ifd_name, ifl->ifl_dev->ifd_name, sizeof(s->ifd_name));
	// The next hop now owns the saved record; rnh_delete frees it through rnh_opaque.
	nh->rnh_opaque = &s->hdr;
}

static void rnh_rtb_unref(struct rnh_t *nh)
{
	// The table is the family's: most kinds leave rnh_af 0.
	uint8_t af = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : nh->rnh_af;
	rnh_kind_hooks.rt_table_unref(nh->rnh_rtb_index, af);
	nh->rnh_kflags &= ~RNHKF_RTB_REF;
}

void rnh_detach(struct rnh_t *nh)
{
	tag_release(nh);
	if (nh->rnh_refcnt == 0) {
		bool park_it = false;
		// A replica keeps an unheld public next hop until the master deletes it. With
		// qzv_issu_state at 48 or 192 it is parked; at 100 it is parked only if RNHKF_ADDERS is
		// set, and otherwise freed at once.
		if (rnh_is_replicated() && public_nh(nh) && !(nh->rnh_kflags & RNHKF_MASTER_DELETED))
			park_it = qzv_issu_state < 49 || qzv_issu_state > 191 ||
			    (nh->rnh_kflags & RNHKF_ADDERS);
		if (!park_it) {
			nh->rnh_flags |= RNHF_RELEASED;
			rnh_free(nh);
			// The record is gone at this point, so a caller without a reference must not use nh
			// after rnh_detach.
			return;
		}
		park(nh);
	}
	int r;
	if (nh->rnh_iff && (r = rnh_kind_hooks.assoc_terminate_on_detach(nh)) != 0)
		log(LOG_WARNING, "%s: assoc_attach failed: %d\n", "rnh_assoc_terminate_on_rnh_detach", r);
	// The saved record keeps the kind the next hop had.
	uint8_t former = nh->rnh_type;
	nh->rnh_type = RNH_DISCARD;
	pfe_pre_op(nh, 2);
	// The saved record copies interface, link information, output method and address, so it has to
	// be made before these are overwritten or cleared below.
	save_discard(nh, former);
	// The table reference is dropped while rnh_iff is still set, because rnh_rtb_unref takes the
	// address family from the interface.
	if (nh->rnh_kflags & RNHKF_RTB_REF)
		rnh_rtb_unref(nh);
	nh->rnh_output = ifoutput_discard;
	nh->rnh_flags = RNHF_DETACHED;
	usage_update(nh, 2);
	nh->rnh_type_reported = RNH_DISCARD;
	report(RNH_OP_CHANGE, nh);
	rnh_rts_hooks.ifstate_change(nh, ifstate_all_clients_mask, 0);
	// The pointers are cleared last: the hooks and reports above still see the interface. From
	// here on, holders have a discard that no longer refers to its route or interface.
	nh->rnh_rt = nullptr;
	nh->rnh_addr = nullptr;
	nh->rnh_iff = nullptr;
	nh->rnh_llinfo = nullptr;
}

void rnh_firstref(struct rnh_t *nh)
{
	if (rnh_is_replicated() && public_nh(nh))
		unpark(nh);
}

int rnh_ref_take(struct rnh_t *nh)
{
	// A released next hop that gains a reference again is taken out of the parking table, so that
	// rnh_noref_cleanup does not pick it up.
	if (nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_RELEASED))
		rnh_firstref(nh);
	uint32_t s = disable_interrupts(I32_bit | F32_bit);
	nh->rnh_refcnt++;
	restore_interrupts(s);
	return 0;
}

void rnh_ref_drop(struct rnh_t *nh)
{
	uint32_t s = disable_interrupts(I32_bit | F32_bit);
	if (nh->rnh_refcnt)
		nh->rnh_refcnt--;
	// The count is copied while interrupts are off, so the test below uses the result of this
	// drop. rnh_noref runs with interrupts restored, and it may free nh: a caller must not touch
	// the next hop after giving up its reference.
	uint32_t left = nh->rnh_refcnt;
	restore_interrupts(s);
	if (left == 0 && (nh->rnh_flags & RNHF_RELEASED))
		rnh_noref(nh);
}

int rnh_owner_delete(struct rnh_t *nh, void (*marked)(struct rnh_t *))
{
	// The flag makes sure that the owner's reference is dropped once, however often the delete is
	// repeated. The callback runs before the drop because the drop may free the next hop.
	if (!(nh->rnh_kflags & RNHKF_OWNER_DELETED)) {
		nh->rnh_kflags |= RNHKF_OWNER_DELETED;
		if (marked != nullptr)
			marked(nh);
		rnh_ref_drop(nh);
		return 0;
	}
	// A second delete is an error on the master. On a replica it gives a released, unreferenced
	// next hop another pass through rnh_noref, which frees it if RNHKF_MASTER_DELETED has been set
	// meanwhile and parks it otherwise.
	if (!rnh_is_replicated())
		return ENOENT;
	if (nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_RELEASED))
		rnh_noref(nh);
	return 0;
}

void rnh_release_unheld(struct rnh_t *nh)
{
	// Taking and dropping a reference sends a released next hop through the normal last-reference
	// path. One that is not released merely goes from 0 to 1 and back.
	if (nh != nullptr && nh->rnh_refcnt == 0) {
		rnh_ref_take(nh);
		rnh_ref_drop(nh);
	}
}

void rnh_release_unheld_all(struct rnh_t *const *nhs, uint32_t n)
{
	// A next hop listed twice is released once: the first release may
	// free it.
	for (uint32_t i = 0; i < n; i++) {
		// Only pointer values are compared, so an earlier entry that has been freed is not read.
		// For the list A, B, A the third entry matches the first and is skipped.
		bool seen = false;
		for (uint32_t j = 0; j < i && !seen; j++)
			seen = nhs[j] == nhs[i];
		if (!seen)
			rnh_release_unheld(nhs[i]);
	}
}

void rnh_noref(struct rnh_t *nh)
{
	// Without the master's deletion the record is only parked and keeps its index. Next hops
	// marked RNHKF_NEVER_PARK skip the table and are torn down directly.
	if (rnh_is_replicated() && public_nh(nh) && !(nh->rnh_kflags & RNHKF_NEVER_PARK)) {
		if (!(nh->rnh_kflags & RNHKF_MASTER_DELETED)) {
			park(nh);
			return;
		}
		unpark(nh);
	}
	int r;
	if ((nh->rnh_kflags & RNHKF_COMP_PENDING) && (r = rnh_kind_hooks.comp_pending_list_remove(nh)) != 0)
		log(LOG_ERR, "%s: removal from pending list failed: %d\n", __func__, r);
	if ((nh->rnh_kflags & RNHKF_DERIVED_ASSOC) && (r = rnh_kind_hooks.derived_nhs_assoc_terminate(nh)) != 0)
		log(LOG_ERR, "%s: derived nh association termination failed: %d\n", __func__, r);
	if ((nh->rnh_kflags & RNHKF_TOKEN_ASSOC) && (r = rnh_kind_hooks.token_list_assoc_terminate(nh)) != 0)
		log(LOG_WARNING, "%s: token association termination failed: %d\n", __func__, r);
	if (nh->rnh_assoc) {
		log(LOG_ERR, "%s: There's still association.\n", __func__);
		rnh_kind_hooks.assoc_delete_event_all(nh, 1, 7);
	}
	// A kind's own free method takes over the whole record, so nothing may touch nh after the
	// call. The same holds for the interface release below.
	if (nh->rnh_nhfree) {
		nh->rnh_nhfree(nh);
		return;
	}
	if (!(nh->rnh_flags & RNHF_NO_IFF_RELEASE) && nh->rnh_iff) {
		rnh_kind_hooks.iff_nh_release(nh);
		return;
	}
	rnh_free(nh);
}

void rnh_noref_cleanup(void)
{
	mtx_lock(&Giant);
	uint32_t prev = 0, i;
	const uint32_t *p = nullptr;
	int start = ticks;
	// Each round goes on from the last index, not from a record, since that record may have been
	// freed and the table may have changed while Giant was released.
	while (rnhnoreftable) {
		auto *nh = static_cast<struct rnh_t *>(itable32_getnext(rnhnoreftable, p, &i, ITABLE_MASK_ALL));
		if (nh == nullptr)
			break;
		if (!public_nh(nh) || !(nh->rnh_flags & RNHF_RELEASED))
			panic("%s: private/nonrefcounted nexthop unexpected\n", __func__);
		itable32_remove(rnhnoreftable, &i);
		// Setting the flag stands in for the master's delete; without it rnh_noref would park the
		// next hop again. One that still has references is only taken out of the table.
		if (nh->rnh_refcnt == 0) {
			nh->rnh_kflags |= RNHKF_MASTER_DELETED;
			rnh_noref(nh);
		}
		prev = i;
		p = &prev;
		// After about 100 ticks the loop lets other runnable threads in. Giant is dropped for the
		// pause, so no next-hop pointer is carried across it.
		if (ticks - start > 99 && sched_runnable()) {
			mtx_unlock(&Giant);
			pause("rnh_noref_cleanup", 50);
			mtx_lock(&Giant);
			start = ticks;
		}
	}
	mtx_unlock(&Giant);
}

void rnh_delete(struct rnh_t *nh)
{
	// Undoes what the next hop has registered elsewhere but leaves the memory to rnh_free. With an
	// ifstate record the index is only invalidated, and rnh_ifstate_freed releases it later, so
	// that the number is not reused while clients may still see the old record.
	if (nh->rnh_ifstate) {
		report(RNH_OP_DELETE, nh);
		pfe_pre_op(nh, 3);
		usage_update(nh, 3);
		rnh_rts_hooks.ifstate_detach(nh);
		// The index is touched only while the table still maps it to this record; it may have
		// passed to another next hop.
		if (nh->rnh_index && nhid_lookup_idx(nh->rnh_index) == nh) {
			nhid_invalidate_idx(NHID_INV_DELETED, nh->rnh_index);
			if (!(nh->rnh_kflags & (RNHKF_PRIVATE | RNHKF_NEVER_PARK)))
				rnh_kind_hooks.nhack_backup_idx_invalidate(nh->rnh_index, 1);
			// Without an ifstate layer no record will be freed later.
			if (!rnh_rts_hooks.ifstate_held)
				rnh_ifstate_freed(nh->rnh_index, nh->rnh_token_list);
		}
		nh->rnh_ifstate = nullptr;
	} else {
		// Without an ifstate record nothing else refers to the index, so it is removed and can be
		// used again at once.
		if (nh->rnh_index && nhid_lookup_idx(nh->rnh_index) == nh)
			nhid_remove_idx(nh->rnh_index);
		if (!rnh_is_replicated())
			rnh_kind_hooks.hw_token_release(nh->rnh_index, nh->rnh_hw_id,
			    rnh_has_valid_tag(nh) ? 1 : 0);
	}
	if (nh->rnh_kflags & RNHKF_RTB_REF)
		rnh_rtb_unref(nh);
	unpark(nh);
	if (nh->rnh_adder_pattern) {
		rnh_update_adder_pattern_refcnt(nh->rnh_adder_pattern, -1);
		nh->rnh_adder_pattern = 0;
	}
	if (nh->rnh_opaque) {
		free(nh->rnh_opaque, M_RTNEXTHOP);
		nh->rnh_opaque = nullptr;
	}
}

void rnh_ifstate_freed(uint32_t index, const struct rnh_token_list *tokens)
{
	nh_idx_token_tracking_entry_add(5, index, tokens);
	rnh_oam_index_freed(index);
	// Only an index still carrying the deletion marker is released. If it belongs to a next hop
	// again or carries another marker, it stays.
	if (index && nhid_lookup_idx_exact(index) == (NHID_INVALID_BASE | NHID_INV_DELETED))
		nhid_remove_idx(index);
}

void rnh_free(struct rnh_t *nh)
{
	tag_release(nh);
	rnh_delete(nh);
	free(nh, M_RTNEXTHOP);
}

void rnh_initailize_dead_next_hop(struct rnh_t *nh, uint16_t rtb)
{
	nh->rnh_type = RNH_DISCARD;
	nh->rnh_output = ifoutput_discard;
	nh->rnh_flags = RNHF_DETACHED;
	nh->rnh_rtb_index = rtb;
}

int rnh_alloc_dead_nexthop_given_size(uint16_t rtb, uint32_t index, uint32_t size,
    struct rnh_t **out)
{
	// Only a replica may do this, and only with the master's index: the record holds a place for a
	// next hop that is referred to by number but not present here.
	if (!rnh_is_replicated() || index == 0)
		panic("assertion \"IS_REPLICATED() && nh_idx_t_getval(nhindex)\" failed");
	auto *found = static_cast<struct rnh_t *>(nhid_lookup_idx(index));
	// An existing next hop is returned as it is, whatever its kind, size or table. Neither this
	// path nor the new one takes a reference for the caller.
	if (found) {
		*out = found;
		return 0;
	}
	struct rnh_t *nh = rnh_alloc2(size > sizeof(struct rnh_t) ? size : sizeof(struct rnh_t), index,
	    RNH_SCOPE_PUBLIC);
	if (nh == nullptr)
		return ENOMEM;
	// The record is made a discard before the attach, so that its first report already shows that
	// kind.
	rnh_initailize_dead_next_hop(nh, rtb);
	rnh_kind_hooks.rnh_cont_discard_nh_request(2, index, nullptr, 0);
	rnh_attach(nh);
	*out = nh;
	return 0;
}

int rnh_alloc_dead_nexthop(uint16_t rtb, uint32_t index, struct rnh_t **out)
{
	return rnh_alloc_dead_nexthop_given_size(rtb, index, sizeof(struct rnh_t), out);
}

void rnh_freeze(void)
{
	// While set, rnh_alloc2 and rnh_alloc2_with_tag return null. Existing next hops can still be
	// changed and freed.
	rnh_frozen = 1;
}

void rnh_unfreeze(void)
{
	rnh_frozen = 0;
}

int rnh_walk(int (*cb)(void *, struct rnh_t *), uint8_t range, void *arg)
{
	uint32_t prev = 0, i;
	const uint32_t *p = nullptr;
	for (;;) {
		// The walk goes on from the index and does not read nh after the callback, so the callback
		// may free the next hop it is given. A nonzero result ends the walk and is returned.
		auto *nh = static_cast<struct rnh_t *>(nhid_getnext_idx(p, &i, range));
		if (nh == nullptr)
			return 0;
		int r = cb(arg, nh);
		if (r)
			return r;
		prev = i;
		p = &prev;
	}
}

namespace {

using member_fn = int (*)(struct rnh_t *, void *);

auto walk_of(const struct rnh_t *nh) -> int (*)(struct rnh_t *, member_fn, void *)
{
	// A walk registered for the kind comes before the general one. Either may be missing, so
	// has_members must be true before members_walk is called.
	auto own = rnh_kind_hooks.members_walk_kind[nh->rnh_type & 31];
	return own != nullptr ? own : rnh_kind_hooks.members_walk;
}

bool has_members_walk(const struct rnh_t *nh)
{
	return walk_of(nh) != nullptr;
}

int members_walk(struct rnh_t *nh, member_fn fn, void *arg)
{
	return walk_of(nh)(nh, fn, arg);
}

bool has_members(const struct rnh_t *nh)
{
	return (nh->rnh_type == RNH_UNILIST || nh->rnh_type == RNH_INDEXED || nh->rnh_type == RNH_INDR ||
		   nh->rnh_type == RNH_COMPOSITE || nh->rnh_type == RNH_SAMPLE) &&
	    has_members_walk(nh);
}

// Walks are bounded in depth: an indirect next hop changed beneath its
// parents may make a chain deeper than any made at once.
int traverse_at(struct rnh_t *nh, void *arg, int (*cb)(struct rnh_t *, void *), uint32_t depth)
{
	if (nh == nullptr || cb == nullptr || depth > RNH_MAX_NEST)
		return EINVAL;
	int r = cb(nh, arg);
	if (r || !has_members(nh))
		return r;
	struct walk { void *arg; int (*cb)(struct rnh_t *, void *); uint32_t depth; } w = { arg, cb, depth + 1 };
	// The callback and depth travel in a structure on this stack frame, which is enough because
	// the walk finishes before the function returns.
	return members_walk(nh, [](struct rnh_t *m, void *a) {
		auto *w = static_cast<struct walk *>(a);
		return traverse_at(m, w->arg, w->cb, w->depth);
	}, &w);
}

} // namespace

int rnh_traverse(struct rnh_t *nh, void *arg, int (*cb)(struct rnh_t *, void *))
{
	return traverse_at(nh, arg, cb, 0);
}

int rnh_nest_check(const char *who, uint32_t depth)
{
	if (depth <= RNH_MAX_NEST)
		return 0;
	log(LOG_ERR, "%s: next hops would nest deeper than %u\n", who, RNH_MAX_NEST);
	return EINVAL;
}

uint32_t rnh_nest_depth(const struct rnh_t *nh)
{
	// Lists, indexed and indirect next hops carry a stored depth, so nothing is walked here. Every
	// other kind counts as 1.
	if (const struct rnh_list_t *l = rnhlist_of(nh))
		return l->rnhl_depth;
	if (const struct rnh_idxd_t *x = rnhidxd_of(nh))
		return x->rnhx_depth;
	if (nh != nullptr && nh->rnh_type == RNH_INDR)
		return reinterpret_cast<const struct rnh_indr_t *>(nh)->rnhi_depth;
	return 1;
}

namespace {

struct traversal {
	void *out;
	int (*pre)(struct rnh_t *, void *, void *);
	int (*post)(struct rnh_t *, void *, void *);
};

// Past the depth bound the walk stops as a callback's stop (1).
int traversal_step(struct rnh_t *nh, void *arg, struct traversal *t, uint32_t depth)
{
	if (depth > RNH_MAX_NEST)
		return 1;
	int r = t->pre ? t->pre(nh, arg, t->out) : 0;
	// The result of pre steers the walk: 1 and 4 stop it entirely, 2 skips the members and post, 3
	// skips the members but still runs post, and other values go on to the members.
	if (r == 1 || r == 4)
		return r;
	if (r == 2)
		return 0;
	if (r != 3 && has_members(nh)) {
		struct traversal *saved = t;
		// Members get their parent as arg in place of the caller's argument, which only the top
		// next hop receives. Data for the whole walk belongs in out.
		struct { struct traversal *t; struct rnh_t *parent; uint32_t depth; } ctx = { saved, nh, depth + 1 };
		int m = members_walk(nh, [](struct rnh_t *member, void *a) {
			auto *c = static_cast<decltype(ctx) *>(a);
			int x = traversal_step(member, c->parent, c->t, c->depth);
			// Only a stop is passed up. Any other result of a member becomes 0, so that its
			// siblings are still visited.
			return x == 1 || x == 4 ? x : 0;
		}, &ctx);
		if (m == 1 || m == 4)
			return m;
	}
	return t->post ? t->post(nh, arg, t->out) : 0;
}

} // namespace

int rnh_traversal(struct rnh_t *nh, void *arg, void *out,
    int (*pre)(struct rnh_t *, void *, void *), int (*post)(struct rnh_t *, void *, void *))
{
	if (nh == nullptr)
		return EINVAL;
	struct traversal t = { out, pre, post };
	return traversal_step(nh, arg, &t, 0);
}

void rnh_tables_init(void)
{
	struct rnh_platform_t *pf = rnh_platform();
	// The index table has to exist before its public base is read and its maximum set.
	nhid_init(pf->nres, pf->npriv);
	rnhtable_public_entry_start = nhid_get_public_base();
	uint32_t maxidx = pf->maxidx;
	// A platform that names no maximum gets 0x1fffe, or 131070. A given value must lie between
	// that and 0xfffffe, both included; anything else stops the start-up.
	if (maxidx == 0)
		maxidx = 0x1fffe;
	else if (maxidx < 0x1fffe || maxidx > 0xfffffe)
		panic("Invalid rnhtable_maxindex");
	nhid_set_maxidx(maxidx);
	struct itable_params p = { 0, 0, 0, 1, 0xffffffff };
	rnhnoreftable = itable32_create(&p);
	rnh_adders_lookup_init();
}

// STAND-IN: interface start-up is to make the next-hop tables among its
// own steps; until it does, they are made here at the same level.
static void rnh_tables_sysinit(void *)
{
	if (rnhtable == nullptr)
		rnh_tables_init();
}
SYSINIT(rnh_tables, SI_SUB_CONFIGURE, SI_ORDER_MIDDLE, rnh_tables_sysinit, nullptr);
