// What the engines keep of configuration blobs: the statistics request
// (type 27 subtype 17) to the engines that hold a blob, their replies in
// chunks collected into the blob's statistics area, and the other type-27
// messages the peers send back (failures and replies, only logged).
#include "schema/gencfg.h"
#include "sys/netpfe/feat/gencfg_pfe.h"
#include "sys/netpfe/feat/gencfg_pfe_wire.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/cfg/rtsock_gencfg.h"
#include "sys/netrtsock/cfg/rtsock_gencfg_stats_wire.h"
#include "sys/netrtsock/cfg/rtsock_pfestat.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

MALLOC_DECLARE(M_GENCFG);

namespace {

// A statistics request and its collection: the peer whose chunks are
// being gathered and how many bytes of them are in.
struct gencfg_stats_req {
	struct pfestat_req common;
	int peer;
	uint32_t received;
};

const char *const op_names[] = { "none", "add", "delete", "change", "get", "get-next", "clear", "walk", "flush",
	"get-all" };

const char *rtm_op_name(int op) { return op >= 0 && op <= 9 ? op_names[op] : "unknown"; }

bool has_stats(uint32_t major) { return major == 10 || major == 33 || major == 56; }

// The store counts an area as 4 bytes and its two buffers.
void account(const gencfg_t *n, uint32_t less, uint32_t more)
{
	uint32_t &t = gencfg_blob_stats[gencfg_slot(n->gc_major)].total_size;
	t = t - (less <= t ? less : t) + more;
}

struct gencfg_stats_area *area_of(gencfg_t *n, bool make)
{
	auto *a = static_cast<struct gencfg_stats_area *>(n->gc_stats);
	if (a == nullptr && make) {
		a = static_cast<struct gencfg_stats_area *>(malloc(sizeof(*a), M_GENCFG, M_NOWAIT | M_ZERO));
		n->gc_stats = a;
		if (a != nullptr)
			account(n, 0, 4);
	}
	return a;
}

void drop_stats(const gencfg_t *n, struct gencfg_stats_area *a)
{
	account(n, a->stats_len, 0);
	free(a->stats, M_GENCFG);
	a->stats = nullptr;
	a->stats_len = 0;
}

void drop_base(const gencfg_t *n, struct gencfg_stats_area *a)
{
	account(n, a->base_len, 0);
	free(a->base, M_GENCFG);
	a->base = nullptr;
	a->base_len = 0;
}

void gencfg_pfestat_postprocess(struct pfestat_req *, void *) {}

const struct pfestat_ops gencfg_stat_ops = { nullptr, gencfg_pfestat_postprocess, nullptr, nullptr };

// The engines that hold the blob.
int stats_peers(const gencfg_t *n, struct pfestat_mask *mask)
{
	*mask = pfestat_mask_for_peers();
	if (n->gc_npeers == 0 || n->gc_peerinfo == nullptr)
		return peer_get_multi_stats_ifs_mask(GENCFG_PFE_MSG_TYPE, GENCFG_PFE_STATS, 255, 0, mask, n->gc_ifstate);
	for (uint32_t i = 0; i < n->gc_npeers; i++) {
		const gencfg_peerinfo_rec *e = &n->gc_peerinfo[i];
		struct pfestat_mask one = pfestat_mask_for_peers();
		int error = e->index.sel == GENCFG_TYPE_DEFAULT && (e->kind & GENCFG_PEER_SLOT)
				? peer_get_multi_stats_ifs_mask(GENCFG_PFE_MSG_TYPE, GENCFG_PFE_STATS,
				      e->index.u.gencfg_type_default.slot, 1, &one, n->gc_ifstate)
				: peer_get_multi_stats_ifs_mask(GENCFG_PFE_MSG_TYPE, GENCFG_PFE_STATS, 255, 0, &one,
				      n->gc_ifstate);
		if (error != 0)
			return error;
		pfestat_mask_or(mask, &one);
	}
	return 0;
}

void fill_request(uint8_t *body, const gencfg_t *n, uint16_t attr, uint16_t id, uint8_t arg)
{
	auto *q = reinterpret_cast<gencfg_stats_req_msg *>(body);
	memset(q, 0, sizeof(*q));
	be16enc(q->major, n->gc_major);
	be16enc(q->minor, n->gc_minor);
	be32enc(q->flags, n->gc_flags);
	be32enc(q->kernel_id, n->gc_kernel_id);
	be16enc(q->attr, attr);
	be16enc(q->req_id, id);
	q->arg = arg;
	if ((n->gc_flags & GENCFG_F_KEYED) && n->gc_keyrec != nullptr) {
		uint32_t k = n->gc_keylen < GENCFG_PFE_KEY_ROOM ? n->gc_keylen : GENCFG_PFE_KEY_ROOM;
		be16enc(q->key_len, (uint16_t)k);
		memcpy(q->key, n->gc_keyrec->key, k);
	}
}

int send_request(struct gencfg_stats_req *r, const gencfg_t *n, uint16_t attr, uint8_t arg)
{
	struct pfestat_mask mask;
	int error = stats_peers(n, &mask);
	if (error != 0)
		return error;
	if (peer_stats_writeable(&mask) != 0)
		return ENOMEM;
	auto *body = static_cast<uint8_t *>(peer_build_ipc_stats_msg(GENCFG_PFE_MSG_TYPE, GENCFG_PFE_STATS,
	    sizeof(gencfg_stats_req_msg), 255, &mask));
	if (body == nullptr)
		return ENOMEM;
	fill_request(body, n, attr, r->common.id, arg);
	if ((error = peer_send_multi(&mask, body)) != 0 || (error = peer_flush_multi(&mask)) != 0)
		return error;
	return pfestat_req_expect(&r->common, GENCFG_PFE_MSG_TYPE, GENCFG_PFE_STATS, 1, mask);
}

// The blob's identity, to find it again after the wait.
struct blob_ident {
	gencfg_msg_rec m;
	uint8_t key[GENCFG_KEY_MAX];
};

void ident_of(const gencfg_t *n, blob_ident *id)
{
	id->m = {};
	id->m.gm_major = n->gc_major;
	id->m.gm_minor = n->gc_minor;
	id->m.gm_flags = n->gc_flags & (GENCFG_F_KEYED | GENCFG_F_KERNEL_ID);
	id->m.gm_kernel_id = n->gc_kernel_id;
	if (n->gc_keyrec != nullptr) {
		memcpy(id->key, n->gc_keyrec->key, n->gc_keylen);
		id->m.gm_key.ptr.set(id->key);
		id->m.gm_key.len = n->gc_keylen;
	}
}

gencfg_t *lookup(const gencfg_msg_rec *m)
{
	const gencfg_procs_t *t = gencfg_procs[gencfg_slot(m->gm_major)];
	return t != nullptr && t->gencfg_proc_get != nullptr ? t->gencfg_proc_get(m) : nullptr;
}

} // namespace

struct pfestat_req *gencfg_stats_req_create(const struct pfestat_info *from)
{
	struct pfestat_info info = *from;
	info.type = GENCFG_PFE_MSG_TYPE;
	info.subtype = GENCFG_PFE_STATS;
	auto *r = reinterpret_cast<gencfg_stats_req *>(pfestat_req_create(sizeof(gencfg_stats_req), &info,
	    &gencfg_stat_ops));
	if (r == nullptr)
		return nullptr;
	r->peer = -1;
	r->received = 0;
	return &r->common;
}

uint32_t gencfg_stats_req_received(const struct pfestat_req *req)
{
	return reinterpret_cast<const gencfg_stats_req *>(req)->received;
}

int gencfg_stats_request(int op, uint8_t arg, uint16_t attr, gencfg_t *node)
{
	if (node == nullptr)
		return EINVAL;
	if (op == RTM_DELETE) {
		gencfg_stats_area_free(node);
		return 0;
	}
	routecb_t *cb = current_rtcb;
	if (cb == nullptr || cb->rtcb_pfestati == nullptr || curthread->td_intr_nesting_level != 0)
		return EINVAL;
	auto *r = reinterpret_cast<gencfg_stats_req *>(
	    gencfg_stats_req_create(static_cast<const struct pfestat_info *>(cb->rtcb_pfestati)));
	if (r == nullptr) {
		log(LOG_INFO, "%s: no memory\n", __func__);
		return ENOMEM;
	}
	if (!has_stats(node->gc_major)) {
		pfestat_req_destroy(&r->common);
		return EOPNOTSUPP;
	}
	int error;
	if (op != RTM_GET && op != GENCFG_STATS_OP_QUIET) {
		log(LOG_ERR, "%s(): op (%s) is not supported\n", "gencfg_stats_send_msg", rtm_op_name(op));
		error = EOPNOTSUPP;
	} else {
		error = send_request(r, node, attr, arg);
	}
	if (error != 0) {
		pfestat_req_destroy(&r->common);
		log(LOG_ERR, "%s: msg to PFE failed for profile, error (%d)\n", __func__, error);
		return error;
	}
	blob_ident id;
	ident_of(node, &id);
	const uint16_t major = node->gc_major, minor = node->gc_minor;
	error = pfestat_req_wait(&r->common);
	if (error == EAGAIN)
		return error;
	if (error != 0) {
		pfestat_req_destroy(&r->common);
		log(LOG_ERR, "%s: after wait error 0x%x, major_type %d, minor_type %d\n", __func__, error, major, minor);
		return error;
	}
	// The blob may have gone, or been made anew, while the engines answered.
	if (lookup(&id.m) != node) {
		pfestat_req_destroy(&r->common);
		return ENOENT;
	}
	struct gencfg_stats_area *a = area_of(node, false);
	if (a != nullptr && r->received == 0) {
		drop_stats(node, a);
		drop_base(node, a);
	}
	if (op == GENCFG_STATS_OP_QUIET && a != nullptr && a->stats != nullptr) {
		if (a->base == nullptr || a->base_len != a->stats_len) {
			drop_base(node, a);
			a->base = static_cast<uint8_t *>(malloc(a->stats_len, M_GENCFG, M_NOWAIT));
			if (a->base == nullptr) {
				log(LOG_INFO, "%s: no memory\n", __func__);
				pfestat_req_destroy(&r->common);
				return ENOMEM;
			}
			a->base_len = a->stats_len;
			account(node, 0, a->base_len);
		}
		memcpy(a->base, a->stats, a->stats_len);
	}
	pfestat_req_destroy(&r->common);
	return 0;
}

namespace {

// One statistics chunk: the outcome, counted with uniquifier 1 when the
// peer's reply is whole or refused, 0 for a chunk in between.
int stats_chunk(struct gencfg_stats_req *r, const gencfg_stats_reply_msg *h, const uint8_t *chunk, int peer,
    bool *whole)
{
	*whole = true;
	blob_ident id;
	id.m = {};
	id.m.gm_major = be16dec(h->major);
	id.m.gm_minor = be16dec(h->minor);
	id.m.gm_flags = be32dec(h->flags) & (GENCFG_F_KEYED | GENCFG_F_KERNEL_ID);
	id.m.gm_kernel_id = be32dec(h->kernel_id);
	const uint32_t keylen = be16dec(h->key_len);
	if (keylen > sizeof(h->key))
		return EINVAL;
	memcpy(id.key, h->key, keylen);
	if (keylen != 0) {
		id.m.gm_key.ptr.set(id.key);
		id.m.gm_key.len = keylen;
	}
	// A major type the store has no slot for has no handler either.
	if (!(id.m.gm_major & 0x8000) && id.m.gm_major >= GENCFG_N_MAJOR)
		return EOPNOTSUPP;
	const gencfg_procs_t *t = gencfg_procs[gencfg_slot(id.m.gm_major)];
	if (t == nullptr || t->gencfg_proc_get == nullptr)
		return EOPNOTSUPP;
	gencfg_t *n = t->gencfg_proc_get(&id.m);
	if (n == nullptr)
		return ENOENT;
	const uint32_t total = be16dec(h->total_len), off = be16dec(h->offset), len = be16dec(h->chunk_len);
	if (total == 0)
		return 0;
	struct gencfg_stats_area *a = area_of(n, true);
	if (a == nullptr)
		return ENOMEM;
	// Another total throws away what was gathered: the collection starts
	// again with a chunk at offset 0.
	if (a->stats != nullptr && a->stats_len != total) {
		drop_stats(n, a);
		r->received = 0;
		r->peer = -1;
	}
	if (a->stats == nullptr) {
		a->stats = static_cast<uint8_t *>(malloc(total, M_GENCFG, M_NOWAIT | M_ZERO));
		if (a->stats == nullptr)
			return ENOMEM;
		a->stats_len = total;
		account(n, 0, total);
	}
	if (off + len > total) {
		log(LOG_ALERT, "%s: major type (%d) minor type (%d) stats mismatch recvd len (%d) expected (%d)\n",
		    "gencfg_pfe_stats_reply_msg_handler", (int)n->gc_major, (int)n->gc_minor, (int)(off + len), (int)total);
		return EINVAL;
	}
	if (off == 0) {
		r->received = 0;
		r->peer = peer;
	} else if (r->peer != peer || off != r->received) {
		log(LOG_ALERT,
		    "%s: major type (%d) minor type (%d) stats reply peer mismatch stored peer (%d) recvd peer (%d), expected off (%d) rcvd off (%d)\n",
		    "gencfg_pfe_stats_reply_msg_handler", (int)n->gc_major, (int)n->gc_minor, r->peer, peer,
		    (int)r->received, (int)off);
		return EINVAL;
	}
	memcpy(a->stats + off, chunk, len);
	r->received += len;
	*whole = off + len == total;
	return 0;
}

} // namespace

int gencfg_pfe_msg_handler(const uint8_t *msg, int peer)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	if (h->status != 0) {
		log(LOG_ALERT, "GENCFG: op %u (%s) failed; err %u (%s)\n", h->subtype,
		    gencfg_ipc_get_majortype_string(h->subtype), h->status, pfe_ipc_get_error_string(h->status));
		return 0;
	}
	if (h->type != GENCFG_PFE_MSG_TYPE) {
		log(LOG_ALERT, "GENCFG: Got unexpected message type %u\n", h->type);
		return 0;
	}
	switch (h->subtype) {
	case 2: case 4: case 6: case 10:
		log(LOG_DEBUG, "Gencfg: %s(): got reply for reply subtype %d idx %d\n", __func__, h->subtype, peer);
		return 0;
	case GENCFG_PFE_STATS:
		break;
	default:
		return EOPNOTSUPP;
	}
	// The engine's reply: only what the message holds is read.
	if (h->length < sizeof(gencfg_stats_reply_msg))
		return EINVAL;
	gencfg_stats_reply_msg rh;
	memcpy(&rh, pfe_msg_body(msg), sizeof(rh));
	const uint8_t *chunk = pfe_msg_body(msg) + sizeof(rh);
	if (be16dec(rh.chunk_len) > h->length - sizeof(rh))
		return EINVAL;
	auto *r = reinterpret_cast<gencfg_stats_req *>(pfestat_req_lookup(be16dec(rh.req_id)));
	if (r == nullptr || r->common.ops.complete != gencfg_stat_ops.complete)
		return ENOENT;
	if (r->common.cflags & PFESTAT_CF_RELAY)
		return 0;
	bool whole = true;
	int error = stats_chunk(r, &rh, chunk, peer, &whole);
	pfestat_req_receive(&r->common, whole ? 1 : 0, msg, peer);
	return error;
}

namespace {

int gencfg_stats_fetch(int op, uint8_t kind, uint16_t version, gencfg_t *node)
{
	return gencfg_stats_request(op, kind, version, node);
}

void gencfg_pfe_msg_init(void *)
{
	pfe_peer_msg_register(GENCFG_PFE_MSG_TYPE, gencfg_pfe_msg_handler);
	gencfg_stats_fetch_hook = gencfg_stats_fetch;
}

} // namespace

SYSINIT(gencfg_pfe_msg, SI_SUB_PSEUDO, SI_ORDER_ANY, gencfg_pfe_msg_init, nullptr);
