// Alignment faults: with vm.allow_unaligned_acc on, a word load or store
// at an address that is not a multiple of four is done by the kernel and
// the program goes on (the base register updated as the instruction
// would); a halfword one, or any one with the setting off, ends the
// program with SIGBUS. "unaligned: ok" at the end.
#include "checks.h"

static uint8_t buf[32] __attribute__((aligned(8)));

static void fill(void)
{
	for (int i = 0; i < 32; i++)
		buf[i] = (uint8_t)(0x10 + i);
}

static uint32_t bytes_at(int at)
{
	return (uint32_t)buf[at] | (uint32_t)buf[at + 1] << 8 | (uint32_t)buf[at + 2] << 16 |
	    (uint32_t)buf[at + 3] << 24;
}

static int set_allow(int v)
{
	int old = -1;
	size_t len = sizeof(old);
	return sysctl_name("vm.allow_unaligned_acc", &old, &len, &v, sizeof(v)) == 0 ? old : -1;
}

static int child_status(void (*body)(void))
{
	int pid = __sys_fork();
	if (pid == 0) {
		body();
		_exit(0);
	}
	int status = -1;
	__sys_wait4(pid, &status, 0, 0);
	return status;
}

static void word_load(void)
{
	uint32_t v;
	__asm__ volatile("ldr %0, [%1]" : "=r"(v) : "r"(buf + 1) : "memory");
	_exit(v == bytes_at(1) ? 0 : 1);
}

static void half_load(void)
{
	uint32_t v;
	__asm__ volatile("ldrh %0, [%1]" : "=r"(v) : "r"(buf + 1) : "memory");
	_exit(2);
}

static void block_load(void)
{
	__asm__ volatile("mov r0, %0\n\tldmia r0, {r1, r2}" ::"r"(buf + 2) : "r0", "r1", "r2", "memory");
	_exit(2);
}

// Stores into a page shared with the parent, which sees what reached it.
static volatile uint8_t *shared;

// The page in the child's own tables first, writable, so the store's
// bytes would reach it.
static void touch_shared(void) { *(volatile uint32_t *)(shared + 28) = 0x5a5a5a5a; }

static void word_store(void)
{
	touch_shared();
	__asm__ volatile("str %0, [%1]" ::"r"(0xdeadbeef), "r"(shared + 1) : "memory");
	_exit(2);
}

static void block_store(void)
{
	touch_shared();
	__asm__ volatile("mov r0, %0\n\tmov r1, #1\n\tmov r2, #2\n\tmov r3, #3\n\tstmia r0, {r1, r2, r3}"
			 ::"r"(shared + 6) : "r0", "r1", "r2", "r3", "memory");
	_exit(2);
}

// A misaligned word inside a restartable sequence: the fix-up would do an
// access the sequence's restart then does again, so it is SIGBUS.
static void sequence_swap(void)
{
	touch_shared();
	uint32_t t;
	__asm__ volatile("1:\tadr\t%[t], 1b\n"
			 "\tstr\t%[t], [%[ras]]\n"
			 "\tadr\t%[t], 2f\n"
			 "\tstr\t%[t], [%[ras], #4]\n"
			 "\tldr\t%[t], [%[p]]\n"
			 "\tstr\t%[v], [%[p]]\n"
			 "2:\n"
			 : [t] "=&r"(t)
			 : [ras] "r"(ARM_RAS_START), [p] "r"(shared + 1), [v] "r"(0xdeadbeef)
			 : "memory");
	_exit(2);
}

static int shared_untouched(void)
{
	for (int i = 0; i < 32; i++)
		if (shared[i] != 0x5a)
			return 0;
	return 1;
}

int main(void)
{
	fill();
	check(set_allow(1) == 1, "vm.allow_unaligned_acc starts at 1");

	uint32_t v = 0;
	__asm__ volatile("ldr %0, [%1]" : "=r"(v) : "r"(buf + 1) : "memory");
	check(v == bytes_at(1), "a load at an odd address reads the four bytes there");
	__asm__ volatile("ldr %0, [%1, #4]" : "=r"(v) : "r"(buf + 2) : "memory");
	check(v == bytes_at(6), "with an offset: the four bytes at base + offset");

	uint32_t w = 0xa1b2c3d4;
	__asm__ volatile("str %0, [%1]" ::"r"(w), "r"(buf + 9) : "memory");
	check(bytes_at(9) == w && buf[8] == 0x18 && buf[13] == 0x1d, "a store at an odd address writes those four bytes only");
	fill();

	// Post-indexed: loads at the base, which then moves on.
	uint8_t *p = buf + 3;
	__asm__ volatile("ldr %0, [%1], #4" : "=r"(v), "+r"(p) : : "memory");
	check(v == bytes_at(3) && p == buf + 7, "a post-indexed load moves its base on");
	__asm__ volatile("ldr %0, [%1, #-2]!" : "=r"(v), "+r"(p) : : "memory");
	check(v == bytes_at(5) && p == buf + 5, "a pre-indexed load with write-back leaves the base at the address");
	// A loop over a misaligned buffer reaches its end.
	uint32_t sum = 0, expect = 0;
	p = buf + 1;
	for (int i = 0; i < 5; i++) {
		__asm__ volatile("ldr %0, [%1], #4" : "=r"(v), "+r"(p) : : "memory");
		sum += v;
		expect += bytes_at(1 + 4 * i);
	}
	check(sum == expect && p == buf + 21, "a loop of post-indexed loads walks the buffer");

	check(child_status(word_load) == 0, "a child's misaligned load is done for it too");
	check((child_status(half_load) & 0x7f) == SIGBUS, "a misaligned halfword load: SIGBUS");
	check((child_status(block_load) & 0x7f) == SIGBUS, "a misaligned block load: SIGBUS");
	shared = __sys_mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANON, -1, 0, 0);
	check(shared != (void *)-1, "a page shared with the children");
	for (int i = 0; i < 32; i++)
		shared[i] = 0x5a;
	check((child_status(block_store) & 0x7f) == SIGBUS && shared_untouched(),
		"a misaligned block store: SIGBUS before any of its words is stored");
	check((child_status(sequence_swap) & 0x7f) == SIGBUS && shared_untouched(),
		"a misaligned word inside a restartable sequence: SIGBUS, nothing stored");

	check(set_allow(0) == 1, "vm.allow_unaligned_acc set to 0");
	check((child_status(word_load) & 0x7f) == SIGBUS, "with the setting off, a misaligned load: SIGBUS");
	check((child_status(word_store) & 0x7f) == SIGBUS && shared_untouched(),
		"and a misaligned store: SIGBUS, nothing stored");
	check(set_allow(1) == 0, "and back to 1");
	check(child_status(word_load) == 0, "then done again");
	return checks_done("unaligned");
}
