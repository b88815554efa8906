// The system configuration (message type 48, ifstate type 21): settings
// that live in their owners' variables but must be the same on both
// routing engines and known to the engines, gathered as the items of one
// object. A daemon sets the whole set; an owner's own change marks its
// item; the one record carries each changed item to the backup and the
// engines (daemons do not read it on their streams).
#include "lib/libifstate/rtsock_ifstate.h"
#include "schema/sysconf.h"
#include "sys/net/route/fib_loc.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_fmbb.h"
#include "sys/net/sysconf.h"
#include "sys/netinet/ip_var.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/if/rtsock_if_mput.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/netrtsock/cfg/rtsock_sysconf.h"
#include "sys/nettnp/ttp.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"

static_assert(sizeof(rts_sysconf_msg_rec) == RTS_SYSCONF_RECSIZE);
static_assert(sizeof(if_pfe_ttp_map_rec) == TTP_MAP_LEN);

struct rts_sysconfig sysconfig;   // Giant

namespace {

// The record and its flags handle: a summary word and one client mask per
// item, laid out as the handle is.
struct rts_sysconf_ifstate {
	struct rts_ifstate ifs;
	uint32_t summary;
	union rts_client_mask masks[SYSCONF_N_ITEMS];
};
static_assert(offsetof(rts_sysconf_ifstate, masks) - offsetof(rts_sysconf_ifstate, summary) ==
    offsetof(rts_ifstate_flags_handle, masks));

struct rts_ifstate_flags_handle *flags_of(struct rts_sysconf_ifstate *r)
{
	return reinterpret_cast<struct rts_ifstate_flags_handle *>(&r->summary);
}

// The backup and the engines; daemons take none of it.
constexpr uint32_t SYSCONF_CLIENTS = 1u << IFSTATE_CLIENT_RE_PEER | 1u << IFSTATE_CLIENT_PFE_PEER |
    1u << IFSTATE_CLIENT_PIC_PEER;


void in_sysconf_redirect_control_set(const rts_sysconf_msg_rec *m)
{
	int v = (int)m->icmp_redirect;
	if (v != ipsendredirects) {
		ipsendredirects = v;
		sysconf_mark(SYSCONF_ICMP_REDIRECT);
	}
}

int in_sysconf_redirect_control_get(rts_sysconf_msg_rec *m, struct mbuf **)
{
	m->icmp_redirect = (uint32_t)ipsendredirects;
	return 0;
}

void private_nh_set(const rts_sysconf_msg_rec *m)
{
	int v = (int)m->v8;
	if (v != route_on_private_nh_get()) {
		route_on_private_nh_set(v);
		sysconf_mark(SYSCONF_PRIVATE_NH);
	}
}

int private_nh_get(rts_sysconf_msg_rec *m, struct mbuf **)
{
	m->v8 = (uint32_t)route_on_private_nh_get();
	return 0;
}

void if_pfe_ttp_map_set(const rts_sysconf_msg_rec *m)
{
	memcpy(current_ttp_map, m->ttp_map.v1, TTP_MAP_LEN);
	sysconf_mark(SYSCONF_TTP_MAP);
}

int if_pfe_ttp_map_get(rts_sysconf_msg_rec *m, struct mbuf **)
{
	memcpy(m->ttp_map.v1, current_ttp_map, TTP_MAP_LEN);
	return 0;
}

void if_pfe_ttp_outputmask_set(const rts_sysconf_msg_rec *m)
{
	if (m->v10 != ttp_output_mask) {
		ttp_output_mask = m->v10;
		sysconf_mark(SYSCONF_TTP_OUTPUTMASK);
	}
}

int if_pfe_ttp_outputmask_get(rts_sysconf_msg_rec *m, struct mbuf **)
{
	m->v10 = ttp_output_mask;
	return 0;
}

void protected_set(const rts_sysconf_msg_rec *m)
{
	// The list's owner announces the change itself.
	struct protected_pfe_rec r = { m->v11.ptr.get() != nullptr ? m->v11.count : 0, m->v11.ptr.get() };
	protected_pfe_list_set(&r);
}

int protected_get(rts_sysconf_msg_rec *m, struct mbuf **chain)
{
	uint32_t n = protected_pfe_list.count;
	if (n == 0)
		return 0;
	auto *ids = static_cast<uint32_t *>(rts_idl_alloc(4 * n, chain));
	if (ids == nullptr || !m->v11.ptr.set(ids))
		return ENOBUFS;
	struct protected_pfe_rec r = {};
	protected_pfe_list_get(&r, ids, n);
	m->v11.count = r.count;
	return 0;
}

void tokens_set(const rts_sysconf_msg_rec *m)
{
	struct fib_loc_sysconf r = {};
	const uint32_t *t = m->fib_tokens.ptr.get();
	r.count = t != nullptr ? m->fib_tokens.count : 0;
	if (r.count == FIB_LOC_TOKENS)
		memcpy(r.tokens, t, sizeof(r.tokens));
	// An empty list changes nothing; a list of another count is refused
	// (and logged) by the owner, which marks the item when it takes one.
	fib_loc_sysconf_tokens_set(&r);
}

int tokens_get(rts_sysconf_msg_rec *m, struct mbuf **chain)
{
	struct fib_loc_sysconf r;
	fib_loc_sysconf_tokens_get(&r);
	if (r.count == 0)
		return 0;
	auto *t = static_cast<uint32_t *>(rts_idl_alloc(4 * r.count, chain));
	if (t == nullptr || !m->fib_tokens.ptr.set(t))
		return ENOBUFS;
	memcpy(t, r.tokens, 4 * r.count);
	m->fib_tokens.count = r.count;
	return 0;
}


struct rts_sysconf_ifstate *record(void)
{
	return sysconfig.sc_ifstate != nullptr ? reinterpret_cast<rts_sysconf_ifstate *>(sysconfig.sc_ifstate) : nullptr;
}

int rts_sysconf_ifstate_info(struct rts_ifstate **, struct rts_ifstate_ident *, void *) { return 0; }

void *rts_sysconf_get_handle(struct rts_ifstate *ifs, int which)
{
	auto *r = reinterpret_cast<rts_sysconf_ifstate *>(ifs);
	return rts_ifstate_part({flags_of(r), nullptr, nullptr, nullptr}, ifs, which);
}

void rts_sysconf_log(struct rts_ifstate *, const char *tag, char *buf, int len, int)
{
	snprintf(buf, (size_t)len, "%s  SYSCONF:\n", tag);
}

} // namespace

// The owners of items 1 (discarding sampled tap packets), 2 (the transit
// knob) and 6 (the 10-gigabit aggregate load-balancing knob) fill their
// slots as they start; item 9 has none.
sysconf_set_fn *sysconf_rts_set_vector[RTS_SYSCONF_SLOTS] = { in_sysconf_redirect_control_set, nullptr, nullptr,
	private_nh_set, if_pfe_ttp_map_set, if_pfe_ttp_outputmask_set, nullptr, protected_set, tokens_set, nullptr };
sysconf_get_fn *sysconf_rts_get_vector[RTS_SYSCONF_SLOTS] = { in_sysconf_redirect_control_get, nullptr, nullptr,
	private_nh_get, if_pfe_ttp_map_get, if_pfe_ttp_outputmask_get, nullptr, protected_get, tokens_get, nullptr };

namespace {

const struct rts_ifstate_methods rts_sysconf_methods = { nullptr, nullptr, nullptr, nullptr, rts_sysconf_ifstate_info,
	nullptr, rts_sysconf_get_handle, rts_sysconf_log, nullptr };

void sysconf_changed_items(uint32_t items) { rts_sysconf_ifstate_change(items); }

} // namespace

void rts_sysconf_ifstate_change(uint32_t items)
{
	struct rts_sysconf_ifstate *r = record();
	if (r == nullptr)
		return;
	struct rts_ifstate_ident *ident = nullptr;
	rts_ifstate_selective_chg_int(&r->ifs, &ident, SYSCONF_CLIENTS, items & ((1u << SYSCONF_N_ITEMS) - 1),
	    IFS_TYPE_SYSCONF, 0);
	rts_ifstate_stamp_sender(&r->ifs.rts_ifs_ident);
}

uint32_t rts_sysconf_changed_items(struct rts_ifstate_client *client)
{
	struct rts_sysconf_ifstate *r = record();
	return r != nullptr && client != nullptr ? rts_ifstate_flags_get(client, &r->ifs) : 0;
}

int rts_sysconf_mput(int op, uint32_t seq, struct mbuf **list)
{
	struct mbuf *chain;
	auto *m = static_cast<rts_sysconf_msg_rec *>(
	    rts_msg_new_hdr(&chain, RTS_TYPE_SYSCONF, RTS_SYSCONF_VERSION, RTS_SYSCONF_RECSIZE, (uint8_t)op, seq));
	if (m == nullptr)
		return ENOBUFS;
	m->hdr.flags = 0;
	for (sysconf_get_fn *get : sysconf_rts_get_vector)
		if (get != nullptr && get(m, &chain) != 0) {
			m_freem(chain);
			return ENOBUFS;
		}
	rts_rnh_msg_push(list, chain);
	return 0;
}

int rts_sysconfmproc(void *member, struct mbuf **, routecb_t *)
{
	auto *m = static_cast<const rts_sysconf_msg_rec *>(member);
	if (m == nullptr)
		return EINVAL;
	if (m->hdr.op != RTM_ADD && m->hdr.op != RTM_CHANGE)
		return EOPNOTSUPP;
	// The message always carries the whole set: every item is applied.
	for (sysconf_set_fn *set : sysconf_rts_set_vector)
		if (set != nullptr)
			set(m);
	return 0;
}

namespace {

void rts_sysconf_ifstate_init(void *)
{
	if (rts_ifstate_registry == nullptr)
		return;
	int ret = rts_ifstate_register(IFS_TYPE_SYSCONF, &rts_sysconf_methods, SYSCONF_N_ITEMS);
	if (ret != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netrtsock/rtsock_sysconf", 60);
	auto *r = static_cast<rts_sysconf_ifstate *>(malloc(sizeof(rts_sysconf_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
	for (uint32_t i = 0; i < SYSCONF_N_ITEMS; i++)
		if (ifs_mask_init(IFS_TYPE_SYSCONF, &r->masks[i]) != 0)
			panic("sysconf: no item masks");
	struct rts_ifstate_ident *ident = nullptr;
	if (rts_ifstate_new_with_client_mask(&r->ifs, IFS_TYPE_SYSCONF, &sysconfig.sc_ifstate, &ident, 0, 0,
		SYSCONF_CLIENTS) != 0)
		panic("sysconf: no ifstate record");
	sysconf_changed = sysconf_changed_items;
	// Every client receives the whole set from the start.
	for (uint32_t i = 0; i < SYSCONF_N_ITEMS; i++)
		rts_sysconf_ifstate_change(1u << i);
}

void rts_sysconf_msg_init(void *) { rts_msgproc_idl_register(RTS_TYPE_SYSCONF, rts_sysconfmproc); }

} // namespace

SYSINIT(rts_sysconf_ifstate, SI_SUB_IFSTATE, SI_ORDER_SECOND, rts_sysconf_ifstate_init, nullptr);
SYSINIT(rts_sysconf_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_sysconf_msg_init, nullptr);
