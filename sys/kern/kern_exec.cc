// Program execution: the argument buffer, the activator list, and the exec
// that finds the file, lets an activator build the new image, and moves the
// process over to it.
#include "sys/errno.h"
#include "sys/ktrace.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/filedesc.h"
#include "sys/imgact.h"
#include "sys/imgact_hosted.h"
#include "sys/ioflag.h"
#include "sys/kernel.h"
#include "sys/mac.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/policy_eng.h"
#include "sys/provider_info.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sysent.h"
#include "sys/signalvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "machine/sf_buf.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/swap_pager.h"
#include "sys/vm/vm_pager.h"
#include "sys/vm/vm_map.h"

MALLOC_DEFINE(M_EXECARGS, "exec", "exec argument buffers");

inline constexpr mode_t EXEC_SUID = 04000, EXEC_SGID = 02000, EXEC_XBITS = 0111;
// A pargs record's bytes before its strings.
inline constexpr size_t PARGS_HEADER = 12;

u_long ps_arg_cache_limit = 256;
SYSCTL_ULONG(_kern, OID_AUTO, ps_arg_cache_limit, CTLFLAG_RW, &ps_arg_cache_limit, 0,
	"Maximum size of the argument cache");

// The stack layout of the caller's own ABI.
static const struct sysentvec *exec_caller_sysvec(struct sysctl_req *req)
{
	const struct proc *p = req->td != nullptr ? req->td->td_proc : nullptr;
	return p != nullptr && p->p_sysent != nullptr ? p->p_sysent : &native_sysvec;
}

static int sysctl_kern_ps_strings(SYSCTL_HANDLER_ARGS)
{
	long v = (long)exec_caller_sysvec(req)->sv_psstrings;
	return sysctl_handle_long(oidp, &v, 0, req);
}

static int sysctl_kern_usrstack(SYSCTL_HANDLER_ARGS)
{
	long v = (long)exec_caller_sysvec(req)->sv_usrstack;
	return sysctl_handle_long(oidp, &v, 0, req);
}

static int sysctl_kern_stackprot(SYSCTL_HANDLER_ARGS)
{
	int v = exec_caller_sysvec(req)->sv_stackprot;
	return sysctl_handle_int(oidp, &v, 0, req);
}

SYSCTL_OID(_kern, OID_AUTO, ps_strings, CTLTYPE_ULONG | CTLFLAG_RD, nullptr, 0, sysctl_kern_ps_strings, "LU",
	"Location of process' ps_strings structure");
SYSCTL_OID(_kern, OID_AUTO, usrstack, CTLTYPE_ULONG | CTLFLAG_RD, nullptr, 0, sysctl_kern_usrstack, "LU",
	"Top of process stack");
SYSCTL_OID(_kern, OID_AUTO, stackprot, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, sysctl_kern_stackprot, "I", "");

// ---- The activator list, rebuilt on every change.

static const struct execsw **execsw;

int exec_register(const struct execsw *execsw_arg)
{
	int count = 0;
	if (execsw != nullptr)
		while (execsw[count] != nullptr)
			count++;
	auto **list = (const struct execsw **)malloc((size_t)(count + 2) * sizeof(const struct execsw *), M_TEMP, M_WAITOK);
	if (list == nullptr)
		return ENOMEM;
	for (int i = 0; i < count; i++)
		list[i] = execsw[i];
	list[count] = execsw_arg;
	list[count + 1] = nullptr;
	if (execsw != nullptr)
		free(execsw, M_TEMP);
	execsw = list;
	return 0;
}

int exec_unregister(const struct execsw *execsw_arg)
{
	if (execsw == nullptr)
		panic("unregister with no handlers left?\n");
	int count = 0;
	bool found = false;
	for (; execsw[count] != nullptr; count++)
		found |= execsw[count] == execsw_arg;
	if (!found)
		return ENOENT;
	auto **list = (const struct execsw **)malloc((size_t)count * sizeof(const struct execsw *), M_TEMP, M_WAITOK);
	if (list == nullptr)
		return ENOMEM;
	int n = 0;
	for (int i = 0; i < count; i++)
		if (execsw[i] != execsw_arg)
			list[n++] = execsw[i];
	list[n] = nullptr;
	free(execsw, M_TEMP);
	execsw = list;
	return 0;
}

int exec_modevent(int what, const struct execsw *sw, const char *loadfail, const char *unloadfail)
{
	switch (what) {
	case MOD_LOAD:
		if (exec_register(sw) != 0) {
			printf("%s", loadfail);
			return EINVAL;
		}
		return 0;
	case MOD_UNLOAD:
		if (exec_unregister(sw) != 0) {
			printf("%s", unloadfail);
			return EINVAL;
		}
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

// ---- The arguments.

// One word of a vector: EFAULT when it cannot be read.
static int exec_fetch_word(uvaddr_t addr, int segflg, uint32_t *wp)
{
	if (segflg == UIO_SYSSPACE) {
		*wp = *(const uint32_t *)(uintptr_t)addr;
		return 0;
	}
	int32_t w = fuword32(addr);
	if (w == -1)
		return EFAULT;
	*wp = (uint32_t)w;
	return 0;
}

// A string of at most max bytes with its NUL into dst: ENAMETOOLONG when it
// does not fit.
static int exec_copy_string(uvaddr_t src, int segflg, char *dst, size_t max, size_t *lenp)
{
	if (segflg == UIO_SYSSPACE) {
		const char *s = (const char *)(uintptr_t)src;
		size_t n = strnlen(s, max);
		if (n == max)
			return ENAMETOOLONG;
		bcopy(s, dst, n + 1);
		*lenp = n + 1;
		return 0;
	}
	return copyinstr(src, dst, max, lenp);
}

static int exec_copyin_vector(struct image_args *args, uvaddr_t vec, int segflg, uint32_t *countp)
{
	for (;; vec += 4) {
		uint32_t w;
		int error = exec_fetch_word(vec, segflg, &w);
		if (error != 0)
			return error;
		if (w == 0)
			return 0;
		size_t len = 0;
		error = exec_copy_string(w, segflg, args->endp, args->stringspace, &len);
		if (error == ENAMETOOLONG)
			return E2BIG;
		if (error != 0)
			return error;
		args->endp += len;
		args->stringspace -= (uint32_t)len;
		(*countp)++;
	}
}

int exec_copyin_args(struct image_args *args, uvaddr_t fname, int segflg, uvaddr_t argv, uvaddr_t envv)
{
	bzero(args, sizeof(*args));
	if (argv == 0)
		return EFAULT;
	args->buf = (char *)malloc(EXEC_BUFFER_SIZE, M_EXECARGS, M_WAITOK);
	if (args->buf == nullptr)
		return ENOMEM;
	args->fname = args->buf + ARG_MAX;
	size_t len;
	int error = exec_copy_string(fname, segflg, args->fname, EXEC_PATH_MAX, &len);
	if (error != 0)
		return error;
	args->begin_argv = args->endp = args->buf;
	args->stringspace = ARG_MAX;
	error = exec_copyin_vector(args, argv, segflg, &args->argc);
	args->begin_envv = args->endp;
	if (error == 0 && envv != 0)
		error = exec_copyin_vector(args, envv, segflg, &args->envc);
	return error;
}

void exec_free_args(struct image_args *args)
{
	if (args->buf != nullptr)
		free(args->buf, M_EXECARGS);
	bzero(args, sizeof(*args));
}

// ---- The file.

int exec_check_permissions(struct image_params *imgp)
{
	struct vnode *vp = imgp->vp;
	struct vattr *attr = imgp->attr;
	struct thread *td = curthread;
	int error = VOP_GETATTR(vp, attr, td->td_ucred, td);
	if (error == 0)
		error = mac_check_vnode_exec(td->td_ucred, vp, imgp);
	if (error != 0)
		return error;
	if ((vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MF_NOEXEC)) || (attr->va_mode & EXEC_XBITS) == 0 ||
		attr->va_type != VREG)
		return EACCES;
	if (attr->va_size == 0)
		return ENOEXEC;
	error = VOP_ACCESS(vp, VEXEC, td->td_ucred, td);
	if (error != 0)
		return error;
	if (vp->v_writecount > 0)
		return ETXTBSY;
	return VOP_OPEN(vp, FREAD, td->td_ucred, td, -1);
}

// Pages read in with a first page that is not valid, in one pager request.
inline constexpr int EXEC_INITIAL_PAGEIN = 16;

void exec_unmap_first_page(struct image_params *imgp)
{
	struct sf_buf *sf = imgp->firstpage;
	if (sf == nullptr)
		return;
	struct vm_page *m = sf_buf_page(sf);
	imgp->firstpage = nullptr;
	imgp->image_header = nullptr;
	sf_buf_free(sf);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_unhold(m);
	mtx_unlock(&vm_page_queue_mtx);
}

int exec_map_first_page(struct image_params *imgp)
{
	exec_unmap_first_page(imgp);
	struct vm_object *object = imgp->vp->v_object;
	if (object == nullptr)
		return EACCES;
	struct vm_page *ma[EXEC_INITIAL_PAGEIN];
	ma[0] = vm_page_grab(object, 0, VM_ALLOC_NORMAL | VM_ALLOC_RETRY);
	if (ma[0]->valid != VM_PAGE_BITS_ALL) {
		int n = object->size < (uint64_t)EXEC_INITIAL_PAGEIN ? (int)object->size : EXEC_INITIAL_PAGEIN;
		int count = 1;
		// Read ahead up to the first page someone else has or reads.
		for (; count < n; count++) {
			struct vm_page *m = vm_page_lookup(object, (uint64_t)count);
			if (m != nullptr) {
				mtx_lock(&vm_page_queue_mtx);
				bool taken = m->valid != 0 || (m->flags & PG_BUSY) || m->busy != 0;
				if (!taken)
					vm_page_busy(m);
				mtx_unlock(&vm_page_queue_mtx);
				if (taken)
					break;
			} else if ((m = vm_page_alloc(object, (uint64_t)count, VM_ALLOC_NORMAL)) == nullptr) {
				break;
			}
			ma[count] = m;
		}
		mtx_lock(&vm_page_queue_mtx);
		for (int i = 0; i < count; i++)
			ma[i]->flags &= (uint16_t)~PG_ZERO;
		mtx_unlock(&vm_page_queue_mtx);
		vm_object_pip_add(object, 1);
		int rv = pagertab[object->type]->pgo_getpages(object, ma, count, 0);
		vm_object_pip_wakeup(object);
		struct vm_page *m = vm_page_lookup(object, 0);
		mtx_lock(&vm_page_queue_mtx);
		if (rv != VM_PAGER_OK || m != ma[0] || m->valid == 0) {
			if (m == ma[0]) {
				vm_page_wakeup(m);
				pmap_remove_all(m);
				vm_page_free(m);
			}
			mtx_unlock(&vm_page_queue_mtx);
			return EIO;
		}
		if (m->valid != VM_PAGE_BITS_ALL)
			vm_page_zero_invalid(m, true);
		vm_page_activate(m);
		mtx_unlock(&vm_page_queue_mtx);
	}
	mtx_lock(&vm_page_queue_mtx);
	vm_page_hold(ma[0]);
	vm_page_wakeup(ma[0]);
	mtx_unlock(&vm_page_queue_mtx);
	imgp->firstpage = sf_buf_alloc(ma[0], 0);
	imgp->image_header = (const uint8_t *)sf_buf_data(imgp->firstpage);
	return 0;
}

// ---- The new space and stack.

int exec_new_vmspace(struct image_params *imgp, struct sysentvec *sv)
{
	struct proc *p = imgp->proc;
	imgp->vmspace_destroyed = 1;
	// Always a fresh space: one emptied in place for the new image left
	// the free-page count two pages short after each fork and exit of a
	// child. vmspace_exec runs the exec event (the acknowledgement area
	// goes with it) before the old space and its System V attachments go.
	if (sv->sv_minuser != VM_MIN_ADDRESS || sv->sv_maxuser != VM_MAXUSER_ADDRESS)
		return EINVAL;
	int error = vmspace_exec(p, M_WAITOK);
	if (error != 0)
		return error;
	struct vmspace *vm = p->p_vmspace;
	PROC_LOCK(p);
	p->p_flag2 &= ~P2_EXEC_CLEARS;
	PROC_UNLOCK(p);
	// The main stack: its first piece mapped, faults below it grow it.
	u_long ssiz = sv->sv_maxssiz != nullptr ? *sv->sv_maxssiz : maxssiz;
	vm->vm_maxsaddr = (uvaddr_t)(sv->sv_usrstack - ssiz);
	if (vm_map_stack(vm, vm->vm_maxsaddr, ssiz, sv->sv_stackprot, VM_PROT_ALL, MAP_ENTRY_GROWS_DOWN) !=
	    KERN_SUCCESS)
		return ENOMEM;
	vm->vm_ssize = (u_int)((ssiz < sgrowsiz ? ssiz : sgrowsiz) >> PAGE_SHIFT);
	return 0;
}

int exec_copyout_strings(struct image_params *imgp, uvaddr_t *stackp)
{
	struct image_args *args = imgp->args;
	const struct sysentvec *sv = imgp->proc->p_sysent;
	uint32_t szsig = sv->sv_szsigcode != nullptr ? *sv->sv_szsigcode : 0;
	uint32_t arginfo = sv->sv_psstrings;
	uint32_t used = (uint32_t)(ARG_MAX - args->stringspace);
	uint32_t destp = arginfo - szsig - EXEC_SPARE_USRSPACE - roundup2(used, 4u);
	uint32_t nvec = args->argc + 1 + args->envc + 1;
	uint32_t vectp = destp;
	if (imgp->auxargs != nullptr) {
		if (imgp->auxarg_size == 0)
			imgp->auxarg_size = EXEC_AUXARG_WORDS;
		vectp -= imgp->auxarg_size * 4;
	}
	vectp -= nvec * 4;
	// The first room of the stack holds it all, with the count below.
	if (vectp - 4 < sv->sv_usrstack - USER_STACK_SIZE)
		return E2BIG;
	int error = 0;
	if (szsig != 0)
		error = copyout(sv->sv_sigcode, arginfo - szsig, szsig);
	if (error == 0 && used != 0)
		error = copyout(args->begin_argv, destp, used);
	if (error != 0)
		return error;
	uint32_t *vec = (uint32_t *)malloc((size_t)nvec * 4, M_TEMP, M_WAITOK);
	const char *s = args->begin_argv;
	uint32_t at = destp, k = 0;
	for (uint32_t i = 0; i < args->argc + args->envc; i++) {
		if (i == args->argc)
			vec[k++] = 0;
		vec[k++] = at;
		size_t n = strlen(s) + 1;
		s += n;
		at += (uint32_t)n;
	}
	if (args->envc == 0)
		vec[k++] = 0;
	vec[k++] = 0;
	error = copyout(vec, vectp, (size_t)nvec * 4);
	free(vec, M_TEMP);
	uint32_t envp = vectp + (args->argc + 1) * 4;
	const uint32_t ps[4] = {vectp, args->argc, envp, args->envc};
	if (error == 0)
		error = copyout(ps, arginfo, sizeof(ps));
	if (error == 0)
		*stackp = vectp;
	return error;
}

// The ABI's own activator first, then the list.
static int exec_activate(struct image_params *imgp)
{
	const struct sysentvec *sv = imgp->proc->p_sysent;
	int (*first)(struct image_params *) = sv != nullptr ? sv->sv_imgact_try : nullptr;
	int error = first != nullptr ? first(imgp) : -1;
	for (int i = 0; execsw != nullptr && execsw[i] != nullptr && error == -1; i++)
		if (execsw[i]->ex_imgact != first)
			error = execsw[i]->ex_imgact(imgp);
	return error == -1 ? ENOEXEC : error;
}

// The strings on the new stack, then the ABI's fix-up (the ELF one writes
// the auxiliary vector and the count) or the count alone.
static int exec_stack(struct image_params *imgp)
{
	const struct sysentvec *sv = imgp->proc->p_sysent;
	uvaddr_t sp = 0;
	int error = sv->sv_copyout_strings != nullptr ? sv->sv_copyout_strings(imgp, &sp) :
	    exec_copyout_strings(imgp, &sp);
	if (error != 0)
		return error;
	if (sv->sv_fixup != nullptr)
		error = sv->sv_fixup(&sp, imgp);
	else {
		sp -= 4;
		error = suword32(sp, (int32_t)imgp->args->argc) == 0 ? 0 : EFAULT;
	}
	imgp->stack = sp;
	return error;
}

// Set-user-id and set-group-id: the effective ids of the file's owner and
// group unless the mount says nosuid or the process is traced; the saved
// ids follow the effective ones either way.
static void exec_setid(struct proc *p, const struct image_params *imgp)
{
	const struct vattr *attr = imgp->attr;
	struct vnode *vp = imgp->vp;
	bool honoured = !(vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MF_NOSUID)) && !(p->p_flag & P_TRACED);
	bool suid = honoured && (attr->va_mode & EXEC_SUID);
	bool sgid = honoured && (attr->va_mode & EXEC_SGID);
	PROC_LOCK(p);
	struct ucred *oldcred = p->p_ucred;
	bool change = (suid && oldcred->cr_uid != attr->va_uid) || (sgid && oldcred->cr_groups[0] != attr->va_gid);
	PROC_UNLOCK(p);
	bool transition = mac_execve_will_transition(oldcred, vp, imgp->interplabel, (struct image_params *)imgp) != 0;
	struct ucred *newcred = nullptr;
	struct uidinfo *euip = nullptr;
	if (change || transition) {
		newcred = crdup(oldcred);
		if (suid && oldcred->cr_uid != attr->va_uid) {
			euip = uifind(attr->va_uid);
			change_euid(newcred, euip);
		}
		if (sgid && oldcred->cr_groups[0] != attr->va_gid)
			change_egid(newcred, attr->va_gid);
		change_svuid(newcred, newcred->cr_uid);
		change_svgid(newcred, newcred->cr_groups[0]);
		if (transition)
			mac_execve_transition(oldcred, newcred, vp, imgp->interplabel, (struct image_params *)imgp);
	} else if (oldcred->cr_svuid != oldcred->cr_uid || oldcred->cr_svgid != oldcred->cr_groups[0]) {
		newcred = crdup(oldcred);
		change_svuid(newcred, newcred->cr_uid);
		change_svgid(newcred, newcred->cr_groups[0]);
	}
	PROC_LOCK(p);
	// A set-id program is not traced on an ordinary user's say-so.
	struct vnode *tracevp = nullptr;
	struct ucred *tracecred = nullptr;
	if (change || transition) {
		setsugid(p);
		ktrace_setid_clear(p, &tracevp, &tracecred);
	} else if (oldcred->cr_uid == oldcred->cr_ruid && oldcred->cr_groups[0] == oldcred->cr_rgid)
		p->p_flag &= ~P_SUGID;
	if (newcred != nullptr)
		p->p_ucred = newcred;
	PROC_UNLOCK(p);
	ktrace_release(tracevp, tracecred);
	if (euip != nullptr)
		uifree(euip);
	if (newcred != nullptr) {
		crfree(oldcred);
		cred_update_thread(curthread);
	}
}

void exec_textvp_release(struct vnode *vp)
{
	if (vp == nullptr)
		return;
	int vfslocked = VFS_LOCK_GIANT(vp->v_mount);
	vrele(vp);
	VFS_UNLOCK_GIANT(vfslocked);
}

// The process takes the new program: descriptors, argument cache, name,
// signals, ids.
static void exec_commit(struct thread *td, struct image_params *imgp, const char *path,
	struct hosted_image *img)
{
	struct proc *p = td->td_proc;
	struct image_args *args = imgp->args;
	fdunshare(p, td);
	struct pargs *pa = nullptr;
	size_t arglen = (size_t)(args->begin_envv - args->begin_argv);
	if (ps_arg_cache_limit >= arglen + PARGS_HEADER) {
		pa = pargs_alloc((int)arglen);
		bcopy(args->begin_argv, pa->ar_args, arglen);
	}
	fdcloseexec(td);
	const char *base = path;
	for (const char *s = path; *s != '\0'; s++)
		if (*s == '/')
			base = s + 1;
	PROC_LOCK(p);
	execsigs(p);
	bzero(p->p_comm, sizeof(p->p_comm));
	strlcpy(p->p_comm, base, sizeof(p->p_comm));
	strlcpy(td->td_name, p->p_comm, sizeof(td->td_name));
	p->p_flag |= P_EXEC;
	// A vfork parent waits no longer.
	if (p->p_flag & P_PPWAIT) {
		p->p_flag &= ~P_PPWAIT;
		wakeup(p->p_pptr);
	}
	PROC_UNLOCK(p);
	exec_setid(p, imgp);
	vref(imgp->vp);
	PROC_LOCK(p);
	struct hosted_image *old = p->p_image;
	struct pargs *oldpa = p->p_args;
	struct vnode *oldtext = p->p_textvp;
	p->p_image = img;
	p->p_args = pa;
	p->p_textvp = imgp->vp;
	p->p_textkey = imgp->attr->va_fileid;
	KNOTE_LOCKED(&p->p_klist, NOTE_EXEC);
	p->p_flag &= ~P_INEXEC;
	p->p_acflag &= ~AFORK;
	PROC_UNLOCK(p);
	pargs_drop(oldpa);
	hosted_image_drop(old);
	exec_textvp_release(oldtext);
}

// The identities' marks, then the policy engine's verdict on them; the
// association reads lock the vnode themselves.
static int exec_policy(struct image_params *imgp, struct thread *td)
{
	struct vnode *vp = imgp->vp;
	VOP_UNLOCK(vp, 0, td);
	int error = provider_info_at_exec(imgp, imgp->proc);
	if (error == 0)
		error = origin_info_at_exec(imgp, imgp->proc);
	if (error == 0)
		error = policy_eng_at_exec(imgp, imgp->proc);
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	return error;
}

int kern_execve(struct thread *td, struct image_args *args, const struct mac *mac_p)
{
	struct proc *p = td->td_proc;
	struct vattr attr;
	struct image_params img = {};
	img.proc = p;
	img.attr = &attr;
	img.args = args;
	img.interpreter_name = args->buf + ARG_MAX + EXEC_PATH_MAX;
	PROC_LOCK(p);
	// The other threads wait at the user boundary while the image changes.
	bool single = false;
	if (p->p_flag & P_HADTHREADS) {
		if (thread_single(SINGLE_BOUNDARY) != 0) {
			PROC_UNLOCK(p);
			return ERESTART;
		}
		single = true;
	}
	p->p_flag |= P_INEXEC;
	PROC_UNLOCK(p);

	const char *path = args->fname;
	struct vnode *vp = nullptr;
	bool opened = false, giant = false;
	int error = mac_execve_enter(&img, mac_p);
	for (; error == 0;) {
		struct nameidata nd;
		NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | LOCKRESULT | MPSAFELOOKUP, UIO_SYSSPACE, path, td);
		error = namei(&nd);
		if (error != 0)
			break;
		NDFREE(&nd, NDFREE_PATHBUFONLY);
		giant = (nd.ni_cnd.cn_flags & HOLDSGIANT) != 0;
		vp = img.vp = nd.ni_vp;
		error = exec_check_permissions(&img);
		opened = error == 0;
		if (error == 0)
			error = exec_policy(&img, td);
		if (error == 0)
			error = exec_map_first_page(&img);
		if (error == 0)
			error = exec_activate(&img);
		if (error != 0 || !img.interpreted || img.vmspace_destroyed)
			break;
		// A script: its interpreter next, named in the argument buffer.
		exec_unmap_first_page(&img);
		if (img.interplabel == nullptr) {
			img.interplabel = mac_vnode_label_alloc();
			mac_copy_vnode_label(vp->v_label, img.interplabel);
		}
		VOP_CLOSE(vp, FREAD, td->td_ucred, td);
		opened = false;
		vput(vp);
		vp = img.vp = nullptr;
		if (giant) {
			mtx_unlock(&Giant);
			giant = false;
		}
		path = img.interpreter_name;
	}
	// A test kernel's native user side may have a program of a name the
	// file system does not have.
	bool native = error == ENOENT && vp == nullptr && hosted_native != nullptr;
	struct hosted_image *newimg = nullptr;
	if (error == 0)
		error = exec_stack(&img);
	if (error == 0) {
		newimg = hosted_file_image(0, 0);
		exec_commit(td, &img, path, newimg);
		const struct sysentvec *sv = p->p_sysent;
		if (sv->sv_setregs != nullptr)
			sv->sv_setregs(td, img.entry_addr, img.stack, img.ps_strings);
		else
			exec_setregs(td, img.entry_addr, img.stack, img.ps_strings);
		if (p->p_flag2 & PROC_POLICY_ENFORCED)
			error = policy_eng_enforce_resource_limit(td);
	}
	exec_unmap_first_page(&img);
	if (vp != nullptr) {
		if (opened)
			VOP_CLOSE(vp, FREAD, td->td_ucred, td);
		vput(vp);
	}
	if (giant)
		mtx_unlock(&Giant);
	if (img.interplabel != nullptr)
		mac_vnode_label_free(img.interplabel);
	// Left by an exec that failed before its fix-up.
	if (img.auxargs != nullptr)
		free(img.auxargs, M_TEMP);
	mac_execve_exit(&img);
	if (native)
		error = hosted_native->hn_exec(td, path, args);
	if (error != 0) {
		PROC_LOCK(p);
		p->p_flag &= ~P_INEXEC;
		PROC_UNLOCK(p);
		// The old program is gone: nothing to return to.
		if (img.vmspace_destroyed) {
			exec_free_args(args);
			exit1(td, SIGABRT);
		}
	}
	// The new program runs alone; after a failure the old one goes on.
	if (single) {
		PROC_LOCK(p);
		if (error == 0)
			thread_single(SINGLE_EXIT);
		else
			thread_single_end();
		PROC_UNLOCK(p);
	}
	return error;
}

// The kernel's own callers (start_init, tests): vectors of 32-bit words
// holding kernel addresses.
int execve(struct thread *td, struct execve_args *uap)
{
	struct image_args args;
	int error = exec_copyin_args(&args, (uvaddr_t)(uintptr_t)uap->fname, UIO_SYSSPACE,
		(uvaddr_t)(uintptr_t)uap->argv, (uvaddr_t)(uintptr_t)uap->envv);
	if (error == 0)
		error = kern_execve(td, &args);
	exec_free_args(&args);
	return error;
}

int sys_execve(struct thread *td, struct sys_execve_args *uap)
{
	struct image_args args;
	int error = exec_copyin_args(&args, uap->fname, UIO_USERSPACE, uap->argv, uap->envv);
	if (error == 0)
		error = kern_execve(td, &args);
	exec_free_args(&args);
	if (error != 0)
		return error;
	hosted_exec_return(td);
	return EJUSTRETURN;
}

