// The C side of process entry: the thread's TLS block (errno lives there),
// the environment, main, exit.
#include <string.h>
#include "sys.h"

char **environ;
extern int main(int argc, char **argv, char **envp);

// From the linker script: the initial TLS image and the block reserved for
// the main thread (the thread pointer, 8 bytes of control block, then the
// TLS data and zeroed data).
extern char __tdata_start[], __tdata_end[], __tls_block[], __tls_size[];

// A failed call: r0 holds the error number, which errno gets; the call
// returns -1 in r0 and r1.
long long __cerror(int error)
{
	errno = error;
	return -1;
}

void __start(int argc, char **argv, char **envp) __attribute__((noreturn));
void __start(int argc, char **argv, char **envp)
{
	memcpy(__tls_block + 8, __tdata_start, (size_t)(__tdata_end - __tdata_start));
	memset(__tls_block + 8 + (__tdata_end - __tdata_start), 0,
		(size_t)__tls_size - (size_t)(__tdata_end - __tdata_start));
	__sys_sysarch(ARM_SET_TP, __tls_block);
	environ = envp;
	_exit(main(argc, argv, envp));
}
