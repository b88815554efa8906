#ifndef _VM_VM_MAP_H_
#define _VM_VM_MAP_H_

// Simulated 32-bit user address spaces.
//
// Each user process owns a vmspace whose physical map (machine/pmap.h)
// holds its ARMv5 translation tables: a domain of a first-level table
// shared with up to 14 other spaces, second-level tables over pages of the
// memory window. The software walk of copyin/copyout, fuword/suword and the
// string copies sees exactly what the memory-management unit would, and
// resolves first what the abort handler resolves first (referenced and
// modified emulation, another space's entry in the shared table): a user
// address with no valid descriptor, or a store to a page without user write
// permission, gives EFAULT.
//
// User addresses run from VM_MIN_ADDRESS to VM_MAXUSER_ADDRESS; page 0 is
// never mapped. The user-shared page at ARM_TP_ADDRESS (thread pointer and
// restartable-sequence words), one page for the system, is a kernel mapping
// with user read/write access, seen by every space.
//
// Anonymous memory: vm_map_anon makes an entry of zero-filled memory whose
// pages arrive by fault (vm_fault), vm_map_unmap removes entries. At fork a process shares its parent's space with RFMEM
// (kernel processes: proc0 has none, so they have none), gets a copy of it
// otherwise, or a fresh one when the parent has none (init). The space is
// released when the process exits. A kernel process that needs user memory
// (the system-call bridge) gives itself one with vmspace_exec.
//
// Locking: a space belongs to its process, whose threads use it one at a
// time on the one processor. vm_map_anon never sleeps (ENOMEM instead);
// vmspace_alloc/vmspace_fork/vmspace_exec sleep only with M_WAITOK. Every
// change of the entries raises vm_timestamp: a fault that slept checks it
// and looks its address up again.
#include "machine/armuser.h"
#include "machine/pmap.h"
#include "sys/param.h"
#include "sys/types.h"
#include "sys/vm/vm_kern.h"     // VM_PROT_READ, VM_PROT_WRITE

struct proc;
struct thread;

inline constexpr uvaddr_t VM_MIN_ADDRESS = 0x00001000;
inline constexpr uvaddr_t VM_MAXUSER_ADDRESS = 0xc0000000;   // first address past user space
// Room the first stack may take: exec's strings (65,536 bytes), their
// pointers, the auxiliary vector, the trampoline and the gap.
inline constexpr uint32_t USER_STACK_SIZE = 256 * 1024;

// Protections, with vm_kern.h's VM_PROT_READ and VM_PROT_WRITE.
inline constexpr int VM_PROT_NONE = 0x00;
inline constexpr int VM_PROT_RW = 0x03;
inline constexpr int VM_PROT_ALL = 0x07;

// Inheritance: what fork does with an entry.
inline constexpr uint8_t VM_INHERIT_SHARE = 0;
inline constexpr uint8_t VM_INHERIT_COPY = 1;      // every new entry's
inline constexpr uint8_t VM_INHERIT_NONE = 2;
inline constexpr uint8_t VM_INHERIT_DONATE_COPY = 3;

// Entry flags.
inline constexpr uint32_t MAP_ENTRY_NOSYNC = 0x1;
inline constexpr uint32_t MAP_ENTRY_IS_SUB_MAP = 0x2;
inline constexpr uint32_t MAP_ENTRY_COW = 0x4;
inline constexpr uint32_t MAP_ENTRY_NEEDS_COPY = 0x8;
inline constexpr uint32_t MAP_ENTRY_NOFAULT = 0x10;
inline constexpr uint32_t MAP_ENTRY_USER_WIRED = 0x20;      // wired by mlock, once whatever its count
inline constexpr uint32_t MAP_ENTRY_BEHAV_SEQUENTIAL = 0x40;
inline constexpr uint32_t MAP_ENTRY_IN_TRANSITION = 0x100;   // (wiring) taken a count in this call
inline constexpr uint32_t MAP_ENTRY_BEHAV_RANDOM = 0x80;
inline constexpr uint32_t MAP_ENTRY_NOCOREDUMP = 0x400;
inline constexpr uint32_t MAP_ENTRY_GROWS_DOWN = 0x1000;
inline constexpr uint32_t MAP_ENTRY_GROWS_UP = 0x2000;
inline constexpr uint32_t MAP_ENTRY_ALWAYS_DUMP = 0x4000;
inline constexpr uint32_t MAP_ENTRY_PHYS_CONTIG = 0x8000;   // its object's pages come from the contiguous pool
inline constexpr uint32_t MAP_ENTRY_FAULTS_IGNORED = 0x10000;   // a fault succeeds mapping nothing
inline constexpr uint32_t MAP_ENTRY_HIDDEN = 0x20000;

struct vm_object;

// Results of vm_fault.
inline constexpr int KERN_SUCCESS = 0;
inline constexpr int KERN_INVALID_ADDRESS = 1;
inline constexpr int KERN_PROTECTION_FAILURE = 2;
inline constexpr int KERN_NO_SPACE = 3;
inline constexpr int KERN_INVALID_ARGUMENT = 4;
inline constexpr int KERN_FAILURE = 5;
inline constexpr int KERN_RESOURCE_SHORTAGE = 6;

// One mapped range of a space, over an anonymous object from offset (in
// pages) on; the object is made at the range's first fault.
struct vm_map_entry {
	struct vm_map_entry *prev, *next;   // by address; the space's header closes the ring
	struct vm_map_entry *left, *right;  // splay-tree children
	uvaddr_t start, end;                // page-aligned, [start, end)
	uint32_t avail_ssize;               // a stack's room left to grow (bytes)
	uint32_t adj_free;                  // free bytes from end to the next entry (or the map's end)
	uint32_t max_free;                  // largest adj_free in this subtree
	union {
		struct vm_object *object;
		struct vm_map *sub_map;         // a kernel submap entry's map (MAP_ENTRY_IS_SUB_MAP)
	};
	uint64_t offset;                    // first page's index in object
	uint32_t eflags;                    // MAP_ENTRY_*
	uint8_t protection, max_protection;
	uint8_t inheritance;
	int32_t wired_count;                // wirings of the range: its pages stay resident
	uint64_t lastr;                     // where the next sequential page-in would start (index)
};

struct vmspace {
	struct pmap vm_pmap;             // the space's translation tables
	struct vm_map_entry vm_header;   // sentinel of the entry ring
	struct vm_map_entry *vm_root;    // splay tree of the entries, null when empty
	u_int vm_nentries;
	volatile int32_t vm_refcnt;      // processes and borrowers; 0 once freed
	u_int vm_swrss;                  // resident size carried across exec (listings)
	uint64_t vm_size;                // bytes mapped by the entries
	uvaddr_t vm_taddr, vm_daddr;     // text and data segment starts
	u_int vm_tsize, vm_dsize;        // their sizes, pages (the data's up to the break)
	u_int vm_ssize;                  // main stack, pages
	uvaddr_t vm_maxsaddr;            // lowest address the main stack may grow to
	struct vm_wwatch *vm_wwatch;     // the kernel's writes noted here, or null
	struct shmmap_state *vm_shm;     // System V attachments, or null
	bool vm_wire_future;             // mlockall's future flag: new mappings come wired
	u_int vm_timestamp;              // raised by every change of the entries
};

// Which bytes of a range of a space the kernel's user copies wrote, as one
// span a page: a holder that must hand out only written bytes (the system-
// call bridge zeroes and returns only those) keeps the range's other bytes
// zero. Noted spans only grow; the holder narrows them as it zeroes.
struct vm_wspan {
	uint16_t lo, hi;                 // page offsets [lo, hi); empty when lo == hi
};
struct vm_wwatch {
	uvaddr_t ww_base;                // page-aligned
	uint32_t ww_npages;
	struct vm_wspan *ww_span;        // ww_npages spans
};
// Adds [va, va + len), clipped to the watched range.
void vm_wwatch_note(struct vm_wwatch *w, uvaddr_t va, size_t len);
static inline void vm_note_write(const struct vmspace *vm, uvaddr_t va, size_t len)
{
	if (vm != nullptr && vm->vm_wwatch != nullptr)
		vm_wwatch_note(vm->vm_wwatch, va, len);
}

// The space of process 0, where exiting processes park once theirs may be
// freed by someone else. Kernel processes keep a null p_vmspace here.
extern struct vmspace vmspace0;
// Process 0's start-up: the object behind the kernel-map entry zone, the
// "VMSPACE" zone, the physical map's late set-up.
void vm_init2(void);
// The "VMSPACE" zone's item calls: the map's counters and the physical
// map are set up once per record, kept while it sits in the zone.
void vm_map_zinit(struct vmspace *vm);
int vmspace_zinit(void *mem, int size, int flags);
void vmspace_zfini(void *mem, int size);
// An empty map over the user range (what a record from the zone holds
// before use).
void _vm_map_init(struct vmspace *vm);

// A new space with nothing but the user-shared page; null when memory runs
// out and flags hold M_NOWAIT (otherwise it waits).
struct vmspace *vmspace_alloc(int flags);
// A copy for a child: src's entries by their inheritance, private ones
// copy-on-write on both sides.
struct vmspace *vmspace_fork(struct vmspace *src, int flags);
// Gives a process that shares its space (RFMEM) a private copy of it, as
// fork would; 0, or ENOMEM with the space still shared.
int vmspace_unshare(struct proc *p);
// Drops one reference; the last frees every page and table.
void vmspace_free(struct vmspace *vm);
// Pages the space maps (the shared page not counted), and those wired.
u_int vmspace_resident_count(const struct vmspace *vm);
u_int vmspace_wired_count(const struct vmspace *vm);
// The exiting thread's process drops its space: it parks on vmspace0, and
// the last reference removes every user mapping at once before the
// entries go.
void vmspace_exit(struct thread *td);
// A reaped process's space (vmspace0 after vmspace_exit) loses the
// process's reference.
void vmspace_exitfree(struct proc *p);
void vm_waitproc(struct proc *p);
// A borrowed reference for listings and tracing, or null when the process
// has none or is giving it up; vmspace_free gives it back.
struct vmspace *vmspace_acquire_ref(struct proc *p);
// The VM part of fork (RFPROC, RFMEM of sys/unistd.h): without a new
// process a shared space becomes private unless RFMEM; a child shares the
// parent's space with RFMEM, else gets vmspace_fork's copy, then the
// machine part. 0 or ENOMEM (the caller's space unchanged).
int vm_forkproc(struct thread *td, struct proc *p2, struct thread *td2, int flags);
// The space of a process (null for kernel processes without one).
struct vmspace *vmspace_of(struct proc *p);
// Gives the process a fresh space, releasing the one it had; 0 or ENOMEM
// (the old space is kept then).
int vmspace_exec(struct proc *p, int flags);

// Resolves a fault at va for an access of fault_type (VM_PROT_READ,
// VM_PROT_WRITE, VM_PROT_EXECUTE): the entry's page, zero-filled on first
// touch, entered in the space's tables. A KERN_* result.
inline constexpr int VM_FAULT_DIRTY = 8;   // fault flag: a write marks the page dirty
inline constexpr int VM_FAULT_WIRE_MASK = 3;   // fault flags: 1 a kernel wiring, 2 a user's
inline constexpr int VM_FAULT_CHANGE_WIRING = 1;
inline constexpr int VM_FAULT_USER_WIRE = 2;
// Fault type bit the handler adds for a user wiring: the lookup allows
// what the maximum protection allows, and a private page is copied.
inline constexpr int VM_PROT_OVERRIDE_WRITE = 0x08;
int vm_fault(struct vmspace *vm, uvaddr_t va, int fault_type, int fault_flags);

// The state of one fault, in the order the handler keeps it.
struct fault_state {
	struct vm_page *m;                // the page in hand
	struct vm_object *object;         // where it was found
	uint64_t pindex;
	struct vm_page *first_m;          // the page made in the first object
	struct vm_object *first_object;   // the entry's object (referenced and paging while the fault runs)
	uint64_t first_pindex;
	struct vmspace *map;
	struct vm_map_entry *entry;
	int lookup_still_valid;           // the entry is still what the lookup found
	struct vnode *vp;                 // locked for the fault, or null
};

// The fault's lookup of va for fault_typea (VM_PROT_* with optionally
// VM_PROT_OVERRIDE_WRITE): the entry, the object and page index it maps
// there (the entry's own object made, or a shadow in front for a write to
// a copy-on-write entry), the protection to map with and whether the entry
// is wired. KERN_INVALID_ADDRESS outside every entry, KERN_PROTECTION_FAILURE
// for an access the entry does not allow. An entry whose faults panic or
// are ignored gives success with no object.
int vm_map_lookup(struct vmspace *vm, uvaddr_t va, int fault_typea, struct vm_map_entry **entryp,
    struct vm_object **objectp, uint64_t *pindexp, int *protp, bool *wiredp);

// Touches the byte at va of the running process's space, reading it (and
// with VM_PROT_WRITE in prot storing it back) as its program would: the
// result of the access, negative when it faulted.
int vm_fault_quick(uvaddr_t va, int prot);
// debug.mpsafevm: faults on objects that need Giant run without it.
extern int debug_mpsafevm;

// Faults in and wires each page of [start, end) (the entry's protection
// decides the access: a writable private page is copied first). The first
// failure's result, with what was wired so far unwired, else KERN_SUCCESS.
int vm_fault_wire(struct vmspace *vm, uvaddr_t start, uvaddr_t end, bool user_wire);

// Maps the pages of obj already resident in [pindex, pindex + size / 4096)
// read-only at addr on (a file's objects only), as a mapping is made.
// With MAP_PREFAULT_PARTIAL a range and an object both larger than
// MAX_INIT_PT pages is left to its faults; MAP_PREFAULT_MADVISE stops when
// free pages run low.
inline constexpr int MAP_PREFAULT_PARTIAL = 0x10;
inline constexpr int MAP_PREFAULT_MADVISE = 0x200;
inline constexpr uint64_t MAX_INIT_PT = 96;
void vm_map_pmap_enter(struct vmspace *vm, uvaddr_t addr, int prot, struct vm_object *obj, uint64_t pindex,
    uint64_t size, int flags);

// Wiring of [start, end): each entry's count taken once (a user wiring once
// an entry whatever its count), its pages faulted in and wired. With
// VM_MAP_WIRE_HOLES unmapped pieces and entries without access are
// skipped, else a hole ends the call with KERN_INVALID_ADDRESS and what was
// taken is given back, as on a fault's failure (its result). Unwiring gives
// one count back (at 0 the pages go back to the paging queues); a system
// unwiring of an entry no system wiring holds is KERN_INVALID_ARGUMENT,
// nothing changed. Either way the pieces clipped merge back with matching
// neighbours.
inline constexpr int VM_MAP_WIRE_USER = 0x1;
inline constexpr int VM_MAP_WIRE_HOLES = 0x2;
int vm_map_wire(struct vmspace *vm, uvaddr_t start, uvaddr_t end, int flags);
int vm_map_unwire(struct vmspace *vm, uvaddr_t start, uvaddr_t end, int flags);
// Unwires what the space's tables map in [start, end); the page records
// too unless the pages are fictitious (a device's).
void vm_fault_unwire(struct vmspace *vm, uvaddr_t start, uvaddr_t end, bool fictitious);

// The entry holding va, or null.
struct vm_map_entry *vm_map_lookup_entry(struct vmspace *vm, uvaddr_t va);
// Whether the tree holds the ring's entries in order with every entry's
// adj_free and max_free right; on a mismatch *whyp names it.
bool vm_map_tree_check(struct vmspace *vm, const char **whyp);

// Maps zero-filled pages over [addr, addr + len) with prot (VM_PROT_READ,
// optionally | VM_PROT_WRITE). addr and len are rounded out to pages.
// Errors: EINVAL (len 0, prot without read, range outside user space or
// wrapping), EEXIST (a page of the range is already mapped; nothing mapped),
// ENOMEM (no memory; nothing mapped).
int vm_map_anon(struct vmspace *vm, uvaddr_t addr, size_t len, int prot);
// Finds the lowest free page-aligned range of len bytes at or above hint,
// maps it as vm_map_anon does and returns its start in *addrp.
int vm_map_anon_find(struct vmspace *vm, uvaddr_t hint, size_t len, int prot, uvaddr_t *addrp);
// Unmaps and frees the pages of [addr, addr + len) that are mapped (holes
// are skipped). EINVAL for a range outside user space.
int vm_map_unmap(struct vmspace *vm, uvaddr_t addr, size_t len);
// Range operations on [start, end) (page-aligned, clamped to user space),
// giving KERN_* results. Protection: the current one, or with set_max the
// maximum (the current one keeps only what the maximum allows); a bit
// beyond an entry's maximum is KERN_PROTECTION_FAILURE with nothing changed.
int vm_map_protect(struct vmspace *vm, uvaddr_t start, uvaddr_t end, int prot, bool set_max);
// VM_INHERIT_SHARE, _COPY or _NONE; anything else KERN_INVALID_ARGUMENT.
int vm_map_inherit(struct vmspace *vm, uvaddr_t start, uvaddr_t end, int inheritance);
// Makes [start, end) private: the next write copies the page first.
int vm_map_set_cow(struct vmspace *vm, uvaddr_t start, uvaddr_t end);
// Advice 0..9 (MADV_*); anything else KERN_INVALID_ARGUMENT.
int vm_map_madvise(struct vmspace *vm, uvaddr_t start, uvaddr_t end, int advice);
// Whether [start, end) is mapped without holes by entries allowing prot.
bool vm_map_check_protection(struct vmspace *vm, uvaddr_t start, uvaddr_t end, int prot);
// Maps anonymous memory over [*addrp, *addrp + len): with find, the lowest
// free range at or above *addrp; without, exactly there (KERN_NO_SPACE
// when something is mapped). eflags are MAP_ENTRY_* flags. Memory joins
// the entry before when it continues it with the same attributes.
int vm_map_find(struct vmspace *vm, uvaddr_t *addrp, uint64_t len, bool find, int prot, int max_prot,
    uint32_t eflags);
// Maps len bytes of obj (from its first page) over [*addrp, ...): with find
// the lowest free range at or above *addrp, without exactly there; the new
// entry takes the caller's reference on obj and has inheritance inherit.
// KERN_NO_SPACE, KERN_INVALID_ADDRESS or KERN_RESOURCE_SHORTAGE (the
// reference is the caller's again then).
int vm_map_find_object(struct vmspace *vm, struct vm_object *obj, uvaddr_t *addrp, uint64_t len, bool find,
    int prot, int max_prot, uint8_t inherit);
// The same from page offset of obj, with entry flags eflags (a private
// file mapping: MAP_ENTRY_COW | MAP_ENTRY_NEEDS_COPY).
int vm_map_insert_object(struct vmspace *vm, struct vm_object *obj, uint64_t offset, uvaddr_t *addrp,
    uint64_t len, bool find, int prot, int max_prot, uint8_t inherit, uint32_t eflags);
// Writes the file pages of [start, end) back (waiting for them with
// syncio); with invalidate their mappings go and clean pages with them. A
// zero-length range is the entry holding start. KERN_INVALID_ADDRESS when
// start is not mapped or the range has a hole.
int vm_map_sync(struct vmspace *vm, uvaddr_t start, uvaddr_t end, bool syncio, bool invalidate);
// First fit: the lowest free range of size bytes at or above start, in
// *addrp; KERN_INVALID_ADDRESS when none.
int vm_map_findspace(struct vmspace *vm, uint64_t start, uint64_t size, uint64_t *addrp);
// Removes [start, end): KERN_SUCCESS.
int vm_map_delete(struct vmspace *vm, uvaddr_t start, uvaddr_t end);
// A stack region [bottom, bottom + max_ssize) growing down (cow holds
// MAP_ENTRY_GROWS_DOWN): its top sgrowsiz bytes mapped, the rest room the
// faults below it grow into. KERN_NO_SPACE when anything lies in it.
int vm_map_stack(struct vmspace *vm, uvaddr_t bottom, uint64_t max_ssize, int prot, int max, uint32_t cow);
// Grows the stack entry above addr down over it (in steps of sgrowsiz),
// within its room, the entry below, RLIMIT_STACK for the main stack and
// RLIMIT_VMEM: KERN_SUCCESS (also when no stack lies above), or
// KERN_NO_SPACE with nothing mapped.
int vm_map_growstack(struct proc *p, uvaddr_t addr);
// The residency byte of the mincore call for the page at va (0 when no
// page is resident in the entry's own object).
int vm_map_mincore_page(struct vmspace *vm, const struct vm_map_entry *e, uvaddr_t va);

// The kernel's mapping entry (the calls' common part): size bytes of what
// handle names (handle type OBJT_DEFAULT with no handle: anonymous memory;
// OBJT_VNODE a vnode; OBJT_DEVICE a character device) from byte offset
// foff, at *addrp (MAP_FIXED) or found from that hint on, with the mmap
// flags of sys/mman.h. An errno. vm_mmap_pusage, for modules, is the same
// without the address-space limit and the upper-user-address check.
enum objtype : uint8_t;
struct cdev;
int vm_mmap(struct vmspace *vm, uvaddr_t *addrp, uint64_t size, int prot, int maxprot, int flags, objtype handle_type,
    void *handle, uint64_t foff);
int vm_mmap_pusage(struct vmspace *vm, uvaddr_t *addrp, uint64_t size, int prot, int maxprot, int flags,
    objtype handle_type, void *handle, uint64_t foff);
// The object of a character device's mapping (none, with MAP_ANON added and
// every protection allowed, for a device mapped as anonymous memory);
// *maxprotp and *flagsp adjusted. EACCES, EINVAL.
int vm_mmap_cdev(struct thread *td, uint64_t objsize, int prot, int *maxprotp, int *flagsp, struct cdev *dev,
    uint64_t foff, struct vm_object **objp);

// The debugger's listings: a map (a kernel map's record or a process's
// space; full: every entry with its object), a process's space and map,
// a space's sizes, and every process's with the sums. Addresses that are
// no such record print nothing.
void vm_map_print(void *map, bool full);
void procvm(struct proc *p);
void vms(struct vmspace *vm);
void allvms(void);

// Software translation: the kernel address of user address va for an access
// needing rw (VM_PROT_READ or VM_PROT_WRITE) by user mode, or null when the
// access faults and vm_fault cannot resolve it (the kernel's copies take
// their faults here). The result is valid up to the end of va's page.
void *pmap_user_translate(const struct vmspace *vm, uvaddr_t va, int rw);
// The same without faulting: what the tables hold now.
void *pmap_user_translate_quick(const struct vmspace *vm, uvaddr_t va, int rw);

// The user-shared page (thread pointer, restartable sequence), one for the
// system, allocated at the first vmspace_alloc (null before).
uint32_t *arm_user_shared_page(void);

#endif
