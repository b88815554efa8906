// Next-hop statistics requests and the engines' bulk replies: a request
// record per outstanding request (its id, fragment count, totals and the
// optional per-next-hop array), and the summing of a reply into it. A
// reply is checked whole (its entries against its length, its fragment
// against the request, every entry's place against the array) before
// anything of it is added.
//
// Locks: Giant (the daemon's request path and the peers' proxy threads
// both hold it).
#include "sys/net/rnh.h"
#include "sys/netpfe/pfe_peer.h"
#include "sys/netpfe/rt_pfe.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

constexpr int STATS_REQS = 16;
struct rt_pfe_nh_stats_req stats_reqs[STATS_REQS];   // Giant
uint16_t stats_req_next_id = 1;                       // Giant

constexpr uint32_t REPLY_HEAD = 32, REPLY_ENTRY = 24;

} // namespace

uint32_t rt_pfe_nh_stats_per_frag(int detail)
{
	if (detail)
		return (pfe_ipc_unfrag_max_size() - 33) / 24;
	return (pfe_ipc_max_size() - 12) / 4;
}

int rt_pfe_nh_stats_req_create(uint16_t count, int detail, struct rt_pfe_nh_stats_req **out)
{
	*out = nullptr;
	if (count == 0)
		return EINVAL;
	struct rt_pfe_nh_stats_req *r = nullptr;
	for (auto &s : stats_reqs)
		if (s.id == 0) {
			r = &s;
			break;
		}
	if (r == nullptr)
		return ENOMEM;
	bzero(r, sizeof(*r));
	if (detail) {
		r->per_nh = static_cast<struct rt_pfe_nh_stats_entry *>(
		    malloc(sizeof(struct rt_pfe_nh_stats_entry) * count, M_RTNEXTHOP, M_NOWAIT | M_ZERO));
		if (r->per_nh == nullptr)
			return ENOMEM;
	}
	uint32_t per = rt_pfe_nh_stats_per_frag(detail);
	r->count = count;
	r->nfrags = (uint16_t)((count + per - 1) / per);
	r->id = stats_req_next_id;
	stats_req_next_id = (uint16_t)(stats_req_next_id + 1 == 0 ? 1 : stats_req_next_id + 1);
	*out = r;
	return 0;
}

struct rt_pfe_nh_stats_req *rt_pfe_nh_stats_req_get(uint16_t id)
{
	if (id == 0)
		return nullptr;
	for (auto &s : stats_reqs)
		if (s.id == id)
			return &s;
	return nullptr;
}

void rt_pfe_nh_stats_req_destroy(struct rt_pfe_nh_stats_req *r)
{
	if (r == nullptr)
		return;
	if (r->per_nh != nullptr)
		free(r->per_nh, M_RTNEXTHOP);
	bzero(r, sizeof(*r));
}

int rt_pfe_nh_stats_reply(const uint8_t *b, uint32_t len)
{
	if (len < REPLY_HEAD)
		return EINVAL;
	uint32_t n = be16dec(b);
	if (n > (len - REPLY_HEAD) / REPLY_ENTRY)
		return EINVAL;   // more entries than the body holds
	uint16_t err = be16dec(b + 2);
	uint32_t seq = be32dec(b + 4);
	struct rt_pfe_nh_stats_req *r = rt_pfe_nh_stats_req_get(be16dec(b + 8));
	if (r == nullptr)
		return ENOENT;
	if (seq < 1 || seq > r->nfrags)
		return 0;        // not a fragment of this request
	if (r->per_nh != nullptr) {
		// Every entry's place must lie inside the array before one is added.
		uint32_t base = (seq - 1) * rt_pfe_nh_stats_per_frag(1);
		if (base + n > r->count)
			return EINVAL;
	}
	r->total1 += be64dec(b + 24);
	r->total2 += be64dec(b + 16);
	if (r->per_nh != nullptr) {
		uint32_t base = (seq - 1) * rt_pfe_nh_stats_per_frag(1);
		for (uint32_t i = 0; i < n; i++) {
			const uint8_t *e = b + REPLY_HEAD + REPLY_ENTRY * i;
			uint32_t index = be32dec(e);
			if (index == 0)
				continue;
			struct rt_pfe_nh_stats_entry *d = &r->per_nh[base + i];
			d->index = index;
			d->value = be16dec(e + 4);
			d->a += be64dec(e + 8);
			d->b += be64dec(e + 16);
		}
	}
	if (err == 87)
		r->error = err;
	else if (err != 0)
		log(LOG_ERR, "%s: unrecognized errno %d", "rt_pfe_nh_msg_handler", err);
	r->replies++;
	return 0;
}
