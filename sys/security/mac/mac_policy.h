/*
 * Fixes the binary contract between the framework and policy modules. A module fills a
 * configuration record that points at its operation table and names mac_policy_modevent as its
 * event handler; registration links that record into a list and may assign it a label slot, and
 * later walks call the table's functions. An entry left null is passed over. Per-object data lives
 * in a label, where a policy must keep to the slot whose index it was given. The assertions after
 * the table stop a build in which the layout has shifted.
 */
#ifndef _SECURITY_MAC_MAC_POLICY_H_
#define _SECURITY_MAC_MAC_POLICY_H_
// What a policy module sees of the framework: the label record, the policy
// record and its operation table. The table's slot order is fixed (244
// slots); spare slots keep the positions of the named ones and are never
// called.
#include <cstddef>
#include <cstdint>

#include "sys/queue.h"
#include "sys/types.h"

// Incomplete types suffice, as the table holds only function pointers. That goes even for
// timespec, which check_vnode_setutimes takes by value: just a caller or a definition of such a
// function needs the full type.
struct acl;
struct bpfdesc;
struct cdev;
struct ifd_t;
struct ifl_t;
struct componentname;
struct devfs_dirent;
struct ifnet;
struct image_params;
struct ksem;
struct mbuf;
struct module;
struct mount;
struct msg;
struct msqid_kernel;
struct pipepair;
struct proc;
struct sbuf;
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

// Set when a label is allocated or initialized, then asserted and cleared when it is destroyed.
inline constexpr uint32_t MAC_LABEL_INITIALIZED = 0x1;
// Sizes the slot array in every label and the framework's free mask, so modules built with another
// value would disagree on the layout of struct label. The mask is 32 bits wide and built by a
// shift, so the value has to stay below 32.
inline constexpr int MAC_MAX_SLOTS = 4;

// One word per policy slot; the framework never reads a slot.
union mac_slot {
	void *ptr;
	// Shares its storage with ptr, so a policy uses one or the other in its slot; a zeroed label
	// gives num 0.
	long num;
};

// Labels are zeroed before the init slots run, so a policy can take a zero slot to mean it has
// stored nothing yet.
struct label {
	uint32_t flags;
	union mac_slot slots[MAC_MAX_SLOTS];
};

// Registration after boot is refused with EBUSY.
inline constexpr uint32_t MAC_POLICY_NOTLATE = 0x1;
// Without it unregistering gives EBUSY. With it a policy goes on the dynamic list even during
// boot, since the static list is walked without protection against removal.
inline constexpr uint32_t MAC_POLICY_UNLOADOK = 0x2;
// One registered policy with this flag is enough to set mac_labelmbufs, which is cleared when the
// last such policy leaves.
inline constexpr uint32_t MAC_POLICY_LABELMBUFS = 0x4;
// Has the same value as MAC_POLICY_NOTLATE but belongs in runtime_flags, so neither may be tested
// against the other's word.
inline constexpr uint32_t MAC_POLICY_REGISTERED = 0x1;

struct mac_policy_ops;

// The framework links this very record into a list and does not copy it, so it must stay in memory
// until unregistering succeeds.
struct mac_policy_conf {
	// Compared with strcmp when a duplicate is refused with EEXIST and when a policy system call
	// is routed by name.
	const char *name;
	const char *fullname;
	// Must not be null: registration reads ops->policy_init without a test. Single entries in the
	// table may be null.
	struct mac_policy_ops *ops;
	// Read again at unregistering and whenever mac_labelmbufs is recomputed, so it must keep its
	// value after registration.
	uint32_t loadtime_flags;
	int *slot_index;                  // where the assigned label slot goes; null: none
	// Written by the framework. Start it at 0, since a preset MAC_POLICY_REGISTERED would let
	// unregistering act on a record that was never linked.
	uint32_t runtime_flags;
	// A single link, so a record can be on the static or the dynamic list but not on both.
	LIST_ENTRY(mac_policy_conf) list;
};

// A spare slot: no entry point calls it.
typedef void (*mac_spare_t)(void);

// The framework's code and a module's table must agree on every position, so inserting, removing
// or reordering members breaks modules built against the old order. A new operation can take over
// a spare, which leaves the other positions unchanged.
struct mac_policy_ops {
	// 0-2 policy life
	void (*policy_destroy)(struct mac_policy_conf *mpc);
	// Runs after the label slot is assigned and the record is linked, so the slot index is ready
	// to use. It returns nothing and cannot stop the registration.
	void (*policy_init)(struct mac_policy_conf *mpc);
	// Results are not merged: the first policy with the given name and a non-null entry answers
	// alone.
	int (*policy_syscall)(struct thread *td, int call, uvaddr_t arg);
	// 3-22 label initialisation
	void (*init_bpfdesc_label)(struct label *label);
	void (*init_cred_label)(struct label *label);
	void (*init_devfsdirent_label)(struct label *label);
	// Each name here takes one position, so these three fill slots 6 to 8.
	mac_spare_t spare_init_1, spare_init_2, spare_init_3;
	// The entry names for msgmsg, msgqueue, sem and shm are pasted together by SYSV_LABEL in
	// mac_ipc.cc, so a renamed member must be matched by the kind there.
	void (*init_sysv_msgmsg_label)(struct label *label);
	void (*init_sysv_msgqueue_label)(struct label *label);
	void (*init_sysv_sem_label)(struct label *label);
	void (*init_sysv_shm_label)(struct label *label);
	mac_spare_t spare_init_4;
	// Takes a flag and returns int, so it does not fit MAC_LABEL_ALLOC, which passes the label
	// alone and ignores any result. The same goes for the two socket entries below.
	int (*init_mbuf_label)(struct label *label, int flag);
	void (*init_mount_label)(struct label *label);
	void (*init_mount_fs_label)(struct label *label);
	int (*init_socket_label)(struct label *label, int flag);
	int (*init_socket_peer_label)(struct label *label, int flag);
	void (*init_pipe_label)(struct label *label);
	void (*init_posix_sem_label)(struct label *label);
	void (*init_proc_label)(struct label *label);
	void (*init_vnode_label)(struct label *label);
	// 23-42 label destruction
	void (*destroy_bpfdesc_label)(struct label *label);
	// The group repeats the init group's order 20 positions on: init_pipe_label is slot 19 and
	// destroy_pipe_label is slot 39.
	void (*destroy_cred_label)(struct label *label);
	void (*destroy_devfsdirent_label)(struct label *label);
	mac_spare_t spare_destroy_1, spare_destroy_2, spare_destroy_3;
	void (*destroy_sysv_msgmsg_label)(struct label *label);
	void (*destroy_sysv_msgqueue_label)(struct label *label);
	void (*destroy_sysv_sem_label)(struct label *label);
	void (*destroy_sysv_shm_label)(struct label *label);
	mac_spare_t spare_destroy_4;
	void (*destroy_mbuf_label)(struct label *label);
	void (*destroy_mount_label)(struct label *label);
	void (*destroy_mount_fs_label)(struct label *label);
	void (*destroy_socket_label)(struct label *label);
	void (*destroy_socket_peer_label)(struct label *label);
	void (*destroy_pipe_label)(struct label *label);
	void (*destroy_posix_sem_label)(struct label *label);
	void (*destroy_proc_label)(struct label *label);
	void (*destroy_vnode_label)(struct label *label);
	// 43-46 System V clean-up
	void (*cleanup_sysv_msgmsg)(struct label *msglabel);
	// Unlike the destroy entries, the clean-up ones leave the label allocated, so the policy must
	// leave its slot fit for further use or for a later destroy.
	void (*cleanup_sysv_msgqueue)(struct label *msqlabel);
	void (*cleanup_sysv_sem)(struct label *semalabel);
	void (*cleanup_sysv_shm)(struct label *shmlabel);
	// 47-53 label copy
	void (*copy_cred_label)(struct label *src, struct label *dest);
	mac_spare_t spare_copy_1;
	void (*copy_mbuf_label)(struct label *src, struct label *dest);
	mac_spare_t spare_copy_2;
	// Both labels must have been through init_pipe_label. dest may hold earlier data, which the
	// policy has to replace, and failure cannot be reported.
	void (*copy_pipe_label)(struct label *src, struct label *dest);
	void (*copy_socket_label)(struct label *src, struct label *dest);
	void (*copy_vnode_label)(struct label *src, struct label *dest);
	// 54-66 label text
	int (*externalize_cred_label)(struct label *label, char *element_name, struct sbuf *sb, int *claimed);
	mac_spare_t spare_ext_1, spare_ext_2;
	// The element's name and a slash are already in sb when this is called, so the policy appends
	// just the value and counts itself in claimed. A total other than 1 fails the whole request
	// unless the element was optional and unclaimed.
	int (*externalize_pipe_label)(struct label *label, char *element_name, struct sbuf *sb, int *claimed);
	int (*externalize_socket_label)(struct label *label, char *element_name, struct sbuf *sb, int *claimed);
	// Has no internalize partner, so a peer label can be turned into text but not parsed from it.
	int (*externalize_socket_peer_label)(struct label *label, char *element_name, struct sbuf *sb, int *claimed);
	int (*externalize_vnode_label)(struct label *label, char *element_name, struct sbuf *sb, int *claimed);
	int (*internalize_cred_label)(struct label *label, char *element_name, char *element_data, int *claimed);
	mac_spare_t spare_int_1, spare_int_2;
	// Both strings point into the caller's buffer, cut in place; a policy that needs the data
	// later must copy it.
	int (*internalize_pipe_label)(struct label *label, char *element_name, char *element_data, int *claimed);
	int (*internalize_socket_label)(struct label *label, char *element_name, char *element_data, int *claimed);
	int (*internalize_vnode_label)(struct label *label, char *element_name, char *element_data, int *claimed);
	// 67-78 vnode, mount and devfs labelling
	void (*associate_vnode_devfs)(struct mount *mp, struct label *fslabel, struct devfs_dirent *de,
	    struct label *delabel, struct vnode *vp, struct label *vlabel);
	int (*associate_vnode_extattr)(struct mount *mp, struct label *fslabel, struct vnode *vp, struct label *vlabel);
	void (*associate_vnode_singlelabel)(struct mount *mp, struct label *fslabel, struct vnode *vp,
	    struct label *vlabel);
	void (*create_devfs_device)(struct ucred *cred, struct mount *mp, struct cdev *dev, struct devfs_dirent *de,
	    struct label *label);
	void (*create_devfs_directory)(struct mount *mp, const char *dirname, int dirnamelen, struct devfs_dirent *de,
	    struct label *label);
	void (*create_devfs_symlink)(struct ucred *cred, struct mount *mp, struct devfs_dirent *dd,
	    struct label *ddlabel, struct devfs_dirent *de, struct label *delabel);
	mac_spare_t spare_vfs_1;
	int (*create_vnode_extattr)(struct ucred *cred, struct mount *mp, struct label *fslabel, struct vnode *dvp,
	    struct label *dlabel, struct vnode *vp, struct label *vlabel, struct componentname *cnp);
	void (*create_mount)(struct ucred *cred, struct mount *mp, struct label *mntlabel, struct label *fslabel);
	void (*relabel_vnode)(struct ucred *cred, struct vnode *vp, struct label *vnodelabel, struct label *label);
	int (*setlabel_vnode_extattr)(struct ucred *cred, struct vnode *vp, struct label *vlabel,
	    struct label *intlabel);
	void (*update_devfsdirent)(struct mount *mp, struct devfs_dirent *de, struct label *delabel,
	    struct vnode *vp, struct label *vlabel);
	// 79-103 socket, pipe, IPC, packet and capture labelling
	void (*create_mbuf_from_socket)(struct socket *so, struct label *solabel, struct mbuf *m,
	    struct label *mlabel);
	void (*create_socket)(struct ucred *cred, struct socket *so, struct label *solabel);
	void (*create_socket_from_socket)(struct socket *oldso, struct label *oldlabel, struct socket *newso,
	    struct label *newlabel);
	void (*relabel_socket)(struct ucred *cred, struct socket *so, struct label *solabel, struct label *newlabel);
	// Runs once the merged answer of check_pipe_relabel is 0 or when pipe enforcement is off, so
	// it must not count on its own check having been asked.
	void (*relabel_pipe)(struct ucred *cred, struct pipepair *pp, struct label *pplabel, struct label *newlabel);
	void (*set_socket_peer_from_mbuf)(struct mbuf *m, struct label *mlabel, struct socket *so,
	    struct label *sopeerlabel);
	void (*set_socket_peer_from_socket)(struct socket *oldso, struct label *oldlabel, struct socket *newso,
	    struct label *newpeerlabel);
	void (*create_pipe)(struct ucred *cred, struct pipepair *pp, struct label *pplabel);
	void (*create_sysv_msgmsg)(struct ucred *cred, struct msqid_kernel *msq, struct label *msqlabel,
	    struct msg *msg, struct label *msglabel);
	void (*create_sysv_msgqueue)(struct ucred *cred, struct msqid_kernel *msq, struct label *msqlabel);
	void (*create_sysv_sem)(struct ucred *cred, struct semid_kernel *sema, struct label *semalabel);
	void (*create_sysv_shm)(struct ucred *cred, struct shmid_kernel *shm, struct label *shmlabel);
	void (*create_posix_sem)(struct ucred *cred, struct ksem *ks, struct label *label);
	void (*create_bpfdesc)(struct ucred *cred, struct bpfdesc *d, struct label *label);
	// Seven names in one declaration are seven slots, 93 to 99; dropping one would move everything
	// after it.
	mac_spare_t spare_net_1, spare_net_2, spare_net_3, spare_net_4, spare_net_5, spare_net_6, spare_net_7;
	void (*create_mbuf_from_bpfdesc)(struct bpfdesc *d, struct label *dlabel, struct mbuf *m,
	    struct label *mlabel);
	mac_spare_t spare_net_8, spare_net_9;
	void (*create_mbuf_netlayer)(struct mbuf *oldm, struct label *oldlabel, struct mbuf *newm,
	    struct label *newlabel);
	// 104-120 exec, process and credential
	mac_spare_t spare_proc_1, spare_proc_2, spare_proc_3, spare_proc_4, spare_proc_5, spare_proc_6;
	void (*execve_transition)(struct ucred *old, struct ucred *newcred, struct vnode *vp,
	    struct label *vnodelabel, struct label *interpvnodelabel, struct image_params *imgp,
	    struct label *execlabel);
	int (*execve_will_transition)(struct ucred *old, struct vnode *vp, struct label *vnodelabel,
	    struct label *interpvnodelabel, struct image_params *imgp, struct label *execlabel);
	void (*create_proc0)(struct ucred *cred);
	void (*create_proc1)(struct ucred *cred);
	void (*relabel_cred)(struct ucred *cred, struct label *newlabel);
	mac_spare_t spare_proc_7;
	void (*thread_user_return)(struct thread *td);
	mac_spare_t spare_proc_8, spare_proc_9;
	int (*check_cred_relabel)(struct ucred *cred, struct label *newlabel);
	int (*check_cred_visible)(struct ucred *u1, struct ucred *u2);
	// 121-158 checks: System V IPC, kernel environment, modules, mounts
	mac_spare_t spare_chk_1, spare_chk_2, spare_chk_3, spare_chk_4, spare_chk_5, spare_chk_6, spare_chk_7,
	    spare_chk_8, spare_chk_9, spare_chk_10, spare_chk_11, spare_chk_12, spare_chk_13, spare_chk_14;
	// Receives the labels of both message and queue; msgrcv and msgrmid below get the message's
	// label alone.
	int (*check_sysv_msgmsq)(struct ucred *cred, struct msg *msg, struct label *msglabel,
	    struct msqid_kernel *msq, struct label *msqlabel);
	int (*check_sysv_msgrcv)(struct ucred *cred, struct msg *msg, struct label *msglabel);
	int (*check_sysv_msgrmid)(struct ucred *cred, struct msg *msg, struct label *msglabel);
	int (*check_sysv_msqget)(struct ucred *cred, struct msqid_kernel *msq, struct label *msqlabel);
	int (*check_sysv_msqsnd)(struct ucred *cred, struct msqid_kernel *msq, struct label *msqlabel);
	int (*check_sysv_msqrcv)(struct ucred *cred, struct msqid_kernel *msq, struct label *msqlabel);
	int (*check_sysv_msqctl)(struct ucred *cred, struct msqid_kernel *msq, struct label *msqlabel, int cmd);
	int (*check_sysv_semctl)(struct ucred *cred, struct semid_kernel *sema, struct label *semalabel, int cmd);
	int (*check_sysv_semget)(struct ucred *cred, struct semid_kernel *sema, struct label *semalabel);
	int (*check_sysv_semop)(struct ucred *cred, struct semid_kernel *sema, struct label *semalabel,
	    size_t accesstype);
	int (*check_sysv_shmat)(struct ucred *cred, struct shmid_kernel *shm, struct label *shmlabel, int shmflg);
	int (*check_sysv_shmctl)(struct ucred *cred, struct shmid_kernel *shm, struct label *shmlabel, int cmd);
	int (*check_sysv_shmdt)(struct ucred *cred, struct shmid_kernel *shm, struct label *shmlabel);
	int (*check_sysv_shmget)(struct ucred *cred, struct shmid_kernel *shm, struct label *shmlabel, int shmflg);
	int (*check_kenv_dump)(struct ucred *cred);
	int (*check_kenv_get)(struct ucred *cred, char *name);
	// Every policy gets the caller's own name and value pointers, so text changed here is seen by
	// later policies and by the caller. The kenv checks are gated by mac_enforce_system.
	int (*check_kenv_set)(struct ucred *cred, char *name, char *value);
	int (*check_kenv_unset)(struct ucred *cred, char *name);
	// Governed by mac_enforce_kld, like the two below it; vp is not null here because its label
	// has been read to make the call.
	int (*check_kld_load)(struct ucred *cred, struct vnode *vp, struct label *vlabel);
	int (*check_kld_stat)(struct ucred *cred);
	int (*check_kld_unload)(struct ucred *cred);
	mac_spare_t spare_chk_15, spare_chk_16;
	int (*check_mount_stat)(struct ucred *cred, struct mount *mp, struct label *mntlabel);
	// 159-171 checks: pipes and POSIX semaphores
	mac_spare_t spare_pipe_1;
	// data is untyped and passed through as received; cmd is what tells a policy how to read it.
	int (*check_pipe_ioctl)(struct ucred *cred, struct pipepair *pp, struct label *pplabel, unsigned long cmd,
	    void *data);
	int (*check_pipe_poll)(struct ucred *cred, struct pipepair *pp, struct label *pplabel);
	int (*check_pipe_read)(struct ucred *cred, struct pipepair *pp, struct label *pplabel);
	// A nonzero answer from one policy keeps relabel_pipe from running for all of them.
	int (*check_pipe_relabel)(struct ucred *cred, struct pipepair *pp, struct label *pplabel,
	    struct label *newlabel);
	int (*check_pipe_stat)(struct ucred *cred, struct pipepair *pp, struct label *pplabel);
	int (*check_pipe_write)(struct ucred *cred, struct pipepair *pp, struct label *pplabel);
	int (*check_posix_sem_destroy)(struct ucred *cred, struct ksem *ks, struct label *label);
	int (*check_posix_sem_getvalue)(struct ucred *cred, struct ksem *ks, struct label *label);
	int (*check_posix_sem_open)(struct ucred *cred, struct ksem *ks, struct label *label);
	int (*check_posix_sem_post)(struct ucred *cred, struct ksem *ks, struct label *label);
	int (*check_posix_sem_unlink)(struct ucred *cred, struct ksem *ks, struct label *label);
	int (*check_posix_sem_wait)(struct ucred *cred, struct ksem *ks, struct label *label);
	// 172-184 checks: processes
	int (*check_proc_debug)(struct ucred *cred, struct proc *p);
	int (*check_proc_sched)(struct ucred *cred, struct proc *p);
	int (*check_proc_setuid)(struct ucred *cred, uid_t uid);
	int (*check_proc_seteuid)(struct ucred *cred, uid_t euid);
	int (*check_proc_setgid)(struct ucred *cred, gid_t gid);
	int (*check_proc_setegid)(struct ucred *cred, gid_t egid);
	int (*check_proc_setgroups)(struct ucred *cred, int ngroups, gid_t *gidset);
	int (*check_proc_setreuid)(struct ucred *cred, uid_t ruid, uid_t euid);
	int (*check_proc_setregid)(struct ucred *cred, gid_t rgid, gid_t egid);
	int (*check_proc_setresuid)(struct ucred *cred, uid_t ruid, uid_t euid, uid_t suid);
	int (*check_proc_setresgid)(struct ucred *cred, gid_t rgid, gid_t egid, gid_t sgid);
	int (*check_proc_signal)(struct ucred *cred, struct proc *p, int signum);
	int (*check_proc_wait)(struct ucred *cred, struct proc *p);
	// 185-197 checks: sockets
	int (*check_socket_accept)(struct ucred *cred, struct socket *so, struct label *solabel);
	int (*check_socket_bind)(struct ucred *cred, struct socket *so, struct label *solabel, struct sockaddr *sa);
	int (*check_socket_connect)(struct ucred *cred, struct socket *so, struct label *solabel,
	    struct sockaddr *sa);
	int (*check_socket_create)(struct ucred *cred, int domain, int type, int protocol);
	// No credential is passed: the decision has to rest on the socket, the packet and their
	// labels.
	int (*check_socket_deliver)(struct socket *so, struct label *solabel, struct mbuf *m, struct label *mlabel);
	mac_spare_t spare_sock_1;
	int (*check_socket_listen)(struct ucred *cred, struct socket *so, struct label *solabel);
	int (*check_socket_poll)(struct ucred *cred, struct socket *so, struct label *solabel);
	int (*check_socket_receive)(struct ucred *cred, struct socket *so, struct label *solabel);
	int (*check_socket_relabel)(struct ucred *cred, struct socket *so, struct label *solabel,
	    struct label *newlabel);
	int (*check_socket_send)(struct ucred *cred, struct socket *so, struct label *solabel);
	int (*check_socket_stat)(struct ucred *cred, struct socket *so, struct label *solabel);
	int (*check_socket_visible)(struct ucred *cred, struct socket *so, struct label *solabel);
	// 198-206 checks: system
	int (*check_sysarch_ioperm)(struct ucred *cred);
	// vp can be null, and vlabel is then null as well, so test before using either.
	int (*check_system_acct)(struct ucred *cred, struct vnode *vp, struct label *vlabel);
	int (*check_system_nfsd)(struct ucred *cred);
	int (*check_system_reboot)(struct ucred *cred, int howto);
	int (*check_system_settime)(struct ucred *cred);
	// Here vp is not null, unlike in check_system_acct, as its label is read to make the call.
	int (*check_system_swapon)(struct ucred *cred, struct vnode *vp, struct label *vlabel);
	int (*check_system_swapoff)(struct ucred *cred, struct vnode *vp, struct label *vlabel);
	int (*check_system_sysctl)(struct ucred *cred, struct sysctl_oid *oidp, void *arg1, int arg2,
	    struct sysctl_req *req);
	mac_spare_t spare_sys_1;
	// 207-240 checks: vnodes
	int (*check_vnode_access)(struct ucred *cred, struct vnode *vp, struct label *label, int acc_mode);
	int (*check_vnode_chdir)(struct ucred *cred, struct vnode *dvp, struct label *dlabel);
	int (*check_vnode_chroot)(struct ucred *cred, struct vnode *dvp, struct label *dlabel);
	int (*check_vnode_create)(struct ucred *cred, struct vnode *dvp, struct label *dlabel,
	    struct componentname *cnp, struct vattr *vap);
	int (*check_vnode_delete)(struct ucred *cred, struct vnode *dvp, struct label *dlabel, struct vnode *vp,
	    struct label *label, struct componentname *cnp);
	int (*check_vnode_deleteacl)(struct ucred *cred, struct vnode *vp, struct label *label, int type);
	int (*check_vnode_deleteextattr)(struct ucred *cred, struct vnode *vp, struct label *label,
	    int attrnamespace, const char *name);
	int (*check_vnode_exec)(struct ucred *cred, struct vnode *vp, struct label *label,
	    struct image_params *imgp, struct label *execlabel);
	int (*check_vnode_getacl)(struct ucred *cred, struct vnode *vp, struct label *label, int type);
	int (*check_vnode_getextattr)(struct ucred *cred, struct vnode *vp, struct label *label,
	    int attrnamespace, const char *name, struct uio *uio);
	mac_spare_t spare_vn_1;
	int (*check_vnode_link)(struct ucred *cred, struct vnode *dvp, struct label *dlabel, struct vnode *vp,
	    struct label *label, struct componentname *cnp);
	int (*check_vnode_listextattr)(struct ucred *cred, struct vnode *vp, struct label *label, int attrnamespace);
	int (*check_vnode_lookup)(struct ucred *cred, struct vnode *dvp, struct label *dlabel,
	    struct componentname *cnp);
	int (*check_vnode_mmap)(struct ucred *cred, struct vnode *vp, struct label *label, int prot, int flags);
	// Returns nothing although it is named as a check: the answer goes back through prot.
	// MAC_CHECK cannot call it, because that macro needs a value to merge.
	void (*check_vnode_mmap_downgrade)(struct ucred *cred, struct vnode *vp, struct label *label, int *prot);
	int (*check_vnode_mprotect)(struct ucred *cred, struct vnode *vp, struct label *label, int prot);
	int (*check_vnode_open)(struct ucred *cred, struct vnode *vp, struct label *label, int acc_mode);
	// This one, read, stat and write take two credentials where the other vnode checks take one,
	// so mind which of the two a rule is meant for.
	int (*check_vnode_poll)(struct ucred *active_cred, struct ucred *file_cred, struct vnode *vp,
	    struct label *label);
	int (*check_vnode_read)(struct ucred *active_cred, struct ucred *file_cred, struct vnode *vp,
	    struct label *label);
	int (*check_vnode_readdir)(struct ucred *cred, struct vnode *dvp, struct label *dlabel);
	int (*check_vnode_readlink)(struct ucred *cred, struct vnode *vp, struct label *label);
	int (*check_vnode_relabel)(struct ucred *cred, struct vnode *vp, struct label *vnodelabel,
	    struct label *newlabel);
	int (*check_vnode_rename_from)(struct ucred *cred, struct vnode *dvp, struct label *dlabel,
	    struct vnode *vp, struct label *label, struct componentname *cnp);
	int (*check_vnode_rename_to)(struct ucred *cred, struct vnode *dvp, struct label *dlabel, struct vnode *vp,
	    struct label *label, int samedir, struct componentname *cnp);
	int (*check_vnode_revoke)(struct ucred *cred, struct vnode *vp, struct label *label);
	int (*check_vnode_setacl)(struct ucred *cred, struct vnode *vp, struct label *label, int type,
	    struct acl *acl);
	int (*check_vnode_setextattr)(struct ucred *cred, struct vnode *vp, struct label *label,
	    int attrnamespace, const char *name, struct uio *uio);
	int (*check_vnode_setflags)(struct ucred *cred, struct vnode *vp, struct label *label, u_long flags);
	int (*check_vnode_setmode)(struct ucred *cred, struct vnode *vp, struct label *label, uint16_t mode);
	int (*check_vnode_setowner)(struct ucred *cred, struct vnode *vp, struct label *label, uid_t uid, gid_t gid);
	int (*check_vnode_setutimes)(struct ucred *cred, struct vnode *vp, struct label *label,
	    struct timespec atime, struct timespec mtime);
	int (*check_vnode_stat)(struct ucred *active_cred, struct ucred *file_cred, struct vnode *vp,
	    struct label *label);
	int (*check_vnode_write)(struct ucred *active_cred, struct ucred *file_cred, struct vnode *vp,
	    struct label *label);
	// 241-243 privilege and packet capture
	int (*check_priv)(struct ucred *cred, int priv);
	// Has the signature of check_priv, so the compiler cannot notice the two being swapped in a
	// policy's table.
	int (*priv_grant)(struct ucred *cred, int priv);
	int (*check_bpf_setif)(struct bpfdesc *d, struct ifd_t *ifd, struct ifl_t *ifl);
};
// Catches an added or removed entry, but not two swapped ones, which keep the size; the offsets
// below narrow that gap. A swap of two entries inside one group can still pass, for example
// check_kld_stat and check_kld_unload.
static_assert(sizeof(struct mac_policy_ops) == 244 * sizeof(void (*)(void)), "mac_policy_ops has 244 slots");
// Slots count from 0, so three entries precede this one; with 8-byte pointers the offset is 24.
static_assert(offsetof(struct mac_policy_ops, init_bpfdesc_label) == 3 * sizeof(void *), "slot 3");
static_assert(offsetof(struct mac_policy_ops, destroy_bpfdesc_label) == 23 * sizeof(void *), "slot 23");
static_assert(offsetof(struct mac_policy_ops, cleanup_sysv_msgmsg) == 43 * sizeof(void *), "slot 43");
static_assert(offsetof(struct mac_policy_ops, copy_cred_label) == 47 * sizeof(void *), "slot 47");
static_assert(offsetof(struct mac_policy_ops, externalize_cred_label) == 54 * sizeof(void *), "slot 54");
static_assert(offsetof(struct mac_policy_ops, associate_vnode_devfs) == 67 * sizeof(void *), "slot 67");
static_assert(offsetof(struct mac_policy_ops, create_mbuf_from_socket) == 79 * sizeof(void *), "slot 79");
// The group starts at 104 with six spares, so its first named entry is slot 110.
static_assert(offsetof(struct mac_policy_ops, execve_transition) == 110 * sizeof(void *), "slot 110");
static_assert(offsetof(struct mac_policy_ops, check_cred_visible) == 120 * sizeof(void *), "slot 120");
static_assert(offsetof(struct mac_policy_ops, check_sysv_msgmsq) == 135 * sizeof(void *), "slot 135");
static_assert(offsetof(struct mac_policy_ops, check_mount_stat) == 158 * sizeof(void *), "slot 158");
static_assert(offsetof(struct mac_policy_ops, check_proc_debug) == 172 * sizeof(void *), "slot 172");
static_assert(offsetof(struct mac_policy_ops, check_socket_accept) == 185 * sizeof(void *), "slot 185");
static_assert(offsetof(struct mac_policy_ops, check_sysarch_ioperm) == 198 * sizeof(void *), "slot 198");
static_assert(offsetof(struct mac_policy_ops, check_vnode_access) == 207 * sizeof(void *), "slot 207");
// Three entries remain from here, 241 to 243, which brings the total to the 244 asserted above.
static_assert(offsetof(struct mac_policy_ops, check_priv) == 241 * sizeof(void *), "slot 241");

// A policy's slot in a label.
#define SLOT(l, k) ((l)->slots[(k)].ptr)

// The module event handler every policy module names.
int mac_policy_modevent(struct module *mod, int type, void *data);

#endif
