// Proxy nodes: a blob that depends on a kernel object (a device, unit,
// family or next hop) depends on a node of major type 1 standing for the
// object's incarnation, keyed by the object's key and generation. The
// object's delete marks its proxy delete-pending; the proxy goes with its
// last dependent, so blobs never attach to a later object of the same index.
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/vpls_ifbd.h"
#include "schema/gencfg.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/cfg/rtsock_gencfg.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DECLARE(M_GENCFG);

namespace {

constexpr uint32_t PROXY_KEY_MAX = 20;

// The object key's length by dependency type; 0 for a type without proxy.
uint32_t object_key_len(uint8_t type)
{
	switch (type) {
	case 0:
		return 2;
	case 1:
	case 6:
		return 4;
	case 2:
		return 5;
	case GENCFG_DEP_BD:
		return 2;
	case GENCFG_DEP_IFBD:
		return IFBD_KEYLEN;
	default:
		return 0;
	}
}

// The object an entry's key names, its generation and its ifstate record.
void *find_object(uint8_t type, const uint8_t *key, uint32_t *gen, struct rts_ifstate **ifs)
{
	*gen = 0;
	if (ifs != nullptr)
		*ifs = nullptr;
	switch (type) {
	case 0: {
		uint16_t idx;
		memcpy(&idx, key, 2);
		struct ifd_t *ifd = ifd_get_by_index(idx);
		if (ifd == nullptr)
			return nullptr;
		*gen = ifd->ifd_gen;
		if (ifs != nullptr)
			*ifs = static_cast<struct rts_ifstate *>(ifd->ifd_ifstate);
		return ifd;
	}
	case 1: {
		uint32_t idx;
		memcpy(&idx, key, 4);
		struct ifl_t *ifl = ifl_get_by_index(idx);
		if (ifl == nullptr)
			return nullptr;
		*gen = ifl->ifl_gen;
		if (ifs != nullptr)
			*ifs = static_cast<struct rts_ifstate *>(ifl->ifl_ifstate);
		return ifl;
	}
	case 2: {
		uint32_t idx;
		memcpy(&idx, key, 4);
		uint8_t af = key[4];
		if (af < 1 || af > 80)
			return nullptr;
		struct iff_t *iff = iff_get_by_index(af, idx);
		if (iff == nullptr)
			return nullptr;
		*gen = iff->iff_gen;
		if (ifs != nullptr)
			*ifs = static_cast<struct rts_ifstate *>(iff->iff_ifstate);
		return iff;
	}
	case 6: {
		uint32_t idx;
		memcpy(&idx, key, 4);
		struct rnh_t *nh = rnh_lookup_check(idx);
		if (nh != nullptr && ifs != nullptr)
			*ifs = static_cast<struct rts_ifstate *>(nh->rnh_ifstate);
		return nh;
	}
	case GENCFG_DEP_BD: {
		uint16_t idx;
		memcpy(&idx, key, 2);
		struct bridge_domain *bd = bd_lookup_index(idx);
		if (bd == nullptr)
			return nullptr;
		*gen = bd->bd_generation;
		if (ifs != nullptr)
			*ifs = static_cast<struct rts_ifstate *>(bd->bd_ifstate);
		return bd;
	}
	case GENCFG_DEP_IFBD: {
		// an interface binding, by its whole key
		struct ifbd_key k;
		memcpy(&k, key, sizeof(k));
		if (k.kind != IFBD_KIND_IF)
			return nullptr;
		ifbd_t *b = ifbd_lookup(&k, 4);
		if (b == nullptr)
			return nullptr;
		*gen = b->ifbd_gen;
		if (ifs != nullptr)
			*ifs = static_cast<struct rts_ifstate *>(b->ifbd_ifstate);
		return b;
	}
	default:
		return nullptr;
	}
}

// The proxy key of the entry's object as it is now (major 1, the type as
// minor, the object key, its generation but for next hops); null when the
// object does not exist.
struct gencfg_key *gencfg_proxy_get_key(const struct gencfg_depinfo *e, uint32_t *keylen)
{
	uint32_t olen = object_key_len(e->dep_type);
	if (olen == 0) {
		GENCFG_LOG("%s:%u: Invalid dep type: %u for depinfo with major type: %u, minor type: %u \n", "gencfg_proxy_get_key",
		    __LINE__, e->dep_type, e->major, e->minor);
		return nullptr;
	}
	if (e->keylen < olen)
		return nullptr;
	uint32_t gen;
	if (find_object(e->dep_type, e->key, &gen, nullptr) == nullptr) {
		GENCFG_LOG("%s:%u: gencfg_proxy_copy_key failed\n", "gencfg_proxy_get_key", __LINE__);
		return nullptr;
	}
	uint32_t klen = olen + (e->dep_type == 6 ? 0 : 4);
	auto *k = static_cast<struct gencfg_key *>(malloc(klen + 5, M_GENCFG, M_NOWAIT | M_ZERO));
	if (k == nullptr)
		return nullptr;
	k->major = GENCFG_MAJOR_PROXY;
	k->minor = e->dep_type;
	memcpy(k->key, e->key, olen);
	if (e->dep_type != 6)
		memcpy(k->key + olen, &gen, 4);
	*keylen = klen;
	return k;
}

gencfg_t *proxy_find(const struct gencfg_key *k, uint32_t keylen)
{
	gencfg_msg_rec m = {};
	m.gm_major = k->major;
	m.gm_minor = k->minor;
	m.gm_flags = GENCFG_F_KEYED;
	m.gm_key.ptr.set(const_cast<uint8_t *>(k->key));
	m.gm_key.len = keylen;
	return gencfg_get(&m);
}

// The proxy of the entry's object as it is now, or null.
gencfg_t *gencfg_proxy_get_proxy_node(const struct gencfg_depinfo *e)
{
	uint32_t klen = 0;
	struct gencfg_key *k = gencfg_proxy_get_key(e, &klen);
	if (k == nullptr) {
		GENCFG_LOG("%s:%u: gencfg_proxy_get_key failed.\n", "gencfg_proxy_get_proxy_node", __LINE__);
		return nullptr;
	}
	gencfg_t *p = proxy_find(k, klen);
	free(k, M_GENCFG);
	return p;
}

gencfg_t *proxy_create(const struct gencfg_depinfo *e, struct gencfg_key *k, uint32_t keylen)
{
	gencfg_t *p = gencfg_node_alloc();
	if (p == nullptr) {
		GENCFG_LOG("%s:%u: Failed to allocate memory for proxy node for depinfo type: %u, major type: %u, minor type: %u\n",
		    "gencfg_proxy_lookup", __LINE__, e->dep_type, e->major, e->minor);
		return nullptr;
	}
	p->gc_flags = GENCFG_F_KEYED | GENCFG_F_DEPINFO | GENCFG_F_REPLICA;
	p->gc_major = GENCFG_MAJOR_PROXY;
	p->gc_minor = e->dep_type;
	p->gc_mem_mgr = &default_mem_mgr;
	p->gc_depinfo = static_cast<struct gencfg_depinfo *>(malloc(sizeof(struct gencfg_depinfo), M_GENCFG,
	    M_NOWAIT | M_ZERO));
	uint8_t *ekey = e->keylen != 0 ? static_cast<uint8_t *>(malloc(e->keylen, M_GENCFG, M_NOWAIT)) : nullptr;
	if (p->gc_depinfo == nullptr || (e->keylen != 0 && ekey == nullptr)) {
		GENCFG_LOG("%s:%u: Failed to allocate memory to store depinfo for proxy node with minor type: %u\n",
		    "gencfg_proxy_lookup", __LINE__, e->dep_type);
		free(ekey, M_GENCFG);
		gencfg_discard(p);
		return nullptr;
	}
	*p->gc_depinfo = *e;
	p->gc_depinfo->ref = nullptr;
	p->gc_depinfo->flags &= (uint8_t)~GENCFG_DEP_COUNTED;
	p->gc_depinfo->key = ekey;
	if (ekey != nullptr)
		memcpy(ekey, e->key, e->keylen);
	p->gc_ndeps = 1;
	// The node takes the key through the store's own add.
	gencfg_msg_rec m = {};
	m.gm_major = GENCFG_MAJOR_PROXY;
	m.gm_minor = e->dep_type;
	m.gm_flags = GENCFG_F_KEYED;
	m.gm_key.ptr.set(k->key);
	m.gm_key.len = keylen;
	struct gencfg_depinfo *deps = p->gc_depinfo;
	p->gc_depinfo = nullptr;
	p->gc_ndeps = 0;
	if (gencfg_add(p, &m, nullptr) != 0) {
		GENCFG_LOG("%s:%u: Failed to add proxy node with minor type: %u to patricia tree\n", "gencfg_proxy_lookup",
		    __LINE__, e->dep_type);
		free(deps->key, M_GENCFG);
		free(deps, M_GENCFG);
		gencfg_discard(p);
		return nullptr;
	}
	p->gc_flags = GENCFG_F_KEYED | GENCFG_F_DEPINFO | GENCFG_F_REPLICA;
	p->gc_depinfo = deps;
	p->gc_ndeps = 1;
	if (rts_gencfg_listeners != 0)
		rts_gencfg_report(1, p);
	rts_gencfg_ifstate_attach(p);
	gencfg_update_stats(p, 0, 0, nullptr);
	return p;
}

void proxy_mark_delete(uint8_t type, const uint8_t *key)
{
	struct gencfg_depinfo e = {};
	e.dep_type = type;
	e.keylen = object_key_len(type);
	if (e.keylen == 0) {
		GENCFG_LOG("%s:%u: Unsupported object type: %u\n", "gencfg_proxy_mark_delete", __LINE__, type);
		return;
	}
	e.key = const_cast<uint8_t *>(key);
	gencfg_t *p = gencfg_proxy_get_proxy_node(&e);
	if (p == nullptr) {
		GENCFG_LOG("%s:%u: No gencfg nodes dependent on object type: %u\n", "gencfg_proxy_mark_delete", __LINE__, type);
		return;
	}
	if (p->gc_flags & GENCFG_F_DEL_PENDING) {
		GENCFG_LOG("%s:%u: Proxy node is already marked for delete for object type: %u\n", "gencfg_proxy_mark_delete",
		    __LINE__, type);
		return;
	}
	p->gc_flags |= GENCFG_F_DEL_PENDING;
	if (rts_gencfg_listeners != 0)
		rts_gencfg_report(2, p);
	rts_gencfg_ifstate_change(p);
	gencfg_update_stats(p, 3, 0, nullptr);
}

} // namespace

namespace {

// The replica's proxy: the master's entries carry the whole proxy key.
gencfg_t *gencfg_lookup_proxy_node(const struct gencfg_depinfo *e)
{
	struct gencfg_key *k = static_cast<struct gencfg_key *>(malloc(e->keylen + 5, M_GENCFG, M_NOWAIT | M_ZERO));
	if (k == nullptr)
		return nullptr;
	k->major = GENCFG_MAJOR_PROXY;
	k->minor = e->dep_type;
	memcpy(k->key, e->key, e->keylen);
	gencfg_t *p = proxy_find(k, e->keylen);
	free(k, M_GENCFG);
	if (p == nullptr)
		GENCFG_LOG("%s:%u: Proxy node not found for depinfo with type: %u, major type: %u, minor type: %u\n",
		    "gencfg_lookup_proxy_node", __LINE__, e->dep_type, e->major, e->minor);
	return p;
}

} // namespace

gencfg_t *gencfg_proxy_lookup(struct gencfg_depinfo *e)
{
	uint32_t olen = object_key_len(e->dep_type);
	if (olen == 0 || e->keylen < olen)
		return nullptr;
	if (gencfg_on_replica())
		return gencfg_lookup_proxy_node(e);
	uint32_t klen = 0;
	struct gencfg_key *k = gencfg_proxy_get_key(e, &klen);
	if (k == nullptr)
		return nullptr;
	gencfg_t *p = proxy_find(k, klen);
	if (p == nullptr)
		p = proxy_create(e, k, klen);
	free(k, M_GENCFG);
	return p;
}

int gencfg_copy_kernel_depinfo(struct gencfg_depinfo *e, const gencfg_t *proxy)
{
	if (proxy->gc_keyrec == nullptr || e->dep_type == GENCFG_DEP_TYPE_BLOB)
		return 0;
	uint8_t *k = static_cast<uint8_t *>(malloc(proxy->gc_keylen ? proxy->gc_keylen : 1, M_GENCFG, M_NOWAIT));
	if (k == nullptr)
		return ENOMEM;
	memcpy(k, proxy->gc_keyrec->key, proxy->gc_keylen);
	free(e->key, M_GENCFG);
	e->key = k;
	e->keylen = proxy->gc_keylen;
	return 0;
}

struct rts_ifstate *gencfg_object_ifstate(const struct gencfg_depinfo *e)
{
	if (e->keylen < object_key_len(e->dep_type) || object_key_len(e->dep_type) == 0)
		return nullptr;
	uint32_t gen;
	struct rts_ifstate *ifs = nullptr;
	find_object(e->dep_type, e->key, &gen, &ifs);
	return ifs;
}

void gencfg_proxy_mark_delete(int kind, void *obj)
{
	uint8_t key[PROXY_KEY_MAX] = {};
	switch (kind) {
	case 0: {
		uint16_t idx = static_cast<struct ifd_t *>(obj)->ifd_index;
		memcpy(key, &idx, 2);
		break;
	}
	case 1: {
		uint32_t idx = static_cast<struct ifl_t *>(obj)->ifl_index;
		memcpy(key, &idx, 4);
		break;
	}
	case 2: {
		auto *iff = static_cast<struct iff_t *>(obj);
		if (iff->iff_ifl == nullptr)
			return;
		uint32_t idx = iff->iff_ifl->ifl_index;
		memcpy(key, &idx, 4);
		key[4] = iff->iff_af;
		break;
	}
	case GENCFG_DEP_BD: {
		uint16_t idx = static_cast<struct bridge_domain *>(obj)->bd_index;
		memcpy(key, &idx, 2);
		break;
	}
	case GENCFG_DEP_IFBD:
		memcpy(key, &static_cast<ifbd_t *>(obj)->ifbd_key, IFBD_KEYLEN);
		break;
	default:
		GENCFG_LOG("%s:%u: Unsupported object type: %u\n", "gencfg_proxy_mark_delete", __LINE__, kind);
		return;
	}
	proxy_mark_delete((uint8_t)kind, key);
}

namespace {

void gencfg_proxy_init(void *) { if_req_svcs.gencfg_mark_delete = gencfg_proxy_mark_delete; }

} // namespace

SYSINIT(gencfg_proxy, SI_SUB_IFSTATE, SI_ORDER_ANY, gencfg_proxy_init, nullptr);
