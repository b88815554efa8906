// Topology trees of families: the entries a daemon keeps on a cross-connect
// or VPLS family (its pseudowires), each stored whole and found by the key
// at its front.
#include "sys/net/media/if_ether.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

PATNODE_TO_STRUCT(topo_node_of, struct iff_topo_node, tn_node)

constexpr const char *FN = "iff_topology_do_action";

struct iff_topo_node *topo_find(struct iff_topo_hdr *h, const void *key)
{
	return topo_node_of(patricia_get(&h->topo_root, h->topo_key_len, key));
}

// The header, made on first use; an empty one takes the caller's type.
int topo_header(struct iff_topo_hdr **slot, uint16_t type, uint32_t key_len)
{
	struct iff_topo_hdr *h = *slot;
	if (h == nullptr) {
		h = static_cast<struct iff_topo_hdr *>(malloc(sizeof(*h), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (h == nullptr) {
			log(LOG_ERR, "malloc to topology header failed\n");
			return ENOMEM;
		}
		*slot = h;
	}
	if (h->topo_node_count == 0 && (h->topo_type != type || h->topo_key_len != key_len)) {
		h->topo_type = type;
		h->topo_key_len = (uint16_t)key_len;
		(void)patricia_root_init(&h->topo_root, false, (uint16_t)key_len, 0);
	}
	return 0;
}

void topo_release_header(struct iff_topo_hdr **slot)
{
	free(*slot, M_IFFAMILY);
	*slot = nullptr;
}

} // namespace

int iff_topology_do_action(struct iff_t *, struct iff_topo_hdr **slot, uint16_t tlv_type, const void *key,
    uint32_t key_len, const void *value, uint32_t value_len, int op, int *changed)
{
	if (slot == nullptr || key == nullptr || changed == nullptr || key_len == 0 || key_len > IFF_TOPO_VALUE_MAX)
		return EINVAL;
	struct iff_topo_hdr *h = *slot;
	switch (op) {
	case IFF_TOPO_DELETE: {
		if (h == nullptr || h->topo_node_count == 0)
			return EINVAL;
		// a slot serves one item type with one key length
		if (h->topo_type != tlv_type || h->topo_key_len != key_len)
			return EINVAL;
		struct iff_topo_node *n = topo_find(h, key);
		if (n == nullptr)
			return ENOENT;
		if (!patricia_delete(&h->topo_root, &n->tn_node)) {
			log(LOG_ERR, "%s: tlv type %d del failed, rc = %d\n", FN, (int)tlv_type, EINVAL);
			return EINVAL;
		}
		free(n, M_IFFAMILY);
		h->topo_node_count--;
		*changed = 1;
		if (h->topo_node_count == 0)
			topo_release_header(slot);
		return 0;
	}
	case IFF_TOPO_ADD:
	case IFF_TOPO_UPDATE: {
		// the node's key is the value's front: the value must hold it
		if (value == nullptr || value_len < key_len || value_len > IFF_TOPO_VALUE_MAX ||
		    memcmp(key, value, key_len) != 0)
			return EINVAL;
		int e = topo_header(slot, tlv_type, key_len);
		if (e != 0)
			return e;
		h = *slot;
		if (h->topo_type != tlv_type || h->topo_key_len != key_len) {
			if (h->topo_node_count == 0)
				topo_release_header(slot);
			return EINVAL;
		}
		struct iff_topo_node *n = topo_find(h, key);
		if (n != nullptr) {
			if (op == IFF_TOPO_ADD) {
				log(LOG_WARNING, "%s: node aleady exists\n", FN);
				return 0;
			}
			if (n->tn_value_len != value_len || memcmp(n->tn_value, value, value_len) != 0) {
				memset(n->tn_value, 0, sizeof(n->tn_value));
				memcpy(n->tn_value, value, value_len);
				n->tn_value_len = value_len;
				*changed = 1;
			}
			return 0;
		}
		n = static_cast<struct iff_topo_node *>(malloc(sizeof(*n), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (n == nullptr) {
			log(LOG_ERR, "malloc to the new node failed\n");
			if (h->topo_node_count == 0)
				topo_release_header(slot);
			return ENOMEM;
		}
		memcpy(n->tn_value, value, value_len);
		n->tn_value_len = value_len;
		patricia_node_init_length(&n->tn_node, (uint16_t)key_len);
		if (!patricia_add(&h->topo_root, &n->tn_node)) {
			log(LOG_ERR, "%s: tlv type %d add failed, rc = %d\n", FN, (int)tlv_type, EEXIST);
			free(n, M_IFFAMILY);
			if (h->topo_node_count == 0)
				topo_release_header(slot);
			return EEXIST;
		}
		h->topo_node_count++;
		*changed = 1;
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}

void iff_topo_patricia_tree_delete(struct iff_topo_hdr **slot)
{
	if (slot == nullptr || *slot == nullptr)
		return;
	struct iff_topo_hdr *h = *slot;
	struct patnode *p;
	while ((p = patricia_find_next(&h->topo_root, nullptr)) != nullptr) {
		const bool gone = patricia_delete(&h->topo_root, p);
		VASSERT(gone);
		free(topo_node_of(p), M_IFFAMILY);
		h->topo_node_count--;
	}
	if (h->topo_node_count != 0)
		panic("Assertion %s failed", "iff_topo_hdr->topo_node_count == 0");
	topo_release_header(slot);
}

const struct iff_topo_node *iff_topo_next(const struct iff_topo_hdr *hdr, const struct iff_topo_node *node)
{
	if (hdr == nullptr)
		return nullptr;
	auto *root = const_cast<struct patroot *>(&hdr->topo_root);
	auto *n = const_cast<struct iff_topo_node *>(node);
	return topo_node_of(patricia_find_next(root, n != nullptr ? &n->tn_node : nullptr));
}
