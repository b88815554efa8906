// Wide index tables (itable48, itable64): the same checks run on both widths.
// Windows of 2^32 indexes cannot be filled, so full-space runs use a small
// maxindex or the private and chassis-local ranges of a far window.
#include "sys/net/tree/itable.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/ktest_model.h"

#include <initializer_list>

namespace {

uint32_t objs[4096];
void *obj(uint32_t i) { return &objs[i % 4096]; }
uint32_t word(const void *p) { return (uint32_t)(uintptr_t)p; }

struct idx2 {
	uint32_t w[2];
	idx2(uint64_t v) : w{ (uint32_t)v, (uint32_t)(v >> 32) } {}
};

uint64_t join(const uint32_t *w) { return (uint64_t)w[1] << 32 | w[0]; }

// The same calls on both widths, with 64-bit indexes.
#define WIDE_OPS(W, PACKED_T, DIR_NEXT)                                                    \
	void make(itable##W **t, uint64_t nres, uint64_t npriv, uint64_t nlocal)            \
	{                                                                                  \
		itable_params64 p = { itable_u64_make(nres), itable_u64_make(npriv),        \
			itable_u64_make(nlocal), 0 };                                        \
		*t = itable##W##_create(&p);                                                \
	}                                                                                  \
	uint32_t destroy(itable##W *t) { return itable##W##_destroy(t); }                   \
	int ins(itable##W *t, uint64_t i, void *e) { return itable##W##_insert(t, e, idx2(i).w); } \
	void rem(itable##W *t, uint64_t i) { itable##W##_remove(t, idx2(i).w); }            \
	void *look(itable##W *t, uint64_t i) { return itable##W##_lookup(t, idx2(i).w); }   \
	void *look_inv(itable##W *t, uint64_t i)                                            \
	{                                                                                  \
		return itable##W##_lookup_including_invalid(t, idx2(i).w);                  \
	}                                                                                  \
	int alloc(itable##W *t, itable##W *dep, void *e, uint64_t *out, uint8_t c)         \
	{                                                                                  \
		uint32_t w[2] = { 0xdead, 0xbeef };                                         \
		int r = itable##W##_alloc_with_dep(t, dep, e, w, c);                        \
		*out = join(w);                                                             \
		return r;                                                                   \
	}                                                                                  \
	void *next(itable##W *t, const uint64_t *prev, uint64_t *out, uint32_t mask)       \
	{                                                                                  \
		uint32_t w[2];                                                              \
		void *e = itable##W##_getnext(t, prev ? idx2(*prev).w : nullptr, w, mask);  \
		if (e)                                                                      \
			*out = join(w);                                                     \
		return e;                                                                   \
	}                                                                                  \
	int add_range(itable##W *t, uint64_t base, uint64_t nres, uint64_t npriv, uint64_t nlocal) \
	{                                                                                  \
		itable_params64 p = { itable_u64_make(nres), itable_u64_make(npriv),        \
			itable_u64_make(nlocal), 0 };                                        \
		return itable##W##_add_range(t, idx2(base).w, &p);                          \
	}                                                                                  \
	void set_maxindex(itable##W *t, uint64_t n) { itable##W##_set_maxindex(t, idx2(n).w); } \
	void set_packed(itable##W *t, int p) { itable##W##_set_packed(t, (PACKED_T)p); }    \
	int invalidate(itable##W *t, uint64_t i) { return itable##W##_invalidate(t, idx2(i).w); } \
	void *replace(itable##W *t, uint64_t i, void *e)                                    \
	{                                                                                  \
		return itable##W##_replace(t, idx2(i).w, e);                                \
	}                                                                                  \
	int ref(itable##W *t, uint64_t i) { return itable##W##_reference_dep(t, idx2(i).w); } \
	int deref(itable##W *t, uint64_t i) { return itable##W##_dereference_dep(t, idx2(i).w); } \
	itable32 *lower(itable##W *t, uint32_t h) { return itable##W##_alloc_lower(t, h); } \
	/* The lower tables in directory order. */                                        \
	int windows(itable##W *t, uint32_t *hs, int max)                                   \
	{                                                                                  \
		int n = 0;                                                                  \
		DIR_NEXT                                                                    \
		return n;                                                                   \
	}

#define NEXT16                                                                             \
	uint16_t h;                                                                        \
	for (void *e = itable16_getnext(t->directory, nullptr, &h, ITABLE_MASK_ALL); e;    \
	     e = itable16_getnext(t->directory, &h, &h, ITABLE_MASK_ALL))                  \
		if (n < max)                                                               \
			hs[n++] = h;
#define NEXT32                                                                             \
	uint32_t h;                                                                        \
	for (void *e = itable32_getnext(t->directory, nullptr, &h, ITABLE_MASK_ALL); e;    \
	     e = itable32_getnext(t->directory, &h, &h, ITABLE_MASK_ALL))                  \
		if (n < max)                                                               \
			hs[n++] = h;

WIDE_OPS(48, uint16_t, NEXT16)
WIDE_OPS(64, uint32_t, NEXT32)

uint64_t maxentry(const itable48 *t) { return itable_u64_get(t->maxentry); }
uint64_t maxentry(const itable64 *t) { return itable_u64_get(t->maxentry); }

template <class T> struct width;
template <> struct width<itable48> {
	static constexpr uint32_t LAST = 0xffff;
	static constexpr uint64_t TOP = 0x0000ffffffffffffull;
};
template <> struct width<itable64> {
	static constexpr uint32_t LAST = 0xffffffff;
	static constexpr uint64_t TOP = UINT64_MAX;
};

// ---- randomized runs against a model ----

// Range layout: set 0 in window 0, optionally set 1 in the last window.
struct layout {
	const char *name;
	uint64_t maxindex;      // 0: the width's default
	bool far_set;           // set 1 at (last window, 1000)
};

constexpr uint32_t NRES = 4, NPRIV = 30, NLOCAL = 20;
constexpr uint32_t NRES1 = 3, NPRIV1 = 25, NLOCAL1 = 15;
constexpr uint32_t NEAR = 4096;                       // model slots for window 0
constexpr uint32_t NFAR = NRES1 + NPRIV1 + NLOCAL1;   // set 1's non-public part

struct model {
	uint64_t far;            // base of set 1, 0 when absent
	uint32_t public_end;     // public indexes of window 0 the model covers
	uint32_t slot[NEAR + NFAR];

	bool valid(uint32_t p) const { return p < NEAR ? p < public_end : far && p < NEAR + NFAR; }
	uint64_t index(uint32_t p) const { return p < NEAR ? p : far + (p - NEAR); }
	uint32_t pos(uint64_t i) const { return i < NEAR ? (uint32_t)i : NEAR + (uint32_t)(i - far); }

	uint8_t category(uint32_t p) const
	{
		uint32_t r = p < NEAR ? p : p - NEAR;
		uint32_t a = p < NEAR ? NRES : NRES1, b = a + (p < NEAR ? NPRIV : NPRIV1),
			 c = b + (p < NEAR ? NLOCAL : NLOCAL1);
		return r < a ? ITABLE_RESERVED : r < b ? ITABLE_PRIVATE : r < c ? ITABLE_CHASSIS_LOCAL
									   : ITABLE_PUBLIC;
	}

	// The parts of category c in allocation order, as [start, end) slots.
	int parts(uint8_t c, uint32_t (*iv)[2]) const
	{
		int n = 0;
		for (uint32_t set = 0; set < (far ? 2u : 1u); set++) {
			uint32_t s = set ? NEAR : 0, e = set ? NEAR + NFAR : public_end;
			uint32_t a = s;
			while (a < e && category(a) != c)
				a++;
			uint32_t b = a;
			while (b < e && category(b) == c)
				b++;
			if (a < b) {
				iv[n][0] = a;
				iv[n++][1] = b;
			}
		}
		return n;
	}

	// Packed: the lowest free index. Unpacked: past the highest used index
	// of the part, else its lowest free one; parts in order.
	int choice(uint8_t c, bool packed) const
	{
		uint32_t iv[2][2];
		int n = parts(c, iv);
		for (int j = 0; j < n; j++) {
			uint32_t a = iv[j][0], b = iv[j][1];
			if (!packed) {
				uint32_t t = a;
				for (uint32_t p = a; p < b; p++)
					if (slot[p])
						t = p + 1;
				if (t < b)
					return (int)t;
			}
			for (uint32_t p = a; p < b; p++)
				if (slot[p] == 0)
					return (int)p;
		}
		return -1;
	}

	uint64_t past() const
	{
		for (uint32_t p = NEAR + NFAR; p-- > 0;)
			if (slot[p])
				return index(p) + 1;
		return 0;
	}

	int count() const
	{
		int n = 0;
		for (uint32_t p = 0; p < NEAR + NFAR; p++)
			n += slot[p] != 0;
		return n;
	}
};

model m;

template <class T> bool walk_matches(T *t, uint32_t mask)
{
	uint64_t i;
	uint32_t p = 0;
	for (void *e = next(t, nullptr, &i, mask); e; e = next(t, &i, &i, mask)) {
		uint32_t q = m.pos(i);
		for (; p < q; p++)
			if (m.slot[p] && (mask == ITABLE_MASK_ALL || (m.category(p) & mask)))
				return false;   // skipped an entry
		if (q >= NEAR + NFAR || m.slot[q] != word(e))
			return false;
		p = q + 1;
	}
	for (; p < NEAR + NFAR; p++)
		if (m.slot[p] && (mask == ITABLE_MASK_ALL || (m.category(p) & mask)))
			return false;
	return true;
}

template <class T> bool top_window_used(T *t)
{
	uint32_t hs[8];
	int n = windows(t, hs, 8);
	if (n == 0)
		return m.count() == 0;
	itable32 *l = lower(t, hs[n - 1]);
	uint32_t o;
	return itable32_getnext(l, nullptr, &o, ITABLE_MASK_ALL) != nullptr;
}

template <class T> bool alloc_and_check(T *t, uint8_t c, bool packed, uint32_t tag)
{
	int want = m.choice(c, packed);
	uint64_t i;
	int err = alloc(t, nullptr, obj(tag), &i, c);
	if (want < 0) {
		KT_EXPECT_EQ(err, ENOMEM);
		return err == ENOMEM;
	}
	KT_EXPECT_EQ(err, 0);
	KT_EXPECT_EQ(i, m.index((uint32_t)want));
	if (err != 0 || i != m.index((uint32_t)want))
		return false;
	m.slot[want] = word(obj(tag));
	return true;
}

// Seeded allocations, frees (double frees included) and lookups: the
// allocator's choice, lookups, walks by mask and the high-water mark agree
// with a flat model, reserved indexes are never handed out, and at the end
// every category's space fills exactly.
template <class T> void random_against_model(uint64_t seed)
{
	static const layout layouts[] = {
		{ "window 0 only", 1999, false },
		{ "far second set", 0, true },
	};
	static const uint8_t cats[] = { ITABLE_RESERVED, ITABLE_PRIVATE, ITABLE_CHASSIS_LOCAL,
		ITABLE_PUBLIC, ITABLE_PUBLIC };
	for (const layout &lay : layouts) {
		for (int packed = 0; packed < 2; packed++) {
			T *t;
			make(&t, NRES, NPRIV, NLOCAL);
			KT_ASSERT_TRUE(t != nullptr);
			memset(&m, 0, sizeof(m));
			m.public_end = lay.maxindex ? (uint32_t)lay.maxindex + 1 : NEAR;
			if (lay.maxindex)
				set_maxindex(t, lay.maxindex);
			if (lay.far_set) {
				m.far = ((uint64_t)width<T>::LAST << 32) + 1000;
				KT_ASSERT_EQ(add_range(t, m.far, NRES1, NPRIV1, NLOCAL1), 0);
			}
			set_packed(t, packed);
			// A few reserved entries, so that the masked walks see them.
			for (uint64_t r : { 0ull, 2ull, lay.far_set ? m.far + 1 : 1ull }) {
				KT_ASSERT_EQ(ins(t, r, obj((uint32_t)r)), 0);
				m.slot[m.pos(r)] = word(obj((uint32_t)r));
			}
			rng g = { seed + (uint64_t)packed * 7 + (lay.far_set ? 3 : 0) };
			for (uint32_t step = 0; step < 2500; step++) {
				uint32_t op = g.below(20);
				if (op < 9) {
					uint8_t c = cats[g.below(sizeof(cats))];
					if (c == ITABLE_RESERVED) {
						uint64_t i;
						KT_ASSERT_EQ(alloc(t, nullptr, obj(step), &i, c), EINVAL);
					} else {
						KT_ASSERT_TRUE(alloc_and_check(t, c, packed, step));
					}
				} else if (op < 16) {
					uint32_t p = g.below(NEAR + NFAR);
					while (!m.valid(p))
						p = g.below(NEAR + NFAR);
					bool was_highest = m.slot[p] && m.index(p) + 1 == m.past();
					uint64_t before = maxentry(t);
					rem(t, m.index(p));
					if (m.slot[p] == 0)   // double free: nothing moves
						KT_ASSERT_EQ(maxentry(t), before);
					m.slot[p] = 0;
					if (was_highest)
						KT_ASSERT_TRUE(top_window_used(t));
				} else {
					uint32_t p = g.below(NEAR + NFAR);
					while (!m.valid(p))
						p = g.below(NEAR + NFAR);
					KT_ASSERT_EQ(word(look(t, m.index(p))), m.slot[p]);
				}
				KT_ASSERT_EQ(maxentry(t), m.past());
				if (step % 500 == 0) {
					KT_ASSERT_TRUE(walk_matches(t, ITABLE_MASK_ALL));
					KT_ASSERT_TRUE(walk_matches(t, ITABLE_MASK_PRIVATE));
					KT_ASSERT_TRUE(walk_matches(t, ITABLE_MASK_CHASSIS_LOCAL));
				}
			}
			// Fill: every free index of each category is handed out once,
			// in the model's order, then the category is exhausted.
			for (uint8_t c : { ITABLE_PRIVATE, ITABLE_CHASSIS_LOCAL, ITABLE_PUBLIC }) {
				if (c == ITABLE_PUBLIC && !lay.maxindex)
					continue;   // window 0's public part is 2^32 wide
				for (uint32_t k = 0; m.choice(c, packed) >= 0; k++)
					KT_ASSERT_TRUE(alloc_and_check(t, c, packed, k));
				KT_ASSERT_TRUE(alloc_and_check(t, c, packed, 1));
			}
			KT_EXPECT_TRUE(walk_matches(t, ITABLE_MASK_ALL));
			KT_EXPECT_TRUE(walk_matches(t, ITABLE_MASK_PRIVATE));
			KT_EXPECT_TRUE(walk_matches(t, ITABLE_MASK_CHASSIS_LOCAL));
			KT_EXPECT_EQ(maxentry(t), m.past());
			if (lay.maxindex) {
				uint64_t i;
				KT_EXPECT_EQ(ins(t, lay.maxindex + 1, obj(1)), EINVAL);
				KT_EXPECT_EQ(alloc(t, nullptr, obj(1), &i, ITABLE_PUBLIC), ENOMEM);
			}
			KT_EXPECT_EQ(destroy(t), (uint32_t)m.count());
		}
	}
}

} // namespace

KTEST(Itable48, RandomAgainstModel) { random_against_model<itable48>(48); }
KTEST(Itable64, RandomAgainstModel) { random_against_model<itable64>(64); }

namespace {

// The index space's edges: the width's top index, the last index of a
// window, a maxindex ending at a window's first index, lookups that create
// nothing, refused categories and parameters.
template <class T> void limits()
{
	constexpr uint64_t TOP = width<T>::TOP;
	T *t;
	make(&t, 1, 0, 0);
	uint32_t hs[8];
	KT_EXPECT_EQ(look(t, 0x123456789ull), nullptr);
	KT_EXPECT_EQ(look((T *)nullptr, 1), nullptr);
	KT_EXPECT_EQ(windows(t, hs, 8), 0);
	KT_EXPECT_EQ(invalidate(t, 0x500000001ull), 0);   // empty: no window made
	KT_EXPECT_EQ(windows(t, hs, 8), 0);

	// The top index, and the last index of a window, whose lower table's
	// own mark cannot count one past it.
	static const uint64_t at[] = { 5 | 1ull << 32, 0xfffffffe | 3ull << 32, 0xffffffff | 3ull << 32,
		TOP };
	for (uint64_t a : at)
		KT_ASSERT_EQ(ins(t, a, obj((uint32_t)a)), 0);
	for (uint64_t a : at)
		KT_EXPECT_EQ(look(t, a), obj((uint32_t)a));
	KT_EXPECT_EQ(maxentry(t), TOP == UINT64_MAX ? UINT64_MAX : TOP + 1);
	uint64_t i, prev = 0;
	int n = 0;
	for (void *e = next(t, nullptr, &i, ITABLE_MASK_ALL); e; e = next(t, &i, &i, ITABLE_MASK_ALL)) {
		KT_ASSERT_TRUE(n < 4);
		KT_EXPECT_EQ(i, at[n]);
		prev = i;
		n++;
	}
	KT_EXPECT_EQ(n, 4);
	KT_EXPECT_EQ(next(t, &prev, &i, ITABLE_MASK_ALL), nullptr);
	rem(t, TOP);
	KT_EXPECT_EQ(maxentry(t), 4ull << 32);
	KT_EXPECT_EQ(windows(t, hs, 8), 2);
	rem(t, at[1]);                                  // below the window's top
	KT_EXPECT_EQ(maxentry(t), 4ull << 32);
	rem(t, at[2]);
	KT_EXPECT_EQ(maxentry(t), (1ull << 32) + 6);
	KT_EXPECT_EQ(windows(t, hs, 8), 1);
	rem(t, at[0]);
	KT_EXPECT_EQ(maxentry(t), 0u);
	KT_EXPECT_EQ(windows(t, hs, 8), 0);

	// maxindex at the first index of window 1: that window's lower table
	// accepts index 0 only, and gets its whole window back when it moves.
	set_maxindex(t, 1ull << 32);
	KT_EXPECT_EQ(ins(t, 1ull << 32, obj(1)), 0);
	KT_EXPECT_EQ(ins(t, (1ull << 32) + 1, obj(1)), EINVAL);
	uint32_t one = 1;
	KT_EXPECT_EQ(itable32_insert(lower(t, 1), obj(1), &one), EINVAL);
	KT_EXPECT_EQ(lower(t, 2), nullptr);
	set_maxindex(t, (2ull << 32) + 5);
	KT_EXPECT_EQ(itable32_insert(lower(t, 1), obj(1), &one), 0);
	KT_EXPECT_EQ(ins(t, (2ull << 32) + 6, obj(1)), EINVAL);
	KT_EXPECT_EQ(ins(t, (2ull << 32) + 5, obj(1)), 0);
	set_maxindex(t, 0);                             // ignored
	KT_EXPECT_EQ(ins(t, (2ull << 32) + 6, obj(1)), EINVAL);
	KT_EXPECT_EQ(alloc(t, nullptr, obj(1), &i, ITABLE_RESERVED), EINVAL);
	KT_EXPECT_EQ(alloc(t, nullptr, obj(1), &i, 3), EINVAL);
	destroy(t);

	itable_params64 p = { itable_u64_make(1), {}, {}, 0xfffffe00 };
	if constexpr (width<T>::LAST == 0xffff)
		KT_EXPECT_EQ(itable48_create_with_invalid_mask(&p), nullptr);
	else
		KT_EXPECT_EQ(itable64_create_with_invalid_mask(&p), nullptr);
	// Non-public counts reaching a window's last index are refused: its
	// lower table could not hold them.
	make(&t, 1, 0xffffffff, 0);
	KT_EXPECT_EQ(t, nullptr);
	make(&t, 1, 0xfffffffe, 0);
	KT_EXPECT_TRUE(t != nullptr);
	destroy(t);
}

} // namespace

KTEST(Itable48, Limits)
{
	limits<itable48>();
	// Upper halves past 16 bits are refused, and never alias lower ones.
	itable48 *t;
	make(&t, 1, 0, 0);
	KT_ASSERT_EQ(ins(t, 5, obj(5)), 0);
	KT_EXPECT_EQ(ins(t, (1ull << 48) + 5, obj(6)), EINVAL);
	KT_EXPECT_EQ(look(t, (1ull << 48) + 5), nullptr);
	KT_EXPECT_EQ(look_inv(t, (1ull << 48) + 5), nullptr);
	KT_EXPECT_EQ(lower(t, 0x10000), nullptr);
	set_maxindex(t, 1ull << 48);                   // past 48 bits: ignored
	KT_EXPECT_EQ(ins(t, 1ull << 48, obj(6)), EINVAL);
	destroy(t);
}

KTEST(Itable64, Limits) { limits<itable64>(); }

namespace {

// Removing twice, invalid markers, replace, and reference counts.
template <class T> void frees_and_markers()
{
	T *t;
	make(&t, 1, 0, 0);
	set_packed(t, 1);
	uint64_t i;
	for (uint64_t want = 1; want <= 4; want++) {
		KT_ASSERT_EQ(alloc(t, nullptr, obj((uint32_t)want), &i, ITABLE_PUBLIC), 0);
		KT_ASSERT_EQ(i, want);
	}
	// A second free of 2 changes nothing: 2 comes back once, then 5.
	rem(t, 2);
	rem(t, 2);
	KT_EXPECT_EQ(maxentry(t), 5u);
	KT_ASSERT_EQ(alloc(t, nullptr, obj(9), &i, ITABLE_PUBLIC), 0);
	KT_EXPECT_EQ(i, 2u);
	KT_ASSERT_EQ(alloc(t, nullptr, obj(9), &i, ITABLE_PUBLIC), 0);
	KT_EXPECT_EQ(i, 5u);
	// Freeing the highest twice: the second one leaves the new mark alone.
	rem(t, 5);
	rem(t, 5);
	KT_EXPECT_EQ(maxentry(t), 5u);
	KT_EXPECT_EQ(look(t, 4), obj(4));

	// An invalid marker holds its index without being found.
	KT_EXPECT_EQ(invalidate(t, 3), 0);
	KT_EXPECT_EQ(look(t, 3), nullptr);
	KT_EXPECT_EQ((uintptr_t)look_inv(t, 3), (uintptr_t)ITABLE_INVALID);
	KT_EXPECT_EQ(ins(t, 3, obj(1)), ENOMEM);
	for (int k = 0; k < 4; k++) {
		KT_ASSERT_EQ(alloc(t, nullptr, obj(k), &i, ITABLE_PUBLIC), 0);
		KT_EXPECT_NE(i, 3u);
	}
	uint64_t w;
	int n = 0;
	for (void *e = next(t, nullptr, &w, ITABLE_MASK_ALL); e; e = next(t, &w, &w, ITABLE_MASK_ALL))
		n += w == 3;
	KT_EXPECT_EQ(n, 0);
	rem(t, 3);
	KT_EXPECT_EQ(ins(t, 3, obj(3)), 0);
	KT_EXPECT_EQ(replace(t, 3, obj(7)), obj(3));
	KT_EXPECT_EQ(look(t, 3), obj(7));
	destroy(t);

	// Reference counts: a count never goes below zero.
	T *dep;
	make(&dep, 0, 0, 0);
	uint64_t far = (7ull << 32) + 9;
	KT_EXPECT_EQ(ref(dep, far), 0);
	KT_EXPECT_EQ(ref(dep, far), 0);
	KT_EXPECT_EQ((uintptr_t)look(dep, far), 2u);
	KT_EXPECT_EQ(deref(dep, far), 0);
	KT_EXPECT_EQ(deref(dep, far), 0);
	KT_EXPECT_EQ(look(dep, far), nullptr);
	KT_EXPECT_EQ(deref(dep, far), ENOENT);
	KT_EXPECT_EQ(look(dep, far), nullptr);
	KT_EXPECT_EQ(maxentry(dep), 0u);               // its window went with it
	KT_EXPECT_EQ(deref(dep, (9ull << 32) + 1), ENOENT);
	KT_EXPECT_EQ(ref((T *)nullptr, 1), ENOENT);
	destroy(dep);
}

// Indexes referenced in a dependency table are skipped, in any window.
template <class T> void dependency()
{
	T *t, *dep;
	make(&t, 1, 0, 0);
	make(&dep, 0, 0, 0);
	set_packed(t, 1);
	uint64_t i;
	KT_EXPECT_EQ(ref(dep, 1), 0);
	KT_EXPECT_EQ(ref(dep, 2), 0);
	KT_EXPECT_EQ(ref(dep, (3ull << 32) + 1), 0);
	KT_ASSERT_EQ(alloc(t, dep, obj(1), &i, ITABLE_PUBLIC), 0);
	KT_EXPECT_EQ(i, 3u);
	KT_EXPECT_EQ(deref(dep, 1), 0);
	KT_ASSERT_EQ(alloc(t, dep, obj(1), &i, ITABLE_PUBLIC), 0);
	KT_EXPECT_EQ(i, 1u);
	KT_ASSERT_EQ(alloc(t, dep, obj(1), &i, ITABLE_PUBLIC), 0);
	KT_EXPECT_EQ(i, 4u);
	// Private indexes of a far window, one of them referenced.
	uint64_t base = (3ull << 32) + 0;
	KT_ASSERT_EQ(add_range(t, base, 1, 3, 0), 0);
	KT_ASSERT_EQ(alloc(t, dep, obj(2), &i, ITABLE_PRIVATE), 0);
	KT_EXPECT_EQ(i, base + 2);
	KT_ASSERT_EQ(alloc(t, dep, obj(2), &i, ITABLE_PRIVATE), 0);
	KT_EXPECT_EQ(i, base + 3);
	KT_EXPECT_EQ(alloc(t, dep, obj(2), &i, ITABLE_PRIVATE), ENOMEM);
	destroy(t);
	destroy(dep);
}

// Range sets: refusals, counts pushed into windows that already exist, a
// category with no indexes at all, and a packed hint past maxindex.
template <class T> void ranges()
{
	T *t;
	make(&t, 1, 2, 0);
	uint64_t i, base = (2ull << 32) + 100;
	KT_EXPECT_EQ(replace(t, 2ull << 32, obj(1)), nullptr);   // window 2 now exists
	KT_EXPECT_EQ(add_range(t, (2ull << 32) + 0xfffffff0, 0, 0x20, 0), EINVAL);   // past the window
	KT_EXPECT_EQ(add_range(t, base, 0, 0, 0), 1);
	KT_ASSERT_EQ(add_range(t, base, 2, 5, 3), 0);
	KT_EXPECT_EQ(add_range(t, 9ull << 32, 1, 0, 0), 1);      // no free range set
	uint32_t hs[8];
	KT_EXPECT_EQ(windows(t, hs, 8), 1);
	int n = 0;
	while (alloc(t, nullptr, obj(n), &i, ITABLE_PRIVATE) == 0) {
		static const uint64_t want[] = { 1, 2, (2ull << 32) + 102, (2ull << 32) + 103,
			(2ull << 32) + 104, (2ull << 32) + 105, (2ull << 32) + 106 };
		KT_ASSERT_TRUE(n < 7);
		KT_EXPECT_EQ(i, want[n]);
		n++;
	}
	KT_EXPECT_EQ(n, 7);
	for (int k = 0; k < 3; k++) {
		KT_ASSERT_EQ(alloc(t, nullptr, obj(k), &i, ITABLE_CHASSIS_LOCAL), 0);
		KT_EXPECT_EQ(i, base + 7 + (uint64_t)k);
	}
	KT_EXPECT_EQ(alloc(t, nullptr, obj(1), &i, ITABLE_CHASSIS_LOCAL), ENOMEM);
	KT_ASSERT_EQ(ins(t, base, obj(1)), 0);                   // reserved, by insert
	KT_EXPECT_EQ(add_range(t, 1ull << 32, 1, 0, 0), EINVAL);  // below indexes in use
	// Masked walks cross the windows: reserved and private, reserved and
	// chassis-local.
	static const struct {
		uint32_t mask;
		int want;
	} walks[] = { { ITABLE_MASK_PRIVATE, 8 }, { ITABLE_MASK_CHASSIS_LOCAL, 4 }, { 7, 0 } };
	for (const auto &wk : walks) {
		int k = 0;
		uint64_t w;
		for (void *e = next(t, nullptr, &w, wk.mask); e; e = next(t, &w, &w, wk.mask))
			k++;
		KT_EXPECT_EQ(k, wk.want);
	}
	destroy(t);

	// No private index anywhere: refused at once, no window created.
	make(&t, 0, 0, 0);
	KT_EXPECT_EQ(alloc(t, nullptr, obj(1), &i, ITABLE_PRIVATE), ENOMEM);
	KT_EXPECT_EQ(alloc(t, nullptr, obj(1), &i, ITABLE_CHASSIS_LOCAL), ENOMEM);
	KT_EXPECT_EQ(windows(t, hs, 8), 0);
	// A packed hint left in a window that maxindex has since cut off: the
	// search wraps to window 0 instead of failing.
	set_packed(t, 1);
	t->public_hint = 5;
	set_maxindex(t, (1ull << 32) + 10);
	KT_ASSERT_EQ(alloc(t, nullptr, obj(1), &i, ITABLE_PUBLIC), 0);
	KT_EXPECT_EQ(i, 0u);
	KT_EXPECT_EQ(t->public_hint, 0u);
	destroy(t);
}

// A hole in a block that was never created is still found: after an
// insert high up and the tail running out, the head search must not stop
// at the missing blocks below.
template <class T> void holes_in_missing_blocks()
{
	for (int packed = 0; packed < 2; packed++) {
		T *t;
		make(&t, 1, 0, 0);
		set_maxindex(t, 199);
		set_packed(t, packed);
		KT_ASSERT_EQ(ins(t, 150, obj(150)), 0);
		uint64_t i;
		int n = 0;
		while (alloc(t, nullptr, obj(n), &i, ITABLE_PUBLIC) == 0) {
			KT_ASSERT_TRUE(n < 198);
			KT_EXPECT_NE(i, 150u);
			n++;
		}
		KT_EXPECT_EQ(n, 198);                   // 1..199 but 150
		KT_EXPECT_EQ(destroy(t), 199u);
	}
}

} // namespace

KTEST(Itable48, FreesAndMarkers) { frees_and_markers<itable48>(); }
KTEST(Itable64, FreesAndMarkers) { frees_and_markers<itable64>(); }
KTEST(Itable48, Dependency) { dependency<itable48>(); }
KTEST(Itable64, Dependency) { dependency<itable64>(); }
KTEST(Itable48, Ranges) { ranges<itable48>(); }
KTEST(Itable48, HolesInMissingBlocks) { holes_in_missing_blocks<itable48>(); }
KTEST(Itable64, HolesInMissingBlocks) { holes_in_missing_blocks<itable64>(); }
KTEST(Itable64, Ranges) { ranges<itable64>(); }
