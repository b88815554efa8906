#ifndef _TESTS_SYS_KERN_KT_EXEC_H_
#define _TESTS_SYS_KERN_KT_EXEC_H_

// An exec's state for the ELF activator over a file the caller holds
// locked: its first page from the file's bytes, one argument and one
// environment string (strings holds both with their NULs, the environment
// from envat), the calling process. For the activator's tests and fuzz
// target.
#include "sys/imgact.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"

struct kt_exec {
	uint8_t page[PAGE_SIZE];
	char interp[EXEC_PATH_MAX];
	struct vattr va;
	struct image_args args;
	struct image_params img;
};

inline void kt_exec_init(struct kt_exec *x, struct vnode *vp, const uint8_t *data, size_t size, char *strings,
    size_t len, size_t envat)
{
	bzero(x, sizeof(*x));
	memcpy(x->page, data, size < PAGE_SIZE ? size : PAGE_SIZE);
	x->args.begin_argv = strings;
	x->args.begin_envv = strings + envat;
	x->args.endp = strings + len;
	x->args.stringspace = (uint32_t)(ARG_MAX - len);
	x->args.argc = x->args.envc = 1;
	x->img.proc = curthread->td_proc;
	x->img.vp = vp;
	x->img.attr = &x->va;
	x->img.image_header = x->page;
	x->img.interpreter_name = x->interp;
	x->img.args = &x->args;
}

#endif
