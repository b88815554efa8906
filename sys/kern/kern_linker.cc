// The kernel linker: the list of kernel files with the kernel image first,
// the classes that read them, the module versions the linked files provide
// and their dependencies, loading (by path, along the module path, or by
// module name through the hints files) and unloading, and symbol lookups
// in one file or across all of them. Files are made by their class. What a
// file declares (its metadata, start-up steps, sysctl nodes) is checked to
// lie in its image before it is read: the file came from a disk.
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/linker.h"
#include "sys/mac.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/abi/kld.h"
#include "sys/namei.h"
#include "sys/param.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/sysproto.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/ioflag.h"
#include "sys/vnode.h"

// Keeps the list of linked files and takes a file from disk or boot memory into the running kernel
// and out again. linker_load_module finds a path and linker_load_file offers it to the classes,
// then registers the file's modules and sysctl nodes and runs its start-up steps;
// linker_load_dependencies records what it needs in deps and what it provides in found_modules. An
// entry in deps stands for a reference on the file it names, and linker_file_unload gives these
// back while undoing the rest. linker_preload does the same work at boot, after sorting files by
// dependency. kld_mtx guards linker_files and the numbering.
MALLOC_DEFINE(M_LINKER, "linker", "kernel linker");

linker_file_t linker_kernel_file;

static struct mtx kld_mtx;
static TAILQ_HEAD(, linker_class) classes = TAILQ_HEAD_INITIALIZER(classes);
static TAILQ_HEAD(linker_file_list, linker_file) linker_files = TAILQ_HEAD_INITIALIZER(linker_files);
// Numbers start at 1 because 0 has its own meaning in the system calls: start or end of the list
// in sys_kldnext, and all files in sys_kldsym.
static int next_file_id = 1;
int kld_on_securelevel;
SYSCTL_INT(_security, OID_AUTO, kld_on_securelevel, CTLFLAG_RW, &kld_on_securelevel, 0,
    "Allow KLD to load/unload when securelevel is raised");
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

// Whether [p, p + len) lies in the file's image; the kernel's own records
// are the image's and are not checked.
static bool linker_file_holds(linker_file_t lf, const void *p, size_t len, size_t align = 1)
{
	if (lf == linker_kernel_file)
		return true;
	// Written with subtractions so that a huge len cannot wrap around. With an image at 1000 of
	// size 100, a pointer to 1090 passes for len 10 and fails for len 11.
	uintptr_t a = (uintptr_t)p, lo = (uintptr_t)lf->address;
	return a % align == 0 && a >= lo && a - lo <= lf->size && len <= lf->size - (a - lo);
}

static bool linker_file_holds_string(linker_file_t lf, const char *s)
{
	if (lf == linker_kernel_file)
		return true;
	if (!linker_file_holds(lf, s, 1))
		return false;
	// The bytes from s to the end of the image. A result of strnlen equal to room means that no
	// NUL was found inside it.
	size_t room = lf->size - (size_t)((uintptr_t)s - (uintptr_t)lf->address);
	return strnlen(s, room) < room;
}

// A set of pointers whose every entry names a record of size bytes in the
// image: 0, the set's lookup error, or ENOEXEC.
static int linker_file_checked_set(linker_file_t lf, const char *name, void ***startp, void ***stopp, size_t size,
    size_t align)
{
	void **start, **stop;
	int error = linker_file_lookup_set(lf, name, &start, &stop, nullptr);
	if (error != 0)
		return error;
	// The whole set is checked before the caller gets it, so one bad entry rejects the set and
	// nothing has been acted on yet.
	for (void **p = start; p < stop; p++)
		if (!linker_file_holds(lf, *p, size, align)) {
			printf("KLD %s: %s is corrupt\n", lf->filename, name);
			return ENOEXEC;
		}
	*startp = start;
	*stopp = stop;
	return 0;
}

// The file's module metadata, every record checked: ENOENT when it has
// none, ENOEXEC when one is corrupt.
static int linker_file_metadata(linker_file_t lf, struct mod_metadata ***startp, struct mod_metadata ***stopp)
{
	void **start, **stop;
	int error = linker_file_checked_set(lf, "modmetadata_set", &start, &stop, sizeof(struct mod_metadata),
	    alignof(struct mod_metadata));
	// The lookup's ESRCH, no such set, becomes ENOENT, which callers take as nothing to do and not
	// as a failure.
	if (error == ESRCH)
		error = ENOENT;
	if (error != 0 && lf == linker_kernel_file) {
		// The kernel image's own set when its symbols do not name it.
		start = (void **)SET_BEGIN(modmetadata_set);
		stop = (void **)SET_LIMIT(modmetadata_set);
		error = 0;
	}
	if (error != 0)
		return error;
	for (void **p = start; p < stop; p++) {
		const auto *mp = static_cast<const struct mod_metadata *>(*p);
		// An unknown type keeps size 0 and alignment 1, so only its address is checked. The loops
		// over the metadata pass over such records.
		size_t datasize = 0, align = 1;
		switch (mp->md_type) {
		case MDT_DEPEND:
			datasize = sizeof(struct mod_depend);
			align = alignof(struct mod_depend);
			break;
		case MDT_MODULE:
			datasize = sizeof(moduledata_t);
			align = alignof(moduledata_t);
			break;
		case MDT_VERSION:
			datasize = sizeof(struct mod_version);
			align = alignof(struct mod_version);
			break;
		}
		bool ok = linker_file_holds_string(lf, mp->md_cval) && linker_file_holds(lf, mp->md_data, datasize, align);
		// The module's name is a second pointer inside the data, so it can be read only after the
		// data itself has passed the check.
		if (ok && mp->md_type == MDT_MODULE)
			ok = linker_file_holds_string(lf, static_cast<const moduledata_t *>(mp->md_data)->name);
		if (!ok) {
			printf("KLD %s: modmetadata_set is corrupt\n", lf->filename);
			return ENOEXEC;
		}
	}
	*startp = (struct mod_metadata **)start;
	*stopp = (struct mod_metadata **)stop;
	return 0;
}

int linker_file_register_modules(linker_file_t lf)
{
	struct mod_metadata **start, **stop;
	int error = linker_file_metadata(lf, &start, &stop);
	if (error != 0)
		return error == ENOENT ? 0 : error;
	// One failure does not stop the rest from being registered. The first error is kept so that a
	// later one does not replace it.
	int first_error = 0;
	for (struct mod_metadata **mdp = start; mdp < stop; mdp++) {
		if ((*mdp)->md_type != MDT_MODULE)
			continue;
		const auto *moddata = static_cast<const moduledata_t *>((*mdp)->md_data);
		error = module_register(moddata, lf);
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

// From here on linker_add_class answers EPERM, so the class list no longer changes and
// linker_load_file can walk it without a lock.
static void linker_stop_class_add(void *) { linker_no_more_classes = true; }
SYSINIT(linker_class, SI_SUB_KLD, SI_ORDER_ANY, linker_stop_class_add, nullptr);

int linker_add_class(struct linker_class *cls)
{
	if (linker_no_more_classes)
		return EPERM;
	kobj_class_compile(&cls->cls);
	// This reference is the list's own, so the class counts as used even while no file of it
	// exists.
	cls->cls.ref_count++;
	TAILQ_INSERT_TAIL(&classes, cls, link);
	return 0;
}

// The class interface's methods; what a class does not give answers ENXIO.
KOBJ_DEFINE_ERROR_METHOD(linker_lookup_symbol);
KOBJ_DEFINE_ERROR_METHOD(linker_symbol_values);
KOBJ_DEFINE_ERROR_METHOD(linker_search_symbol);
KOBJ_DEFINE_ERROR_METHOD(linker_unload);
KOBJ_DEFINE_ERROR_METHOD(linker_load_file);
KOBJ_DEFINE_ERROR_METHOD(linker_link_preload);
KOBJ_DEFINE_ERROR_METHOD(linker_link_preload_finish);
KOBJ_DEFINE_ERROR_METHOD(linker_lookup_set);
KOBJ_DEFINE_ERROR_METHOD(linker_each_function_name);
KOBJ_DEFINE_ERROR_METHOD(linker_each_function_nameval);
KOBJ_DEFINE_ERROR_METHOD(linker_ctf_get);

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

// The new file has one reference, the creator's. It either passes to a parent file's deps or is
// given back through linker_file_unload. The file is listed before the caller has filled in its
// image.
linker_file_t linker_make_file(const char *path, struct linker_class *cls)
{
	auto *lf = reinterpret_cast<linker_file_t>(kobj_create(&cls->cls, M_LINKER, M_WAITOK));
	lf->refs = 1;
	lf->userrefs = 0;
	lf->flags = 0;
	lf->filename = linker_strdup(linker_basename(path));
	lf->pathname = linker_strdup(path);
	mtx_lock(&kld_mtx);
	// The counter is not advanced after use, so if file 5 was made last and has been unloaded, the
	// next file is 5 again. loadcnt, by contrast, rises for each file made.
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

// Looks for a definition in the file itself, then in its dependencies, and only then makes storage
// for a common symbol. A null result means that the name is unknown in all of them.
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
			// Passing 0 for deps keeps the search one level deep: the dependencies of a dependency
			// are not asked.
			caddr_t address = linker_file_lookup_symbol(file->deps[i], name, 0);
			if (address != nullptr)
				return address;
		}
	if (common_size == 0)
		return nullptr;
	struct common_symbol *cp;
	// Searched before allocating, so each request for the same common name gets the same storage.
	STAILQ_FOREACH(cp, &file->common, link)
		if (strcmp(cp->name, name) == 0)
			return cp->address;
	// One zeroed allocation: the record, the storage in words, the name.
	common_size = (common_size + sizeof(int) - 1) & ~(sizeof(int) - 1);
	size_t namelen = strlen(name) + 1;
	cp = static_cast<struct common_symbol *>(
	    malloc(sizeof(*cp) + common_size + namelen, M_LINKER, M_WAITOK | M_ZERO));
	// The storage follows the record and the name follows the storage. A common of 5 bytes is
	// rounded up to 8, so its name starts 8 bytes in, and one free releases all three.
	cp->address = (caddr_t)(cp + 1);
	cp->name = cp->address + common_size;
	memcpy(cp->name, name, namelen);
	STAILQ_INSERT_TAIL(&file->common, cp, link);
	return cp->address;
}

int linker_file_lookup_set(linker_file_t file, const char *name, void *firstp, void *lastp, int *countp)
{
	return LINKER_LOOKUP_SET(file, name, (void ***)firstp, (void ***)lastp, countp);
}

int linker_ctf_get(linker_file_t file, linker_ctf_t *out)
{
	return LINKER_CTF_GET(file, out);
}

int linker_file_function_listall(linker_file_t file, linker_function_nameval_callback_t *cb, void *ctx)
{
	return LINKER_EACH_FUNCTION_NAMEVAL(file, cb, ctx);
}

// The predicate runs with kld_mtx held, so it must not sleep or call the finders that take that
// mutex. Its first nonzero result ends the walk and is returned.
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
	// Asking for "snd" finds a file named "snd" or "snd.ko", but asking for "snd.ko" does not find
	// one named "snd".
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

// No reference is taken for the caller. The mutex covers only the walk, so something else must
// keep the file from being unloaded while the result is used.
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
	// Starting from value itself rules out a symbol at address 0. For value 0x1050, files offering
	// symbols at 0x1000 and 0x1040 give 0x50 and then 0x10, and the second one wins.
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
	// A symbol handle does not say which file it came from, so each file is asked until one
	// recognises it.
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
	// The nonzero result ends the walk. It matters because another call would overwrite found.
	return probe->found ? EEXIST : 0;
}

int linker_ddb_function_at(caddr_t value)
{
	linker_file_t lf;
	struct function_probe probe = {value, false};
	TAILQ_FOREACH(lf, &linker_files, link) {
		(void)linker_file_function_listall(lf, linker_function_starts_at, &probe);
		// The answer is read from the probe, not from the walk's result: a class without this
		// method answers ENXIO and leaves found false, and the next file is tried.
		if (probe.found)
			return 0;
	}
	return ENOENT;
}

// Goes from address to symbol handle and from handle to name. A name too long for buf is cut, and
// buf and offset are written only on success.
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
		// Only the last component is compared, so "/boot/kernel/snd.ko" also finds a file of that
		// name loaded from another directory.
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
	// The caller walks the list by starting with 0 and passing each returned number back in; a
	// returned 0 marks the end.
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
	// The record starts with a version field that holds the size the caller compiled with. It is
	// read alone first, to learn how much more to copy.
	int error = copyin(uap->stat, &version, sizeof(version));
	if (error)
		return error;
	// At most the long record; what the caller gave is kept past a short one.
	u_int len = (u_int)version < sizeof(struct kld_file_stat) ? (u_int)version : sizeof(struct kld_file_stat);
	auto *stat = static_cast<struct kld_file_stat *>(malloc(sizeof(struct kld_file_stat), M_TEMP, M_WAITOK | M_ZERO));
	// A negative version becomes a huge unsigned number and is cut to the full record here. It is
	// then refused below, because it equals neither accepted size.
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
	// The copy to user memory waits until kld_mtx is released, because it may fault and sleep.
	// That is why the record is first built in kernel memory.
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
	// The version must equal the record's size, so a caller built with a different layout is
	// turned away before its pointers are used.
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
		// With a file number only that file is asked. With 0 the first file in list order that
		// knows both the name and its values wins, so an earlier file hides a later one.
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
	// Wires the caller's buffer before the mutex is taken, since SYSCTL_OUT then runs under it and
	// must not fault.
	int error = sysctl_wire_old_buffer(req, 0);
	if (error)
		return error;
	linker_file_t lf;
	mtx_lock(&kld_mtx);
	TAILQ_FOREACH(lf, &linker_files, link) {
		error = LINKER_EACH_FUNCTION_NAME(lf, sysctl_kern_function_list_iterate, req);
		if (error)
			break;
	}
	mtx_unlock(&kld_mtx);
	if (error)
		return error;
	// The extra NUL marks the end: names a and b come out as a, NUL, b, NUL, NUL.
	return SYSCTL_OUT(req, "", 1);
}
SYSCTL_PROC(_kern, OID_AUTO, function_list, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_kern_function_list, "",
    "kernel function list");

// ---- Module versions the linked files provide.

struct modlist {
	// A file that declares several versions has an entry for each, all with the same container.
	TAILQ_ENTRY(modlist) link;
	linker_file_t container;
	const char *name;                  // the file's own string
	int version;
};
typedef struct modlist *modlist_t;
static TAILQ_HEAD(, modlist) found_modules = TAILQ_HEAD_INITIALIZER(found_modules);

// A ver of 0 matches any version, and the earliest entry of that name is returned.
static modlist_t modlist_lookup(const char *name, int ver)
{
	modlist_t mod;
	TAILQ_FOREACH(mod, &found_modules, link)
		if (strcmp(mod->name, name) == 0 && (ver == 0 || mod->version == ver))
			return mod;
	return nullptr;
}

static modlist_t modlist_lookup2(const char *name, const struct mod_depend *verinfo)
{
	if (verinfo == nullptr)
		return modlist_lookup(name, 0);
	// The preferred version wins at once, even outside the range; otherwise the highest one inside
	// it does. With preferred 3 and range 1 to 5, entries 2 and 4 give 4, but adding 3 gives 3.
	modlist_t mod, bestmod = nullptr;
	TAILQ_FOREACH(mod, &found_modules, link) {
		if (strcmp(mod->name, name) != 0)
			continue;
		int ver = mod->version;
		if (ver == verinfo->md_ver_preferred)
			return mod;
		if (ver >= verinfo->md_ver_minimum && ver <= verinfo->md_ver_maximum &&
		    (bestmod == nullptr || ver > bestmod->version))
			bestmod = mod;
	}
	return bestmod;
}

static modlist_t modlist_newmodule(const char *modname, int version, linker_file_t container)
{
	auto *mod = static_cast<modlist_t>(malloc(sizeof(struct modlist), M_LINKER, M_NOWAIT | M_ZERO));
	// Running out of memory panics, so callers need not check for null.
	if (mod == nullptr)
		panic("no memory for module list");
	mod->container = container;
	mod->name = modname;
	mod->version = version;
	TAILQ_INSERT_TAIL(&found_modules, mod, link);
	return mod;
}

// The first of the file's version records that a linked file provides
// already, with that file's entry.
static const struct mod_metadata *linker_version_present(struct mod_metadata **start, struct mod_metadata **stop,
    modlist_t *found)
{
	for (struct mod_metadata **mdp = start; mdp < stop; mdp++) {
		const struct mod_metadata *mp = *mdp;
		if (mp->md_type != MDT_VERSION)
			continue;
		modlist_t mod = modlist_lookup(mp->md_cval, static_cast<const struct mod_version *>(mp->md_data)->mv_version);
		if (mod != nullptr) {
			*found = mod;
			return mp;
		}
	}
	return nullptr;
}

static void linker_addmodules(linker_file_t lf, struct mod_metadata **start, struct mod_metadata **stop)
{
	for (struct mod_metadata **mdp = start; mdp < stop; mdp++) {
		const struct mod_metadata *mp = *mdp;
		if (mp->md_type != MDT_VERSION)
			continue;
		int ver = static_cast<const struct mod_version *>(mp->md_data)->mv_version;
		// Callers have already looked for clashes with other files, so for a loaded file this
		// mainly catches one that declares the same version twice.
		if (modlist_lookup(mp->md_cval, ver) != nullptr) {
			printf("module %s already present!\n", mp->md_cval);
			continue;
		}
		modlist_newmodule(mp->md_cval, ver, lf);
	}
}

// Whether the file itself declares a version of the named module.
static bool linker_file_provides(struct mod_metadata **start, struct mod_metadata **stop, const char *name)
{
	// Only the name is compared, so a file meets its own dependency whatever version it declares.
	// Without this test it would be asked to load itself.
	for (struct mod_metadata **mdp = start; mdp < stop; mdp++)
		if ((*mdp)->md_type == MDT_VERSION && strcmp((*mdp)->md_cval, name) == 0)
			return true;
	return false;
}

// ---- A file's start-up and undo steps and its sysctl nodes.

// An exchange sort by (subsystem, order), ascending or descending.
static void linker_sort_steps(struct sysinit **start, struct sysinit **stop, bool descending)
{
	// Sorts the pointers in place, in the file's own set. Ascending, the pairs (2,1), (1,5), (1,2)
	// become (1,2), (1,5), (2,1).
	for (struct sysinit **sipp = start; sipp < stop; sipp++)
		for (struct sysinit **xipp = sipp + 1; xipp < stop; xipp++) {
			struct sysinit *a = *sipp, *b = *xipp;
			bool swap = a->subsystem != b->subsystem ? (a->subsystem > b->subsystem) :
							    (a->order > b->order);
			// A comparison of its own and not the negation of the one above, which would also swap
			// steps with equal keys.
			if (descending)
				swap = a->subsystem != b->subsystem ? (a->subsystem < b->subsystem) :
								   (a->order < b->order);
			if (swap) {
				*sipp = b;
				*xipp = a;
			}
		}
}

static void linker_file_run_steps(linker_file_t lf, const char *set, bool descending)
{
	void **start, **stop;
	// A missing set and a corrupt one end the same way: no step runs and the caller is not told.
	if (linker_file_checked_set(lf, set, &start, &stop, sizeof(struct sysinit), alignof(struct sysinit)) != 0)
		return;
	auto **first = (struct sysinit **)start, **last = (struct sysinit **)stop;
	linker_sort_steps(first, last, descending);
	for (struct sysinit **sipp = first; sipp < last; sipp++)
		if ((*sipp)->subsystem != 0)   // a dummy step
			(*sipp)->func((*sipp)->udata);
}

static void linker_file_sysinit(linker_file_t lf) { linker_file_run_steps(lf, "sysinit_set", false); }

// Descending order undoes last what was started first, so a step can still rely on those below it
// while it is undone.
static void linker_file_sysuninit(linker_file_t lf) { linker_file_run_steps(lf, "sysuninit_set", true); }

static void linker_file_register_sysctls(linker_file_t lf, bool add)
{
	void **start, **stop;
	if (linker_file_checked_set(lf, "sysctl_set", &start, &stop, sizeof(struct sysctl_oid),
	    alignof(struct sysctl_oid)) != 0)
		return;
	for (void **oidp = start; oidp < stop; oidp++) {
		if (add)
			sysctl_register_oid(static_cast<struct sysctl_oid *>(*oidp));
		else
			sysctl_unregister_oid(static_cast<struct sysctl_oid *>(*oidp));
	}
}

// ---- Loading and unloading.

int linker_file_add_dependency(linker_file_t file, linker_file_t dep)
{
	// Grows the array by one through a fresh copy. dep->refs is not raised here: the caller raises
	// it first or hands over the reference it already holds.
	auto **newdeps = static_cast<linker_file_t *>(
	    malloc((size_t)(file->ndeps + 1) * sizeof(linker_file_t), M_LINKER, M_WAITOK | M_ZERO));
	if (newdeps == nullptr)
		return ENOMEM;
	if (file->deps != nullptr) {
		memcpy(newdeps, file->deps, (size_t)file->ndeps * sizeof(linker_file_t));
		free(file->deps, M_LINKER);
	}
	file->deps = newdeps;
	file->deps[file->ndeps] = dep;
	file->ndeps++;
	return 0;
}

// Refuses a duplicate interface, then meets each dependency, and only at the end publishes the
// file's own versions. On failure, what is already in deps stays there and is given back when the
// file is unloaded.
int linker_load_dependencies(linker_file_t lf)
{
	int error;
	if (linker_kernel_file != nullptr) {
		// Every file depends on the kernel, whether or not it says so, and that is how its symbol
		// lookups reach the kernel's symbols.
		linker_kernel_file->refs++;
		error = linker_file_add_dependency(lf, linker_kernel_file);
		if (error != 0)
			return error;
	}
	struct mod_metadata **start, **stop;
	error = linker_file_metadata(lf, &start, &stop);
	if (error != 0)
		return error == ENOENT ? 0 : error;
	modlist_t present;
	// Done before the dependencies, so that a file which cannot be linked does not pull others in.
	if (const struct mod_metadata *mp = linker_version_present(start, stop, &present); mp != nullptr) {
		printf("interface %s.%d already present in the KLD '%s'!\n", mp->md_cval, present->version,
		    present->container->filename);
		return EEXIST;
	}
	for (struct mod_metadata **mdp = start; mdp < stop; mdp++) {
		const struct mod_metadata *mp = *mdp;
		if (mp->md_type != MDT_DEPEND)
			continue;
		const char *modname = mp->md_cval;
		const auto *verinfo = static_cast<const struct mod_depend *>(mp->md_data);
		if (linker_file_provides(start, stop, modname))
			continue;
		modlist_t mod = modlist_lookup2(modname, verinfo);
		if (mod != nullptr) {
			// A file already linked needs one more reference for the new entry. A file loaded just
			// below needs none, because its first reference passes to lf.
			mod->container->refs++;
			error = linker_file_add_dependency(lf, mod->container);
			if (error != 0)
				return error;
			continue;
		}
		error = linker_load_module(nullptr, modname, lf, verinfo, nullptr);
		if (error != 0) {
			printf("KLD %s: depends on %s - not available\n", lf->filename, modname);
			return error;
		}
	}
	// Published only once all dependencies are met, so other files never resolve against one that
	// failed halfway.
	linker_addmodules(lf, start, stop);
	return 0;
}

static int linker_load_file(const char *filename, linker_file_t *result)
{
	struct linker_class *lc;
	bool foundfile = false, anyclass = false;
	int error = ENOENT;
	TAILQ_FOREACH(lc, &classes, link) {
		anyclass = true;
		linker_file_t lf = nullptr;
		error = LINKER_LOAD_FILE(lc, filename, &lf);
		// ENOENT says that this class did not find the file. Any other result means that something
		// was there, and it decides between ENOENT and ENOEXEC at the end.
		if (error != ENOENT)
			foundfile = true;
		if (lf == nullptr)
			continue;
		error = linker_file_register_modules(lf);
		// A module of that name exists already, so the new file is taken back out. It is not yet
		// marked linked, so the unload runs none of its undo steps.
		if (error == EEXIST) {
			linker_file_unload(lf, LINKER_UNLOAD_FORCE);
			return error;
		}
		// The nodes are registered before the start-up steps run, and the linked flag comes last.
		// linker_file_unload goes by that flag to decide whether there is anything to undo.
		linker_file_register_sysctls(lf, true);
		linker_file_sysinit(lf);
		lf->flags |= LINKER_FILE_LINKED;
		*result = lf;
		return 0;
	}
	if (!anyclass)
		return ENOENT;
	// An interface another file provides stays EEXIST, and a security
	// policy's refusal stays its own: the caller can tell both from a file
	// it could not read.
	if (foundfile)
		return error == EEXIST || error == EPERM || error == EACCES || error == EAUTH ? error : ENOEXEC;
	return ENOENT;
}

static char *linker_search_module(const char *modname, int modnamelen, const struct mod_depend *verinfo);
static char *linker_search_kld(const char *name);

int linker_load_module(const char *kldname, const char *modname, linker_file_t parent,
    const struct mod_depend *verinfo, linker_file_t *lfpp)
{
	char *pathname = nullptr;
	// A module name is looked up through the hints unless kldname gives the path; before a root
	// file system is mounted there is nowhere to look, and the result is ENOENT. A kldname alone
	// is used as it stands if it has a '/', and searched for along the path otherwise.
	if (modname != nullptr) {
		if (modlist_lookup2(modname, verinfo) != nullptr)
			return EEXIST;
		if (kldname != nullptr)
			pathname = linker_strdup(kldname);
		else if (rootvnode == nullptr)
			pathname = nullptr;
		else
			pathname = linker_search_module(modname, (int)strlen(modname), verinfo);
	} else if (strchr(kldname, '/') != nullptr)
		pathname = linker_strdup(kldname);
	else
		pathname = linker_search_kld(kldname);
	if (pathname == nullptr)
		return ENOENT;

	linker_file_t lfdep = nullptr;
	int error = 0;
	// Compared by last component only, so a file of the same name in another directory counts as
	// already loaded.
	if (linker_find_file_by_name(linker_basename(pathname)) != nullptr)
		error = EEXIST;
	if (error == 0)
		error = linker_load_file(pathname, &lfdep);
	// Hints may be out of date, so the loaded file is checked for a suitable version of the wanted
	// module. If it has none it is unloaded again, as though nothing had been found.
	if (error == 0 && modname != nullptr && verinfo != nullptr && modlist_lookup2(modname, verinfo) == nullptr) {
		linker_file_unload(lfdep, LINKER_UNLOAD_FORCE);
		error = ENOENT;
	}
	// The parent takes over the new file's first reference, so no count is raised here.
	if (error == 0 && parent != nullptr)
		error = linker_file_add_dependency(parent, lfdep);
	if (error == 0 && lfpp != nullptr)
		*lfpp = lfdep;
	free(pathname, M_LINKER);
	return error;
}

// On success the caller owns one reference either way: an added one for a file already linked, or
// the first one of a file just loaded.
int linker_reference_module(const char *modname, const struct mod_depend *verinfo, linker_file_t *result)
{
	modlist_t mod = modlist_lookup2(modname, verinfo);
	if (mod != nullptr) {
		mod->container->refs++;
		*result = mod->container;
		return 0;
	}
	return linker_load_module(nullptr, modname, nullptr, verinfo, result);
}

int linker_file_unload(linker_file_t file, int flags)
{
	// A file that never finished linking is being abandoned, not unloaded
	// at anybody's request: no policy may leave half of it behind.
	if (file->flags & LINKER_FILE_LINKED) {
		int error = mac_check_kld_unload(curthread->td_ucred);
		if (error != 0)
			return error;
	}
	// While others still use the file, only the count drops and the call succeeds with nothing
	// undone. A file with 3 references needs three calls to go away.
	if (file->refs > 1) {
		file->refs--;
		return 0;
	}
	module_lock_exclusive();
	module_t mod = module_file_first(file);
	while (mod != nullptr) {
		// The lock is dropped around module_unload and taken again to step on. If a module
		// refuses, the call ends with the file still listed and its reference kept.
		module_unlock_exclusive();
		int error = module_unload(mod, flags);
		module_lock_exclusive();
		if (error != 0) {
			module_unlock_exclusive();
			return error;
		}
		// Read before the release, which may be the end of mod.
		module_t next = module_getfnext(mod);
		module_release(mod);
		mod = next;
	}
	module_unlock_exclusive();

	modlist_t ml, nextml;
	// The entries' names are strings inside the file, so they must leave the list before
	// LINKER_UNLOAD gives the image up.
	for (ml = TAILQ_FIRST(&found_modules); ml != nullptr; ml = nextml) {
		nextml = TAILQ_NEXT(ml, link);
		if (ml->container == file) {
			TAILQ_REMOVE(&found_modules, ml, link);
			free(ml, M_LINKER);
		}
	}
	// Undo steps run only for a file whose start-up finished, and while its image and dependencies
	// are still in place, since their code lies in that image and may call into the others.
	if (file->flags & LINKER_FILE_LINKED) {
		linker_file_sysuninit(file);
		linker_file_register_sysctls(file, false);
	}
	mtx_lock(&kld_mtx);
	TAILQ_REMOVE(&linker_files, file, link);
	mtx_unlock(&kld_mtx);
	if (file->deps != nullptr) {
		// Each entry gives back one reference. A dependency that was held only by this file is
		// thereby unloaded too, along with its own dependencies.
		for (int i = 0; i < file->ndeps; i++)
			(void)linker_file_unload(file->deps[i], flags);
		free(file->deps, M_LINKER);
		file->deps = nullptr;
	}
	struct common_symbol *cp;
	while ((cp = STAILQ_FIRST(&file->common)) != nullptr) {
		STAILQ_REMOVE_HEAD(&file->common, link);
		free(cp, M_LINKER);
	}
	// Runs after the last use of the file's sets and strings. The names and the object follow,
	// because the class still needs the object for this call.
	LINKER_UNLOAD(file);
	free(file->filename, M_LINKER);
	free(file->pathname, M_LINKER);
	kobj_delete(reinterpret_cast<kobj_t>(file), M_LINKER);
	return 0;
}

// ---- Files the loader placed in memory.

static void linker_preload(void *)
{
	// Two lists for this function only, linked through the loaded field, so a file can be on one
	// of them and on linker_files at once.
	TAILQ_HEAD(, linker_file) loaded_files, depended_files;
	TAILQ_INIT(&loaded_files);
	TAILQ_INIT(&depended_files);
	// Empties the table, so no version may be entered before this step.
	TAILQ_INIT(&found_modules);
	for (caddr_t modptr = preload_search_next_name(nullptr); modptr != nullptr;
	     modptr = preload_search_next_name(modptr)) {
		const char *modname = (const char *)preload_search_info(modptr, MODINFO_NAME);
		const char *modtype = (const char *)preload_search_info(modptr, MODINFO_TYPE);
		if (modname == nullptr) {
			printf("Preloaded module at %p does not have a name!\n", (void *)modptr);
			continue;
		}
		if (modtype == nullptr) {
			printf("Preloaded module at %p does not have a type!\n", (void *)modptr);
			continue;
		}
		if (bootverbose)
			printf("Preloaded %s \"%s\" at %p.\n", modtype, modname, (void *)modptr);
		struct linker_class *lc;
		TAILQ_FOREACH(lc, &classes, link) {
			linker_file_t lf = nullptr;
			// The first class that returns a file wins. An item that no class accepts is passed
			// over without a message.
			if (LINKER_LINK_PRELOAD(lc, modname, &lf) != 0)
				continue;
			if (lf != nullptr) {
				TAILQ_INSERT_TAIL(&loaded_files, lf, loaded);
				break;
			}
		}
	}

	// The kernel's own versions first.
	struct mod_metadata **start, **stop;
	if (linker_kernel_file != nullptr && linker_file_metadata(linker_kernel_file, &start, &stop) == 0)
		linker_addmodules(linker_kernel_file, start, stop);

	// Order: a file whose dependencies the files before it provide goes next.
	linker_file_t lf, nlf;
// Each file placed may provide what an earlier one lacked, so the scan starts again. If A needs B,
// the first pass skips A and places B, and the second places A. It ends because each restart has
// taken a file off the list.
restart:
	TAILQ_FOREACH(lf, &loaded_files, loaded) {
		int error = linker_file_metadata(lf, &start, &stop);
		// A file without metadata declares no dependencies, so it can be placed at once.
		if (error == ENOENT) {
			start = stop = nullptr;
			error = 0;
		}
		if (error != 0)
			continue;      // corrupt: left pending, unloaded below
		bool resolves = true;
		for (struct mod_metadata **mdp = start; mdp < stop && resolves; mdp++) {
			if ((*mdp)->md_type != MDT_DEPEND)
				continue;
			const char *modname = (*mdp)->md_cval;
			if (linker_file_provides(start, stop, modname))
				continue;
			if (modlist_lookup2(modname, static_cast<const struct mod_depend *>((*mdp)->md_data)) == nullptr)
				resolves = false;
		}
		if (!resolves)
			continue;
		modlist_t present;
		if (const struct mod_metadata *mp = linker_version_present(start, stop, &present); mp != nullptr) {
			printf("module %s already present!\n", mp->md_cval);
			// Taken off the list first, because the unload frees the file and the link in it.
			TAILQ_REMOVE(&loaded_files, lf, loaded);
			linker_file_unload(lf, LINKER_UNLOAD_FORCE);
			goto restart;
		}
		linker_addmodules(lf, start, stop);
		TAILQ_REMOVE(&loaded_files, lf, loaded);
		TAILQ_INSERT_TAIL(&depended_files, lf, loaded);
		goto restart;
	}
	// What remains is corrupt, lacks a dependency, or belongs to a circle of files that wait for
	// each other.
	while ((lf = TAILQ_FIRST(&loaded_files)) != nullptr) {
		TAILQ_REMOVE(&loaded_files, lf, loaded);
		printf("KLD file %s is missing dependencies\n", lf->filename);
		linker_file_unload(lf, LINKER_UNLOAD_FORCE);
	}

	for (lf = TAILQ_FIRST(&depended_files); lf != nullptr; lf = nlf) {
		// Read ahead, since the file may be unloaded in this pass.
		nlf = TAILQ_NEXT(lf, loaded);
		if (linker_kernel_file != nullptr) {
			linker_kernel_file->refs++;
			if (linker_file_add_dependency(lf, linker_kernel_file) != 0)
				panic("cannot add dependency");
		}
		// Counts the boot-time load as a user's, because kern_kldunload refuses a file whose
		// userrefs is 0.
		lf->userrefs++;
		if (linker_file_metadata(lf, &start, &stop) != 0)
			start = stop = nullptr;
		for (struct mod_metadata **mdp = start; mdp < stop; mdp++) {
			if ((*mdp)->md_type != MDT_DEPEND)
				continue;
			modlist_t mod = modlist_lookup2((*mdp)->md_cval, static_cast<const struct mod_depend *>((*mdp)->md_data));
			if (mod == nullptr || mod->container == lf)
				continue;
			mod->container->refs++;
			if (linker_file_add_dependency(lf, mod->container) != 0)
				panic("cannot add dependency");
		}
		// The class finishes linking only now, when deps is complete and symbols can be looked up
		// through it.
		int error = LINKER_LINK_PRELOAD_FINISH(lf);
		if (error != 0) {
			TAILQ_REMOVE(&depended_files, lf, loaded);
			printf("KLD file %s - could not finalize loading\n", lf->filename);
			linker_file_unload(lf, LINKER_UNLOAD_FORCE);
			continue;
		}
		linker_file_register_modules(lf);
		// Unlike linker_load_file, this does not run the steps. They join the boot's own list and
		// take their turn by subsystem and order.
		void **sstart, **sstop;
		if (linker_file_checked_set(lf, "sysinit_set", &sstart, &sstop, sizeof(struct sysinit),
		    alignof(struct sysinit)) == 0)
			sysinit_add((struct sysinit **)sstart, (struct sysinit **)sstop);
		linker_file_register_sysctls(lf, true);
		lf->flags |= LINKER_FILE_LINKED;
	}
}
// The middle order puts this after linker_init has set up the lists and before the class list is
// closed, so classes must be added in between for their files to be seen here.
SYSINIT(preload, SI_SUB_KLD, SI_ORDER_MIDDLE, linker_preload, nullptr);

// ---- The module search path and the hints files.

static char linker_path[MAXPATHLEN] = "/boot/kernel;/boot/modules;/modules;/boot;/";
SYSCTL_STRING(_kern, OID_AUTO, module_path, CTLFLAG_RW, linker_path, sizeof(linker_path),
    "module load search path");

static const char linker_hintfile[] = "linker.hints";
static const char *const linker_ext_list[] = {"", ".ko", nullptr};
static constexpr int LINKER_HINTS_VERSION = 1;
static constexpr off_t LINKER_HINTS_MAX = 1024 * 100;
static constexpr int HINTS_MODULE_VERSION = 3;     // a hints record of a module version

// dir, a '/' unless it ends in one, name, ext: an allocated path.
static char *linker_join(const char *dir, int dirlen, const char *name, int namelen, const char *ext)
{
	// Gives "/boot/snd.ko" for "/boot", "snd" and ".ko", and "/snd.ko" for "/". An empty directory
	// also gets a '/'. dir and name come with lengths because they may be pieces of longer text
	// without a NUL.
	bool sep = dirlen == 0 || dir[dirlen - 1] != '/';
	size_t extlen = strlen(ext);
	size_t len = (size_t)dirlen + (sep ? 1 : 0) + (size_t)namelen + extlen + 1;
	char *result = static_cast<char *>(malloc(len, M_LINKER, M_WAITOK));
	char *p = result;
	memcpy(p, dir, (size_t)dirlen);
	p += dirlen;
	if (sep)
		*p++ = '/';
	memcpy(p, name, (size_t)namelen);
	p += namelen;
	memcpy(p, ext, extlen + 1);
	return result;
}

// Opens path for reading: the vnode, unlocked and referenced, or null.
static struct vnode *linker_open(const char *path, int *flagsp, struct thread *td)
{
	struct nameidata nd;
	*flagsp = FREAD;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, UIO_SYSSPACE, path, td);
	if (vn_open(&nd, flagsp, 0, -1) != 0)
		return nullptr;
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	return nd.ni_vp;
}

// The first of name, name.ko in the directory that is a regular file.
static char *linker_lookup_file(const char *path, int pathlen, const char *name, int namelen, struct vattr *vap)
{
	struct thread *td = curthread;
	for (const char *const *cpp = linker_ext_list; *cpp != nullptr; cpp++) {
		// The name is tried as given and then with ".ko". The returned path belongs to the caller,
		// who frees it with M_LINKER.
		char *result = linker_join(path, pathlen, name, namelen, *cpp);
		int flags;
		struct vnode *vp = linker_open(result, &flags, td);
		if (vp != nullptr) {
			// Keeps a directory from being taken for a file: "kernel" looked up in /boot may well
			// be the directory /boot/kernel.
			bool regular = vp->v_type == VREG;
			if (regular && vap != nullptr && VOP_GETATTR(vp, vap, td->td_ucred, td) != 0)
				regular = false;
			VOP_UNLOCK(vp, 0, td);
			vn_close(vp, flags, td->td_ucred, td);
			if (regular)
				return result;
		}
		free(result, M_LINKER);
	}
	return nullptr;
}

static bool linker_newer(const struct vattr &a, const struct vattr &b)
{
	// Nanoseconds count only when the seconds are equal, and equal times are not newer.
	return a.va_mtime.tv_sec != b.va_mtime.tv_sec ? a.va_mtime.tv_sec > b.va_mtime.tv_sec :
							  a.va_mtime.tv_nsec > b.va_mtime.tv_nsec;
}

static int32_t hints_word(const uint8_t *p)
{
	int32_t v;
	// Copied bytewise because p may not be aligned for an int32_t.
	memcpy(&v, p, sizeof(v));
	return v;
}

// The file that provides the module in one directory, by its hints file;
// the module's own name as a file's when the hints name none.
static char *linker_hints_lookup(const char *path, int pathlen, const char *modname, int modnamelen,
    const struct mod_depend *verinfo)
{
	struct thread *td = curthread;
	char *pathbuf = linker_join(path, pathlen, linker_hintfile, (int)strlen(linker_hintfile), "");
	uint8_t *hints = nullptr;
	char *result = nullptr;
	const uint8_t *best = nullptr;
	int bestlen = 0, bestver = 0;
	bool found = false;
	struct vattr vattr, mattr;
	int flags;
	struct vnode *vp = linker_open(pathbuf, &flags, td);
	// From here on, bad falls back to the module's own name as a file name, while out returns the
	// result as it stands.
	if (vp == nullptr)
		goto bad;
	if (vp->v_type != VREG || VOP_GETATTR(vp, &vattr, td->td_ucred, td) != 0) {
		VOP_UNLOCK(vp, 0, td);
		vn_close(vp, flags, td->td_ucred, td);
		goto bad;
	}
	if ((off_t)vattr.va_size > LINKER_HINTS_MAX) {
		printf("hints file too large %ld\n", (long)vattr.va_size);
		VOP_UNLOCK(vp, 0, td);
		vn_close(vp, flags, td->td_ucred, td);
		goto bad;
	}
	{
		size_t size = (size_t)vattr.va_size;
		// The extra zeroed bytes let hints_word read a whole word even from a file shorter than
		// one.
		hints = static_cast<uint8_t *>(malloc(size + sizeof(int32_t), M_TEMP, M_WAITOK | M_ZERO));
		int resid = 0;
		int error = vn_rdwr(UIO_READ, vp, hints, (int)size, 0, UIO_SYSSPACE, IO_NODELOCKED, td->td_ucred,
		    nullptr, &resid, td);
		VOP_UNLOCK(vp, 0, td);
		vn_close(vp, flags, td->td_ucred, td);
		// A failed or short read skips the fallback, so this directory gives null and the path
		// walk moves on to the next.
		if (error != 0 || resid != 0) {
			printf("can't read %d\n", resid);
			goto out;
		}
		if (size < sizeof(int32_t) || hints_word(hints) != LINKER_HINTS_VERSION) {
			printf("hints file version mismatch %d\n", (int)hints_word(hints));
			goto bad;
		}
		// Records: length (of what follows it), type, body; every field is
		// checked against the record's end.
		size_t off = sizeof(int32_t);
		while (!found && size - off >= 2 * sizeof(int32_t)) {
			int32_t reclen = hints_word(hints + off);
			// Keeps recend within size, so size - off in the loop condition cannot wrap. With size
			// 100 and off 40, a reclen of 56 is the largest accepted. A bad length ends the scan,
			// because the next record cannot be found without it.
			if (reclen < (int32_t)sizeof(int32_t) || (size_t)reclen > size - off - sizeof(int32_t))
				break;
			size_t rec = off + sizeof(int32_t), recend = rec + (size_t)reclen;
			int32_t ival = hints_word(hints + rec);
			off = recend;
			if (ival != HINTS_MODULE_VERSION)
				continue;
			size_t cp = rec + sizeof(int32_t);
			if (cp >= recend)
				continue;
			// For a record at offset 4, the type is at 8, the name length at 12 and the name at
			// 13. A 2-byte name ends at 15, so the version is at 16, the file name's length at 20
			// and the file name at 21.
			int namelen = hints[cp++];
			if ((size_t)namelen > recend - cp)
				continue;
			const uint8_t *name = hints + cp;
			cp += (size_t)namelen;
			cp = (cp + sizeof(int32_t) - 1) & ~(sizeof(int32_t) - 1);     // from the file's start
			// Rounding up may step past the record's end, so that is tested first. What is left
			// must hold the version and the length byte, 5 bytes.
			if (cp > recend || recend - cp < sizeof(int32_t) + 1)
				continue;
			int32_t ver = hints_word(hints + cp);
			cp += sizeof(int32_t);
			int filelen = hints[cp++];
			if ((size_t)filelen > recend - cp)
				continue;
			const uint8_t *file = hints + cp;
			if (namelen != modnamelen || memcmp(name, modname, (size_t)namelen) != 0)
				continue;
			// Without version limits the first record of the name is taken. A preferred version
			// replaces an earlier match and ends the scan; one that is merely in range is kept
			// only until a higher one turns up.
			if (verinfo == nullptr || ver == verinfo->md_ver_preferred) {
				best = file;
				bestlen = filelen;
				found = true;
			} else if (ver >= verinfo->md_ver_minimum && ver <= verinfo->md_ver_maximum &&
			    (best == nullptr || ver > bestver)) {
				best = file;
				bestlen = filelen;
				bestver = ver;
			}
		}
	}
	if (best != nullptr) {
		// What the hints name is the answer, found or not.
		result = linker_lookup_file(path, pathlen, (const char *)best, bestlen, &mattr);
		if (result != nullptr && linker_newer(mattr, vattr))
			printf("warning: KLD '%s' is newer than the linker.hints file\n", result);
		goto out;
	}
bad:
	result = linker_lookup_file(path, pathlen, modname, modnamelen, nullptr);
out:
	if (hints != nullptr)
		free(hints, M_TEMP);
	free(pathbuf, M_LINKER);
	return result;
}

// Each directory of the path in order, ';' between them; an empty one ends it.
static char *linker_walk_path(char *(*each)(const char *, int, const char *, int, const struct mod_depend *),
    const char *name, const struct mod_depend *verinfo)
{
	int namelen = (int)strlen(name);
	for (const char *ep = linker_path; *ep != '\0';) {
		const char *cp = ep;
		while (*ep != '\0' && *ep != ';')
			ep++;
		if (ep == cp)
			break;
		// The element is passed by length because it is not NUL-terminated:
		// "/boot/kernel;/modules" gives lengths 12 and 8. The first directory with a result ends
		// the walk, so earlier ones take precedence.
		char *result = each(cp, (int)(ep - cp), name, namelen, verinfo);
		if (result != nullptr)
			return result;
		if (*ep == ';')
			ep++;
	}
	return nullptr;
}

static char *linker_search_module(const char *modname, int, const struct mod_depend *verinfo)
{
	return linker_walk_path(linker_hints_lookup, modname, verinfo);
}

static char *linker_lookup_file_in(const char *path, int pathlen, const char *name, int namelen,
    const struct mod_depend *)
{
	return linker_lookup_file(path, pathlen, name, namelen, nullptr);
}

static char *linker_search_kld(const char *name) { return linker_walk_path(linker_lookup_file_in, name, nullptr); }

// ---- The calls that load and unload files; they run under Giant.

// The privilege, and the securelevel unless a policy decides loads itself.
static int linker_may(struct thread *td, int priv)
{
	int error = priv_check(td, priv);
	// The securelevel is looked at only when the privilege check passed and the sysctl is 0.
	// Loading and unloading are then refused at any level above 0.
	if (error == 0 && !kld_on_securelevel)
		error = securelevel_gt(td->td_ucred, 0);
	return error;
}

int sys_kldload(struct thread *td, struct kldload_args *uap)
{
	td->td_retval[0] = -1;
	int error = linker_may(td, PRIV_KLD_LOAD);
	if (error != 0)
		return error;
	char *pathname = static_cast<char *>(malloc(MAXPATHLEN, M_TEMP, M_WAITOK));
	error = copyinstr(uap->file, pathname, MAXPATHLEN, nullptr);
	if (error == 0) {
		// A name with '/' or '.' is a file's, otherwise a module's.
		bool isfile = strchr(pathname, '/') != nullptr || strchr(pathname, '.') != nullptr;
		linker_file_t lf = nullptr;
		// "snd" is looked up as a module through the hints, "snd.ko" as a file along the path, and
		// "/modules/snd" is used as it stands.
		error = linker_load_module(isfile ? pathname : nullptr, isfile ? nullptr : pathname, nullptr, nullptr,
		    &lf);
		if (error == 0) {
			// Counts the user's own loads. A file brought in only as a dependency stays at 0 and
			// cannot be unloaded by hand.
			lf->userrefs++;
			td->td_retval[0] = lf->id;
		}
	}
	free(pathname, M_TEMP);
	return error;
}

static int kern_kldunload(struct thread *td, int fileid, int flags)
{
	int error = linker_may(td, PRIV_KLD_UNLOAD);
	if (error != 0)
		return error;
	linker_file_t lf = linker_find_file_by_id(fileid);
	if (lf == nullptr)
		return ENOENT;
	if (lf->nenabled > 0) {
		printf("kldunload: attempt to unload file that has DTrace probes enabled\n");
		return EBUSY;
	}
	if (lf->userrefs == 0) {
		printf("kldunload: attempt to unload file that was loaded by the kernel\n");
		return EBUSY;
	}
	// Lowered before the call because the file may no longer exist after a success. On failure the
	// file is still there, and the count is restored.
	lf->userrefs--;
	error = linker_file_unload(lf, flags);
	if (error != 0)
		lf->userrefs++;
	return error;
}

int sys_kldunload(struct thread *td, struct kldunload_args *uap)
{
	return kern_kldunload(td, (int)uap->fileid, LINKER_UNLOAD_NORMAL);
}

int sys_kldunloadf(struct thread *td, struct kldunloadf_args *uap)
{
	// The unsigned comparison also refuses negative flags.
	if ((u_int)uap->flags > LINKER_UNLOAD_FORCE)
		return EINVAL;
	return kern_kldunload(td, (int)uap->fileid, (int)uap->flags);
}
