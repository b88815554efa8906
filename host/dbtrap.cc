// The debugger's traps on the host: the trap instruction planted in the
// text, the trace flag that stops after one instruction, and watched pages
// whose writes fault. The handlers run on the interrupted kernel stack, as
// the processor's own exception entry would; they allocate nothing, since
// the code they stop may hold the host allocator's lock.
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>

#include "host/hostif.h"

extern "C" char __executable_start[], etext[], _end[];

namespace {

constexpr uintptr_t PAGE = 4096;

uintptr_t page_of(uintptr_t a) { return a & ~(PAGE - 1); }

// The protection /proc/self/maps gives the page at a, or -1 when no
// mapping holds it. Read with plain system calls: no allocation.
int page_prot(uintptr_t a)
{
	int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	char buf[4096], line[512];
	size_t len = 0;
	int prot = -1;
	ssize_t n;
	bool done = false;
	while (!done && (n = read(fd, buf, sizeof(buf))) > 0) {
		for (ssize_t i = 0; i < n && !done; i++) {
			if (buf[i] != '\n') {
				if (len < sizeof(line) - 1)
					line[len++] = buf[i];
				continue;
			}
			line[len] = '\0';
			len = 0;
			// "lo-hi perms ..."
			char *p = line;
			uintptr_t lo = 0, hi = 0;
			while (*p && *p != '-')
				lo = lo * 16 + (uintptr_t)(*p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10), p++;
			if (*p == '-')
				p++;
			while (*p && *p != ' ')
				hi = hi * 16 + (uintptr_t)(*p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10), p++;
			if (*p != ' ' || strlen(p) < 4)
				continue;
			if (a >= lo && a < hi) {
				prot = (p[1] == 'r' ? PROT_READ : 0) | (p[2] == 'w' ? PROT_WRITE : 0) |
				    (p[3] == 'x' ? PROT_EXEC : 0);
				done = true;
			}
		}
	}
	close(fd);
	return prot;
}

#if defined(__x86_64__) || defined(__arm__)
// Watched pages, with how many watched ranges cover each and the
// protection to give back.
constexpr int MAX_WATCH_PAGES = 256;
struct watch_page {
	uintptr_t page;
	int refs;
	int prot;
};
watch_page watch_pages[MAX_WATCH_PAGES];

watch_page *watch_find(uintptr_t page)
{
	for (auto &w : watch_pages)
		if (w.refs > 0 && w.page == page)
			return &w;
	return nullptr;
}

hostif_trap_fn trap_fn;
struct sigaction old_segv;
bool segv_taken;
// A write to a watched page outside every watched range: the page is open
// for one instruction, then shut again.
uintptr_t passing_page;
#endif

#if defined(__x86_64__)
constexpr greg_t TRACE_FLAG = 0x100;

void trap_return(ucontext_t *uc, const hostif_trap &t)
{
	greg_t *g = uc->uc_mcontext.gregs;
	g[REG_RIP] = (greg_t)t.pc;
	if (t.step)
		g[REG_EFL] |= TRACE_FLAG;
	else
		g[REG_EFL] &= ~TRACE_FLAG;
}

hostif_trap trap_of(ucontext_t *uc, int kind)
{
	greg_t *g = uc->uc_mcontext.gregs;
	hostif_trap t = {};
	t.kind = kind;
	t.pc = (uintptr_t)g[REG_RIP];
	t.sp = (uintptr_t)g[REG_RSP];
	t.fp = (uintptr_t)g[REG_RBP];
	return t;
}

void on_sigtrap(int, siginfo_t *si, void *ctx)
{
	auto *uc = (ucontext_t *)ctx;
	int kind;
	if (si->si_code == TRAP_TRACE)
		kind = HOSTIF_TRAP_STEP;
	else if (si->si_code == SI_KERNEL)
		kind = HOSTIF_TRAP_BREAK;     // the trap instruction: pc is past it
	else {
		// Not the processor's own trap: what the host would have done.
		signal(SIGTRAP, SIG_DFL);
		raise(SIGTRAP);
		return;
	}
	hostif_trap t = trap_of(uc, kind);
	if (kind == HOSTIF_TRAP_BREAK)
		t.pc -= 1;
	if (kind == HOSTIF_TRAP_STEP && passing_page != 0) {
		// The write went through; watch the page again (the variable
		// may share it, so it is cleared first).
		uintptr_t page = passing_page;
		passing_page = 0;
		(void)mprotect((void *)page, PAGE, PROT_READ);
		t.step = 0;
		trap_return(uc, t);
		return;
	}
	trap_fn(&t);
	trap_return(uc, t);
}

// Lets the write at t's pc through once: the trace flag stops after it.
bool watch_pass(ucontext_t *, hostif_trap &t)
{
	t.step = 1;
	return true;
}
#endif

#if defined(__arm__)
// The undefined instruction the debugger plants (the board's kernel
// breakpoint); the processor raises SIGILL at its address.
constexpr uint32_t ARM_TRAP_INSN = 0xe7ffffffu;
constexpr uint32_t ARM_PSR_T = 1u << 5;
constexpr uint32_t ARM_PSR_FLAGS = 0xf8000000u;

struct sigaction old_ill;
// The trap word planted after a watched page's passing write, and the
// word it covers.
uintptr_t passing_pc;
uint32_t passing_word;

unsigned long *mc_reg(mcontext_t *mc, int r)
{
	// r0 ... r10, fp, ip, sp, lr, pc lie in order in the context.
	return &mc->arm_r0 + r;
}

hostif_trap trap_of(ucontext_t *uc, int kind)
{
	mcontext_t *mc = &uc->uc_mcontext;
	hostif_trap t = {};
	t.kind = kind;
	for (int r = 0; r < 16; r++)
		t.regs[r] = (uint32_t)*mc_reg(mc, r);
	t.regs[16] = (uint32_t)mc->arm_cpsr;
	t.pc = mc->arm_pc;
	t.sp = mc->arm_sp;
	t.fp = mc->arm_fp;
	return t;
}

// The debugger may have changed registers; the pc it answers wins, and
// of the status word only the condition flags are its to change.
void trap_return(ucontext_t *uc, const hostif_trap &t)
{
	mcontext_t *mc = &uc->uc_mcontext;
	for (int r = 0; r < 15; r++)
		*mc_reg(mc, r) = t.regs[r];
	mc->arm_pc = t.pc;
	mc->arm_cpsr = (mc->arm_cpsr & ~ARM_PSR_FLAGS) | (t.regs[16] & ARM_PSR_FLAGS);
}

bool word_at(uintptr_t a, uint32_t *w)
{
	if ((a & 3) || !hostif_in_text(a, 4))
		return false;
	memcpy(w, (const void *)a, 4);
	return true;
}

void on_sigill(int sig, siginfo_t *, void *ctx)
{
	auto *uc = (ucontext_t *)ctx;
	mcontext_t *mc = &uc->uc_mcontext;
	uint32_t w;
	if ((mc->arm_cpsr & ARM_PSR_T) || !word_at(mc->arm_pc, &w) || w != ARM_TRAP_INSN || trap_fn == nullptr) {
		// Not the debugger's: the handler before ours takes it when
		// the instruction runs again.
		sigaction(sig, &old_ill, nullptr);
		return;
	}
	if (passing_pc != 0 && mc->arm_pc == passing_pc) {
		// The write went through: the word back, the page watched
		// again, and the instruction runs as it would have.
		uintptr_t page = passing_page, pc = passing_pc;
		passing_page = 0;
		passing_pc = 0;
		(void)hostif_text_write(pc, &passing_word, 4);
		(void)mprotect((void *)page, PAGE, PROT_READ);
		return;
	}
	hostif_trap t = trap_of(uc, HOSTIF_TRAP_BREAK);
	trap_fn(&t);
	trap_return(uc, t);
}

// Lets the write at t's pc through once: a trap word after the writing
// instruction stops there (a store does not branch).
bool watch_pass(ucontext_t *, hostif_trap &t)
{
	uintptr_t next = t.pc + 4;
	static const uint32_t trap = ARM_TRAP_INSN;
	if (!word_at(next, &passing_word) || hostif_text_write(next, &trap, 4) != 0)
		return false;
	passing_pc = next;
	return true;
}
#endif

#if defined(__x86_64__) || defined(__arm__)
void on_sigsegv(int sig, siginfo_t *si, void *ctx)
{
	auto *uc = (ucontext_t *)ctx;
	uintptr_t addr = (uintptr_t)si->si_addr;
	watch_page *w = si->si_code == SEGV_ACCERR ? watch_find(page_of(addr)) : nullptr;
	if (w == nullptr || !(w->prot & PROT_WRITE) || trap_fn == nullptr) {
		// A real fault: the handler before ours takes it when the
		// instruction runs again.
		sigaction(sig, &old_segv, nullptr);
		segv_taken = false;
		return;
	}
	hostif_trap t = trap_of(uc, HOSTIF_TRAP_WATCH);
	t.addr = addr;
	trap_fn(&t);
	if (t.watch == HOSTIF_WATCH_PASS) {
		(void)mprotect((void *)w->page, PAGE, w->prot);
		passing_page = w->page;
		if (!watch_pass(uc, t)) {
			// No way to stop after the write: the page stays open.
			passing_page = 0;
		}
	}
	trap_return(uc, t);
}
#endif

} // namespace

int hostif_trap_install(hostif_trap_fn fn)
{
	(void)hostif_in_code(0);  // the code ranges found now, not in a signal
#if defined(__x86_64__) || defined(__arm__)
	struct sigaction sa = {};
#if defined(__x86_64__)
	sa.sa_sigaction = on_sigtrap;
	const int sig = SIGTRAP;
	struct sigaction *old = nullptr;
#else
	sa.sa_sigaction = on_sigill;
	const int sig = SIGILL;
	struct sigaction *old = &old_ill;
#endif
	// Not masked while the handler runs: the kernel may switch to another
	// of its threads from inside it (the debugger's return path), and that
	// thread's traps must reach us too.
	sa.sa_flags = SA_SIGINFO | SA_NODEFER;
	sigemptyset(&sa.sa_mask);
	if (sigaction(sig, &sa, old) != 0)
		return -1;
	trap_fn = fn;
	return 0;
#else
	(void)fn;
	return -1;
#endif
}

size_t hostif_trap_insn(uint8_t *buf, size_t len)
{
#if defined(__x86_64__)
	if (len < 1)
		return 0;
	buf[0] = 0xCC;                      // int3
	return 1;
#elif defined(__arm__)
	if (len < 4)
		return 0;
	memcpy(buf, &ARM_TRAP_INSN, 4);
	return 4;
#else
	(void)buf;
	(void)len;
	return 0;
#endif
}

int hostif_in_text(uintptr_t addr, size_t len)
{
	uintptr_t lo = (uintptr_t)__executable_start, hi = (uintptr_t)etext;
	return addr >= lo && addr <= hi && len <= hi - addr;
}

namespace {

// The program's executable segments, found once (outside any signal).
struct code_range {
	uintptr_t lo, hi;
};
code_range code_ranges[8];
int ncode_ranges = -1;

int note_code(struct dl_phdr_info *info, size_t, void *)
{
	// The first object is the program itself.
	for (int i = 0; i < info->dlpi_phnum && ncode_ranges < 8; i++) {
		const auto &ph = info->dlpi_phdr[i];
		if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X))
			code_ranges[ncode_ranges++] = {info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
	}
	return 1;
}

void find_code(void)
{
	if (ncode_ranges >= 0)
		return;
	ncode_ranges = 0;
	dl_iterate_phdr(note_code, nullptr);
}

} // namespace

int hostif_in_code(uintptr_t addr)
{
	find_code();
	for (int i = 0; i < ncode_ranges; i++)
		if (addr >= code_ranges[i].lo && addr < code_ranges[i].hi)
			return 1;
	return 0;
}

int hostif_text_write(uintptr_t addr, const void *buf, size_t len)
{
	if (len == 0)
		return 0;
	if (!hostif_in_text(addr, len))
		return -1;
	uintptr_t first = page_of(addr), last = page_of(addr + len - 1);
	for (uintptr_t p = first; p <= last; p += PAGE) {
		int prot = page_prot(p);
		if (prot < 0 || mprotect((void *)p, PAGE, PROT_READ | PROT_WRITE | PROT_EXEC) != 0)
			return -1;
		uintptr_t lo = p > addr ? p : addr, hi = p + PAGE < addr + len ? p + PAGE : addr + len;
		memcpy((void *)lo, (const char *)buf + (lo - addr), hi - lo);
		(void)mprotect((void *)p, PAGE, prot);
	}
	__builtin___clear_cache((char *)addr, (char *)addr + len);
	return 0;
}

int hostif_trap_can_trace(void)
{
#if defined(__x86_64__)
	return 1;
#else
	return 0;
#endif
}

__attribute__((noinline)) void hostif_trace_return(void)
{
#if defined(__x86_64__)
	__asm__ volatile("pushfq\n\torq $0x100, (%%rsp)\n\tpopfq" ::: "memory", "cc");
#endif
}

int hostif_watch_pages(uintptr_t addr, size_t len, int on)
{
#if defined(__x86_64__) || defined(__arm__)
	if (len == 0)
		return 0;
	uintptr_t first = page_of(addr), last = page_of(addr + len - 1);
	if (last < first || (last - first) / PAGE >= (uintptr_t)MAX_WATCH_PAGES)
		return -1;
	if (on) {
		if (!segv_taken) {
			struct sigaction sa = {};
			sa.sa_sigaction = on_sigsegv;
			sa.sa_flags = SA_SIGINFO | SA_NODEFER;
			sigemptyset(&sa.sa_mask);
			if (sigaction(SIGSEGV, &sa, &old_segv) != 0)
				return -1;
			segv_taken = true;
		}
		// Every page must be writable memory, and fit the table.
		int fresh = 0;
		for (uintptr_t p = first; p <= last; p += PAGE) {
			if (watch_find(p) != nullptr)
				continue;
			// Only the kernel's own variables: a stack page read-only
			// would leave no room for the fault's own signal frame.
			if (p < (uintptr_t)etext || p >= (uintptr_t)_end)
				return -1;
			int prot = page_prot(p);
			if (prot < 0 || !(prot & PROT_WRITE))
				return -1;
			fresh++;
		}
		int free_slots = 0;
		for (auto &w : watch_pages)
			free_slots += w.refs == 0;
		if (fresh > free_slots)
			return -1;
		for (uintptr_t p = first; p <= last; p += PAGE) {
			watch_page *w = watch_find(p);
			if (w == nullptr) {
				int prot = page_prot(p);
				for (auto &f : watch_pages)
					if (f.refs == 0) {
						f = {p, 0, prot};
						w = &f;
						break;
					}
				if (mprotect((void *)p, PAGE, PROT_READ) != 0) {
					w->refs = 0;
					if (p > first)
						(void)hostif_watch_pages(first, p - first, 0);
					return -1;
				}
			}
			w->refs++;
		}
		return 0;
	}
	for (uintptr_t p = first; p <= last; p += PAGE) {
		watch_page *w = watch_find(p);
		if (w == nullptr)
			continue;
		if (--w->refs == 0)
			(void)mprotect((void *)p, PAGE, w->prot);
	}
	return 0;
#else
	(void)addr;
	(void)len;
	(void)on;
	return -1;
#endif
}
