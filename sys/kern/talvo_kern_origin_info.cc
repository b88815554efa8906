// Origin identities: the "origin-id" association value of executables and
// the mark exec sets from it.
#include "sys/provider_info.h"
#include "sys/errno.h"
#include "sys/fileassoc.h"
#include "sys/imgact.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

// Checks 4-byte origin ids as they are attached to files, and reads them back by vnode or by
// process. Exec marks a process whose file has one, and the process query looks up the id only
// when that mark is set.
int origin_id_assoc = -1;

int origin_info_add_origin_id(void **value, size_t *length, int kind, void **release)
{
	// A refused buffer is handed back through release, and value is cleared so that it no longer
	// points to it.
	if (kind != FILEASSOC_KIND_FILE || *length != 4) {
		*release = *value;
		*value = nullptr;
		return EINVAL;
	}
	return 0;
}

void origin_info_init(void *) { origin_id_assoc = fileassoc_register("origin-id", nullptr, origin_info_add_origin_id); }

} // namespace

SYSINIT(origin_info, SI_SUB_CONFIGURE_POST, SI_ORDER_ANY, origin_info_init, nullptr);

namespace {

// The lowest byte comes first: 2a 01 00 00 reads as 298. A null id only asks whether there is a
// valid value.
int origin_id_of(const uint8_t *v, size_t len, uint32_t *id)
{
	if (v == nullptr || len != 4)
		return ENOENT;
	if (id != nullptr)
		*id = (uint32_t)v[0] | (uint32_t)v[1] << 8 | (uint32_t)v[2] << 16 | (uint32_t)v[3] << 24;
	return 0;
}

} // namespace

int origin_info_get_vnode_origin_id(struct vnode *vp, uint32_t *id)
{
	// Held until the bytes are decoded, as v points into the stored value.
	mtx_lock(&Giant);
	size_t len;
	const void *v = fileassoc_lookup(vp, origin_id_assoc, &len);
	int error = origin_id_of((const uint8_t *)v, len, id);
	mtx_unlock(&Giant);
	return error;
}

// A file without an id does not fail the exec here; policy_eng_at_exec tests the mark later, so
// this has to run before it.
int origin_info_at_exec(struct image_params *imgp, struct proc *p)
{
	if (origin_info_get_vnode_origin_id(imgp->vp, nullptr) == 0) {
		PROC_LOCK(p);
		p->p_flag2 |= PROC_ORIGIN_MARKED;
		PROC_UNLOCK(p);
	}
	return 0;
}

int origin_info_get_proc_origin_id(struct proc *p, uint32_t *id)
{
	if (id == nullptr)
		return EINVAL;
	PROC_LOCK(p);
	// The hold keeps the process from going away while its lock is dropped for the lookup; the
	// last holder wakes an exiting process.
	p->p_lock++;
	PROC_UNLOCK(p);
	int error = 0;
	if ((p->p_flag2 & PROC_ORIGIN_MARKED) == 0)
		*id = 0;
	else {
		// Read by the key kept at exec: callers hold locks above Giant.
		size_t len;
		const void *v = fileassoc_lookup_proc(p, origin_id_assoc, &len);
		error = origin_id_of((const uint8_t *)v, len, id);
	}
	PROC_LOCK(p);
	if (--p->p_lock == 0 && (p->p_flag & P_WEXIT))
		wakeup(&p->p_lock);
	PROC_UNLOCK(p);
	return error;
}
