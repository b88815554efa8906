#ifndef _TESTS_SYS_KERN_KT_USER_H_
#define _TESTS_SYS_KERN_KT_USER_H_

// System calls from a test or a stand-in program through the real entry,
// with buffers in the caller's user space.
#include <initializer_list>

#include "sys/syscall_hosted.h"
#include "sys/systm.h"

// One call: the error, rv[0] in *r0.
static inline int kt_sc(int code, std::initializer_list<register_t> args, register_t *r0 = nullptr)
{
	register_t a[8] = {}, rv[2] = {};
	int n = 0;
	for (register_t v : args)
		a[n++] = v;
	int error = syscall_enter(code, a, n, rv);
	if (r0 != nullptr)
		*r0 = rv[0];
	return error;
}

// len bytes of zeroed user memory in the current process.
static inline uvaddr_t kt_umem(size_t len)
{
	uvaddr_t a = 0;
	if (hosted_user_alloc(len, &a) != 0)
		panic("kt_umem");
	return a;
}

#endif
