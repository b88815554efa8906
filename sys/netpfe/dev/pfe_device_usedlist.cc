// Deferred release of next-hop tokens: a token given up while forwarding
// engines may still use it is queued under its next-hop index and returned
// to its space only once every peer has acknowledged the change.
#include "sys/netpfe/dev/pfe_device.h"

#include "sys/net/nexthop/rnh.h"
#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_L3RNH, "l3rnh", "next-hop tokens awaiting release");

namespace {

struct rnh_token_entry {
	struct rnh_token_entry *next;    // toward older entries
	struct rnh_token_entry *prev;
	uint32_t token;
};

// The node is the head of a circular list of entries, newest first.
struct rnh_token_node {
	struct rnh_token_entry *next;
	struct rnh_token_entry *prev;
	uint32_t index;
	uint8_t tag;                     // tag type of the next hop, 0 untagged
	struct hbt_node rnh_node;
};

// Guarded like every token space: only the request and peer threads touch it.
struct hbt_node *rnh_token_hbt_list;

struct rnh_token_entry *head_of(struct rnh_token_node *n) { return (struct rnh_token_entry *)n; }

struct rnh_token_node *node_of(const struct hbt_node *h)
{
	return (struct rnh_token_node *)((const char *)h - offsetof(struct rnh_token_node, rnh_node));
}

int es_rnh_index_cmp(const void *key, const struct hbt_node *node)
{
	uint32_t a = *(const uint32_t *)key, b = node_of(node)->index;
	return a < b ? -1 : a > b ? 1 : 0;
}

struct rnh_token_node *lookup(uint32_t index)
{
	struct hbt_node *h = hbt_lookup(rnh_token_hbt_list, &index, es_rnh_index_cmp);
	return h ? node_of(h) : nullptr;
}

int insert_cmp(const void *key, const struct hbt_node *node)
{
	return es_rnh_index_cmp(&node_of((const struct hbt_node *)key)->index, node);
}

} // namespace

int es_rnh_token_usedlist_add(struct rnh_t *nh)
{
	struct rnh_token_node *rnh_ni = lookup(nh->rnh_index);
	if (rnh_ni == nullptr) {
		rnh_ni = (struct rnh_token_node *)malloc(sizeof(*rnh_ni), M_L3RNH, M_WAITOK | M_ZERO);
		rnh_ni->index = nh->rnh_index;
		rnh_ni->tag = (nh->rnh_kflags & RNHKF_IS_TAG) ? rnh_get_tag(nh)[RNH_TAG_OP] : 0;
		if (!hbt_insert(&rnh_token_hbt_list, &rnh_ni->rnh_node, insert_cmp))
			panic("Assertion %s (file %s, line %d) failed!",
			    "hbt_insert(&rnh_token_hbt_list, &rnh_ni->rnh_node, es_rnh_index_cmp)", __FILE__, __LINE__);
		rnh_ni->next = rnh_ni->prev = head_of(rnh_ni);
	}
	auto *e = (struct rnh_token_entry *)malloc(sizeof(struct rnh_token_entry), M_L3RNH, M_WAITOK | M_ZERO);
	e->token = nh->rnh_hw_id;
	e->prev = head_of(rnh_ni);
	e->next = rnh_ni->next;
	rnh_ni->next->prev = e;
	rnh_ni->next = e;
	return 0;
}

void es_rnh_token_usedlist_cleanup(uint32_t nh_index)
{
	struct rnh_token_node *n = lookup(nh_index);
	if (n == nullptr)
		return;
	int tunnel = n->tag >= 1 && n->tag <= 13;
	struct rnh_token_entry *head = head_of(n);
	while (n->prev != head) {
		struct rnh_token_entry *e = n->prev;   // oldest
		if (hw_token_procs && hw_token_procs->rnh_release_hw_token)
			hw_token_procs->rnh_release_hw_token(nh_index, e->token, tunnel);
		e->prev->next = head;
		n->prev = e->prev;
		free(e, M_L3RNH);
	}
	hbt_delete(&rnh_token_hbt_list, &n->rnh_node, insert_cmp);
	free(n, M_L3RNH);
}

uint32_t es_rnh_token_usedlist_count(uint32_t nh_index)
{
	struct rnh_token_node *n = lookup(nh_index);
	uint32_t c = 0;
	if (n)
		for (struct rnh_token_entry *e = n->next; e != head_of(n); e = e->next)
			c++;
	return c;
}
