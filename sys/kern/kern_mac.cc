// The label system calls: a process's, a file's, a pipe's or a socket's
// label as text, read and set; the call passed on to a policy by name; and
// the audit calls, which this system has no audit support for.
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/imgact.h"
#include "sys/imgact_hosted.h"
#include "sys/mac.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/pipe.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

// The text a caller handed in, in a buffer of its buflen.
struct mac_text {
	char *buf = nullptr;
	~mac_text()
	{
		if (buf != nullptr)
			free(buf, M_MACTEMP);
	}
	int copyin(const struct mac &m)
	{
		// copyinstr fails unless it finds a NUL within m_buflen bytes, so after success buf is a
		// terminated string. After a failure the destructor still frees the buffer.
		buf = (char *)malloc(m.m_buflen, M_MACTEMP, M_WAITOK);
		return copyinstr(m.m_string, buf, m.m_buflen, nullptr);
	}
	// The record's bounds checked, then its text copied in.
	int take(const struct mac &m)
	{
		int error = mac_check_structmac_consistent(&m);
		return error != 0 ? error : copyin(m);
	}
	void release()
	{
		free(buf, M_MACTEMP);
		// Without this the destructor would free the same buffer a second time.
		buf = nullptr;
	}
};

// A get call's zero-filled output, copied out with its NUL on success.
struct mac_out {
	char *buf = nullptr;
	size_t len = 0;
	// The zero fill makes an untouched buffer an empty string, for which copyout sends a single
	// byte, the NUL.
	explicit mac_out(size_t n) : len(n) { buf = (char *)malloc(n, M_MACTEMP, M_WAITOK | M_ZERO); }
	~mac_out() { free(buf, M_MACTEMP); }
	// The leading colons pick the kernel's copyout; the bare name would find this member.
	int copyout(const struct mac &m) { return ::copyout(buf, m.m_string, strlen(buf) + 1); }
};

int kern___mac_get_proc(struct thread *td, const struct mac *m)
{
	mac_text elements;
	int error = elements.take(*m);
	if (error != 0)
		return error;
	// The caller's m_string serves both ways: it first names the elements wanted and is then
	// overwritten with the result, so m_buflen sizes both buffers.
	mac_out out(m->m_buflen);
	error = mac_externalize_cred_label(td->td_ucred->cr_label, elements.buf, out.buf, out.len);
	return error == 0 ? out.copyout(*m) : error;
}

int kern___mac_get_pid(struct thread *td, pid_t pid, const struct mac *m)
{
	int error = mac_check_structmac_consistent(m);
	if (error != 0)
		return error;
	struct proc *p = pfind(pid);
	if (p == nullptr)
		return ESRCH;
	error = p_cansee(td, p);
	if (error != 0) {
		PROC_UNLOCK(p);
		return error;
	}
	// The reference keeps the credential alive once the process is unlocked, even if the process
	// exits or changes credentials. The unlock has to come before the text is copied in, because
	// touching user memory can fault and sleep, which a mutex holder must not do.
	struct ucred *cred = crhold(p->p_ucred);
	PROC_UNLOCK(p);
	mac_text elements;
	if ((error = elements.copyin(*m)) == 0) {
		mac_out out(m->m_buflen);
		error = mac_externalize_cred_label(cred->cr_label, elements.buf, out.buf, out.len);
		if (error == 0)
			error = out.copyout(*m);
	}
	crfree(cred);
	return error;
}

int kern___mac_set_proc(struct thread *td, const struct mac *m)
{
	mac_text text;
	int error = text.take(*m);
	if (error != 0)
		return error;
	struct label *intlabel = mac_cred_label_alloc();
	error = mac_internalize_cred_label(intlabel, text.buf);
	text.release();
	if (error != 0) {
		mac_cred_label_free(intlabel);
		return error;
	}
	struct proc *p = td->td_proc;
	// Allocated before the process lock is taken, since crget may sleep for memory.
	struct ucred *newcred = crget();
	PROC_LOCK(p);
	struct ucred *oldcred = p->p_ucred;
	// The check and the swap happen under one hold of the process lock, so the credential checked
	// is the one replaced. Other holders may share the old credential, so the label is changed in
	// a copy and not in place.
	error = mac_check_cred_relabel(oldcred, intlabel);
	if (error != 0) {
		PROC_UNLOCK(p);
		crfree(newcred);
		mac_cred_label_free(intlabel);
		return error;
	}
	setsugid(p);
	crcopy(newcred, oldcred);
	mac_relabel_cred(newcred, intlabel);
	p->p_ucred = newcred;
	// An extra reference for the mapping work below: once the lock is dropped, another thread of
	// the process could replace p_ucred and release the process's own reference.
	crhold(newcred);
	PROC_UNLOCK(p);
	if (mac_enforce_vm)
		mac_cred_mmapped_drop_perms(td, newcred);
	crfree(newcred);
	crfree(oldcred);
	// The running thread keeps its own credential pointer, which is brought up to date with the
	// process here.
	cred_update_thread(td);
	mac_cred_label_free(intlabel);
	return 0;
}

// Socket work holds Giant unless the network stack is safe without it.
static bool mac_net_giant(void)
{
	// True means that this call took Giant and mac_net_ungiant must release it. If the caller
	// already owned it the answer is false, so the caller's hold is left alone.
	if (debug_mpsafenet || mtx_owned(&Giant))
		return false;
	mtx_lock(&Giant);
	return true;
}

static void mac_net_ungiant(bool held)
{
	if (held)
		mtx_unlock(&Giant);
}

// Vnode work holds Giant unless the file system is safe without it.
static int mac_vfs_giant(struct vnode *vp) { return VFS_LOCK_GIANT(vp->v_mount); }

int kern___mac_get_fd(struct thread *td, int fd, const struct mac *m)
{
	mac_text elements;
	int error = elements.take(*m);
	if (error != 0)
		return error;
	mac_out out(m->m_buflen);
	struct file *fp;
	// Until this succeeds a plain return is enough, as the destructors free both buffers.
	// Afterwards the file is referenced, so the cases break to reach fdrop instead of returning.
	if ((error = fget(td, fd, &fp)) != 0)
		return error;
	switch (fp->type) {
	case DTYPE_VNODE:
	case DTYPE_FIFO: {
		struct vnode *vp = fp->vnode;
		// The label is copied under the locks and turned into text after they are released, so
		// policy code does not format text with the vnode locked. The copy's storage is also
		// allocated before any lock is taken.
		struct label *copy = mac_vnode_label_alloc();
		int giant = mac_vfs_giant(vp);
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		mac_copy_vnode_label(vp->v_label, copy);
		VOP_UNLOCK(vp, 0, td);
		VFS_UNLOCK_GIANT(giant);
		error = mac_externalize_vnode_label(copy, elements.buf, out.buf, out.len);
		mac_vnode_label_free(copy);
		break;
	}
	case DTYPE_PIPE: {
		struct pipepair *pp = pipe_file_pair(fp);
		struct label *copy = mac_pipe_label_alloc();
		mtx_lock(pipepair_mtx(pp));
		// The label belongs to the pair, so either end of the pipe reports the same one.
		mac_copy_pipe_label(*pipepair_label(pp), copy);
		mtx_unlock(pipepair_mtx(pp));
		error = mac_externalize_pipe_label(copy, elements.buf, out.buf, out.len);
		mac_pipe_label_free(copy);
		break;
	}
	case DTYPE_SOCKET: {
		struct socket *so = (struct socket *)fp->data;
		struct label *copy = mac_socket_label_alloc(M_WAITOK);
		if (copy == nullptr) {   // a policy refused the label
			error = ENOMEM;
			break;
		}
		// Giant comes before the socket lock and goes after it, because it may not be acquired
		// while another mutex is held.
		bool giant = mac_net_giant();
		SOCK_LOCK(so);
		mac_copy_socket_label(so->so_label, copy);
		SOCK_UNLOCK(so);
		mac_net_ungiant(giant);
		error = mac_externalize_socket_label(copy, elements.buf, out.buf, out.len);
		mac_socket_label_free(copy);
		break;
	}
	default:
		error = EINVAL;
	}
	fdrop(fp, td);
	return error == 0 ? out.copyout(*m) : error;
}

// A vnode relabel inside a write on its mount.
static int mac_setlabel_vnode(struct thread *td, struct vnode *vp, struct label *intlabel)
{
	struct mount *mp;
	// The write is announced before the vnode is locked. While the file system is suspended V_WAIT
	// sleeps here, and sleeping with the vnode locked could hold up the thread doing the
	// suspending.
	int error = vn_start_write(vp, &mp, V_WAIT);
	if (error != 0)
		return error;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	error = vn_setlabel(vp, intlabel, td->td_ucred);
	VOP_UNLOCK(vp, 0, td);
	vn_finished_write(mp);
	return error;
}

int kern___mac_set_fd(struct thread *td, int fd, const struct mac *m)
{
	mac_text text;
	int error = text.take(*m);
	if (error != 0)
		return error;
	struct file *fp;
	if ((error = fget(td, fd, &fp)) != 0)
		return error;
	switch (fp->type) {
	case DTYPE_SOCKET: {
		struct label *intlabel = mac_socket_label_alloc(M_WAITOK);
		if (intlabel == nullptr) {
			error = ENOMEM;
			break;
		}
		error = mac_internalize_socket_label(intlabel, text.buf);
		if (error == 0) {
			bool giant = mac_net_giant();
			error = mac_socket_label_set(td->td_ucred, (struct socket *)fp->data, intlabel);
			mac_net_ungiant(giant);
		}
		mac_socket_label_free(intlabel);
		break;
	}
	case DTYPE_PIPE: {
		struct pipepair *pp = pipe_file_pair(fp);
		struct label *intlabel = mac_pipe_label_alloc();
		// The text is parsed into a separate label before the pipe is locked, so malformed text
		// fails without touching the pipe.
		error = mac_internalize_pipe_label(intlabel, text.buf);
		if (error == 0) {
			mtx_lock(pipepair_mtx(pp));
			error = mac_pipe_label_set(td->td_ucred, pp, intlabel);
			mtx_unlock(pipepair_mtx(pp));
		}
		mac_pipe_label_free(intlabel);
		break;
	}
	case DTYPE_VNODE:
	case DTYPE_FIFO: {
		struct label *intlabel = mac_vnode_label_alloc();
		error = mac_internalize_vnode_label(intlabel, text.buf);
		if (error == 0) {
			struct vnode *vp = fp->vnode;
			int giant = mac_vfs_giant(vp);
			error = mac_setlabel_vnode(td, vp, intlabel);
			VFS_UNLOCK_GIANT(giant);
		}
		mac_vnode_label_free(intlabel);
		break;
	}
	default:
		error = EINVAL;
	}
	fdrop(fp, td);
	return error;
}

static int mac_get_path(struct thread *td, uvaddr_t path, const struct mac *m, bool follow)
{
	mac_text elements;
	int error = elements.take(*m);
	if (error != 0)
		return error;
	mac_out out(m->m_buflen);
	struct nameidata nd;
	// LOCKRESULT has namei return the vnode locked, so its label can be read at once.
	NDINIT(&nd, NAMEI_LOOKUP, LOCKRESULT | MPSAFELOOKUP | (follow ? FOLLOWLINK : 0), UIO_USERSPACE,
	    (const char *)(uintptr_t)path, td);
	if ((error = namei(&nd)) != 0)
		return error;
	// The lookup may return with Giant held for the file system and says so in this flag. It is
	// saved so that Giant can be dropped last, after the vnode is released.
	int giant = (nd.ni_cnd.cn_flags & HOLDSGIANT) != 0;
	struct label *copy = mac_vnode_label_alloc();
	mac_copy_vnode_label(nd.ni_vp->v_label, copy);
	error = mac_externalize_vnode_label(copy, elements.buf, out.buf, out.len);
	mac_vnode_label_free(copy);
	// With no flags NDFREE frees the path buffer and also unlocks and releases the vnode.
	NDFREE(&nd, 0);
	VFS_UNLOCK_GIANT(giant);
	return error == 0 ? out.copyout(*m) : error;
}

static int mac_set_path(struct thread *td, uvaddr_t path, const struct mac *m, bool follow)
{
	mac_text text;
	int error = text.take(*m);
	if (error != 0)
		return error;
	struct label *intlabel = mac_vnode_label_alloc();
	error = mac_internalize_vnode_label(intlabel, text.buf);
	text.release();
	if (error == 0) {
		struct nameidata nd;
		// The vnode is wanted unlocked here, unlike in mac_get_path, because mac_setlabel_vnode
		// must start the write before it takes the vnode lock.
		NDINIT(&nd, NAMEI_LOOKUP, MPSAFELOOKUP | (follow ? FOLLOWLINK : 0), UIO_USERSPACE,
		    (const char *)(uintptr_t)path, td);
		if ((error = namei(&nd)) == 0) {
			int giant = (nd.ni_cnd.cn_flags & HOLDSGIANT) != 0;
			// Frees just the path buffer; the vnode reference has to last through the relabel and
			// is dropped by vrele.
			NDFREE(&nd, NDFREE_PATHBUFONLY);
			error = mac_setlabel_vnode(td, nd.ni_vp, intlabel);
			vrele(nd.ni_vp);
			VFS_UNLOCK_GIANT(giant);
		}
	}
	mac_vnode_label_free(intlabel);
	return error;
}

// The file and link calls differ when the last path component is a symbolic link: the file calls
// act on its target, the link calls on the link itself.
int kern___mac_get_file(struct thread *td, uvaddr_t path, const struct mac *m) { return mac_get_path(td, path, m, true); }
int kern___mac_get_link(struct thread *td, uvaddr_t path, const struct mac *m) { return mac_get_path(td, path, m, false); }
int kern___mac_set_file(struct thread *td, uvaddr_t path, const struct mac *m) { return mac_set_path(td, path, m, true); }
int kern___mac_set_link(struct thread *td, uvaddr_t path, const struct mac *m) { return mac_set_path(td, path, m, false); }

// ---- The system-call wrappers: the 8-byte request copied in first.

static int mac_copyin(uvaddr_t p, struct mac *m) { return copyin(p, m, sizeof(*m)); }

// The call argument is pasted in behind the error test, so it runs after a successful copyin and
// can refer to td, uap and the local m.
#define MAC_WRAP(name, call)                                                   \
	int sys_##name(struct thread *td, struct name##_args *uap)             \
	{                                                                      \
		struct mac m;                                                  \
		int error = mac_copyin(uap->mac_p, &m);                        \
		return error != 0 ? error : (call);                            \
	}
MAC_WRAP(__mac_get_proc, kern___mac_get_proc(td, &m))
MAC_WRAP(__mac_set_proc, kern___mac_set_proc(td, &m))
MAC_WRAP(__mac_get_fd, kern___mac_get_fd(td, (int)uap->fd, &m))
MAC_WRAP(__mac_set_fd, kern___mac_set_fd(td, (int)uap->fd, &m))
MAC_WRAP(__mac_get_file, kern___mac_get_file(td, uap->path_p, &m))
MAC_WRAP(__mac_set_file, kern___mac_set_file(td, uap->path_p, &m))
MAC_WRAP(__mac_get_link, kern___mac_get_link(td, uap->path_p, &m))
MAC_WRAP(__mac_set_link, kern___mac_set_link(td, uap->path_p, &m))

// A missing process is reported before the request is read.
int sys___mac_get_pid(struct thread *td, struct __mac_get_pid_args *uap)
{
	// The fixed-size record is copied in and its bounds checked before the process is looked up;
	// the element text it points to is read after that.
	struct mac m;
	int error = mac_copyin(uap->mac_p, &m);
	return error != 0 ? error : kern___mac_get_pid(td, (pid_t)uap->pid, &m);
}

int sys___mac_execve(struct thread *td, struct __mac_execve_args *uap)
{
	struct mac m;
	int error = mac_copyin(uap->mac_p, &m);
	if (error != 0)
		return error;
	struct image_args args;
	error = exec_copyin_args(&args, uap->fname, UIO_USERSPACE, uap->argv, uap->envv);
	if (error == 0)
		error = kern_execve(td, &args, &m);
	// Copying in the arguments can fail partway with storage already allocated, so they are freed
	// on success and failure alike.
	exec_free_args(&args);
	if (error != 0)
		return error;
	hosted_exec_return(td);
	// EJUSTRETURN makes the system-call return path leave the registers as they are; an ordinary
	// return would write a result over those set up for the new program.
	return EJUSTRETURN;
}

int sys_mac_syscall(struct thread *td, struct mac_syscall_args *uap)
{
	char target[MAC_MAX_POLICY_NAME];
	// The policy name must fit in the array with its NUL; a longer one makes copyinstr fail, and
	// no policy is called.
	int error = copyinstr(uap->policy, target, sizeof(target), nullptr);
	if (error != 0)
		return error;
	return mac_policy_syscall_by_name(td, target, (int)uap->call, uap->arg);
}

int sys_audit_1(struct thread *, struct audit_args_1 *) { return ENOSYS; }
int sys_audit_2(struct thread *, struct audit_args_2 *) { return ENOSYS; }
int sys_audit_3(struct thread *, struct audit_args_3 *) { return ENOSYS; }
