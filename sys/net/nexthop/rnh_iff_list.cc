// Family next-hop lists: the next hops listed on one (unit, family), so
// that a family that goes away can tell each of them. A listed next hop
// keeps its link record at the start of its kind part.
//
// Locks: none (routing-socket request path or Giant).
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/syslog.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_RNH_IFF_LIST, "rnh_iff_list", "family next-hop lists");

struct rnh_iff_node {
	struct patnode node;
	uint8_t key[5];                    // unit index (big-endian), family
	struct rnh_t *head;
};
PATNODE_TO_STRUCT(node_of, struct rnh_iff_node, node)

namespace {

struct patroot *rnh_iff_root;

struct rnh_iff_link *link_of(struct rnh_t *nh)
{
	return reinterpret_cast<struct rnh_iff_link *>(nh + 1);
}

void make_key(uint8_t key[5], uint32_t ifl_index, uint8_t af)
{
	be32enc(key, ifl_index);
	key[4] = af;
}

// Unlinks a listed next hop; an emptied node leaves the tree.
void list_unlink(struct rnh_iff_node *n, struct rnh_t *nh)
{
	struct rnh_iff_link *l = link_of(nh);
	if (l->prevp == nullptr)
		return;   // not listed
	*l->prevp = l->next;
	if (l->next)
		link_of(l->next)->prevp = l->prevp;
	l->next = nullptr;
	l->prevp = nullptr;
	if (n->head == nullptr) {
		patricia_delete(rnh_iff_root, &n->node);
		free(n, M_RNH_IFF_LIST);
	}
}

} // namespace

struct rnh_iff_node *rnh_iff_find_list(uint32_t ifl_index, uint8_t af)
{
	if (rnh_iff_root == nullptr)
		return nullptr;
	uint8_t key[5];
	make_key(key, ifl_index, af);
	return node_of(patricia_get(rnh_iff_root, 5, key));
}

struct rnh_t *rnh_iff_list_head(const struct rnh_iff_node *node)
{
	return node ? node->head : nullptr;
}

int rnh_iff_add_nh(struct rnh_t *nh)
{
	struct iff_t *iff = nh->rnh_iff;
	if (iff == nullptr) {
		log(LOG_ERR, "%s: no IFF for %u\r\n", __func__, nh->rnh_index);
		return EINVAL;
	}
	struct ifl_t *ifl = iff->iff_ifl;
	if (ifl == nullptr) {
		log(LOG_ERR, "%s: no IFL for %u \r\n", __func__, nh->rnh_index);
		return EINVAL;
	}
	struct rnh_iff_node *n = rnh_iff_find_list(ifl->ifl_index, iff->iff_af);
	if (n == nullptr) {
		n = static_cast<struct rnh_iff_node *>(
		    malloc(sizeof(struct rnh_iff_node), M_RNH_IFF_LIST, M_WAITOK | M_ZERO));
		if (rnh_iff_root == nullptr)
			rnh_iff_root = patricia_root_init(nullptr, false, 5, 0);
		make_key(n->key, ifl->ifl_index, iff->iff_af);
		patricia_node_init_length(&n->node, 5);
		if (rnh_iff_root == nullptr || !patricia_add(rnh_iff_root, &n->node)) {
			free(n, M_RNH_IFF_LIST);
			return EEXIST;
		}
	}
	struct rnh_iff_link *l = link_of(nh);
	l->next = n->head;
	l->prevp = &n->head;
	if (n->head)
		link_of(n->head)->prevp = &l->next;
	n->head = nh;
	return 0;
}

void rnh_iff_delete_nh(struct rnh_t *nh)
{
	struct iff_t *iff = nh->rnh_iff;
	if (iff == nullptr)
		return;
	struct ifl_t *ifl = iff->iff_ifl;
	if (ifl == nullptr) {
		log(LOG_ERR, "%s: no IFL for %u \r\n", __func__, nh->rnh_index);
		return;
	}
	struct rnh_iff_node *n = rnh_iff_find_list(ifl->ifl_index, iff->iff_af);
	if (n == nullptr) {
		log(LOG_ERR, "%s: no pat-node for %u \r\n", __func__, nh->rnh_index);
		return;
	}
	list_unlink(n, nh);
}

namespace {

// A next hop that still names a family that goes: one that routes hold
// becomes a detached discard; one nothing holds keeps its record for its
// own release but no longer names the family.
int forget_family(void *arg, struct rnh_t *nh)
{
	if (nh->rnh_iff != arg)
		return 0;
	log(LOG_NOTICE, "%s: next hop %u outlives its family %u\r\n", "rnh_iff_delete_notify", nh->rnh_index,
	    (unsigned)nh->rnh_iff->iff_af);
	if (nh->rnh_refcnt > 0) {
		rnh_detach(nh);
		return 0;
	}
	// The table reference is found through the family: give it back now.
	if (nh->rnh_kflags & RNHKF_RTB_REF) {
		nh->rnh_kflags &= ~RNHKF_RTB_REF;
		rnh_kind_hooks.rt_table_unref(nh->rnh_rtb_index, nh->rnh_iff->iff_af);
	}
	nh->rnh_output = ifoutput_discard;
	nh->rnh_iff = nullptr;
	return 0;
}

} // namespace

void rnh_iff_delete_notify(struct iff_t *iff)
{
	if (iff == nullptr || iff->iff_ifl == nullptr)
		return;
	struct rnh_iff_node *n;
	while ((n = rnh_iff_find_list(iff->iff_ifl->ifl_index, iff->iff_af)) != nullptr) {
		struct rnh_t *nh = n->head;
		void (*deleted)(struct rnh_t *) = link_of(nh)->deleted;
		list_unlink(n, nh);   // frees the node with its last next hop
		if (deleted)
			deleted(nh);
	}
	// The family's own code has released what it made; whatever else
	// still names the family must not read it once it is freed.
	rnh_walk(forget_family, NHID_RANGE_ANY, iff);
}

// The interface model tells next hops when a family is detached.
static void rnh_iff_list_sysinit(void *)
{
	if_svc_hooks.rnh_iff_delete_notify = rnh_iff_delete_notify;
}
SYSINIT(rnh_iff_list, SI_SUB_CONFIGURE, SI_ORDER_MIDDLE, rnh_iff_list_sysinit, nullptr);
