// Provider identities: the "provider-id" and "provider-prefix" association
// values of executables, the mark exec sets from them, and the providers
// registered through sysctl with the user ids their programs run as.
#include "sys/provider_info.h"
#include "sys/errno.h"
#include "sys/fileassoc.h"
#include "sys/imgact.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/queue.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

static_assert(PROC_POLICY_ENFORCED == P2_POLICY_ENFORCE);

MALLOC_DEFINE(M_PROVIDER_ID_MAP, "provider_id_map", "provider ID map");

namespace {

struct provider_id_map {
	uint16_t id;
	uint32_t uid;
	struct sysctl_oid *node;
	LIST_ENTRY(provider_id_map) links;
	struct mtx mtx;
	char name[8];
};

LIST_HEAD(, provider_id_map) provider_id_map_list = LIST_HEAD_INITIALIZER(provider_id_map_list);
struct sx provider_id_map_list_lock;
SX_SYSINIT(provider_id_map_list_lock, &provider_id_map_list_lock, "provider ID map list lock");

int provider_id_assoc = -1, provider_prefix_assoc = -1;

// A refused value goes back to the caller to be released.
int refuse(void **value, void **release)
{
	*release = *value;
	*value = nullptr;
	return EINVAL;
}

int provider_info_add_provider_id(void **value, size_t *length, int kind, void **release)
{
	if (kind != FILEASSOC_KIND_FILE || *length != 2)
		return refuse(value, release);
	return 0;
}

int provider_info_add_provider_prefix(void **value, size_t *length, int kind, void **release)
{
	const char *text = (const char *)*value;
	if (kind != FILEASSOC_KIND_FILE || *length <= 1 || text[*length - 1] != '\0' ||
	    strnlen(text, *length) + 1 != *length)
		return refuse(value, release);
	return 0;
}

provider_id_map *lookup_provider_id_map(uint16_t id, bool lock)
{
	sx_slock(&provider_id_map_list_lock);
	provider_id_map *m;
	LIST_FOREACH(m, &provider_id_map_list, links)
		if (m->id == id)
			break;
	if (m != nullptr && lock)
		mtx_lock(&m->mtx);
	sx_sunlock(&provider_id_map_list_lock);
	return m;
}

int provider_uid_sysctl(SYSCTL_HANDLER_ARGS)
{
	auto *m = (provider_id_map *)arg1;
	mtx_lock(&m->mtx);
	uint32_t uid = m->uid;
	mtx_unlock(&m->mtx);
	int error = SYSCTL_OUT(req, &uid, sizeof(uid));
	if (error != 0 || req->newptr == nullptr)
		return error;
	uint32_t v;
	if ((error = SYSCTL_IN(req, &v, sizeof(v))) != 0)
		return error;
	if (v < PROVIDER_UID_MIN || v > PROVIDER_UID_MAX)
		return EINVAL;
	mtx_lock(&m->mtx);
	m->uid = v;
	mtx_unlock(&m->mtx);
	return 0;
}

SYSCTL_NODE(_security_talvo, OID_AUTO, provider, CTLFLAG_RW, nullptr, "TALVO provider information");

int provider_register_sysctl(SYSCTL_HANDLER_ARGS)
{
	uint32_t zero = 0;
	int error = SYSCTL_OUT(req, &zero, sizeof(zero));
	if (error != 0 || req->newptr == nullptr)
		return error;
	uint32_t v;
	if ((error = SYSCTL_IN(req, &v, sizeof(v))) != 0)
		return error;
	if (v == 0)
		return 0;
	uint16_t id = (uint16_t)v;
	auto *m = (provider_id_map *)malloc(sizeof(provider_id_map), M_PROVIDER_ID_MAP, M_WAITOK | M_ZERO);
	m->id = id;
	m->uid = PROVIDER_DEFAULT_UID;
	mtx_init(&m->mtx, "provider ID map lock", nullptr, MTX_DEF);
	snprintf(m->name, sizeof(m->name), "%04x", id);
	sx_xlock(&provider_id_map_list_lock);
	provider_id_map *o;
	LIST_FOREACH(o, &provider_id_map_list, links)
		if (o->id == id)
			break;
	if (o != nullptr) {
		sx_xunlock(&provider_id_map_list_lock);
		mtx_destroy(&m->mtx);
		free(m, M_PROVIDER_ID_MAP);
		return EEXIST;
	}
	LIST_INSERT_HEAD(&provider_id_map_list, m, links);
	sx_xunlock(&provider_id_map_list_lock);
	m->node = SYSCTL_ADD_NODE(nullptr, SYSCTL_STATIC_CHILDREN(_security_talvo_provider), OID_AUTO, m->name,
	    CTLFLAG_RW, nullptr, "provider ID map node");
	if (m->node != nullptr)
		SYSCTL_ADD_PROC(nullptr, SYSCTL_CHILDREN(m->node), OID_AUTO, "uid", CTLTYPE_UINT | CTLFLAG_RW, m, 0,
		    provider_uid_sysctl, "IU", "provider ID map UID");
	return 0;
}

SYSCTL_PROC(_security_talvo_provider, OID_AUTO, register, CTLTYPE_UINT | CTLFLAG_WR, nullptr, 0,
    provider_register_sysctl, "IU", "Register a TALVO provider ID");

// Holds the process resident for a query of its executable.
struct proc_hold {
	struct proc *p;
	explicit proc_hold(struct proc *pp) : p(pp)
	{
		PROC_LOCK(p);
		p->p_lock++;
		PROC_UNLOCK(p);
	}
	~proc_hold()
	{
		PROC_LOCK(p);
		if (--p->p_lock == 0 && (p->p_flag & P_WEXIT))
			wakeup(&p->p_lock);
		PROC_UNLOCK(p);
	}
};

void provider_info_init(void *)
{
	provider_id_assoc = fileassoc_register("provider-id", nullptr, provider_info_add_provider_id);
	provider_prefix_assoc = fileassoc_register("provider-prefix", nullptr, provider_info_add_provider_prefix);
	(void)fileassoc_register_alias("dev-id", "provider-id");
	(void)fileassoc_register_alias("dev-prefix", "provider-prefix");
}

} // namespace

// After the policy engine's associations.
SYSINIT(provider_info, SI_SUB_CONFIGURE_POST, SI_ORDER_ANY - 1, provider_info_init, nullptr);

namespace {

int provider_id_of(const uint8_t *v, size_t len, uint16_t *id)
{
	if (v == nullptr || len != 2)
		return ENOENT;
	if (id != nullptr)
		*id = (uint16_t)(v[0] | v[1] << 8);
	return 0;
}

int provider_prefix_of(const char *v, size_t vlen, char *buf, size_t *len)
{
	if (v == nullptr)
		return ENOENT;
	if (buf == nullptr)
		*len = vlen;
	else if (*len > 0) {
		size_t n = MIN(vlen, *len);
		memcpy(buf, v, n);
		buf[n - 1] = '\0';
		*len = strlen(buf) + 1;
	}
	return 0;
}

} // namespace

int provider_info_get_vnode_provider_id(struct vnode *vp, uint16_t *id)
{
	mtx_lock(&Giant);
	size_t len;
	const void *v = fileassoc_lookup(vp, provider_id_assoc, &len);
	int error = provider_id_of((const uint8_t *)v, len, id);
	mtx_unlock(&Giant);
	return error;
}

int provider_info_get_vnode_provider_prefix(struct vnode *vp, char *buf, size_t *len)
{
	if (len == nullptr)
		return EINVAL;
	mtx_lock(&Giant);
	size_t vlen;
	const void *v = fileassoc_lookup(vp, provider_prefix_assoc, &vlen);
	int error = provider_prefix_of((const char *)v, vlen, buf, len);
	mtx_unlock(&Giant);
	return error;
}

int provider_info_at_exec(struct image_params *imgp, struct proc *p)
{
	if (provider_info_get_vnode_provider_id(imgp->vp, nullptr) == 0) {
		PROC_LOCK(p);
		p->p_flag2 |= PROC_PROVIDER_MARKED;
		PROC_UNLOCK(p);
	}
	return 0;
}

int provider_info_get_proc_provider_id(struct proc *p, uint16_t *id)
{
	if (id == nullptr)
		return EINVAL;
	proc_hold hold(p);
	if ((p->p_flag2 & PROC_PROVIDER_MARKED) == 0) {
		*id = 0;
		return 0;
	}
	// Callers hold locks that rank above Giant: read by the key kept at exec.
	size_t len;
	const void *v = fileassoc_lookup_proc(p, provider_id_assoc, &len);
	return provider_id_of((const uint8_t *)v, len, id);
}

int provider_info_get_proc_provider_prefix(struct proc *p, char *buf, size_t *len)
{
	if (len == nullptr)
		return EINVAL;
	proc_hold hold(p);
	if ((p->p_flag2 & PROC_PROVIDER_MARKED) == 0)
		return ENOENT;
	size_t vlen;
	const void *v = fileassoc_lookup_proc(p, provider_prefix_assoc, &vlen);
	return provider_prefix_of((const char *)v, vlen, buf, len);
}

int provider_info_get_provider_id_mapped_uid(uint16_t id, uint32_t *uid)
{
	if (uid == nullptr)
		return EINVAL;
	provider_id_map *m = lookup_provider_id_map(id, true);
	if (m == nullptr)
		return ENOENT;
	*uid = m->uid;
	mtx_unlock(&m->mtx);
	return 0;
}
