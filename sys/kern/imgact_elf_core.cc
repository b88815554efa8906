// ELF core files: the header area (file header, program headers, notes)
// and the dumpable segments, written straight to the file or as one gzip
// member through the stream writer below.
#include "sys/libkern.h"

#include "machine/frame.h"
#include "sys/elf32.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/ioflag.h"
#include "sys/kdeflate.h"
#include "sys/zlib_hw.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"

int compress_user_cores_gzlevel = -1;
SYSCTL_INT(_kern, OID_AUTO, compress_user_cores_gzlevel, CTLFLAG_RW, &compress_user_cores_gzlevel, 0,
    "user core gz compression level");
int compress_user_cores_reduce_giant = 1;
SYSCTL_INT(_kern, OID_AUTO, compress_user_cores_reduce_giant, CTLFLAG_RW, &compress_user_cores_reduce_giant, 0,
    "reduce giant lock usage while compressing core");
static int elf32_legacy_coredump = 0;
SYSCTL_INT(_debug, OID_AUTO, elf32_legacy_coredump, CTLFLAG_RW, &elf32_legacy_coredump, 0, "");

namespace {

constexpr size_t CORE_CHUNK = 16384;
constexpr uint32_t CORE_PAGE = 4096;
constexpr uvaddr_t CORE_VA_LOW = 0x1000, CORE_VA_HIGH = 0xC0000000u;
constexpr char CORE_NOTE_NAME[] = "Velmora";   // 8 bytes with its NUL
static_assert(sizeof(CORE_NOTE_NAME) == 8);
constexpr uint32_t CORE_OSRELDATE = 0;

constexpr uint32_t roundup4(uint32_t n) { return (n + 3u) & ~3u; }
constexpr uint64_t roundpage(uint64_t n) { return (n + CORE_PAGE - 1) & ~uint64_t(CORE_PAGE - 1); }

} // namespace

MALLOC_DEFINE(M_GZCORE, "gzcore", "compressed core file streams");

// The gzip stream of one compressed core.
struct gz_core_stream {
	struct kdeflate *z;
	struct kdeflate_io io;
	int z_err;
	int z_eof;
	struct vnode *file;
	uint8_t *inbuf;
	uint8_t *outbuf;
	uint32_t crc;
	char *msg;
	char *path;
	int transparent;
	char mode;
	int headerlen;
	off_t outoff;
	int spare;
	int level;                                 // for the offload hardware
	struct thread *td;
};

static constexpr int Z_ERRNO_ = -1;
static constexpr int Z_STREAM_ERROR_ = -2;

static int gz_vwrite(struct gz_core_stream *s, const void *buf, int len, int *resid, bool biglock)
{
	bool take = biglock && !mtx_owned(&Giant);
	if (take)
		mtx_lock(&Giant);
	int error = vn_rdwr(UIO_WRITE, s->file, const_cast<void *>(buf), len, s->outoff, UIO_SYSSPACE, IO_UNIT | IO_DIRECT,
	    s->td->td_ucred, nullptr, resid, s->td);
	if (take)
		mtx_unlock(&Giant);
	return error;
}

static void destroy(struct gz_core_stream *s)
{
	if (s->z != nullptr)
		kdeflate_end(s->z);
	free(s->outbuf, M_GZCORE);
	free(s->path, M_GZCORE);
	free(s, M_GZCORE);
}

struct gz_core_stream *gz_open(const char *path, const char *mode, struct vnode *vp)
{
	if (path == nullptr || mode == nullptr)
		return nullptr;
	auto *s = static_cast<struct gz_core_stream *>(malloc(sizeof(struct gz_core_stream), M_GZCORE, M_WAITOK | M_ZERO));
	size_t plen = strlen(path) + 1;
	s->path = static_cast<char *>(malloc(plen, M_GZCORE, M_WAITOK));
	memcpy(s->path, path, plen);
	s->file = vp;
	s->td = curthread;
	s->headerlen = 10;
	int level = KZ_DEFAULT_LEVEL, strategy = 0;
	for (const char *p = mode; *p != '\0'; p++) {
		if (*p == 'r')
			s->mode = 'r';
		else if (*p == 'w' || *p == 'a')
			s->mode = 'w';
		else if (*p >= '0' && *p <= '9')
			level = *p - '0';
		else if (*p == 'f')
			strategy = 1;
		else if (*p == 'h')
			strategy = 2;
	}
	if (s->mode != 'w') {
		log(LOG_ERR, "gz_open: mode is not w (%c)\n", s->mode != 0 ? s->mode : '?');
		destroy(s);
		return nullptr;
	}
	s->level = level < 0 ? 6 : level;
	s->z = kdeflate_init(level, strategy);
	s->outbuf = static_cast<uint8_t *>(malloc(CORE_CHUNK, M_GZCORE, M_WAITOK));
	if (s->z == nullptr || s->outbuf == nullptr) {
		destroy(s);
		return nullptr;
	}
	s->io.next_out = s->outbuf;
	s->io.avail_out = CORE_CHUNK;
	const uint8_t header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
	int resid = 0;
	if (gz_vwrite(s, header, sizeof(header), &resid, false) != 0 || resid != 0) {
		destroy(s);
		return nullptr;
	}
	s->outoff = 10;
	return s;
}

int gzwrite(struct gz_core_stream *s, const void *buf, unsigned len)
{
	if (s == nullptr || s->mode != 'w')
		return Z_STREAM_ERROR_;
	s->io.next_in = static_cast<const uint8_t *>(buf);
	s->io.avail_in = len;
	while (s->io.avail_in != 0) {
		if (s->io.avail_out == 0) {
			int resid = 0;
			int error = gz_vwrite(s, s->outbuf, CORE_CHUNK, &resid, true);
			if (error != 0) {
				log(LOG_ERR, "gzwrite: vn_rdwr return %d\n", error);
				s->z_err = Z_ERRNO_;
				s->outoff += CORE_CHUNK - resid;
				break;
			}
			s->outoff += CORE_CHUNK;
			s->io.next_out = s->outbuf;
			s->io.avail_out = CORE_CHUNK;
		}
		int r = zlib_deflate_step(s->z, &s->io, s->level, KZ_NO_FLUSH);
		if (r != KZ_OK) {
			s->z_err = r;
			log(LOG_ERR, "gzwrite: deflate returned error %d\n", r);
			break;
		}
	}
	// The hardware that deflated keeps the running CRC in the stream.
	s->crc = zlib_support_hardware_crc() ? s->io.adler : kdeflate_crc32(s->crc, buf, len);
	return (int)(len - s->io.avail_in);
}

static int do_flush(struct gz_core_stream *s, int flush)
{
	if (s == nullptr || s->mode != 'w')
		return Z_STREAM_ERROR_;
	if (s->io.avail_in != 0) {
		log(LOG_WARNING, "do_flush: avail_in non-zero on entry\n");
		s->io.avail_in = 0;
	}
	bool done = false;
	int r = KZ_OK;
	for (;;) {
		uint32_t len = CORE_CHUNK - s->io.avail_out;
		if (len != 0) {
			int resid = 0;
			int error = gz_vwrite(s, s->outbuf, (int)len, &resid, true);
			if (error != 0) {
				s->z_err = Z_ERRNO_;
				s->outoff += len - resid;
				return -1;
			}
			s->outoff += len;
			s->io.next_out = s->outbuf;
			s->io.avail_out = CORE_CHUNK;
		}
		if (done)
			break;
		r = zlib_deflate_step(s->z, &s->io, s->level, flush);
		if (r == KZ_BUF_ERROR && len == 0)
			r = KZ_OK;
		done = s->io.avail_out != 0 || r == KZ_STREAM_END;
		if (r != KZ_OK && r != KZ_STREAM_END)
			break;
	}
	s->z_err = r;
	return r == KZ_STREAM_END ? KZ_OK : r;
}

int gzflush(struct gz_core_stream *s, int flush) { return do_flush(s, flush); }

static int putU32(struct gz_core_stream *s, uint32_t x)
{
	uint8_t b[4] = {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)};
	int resid = 0;
	int error = gz_vwrite(s, b, 4, &resid, false);
	if (error == 0)
		s->outoff += 4;
	return error;
}

int gzclose(struct gz_core_stream *s)
{
	if (s == nullptr)
		return Z_STREAM_ERROR_;
	if (s->mode == 'w') {
		int err = do_flush(s, KZ_FINISH);
		if (err != KZ_OK) {
			log(LOG_ERR, "gzclose: do_flush failed (err %d)\n", err);
		} else if (putU32(s, s->crc) != 0 || putU32(s, (uint32_t)s->io.total_in) != 0) {
			s->z_err = Z_ERRNO_;
		}
	}
	int last = s->z_err;
	int end = s->z != nullptr ? kdeflate_end(s->z) : Z_STREAM_ERROR_;
	s->z = nullptr;
	destroy(s);
	return last < 0 ? last : end;
}

// Segments.

typedef void (*segment_callback)(struct vm_map_entry *, void *);

static bool core_entry_dumped(struct vm_map_entry *e)
{
	int prot = e->protection;
	if (elf32_legacy_coredump) {
		if ((prot & (VM_PROT_READ | VM_PROT_WRITE)) != (VM_PROT_READ | VM_PROT_WRITE) &&
		    !(e->eflags & MAP_ENTRY_ALWAYS_DUMP))
			return false;
	} else if ((prot & (VM_PROT_READ | VM_PROT_WRITE | VM_PROT_EXECUTE)) == 0) {
		return false;
	}
	if (e->eflags & (MAP_ENTRY_IS_SUB_MAP | MAP_ENTRY_NOCOREDUMP))
		return false;
	struct vm_object *obj = e->object;
	if (obj == nullptr)
		return (e->eflags & MAP_ENTRY_ALWAYS_DUMP) != 0;
	while (obj->backing_object != nullptr)
		obj = obj->backing_object;
	return obj->type == OBJT_DEFAULT || obj->type == OBJT_SWAP || obj->type == OBJT_VNODE;
}

void each_writable_segment(struct thread *td, segment_callback func, void *closure)
{
	struct vmspace *vm = td->td_proc->p_vmspace;
	if (vm == nullptr)
		return;
	struct { uvaddr_t lo, hi; } ranges[] = {{CORE_VA_LOW, CORE_VA_HIGH}};
	for (const auto &r : ranges)
		for (struct vm_map_entry *e = vm->vm_header.next; e != &vm->vm_header; e = e->next)
			if (e->start >= r.lo && e->start < r.hi && core_entry_dumped(e))
				func(e, closure);
}

struct sseg_closure {
	int count;
	uint64_t size;
};

static void cb_size_segment(struct vm_map_entry *e, void *closure)
{
	auto *c = static_cast<struct sseg_closure *>(closure);
	c->count++;
	c->size += e->end - e->start;
}

struct phdr_closure {
	Elf32_Phdr *phdr;
	uint64_t offset;
};

static void cb_put_phdr(struct vm_map_entry *e, void *closure)
{
	auto *c = static_cast<struct phdr_closure *>(closure);
	Elf32_Phdr *ph = c->phdr;
	c->offset = roundpage(c->offset);
	*ph = {};
	ph->p_type = PT_LOAD;
	ph->p_offset = (uint32_t)c->offset;
	ph->p_vaddr = (uint32_t)e->start;
	ph->p_filesz = ph->p_memsz = (uint32_t)(e->end - e->start);
	ph->p_align = CORE_PAGE;
	ph->p_flags = ((e->protection & VM_PROT_READ) ? PF_R : 0) | ((e->protection & VM_PROT_WRITE) ? PF_W : 0) |
	    ((e->protection & VM_PROT_EXECUTE) ? PF_X : 0);
	c->offset += ph->p_filesz;
	c->phdr++;
}

// Header area.

void elf32_putnote(uint8_t *dst, size_t *off, const char *name, int type, const void *desc, int descsz)
{
	Elf32_Nhdr note = {(uint32_t)strlen(name) + 1, (uint32_t)descsz, (uint32_t)type};
	if (dst != nullptr)
		memcpy(dst + *off, &note, sizeof(note));
	*off += sizeof(note);
	if (dst != nullptr)
		memcpy(dst + *off, name, note.n_namesz);
	*off += roundup4(note.n_namesz);
	if (dst != nullptr)
		memcpy(dst + *off, desc, note.n_descsz);
	*off += roundup4(note.n_descsz);
}

static void core_thread_regs(struct thread *td, elfcore_gregset *r)
{
	*r = {};
	const struct trapframe *tf = td->td_frame;
	if (tf == nullptr)
		return;
	const uint32_t low[13] = {tf->tf_r0, tf->tf_r1, tf->tf_r2, tf->tf_r3, tf->tf_r4, tf->tf_r5, tf->tf_r6,
	    tf->tf_r7, tf->tf_r8, tf->tf_r9, tf->tf_r10, tf->tf_r11, tf->tf_r12};
	memcpy(r->r, low, sizeof(low));
	r->sp = tf->tf_usr_sp;
	r->lr = tf->tf_usr_lr;
	r->pc = tf->tf_pc;
	r->cpsr = tf->tf_spsr;
}

static void core_thread_notes(struct thread *td, uint8_t *dst, size_t *off)
{
	elfcore_prstatus st = {};
	elfcore_fpregset fp = {};
	if (dst != nullptr) {
		st.pr_version = 1;
		st.pr_statussz = sizeof(st);
		st.pr_gregsetsz = sizeof(st.pr_reg);
		st.pr_fpregsetsz = sizeof(fp);
		st.pr_osreldate = CORE_OSRELDATE;
		st.pr_cursig = (uint32_t)td->td_proc->p_sig;
		st.pr_pid = (uint32_t)td->td_tid;
		core_thread_regs(td, &st.pr_reg);
	}
	elf32_putnote(dst, off, CORE_NOTE_NAME, NT_PRSTATUS, &st, sizeof(st));
	elf32_putnote(dst, off, CORE_NOTE_NAME, NT_FPREGSET, &fp, sizeof(fp));
}

void elf32_puthdr(struct thread *td, uint8_t *dst, size_t *off, int numsegs)
{
	struct proc *p = td->td_proc;
	size_t ehoff = *off;
	*off += sizeof(Elf32_Ehdr);
	size_t phoff = *off;
	*off += (size_t)(numsegs + 1) * sizeof(Elf32_Phdr);
	size_t noteoff = *off;

	elfcore_prpsinfo ps = {};
	if (dst != nullptr) {
		ps.pr_version = 1;
		ps.pr_psinfosz = sizeof(ps);
		strlcpy(ps.pr_fname, p->p_comm, sizeof(ps.pr_fname));
		strlcpy(ps.pr_psargs, p->p_comm, sizeof(ps.pr_psargs));
	}
	elf32_putnote(dst, off, CORE_NOTE_NAME, NT_PRPSINFO, &ps, sizeof(ps));
	core_thread_notes(td, dst, off);
	struct thread *t;
	TAILQ_FOREACH(t, &p->p_threads, td_plist)
		if (t != td)
			core_thread_notes(t, dst, off);
	size_t notesz = *off - noteoff;
	*off = (size_t)roundpage(*off);
	if (dst == nullptr)
		return;

	Elf32_Ehdr eh = {};
	memcpy(eh.e_ident, "\177ELF", 4);
	eh.e_ident[4] = ELFCLASS32;
	eh.e_ident[5] = ELFDATA2LSB;
	eh.e_ident[6] = EV_CURRENT;
	eh.e_ident[EI_OSABI] = ELFOSABI_CORE;
	eh.e_type = ET_CORE;
	eh.e_machine = EM_ARM;
	eh.e_version = EV_CURRENT;
	eh.e_phoff = (uint32_t)phoff;
	eh.e_ehsize = sizeof(Elf32_Ehdr);
	eh.e_phentsize = sizeof(Elf32_Phdr);
	eh.e_phnum = (uint16_t)(numsegs + 1);
	eh.e_shentsize = 40;
	memcpy(dst + ehoff, &eh, sizeof(eh));

	Elf32_Phdr note = {};
	note.p_type = PT_NOTE;
	note.p_offset = (uint32_t)noteoff;
	note.p_filesz = (uint32_t)notesz;
	memcpy(dst + phoff, &note, sizeof(note));
	// Segment data follows the header area.
	struct phdr_closure pc = {reinterpret_cast<Elf32_Phdr *>(dst + phoff) + 1, *off};
	each_writable_segment(td, cb_put_phdr, &pc);
}

typedef void (*coredump_progress_fn)(void *, struct thread *, size_t);
EVENTHANDLER_DECLARE(app_coredump_progress, coredump_progress_fn);
typedef void (*coredump_error_fn)(void *, struct thread *, const char *, unsigned, unsigned);
EVENTHANDLER_DECLARE(app_coredump_error, coredump_error_fn);

// One compressed segment, chunk by chunk through the kernel's buffer.
static int compress_core(struct gz_core_stream *gz, uvaddr_t base, uint8_t *chunk, size_t len, struct thread *td)
{
	int error = 0;
	while (len > 0) {
		unsigned n = (unsigned)(len < CORE_CHUNK ? len : CORE_CHUNK);
		if (copyin(base, chunk, n) != 0) {
			error = EFAULT;
			break;
		}
		int r = gzwrite(gz, chunk, n);
		EVENTHANDLER_INVOKE(app_coredump_progress, td, (size_t)(r > 0 ? r : 0));
		if (r != (int)n) {
			log(LOG_WARNING, "compress_core: length mismatch (0x%x returned, 0x%x expected)\n", r, n);
			EVENTHANDLER_INVOKE(app_coredump_error, td, "compress_core: length mismatch %x -> %x", n,
			    (unsigned)r);
			error = EFAULT;
			break;
		}
		base += n;
		len -= n;
		if (ticks - td->td_swtick >= hogticks)
			kern_yield(td);
	}
	return error;
}

int elf32_coredump(struct thread *td, struct vnode *vp, int64_t limit, int flags)
{
	struct proc *p = td->td_proc;
	struct ucred *cred = td->td_ucred;
	bool compress = (flags & 1) != 0;
	struct gz_core_stream *gz = nullptr;
	uint8_t *chunk = nullptr;
	if (compress) {
		char mode[3] = {'w', 0, 0};
		if (compress_user_cores_gzlevel >= 0 && compress_user_cores_gzlevel <= 9)
			mode[1] = (char)('0' + compress_user_cores_gzlevel);
		gz = gz_open("", mode, vp);
		if (gz == nullptr)
			return EFAULT;
		chunk = static_cast<uint8_t *>(malloc(CORE_CHUNK, M_TEMP, M_WAITOK | M_ZERO));
		if (chunk == nullptr) {
			gzclose(gz);
			return ENOMEM;
		}
	}
	struct sseg_closure seginfo = {0, 0};
	each_writable_segment(td, cb_size_segment, &seginfo);
	size_t hdrsize = 0;
	elf32_puthdr(td, nullptr, &hdrsize, seginfo.count);
	int error = 0;
	uint8_t *hdr = nullptr;
	if ((uint64_t)hdrsize + seginfo.size >= (uint64_t)limit) {
		error = EFAULT;
		goto done;
	}
	hdr = static_cast<uint8_t *>(malloc(hdrsize, M_TEMP, M_WAITOK | M_ZERO));
	if (hdr == nullptr) {
		error = ENOMEM;
		goto done;
	}
	{
		size_t off = 0;
		elf32_puthdr(td, hdr, &off, seginfo.count);
		if (compress) {
			if (gzwrite(gz, hdr, (unsigned)hdrsize) != (int)hdrsize) {
				log(LOG_WARNING, "Failed to compress core file header for process %s.\n", p->p_comm);
				error = EFAULT;
			}
		} else {
			error = vn_rdwr_inchunks(UIO_WRITE, vp, hdr, hdrsize, 0, UIO_SYSSPACE, IO_UNIT | IO_DIRECT, cred,
			    nullptr, nullptr, td);
		}
		const Elf32_Phdr *ph = reinterpret_cast<const Elf32_Phdr *>(hdr + sizeof(Elf32_Ehdr)) + 1;
		for (int i = 0; error == 0 && i < seginfo.count; i++, ph++) {
			if (compress) {
				int released = 0;
				if (compress_user_cores_reduce_giant)
					while (mtx_owned(&Giant)) {
						mtx_unlock(&Giant);
						released++;
					}
				error = compress_core(gz, ph->p_vaddr, chunk, ph->p_filesz, td);
				while (released-- > 0)
					mtx_lock(&Giant);
			} else {
				error = vn_rdwr_inchunks(UIO_WRITE, vp, reinterpret_cast<void *>((uintptr_t)ph->p_vaddr),
				    ph->p_filesz, (off_t)ph->p_offset, UIO_USERSPACE, IO_UNIT | IO_DIRECT, cred, nullptr,
				    nullptr, td);
			}
		}
		if (error != 0)
			log(LOG_WARNING, "Failed to write core file for process %s (error %d)\n", p->p_comm, error);
	}
done:
	free(chunk, M_TEMP);
	if (gz != nullptr)
		gzclose(gz);
	free(hdr, M_TEMP);
	return error;
}
