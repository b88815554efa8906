#ifndef _SYS_LINKER_H_
#define _SYS_LINKER_H_

// Preloaded-file metadata. Records: {u32 type, u32 size, data padded to 4},
// little-endian as the machine stores them; a {0, 0} record ends the list.
#include "sys/kobj.h"
#include "sys/queue.h"
#include "sys/types.h"

inline constexpr uint32_t MODINFO_END = 0x0000;
inline constexpr uint32_t MODINFO_NAME = 0x0001;
inline constexpr uint32_t MODINFO_TYPE = 0x0002;
inline constexpr uint32_t MODINFO_ADDR = 0x0003;
inline constexpr uint32_t MODINFO_SIZE = 0x0004;
inline constexpr uint32_t MODINFO_EMPTY = 0x0005;
inline constexpr uint32_t MODINFO_METADATA = 0x8000;
inline constexpr uint32_t MODINFO_METADATA_SSYM = 0x8003;
inline constexpr uint32_t MODINFO_METADATA_ESYM = 0x8004;
inline constexpr uint32_t MODINFO_METADATA_DYNAMIC = 0x8005;
inline constexpr uint32_t MODINFO_METADATA_ENVP = 0x8006;
inline constexpr uint32_t MODINFO_METADATA_HOWTO = 0x8007;
inline constexpr uint32_t MODINFO_METADATA_KERNEND = 0x8008;
inline constexpr uint32_t MODINFO_METADATA_BOOTINFO = 0x9001;

extern caddr_t preload_metadata;
caddr_t preload_search_by_name(const char *name);
caddr_t preload_search_by_type(const char *type);
caddr_t preload_search_next_name(caddr_t base);
caddr_t preload_search_info(caddr_t mod, int inf);
void preload_delete_name(const char *name);
void preload_bootstrap_relocate(vm_offset_t offset);
// The 32-bit word at a record's data (0 for a missing record).
uint32_t preload_info_word(caddr_t data);

// The kernel linker: the list of kernel files, the kernel image first, and
// the symbol lookups across them. A file is an object of a linker class,
// whose method table does the format's work.

struct linker_file;
struct linker_class;
struct module;
typedef struct linker_file *linker_file_t;
typedef const void *c_linker_sym_t;     // a class's handle of one symbol

struct linker_symval {
	const char *name;
	caddr_t value;
	size_t size;
};
typedef struct linker_symval linker_symval_t;

// Type data of a file (not kept by this kernel).
struct linker_ctf {
	const uint8_t *ctftab;
	const uint8_t *symtab;
	const char *strtab;
	const void *strcnt;
	uint32_t ctfcnt;
	uint32_t nsym;
	const void *ctfoffp;
	const void *typoffp;
	int32_t *typlenp;
};
typedef struct linker_ctf linker_ctf_t;

typedef int linker_function_name_callback_t(const char *name, void *ctx);
typedef int linker_function_nameval_callback_t(linker_file_t lf, int index, linker_symval_t *val, void *ctx);

// The linker class interface: the methods of a class, in slot order. A
// method a class does not give answers ENXIO (nothing, for one that
// returns nothing).
typedef int linker_lookup_symbol_t(linker_file_t lf, const char *name, c_linker_sym_t *sym);
typedef int linker_symbol_values_t(linker_file_t lf, c_linker_sym_t sym, linker_symval_t *val);
typedef int linker_search_symbol_t(linker_file_t lf, caddr_t value, c_linker_sym_t *sym, long *diffp);
typedef void linker_unload_t(linker_file_t lf);
typedef int linker_load_file_t(struct linker_class *cls, const char *path, linker_file_t *result);
typedef int linker_link_preload_t(struct linker_class *cls, const char *name, linker_file_t *result);
typedef int linker_link_preload_finish_t(linker_file_t lf);
typedef int linker_lookup_set_t(linker_file_t lf, const char *name, void ***start, void ***stop, int *count);
typedef int linker_each_function_name_t(linker_file_t lf, linker_function_name_callback_t *cb, void *ctx);
typedef int linker_each_function_nameval_t(linker_file_t lf, linker_function_nameval_callback_t *cb, void *ctx);
typedef int linker_ctf_get_t(linker_file_t lf, linker_ctf_t *out);
KOBJ_DECLARE_METHOD(linker_lookup_symbol);
KOBJ_DECLARE_METHOD(linker_symbol_values);
KOBJ_DECLARE_METHOD(linker_search_symbol);
KOBJ_DECLARE_METHOD(linker_unload);
KOBJ_DECLARE_METHOD(linker_load_file);
KOBJ_DECLARE_METHOD(linker_link_preload);
KOBJ_DECLARE_METHOD(linker_link_preload_finish);
KOBJ_DECLARE_METHOD(linker_lookup_set);
KOBJ_DECLARE_METHOD(linker_each_function_name);
KOBJ_DECLARE_METHOD(linker_each_function_nameval);
KOBJ_DECLARE_METHOD(linker_ctf_get);
#define LINKER_LOOKUP_SYMBOL(lf, name, sym) KOBJ_CALL(linker_lookup_symbol, lf)(lf, name, sym)
#define LINKER_SYMBOL_VALUES(lf, sym, val) KOBJ_CALL(linker_symbol_values, lf)(lf, sym, val)
#define LINKER_SEARCH_SYMBOL(lf, value, sym, diffp) KOBJ_CALL(linker_search_symbol, lf)(lf, value, sym, diffp)
#define LINKER_UNLOAD(lf) KOBJ_CALL(linker_unload, lf)(lf)
#define LINKER_LOAD_FILE(lc, path, result) KOBJ_CLASS_CALL(linker_load_file, &(lc)->cls)(lc, path, result)
#define LINKER_LINK_PRELOAD(lc, name, result) KOBJ_CLASS_CALL(linker_link_preload, &(lc)->cls)(lc, name, result)
#define LINKER_LINK_PRELOAD_FINISH(lf) KOBJ_CALL(linker_link_preload_finish, lf)(lf)
#define LINKER_LOOKUP_SET(lf, name, start, stop, count)                        \
	KOBJ_CALL(linker_lookup_set, lf)(lf, name, start, stop, count)
#define LINKER_EACH_FUNCTION_NAME(lf, cb, ctx) KOBJ_CALL(linker_each_function_name, lf)(lf, cb, ctx)
#define LINKER_EACH_FUNCTION_NAMEVAL(lf, cb, ctx) KOBJ_CALL(linker_each_function_nameval, lf)(lf, cb, ctx)
#define LINKER_CTF_GET(lf, out) KOBJ_CALL(linker_ctf_get, lf)(lf, out)

// A linker class: a kernel-object class whose objects are the files it
// made (their records start with a linker_file), and its place in the
// class list.
struct linker_class {
	struct kobj_class cls;
	TAILQ_ENTRY(linker_class) link;
};
typedef struct linker_class *linker_class_t;

struct common_symbol {
	STAILQ_ENTRY(common_symbol) link;
	char *name;
	caddr_t address;
};

inline constexpr uint32_t LINKER_FILE_LINKED = 0x1;

struct linker_file {
	struct kobj_ops_table *ops;             // its class's methods: a file is a kernel object
	int32_t refs;
	int32_t userrefs;                      // loads a user may undo
	uint32_t flags;
	TAILQ_ENTRY(linker_file) link;
	char *filename;                        // base name of the path
	char *pathname;
	int32_t id;
	caddr_t address;
	size_t size;
	int ndeps;
	struct linker_file **deps;
	STAILQ_HEAD(, common_symbol) common;
	TAILQ_ENTRY(linker_file) loaded;       // while preloaded files are ordered
	int loadcnt;
	int nenabled;                          // enabled trace probes
	TAILQ_HEAD(, module) modules;          // its modules, in registration order
};

extern linker_file_t linker_kernel_file;
// Set by a policy that decides module loads itself: the linker no longer
// refuses them at a raised securelevel.
extern int kld_on_securelevel;

// A dependency's version range; null stands for any version.
struct mod_depend;

inline constexpr int LINKER_UNLOAD_NORMAL = 0;
inline constexpr int LINKER_UNLOAD_FORCE = 1;

int linker_add_class(struct linker_class *cls);
linker_file_t linker_make_file(const char *path, struct linker_class *cls);
// Loads the file (by path or along the module path) or the file that
// provides the module; an already loaded module gives EEXIST.
int linker_load_module(const char *kldname, const char *modname, linker_file_t parent,
    const struct mod_depend *verinfo, linker_file_t *lfpp);
// A file that provides the module gains a reference, or it is loaded.
int linker_reference_module(const char *modname, const struct mod_depend *verinfo, linker_file_t *result);
int linker_release_module(const char *modname, const struct mod_depend *verinfo, linker_file_t lf);
int linker_file_unload(linker_file_t file, int flags);
// Called by a class while it loads a file, before its symbols are resolved.
int linker_load_dependencies(linker_file_t lf);
int linker_file_add_dependency(linker_file_t file, linker_file_t dep);
caddr_t linker_file_lookup_symbol(linker_file_t file, const char *name, int deps);
int linker_file_lookup_set(linker_file_t file, const char *name, void *firstp, void *lastp, int *countp);
int linker_ctf_get(linker_file_t file, linker_ctf_t *out);
int linker_file_function_listall(linker_file_t file, linker_function_nameval_callback_t *cb, void *ctx);
int linker_file_foreach(int (*predicate)(linker_file_t, void *), void *ctx);
linker_file_t linker_find_file_by_name(const char *name);
linker_file_t linker_find_file_by_id(int id);
// Registers the modules the file declares in its set modmetadata_set.
int linker_file_register_modules(linker_file_t lf);
int linker_search_symbol_name(caddr_t value, char *buf, u_int buflen, long *offset);
// The debugger's walks: the same, without a lock.
int linker_ddb_lookup(const char *symstr, c_linker_sym_t *sym);
int linker_ddb_search_symbol(caddr_t value, c_linker_sym_t *sym, long *diffp);
int linker_ddb_symbol_values(c_linker_sym_t sym, linker_symval_t *symval);
int linker_ddb_search_symbol_name(caddr_t value, char *buf, u_int buflen, long *offset);
int linker_ddb_function_at(caddr_t value);

// The ELF class (sys/kern/link_elf.cc).
extern struct linker_class link_elf_class;
struct vnode;
struct thread;
// A file from an open vnode, locked by the caller (who also made the
// security checks): what link_elf_load_file does after the open.
int link_elf_load_vnode(struct linker_class *cls, const char *filename, struct vnode *vp, linker_file_t *result,
    struct thread *td);

// The kernel files this machine runs are objects of the host processor:
// its ELF class and machine (64-bit x86-64, or the board's 32-bit ARM).
#if defined(__x86_64__)
inline constexpr uint8_t ELF_TARG_CLASS = 2;
inline constexpr uint16_t ELF_TARG_MACH = 62;
#else
inline constexpr uint8_t ELF_TARG_CLASS = 1;
inline constexpr uint16_t ELF_TARG_MACH = 40;
#endif

// The machine layer's per-file hooks: after a file is linked (its image
// becomes executable) and before it goes.
int elf_cpu_load_file(linker_file_t lf);
int elf_cpu_unload_file(linker_file_t lf);

// One relocation entry of a module, REL or RELA, in the machine's own
// records; the symbol lookup gives a symbol's address (0: unresolved).
// elf_reloc_local applies the entries that need no symbol. 0 done, -1
// failure. The caller has checked that the location is a word of the
// file's image.
inline constexpr int ELF_RELOC_REL = 1;
inline constexpr int ELF_RELOC_RELA = 2;
typedef uintptr_t elf_lookup_fn(linker_file_t lf, uint32_t symidx, int deps);
int elf_reloc(linker_file_t lf, caddr_t relocbase, const void *data, int type, elf_lookup_fn *lookup);
int elf_reloc_local(linker_file_t lf, caddr_t relocbase, const void *data, int type, elf_lookup_fn *lookup);
// The 32-bit ARM relocator on every host (the ARM host's elf_reloc) and
// the x86-64 one.
int elf_arm_reloc(linker_file_t lf, caddr_t relocbase, const void *data, int type, elf_lookup_fn *lookup);
int elf_arm_reloc_local(linker_file_t lf, caddr_t relocbase, const void *data, int type, elf_lookup_fn *lookup);
int elf_x86_64_reloc(linker_file_t lf, caddr_t relocbase, const void *data, int type, elf_lookup_fn *lookup);
int elf_x86_64_reloc_local(linker_file_t lf, caddr_t relocbase, const void *data, int type, elf_lookup_fn *lookup);

#endif
