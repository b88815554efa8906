// The aggregator cards' side of flow aggregation: slot 40 of the PIC
// update vector turns the records of ifstate type 40 into type-28
// messages; instance statistics are asked of one card or of every known
// aggregator card and answered to the asking routing socket when the
// replies are in; the list of aggregator cards follows the devices.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/if/if.h"
#include "sys/netpfe/feat/aggr_pfe.h"
#include "sys/netpfe/feat/aggr_pfe_wire.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/aggr/rtsock_aggr.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

MALLOC_DEFINE(M_AGGREGATOR_PFE, "Aggregator", "aggregator card queries");

struct agp_entry {
	struct agp_entry *next, *prev;
	char name[AGGR_PFE_REPLY_PIC_LEN];
};
struct agp_entry *agp_list_hd;   // Giant
uint32_t agp_num_entries;

struct aggr_query *aggr_queries;   // AGGR_NQUERIES slots, made at the first query
namespace aggr_pfe {
uint32_t last_alloced_index;
}
using aggr_pfe::last_alloced_index;

namespace {

constexpr int AGGR_QUERY_TICKS = 400;
constexpr int AGGR_QUERY_PRI = 88;

const char *subtype_name(uint32_t st)
{
	static const char *const names[] = { "Unknown", "Aggr. histogram", "Aggr. instance", "Aggr. filter",
		"Aggr. filter fast", "Aggr. config", "Aggr. instance stats query", "Aggr. instance stats reply" };
	return st < sizeof(names) / sizeof(names[0]) ? names[st] : "Unknown";
}

const char *op_name(int op)
{
	static const char *const names[] = { "none", "add", "change", "delete", "get", "get-next", "clear",
		"delete-all", "add-get", "change-get" };
	return op >= 0 && op <= 9 ? names[op] : "unknown";
}

void put_be32(uint8_t *b, uint32_t off) { be32enc(b + off, le32dec(b + off)); }
void put_be16(uint8_t *b, uint32_t off) { be16enc(b + off, le16dec(b + off)); }

// The stored prefix of an object with the operation in its first word,
// its numbers to network order; a delete is the zeroed body with the id and
// name the record kept.
void fill_body(uint32_t kind, uint8_t *b, uint32_t len, int op, const void *obj, const struct aggr_del_ident *del)
{
	if (op == RTM_DELETE) {
		memset(b, 0, len);
		be32enc(b, RTM_DELETE);
		if (del == nullptr || kind == AGGR_K_FLFT)
			return;
		static const uint32_t id_at[] = { AGGR_PFE_HIST_ID, AGGR_PFE_INST_ID, AGGR_PFE_FLT_ID, 0, AGGR_PFE_CFG_ID };
		static const uint32_t name_at[] = { AGGR_PFE_HIST_NAME, AGGR_PFE_INST_NAME, AGGR_PFE_FLT_NAME, 0,
			AGGR_PFE_CFG_NAME };
		be32enc(b + id_at[kind], del->id);
		size_t n = strnlen(del->name, AGGR_NAME_LEN - 1);
		memcpy(b + name_at[kind], del->name, n);
		return;
	}
	memcpy(b, obj, len);
	le32enc(b, (uint32_t)op);
	switch (kind) {
	case AGGR_K_HIST:
		for (uint32_t off = 0; off < AGGR_PFE_HIST_NAME; off += 4)
			put_be32(b, off);
		for (uint32_t off = AGGR_PFE_HIST_BUCKETS; off < AGGR_HIST_BODY; off += 4)
			put_be32(b, off);
		break;
	case AGGR_K_INST:
		for (uint32_t off = 0; off < 16; off += 4)
			put_be32(b, off);
		put_be16(b, 16);
		put_be16(b, 18);
		put_be32(b, 24);
		put_be32(b, 28);
		for (uint32_t off = AGGR_PFE_INST_TABLE; off < AGGR_INST_BODY; off += 4)
			put_be32(b, off);
		break;
	case AGGR_K_FLT:
		for (uint32_t off = 0; off < AGGR_PFE_FLT_NAME; off += 4)
			put_be32(b, off);
		break;
	case AGGR_K_FLFT:
		for (uint32_t off = 0; off < AGGR_FLFT_BODY; off += 4)
			put_be32(b, off);
		break;
	default:
		for (uint32_t off = 0; off < AGGR_PFE_CFG_NAME; off += 4)
			put_be32(b, off);
		break;
	}
}

int kind_pfe_update(struct pfe_peer_t *peer, int op, uint32_t kind, const void *obj, const struct aggr_del_ident *del)
{
	static const uint16_t subtypes[] = { AGGR_PFE_HIST, AGGR_PFE_INST, AGGR_PFE_FLT, AGGR_PFE_FLFT, AGGR_PFE_CFG };
	static const uint32_t lens[] = { AGGR_HIST_BODY, AGGR_INST_BODY, AGGR_FLT_BODY, AGGR_FLFT_BODY, AGGR_CFG_BODY };
	if (op != RTM_ADD && op != RTM_CHANGE && op != RTM_DELETE) {
		log(LOG_ERR, "%s(): op (%s) is not supported\n", "aggr_pfe_update", op_name(op));
		return EOPNOTSUPP;
	}
	if (op != RTM_DELETE && obj == nullptr)
		return 0;
	if (!peer_need_send(peer, AGGR_PFE_MSG_TYPE, subtypes[kind], 255, 0, 0))
		return 0;
	auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, AGGR_PFE_MSG_TYPE, subtypes[kind], lens[kind]));
	if (b == nullptr)
		return ENOMEM;
	fill_body(kind, b, lens[kind], op, obj, del);
	return peer_send(peer, b);
}

} // namespace

int aggr_hist_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate *, const void *obj,
    const struct aggr_del_ident *del)
{
	return kind_pfe_update(peer, op, AGGR_K_HIST, obj, del);
}
int aggr_inst_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate *, const void *obj,
    const struct aggr_del_ident *del)
{
	return kind_pfe_update(peer, op, AGGR_K_INST, obj, del);
}
int aggr_flt_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate *, const void *obj,
    const struct aggr_del_ident *del)
{
	return kind_pfe_update(peer, op, AGGR_K_FLT, obj, del);
}
int aggr_flft_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate *, const void *obj,
    const struct aggr_del_ident *del)
{
	return kind_pfe_update(peer, op, AGGR_K_FLFT, obj, del);
}
int aggr_cfg_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate *, const void *obj,
    const struct aggr_del_ident *del)
{
	return kind_pfe_update(peer, op, AGGR_K_CFG, obj, del);
}

int aggr_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *, void *object)
{
	auto *rec = static_cast<struct rts_ifstate *>(object);
	uint32_t kind = 0;
	void *obj = nullptr;
	const struct aggr_del_ident *del = nullptr;
	if (peer == nullptr || !rts_aggr_ifstate_parts(rec, &kind, &obj, &del))
		return 0;
	using fn = int (*)(struct pfe_peer_t *, int, struct rts_ifstate *, const void *, const struct aggr_del_ident *);
	static const fn by_kind[AGGR_NKINDS] = { aggr_hist_pfe_update, aggr_inst_pfe_update, aggr_flt_pfe_update,
		aggr_flft_pfe_update, aggr_cfg_pfe_update };
	if (kind >= AGGR_NKINDS) {
		log(LOG_ERR, "%s(): No PFE update for cfg type (%d) \n", "aggr_pfe_update", (int)kind);
		return 0;
	}
	// Consumed only once sent (or not wanted); the proxy retries the rest.
	return by_kind[kind](peer, op, rec, obj, del) == 0 ? 1 : 0;
}

void aggr_peer_update_register(peer_update_slot_t *vec) { vec[IFS_TYPE_AGGR] = aggr_pfe_update; }

// ---- the aggregator cards ----

namespace {

bool aggr_device(const struct ifd_t *ifd)
{
	uint8_t t = ifd->ifd_media.ifm_type;
	return t == 19 || t == 21 || t == 25;
}

} // namespace

void pfe_aggr_ifd_watcher(void *, int op, struct ifd_t *ifd, uint32_t flags)
{
	if (op != RTM_CHANGE || (flags & 0x2) == 0 || ifd == nullptr || !aggr_device(ifd))
		return;
	if ((ifd->ifd_flags & 0x1) != 0 || (ifd->ifd_devflags & 0x8) != 0) {
		for (struct agp_entry *e = agp_list_hd; e != nullptr; e = e->next) {
			if (strncmp(e->name, ifd->ifd_name, sizeof(e->name)) != 0)
				continue;
			if (e->prev != nullptr)
				e->prev->next = e->next;
			else
				agp_list_hd = e->next;
			if (e->next != nullptr)
				e->next->prev = e->prev;
			free(e, M_AGGREGATOR_PFE);
			agp_num_entries--;
			return;
		}
		return;
	}
	auto *e = static_cast<struct agp_entry *>(malloc(sizeof(struct agp_entry), M_AGGREGATOR_PFE, M_NOWAIT | M_ZERO));
	if (e == nullptr)
		return;
	strlcpy(e->name, ifd->ifd_name, sizeof(e->name));
	e->next = agp_list_hd;
	if (agp_list_hd != nullptr)
		agp_list_hd->prev = e;
	agp_list_hd = e;
	agp_num_entries++;
}

void pfe_aggr_init(void)
{
	while (struct agp_entry *e = agp_list_hd) {
		agp_list_hd = e->next;
		free(e, M_AGGREGATOR_PFE);
	}
	agp_num_entries = 0;
	if (rts_ifdregister(0, reinterpret_cast<void *>(pfe_aggr_ifd_watcher), nullptr) == 0)
		log(LOG_CRIT, "couldn't register callback for IFD changes");
	aggr_inst_stats_query_proc = aggr_inst_stats_query_proc_pfe;
}

// ---- statistics queries ----

namespace {

void slot_clear(struct aggr_query *q, int result)
{
	free(q->req, M_AGGREGATOR);
	for (uint16_t i = 0; i < q->npics; i++)
		free(q->pics[i].reply, M_AGGREGATOR_PFE);
	free(q->pics, M_AGGREGATOR_PFE);
	// The waiter learns why the slot went and must not clear it again.
	if (q->result != nullptr)
		*q->result = result;
	*q = {};
}

int aggr_query_alloc(void)
{
	if (aggr_queries != nullptr)
		return 0;
	aggr_queries = static_cast<struct aggr_query *>(
	    malloc(sizeof(struct aggr_query) * AGGR_NQUERIES, M_AGGREGATOR_PFE, M_NOWAIT | M_ZERO));
	if (aggr_queries == nullptr) {
		log(LOG_ALERT, "%s(): MALLOC failed.\n", "aggr_query_alloc");
		return ENOMEM;
	}
	return 0;
}

} // namespace

struct aggr_query *aggr_query_lookup(uint32_t slot, uint32_t seq)
{
	if (aggr_queries == nullptr || slot >= AGGR_NQUERIES)
		return nullptr;
	struct aggr_query *q = &aggr_queries[slot];
	return q->in_use && q->seq == (uint16_t)seq ? q : nullptr;
}

void aggr_query_free(uint32_t slot)
{
	if (aggr_queries != nullptr && slot < AGGR_NQUERIES)
		slot_clear(&aggr_queries[slot], ETIMEDOUT);
}

void aggr_pfe_wakeup(uint32_t slot)
{
	if (aggr_queries != nullptr && slot < AGGR_NQUERIES)
		wakeup(&aggr_queries[slot]);
}

int send_pfe_aggr_stats_query_msg(const uint8_t *req, struct ifd_t *ifd, uint32_t slot, uint32_t seq)
{
	if (ifd == nullptr)
		return ENOENT;
	if (req[RTS_HDR_OP] != RTM_GET)
		return EINVAL;
	struct pfestat_mask mask;
	uint32_t sel = (uint32_t)ifd->ifd_media.ifm_fpc_slot * 4 | ifd->ifd_media.ifm_pic_slot;
	if (int e = peer_get_multi_stats_ifs_mask(AGGR_PFE_MSG_TYPE, AGGR_PFE_STATS_QUERY, sel, 1u << PFE_PEER_CLASS_PIC,
		&mask, nullptr))
		return e;
	if (pfestat_mask_empty(&mask))
		return 0;
	if (peer_stats_writeable(&mask) != 0)
		return ENOMEM;
	auto *b = static_cast<struct aggr_pfe_stats_query *>(
	    peer_build_ipc_stats_msg(AGGR_PFE_MSG_TYPE, AGGR_PFE_STATS_QUERY, sizeof(struct aggr_pfe_stats_query), sel, &mask));
	if (b == nullptr)
		return ENOMEM;
	*b = {};
	be32enc(b->slot, slot);
	be32enc(b->seq, seq);
	int error = peer_send_multi(&mask, b);
	int flushed = peer_flush_multi(&mask);
	return error != 0 ? error : flushed;
}

int aggr_inst_stats_query_proc_pfe(struct ifd_t *ifd, struct socket *so, const uint8_t *req, uint32_t reqlen,
    const struct aggr_inst_t *)
{
	if (int e = aggr_query_alloc())
		return e;
	struct aggr_query *q = nullptr;
	uint32_t index = 0;
	for (uint32_t k = 0; k < AGGR_NQUERIES && q == nullptr; k++) {
		uint32_t i = (last_alloced_index + k) % AGGR_NQUERIES;
		struct aggr_query *c = &aggr_queries[i];
		if (c->in_use && ticks - c->start_ticks > AGGR_QUERY_TICKS) {
			wakeup(c);
			slot_clear(c, ETIMEDOUT);
		}
		if (!c->in_use) {
			q = c;
			index = i;
		}
	}
	if (q == nullptr)
		return ENOMEM;
	*q = {};
	last_alloced_index = index;
	q->in_use = 1;
	q->so = so;
	// The answer takes the copy over, as the routing socket's.
	q->req = static_cast<uint8_t *>(malloc(reqlen, M_AGGREGATOR, M_NOWAIT));
	if (q->req == nullptr) {
		slot_clear(q, ENOMEM);
		return ENOMEM;
	}
	memcpy(q->req, req, reqlen);
	q->reqlen = reqlen;
	q->seq = (uint16_t)le32dec(req + RTS_HDR_SEQ);
	int error = 0;
	if (ifd != nullptr) {
		q->start_ticks = ticks;
		getmicrotime(&q->start);
		error = send_pfe_aggr_stats_query_msg(req, ifd, index, q->seq);
		q->sent = 1;
		q->ifd_index = ifd->ifd_index;
	} else {
		if (agp_num_entries != 0) {
			q->pics = static_cast<struct aggr_pic_entry *>(
			    malloc(sizeof(struct aggr_pic_entry) * agp_num_entries, M_AGGREGATOR_PFE, M_NOWAIT | M_ZERO));
			if (q->pics == nullptr) {
				slot_clear(q, ENOMEM);
				return ENOMEM;
			}
		}
		for (struct agp_entry *e = agp_list_hd; e != nullptr && q->npics < agp_num_entries; e = e->next) {
			struct aggr_pic_entry *p = &q->pics[q->npics++];
			strlcpy(p->name, e->name, sizeof(p->name));
			p->reply = static_cast<uint8_t *>(malloc(AGGR_PFE_REPLY_LEN, M_AGGREGATOR_PFE, M_NOWAIT | M_ZERO));
			if (p->reply == nullptr) {
				slot_clear(q, ENOMEM);
				return ENOMEM;
			}
		}
		q->start_ticks = ticks;
		getmicrotime(&q->start);
		for (uint16_t i = 0; i < q->npics; i++) {
			struct ifd_t *d = ifd_find(q->pics[i].name, (uint32_t)strnlen(q->pics[i].name, sizeof(q->pics[i].name)));
			if (d == nullptr)
				continue;
			error = send_pfe_aggr_stats_query_msg(req, d, index, q->seq);
			q->sent++;
			q->pics[i].queried = 1;
		}
	}
	// No card to ask: no reply would ever end the wait.
	if (error == 0 && q->sent == 0)
		error = ENOENT;
	if (error != 0 || (so->so_state & SS_NBIO) != 0) {
		slot_clear(q, error);
		return error;
	}
	int result = -1;
	q->result = &result;
	int e = tsleep(q, AGGR_QUERY_PRI, "get-aggregator-stats", AGGR_QUERY_TICKS);
	if (result != -1)
		return result;   // answered or reclaimed: the slot is no longer ours
	q->result = nullptr;
	if (ifd != nullptr && ifd_get_by_index(q->ifd_index) != ifd)
		e = ENOENT;
	else if (e == EWOULDBLOCK)
		e = ETIMEDOUT;
	slot_clear(q, e);
	return e;
}

int aggr_pfe_msg_handler(const uint8_t *msg, int)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	if (h->status != 0) {
		log(LOG_ALERT, "AGGREGATOR: op %u (%s) failed; err %u (%s)\n", h->subtype, subtype_name(h->subtype), h->status,
		    pfe_ipc_get_error_string(h->status));
		return 0;
	}
	if (h->type != AGGR_PFE_MSG_TYPE) {
		log(LOG_ALERT, "AGGREGATOR: Got unexpected message type %u\n", h->type);
		return 0;
	}
	if (h->subtype != AGGR_PFE_STATS_REPLY)
		return EOPNOTSUPP;
	// The card's reply: only what it holds is read.
	if (h->length < AGGR_PFE_REPLY_LEN)
		return EINVAL;
	uint8_t st[AGGR_PFE_REPLY_LEN];
	memcpy(st, pfe_msg_body(msg), sizeof(st));
	for (uint32_t k = 0; k < AGGR_PFE_REPLY_U64; k++)
		le64enc(st + 8 * k, be64dec(st + 8 * k));
	for (uint32_t k = 0; k < AGGR_PFE_REPLY_U32; k++)
		le32enc(st + AGGR_PFE_REPLY_U32_AT + 4 * k, be32dec(st + AGGR_PFE_REPLY_U32_AT + 4 * k));
	uint32_t slot = le32dec(st + AGGR_PFE_REPLY_SLOT), seq = le32dec(st + AGGR_PFE_REPLY_SEQ);
	struct aggr_query *q = aggr_query_lookup(slot, seq);
	if (q == nullptr) {
		log(LOG_INFO, "AGGREGATOR: state reply id (%u) out of range\n", slot);
		return ENOENT;
	}
	if (q->so == nullptr) {
		log(LOG_INFO, "AGGREGATOR: socket invalid at state reply id (%u)\n", slot);
		return ENOENT;
	}
	const uint8_t *answer = st;
	if (q->npics != 0) {
		char pic[AGGR_PFE_REPLY_PIC_LEN + 1] = {};
		memcpy(pic, st + AGGR_PFE_REPLY_PIC, AGGR_PFE_REPLY_PIC_LEN);
		struct aggr_pic_entry *p = nullptr;
		for (uint16_t i = 0; i < q->npics && p == nullptr; i++)
			if (strncmp(q->pics[i].name, pic, sizeof(q->pics[i].name)) == 0)
				p = &q->pics[i];
		if (p == nullptr)
			log(LOG_ERR, "Unable to find matching client (%s)\n", pic);
		else
			memcpy(p->reply, st, sizeof(st));
		// The answer holds one card's statistics: the last card's to reply.
	}
	if (++q->replies < q->sent)
		return 0;
	aggr_inst_stats_reply(q->req, q->so, answer);
	q->req = nullptr;
	wakeup(q);
	slot_clear(q, 0);
	return 0;
}

namespace {

void aggr_pfe_msg_init(void *) { pfe_peer_msg_register(AGGR_PFE_MSG_TYPE, aggr_pfe_msg_handler); }

} // namespace

SYSINIT(aggr_pfe_msg, SI_SUB_PSEUDO, SI_ORDER_ANY, aggr_pfe_msg_init, nullptr);
