// User mode on the CPU emulator: an ARM926 model from libunicorn, loaded
// with dlopen so the machine builds and runs where the library is missing
// (only ARM programs need it). Guest memory is the process's user pages as
// the kernel's translation gives them, mapped into the emulator on the
// first touch; an access the translation refuses ends the run as an abort.
#include "host/hostif.h"

#include <dlfcn.h>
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
// Each page is a memory region of the engine, and adding or removing one
// walks every region it holds (its RAM block list and dispatch table are
// rebuilt): a few dozen keep a fault's cost near a constant, and a program
// touching more has them dropped and mapped again as it goes.
constexpr int MAXMAPS = 64;
constexpr uint32_t EXCP_SWI = 2;

struct uc_api {
	decltype(&uc_open) open;
	decltype(&uc_close) close;
	decltype(&uc_ctl) ctl;
	decltype(&uc_reg_read) reg_read;
	decltype(&uc_reg_write) reg_write;
	decltype(&uc_emu_start) emu_start;
	decltype(&uc_emu_stop) emu_stop;
	decltype(&uc_hook_add) hook_add;
	decltype(&uc_mem_map_ptr) mem_map_ptr;
	decltype(&uc_mem_unmap) mem_unmap;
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
	sym(api.mem_map_ptr, "uc_mem_map_ptr");
	sym(api.mem_unmap, "uc_mem_unmap");
	api.loaded = ok;
	api.failed = !ok;
	return ok;
}

struct ucpu {
	uc_engine *uc;
	// What a run stopped for, and the translation it uses.
	int stop;
	uint32_t fault_addr;
	bool fault_write;
	void *(*translate)(void *, uint32_t, int);
	void *arg;
	// Pages mapped into the engine: address, host page, whether writable.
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

void on_intr(uc_engine *, uint32_t intno, void *user)
{
	struct ucpu *c = static_cast<struct ucpu *>(user);
	stop_with(c, intno == EXCP_SWI ? HOSTIF_UCPU_SWI : HOSTIF_UCPU_UNDEF, 0);
}

int map_index(const struct ucpu *c, uint32_t page)
{
	for (int i = 0; i < c->nmaps; i++)
		if (c->maps[i] == page)
			return i;
	return -1;
}

// Takes the page out of the engine with the code translated from it: the
// engine keys its translations by its own backing offsets, which a later
// page (another program's text after exec) may reuse.
void unmap_page(struct ucpu *c, uint32_t page)
{
	api.ctl(c->uc, UC_CTL_WRITE(UC_CTL_TB_REMOVE_CACHE, 2), (uint64_t)page, (uint64_t)page + UPAGE);
	api.mem_unmap(c->uc, page, UPAGE);
}

// Forgets entry i (already unmapped from the engine).
void drop_map(struct ucpu *c, int i)
{
	c->nmaps--;
	c->maps[i] = c->maps[c->nmaps];
	c->host[i] = c->host[c->nmaps];
	c->writable[i] = c->writable[c->nmaps];
}

// Maps va's page for the access, or records the abort.
bool map_page(struct ucpu *c, uint32_t va, bool write, bool fetch)
{
	uint32_t page = va & ~(UPAGE - 1);
	void *host = c->translate(c->arg, page, write ? HOSTIF_UCPU_WRITE : HOSTIF_UCPU_READ);
	int i = map_index(c, page);
	if (host == nullptr || (i < 0 && c->nmaps == MAXMAPS)) {
		c->fault_write = write;
		stop_with(c, fetch ? HOSTIF_UCPU_PABT : HOSTIF_UCPU_DABT, va);
		return false;
	}
	// A page read first and written now is mapped again writable.
	bool w = write || c->translate(c->arg, page, HOSTIF_UCPU_WRITE) == host;
	if (i >= 0)
		unmap_page(c, page);
	else
		i = c->nmaps++;
	uint32_t prot = UC_PROT_READ | UC_PROT_EXEC | (w ? UC_PROT_WRITE : 0);
	if (api.mem_map_ptr(c->uc, page, UPAGE, prot, host) != UC_ERR_OK) {
		drop_map(c, i);
		stop_with(c, fetch ? HOSTIF_UCPU_PABT : HOSTIF_UCPU_DABT, va);
		return false;
	}
	c->maps[i] = page;
	c->host[i] = host;
	c->writable[i] = w;
	return true;
}

bool on_mem(uc_engine *, uc_mem_type type, uint64_t addr, int, int64_t, void *user)
{
	struct ucpu *c = static_cast<struct ucpu *>(user);
	switch (type) {
	case UC_MEM_READ_UNMAPPED:
		return map_page(c, (uint32_t)addr, false, false);
	case UC_MEM_FETCH_UNMAPPED:
		return map_page(c, (uint32_t)addr, false, true);
	case UC_MEM_WRITE_UNMAPPED:
		return map_page(c, (uint32_t)addr, true, false);
	case UC_MEM_WRITE_PROT:
		// The engine cannot take a page mapped again under the store that
		// hit it (it went on through a stale translation): the abort
		// resolves the store and the run starts over without the page.
		c->fault_write = true;
		stop_with(c, HOSTIF_UCPU_DABT, (uint32_t)addr);
		return false;
	default:
		c->fault_write = type == UC_MEM_WRITE || type == UC_MEM_WRITE_PROT || type == UC_MEM_WRITE_UNMAPPED;
		stop_with(c, type == UC_MEM_FETCH_PROT ? HOSTIF_UCPU_PABT : HOSTIF_UCPU_DABT, (uint32_t)addr);
		return false;
	}
}

} // namespace

void *hostif_ucpu_create(void)
{
	if (!api_load())
		return nullptr;
	struct ucpu *c = static_cast<struct ucpu *>(calloc(1, sizeof(struct ucpu)));
	if (c == nullptr)
		return nullptr;
	if (api.open(UC_ARCH_ARM, UC_MODE_ARM, &c->uc) != UC_ERR_OK) {
		free(c);
		return nullptr;
	}
	uc_hook h;
	if (api.ctl(c->uc, UC_CTL_WRITE(UC_CTL_CPU_MODEL, 1), UC_CPU_ARM_926) != UC_ERR_OK ||
		api.hook_add(c->uc, &h, UC_HOOK_INTR, reinterpret_cast<void *>(on_intr), c, 1, 0) != UC_ERR_OK ||
		api.hook_add(c->uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(on_mem), c, 1, 0) != UC_ERR_OK) {
		api.close(c->uc);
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
	for (int i = 0; i < c->nmaps; i++)
		unmap_page(c, c->maps[i]);
	c->nmaps = 0;
}

void hostif_ucpu_sync(void *cpu, void *(*translate)(void *, uint32_t, int), void *arg)
{
	struct ucpu *c = static_cast<struct ucpu *>(cpu);
	for (int i = c->nmaps - 1; i >= 0; i--) {
		void *host = translate(arg, c->maps[i], c->writable[i] ? HOSTIF_UCPU_WRITE : HOSTIF_UCPU_READ);
		if (host == c->host[i])
			continue;
		unmap_page(c, c->maps[i]);
		drop_map(c, i);
	}
}

void hostif_ucpu_destroy(void *cpu)
{
	struct ucpu *c = static_cast<struct ucpu *>(cpu);
	if (c == nullptr)
		return;
	api.close(c->uc);
	free(c);
}

int hostif_ucpu_run(void *cpu, uint32_t *regs, void *(*translate)(void *, uint32_t, int), void *arg,
	uint32_t *fault_addr)
{
	struct ucpu *c = static_cast<struct ucpu *>(cpu);
	c->translate = translate;
	c->arg = arg;
	c->stop = 0;
	c->fault_addr = 0;
	// The status word first: it selects the bank sp and lr go to.
	api.reg_write(c->uc, UC_ARM_REG_CPSR, &regs[16]);
	for (int i = 0; i < 15; i++)
		api.reg_write(c->uc, regids[i], &regs[i]);
	// The slice stays an instruction count though its hook runs at every
	// instruction: that hook is what keeps the pc exact at an access that
	// faults (without one the engine leaves it at the block's start), and
	// a stop from another thread or the engine's timeout resumes at a
	// stale pc when it lands between chained blocks.
	// The engine takes the instruction set from the start address's bit 0,
	// not from the status word: a Thumb program resumes in Thumb.
	constexpr uint32_t cpsr_thumb = 0x20;   // the status word's T bit
	uint32_t start = regs[15] | ((regs[16] & cpsr_thumb) ? 1u : 0u);
	uc_err err = api.emu_start(c->uc, start, 0xffffffffull, 0, HOSTIF_UCPU_SLICE);
	for (int i = 0; i < HOSTIF_UCPU_NREGS; i++)
		api.reg_read(c->uc, regids[i], &regs[i]);
	*fault_addr = c->fault_addr;
	if (c->stop != 0)
		return c->stop;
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
void hostif_ucpu_sync(void *, void *(*)(void *, uint32_t, int), void *) {}
int hostif_ucpu_run(void *, uint32_t *, void *(*)(void *, uint32_t, int), void *, uint32_t *)
{
	return HOSTIF_UCPU_UNDEF;
}

#endif
