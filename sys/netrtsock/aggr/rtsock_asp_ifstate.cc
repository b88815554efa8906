// Ifstate type 28: every services-card configuration node as a record of
// the chain. A deleted node's key, selector and delete blob move onto the
// record's delete identity, so the cards still receive the delete blob.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netrtsock/aggr/rtsock_asp.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_plain.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

struct rts_asp_ifstate {
	struct rts_ifstate ifs;
	struct asp_del_ident *del;
};

rts_asp_ifstate *rec_of(struct rts_ifstate *ifs) { return reinterpret_cast<rts_asp_ifstate *>(ifs); }

struct asp_node *node_of(struct rts_ifstate **field)
{
	return field != nullptr && *field != nullptr ? __containerof(field, struct asp_node, ifs) : nullptr;
}

int rts_aspasyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
    struct rts_ifstate **field)
{
	if (owner == nullptr || *owner == nullptr || (*owner)->rts_ifcl_type != IFSTATE_CLIENT_USER_DAEMON)
		return IFS_ASYNC_NOTHING;
	routecb_t *rtcb = rts_client_rtcb(owner);
	struct rts_ifstate *ifs = rts_ifstate_of_ident(ident);
	rts_asp_ifstate *r = rec_of(ifs);
	uint8_t b[ASPM_LEN];
	if (op == RTM_DELETE) {
		if (r->del == nullptr)
			return EINVAL;
		if (rts_aspdelmput(r->del, b) != rts_aspdelmlen())
			panic("rts_aspdelmput length mismatch");
	} else {
		struct asp_node *n = r->del == nullptr ? node_of(field) : nullptr;
		if (n == nullptr)
			return EINVAL;
		if (rts_aspmput(op, 0, n, b) != rts_aspmlen())
			panic("rts_aspasyncmsg length mismatch");
	}
	struct mbuf *m = rts_getbuf((int)ASPM_LEN, nullptr, 0);
	if (m == nullptr)
		return ENOBUFS;
	m_copyback(m, 0, (int)ASPM_LEN, b);
	int error = rts_inputifstate(m, ifs, rtcb);
	if (error != 0)
		m_freem(m);
	return error;
}

void rts_asp_cfg_ifstate_free(struct rts_ifstate *ifs)
{
	rts_asp_ifstate *r = rec_of(ifs);
	if (r->del != nullptr) {
		free(r->del->blob, M_ASP);
		free(r->del, M_IFSTATE);
	}
	free(r, M_IFSTATE);
}

const struct rts_ifstate_methods rts_asp_cfg_methods = { rts_aspasyncmsg, nullptr, nullptr, rts_asp_cfg_ifstate_free,
	nullptr, nullptr, nullptr, nullptr, nullptr };

void rts_asp_cfg_ifstate_init(void *)
{
	if (rts_ifstate_registry == nullptr)
		return;
	int ret = rts_ifstate_register(IFS_TYPE_ASP_CFG, &rts_asp_cfg_methods, 0);
	if (ret != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netrtsock/rtsock_asp_ifstate", __LINE__);
}

} // namespace

uint32_t rts_aspdelmput(const struct asp_del_ident *d, uint8_t *b)
{
	struct aspm m = {};
	rts_plain::sm_header(reinterpret_cast<uint8_t *>(&m), 0, ASP_VERSION, RTS_TYPE_ASP, RTM_DELETE, 0, ASPM_LEN, 0,
	    ASPM_LEN);
	m.blob_len = d->blob_len;
	m.selector = d->selector;
	m.kind = d->kind;
	m.id = d->id;
	memcpy(b, &m, sizeof(m));
	return ASPM_LEN;
}

void rts_asp_ifstate_attach(struct asp_node *n)
{
	if (rts_ifstate_type_methods(IFS_TYPE_ASP_CFG) == nullptr)
		return;
	auto *r = static_cast<rts_asp_ifstate *>(malloc(sizeof(rts_asp_ifstate), M_IFSTATE, M_NOWAIT | M_ZERO));
	if (r == nullptr) {
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_asp_ifstate_attach");
		return;
	}
	struct rts_ifstate_ident *ident = nullptr;
	if (rts_ifstate_new(&r->ifs, IFS_TYPE_ASP_CFG, &n->ifs, &ident, 0, 0) != 0) {
		free(r, M_IFSTATE);
		n->ifs = nullptr;
		return;
	}
	rts_ifstate_stamp_sender(ident);
}

void rts_asp_ifstate_change(struct asp_node *n)
{
	if (n->ifs == nullptr)
		return;
	struct rts_ifstate_ident *ident = nullptr;
	rts_ifstate_chg(n->ifs, &ident, 0);
	rts_ifstate_stamp_sender(&n->ifs->rts_ifs_ident);
}

void rts_asp_ifstate_detach(struct asp_node *n, uint8_t *blob, uint16_t len)
{
	struct rts_ifstate *ifs = n->ifs;
	if (ifs == nullptr) {
		free(blob, M_ASP);
		return;
	}
	auto *d = static_cast<asp_del_ident *>(malloc(sizeof(asp_del_ident), M_IFSTATE, M_NOWAIT | M_ZERO));
	if (d != nullptr) {
		d->selector = n->selector;
		d->kind = n->kind;
		d->id = n->id;
		d->blob_len = blob != nullptr ? len : 0;
		d->blob = blob;
	} else
		free(blob, M_ASP);
	// Without an identity the delete still goes; its message is then
	// refused to readers rather than made up.
	rec_of(ifs)->del = d;
	rts_ifstate_stamp_sender(&ifs->rts_ifs_ident);
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
	n->ifs = nullptr;
}

bool rts_asp_ifstate_parts(struct rts_ifstate *ifs, struct asp_node **node, const struct asp_del_ident **del)
{
	if (ifs == nullptr || ifs->rts_ifs_ident.ifs_type != IFS_TYPE_ASP_CFG)
		return false;
	rts_asp_ifstate *r = rec_of(ifs);
	*del = r->del;
	*node = r->del == nullptr ? node_of(ifs->rts_ifs_ptr.get()) : nullptr;
	return true;
}

SYSINIT(rts_asp_ifstate, SI_SUB_IFSTATE, SI_ORDER_SECOND, rts_asp_cfg_ifstate_init, nullptr);
