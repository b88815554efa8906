// The machine half of /dev/mem and /dev/kmem: moving bytes between a
// caller and physical memory (through one window page) or kernel virtual
// memory, and their mappings.
#include "host/hostif.h"
#include "machine/machdep.h"
#include "machine/pmap.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/systm.h"
#include "sys/uio.h"

inline constexpr int MEM_MINOR_PHYS = 0;
inline constexpr int MEM_MINOR_KMEM = 1;

// The window page is one: transfers take turns at it (a move may sleep
// on a fault of the caller's buffer).
static struct mtx memrw_mtx;

void dev_mem_md_init(void)
{
	if (!mtx_initialized(&memrw_mtx))
		mtx_init(&memrw_mtx, "memrw", nullptr, MTX_DEF);
}

static bool in_dump_avail(vm_paddr_t pa)
{
	for (int i = 0; dump_avail[i] != 0 || dump_avail[i + 1] != 0; i += 2)
		if (pa >= dump_avail[i] && pa < dump_avail[i + 1])
			return true;
	return false;
}

// Whether every page of a kernel range is mapped to memory the host may
// touch.
static bool kmem_mapped(uint64_t va, uint32_t len)
{
	uint64_t end = round_page(va + len);
	if (end > 0x100000000ull || va < 0xc0000000u)
		return false;
	for (uint64_t a = trunc_page(va); a < end; a += PAGE_SIZE) {
		void *p = pmap_kaddr((pmap_va_t)a);
		if (p == nullptr || hostif_window_guarded((uintptr_t)p, PAGE_SIZE))
			return false;
	}
	return true;
}

int memrw(struct cdev *dev, struct uio *uio, int)
{
	int error = 0;
	while (uio->uio_resid > 0 && error == 0) {
		struct iovec *iov = uio->uio_iov;
		if (iov->iov_len == 0) {
			uio->uio_iov++;
			uio->uio_iovcnt--;
			if (uio->uio_iovcnt < 0)
				panic("memrw");
			continue;
		}
		if (dev2unit(dev) == MEM_MINOR_PHYS) {
			// Physical addresses are 32 bits: a wider offset names no
			// byte (cut down, it would alias low memory).
			if (uio->uio_offset < 0 || (uint64_t)uio->uio_offset > 0xffffffffull)
				return EINVAL;
			vm_paddr_t pa = (vm_paddr_t)uio->uio_offset & ~(vm_paddr_t)PAGE_MASK;
			if (!in_dump_avail(pa))
				return EINVAL;
			uint32_t o = (uint32_t)uio->uio_offset & PAGE_MASK;
			uint32_t n = PAGE_SIZE - ((uint32_t)(uintptr_t)iov->iov_base & PAGE_MASK);
			if (PAGE_SIZE - o < n)
				n = PAGE_SIZE - o;
			if (iov->iov_len < n)
				n = iov->iov_len;
			mtx_lock(&memrw_mtx);
			pmap_kenter(_tmppt, pa);
			char *p = static_cast<char *>(pmap_kaddr(_tmppt));
			// A guard page of the host has no bytes to give.
			if (p == nullptr || hostif_window_guarded((uintptr_t)p, PAGE_SIZE))
				error = EFAULT;
			else
				error = uiomove(p + o, (int)n, uio);
			pmap_qremove(_tmppt, 1);
			mtx_unlock(&memrw_mtx);
		} else if (dev2unit(dev) == MEM_MINOR_KMEM) {
			uint64_t va = (uint64_t)uio->uio_offset;
			uint32_t n = iov->iov_len;
			// The whole element is checked before a byte moves.
			if (uio->uio_offset < 0 || !kmem_mapped(va, n))
				return EFAULT;
			// Each page's frame is where the host keeps its bytes.
			while (n > 0 && error == 0) {
				uint32_t o = (uint32_t)va & PAGE_MASK, piece = PAGE_SIZE - o;
				if (piece > n)
					piece = n;
				char *p = static_cast<char *>(pmap_kaddr((pmap_va_t)(va - o)));
				error = uiomove(p + o, (int)piece, uio);
				va += piece;
				n -= piece;
			}
		} else {
			return ENXIO;
		}
	}
	return error;
}

// Only memory the host holds may be mapped: a physical page outside the
// board's ranges, or one the host keeps inaccessible (a kernel stack's
// guard), and an unmapped kernel page are refused rather than handed out
// as address 0 or a fault of the host.
int memmmap(struct cdev *dev, vm_offset_t offset, vm_paddr_t *paddr, int)
{
	vm_paddr_t pa;
	if (dev2unit(dev) == MEM_MINOR_PHYS) {
		if ((uint64_t)offset > 0xffffffffull || !in_dump_avail((vm_paddr_t)trunc_page(offset)))
			return EINVAL;
		pa = (vm_paddr_t)offset;
	} else {
		if ((uint64_t)offset > 0xffffffffull || !kmem_mapped((uint64_t)offset, 1))
			return EINVAL;
		pa = pmap_extract(kernel_pmap, (pmap_va_t)offset);
		if (pa == 0)
			return EINVAL;
	}
	if (!pmap_phys_mappable(trunc_page(pa)))
		return EINVAL;
	*paddr = pa;
	return 0;
}
