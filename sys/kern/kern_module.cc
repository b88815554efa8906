// The module registry: every declared module's record, its events, the
// lookups and the calls through which programs list the modules. One sx
// lock guards both lists, the id counter and the specific words; events
// other than shutdown are delivered without it.
#include "sys/errno.h"
#include "sys/abi/module.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/linker.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/shutdown.h"
#include "sys/sx.h"
#include "sys/sysproto.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_MODULE, "module", "module data structures");

static TAILQ_HEAD(modulelist, module) modules = TAILQ_HEAD_INITIALIZER(modules);
static struct sx modules_sx;
static int nextid = 1;

void module_lock_shared(void) { sx_slock(&modules_sx); }
void module_unlock_shared(void) { sx_sunlock(&modules_sx); }
void module_lock_exclusive(void) { sx_xlock(&modules_sx); }
void module_unlock_exclusive(void) { sx_xunlock(&modules_sx); }

int modevent_nop(module_t, int what, void *)
{
	switch (what) {
	case MOD_LOAD:
		return 0;
	case MOD_UNLOAD:
		return EBUSY;
	default:
		return EOPNOTSUPP;
	}
}

int modevent_load_once(const char *name, int what, void *initialiser)
{
	switch (what) {
	case MOD_LOAD:
		if (initialiser != nullptr)
			reinterpret_cast<int (*)(void)>(initialiser)();
		return 0;
	case MOD_UNLOAD:
		printf("%s module unload - not possible for this module type\n", name);
		return EINVAL;
	default:
		return EOPNOTSUPP;
	}
}

static void module_shutdown(void *, int howto)
{
	if (howto & RB_NOSYNC)
		return;
	module_t mod;
	sx_slock(&modules_sx);
	TAILQ_FOREACH(mod, &modules, link)
		mod->handler(mod, MOD_SHUTDOWN, mod->arg);
	sx_sunlock(&modules_sx);
}

static void module_init(void *)
{
	sx_init(&modules_sx, "module subsystem sx lock");
	TAILQ_INIT(&modules);
	EVENTHANDLER_REGISTER(shutdown_final, module_shutdown, nullptr, SHUTDOWN_PRI_DEFAULT);
}
SYSINIT(module, SI_SUB_KLD, SI_ORDER_FIRST, module_init, nullptr);

void module_register_init(void *arg)
{
	const auto *data = static_cast<const moduledata_t *>(arg);
	sx_slock(&modules_sx);
	module_t mod = module_lookupbyname(data->name);
	if (mod == nullptr)
		panic("module_register_init: module named %s not found\n", data->name);
	sx_sunlock(&modules_sx);
	int error = mod->handler(mod, MOD_LOAD, mod->arg);
	if (error) {
		mod->handler(mod, MOD_UNLOAD, mod->arg);
		sx_xlock(&modules_sx);
		module_release(mod);
		sx_xunlock(&modules_sx);
		printf("module_register_init: MOD_LOAD (%s, %p, %p) error %d\n", data->name,
		    reinterpret_cast<void *>(data->evhand), data->priv, error);
	}
}

int module_register(const moduledata_t *data, struct linker_file *container)
{
	// The check and the insertion are separate sections: registrations are
	// serialised by the kernel linker.
	sx_slock(&modules_sx);
	module_t newmod = module_lookupbyname(data->name);
	sx_sunlock(&modules_sx);
	if (newmod != nullptr) {
		printf("module_register: module %s already exists!\n", data->name);
		return EEXIST;
	}
	size_t namelen = strlen(data->name) + 1;
	newmod = static_cast<module_t>(malloc(sizeof(struct module) + namelen, M_MODULE, M_WAITOK));
	if (newmod == nullptr)
		return ENOMEM;
	sx_xlock(&modules_sx);
	newmod->refs = 1;
	newmod->id = nextid++;
	newmod->name = reinterpret_cast<char *>(newmod + 1);
	memcpy(newmod->name, data->name, namelen);
	newmod->handler = data->evhand != nullptr ? data->evhand : modevent_nop;
	newmod->arg = data->priv;
	newmod->data.intval = 0;
	TAILQ_INSERT_TAIL(&modules, newmod, link);
	newmod->file = container;
	if (container != nullptr)
		TAILQ_INSERT_TAIL(&container->modules, newmod, flink);
	sx_xunlock(&modules_sx);
	return 0;
}

void module_reference(module_t mod) { mod->refs++; }

void module_release(module_t mod)
{
	if (mod->refs <= 0)
		panic("module_release: bad reference count");
	mod->refs--;
	if (mod->refs == 0) {
		TAILQ_REMOVE(&modules, mod, link);
		if (mod->file != nullptr)
			TAILQ_REMOVE(&mod->file->modules, mod, flink);
		sx_xunlock(&modules_sx);
		free(mod, M_MODULE);
		sx_xlock(&modules_sx);
	}
}

module_t module_lookupbyname(const char *name)
{
	module_t mod;
	TAILQ_FOREACH(mod, &modules, link)
		if (strcmp(mod->name, name) == 0)
			return mod;
	return nullptr;
}

module_t module_lookupbyid(int modid)
{
	module_t mod;
	TAILQ_FOREACH(mod, &modules, link)
		if (mod->id == modid)
			return mod;
	return nullptr;
}

int module_unload(module_t mod, int flags)
{
	int error = mod->handler(mod, MOD_QUIESCE, mod->arg);
	if (error == EOPNOTSUPP || error == EINVAL)
		error = 0;
	if (flags == 0 && error != 0)
		return error;
	return mod->handler(mod, MOD_UNLOAD, mod->arg);
}

int module_getid(module_t mod) { return mod->id; }

module_t module_getfnext(module_t mod) { return TAILQ_NEXT(mod, flink); }

module_t module_file_first(struct linker_file *file) { return TAILQ_FIRST(&file->modules); }

void module_setspecific(module_t mod, modspecific_t *datap)
{
	sx_xlock(&modules_sx);
	mod->data = *datap;
	sx_xunlock(&modules_sx);
}

// The calls.

int sys_modnext(struct thread *td, struct modnext_args *uap)
{
	int error = 0;
	td->td_retval[0] = -1;
	sx_slock(&modules_sx);
	if (uap->modid == 0) {
		module_t mod = TAILQ_FIRST(&modules);
		if (mod != nullptr)
			td->td_retval[0] = mod->id;
		else
			error = ENOENT;
	} else {
		module_t mod = module_lookupbyid(uap->modid);
		if (mod == nullptr)
			error = ENOENT;
		else
			td->td_retval[0] = TAILQ_NEXT(mod, link) != nullptr ? TAILQ_NEXT(mod, link)->id : 0;
	}
	sx_sunlock(&modules_sx);
	return error;
}

int sys_modfnext(struct thread *td, struct modfnext_args *uap)
{
	int error = 0;
	td->td_retval[0] = -1;
	sx_slock(&modules_sx);
	module_t mod = module_lookupbyid(uap->modid);
	if (mod == nullptr)
		error = ENOENT;
	else
		td->td_retval[0] = TAILQ_NEXT(mod, flink) != nullptr ? TAILQ_NEXT(mod, flink)->id : 0;
	sx_sunlock(&modules_sx);
	return error;
}

int sys_modstat(struct thread *td, struct modstat_args *uap)
{
	sx_slock(&modules_sx);
	module_t mod = module_lookupbyid(uap->modid);
	if (mod == nullptr) {
		sx_sunlock(&modules_sx);
		return ENOENT;
	}
	int32_t refs = mod->refs, id = mod->id;
	modspecific_t data = mod->data;
	// The name is copied while the record is held: once the lock is dropped
	// the module may be released and its record freed.
	char name[MAXMODNAME];
	size_t namelen = strlen(mod->name) + 1;
	if (namelen > (size_t)MAXMODNAME)
		namelen = MAXMODNAME;       // 32 characters or more: no NUL
	memcpy(name, mod->name, namelen);
	sx_sunlock(&modules_sx);

	int32_t version;
	int error = copyin(uap->stat, &version, sizeof(version));
	if (error)
		return error;
	if (version != MODULE_STAT_SHORT && version != (int32_t)sizeof(struct module_stat))
		return EINVAL;
	error = copyout(name, uap->stat + offsetof(module_stat, name), namelen);
	if (error == 0)
		error = copyout(&refs, uap->stat + offsetof(module_stat, refs), sizeof(refs));
	if (error == 0)
		error = copyout(&id, uap->stat + offsetof(module_stat, id), sizeof(id));
	if (error == 0 && version == (int32_t)sizeof(struct module_stat))
		error = copyout(&data, uap->stat + offsetof(module_stat, data), sizeof(data));
	if (error == 0)
		td->td_retval[0] = 0;
	return error;
}

int sys_modfind(struct thread *td, struct modfind_args *uap)
{
	char name[MAXMODNAME];
	int error = copyinstr(uap->name, name, sizeof(name), nullptr);
	if (error)
		return error;
	sx_slock(&modules_sx);
	module_t mod = module_lookupbyname(name);
	if (mod == nullptr)
		error = ENOENT;
	else
		td->td_retval[0] = module_getid(mod);
	sx_sunlock(&modules_sx);
	return error;
}

// System-call modules.

int syscall_module_handler(module_t mod, int what, void *arg)
{
	auto *data = static_cast<struct syscall_module_data *>(arg);
	int error;
	switch (what) {
	case MOD_LOAD: {
		error = syscall_register(data->offset, data->new_sysent, &data->old_sysent);
		if (error) {
			// The unload that follows a failed load leaves the table alone.
			data->registered = 0;
			return error;
		}
		data->registered = 1;
		modspecific_t ms;
		ms.intval = *data->offset;
		module_setspecific(mod, &ms);
		if (data->chainevh != nullptr)
			error = data->chainevh(mod, what, data->chainarg);
		return error;
	}
	case MOD_UNLOAD:
		if (!data->registered)
			return 0;
		if (data->chainevh != nullptr) {
			error = data->chainevh(mod, what, data->chainarg);
			if (error)
				return error;
		}
		data->registered = 0;
		return syscall_deregister(data->offset, &data->old_sysent);
	default:
		return EOPNOTSUPP;
	}
}

int syscall_helper_register(struct syscall_helper_data *sd)
{
	for (struct syscall_helper_data *sd1 = sd; sd1->syscall_no != -1; sd1++) {
		int error = syscall_register(&sd1->syscall_no, &sd1->new_sysent, &sd1->old_sysent);
		if (error != 0) {
			syscall_helper_unregister(sd);
			return error;
		}
		sd1->registered = 1;
	}
	return 0;
}

int syscall_helper_unregister(struct syscall_helper_data *sd)
{
	for (struct syscall_helper_data *sd1 = sd; sd1->registered != 0; sd1++) {
		syscall_deregister(&sd1->syscall_no, &sd1->old_sysent);
		sd1->registered = 0;
	}
	return 0;
}
