// Interpreter scripts: a file starting with "#!" runs through the program
// its first line names, one level deep.
#include "sys/errno.h"
#include "sys/imgact.h"
#include "sys/imgact_elf.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "sys/vnode.h"

static bool shell_blank(char c) { return c == ' ' || c == '\t'; }

int exec_shell_imgact(struct image_params *imgp)
{
	const char *h = (const char *)imgp->image_header;
	if (h[0] != '#' || h[1] != '!')
		return -1;
	// The interpreter of a script may not be a script.
	if (imgp->interpreted)
		return ENOEXEC;
	imgp->interpreted = 1;
	uint64_t size = imgp->attr->va_size;
	const char *end = h + (size < PAGE_SIZE ? size : PAGE_SIZE);
	const char *p = h + 2;
	while (p < end && shell_blank(*p))
		p++;
	if (p >= end)
		return ENOEXEC;
	const char *name = p;
	while (p < end && !shell_blank(*p) && *p != '\n' && *p != '\0')
		p++;
	size_t namelen = (size_t)(p - name);
	if (namelen == 0)
		return ENOEXEC;
	if (namelen >= EXEC_INTERP_MAX)
		return ENAMETOOLONG;
	while (p < end && shell_blank(*p))
		p++;
	// The rest of the line is one argument, blanks and all.
	const char *opt = p;
	while (p < end && *p != '\n' && *p != '\0')
		p++;
	while (p > opt && shell_blank(p[-1]))
		p--;
	size_t optlen = (size_t)(p - opt);

	// interpreter [argument] path, then the caller's arguments from the second.
	struct image_args *args = imgp->args;
	size_t fnamelen = strlen(args->fname);
	size_t first = args->argc > 0 ? strlen(args->begin_argv) + 1 : 0;
	size_t add = namelen + 1 + (optlen != 0 ? optlen + 1 : 0) + fnamelen + 1;
	if (add > first && add - first > args->stringspace)
		return E2BIG;
	size_t rest = (size_t)(args->endp - args->begin_argv) - first;
	char *tail = (char *)malloc(rest + 1, M_TEMP, M_WAITOK);
	bcopy(args->begin_argv + first, tail, rest);
	char *d = args->begin_argv;
	bcopy(name, d, namelen);
	d[namelen] = '\0';
	d += namelen + 1;
	if (optlen != 0) {
		bcopy(opt, d, optlen);
		d[optlen] = '\0';
		d += optlen + 1;
	}
	bcopy(args->fname, d, fnamelen + 1);
	d += fnamelen + 1;
	bcopy(tail, d, rest);
	free(tail, M_TEMP);
	ptrdiff_t grow = (ptrdiff_t)add - (ptrdiff_t)first;
	args->begin_envv += grow;
	args->endp += grow;
	args->stringspace = (uint32_t)((ptrdiff_t)args->stringspace - grow);
	args->argc = (args->argc > 1 ? args->argc : 1) + 1 + (optlen != 0 ? 1 : 0);

	bcopy(name, imgp->interpreter_name, namelen);
	imgp->interpreter_name[namelen] = '\0';
	return 0;
}

int shell_modevent(struct module *, int what, void *arg)
{
	return exec_modevent(what, (const struct execsw *)arg, "shellregister failed\n", "shell unregister failed\n");
}

// Scripts are tried before the ELF activator.
static const struct execsw shell_execsw = {exec_shell_imgact, "#!"};
static moduledata_t shell_mod = {"shell", shell_modevent, (void *)&shell_execsw};
DECLARE_MODULE(shell, shell_mod, SI_SUB_EXEC, SI_ORDER_MIDDLE);
