// User mode on the CPU emulator: an ARM926 model from libunicorn, loaded
// with dlopen so the machine builds and runs where the library is missing
// (only ARM programs need it). The engine's own memory-management unit
// walks a translation table this file keeps for the thread: the board's
// memory is one region of the engine's physical space, and a page the
// kernel's translation gives is one table entry, filled on the first touch
// and checked by the engine on every access. An access the translation
// refuses ends the run as an abort.
#include "host/hostif.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#if __has_include(<unicorn/unicorn.h>)
#include <unicorn/unicorn.h>
#define HAVE_UNICORN 1
#endif

#ifdef HAVE_UNICORN
namespace {

constexpr uint32_t UPAGE = 4096;
// The engine looks a region up by the virtual address before it
// translates: one region spans user space up to the ASIC's (its backing
// holds the tables and nothing the program can reach), the ASIC's register
// window the last 64 MB below 0xc0000000, and the board's memory ends the
// address space as the physical pages the table entries name, so that the
// user-shared page and the vectors at the top pass that look-up too.
constexpr uint64_t USER_TOP = 0xc0000000;
constexpr uint64_t SPACE_TOP = 0x100000000ull;
constexpr uint64_t RAM_MAX = SPACE_TOP - USER_TOP;
// The ASIC's register window (a program's mapping of /dev/mpfeN), backed
// by the chip model's pages.
constexpr uint64_t ASIC_PA = USER_TOP - HOSTIF_ASIC_SIZE;
constexpr uint32_t L1_PA = 0;                 // first-level table, 16 KB aligned
constexpr uint32_t L2_PA = 0x4000;            // a 1 KB coarse table a megabyte, in order
constexpr size_t TABLES_SIZE = L2_PA + (SPACE_TOP >> 20) * 0x400;
constexpr uint32_t L1_COARSE = 0x11;          // coarse table, domain 0
constexpr uint32_t L2_SMALL = 0x2;
constexpr uint32_t AP_USER_RW = 0xff0, AP_USER_RO = 0xaa0;   // all four subpages
// Pages the thread holds in its table: every system call checks each
// against the kernel's translation, so they stay few; a fault past them
// empties the table (cheap now: entries, not engine regions).
constexpr int MAXMAPS = 64;
// Faults on pages the kernel already holds are mended here without a
// return to the kernel; past this many in one run the slice ends so that
// the kernel still sees its clock.
constexpr int MAX_LOCAL_FAULTS = 32;
constexpr uint32_t EXCP_UDEF = 1, EXCP_SWI = 2, EXCP_PREFETCH_ABORT = 3, EXCP_DATA_ABORT = 4;
constexpr int STOP_ABORT = 100;               // an abort whose address is still to be found
// Stores an instruction makes after its misaligned one (a block store's).
constexpr int ALIGN_SAVES = 18;

struct uc_api {
	decltype(&uc_open) open;
	decltype(&uc_close) close;
	decltype(&uc_ctl) ctl;
	decltype(&uc_reg_read) reg_read;
	decltype(&uc_reg_write) reg_write;
	decltype(&uc_emu_start) emu_start;
	decltype(&uc_emu_stop) emu_stop;
	decltype(&uc_hook_add) hook_add;
	decltype(&uc_hook_del) hook_del;
	decltype(&uc_mem_map_ptr) mem_map_ptr;
	bool loaded, failed;
} api;

bool api_load(void)
{
	if (api.loaded || api.failed)
		return api.loaded;
	void *h = dlopen("libunicorn.so.2", RTLD_NOW | RTLD_LOCAL);
	if (h == nullptr) {
		api.failed = true;
		return false;
	}
	bool ok = true;
	auto sym = [&](auto &fn, const char *name) {
		fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
		ok = ok && fn != nullptr;
	};
	sym(api.open, "uc_open");
	sym(api.close, "uc_close");
	sym(api.ctl, "uc_ctl");
	sym(api.reg_read, "uc_reg_read");
	sym(api.reg_write, "uc_reg_write");
	sym(api.emu_start, "uc_emu_start");
	sym(api.emu_stop, "uc_emu_stop");
	sym(api.hook_add, "uc_hook_add");
	sym(api.hook_del, "uc_hook_del");
	sym(api.mem_map_ptr, "uc_mem_map_ptr");
	api.loaded = ok;
	api.failed = !ok;
	return ok;
}

struct ucpu {
	uc_engine *uc;
	uint8_t *tables;              // backing of the user-space region
	uint64_t ram_pa;              // where the board's memory starts
	// What a run stopped for, and the translation it uses.
	int stop;
	uint32_t fault_addr;
	bool fault_write;
	void *(*translate)(void *, uint32_t, int);
	void *arg;
	// The last access the engine announced (finding an abort's address).
	uint32_t acc_addr;
	bool acc_write;
	int nacc;
	// An abort the kernel is resolving: its page goes into the table
	// before the next run, which would otherwise fault on it again.
	uint32_t pending_va;
	int pending_access;           // 0 none, 1 read, 2 write, 3 fetch
	// An access not aligned to its size stops the run before the
	// instruction's registers change, but a store still reaches memory:
	// the bytes it and any later store of the instruction overwrite are
	// kept here and put back.
	bool align_pending;
	uint32_t align_va;
	bool align_write;
	int align_nsaved;
	struct {
		uint8_t *at;
		uint8_t old[8];
		int len;
	} align_saved[ALIGN_SAVES];
	// Pages in the table: address, host page, whether writable.
	uint32_t maps[MAXMAPS];
	void *host[MAXMAPS];
	bool writable[MAXMAPS];
	int nmaps;
};

const int regids[HOSTIF_UCPU_NREGS] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,
	UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
	UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_CPSR};

void stop_with(struct ucpu *c, int why, uint32_t addr)
{
	c->stop = why;
	c->fault_addr = addr;
	api.emu_stop(c->uc);
}

// The engine takes no exception itself: its aborts come without the fault
// address or status, which run_once finds.
void on_intr(uc_engine *, uint32_t intno, void *user)
{
	struct ucpu *c = static_cast<struct ucpu *>(user);
	switch (intno) {
	case EXCP_SWI:
		stop_with(c, HOSTIF_UCPU_SWI, 0);
		break;
	case EXCP_PREFETCH_ABORT:
	case EXCP_DATA_ABORT:
		// The misaligned access comes first; a fault of a later one
		// (that store then never happened) changes nothing.
		if (c->align_pending)
			break;
		c->fault_write = intno == EXCP_DATA_ABORT;   // a fetch when false
		stop_with(c, STOP_ABORT, 0);
		break;
	default:
		(void)EXCP_UDEF;
		stop_with(c, HOSTIF_UCPU_UNDEF, 0);
		break;
	}
}

// Outside every region: an address above the board's memory.
bool on_mem(uc_engine *, uc_mem_type type, uint64_t addr, int, int64_t, void *user)
{
	struct ucpu *c = static_cast<struct ucpu *>(user);
	c->fault_write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
	bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
	stop_with(c, fetch ? HOSTIF_UCPU_PABT : HOSTIF_UCPU_DABT, (uint32_t)addr);
	return false;
}

// Announced before the engine translates: the last one before an abort is
// the access that faulted.
void on_access(uc_engine *, uc_mem_type type, uint64_t addr, int, int64_t, void *user)
{
	struct ucpu *c = static_cast<struct ucpu *>(user);
	c->acc_addr = (uint32_t)addr;
	c->acc_write = type == UC_MEM_WRITE;
	c->nacc++;
}

uint32_t *l1_entry(struct ucpu *c, uint32_t va) { return reinterpret_cast<uint32_t *>(c->tables + L1_PA) + (va >> 20); }

uint32_t *l2_entry(struct ucpu *c, uint32_t va)
{
	return reinterpret_cast<uint32_t *>(c->tables + L2_PA + (va >> 20) * 0x400) + ((va >> 12) & 0xff);
}

// The engine's translation of one page, or all of them, forgotten.
void tlb_drop(struct ucpu *c, uint32_t va, bool all)
{
	uc_arm_cp_reg r = {15, 0, 0, 8, 7, 0, all ? 0u : 1u, all ? 0 : (uint64_t)va};
	api.reg_write(c->uc, UC_ARM_REG_CP_REG, &r);
}

// Takes the page out of the table with the code translated from it: the
// engine keys its translations by the physical page, which the kernel may
// give later to another program's text.
void unmap_page(struct ucpu *c, uint32_t page, bool drop_tlb)
{
	api.ctl(c->uc, UC_CTL_WRITE(UC_CTL_TB_REMOVE_CACHE, 2), (uint64_t)page, (uint64_t)page + UPAGE);
	*l2_entry(c, page) = 0;
	if (drop_tlb)
		tlb_drop(c, page, false);
}

// Forgets entry i (already out of the table).
void drop_map(struct ucpu *c, int i)
{
	c->nmaps--;
	c->maps[i] = c->maps[c->nmaps];
	c->host[i] = c->host[c->nmaps];
	c->writable[i] = c->writable[c->nmaps];
}

void unmap_all(struct ucpu *c)
{
	for (int i = 0; i < c->nmaps; i++)
		unmap_page(c, c->maps[i], false);
	c->nmaps = 0;
	tlb_drop(c, 0, true);
}

int map_index(const struct ucpu *c, uint32_t page)
{
	for (int i = 0; i < c->nmaps; i++)
		if (c->maps[i] == page)
			return i;
	return -1;
}

// The engine makes misaligned accesses without the processor's alignment
// fault (and without its rotation of a misaligned load): every access is
// checked here. A misaligned one stops the run at its instruction, before
// its registers change; the bytes its stores overwrite are kept.
void align_save(struct ucpu *c, uint32_t va, int len)
{
	for (int n = 0; n < len;) {
		uint32_t page = (va + n) & ~(UPAGE - 1);
		int i = map_index(c, page), part = (int)(page + UPAGE - (va + n));
		if (part > len - n)
			part = len - n;
		// Not writable in the table: that store faults and is not made.
		if (i >= 0 && c->writable[i] && c->align_nsaved < ALIGN_SAVES) {
			auto &sv = c->align_saved[c->align_nsaved++];
			sv.at = static_cast<uint8_t *>(c->host[i]) + ((va + n) & (UPAGE - 1));
			sv.len = part;
			memcpy(sv.old, sv.at, (size_t)part);
		}
		n += part;
	}
}

void on_align(uc_engine *, uc_mem_type type, uint64_t addr, int size, int64_t, void *user)
{
	struct ucpu *c = static_cast<struct ucpu *>(user);
	if (c->align_pending) {
		if (type == UC_MEM_WRITE)
			align_save(c, (uint32_t)addr, size);
		return;
	}
	if ((addr & (uint64_t)(size - 1)) == 0)
		return;
	c->align_pending = true;
	c->align_va = (uint32_t)addr;
	c->align_write = type == UC_MEM_WRITE;
	c->align_nsaved = 0;
	if (c->align_write)
		align_save(c, (uint32_t)addr, size);
	c->fault_write = c->align_write;
	stop_with(c, HOSTIF_UCPU_ALIGN, (uint32_t)addr);
}

// Memory as it was before the misaligned instruction, after the run.
void align_restore(struct ucpu *c)
{
	if (!c->align_pending)
		return;
	c->align_pending = false;
	for (int i = c->align_nsaved - 1; i >= 0; i--)
		memcpy(c->align_saved[i].at, c->align_saved[i].old, (size_t)c->align_saved[i].len);
	c->align_nsaved = 0;
}

// Puts va's page in the table for the access, false when the kernel's
// translation refuses it.
bool map_page(struct ucpu *c, uint32_t va, bool write)
{
	uint32_t page = va & ~(UPAGE - 1);
	void *host = c->translate(c->arg, page, write ? HOSTIF_UCPU_WRITE : HOSTIF_UCPU_READ);
	uintptr_t base = hostif_window_base();
	uint32_t pa;
	uintptr_t asic = reinterpret_cast<uintptr_t>(hostif_asic_page(0));
	if (host != nullptr && asic != 0 && (uintptr_t)host - asic < HOSTIF_ASIC_SIZE)
		pa = (uint32_t)(ASIC_PA + ((uintptr_t)host - asic));
	else if (host == nullptr || (uintptr_t)host < base || (uintptr_t)host - base + UPAGE > SPACE_TOP - c->ram_pa)
		return false;
	else
		pa = (uint32_t)(c->ram_pa + ((uintptr_t)host - base));
	// A page read first is writable at once when the kernel allows it.
	bool w = write || c->translate(c->arg, page, HOSTIF_UCPU_WRITE) == host;
	int i = map_index(c, page);
	if (i >= 0 && c->host[i] != host) {
		unmap_page(c, page, true);
		drop_map(c, i);
		i = -1;
	}
	if (i < 0) {
		if (c->nmaps == MAXMAPS)
			unmap_all(c);
		i = c->nmaps++;
	}
	uint32_t *l1 = l1_entry(c, page);
	if (*l1 == 0)
		*l1 = (L2_PA + (page >> 20) * 0x400) | L1_COARSE;
	*l2_entry(c, page) = pa | (w ? AP_USER_RW : AP_USER_RO) | L2_SMALL;
	tlb_drop(c, page, false);
	c->maps[i] = page;
	c->host[i] = host;
	c->writable[i] = w;
	return true;
}

// The region always exists, so that the look-up by virtual address passes
// for the top of user space; without a chip it is anonymous memory no
// table entry names.
bool map_asic(struct ucpu *c)
{
	static void *none;
	void *asic = hostif_asic_page(0);
	if (asic == nullptr) {
		if (none == nullptr) {
			void *p = mmap(nullptr, HOSTIF_ASIC_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
			if (p == MAP_FAILED)
				return false;
			none = p;
		}
		asic = none;
	}
	return api.mem_map_ptr(c->uc, ASIC_PA, HOSTIF_ASIC_SIZE, UC_PROT_ALL, asic) == UC_ERR_OK;
}

uint32_t resume_pc(struct ucpu *c)
{
	uint32_t pc = 0, cpsr = 0;
	api.reg_read(c->uc, UC_ARM_REG_PC, &pc);
	api.reg_read(c->uc, UC_ARM_REG_CPSR, &cpsr);
	// The engine takes the instruction set from the start address's bit 0,
	// not from the status word: a Thumb program resumes in Thumb.
	constexpr uint32_t cpsr_thumb = 0x20;
	return pc | ((cpsr & cpsr_thumb) ? 1u : 0u);
}

// A data abort's address: the faulting instruction once more, alone, with
// the engine announcing its accesses. False when it ran through this time
// (or made no access to blame), the run going on from where it stands.
bool abort_address(struct ucpu *c, uint32_t *va, bool *write)
{
	uc_hook h;
	c->nacc = 0;
	if (api.hook_add(c->uc, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(on_access), c, 1, 0) !=
		UC_ERR_OK)
		return false;
	c->stop = 0;
	api.emu_start(c->uc, resume_pc(c), 0xffffffffull, 0, 1);
	align_restore(c);
	api.hook_del(c->uc, h);
	if (c->stop != STOP_ABORT || c->nacc == 0)
		return false;
	*va = c->acc_addr;
	*write = c->acc_write;
	return true;
}

} // namespace

void *hostif_ucpu_create(void)
{
	if (!api_load())
		return nullptr;
	struct ucpu *c = static_cast<struct ucpu *>(calloc(1, sizeof(struct ucpu)));
	if (c == nullptr)
		return nullptr;
	// Address space only: the tables at its start are all the program's
	// pages it will ever touch, and the rest stays inaccessible.
	void *t = mmap(nullptr, USER_TOP, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (t == MAP_FAILED) {
		free(c);
		return nullptr;
	}
	c->tables = static_cast<uint8_t *>(t);
	size_t ram = hostif_window_size() < RAM_MAX ? hostif_window_size() : RAM_MAX;
	c->ram_pa = SPACE_TOP - ram;
	bool ok = mprotect(t, TABLES_SIZE, PROT_READ | PROT_WRITE) == 0 &&
		api.open(UC_ARCH_ARM, UC_MODE_ARM, &c->uc) == UC_ERR_OK;
	if (!ok) {
		munmap(t, USER_TOP);
		free(c);
		return nullptr;
	}
	uc_hook h;
	uc_arm_cp_reg ttbr = {15, 0, 0, 2, 0, 0, 0, L1_PA}, dacr = {15, 0, 0, 3, 0, 0, 0, 1};
	uc_arm_cp_reg sctlr = {15, 0, 0, 1, 0, 0, 0, 0};
	ok = api.ctl(c->uc, UC_CTL_WRITE(UC_CTL_CPU_MODEL, 1), UC_CPU_ARM_926) == UC_ERR_OK &&
		api.mem_map_ptr(c->uc, 0, ASIC_PA, UC_PROT_ALL, t) == UC_ERR_OK &&
		map_asic(c) &&
		api.mem_map_ptr(c->uc, c->ram_pa, ram, UC_PROT_ALL, reinterpret_cast<void *>(hostif_window_base())) ==
			UC_ERR_OK &&
		api.hook_add(c->uc, &h, UC_HOOK_INTR, reinterpret_cast<void *>(on_intr), c, 1, 0) == UC_ERR_OK &&
		api.hook_add(c->uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(on_mem), c, 1, 0) == UC_ERR_OK &&
		api.hook_add(c->uc, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(on_align), c, 1, 0) ==
			UC_ERR_OK &&
		api.reg_write(c->uc, UC_ARM_REG_CP_REG, &ttbr) == UC_ERR_OK &&
		api.reg_write(c->uc, UC_ARM_REG_CP_REG, &dacr) == UC_ERR_OK &&
		api.reg_read(c->uc, UC_ARM_REG_CP_REG, &sctlr) == UC_ERR_OK;
	if (ok) {
		sctlr.val |= 1;    // the MMU on
		ok = api.reg_write(c->uc, UC_ARM_REG_CP_REG, &sctlr) == UC_ERR_OK;
	}
	if (!ok) {
		api.close(c->uc);
		munmap(t, USER_TOP);
		free(c);
		return nullptr;
	}
	return c;
}

void hostif_ucpu_flush(void *cpu)
{
	struct ucpu *c = static_cast<struct ucpu *>(cpu);
	// Page by page: a whole flush of the engine's translations makes it
	// touch every page of its 1 GB code buffer, a gigabyte of the host's
	// memory for each kernel that runs a program.
	unmap_all(c);
	c->pending_access = 0;
}

void hostif_ucpu_drop(void *cpu, uint32_t va)
{
	struct ucpu *c = static_cast<struct ucpu *>(cpu);
	uint32_t page = va & ~(uint32_t)(UPAGE - 1);
	int i = map_index(c, page);
	if (i < 0)
		return;
	unmap_page(c, page, true);
	drop_map(c, i);
}

void hostif_ucpu_sync(void *cpu, void *(*translate)(void *, uint32_t, int), void *arg)
{
	struct ucpu *c = static_cast<struct ucpu *>(cpu);
	for (int i = c->nmaps - 1; i >= 0; i--) {
		void *host = translate(arg, c->maps[i], c->writable[i] ? HOSTIF_UCPU_WRITE : HOSTIF_UCPU_READ);
		if (host == c->host[i])
			continue;
		unmap_page(c, c->maps[i], true);
		drop_map(c, i);
	}
}

void hostif_ucpu_destroy(void *cpu)
{
	struct ucpu *c = static_cast<struct ucpu *>(cpu);
	if (c == nullptr)
		return;
	api.close(c->uc);
	munmap(c->tables, USER_TOP);
	free(c);
}

int hostif_ucpu_run(void *cpu, uint32_t *regs, void *(*translate)(void *, uint32_t, int), void *arg,
	uint32_t *fault_addr, uint32_t budget)
{
	struct ucpu *c = static_cast<struct ucpu *>(cpu);
	c->translate = translate;
	c->arg = arg;
	c->fault_addr = 0;
	// The kernel has resolved the last abort (or sent a signal for it):
	// its page, if the translation now gives it, saves a second abort.
	if (c->pending_access != 0)
		map_page(c, c->pending_va, c->pending_access == 2);
	c->pending_access = 0;
	// The status word first: it selects the bank sp and lr go to.
	api.reg_write(c->uc, UC_ARM_REG_CPSR, &regs[16]);
	for (int i = 0; i < 15; i++)
		api.reg_write(c->uc, regids[i], &regs[i]);
	// The slice stays an instruction count though its hook runs at every
	// instruction: that hook is what keeps the pc exact at an access that
	// faults (without one the engine leaves it at the block's start), and
	// a stop from another thread or the engine's timeout resumes at a
	// stale pc when it lands between chained blocks.
	constexpr uint32_t cpsr_thumb = 0x20;   // the status word's T bit
	uint32_t start = regs[15] | ((regs[16] & cpsr_thumb) ? 1u : 0u);
	uc_err err = UC_ERR_OK;
	int why = 0;
	for (int local = 0;; local++, start = resume_pc(c)) {
		c->stop = 0;
		err = api.emu_start(c->uc, start, 0xffffffffull, 0, budget);
		align_restore(c);
		if (c->stop != STOP_ABORT) {
			why = c->stop;
			break;
		}
		bool fetch = !c->fault_write;
		uint32_t va = 0;
		bool write = false;
		if (fetch) {
			api.reg_read(c->uc, UC_ARM_REG_PC, &va);
		} else if (!abort_address(c, &va, &write)) {
			// Run through alone (go on, unless that was the one
			// instruction of a step), stopped for another reason, or an
			// abort without an access to blame, which no retry would mend.
			if (c->stop == 0 && local < MAX_LOCAL_FAULTS && budget > 1)
				continue;
			why = c->stop == 0 ? HOSTIF_UCPU_SLICE_END : c->stop == STOP_ABORT ? HOSTIF_UCPU_UNDEF : c->stop;
			break;
		}
		if (map_page(c, va, write)) {
			if (local < MAX_LOCAL_FAULTS)
				continue;
			why = budget > 1 ? HOSTIF_UCPU_SLICE_END : HOSTIF_UCPU_AGAIN;
			break;
		}
		c->fault_addr = va;
		c->fault_write = write;
		c->pending_va = va;
		c->pending_access = fetch ? 3 : write ? 2 : 1;
		why = fetch ? HOSTIF_UCPU_PABT : HOSTIF_UCPU_DABT;
		break;
	}
	for (int i = 0; i < HOSTIF_UCPU_NREGS; i++)
		api.reg_read(c->uc, regids[i], &regs[i]);
	*fault_addr = c->fault_addr;
	if (why != 0)
		return why;
	c->fault_write = err == UC_ERR_WRITE_UNMAPPED || err == UC_ERR_WRITE_PROT || err == UC_ERR_WRITE_UNALIGNED;
	if (err == UC_ERR_OK)
		return HOSTIF_UCPU_SLICE_END;
	// Stopped by the engine itself: an instruction it does not decode, or
	// a fault no hook saw.
	switch (err) {
	case UC_ERR_READ_UNMAPPED: case UC_ERR_WRITE_UNMAPPED: case UC_ERR_READ_PROT: case UC_ERR_WRITE_PROT:
	case UC_ERR_READ_UNALIGNED: case UC_ERR_WRITE_UNALIGNED:
		return HOSTIF_UCPU_DABT;
	case UC_ERR_FETCH_UNMAPPED: case UC_ERR_FETCH_PROT: case UC_ERR_FETCH_UNALIGNED:
		return HOSTIF_UCPU_PABT;
	default:
		return HOSTIF_UCPU_UNDEF;
	}
}

int hostif_ucpu_fault_access(void *cpu)
{
	return static_cast<struct ucpu *>(cpu)->fault_write ? HOSTIF_UCPU_WRITE : HOSTIF_UCPU_READ;
}

#else

int hostif_ucpu_fault_access(void *) { return HOSTIF_UCPU_READ; }

void *hostif_ucpu_create(void) { return nullptr; }
void hostif_ucpu_destroy(void *) {}
void hostif_ucpu_flush(void *) {}
void hostif_ucpu_drop(void *, uint32_t) {}
void hostif_ucpu_sync(void *, void *(*)(void *, uint32_t, int), void *) {}
int hostif_ucpu_run(void *, uint32_t *, void *(*)(void *, uint32_t, int), void *, uint32_t *, uint32_t)
{
	return HOSTIF_UCPU_UNDEF;
}

#endif
