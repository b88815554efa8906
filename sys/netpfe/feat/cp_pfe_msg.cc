// The flow collector's questions to the interface cards and everything the
// cards send of IPC type 25: statistics answers, file statistics, events
// and failure reports of the configuration messages. A statistics query
// waits in one of 32 slots for its answer, at most a second.
#include "sys/net/if/if.h"
#include "sys/netpfe/feat/cp_pfe.h"
#include "sys/netpfe/feat/cp_pfe_wire.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/netrtsock/cp/rtsock_collector.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/priority.h"
#include "sys/sys/proc.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_COLLECTOR_QUERY, "CollectorQuery", "flow-collector statistics queries");

struct cp_query *cp_queries;
static int last_alloced_index; // the flow collector's own; the aggregation relay keeps another

namespace {

const char *subtype_name(uint16_t st)
{
	switch (st) {
	case 1: return "Config add";
	case 2: return "Config change";
	case 3: return "Config delete";
	case 4: return "File spec update";
	case 5: return "Input intf to file map add";
	case 6: return "Input intf to file map delete";
	case 9: return "SNMP dest unavailable";
	case 10: return "SNMP file transfer fail";
	case 11: return "SNMP generic overload";
	case 12: return "SNMP mem overload";
	case 14: return "Query PIC stats";
	case 15: return "Reply PIC stats";
	case 16: return "Query file stats";
	case 17: return "Reply file stats";
	default: return "Unknown";
	}
}

void net_to_host(uint32_t &w) { w = be32dec(&w); }

uint32_t device_selector(const struct ifd_t *ifd)
{
	return (uint32_t)ifd->ifd_media.ifm_fpc_slot * 4 + ifd->ifd_media.ifm_pic_slot;
}

// The interface cards that answer for the device, with room, and the
// message to all of them; its body in *body. 0, or the errno.
int stats_message(const char *who, struct ifd_t *ifd, uint16_t subtype, uint32_t len, struct pfestat_mask *mask,
    void **body)
{
	*body = nullptr;
	pfestat_mask_init(mask, max(pfe_stat_get_max_peer(), 64u));
	const uint32_t sel = device_selector(ifd);
	int error = peer_get_multi_stats_ifs_mask(CP_IPC_TYPE, subtype, sel, 1u << PFE_PEER_CLASS_PIC, mask,
	    static_cast<struct rts_ifstate *>(ifd->ifd_ifstate));
	if (error == 0) {
		error = peer_stats_writeable(mask);
		if (error == EWOULDBLOCK)
			error = ENOMEM;
	}
	if (error == 0) {
		*body = peer_build_ipc_stats_msg(CP_IPC_TYPE, subtype, len, sel, mask);
		if (*body == nullptr)
			error = ENOMEM;
	}
	if (pfestat_mask_empty(mask)) {
		if (*body != nullptr)
			peer_free_ipc(*body);
		*body = nullptr;
		log(LOG_ERR, "%s: no pfe peer found for %s:%d\n", who, ifd->ifd_name, (int)ifd->ifd_index);
		return ENOENT;
	}
	return error;
}

int send_all(struct pfestat_mask *mask, void *body)
{
	int error = peer_send_multi(mask, body);
	if (error == 0)
		error = peer_flush_multi(mask);
	return error;
}

bool expired(const struct cp_query *q) { return (unsigned)(ticks - q->stamp) > (unsigned)hz; }

// Host order in place: n 64-bit counters, then w 32-bit words.
void stats_to_host(uint8_t *b, uint32_t n, uint32_t w)
{
	for (uint32_t i = 0; i < n; i++)
		le64enc(b + 8 * i, be64dec(b + 8 * i));
	for (uint32_t i = 0; i < w; i++)
		le32enc(b + 8 * n + 4 * i, be32dec(b + 8 * n + 4 * i));
}

void stats_to_net(uint8_t *b, uint32_t n, uint32_t w)
{
	for (uint32_t i = 0; i < n; i++)
		be64enc(b + 8 * i, le64dec(b + 8 * i));
	for (uint32_t i = 0; i < w; i++)
		be32enc(b + 8 * n + 4 * i, le32dec(b + 8 * n + 4 * i));
}

void cp_socket_gone(struct socket *so)
{
	for (int i = 0; cp_queries != nullptr && i < CP_NQUERIES; i++) {
		struct cp_query *q = &cp_queries[i];
		if (q->in_use && q->so == so) {
			// the sleeper, if any, finds its slot gone and gives up
			cp_pfe_wakeup(q);
			cp_query_free(q, 1);
		}
	}
}

int file_query_hook(const uint8_t *msg, struct ifd_t *ifd, uint32_t a, uint32_t b)
{
	return send_pfe_cp_file_stats_query_msg(msg, ifd, a, b);
}

void cp_pfe_msg_init(void *)
{
	pfe_peer_msg_register(CP_IPC_TYPE, cp_pfe_msg_handler);
	rts_cp_pic_ops.query = cp_query_proc;
	rts_cp_pic_ops.file_query = file_query_hook;
	rts_cp_pic_ops.socket_gone = cp_socket_gone;
}

} // namespace

SYSINIT(cp_pfe_msg, SI_SUB_KTHREAD_POST, SI_ORDER_THIRD, cp_pfe_msg_init, nullptr);

int cp_query_alloc(void)
{
	if (cp_queries != nullptr)
		return 0;
	cp_queries = static_cast<struct cp_query *>(
	    malloc(sizeof(struct cp_query) * CP_NQUERIES, M_COLLECTOR_QUERY, M_NOWAIT | M_ZERO));
	if (cp_queries == nullptr) {
		log(LOG_ALERT, "%s(): MALLOC failed.\n", "cp_query_alloc");
		return ENOMEM;
	}
	last_alloced_index = 0;
	return 0;
}

struct cp_query *cp_query_lookup(uint32_t index, uint16_t id)
{
	if (index >= CP_NQUERIES || cp_queries == nullptr)
		return nullptr;
	struct cp_query *q = &cp_queries[index];
	return q->in_use && q->id == id ? q : nullptr;
}

void cp_query_free(struct cp_query *q, int free_req)
{
	if (free_req)
		m_freem(q->req);
	q->req = nullptr;
	q->so = nullptr;
	q->in_use = 0;
	q->answered = 0;
}

void cp_pfe_wakeup(struct cp_query *q) { wakeup(q); }

int send_pfe_cp_stats_query_msg(const uint8_t *msg, struct ifd_t *ifd, uint32_t slot, uint16_t id)
{
	if (ifd == nullptr)
		return ENOENT;
	if (msg[RTS_HDR_OP] != RTM_GET && msg[RTS_HDR_OP] != RTM_GETNEXT)
		return EINVAL;
	struct pfestat_mask mask;
	void *body;
	if (int error = stats_message("send_pfe_cp_stats_query_msg", ifd, CP_IPC_QUERY_STATS, sizeof(cp_pfe_stats),
		&mask, &body))
		return error;
	auto *s = static_cast<struct cp_pfe_stats *>(body);
	memset(s, 0, sizeof(*s));
	le32enc(s->ifd_index, ifd->ifd_index);
	le32enc(s->slot, slot);
	le32enc(s->id, id);
	stats_to_net(reinterpret_cast<uint8_t *>(s), CP_PFE_STATS_COUNTERS, CP_PFE_STATS_WORDS + 3);
	return send_all(&mask, body);
}

int send_pfe_cp_file_stats_query_msg(const uint8_t *msg, struct ifd_t *ifd, uint32_t first, uint32_t second)
{
	if (ifd == nullptr)
		return ENOENT;
	if (msg[RTS_HDR_OP] != RTM_GET)
		return EINVAL;
	struct pfestat_mask mask;
	void *body;
	if (int error = stats_message("send_pfe_cp_file_stats_query_msg", ifd, CP_IPC_QUERY_FILE_STATS,
		sizeof(cp_pfe_file_stats), &mask, &body))
		return error;
	auto *s = static_cast<uint8_t *>(body);
	memset(s, 0, sizeof(cp_pfe_file_stats));
	le32enc(s + 24, second);
	le32enc(s + CP_PFE_FSTATS_END_B, first);
	stats_to_net(s, CP_PFE_FSTATS_COUNTERS, CP_PFE_FSTATS_WORDS);
	return send_all(&mask, body);
}

int cp_query_proc(int type, struct ifd_t *ifd, struct socket *so, struct mbuf *m, const uint8_t *msg)
{
	if (type != RTS_TYPE_CP_STATS && type != RTS_TYPE_CP_FILE_STATS)
		return EINVAL;
	if (int error = cp_query_alloc())
		return error;
	int index = -1;
	for (int k = 0; k < CP_NQUERIES; k++) {
		const int i = (last_alloced_index + k) % CP_NQUERIES;
		struct cp_query *q = &cp_queries[i];
		if (q->in_use && expired(q)) {
			if (struct cp_query *w = cp_query_lookup((uint32_t)i, q->id))
				cp_pfe_wakeup(w);
			cp_query_free(q, 1);
		}
		if (!q->in_use) {
			index = i;
			break;
		}
	}
	if (index < 0)
		return ENOMEM;
	last_alloced_index = index;
	struct cp_query *q = &cp_queries[index];
	q->in_use = 1;
	q->so = so;
	q->req = m_copym(m, 0, M_COPYALL, M_NOWAIT);
	if (q->req == nullptr) {
		cp_query_free(q, 0);
		return ENOMEM;
	}
	q->id = (uint16_t)le32dec(msg + RTS_HDR_SEQ);
	q->stamp = ticks;
	q->answered = 0;
	const uint16_t dev = ifd->ifd_index;
	if (send_pfe_cp_stats_query_msg(msg, ifd, (uint32_t)index, q->id) != 0) {
		cp_query_free(q, 1);
		return ENOENT;
	}
	if (so->so_state & SS_NBIO)
		return 0;
	const uint16_t id = q->id;
	int error = tsleep(q, PSOCK, "get-collector-stats", hz);
	// The slot may have been answered, reclaimed or taken by another query
	// meanwhile: only this query's own slot is freed here.
	struct cp_query *mine = cp_query_lookup((uint32_t)index, id);
	if (mine != nullptr && mine->so != so)
		mine = nullptr;
	if (ifd_get_by_index(dev) != ifd) {
		if (mine != nullptr)
			cp_query_free(mine, 1);
		return ENOENT;
	}
	if (mine == nullptr)
		return 0;   // the answer came (or the socket went)
	if (mine->answered) {
		cp_query_free(mine, 0);
		return 0;
	}
	if (error == 0)
		error = EWOULDBLOCK;   // woken without an answer: a reclaim
	log(LOG_DEBUG, "%s(): timed out, err %s\n", "cp_query_proc", error == EWOULDBLOCK ? "EWOULDBLOCK" : "other");
	if (error == EWOULDBLOCK)
		error = ETIMEDOUT;
	cp_query_free(mine, 1);
	return error;
}

int cp_pfe_msg_handler(const uint8_t *msg, int)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	if (h->status != 0) {
		log(LOG_ALERT, "COLLECTOR: op %u (%s) failed; err %u (%s)\n", h->subtype, subtype_name(h->subtype),
		    h->status, pfe_ipc_get_error_string(h->status));
		return 0;
	}
	if (h->type != CP_IPC_TYPE) {
		log(LOG_ALERT, "COLLECTOR: Got unexpected message type %u\n", h->type);
		return 0;
	}
	const uint8_t *body = pfe_msg_body(msg);
	const uint32_t len = h->length;
	switch (h->subtype) {
	case CP_IPC_DST_UNAVAIL: {
		if (len < sizeof(cp_dst_unavail_event))
			return EMSGSIZE;
		cp_dst_unavail_event e;
		memcpy(&e, body, sizeof(e));
		net_to_host(e.w0);
		net_to_host(e.w1);   // word 2 stays as the card sent it
		if (rts_cp_dst_unavail_listeners > 0)
			(void)rts_cp_dst_unavail_report(1, &e);
		return 0;
	}
	case CP_IPC_FILE_FAIL: {
		if (len < sizeof(cp_file_fail_event))
			return EMSGSIZE;
		cp_file_fail_event e;
		memcpy(&e, body, sizeof(e));
		net_to_host(e.w[0]);   // word 1 stays as the card sent it
		net_to_host(e.w[2]);
		net_to_host(e.w[3]);
		if (rts_cp_file_fail_listeners > 0)
			(void)rts_cp_file_fail_report(1, &e);
		return 0;
	}
	case CP_IPC_OVLOAD:
	case CP_IPC_MEM_OVLOAD: {
		if (len < sizeof(cp_ovload_event))
			return EMSGSIZE;
		cp_ovload_event e;
		memcpy(&e, body, sizeof(e));
		for (uint32_t &w : e.w)
			net_to_host(w);
		if (h->subtype == CP_IPC_OVLOAD && rts_cp_ovload_listeners > 0)
			(void)rts_cp_ovload_report(1, &e);
		if (h->subtype == CP_IPC_MEM_OVLOAD && rts_cp_mem_ovload_listeners > 0)
			(void)rts_cp_mem_ovload_report(1, &e);
		return 0;
	}
	case CP_IPC_REPLY_STATS: {
		if (len < sizeof(cp_pfe_stats))
			return EMSGSIZE;
		uint8_t b[sizeof(cp_pfe_stats)];
		memcpy(b, body, sizeof(b));
		stats_to_host(b, CP_PFE_STATS_COUNTERS, CP_PFE_STATS_WORDS + 3);
		const auto *s = reinterpret_cast<const cp_pfe_stats *>(b);
		const uint32_t id = le32dec(s->id);
		struct cp_query *q = cp_query_lookup(le32dec(s->slot), (uint16_t)id);
		if (q == nullptr || q->answered || id > 0xffff) {
			log(LOG_INFO, "COLLECTOR: state reply id (%u) out of range\n", id);
			return ENOENT;
		}
		if (q->so == nullptr) {
			log(LOG_INFO, "COLLECTOR: socket invalid at state reply id (%u)\n", id);
			return ENOENT;
		}
		struct mbuf *req = q->req;
		q->req = nullptr;
		cp_stats_reply(q->so, req, b);
		// the sleeper frees the slot; a non-blocking asker has none
		if (q->so->so_state & SS_NBIO) {
			cp_query_free(q, 0);
		} else {
			q->answered = 1;
			cp_pfe_wakeup(q);
		}
		return 0;
	}
	case CP_IPC_REPLY_FILE_STATS: {
		if (len < sizeof(cp_pfe_file_stats))
			return EMSGSIZE;
		uint8_t b[sizeof(cp_pfe_file_stats)];
		memcpy(b, body, sizeof(b));
		stats_to_host(b, CP_PFE_FSTATS_COUNTERS, CP_PFE_FSTATS_WORDS);
		if (rts_cp_file_stats_listeners > 0)
			(void)rts_cp_file_stats_report(1, b);
		return 0;
	}
	case CP_IPC_FILE_STATS_END: {
		if (len < 12)
			return EMSGSIZE;
		uint8_t b[sizeof(cp_pfe_file_stats)] = {};
		le32enc(b + CP_PFE_FSTATS_END_A, be32dec(body + 8));
		le32enc(b + CP_PFE_FSTATS_END_B, 1);
		if (rts_cp_file_stats_listeners > 0)
			(void)rts_cp_file_stats_report(1, b);
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}
