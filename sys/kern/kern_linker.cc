// The kernel linker: the list of kernel files with the kernel image first,
// the classes that read them, and symbol lookups in one file or across all
// of them. Files are made by their class; this kernel links no file from
// disk, so the list holds the kernel image alone.
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/linker.h"
#include "sys/mac.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/abi/kld.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/sysproto.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_LINKER, "linker", "kernel linker");

linker_file_t linker_kernel_file;

static struct mtx kld_mtx;
static TAILQ_HEAD(, linker_class) classes = TAILQ_HEAD_INITIALIZER(classes);
static TAILQ_HEAD(linker_file_list, linker_file) linker_files = TAILQ_HEAD_INITIALIZER(linker_files);
static int next_file_id = 1;
int kld_on_securelevel;
static int loadcnt;
static bool linker_no_more_classes;

static linker_file_t linker_find_file_by_id_locked(int id);

static void linker_init(void *)
{
	mtx_init(&kld_mtx, "kernel linker", nullptr, MTX_DEF);
	TAILQ_INIT(&classes);
	TAILQ_INIT(&linker_files);
}
SYSINIT(linker, SI_SUB_KLD, SI_ORDER_FIRST, linker_init, nullptr);

int linker_file_register_modules(linker_file_t lf)
{
	struct mod_metadata **start, **stop;
	if (linker_file_lookup_set(lf, "modmetadata_set", &start, &stop, nullptr) != 0) {
		// The kernel image's own set when its symbols do not name it.
		if (lf != linker_kernel_file)
			return 0;
		start = SET_BEGIN(modmetadata_set);
		stop = SET_LIMIT(modmetadata_set);
	}
	int first_error = 0;
	for (struct mod_metadata **mdp = start; mdp < stop; mdp++) {
		if ((*mdp)->md_type != MDT_MODULE)
			continue;
		const auto *moddata = static_cast<const moduledata_t *>((*mdp)->md_data);
		int error = module_register(moddata, lf);
		if (error) {
			printf("Module %s failed to register: %d\n", moddata->name, error);
			if (first_error == 0)
				first_error = error;
		}
	}
	return first_error;
}

// Before any module's own start-up step, which finds its record here.
static void linker_init_kernel_modules(void *)
{
	if (linker_kernel_file != nullptr)
		linker_file_register_modules(linker_kernel_file);
}
SYSINIT(linker_kernel, SI_SUB_KLD, SI_ORDER_ANY, linker_init_kernel_modules, nullptr);

static void linker_stop_class_add(void *) { linker_no_more_classes = true; }
SYSINIT(linker_class, SI_SUB_KLD, SI_ORDER_ANY, linker_stop_class_add, nullptr);

int linker_add_class(struct linker_class *cls)
{
	if (linker_no_more_classes)
		return EPERM;
	cls->refs++;
	TAILQ_INSERT_TAIL(&classes, cls, link);
	return 0;
}

// What a class answers for a method it does not have.
static int linker_error_method(void) { return ENXIO; }

static char *linker_strdup(const char *s)
{
	size_t n = strlen(s) + 1;
	char *d = static_cast<char *>(malloc(n, M_LINKER, M_WAITOK));
	memcpy(d, s, n);
	return d;
}

static const char *linker_basename(const char *path)
{
	const char *slash = strrchr(path, '/');
	if (slash == nullptr)
		return path;
	// A path ending in '/' keeps it.
	return slash[1] != '\0' ? slash + 1 : slash;
}

linker_file_t linker_make_file(const char *path, struct linker_class *cls)
{
	auto *lf = static_cast<linker_file_t>(malloc(cls->size, M_LINKER, M_WAITOK | M_ZERO));
	lf->ops = cls;
	lf->refs = 1;
	lf->userrefs = 0;
	lf->flags = 0;
	lf->filename = linker_strdup(linker_basename(path));
	lf->pathname = linker_strdup(path);
	mtx_lock(&kld_mtx);
	while (linker_find_file_by_id_locked(next_file_id) != nullptr)
		next_file_id++;
	lf->id = next_file_id;
	mtx_unlock(&kld_mtx);
	lf->loadcnt = ++loadcnt;
	lf->ndeps = 0;
	lf->deps = nullptr;
	STAILQ_INIT(&lf->common);
	TAILQ_INIT(&lf->modules);
	mtx_lock(&kld_mtx);
	TAILQ_INSERT_TAIL(&linker_files, lf, link);
	mtx_unlock(&kld_mtx);
	return lf;
}

// Method calls through a file's class.
static int LINKER_LOOKUP_SYMBOL(linker_file_t lf, const char *name, c_linker_sym_t *sym)
{
	auto m = lf->ops->methods->lookup_symbol;
	return m != nullptr ? m(lf, name, sym) : linker_error_method();
}

static int LINKER_SYMBOL_VALUES(linker_file_t lf, c_linker_sym_t sym, linker_symval_t *val)
{
	auto m = lf->ops->methods->symbol_values;
	return m != nullptr ? m(lf, sym, val) : linker_error_method();
}

static int LINKER_SEARCH_SYMBOL(linker_file_t lf, caddr_t value, c_linker_sym_t *sym, long *diffp)
{
	auto m = lf->ops->methods->search_symbol;
	return m != nullptr ? m(lf, value, sym, diffp) : linker_error_method();
}

caddr_t linker_file_lookup_symbol(linker_file_t file, const char *name, int deps)
{
	c_linker_sym_t sym;
	linker_symval_t symval;
	size_t common_size = 0;

	if (LINKER_LOOKUP_SYMBOL(file, name, &sym) == 0) {
		LINKER_SYMBOL_VALUES(file, sym, &symval);
		if (symval.value != nullptr)
			return symval.value;
		common_size = symval.size;     // a common symbol: storage on demand
	}
	if (deps)
		for (int i = 0; i < file->ndeps; i++) {
			caddr_t address = linker_file_lookup_symbol(file->deps[i], name, 0);
			if (address != nullptr)
				return address;
		}
	if (common_size == 0)
		return nullptr;
	struct common_symbol *cp;
	STAILQ_FOREACH(cp, &file->common, link)
		if (strcmp(cp->name, name) == 0)
			return cp->address;
	// One zeroed allocation: the record, the storage in words, the name.
	common_size = (common_size + sizeof(int) - 1) & ~(sizeof(int) - 1);
	size_t namelen = strlen(name) + 1;
	cp = static_cast<struct common_symbol *>(
	    malloc(sizeof(*cp) + common_size + namelen, M_LINKER, M_WAITOK | M_ZERO));
	cp->address = (caddr_t)(cp + 1);
	cp->name = cp->address + common_size;
	memcpy(cp->name, name, namelen);
	STAILQ_INSERT_TAIL(&file->common, cp, link);
	return cp->address;
}

int linker_file_lookup_set(linker_file_t file, const char *name, void *firstp, void *lastp, int *countp)
{
	auto m = file->ops->methods->lookup_set;
	return m != nullptr ? m(file, name, (void ***)firstp, (void ***)lastp, countp) : linker_error_method();
}

int linker_ctf_get(linker_file_t file, linker_ctf_t *out)
{
	auto m = file->ops->methods->ctf_get;
	return m != nullptr ? m(file, out) : linker_error_method();
}

int linker_file_function_listall(linker_file_t file, linker_function_nameval_callback_t *cb, void *ctx)
{
	auto m = file->ops->methods->each_function_nameval;
	return m != nullptr ? m(file, cb, ctx) : linker_error_method();
}

static int linker_each_function_name(linker_file_t file, linker_function_name_callback_t *cb, void *ctx)
{
	auto m = file->ops->methods->each_function_name;
	return m != nullptr ? m(file, cb, ctx) : linker_error_method();
}

int linker_file_foreach(int (*predicate)(linker_file_t, void *), void *ctx)
{
	linker_file_t lf;
	int retval = 0;
	mtx_lock(&kld_mtx);
	TAILQ_FOREACH(lf, &linker_files, link) {
		retval = predicate(lf, ctx);
		if (retval != 0)
			break;
	}
	mtx_unlock(&kld_mtx);
	return retval;
}

// The name as is, or with ".ko" appended.
static bool linker_name_matches(const char *filename, const char *name)
{
	if (strcmp(filename, name) == 0)
		return true;
	size_t n = strlen(name);
	return strncmp(filename, name, n) == 0 && strcmp(filename + n, ".ko") == 0;
}

static linker_file_t linker_find_file_by_name_locked(const char *name)
{
	linker_file_t lf;
	TAILQ_FOREACH(lf, &linker_files, link)
		if (linker_name_matches(lf->filename, name))
			return lf;
	return nullptr;
}

static linker_file_t linker_find_file_by_id_locked(int id)
{
	linker_file_t lf;
	TAILQ_FOREACH(lf, &linker_files, link)
		if (lf->id == id)
			return lf;
	return nullptr;
}

linker_file_t linker_find_file_by_name(const char *name)
{
	mtx_lock(&kld_mtx);
	linker_file_t lf = linker_find_file_by_name_locked(name);
	mtx_unlock(&kld_mtx);
	return lf;
}

linker_file_t linker_find_file_by_id(int id)
{
	mtx_lock(&kld_mtx);
	linker_file_t lf = linker_find_file_by_id_locked(id);
	mtx_unlock(&kld_mtx);
	return lf;
}

// Symbol walks across every file. The debugger's forms take no lock.
int linker_ddb_lookup(const char *symstr, c_linker_sym_t *sym)
{
	linker_file_t lf;
	TAILQ_FOREACH(lf, &linker_files, link)
		if (LINKER_LOOKUP_SYMBOL(lf, symstr, sym) == 0)
			return 0;
	return ENOENT;
}

int linker_ddb_search_symbol(caddr_t value, c_linker_sym_t *sym, long *diffp)
{
	linker_file_t lf;
	c_linker_sym_t best = nullptr, es;
	u_long diff, bestdiff = (u_long)(uintptr_t)value;
	long off;

	TAILQ_FOREACH(lf, &linker_files, link) {
		if (LINKER_SEARCH_SYMBOL(lf, value, &es, &off) != 0)
			continue;
		diff = (u_long)off;
		if (es != nullptr && diff < bestdiff) {
			best = es;
			bestdiff = diff;
		}
		if (bestdiff == 0)
			break;
	}
	if (best != nullptr) {
		*sym = best;
		*diffp = (long)bestdiff;
		return 0;
	}
	*sym = nullptr;
	*diffp = (long)(uintptr_t)value;
	return ENOENT;
}

int linker_ddb_symbol_values(c_linker_sym_t sym, linker_symval_t *symval)
{
	linker_file_t lf;
	TAILQ_FOREACH(lf, &linker_files, link)
		if (LINKER_SYMBOL_VALUES(lf, sym, symval) == 0)
			return 0;
	return ENOENT;
}

// Whether some file's function begins at value (the debugger calls
// nothing else): 0 when one does, ENOENT otherwise.
struct function_probe {
	caddr_t value;
	bool found;
};

static int linker_function_starts_at(linker_file_t, int, linker_symval_t *val, void *ctx)
{
	auto *probe = static_cast<struct function_probe *>(ctx);
	probe->found = val->value == probe->value;
	return probe->found ? EEXIST : 0;
}

int linker_ddb_function_at(caddr_t value)
{
	linker_file_t lf;
	struct function_probe probe = {value, false};
	TAILQ_FOREACH(lf, &linker_files, link) {
		(void)linker_file_function_listall(lf, linker_function_starts_at, &probe);
		if (probe.found)
			return 0;
	}
	return ENOENT;
}

int linker_ddb_search_symbol_name(caddr_t value, char *buf, u_int buflen, long *offset)
{
	c_linker_sym_t sym;
	linker_symval_t symval;
	long diff;
	int error = linker_ddb_search_symbol(value, &sym, &diff);
	if (error)
		return error;
	error = linker_ddb_symbol_values(sym, &symval);
	if (error)
		return error;
	strlcpy(buf, symval.name, buflen);
	*offset = diff;
	return 0;
}

int linker_search_symbol_name(caddr_t value, char *buf, u_int buflen, long *offset)
{
	mtx_lock(&kld_mtx);
	int error = linker_ddb_search_symbol_name(value, buf, buflen, offset);
	mtx_unlock(&kld_mtx);
	return error;
}

// The kernel-file calls that need no file system; each runs under Giant.

int sys_kldfind(struct thread *td, struct kldfind_args *uap)
{
	if (int mac_error = mac_check_kld_stat(td->td_ucred); mac_error != 0)
		return mac_error;
	char *pathname = static_cast<char *>(malloc(MAXPATHLEN, M_TEMP, M_WAITOK));
	td->td_retval[0] = -1;
	int error = copyinstr(uap->file, pathname, MAXPATHLEN, nullptr);
	if (error == 0) {
		linker_file_t lf = linker_find_file_by_name(linker_basename(pathname));
		if (lf != nullptr)
			td->td_retval[0] = lf->id;
		else
			error = ENOENT;
	}
	free(pathname, M_TEMP);
	return error;
}

int sys_kldnext(struct thread *td, struct kldnext_args *uap)
{
	if (int mac_error = mac_check_kld_stat(td->td_ucred); mac_error != 0)
		return mac_error;
	int error = 0;
	mtx_lock(&kld_mtx);
	if (uap->fileid == 0) {
		linker_file_t lf = TAILQ_FIRST(&linker_files);
		td->td_retval[0] = lf != nullptr ? lf->id : 0;
	} else {
		linker_file_t lf = linker_find_file_by_id_locked(uap->fileid);
		if (lf == nullptr)
			error = ENOENT;
		else
			td->td_retval[0] = TAILQ_NEXT(lf, link) != nullptr ? TAILQ_NEXT(lf, link)->id : 0;
	}
	mtx_unlock(&kld_mtx);
	return error;
}

int sys_kldstat(struct thread *td, struct kldstat_args *uap)
{
	if (int mac_error = mac_check_kld_stat(td->td_ucred); mac_error != 0)
		return mac_error;
	int32_t version;
	int error = copyin(uap->stat, &version, sizeof(version));
	if (error)
		return error;
	// At most the long record; what the caller gave is kept past a short one.
	u_int len = (u_int)version < sizeof(struct kld_file_stat) ? (u_int)version : sizeof(struct kld_file_stat);
	auto *stat = static_cast<struct kld_file_stat *>(malloc(sizeof(struct kld_file_stat), M_TEMP, M_WAITOK | M_ZERO));
	error = copyin(uap->stat, stat, len);
	if (error == 0) {
		mtx_lock(&kld_mtx);
		linker_file_t lf = linker_find_file_by_id_locked(uap->fileid);
		if (lf == nullptr)
			error = ENOENT;
		else if (version != KLD_FILE_STAT_SHORT && version != (int32_t)sizeof(struct kld_file_stat))
			error = EINVAL;
		else {
			strlcpy(stat->name, lf->filename, sizeof(stat->name));
			stat->refs = lf->refs;
			stat->id = lf->id;
			stat->address = (uint32_t)(uintptr_t)lf->address;
			stat->size = (uint32_t)lf->size;
			if (version == (int32_t)sizeof(struct kld_file_stat))
				strlcpy(stat->pathname, lf->pathname, sizeof(stat->pathname));
		}
		mtx_unlock(&kld_mtx);
	}
	if (error == 0) {
		td->td_retval[0] = 0;
		error = copyout(stat, uap->stat, (size_t)version);
	}
	free(stat, M_TEMP);
	return error;
}

int sys_kldfirstmod(struct thread *td, struct kldfirstmod_args *uap)
{
	if (int mac_error = mac_check_kld_stat(td->td_ucred); mac_error != 0)
		return mac_error;
	linker_file_t lf = linker_find_file_by_id(uap->fileid);
	if (lf == nullptr)
		return ENOENT;
	module_lock_shared();
	module_t mp = module_file_first(lf);
	td->td_retval[0] = mp != nullptr ? module_getid(mp) : 0;
	module_unlock_shared();
	return 0;
}

int sys_kldsym(struct thread *td, struct kldsym_args *uap)
{
	if (int mac_error = mac_check_kld_stat(td->td_ucred); mac_error != 0)
		return mac_error;
	struct kld_sym_lookup lookup;
	int error = copyin(uap->data, &lookup, sizeof(lookup));
	if (error)
		return error;
	if (lookup.version != (int32_t)sizeof(lookup) || uap->cmd != KLDSYM_LOOKUP)
		return EINVAL;
	char *symstr = static_cast<char *>(malloc(MAXPATHLEN, M_TEMP, M_WAITOK));
	error = copyinstr(lookup.symname, symstr, MAXPATHLEN, nullptr);
	if (error == 0) {
		c_linker_sym_t sym;
		linker_symval_t symval;
		linker_file_t lf;
		error = ENOENT;
		mtx_lock(&kld_mtx);
		if (uap->fileid != 0) {
			lf = linker_find_file_by_id_locked(uap->fileid);
			if (lf != nullptr && LINKER_LOOKUP_SYMBOL(lf, symstr, &sym) == 0 &&
			    LINKER_SYMBOL_VALUES(lf, sym, &symval) == 0)
				error = 0;
		} else
			TAILQ_FOREACH(lf, &linker_files, link)
				if (LINKER_LOOKUP_SYMBOL(lf, symstr, &sym) == 0 &&
				    LINKER_SYMBOL_VALUES(lf, sym, &symval) == 0) {
					error = 0;
					break;
				}
		mtx_unlock(&kld_mtx);
		if (error == 0) {
			lookup.symvalue = (uint32_t)(uintptr_t)symval.value;
			lookup.zero = 0;
			lookup.symsize = (uint32_t)symval.size;
			error = copyout(&lookup, uap->data, sizeof(lookup));
		}
	}
	free(symstr, M_TEMP);
	return error;
}

// Every function name of every file, each with its NUL, and one more NUL.
static int sysctl_kern_function_list_iterate(const char *name, void *opaque)
{
	auto *req = static_cast<struct sysctl_req *>(opaque);
	return SYSCTL_OUT(req, name, strlen(name) + 1);
}

static int sysctl_kern_function_list(SYSCTL_HANDLER_ARGS)
{
	int error = sysctl_wire_old_buffer(req, 0);
	if (error)
		return error;
	linker_file_t lf;
	mtx_lock(&kld_mtx);
	TAILQ_FOREACH(lf, &linker_files, link) {
		error = linker_each_function_name(lf, sysctl_kern_function_list_iterate, req);
		if (error)
			break;
	}
	mtx_unlock(&kld_mtx);
	if (error)
		return error;
	return SYSCTL_OUT(req, "", 1);
}
SYSCTL_PROC(_kern, OID_AUTO, function_list, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_kern_function_list, "",
    "kernel function list");
