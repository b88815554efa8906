// The ATM socket family's maps: counted key-to-value pairs in a patricia
// tree whose root the caller holds (null while the map is empty).
#include "sys/net/media/if_atm.h"
#include "sys/net/route/route.h"
#include "sys/net/tree/patricia.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"

struct atm_map_node {
	struct patnode node;
	uint8_t key[4];               // big-endian, so the walk is in key order
	uint16_t refs;
	uint32_t value;
};

namespace {

PATNODE_TO_STRUCT(map_node_of, struct atm_map_node, node)

constexpr uint16_t MAP_REFS_MAX = 255;

struct atm_map_node *lookup(struct patroot *root, uint32_t key)
{
	if (root == nullptr || patricia_isempty(root))
		return nullptr;
	uint8_t k[4];
	be32enc(k, key);
	return map_node_of(patricia_get(root, 4, k));
}

} // namespace

uint32_t atm_map_find(struct patroot *root, uint32_t key)
{
	const struct atm_map_node *n = lookup(root, key);
	return n != nullptr ? n->value : 0;
}

int atm_map_insert(struct patroot **rootp, uint32_t key, uint32_t value)
{
	if (rootp == nullptr)
		return EINVAL;
	if (struct atm_map_node *n = lookup(*rootp, key)) {
		if (n->value != value)
			return EADDRINUSE;
		if (n->refs >= MAP_REFS_MAX)
			return ERANGE;
		return n->refs++;
	}
	const bool fresh = *rootp == nullptr;
	if (fresh) {
		*rootp = static_cast<struct patroot *>(malloc(sizeof(struct patroot), M_RNODE, M_WAITOK | M_ZERO));
		if (*rootp == nullptr)
			return ENOMEM;
		patricia_root_init(*rootp, false, 4, 0);
	}
	auto *n = static_cast<struct atm_map_node *>(malloc(sizeof(struct atm_map_node), M_RNODE, M_WAITOK | M_ZERO));
	if (n == nullptr) {
		if (fresh) {
			free(*rootp, M_RNODE);
			*rootp = nullptr;
		}
		return ENOMEM;
	}
	be32enc(n->key, key);
	n->refs = 1;
	n->value = value;
	patricia_node_init_length(&n->node, 4);
	(void)patricia_add(*rootp, &n->node);
	return 0;
}

void atm_map_delete(struct patroot **rootp, uint32_t key)
{
	struct atm_map_node *n = rootp != nullptr ? lookup(*rootp, key) : nullptr;
	if (n == nullptr || --n->refs > 0)
		return;
	(void)patricia_delete(*rootp, &n->node);
	free(n, M_RNODE);
	if (patricia_isempty(*rootp)) {
		free(*rootp, M_RNODE);
		*rootp = nullptr;
	}
}
