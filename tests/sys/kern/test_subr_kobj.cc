// Kernel objects: method resolution order, the cache, defaults, and the
// life of a class's compiled table.
#include "sys/errno.h"
#include "sys/kobj.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "tests/ktest.h"

namespace {

// Checks how a kobj call finds its function and how long a class's compiled table lives. The small
// functions return distinct numbers, so the result of a call tells which method table entry
// answered it. File-level classes with differently ordered bases serve the resolution test, while
// the other tests build static classes of their own and look into the ops table, the reference
// count and the descriptor ids directly. Creating an object compiles its class when no table
// exists, and deleting the last one releases a table that was not supplied statically.
typedef int kt_m_t(kobj_t obj);

int kt_error_default(kobj_t) { return ENXIO; }
int ret1(kobj_t) { return 1; }
int ret2(kobj_t) { return 2; }
int ret3(kobj_t) { return 3; }

KOBJ_DECLARE_METHOD(kt_ma);
KOBJ_DECLARE_METHOD(kt_mb);
KOBJ_DECLARE_METHOD(kt_mnone);
typedef kt_m_t kt_ma_t;
typedef kt_m_t kt_mb_t;
typedef kt_m_t kt_mnone_t;

KOBJ_DEFINE_METHOD(kt_ma, kt_error_default);
KOBJ_DEFINE_METHOD(kt_mb, kt_error_default);
// No class here lists this method, so a call to it has to end in the error method, which answers
// ENXIO.
KOBJ_DEFINE_ERROR_METHOD(kt_mnone);

// KOBJ_CALL only yields the function for the object's class; the second pair of parentheses calls
// it, so the object appears twice.
int call_a(kobj_t o) { return KOBJ_CALL(kt_ma, o)(o); }
int call_b(kobj_t o) { return KOBJ_CALL(kt_mb, o)(o); }
int call_none(kobj_t o) { return KOBJ_CALL(kt_mnone, o)(o); }

kobj_method_entry base1_methods[] = {KOBJMETHOD(kt_ma, ret2), KOBJMETHOD(kt_mb, ret2), KOBJMETHOD_END};
kobj_method_entry base2_methods[] = {KOBJMETHOD(kt_mb, ret3), KOBJMETHOD_END};
kobj_class base1 = {"base1", base1_methods, sizeof(struct kobj), nullptr, 0, nullptr};
kobj_class base2 = {"base2", base2_methods, sizeof(struct kobj), nullptr, 0, nullptr};
kobj_class *bases[] = {&base1, &base2, nullptr};
kobj_class *bases_rev[] = {&base2, &base1, nullptr};

// Lists kt_ma twice: the first entry answers.
kobj_method_entry derived_methods[] = {KOBJMETHOD(kt_ma, ret1), KOBJMETHOD(kt_ma, ret3), KOBJMETHOD_END};
kobj_class derived = {"derived", derived_methods, sizeof(struct kobj), bases, 0, nullptr};
kobj_method_entry empty_methods[] = {KOBJMETHOD_END};
// With no entries of its own, everything is inherited: kt_mb stops at base2 and gives 3, while
// kt_ma is missing there and goes on to base1, giving 2.
kobj_class derived_rev = {"derived_rev", empty_methods, sizeof(struct kobj), bases_rev, 0, nullptr};

} // namespace

KTEST(Kobj, OwnTableFirstThenBaseClassesInOrder)
{
	kobj_t o = kobj_create(&derived, M_TEMP, M_WAITOK);
	KT_ASSERT_TRUE(o != nullptr);
	KT_EXPECT_EQ(call_a(o), 1);      // own entry over base1's, first duplicate wins
	KT_EXPECT_EQ(call_b(o), 2);      // base1 before base2
	KT_EXPECT_EQ(call_none(o), ENXIO);
	kobj_t r = kobj_create(&derived_rev, M_TEMP, M_WAITOK);
	KT_EXPECT_EQ(call_b(r), 3);      // base2 listed first now
	KT_EXPECT_EQ(call_a(r), 2);
	kobj_delete(o, M_TEMP);
	kobj_delete(r, M_TEMP);
}

KTEST(Kobj, DescriptorsSharingASlotEvictEachOther)
{
	static kobj_op_desc d1, d2;
	static kobj_method_entry d1_def = {&d1, reinterpret_cast<kobjop_t>(kt_error_default)};
	static kobj_method_entry d2_def = {&d2, reinterpret_cast<kobjop_t>(kt_error_default)};
	static kobj_method_entry methods[] = {
		{&d1, reinterpret_cast<kobjop_t>(ret1)}, {&d2, reinterpret_cast<kobjop_t>(ret2)}, KOBJMETHOD_END};
	static kobj_class cls = {"collide", methods, sizeof(struct kobj), nullptr, 0, nullptr};
	// A descriptor and its default entry point at each other, so this half of the link is made at
	// run time, before the first lookup.
	d1.default_entry = &d1_def;
	d2.default_entry = &d2_def;
	// Ids 1 and 257 share cache slot 1.
	d1.id = 1;
	d2.id = 257;
	kobj_t o = kobj_create(&cls, M_TEMP, M_WAITOK);
	// From the second pass on, slot 1 still holds d2's entry when d1 is looked up. Getting 1 and
	// not 2 shows that a hit depends on the descriptor, not just on the slot.
	for (int i = 0; i < 4; i++) {
		KT_EXPECT_EQ(reinterpret_cast<kt_m_t *>(kobj_method_in(o->ops, &d1)->function)(o), 1);
		KT_EXPECT_TRUE(o->ops->cache[1]->descriptor == &d1);
		KT_EXPECT_EQ(reinterpret_cast<kt_m_t *>(kobj_method_in(o->ops, &d2)->function)(o), 2);
		KT_EXPECT_TRUE(o->ops->cache[1]->descriptor == &d2);
	}
	kobj_delete(o, M_TEMP);
}

KTEST(Kobj, LastDeleteFreesTableAndInitRecompiles)
{
	static kobj_method_entry methods[] = {KOBJMETHOD(kt_ma, ret3), KOBJMETHOD_END};
	static kobj_class cls = {"lifecycle", methods, sizeof(struct kobj), nullptr, 0, nullptr};
	kobj_t a = kobj_create(&cls, M_TEMP, M_WAITOK);
	kobj_t b = kobj_create(&cls, M_TEMP, M_WAITOK);
	KT_EXPECT_EQ(cls.ref_count, 2u);
	// Remembered while the table exists, to show below that recompiling the class does not
	// renumber the method.
	uint32_t id = kt_ma_desc.id;
	kobj_delete(a, M_TEMP);
	KT_EXPECT_TRUE(cls.ops_table != nullptr);
	kobj_delete(b, M_TEMP);
	KT_EXPECT_TRUE(cls.ops_table == nullptr);
	kobj_t c = kobj_create(&cls, M_TEMP, M_WAITOK);
	KT_EXPECT_TRUE(cls.ops_table != nullptr);
	KT_EXPECT_EQ(kt_ma_desc.id, id);
	KT_EXPECT_EQ(call_a(c), 3);
	kobj_delete(c, M_TEMP);
}

KTEST(Kobj, StaticCompilationKeepsTheTable)
{
	static kobj_method_entry methods[] = {KOBJMETHOD(kt_ma, ret1), KOBJMETHOD_END};
	static kobj_class cls = {"static", methods, sizeof(struct kobj), nullptr, 0, nullptr};
	static kobj_ops_table ops;
	kobj_class_compile_static(&cls, &ops);
	struct kobj o;
	kobj_init(&o, &cls);
	KT_EXPECT_EQ(call_a(&o), 1);
	// The object lives on the stack, so no malloc type is given; its ops pointer is still cleared,
	// and the supplied table stays with the class even with no objects left.
	kobj_delete(&o, nullptr);
	KT_EXPECT_TRUE(cls.ops_table == &ops);
	KT_EXPECT_TRUE(o.ops == nullptr);
}

KTEST(Kobj, MethodCountIsNextId)
{
	static kobj_op_desc n1, n2;
	static kobj_method_entry n1_def = {&n1, reinterpret_cast<kobjop_t>(kobj_error_method)};
	static kobj_method_entry n2_def = {&n2, reinterpret_cast<kobjop_t>(kobj_error_method)};
	static kobj_method_entry methods[] = {
		{&n1, reinterpret_cast<kobjop_t>(ret1)}, {&n2, reinterpret_cast<kobjop_t>(ret2)}, KOBJMETHOD_END};
	static kobj_class cls = {"count", methods, sizeof(struct kobj), nullptr, 0, nullptr};
	n1.default_entry = &n1_def;
	n2.default_entry = &n2_def;
	unsigned before = 0, after = 0;
	size_t len = sizeof before;
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "kern.kobj_methodcount", &before, &len, nullptr, 0, nullptr, 0), 0);
	kobj_class_compile(&cls);
	// The length is both input and output, so it is set afresh before the second query.
	len = sizeof after;
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "kern.kobj_methodcount", &after, &len, nullptr, 0, nullptr, 0), 0);
	// Both descriptors start with id 0 and are numbered in table order: if the count was 40, n1
	// gets 40, n2 gets 41 and the count becomes 42.
	KT_EXPECT_EQ(after, before + 2);
	KT_EXPECT_EQ(n1.id, before);
	KT_EXPECT_EQ(n2.id, before + 1);
	// No object was created whose deletion could release the table, so it is freed explicitly; the
	// ids outlast it.
	kobj_class_free(&cls);
	KT_EXPECT_TRUE(cls.ops_table == nullptr);
	KT_EXPECT_EQ(n1.id, before);
}
