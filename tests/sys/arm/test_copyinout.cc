// User-memory access over the process's simulated address space: block
// copies, strings and single values over mapped, unmapped, read-only and
// page-crossing ranges.
#include "machine/pcb.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "tests/native/syscall_hosted.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "tests/ktest.h"

namespace {

// Three pages at BASE: read/write, read/write, read-only; the page after
// them is unmapped.
constexpr uvaddr_t BASE = 0x00400000;
constexpr uvaddr_t RO = BASE + 2 * PAGE_SIZE;
constexpr uvaddr_t HOLE = BASE + 3 * PAGE_SIZE;

void setup(void)
{
	struct proc *p = curthread->td_proc;
	KT_ASSERT_EQ(vmspace_exec(p, M_WAITOK), 0);
	struct vmspace *vm = p->p_vmspace;
	KT_ASSERT_EQ(vm_map_anon(vm, BASE, 3 * PAGE_SIZE, VM_PROT_RW), 0);
	// Something to read on the read-only page, then take write away.
	for (uint32_t i = 0; i < PAGE_SIZE; i++)
		KT_ASSERT_EQ(subyte(RO + i, (int)(i & 0x7f) | 1), 0);
	KT_ASSERT_EQ(vm_map_protect(vm, RO, RO + PAGE_SIZE, VM_PROT_READ, false), KERN_SUCCESS);
}

} // namespace

KTEST(CopyInOut, RoundTripAcrossPages)
{
	setup();
	char out[300], in[300];
	for (int i = 0; i < 300; i++)
		out[i] = (char)(i * 7);
	uvaddr_t at = BASE + PAGE_SIZE - 100;     // straddles the first two pages
	KT_ASSERT_EQ(copyout(out, at, sizeof(out)), 0);
	bzero(in, sizeof(in));
	KT_ASSERT_EQ(copyin(at, in, sizeof(in)), 0);
	KT_EXPECT_EQ(memcmp(in, out, sizeof(in)), 0);
	// Read-only memory can be read, also across the boundary into it.
	KT_ASSERT_EQ(copyin(RO - 10, in, 20), 0);
	KT_EXPECT_EQ(in[10], 1);
	KT_EXPECT_EQ(in[11], 1);
	KT_EXPECT_EQ(in[12], 3);
	// New mappings read as zeros.
	KT_EXPECT_EQ(fuword(BASE + 8), 0);
}

KTEST(CopyInOut, FaultsLeaveBothSidesAlone)
{
	setup();
	struct {
		uvaddr_t addr;
		size_t len;
		bool read_faults;     // copyin
		bool write_faults;    // copyout
	} cases[] = {
		{BASE, 16, false, false},
		{HOLE, 1, true, true},                          // unmapped
		{HOLE - 8, 16, true, true},                      // mapped into unmapped
		{RO, 4, false, true},                            // read-only
		{RO - 4, 8, false, true},                        // writable into read-only
		{0, 4, true, true},                              // page zero
		{VM_MAXUSER_ADDRESS, 4, true, true},             // kernel addresses
		{0xfffffffc, 8, true, true},                     // wraps
		{BASE, 4 * PAGE_SIZE, true, true},               // runs past the end
	};
	for (auto &c : cases) {
		uint8_t buf[4 * PAGE_SIZE];
		memset(buf, 0x5a, sizeof(buf));
		KT_EXPECT_EQ(copyin(c.addr, buf, c.len), c.read_faults ? EFAULT : 0);
		if (c.read_faults) {
			bool untouched = true;
			for (size_t i = 0; i < c.len; i++)
				untouched &= buf[i] == 0x5a;
			KT_EXPECT_TRUE(untouched);
		}
		// A failed copyout writes none of the bytes it could have.
		uint8_t before[2 * PAGE_SIZE];
		uvaddr_t probe = c.addr & ~(uvaddr_t)PAGE_MASK;
		bool probe_ok = probe >= BASE && probe < HOLE;
		if (probe_ok)
			KT_ASSERT_EQ(copyin(probe, before, PAGE_SIZE), 0);
		KT_EXPECT_EQ(copyout(buf, c.addr, c.len), c.write_faults ? EFAULT : 0);
		if (probe_ok && c.write_faults) {
			uint8_t after[PAGE_SIZE];
			KT_ASSERT_EQ(copyin(probe, after, PAGE_SIZE), 0);
			KT_EXPECT_EQ(memcmp(before, after, PAGE_SIZE), 0);
		}
	}
	// Length zero touches nothing, even at a bad address.
	KT_EXPECT_EQ(copyin(HOLE, nullptr, 0), 0);
	KT_EXPECT_EQ(copyout(nullptr, HOLE, 0), 0);
}

KTEST(CopyInOut, NoAddressSpaceFaults)
{
	// A kernel process without user space.
	KT_ASSERT_TRUE(curthread->td_proc->p_vmspace == nullptr);
	char b[4];
	KT_EXPECT_EQ(copyin(BASE, b, 4), EFAULT);
	KT_EXPECT_EQ(copyout(b, BASE, 4), EFAULT);
	KT_EXPECT_EQ(fuword(BASE), -1);
	size_t done = 99;
	KT_EXPECT_EQ(copyinstr(BASE, b, 4, &done), EFAULT);
	KT_EXPECT_EQ(done, 99u);
}

KTEST(CopyInOut, SingleValues)
{
	setup();
	struct pcb *pcb = PCPU_GET(curpcb);
	// Little-endian, and across a page boundary.
	uvaddr_t edge = BASE + PAGE_SIZE - 2;
	KT_EXPECT_EQ(suword(edge, 0x04030201), 0);
	KT_EXPECT_EQ(fubyte(edge), 1);
	KT_EXPECT_EQ(fubyte(edge + 3), 4);
	KT_EXPECT_EQ(fusword(edge + 1), 0x0302);
	KT_EXPECT_EQ(fuword32(edge), 0x04030201);
	KT_EXPECT_EQ(suword32(BASE, -2), 0);
	KT_EXPECT_EQ(fuword(BASE), -2);
	KT_EXPECT_EQ(susword(BASE + 4, 0xbeef), 0);
	KT_EXPECT_EQ(fusword(BASE + 4), 0xbeef);
	KT_EXPECT_EQ(subyte(BASE + 6, 0x1ff), 0);
	KT_EXPECT_EQ(fubyte(BASE + 6), 0xff);
	KT_EXPECT_EQ(fuswintr(BASE + 4), 0xbeef);
	KT_EXPECT_EQ(suswintr(BASE + 4, 0x1234), 0);
	KT_EXPECT_EQ(fusword(BASE + 4), 0x1234);
	// Faults: -1, the recovery address cleared, nothing stored.
	KT_EXPECT_EQ(fuword(HOLE), -1);
	KT_EXPECT_EQ(pcb->pcb_onfault, 0u);
	KT_EXPECT_EQ(fubyte(HOLE), -1);
	KT_EXPECT_EQ(fusword(HOLE - 1), -1);
	KT_EXPECT_EQ(suword(HOLE - 2, 0), -1);
	KT_EXPECT_EQ(fusword(HOLE - 2), 0x7f7f);   // the half that was mapped kept its bytes
	KT_EXPECT_EQ(subyte(RO, 9), -1);
	KT_EXPECT_EQ(fubyte(RO), 1);
	KT_EXPECT_EQ(susword(RO, 9), -1);
	KT_EXPECT_EQ(pcb->pcb_onfault, 0u);
	// Blocked user space refuses the interrupt-context routines.
	block_userspace_access = 1;
	KT_EXPECT_EQ(fuswintr(BASE + 4), -1);
	KT_EXPECT_EQ(suswintr(BASE + 4, 1), -1);
	block_userspace_access = 0;
	KT_EXPECT_EQ(fusword(BASE + 4), 0x1234);
}

KTEST(CopyInOut, CompareAndSwap)
{
	setup();
	KT_ASSERT_EQ(suword(BASE, 10), 0);
	KT_EXPECT_EQ(casuword(BASE, 10, 20), 10);
	KT_EXPECT_EQ(fuword(BASE), 20);
	KT_EXPECT_EQ(casuword32(BASE, 10, 30), 20);     // no match: unchanged
	KT_EXPECT_EQ(fuword(BASE), 20);
	KT_EXPECT_EQ(casuword(HOLE, 0, 1), -1);
	// Read-only: a mismatch only reads; a match cannot store.
	int32_t ro = fuword(RO);
	KT_EXPECT_EQ(casuword(RO, ro + 1, 5), ro);
	KT_EXPECT_EQ(casuword(RO, ro, 5), -1);
	KT_EXPECT_EQ(fuword(RO), ro);
}

KTEST(CopyInOut, Strings)
{
	setup();
	KT_ASSERT_EQ(copyout("abc", BASE, 4), 0);
	char k[16];
	size_t done;
	struct {
		size_t limit;
		int error;
		size_t done;
	} cases[] = {
		{0, ENAMETOOLONG, 0},
		{3, ENAMETOOLONG, 3},     // no room for the NUL
		{4, 0, 4},
		{16, 0, 4},
	};
	for (auto &c : cases) {
		memset(k, 'x', sizeof(k));
		done = 77;
		KT_EXPECT_EQ(copyinstr(BASE, k, c.limit, &done), c.error);
		KT_EXPECT_EQ(done, c.done);
		if (c.limit < 16)
			KT_EXPECT_EQ(k[c.limit], 'x');     // nothing past the limit
		if (c.error == 0)
			KT_EXPECT_STREQ(k, "abc");
	}
	KT_EXPECT_EQ(copyinstr(BASE, k, 4, nullptr), 0);

	// A string running into an unmapped page faults, count not stored.
	uvaddr_t tail = HOLE - 3;
	// The read-only page, written through the table as the kernel may.
	char *kp = (char *)pmap_user_translate(curthread->td_proc->p_vmspace, tail, VM_PROT_READ);
	kp[0] = 'x';
	kp[1] = 'y';
	kp[2] = 'z';
	done = 77;
	KT_EXPECT_EQ(copyinstr(tail, k, 16, &done), EFAULT);
	KT_EXPECT_EQ(done, 77u);
	// ... but one that ends first is fine.
	kp[2] = '\0';
	KT_EXPECT_EQ(copyinstr(tail, k, 16, &done), 0);
	KT_EXPECT_EQ(done, 3u);
	KT_EXPECT_STREQ(k, "xy");

	// Out: the same rules, and read-only pages refuse.
	done = 0;
	KT_EXPECT_EQ(copyoutstr("hello", BASE + 100, 6, &done), 0);
	KT_EXPECT_EQ(done, 6u);
	KT_ASSERT_EQ(copyinstr(BASE + 100, k, 16, nullptr), 0);
	KT_EXPECT_STREQ(k, "hello");
	KT_EXPECT_EQ(copyoutstr("hello", BASE + 200, 5, &done), ENAMETOOLONG);
	KT_EXPECT_EQ(done, 5u);
	done = 77;
	KT_EXPECT_EQ(copyoutstr("hello", RO - 2, 6, &done), EFAULT);
	KT_EXPECT_EQ(done, 77u);
	KT_EXPECT_EQ(copyoutstr("hello", HOLE - 2, 6, &done), EFAULT);

	// Within the kernel.
	KT_EXPECT_EQ(copystr("abc", k, 3, &done), ENAMETOOLONG);
	KT_EXPECT_EQ(done, 3u);
	KT_EXPECT_EQ(copystr("abc", k, 4, &done), 0);
	KT_EXPECT_EQ(done, 4u);
}

KTEST(CopyInOut, UserSharedPage)
{
	setup();
	// Mapped user read/write in every space, the same page in each.
	uint32_t *w = arm_user_shared_page();
	KT_ASSERT_TRUE(w != nullptr);
	KT_EXPECT_EQ(suword(ARM_TP_ADDRESS, 0x77), 0);
	KT_EXPECT_EQ(w[0], 0x77u);
	struct vmspace *other = vmspace_alloc(M_WAITOK);
	KT_EXPECT_TRUE(pmap_user_translate(other, ARM_TP_ADDRESS, VM_PROT_WRITE) == (void *)w);
	vmspace_free(other);
	KT_EXPECT_EQ(w[0], 0x77u);
	// Nothing else in the top megabyte.
	KT_EXPECT_EQ(fuword(ARM_TP_ADDRESS + PAGE_SIZE), -1);
	KT_EXPECT_EQ(fuword(ARM_TP_ADDRESS - PAGE_SIZE), -1);
}

// A write watch over the first two pages notes, a span a page, the bytes
// the user copies wrote there: a block copy across the pages, a string
// (its bytes and the NUL only), a single value; nothing for a copy that
// faulted, nothing once the watch is gone.
KTEST(CopyInOut, WriteWatchNotesWhatTheCopiesWrote)
{
	setup();
	struct vm_wspan spans[2] = {};
	struct vm_wwatch w = {BASE, 2, spans};
	struct vmspace *vm = curthread->td_proc->p_vmspace;
	vm->vm_wwatch = &w;
	char buf[200] = {1};
	KT_EXPECT_EQ(copyout(buf, BASE + PAGE_SIZE - 50, 100), 0);
	KT_EXPECT_EQ(spans[0].lo, PAGE_SIZE - 50);
	KT_EXPECT_EQ(spans[0].hi, PAGE_SIZE);
	KT_EXPECT_EQ(spans[1].lo, 0u);
	KT_EXPECT_EQ(spans[1].hi, 50u);
	KT_EXPECT_EQ(copyoutstr("abc", BASE + 10, 64, nullptr), 0);
	KT_EXPECT_EQ(spans[0].lo, 10u);
	KT_EXPECT_EQ(copyoutstr("abc", BASE + PAGE_SIZE + 60, 64, nullptr), 0);
	KT_EXPECT_EQ(spans[1].hi, 64u);
	KT_EXPECT_EQ(suword(BASE + PAGE_SIZE + 100, 7), 0);
	KT_EXPECT_EQ(spans[1].hi, 104u);
	// Into the read-only page: the copy faults and notes nothing.
	KT_EXPECT_EQ(copyout(buf, RO - 10, 20), EFAULT);
	KT_EXPECT_EQ(spans[1].hi, 104u);
	KT_EXPECT_EQ(copyout(buf, BASE + PAGE_SIZE + 200, 20), 0);
	KT_EXPECT_EQ(spans[1].hi, 220u);
	vm->vm_wwatch = nullptr;
	KT_EXPECT_EQ(copyout(buf, BASE, 20), 0);
	KT_EXPECT_EQ(spans[0].lo, 10u);
}

// Small copies keep the last page they went through as the TLB would: a
// change of the mapping, of its rights or of the space is seen by the next
// copy, never the page as it was.
KTEST(CopyInOut, CopiesSeeTheMappingAsItIsNow)
{
	setup();
	KT_ASSERT_EQ(suword(BASE + 8, 0x5a5a), 0);
	KT_EXPECT_EQ(fuword(BASE + 8), 0x5a5a);
	struct vmspace *vm = curthread->td_proc->p_vmspace;
	KT_ASSERT_EQ(vm_map_protect(vm, BASE, BASE + PAGE_SIZE, VM_PROT_READ, false), KERN_SUCCESS);
	KT_EXPECT_EQ(suword(BASE + 8, 1), -1);
	KT_EXPECT_EQ(copyoutstr("x", BASE + 16, 2, nullptr), EFAULT);
	KT_EXPECT_EQ(fuword(BASE + 8), 0x5a5a);
	KT_ASSERT_EQ(vm_map_protect(vm, BASE, BASE + PAGE_SIZE, VM_PROT_RW, false), KERN_SUCCESS);
	KT_EXPECT_EQ(suword(BASE + 8, 0x6b6b), 0);
	KT_ASSERT_EQ(vm_map_delete(vm, BASE, BASE + PAGE_SIZE), KERN_SUCCESS);
	char s[8];
	KT_EXPECT_EQ(fuword(BASE + 8), -1);
	KT_EXPECT_EQ(copyinstr(BASE + 8, s, sizeof(s), nullptr), EFAULT);
	KT_EXPECT_EQ(suword(BASE + 8, 1), -1);
	// Mapped again: a new page, zeros.
	KT_ASSERT_EQ(vm_map_anon(vm, BASE, PAGE_SIZE, VM_PROT_RW), 0);
	KT_EXPECT_EQ(fuword(BASE + 8), 0);
	// Another space, the same address: its own page.
	KT_ASSERT_EQ(suword(BASE + PAGE_SIZE, 0x7c7c), 0);
	KT_EXPECT_EQ(fuword(BASE + PAGE_SIZE), 0x7c7c);
	setup();
	KT_EXPECT_EQ(fuword(BASE + PAGE_SIZE), 0);
	KT_EXPECT_EQ(fuword(HOLE), -1);
}
