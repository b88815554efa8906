// Credentials and processes: their labels, the inter-process and set-id
// checks, the exec transitions and the privilege grant.
#include "security/mac/mac_internal.h"
#include "sys/errno.h"
#include "sys/imgact.h"
#include "sys/mac.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"

// Gives credentials and processes their labels and passes questions about them to the policies
// through the MAC macros. Exec runs in order: mac_execve_enter parses the requested label text and
// parks the result in the image parameters, the two transition routines show it to the policies,
// and mac_execve_exit frees it. After a relabel, mac_cred_mmapped_drop_perms walks the address
// space of the thread's process and takes away rights on mapped files that the policies deny the
// new credential. The two integers below steer that walk and can be changed at run time.
int mac_mmap_revocation = 1;
int mac_mmap_revocation_via_cow = 0;
SYSCTL_INT(_security_mac, OID_AUTO, mmap_revocation, CTLFLAG_RW, &mac_mmap_revocation, 0,
    "Revoke mmap access to files on subject relabel");
SYSCTL_INT(_security_mac, OID_AUTO, mmap_revocation_via_cow, CTLFLAG_RW, &mac_mmap_revocation_via_cow, 0,
    "Revoke mmap access to files via copy-on-write semantics, or by removing all write access");

struct label *mac_cred_label_alloc(void) { return MAC_LABEL_ALLOC(init_cred_label); }

void mac_cred_label_free(struct label *label) { MAC_LABEL_FREE(destroy_cred_label, label); }

void mac_init_cred(struct ucred *cred) { cred->cr_label = mac_cred_label_alloc(); }

void mac_destroy_cred(struct ucred *cred)
{
	mac_cred_label_free(cred->cr_label);
	// Clearing the pointer marks the label as gone; the credential needs mac_init_cred again
	// before it can be labelled.
	cred->cr_label = nullptr;
}

// Works on the contents: both credentials keep their own label, so dest must have been through
// mac_init_cred already.
void mac_copy_cred(struct ucred *src, struct ucred *dest)
{
	MAC_PERFORM(copy_cred_label, src->cr_label, dest->cr_label);
}

void mac_init_proc(struct proc *p) { p->p_label = MAC_LABEL_ALLOC(init_proc_label); }

void mac_destroy_proc(struct proc *p)
{
	MAC_LABEL_FREE(destroy_proc_label, p->p_label);
	p->p_label = nullptr;
}

void mac_create_proc0(struct ucred *cred) { MAC_PERFORM(create_proc0, cred); }

void mac_create_proc1(struct ucred *cred) { MAC_PERFORM(create_proc1, cred); }

// Applies the label without asking; whether the change is allowed is the question
// mac_check_cred_relabel answers.
void mac_relabel_cred(struct ucred *cred, struct label *newlabel) { MAC_PERFORM(relabel_cred, cred, newlabel); }

void mac_thread_userret(struct thread *td) { MAC_PERFORM(thread_user_return, td); }

MAC_TEXT_ROUTINES(cred, externalize_cred_label, internalize_cred_label)

int mac_check_cred_relabel(struct ucred *cred, struct label *newlabel)
	MAC_CHECK_BODY(true, check_cred_relabel, cred, newlabel)

int mac_check_cred_visible(struct ucred *u1, struct ucred *u2)
	MAC_CHECK_BODY(mac_enforce_process, check_cred_visible, u1, u2)

int mac_check_proc_debug(struct ucred *cred, struct proc *p)
	MAC_CHECK_BODY(mac_enforce_process, check_proc_debug, cred, p)

int mac_check_proc_sched(struct ucred *cred, struct proc *p)
	MAC_CHECK_BODY(mac_enforce_process, check_proc_sched, cred, p)

int mac_check_proc_signal(struct ucred *cred, struct proc *p, int signum)
	MAC_CHECK_BODY(mac_enforce_process, check_proc_signal, cred, p, signum)

int mac_check_proc_wait(struct ucred *cred, struct proc *p)
	MAC_CHECK_BODY(mac_enforce_process, check_proc_wait, cred, p)

// The set-id checks do not pass the process on.
int mac_check_proc_setuid(struct proc *, struct ucred *cred, uid_t uid)
	MAC_CHECK_BODY(mac_enforce_suid, check_proc_setuid, cred, uid)

int mac_check_proc_seteuid(struct proc *, struct ucred *cred, uid_t euid)
	MAC_CHECK_BODY(mac_enforce_suid, check_proc_seteuid, cred, euid)

int mac_check_proc_setgid(struct proc *, struct ucred *cred, gid_t gid)
	MAC_CHECK_BODY(mac_enforce_suid, check_proc_setgid, cred, gid)

int mac_check_proc_setegid(struct proc *, struct ucred *cred, gid_t egid)
	MAC_CHECK_BODY(mac_enforce_suid, check_proc_setegid, cred, egid)

int mac_check_proc_setgroups(struct proc *, struct ucred *cred, int ngroups, gid_t *gidset)
	MAC_CHECK_BODY(mac_enforce_suid, check_proc_setgroups, cred, ngroups, gidset)

int mac_check_proc_setreuid(struct proc *, struct ucred *cred, uid_t ruid, uid_t euid)
	MAC_CHECK_BODY(mac_enforce_suid, check_proc_setreuid, cred, ruid, euid)

int mac_check_proc_setregid(struct proc *, struct ucred *cred, gid_t rgid, gid_t egid)
	MAC_CHECK_BODY(mac_enforce_suid, check_proc_setregid, cred, rgid, egid)

int mac_check_proc_setresuid(struct proc *, struct ucred *cred, uid_t ruid, uid_t euid, uid_t suid)
	MAC_CHECK_BODY(mac_enforce_suid, check_proc_setresuid, cred, ruid, euid, suid)

int mac_check_proc_setresgid(struct proc *, struct ucred *cred, gid_t rgid, gid_t egid, gid_t sgid)
	MAC_CHECK_BODY(mac_enforce_suid, check_proc_setresgid, cred, rgid, egid, sgid)

int mac_priv_check(struct ucred *cred, int priv) MAC_CHECK_BODY(true, check_priv, cred, priv)

int mac_priv_grant(struct ucred *cred, int priv)
{
	// A grant starts from refusal: unless a policy grants the privilege, the caller gets EPERM.
	int error = EPERM;
	MAC_GRANT(priv_grant, cred, priv);
	return error;
}

// ---- Exec.

int mac_execve_enter(struct image_params *imgp, const struct mac *mac_p)
{
	// No label was requested, which is not an error; execlabel is left untouched.
	if (mac_p == nullptr)
		return 0;
	// Has to come first, because m_buflen sizes the allocation below and bounds the copy.
	int error = mac_check_structmac_consistent(mac_p);
	if (error != 0)
		return error;
	char *buffer = (char *)malloc(mac_p->m_buflen, M_MACTEMP, M_WAITOK);
	// The string and its terminator must fit in m_buflen: with 4, "abc" is copied, while "abcd"
	// fails. After success the buffer is known to be terminated.
	error = copyinstr(mac_p->m_string, buffer, mac_p->m_buflen, nullptr);
	if (error != 0) {
		free(buffer, M_MACTEMP);
		return error;
	}
	struct label *label = mac_cred_label_alloc();
	error = mac_internalize_cred_label(label, buffer);
	free(buffer, M_MACTEMP);
	// A failed parse may have filled part of the label, so it is freed here and never reaches
	// imgp.
	if (error != 0) {
		mac_cred_label_free(label);
		return error;
	}
	// Ownership passes to the image parameters; from here on mac_execve_exit has to free the
	// label.
	imgp->execlabel = label;
	return 0;
}

// May be called whether or not a label was requested, and a second call finds null and does
// nothing. It must follow mac_execve_transition, which still hands execlabel to the policies.
void mac_execve_exit(struct image_params *imgp)
{
	if (imgp->execlabel != nullptr) {
		mac_cred_label_free(imgp->execlabel);
		imgp->execlabel = nullptr;
	}
}

int mac_execve_will_transition(struct ucred *old, struct vnode *vp, struct label *interpvnodelabel,
    struct image_params *imgp)
{
	// Both switches must be off to skip the policies; with process enforcement 0 and file
	// enforcement 1 they are still asked. mac_execve_transition tests the same pair, so the
	// question and the action go together.
	if (!mac_enforce_process && !mac_enforce_fs)
		return 0;
	int result = 0;
	MAC_BOOLEAN(execve_will_transition, old, vp, vp->v_label, interpvnodelabel, imgp, imgp->execlabel);
	return result;
}

// The policies get newcred to label, with old as the source. The execlabel argument is null when
// the exec requested no label.
void mac_execve_transition(struct ucred *old, struct ucred *newcred, struct vnode *vp,
    struct label *interpvnodelabel, struct image_params *imgp)
{
	if (!mac_enforce_process && !mac_enforce_fs)
		return;
	MAC_PERFORM(execve_transition, old, newcred, vp, vp->v_label, interpvnodelabel, imgp, imgp->execlabel);
}

// ---- Revocation of mapped rights after a relabel.

static const char *prot_text(int prot)
{
	// Indexed by the protection bits, read 1, write 2, execute 4: 5 gives "r-x". The mask keeps
	// other bits from running past the eight strings.
	static const char *const texts[] = {"---", "r--", "-w-", "rw-", "--x", "r-x", "-wx", "rwx"};
	return texts[prot & 7];
}

// Every mapping of a file the new credential may no longer use as mapped
// loses the rights the policies take away. A user space has no sub-maps.
void mac_cred_mmapped_drop_perms_recurse(struct thread *td, struct ucred *cred, struct vmspace *vm)
{
	if (!mac_mmap_revocation || vm == nullptr)
		return;
restart:
	for (struct vm_map_entry *e = vm->vm_header.next; e != &vm->vm_header; e = e->next) {
		// Entries with no rights left, or already turned copy-on-write, are passed over, so a
		// restart does not process them again.
		if ((e->eflags & (MAP_ENTRY_IS_SUB_MAP | MAP_ENTRY_COW | MAP_ENTRY_NOSYNC)) || e->max_protection == 0)
			continue;
		struct vm_object *obj = e->object;
		if (obj == nullptr)
			continue;
		// Shadow objects may sit on top of the file's object; the vnode hangs off the bottom of
		// the chain.
		while (obj->backing_object != nullptr)
			obj = obj->backing_object;
		if (obj->type != OBJT_VNODE || obj->handle == nullptr)
			continue;
		struct vnode *vp = (struct vnode *)obj->handle;
		// The lock and the policies may sleep: an entry changed or freed
		// meanwhile sends the walk back to the start (what it already took
		// is not taken twice).
		u_int stamp = vm->vm_timestamp;
		// The reference keeps the object from being freed while this thread sleeps on the vnode
		// lock.
		vm_object_reference(obj);
		vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		// The policies start from the full maximum and clear bits in it. With a maximum of rwx and
		// a result of r-x, revoke below is -w-.
		int result = e->max_protection;
		mac_check_vnode_mmap_downgrade(cred, vp, &result);
		VOP_UNLOCK(vp, 0, td);
		vm_object_release(obj);
		if (vm->vm_timestamp != stamp)
			goto restart;
		const int revoke = e->max_protection & ~result;
		if (revoke == 0)
			continue;
		// Copied out because the map calls below may clip, merge or free the entry.
		const uvaddr_t start = e->start, end = e->end;
		printf("pid %ld: revoking %s perms from %#lx:%ld (max %s/cur %s)\n", (long)td->td_proc->p_pid,
		    prot_text(revoke), (unsigned long)start, (long)(end - start), prot_text(e->max_protection),
		    prot_text(e->protection));
		int max = e->max_protection, cur = e->protection;
		// The process is not using the revoked rights at present, so lowering the maximum is
		// enough to stop it from regaining them later.
		if ((cur & revoke) == 0) {
			(void)vm_map_protect(vm, start, end, max & ~revoke, true);
			continue;
		}
		if (revoke & VM_PROT_WRITE) {
			// What was written through the mapping reaches the file first.
			struct mount *mp = nullptr;
			stamp = vm->vm_timestamp;
			vm_object_reference(obj);
			(void)vn_start_write(vp, &mp, V_WAIT);
			(void)vm_map_sync(vm, start, end, true, false);
			vn_finished_write(mp);
			vm_object_release(obj);
			if (vm->vm_timestamp != stamp)
				goto restart;
			// Take max rwx, cur rw- and revoke -w-. With the switch off they become r-x and r--.
			// With it on both stay, but the hardware is still cut to r--, so the next write faults
			// and goes to a private copy.
			if (!mac_mmap_revocation_via_cow) {
				max &= ~VM_PROT_WRITE;
				cur &= ~VM_PROT_WRITE;
			}
			// Through the map, so a fault that slept sees the change.
			if (!(revoke & VM_PROT_READ))
				(void)vm_map_set_cow(vm, start, end);
		}
		if (revoke & VM_PROT_EXECUTE) {
			max &= ~VM_PROT_EXECUTE;
			cur &= ~VM_PROT_EXECUTE;
		}
		// Losing read takes everything, so a mapping of rwx that loses only r-- still ends as ---.
		if (revoke & VM_PROT_READ)
			max = cur = 0;
		(void)vm_map_protect(vm, start, end, max, true);
		(void)vm_map_protect(vm, start, end, cur, false);
		// The hardware loses the revoked rights even where the entry keeps
		// them for a private copy.
		pmap_protect(&vm->vm_pmap, start, end, cur & ~revoke);
		// The changes may have clipped or merged entries: go on after the
		// range just done.
		e = vm_map_lookup_entry(vm, end - 1);
		// The lookup uses end - 1 because end is exclusive. Null means the range was unmapped
		// meanwhile, leaving no entry to continue from.
		if (e == nullptr)
			goto restart;
	}
}

void mac_cred_mmapped_drop_perms(struct thread *td, struct ucred *cred)
{
	if (!mac_mmap_revocation)
		return;
	mac_cred_mmapped_drop_perms_recurse(td, cred, td->td_proc->p_vmspace);
}
