// Kernel objects: class compilation, method lookup through the per-class
// cache, and object creation.
#include "sys/kobj.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Gives classes a method table and objects a counted reference to it. Compiling a class numbers
// its method descriptors and attaches a table whose cache slots start out matching nothing; a
// lookup then searches the class and its bases and stores the answer in the slot it was given.
// Creating an object compiles the class on demand and takes a reference, and deleting the last
// object frees the table again. One mutex guards the attaching and detaching of allocated tables
// and the counting by objects.
MALLOC_DEFINE(M_KOBJ, "kobj", "Kernel object structures");

uint32_t kobj_next_id = 1;
static struct mtx kobj_mtx;
static int kobj_mutex_inited;

SYSCTL_UINT(_kern, OID_AUTO, kobj_methodcount, CTLFLAG_RD, &kobj_next_id, 0, "");

// Matches no descriptor: every slot of a fresh cache holds it.
static struct kobj_method_entry null_method = {nullptr, nullptr};

static struct kobj_method_entry null_class_methods[] = {KOBJMETHOD_END};
struct kobj_class null_class = {"null", null_class_methods, 0, nullptr, 0, nullptr};

int kobj_error_method(void) { return ENXIO; }

static void kobj_init_mutex(void *)
{
	if (!kobj_mutex_inited) {
		mtx_init(&kobj_mtx, "kobj", nullptr, MTX_DEF);
		kobj_mutex_inited = 1;
	}
}
SYSINIT(kobj, SI_SUB_LOCK, SI_ORDER_ANY, kobj_init_mutex, nullptr);

static void kobj_lock(void)
{
	// Before the SYSINIT has run this does nothing, which lets classes be compiled earlier in the
	// boot.
	if (kobj_mutex_inited)
		mtx_lock(&kobj_mtx);
}

static void kobj_unlock(void)
{
	if (kobj_mutex_inited)
		mtx_unlock(&kobj_mtx);
}

static void kobj_class_compile_common(kobj_class_t cls, struct kobj_ops_table *ops)
{
	if (cls->ops_table != nullptr)
		return;
	// Id 0 means not yet numbered. The id lives in the descriptor, so classes implementing the
	// same method share it and a later compile leaves it alone.
	for (struct kobj_method_entry *m = cls->methods; m->descriptor != nullptr; m++)
		if (m->descriptor->id == 0)
			m->descriptor->id = kobj_next_id++;
	for (int i = 0; i < KOBJ_CACHE_SIZE; i++)
		ops->cache[i] = &null_method;
	ops->cls = cls;
	cls->ops_table = ops;
}

void kobj_class_compile(kobj_class_t cls)
{
	// Allocated before the lock is taken; a table compiled meanwhile wins.
	auto *ops = static_cast<struct kobj_ops_table *>(malloc(sizeof(struct kobj_ops_table), M_KOBJ, M_NOWAIT));
	if (ops == nullptr)
		panic("kobj_compile_methods: out of memory");
	kobj_lock();
	if (cls->ops_table != nullptr) {
		kobj_unlock();
		free(ops, M_KOBJ);
		return;
	}
	kobj_class_compile_common(cls, ops);
	kobj_unlock();
}

// The caller supplies the table. The extra reference keeps the count from reaching zero when the
// last object goes, so this table is not handed to free().
void kobj_class_compile_static(kobj_class_t cls, struct kobj_ops_table *ops)
{
	kobj_class_compile_common(cls, ops);
	cls->ref_count++;
}

void kobj_class_free(kobj_class_t cls)
{
	struct kobj_ops_table *ops = nullptr;
	kobj_lock();
	// Tested again under the lock because a new object may have taken a reference since the caller
	// saw zero.
	if (cls->ref_count == 0) {
		ops = cls->ops_table;
		cls->ops_table = nullptr;
	}
	kobj_unlock();
	if (ops != nullptr)
		free(ops, M_KOBJ);
}

static struct kobj_method_entry *kobj_lookup_method_class(kobj_class_t cls, struct kobj_op_desc *desc)
{
	for (struct kobj_method_entry *m = cls->methods; m->descriptor != nullptr; m++)
		if (m->descriptor == desc)
			return m;
	return nullptr;
}

static struct kobj_method_entry *kobj_lookup_method_mi(kobj_class_t cls, struct kobj_op_desc *desc)
{
	struct kobj_method_entry *ce = kobj_lookup_method_class(cls, desc);
	if (ce != nullptr)
		return ce;
	// Bases are searched depth first in listed order, so the class's own method wins, then the
	// first base that has one, directly or inherited.
	if (cls->base_classes != nullptr)
		for (kobj_class_t *basep = cls->base_classes; *basep != nullptr; basep++)
			if ((ce = kobj_lookup_method_mi(*basep, desc)) != nullptr)
				return ce;
	return nullptr;
}

struct kobj_method_entry *kobj_lookup_method(kobj_class_t cls, struct kobj_method_entry **slot,
    struct kobj_op_desc *desc)
{
	struct kobj_method_entry *ce = kobj_lookup_method_mi(cls, desc);
	if (ce == nullptr)
		ce = desc->default_entry;
	*slot = ce;
	return ce;
}

void kobj_init(kobj_t obj, kobj_class_t cls)
{
	kobj_lock();
	// Compiling allocates and takes the lock itself, so the lock is dropped around it. The loop is
	// needed because the table may be freed again before the lock is retaken.
	while (cls->ops_table == nullptr) {
		kobj_unlock();
		kobj_class_compile(cls);
		kobj_lock();
	}
	obj->ops = cls->ops_table;
	cls->ref_count++;
	kobj_unlock();
}

kobj_t kobj_create(kobj_class_t cls, struct malloc_type *mtype, int mflags)
{
	auto obj = static_cast<kobj_t>(malloc(cls->instance_size, mtype, mflags | M_ZERO));
	if (obj == nullptr)
		return nullptr;
	kobj_init(obj, cls);
	return obj;
}

void kobj_delete(kobj_t obj, struct malloc_type *mtype)
{
	kobj_class_t cls = obj->ops->cls;
	int refs;
	kobj_lock();
	cls->ref_count--;
	refs = (int)cls->ref_count;
	kobj_unlock();
	if (refs == 0)
		kobj_class_free(cls);
	obj->ops = nullptr;
	// With a null mtype only the reference is dropped and the memory stays with the caller, as
	// suits an object set up by kobj_init in its own storage.
	if (mtype != nullptr)
		free(obj, mtype);
}
