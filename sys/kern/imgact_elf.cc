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
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"

extern struct sysentvec native_sysvec;

static struct elf32_brand velmora_brand_oinfo = {9, EM_ARM, "Velmora", nullptr, "/usr/libexec/ld-elf.so.1",
	&native_sysvec, nullptr};
static struct elf32_brand velmora_brand_info = {9, EM_ARM, "Velmora", nullptr, "/libexec/ld-elf.so.1",
	&native_sysvec, nullptr};

inline constexpr int MAX_BRANDS = 8;
static struct elf32_brand *elf_brand_list[MAX_BRANDS];

static int elf32_fallback_brand = 9;
int elf32_trace = 0;
SYSCTL_NODE(_kern, OID_AUTO, elf32, CTLFLAG_RW, 0, "");
SYSCTL_INT(_kern_elf32, OID_AUTO, fallback_brand, CTLFLAG_RW, &elf32_fallback_brand, 0, "ELF32 brand of last resort");
SYSCTL_INT(_kern, OID_AUTO, fallback_elf_brand, CTLFLAG_RW, &elf32_fallback_brand, 0,
	"compatibility for kern.fallback_elf_brand");
SYSCTL_INT(_debug, OID_AUTO, elf32_trace, CTLFLAG_RW, &elf32_trace, 0, "passed to the program as AT_DEBUG");

int elf32_insert_brand_entry(struct elf32_brand *entry)
{
	for (auto &slot : elf_brand_list)
		if (slot == nullptr) {
			slot = entry;
			return 0;
		}
	return -1;
}

int elf32_remove_brand_entry(struct elf32_brand *entry)
{
	for (auto &slot : elf_brand_list)
		if (slot == entry) {
			slot = nullptr;
			return 0;
		}
	return -1;
}

#define EH16(h, f) le16dec((h) + offsetof(Elf32_Ehdr, f))
#define EH32(h, f) le32dec((h) + offsetof(Elf32_Ehdr, f))
#define PH32(ph, f) le32dec((ph) + offsetof(Elf32_Phdr, f))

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

// A segment from the program's file: its file part mapped copy-on-write
// from the vnode's object, the rest anonymous memory, the partial last file
// page copied into the first page of that.
struct elf32_loader {
	struct vnode *vp;
	struct vm_object *object;
};

static int elf32_load_section(void *arg, struct vmspace *vm, uint32_t offset, uint32_t vaddr, uint32_t filsz,
	uint32_t memsz, int prot)
{
	const struct elf32_loader *ld = (const struct elf32_loader *)arg;
	uint64_t map_addr = trunc_page((uint64_t)vaddr), file_addr = trunc_page((uint64_t)offset);
	uint64_t fend = (uint64_t)offset + filsz;
	uint64_t map_len = (memsz > filsz ? trunc_page(fend) : round_page(fend)) - file_addr;
	// Read is execute on this processor.
	if (prot & VM_PROT_READ)
		prot |= VM_PROT_EXECUTE;
	if (map_len != 0) {
		uint32_t eflags = MAP_ENTRY_COW | MAP_ENTRY_NEEDS_COPY;
		if (!(prot & VM_PROT_WRITE))
			eflags |= MAP_ENTRY_NOCOREDUMP;
		uvaddr_t at = (uvaddr_t)map_addr;
		vm_object_reference(ld->object);
		if (vm_map_insert_object(vm, ld->object, file_addr >> PAGE_SHIFT, &at, map_len, false, prot, VM_PROT_ALL,
			VM_INHERIT_COPY, eflags) != KERN_SUCCESS) {
			vm_object_deallocate(ld->object);
			return EINVAL;
		}
	}
	if (memsz == filsz)
		return 0;
	map_addr = trunc_page((uint64_t)vaddr + filsz);
	map_len = round_page((uint64_t)vaddr + memsz) - map_addr;
	if (map_len != 0) {
		uvaddr_t at = (uvaddr_t)map_addr;
		if (vm_map_find(vm, &at, map_len, false, VM_PROT_ALL, VM_PROT_ALL, 0) != KERN_SUCCESS)
			return EINVAL;
	}
	uint32_t copy_len = (uint32_t)(fend - trunc_page(fend));
	if (copy_len != 0) {
		struct thread *td = curthread;
		uint8_t *page = (uint8_t *)malloc(PAGE_SIZE, M_TEMP, M_WAITOK);
		int resid = 0;
		int error = vn_rdwr(UIO_READ, ld->vp, page, (int)copy_len, (int64_t)trunc_page(fend), UIO_SYSSPACE,
			IO_NODELOCKED, td->td_ucred, nullptr, &resid, td);
		if (error != 0 || resid != 0)
			error = EIO;
		else
			error = copyout(page, (uvaddr_t)map_addr, copy_len);
		free(page, M_TEMP);
		if (error != 0)
			return error;
	}
	if (map_len != 0 && vm_map_protect(vm, (uvaddr_t)map_addr, (uvaddr_t)(map_addr + map_len), prot, false) !=
		KERN_SUCCESS)
		return EINVAL;
	return 0;
}

// The argument and environment strings of the buffer as vectors.
static char **elf32_string_vector(char *s, uint32_t n)
{
	char **v = (char **)malloc(((size_t)n + 1) * sizeof(*v), M_TEMP, M_WAITOK);
	for (uint32_t i = 0; i < n; i++) {
		v[i] = s;
		s += strlen(s) + 1;
	}
	v[n] = nullptr;
	return v;
}

// The program interpreter (the run-time linker): its file's loadable
// segments, a shared object's at base, an executable's at its own
// addresses; its entry and the first segment's page.
struct elf32_interp {
	struct image_params *imgp;
	const char *path;
	const char *emul_path;     // the brand's, tried first when not empty
};

static int elf32_load_file(struct proc *p, const char *path, struct vmspace *vm, uint32_t *basep, uint32_t *entryp)
{
	struct thread *td = curthread;
	if (td->td_proc != p)
		panic("elf_load_file - thread");
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | LOCKRESULT | MPSAFELOOKUP, UIO_SYSSPACE, path, td);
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
	bool opened = error == 0;
	if (error == 0)
		error = exec_map_first_page(&img);
	const uint8_t *hdr = img.image_header;
	struct elf32_loader ld = {vp, vp->v_object};
	uint32_t base = *basep;
	if (error == 0) {
		uint16_t type = EH16(hdr, e_type);
		uint32_t phoff = EH32(hdr, e_phoff), phnum = EH16(hdr, e_phnum);
		if (elf32_check_header(hdr) != 0 || (type != ET_EXEC && type != ET_DYN))
			error = ENOEXEC;
		else if (phoff > PAGE_SIZE || (uint64_t)phoff + (uint64_t)phnum * sizeof(Elf32_Phdr) > PAGE_SIZE)
			error = ENOEXEC;
		else if (ld.object == nullptr || ld.object->type != OBJT_VNODE)
			error = ENOEXEC;
		if (type == ET_EXEC)
			base = 0;
		bool first = true;
		*basep = 0;
		for (uint32_t i = 0; i < phnum && error == 0; i++) {
			const uint8_t *ph = hdr + phoff + i * sizeof(Elf32_Phdr);
			if (PH32(ph, p_type) != PT_LOAD)
				continue;
			uint32_t off = PH32(ph, p_offset), filesz = PH32(ph, p_filesz), memsz = PH32(ph, p_memsz);
			uint64_t va = (uint64_t)base + PH32(ph, p_vaddr);
			if (filesz > memsz || (uint64_t)off + filesz > attr.va_size) {
				uprintf("elf_load_section: truncated ELF file\n");
				error = ENOEXEC;
				break;
			}
			// Inside the user space, clear of the stack's room.
			if (memsz == 0 || va + memsz + (va & PAGE_MASK) > (uint64_t)USRSTACK - maxssiz) {
				error = ENOEXEC;
				break;
			}
			uint32_t flags = PH32(ph, p_flags);
			int prot = ((flags & PF_R) ? VM_PROT_READ : 0) | ((flags & PF_W) ? VM_PROT_WRITE : 0) |
			    ((flags & PF_X) ? VM_PROT_EXECUTE : 0);
			error = elf32_load_section(&ld, vm, off, (uint32_t)va, filesz, memsz, prot);
			if (error == 0 && first) {
				*basep = (uint32_t)trunc_page(va);
				first = false;
			}
		}
		if (error == 0) {
			*entryp = EH32(hdr, e_entry) + base;
			vp->v_vflag |= VV_TEXT;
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

// The machine layer's hook: the program's vnode unlocked meanwhile, as the
// interpreter may be the program itself.
static int elf32_load_interp(void *arg, struct vmspace *vm, uint32_t base, uint32_t *basep, uint32_t *entryp)
{
	struct elf32_interp *in = (struct elf32_interp *)arg;
	struct thread *td = curthread;
	VOP_UNLOCK(in->imgp->vp, 0, td);
	int error = ENOENT;
	if (in->emul_path != nullptr && in->emul_path[0] != '\0') {
		char *path = (char *)malloc(EXEC_PATH_MAX, M_TEMP, M_WAITOK);
		snprintf(path, EXEC_PATH_MAX, "%s%s", in->emul_path, in->path);
		*basep = base;
		error = elf32_load_file(in->imgp->proc, path, vm, basep, entryp);
		free(path, M_TEMP);
	}
	if (error != 0) {
		*basep = base;
		error = elf32_load_file(in->imgp->proc, in->path, vm, basep, entryp);
	}
	vn_lock(in->imgp->vp, LK_EXCLUSIVE | LK_RETRY, td);
	if (error != 0) {
		uprintf("ELF interpreter %s not found\n", in->path);
		return error;
	}
	return 0;
}

static int elf32_activate(struct image_params *imgp, const char *interp);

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
		if (sz > EXEC_PATH_MAX || (uint64_t)off + sz > PAGE_SIZE)
			return ENOEXEC;
		size_t len = strnlen((const char *)hdr + off, sz);
		interp_name = (char *)malloc(len + 1, M_TEMP, M_WAITOK);
		bcopy(hdr + off, interp_name, len);
		interp_name[len] = '\0';
		break;
	}
	int error = elf32_activate(imgp, interp_name);
	free(interp_name, M_TEMP);
	return error;
}

static int elf32_activate(struct image_params *imgp, const char *interp)
{
	const uint8_t *hdr = imgp->image_header;
	uint16_t type = EH16(hdr, e_type);
	uint32_t phnum = EH16(hdr, e_phnum), phoff = EH32(hdr, e_phoff);
	const struct elf32_brand *brand = elf32_get_brandinfo(hdr, interp);
	if (brand == nullptr) {
		uprintf("ELF binary type \"%u\" not known.\n", hdr[EI_OSABI]);
		return ENOEXEC;
	}
	if (type == ET_DYN && brand->brand != 3)
		return ENOEXEC;
	if (interp != nullptr && brand->interp_newpath != nullptr)
		interp = brand->interp_newpath;

	struct elf32_loader ld = {imgp->vp, imgp->vp->v_object};
	if (ld.object == nullptr || ld.object->type != OBJT_VNODE)
		return ENOEXEC;
	int error = 0;
	// From here on the old image is gone.
	imgp->vmspace_destroyed = 1;
	uint64_t size = imgp->attr->va_size;
	for (uint32_t i = 0; i < phnum && error == 0; i++) {
		const uint8_t *ph = hdr + phoff + i * sizeof(Elf32_Phdr);
		if (PH32(ph, p_type) == PT_LOAD &&
			(PH32(ph, p_filesz) > PH32(ph, p_memsz) || (uint64_t)PH32(ph, p_offset) + PH32(ph, p_filesz) > size)) {
			uprintf("elf_load_section: truncated ELF file\n");
			error = ENOEXEC;
		}
	}
	struct elf32_interp in = {imgp, interp, brand->emul_path};
	if (error == 0) {
		struct image_args *args = imgp->args;
		char **argv = elf32_string_vector(args->begin_argv, args->argc);
		char **envv = elf32_string_vector(args->begin_envv, args->envc);
		error = arm_exec_file(curthread, hdr, (size_t)size, elf32_load_section, &ld,
			interp != nullptr ? elf32_load_interp : nullptr, &in, (int)args->argc, argv,
			(int)args->envc, envv, &imgp->entry_addr, &imgp->stack);
		free(argv, M_TEMP);
		free(envv, M_TEMP);
	}
	if (error == 0) {
		// The new image runs under its brand's vector.
		imgp->proc->p_sysent = brand->sysvec;
		imgp->interpreted = 0;
		// Mapped from the file: no writer may open it while it runs.
		imgp->vp->v_vflag |= VV_TEXT;
	}
	return error;
}

static void elf32_brands_sysinit(void *)
{
	elf32_insert_brand_entry(&velmora_brand_oinfo);
	elf32_insert_brand_entry(&velmora_brand_info);
}
SYSINIT(elf32_brands, SI_SUB_EXEC, SI_ORDER_FIRST, elf32_brands_sysinit, nullptr);

int elf32_modevent(struct module *, int what, void *arg)
{
	return exec_modevent(what, (const struct execsw *)arg, "elf32register failed\n", "elf32 unregister failed\n");
}

static const struct execsw elf32_execsw = {exec_elf32_imgact, "ELF32"};
static moduledata_t elf32_mod = {"elf32", elf32_modevent, (void *)&elf32_execsw};
DECLARE_MODULE(elf32, elf32_mod, SI_SUB_EXEC, SI_ORDER_ANY);
