#ifndef _SYS_KOBJ_H_
#define _SYS_KOBJ_H_

// Kernel objects: records whose first word points at the compiled method
// table of their class, and interface methods called through descriptors
// and a per-class cache of 256 slots.
#include "sys/malloc.h"
#include "sys/types.h"

struct kobj_class;
struct kobj_ops_table;
struct kobj_method_entry;

typedef void (*kobjop_t)(void);

struct kobj_op_desc {
	uint32_t id;                                // 0 until a class listing it is compiled
	struct kobj_method_entry *default_entry;    // used when nothing implements it
};

struct kobj_method_entry {
	struct kobj_op_desc *descriptor;            // null ends a method table
	kobjop_t function;
};

struct kobj_class {
	const char *name;
	struct kobj_method_entry *methods;
	size_t instance_size;
	struct kobj_class **base_classes;           // null-terminated, or null
	uint32_t ref_count;
	struct kobj_ops_table *ops_table;
};

inline constexpr int KOBJ_CACHE_SIZE = 256;

struct kobj_ops_table {
	struct kobj_method_entry *cache[KOBJ_CACHE_SIZE];
	struct kobj_class *cls;
};

struct kobj {
	struct kobj_ops_table *ops;
};
typedef struct kobj *kobj_t;
typedef struct kobj_class *kobj_class_t;

MALLOC_DECLARE(M_KOBJ);

extern struct kobj_class null_class;
extern uint32_t kobj_next_id;

void kobj_class_compile(kobj_class_t cls);
void kobj_class_compile_static(kobj_class_t cls, struct kobj_ops_table *ops);
void kobj_class_free(kobj_class_t cls);
void kobj_init(kobj_t obj, kobj_class_t cls);
kobj_t kobj_create(kobj_class_t cls, struct malloc_type *mtype, int mflags);
void kobj_delete(kobj_t obj, struct malloc_type *mtype);
struct kobj_method_entry *kobj_lookup_method(kobj_class_t cls, struct kobj_method_entry **slot,
    struct kobj_op_desc *desc);
int kobj_error_method(void);

// The call sequence: the slot by the id's low byte, a lookup when the slot
// holds another descriptor's entry.
inline struct kobj_method_entry *kobj_method_in(struct kobj_ops_table *ops, struct kobj_op_desc *desc)
{
	struct kobj_method_entry **slot = &ops->cache[desc->id & 0xff];
	struct kobj_method_entry *e = *slot;
	if (e->descriptor != desc)
		e = kobj_lookup_method(ops->cls, slot, desc);
	return e;
}

#define KOBJMETHOD(name, func) {&name##_desc, reinterpret_cast<kobjop_t>(func)}
#define KOBJMETHOD_END {nullptr, nullptr}

// An interface method: its descriptor and default entry (defined once with
// KOBJ_DEFINE_METHOD), and its typed caller.
#define KOBJ_DECLARE_METHOD(name)                                              \
	extern struct kobj_op_desc name##_desc;                                \
	extern struct kobj_method_entry name##_method_default
#define KOBJ_DEFINE_METHOD(name, dflt)                                         \
	struct kobj_method_entry name##_method_default = {                     \
		&name##_desc, reinterpret_cast<kobjop_t>(dflt)};               \
	struct kobj_op_desc name##_desc = {0, &name##_method_default}
#define KOBJ_CALL(name, obj)                                                   \
	reinterpret_cast<name##_t *>(kobj_method_in(((kobj_t)(obj))->ops, &name##_desc)->function)
#define KOBJ_CLASS_CALL(name, cls)                                             \
	reinterpret_cast<name##_t *>(kobj_method_in((cls)->ops_table, &name##_desc)->function)

#endif
