// Message type 56, subtypes 1 to 4: the L2TP configuration tree. Records
// are added, changed and deleted only here, in the sending daemon's
// thread; the configuration bytes come from and go to the sender's memory.
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/nexthop/rtnhlist.h"
#include "schema/rnhmember.h"
#include "sys/net/tunnel/if_services.h"
#include "sys/netinet/in_services.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/l2tp/rtsock_l2tp.h"
#include "sys/netrtsock/rtsock_plain.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_L2TP, "l2tp", "L2TP configuration");

struct patroot l2tp_global_root;   // Giant
int global_root_initialized;
int ce_l2tp_init_flag;
struct rnh_t *(*l2tp_services_rnh)(struct iff_t *iff) = in_services_l2tp_rnh;
namespace {
void services_session_state(struct ifl_t *ifl, int state) { (void)services_set_l2tp_session_state(ifl, state); }
} // namespace
void (*services_set_l2tp_session_state_func)(struct ifl_t *ifl, int state) = services_session_state;

SYSCTL_DECL(_net_link);
SYSCTL_NODE(_net_link, OID_AUTO, l2tp, CTLFLAG_RW, nullptr, "L2TP daemon init info");
SYSCTL_INT(_net_link_l2tp, OID_AUTO, ce, CTLFLAG_RW, &ce_l2tp_init_flag, 0, "CE l2tp initialization flag");

namespace {

PATNODE_TO_STRUCT(global_of, struct l2tp_global_cfg, l2tp_global_node)
PATNODE_TO_STRUCT(group_of, struct l2tp_tun_group_cfg, l2tp_tun_group_node)
PATNODE_TO_STRUCT(tunnel_of, struct l2tp_tun_cfg, l2tp_tun_node)
PATNODE_TO_STRUCT(session_of, struct l2tp_ses_cfg, l2tp_ses_node)

constexpr int OP_ADD = 1, OP_CHANGE = 2, OP_DELETE = 3, OP_GET = 4, OP_GETNEXT = 5;

struct l2tp_rt_priv *l2tp_routes;   // Giant

// The request as read: the fixed part, then the address area and the
// name, each only as far as the message holds them.
struct l2tp_req {
	struct l2tpm m;
	struct l2tp_sin local, remote;
	bool have_addrs;
	char name[IFD_NAMELEN + 1];
	bool have_name;
};

void sin_ntoh(struct l2tp_sin *s)
{
	s->port = be16dec(&s->port);
	s->addr = be32dec(&s->addr);
}

void put_sin(uint8_t *at, uint16_t port, uint32_t addr)
{
	struct l2tp_sin s;
	memset(&s, 0, sizeof(s));
	s.len = sizeof(s);
	s.family = L2TP_AF_INET;
	be16enc(&s.port, port);
	be32enc(&s.addr, addr);
	memcpy(at, &s, sizeof(s));
}

void dump(const struct l2tp_req *rq) { l2tp_dump_l2tpm(&rq->m, &rq->local, &rq->remote); }

} // namespace

void l2tp_dump_l2tpm(const struct l2tpm *m, const struct l2tp_sin *local, const struct l2tp_sin *remote)
{
	log(LOG_DEBUG, "%s: op %d, subtype %d, af %d, tun_grp_id %d tun_id %d, sess_id %d, cfg_len %d\n",
	    "l2tp_dump_l2tpm", m->l2tpm_op, m->l2tpm_subtype, m->l2tpm_af, m->l2tpm_tun_grp_id, m->l2tpm_tun_id,
	    m->l2tpm_sess_id, (int)m->l2tpm_cfg_len);
	// The bytes as the daemon wrote them (network order).
	uint8_t l[8], r[8];
	be16enc(l + 2, local->port);
	be32enc(l + 4, local->addr);
	be16enc(r + 2, remote->port);
	be32enc(r + 4, remote->addr);
	log(LOG_DEBUG, "%s: lns port 0x%2x 0x%2x, addr 0x%2x 0x%2x 0x%2x 0x%2x", "l2tp_dump_l2tpm", l[2], l[3], l[4],
	    l[5], l[6], l[7]);
	if (m->l2tpm_subtype != L2TP_SUB_SESSION)
		log(LOG_DEBUG, "%s: lac port 0x%2x 0x%2x, addr 0x%2x 0x%2x 0x%2x 0x%2x", "l2tp_dump_l2tpm", r[2], r[3],
		    r[4], r[5], r[6], r[7]);
}

namespace {

void global_root_init()
{
	if (global_root_initialized)
		return;
	patricia_root_init(&l2tp_global_root, false, sizeof(uint16_t), 0);
	global_root_initialized = 1;
}

struct patroot *new_root(uint16_t klen)
{
	auto *r = static_cast<struct patroot *>(malloc(sizeof(struct patroot), M_L2TP, M_NOWAIT | M_ZERO));
	return r != nullptr ? patricia_root_init(r, false, klen, 0) : nullptr;
}

// The configuration bytes of an add or change, from the sender's memory.
int take_cfg(const struct l2tpm *m, bool wait, uint8_t **out)
{
	*out = nullptr;
	if (m->l2tpm_cfg_len == 0)
		return 0;
	auto *b = static_cast<uint8_t *>(malloc(m->l2tpm_cfg_len, M_L2TP, wait ? M_WAITOK : M_NOWAIT));
	if (b == nullptr)
		return ENOMEM;
	if (int e = copyin(m->l2tpm_cfg_ptr, b, m->l2tpm_cfg_len)) {
		free(b, M_L2TP);
		return e;
	}
	*out = b;
	return 0;
}

// A new record of the configuration tree with the bytes of its add.
template <typename R>
int new_cfg_record(const struct l2tpm *m, R **out)
{
	auto *r = static_cast<R *>(malloc(sizeof(R), M_L2TP, M_WAITOK | M_ZERO));
	if (int e = take_cfg(m, false, &r->cfg)) {
		free(r, M_L2TP);
		return e;
	}
	r->cfg_len = static_cast<decltype(r->cfg_len)>(m->l2tpm_cfg_len);
	*out = r;
	return 0;
}

// A change replaces the stored bytes only once the new ones are in.
template <typename R>
int change_cfg(const struct l2tpm *m, R *r)
{
	uint8_t *c;
	if (int e = take_cfg(m, true, &c))
		return e;
	free(r->cfg, M_L2TP);
	r->cfg = c;
	r->cfg_len = static_cast<decltype(r->cfg_len)>(m->l2tpm_cfg_len);
	return 0;
}

template <typename R>
void free_cfg_record(R *r)
{
	free(r->cfg, M_L2TP);
	free(r, M_L2TP);
}

// The answer of a get or get-next: the stored bytes to the caller's
// buffer, the reply into the slot.
template <typename R, typename L, typename P>
int answer(const struct l2tp_req *rq, const R *r, uint32_t stored, const uint8_t *cfg, L mlen, P mput,
    const char *who, struct mbuf **mp)
{
	if (rq->m.l2tpm_cfg_len < stored)
		return E2BIG;
	uint32_t len = mlen(r);
	auto *b = static_cast<uint8_t *>(malloc(len ? len : 1, M_TEMP, M_NOWAIT | M_ZERO));
	if (b == nullptr)
		return ENOBUFS;
	if (int e = copyout(cfg, rq->m.l2tpm_cfg_ptr, stored)) {
		free(b, M_TEMP);
		return e;
	}
	// Bytes the reply does not name keep the request's values.
	memcpy(b, &rq->m, len < sizeof(rq->m) ? len : sizeof(rq->m));
	if (len > L2TPM_LEN && rq->have_addrs) {
		uint32_t n = len - L2TPM_LEN < L2TP_ADDR_AREA ? len - L2TPM_LEN : L2TP_ADDR_AREA;
		uint8_t area[L2TP_ADDR_AREA];
		memcpy(area, &rq->local, sizeof(rq->local));
		memcpy(area + sizeof(rq->local), &rq->remote, sizeof(rq->remote));
		memcpy(b + L2TPM_LEN, area, n);
	}
	uint32_t put = mput(rq->m.l2tpm_op, rq->m.l2tpm_seq, r, b);
	if (put != len)
		panic("%s length did not match", who);
	struct mbuf *m = rts_getbuf((int)len, nullptr, 0);
	if (m == nullptr) {
		free(b, M_TEMP);
		return ENOBUFS;
	}
	m_copyback(m, 0, (int)len, b);
	free(b, M_TEMP);
	*mp = m;
	return -1;
}

void put_header(uint8_t *msg, int op, uint32_t seq, uint32_t len, uint8_t subtype)
{
	auto *h = reinterpret_cast<struct l2tpm *>(msg);
	h->l2tpm_version = L2TPM_VERSION;
	h->l2tpm_type = RTS_TYPE_L2TP;
	h->l2tpm_op = (uint8_t)op;
	h->l2tpm_flags = 0;
	h->l2tpm_len = len;
	h->l2tpm_seq = seq;
	h->l2tpm_addr_off = L2TPM_LEN;
	h->l2tpm_subtype = subtype;
}

[[noreturn]] void tree_lost(const char *what)
{
	panic("Assertion %s (file %s, line %d) failed!", what, "sys/netrtsock/l2tp/rtsock_l2tp_msg.cc", __LINE__);
}

// ---- the tunnel route ----

void build_tun_prefix(const struct l2tp_tun_cfg *t, uint8_t *p)
{
	be32enc(p, t->key.local_addr);
	be32enc(p + 4, t->remote_addr);
	p[8] = 17;
	be16enc(p + 9, t->local_port);
	log(LOG_DEBUG,
	    "%s: prefix 0x%2x.0x%2x.0x%2x.0x%2x.0x%2x.0x%2x.0x%2x.0x%2x.0x%2x.0x%2x.0x%2x\n",
	    "l2tp_build_tun_rt_prefix", p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10]);
}

struct l2tp_rt_priv *route_find(const struct rtb *rtb, const uint8_t *prefix)
{
	for (struct l2tp_rt_priv *p = l2tp_routes; p != nullptr; p = p->next)
		if (p->rtb == rtb && memcmp(p->prefix, prefix, sizeof(p->prefix)) == 0)
			return p;
	return nullptr;
}

int l2tp_tun_add_routes(struct l2tp_tun_cfg *t, struct ifl_t *svc)
{
	const char *fn = "l2tp_tun_add_routes";
	uint8_t af = t->af;
	struct iff_t *iff = af >= 1 && af <= 80 ? iff_find(svc, af) : nullptr;
	struct rtb *rtb = iff != nullptr ? rt_table_get(iff->iff_af, iff->iff_rtbid) : nullptr;
	if (rtb == nullptr) {
		log(LOG_ERR, "%s: rtb cannot be found ifl %d, af %d\n", fn, (int)svc->ifl_index, af);
		return ENOENT;
	}
	if (iff->iff_procs == nullptr || iff->iff_procs->slot[IFFP_NHREQUEST] == nullptr) {
		log(LOG_ERR, "%s: iff %p, nhreq %p\n", fn, (void *)iff, (void *)nullptr);
		return ENOENT;
	}
	struct rnh_t *svc_nh = l2tp_services_rnh != nullptr ? l2tp_services_rnh(iff) : nullptr;
	if (svc_nh == nullptr) {
		log(LOG_DEBUG, "%s: services rnh not found\n", fn);
		return ENOENT;
	}
	struct ifl_t *local = ifd_local != nullptr ? ifl_find(ifd_local, rtb->rtb_id) : nullptr;
	if (local == nullptr) {
		log(LOG_ERR, ".local. ifl not found for rtb\n");
		return ENOENT;
	}
	if (rtb->rtb_recv_nh == nullptr) {
		log(LOG_ERR, "local nexthop not found for rtb\n");
		return ENOENT;
	}
	uint8_t prefix[L2TP_TUN_PREFIX_LEN];
	build_tun_prefix(t, prefix);
	if (struct l2tp_rt_priv *p = route_find(rtb, prefix)) {
		if (p->refcnt == 0)
			panic("Assertion %s (file %s, line %d) failed!", "priv->refcnt > 0", __FILE__, __LINE__);
		p->refcnt++;
		t->route = p;
		log(LOG_DEBUG, "%s: rt found %p, cnt %d\n", fn, (void *)p->rt, p->refcnt);
		return 0;
	}
	// The tunnel's packets go to the services card, and what comes back for
	// the tunnel to the table's own next hop.
	auto *recs = static_cast<rnhlist_info_rec *>(malloc(2 * sizeof(rnhlist_info_rec), M_TEMP, M_NOWAIT | M_ZERO));
	if (recs == nullptr)
		return ENOMEM;
	const struct rnh_t *members[2] = { svc_nh, rtb->rtb_recv_nh };
	const uint32_t units[2] = { svc->ifl_index, local->ifl_index };
	for (int i = 0; i < 2; i++) {
		recs[i].rnhi_len = RNHLIST_INFO_SIZE;
		recs[i].rnhi_nh_type = RNH_UNICAST;
		recs[i].rnhi_nh_flags = members[i]->rnh_flags;
		recs[i].rnhi_ifl_index.index = units[i];
		recs[i].rnhi_nh_index.index = members[i]->rnh_index;
	}
	struct rnh_t *list = nullptr;
	int err = rnhlist_request(rtb, 3, 2 * RNHLIST_INFO_SIZE, recs, 0, af, rtb->rtb_id, &list, 0, 0, 0, 0, 0);
	free(recs, M_TEMP);
	if (err != 0)
		return err;
	if (list == nullptr)
		return ENOENT;
	auto *p = static_cast<struct l2tp_rt_priv *>(malloc(sizeof(struct l2tp_rt_priv), M_L2TP, M_NOWAIT | M_ZERO));
	if (p == nullptr)
		return ENOMEM;
	p->marker = 8;
	p->refcnt = 1;
	p->rtb = rtb;
	memcpy(p->prefix, prefix, sizeof(prefix));
	p->rt = rt_add(rtb, L2TP_TUN_PREFIX_BITS, prefix, 0, 7, svc->ifl_index, 0x800, list, nullptr);
	if (p->rt == nullptr) {
		free(p, M_L2TP);
		return ENOMEM;
	}
	log(LOG_DEBUG, "%s: add new route %p", fn, (void *)p->rt);
	p->next = l2tp_routes;
	l2tp_routes = p;
	t->route = p;
	return 0;
}

// ---- locating records ----

struct l2tp_global_cfg *global_lookup(uint16_t pic_id)
{
	if (!global_root_initialized)
		return nullptr;
	return global_of(patricia_get(&l2tp_global_root, sizeof(pic_id), &pic_id));
}

// ---- global records (subtype 4) ----

int rts_l2tp_globalmproc(struct l2tp_req *rq, struct mbuf **mp)
{
	const char *fn = "l2tp_global_request";
	struct l2tpm *m = &rq->m;
	if (m->l2tpm_op < OP_ADD || m->l2tpm_op > OP_GETNEXT)
		return EOPNOTSUPP;
	global_root_init();
	uint16_t key = m->l2tpm_pic_id;
	struct l2tp_global_cfg *g = global_lookup(key);
	switch (m->l2tpm_op) {
	case OP_ADD: {
		// The record keeps its length in 16 bits.
		if (m->l2tpm_cfg_len > L2TP_CFG_MAX || m->l2tpm_cfg_len > 0xffff)
			return E2BIG;
		if (g != nullptr)
			return EEXIST;
		if (int e = new_cfg_record(m, &g))
			return e;
		g->pic_id = key;
		g->l2tp_global_tun_group_cfg_root = new_root(sizeof(uint16_t));
		if (g->l2tp_global_tun_group_cfg_root == nullptr) {
			free_cfg_record(g);
			return ENOMEM;
		}
		patricia_node_init_length(&g->l2tp_global_node, sizeof(uint16_t));
		if (!patricia_add(&l2tp_global_root, &g->l2tp_global_node)) {
			log(LOG_WARNING, "%s: pat add failed pic %d\n", fn, key);
			free(g->l2tp_global_tun_group_cfg_root, M_L2TP);
			free_cfg_record(g);
			return EEXIST;
		}
		rts_l2tp_global_ifstate_attach(g);
		return 0;
	}
	case OP_CHANGE: {
		if (m->l2tpm_cfg_len > L2TP_CFG_MAX || m->l2tpm_cfg_len > 0xffff)
			return E2BIG;
		if (g == nullptr) {
			log(LOG_ERR, "%s: global config not found\n", fn);
			return ENOENT;
		}
		if (int e = change_cfg(m, g))
			return e;
		rts_l2tp_global_ifstate_change(g);
		return 0;
	}
	case OP_DELETE:
		if (g == nullptr) {
			log(LOG_ERR, "%s: global config not found\n", fn);
			return ENOENT;
		}
		if (g->n_groups != 0)
			return ENOTEMPTY;
		rts_l2tp_global_ifstate_detach(g, m->l2tpm_cfg_len, m->l2tpm_cfg_ptr);
		if (!patricia_delete(&l2tp_global_root, &g->l2tp_global_node))
			tree_lost("patricia_delete(&l2tp_global_root, &node->l2tp_global_node)");
		free(g->l2tp_global_tun_group_cfg_root, M_L2TP);
		free_cfg_record(g);
		return 0;
	case OP_GET:
		if (g == nullptr) {
			log(LOG_ERR, "%s: global config not found\n", fn);
			return ENOENT;
		}
		break;
	case OP_GETNEXT:
		g = g != nullptr ? global_of(patricia_find_next(&l2tp_global_root, &g->l2tp_global_node))
				 : global_of(patricia_find_next(&l2tp_global_root, nullptr));
		if (g == nullptr)
			return ENOENT;
		break;
	}
	return answer(rq, g, g->cfg_len, g->cfg, l2tp_global_mlen, rts_l2tp_globalmput, "rts_l2tp_globalmproc", mp);
}

// ---- tunnel groups (subtype 3) ----

int rts_l2tp_tunnel_groupmproc(struct l2tp_req *rq, struct mbuf **mp)
{
	const char *fn = "l2tp_tunnel_group_request";
	struct l2tpm *m = &rq->m;
	if (m->l2tpm_op < OP_ADD || m->l2tpm_op > OP_GETNEXT)
		return EOPNOTSUPP;
	struct l2tp_global_cfg *gl = global_lookup(m->l2tpm_pic_id);
	if (gl == nullptr)
		return ENXIO;
	struct patroot *root = gl->l2tp_global_tun_group_cfg_root;
	uint16_t key = m->l2tpm_tun_grp_id;
	struct l2tp_tun_group_cfg *g = group_of(patricia_get(root, sizeof(key), &key));
	switch (m->l2tpm_op) {
	case OP_ADD: {
		if (m->l2tpm_cfg_len > L2TP_CFG_MAX || m->l2tpm_cfg_len > 0xffff)
			return E2BIG;
		if (g != nullptr)
			return EEXIST;
		if (int e = new_cfg_record(m, &g))
			return e;
		g->tun_grp_id = key;
		g->pic_id = gl->pic_id;
		g->l2tp_tun_cfg_root = new_root(sizeof(struct l2tp_tun_key));
		if (g->l2tp_tun_cfg_root == nullptr) {
			free_cfg_record(g);
			return ENOMEM;
		}
		patricia_node_init_length(&g->l2tp_tun_group_node, sizeof(uint16_t));
		if (!patricia_add(root, &g->l2tp_tun_group_node)) {
			log(LOG_WARNING, "%s: pat add failed tun grp id %d\n", fn, key);
			free(g->l2tp_tun_cfg_root, M_L2TP);
			free_cfg_record(g);
			return EEXIST;
		}
		g->global = gl;
		gl->n_groups++;
		rts_l2tp_tun_group_ifstate_attach(g);
		return 0;
	}
	case OP_CHANGE: {
		if (m->l2tpm_cfg_len > L2TP_CFG_MAX || m->l2tpm_cfg_len > 0xffff)
			return E2BIG;
		if (g == nullptr) {
			log(LOG_ERR, "%s: tun grp not found\n", fn);
			return ENOENT;
		}
		if (int e = change_cfg(m, g))
			return e;
		rts_l2tp_tun_group_ifstate_change(g);
		return 0;
	}
	case OP_DELETE:
		if (g == nullptr) {
			log(LOG_ERR, "%s: tun grp not found\n", fn);
			return ENOENT;
		}
		if (g->n_tunnels != 0)
			return ENOTEMPTY;
		rts_l2tp_tun_group_ifstate_detach(g, m->l2tpm_cfg_len, m->l2tpm_cfg_ptr);
		gl->n_groups--;
		if (!patricia_delete(root, &g->l2tp_tun_group_node))
			tree_lost("patricia_delete(l2tp_global_tun_group_cfg_root, &tun_group_node->l2tp_tun_group_node)");
		free(g->l2tp_tun_cfg_root, M_L2TP);
		free_cfg_record(g);
		return 0;
	case OP_GET:
		if (g == nullptr) {
			log(LOG_ERR, "%s: tun grp not found\n", fn);
			return ENOENT;
		}
		break;
	case OP_GETNEXT:
		g = group_of(patricia_find_next(root, g != nullptr ? &g->l2tp_tun_group_node : nullptr));
		if (g == nullptr)
			return ENOENT;
		break;
	}
	return answer(rq, g, g->cfg_len, g->cfg, l2tp_tunnel_group_mlen, rts_l2tp_tunnel_groupmput,
	    "rts_l2tp_tunnel_groupmproc", mp);
}

// ---- tunnels (subtype 1) ----

// The services card's unit 0, named by the tunnel add.
int l2tp_check_ifl_from_pic(const struct l2tp_req *rq, struct ifl_t **out)
{
	if (!rq->m.l2tpm_pic_name_present || !rq->have_name)
		return ENXIO;
	struct ifd_t *ifd = ifd_find(rq->name, (uint32_t)strlen(rq->name));
	if (ifd == nullptr) {
		log(LOG_ERR, "%s:, if name %s not found\n", "l2tp_check_ifl_from_pic", rq->name);
		return ENOENT;
	}
	struct ifl_t *ifl = ifl_find(ifd, 0);
	if (ifl == nullptr) {
		log(LOG_ERR, "%s:, ifl %s.%d not found\n", "l2tp_check_ifl_from_pic", rq->name, 0);
		return ENOENT;
	}
	*out = ifl;
	return 0;
}

int rts_l2tp_tunnelmproc(struct l2tp_req *rq, struct mbuf **mp)
{
	const char *fn = "l2tp_tunnel_request";
	struct l2tpm *m = &rq->m;
	if (m->l2tpm_op < OP_ADD || m->l2tpm_op > OP_GETNEXT)
		return EOPNOTSUPP;
	dump(rq);
	struct l2tp_tun_group_cfg *g = l2tp_get_tunnel_group_node_from_idx(m->l2tpm_pic_id, m->l2tpm_tun_grp_id);
	if (g == nullptr || g->l2tp_tun_cfg_root == nullptr)
		return ENXIO;
	struct patroot *root = g->l2tp_tun_cfg_root;
	struct l2tp_tun_cfg *t = l2tp_get_tunnel_node_from_key(root, m->l2tpm_tun_id, rq->local.addr);
	switch (m->l2tpm_op) {
	case OP_ADD: {
		if (m->l2tpm_cfg_len > L2TP_CFG_MAX)
			return E2BIG;
		struct ifl_t *svc = nullptr;
		if (int e = l2tp_check_ifl_from_pic(rq, &svc))
			return e;
		if (t != nullptr)
			return EEXIST;
		t = static_cast<struct l2tp_tun_cfg *>(malloc(sizeof(*t), M_L2TP, M_WAITOK | M_ZERO));
		t->key.tun_id = m->l2tpm_tun_id;
		t->key.local_addr = rq->local.addr;
		t->local_port = rq->local.port;
		t->remote_addr = rq->remote.addr;
		t->remote_port = rq->remote.port;
		t->af = m->l2tpm_af;
		if (int e = l2tp_tun_add_routes(t, svc)) {
			log(LOG_DEBUG, "%s: coudnt add route\n", fn);
			free_cfg_record(t);
			return e;
		}
		int e = take_cfg(m, false, &t->cfg);
		if (e != 0) {
			if (e != ENOMEM)
				log(LOG_DEBUG, "%s: copyin err %d\n", fn, e);
			l2tp_tun_delete_routes(t);
			free_cfg_record(t);
			return e;
		}
		t->cfg_len = m->l2tpm_cfg_len;
		patricia_root_init(&t->l2tp_tun_session_root, false, sizeof(uint16_t), 0);
		patricia_node_init_length(&t->l2tp_tun_node, sizeof(struct l2tp_tun_key));
		if (!patricia_add(root, &t->l2tp_tun_node)) {
			log(LOG_WARNING, "%s: pat add failed\n", fn);
			l2tp_tun_delete_routes(t);
			free_cfg_record(t);
			return EEXIST;
		}
		t->group = g;
		g->n_tunnels++;
		rts_l2tp_tunnel_ifstate_attach(t);
		return 0;
	}
	case OP_CHANGE: {
		if (m->l2tpm_cfg_len > L2TP_CFG_MAX)
			return E2BIG;
		if (t == nullptr) {
			log(LOG_ERR, "%s:, tun node not found\n", fn);
			return ENOENT;
		}
		if (int e = change_cfg(m, t))
			return e;
		rts_l2tp_tunnel_ifstate_change(t);
		return 0;
	}
	case OP_DELETE: {
		if (t == nullptr) {
			log(LOG_ERR, "%s: tun not found\n", fn);
			return ENOENT;
		}
		if (t->n_sessions != 0)
			return ENOTEMPTY;
		if (int e = l2tp_tun_delete_routes(t)) {
			log(LOG_DEBUG, "%s: rt delete\n", fn);
			return e;
		}
		rts_l2tp_tunnel_ifstate_detach(t, m->l2tpm_cfg_len, m->l2tpm_cfg_ptr);
		g->n_tunnels--;
		if (!patricia_delete(root, &t->l2tp_tun_node))
			tree_lost("patricia_delete(l2tp_tun_cfg_root, &l2tp_tun_node->l2tp_tun_node)");
		free_cfg_record(t);
		return 0;
	}
	case OP_GET:
		if (t == nullptr) {
			log(LOG_ERR, "%s: tun not found\n", fn);
			return ENOENT;
		}
		break;
	case OP_GETNEXT:
		t = tunnel_of(patricia_find_next(root, t != nullptr ? &t->l2tp_tun_node : nullptr));
		if (t == nullptr) {
			log(LOG_ERR, "%s: tun not found\n", fn);
			return ENOENT;
		}
		break;
	}
	return answer(rq, t, t->cfg_len, t->cfg, l2tp_tunnel_mlen, rts_l2tp_tunnelmput, "rts_l2tp_tunnelmproc", mp);
}

// ---- sessions (subtype 2) ----

void session_state(struct ifl_t *ifl, int state, int line)
{
	if (ifl == nullptr)
		return;
	if (services_set_l2tp_session_state_func == nullptr) {
		log(LOG_ERR, "%s:%d: l2tp session state update not done \n", "l2tp_session_request", line);
		return;
	}
	services_set_l2tp_session_state_func(ifl, state);
}

int rts_l2tp_sessionmproc(struct l2tp_req *rq, struct mbuf **mp)
{
	const char *fn = "l2tp_session_request";
	struct l2tpm *m = &rq->m;
	if (m->l2tpm_op < OP_ADD || m->l2tpm_op > OP_GETNEXT)
		return EOPNOTSUPP;
	dump(rq);
	struct ifl_t *ifl = nullptr;
	if (m->l2tpm_ifl_index != 0) {
		ifl = ifl_get_by_index(m->l2tpm_ifl_index);
		if (ifl == nullptr && m->l2tpm_op != OP_DELETE) {
			log(LOG_ERR, "%s: cannot look up the l2tp session ifl id = %d \n", fn, (int)m->l2tpm_ifl_index);
			return ENXIO;
		}
	}
	struct l2tp_tun_group_cfg *g = l2tp_get_tunnel_group_node_from_idx(m->l2tpm_pic_id, m->l2tpm_tun_grp_id);
	if (g == nullptr || g->l2tp_tun_cfg_root == nullptr)
		return ENXIO;
	struct l2tp_tun_cfg *t = l2tp_get_tunnel_node_from_key(g->l2tp_tun_cfg_root, m->l2tpm_tun_id, rq->local.addr);
	if (t == nullptr)
		return ENXIO;
	struct patroot *root = &t->l2tp_tun_session_root;
	uint16_t key = m->l2tpm_sess_id;
	struct l2tp_ses_cfg *s = session_of(patricia_get(root, sizeof(key), &key));
	switch (m->l2tpm_op) {
	case OP_ADD: {
		if (m->l2tpm_cfg_len > L2TP_CFG_MAX)
			return E2BIG;
		if (s != nullptr)
			return EEXIST;
		if (int e = new_cfg_record(m, &s))
			return e;
		s->sess_id = key;
		patricia_node_init_length(&s->l2tp_ses_node, sizeof(uint16_t));
		if (!patricia_add(root, &s->l2tp_ses_node)) {
			log(LOG_WARNING, "%s: pat add failed tun-%d, ses-%d", fn, t->key.tun_id, key);
			free_cfg_record(s);
			return EEXIST;
		}
		s->tunnel = t;
		t->n_sessions++;
		rts_l2tp_session_ifstate_attach(s);
		session_state(ifl, 1, 1073);
		return 0;
	}
	case OP_CHANGE: {
		if (m->l2tpm_cfg_len > L2TP_CFG_MAX)
			return E2BIG;
		if (s == nullptr) {
			log(LOG_ERR, "%s: ses not found\n", fn);
			return ENOENT;
		}
		if (int e = change_cfg(m, s))
			return e;
		rts_l2tp_session_ifstate_change(s);
		return 0;
	}
	case OP_DELETE:
		if (s == nullptr) {
			log(LOG_ERR, "%s: ses not found\n", fn);
			return ENOENT;
		}
		rts_l2tp_session_ifstate_detach(s, m->l2tpm_cfg_len, m->l2tpm_cfg_ptr);
		t->n_sessions--;
		if (!patricia_delete(root, &s->l2tp_ses_node))
			tree_lost("patricia_delete(&l2tp_tun_node->l2tp_tun_session_root, &l2tp_ses_node->l2tp_ses_node)");
		free_cfg_record(s);
		session_state(ifl, 0, 1136);
		return 0;
	case OP_GET:
		if (s == nullptr) {
			log(LOG_ERR, "%s: ses not found\n", fn);
			return ENOENT;
		}
		break;
	case OP_GETNEXT:
		s = session_of(patricia_find_next(root, s != nullptr ? &s->l2tp_ses_node : nullptr));
		if (s == nullptr) {
			log(LOG_ERR, "%s: ses not found\n", fn);
			return ENOENT;
		}
		break;
	}
	return answer(rq, s, s->cfg_len, s->cfg, l2tp_session_mlen, rts_l2tp_sessionmput, "rts_l2tp_sessionmproc", mp);
}

// Reads and validates the request; the address area and the name are
// taken only where the message holds them.
int read_request(struct mbuf *m, struct l2tp_req *rq)
{
	memset(rq, 0, sizeof(*rq));
	uint32_t have = m->m_flags & M_PKTHDR ? (uint32_t)m->m_pkthdr.len : (uint32_t)m_length(m, nullptr);
	m_copydata(m, 0, (int)(have < sizeof(rq->m) ? have : sizeof(rq->m)), reinterpret_cast<char *>(&rq->m));
	struct l2tpm *h = &rq->m;
	uint32_t total = h->l2tpm_len < have ? h->l2tpm_len : have;
	if (h->l2tpm_version >= L2TPM_VERSION && h->l2tpm_len < L2TPM_LEN)
		return EMSGSIZE;
	if (h->l2tpm_len < h->l2tpm_addr_off || (have < sizeof(rq->m) && h->l2tpm_version >= L2TPM_VERSION))
		return EMSGSIZE;
	if ((h->l2tpm_version >= L2TPM_VERSION && h->l2tpm_addr_off < L2TPM_LEN) || h->l2tpm_addr_off < L2TPM_OLD_MIN)
		return EINVAL;
	log(LOG_DEBUG, "%s: op %d, subtype %d", "rts_l2tpmproc", h->l2tpm_op, h->l2tpm_subtype);
	if (h->l2tpm_subtype < L2TP_SUB_TUNNEL || h->l2tpm_subtype > L2TP_SUB_LNS_SESSION || h->l2tpm_af != L2TP_AF_INET)
		return EINVAL;
	// An older sender's fixed part may end early: what it lacks reads 0.
	uint32_t a = h->l2tpm_addr_off;
	if ((uint64_t)a + L2TP_ADDR_AREA <= total) {
		m_copydata(m, (int)a, sizeof(rq->local), reinterpret_cast<char *>(&rq->local));
		m_copydata(m, (int)a + 16, sizeof(rq->remote), reinterpret_cast<char *>(&rq->remote));
		sin_ntoh(&rq->local);
		sin_ntoh(&rq->remote);
		rq->have_addrs = true;
	}
	if (rq->have_addrs && total > a + L2TP_ADDR_AREA) {
		uint32_t n = total - a - L2TP_ADDR_AREA;
		if (n > IFD_NAMELEN)
			n = IFD_NAMELEN;
		m_copydata(m, (int)(a + L2TP_ADDR_AREA), (int)n, rq->name);
		rq->have_name = memchr(rq->name, 0, n) != nullptr;
	}
	// The endpoints must lie inside the message.
	if (!rq->have_addrs && h->l2tpm_subtype != L2TP_SUB_GLOBAL && h->l2tpm_subtype != L2TP_SUB_TUN_GROUP)
		return EMSGSIZE;
	return 0;
}

} // namespace

struct l2tp_global_cfg *l2tp_get_global_node_from_idx(uint16_t pic_id) { return global_lookup(pic_id); }

struct l2tp_tun_group_cfg *l2tp_get_tunnel_group_node_from_idx(uint16_t pic_id, uint16_t tun_grp_id)
{
	struct l2tp_global_cfg *g = global_lookup(pic_id);
	if (g == nullptr || g->l2tp_global_tun_group_cfg_root == nullptr)
		return nullptr;
	return group_of(patricia_get(g->l2tp_global_tun_group_cfg_root, sizeof(tun_grp_id), &tun_grp_id));
}

struct l2tp_tun_cfg *l2tp_get_tunnel_node_from_key(struct patroot *root, uint16_t tun_id, uint32_t local_addr)
{
	if (root == nullptr)
		return nullptr;
	struct l2tp_tun_key k = { local_addr, tun_id, 0 };
	return tunnel_of(patricia_get(root, sizeof(k), &k));
}

int l2tp_tun_delete_routes(struct l2tp_tun_cfg *t)
{
	const char *fn = "l2tp_tun_delete_routes";
	if (t == nullptr) {
		log(LOG_ERR, "%s:invalid value rt %p, af %d\n", fn, (void *)nullptr, 0);
		return EINVAL;
	}
	if (t->route == nullptr)
		return EINVAL;
	if (t->af != L2TP_AF_INET) {
		log(LOG_DEBUG, "%s:invalid value rt %p, af %d\n", fn, (void *)t->route->rt, t->af);
		return EINVAL;
	}
	struct l2tp_rt_priv *p = t->route;
	if (p->refcnt == 0)
		panic("Assertion %s (file %s, line %d) failed!", "priv->refcnt > 0", __FILE__, __LINE__);
	p->refcnt--;
	t->route = nullptr;
	log(LOG_DEBUG, "%s:, rt %p, refcnt %d\n", fn, (void *)p->rt, p->refcnt);
	if (p->refcnt != 0)
		return 0;
	struct rtb *rtb = rt_table_get(L2TP_AF_INET, p->rt->rt_table_id != 0 ? p->rt->rt_table_id : p->rtb->rtb_id);
	if (rtb == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "rtb", __FILE__, __LINE__);
	rt_delete(rtb, p->rt);
	for (struct l2tp_rt_priv **pp = &l2tp_routes; *pp != nullptr; pp = &(*pp)->next)
		if (*pp == p) {
			*pp = p->next;
			break;
		}
	free(p, M_L2TP);
	return 0;
}

uint32_t l2tp_global_mlen(const struct l2tp_global_cfg *g) { return g != nullptr ? L2TP_GLOBAL_MLEN : 0; }
uint32_t l2tp_tunnel_group_mlen(const struct l2tp_tun_group_cfg *) { return L2TP_TUN_GROUP_MLEN; }
uint32_t l2tp_tunnel_mlen(const struct l2tp_tun_cfg *t) { return t->af == L2TP_AF_INET ? L2TP_TUNNEL_MLEN : 0; }

uint32_t l2tp_session_mlen(const struct l2tp_ses_cfg *s)
{
	if (s->tunnel == nullptr)
		panic("session cfg hanging in the air\n");
	return s->tunnel->af == L2TP_AF_INET ? L2TP_SESSION_MLEN : 0;
}

uint32_t rts_l2tp_globalmput(int op, uint32_t seq, const struct l2tp_global_cfg *g, uint8_t *msg)
{
	if (g == nullptr || msg == nullptr)
		return 0;
	put_header(msg, op, seq, L2TP_GLOBAL_MLEN, L2TP_SUB_GLOBAL);
	auto *h = reinterpret_cast<struct l2tpm *>(msg);
	h->l2tpm_pic_id = g->pic_id;
	h->l2tpm_cfg_len = g->cfg_len;
	return L2TP_GLOBAL_MLEN;
}

uint32_t rts_l2tp_tunnel_groupmput(int op, uint32_t seq, const struct l2tp_tun_group_cfg *g, uint8_t *msg)
{
	if (g == nullptr || msg == nullptr)
		return 0;
	put_header(msg, op, seq, L2TP_TUN_GROUP_MLEN, L2TP_SUB_TUN_GROUP);
	auto *h = reinterpret_cast<struct l2tpm *>(msg);
	h->l2tpm_pic_id = g->pic_id;
	h->l2tpm_tun_grp_id = g->tun_grp_id;
	h->l2tpm_cfg_len = g->cfg_len;
	return L2TP_TUN_GROUP_MLEN;
}

uint32_t rts_l2tp_tunnelmput(int op, uint32_t seq, const struct l2tp_tun_cfg *t, uint8_t *msg)
{
	uint32_t len = l2tp_tunnel_mlen(t);
	put_header(msg, op, seq, len, L2TP_SUB_TUNNEL);
	auto *h = reinterpret_cast<struct l2tpm *>(msg);
	h->l2tpm_af = t->af;
	h->l2tpm_tun_grp_id = t->group != nullptr ? t->group->tun_grp_id : 0;
	h->l2tpm_tun_id = t->key.tun_id;
	h->l2tpm_cfg_len = t->cfg_len;
	if (t->af == L2TP_AF_INET) {
		put_sin(msg + L2TPM_LEN, t->local_port, t->key.local_addr);
		put_sin(msg + L2TPM_LEN + 16, t->remote_port, t->remote_addr);
	}
	return len;
}

uint32_t rts_l2tp_sessionmput(int op, uint32_t seq, const struct l2tp_ses_cfg *s, uint8_t *msg)
{
	uint32_t len = l2tp_session_mlen(s);
	const struct l2tp_tun_cfg *t = s->tunnel;
	put_header(msg, op, seq, len, L2TP_SUB_SESSION);
	auto *h = reinterpret_cast<struct l2tpm *>(msg);
	h->l2tpm_af = t->af;
	h->l2tpm_tun_grp_id = t->group != nullptr ? t->group->tun_grp_id : 0;
	h->l2tpm_tun_id = t->key.tun_id;
	h->l2tpm_sess_id = s->sess_id;
	h->l2tpm_cfg_len = s->cfg_len;
	if (t->af == L2TP_AF_INET)
		put_sin(msg + L2TPM_LEN, t->local_port, t->key.local_addr);
	return len;
}

int rts_l2tpmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	struct l2tp_req rq;
	if (int e = read_request(m, &rq))
		return e;
	// The acknowledgement request is the sessions' to set, and lasts no
	// longer than this request.
	struct ack_bytes {
		routecb_t *cb;
		explicit ack_bytes(routecb_t *c) : cb(c) { clear(); }
		~ack_bytes() { clear(); }
		void clear()
		{
			cb->rtcb_ack_req = 0;
			cb->rtcb_ack_msg_type = 0;
			cb->rtcb_ack_obj_type = 0;
		}
	} ack(rtcb);
	rts_plain::req_scope scope(rtcb, RTS_TYPE_L2TP, rq.m.l2tpm_op, nullptr);
	switch (rq.m.l2tpm_subtype) {
	case L2TP_SUB_TUNNEL:
		return rts_l2tp_tunnelmproc(&rq, mp);
	case L2TP_SUB_SESSION:
		return rts_l2tp_sessionmproc(&rq, mp);
	case L2TP_SUB_TUN_GROUP:
		return rts_l2tp_tunnel_groupmproc(&rq, mp);
	case L2TP_SUB_GLOBAL:
		return rts_l2tp_globalmproc(&rq, mp);
	case L2TP_SUB_LAC_SESSION:
		return rts_l2tp_lac_sessionmproc(&rq.m, &rq.local, &rq.remote, rtcb);
	default:
		return rts_l2tp_lns_sessionmproc(&rq.m, &rq.local, &rq.remote, rtcb);
	}
}

namespace {

void rts_l2tp_msg_init(void *) { rts_msgproc_register(RTS_TYPE_L2TP, rts_l2tpmproc); }

} // namespace

SYSINIT(rts_l2tp_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_l2tp_msg_init, nullptr);
