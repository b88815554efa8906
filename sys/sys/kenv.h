#ifndef _SYS_KENV_H_
#define _SYS_KENV_H_

// The dynamic kernel environment and the kenv system call.
#include "sys/types.h"

struct thread;
struct sx;

inline constexpr int KENV_SIZE = 512;        // entries of the dynamic table
inline constexpr int KENV_MNAMELEN = 128;    // a name with its NUL
inline constexpr int KENV_MVALLEN = 128;     // a value with its NUL

// Requests of kenv.
inline constexpr int KENV_GET = 0;
inline constexpr int KENV_SET = 1;
inline constexpr int KENV_UNSET = 2;
inline constexpr int KENV_DUMP = 3;

extern char **kenvp;
extern int dynamic_kenv;
extern struct sx kenv_lock;
extern int unprivileged_read_kenv;

void init_static_kenv(char *buf, size_t len);

// kenv(what, name, value, length) with name and value in the given space
// (UIO_USERSPACE or UIO_SYSSPACE); the call's result in retval.
int kern_kenv(struct thread *td, int what, const char *name, char *value, int len, int seg, int *retval);
int sys_kenv(struct thread *td, int what, uvaddr_t name, uvaddr_t value, int len, int *retval);

#endif
