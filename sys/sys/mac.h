/*
 * Declares the calls by which kernel subsystems attach a struct label to their objects and ask
 * whether a subject may perform an operation on them. A result type of int marks a call that can
 * refuse or fail, so its value has to be looked at; a void call has no way to report either. Where
 * an operation has both a check and a void call that carries it out, the check therefore has to
 * come first. The system-call part has two layers: the sys_ handlers receive raw argument words,
 * and the kern___ calls take a struct mac pointer plus the already separated arguments.
 */
#ifndef _SYS_MAC_H_
#define _SYS_MAC_H_
// The security-policy framework's entry points as the rest of the kernel
// calls them (sys/security/mac). A check returns 0 or the errno composed
// over the registered policies; with no policy every check allows.
#include "sys/sys/abi/mac.h"
#include "sys/types.h"

// Incomplete types are enough here because the prototypes pass pointers, apart from struct
// timespec, which mac_check_vnode_setutimes takes by value. Code that looks inside one of these
// structures has to include its defining header itself.
struct acl;
struct bpfdesc;
struct cdev;
struct ifd_t;
struct ifl_t;
struct componentname;
struct devfs_dirent;
struct image_params;
struct ksem;
struct label;
struct m_tag;
struct mbuf;
struct mount;
struct msg;
struct msqid_kernel;
struct pipepair;
struct proc;
struct semid_kernel;
struct shmid_kernel;
struct sockaddr;
struct socket;
struct sysctl_oid;
struct sysctl_req;
struct thread;
struct timespec;
struct ucred;
struct uio;
struct vattr;
struct vnode;
struct vm_map;
struct vmspace;

// Credentials, processes, exec, privileges.
struct label *mac_cred_label_alloc(void);
// Credential, vnode, socket and pipe labels share the type struct label, so the compiler does not
// notice a label handed to another kind's free call. Keep allocation and release within one kind.
void mac_cred_label_free(struct label *label);
void mac_init_cred(struct ucred *cred);
void mac_destroy_cred(struct ucred *cred);
// Source first, destination second, the reverse of memcpy. The vnode, socket, pipe and packet copy
// calls below use the same order, and since both arguments have one type a swap compiles silently.
void mac_copy_cred(struct ucred *src, struct ucred *dest);
void mac_init_proc(struct proc *p);
void mac_destroy_proc(struct proc *p);
void mac_create_proc0(struct ucred *cred);
void mac_create_proc1(struct ucred *cred);
// Returns void, so a refusal cannot come from here. mac_check_cred_relabel takes the same two
// arguments and returns the errno; a caller that wants the policies' answer has to ask it before
// making the change.
void mac_relabel_cred(struct ucred *cred, struct label *newlabel);
void mac_thread_userret(struct thread *td);
// The string parameter is not const, so the callee is free to write into it. Pass a private
// writable buffer and do not count on its text being unchanged afterwards.
int mac_internalize_cred_label(struct label *label, char *string);
// Text goes out through outbuf, bounded by outbuflen, and elements is writable too. The int result
// has to be tested before outbuf is used, as a failed call gives no promise about its contents.
int mac_externalize_cred_label(struct label *label, char *elements, char *outbuf, size_t outbuflen);
int mac_check_cred_relabel(struct ucred *cred, struct label *newlabel);
// Both credentials have the same type, so the compiler accepts them in either order; keep u1 and
// u2 in the order declared.
int mac_check_cred_visible(struct ucred *u1, struct ucred *u2);
int mac_check_proc_debug(struct ucred *cred, struct proc *p);
int mac_check_proc_sched(struct ucred *cred, struct proc *p);
int mac_check_proc_signal(struct ucred *cred, struct proc *p, int signum);
int mac_check_proc_wait(struct ucred *cred, struct proc *p);
// From here through mac_check_proc_setresgid the process comes before the credential, the opposite
// of the debug, sched, signal and wait checks above. The pointer types differ, so mixing up the
// two orders is a compile error.
int mac_check_proc_setuid(struct proc *p, struct ucred *cred, uid_t uid);
int mac_check_proc_seteuid(struct proc *p, struct ucred *cred, uid_t euid);
int mac_check_proc_setgid(struct proc *p, struct ucred *cred, gid_t gid);
int mac_check_proc_setegid(struct proc *p, struct ucred *cred, gid_t egid);
// The count precedes the array and is a signed int. The callee cannot work out the length of
// gidset from the pointer, so ngroups must not exceed the entries really present.
int mac_check_proc_setgroups(struct proc *p, struct ucred *cred, int ngroups, gid_t *gidset);
int mac_check_proc_setreuid(struct proc *p, struct ucred *cred, uid_t ruid, uid_t euid);
int mac_check_proc_setregid(struct proc *p, struct ucred *cred, gid_t rgid, gid_t egid);
// Three ids of one type follow each other as real, effective, saved. Exchanging two of them still
// compiles and puts a different question to the policies.
int mac_check_proc_setresuid(struct proc *p, struct ucred *cred, uid_t ruid, uid_t euid, uid_t suid);
int mac_check_proc_setresgid(struct proc *p, struct ucred *cred, gid_t rgid, gid_t egid, gid_t sgid);
int mac_priv_check(struct ucred *cred, int priv);
int mac_priv_grant(struct ucred *cred, int priv);
int mac_execve_enter(struct image_params *imgp, const struct mac *mac_p);
void mac_execve_exit(struct image_params *imgp);
int mac_execve_will_transition(struct ucred *old, struct vnode *vp, struct label *interpvnodelabel,
    struct image_params *imgp);
// Takes the inputs of mac_execve_will_transition plus newcred in second place. Being void, it
// cannot stop an exec, so whatever may fail has to be settled before this call. The two
// credentials share a type, and swapping them would go unnoticed by the compiler.
void mac_execve_transition(struct ucred *old, struct ucred *newcred, struct vnode *vp,
    struct label *interpvnodelabel, struct image_params *imgp);
void mac_cred_mmapped_drop_perms(struct thread *td, struct ucred *cred);
// Differs from mac_cred_mmapped_drop_perms by the explicit address space argument. Neither call
// returns a status, so a caller cannot learn from them that anything was left undone.
void mac_cred_mmapped_drop_perms_recurse(struct thread *td, struct ucred *cred, struct vmspace *vm);
extern int mac_mmap_revocation;
extern int mac_mmap_revocation_via_cow;

// Vnodes, mounts, devfs.
struct label *mac_vnode_label_alloc(void);
void mac_vnode_label_free(struct label *label);
void mac_init_vnode(struct vnode *vp);
void mac_destroy_vnode(struct vnode *vp);
void mac_copy_vnode_label(struct label *src, struct label *dest);
void mac_init_mount(struct mount *mp);
void mac_destroy_mount(struct mount *mp);
void mac_init_devfsdirent(struct devfs_dirent *de);
void mac_destroy_devfsdirent(struct devfs_dirent *de);
int mac_internalize_vnode_label(struct label *label, char *string);
int mac_externalize_vnode_label(struct label *label, char *elements, char *outbuf, size_t outbuflen);
void mac_create_mount(struct ucred *cred, struct mount *mp);
void mac_create_devfs_device(struct ucred *cred, struct mount *mp, struct cdev *dev, struct devfs_dirent *de);
// The name comes with its length, so the callee can work from dirnamelen without looking for a
// terminator. The length is a signed int: a size_t value has to fit in it.
void mac_create_devfs_directory(struct mount *mp, const char *dirname, int dirnamelen, struct devfs_dirent *de);
// Both dd and de are devfs_dirent pointers, so their order is not checked by the compiler.
void mac_create_devfs_symlink(struct ucred *cred, struct mount *mp, struct devfs_dirent *dd,
    struct devfs_dirent *de);
void mac_associate_vnode_devfs(struct mount *mp, struct devfs_dirent *de, struct vnode *vp);
void mac_associate_vnode_singlelabel(struct mount *mp, struct vnode *vp);
// Unlike mac_associate_vnode_singlelabel, which has the same parameters but returns void, this one
// can fail. The caller has to handle the error before it lets the vnode be used with its label.
int mac_associate_vnode_extattr(struct mount *mp, struct vnode *vp);
// Has exactly the parameter types of mac_associate_vnode_devfs, so calling one in place of the
// other compiles without complaint.
void mac_update_devfsdirent(struct mount *mp, struct devfs_dirent *de, struct vnode *vp);
void mac_relabel_vnode(struct ucred *cred, struct vnode *vp, struct label *newlabel);
int mac_create_vnode_extattr(struct ucred *cred, struct mount *mp, struct vnode *dvp, struct vnode *vp,
    struct componentname *cnp);
int vn_setlabel(struct vnode *vp, struct label *intlabel, struct ucred *cred);
// The void pointer removes type checking: the caller must pass the argument record the
// implementation expects, and a wrong pointer is not caught at compile time.
int vop_stdsetlabel_ea(void *ap);
int mac_check_mount_stat(struct ucred *cred, struct mount *mp);
int mac_check_vnode_access(struct ucred *cred, struct vnode *vp, int acc_mode);
int mac_check_vnode_chdir(struct ucred *cred, struct vnode *dvp);
int mac_check_vnode_chroot(struct ucred *cred, struct vnode *dvp);
// The object does not exist yet, so the check gets the parent directory, the name and the intended
// attributes instead of a vnode. The delete check below can be given the vnode itself.
int mac_check_vnode_create(struct ucred *cred, struct vnode *dvp, struct componentname *cnp, struct vattr *vap);
// The directory vnode comes before the object's vnode, as in the link and rename checks. Both are
// struct vnode pointers, so reversing them is not a compile error.
int mac_check_vnode_delete(struct ucred *cred, struct vnode *dvp, struct vnode *vp, struct componentname *cnp);
int mac_check_vnode_deleteacl(struct ucred *cred, struct vnode *vp, int type);
int mac_check_vnode_deleteextattr(struct ucred *cred, struct vnode *vp, int attrnamespace, const char *name);
int mac_check_vnode_exec(struct ucred *cred, struct vnode *vp, struct image_params *imgp);
int mac_check_vnode_getacl(struct ucred *cred, struct vnode *vp, int type);
int mac_check_vnode_getextattr(struct ucred *cred, struct vnode *vp, int attrnamespace, const char *name,
    struct uio *uio);
int mac_check_vnode_link(struct ucred *cred, struct vnode *dvp, struct vnode *vp, struct componentname *cnp);
int mac_check_vnode_listextattr(struct ucred *cred, struct vnode *vp, int attrnamespace);
int mac_check_vnode_lookup(struct ucred *cred, struct vnode *dvp, struct componentname *cnp);
int mac_check_vnode_mmap(struct ucred *cred, struct vnode *vp, int prot, int flags);
// The one mac_check_ call that returns void. Its answer comes back through prot, so the caller
// passes the address of its own protection value and must go on with what that variable holds
// after the call, not with a copy taken earlier.
void mac_check_vnode_mmap_downgrade(struct ucred *cred, struct vnode *vp, int *prot);
int mac_check_vnode_mprotect(struct ucred *cred, struct vnode *vp, int prot);
int mac_check_vnode_open(struct ucred *cred, struct vnode *vp, int acc_mode);
// Takes two credentials, active_cred first and file_cred second, as do the read, stat and write
// checks; the other vnode checks take a single one. Both have one type, so a swap compiles.
int mac_check_vnode_poll(struct ucred *active_cred, struct ucred *file_cred, struct vnode *vp);
int mac_check_vnode_read(struct ucred *active_cred, struct ucred *file_cred, struct vnode *vp);
int mac_check_vnode_readdir(struct ucred *cred, struct vnode *dvp);
int mac_check_vnode_readlink(struct ucred *cred, struct vnode *vp);
int mac_check_vnode_rename_from(struct ucred *cred, struct vnode *dvp, struct vnode *vp,
    struct componentname *cnp);
// A rename is covered by two checks with separate results, this one and
// mac_check_vnode_rename_from; a zero from one says nothing about the other. The samedir argument
// exists on this side alone.
int mac_check_vnode_rename_to(struct ucred *cred, struct vnode *dvp, struct vnode *vp, int samedir,
    struct componentname *cnp);
int mac_check_vnode_revoke(struct ucred *cred, struct vnode *vp);
int mac_check_vnode_setacl(struct ucred *cred, struct vnode *vp, int type, struct acl *acl);
int mac_check_vnode_setextattr(struct ucred *cred, struct vnode *vp, int attrnamespace, const char *name,
    struct uio *uio);
int mac_check_vnode_setflags(struct ucred *cred, struct vnode *vp, u_long flags);
int mac_check_vnode_setmode(struct ucred *cred, struct vnode *vp, mode_t mode);
int mac_check_vnode_setowner(struct ucred *cred, struct vnode *vp, uid_t uid, gid_t gid);
// The two times are passed by value although struct timespec is only declared above. C++ allows
// that in a declaration, but a file that calls or defines this function needs the complete type.
// Access time comes first, modification time second, and the compiler cannot tell them apart.
int mac_check_vnode_setutimes(struct ucred *cred, struct vnode *vp, struct timespec atime, struct timespec mtime);
int mac_check_vnode_stat(struct ucred *active_cred, struct ucred *file_cred, struct vnode *vp);
int mac_check_vnode_write(struct ucred *active_cred, struct ucred *file_cred, struct vnode *vp);

// Sockets, packet capture, packets.
struct label *mac_socket_label_alloc(int flag);
void mac_socket_label_free(struct label *label);
// Takes a flag and returns int, where mac_init_vnode and mac_init_cred do neither. Socket set-up
// can thus fail at this point, and the creator has to undo its work when the result is nonzero.
int mac_init_socket(struct socket *so, int flag);
void mac_destroy_socket(struct socket *so);
void mac_copy_socket_label(struct label *src, struct label *dest);
void mac_create_socket(struct ucred *cred, struct socket *so);
void mac_create_socket_from_socket(struct socket *oldso, struct socket *newso);
void mac_set_socket_peer_from_socket(struct socket *oldso, struct socket *newso);
// Packet first, socket second; mac_create_mbuf_from_socket has them the other way round. In both,
// the source precedes the target, and the differing types turn a mix-up into a compile error.
void mac_set_socket_peer_from_mbuf(struct mbuf *m, struct socket *so);
void mac_create_mbuf_from_socket(struct socket *so, struct mbuf *m);
int mac_socket_label_set(struct ucred *cred, struct socket *so, struct label *label);
int mac_internalize_socket_label(struct label *label, char *string);
int mac_externalize_socket_label(struct label *label, char *elements, char *outbuf, size_t outbuflen);
int mac_externalize_socket_peer_label(struct label *label, char *elements, char *outbuf, size_t outbuflen);
int mac_setsockopt_label(struct ucred *cred, struct socket *so, const struct mac *mac_p);
int mac_getsockopt_label(struct ucred *cred, struct socket *so, const struct mac *mac_p);
// Same signature as mac_getsockopt_label, so choosing the wrong one compiles and asks for the
// other label of the socket.
int mac_getsockopt_peerlabel(struct ucred *cred, struct socket *so, const struct mac *mac_p);
int mac_check_socket_accept(struct ucred *cred, struct socket *so);
int mac_check_socket_bind(struct ucred *cred, struct socket *so, struct sockaddr *sa);
int mac_check_socket_connect(struct ucred *cred, struct socket *so, struct sockaddr *sa);
// No socket exists yet, so the decision rests on the three numbers in the order socket(2) takes
// them. All are int, and a swapped pair is not diagnosed.
int mac_check_socket_create(struct ucred *cred, int domain, int type, int protocol);
// There is no credential argument: the decision is made from the socket and the packet alone, so
// delivery code needs no requesting thread at hand to call it.
int mac_check_socket_deliver(struct socket *so, struct mbuf *m);
int mac_check_socket_listen(struct ucred *cred, struct socket *so);
int mac_check_socket_poll(struct ucred *cred, struct socket *so);
int mac_check_socket_receive(struct ucred *cred, struct socket *so);
int mac_check_socket_send(struct ucred *cred, struct socket *so);
int mac_check_socket_stat(struct ucred *cred, struct socket *so);
int mac_check_socket_visible(struct ucred *cred, struct socket *so);
void mac_init_bpfdesc(struct bpfdesc *d);
void mac_create_bpfdesc(struct ucred *cred, struct bpfdesc *d);
void mac_destroy_bpfdesc(struct bpfdesc *d);
int mac_check_bpf_setif(struct bpfdesc *d, struct ifd_t *ifd, struct ifl_t *ifl);
void mac_create_mbuf_from_bpfdesc(struct bpfdesc *d, struct mbuf *m);
// 1 while a registered policy labels packets: the packet-header
// constructors test it before calling mac_init_mbuf.
extern int mac_labelmbufs;
// Returns an error, so packet constructors must be ready to give up the packet when labelling
// fails. The label itself travels in an m_tag, which is why the tag has init, copy and destroy
// calls of its own.
int mac_init_mbuf(struct mbuf *m, int flag);
int mac_init_mbuf_tag(struct m_tag *tag, int flag);
void mac_copy_mbuf_tag(struct m_tag *src, struct m_tag *dest);
void mac_destroy_mbuf_tag(struct m_tag *tag);
struct label *mac_mbuf_to_label(struct mbuf *m);
void mac_copy_mbuf(struct mbuf *m_from, struct mbuf *m_to);
void mac_create_mbuf_netlayer(struct mbuf *oldm, struct mbuf *newm);
// The two parts share no bits, so the OR equals a sum: 2048 + 19 = 2067, and clearing 0x800 gives
// 19 back.
inline constexpr uint32_t MTAG_MAC_LABEL = 0x800 | 19;    // persistent, tag 19: 2067
// The payload of a label tag: one label record.
extern const uint16_t mac_mbuf_label_len;

// Pipes, POSIX semaphores, System V IPC, system operations.
struct label *mac_pipe_label_alloc(void);
void mac_pipe_label_free(struct label *label);
void mac_init_pipe(struct pipepair *pp);
void mac_destroy_pipe(struct pipepair *pp);
void mac_copy_pipe_label(struct label *src, struct label *dest);
void mac_create_pipe(struct ucred *cred, struct pipepair *pp);
int mac_pipe_label_set(struct ucred *cred, struct pipepair *pp, struct label *newlabel);
int mac_internalize_pipe_label(struct label *label, char *string);
int mac_externalize_pipe_label(struct label *label, char *elements, char *outbuf, size_t outbuflen);
// The meaning of data depends on cmd, so both must come from the same request.
int mac_check_pipe_ioctl(struct ucred *cred, struct pipepair *pp, unsigned long cmd, void *data);
int mac_check_pipe_poll(struct ucred *cred, struct pipepair *pp);
int mac_check_pipe_read(struct ucred *cred, struct pipepair *pp);
int mac_check_pipe_stat(struct ucred *cred, struct pipepair *pp);
int mac_check_pipe_write(struct ucred *cred, struct pipepair *pp);
// The label pointer's address is passed beside the semaphore, so the callee can store the pointer
// itself. The create and check calls take the label pointer by value and cannot change where the
// record points.
void mac_init_posix_sem(struct ksem *ks, struct label **slot);
void mac_destroy_posix_sem(struct label **slot);
void mac_create_posix_sem(struct ucred *cred, struct ksem *ks, struct label *label);
int mac_check_posix_sem_destroy(struct ucred *cred, struct ksem *ks, struct label *label);
int mac_check_posix_sem_getvalue(struct ucred *cred, struct ksem *ks, struct label *label);
int mac_check_posix_sem_open(struct ucred *cred, struct ksem *ks, struct label *label);
int mac_check_posix_sem_post(struct ucred *cred, struct ksem *ks, struct label *label);
int mac_check_posix_sem_unlink(struct ucred *cred, struct ksem *ks, struct label *label);
int mac_check_posix_sem_wait(struct ucred *cred, struct ksem *ks, struct label *label);
// The System V records are private to their files; they hand in the
// address of the record's label pointer.
void mac_init_sysv_msgmsg(struct label **slot);
void mac_init_sysv_msgqueue(struct label **slot);
void mac_init_sysv_sem(struct label **slot);
void mac_init_sysv_shm(struct label **slot);
// Taking the slot's address lets the callee change the record's pointer. The cleanup calls further
// down get the label by value, so after them the record's pointer still holds what it held before.
void mac_destroy_sysv_msgmsg(struct label **slot);
void mac_destroy_sysv_msgqueue(struct label **slot);
void mac_destroy_sysv_sem(struct label **slot);
void mac_destroy_sysv_shm(struct label **slot);
// Here the queue and its label precede the message and its label, while mac_check_sysv_msgmsq has
// the message pair first. The two label arguments have one type, so copying the order from one
// call to the other can exchange them unnoticed.
void mac_create_sysv_msgmsg(struct ucred *cred, struct msqid_kernel *msq, struct label *msqlabel,
    struct msg *msg, struct label *msglabel);
void mac_create_sysv_msgqueue(struct ucred *cred, struct msqid_kernel *msq, struct label *msqlabel);
void mac_create_sysv_sem(struct ucred *cred, struct semid_kernel *sema, struct label *semalabel);
void mac_create_sysv_shm(struct ucred *cred, struct shmid_kernel *shm, struct label *shmlabel);
void mac_cleanup_sysv_msgmsg(struct label *msglabel);
void mac_cleanup_sysv_msgqueue(struct label *msqlabel);
void mac_cleanup_sysv_sem(struct label *semalabel);
void mac_cleanup_sysv_shm(struct label *shmlabel);
int mac_check_sysv_msgmsq(struct ucred *cred, struct msg *msg, struct label *msglabel, struct msqid_kernel *msq,
    struct label *msqlabel);
int mac_check_sysv_msgrcv(struct ucred *cred, struct msg *msg, struct label *msglabel);
int mac_check_sysv_msgrmid(struct ucred *cred, struct msg *msg, struct label *msglabel);
int mac_check_sysv_msqctl(struct ucred *cred, struct msqid_kernel *msq, struct label *msqlabel, int cmd);
int mac_check_sysv_msqget(struct ucred *cred, struct msqid_kernel *msq, struct label *msqlabel);
int mac_check_sysv_msqrcv(struct ucred *cred, struct msqid_kernel *msq, struct label *msqlabel);
int mac_check_sysv_msqsnd(struct ucred *cred, struct msqid_kernel *msq, struct label *msqlabel);
int mac_check_sysv_semctl(struct ucred *cred, struct semid_kernel *sema, struct label *semalabel, int cmd);
int mac_check_sysv_semget(struct ucred *cred, struct semid_kernel *sema, struct label *semalabel);
int mac_check_sysv_semop(struct ucred *cred, struct semid_kernel *sema, struct label *semalabel,
    size_t accesstype);
int mac_check_sysv_shmat(struct ucred *cred, struct shmid_kernel *shm, struct label *shmlabel, int shmflg);
int mac_check_sysv_shmctl(struct ucred *cred, struct shmid_kernel *shm, struct label *shmlabel, int cmd);
int mac_check_sysv_shmdt(struct ucred *cred, struct shmid_kernel *shm, struct label *shmlabel);
int mac_check_sysv_shmget(struct ucred *cred, struct shmid_kernel *shm, struct label *shmlabel, int shmflg);
int mac_check_system_acct(struct ucred *cred, struct vnode *vp);
int mac_check_system_nfsd(struct ucred *cred);
int mac_check_system_reboot(struct ucred *cred, int howto);
int mac_check_system_settime(struct ucred *cred);
int mac_check_system_swapon(struct ucred *cred, struct vnode *vp);
int mac_check_system_swapoff(struct ucred *cred, struct vnode *vp);
int mac_check_system_sysctl(struct ucred *cred, struct sysctl_oid *oidp, void *arg1, int arg2,
    struct sysctl_req *req);
int mac_check_sysarch_ioperm(struct ucred *cred);
int mac_check_kenv_dump(struct ucred *cred);
int mac_check_kenv_get(struct ucred *cred, char *name);
int mac_check_kenv_set(struct ucred *cred, char *name, char *value);
int mac_check_kenv_unset(struct ucred *cred, char *name);
int mac_check_kld_load(struct ucred *cred, struct vnode *vp);
int mac_check_kld_stat(struct ucred *cred);
int mac_check_kld_unload(struct ucred *cred);

// The label calls' shared steps.
int mac_check_structmac_consistent(const struct mac *mac_p);
// Passes a call to the first policy of that name with a system-call slot:
// its answer, or ENOSYS when there is none.
int mac_policy_syscall_by_name(struct thread *td, const char *name, int call, uvaddr_t arg);
extern int mac_enforce_vm;
struct malloc_type;
// Declared by hand in the form MALLOC_DECLARE expands to, so this header need not include
// sys/malloc.h. The one-element array lets the bare name serve as a pointer argument to malloc and
// free.
extern struct malloc_type M_MACTEMP[1];

// The label system calls (every argument a 32-bit word).
struct nosys_args;
// The members of these blocks follow the order of the call's arguments, one word each. Reordering
// or widening a member would make the handler read the wrong argument.
struct __mac_get_proc_args {
	uvaddr_t mac_p;
};
struct __mac_set_proc_args {
	uvaddr_t mac_p;
};
// With 32-bit words, fd lies at offset 0 and mac_p at offset 4, eight bytes in all.
struct __mac_get_fd_args {
	register_t fd;
	uvaddr_t mac_p;
};
struct __mac_set_fd_args {
	register_t fd;
	uvaddr_t mac_p;
};
struct __mac_get_file_args {
	uvaddr_t path_p;
	uvaddr_t mac_p;
};
struct __mac_set_file_args {
	uvaddr_t path_p;
	uvaddr_t mac_p;
};
struct __mac_get_link_args {
	uvaddr_t path_p;
	uvaddr_t mac_p;
};
struct __mac_set_link_args {
	uvaddr_t path_p;
	uvaddr_t mac_p;
};
struct __mac_get_pid_args {
	register_t pid;
	uvaddr_t mac_p;
};
// Four words, 16 bytes: the three usual exec arguments, then mac_p at offset 12.
struct __mac_execve_args {
	uvaddr_t fname;
	uvaddr_t argv;
	uvaddr_t envv;
	uvaddr_t mac_p;
};
// The words run in the order of the last three parameters of mac_policy_syscall_by_name. That
// function wants the name as a const char pointer, so policy has to be turned from an address word
// into a string in between, while arg keeps its uvaddr_t form.
struct mac_syscall_args {
	uvaddr_t policy;
	register_t call;
	uvaddr_t arg;
};
// The audit calls' argument words, as declared; none is read.
struct audit_args_1 {
	register_t a[1];
};
struct audit_args_2 {
	register_t a[2];
};
struct audit_args_3 {
	register_t a[3];
};
int sys___mac_get_proc(struct thread *td, struct __mac_get_proc_args *uap);
int sys___mac_set_proc(struct thread *td, struct __mac_set_proc_args *uap);
int sys___mac_get_fd(struct thread *td, struct __mac_get_fd_args *uap);
int sys___mac_set_fd(struct thread *td, struct __mac_set_fd_args *uap);
int sys___mac_get_file(struct thread *td, struct __mac_get_file_args *uap);
int sys___mac_set_file(struct thread *td, struct __mac_set_file_args *uap);
int sys___mac_get_link(struct thread *td, struct __mac_get_link_args *uap);
int sys___mac_set_link(struct thread *td, struct __mac_set_link_args *uap);
int sys___mac_get_pid(struct thread *td, struct __mac_get_pid_args *uap);
int sys___mac_execve(struct thread *td, struct __mac_execve_args *uap);
int sys_mac_syscall(struct thread *td, struct mac_syscall_args *uap);
int sys_audit_1(struct thread *td, struct audit_args_1 *uap);
int sys_audit_2(struct thread *td, struct audit_args_2 *uap);
int sys_audit_3(struct thread *td, struct audit_args_3 *uap);
// The nine kern___ calls mirror the get and set handlers, but mac_p has become a const struct mac
// pointer, so the structure must be readable in the kernel by now. The const also means a get call
// cannot answer by altering the structure's own fields.
int kern___mac_get_proc(struct thread *td, const struct mac *m);
int kern___mac_set_proc(struct thread *td, const struct mac *m);
int kern___mac_get_fd(struct thread *td, int fd, const struct mac *m);
int kern___mac_set_fd(struct thread *td, int fd, const struct mac *m);
// The path is still a uvaddr_t here, unlike the structure beside it: it must not be used as an
// ordinary kernel string pointer. The set and link variants follow the same rule.
int kern___mac_get_file(struct thread *td, uvaddr_t path, const struct mac *m);
int kern___mac_set_file(struct thread *td, uvaddr_t path, const struct mac *m);
int kern___mac_get_link(struct thread *td, uvaddr_t path, const struct mac *m);
int kern___mac_set_link(struct thread *td, uvaddr_t path, const struct mac *m);
int kern___mac_get_pid(struct thread *td, pid_t pid, const struct mac *m);

// The process audit hooks: this system keeps no audit records.
static inline void audit_proc_init(struct proc *) {}
static inline void audit_proc_fork(struct proc *, struct proc *) {}
static inline void audit_proc_free(struct proc *) {}

#endif
