// The ELF linker class: symbol lookups by name through a file's hash table
// (then its full table), by address through the full table, linker sets and
// function walks; the link map a source-level debugger walks; and the file
// that stands for the running kernel, whose tables the loader hands over.
// Files from disk and preloaded modules are not linked here: no module
// image of this system can run on the hosted processor.
#include "sys/elf32.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/linker.h"
#include "sys/malloc.h"
#include "sys/systm.h"

MALLOC_DECLARE(M_LINKER);

// The debugger's view of the linked files.
struct link_map {
	caddr_t l_addr;
	char *l_name;
	const void *l_ld;                  // dynamic section
	struct link_map *l_next, *l_prev;
};

struct r_debug {
	struct link_map *r_map;
	void (*r_brk)(struct r_debug *, struct link_map *);
	int r_state;                       // RT_CONSISTENT, RT_ADD (a delete is never announced)
};
static constexpr int RT_CONSISTENT = 0, RT_ADD = 1;

struct elf_file {
	struct linker_file lf;
	bool preloaded;
	caddr_t address;                   // base of symbol values
	const Elf32_Dyn *dynamic;
	const uint32_t *buckets;
	uint32_t nbuckets;
	const uint32_t *chains;
	uint32_t nchains;
	const char *strtab;
	uint32_t strsz;
	const Elf32_Sym *symtab;
	caddr_t got;
	const Elf32_Rel *rel;
	int relsize;
	const Elf32_Rela *rela;
	int relasize;
	const Elf32_Rel *pltrel;
	int pltrelsize;
	const Elf32_Rela *pltrela;
	int pltrelasize;
	caddr_t modptr;                    // the loader's record
	const Elf32_Sym *ddbsymtab;
	long ddbsymcnt;
	const char *ddbstrtab;
	long ddbstrcnt;
	caddr_t symbase, strbase;          // tables read from the file (owned)
	struct link_map gdb;
};
typedef struct elf_file *elf_file_t;

static struct r_debug r_debug;

// For a debugger's breakpoint on link-map changes.
static void r_debug_state(struct r_debug *, struct link_map *) {}

static caddr_t elf_addr(elf_file_t ef, uint32_t v) { return (caddr_t)((uintptr_t)ef->address + v); }

static int parse_dynamic(elf_file_t ef)
{
	int plttype = DT_REL;
	for (const Elf32_Dyn *dp = ef->dynamic; dp->d_tag != DT_NULL; dp++) {
		switch (dp->d_tag) {
		case DT_HASH: {
			const uint32_t *hashtab = (const uint32_t *)elf_addr(ef, dp->d_val);
			ef->nbuckets = hashtab[0];
			ef->nchains = hashtab[1];
			ef->buckets = hashtab + 2;
			ef->chains = ef->buckets + ef->nbuckets;
			break;
		}
		case DT_STRTAB: ef->strtab = elf_addr(ef, dp->d_val); break;
		case DT_STRSZ: ef->strsz = dp->d_val; break;
		case DT_SYMTAB: ef->symtab = (const Elf32_Sym *)elf_addr(ef, dp->d_val); break;
		case DT_SYMENT:
			if (dp->d_val != sizeof(Elf32_Sym))
				return ENOEXEC;
			break;
		case DT_PLTGOT: ef->got = elf_addr(ef, dp->d_val); break;
		case DT_REL: ef->rel = (const Elf32_Rel *)elf_addr(ef, dp->d_val); break;
		case DT_RELSZ: ef->relsize = (int)dp->d_val; break;
		case DT_RELENT:
			if (dp->d_val != sizeof(Elf32_Rel))
				return ENOEXEC;
			break;
		case DT_JMPREL: ef->pltrel = (const Elf32_Rel *)elf_addr(ef, dp->d_val); break;
		case DT_PLTRELSZ: ef->pltrelsize = (int)dp->d_val; break;
		case DT_RELA: ef->rela = (const Elf32_Rela *)elf_addr(ef, dp->d_val); break;
		case DT_RELASZ: ef->relasize = (int)dp->d_val; break;
		case DT_RELAENT:
			if (dp->d_val != sizeof(Elf32_Rela))
				return ENOEXEC;
			break;
		case DT_PLTREL:
			plttype = (int)dp->d_val;
			if (plttype != DT_REL && plttype != DT_RELA)
				return ENOEXEC;
			break;
		case DT_DEBUG:
			// The entry is the debugger's way to find the link map.
			const_cast<Elf32_Dyn *>(dp)->d_val = (uint32_t)(uintptr_t)&r_debug;
			break;
		default: break;
		}
	}
	if (plttype == DT_RELA) {
		ef->pltrela = (const Elf32_Rela *)ef->pltrel;
		ef->pltrel = nullptr;
		ef->pltrelasize = ef->pltrelsize;
		ef->pltrelsize = 0;
	}
	ef->ddbsymtab = ef->symtab;
	ef->ddbsymcnt = ef->nchains;
	ef->ddbstrtab = ef->strtab;
	ef->ddbstrcnt = ef->strsz;
	return 0;
}

// The loader's block: symbol-table size, the symbols, padding to 4,
// string-table size, the strings.
static int link_elf_preload_parse_symbols(elf_file_t ef)
{
	if (ef->modptr == nullptr)
		return 0;
	caddr_t ssym = (caddr_t)(uintptr_t)preload_info_word(preload_search_info(ef->modptr, MODINFO_METADATA_SSYM));
	caddr_t esym = (caddr_t)(uintptr_t)preload_info_word(preload_search_info(ef->modptr, MODINFO_METADATA_ESYM));
	if (ssym == nullptr || esym == nullptr)
		return 0;
	caddr_t p = ssym;
	uint32_t symsize = 0, strsize = 0;
	caddr_t symtab = nullptr, strtab = nullptr;
	if (esym - p >= 4) {
		memcpy(&symsize, p, 4);
		p += 4;
		symtab = p;
		if ((size_t)(esym - p) >= symsize) {
			p += (symsize + 3) & ~3u;
			if (esym - p >= 4) {
				memcpy(&strsize, p, 4);
				p += 4;
				strtab = p;
			}
		}
	}
	if (strtab == nullptr || (size_t)(esym - strtab) < strsize || symsize % sizeof(Elf32_Sym) != 0) {
		printf("Symbols are corrupt!\n");
		return EINVAL;
	}
	ef->ddbsymtab = (const Elf32_Sym *)symtab;
	ef->ddbsymcnt = symsize / sizeof(Elf32_Sym);
	ef->ddbstrtab = strtab;
	ef->ddbstrcnt = strsize;
	return 0;
}

// A name of the debugger table, or null when its offset is out of the
// strings or unterminated.
static const char *ddb_name(elf_file_t ef, const Elf32_Sym *es)
{
	if (es->st_name == 0 || (long)es->st_name >= ef->ddbstrcnt)
		return nullptr;
	if (strnlen(ef->ddbstrtab + es->st_name, (size_t)(ef->ddbstrcnt - es->st_name)) ==
	    (size_t)(ef->ddbstrcnt - es->st_name))
		return nullptr;
	return ef->ddbstrtab + es->st_name;
}

static bool symbol_acceptable(const Elf32_Sym *symp)
{
	return symp->st_shndx != SHN_UNDEF || (symp->st_value != 0 && ELF32_ST_TYPE(symp->st_info) == STT_FUNC);
}

static int link_elf_lookup_symbol(linker_file_t lf, const char *name, c_linker_sym_t *sym)
{
	elf_file_t ef = (elf_file_t)lf;
	if (ef->buckets == nullptr || ef->nbuckets == 0) {
		printf("link_elf_lookup_symbol: missing symbol hash table\n");
		return ENOENT;
	}
	uint32_t symnum = ef->buckets[elf_hash(name) % ef->nbuckets];
	while (symnum != 0) {
		if (symnum >= ef->nchains) {
			printf("link_elf_lookup_symbol: corrupt symbol table\n");
			return ENOENT;
		}
		const Elf32_Sym *symp = ef->symtab + symnum;
		if (symp->st_name == 0 || symp->st_name >= ef->strsz) {
			printf("link_elf_lookup_symbol: corrupt symbol table\n");
			return ENOENT;
		}
		if (strcmp(name, ef->strtab + symp->st_name) == 0) {
			if (symbol_acceptable(symp)) {
				*sym = (c_linker_sym_t)symp;
				return 0;
			}
			return ENOENT;
		}
		symnum = ef->chains[symnum];
	}
	// Then the full table, when the file has one.
	if (ef->symtab == ef->ddbsymtab)
		return ENOENT;
	for (long i = 0; i < ef->ddbsymcnt; i++) {
		const Elf32_Sym *symp = ef->ddbsymtab + i;
		const char *strp = ddb_name(ef, symp);
		if (strp != nullptr && strcmp(name, strp) == 0) {
			if (symbol_acceptable(symp)) {
				*sym = (c_linker_sym_t)symp;
				return 0;
			}
			return ENOENT;
		}
	}
	return ENOENT;
}

static int link_elf_symbol_values(linker_file_t lf, c_linker_sym_t sym, linker_symval_t *symval)
{
	elf_file_t ef = (elf_file_t)lf;
	const Elf32_Sym *es = (const Elf32_Sym *)sym;
	if (ef->symtab != nullptr && es >= ef->symtab && es < ef->symtab + ef->nchains) {
		symval->name = ef->strtab + es->st_name;
	} else if (ef->symtab != ef->ddbsymtab && ef->ddbsymtab != nullptr && es >= ef->ddbsymtab &&
	    es < ef->ddbsymtab + ef->ddbsymcnt) {
		symval->name = ef->ddbstrtab + es->st_name;
	} else
		return ENOENT;
	symval->value = elf_addr(ef, es->st_value);
	symval->size = es->st_size;
	return 0;
}

static int link_elf_search_symbol(linker_file_t lf, caddr_t value, c_linker_sym_t *sym, long *diffp)
{
	elf_file_t ef = (elf_file_t)lf;
	uintptr_t off = (uintptr_t)value;
	uintptr_t diff = UINTPTR_MAX;
	const Elf32_Sym *best = nullptr;
	for (long i = 0; i < ef->ddbsymcnt; i++) {
		const Elf32_Sym *es = ef->ddbsymtab + i;
		if (es->st_name == 0)
			continue;
		uintptr_t st_value = (uintptr_t)elf_addr(ef, es->st_value);
		if (off >= st_value && off - st_value <= diff) {
			diff = off - st_value;
			best = es;
			if (diff == 0)
				break;
		}
	}
	*sym = (c_linker_sym_t)best;
	*diffp = best != nullptr ? (long)diff : (long)off;
	return 0;
}

static int link_elf_lookup_set(linker_file_t lf, const char *name, void ***startp, void ***stopp, int *countp)
{
	size_t len = strlen(name) + sizeof("__start_set_");     // the longer prefix and the NUL
	char *setsym = static_cast<char *>(malloc(len, M_LINKER, M_NOWAIT));
	if (setsym == nullptr)
		return ENOMEM;
	c_linker_sym_t sym;
	linker_symval_t symval;
	void **start = nullptr, **stop = nullptr;
	snprintf(setsym, len, "%s%s", "__start_set_", name);
	int error = link_elf_lookup_symbol(lf, setsym, &sym);
	if (error == 0) {
		link_elf_symbol_values(lf, sym, &symval);
		if (symval.value == nullptr)
			error = ESRCH;
		start = (void **)symval.value;
	}
	if (error == 0) {
		snprintf(setsym, len, "%s%s", "__stop_set_", name);
		error = link_elf_lookup_symbol(lf, setsym, &sym);
	}
	if (error == 0) {
		link_elf_symbol_values(lf, sym, &symval);
		if (symval.value == nullptr)
			error = ESRCH;
		stop = (void **)symval.value;
	}
	if (error == 0) {
		if (startp != nullptr)
			*startp = start;
		if (stopp != nullptr)
			*stopp = stop;
		// Set entries are pointers: 4 bytes on the board, the host's width here.
		if (countp != nullptr)
			*countp = (int)(stop - start);
	}
	free(setsym, M_LINKER);
	return error;
}

static bool is_function(const Elf32_Sym *es)
{
	return es->st_value != 0 && ELF32_ST_TYPE(es->st_info) == STT_FUNC;
}

static int link_elf_each_function_name(linker_file_t lf, linker_function_name_callback_t *callback, void *opaque)
{
	elf_file_t ef = (elf_file_t)lf;
	for (long i = 0; i < ef->ddbsymcnt; i++) {
		const Elf32_Sym *es = ef->ddbsymtab + i;
		const char *name = ddb_name(ef, es);
		if (name == nullptr || !is_function(es))
			continue;
		int error = callback(name, opaque);
		if (error != 0)
			return error;
	}
	return 0;
}

static int link_elf_each_function_nameval(linker_file_t lf, linker_function_nameval_callback_t *callback,
    void *opaque)
{
	elf_file_t ef = (elf_file_t)lf;
	for (long i = 0; i < ef->ddbsymcnt; i++) {
		const Elf32_Sym *es = ef->ddbsymtab + i;
		if (!is_function(es))
			continue;
		linker_symval_t symval;
		if (link_elf_symbol_values(lf, (c_linker_sym_t)es, &symval) != 0)
			continue;
		int error = callback(lf, (int)i, &symval, opaque);
		if (error != 0)
			return error;
	}
	return 0;
}

static int link_elf_ctf_get(linker_file_t lf, linker_ctf_t *lc)
{
	if (lf == nullptr || lc == nullptr)
		return EINVAL;
	memset(lc, 0, sizeof(*lc));
	return EOPNOTSUPP;
}

static int link_elf_link_common_finish(elf_file_t ef)
{
	int error = elf_cpu_load_file(&ef->lf);
	if (error)
		return error;
	r_debug.r_state = RT_ADD;
	r_debug.r_brk(&r_debug, &ef->gdb);
	size_t n = strlen(ef->lf.filename) + 1;
	ef->gdb.l_addr = ef->address;
	ef->gdb.l_name = static_cast<char *>(malloc(n, M_LINKER, M_WAITOK));
	memcpy(ef->gdb.l_name, ef->lf.filename, n);
	ef->gdb.l_ld = ef->dynamic;
	ef->gdb.l_next = nullptr;
	ef->gdb.l_prev = nullptr;
	struct link_map **tail = &r_debug.r_map;
	struct link_map *prev = nullptr;
	while (*tail != nullptr) {
		prev = *tail;
		tail = &(*tail)->l_next;
	}
	ef->gdb.l_prev = prev;
	*tail = &ef->gdb;
	r_debug.r_state = RT_CONSISTENT;
	r_debug.r_brk(&r_debug, &ef->gdb);
	return 0;
}

static const struct linker_methods link_elf_methods = {
	link_elf_lookup_symbol,
	link_elf_symbol_values,
	link_elf_search_symbol,
	nullptr,                           // unload: the kernel file stays
	nullptr,                           // load_file
	nullptr,                           // link_preload
	nullptr,                           // link_preload_finish
	link_elf_lookup_set,
	link_elf_each_function_name,
	link_elf_each_function_nameval,
	link_elf_ctf_get,
};

struct linker_class link_elf_class = {"elf32", &link_elf_methods, sizeof(struct elf_file), 0, {}};

static void link_elf_init(void *)
{
	linker_add_class(&link_elf_class);
	caddr_t modptr = preload_search_by_type("elf32 kernel");
	if (modptr == nullptr)
		modptr = preload_search_by_type("elf kernel");
	const char *modname = modptr != nullptr ? (const char *)preload_search_info(modptr, MODINFO_NAME) : nullptr;
	if (modname == nullptr)
		modname = "kernel";
	linker_kernel_file = linker_make_file(modname, &link_elf_class);
	if (linker_kernel_file == nullptr)
		panic("link_elf_init: Can't create linker structures for kernel");
	elf_file_t ef = (elf_file_t)linker_kernel_file;
	ef->preloaded = true;
	ef->address = nullptr;
	// The hosted executable's own dynamic section is the host's: the loader
	// hands over the kernel image's, at an offset from the image.
	linker_kernel_file->address = (caddr_t)(uintptr_t)0xC0000000u;
	linker_kernel_file->size = 0x40000000;
	if (modptr != nullptr) {
		ef->modptr = modptr;
		caddr_t baseptr = preload_search_info(modptr, MODINFO_ADDR);
		if (baseptr != nullptr)
			linker_kernel_file->address = (caddr_t)(uintptr_t)preload_info_word(baseptr);
		caddr_t sizeptr = preload_search_info(modptr, MODINFO_SIZE);
		if (sizeptr != nullptr)
			linker_kernel_file->size = preload_info_word(sizeptr);
		caddr_t dynptr = preload_search_info(modptr, MODINFO_METADATA_DYNAMIC);
		if (dynptr != nullptr && baseptr != nullptr)
			ef->dynamic = (const Elf32_Dyn *)(linker_kernel_file->address + preload_info_word(dynptr));
	}
	if (ef->dynamic != nullptr)
		parse_dynamic(ef);
	link_elf_preload_parse_symbols(ef);
	r_debug.r_map = nullptr;
	r_debug.r_brk = r_debug_state;
	r_debug.r_state = RT_CONSISTENT;
	link_elf_link_common_finish(ef);
}
SYSINIT(link_elf, SI_SUB_KLD, SI_ORDER_SECOND, link_elf_init, nullptr);
