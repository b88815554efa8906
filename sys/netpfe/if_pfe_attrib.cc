// The attribute store of interface cards and ports (reference-counted
// opaque values keyed by {object id, kind, third word}) and the registry
// through which media modules publish their driver interfaces.
//
// Locks: Giant guards the store and the registry.
#include "sys/netpfe/if_pfe_attrib.h"

#include "sys/net/patricia.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Keeps attribute values in a patricia tree under 12-byte keys and counts how often each key was
// stored. attrib_store copies the bytes of a new key and merely counts a repeat, attrib_get lends
// out the stored copy, and attrib_delete takes one count back and frees the node with the last
// one, so stores and deletes have to be paired. Apart from the tree, a table indexed by media
// holds opaque interface pointers for the set and get functions, and a list scan finds a context
// by id.
int attrib_store_dbg;

namespace {

struct attrib_node {
	struct patnode node;
	uint8_t key[ATTRIB_KEY_LEN];       // big-endian words, so the tree orders by object
	uint32_t len;
	uint8_t *value;                    // M_DEVBUF
	uint16_t refs;
};

PATNODE_TO_STRUCT(attrib_of, struct attrib_node, node)

struct patroot attrib_datastore;       // Giant
// While this is false attrib_find answers null without touching the root, so a get or delete
// before the first store yields ENOENT.
bool attrib_ready;

// The key {1, 2, 3} becomes 00 00 00 01 00 00 00 02 00 00 00 03 on a host of either byte order.
void key_bytes(const struct attrib_key *k, uint8_t *out)
{
	be32enc(out, k->id);
	be32enc(out + 4, k->kind);
	be32enc(out + 8, k->third);
}

struct attrib_node *attrib_find(const struct attrib_key *k)
{
	if (!attrib_ready)
		return nullptr;
	uint8_t kb[ATTRIB_KEY_LEN];
	key_bytes(k, kb);
	struct patnode *n = patricia_get(&attrib_datastore, ATTRIB_KEY_LEN, kb);
	return n != nullptr ? attrib_of(n) : nullptr;
}

} // namespace

void attrib_store_init(void)
{
	// attrib_store calls this each time; without the test a second call would reset the root and
	// lose the nodes under it.
	if (attrib_ready)
		return;
	patricia_root_init(&attrib_datastore, false, ATTRIB_KEY_LEN, 0);
	attrib_ready = true;
}

const char *attrib_get_key_str(const struct attrib_key *k)
{
	// The next call overwrites the text, so it must be used before then. The first and third words
	// print signed: 0xffffffff shows as -1.
	static char buf[64];
	snprintf(buf, sizeof(buf), "%d|0x%x|%d", (int)k->id, k->kind, (int)k->third);
	return buf;
}

int attrib_store(const struct attrib_key *k, const struct attrib_value *v)
{
	// An empty value is valid and may come with null bytes; it is stored with a null pointer and
	// length 0.
	if (k == nullptr || v == nullptr || (v->len != 0 && v->bytes == nullptr))
		return EINVAL;
	attrib_store_init();
	if (struct attrib_node *n = attrib_find(k)) {
		if (attrib_store_dbg)
			log(LOG_DEBUG, "%s: attrib (%s) found, incrementing ref\n", __func__, attrib_get_key_str(k));
		// One more count at 65535 would wrap to 0, and the following delete would no longer match
		// the stores.
		if (n->refs == UINT16_MAX)
			return EINVAL;
		n->refs++;
		return 0;
	}
	auto *n = static_cast<struct attrib_node *>(malloc(sizeof(struct attrib_node), M_DEVBUF, M_NOWAIT | M_ZERO));
	uint8_t *copy = v->len != 0 ? static_cast<uint8_t *>(malloc(v->len, M_DEVBUF, M_NOWAIT)) : nullptr;
	if (n == nullptr || (v->len != 0 && copy == nullptr)) {
		log(LOG_WARNING, "%s: unable to alloc memory for attrib (%s)\n", __func__, attrib_get_key_str(k));
		free(n, M_DEVBUF);
		free(copy, M_DEVBUF);
		return ENOMEM;
	}
	// The key must be in the node before patricia_add files the node by it.
	key_bytes(k, n->key);
	patricia_node_init_length(&n->node, ATTRIB_KEY_LEN);
	if (copy != nullptr)
		bcopy(v->bytes, copy, v->len);
	n->len = v->len;
	n->value = copy;
	n->refs = 1;
	if (!patricia_add(&attrib_datastore, &n->node)) {
		free(copy, M_DEVBUF);
		free(n, M_DEVBUF);
		return EINVAL;
	}
	return 0;
}

int attrib_get(const struct attrib_key *k, struct attrib_value *out)
{
	struct attrib_node *n = k != nullptr ? attrib_find(k) : nullptr;
	if (n == nullptr)
		return ENOENT;
	if (out != nullptr) {
		// The cast loses nothing, because the stored length came from the same 16-bit field.
		out->len = (uint16_t)n->len;
		// This points into the store, not to a copy: it is valid until the delete that drops the
		// last reference.
		out->bytes = n->value;
	}
	return 0;
}

int attrib_delete(const struct attrib_key *k)
{
	struct attrib_node *n = k != nullptr ? attrib_find(k) : nullptr;
	if (n == nullptr)
		return ENOENT;
	// A node in the tree has at least one reference, so this cannot wrap. After three stores the
	// first two deletes return here and the third frees.
	if (--n->refs != 0) {
		if (attrib_store_dbg)
			log(LOG_DEBUG, "%s: attrib (%s) non-zero ref, keeping node\n", __func__, attrib_get_key_str(k));
		return 0;
	}
	if (attrib_store_dbg)
		log(LOG_DEBUG, "%s: attrib (%s) ref is 0, freeing node\n", __func__, attrib_get_key_str(k));
	patricia_delete(&attrib_datastore, &n->node);
	free(n->value, M_DEVBUF);
	free(n, M_DEVBUF);
	return 0;
}

int attrib_pic_get(uint32_t pic_id, uint32_t kind, struct attrib_value *out)
{
	// The third word is fixed at 0, so a value stored under a port number is not found this way.
	struct attrib_key k = {pic_id, kind, 0};
	return attrib_get(&k, out);
}

// ---- driver interface registry

namespace {
const void *drv_apis[IF_PFE_DRV_COUNT];   // Giant
}

const void *if_pfe_drv_set_apis(enum if_pfe_drv which, const void *apis)
{
	// The unsigned cast turns a negative value into a huge one, so one comparison covers both
	// ends. A value out of range changes nothing, and the argument is returned all the same.
	if ((unsigned)which < IF_PFE_DRV_COUNT)
		drv_apis[which] = apis;
	return apis;
}

const void *if_pfe_drv_get_apis(enum if_pfe_drv which)
{
	return (unsigned)which < IF_PFE_DRV_COUNT ? drv_apis[which] : nullptr;
}

const void *if_pfe_drv_ether_set_apis(const void *apis) { return if_pfe_drv_set_apis(IF_PFE_DRV_ETHER, apis); }
const void *if_pfe_drv_ether_get_apis(void) { return if_pfe_drv_get_apis(IF_PFE_DRV_ETHER); }
const void *if_pfe_drv_atm_set_apis(const void *apis) { return if_pfe_drv_set_apis(IF_PFE_DRV_ATM, apis); }
const void *if_pfe_drv_atm_get_apis(void) { return if_pfe_drv_get_apis(IF_PFE_DRV_ATM); }
const void *if_pfe_drv_ps_set_apis(const void *apis) { return if_pfe_drv_set_apis(IF_PFE_DRV_PS, apis); }
const void *if_pfe_drv_ps_get_apis(void) { return if_pfe_drv_get_apis(IF_PFE_DRV_PS); }

void *if_pfe_get_pic_context(const struct if_pfe_pic_ctx *list, uint16_t id)
{
	// A null context ends the list whatever its id; with duplicate ids the first entry wins.
	for (const struct if_pfe_pic_ctx *e = list; e != nullptr && e->context != nullptr; e++)
		if (e->id == id)
			return e->context;
	return nullptr;
}
