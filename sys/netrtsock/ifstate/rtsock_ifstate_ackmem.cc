// Kernel-user acknowledgement memory: the areas, their free lists, the
// entry states, release by the daemon and the event filter that counts
// acknowledged entries.
#include "sys/netrtsock/ifstate/rtsock_ifstate_ackmem.h"

#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_ack.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/event.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_kuackmem.h"
#include "sys/vm/vm_map.h"

// Gives a process a table of 8-byte entries that it can read to learn when its changes have been
// consumed. set_ack_expected takes an entry off the area's free list and ties it to a record;
// ifstate_ack_notify marks it acknowledged once no client has an add or change left to read, and
// posts an event; kuackmem_release puts it back on the list when the daemon has seen it. The tie
// is kept on both sides, as the record's ack_offset and the area's bound array, so code that ends
// one must end the other. An area has to exist before entries can be requested or the event filter
// attached, and it ends at exit, at exec, or when a lookup finds the address space replaced.
typedef void (*kuack_proc_event_fn)(void *, struct proc *);
EVENTHANDLER_DECLARE(process_exit, kuack_proc_event_fn);
EVENTHANDLER_DECLARE(process_exec, kuack_proc_event_fn);

MALLOC_DEFINE(M_KUACK, "kuackmem", "kernel-user acknowledgement areas");

struct ku_ack_stats_t ku_ack_stats;       // Giant
int ku_acks_debug_enable;                 // Giant
struct kuackmem_fr_entry kuackmem_fr_entries[5];   // Giant
uint32_t kuackmem_fr_write_index, kuackmem_fr_wrapcnt;   // Giant
uint32_t kuackmem_ack_stats[10];          // Giant

// An entry cleaned, released or cleared forgets the record it waited for.
void ackmem_update(struct rts_ifstate **bound)
{
	if (bound != nullptr)
		*bound = nullptr;
}

namespace {

// One slot of the fixed table. Entry i lies at byte offset i * 8 of kva, and bound[i] is its
// record, so offset 0x28 belongs to bound[5]. The record pointers stay in this separate array, out
// of the mapped area, because the process can read the area.
struct kuack_area {
	struct proc *p;                 // null: slot unused
	struct vmspace *vm;             // the address space the area is mapped in
	uvaddr_t uva;
	uint8_t *kva;                   // the area itself: wired kernel memory
	uint32_t free_head;             // byte offset of the first free entry, 0: none
	struct rts_ifstate **bound;     // per entry: the record it waits for
	struct knlist klist;            // notes of filter -10 of the process
};

constexpr int KUACK_MAX_AREAS = 64;
kuack_area areas[KUACK_MAX_AREAS];   // Giant
// Areas in use: every route a request adds asks whether its process has
// one, and the answer is mostly that no process does.
int areas_used;                      // Giant

// The process's area; an area whose address space exec replaced is gone.
kuack_area *area_of(struct proc *p)
{
	// Tested first because most callers belong to processes without an area; the 64 slots are then
	// not scanned.
	if (p == nullptr || areas_used == 0)
		return nullptr;
	for (kuack_area &a : areas)
		if (a.p == p) {
			// The lookup itself can tear an area down, so a caller must not keep an area pointer
			// across another lookup for the same process.
			if (a.vm != p->p_vmspace) {
				kuackmem_detach(p);
				return nullptr;
			}
			return &a;
		}
	return nullptr;
}

uint8_t *entry_at(kuack_area *a, uint32_t off) { return a->kva + off; }

// An entry the kernel stores into, which user copies do not see: noted
// for a holder of the space that hands out only written bytes.
uint8_t *entry_to_write(kuack_area *a, uint32_t off)
{
	uint8_t *e = entry_at(a, off);
	if (e != nullptr)
		vm_note_write(a->vm, a->uva + off, 8);
	return e;
}

// The state is the low four bits of word 0: a word of 0x103 reads as 3, acknowledged, whatever the
// upper bits still hold.
uint32_t state_of(kuack_area *a, uint32_t off)
{
	uint8_t *e = entry_at(a, off);
	return e != nullptr ? le32dec(e) & 0xf : KUACK_RESERVED;
}

// Changes the low four bits only. The upper bits keep the old free-list link after an entry is
// taken, which does no harm because the link is read only from the entry at the head of the list.
void set_state(kuack_area *a, uint32_t off, uint32_t state)
{
	if (uint8_t *e = entry_to_write(a, off))
		le32enc(e, (le32dec(e) & ~0xfu) | state);
}

// Overwrites the whole word: the link goes into bits 4-31, so a next offset of 0x10 is stored as
// 0x100, and the state bits become 0, which is KUACK_FREE. The binding in word 1 is untouched, so
// it has to be cleared beforehand.
void set_free(kuack_area *a, uint32_t off, uint32_t next)
{
	if (uint8_t *e = entry_to_write(a, off))
		le32enc(e, next << 4 | KUACK_FREE);
}

void bind(kuack_area *a, uint32_t off, struct rts_ifstate *ifs)
{
	if (ifs == nullptr)
		ackmem_update(&a->bound[off / 8]);
	else
		a->bound[off / 8] = ifs;
	// The process sees only that the entry is bound: its own index.
	if (uint8_t *e = entry_to_write(a, off))
		le32enc(e + 4, ifs != nullptr ? off / 8 : 0);
}

// Packs the change into the low 16 bits next to the hint flag: -1 becomes 0x400ffff, and
// filt_ackevent extends the sign again.
void post(kuack_area *a, int delta)
{
	KNOTE_UNLOCKED(&a->klist, KUACK_HINT | (long)(uint16_t)(int16_t)delta);
}

// Ends the tie on both sides. The record's offset must become 0 as well, or the record would go on
// naming an entry that may later serve another one.
void unbind_entry(kuack_area *a, uint32_t off)
{
	if (struct rts_ifstate *r = a->bound[off / 8]) {
		r->rts_ifs_ident.ack_offset = 0;
		bind(a, off, nullptr);
	}
}

// Only the step from awaiting to acknowledged posts an event, so acknowledging the same entry
// twice counts once. Entries in other states are logged and left as they are, yet the offset is
// returned in each case.
uint32_t ack_entry(kuack_area *a, uint32_t off)
{
	switch (state_of(a, off)) {
	case KUACK_AWAIT:
		set_state(a, off, KUACK_ACKED);
		post(a, 1);
		ku_ack_stats.ack++;
		break;
	case KUACK_ACKED:
		break;
	default:
		log(LOG_ERR, "%s: Attempt to ACK an ifstate in state %d\n", "kuackmem_ackentry_ack",
		    (int)state_of(a, off));
		ku_ack_stats.ackinval++;
	}
	return off;
}

// Offset 0 means "no entry" in records and ends the free list, so it is refused along with
// unaligned values. The last offset accepted is 0x7fff8, entry 65535.
bool valid_offset(uint32_t off) { return off != 0 && off % 8 == 0 && off < KUACK_AREA_SIZE; }

void area_exit(void *, struct proc *p) { kuackmem_detach(p); }

void kuackmem_events_init(void *)
{
	EVENTHANDLER_REGISTER(process_exit, area_exit, nullptr, 0);
	// Exec leaves no area: it goes with the address space it is in.
	EVENTHANDLER_REGISTER(process_exec, area_exit, nullptr, 0);
}

} // namespace

SYSINIT(kuackmem_events, SI_SUB_EVENTHANDLER, SI_ORDER_ANY, kuackmem_events_init, nullptr);

// A process gets one area; a second request fails with EINVAL. ENOMEM means that all 64 slots are
// taken or that the kernel memory could not be had, and in both cases no slot is claimed.
int kuackmem_create(struct proc *p, uvaddr_t *uvap)
{
	if (area_of(p) != nullptr)
		return EINVAL;
	kuack_area *a = nullptr;
	for (kuack_area &s : areas)
		if (s.p == nullptr) {
			a = &s;
			break;
		}
	if (a == nullptr)
		return ENOMEM;
	const uvaddr_t uva = kuackmem_user_address(p);
	auto *kva = reinterpret_cast<uint8_t *>(kuackmem_alloc(KUACK_AREA_SIZE));
	if (kva == nullptr)
		return ENOMEM;
	a->kva = kva;
	a->bound = static_cast<struct rts_ifstate **>(
	    malloc(KUACK_ENTRIES * sizeof(struct rts_ifstate *), M_KUACK, M_WAITOK | M_ZERO));
	// p, areas_used and vm must be set before kuackmem_init, which finds the area through area_of:
	// with a count of 0 the lookup finds nothing, and with a different vm it would detach the new
	// area.
	a->p = p;
	areas_used++;
	a->vm = p->p_vmspace;
	a->uva = uva;
	knlist_init(&a->klist, nullptr, nullptr, nullptr, nullptr);
	// The entries are laid out before the area is mapped, so the process does not get to see a
	// half-built list.
	kuackmem_init(p, uva, KUACK_AREA_SIZE);
	kuackmem_attach(p, reinterpret_cast<vm_offset_t>(kva), uva, KUACK_AREA_SIZE);
	*uvap = uva;
	return 0;
}

// Chains each entry to the one below it, with entry 1 pointing at 0, the end of the list. For
// 0x80000 bytes there are 65536 entries, so the head is 0x7fff8 and entries are first handed out
// from the top down.
void kuackmem_init(struct proc *p, uvaddr_t, uint32_t length)
{
	kuack_area *a = area_of(p);
	if (a == nullptr)
		return;
	uint32_t n = length / 8;
	for (uint32_t i = 1; i < n; i++)
		set_free(a, i * 8, (i - 1) * 8);
	// Entry 0 never joins the list, which keeps offset 0 free to mean "none".
	if (uint8_t *e = entry_to_write(a, 0))
		le32enc(e, KUACK_RESERVED);
	a->free_head = (n - 1) * 8;
}

void clean_ack_mem(struct proc *p)
{
	// The slots are searched directly because area_of detaches an area whose address space has
	// changed, and detaching calls this function: the two would call each other without end.
	kuack_area *a = nullptr;
	for (kuack_area &s : areas)
		if (s.p == p)
			a = &s;
	if (a == nullptr)
		return;
	for (uint32_t i = 1; i < KUACK_ENTRIES; i++)
		if (a->bound[i] != nullptr) {
			if (ku_acks_debug_enable)
				log(LOG_DEBUG, "%s: Cleanup: entry %d ackptr %p  ifstate %p\n", "clean_ack_mem", (int)i,
				    (void *)(uintptr_t)(a->uva + i * 8), a->bound[i]);
			// The record outlives the area here; with its offset at 0 it no longer asks for an
			// acknowledgement in memory that is about to be freed.
			a->bound[i]->rts_ifs_ident.ack_offset = 0;
			ackmem_update(&a->bound[i]);
		}
}

// Does nothing for a process without an area, so the exit and exec handlers can call it for each
// process.
void kuackmem_detach(struct proc *p)
{
	for (kuack_area &a : areas) {
		if (a.p != p)
			continue;
		// Has to come first, while the bound array and the entries still exist. The user mapping
		// is then removed before the kernel memory behind it is freed.
		clean_ack_mem(p);
		// A space exec already replaced took its table entries with it.
		if (a.vm == p->p_vmspace)
			kuackmem_unmap(a.vm, a.uva, KUACK_AREA_SIZE);
		kuackmem_free(reinterpret_cast<vm_offset_t>(a.kva), KUACK_AREA_SIZE);
		knlist_destroy(&a.klist);
		free(a.bound, M_KUACK);
		// The empty value has a null p, which is what marks the slot as free for kuackmem_create.
		a = kuack_area{};
		areas_used--;
	}
}

int proc_needs_ack(struct proc *p) { return area_of(p) != nullptr; }

// Nonzero means that no entry can be had, either for lack of an area or because the free list is
// empty; 0 means that set_ack_expected would find one.
int kuackmem_ackentry_alloc_check(struct proc *p)
{
	kuack_area *a = area_of(p);
	return a == nullptr || a->free_head == 0;
}

// Index 0 is accepted here, unlike in the calls that change entries, and reads as KUACK_RESERVED.
int kuackmem_entry_state(struct proc *p, uint32_t index)
{
	kuack_area *a = area_of(p);
	if (a == nullptr || index >= KUACK_ENTRIES)
		return -1;
	return (int)state_of(a, index * 8);
}

void kuackmem_ackentry_set_await(struct proc *p, uint32_t offset)
{
	kuack_area *a = area_of(p);
	if (a == nullptr || !valid_offset(offset)) {
		log(LOG_ERR, "%s: Error!! pid %d ackptr NULL!!!\n", "kuackmem_ackentry_set_await",
		    p != nullptr ? (int)p->p_pid : 0);
		return;
	}
	uint32_t st = state_of(a, offset);
	// A free entry is still linked in the list; turned to awaiting in place, it could be handed
	// out a second time while in use.
	if (st == KUACK_FREE || st == KUACK_RESERVED) {
		log(LOG_ERR, "pid %d ackptr %p in unexpected state %d\n", (int)p->p_pid,
		    (void *)(uintptr_t)(a->uva + offset), (int)st);
		ku_ack_stats.setinval++;
		return;
	}
	set_state(a, offset, KUACK_AWAIT);
}

namespace {

// Works on the routing socket of the current thread, if there is one. The three request bytes are
// cleared for new and repeated requests alike, but rtcb_ack_expected is set only when a new entry
// was taken.
void clear_reply_bytes(bool allocated)
{
	routecb_t *rtcb = curthread != nullptr ? current_rtcb : nullptr;
	if (rtcb == nullptr)
		return;
	rtcb->rtcb_ack_req = rtcb->rtcb_ack_msg_type = rtcb->rtcb_ack_obj_type = 0;
	if (allocated)
		rtcb->rtcb_ack_expected = 1;
}

} // namespace

// A record that already owns an entry has it put back to awaiting, and any other record gets a new
// one. ENOENT covers both a process without an area and an empty free list; the record is
// unchanged then.
int set_ack_expected(struct proc *p, struct rts_ifstate *ifs)
{
	kuack_area *a = area_of(p);
	if (a == nullptr) {
		log(LOG_ERR, "%s: pid %d could not allocate ack ent\n", "set_ack_expected",
		    p != nullptr ? (int)p->p_pid : 0);
		return ENOENT;
	}
	uint32_t off = ifs->rts_ifs_ident.ack_offset;
	// The offset alone proves nothing, since the entry may have been released and given to another
	// record; the bound array must name this record too.
	if (off != 0 && valid_offset(off) && a->bound[off / 8] == ifs) {
		log(LOG_DEBUG, "%s: Ifstate %p NH index %d already requested ACK..\n", "set_ack_expected", ifs,
		    (int)(off / 8));
		if (state_of(a, off) == KUACK_ACKED) {
			log(LOG_INFO, "pid %d ackptr %p in transition from state %d\n to AWAIT", (int)p->p_pid,
			    (void *)(uintptr_t)(a->uva + off), (int)KUACK_ACKED);
			// The entry was counted as acknowledged when it got there. Going back to awaiting
			// takes that one off the event count again, and the next acknowledgement adds it anew.
			post(a, -1);
			ku_ack_stats.ackedtoawait++;
		}
		clear_reply_bytes(false);
		set_state(a, off, KUACK_AWAIT);
		return 0;
	}
	if (a->free_head == 0) {
		log(LOG_ERR, "%s: pid %d could not allocate ack ent\n", "set_ack_expected", (int)p->p_pid);
		return ENOENT;
	}
	off = a->free_head;
	uint8_t *e = entry_at(a, off);
	// Takes the head off the list. In a new area the head 0x7fff8 holds the word 0x7fff00, so the
	// next head is 0x7fff0. This must be read before the entry is bound and its state changes.
	a->free_head = e != nullptr ? le32dec(e) >> 4 : 0;
	set_state(a, off, KUACK_ALLOCATED);
	if (off == 0)
		panic("ifs_ident->ack_offset is 0!");
	// The offset and the pid together are how ifstate_ack_notify finds its way from the record
	// back to the entry, so both are stored.
	ifs->rts_ifs_ident.ack_offset = off;
	ifs->rts_ifs_ident.ifs_pid = (uint32_t)p->p_pid;
	clear_reply_bytes(true);
	bind(a, off, ifs);
	// Awaiting is set last, once both sides of the tie exist; ack_entry would refuse an entry
	// still in the allocated state.
	set_state(a, off, KUACK_AWAIT);
	ku_ack_stats.req++;
	if (ku_acks_debug_enable) {
		log(LOG_DEBUG, "%s: pid %d: ackentry %p cookie index %d ifstate %p\n", "set_ack_expected", (int)p->p_pid,
		    (void *)(uintptr_t)(a->uva + off), (int)(off / 8), ifs);
		log(LOG_DEBUG, "No. of NH acks_requested is %d\n", (int)ku_ack_stats.req);
	}
	return 0;
}

// Returns 0 when the record has no entry, which cannot be mistaken for an index because entry 0 is
// reserved. The highest index, 0x7fff8 / 8 = 65535, just fits in 16 bits.
uint16_t ifstate_ack_index_get(struct rts_ifstate *ifs)
{
	if (ifs == nullptr || ifs->rts_ifs_ptr == nullptr || ifs->rts_ifs_ident.ack_offset == 0)
		return 0;
	ku_ack_stats.ind_sent++;
	return (uint16_t)(ifs->rts_ifs_ident.ack_offset / 8);
}

// Returns 0 only for a missing area or a bad offset. A nonzero result does not show that the state
// changed, since ack_entry returns the offset for each state.
uint32_t kuackmem_ackentry_ack(struct proc *p, uint32_t offset)
{
	kuack_area *a = area_of(p);
	if (a == nullptr || !valid_offset(offset)) {
		ku_ack_stats.ackinval++;
		return 0;
	}
	return ack_entry(a, offset);
}

int ifstate_ack_notify(struct rts_ifstate *ifs)
{
	int type = ifs->rts_ifs_ident.ifs_type;
	// Idle means that no client still has an add or a change of this record to read. Pending
	// deletes are not looked at.
	bool idle = !ifs_mask_any(type, &ifs->rts_ifs_ops[IFS_OP_ADD]) &&
	    !ifs_mask_any(type, &ifs->rts_ifs_ops[IFS_OP_CHG]);
	uint32_t pid = ifs->rts_ifs_ident.ifs_pid, off = ifs->rts_ifs_ident.ack_offset;
	if (pid != 0 && off != 0 && idle) {
		// pfind returns the process locked, so each path that finds one ends in PROC_UNLOCK.
		rts_ifstate_increment_client_refcount(ifs);   // held over the lookup
		struct proc *p = pfind((pid_t)pid);
		rts_ifstate_drop_hold(ifs);
		if (p != nullptr) {
			kuack_area *a = area_of(p);
			// Only the entry this record is bound to: a stale offset never
			// acknowledges somebody else's request.
			if (a != nullptr && valid_offset(off) && a->bound[off / 8] == ifs) {
				ack_entry(a, off);
				if (ku_acks_debug_enable) {
					if (type == IFS_TYPE_NEXTHOP)
						log(LOG_DEBUG, "%s: State ACKED for  NH index %d ifstate %p pid %d\n",
						    "ifstate_ack_notify", (int)(off / 8), ifs, (int)pid);
					else
						log(LOG_DEBUG, "%s: State ACKED for RT  pid %d ifstate  %p\n",
						    "ifstate_ack_notify", (int)pid, ifs);
					log(LOG_DEBUG, "%s: No of requests ACKED is  %d\n", "ifstate_ack_notify",
					    (int)ku_ack_stats.ack);
				}
			}
			PROC_UNLOCK(p);
		}
	}
	// With readers still pending the answer is 1 and nothing has been acknowledged; the call has
	// to come again when the last of them is done.
	if (idle)
		return rts_ifstate_ack(ifs);
	return 1;
}

// Acknowledges by pid and offset alone, without a record. The entry is left acknowledged and off
// the free list, so the daemon must still hand it back through kuackmem_release.
int ku_ackentry_clear(const struct ku_ack_ident *ident)
{
	if (ident == nullptr || ident->pid == 0)
		return EINVAL;
	struct proc *p = pfind((pid_t)ident->pid);
	if (p == nullptr)
		return EINVAL;
	kuack_area *a = area_of(p);
	if (a == nullptr || !valid_offset(ident->ack_offset)) {
		PROC_UNLOCK(p);
		return EINVAL;
	}
	ack_entry(a, ident->ack_offset);
	// After this the record's offset is 0, and a later ifstate_ack_notify for it skips the entry.
	unbind_entry(a, ident->ack_offset);
	ku_ack_stats.del++;
	PROC_UNLOCK(p);
	return 0;
}

// A bad index is counted and skipped without failing the call. With entry 5 acknowledged, the list
// 5, 5, 0 frees one entry: the second 5 is already free and 0 is reserved, so freeinval rises by 2
// and the event count falls by 1.
int kuackmem_release(struct proc *p, const uint32_t *idx, uint32_t n)
{
	kuack_area *a = area_of(p);
	if (a == nullptr) {
		log(LOG_ERR, "%s: p_ack_base NULL!!\n", "sysctl_kuackmem_rel");
		return EINVAL;
	}
	if (n == 0 || n > KUACK_ENTRIES)
		return EINVAL;
	uint32_t acked_released = 0, freed = 0;
	for (uint32_t k = 0; k < n; k++) {
		uint32_t i = idx[k];
		if (i >= KUACK_ENTRIES || i == 0) {
			log(LOG_ERR, "%s: Invalid input ackptr %p, state %d\n", "kuackmem_ackentry_free",
			    (void *)(uintptr_t)i, -1);
			ku_ack_stats.freeinval++;
			continue;
		}
		uint32_t off = i * 8;
		uint32_t st = state_of(a, off);
		if (ku_acks_debug_enable)
			log(LOG_ERR, "%s: entry %d is %d, ackptr %p ackent %d\n", "sysctl_kuackmem_rel", (int)k, (int)i,
			    (void *)(uintptr_t)(a->uva + off), (int)st);
		// Linking an entry that is already free would make the list loop and hand the same entry
		// out twice.
		if (st == KUACK_FREE || st == KUACK_ALLOCATED || st == KUACK_RESERVED) {
			log(LOG_ERR, "%s: Invalid input ackptr %p, state %d\n", "kuackmem_ackentry_free",
			    (void *)(uintptr_t)(a->uva + off), (int)st);
			ku_ack_stats.freeinval++;
			continue;
		}
		// Unbinding comes before set_free, because set_free leaves the binding word alone and the
		// next owner must not find the old one.
		unbind_entry(a, off);
		if (st == KUACK_AWAIT) {
			// Unbound, it could never be acknowledged: it goes back on the
			// free list instead of being lost to the process.
			log(LOG_ERR, "%s: Attempt to free a pending request!! ackptr %p\n", "kuackmem_ackentry_free",
			    (void *)(uintptr_t)(a->uva + off));
			ku_ack_stats.freeawait++;
		} else {
			acked_released++;
		}
		set_free(a, off, a->free_head);
		a->free_head = off;
		freed++;
	}
	// The event counts acknowledged entries not yet released: only the
	// entries that really were acknowledged and are now free lower it.
	if (acked_released != 0)
		post(a, -(int)acked_released);
	ku_ack_stats.freed += freed;
	ku_ack_stats.calls_freed++;
	return 0;
}

// Notes a record that is being deleted while it still names an entry: the case goes into a ring of
// five and into the counters, and the entry's pointer to the record is dropped.
void kuackmem_ack_offset_set_on_ifstate_delete(struct rts_ifstate *ifs)
{
	// The ring and the counters are cleared once, on the first call, and then keep their contents.
	static bool zeroed;
	if (!zeroed) {
		memset(kuackmem_fr_entries, 0, sizeof(kuackmem_fr_entries));
		memset(kuackmem_ack_stats, 0, sizeof(kuackmem_ack_stats));
		zeroed = true;
	}
	uint32_t off = ifs->rts_ifs_ident.ack_offset, pid = ifs->rts_ifs_ident.ifs_pid;
	log(LOG_ERR, "%s: rts_ifstate instance @ %p being deleted with non-zero rts_ifs_ident.ack_offset field: %u, %u\n",
	    "kuackmem_ack_offset_set_on_ifstate_delete", ifs, off, pid);
	kuackmem_fr_entry &fr = kuackmem_fr_entries[kuackmem_fr_write_index];
	fr = {};
	fr.record = (uint32_t)(uintptr_t)ifs;
	fr.pid = pid;
	memcpy(fr.ident, &ifs->rts_ifs_ident, sizeof(fr.ident) < sizeof(ifs->rts_ifs_ident) ? sizeof(fr.ident)
												     : sizeof(ifs->rts_ifs_ident));
	fr.stack[0] = (uint32_t)(uintptr_t)__builtin_return_address(0);
	struct proc *p = pid != 0 ? pfind((pid_t)pid) : nullptr;
	kuack_area *a = area_of(p);
	if (pid == 0) {
		// The reason tells how far the lookup got: 692 no pid in the record, 701 no such process,
		// 707 no area or a bad offset, 712 an entry that is not bound to this record, and -1 an
		// entry that is.
		fr.reason = 692;
	} else if (p == nullptr) {
		fr.reason = 701;
	} else if (a == nullptr || !valid_offset(off)) {
		fr.reason = 707;
	} else {
		fr.proc = (uint32_t)(uintptr_t)p;
		fr.entry = off / 8;
		if (uint8_t *e = entry_at(a, off))
			memcpy(fr.entry_bytes, e, 8);
		fr.reason = a->bound[off / 8] == ifs ? -1 : 712;
		uint32_t st = state_of(a, off);
		// Slots 0-3 count the reasons below and slots 4-8 the entry's state: acknowledged, 3,
		// lands in slot 7, and reserved, 15, in slot 8 with the other high values.
		kuackmem_ack_stats[4 + (st < 4 ? st : 4)]++;
		// The record goes: its entry must not keep pointing at it.
		if (a->bound[off / 8] == ifs)
			ackmem_update(&a->bound[off / 8]);
	}
	if (fr.reason == 692)
		kuackmem_ack_stats[0]++;
	else if (fr.reason == 701)
		kuackmem_ack_stats[1]++;
	else if (fr.reason == 707)
		kuackmem_ack_stats[2]++;
	else if (fr.reason == 712)
		kuackmem_ack_stats[3]++;
	if (p != nullptr)
		PROC_UNLOCK(p);
	// The index points at the slot to write next, which holds the oldest note once the ring has
	// wrapped.
	if (++kuackmem_fr_write_index == 5) {
		kuackmem_fr_write_index = 0;
		kuackmem_fr_wrapcnt++;
	}
}

// The event filter.
int filt_ackattach(struct knote *kn)
{
	// The area must be there first, or attaching fails with ENOENT. A new knote counts from zero
	// and does not include entries acknowledged earlier.
	kuack_area *a = area_of(curthread->td_proc);
	if (a == nullptr)
		return ENOENT;
	kn->kn_ptr.p_proc = curthread->td_proc;
	knlist_add(&a->klist, kn, 0);
	return 0;
}

void filt_ackdetach(struct knote *kn)
{
	// Searched directly, since area_of could tear the area down in the middle of removing the
	// knote. If the area is already gone there is nothing to remove.
	for (kuack_area &a : areas)
		if (a.p != nullptr && a.p == kn->kn_ptr.p_proc)
			knlist_remove(&a.klist, kn, 0);
}

int filt_ackevent(struct knote *kn, long hint)
{
	// Calls without the hint flag only report the present count. Two acknowledgements bring
	// kn_data to 2, and releasing both brings it back to 0, which makes the event inactive.
	if (hint & KUACK_HINT) {
		int delta = (int16_t)(hint & 0xffff);
		// With EV_CLEAR the queue resets kn_data when it delivers the event, so entries released
		// afterwards have already left the count and must not be subtracted again.
		if (delta > 0 || !(kn->kn_flags & EV_CLEAR))
			kn->kn_data += delta;
		// A knote attached after an acknowledgement never counted it; when that entry is released
		// the sum would be -1, and it is held at 0 instead.
		if (kn->kn_data < 0) {
			log(LOG_DEBUG, "%s: kn %p kn_data 0x%jd num_entries %d\n", "filt_ackevent", kn,
			    (intmax_t)kn->kn_data, delta);
			kn->kn_data = 0;
			ku_ack_stats.negcount++;
		}
	}
	return kn->kn_data != 0;
}

const struct filterops ack_filtops = {0, filt_ackattach, filt_ackdetach, filt_ackevent};

static void ack_filtops_init(void *) { (void)kqueue_add_filteropts(EVFILT_ACK, &ack_filtops); }
SYSINIT(ack_filtops, SI_SUB_PSEUDO, SI_ORDER_ANY, ack_filtops_init, nullptr);

// Sysctls. "vm.kuackmem": writing the 32-bit value 2 makes the caller's
// area; a read (and the write's answer) is the area's user address, 0 when
// there is none.
static int sysctl_ku_ackmem(SYSCTL_HANDLER_ARGS)
{
	struct proc *p = req->td != nullptr ? req->td->td_proc : curthread->td_proc;
	if (req->newptr != nullptr) {
		uint32_t v = 0;
		int error = SYSCTL_IN(req, &v, sizeof(v));
		if (error != 0)
			return error;
		if (v != 2)
			return EINVAL;
		uvaddr_t uva = 0;
		if ((error = kuackmem_create(p, &uva)) != 0)
			return error;
	}
	uint32_t value = 0;
	// The address is reported only while the mapping is in place.
	if (kuack_area *a = area_of(p))
		value = kuackmem_mapped(a->vm, a->uva) ? (uint32_t)a->uva : 0;
	return SYSCTL_OUT(req, &value, sizeof(value));
}
SYSCTL_DECL(_vm);
// ANYBODY lets an unprivileged process write here; the handler acts on the calling process's own
// area only.
SYSCTL_PROC(_vm, OID_AUTO, kuackmem, CTLTYPE_UINT | CTLFLAG_RW | CTLFLAG_ANYBODY, nullptr, 0, sysctl_ku_ackmem,
    "IU", "");

static int sysctl_kuackmem_rel(SYSCTL_HANDLER_ARGS)
{
	struct proc *p = req->td != nullptr ? req->td->td_proc : curthread->td_proc;
	size_t len = req->newlen;
	if (req->newptr == nullptr)
		return 0;   // write-only: a read shows nothing
	// The value is an array of 32-bit indexes, from one up to 0x40000 / 4 = 65536, the number of
	// entries in an area.
	if (len < 4 || len > KUACK_AREA_SIZE / 2 || len % 4 != 0)
		return EINVAL;
	if (area_of(p) == nullptr) {
		log(LOG_ERR, "%s: p_ack_base NULL!!\n", "sysctl_kuackmem_rel");
		return EINVAL;
	}
	auto *idx = static_cast<uint32_t *>(malloc(len, M_TEMP, M_WAITOK));
	int error = SYSCTL_IN(req, idx, len);
	if (error == 0) {
		if (ku_acks_debug_enable)
			log(LOG_DEBUG, "%s: newlen = %d base %p\n", "sysctl_kuackmem_rel", (int)len,
			    (void *)(uintptr_t)area_of(p)->uva);
		error = kuackmem_release(p, idx, (uint32_t)(len / 4));
	}
	free(idx, M_TEMP);
	return error;
}
SYSCTL_PROC(_vm, OID_AUTO, kuackmemrel, CTLTYPE_OPAQUE | CTLFLAG_WR | CTLFLAG_ANYBODY, nullptr, 0,
    sysctl_kuackmem_rel, "I", "Consume kernel acks");

static int sysctl_ku_acks_debug(SYSCTL_HANDLER_ARGS)
{
	// Works on a copy, so a read, a failed copy or a negative value leaves the setting unchanged.
	int value = ku_acks_debug_enable;
	int error = sysctl_handle_int(oidp, &value, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (value < 0) {
		log(LOG_ERR, " Invalid value entered for net_ku_acks_debug_enable\n");
		return EINVAL;
	}
	if (value != 0) {
		// The message depends on the old setting, so it is logged before the new one is stored.
		log(LOG_INFO, ku_acks_debug_enable ? " The kuacks debug is already enabled\n"
						   : " The kuacks debug is enabled\n");
		ku_acks_debug_enable = 1;
	} else {
		log(LOG_INFO, ku_acks_debug_enable ? " The kuacks debug is disabled\n"
						   : " The kuacks debug is already disabled\n");
		ku_acks_debug_enable = 0;
	}
	return 0;
}
SYSCTL_PROC(_net, OID_AUTO, ku_acks_debug_enable, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_ku_acks_debug, "I",
    "Enable kuacks DEBUG_ACKS Macro");

static int sysctl_dump_kuack_stats(SYSCTL_HANDLER_ARGS)
{
	char *buf = static_cast<char *>(malloc(1024, M_TEMP, M_WAITOK | M_ZERO));
	const ku_ack_stats_t &s = ku_ack_stats;
	int len = snprintf(buf, 1024,
	    "kuack stats are \n 1)ku_acks_req = %d \n 2)ku_acks_ack = %d \n 3)ku_acks_ind_sent = %d \n "
	    "4)ku_acks_del = %d \n 5)ku_acks_freeinval = %d \n 6)ku_acks_freeawait = %d \n 7)ku_acks_ackinval = %d \n "
	    "8)ku_acks_setinval = %d \n 9)ku_acks_negcount = %d \n 10)ku_acks_ackedtoawait = %d \n "
	    "11)ku_acks_freed = %d \n 12)ku_acks_calls_freed = %d \n ",
	    (int)s.req, (int)s.ack, (int)s.ind_sent, (int)s.del, (int)s.freeinval, (int)s.freeawait, (int)s.ackinval,
	    (int)s.setinval, (int)s.negcount, (int)s.ackedtoawait, (int)s.freed, (int)s.calls_freed);
	// snprintf returns the length the full text would need, so it is capped at the 1023 characters
	// that fit; the added 1 sends the closing NUL.
	int error = SYSCTL_OUT(req, buf, (size_t)min(len, 1023) + 1);
	free(buf, M_TEMP);
	return error;
}
SYSCTL_PROC(_net, OID_AUTO, dump_kuack_stats, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_dump_kuack_stats, "A",
    "Dump kuack stats");
