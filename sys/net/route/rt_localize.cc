// Route-table localization: a table whose routes go only to the
// forwarding-engine slots of its bitmap, and the replay that sends its
// routes again when slots are added.
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/route/route.h"
#include "sys/sys/libkern.h"
#include "sys/sys/redblack.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"

// Gives a route table a 64-bit map of forwarding-engine slots and an 8-bit replay generation,
// where 0 means that no replay is pending. On the master, rtb_set_fpc_bitmap raises the generation
// when slots are added, but it sends nothing itself. The routes are then marked changed either all
// at once by kernel_route_table_replay or one by one through rt_replay_request. The permanent
// default route carries a marker, so in the kernel replay it goes last. When the marker completes,
// rt_table_replay_op_done puts the generation back to 0, unless a newer replay has begun.
int rttable_kernel_replay;
int debug_route_replay;
int rt_replay_daemon_interesting;
SYSCTL_INT(_net, OID_AUTO, rttable_kernel_replay, CTLFLAG_RW, &rttable_kernel_replay, 0,
    "Kernel rttable replay");
SYSCTL_INT(_net, OID_AUTO, debug_route_replay, CTLFLAG_RW, &debug_route_replay, 0,
    "route replay debugging");
SYSCTL_INT(_net, OID_AUTO, rt_replay_daemon_interesting, CTLFLAG_RW, &rt_replay_daemon_interesting, 0,
    "make route replay interesting to daemon peers");

const char *rt_af_name(uint8_t af)
{
	// Indexed by the address family number, so the order and the null gaps must stay: 2 gives
	// "inet" and 28 gives "inet6".
	static const char *const names[] = {
		"unspec", "unix", "inet", "implink", "pup", "chaos", "netbios", "iso", "ecma", "datakit",
		"ccitt", "sna", "DECnet", "DLI", "LAT", "hylink", "apltlk", "route", "link", "xtp", "coip",
		"cnt", nullptr, "ipx", "sip", "pip", "isdn", "key", "inet6", "natm", "atm", "hdrcmpl",
		"netgraph", nullptr, nullptr, nullptr, nullptr, "mpls", "tnp", "zyklar", "ccc", "raw-if",
		nullptr, "mlppp", "mlfr", "aenet", "apos", "tcc", "auth", "mlfr-uni-nni", "vpls", "any",
		"rlsq", "comp-dev", "msvc", "ethernet-switching", "vmembers", "device-route", "ethernet-io",
		"container", "MSTI", "dhcp-snooping", "rms", "fibre-channel", "fc-fmembers",
		"fabric-multicast", "fabric-replication", "dc-fabric", "relay", "pppoe", nullptr, nullptr,
		"multi-services-load-balancing", "inetvpn", "gtp-u", "steering", "talvolocal", "inet6vpn",
		nullptr, nullptr, "dhcpv6-snooping",
	};
	// Callers print the result with %s, so a gap or a number past the end must yield a string and
	// not null.
	if (af < sizeof(names) / sizeof(names[0]) && names[af])
		return names[af];
	return "unknown";
}

namespace {

bool is_master(void) { return qzv_kernel_caps[QZV_CAP_GLOB_MASTER] != 0; }

// Accepts null. A zero-length route of another type does not count, and so cannot carry the replay
// marker.
bool is_default_route(const struct rtentry *rt) { return rt && rt->rt_plen == 0 && rt->rt_type == RTT_PERM; }

struct rtentry *default_route(struct rtb *rtb)
{
	if (rtb->rtb_ops == nullptr)
		return nullptr;
	return rtb->rtb_ops->rn_find(rtb, 0, nullptr, RTT_PERM, 0, 0, 0);
}

// Word 0 holds slots 0 to 31 and word 1 slots 32 to 63, so slot 35 is bit 3 of word 1. The cast
// must come before the shift, as a 32-bit value cannot be shifted by 32.
uint64_t bitmap_of(const struct rtb *rtb)
{
	return (uint64_t)rtb->rtb_localization_fpc_bitmap[1] << 32 | rtb->rtb_localization_fpc_bitmap[0];
}

// Walk callback; arg is the table that kernel_route_table_replay hands to rn_walk.
void mark_cb(void *arg, struct rtentry *rt) { mark_route_change(static_cast<struct rtb *>(arg), rt); }

} // namespace

bool env_supports_rtb_localization(void)
{
	// A product type gets localization only by being listed here, and even then not while
	// QZV_CAP_MC_CHASSIS is set.
	switch (qzv_product_type) {
	case 21: case 33: case 48: case 88: case 89: case 120: case 121: case 122: case 123: case 128:
	case 137: case 138: case 152: case 166: case 170:
		return qzv_kernel_caps[QZV_CAP_MC_CHASSIS] == 0;
	default:
		return false;
	}
}

bool rtb_supports_localization(const struct rtb *rtb)
{
	// Families 2 and 28 are inet and inet6; table ids below the reserved count are left out.
	return env_supports_rtb_localization() && rtb->rtb_id >= (uint32_t)rt_table_id_resvd_n() &&
	    (rtb->rtb_options & 0x4) && (rtb->rtb_af == 2 || rtb->rtb_af == 28);
}

// True means that the slot is outside the table's bitmap and need not get the update. With bitmap
// 0x5, slot 1 is suppressed and slot 2 is not. An unknown table, a missing update or a slot out of
// range gives false, so in doubt nothing is held back.
bool suppress_loc_rt_update(const struct rtentry *rt, const uint8_t *update, uint32_t tid_of_nh,
    int slot)
{
	if (!env_supports_rtb_localization() || update == nullptr || slot < 0 || slot > 63)
		return false;
	// The first byte of the update is the address family; tid_of_nh names the table only when
	// there is no route.
	struct rtb *rtb = rt_table_get(update[0], rt ? rt->rt_table_id : (uint16_t)tid_of_nh);
	return rtb && !((bitmap_of(rtb) >> slot) & 1);
}

int rtb_set_fpc_bitmap(struct rtb *rtb, uint32_t lo, uint32_t hi)
{
	uint64_t old = bitmap_of(rtb), nbm = (uint64_t)hi << 32 | lo;
	// All ones means every slot, which is no restriction, so it is accepted for a table that
	// cannot be localized.
	if (!rtb_supports_localization(rtb) && nbm != ~0ull) {
		log(LOG_ERR, "%s: %s.%s-%d doesn't support localization\n", "rtb_set_fpc_bitmap", rtb->rtb_name,
		    rt_af_name(rtb->rtb_af), rtb->rtb_id);
		return EOPNOTSUPP;
	}
	// Only added slots need the routes again. Going from 0x3 to 0x6 adds 0x4 and raises the
	// generation; going from 0x3 to 0x1 does not.
	if (is_master() && (nbm & ~old)) {
		uint8_t was = rtb->rtb_localization_replay;
		// The count goes from 255 to 1 and skips 0, which would read as no replay pending.
		uint8_t now = was == 255 ? 1 : (uint8_t)(was + 1);
		if (was == 255)
			log(LOG_NOTICE, "%s: %s.%s-%d replay wraparound (changing replay %d -> %d)\n",
			    "rtb_set_fpc_bitmap", rtb->rtb_name, rt_af_name(rtb->rtb_af), rtb->rtb_id, was, now);
		log(LOG_DEBUG, "%s: %s.%s-%d replay required (changing replay %d -> %d)\n", "rtb_set_fpc_bitmap",
		    rtb->rtb_name, rt_af_name(rtb->rtb_af), rtb->rtb_id, was, now);
		rtb->rtb_localization_replay = now;
	}
	if (nbm == old)
		return 0;
	log(LOG_DEBUG, "%s: Changing %s.%s-%d FPC bitmap (0x%016llx -> 0x%016llx)\n", "rtb_set_fpc_bitmap",
	    rtb->rtb_name, rt_af_name(rtb->rtb_af), rtb->rtb_id, (unsigned long long)old,
	    (unsigned long long)nbm);
	rtb->rtb_localization_fpc_bitmap[0] = lo;
	rtb->rtb_localization_fpc_bitmap[1] = hi;
	return 0;
}

// Stores a generation chosen by the caller and starts no replay. Zero is accepted for any table,
// as it only clears the state.
int rtb_set_replay(struct rtb *rtb, uint8_t generation)
{
	if (!rtb_supports_localization(rtb) && generation != 0) {
		log(LOG_ERR, "%s: %s.%s-%d doesn't support localization\n", "rtb_set_replay", rtb->rtb_name,
		    rt_af_name(rtb->rtb_af), rtb->rtb_id);
		return EOPNOTSUPP;
	}
	if (generation == rtb->rtb_localization_replay)
		return 0;
	log(LOG_DEBUG, "%s: Changing %s.%s-%d replay (%d -> %d)\n", "rtb_set_replay", rtb->rtb_name,
	    rt_af_name(rtb->rtb_af), rtb->rtb_id, rtb->rtb_localization_replay, generation);
	rtb->rtb_localization_replay = generation;
	return 0;
}

int mark_route_change(struct rtb *rtb, struct rtentry *rt)
{
	// Routes without RTF_PFE are passed over, except the default route.
	if (!(rt->rt_flags & RTF_PFE) && !is_default_route(rt))
		return 0;
	// Only inet keys are printed, because the format takes exactly four address bytes.
	if (debug_route_replay && rtb->rtb_af == 2) {
		const uint8_t *p = rt_key(rt);
		log(LOG_DEBUG, "%s %s.%s-%d %d.%d.%d.%d/%d\n", "mark_route_change", rtb->rtb_name, "inet", rtb->rtb_id,
		    p[0], p[1], p[2], p[3], rt->rt_plen);
	}
	rt_rts_hooks.rt_ifstate_selective_change(rt, rt_replay_daemon_interesting ? 13 : 12);
	return 0;
}

// Marks the default route changed and hangs the replay marker on it. Any other route, or a null
// table, gives EINVAL.
int mark_default_route_change(struct rtb *rtb, struct rtentry *rt)
{
	if (rtb == nullptr || !is_default_route(rt))
		return EINVAL;
	mark_route_change(rtb, rt);
	const char *af = rt_af_name(rtb->rtb_af);
	struct rt_replay_marker *m =
	    rt_rts_hooks.rt_replay_marker_find(rt);
	// Remembers whether the marker is allocated here, since only then may the error path free it.
	bool fresh = m == nullptr;
	if (m != nullptr) {
		log(LOG_DEBUG, "%s %s.%s-%d existing subst-%d found on perm default rt\n", "mark_default_route_change",
		    rtb->rtb_name, af, rtb->rtb_id, m->generation);
	} else {
		log(LOG_DEBUG, "%s %s.%s-%d subst not found -malloc\n", "mark_default_route_change", rtb->rtb_name, af,
		    rtb->rtb_id);
		// The allocation does not sleep and may fail. The table then keeps its nonzero generation,
		// so the replay still counts as pending.
		m = static_cast<struct rt_replay_marker *>(
		    malloc(sizeof(struct rt_replay_marker), M_IFSTATE, M_NOWAIT | M_ZERO));
		if (m == nullptr)
			return ENOMEM;
	}
	// A marker found on the route is filled in again too, so it takes on the current generation.
	// It stores the table's id and family, not a pointer, and completion looks the table up
	// afresh.
	m->kind = RT_REPLAY_MARKER_KIND;
	m->one = 1;
	m->done = rt_table_replay_op_done;
	m->tid = (uint16_t)rtb->rtb_id;
	m->af = rtb->rtb_af;
	m->generation = rtb->rtb_localization_replay;
	// Copied for the log below, which must not read the marker after the submit.
	uint8_t generation = m->generation;
	// The marker completes once every ifstate client has seen the replay
	// (it may complete, and be gone, inside the submit).
	if (int e = rt_rts_hooks.rt_replay_marker_submit(rt, m); e != 0) {
		if (fresh)
			free(m, M_IFSTATE);
		return e;
	}
	log(LOG_DEBUG, "%s %s.%s-%d replay-%d rt subst update\n", "mark_default_route_change", rtb->rtb_name, af,
	    rtb->rtb_id, generation);
	return 0;
}

// Completion callback of the marker. It frees the marker on every path, so nobody may use it
// afterwards.
void rt_table_replay_op_done(struct rt_replay_marker *m, int deleted)
{
	struct rtb *rtb = deleted ? nullptr : rt_table_get(m->af, m->tid);
	if (deleted) {
		log(LOG_DEBUG, "%s rtb (tid %d af %d) already deleted\n", "rt_table_replay_op_done", m->tid, m->af);
	} else if (rtb == nullptr) {
		log(LOG_DEBUG, "%s rtb (tid %d af %d) not found\n", "rt_table_replay_op_done", m->tid, m->af);
	} else {
		log(LOG_DEBUG, "%s %s.%s-%d replay(%d, %d)\n", "rt_table_replay_op_done", rtb->rtb_name,
		    rt_af_name(rtb->rtb_af), rtb->rtb_id, rtb->rtb_localization_replay, m->generation);
		// a newer replay has started meanwhile: it keeps its generation
		if (rtb->rtb_localization_replay == m->generation) {
			rtb->rtb_localization_replay = 0;
			// Announces the table with its generation back at 0.
			rtb_update(IF_OP_CHANGE, rtb);
		}
	}
	free(m, M_IFSTATE);
}

// previous is the generation to compare against: 3 before and 4 now starts a replay, while an
// unchanged or zero generation does not.
void kernel_route_table_replay(struct rtb *rtb, uint8_t previous)
{
	if (!rttable_kernel_replay || !is_master() || rtb->rtb_localization_replay == 0 ||
	    rtb->rtb_localization_replay == previous)
		return;
	struct rtentry *def = default_route(rtb);
	// Without a default route there is nothing to carry the marker, so no route is sent and the
	// generation stays as it is.
	if (def == nullptr)
		return;
	log(LOG_DEBUG, "%s: Replaying all routes %s.%s-%d\n", "kernel_route_table_replay", rtb->rtb_name,
	    rt_af_name(rtb->rtb_af), rtb->rtb_id);
	// The walk comes before the marker, so that completion stands for the whole table and not just
	// its default route.
	rtb->rtb_ops->rn_walk(rtb, def, RN_WALK_ALL, RN_NO_OWNER, 0, mark_cb, rtb, 0);
	int e = mark_default_route_change(rtb, def);
	if (e)
		log(LOG_ERR, "%s %s.%s-%d default route replay error %d\n", "kernel_route_table_replay",
		    rtb->rtb_name, rt_af_name(rtb->rtb_af), rtb->rtb_id, e);
}

// Replays a single route for a requester that walks the table itself. The default route should
// come last, as its marker ends the replay.
int rt_replay_request(const struct rt_req *req, struct rtb *rtb)
{
	if (rtb == nullptr || req == nullptr)
		return EINVAL;
	const char *af = rt_af_name(rtb->rtb_af);
	if (!rtb_supports_localization(rtb)) {
		log(LOG_ERR, "%s %s.%s-%d doesn't support route replay\n", "rt_replay_request", rtb->rtb_name, af,
		    rtb->rtb_id);
		return EOPNOTSUPP;
	}
	// Generation 0 means no replay is pending, so a request now is refused.
	if (rtb->rtb_localization_replay == 0) {
		log(LOG_ERR, "%s %s.%s-%d doesn't require route replay\n", "rt_replay_request", rtb->rtb_name, af,
		    rtb->rtb_id);
		return EINVAL;
	}
	struct rtentry *rt = rtb->rtb_ops->rn_find(rtb, req->plen, req->prefix, req->type, req->owner,
	    req->key1, 0);
	if (rt == nullptr) {
		log(LOG_ERR, "%s Replay failed! Route not found in %s.%s-%d\n", "rt_replay_request", rtb->rtb_name,
		    af, rtb->rtb_id);
		return ENOENT;
	}
	// An ordinary route is only marked; it cannot complete the replay.
	if (!is_default_route(rt))
		return mark_route_change(rtb, rt);
	int e = mark_default_route_change(rtb, rt);
	if (e)
		log(LOG_DEBUG, "%s %s.%s-%d default route replay error %d\n", "rt_replay_request", rtb->rtb_name,
		    af, rtb->rtb_id, e);
	return e;
}
