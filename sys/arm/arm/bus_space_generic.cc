// The generic memory-mapped bus-space routines. The internal-register
// window's registers (and the boot flash's read window) are the host's register models, reached a 32-bit
// word at a time; any other handle is memory the kernel can address
// (its own, or a kernel mapping translated through its table).
#include "host/hostif.h"
#include "machine/bus.h"
#include "machine/pmap.h"
#include "sys/errno.h"
#include "sys/param.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"

namespace {

inline bool in_reg_window(uint32_t a)
{
	// One unsigned comparison per window checks both ends: an address below the base wraps to a
	// huge difference and fails the test.
	return a - HOSTIF_REG_BASE < HOSTIF_REG_SIZE || a - HOSTIF_FLASH_BASE < HOSTIF_FLASH_SIZE;
}

// Host address of a memory handle; null for a mapping without bytes.
inline void *mem_addr(uint32_t a)
{
	// Kernel addresses are looked up through pmap_kaddr; lower ones are used as host addresses
	// unchanged.
	if (a >= 0xc0000000u)
		return pmap_kaddr(a);
	return reinterpret_cast<void *>(static_cast<uintptr_t>(a));
}

template <typename T> T bs_read(uint32_t a)
{
	// Narrow reads fetch the surrounding aligned word and shift the wanted part down. With the
	// word 0x44332211, a byte read at offset 2 shifts by 16 and returns 0x33.
	if (in_reg_window(a)) {
		uint32_t w = hostif_reg_read32(a & ~3u);
		if constexpr (sizeof(T) == 4)
			return (T)w;
		return (T)(w >> (8 * (a & 3)));
	}
	void *p = mem_addr(a);
	// An address with no memory behind it reads as all ones in the width of T, for instance 0xffff
	// for a halfword.
	return p != nullptr ? *static_cast<volatile T *>(p) : (T)~(T)0;
}

template <typename T> void bs_write(uint32_t a, T v)
{
	if (in_reg_window(a)) {
		if constexpr (sizeof(T) == 4) {
			hostif_reg_write32(a, v);
		} else {
			// The models take whole words: merge the narrower store.
			uint32_t shift = 8 * (a & 3), mask = (uint32_t)(T)~(T)0 << shift;
			// A narrow store to a register is a read followed by a write of the whole word, so a
			// register that reacts to reads sees one, and the other bytes are written back as
			// read. Storing byte 0xab at offset 1 uses shift 8 and mask 0xff00.
			uint32_t w = hostif_reg_read32(a & ~3u);
			hostif_reg_write32(a & ~3u, (w & ~mask) | ((uint32_t)v << shift & mask));
		}
		return;
	}
	void *p = mem_addr(a);
	// A store to an address with no memory behind it is dropped without an error.
	if (p != nullptr)
		*static_cast<volatile T *>(p) = v;
}

template <typename T> void bs_rm(uint32_t a, T *b, bus_size_t n)
{
	// The address stays fixed while the buffer advances, as draining a FIFO register needs.
	while (n-- > 0)
		*b++ = bs_read<T>(a);
}

template <typename T> void bs_rr(uint32_t a, T *b, bus_size_t n)
{
	// Address and buffer advance together, one element at a time; n counts elements, not bytes.
	for (; n > 0; n--, a += sizeof(T))
		*b++ = bs_read<T>(a);
}

template <typename T> void bs_wm(uint32_t a, const T *b, bus_size_t n)
{
	// Feeds successive elements to one fixed address, the counterpart of bs_rm.
	while (n-- > 0)
		bs_write<T>(a, *b++);
}

template <typename T> void bs_wr(uint32_t a, const T *b, bus_size_t n)
{
	for (; n > 0; n--, a += sizeof(T))
		bs_write<T>(a, *b++);
}

template <typename T> void bs_sr(uint32_t a, T v, bus_size_t n)
{
	// Fills n consecutive elements with one value. On a register window each narrow element costs
	// its own read and write of the word.
	for (; n > 0; n--, a += sizeof(T))
		bs_write<T>(a, v);
}

} // namespace

int generic_bs_map(void *, bus_addr_t pa, bus_size_t size, int flags, bus_space_handle_t *hp)
{
	const struct pmap_devmap *pd = pmap_devmap_find_pa(pa, size);
	// A range covered by the device map already has an address, so nothing is allocated and flags
	// has no effect.
	if (pd != nullptr) {
		*hp = pd->pd_va + (pa - pd->pd_pa);
		return 0;
	}
	// Mappings are made in whole pages. With 4 KB pages, address 0x10010 and size 0x20 give start
	// 0x10000 and end 0x11000, and the handle gets the offset 0x10 added back.
	uint32_t start = pa & ~(uint32_t)PAGE_MASK;
	// Computed in 64 bits because a range ending at the top of the address space has its end at
	// 0x100000000, which would wrap to 0 in 32 bits.
	uint64_t end = ((uint64_t)pa + size + PAGE_MASK) & ~(uint64_t)PAGE_MASK;
	vm_offset_t va = kmem_alloc_nofault(kernel_map, (vm_size_t)(end - start));
	if (va == 0)
		return ENOMEM;
	*hp = (bus_space_handle_t)(va + (pa & PAGE_MASK));
	for (uint64_t off = 0; off < end - start; off += PAGE_SIZE) {
		// Uncached is the default; a caller has to ask for a cacheable mapping.
		if (flags & BUS_SPACE_MAP_CACHEABLE)
			pmap_kenter((pmap_va_t)(va + off), (vm_paddr_t)(start + off));
		else
			pmap_kenter_nocache((pmap_va_t)(va + off), (vm_paddr_t)(start + off));
	}
	return 0;
}

void generic_bs_unmap(void *, bus_space_handle_t h, bus_size_t size)
{
	// Device-map ranges are permanent and stay mapped; generic_bs_map allocated nothing for them.
	if (pmap_devmap_find_va(h, size) != nullptr)
		return;
	// The page range is worked out again from the handle and size, so both must be those of the
	// map call. A smaller size could leave pages mapped, and a larger one could remove pages that
	// belong to others.
	uint32_t va = h & ~(uint32_t)PAGE_MASK;
	uint64_t end = ((uint64_t)h + size + PAGE_MASK) & ~(uint64_t)PAGE_MASK;
	for (uint64_t a = va; a < end; a += PAGE_SIZE)
		pmap_kremove((pmap_va_t)a);
	kmem_free(kernel_map, va, (vm_size_t)(end - va));
}

int generic_bs_subregion(void *, bus_space_handle_t h, bus_size_t off, bus_size_t, bus_space_handle_t *hp)
{
	*hp = h + off;
	// The new handle is only an offset into the parent mapping: it lives as long as the parent and
	// must not be unmapped by itself.
	return 0;
}

int generic_bs_alloc(void *, bus_addr_t, bus_addr_t, bus_size_t, bus_size_t, bus_size_t, int, bus_addr_t *,
    bus_space_handle_t *)
{
	panic("generic_bs_alloc(): not implemented");
}

void generic_bs_free(void *, bus_space_handle_t, bus_size_t) { panic("generic_bs_free(): not implemented"); }

// Does nothing, so callers get no ordering from it.
void generic_bs_barrier(void *, bus_space_handle_t, bus_size_t, bus_size_t, int) {}

// From here on the routines only add the offset to the handle and choose the element width; the
// tag argument is ignored. Where a buffer is passed, its pointer type selects the width.
uint8_t generic_bs_r_1(void *, bus_space_handle_t h, bus_size_t o) { return bs_read<uint8_t>(h + o); }
uint16_t generic_armv4_bs_r_2(void *, bus_space_handle_t h, bus_size_t o) { return bs_read<uint16_t>(h + o); }
uint32_t generic_bs_r_4(void *, bus_space_handle_t h, bus_size_t o) { return bs_read<uint32_t>(h + o); }
void generic_bs_rm_1(void *, bus_space_handle_t h, bus_size_t o, uint8_t *b, bus_size_t n) { bs_rm(h + o, b, n); }
void generic_armv4_bs_rm_2(void *, bus_space_handle_t h, bus_size_t o, uint16_t *b, bus_size_t n) { bs_rm(h + o, b, n); }
void generic_bs_rm_4(void *, bus_space_handle_t h, bus_size_t o, uint32_t *b, bus_size_t n) { bs_rm(h + o, b, n); }
void generic_bs_rr_1(void *, bus_space_handle_t h, bus_size_t o, uint8_t *b, bus_size_t n) { bs_rr(h + o, b, n); }
void generic_armv4_bs_rr_2(void *, bus_space_handle_t h, bus_size_t o, uint16_t *b, bus_size_t n) { bs_rr(h + o, b, n); }
void generic_bs_rr_4(void *, bus_space_handle_t h, bus_size_t o, uint32_t *b, bus_size_t n) { bs_rr(h + o, b, n); }
void generic_bs_w_1(void *, bus_space_handle_t h, bus_size_t o, uint8_t v) { bs_write<uint8_t>(h + o, v); }
void generic_armv4_bs_w_2(void *, bus_space_handle_t h, bus_size_t o, uint16_t v) { bs_write<uint16_t>(h + o, v); }
void generic_bs_w_4(void *, bus_space_handle_t h, bus_size_t o, uint32_t v) { bs_write<uint32_t>(h + o, v); }
void generic_bs_wm_1(void *, bus_space_handle_t h, bus_size_t o, const uint8_t *b, bus_size_t n) { bs_wm(h + o, b, n); }
void generic_armv4_bs_wm_2(void *, bus_space_handle_t h, bus_size_t o, const uint16_t *b, bus_size_t n) { bs_wm(h + o, b, n); }
void generic_bs_wm_4(void *, bus_space_handle_t h, bus_size_t o, const uint32_t *b, bus_size_t n) { bs_wm(h + o, b, n); }
void generic_bs_wr_1(void *, bus_space_handle_t h, bus_size_t o, const uint8_t *b, bus_size_t n) { bs_wr(h + o, b, n); }
void generic_armv4_bs_wr_2(void *, bus_space_handle_t h, bus_size_t o, const uint16_t *b, bus_size_t n) { bs_wr(h + o, b, n); }
void generic_bs_wr_4(void *, bus_space_handle_t h, bus_size_t o, const uint32_t *b, bus_size_t n) { bs_wr(h + o, b, n); }
void generic_bs_sr_1(void *, bus_space_handle_t h, bus_size_t o, uint8_t v, bus_size_t n) { bs_sr(h + o, v, n); }
void generic_armv4_bs_sr_2(void *, bus_space_handle_t h, bus_size_t o, uint16_t v, bus_size_t n) { bs_sr(h + o, v, n); }
void generic_bs_sr_4(void *, bus_space_handle_t h, bus_size_t o, uint32_t v, bus_size_t n) { bs_sr(h + o, v, n); }

void generic_armv4_bs_c_2(void *, bus_space_handle_t h1, bus_size_t o1, bus_space_handle_t h2, bus_size_t o2,
    bus_size_t n)
{
	uint32_t src = h1 + o1, dst = h2 + o2;
	// Copying upwards in place must start at the end. With src 0x100, dst 0x102 and n 3, a forward
	// copy would overwrite the second element before reading it and spread the first one over the
	// whole target.
	if (src < dst) {
		// Overlap with the source below: from the last element back.
		for (uint32_t i = n; i > 0; i--)
			bs_write<uint16_t>(dst + 2 * (i - 1), bs_read<uint16_t>(src + 2 * (i - 1)));
	} else {
		// With the destination at or below the source, a forward copy reads each element before it
		// can be overwritten.
		for (uint32_t i = 0; i < n; i++)
			bs_write<uint16_t>(dst + 2 * i, bs_read<uint16_t>(src + 2 * i));
	}
}
