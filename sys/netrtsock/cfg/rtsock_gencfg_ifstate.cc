// Ifstate type 39: the records of configuration blobs. A deleted blob's
// data (blob, key, peers) moves onto its record's delete identity, which
// keeps the kernel id taken until every client has read the delete.
#include "lib/libifstate/rtsock_ifstate.h"
#include "schema/gencfg.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/cfg/rtsock_gencfg.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_notify.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DECLARE(M_GENCFG);

namespace {

struct gencfg_delete_ident {
	uint16_t major, minor;
	uint32_t bloblen;
	uint32_t kernel_id;
	uint32_t flags;
	void *blob;
	struct gencfg_key *keyrec;
	uint16_t blob_version;
	uint8_t keylen;
	uint8_t npeers;
	gencfg_peerinfo_rec *peers;
	const struct mem_mgr *mgr;
};

struct rts_gencfg_ifstate {
	struct rts_ifstate ifs;
	union rts_client_mask ackmask;
	struct rts_substruct_head subs;   // peer-set changes on their way to the engines
	struct gencfg_delete_ident *del;
};

// A peer-set change: the engines' download reads the three masks.
struct gencfg_peer_subs {
	struct rts_substruct_node node;
	gencfg_t *owner;                  // null once the node is deleted
	uint32_t count;
	struct gencfg_peer_subs_data *data;   // M_GENCFG
};

// The info (host order): this head, then for keyed nodes the key length
// byte and the key, within the 16 + key length bytes the caller reserves.
struct __attribute__((packed)) rts_gencfg_info_head {
	uint16_t major, minor;
	uint32_t kernel_id;
	uint32_t flags;
};
static_assert(sizeof(struct rts_gencfg_info_head) == 12);
constexpr int GENCFG_INFO_LEN = 16;

struct rts_gencfg_ifstate *rec_of(struct rts_ifstate *ifs) { return reinterpret_cast<rts_gencfg_ifstate *>(ifs); }

gencfg_t *node_of(struct rts_ifstate **field)
{
	return field != nullptr ? __containerof(field, gencfg_t, gc_ifstate) : nullptr;
}

constexpr uint32_t bit(uint32_t c) { return 1u << c; }

uint32_t rts_gencfg_calcu_peer_mask(const gencfg_t *n)
{
	uint32_t m = bit(IFSTATE_CLIENT_USER_DAEMON) | bit(IFSTATE_CLIENT_PIC_PEER);
	if (n->gc_flags & GENCFG_F_REPLICA)
		m |= bit(IFSTATE_CLIENT_RE_PEER);
	if (!(n->gc_flags & GENCFG_F_NO_PFE))
		m |= bit(IFSTATE_CLIENT_PFE_PEER);
	return m;
}

bool tracked(const gencfg_t *n) { return n->gc_keyrec != nullptr && n->gc_major != GENCFG_MAJOR_PROXY; }

// A node rebuilt from a delete identity, for the delete's message.
void node_from_ident(const struct gencfg_delete_ident *d, gencfg_t *n)
{
	*n = {};
	n->gc_major = d->major;
	n->gc_minor = d->minor;
	n->gc_bloblen = d->bloblen;
	n->gc_kernel_id = d->kernel_id;
	n->gc_flags = d->flags;
	n->gc_blob = d->blob;
	n->gc_keyrec = d->keyrec;
	n->gc_keylen = d->keylen;
	n->gc_blob_version = d->blob_version;
	n->gc_npeers = d->npeers;
	n->gc_peerinfo = d->peers;
	n->gc_mem_mgr = d->mgr;
}

// Mode bit of a blob whose record later records queue behind on the way
// to the peers.
constexpr uint16_t GENCFG_IFS_BLOCK_REPL = 0x0080;
constexpr uint32_t GENCFG_MAJOR_BLOCKING = 25;

int rts_gencfgasyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
    struct rts_ifstate **)
{
	routecb_t *rtcb = rts_client_rtcb(owner);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	struct rts_ifstate *ifs = __containerof(ident, struct rts_ifstate, rts_ifs_ident);
	struct rts_gencfg_ifstate *r = rec_of(ifs);
	gencfg_t *n = node_of(ifs->rts_ifs_ptr);
	gencfg_t tmp;
	if (n == nullptr || op == RTM_DELETE) {
		if (r->del == nullptr)
			return n == nullptr ? IFS_ASYNC_NOTHING : EINVAL;
		node_from_ident(r->del, &tmp);
		tmp.gc_ifstate = ifs;
		n = &tmp;
	}
	struct mbuf *chain = nullptr;
	char kb[128];
	int error = rts_gencfgmput(op, 0, n, &chain);
	if (error != 0) {
		GENCFG_LOG("%s:%u: Error:%d from rts_gencfgmput() for gencfg node with major type: %u, minor type: %u, key: %s\n",
		    "rts_gencfgasyncmsg", __LINE__, error, n->gc_major, n->gc_minor, gencfg_print_key(n, kb, sizeof kb));
		return error;
	}
	// A refused message is freed by the delivery.
	error = rts_inputifstate_idl(chain, ifs, rtcb);
	if (error != 0)
		GENCFG_LOG("%s:%u: Error: %d from rts_inputifstste_idl() for gencfg node with major type: %u, minor type: %u, key: %s\n",
		    "rts_gencfgasyncmsg", __LINE__, error, n->gc_major, n->gc_minor, gencfg_print_key(n, kb, sizeof kb));
	return error;
}

struct rts_ifstate *rts_gencfg_ifstate_getparent(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	gencfg_t *n = node_of(field);
	if (n == nullptr)
		return nullptr;
	for (uint32_t i = 0; i < n->gc_ndeps; i++) {
		// A proxy's one entry names its object: that comes first.
		struct rts_ifstate *p = rts_gencfg_dependency_ifstate(n, &n->gc_depinfo[i]);
		if (p != nullptr && rts_ifstate_chk_if_interesting(client, p, 1) != nullptr)
			return p;
	}
	if (tracked(n) && n->gc_ifstate != nullptr &&
	    (n->gc_ifstate->rts_ifs_ident.ifs_flags & RTS_IFSTATE_ID_PENDING_DEL))
		return rtsock_peer_unconsumed_obj_get_del_pending(IFS_TYPE_GENCFG, n->gc_keyrec, n->gc_keylen + 5u, 0,
		    client);
	return nullptr;
}

void rts_gencfg_ifstate_free(struct rts_ifstate *ifs)
{
	struct rts_gencfg_ifstate *r = rec_of(ifs);
	struct gencfg_delete_ident *d = r->del;
	if (d != nullptr) {
		gencfg_id_release(d->kernel_id);
		struct gencfg_blob_stats_row *row = &gencfg_blob_stats[gencfg_slot(d->major)];
		uint32_t data = d->mgr == &default_mem_mgr || d->mgr == nullptr ? d->bloblen : 0;
		uint32_t ext = d->mgr != nullptr && d->mgr != &default_mem_mgr ? d->mgr->size(d->bloblen) : 0;
		uint32_t total = d->bloblen + (d->keyrec != nullptr ? d->keylen + 5u : 0) + 24u * d->npeers;
		row->data_size -= data <= row->data_size ? data : row->data_size;
		row->extmem_size -= ext <= row->extmem_size ? ext : row->extmem_size;
		row->total_size -= total <= row->total_size ? total : row->total_size;
		if (d->blob != nullptr && d->mgr != nullptr)
			d->mgr->del(d->blob, d->bloblen, M_GENCFG, d->mgr);
		if (d->keyrec != nullptr && d->major != GENCFG_MAJOR_PROXY) {
			struct rts_ifstate *parked = rtsock_peer_unconsumed_obj_free(IFS_TYPE_GENCFG, d->keyrec,
			    d->keylen + 5u, 0, ifs);
			if (parked != nullptr) {
				parked->rts_ifs_ident.ifs_flags &= (uint16_t)~RTS_IFSTATE_ID_PENDING_DEL;
				log(LOG_DEBUG, "%s(): Removing RTS_IFSTATE_ID_PENDING_DEL flag from GENCFG Major %d Minor %d\n",
				    "rts_gencfg_ifstate_free", (int)d->major, (int)d->minor);
			}
		}
		free(d->keyrec, M_GENCFG);
		free(d->peers, M_GENCFG);
		free(d, M_IFSTATE);
	}
	ifs_mask_release(IFS_TYPE_GENCFG, &r->ackmask);
	free(r, M_IFSTATE);
}

int rts_gencfg_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	struct rts_gencfg_ifstate *r = rec_of(__containerof(ident, struct rts_ifstate, rts_ifs_ident));
	gencfg_t tmp;
	gencfg_t *n = node_of(field);
	if (n == nullptr) {
		if (r->del == nullptr)
			return GENCFG_INFO_LEN;
		node_from_ident(r->del, &tmp);
		n = &tmp;
	}
	bool keyed = n->gc_keyrec != nullptr;
	int len = keyed ? GENCFG_INFO_LEN + n->gc_keylen : GENCFG_INFO_LEN;
	if (buffer != nullptr) {
		auto *b = static_cast<uint8_t *>(buffer);
		memset(b, 0, (size_t)len);
		struct rts_gencfg_info_head h = { n->gc_major, n->gc_minor, n->gc_kernel_id, n->gc_flags };
		memcpy(b, &h, sizeof(h));
		if (keyed) {
			b[sizeof(h)] = n->gc_keylen;
			memcpy(b + sizeof(h) + 1, n->gc_keyrec->key, n->gc_keylen);
		}
	}
	return len;
}

void rts_gencfg_retrospect(int op, struct rts_ifstate **field, struct rts_ifstate_ident *,
    struct rts_ifstate_client *client)
{
	gencfg_t *n = node_of(field);
	if (op == RTM_DELETE || n == nullptr || client == nullptr || n->gc_ifstate == nullptr)
		return;
	uint32_t type = client->rts_ifcl_type;
	bool drop = ((type == IFSTATE_CLIENT_PFE_PEER || type == IFSTATE_CLIENT_PIC_PEER) &&
			(n->gc_flags & GENCFG_F_NO_PFE)) ||
		    (type == IFSTATE_CLIENT_RE_PEER && !(n->gc_flags & GENCFG_F_REPLICA));
	if (drop)
		rts_ifstate_op_clear(n->gc_ifstate, client, op == RTM_ADD ? IFS_OP_ADD : IFS_OP_CHG);
}

void *rts_gencfg_get_handle(struct rts_ifstate *ifs, int which)
{
	return rts_ifstate_part({nullptr, &rec_of(ifs)->subs, &rec_of(ifs)->ackmask, nullptr}, ifs, which);
}

void rts_gencfg_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int detailed)
{
	if (buf == nullptr || len <= 0)
		return;
	struct rts_gencfg_ifstate *r = rec_of(ifs);
	gencfg_t *n = node_of(ifs->rts_ifs_ptr);
	uint32_t major = n ? n->gc_major : r->del ? r->del->major : 0;
	uint32_t minor = n ? n->gc_minor : r->del ? r->del->minor : 0;
	uint32_t blen = n ? n->gc_bloblen : r->del ? r->del->bloblen : 0;
	int used = snprintf(buf, (size_t)len, "%s GENCFG: major type %s minor type %d bloblen %u\n", tag,
	    rts_gencfg_majortype(major), (int)minor, blen);
	if (!detailed || used < 0 || used >= len - 1 || (n == nullptr && r->del == nullptr))
		return;
	const struct gencfg_procs_t *t = gencfg_procs[gencfg_slot(major)];
	if (t == nullptr || t->gencfg_proc_log == nullptr)
		return;
	// The type's own view of the bytes, where they lie in kernel memory.
	const struct mem_mgr *mgr = n ? n->gc_mem_mgr : r->del->mgr;
	void *blob = n ? n->gc_blob : r->del->blob;
	if (mgr != nullptr && mgr != &default_mem_mgr)
		blob = nullptr;
	(void)t->gencfg_proc_log(buf + used, len - used, blob, blob != nullptr ? blen : 0);
}

void *rts_gencfg_filter_object(struct rts_ifstate *ifs, int *kind)
{
	*kind = (int)RTS_TOPIC_GENCFG;
	return node_of(ifs->rts_ifs_ptr);
}

const struct rts_ifstate_methods rts_gencfg_methods = { rts_gencfgasyncmsg, rts_gencfg_ifstate_getparent, nullptr,
	rts_gencfg_ifstate_free, rts_gencfg_ifstate_info, rts_gencfg_retrospect, rts_gencfg_get_handle, rts_gencfg_log,
	rts_gencfg_filter_object };

void rts_gencfg_ifstate_init(void *)
{
	if (rts_ifstate_registry == nullptr)
		return;
	int ret = rts_ifstate_register(IFS_TYPE_GENCFG, &rts_gencfg_methods, 0);
	if (ret != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netrtsock/rtsock_gencfg_ifstate", 96);
}

} // namespace

struct rts_ifstate *rts_gencfg_dependency_ifstate(const gencfg_t *node, const struct gencfg_depinfo *e)
{
	if (e->ref != nullptr)
		return e->ref->gc_ifstate;
	switch (e->dep_type) {
	case 0:
	case 1:
	case 2:
	case 6:
	case GENCFG_DEP_BD:
	case GENCFG_DEP_IFBD:
		return gencfg_object_ifstate(e);
	case GENCFG_DEP_TYPE_BLOB: {
		// Not yet resolved: look the dependee up by its id or key.
		gencfg_t *dep = gencfg_dep_lookup(const_cast<struct gencfg_depinfo *>(e));
		return dep != nullptr ? dep->gc_ifstate : nullptr;
	}
	default:
		log(LOG_DEBUG, "%s(): dependency type (%d) is not supported in depinfo with major type: %u, minor type: %u\n",
		    "rts_gencfg_dependency_ifstate", (int)e->dep_type, node->gc_major, node->gc_minor);
		return nullptr;
	}
}

namespace {

const gencfg_peerinfo_rec *first_mask_entry(const gencfg_peerinfo_rec *p, uint32_t n)
{
	for (uint32_t i = 0; i < n; i++)
		if (p[i].index.sel == GENCFG_TYPE_PEER_MASK)
			return &p[i];
	return nullptr;
}

} // namespace

void gencfg_peerinfo_subs_op_done(struct rts_substruct_node *sn, int, int)
{
	auto *s = reinterpret_cast<gencfg_peer_subs *>(sn);
	if (s->owner != nullptr)
		s->owner->gc_subs_pending = 0;
	s->owner = nullptr;
	free(s->data, M_GENCFG);
	s->data = nullptr;
}

struct rts_substruct_node *gencfg_add_peer_info_substruct(const gencfg_peerinfo_rec *peers, uint32_t npeers,
    gencfg_t *node, int keep)
{
	char keybuf[128];
	auto keystr = [&]() { return gencfg_print_key(node, keybuf, sizeof keybuf); };
	auto *s = static_cast<gencfg_peer_subs *>(malloc(sizeof(gencfg_peer_subs), M_IFSTATE, M_NOWAIT | M_ZERO));
	if (s == nullptr) {
		GENCFG_LOG("%s:%u: Failed to allocate memory for peerinfo substruct for gencfg major type: %u, minor type: %u, key: %s\n",
		    "gencfg_add_peer_info_substruct", __LINE__, node->gc_major, node->gc_minor, keystr());
		return nullptr;
	}
	s->data = static_cast<gencfg_peer_subs_data *>(
	    malloc(sizeof(gencfg_peer_subs_data), M_GENCFG, M_NOWAIT | M_ZERO));
	if (s->data == nullptr) {
		GENCFG_LOG("%s:%u: Failed to allocate memory for substruct data for gencfg node major type: %u, minor type: %u, key: %s\n",
		    "gencfg_add_peer_info_substruct", __LINE__, node->gc_major, node->gc_minor, keystr());
		free(s, M_IFSTATE);
		return nullptr;
	}
	const gencfg_peerinfo_rec *ne = first_mask_entry(peers, npeers);
	const gencfg_peerinfo_rec *oe = first_mask_entry(node->gc_peerinfo, node->gc_npeers);
	const char *missing = ne == nullptr ? "msg" : (node->gc_npeers != 0 && oe == nullptr) ? "node" : nullptr;
	if (missing != nullptr) {
		GENCFG_LOG("%s:%u: GENCFG_TYPE_PEER_MASK not present in %s with gencfg major type: %u, minor type: %u, key: %s\n",
		    "gencfg_add_peer_info_substruct", __LINE__, missing, node->gc_major, node->gc_minor, keystr());
		free(s->data, M_GENCFG);
		free(s, M_IFSTATE);
		return nullptr;
	}
	for (int w = 0; w < 4; w++) {
		uint32_t nw = ne->index.u.gencfg_type_peer_mask.mask[w];
		// No entries on the node: every peer had it.
		uint32_t ow = oe != nullptr ? oe->index.u.gencfg_type_peer_mask.mask[w] : ~0u;
		s->data->added[w] = nw & ~ow;
		s->data->removed[w] = ow & ~nw;
		s->data->kept[w] = keep ? (ow & nw) : 0;
	}
	s->node.kind = GENCFG_PEER_SUBS_KIND;
	s->node.rts_subs_op_done = gencfg_peerinfo_subs_op_done;
	s->node.release_when_live = 1;
	// Done once every client has read the node's change that carries it.
	s->node.follows_owner = 1;
	s->node.live = 1;
	s->owner = node;
	s->count = 1;
	node->gc_subs_pending |= 1;
	return &s->node;
}

void gencfg_peer_subs_discard(struct rts_substruct_node *sn)
{
	if (sn == nullptr)
		return;
	gencfg_peerinfo_subs_op_done(sn, 3, 1);
	free(sn, M_IFSTATE);
}

int rts_gencfg_ifstate_substruct(gencfg_t *node, struct rts_substruct_node *sn)
{
	if (node->gc_ifstate == nullptr) {
		gencfg_peer_subs_discard(sn);
		return 0;
	}
	int error = rts_ifstate_substruct_request(node->gc_ifstate, sn, 2);
	if (error != 0)
		gencfg_peer_subs_discard(sn);
	return error;
}

const struct gencfg_peer_subs_data *rts_gencfg_peer_subs_data(struct rts_ifstate *ifs)
{
	if (ifs == nullptr || ifs->rts_ifs_ident.ifs_type != IFS_TYPE_GENCFG)
		return nullptr;
	for (struct rts_substruct_node *sn = rec_of(ifs)->subs.first; sn != nullptr; sn = sn->next)
		if (sn->kind == GENCFG_PEER_SUBS_KIND)
			return reinterpret_cast<gencfg_peer_subs *>(sn)->data;
	return nullptr;
}

gencfg_t *rts_gencfg_ifstate_node(struct rts_ifstate *ifs)
{
	return ifs != nullptr && ifs->rts_ifs_ident.ifs_type == IFS_TYPE_GENCFG ? node_of(ifs->rts_ifs_ptr) : nullptr;
}

int rts_gencfg_ident_cp(struct rts_ifstate *ifs, gencfg_t *out)
{
	if (ifs == nullptr || ifs->rts_ifs_ident.ifs_type != IFS_TYPE_GENCFG || rec_of(ifs)->del == nullptr)
		return ENOENT;
	node_from_ident(rec_of(ifs)->del, out);
	out->gc_ifstate = ifs;
	return 0;
}

void rts_gencfg_ifstate_attach(gencfg_t *node)
{
	if (rts_ifstate_type_methods(IFS_TYPE_GENCFG) == nullptr)
		return;
	auto *r = static_cast<rts_gencfg_ifstate *>(malloc(sizeof(rts_gencfg_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
	if (ifs_mask_init(IFS_TYPE_GENCFG, &r->ackmask) != 0) {
		free(r, M_IFSTATE);
		return;
	}
	r->subs.last = &r->subs.first;
	uint16_t flags = (node->gc_flags & GENCFG_F_PRIVATE) ? IFS_F_PRIVATE
			 : (node->gc_flags & GENCFG_F_LOCAL) ? IFS_F_CHASSIS_LOCAL
							     : 0;
	if (node->gc_major == GENCFG_MAJOR_BLOCKING) {
		flags |= GENCFG_IFS_BLOCK_REPL;
		log(LOG_DEBUG, "Blocking ifstate repplication");
	}
	struct rts_ifstate_ident *ident = nullptr;
	if (rts_ifstate_selective_add_with_mode(&r->ifs, IFS_TYPE_GENCFG, &node->gc_ifstate, &ident,
		rts_gencfg_calcu_peer_mask(node), 1, flags, 0) != 0) {
		ifs_mask_release(IFS_TYPE_GENCFG, &r->ackmask);
		free(r, M_IFSTATE);
		node->gc_ifstate = nullptr;
		return;
	}
	// An earlier blob of this key whose delete is not yet taken everywhere:
	// the new one follows it.
	if (tracked(node) &&
	    rtsock_peer_unconsumed_obj_update(IFS_TYPE_GENCFG, node->gc_keyrec, node->gc_keylen + 5u, 0, &r->ifs) == 0) {
		r->ifs.rts_ifs_ident.ifs_flags |= RTS_IFSTATE_ID_PENDING_DEL;
		log(LOG_DEBUG, "%s(): Adding RTS_IFSTATE_ID_PENDING_DEL flag to GENCFG Major %d Minor %d\n",
		    "rts_gencfg_ifstate_attach", (int)node->gc_major, (int)node->gc_minor);
	}
	rts_ifstate_stamp_sender(&r->ifs.rts_ifs_ident);
}

void rts_gencfg_ifstate_change(gencfg_t *node)
{
	if (node->gc_ifstate == nullptr)
		return;
	rts_ifstate_selective_chg_int(node->gc_ifstate, nullptr, rts_gencfg_calcu_peer_mask(node), 0, IFS_TYPE_GENCFG,
	    0);
	rts_ifstate_stamp_sender(&node->gc_ifstate->rts_ifs_ident);
}

void rts_gencfg_ifstate_detach(gencfg_t *node)
{
	struct rts_ifstate *ifs = node->gc_ifstate;
	if (ifs == nullptr) {
		// No record holds the id: it is free again now.
		gencfg_id_release(node->gc_kernel_id);
		return;
	}
	if (!gencfg_on_replica() && tracked(node))
		rtsock_peer_unconsumed_obj_add(IFS_TYPE_GENCFG, node->gc_keyrec, node->gc_keylen + 5u, 0, ifs);
	auto *d = static_cast<gencfg_delete_ident *>(malloc(sizeof(gencfg_delete_ident), M_IFSTATE, M_WAITOK | M_ZERO));
	d->major = node->gc_major;
	d->minor = node->gc_minor;
	d->bloblen = node->gc_bloblen;
	d->kernel_id = node->gc_kernel_id;
	d->flags = node->gc_flags;
	d->blob = node->gc_blob;
	d->keyrec = node->gc_keyrec;
	d->blob_version = node->gc_blob_version;
	d->keylen = node->gc_keylen;
	d->npeers = node->gc_npeers;
	d->peers = node->gc_peerinfo;
	d->mgr = node->gc_mem_mgr;
	node->gc_blob = nullptr;
	node->gc_bloblen = 0;
	node->gc_keyrec = nullptr;
	node->gc_keylen = 0;
	node->gc_peerinfo = nullptr;
	node->gc_npeers = 0;
	rec_of(ifs)->del = d;
	// A peer-set change still on its way outlives the node.
	for (struct rts_substruct_node *sn = rec_of(ifs)->subs.first; sn != nullptr; sn = sn->next)
		if (sn->kind == GENCFG_PEER_SUBS_KIND)
			reinterpret_cast<gencfg_peer_subs *>(sn)->owner = nullptr;
	node->gc_subs_pending = 0;
	rts_ifstate_stamp_sender(&ifs->rts_ifs_ident);
	rts_ifstate_selective_del(ifs, rts_gencfg_calcu_peer_mask(node), 1);
	node->gc_ifstate = nullptr;
}

SYSINIT(rts_gencfg_ifstate, SI_SUB_IFSTATE, SI_ORDER_SECOND, rts_gencfg_ifstate_init, nullptr);
