// The card association map: per interface card, the bundles that have a
// member port on it and how many. A card going offline takes exactly the
// members of those bundles out at once; a bundle without the
// card-association byte waits for its members' own link reports.
//
// Cards are keyed by their FPC and PIC numbers, not by their records: a
// member may join before its card is announced, and a card record may go
// while ports on it are still members.
//
// Locks: Giant (the interface configuration path).
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/pic/pic_pfe.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"

struct ae_pic_bundle {
	struct ae_pic_bundle *next;
	struct ifd_t *bundle;
	uint32_t refcnt;
};

struct ae_pic_ifd_node {
	struct ae_pic_ifd_node *next;
	uint16_t fpc, pic;
	struct ae_pic_bundle *bundles;
};

namespace {

struct ae_pic_ifd_node *head_pic_aeifd_map;   // Giant

void member_card(const struct ifd_t *member, uint16_t *fpc, uint16_t *pic)
{
	if (const struct pic *p = member->ifd_pic) {
		*fpc = p->fpc;
		*pic = p->pic_num;
		return;
	}
	*fpc = member->ifd_media.ifm_fpc_slot;
	*pic = member->ifd_media.ifm_pic_slot;
}

struct ae_pic_ifd_node **node_of(uint16_t fpc, uint16_t pic)
{
	struct ae_pic_ifd_node **n = &head_pic_aeifd_map;
	while (*n != nullptr && ((*n)->fpc != fpc || (*n)->pic != pic))
		n = &(*n)->next;
	return n;
}

struct ae_pic_bundle *entry_new(struct ifd_t *bundle)
{
	auto *e = static_cast<struct ae_pic_bundle *>(malloc(sizeof(struct ae_pic_bundle), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (e != nullptr) {
		e->bundle = bundle;
		e->refcnt = 1;
	}
	return e;
}

// Drops the node when its last bundle went; *n is left at the next node.
void node_release_if_empty(struct ae_pic_ifd_node **n)
{
	struct ae_pic_ifd_node *node = *n;
	if (node->bundles != nullptr)
		return;
	*n = node->next;
	free(node, M_DEVBUF);
}

} // namespace

int ae_initialize_ae_pic_ifd(struct ifd_t *member, struct ae_pic_ifd_node **out)
{
	*out = nullptr;
	auto *node = static_cast<struct ae_pic_ifd_node *>(malloc(sizeof(struct ae_pic_ifd_node), M_DEVBUF,
	    M_NOWAIT | M_ZERO));
	if (node == nullptr)
		return ENOMEM;
	node->bundles = entry_new(member->ifd_agg_parent);
	if (node->bundles == nullptr) {
		free(node, M_DEVBUF);
		return ENOMEM;
	}
	member_card(member, &node->fpc, &node->pic);
	*out = node;
	return 0;
}

int ae_create_pic_aeifd_assoc(struct ifd_t *member)
{
	if (member == nullptr || member->ifd_agg_parent == nullptr)
		return EINVAL;
	struct ifd_t *bundle = member->ifd_agg_parent;
	uint16_t fpc = 0, pic = 0;
	member_card(member, &fpc, &pic);
	struct ae_pic_ifd_node *node = *node_of(fpc, pic);
	if (node == nullptr) {
		if (int e = ae_initialize_ae_pic_ifd(member, &node))
			return e;
		node->next = head_pic_aeifd_map;
		head_pic_aeifd_map = node;
		return 0;
	}
	struct ae_pic_bundle **e = &node->bundles;
	while (*e != nullptr && (*e)->bundle != bundle)
		e = &(*e)->next;
	if (*e != nullptr) {
		(*e)->refcnt++;
		return 0;
	}
	*e = entry_new(bundle);
	return *e != nullptr ? 0 : ENOMEM;
}

void ae_delete_pic_aeifd_assoc(struct ifd_t *member, struct ifd_t *bundle)
{
	if (member == nullptr || bundle == nullptr)
		return;
	uint16_t fpc = 0, pic = 0;
	member_card(member, &fpc, &pic);
	struct ae_pic_ifd_node **n = node_of(fpc, pic);
	if (*n == nullptr)
		return;
	struct ae_pic_bundle **e = &(*n)->bundles;
	while (*e != nullptr && (*e)->bundle != bundle)
		e = &(*e)->next;
	if (*e == nullptr || --(*e)->refcnt != 0)
		return;
	struct ae_pic_bundle *gone = *e;
	*e = gone->next;
	free(gone, M_DEVBUF);
	node_release_if_empty(n);
}

void ae_pic_assoc_purge_bundle(struct ifd_t *bundle)
{
	for (struct ae_pic_ifd_node **n = &head_pic_aeifd_map; *n != nullptr;) {
		for (struct ae_pic_bundle **e = &(*n)->bundles; *e != nullptr;) {
			if ((*e)->bundle != bundle) {
				e = &(*e)->next;
				continue;
			}
			struct ae_pic_bundle *gone = *e;
			*e = gone->next;
			free(gone, M_DEVBUF);
		}
		struct ae_pic_ifd_node *before = *n;
		node_release_if_empty(n);
		if (*n == before)
			n = &(*n)->next;
	}
}

void ae_pic_assoc_walk(struct pic *p, void (*fn)(struct ifd_t *bundle, struct pic *p))
{
	if (p == nullptr || fn == nullptr)
		return;
	const struct ae_pic_ifd_node *node = *node_of(p->fpc, p->pic_num);
	for (const struct ae_pic_bundle *e = node != nullptr ? node->bundles : nullptr; e != nullptr; e = e->next)
		fn(e->bundle, p);
}

uint32_t ae_pic_assoc_refcnt(uint16_t fpc, uint16_t pic, const struct ifd_t *bundle)
{
	const struct ae_pic_ifd_node *node = *node_of(fpc, pic);
	for (const struct ae_pic_bundle *e = node != nullptr ? node->bundles : nullptr; e != nullptr; e = e->next)
		if (e->bundle == bundle)
			return e->refcnt;
	return 0;
}
