/*
 * Converts between POSIX.1e ACLs and plain mode bits, checks access against an ACL, and declares
 * the handlers that let programs get, set, test and delete ACLs. Handlers reach a file by path or
 * by descriptor, and each takes its arguments through one of four shared records.
 */
#ifndef _SYS_ACL_H_
#define _SYS_ACL_H_
// POSIX.1e access control lists: the record, and the routines for file
// systems that keep them.
#include "sys/sys/abi/acl.h"
#include "sys/types.h"

struct ucred;
// The fixed underlying type lets vaccess_acl_posix1e take the enum by value without its
// enumerators; the full definition must use the same type.
enum vtype : uint32_t;

struct acl *acl_alloc(int flags);
void acl_free(struct acl *aclp);
int acl_posix1e_check(struct acl *aclp);
mode_t acl_posix1e_acl_to_mode(struct acl *aclp);
mode_t acl_posix1e_perms_to_mode(struct acl_entry *acl_user_obj, struct acl_entry *acl_group_obj,
    struct acl_entry *acl_other);
// Under POSIX.1e a default ACL limits the creation mode: 0666 with entries worth 0750 gives 0640.
mode_t acl_posix1e_newfilemode(mode_t cmode, struct acl *dacl);
uint32_t acl_posix1e_mode_to_perm(uint32_t tag, mode_t mode);
struct acl_entry acl_posix1e_mode_to_entry(uint32_t tag, uid_t uid, gid_t gid, mode_t mode);
// Owner and group ids come separately because an ACL's owner and owning-group entries name no id.
int vaccess_acl_posix1e(enum vtype type, uid_t file_uid, gid_t file_gid, struct acl *aclp, int acc_mode,
    struct ucred *cred, int *privused);

// The system calls.
struct thread;
// Six handlers share this layout, the file and link forms of get, set and aclcheck.
struct __acl_file_args {
	uvaddr_t path;
	register_t type;
	uvaddr_t aclp;
};
struct __acl_fd_args {
	register_t filedes;
	register_t type;
	uvaddr_t aclp;
};
struct __acl_delete_file_args {
	uvaddr_t path;
	register_t type;
};
struct __acl_delete_fd_args {
	register_t filedes;
	register_t type;
};
int sys___acl_get_file(struct thread *td, struct __acl_file_args *uap);
int sys___acl_set_file(struct thread *td, struct __acl_file_args *uap);
int sys___acl_get_fd(struct thread *td, struct __acl_fd_args *uap);
int sys___acl_set_fd(struct thread *td, struct __acl_fd_args *uap);
int sys___acl_delete_file(struct thread *td, struct __acl_delete_file_args *uap);
int sys___acl_delete_fd(struct thread *td, struct __acl_delete_fd_args *uap);
int sys___acl_aclcheck_file(struct thread *td, struct __acl_file_args *uap);
int sys___acl_aclcheck_fd(struct thread *td, struct __acl_fd_args *uap);
int sys___acl_get_link(struct thread *td, struct __acl_file_args *uap);
int sys___acl_set_link(struct thread *td, struct __acl_file_args *uap);
int sys___acl_delete_link(struct thread *td, struct __acl_delete_file_args *uap);
int sys___acl_aclcheck_link(struct thread *td, struct __acl_file_args *uap);

#endif
