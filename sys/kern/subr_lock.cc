// Lock objects: the class table and the common header of every lock.
#include "sys/lock.h"
#include "sys/systm.h"

struct lock_class *lock_classes[LOCK_CLASS_MAX] = {
	&lock_class_mtx_spin,
	&lock_class_mtx_sleep,
	&lock_class_sx,
	&lock_class_rw,
};

void lock_init(struct lock_object *lock, struct lock_class *lock_class, const char *name,
    const char *type, uint32_t flags)
{
	u_int i;
	for (i = 0; i < (u_int)LOCK_CLASS_MAX; i++)
		if (lock_classes[i] == lock_class)
			break;
	if (i == (u_int)LOCK_CLASS_MAX)
		i = 0;
	lock->lo_name = name;
	lock->lo_type = type != nullptr ? type : name;
	lock->lo_flags |= LO_INITIALIZED | flags | (i << LO_CLASSSHIFT);
}

void lock_destroy(struct lock_object *lock) { lock->lo_flags &= ~LO_INITIALIZED; }

void db_show_lock(struct lock_object *lock)
{
	if (lock == nullptr)
		return;
	u_int i = lock_class_index(lock);
	struct lock_class *lc = i < 4 ? lock_classes[i] : nullptr;
	if (lc == nullptr) {
		printf("Unknown lock class\n");
		return;
	}
	printf(" class: %s\n", lc->lc_name);
	printf(" name: %s\n", lock->lo_name);
	if (lock->lo_type != nullptr && lock->lo_type != lock->lo_name &&
	    strcmp(lock->lo_type, lock->lo_name) != 0)
		printf(" type: %s\n", lock->lo_type);
	lc->lc_ddb_show(lock);
}
