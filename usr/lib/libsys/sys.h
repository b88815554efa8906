#ifndef _USR_SYS_H_
#define _USR_SYS_H_
// The system calls the test programs make, through the generated stubs,
// and the numbers they pass, from the system's own lists.
#include <stddef.h>

#define FCNTL_CONST(name, value) enum { name = (value) };
#define FILE_IOCTL(name, value)
#include "fcntl.def"
#undef FCNTL_CONST
#undef FILE_IOCTL

int __sys_open(const char *path, int flags, ...);
int __sys_write(int fd, const void *buf, size_t len);
void _exit(int status) __attribute__((noreturn));
// The error number of the last failed call.
extern int __sys_errno;
#endif
