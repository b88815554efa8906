// Delayed unreference: when a route or next hop stops using a next hop,
// the reference is kept on a node hung on the user's ifstate record and
// dropped only when every client has consumed that record, so no client
// can be sent the next hop's delete before the change of its user. Also
// the tests of whether the current request asked for an acknowledgement.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/composite/rnh_comp_pending.h"
#include "sys/net/nexthop/rt_irb_mnh.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

struct rts_delay_stats rts_delay_stats;

namespace {

constexpr uint8_t SUBS_RT_UNREF = 13;
constexpr uint8_t SUBS_NH_UNREF = 10;

struct delay_node {
	struct rts_substruct_node node;   // first: the chain hands this back
	struct rnh_t *nh;
	struct rts_substruct_head *list;  // the list it hangs on
};

bool is_delay(const struct rts_substruct_node *n) { return n->kind == SUBS_RT_UNREF || n->kind == SUBS_NH_UNREF; }

// Whether the list holds a delayed unreference other than `but` still to
// complete. The lists counted are those holding one: other kinds of node
// and the order in which nodes complete do not matter.
bool holds_delay(const struct rts_substruct_head *l, const struct rts_substruct_node *but)
{
	for (const struct rts_substruct_node *n = l->first; n != nullptr; n = n->next)
		if (n != but && is_delay(n) && reinterpret_cast<const struct delay_node *>(n)->nh != nullptr)
			return true;
	return false;
}

// The counters of one completion; the last delayed unreference of its list
// checks them.
void completed(struct delay_node *d, uint32_t &done)
{
	d->nh = nullptr;
	done++;
	if (d->list != nullptr && !holds_delay(d->list, &d->node))
		rts_delayed_unref_check_update();
}

// A node that could not be hung on a list: its reference goes now, outside
// the counters of listed nodes.
void complete_now(struct delay_node *d)
{
	if (d->nh != nullptr)
		rnh_ref_drop(d->nh);
	free(d, M_IFSTATE);
}

void drop_ref(struct rnh_t *nh, const char *what, int line)
{
	if (nh->rnh_refcnt < 1)
		panic("Assertion %s (file %s, line %d) failed!", what, "rtsock_rt_ifstate", line);
	rnh_ref_drop(nh);
}

void rt_delay_unref_op_done(struct rts_substruct_node *n, int, int)
{
	auto *d = reinterpret_cast<struct delay_node *>(n);
	if (d->nh == nullptr)
		return;
	uint32_t before = d->nh->rnh_refcnt;
	drop_ref(d->nh, "rtsf->id.rts_oldrnh->rnh_refcnt >= 1", 4110);
	// A kernel-made next hop goes with its last user.
	rnh_chk_unref_kernel_alloc_nh(before, d->nh);
	completed(d, rts_delay_stats.rt_done);
}

void rnh_delay_unref_op_done(struct rts_substruct_node *n, int, int)
{
	auto *d = reinterpret_cast<struct delay_node *>(n);
	if (d->nh == nullptr)
		return;
	drop_ref(d->nh, "rnhsf->id.rnhs_subnh->rnh_refcnt >= 1", 3991);
	completed(d, rts_delay_stats.nh_done);
}

// Hangs the node on the record; with nothing of the record left to read by
// any client, it completes at once. ENOBUFS when the record could not take
// its list: the node is left to the caller.
int request(struct rts_ifstate *ifs, struct delay_node *d, bool route)
{
	int error;
	struct rts_substruct_head *l = rts_substruct_list_take(ifs, &error);
	if (error != 0)
		return error;
	if (l == nullptr) {
		complete_now(d);
		return 0;
	}
	if (!holds_delay(l, nullptr))
		rts_delay_stats.alloc_uniq++;
	if (route)
		rts_delay_stats.rt_alloc++;
	else
		rts_delay_stats.nh_alloc++;
	d->list = l;
	// The node waits for the record itself: it completes when no client
	// has anything of the record left to read (at once when none has),
	// however the client reads it or is walked back over it.
	rts_ifstate_substruct_request(ifs, &d->node, 1);
	return 0;
}

struct delay_node *node_new(uint8_t kind, struct rnh_t *nh, void (*done)(struct rts_substruct_node *, int, int))
{
	auto *d = static_cast<struct delay_node *>(malloc(sizeof(struct delay_node), M_IFSTATE, M_WAITOK | M_ZERO));
	rts_subs_node_follow_owner(&d->node, kind, done);
	d->nh = nh;
	return d;
}

} // namespace

void rts_subs_node_follow_owner(struct rts_substruct_node *n, uint8_t kind,
    void (*done)(struct rts_substruct_node *, int, int))
{
	n->kind = kind;
	n->release_when_live = 1;
	n->live = 1;
	n->follows_owner = 1;
	n->rts_subs_op_done = done;
}

int rt_delay_ifs_unref(struct rts_ifstate *ifs, struct rnh_t *nh, void (*done)(struct rts_substruct_node *, int, int))
{
	if (nh == nullptr || rnh_is_private(nh))
		return 0;
	struct delay_node *d = node_new(SUBS_RT_UNREF, nh, done != nullptr ? done : rt_delay_unref_op_done);
	if (ifs == nullptr) {
		rnh_ref_take(nh);
		complete_now(d);
		return 0;
	}
	rnh_ref_take(nh);
	int error = request(ifs, d, true);
	if (error != 0)
		complete_now(d);   // the caller's own reference stands
	return error;
}

void rnh_delay_ifs_unref(struct rts_ifstate *ifs, struct rnh_t *nh, void (*done)(struct rts_substruct_node *, int, int))
{
	if (nh == nullptr)
		return;
	struct delay_node *d = node_new(SUBS_NH_UNREF, nh, done != nullptr ? done : rnh_delay_unref_op_done);
	if (ifs == nullptr) {
		complete_now(d);
		return;
	}
	if (request(ifs, d, false) != 0)
		complete_now(d);   // as for a record without a list
}

void rnh_delay_unref(struct rnh_t *nh, struct rnh_t *subnh)
{
	rnh_delay_ifs_unref(nh != nullptr ? static_cast<struct rts_ifstate *>(nh->rnh_ifstate) : nullptr, subnh, nullptr);
}

namespace {

constexpr uint8_t SUBS_COMP_RELEASE = 25;

// A composite's old parts, waiting behind its record.
struct comp_node {
	struct rts_substruct_node node;   // first: the chain hands this back
	struct rnhc_substr *rec;
};

void comp_release_done(struct rts_substruct_node *n, int, int)
{
	auto *c = reinterpret_cast<struct comp_node *>(n);
	if (struct rnhc_substr *r = c->rec) {
		c->rec = nullptr;
		rnh_comp_substruct_free(r);
	}
}

} // namespace

int rts_nhc_substruct_request(struct rnh_t *nh, struct rnhc_substr *rec, int op)
{
	auto *ifs = nh != nullptr ? static_cast<struct rts_ifstate *>(nh->rnh_ifstate) : nullptr;
	if (ifs == nullptr || rts_substruct_list(ifs) == nullptr)
		return ENOENT;
	auto *c = static_cast<struct comp_node *>(malloc(sizeof(struct comp_node), M_IFSTATE, M_WAITOK | M_ZERO));
	rts_subs_node_follow_owner(&c->node, SUBS_COMP_RELEASE, comp_release_done);
	c->rec = rec;
	(void)op;
	// The node waits for the record itself, as a delayed unreference does.
	rts_ifstate_substruct_request(ifs, &c->node, 1);
	return 0;
}

void rts_delayed_unref_check_update(void)
{
	struct rts_delay_stats &s = rts_delay_stats;
	if (s.alloc_uniq == 0)
		panic("Assertion %s (file %s, line %d) failed!", "rts_ifs_stats.ifss_rt_subs_alloc_uniq > 0",
		    "rtsock_rt_ifstate", 287);
	if (--s.alloc_uniq == 0 && s.nh_alloc + s.rt_alloc - s.nh_done != s.rt_done)
		log(LOG_ERR,
		    "%s: Delayed unref is not zero when ifss_rt_subs_alloc_uniq is zero Allocated route substruct = (%u) "
		    "Deleted route substruct = (%u) Allocated nexthop substruct = (%u) Deleted nexthop substruct = (%u)\n",
		    "rts_delayed_unref_check_update", s.rt_alloc, s.rt_done, s.nh_alloc, s.nh_done);
}

bool ack_obj_is_for_rt_type(const struct rtentry *rt)
{
	routecb_t *r = current_rtcb;
	if (r == nullptr || !r->rtcb_ack_req)
		return false;
	return r->rtcb_ack_msg_type == 56 || (r->rtcb_ack_msg_type == RTS_TYPE_RT && r->rtcb_ack_obj_type == rt->rt_type);
}

bool ack_obj_is_for_rnh_type(const struct rnh_t *nh)
{
	routecb_t *r = current_rtcb;
	return r != nullptr && r->rtcb_ack_req && r->rtcb_ack_msg_type == 10 && r->rtcb_ack_obj_type == nh->rnh_type;
}

namespace {

void rpf_delay_unref(void *ifstate, struct rnh_t *nh)
{
	rnh_delay_ifs_unref(static_cast<struct rts_ifstate *>(ifstate), nh, nullptr);
}

void rts_rt_delay_init(void *)
{
	rt_rpf_delay_unref = rpf_delay_unref;
}

} // namespace

SYSINIT(rts_rt_delay, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_rt_delay_init, nullptr);
