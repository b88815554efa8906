// Copies between user space and the kernel, and single-value user access.
// The user side is the current process's simulated address space, walked
// page by page with user permissions as the unprivileged loads and stores
// would see it. Block copies check the whole user range before moving a
// byte, so a fault leaves both sides untouched.
#include "machine/pcb.h"
#include "sys/errno.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"

int block_userspace_access;

static inline const struct vmspace *cur_vmspace(void)
{
	struct thread *td = curthread;
	return td != nullptr && td->td_proc != nullptr ? td->td_proc->p_vmspace : nullptr;
}

// Every page of [uaddr, uaddr + len) must allow the access.
static bool user_range_ok(const struct vmspace *vm, uvaddr_t uaddr, size_t len, int rw)
{
	if ((uint64_t)uaddr + len > 0x100000000ull)
		return false;
	uint64_t end = (uint64_t)uaddr + len;
	for (uint64_t va = uaddr; va < end; va = (va & ~(uint64_t)PAGE_MASK) + PAGE_SIZE)
		if (pmap_user_translate(vm, (uvaddr_t)va, rw) == nullptr)
			return false;
	return true;
}

static inline size_t page_left(uvaddr_t va) { return PAGE_SIZE - (va & PAGE_MASK); }

// A copy within one page (most are a few bytes: a call's arguments, an
// address, a count) walks that page once: the walk that checks it is the
// one the bytes move through.
static inline bool one_page(uvaddr_t uaddr, size_t len) { return len <= page_left(uaddr); }

int copyin(uvaddr_t uaddr, void *kaddr, size_t len)
{
	if (len == 0)
		return 0;
	const struct vmspace *vm = cur_vmspace();
	if (one_page(uaddr, len)) {
		const void *from = pmap_user_translate(vm, uaddr, VM_PROT_READ);
		if (from == nullptr)
			return EFAULT;
		bcopy(from, kaddr, len);
		return 0;
	}
	if (!user_range_ok(vm, uaddr, len, VM_PROT_READ))
		return EFAULT;
	char *dst = (char *)kaddr;
	while (len > 0) {
		size_t n = page_left(uaddr) < len ? page_left(uaddr) : len;
		bcopy(pmap_user_translate(vm, uaddr, VM_PROT_READ), dst, n);
		dst += n;
		uaddr += (uvaddr_t)n;
		len -= n;
	}
	return 0;
}

int copyout(const void *kaddr, uvaddr_t uaddr, size_t len)
{
	if (len == 0)
		return 0;
	const struct vmspace *vm = cur_vmspace();
	if (one_page(uaddr, len)) {
		void *to = pmap_user_translate(vm, uaddr, VM_PROT_WRITE);
		if (to == nullptr)
			return EFAULT;
		vm_note_write(vm, uaddr, len);
		bcopy(kaddr, to, len);
		return 0;
	}
	if (!user_range_ok(vm, uaddr, len, VM_PROT_WRITE))
		return EFAULT;
	vm_note_write(vm, uaddr, len);
	const char *src = (const char *)kaddr;
	while (len > 0) {
		size_t n = page_left(uaddr) < len ? page_left(uaddr) : len;
		bcopy(src, pmap_user_translate(vm, uaddr, VM_PROT_WRITE), n);
		src += n;
		uaddr += (uvaddr_t)n;
		len -= n;
	}
	return 0;
}

// String copies, a byte at a time with each page walked once as the copy
// enters it: 0 when the NUL was copied, ENAMETOOLONG when the limit came
// first (also for a limit of 0), EFAULT on a fault (the bytes before it
// copied), with no count stored then.
int copyinstr(uvaddr_t uaddr, void *kaddr, size_t len, size_t *done)
{
	const struct vmspace *vm = cur_vmspace();
	char *to = (char *)kaddr;
	const char *from = nullptr;
	for (size_t i = 0; i < len; i++) {
		uint64_t va = (uint64_t)uaddr + i;
		if (va > 0xffffffffull)
			return EFAULT;
		if (from == nullptr || (va & PAGE_MASK) == 0) {
			if ((from = (const char *)pmap_user_translate(vm, (uvaddr_t)va, VM_PROT_READ)) == nullptr)
				return EFAULT;
		}
		if ((to[i] = *from++) == '\0') {
			if (done != nullptr)
				*done = i + 1;
			return 0;
		}
	}
	if (done != nullptr)
		*done = len;
	return ENAMETOOLONG;
}

int copyoutstr(const void *kaddr, uvaddr_t uaddr, size_t len, size_t *done)
{
	const struct vmspace *vm = cur_vmspace();
	const char *from = (const char *)kaddr;
	char *to = nullptr;
	for (size_t i = 0; i < len; i++) {
		uint64_t va = (uint64_t)uaddr + i;
		if (va > 0xffffffffull)
			return EFAULT;
		if (to == nullptr || (va & PAGE_MASK) == 0) {
			if ((to = (char *)pmap_user_translate(vm, (uvaddr_t)va, VM_PROT_WRITE)) == nullptr)
				return EFAULT;
		}
		vm_note_write(vm, (uvaddr_t)va, 1);
		if ((*to++ = from[i]) == '\0') {
			if (done != nullptr)
				*done = i + 1;
			return 0;
		}
	}
	if (done != nullptr)
		*done = len;
	return ENAMETOOLONG;
}

// Between two kernel addresses: at most len bytes, the NUL included.
int copystr(const void *kfaddr, void *kdaddr, size_t len, size_t *done)
{
	const char *from = (const char *)kfaddr;
	char *to = (char *)kdaddr;
	for (size_t i = 0; i < len; i++) {
		if ((to[i] = from[i]) == '\0') {
			if (done != nullptr)
				*done = i + 1;
			return 0;
		}
	}
	if (done != nullptr)
		*done = len;
	return ENAMETOOLONG;
}

// Single values, little-endian, byte by byte so that a value may straddle
// two pages. The recovery address is clear whenever these return.
static int fetch(uvaddr_t uaddr, uint32_t size, uint32_t *v)
{
	uint8_t b[4];
	int error = copyin(uaddr, b, size);
	PCPU_GET(curpcb)->pcb_onfault = 0;
	if (error != 0)
		return error;
	*v = 0;
	for (uint32_t i = 0; i < size; i++)
		*v |= (uint32_t)b[i] << (8 * i);
	return 0;
}

static int store(uvaddr_t uaddr, uint32_t size, uint32_t v)
{
	uint8_t b[4];
	for (uint32_t i = 0; i < size; i++)
		b[i] = (uint8_t)(v >> (8 * i));
	int error = copyout(b, uaddr, size);
	PCPU_GET(curpcb)->pcb_onfault = 0;
	return error;
}

int32_t fuword(uvaddr_t uaddr)
{
	uint32_t v;
	return fetch(uaddr, 4, &v) == 0 ? (int32_t)v : -1;
}

int32_t fuword32(uvaddr_t uaddr) { return fuword(uaddr); }

int fusword(uvaddr_t uaddr)
{
	uint32_t v;
	return fetch(uaddr, 2, &v) == 0 ? (int)v : -1;
}

int fubyte(uvaddr_t uaddr)
{
	uint32_t v;
	return fetch(uaddr, 1, &v) == 0 ? (int)v : -1;
}

int suword(uvaddr_t uaddr, int32_t word) { return store(uaddr, 4, (uint32_t)word) == 0 ? 0 : -1; }

int suword32(uvaddr_t uaddr, int32_t word) { return suword(uaddr, word); }

int susword(uvaddr_t uaddr, int value) { return store(uaddr, 2, (uint32_t)value) == 0 ? 0 : -1; }

int subyte(uvaddr_t uaddr, int value) { return store(uaddr, 1, (uint32_t)value) == 0 ? 0 : -1; }

// Interrupt-context variants: user pages here are always resident, so they
// never page; they refuse while user space is blocked.
int fuswintr(uvaddr_t uaddr) { return block_userspace_access ? -1 : fusword(uaddr); }

int suswintr(uvaddr_t uaddr, int value) { return block_userspace_access ? -1 : susword(uaddr, value); }

int32_t casuword(uvaddr_t uaddr, int32_t oldval, int32_t newval)
{
	uint32_t cur;
	if (fetch(uaddr, 4, &cur) != 0)
		return -1;
	if ((int32_t)cur == oldval && store(uaddr, 4, (uint32_t)newval) != 0)
		return -1;
	return (int32_t)cur;
}

int32_t casuword32(uvaddr_t uaddr, int32_t oldval, int32_t newval) { return casuword(uaddr, oldval, newval); }
