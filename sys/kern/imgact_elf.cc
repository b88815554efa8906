// The ELF activator: 32-bit little-endian ARM executables, their brand, and
// the new image the machine layer lays out.
#include "sys/lockmgr.h"
#include "sys/mutex.h"
#include "machine/vmparam.h"
#include "sys/elf32.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/imgact.h"
#include "sys/imgact_elf.h"
#include "sys/imgact_hosted.h"
#include "sys/ioflag.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/malloc.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"

// Recognises ELF programs and builds their address space. exec_elf32_imgact checks the header and
// finds the interpreter's name; elf32_activate then picks a brand, replaces the old address space,
// maps the segments, loads the interpreter and leaves the auxiliary values in the image
// parameters. elf32_velmora_fixup, reached through this table, later writes those values and the
// argument count to the new stack and frees them. The brand list ties a file to such a table and
// must be filled before the first program is run.
struct sysentvec elf32_velmora_sysvec = {
	.sv_size = SYS_MAXSYSCALL,
	.sv_table = sysent,
	.sv_mask = 0,
	.sv_sigsize = 0,
	.sv_sigtbl = nullptr,
	.sv_errsize = 0,
	.sv_errtbl = nullptr,
	.sv_transtrap = nullptr,
	.sv_fixup = elf32_velmora_fixup,
	.sv_sendsig = sendsig,
	.sv_sigcode = sigcode,
	.sv_szsigcode = &szsigcode,
	.sv_prepsyscall = nullptr,
	.sv_name = "Velmora ELF32",
	.sv_coredump = elf32_coredump,
	.sv_imgact_try = nullptr,
	.sv_minsigstksz = 4096,
	.sv_pagesize = PAGE_SIZE,
	.sv_minuser = VM_MIN_ADDRESS,
	.sv_maxuser = VM_MAXUSER_ADDRESS,
	.sv_usrstack = USRSTACK,
	.sv_psstrings = PS_STRINGS,
	.sv_stackprot = VM_PROT_ALL,
	.sv_copyout_strings = exec_copyout_strings,
	.sv_setregs = exec_setregs,
	.sv_fixlimits = nullptr,
	.sv_maxssiz = nullptr,
	.sv_flags = 0x109,
	.sv_maxusermap = USRSTACK,
	.sv_kuack_addr = USRSTACK,
	.sv_kuack_end = 0xbffff000,
};

// The two brands differ only in the interpreter path. Their value 9 is compared with the header's
// OS/ABI byte. Neither has a path prefix or a replacement interpreter, so the name in the file is
// used as it stands.
static struct elf32_brand velmora_brand_oinfo = {9, EM_ARM, "Velmora", nullptr, "/usr/libexec/ld-elf.so.1",
	&elf32_velmora_sysvec, nullptr};
static struct elf32_brand velmora_brand_info = {9, EM_ARM, "Velmora", nullptr, "/libexec/ld-elf.so.1",
	&elf32_velmora_sysvec, nullptr};

inline constexpr int MAX_BRANDS = 8;
static struct elf32_brand *elf_brand_list[MAX_BRANDS];

// The brand value tried last, for files that neither their header nor their interpreter
// identifies; it can be set through either of two sysctl names.
static int elf32_fallback_brand = 9;
int elf32_trace = 0;
SYSCTL_NODE(_kern, OID_AUTO, elf32, CTLFLAG_RW, 0, "");
SYSCTL_INT(_kern_elf32, OID_AUTO, fallback_brand, CTLFLAG_RW, &elf32_fallback_brand, 0, "ELF32 brand of last resort");
SYSCTL_INT(_kern, OID_AUTO, fallback_elf_brand, CTLFLAG_RW, &elf32_fallback_brand, 0,
	"compatibility for kern.fallback_elf_brand");
SYSCTL_INT(_debug, OID_AUTO, elf32_trace, CTLFLAG_RW, &elf32_trace, 0, "passed to the program as AT_DEBUG");

// Takes the first free slot and returns -1 when all 8 are in use. Position matters, because
// lookups return the first match.
int elf32_insert_brand_entry(struct elf32_brand *entry)
{
	for (auto &slot : elf_brand_list)
		if (slot == nullptr) {
			slot = entry;
			return 0;
		}
	return -1;
}

// Leaves a hole that the next insert fills, which is why the lookups test each slot for null.
int elf32_remove_brand_entry(struct elf32_brand *entry)
{
	for (auto &slot : elf_brand_list)
		if (slot == entry) {
			slot = nullptr;
			return 0;
		}
	return -1;
}

// Fields are decoded byte by byte as little-endian, so the header and the program headers need no
// particular alignment in the page.
#define EH16(h, f) le16dec((h) + offsetof(Elf32_Ehdr, f))
#define EH32(h, f) le32dec((h) + offsetof(Elf32_Ehdr, f))
#define PH32(ph, f) le32dec((ph) + offsetof(Elf32_Phdr, f))

// Compares the system vector, not the brand, so brands that share a vector, like the two above,
// count as in use together. The answer holds only for the moment of the walk.
int elf32_brand_inuse(struct elf32_brand *entry)
{
	int rval = 0;
	struct proc *p;
	sx_slock(&allproc_lock);
	LIST_FOREACH(p, &allproc, p_list) {
		if (p->p_sysent == entry->sysvec) {
			rval = 1;
			break;
		}
	}
	sx_sunlock(&allproc_lock);
	return rval;
}

// Accepts 32-bit little-endian files of the current version whose machine has some brand
// registered. The program header size must match exactly, because the loops over the table step by
// sizeof(Elf32_Phdr).
int elf32_check_header(const uint8_t *hdr)
{
	const uint8_t *id = hdr + offsetof(Elf32_Ehdr, e_ident);
	if (id[0] != 0x7f || id[1] != 'E' || id[2] != 'L' || id[3] != 'F' || id[4] != ELFCLASS32 || id[5] != ELFDATA2LSB ||
		id[6] != EV_CURRENT || EH16(hdr, e_phentsize) != sizeof(Elf32_Phdr) || EH32(hdr, e_version) != EV_CURRENT)
		return ENOEXEC;
	uint16_t machine = EH16(hdr, e_machine);
	for (const auto *b : elf_brand_list)
		if (b != nullptr && b->machine == machine)
			return 0;
	return ENOEXEC;
}

// The brand of the header: by OS/ABI or brand string, by interpreter, by
// the fallback, in three passes.
static const struct elf32_brand *elf32_get_brandinfo(const uint8_t *hdr, const char *interp)
{
	const uint8_t *id = hdr + offsetof(Elf32_Ehdr, e_ident);
	int32_t machine = EH16(hdr, e_machine);
	// With a matching OS/ABI byte or brand string the earliest slot wins, so of the two brands
	// here the second is returned only by the interpreter pass.
	for (const auto *b : elf_brand_list)
		if (b != nullptr && b->machine == machine &&
			(id[EI_OSABI] == b->brand ||
				(b->compat_3_brand != nullptr &&
					strncmp((const char *)id + EI_BRAND, b->compat_3_brand, strlen(b->compat_3_brand)) == 0)))
			return b;
	if (interp != nullptr)
		for (const auto *b : elf_brand_list)
			if (b != nullptr && b->machine == machine && strcmp(interp, b->interp_path) == 0)
				return b;
	for (const auto *b : elf_brand_list)
		if (b != nullptr && b->machine == machine && b->brand == elf32_fallback_brand)
			return b;
	return nullptr;
}

// A file being loaded: its vnode (locked), object and size.
struct elf32_file {
	struct vnode *vp;
	struct vm_object *object;
	uint64_t size;
};

// len bytes (at most a page) of the file from off to the user address dst:
// EIO when they cannot be read, or the copy's error.
static int elf32_copy_file(const struct elf32_file *f, uint64_t off, uvaddr_t dst, uint32_t len)
{
	struct thread *td = curthread;
	uint8_t *page = (uint8_t *)malloc(PAGE_SIZE, M_TEMP, M_WAITOK);
	int resid = 0;
	// IO_NODELOCKED because the caller already holds the vnode's lock; taking it again would hang.
	// The bytes pass through a kernel page, and a short read counts as a failure.
	int error = vn_rdwr(UIO_READ, f->vp, page, (int)len, (int64_t)off, UIO_SYSSPACE, IO_NODELOCKED, td->td_ucred,
		nullptr, &resid, td);
	if (error != 0 || resid != 0)
		error = EIO;
	else
		error = copyout(page, dst, len);
	free(page, M_TEMP);
	return error;
}

// [start, end), within one page, as an anonymous page with the file's
// bytes from offset copied in.
static int elf32_map_partial(struct vmspace *vm, const struct elf32_file *f, uint64_t offset, uint64_t start,
	uint64_t end)
{
	// The whole page is mapped, though only part is filled; the bytes outside [start, end) read as
	// zero.
	uvaddr_t at = (uvaddr_t)trunc_page(start);
	int rv = vm_map_find(vm, &at, PAGE_SIZE, false, VM_PROT_ALL, VM_PROT_ALL, 0);
	if (rv != KERN_SUCCESS)
		return rv;
	return elf32_copy_file(f, offset, (uvaddr_t)start, (uint32_t)(end - start)) == 0 ? KERN_SUCCESS :
	    KERN_FAILURE;
}

// The file from offset over [start, end): unaligned edges as anonymous
// pages holding the file's bytes, the middle mapped from the object when
// the offset is page-aligned, else anonymous memory filled page by page.
static int elf32_map_insert(struct vmspace *vm, const struct elf32_file *f, uint64_t offset, uint64_t start,
	uint64_t end, int prot, uint32_t cow)
{
	int rv;
	// Say start 0x10200, end 0x12800, offset 0x200 and 4096-byte pages. The first edge, 0x10200 to
	// 0x11000, is copied and offset becomes 0x1000; the last, 0x12000 to 0x12800, is copied from
	// 0x2000; the page between is mapped from 0x1000. elf32_load_section rounds both ends to
	// pagesize, so edges arise only if that is less than PAGE_SIZE.
	if (start != trunc_page(start)) {
		uint64_t top = round_page(start) < end ? round_page(start) : end;
		if ((rv = elf32_map_partial(vm, f, offset, start, top)) != KERN_SUCCESS)
			return rv;
		offset += top - start;
		start = top;
	}
	if (start < end && end != trunc_page(end)) {
		uint64_t bottom = trunc_page(end) > start ? trunc_page(end) : start;
		if ((rv = elf32_map_partial(vm, f, offset + (bottom - start), bottom, end)) != KERN_SUCCESS)
			return rv;
		end = bottom;
	}
	if (end <= start)
		return KERN_SUCCESS;
	if ((offset & PAGE_MASK) == 0) {
		uvaddr_t at = (uvaddr_t)start;
		// The map entry takes over this reference when the insert succeeds; on failure it is
		// dropped again.
		vm_object_reference(f->object);
		rv = vm_map_insert_object(vm, f->object, offset >> PAGE_SHIFT, &at, end - start, false, prot,
		    VM_PROT_ALL, VM_INHERIT_COPY, cow);
		if (rv != KERN_SUCCESS) {
			vm_object_deallocate(f->object);
			return rv;
		}
		// Enters pages that are already in memory, to save the program their first faults.
		vm_map_pmap_enter(vm, at, prot, f->object, offset >> PAGE_SHIFT, end - start, MAP_PREFAULT_PARTIAL);
		return KERN_SUCCESS;
	}
	uvaddr_t at = (uvaddr_t)start;
	rv = vm_map_find(vm, &at, end - start, false, VM_PROT_ALL, VM_PROT_ALL, 0);
	if (rv != KERN_SUCCESS)
		return rv;
	// A read stops at the file's page boundary, so it never exceeds the one page elf32_copy_file
	// can hold: from offset 0xe00 the first is 0x200 bytes and the next 0x1000. The memory is
	// mapped writable for these copies and gets its real protection at the end.
	for (uint64_t va = start; va < end;) {
		uint64_t n = PAGE_SIZE - (offset & PAGE_MASK);
		if (n > end - va)
			n = end - va;
		if (elf32_copy_file(f, offset, (uvaddr_t)va, (uint32_t)n) != 0)
			return KERN_FAILURE;
		va += n;
		offset += n;
	}
	return vm_map_protect(vm, (uvaddr_t)start, (uvaddr_t)end, prot, false);
}

// A loadable segment: its file part copy-on-write from the file, the rest
// zero-filled, the partial last file page copied into the first page of
// that.
static int elf32_load_section(struct vmspace *vm, const struct elf32_file *f, uint32_t offset, uint64_t vmaddr,
	uint32_t memsz, uint32_t filsz, int prot, uint32_t pagesize)
{
	// The sum is taken in 64 bits; in 32 an offset near the top would wrap round and pass as
	// small.
	if (filsz > memsz || (uint64_t)offset + filsz > f->size) {
		uprintf("elf_load_section: truncated ELF file\n");
		return ENOEXEC;
	}
	// Inside user space, clear of page 0 and of the stack's room.
	if (vmaddr < VM_MIN_ADDRESS || vmaddr + memsz > (uint64_t)USRSTACK - maxssiz)
		return ENOEXEC;
	// Read is execute on this processor.
	if (prot & VM_PROT_READ)
		prot |= VM_PROT_EXECUTE;
	uint64_t P = pagesize;
	auto trunc_p = [P](uint64_t x) { return x & ~(P - 1); };
	auto round_p = [P](uint64_t x) { return (x + P - 1) & ~(P - 1); };
	uint64_t map_addr = trunc_p(vmaddr), file_addr = trunc_p(offset);
	uint64_t fend = (uint64_t)offset + filsz;
	// Example with 4096-byte pages: offset 0x1f00, vmaddr 0x12f00, filsz 0x300, memsz 0x1400. The
	// file part ends at 0x2200, cut to 0x2000, so one page is mapped at 0x12000 from file offset
	// 0x1000. The page holding the end is left out because file bytes beyond it would show where
	// zeros belong. With memsz equal to filsz the end is rounded up and that page is mapped too.
	uint64_t map_len = (memsz > filsz ? trunc_p(fend) : round_p(fend)) - file_addr;
	if (map_len != 0) {
		uint32_t cow = MAP_ENTRY_COW | MAP_ENTRY_NEEDS_COPY;
		// A segment the program cannot write is left out of core dumps, since its contents are in
		// the file.
		if (!(prot & VM_PROT_WRITE))
			cow |= MAP_ENTRY_NOCOREDUMP;
		if (elf32_map_insert(vm, f, file_addr, map_addr, map_addr + map_len, prot, cow) != KERN_SUCCESS)
			return EINVAL;
	}
	if (memsz == filsz)
		return 0;
	// Continuing the example, the zero-filled part runs from 0x13000 to 0x15000, and the 0x200
	// file bytes from 0x2000 are copied to its start. What follows 0x13200 stays zero.
	map_addr = trunc_p(vmaddr + filsz);
	map_len = round_p(vmaddr + memsz) - map_addr;
	uvaddr_t at = (uvaddr_t)map_addr;
	if (vm_map_find(vm, &at, map_len, false, VM_PROT_ALL, VM_PROT_ALL, 0) != KERN_SUCCESS)
		return EINVAL;
	uint32_t copy_len = (uint32_t)(fend - trunc_p(fend));
	if (copy_len != 0) {
		int error = elf32_copy_file(f, trunc_p(fend), (uvaddr_t)map_addr, copy_len);
		if (error != 0)
			return error;
	}
	// Comes last because the copy above needs the pages writable, whatever the segment's own
	// protection.
	if (vm_map_protect(vm, (uvaddr_t)map_addr, (uvaddr_t)(map_addr + map_len), prot, false) != KERN_SUCCESS)
		return EINVAL;
	return 0;
}

static int elf32_prot(uint32_t flags)
{
	return ((flags & PF_X) ? VM_PROT_EXECUTE : 0) | ((flags & PF_W) ? VM_PROT_WRITE : 0) |
	    ((flags & PF_R) ? VM_PROT_READ : 0);
}

// The program interpreter (the run-time linker): a shared object at *addr,
// an executable at its own addresses; the first segment's page in *addr and
// the entry in *entry.
int elf32_load_file(struct proc *p, const char *file, uint32_t *addr, uint32_t *entry, uint32_t pagesize)
{
	struct thread *td = curthread;
	// The segments are filled with copyout, which writes to the current thread's address space, so
	// p has to be its process.
	if (td->td_proc != p)
		panic("elf_load_file - thread");
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | LOCKRESULT | MPSAFELOOKUP, UIO_SYSSPACE, file, td);
	int error = namei(&nd);
	if (error != 0)
		return error;
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	bool giant = (nd.ni_cnd.cn_flags & HOLDSGIANT) != 0;
	struct vnode *vp = nd.ni_vp;
	struct vattr attr;
	struct image_params img = {};
	img.proc = p;
	img.vp = vp;
	img.attr = &attr;
	error = exec_check_permissions(&img);
	// Remembers whether the permission check succeeded, as only then is there an open for
	// VOP_CLOSE to undo.
	bool opened = error == 0;
	if (error == 0)
		error = exec_map_first_page(&img);
	if (error == 0) {
		// Mapped from the file: no writer may open it while it runs.
		vp->v_vflag |= VV_TEXT;
		const uint8_t *hdr = img.image_header;
		struct elf32_file f = {vp, vp->v_object, (uint64_t)attr.va_size};
		uint16_t type = EH16(hdr, e_type);
		uint32_t phoff = EH32(hdr, e_phoff), phnum = EH16(hdr, e_phnum);
		uint64_t base = 0;
		if (elf32_check_header(hdr) != 0 || f.object == nullptr || f.object->type != OBJT_VNODE)
			error = ENOEXEC;
		else if (type == ET_DYN)
			base = *addr;
		else if (type != ET_EXEC)
			error = ENOEXEC;
		// Only the first page is mapped, so the whole program header table must lie in it: with
		// the table at 52 and 32-byte entries, 126 headers end at 4084 and fit, 127 would end at
		// 4116.
		if (error == 0 &&
		    (phoff > PAGE_SIZE || (uint64_t)phoff + (uint64_t)phnum * sizeof(Elf32_Phdr) > PAGE_SIZE))
			error = ENOEXEC;
		bool first = true;
		uint32_t base_addr = 0;
		for (uint32_t i = 0; i < phnum && error == 0; i++) {
			const uint8_t *ph = hdr + phoff + i * sizeof(Elf32_Phdr);
			if (PH32(ph, p_type) != PT_LOAD)
				continue;
			// base is the caller's address for a shared object and 0 for an executable, so one sum
			// serves both. The outputs are written only when every segment has loaded, so a failed
			// call leaves them as they were.
			uint64_t va = base + PH32(ph, p_vaddr);
			error = elf32_load_section(p->p_vmspace, &f, PH32(ph, p_offset), va, PH32(ph, p_memsz),
			    PH32(ph, p_filesz), elf32_prot(PH32(ph, p_flags)), pagesize);
			if (error == 0 && first) {
				base_addr = (uint32_t)trunc_page(va);
				first = false;
			}
		}
		if (error == 0) {
			*addr = base_addr;
			*entry = (uint32_t)(EH32(hdr, e_entry) + base);
		}
	}
	exec_unmap_first_page(&img);
	if (opened)
		VOP_CLOSE(vp, FREAD, td->td_ucred, td);
	vput(vp);
	if (giant)
		mtx_unlock(&Giant);
	return error;
}

static int elf32_activate(struct image_params *imgp, const char *interp);

// Returns -1 for a file that is not for this activator, so that others may try it; once the header
// is accepted, faults in the file are reported as ENOEXEC.
int exec_elf32_imgact(struct image_params *imgp)
{
	const uint8_t *hdr = imgp->image_header;
	uint16_t type = EH16(hdr, e_type);
	if (elf32_check_header(hdr) != 0 || (type != ET_EXEC && type != ET_DYN))
		return -1;
	uint32_t phoff = EH32(hdr, e_phoff), phnum = EH16(hdr, e_phnum);
	if (phoff > PAGE_SIZE || (uint64_t)phoff + (uint64_t)phnum * sizeof(Elf32_Phdr) > PAGE_SIZE)
		return ENOEXEC;
	// The interpreter's name: its bytes up to a NUL or its size, whichever
	// comes first; nothing after the page is read.
	char *interp_name = nullptr;
	for (uint32_t i = 0; i < phnum; i++) {
		const uint8_t *ph = hdr + phoff + i * sizeof(Elf32_Phdr);
		if (PH32(ph, p_type) != PT_INTERP)
			continue;
		uint32_t off = PH32(ph, p_offset), sz = PH32(ph, p_filesz);
		// The interpreter string must lie in the first page as well, since that is all that is
		// mapped. Only the first PT_INTERP header is used.
		if (sz > EXEC_PATH_MAX || (uint64_t)off + sz > PAGE_SIZE)
			return ENOEXEC;
		size_t len = strnlen((const char *)hdr + off, sz);
		interp_name = (char *)malloc(len + 1, M_TEMP, M_WAITOK);
		bcopy(hdr + off, interp_name, len);
		interp_name[len] = '\0';
		break;
	}
	// The work is a separate function so that this one free covers all its returns; the name is
	// null for a program without an interpreter.
	int error = elf32_activate(imgp, interp_name);
	free(interp_name, M_TEMP);
	return error;
}

// Called with the vnode locked and returns with it locked. Up to the call of exec_new_vmspace a
// failure leaves the old image in place; after it there is no image to go back to, so checks that
// can be made early stand before it.
static int elf32_activate(struct image_params *imgp, const char *interp)
{
	const uint8_t *hdr = imgp->image_header;
	struct proc *p = imgp->proc;
	struct thread *td = curthread;
	uint16_t type = EH16(hdr, e_type);
	uint32_t phnum = EH16(hdr, e_phnum), phoff = EH32(hdr, e_phoff);
	const struct elf32_brand *brand = elf32_get_brandinfo(hdr, interp);
	if (brand == nullptr) {
		uprintf("ELF binary type \"%u\" not known.\n", hdr[EI_OSABI]);
		return ENOEXEC;
	}
	// A shared object run as a program needs a brand of value 3; the brands registered here have
	// 9, so under them it is refused.
	if (type == ET_DYN && brand->brand != 3)
		return ENOEXEC;
	if (interp != nullptr && brand->interp_newpath != nullptr)
		interp = brand->interp_newpath;
	struct elf32_file f = {imgp->vp, imgp->vp->v_object, (uint64_t)imgp->attr->va_size};
	if (f.object == nullptr || f.object->type != OBJT_VNODE)
		return ENOEXEC;
	struct sysentvec *sv = brand->sysvec;

	// The old address space may map this very file, and tearing it down with the vnode locked
	// could deadlock. The lock is taken again before the segments are read.
	VOP_UNLOCK(imgp->vp, 0, td);
	int error = exec_new_vmspace(imgp, sv);
	PROC_LOCK(p);
	p->p_sysent = sv;
	PROC_UNLOCK(p);
	vn_lock(imgp->vp, LK_EXCLUSIVE | LK_RETRY, td);
	if (error != 0)
		return error;
	struct vmspace *vm = p->p_vmspace;

	uint32_t entry = EH32(hdr, e_entry), proghdr = 0;
	uint64_t text_addr = 0, text_size = 0, data_addr = 0, data_size = 0, total_size = 0;
	bool text = false;
	for (uint32_t i = 0; i < phnum; i++) {
		const uint8_t *ph = hdr + phoff + i * sizeof(Elf32_Phdr);
		uint32_t ptype = PH32(ph, p_type), vaddr = PH32(ph, p_vaddr);
		if (ptype == PT_PHDR) {
			proghdr = vaddr;
			continue;
		}
		if (ptype != PT_LOAD)
			continue;
		uint32_t off = PH32(ph, p_offset), filsz = PH32(ph, p_filesz), memsz = PH32(ph, p_memsz);
		error = elf32_load_section(vm, &f, off, vaddr, memsz, filsz, elf32_prot(PH32(ph, p_flags)),
		    (uint32_t)sv->sv_pagesize);
		if (error != 0)
			return error;
		// A segment that starts at the file's first byte and covers the header table shows where
		// the table lies in memory: vaddr 0x10000 and phoff 52 give 0x10034. This replaces the
		// address from an earlier PT_PHDR.
		if (off == 0 && filsz >= phoff + phnum * sizeof(Elf32_Phdr))
			proghdr = vaddr + phoff;
		uint64_t seg_addr = trunc_page((uint64_t)vaddr);
		uint64_t seg_size = round_page((uint64_t)vaddr + memsz) - seg_addr;
		// The segment holding the entry counts as text and the others as data, of which the last
		// one is recorded. Sizes are in whole pages: vaddr 0x10100 with memsz 0x1f80 spans 0x10000
		// to 0x13000, so 0x3000.
		if (entry >= vaddr && (uint64_t)entry < (uint64_t)vaddr + memsz) {
			text_addr = seg_addr;
			text_size = seg_size;
			text = true;
		} else {
			data_addr = seg_addr;
			data_size = seg_size;
		}
		total_size += seg_size;
	}
	// When the segment with the entry is the only one, it serves as data as well, so that the
	// limits and the interpreter's place below have an address to work from.
	if (data_addr == 0 && data_size == 0) {
		data_addr = text_addr;
		data_size = text_size;
	}
	PROC_LOCK(p);
	// lim_cur and lim_max are read under the process lock. The data size recorded is one
	// segment's, while the total over all segments is held against the address space limit.
	if (data_size > (uint64_t)lim_cur(p, RLIMIT_DATA) || text_size > maxtsiz ||
	    total_size > (uint64_t)lim_cur(p, RLIMIT_VMEM)) {
		PROC_UNLOCK(p);
		return ENOMEM;
	}
	vm->vm_tsize = (u_int)(text_size >> PAGE_SHIFT);
	vm->vm_taddr = (uvaddr_t)text_addr;
	vm->vm_dsize = (u_int)(data_size >> PAGE_SHIFT);
	vm->vm_daddr = (uvaddr_t)data_addr;
	// The interpreter above the room the data may grow into.
	uint64_t addr = round_page(data_addr + (uint64_t)lim_max(p, RLIMIT_DATA));
	PROC_UNLOCK(p);
	// No loaded segment contains the entry. An interpreter will put its own entry here; the
	// header's value still reaches it through aux->entry.
	if (!text)
		entry = 0;
	// An entry off the instruction grid has nothing to run.
	if (entry & 3)
		return ENOEXEC;

	if (interp != nullptr) {
		if (addr >= (uint64_t)USRSTACK - maxssiz)
			return ENOMEM;
		uint32_t base = (uint32_t)addr;
		// Loading the interpreter looks up and locks another vnode, which could deadlock against
		// this one, or hang outright if both names lead to the same file.
		VOP_UNLOCK(imgp->vp, 0, td);
		error = ENOENT;
		if (brand->emul_path != nullptr && brand->emul_path[0] != '\0') {
			char *path = (char *)malloc(EXEC_PATH_MAX, M_TEMP, M_WAITOK);
			snprintf(path, EXEC_PATH_MAX, "%s%s", brand->emul_path, interp);
			error = elf32_load_file(p, path, &base, &entry, (uint32_t)sv->sv_pagesize);
			free(path, M_TEMP);
		}
		// Reached with ENOENT when the brand has no prefix, or after any failure under the prefix;
		// the plain path is then tried from the original address.
		if (error != 0) {
			base = (uint32_t)addr;
			error = elf32_load_file(p, interp, &base, &entry, (uint32_t)sv->sv_pagesize);
		}
		vn_lock(imgp->vp, LK_EXCLUSIVE | LK_RETRY, td);
		if (error != 0) {
			uprintf("ELF interpreter %s not found\n", interp);
			return error;
		}
		addr = base;
	}

	// Owned by the image parameters from here on; elf32_velmora_fixup frees it after writing it
	// out. One already hanging there is freed first, so it does not leak.
	auto *aux = (struct elf32_auxargs *)malloc(sizeof(struct elf32_auxargs), M_TEMP, M_WAITOK);
	aux->execfd = -1;
	aux->phdr = proghdr;
	aux->phent = sizeof(Elf32_Phdr);
	aux->phnum = phnum;
	aux->pagesz = (uint32_t)sv->sv_pagesize;
	aux->base = (uint32_t)addr;
	aux->flags = 0;
	// The program's own entry, while entry_addr is where execution starts. They differ when an
	// interpreter is loaded, which uses this value to pass control on.
	aux->entry = EH32(hdr, e_entry);
	aux->trace = (uint32_t)elf32_trace;
	if (imgp->auxargs != nullptr)
		free(imgp->auxargs, M_TEMP);
	imgp->auxargs = aux;
	imgp->auxarg_size = EXEC_AUXARG_WORDS;
	imgp->interpreted = 0;
	imgp->entry_addr = entry;
	// Mapped from the file: no writer may open it while it runs.
	imgp->vp->v_vflag |= VV_TEXT;
	return 0;
}

int elf32_velmora_fixup(uvaddr_t *stackp, struct image_params *imgp)
{
	struct image_args *args = imgp->args;
	auto *aux = (struct elf32_auxargs *)imgp->auxargs;
	uvaddr_t base = *stackp;
	// The vector goes behind the argument and environment pointers, each list closed by a null
	// word: with argc 2 and envc 3 that is 7 words, so 28 bytes above the base.
	uvaddr_t pos = base + (args->argc + 1 + args->envc + 1) * 4;
	// Ten pairs, exactly the number of puts below if none is skipped. A new tag needs more room
	// here and in the space reserved on the stack by auxarg_size.
	uint32_t v[2 * 10];
	u_int n = 0;
	auto put = [&](uint32_t type, uint32_t val) {
		v[n++] = type;
		v[n++] = val;
	};
	int error = 0;
	if (aux != nullptr) {
		// Optional pairs are left out, not written as zero. Without trace and execfd 8 pairs
		// remain, 64 bytes including the closing AT_NULL.
		if (aux->trace != 0)
			put(AT_DEBUG, 1);
		if (aux->execfd != -1)
			put(AT_EXECFD, (uint32_t)aux->execfd);
		put(AT_PHDR, aux->phdr);
		put(AT_PHENT, aux->phent);
		put(AT_PHNUM, aux->phnum);
		put(AT_PAGESZ, aux->pagesz);
		put(AT_FLAGS, aux->flags);
		put(AT_ENTRY, aux->entry);
		put(AT_BASE, aux->base);
		put(AT_NULL, 0);
		error = copyout(v, pos, n * 4);
		free(aux, M_TEMP);
		imgp->auxargs = nullptr;
	}
	// The argument count goes in the word just below the argument pointers, and the stack pointer
	// is moved down to it.
	base -= 4;
	if (error == 0 && suword32(base, (int32_t)args->argc) != 0)
		error = EFAULT;
	*stackp = base;
	return error;
}

static void elf32_brands_sysinit(void *)
{
	elf32_insert_brand_entry(&velmora_brand_oinfo);
	elf32_insert_brand_entry(&velmora_brand_info);
}
// Runs first in the subsystem in which the activator module registers last, so the brands are in
// the list before a header is checked against it.
SYSINIT(elf32_brands, SI_SUB_EXEC, SI_ORDER_FIRST, elf32_brands_sysinit, nullptr);

// The module's argument is the activator's table entry, which exec_modevent adds or removes
// according to what.
int elf32_modevent(struct module *, int what, void *arg)
{
	return exec_modevent(what, (const struct execsw *)arg, "elf32register failed\n", "elf32 unregister failed\n");
}

static const struct execsw elf32_execsw = {exec_elf32_imgact, "ELF32"};
static moduledata_t elf32_mod = {"elf32", elf32_modevent, (void *)&elf32_execsw};
DECLARE_MODULE(elf32, elf32_mod, SI_SUB_EXEC, SI_ORDER_ANY);
