#ifndef _SYS_MODULE_H_
#define _SYS_MODULE_H_

// The module registry: one record per declared module, the four module
// events delivered to its handler, lookups by name and id, and the
// system-call modules that install a handler in a slot of the table.
#include "sys/kernel.h"
#include "sys/linker_set.h"
#include "sys/queue.h"
#include "sys/sysent.h"
#include "sys/types.h"

typedef enum modeventtype {
	MOD_LOAD = 0,
	MOD_UNLOAD = 1,
	MOD_SHUTDOWN = 2,
	MOD_QUIESCE = 3,
} modeventtype_t;

struct module;
struct linker_file;
typedef struct module *module_t;
typedef int (*modeventhand_t)(module_t mod, int what, void *arg);

// What a module's author declares; the registry only reads it.
typedef struct moduledata {
	const char *name;
	modeventhand_t evhand;          // null: modevent_nop
	void *priv;
} moduledata_t;

// The module-specific word.
typedef union modspecific {
	int32_t intval;
	uint32_t uintval;
} modspecific_t;

// The registry's record; the name is copied into the record's tail.
struct module {
	TAILQ_ENTRY(module) link;       // all modules, in registration order
	TAILQ_ENTRY(module) flink;      // the modules of the same file
	struct linker_file *file;
	int32_t refs;
	int32_t id;
	char *name;
	modeventhand_t handler;
	void *arg;
	modspecific_t data;
};

// Metadata records of a file's set `modmetadata_set`.
inline constexpr int MDT_STRUCT_VERSION = 1;
inline constexpr int MDT_DEPEND = 1;
inline constexpr int MDT_MODULE = 2;
inline constexpr int MDT_VERSION = 3;

struct mod_metadata {
	int md_version;
	int md_type;
	const void *md_data;            // MDT_MODULE: its moduledata
	const char *md_cval;            // the module's name
};

SET_DECLARE(modmetadata_set, struct mod_metadata);

// A module of the kernel image: its metadata record, and the start-up step
// that delivers its load event.
#define DECLARE_MODULE(name, data, sub, order)                                 \
	static struct mod_metadata _mod_metadata_##name = {                    \
		MDT_STRUCT_VERSION, MDT_MODULE, &(data), #name};               \
	DATA_SET(modmetadata_set, _mod_metadata_##name);                       \
	SYSINIT(name##module, sub, order, module_register_init, &(data))

// A module's version, a metadata record the kernel linker keeps for the
// file that provides it.
struct mod_version {
	int mv_version;
};
#define MODULE_VERSION(name, ver)                                              \
	static struct mod_version _##name##_version = {ver};                   \
	static struct mod_metadata _mod_metadata_##name##_version = {          \
		MDT_STRUCT_VERSION, MDT_VERSION, &_##name##_version, #name};   \
	DATA_SET(modmetadata_set, _mod_metadata_##name##_version)

// A dependency on another module's versions: lowest, preferred, highest.
struct mod_depend {
	int md_ver_minimum;
	int md_ver_preferred;
	int md_ver_maximum;
};
#define MODULE_DEPEND(module, mdepend, vmin, vpref, vmax)                      \
	static struct mod_depend _##module##_depend_on_##mdepend = {vmin, vpref, vmax}; \
	static struct mod_metadata _mod_metadata_##module##_##mdepend = {      \
		MDT_STRUCT_VERSION, MDT_DEPEND, &_##module##_depend_on_##mdepend, #mdepend}; \
	DATA_SET(modmetadata_set, _mod_metadata_##module##_##mdepend)

void module_register_init(void *arg);
int module_register(const struct moduledata *data, struct linker_file *file);
module_t module_lookupbyname(const char *name);
module_t module_lookupbyid(int modid);
void module_reference(module_t mod);
void module_release(module_t mod);
int module_unload(module_t mod, int flags);
int module_getid(module_t mod);
module_t module_getfnext(module_t mod);
void module_setspecific(module_t mod, modspecific_t *datap);
int modevent_nop(module_t mod, int what, void *arg);

// The event handler of a module that loads once and never unloads: a load
// calls the initialiser the module's argument names, an unload is refused
// with the module's log line.
int modevent_load_once(const char *name, int what, void *initialiser);

// The registry lock, for callers of the lookups and walks.
void module_lock_shared(void);
void module_unlock_shared(void);
void module_lock_exclusive(void);
void module_unlock_exclusive(void);
// The file's first module (the kernel linker's kldfirstmod).
module_t module_file_first(struct linker_file *file);

// System-call modules. The argument of syscall_module_handler: `offset`
// names the slot (-1: any free one), the old entry is saved in
// `old_sysent`, `registered` marks a load that installed the entry.
struct syscall_module_data {
	modeventhand_t chainevh;        // may be null
	void *chainarg;
	int *offset;
	struct sysent *new_sysent;
	struct sysent old_sysent;
	int registered;
};

// One call of a list registered together; the list ends with slot -1.
struct syscall_helper_data {
	struct sysent new_sysent;
	struct sysent old_sysent;
	int syscall_no;
	int registered;
};
#define SYSCALL_INIT_HELPER(fn, no, flags) {SYSENT(fn, flags), NOSYS, (no), 0}
#define SYSCALL_INIT_LAST {NOSYS, NOSYS, -1, 0}

int syscall_module_handler(module_t mod, int what, void *arg);
int syscall_helper_register(struct syscall_helper_data *sd);
int syscall_helper_unregister(struct syscall_helper_data *sd);

#endif
