/*
 * Gives system-call dispatch and the handlers a shared view of a call: the caller's argument words
 * fill a record, and the handler receives it as uap beside the calling thread. Field order and
 * width follow the caller's argument list, so moving, widening or inserting a field shifts those
 * after it. Fields of type uvaddr_t are user addresses, to be reached through copyin, copyout and
 * their relatives, not dereferenced. By BSD convention the int a handler returns is an error
 * number, 0 for success, while the call's own result travels through td.
 */
#ifndef _SYS_SYSPROTO_H_
#define _SYS_SYSPROTO_H_

// Handlers of the system-call table whose subsystems have no header of
// their own for them, with their argument records (see sys/sysent.h).
#include "sys/sysent.h"
#include "sys/types.h"

struct thread;

// open(2) of device nodes (kern_conf.cc).
struct open_args {
	uvaddr_t path;
	register_t flags;
	register_t mode;
};
int sys_open(struct thread *td, struct open_args *uap);

// sendfile(2) (uipc_sendfile.cc).
struct sendfile_args {
	register_t fd;
	register_t s;
	// The 64-bit file offset spans two 32-bit words, low half first: 0x180000000 arrives as
	// offset_lo 0x80000000 and offset_hi 1. The low half is unsigned, so its top bit is not
	// sign-extended over the high half when the two are joined.
	u_register_t offset_lo;
	u_register_t offset_hi;
	u_int nbytes;
	uvaddr_t hdtr;          // {header iovecs, count, trailer iovecs, count}, or 0
	uvaddr_t sbytes;        // 64 bits: bytes sent, or 0
	register_t flags;       // 1: no disk I/O
};
struct uio;
int sys_sendfile(struct thread *td, struct sendfile_args *uap);
// Here headers and trailers come as kernel uio records, whereas uap->hdtr is still a user address
// that has to be copied in first.
int kern_sendfile(struct thread *td, struct sendfile_args *uap, struct uio *hdr, struct uio *trl);

// Kernel files (kern_linker.cc).
struct kldfind_args {
	uvaddr_t file;
};
struct kldnext_args {
	register_t fileid;
};
struct kldstat_args {
	register_t fileid;
	uvaddr_t stat;          // struct kld_file_stat
};
struct kldsym_args {
	register_t fileid;      // 0: every file
	register_t cmd;
	uvaddr_t data;          // struct kld_sym_lookup
};
struct kldfirstmod_args {
	register_t fileid;
};
struct kldload_args {
	uvaddr_t file;          // a path, or a module's name
};
// With no flags word in this record, the handler has to settle the unload mode itself; kldunloadf
// leaves that choice to the caller.
struct kldunload_args {
	register_t fileid;
};
struct kldunloadf_args {
	register_t fileid;
	register_t flags;       // LINKER_UNLOAD_NORMAL or LINKER_UNLOAD_FORCE
};
int sys_kldload(struct thread *td, struct kldload_args *uap);
int sys_kldunload(struct thread *td, struct kldunload_args *uap);
int sys_kldunloadf(struct thread *td, struct kldunloadf_args *uap);
int sys_kldfirstmod(struct thread *td, struct kldfirstmod_args *uap);
int sys_kldfind(struct thread *td, struct kldfind_args *uap);
int sys_kldnext(struct thread *td, struct kldnext_args *uap);
int sys_kldstat(struct thread *td, struct kldstat_args *uap);
int sys_kldsym(struct thread *td, struct kldsym_args *uap);

// Modules (kern_module.cc).
struct modnext_args {
	register_t modid;       // 0: the first
};
struct modfnext_args {
	register_t modid;
};
struct modstat_args {
	register_t modid;
	uvaddr_t stat;          // struct module_stat
};
struct modfind_args {
	uvaddr_t name;
};
int sys_modnext(struct thread *td, struct modnext_args *uap);
int sys_modfnext(struct thread *td, struct modfnext_args *uap);
int sys_modstat(struct thread *td, struct modstat_args *uap);
int sys_modfind(struct thread *td, struct modfind_args *uap);

// profil(2) (kern_clock.cc): scale 0 stops, above 0x10000 is refused.
struct profil_args {
	uvaddr_t samples;
	u_int size;
	u_int offset;
	u_int scale;
};
int sys_profil(struct thread *td, struct profil_args *uap);

// Identity calls (kern_prot.cc).
int sys_getpid(struct thread *td, struct nosys_args *uap);
int sys_yield(struct thread *td, struct nosys_args *uap);
int sys_getppid(struct thread *td, struct nosys_args *uap);
int sys_getuid(struct thread *td, struct nosys_args *uap);
int sys_geteuid(struct thread *td, struct nosys_args *uap);
int sys_getgid(struct thread *td, struct nosys_args *uap);
int sys_getegid(struct thread *td, struct nosys_args *uap);
struct getlogin_args {
	uvaddr_t namebuf;
	u_int namelen;
};
struct setlogin_args {
	uvaddr_t namebuf;
};
// gidsetsize counts group ids, not bytes: with 4-byte ids, 3 entries occupy 12 bytes at gidset. By
// convention a size of 0 asks getgroups only for the number of groups.
struct getgroups_args {
	u_int gidsetsize;
	uvaddr_t gidset;
};
struct setgroups_args {
	u_int gidsetsize;
	uvaddr_t gidset;
};
struct setpgid_args {
	register_t pid;
	register_t pgid;
};
struct getpgid_args {
	register_t pid;
};
struct getsid_args {
	register_t pid;
};
struct setuid_args {
	register_t uid;
};
struct seteuid_args {
	register_t euid;
};
struct setgid_args {
	register_t gid;
};
struct setegid_args {
	register_t egid;
};
// By convention -1 in either word leaves that id unchanged, so -1 cannot be treated as an ordinary
// id here.
struct setreuid_args {
	register_t ruid;
	register_t euid;
};
struct setregid_args {
	register_t rgid;
	register_t egid;
};
struct setresuid_args {
	register_t ruid;
	register_t euid;
	register_t suid;
};
struct setresgid_args {
	register_t rgid;
	register_t egid;
	register_t sgid;
};
// The three ids go out to separate user addresses, so a fault on one is possible after another has
// been stored.
struct getresuid_args {
	uvaddr_t ruid;
	uvaddr_t euid;
	uvaddr_t suid;
};
struct getresgid_args {
	uvaddr_t rgid;
	uvaddr_t egid;
	uvaddr_t sgid;
};
int sys_getlogin(struct thread *td, struct getlogin_args *uap);
int sys_setlogin(struct thread *td, struct setlogin_args *uap);
int sys_getgroups(struct thread *td, struct getgroups_args *uap);
int sys_setgroups(struct thread *td, struct setgroups_args *uap);
int sys_getpgrp(struct thread *td, struct nosys_args *uap);
int sys_setpgid(struct thread *td, struct setpgid_args *uap);
int sys_getpgid(struct thread *td, struct getpgid_args *uap);
int sys_setsid(struct thread *td, struct nosys_args *uap);
int sys_getsid(struct thread *td, struct getsid_args *uap);
int sys_setuid(struct thread *td, struct setuid_args *uap);
int sys_seteuid(struct thread *td, struct seteuid_args *uap);
int sys_setgid(struct thread *td, struct setgid_args *uap);
int sys_setegid(struct thread *td, struct setegid_args *uap);
int sys_setreuid(struct thread *td, struct setreuid_args *uap);
int sys_setregid(struct thread *td, struct setregid_args *uap);
int sys_setresuid(struct thread *td, struct setresuid_args *uap);
int sys_setresgid(struct thread *td, struct setresgid_args *uap);
int sys_getresuid(struct thread *td, struct getresuid_args *uap);
int sys_getresgid(struct thread *td, struct getresgid_args *uap);
int sys_issetugid(struct thread *td, struct nosys_args *uap);
int sys___setugid(struct thread *td, struct nosys_args *uap);

// Table rows for kernel functions that take plain arguments.
struct sysctl_args {
	// The name is an array of integers and namelen counts its elements, not bytes.
	uvaddr_t name;
	u_int namelen;
	uvaddr_t old;
	// An address, unlike newlen, because the length goes both ways: buffer size in, data size out.
	uvaddr_t oldlenp;
	uvaddr_t newp;
	u_int newlen;
};
int sysent___sysctl(struct thread *td, struct sysctl_args *uap);

struct kenv_args {
	// Selects the operation, so one record serves them all and the meaning of the remaining words
	// depends on it.
	register_t what;
	uvaddr_t name;
	uvaddr_t value;
	register_t len;
};
int sysent_kenv(struct thread *td, struct kenv_args *uap);

// exit and wait4.
struct sys_exit_args {
	register_t rval;
};
struct wait4_args {
	// Signed, since negative values and 0 select groups of children instead of a single process.
	register_t pid;
	uvaddr_t status;
	register_t options;
	uvaddr_t rusage;
};
int sys_exit(struct thread *td, struct sys_exit_args *uap);
int sys_wait4(struct thread *td, struct wait4_args *uap);

// The host's identity and UUIDs (sys/kern/kern_mib.cc, kern_uuid.cc).
struct uuidgen_args {
	uvaddr_t store;
	// Counts UUIDs, not bytes: at 16 bytes each, a count of 4 fills 64 bytes at store.
	register_t count;
};
struct getdomainname_args {
	uvaddr_t domainname;
	// A signed word, unlike getlogin's namelen: a negative length turns into a huge one if
	// converted to size_t.
	register_t len;
};
struct setdomainname_args {
	uvaddr_t domainname;
	register_t len;
};
struct ogethostname_args {
	uvaddr_t hostname;
	register_t len;
};
struct osethostname_args {
	uvaddr_t hostname;
	register_t len;
};
struct osethostid_args {
	register_t hostid;
};
// No length accompanies the address, so the size written is fixed by the interface, not chosen by
// the caller.
struct uname_args {
	uvaddr_t name;
};
struct nosys_args;
int sys_uuidgen(struct thread *td, struct uuidgen_args *uap);
int sys_getdomainname(struct thread *td, struct getdomainname_args *uap);
int sys_setdomainname(struct thread *td, struct setdomainname_args *uap);
int sys_ogethostname(struct thread *td, struct ogethostname_args *uap);
int sys_osethostname(struct thread *td, struct osethostname_args *uap);
int sys_ogethostid(struct thread *td, struct nosys_args *uap);
int sys_osethostid(struct thread *td, struct osethostid_args *uap);
int sys_oquota(struct thread *td, struct nosys_args *uap);
int sys_uname(struct thread *td, struct uname_args *uap);

#endif
