#ifndef _SYS_SYSTM_H_
#define _SYS_SYSTM_H_

// Kernel-wide declarations every subsystem uses.
#include <cstdarg>

#include "sys/libkern.h"
#include "sys/types.h"

#define __predict_true(exp) __builtin_expect(!!(exp), 1)
#define __predict_false(exp) __builtin_expect(!!(exp), 0)
#define __unused __attribute__((unused))
#define __packed __attribute__((packed))
#define __aligned(x) __attribute__((aligned(x)))
#define __dead2 __attribute__((noreturn))
#define __containerof(p, s, m) ((s *)((char *)(p) - offsetof(s, m)))

extern int boothowto;            // boot flags from the loader
extern int bootverbose;
extern const char *panicstr;     // non-null while panicking
extern int kdb_active;
extern char version[];
extern char copyright[];
extern char trademark[];
extern const char ostype[];
extern const char osrelease[];
// The host's identity (kern.hostname, kern.domainname, kern.hostid), the
// booted file's name and the machine's names; the board's own identifier
// and memory size in 512-byte blocks (0: the page count's).
extern char hostname[];
extern char domainname[];
extern unsigned long hostid;
extern char kernelname[];
extern char machine[];
extern char machine_arch[];
extern const char kern_ident[];
extern int platform_sysctl_hw_512bmem;

// Kernel printf family.
typedef void kvprintf_fn_t(int, void *);
int kvprintf(const char *fmt, kvprintf_fn_t *func, void *arg, int radix, va_list ap);
int printf(const char *fmt, ...);
int vprintf(const char *fmt, va_list ap);
void log(int level, const char *fmt, ...);
int logv(int level, int radix, const char *fmt, va_list ap);
void vlog(int level, const char *fmt, va_list ap);
int sprintf(char *buf, const char *fmt, ...);
int vsprintf(char *buf, const char *fmt, va_list ap);
int snprintf(char *buf, size_t size, const char *fmt, ...);
int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
int vsnrprintf(char *buf, size_t size, int radix, const char *fmt, va_list ap);
// Formatted input from a string (subr_scanf.cc): the number of fields
// assigned, or -1 when the string ends before the first conversion.
int sscanf(const char *str, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));
int vsscanf(const char *str, const char *fmt, va_list ap) __attribute__((format(scanf, 2, 0)));
int uprintf(const char *fmt, ...);
struct proc;
struct tty;
void tprintf(struct proc *p, int pri, const char *fmt, ...);
int ttyprintf(struct tty *tp, const char *fmt, ...);
void tablefull(const char *name);
char *ksprintn(char *nbuf, uintmax_t num, int base, int *lenp);
void hexdump(const void *ptr, int length, const char *hdr, int flags);
void dump_memory(const void *addr, int len, int (*pr)(const char *, ...));

#define HD_COLUMN_MASK 0xff
#define HD_DELIM_MASK 0xff00
#define HD_OMIT_COUNT (1 << 16)
#define HD_OMIT_HEX (1 << 17)
#define HD_OMIT_CHARS (1 << 18)

[[noreturn]] void panic(const char *fmt, ...);

#define KASSERT(exp, msg)                                                      \
	do {                                                                   \
		if (__predict_false(!(exp)))                                   \
			panic msg;                                             \
	} while (0)

// The system's assertion message.
#define VASSERT(exp)                                                           \
	do {                                                                   \
		if (__predict_false(!(exp)))                                   \
			panic("Assertion %s (file %s, line %d) failed!", #exp, \
			    __FILE__, __LINE__);                               \
	} while (0)

// Console.
void cnputc(int c);
void cnputs(const char *s);
int cngetc(void);
void gets(char *buf, size_t size, int echo);
int cncheckc(void);
void cninit(void);

// Critical sections (no preemption of the running thread).
void critical_enter(void);
void critical_exit(void);

// Busy wait.
void DELAY(int usec);

// Kernel environment.
char *getenv(const char *name);
void freeenv(char *env);
int testenv(const char *name);
int getenv_int(const char *name, int *data);
int getenv_uint(const char *name, unsigned int *data);
int getenv_long(const char *name, long *data);
int getenv_ulong(const char *name, unsigned long *data);
int getenv_quad(const char *name, quad_t *data);
int getenv_string(const char *name, char *data, int size);
int setenv(const char *name, const char *value);
int unsetenv(const char *name);
extern char *kern_envp;

// Copies between the current process's address space and the kernel (the
// machine layer). 0, EFAULT on a bad user address, ENAMETOOLONG when a text
// does not fit.
int copyin(uvaddr_t uaddr, void *kaddr, size_t len);
int copyout(const void *kaddr, uvaddr_t uaddr, size_t len);
int copyinstr(uvaddr_t uaddr, void *kaddr, size_t len, size_t *done);
int copystr(const void *kfaddr, void *kdaddr, size_t len, size_t *done);
int copyoutstr(const void *kaddr, uvaddr_t uaddr, size_t len, size_t *done);
// Single user values: fetches give the value or -1 on a fault; stores give 0
// or -1. casuword stores newval when the word equals oldval and returns the
// word it found (-1 on a fault).
int32_t fuword(uvaddr_t uaddr);
int32_t fuword32(uvaddr_t uaddr);
int fusword(uvaddr_t uaddr);
int fubyte(uvaddr_t uaddr);
int suword(uvaddr_t uaddr, int32_t word);
int suword32(uvaddr_t uaddr, int32_t word);
int susword(uvaddr_t uaddr, int value);
int subyte(uvaddr_t uaddr, int value);
int fuswintr(uvaddr_t uaddr);
int suswintr(uvaddr_t uaddr, int value);
int32_t casuword(uvaddr_t uaddr, int32_t oldval, int32_t newval);
int32_t casuword32(uvaddr_t uaddr, int32_t oldval, int32_t newval);
extern int block_userspace_access;     // interrupt-context access refused while set

// Boot-time sizing (subr_param.cc).
void init_param1(void);
void init_param2(long physpages);
void init_param3(long kmempages);
extern int maxusers, maxproc, maxprocperuid, maxfiles, maxfilesperproc;
extern int nbuf, ncallout, lockable_mem_ratio;
extern long maxswzone, maxbcache, maxpipekva;
extern u_long maxtsiz, dfldsiz, maxdsiz, dflssiz, maxssiz, sgrowsiz;

#endif
