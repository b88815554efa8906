// Lock objects: the class table and the common header of every lock.
#include "sys/lock.h"

#include "sys/kdb.h"
#include "sys/proc.h"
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
	lock->lo_rank = lock_rank_of(name);
	if (lock->lo_rank == LR_NONE && type != nullptr)
		lock->lo_rank = lock_rank_of(type);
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

namespace {

// Every lock's init looks its name up (a boot makes thousands, most of one
// name, most not ranked): an open-addressed index of the table, built at
// compile time, makes that one hash and about one compare. Equal names
// keep the table's order along their probe, so the first entry answers, as
// a scan of the table would.
constexpr uint32_t rank_hash(const char *s)
{
	uint32_t h = 2166136261u;
	for (; *s != '\0'; s++)
		h = (h ^ (uint8_t)*s) * 16777619u;
	return h;
}

constexpr int RANK_SLOTS = 512;
static_assert(lock_rank_table_size * 2 <= RANK_SLOTS, "the rank index needs more slots");

struct rank_index {
	int16_t slot[RANK_SLOTS];
};

constexpr rank_index make_rank_index()
{
	rank_index x{};
	for (int16_t &e : x.slot)
		e = -1;
	for (int i = 0; i < lock_rank_table_size; i++) {
		uint32_t h = rank_hash(lock_rank_table[i].lre_name) & (RANK_SLOTS - 1);
		while (x.slot[h] >= 0)
			h = (h + 1) & (RANK_SLOTS - 1);
		x.slot[h] = (int16_t)i;
	}
	return x;
}

constinit const rank_index rank_idx = make_rank_index();

} // namespace

enum lock_rank lock_rank_of(const char *name)
{
	if (name == nullptr)
		return LR_NONE;
	for (uint32_t h = rank_hash(name) & (RANK_SLOTS - 1); rank_idx.slot[h] >= 0; h = (h + 1) & (RANK_SLOTS - 1)) {
		const struct lock_rank_entry &e = lock_rank_table[rank_idx.slot[h]];
		if (strcmp(e.lre_name, name) == 0)
			return e.lre_rank;
	}
	return LR_NONE;
}

#ifdef LOCK_RANK_CHECK
[[noreturn]] static void rank_reversal(const char *name, uint16_t rank, const char *file, int line,
    const char *held_name, uint16_t held_rank, const char *held_file, int held_line)
{
	panic("lock order reversal: \"%s\" (rank %u) at %s:%d while holding \"%s\" (rank %u) from %s:%d", name,
	    rank, file, line, held_name, held_rank, held_file, held_line);
}

// Interrupts are only taken at the machine's interrupt windows, never inside
// these, so the thread's list needs no guard of its own.
void lock_rank_check(const void *lock, const char *name, uint16_t rank, const char *file, int line)
{
	struct thread *td = curthread;
	// The debugger stops the kernel anywhere, inside a spin lock too, and
	// its stop takes the event list's lock: its order is not the kernel's.
	if (rank == LR_NONE || td == nullptr || td->td_rank_off != 0 || panicstr != nullptr || kdb_active)
		return;
	// Nothing held ranks above it and no leaf is held: the usual case,
	// and every spin lock's.
	uintptr_t leaf = td->td_leaf;
	if (rank >= td->td_rank_top && leaf == 0)
		return;
	// Under a leaf lock nothing may be taken but the leaf again.
	if (leaf != 0) {
		const struct lock_leaf_site *s = lock_leaf_site_of(leaf);
		if (s->ls_lock == lock)
			return;
		rank_reversal(name, rank, file, line, s->ls_lock->lo_name, s->ls_lock->lo_rank, s->ls_file,
		    s->ls_line);
	}
	for (int i = td->td_nheld - 1; i >= 0; i--) {
		const struct lock_held *h = &td->td_held[i];
		if (h->lh_lock == lock)
			return;        // a recursion: the first hold was checked
		// Every sleep drops Giant, so waiting for it under a sleepable
		// lock cannot deadlock.
		if (rank == LR_GIANT && h->lh_sleepable)
			continue;
		if (h->lh_rank > rank)
			rank_reversal(name, rank, file, line, h->lh_name, h->lh_rank, h->lh_file, h->lh_line);
	}
}

void lock_class_check(const struct lock_object *lo, const char *file, int line)
{
	struct thread *td = curthread;
	if (td == nullptr || panicstr != nullptr || kdb_active)
		return;
	// A sleep lock may block, and a thread must not block with
	// interrupts off (a leaf spin lock masks them without the nesting
	// count).
	if (td->td_md.md_spinlock_count > 0 || td->td_leaf != 0)
		panic("sleep lock \"%s\" taken at %s:%d while holding a spin lock", lo->lo_name, file, line);
}

void lock_rank_hold(const void *lock, const char *name, uint16_t rank, bool sleepable,
    const char *file, int line)
{
	struct thread *td = curthread;
	if (rank == LR_NONE || td == nullptr || panicstr != nullptr)
		return;
	// A recursion counts on the first hold, which keeps its place.
	for (int i = td->td_nheld - 1; i >= 0; i--)
		if (td->td_held[i].lh_lock == lock) {
			td->td_held[i].lh_count++;
			return;
		}
	if (td->td_nheld >= LOCK_HELD_MAX)
		panic("lock ranks: more than %d ranked locks held taking \"%s\" at %s:%d",
		    LOCK_HELD_MAX, name, file, line);
	uint16_t top = td->td_rank_top;
	td->td_held[td->td_nheld++] = {lock, name, rank, sleepable, 1, top, file, line};
	if (rank > top)
		td->td_rank_top = rank;
}

void lock_rank_suspend(void)
{
	if (curthread != nullptr)
		curthread->td_rank_off++;
}

void lock_rank_resume(void)
{
	if (curthread != nullptr)
		curthread->td_rank_off--;
}

void lock_rank_drop(const void *lock)
{
	struct thread *td = curthread;
	if (td == nullptr)
		return;
	for (int i = td->td_nheld - 1; i >= 0; i--) {
		if (td->td_held[i].lh_lock != lock)
			continue;
		if (--td->td_held[i].lh_count > 0)
			return;
		// The entries after it move down, and what ranks below each
		// of them no longer counts this one.
		uint16_t below = td->td_held[i].lh_below;
		for (int j = i; j + 1 < td->td_nheld; j++) {
			td->td_held[j] = td->td_held[j + 1];
			td->td_held[j].lh_below = below;
			if (td->td_held[j].lh_rank > below)
				below = td->td_held[j].lh_rank;
		}
		td->td_nheld--;
		td->td_rank_top = below;
		return;
	}
}
#endif

