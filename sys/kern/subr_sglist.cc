// Scatter/gather lists. A failed append restores the list (its used count
// and its last segment's length) to what it was before the call, except
// sglist_consume_uio, which keeps what it appended.
#include "sys/sys/sglist.h"

#include "machine/vmparam.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/param.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/uio.h"
#include "sys/vm/vm_map.h"

// Describes memory as a list of physical address and length pairs, built from kernel buffers, user
// ranges, uios, mbuf chains or raw physical ranges. Virtual ranges go through add_range, which
// translates them page by page and hands each piece to add_phys, where adjoining pieces merge. The
// public append functions take a snapshot with save and undo a partial append with restore. Lists
// are reference counted, and joining, slicing and splitting work on the segments alone, without
// translating addresses again.
MALLOC_DEFINE(M_SGLIST, "sglist", "scatter/gather lists");

namespace {

// Kernel virtual to physical: the memory window maps physical memory 1:1.
bool kva_to_pa(uintptr_t va, vm_paddr_t *pa)
{
	// The lower bound is tested first so that the subtraction cannot wrap.
	if (va < KERNBASE || va - KERNBASE >= ((uintptr_t)MAX_WINDOW_MB << 20))
		return false;
	*pa = vtophys_direct((vm_offset_t)va);
	return true;
}

// Enough to undo any number of add_phys calls: they change only the count, the length of the last
// segment and slots beyond the old count.
struct saved {
	uint16_t nseg;
	uint32_t last_len;
};

saved save(const sglist *sg) { return { sg->sg_nseg, sg->sg_nseg ? sg->sg_segs[sg->sg_nseg - 1].ss_len : 0 }; }

void restore(sglist *sg, saved s)
{
	sg->sg_nseg = s.nseg;
	if (s.nseg)
		sg->sg_segs[s.nseg - 1].ss_len = s.last_len;
}

// Merging is tried before the capacity check, so a full list still accepts a range that continues
// its last segment. The first branch stores without checking capacity, so callers must reject a
// list with sg_maxseg 0.
int add_phys(sglist *sg, vm_paddr_t pa, uint32_t len)
{
	if (sg->sg_nseg == 0) {
		sg->sg_segs[0] = { pa, len };
		sg->sg_nseg = 1;
		return 0;
	}
	sglist_seg &last = sg->sg_segs[sg->sg_nseg - 1];
	if (last.ss_paddr + last.ss_len == pa) {
		last.ss_len += len;
		return 0;
	}
	if (sg->sg_nseg >= sg->sg_maxseg)
		return EFBIG;
	sg->sg_segs[sg->sg_nseg++] = { pa, len };
	return 0;
}

// A virtual range page by page: each piece translated and appended, so
// pages that happen to be physically contiguous merge. *done counts the
// bytes appended before an error. A null space means kernel addresses.
int add_range(sglist *sg, uintptr_t va, size_t len, const vmspace *vm, size_t *done)
{
	*done = 0;
	while (len > 0) {
		// The first piece runs only to the end of its page. With 4096-byte pages, va 0x1ff0 and
		// len 0x20 give two pieces of 0x10.
		size_t piece = PAGE_SIZE - (va & PAGE_MASK);
		if (piece > len)
			piece = len;
		vm_paddr_t pa;
		uintptr_t kva = va;
		if (vm != nullptr) {
			// Tested before the cast to uvaddr_t, so that a wide address is refused rather than
			// cut to a different one.
			if (va > UINT32_MAX)
				return EFAULT;
			kva = (uintptr_t)pmap_user_translate(vm, (uvaddr_t)va, VM_PROT_READ);
		}
		// A translation of 0 counts as unmapped.
		if (kva == 0 || !kva_to_pa(kva, &pa))
			return EFAULT;
		int err = add_phys(sg, pa, (uint32_t)piece);
		if (err)
			return err;
		va += piece;
		len -= piece;
		*done += piece;
	}
	return 0;
}

int add_kva(sglist *sg, uintptr_t va, size_t len)
{
	size_t done;
	return add_range(sg, va, len, nullptr, &done);
}

// A null td stands for the current thread. The result is null when there is no thread or it has no
// process.
const vmspace *space_of(const thread *td)
{
	if (td == nullptr)
		td = curthread;
	return td != nullptr && td->td_proc != nullptr ? td->td_proc->p_vmspace : nullptr;
}

// The space a description's pieces live in: null for kernel pieces; user
// pieces without a space cannot be reached.
bool uio_space(const uio *uio, const vmspace **vm)
{
	*vm = nullptr;
	if (uio->uio_segflg != UIO_USERSPACE)
		return true;
	*vm = space_of(uio->uio_td);
	return *vm != nullptr;
}

// Takes the given list (must be empty and hold n), or allocates one.
int target(sglist **out, int n, int mflags)
{
	if (*out == nullptr) {
		*out = sglist_alloc(n, mflags);
		return *out ? 0 : ENOMEM;
	}
	if ((*out)->sg_nseg != 0)
		return EINVAL;
	if ((*out)->sg_maxseg < n)
		return EFBIG;
	return 0;
}

} // namespace

// The header and its segment array share one allocation, so a single free releases both. The
// caller holds the first reference.
struct sglist *sglist_alloc(int nsegs, int mflags)
{
	// Counts are kept in 16 bits, which sets the upper limit.
	if (nsegs < 0 || nsegs > 0xffff)
		return nullptr;
	sglist *sg = static_cast<sglist *>(
	    malloc(sizeof(*sg) + (size_t)nsegs * sizeof(sglist_seg), M_SGLIST, mflags | M_ZERO));
	if (sg == nullptr)
		return nullptr;
	sg->sg_segs = reinterpret_cast<sglist_seg *>(sg + 1);
	sg->sg_refs = 1;
	sg->sg_maxseg = (uint16_t)nsegs;
	return sg;
}

// Drops one reference, and only the caller that brings the count to zero frees the list. Null is
// accepted.
void sglist_free(struct sglist *sg)
{
	if (sg && __atomic_sub_fetch(&sg->sg_refs, 1, __ATOMIC_ACQ_REL) == 0)
		free(sg, M_SGLIST);
}

// Counts the segments that appending the buffer to an empty list would need. A new one starts
// wherever a page does not physically follow the one before; a page without a translation also
// counts as one, and the later append reports the error.
int sglist_count(const void *buf, size_t len)
{
	if (len == 0)
		return 0;
	uintptr_t va = (uintptr_t)buf, end = va + len;
	vm_paddr_t prev = 0;
	bool have = kva_to_pa(va, &prev);
	int n = 1;
	for (uintptr_t p = trunc_page(va) + PAGE_SIZE; p < end; p += PAGE_SIZE) {
		vm_paddr_t pa = 0;
		bool ok = kva_to_pa(p, &pa);
		// The first address may lie inside its page, so prev is rounded down before comparing.
		if (!ok || !have || pa != (vm_paddr_t)trunc_page(prev) + PAGE_SIZE)
			n++;
		prev = pa;
		have = ok;
	}
	return n;
}

// Null covers an empty buffer as well as a failed allocation or translation.
struct sglist *sglist_build(const void *buf, size_t len, int mflags)
{
	int n = sglist_count(buf, len);
	if (n == 0)
		return nullptr;
	sglist *sg = sglist_alloc(n, mflags);
	if (sg && sglist_append(sg, buf, len) != 0) {
		sglist_free(sg);
		return nullptr;
	}
	return sg;
}

// The copy gets the same capacity, not just the used segments, and its own reference count of 1.
// The memory described is shared, not copied.
struct sglist *sglist_clone(const struct sglist *sg, int mflags)
{
	if (sg == nullptr)
		return nullptr;
	sglist *c = sglist_alloc(sg->sg_maxseg, mflags);
	if (c == nullptr)
		return nullptr;
	memcpy(c->sg_segs, sg->sg_segs, sizeof(sglist_seg) * sg->sg_nseg);
	c->sg_nseg = sg->sg_nseg;
	return c;
}

size_t sglist_length(const struct sglist *sg)
{
	size_t n = 0;
	for (uint16_t i = 0; i < sg->sg_nseg; i++)
		n += sg->sg_segs[i].ss_len;
	return n;
}

int sglist_append_phys(struct sglist *sg, vm_paddr_t paddr, size_t len)
{
	if (sg->sg_maxseg == 0)
		return EINVAL;
	if (len == 0)
		return 0;
	saved s = save(sg);
	int err = add_phys(sg, paddr, (uint32_t)len);
	if (err)
		restore(sg, s);
	return err;
}

int sglist_append(struct sglist *sg, const void *buf, size_t len)
{
	if (sg->sg_maxseg == 0)
		return EINVAL;
	if (len == 0)
		return 0;
	saved s = save(sg);
	int err = add_kva(sg, (uintptr_t)buf, len);
	if (err)
		restore(sg, s);
	return err;
}

int sglist_append_user(struct sglist *sg, uvaddr_t uaddr, size_t len, struct thread *td)
{
	if (sg->sg_maxseg == 0)
		return EINVAL;
	if (len == 0)
		return 0;
	const vmspace *vm = space_of(td);
	if (vm == nullptr)
		return EFAULT;
	saved s = save(sg);
	size_t done;
	int err = add_range(sg, uaddr, len, vm, &done);
	if (err)
		restore(sg, s);
	return err;
}

int sglist_append_uio(struct sglist *sg, struct uio *uio)
{
	if (sg->sg_maxseg == 0)
		return EINVAL;
	const vmspace *vm;
	if (!uio_space(uio, &vm))
		return EFAULT;
	saved s = save(sg);
	// A negative residual counts as nothing to append. Only this local count goes down; the uio
	// itself is not advanced.
	size_t resid = uio->uio_resid > 0 ? (size_t)uio->uio_resid : 0, done;
	for (int i = 0; i < uio->uio_iovcnt && resid > 0; i++) {
		size_t len = uio->uio_iov[i].iov_len < resid ? uio->uio_iov[i].iov_len : resid;
		int err = add_range(sg, (uintptr_t)uio->uio_iov[i].iov_base, len, vm, &done);
		if (err) {
			restore(sg, s);
			return err;
		}
		resid -= len;
	}
	return 0;
}

int sglist_append_mbuf(struct sglist *sg, struct mbuf *m0)
{
	if (sg->sg_maxseg == 0)
		return EINVAL;
	saved s = save(sg);
	for (struct mbuf *m = m0; m != nullptr; m = m->m_next) {
		// Empty mbufs are legal in a chain and add no segment.
		if (m->m_len <= 0)
			continue;
		int err = add_kva(sg, (uintptr_t)mtod(m, char *), (size_t)m->m_len);
		if (err) {
			restore(sg, s);
			return err;
		}
	}
	return 0;
}

// Keeps what it appended: the description advances by exactly that much. A
// full list ends the walk quietly; a piece that cannot be reached is EFAULT.
int sglist_consume_uio(struct sglist *sg, struct uio *uio, size_t resid)
{
	if (sg->sg_maxseg == 0)
		return EINVAL;
	const vmspace *vm;
	if (!uio_space(uio, &vm))
		return EFAULT;
	while (resid > 0 && uio->uio_resid > 0 && uio->uio_iovcnt > 0) {
		iovec *iov = uio->uio_iov;
		size_t len = iov->iov_len;
		// An entry used up by an earlier pass has length 0 and is stepped over here, as are
		// entries that were empty from the start.
		if (len == 0) {
			uio->uio_iov++;
			uio->uio_iovcnt--;
			continue;
		}
		if (len > resid)
			len = resid;
		if (len > (size_t)uio->uio_resid)
			len = (size_t)uio->uio_resid;
		size_t done;
		int err = add_range(sg, (uintptr_t)iov->iov_base, len, vm, &done);
		// The uio and the caller's iovec are advanced before err is examined, so a partial append
		// is recorded too. If 4096 of 6000 bytes fit, the entry keeps 1904 and the next call
		// resumes there.
		iov->iov_base = (char *)iov->iov_base + done;
		iov->iov_len -= (uint32_t)done;
		uio->uio_resid -= (int32_t)done;
		uio->uio_offset += (off_t)done;
		resid -= done;
		if (err)
			return err == EFAULT ? EFAULT : 0;
	}
	return 0;
}

// Moves all segments of second to the end of first and leaves second empty but still allocated.
// When they do not fit, neither list changes.
int sglist_join(struct sglist *first, struct sglist *second)
{
	if (second->sg_nseg == 0)
		return 0;
	bool merge = first->sg_nseg != 0 &&
	    first->sg_segs[first->sg_nseg - 1].ss_paddr + first->sg_segs[first->sg_nseg - 1].ss_len ==
		second->sg_segs[0].ss_paddr;
	// A merge saves one slot: 3 segments joined with 2 need 1 more when the ends meet, otherwise
	// 2.
	int need = second->sg_nseg - (merge ? 1 : 0);
	if (first->sg_nseg + need > first->sg_maxseg)
		return EFBIG;
	uint16_t from = 0;
	if (merge) {
		first->sg_segs[first->sg_nseg - 1].ss_len += second->sg_segs[0].ss_len;
		from = 1;
	}
	for (uint16_t i = from; i < second->sg_nseg; i++)
		first->sg_segs[first->sg_nseg++] = second->sg_segs[i];
	second->sg_nseg = 0;
	return 0;
}

// Copies part of sg into *slice and leaves sg unchanged. With segments of 100, 200 and 300 bytes,
// offset 150 and length 200 give i0 1, skip0 50 and i1 2, so the slice holds 150 bytes and then
// 50. A zero length returns success without touching *slice.
int sglist_slice(struct sglist *sg, struct sglist **slice, size_t offset, size_t length, int mflags)
{
	if (length == 0)
		return 0;
	// The first test catches a sum that wraps around, which could otherwise pass as a small end.
	if (offset + length < offset || offset + length > sglist_length(sg))
		return EINVAL;
	// Segments [i0, i1] cover the range.
	size_t pos = 0, end = offset + length;
	int i0 = -1, i1 = -1;
	size_t skip0 = 0;
	for (int i = 0; i < sg->sg_nseg; i++) {
		size_t s = pos, e = pos + sg->sg_segs[i].ss_len;
		if (i0 < 0 && offset < e) {
			i0 = i;
			skip0 = offset - s;
		}
		if (i0 >= 0 && end <= e) {
			i1 = i;
			break;
		}
		pos = e;
	}
	int n = i1 - i0 + 1;
	int err = target(slice, n, mflags);
	if (err)
		return err;
	sglist *out = *slice;
	size_t left = length;
	for (int i = i0; i <= i1; i++) {
		sglist_seg seg = sg->sg_segs[i];
		if (i == i0) {
			seg.ss_paddr += (vm_paddr_t)skip0;
			seg.ss_len -= (uint32_t)skip0;
		}
		if (seg.ss_len > left)
			seg.ss_len = (uint32_t)left;
		out->sg_segs[out->sg_nseg++] = seg;
		left -= seg.ss_len;
	}
	return 0;
}

// Moves the first length bytes into *head and keeps the rest in sg. With segments of 100, 200 and
// 300 bytes and length 150, count is 2 and extra 150: the head gets 100 and 50, and sg keeps 150
// and 300. A length past the end moves everything.
int sglist_split(struct sglist *sg, struct sglist **head, size_t length, int mflags)
{
	// The split rewrites sg in place, which other holders of a reference would see.
	if (sg->sg_refs > 1)
		return EDOOFUS;
	if (sg->sg_nseg == 0)
		return 0;
	// Segments up to the one where the running length reaches the cut.
	size_t pos = 0;
	int count = 0;
	uint32_t extra = 0;
	for (int i = 0; i < sg->sg_nseg && pos < length; i++) {
		pos += sg->sg_segs[i].ss_len;
		count++;
		if (pos > length)
			extra = (uint32_t)(pos - length);
	}
	// Obtained before sg is modified, so a failure here leaves it whole.
	int err = target(head, count, mflags);
	if (err)
		return err;
	sglist *h = *head;
	memcpy(h->sg_segs, sg->sg_segs, sizeof(sglist_seg) * (size_t)count);
	h->sg_nseg = (uint16_t)count;
	int drop = count;
	if (extra) {
		sglist_seg &cut = sg->sg_segs[count - 1];
		h->sg_segs[count - 1].ss_len -= extra;
		cut.ss_paddr += cut.ss_len - extra;
		cut.ss_len = extra;
		// The cut segment stays in sg with its remaining bytes, so it is not dropped.
		drop = count - 1;
	}
	// Source and destination can overlap, hence memmove.
	memmove(sg->sg_segs, sg->sg_segs + drop, sizeof(sglist_seg) * (size_t)(sg->sg_nseg - drop));
	sg->sg_nseg = (uint16_t)(sg->sg_nseg - drop);
	return 0;
}
