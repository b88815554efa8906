// The ELF linker class: kernel files read from disk or placed by the
// loader, relocated against the kernel linker's symbols; symbol lookups by
// name through a file's hash table (then its full table), by address
// through the full table, linker sets and function walks; the link map a
// source-level debugger walks; and the file that stands for the running
// kernel, whose tables the loader hands over.
//
// A module runs on the host processor, so its records are of the host's
// width: 64-bit objects on a 64-bit host, the board's 32-bit ones on ARM.
// The kernel file's tables are always the 32-bit ones the loader writes.
// Every table of a file from disk is checked against its image before it
// is used: the file is outside input.
#include "sys/elf64.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/linker.h"
#include "sys/mac.h"
#include "sys/malloc.h"
#include "sys/namei.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/uio.h"
#include "sys/ioflag.h"
#include "sys/vnode.h"

#include <type_traits>

// Turns ELF objects into linked kernel files and answers symbol queries on them. A module from
// disk is checked and copied into kernel memory; then its dynamic tables are parsed, local entries
// relocated, dependencies loaded, the remaining entries relocated, a fuller symbol table read and
// its link map published. A preloaded module passes through similar stages in two calls. Parsing
// must come first, since relocation and lookups work from the pointers it leaves in elf_file.
// Templates hold the logic for both record widths, and thin wrappers choose one by the file's wide
// flag.
MALLOC_DECLARE(M_LINKER);

// The debugger's view of the linked files.
struct link_map {
	caddr_t l_addr;
	char *l_name;
	const void *l_ld;                  // dynamic section
	struct link_map *l_next, *l_prev;
};

// parse_dynamic stores this structure's address in a DT_DEBUG entry, where a debugger finds it.
// r_state is set before each r_brk call: RT_ADD or RT_DELETE ahead of a list change, RT_CONSISTENT
// once it is done.
struct r_debug {
	struct link_map *r_map;
	void (*r_brk)(struct r_debug *, struct link_map *);
	int r_state;                       // RT_CONSISTENT, RT_ADD, RT_DELETE
};
static constexpr int RT_CONSISTENT = 0, RT_ADD = 1, RT_DELETE = 2;

// lf must stay the first member, because the class methods receive a linker_file_t and cast it
// straight to elf_file_t. The dynamic tables point into the image and are not freed one by one;
// the unload method releases only the owned memory.
struct elf_file {
	struct linker_file lf;
	bool preloaded;
	bool wide;                         // 64-bit records
	caddr_t address;                   // base of symbol values and offsets
	const void *dynamic;
	const uint32_t *buckets;
	uint32_t nbuckets;
	const uint32_t *chains;
	// Doubles as the number of dynamic symbols: an ELF hash table has one chain word for each
	// symbol, and parse_dynamic takes the count from nowhere else.
	uint32_t nchains;
	const char *strtab;
	size_t strsz;
	const void *symtab;
	caddr_t got;
	const void *rel;
	size_t relsize;
	const void *rela;
	size_t relasize;
	const void *pltrel;
	size_t pltrelsize;
	const void *pltrela;
	size_t pltrelasize;
	caddr_t modptr;                    // the loader's record
	// The table that address searches and function walks use. It starts as an alias of the dynamic
	// table and is replaced when a fuller one is found, so comparing it with symtab tells whether
	// there is a second table to search.
	const void *ddbsymtab;
	long ddbsymcnt;
	const char *ddbstrtab;
	long ddbstrcnt;
	caddr_t symbase, strbase;          // tables read from the file (owned)
	vm_offset_t image;                 // the image's memory (owned), 0 for none
	vm_size_t image_size;
	struct link_map gdb;
	// Set once gdb is on the r_debug list, so that unloading a file whose load failed earlier does
	// not unlink an entry that never got there.
	bool gdb_linked;
};
typedef struct elf_file *elf_file_t;

// The two widths' records.
struct elf32 {
	using Ehdr = Elf32_Ehdr;
	using Phdr = Elf32_Phdr;
	using Shdr = Elf32_Shdr;
	using Sym = Elf32_Sym;
	using Dyn = Elf32_Dyn;
	using Rel = Elf32_Rel;
	using Rela = Elf32_Rela;
	static constexpr uint8_t elfclass = ELFCLASS32;
	// A 32-bit info word keeps the symbol index above its low 8 bits, a 64-bit one above its low
	// 32. Here 0x0502 means symbol 5 with relocation type 2.
	static uint32_t r_sym(uint32_t info) { return ELF32_R_SYM(info); }
};
struct elf64 {
	using Ehdr = Elf64_Ehdr;
	using Phdr = Elf64_Phdr;
	using Shdr = Elf64_Shdr;
	using Sym = Elf64_Sym;
	using Dyn = Elf64_Dyn;
	using Rel = Elf64_Rel;
	using Rela = Elf64_Rela;
	static constexpr uint8_t elfclass = ELFCLASS64;
	static uint32_t r_sym(uint64_t info) { return (uint32_t)ELF64_R_SYM(info); }
};
// The records of the files this machine loads.
using elf_native = std::conditional_t<ELF_TARG_CLASS == ELFCLASS64, elf64, elf32>;
static_assert(sizeof(elf_native::Rela::r_offset) == sizeof(void *));

// Picks the record width at run time from the file, not from the host, because the kernel's file
// stays 32-bit even where modules are 64-bit. Both instances must compile and return the same
// type.
#define ELF_WIDTH(ef, fn, ...) ((ef)->wide ? fn<elf64>(__VA_ARGS__) : fn<elf32>(__VA_ARGS__))

static struct r_debug r_debug;

// For a debugger's breakpoint on link-map changes.
static void r_debug_state(struct r_debug *, struct link_map *) {}

// Works on integers, not pointers, because address can lie outside the image: it is the image's
// start less the lowest linked page, and the sum comes right only once v is added.
static caddr_t elf_addr(elf_file_t ef, uint64_t v) { return (caddr_t)((uintptr_t)ef->address + (uintptr_t)v); }

template <class E> static const typename E::Sym *sym_at(const void *table, uint64_t i)
{
	return static_cast<const typename E::Sym *>(table) + i;
}

// What a file's tables may span: its image, or anything (0, 0) for the
// kernel's own, which the loader wrote.
struct elf_span {
	uintptr_t lo, hi;
	bool holds(const void *p, uint64_t len) const
	{
		// The length is compared with the room left, not added to the address, so a huge len
		// cannot wrap. With lo 0x1000 and hi 0x3000, an object at 0x2ff0 may be 0x10 bytes long
		// but not 0x11.
		if (lo == 0 && hi == 0)
			return true;
		uintptr_t a = (uintptr_t)p;
		return a >= lo && a <= hi && len <= hi - a;
	}
};

// A size of zero also yields the unlimited span, so a loader must set lf.address and a non-zero
// lf.size before it parses or relocates; otherwise the bounds tests pass everything.
static elf_span elf_image_span(elf_file_t ef)
{
	if (ef->lf.size == 0 || ef == (elf_file_t)linker_kernel_file)
		return elf_span{0, 0};
	return elf_span{(uintptr_t)ef->lf.address, (uintptr_t)ef->lf.address + ef->lf.size};
}

// Collects pointers and sizes in one pass and checks most of them afterwards, because entries may
// come in any order: a string table's address can precede its size. On ENOEXEC the file is left
// partly filled in, and the module loaders then discard it.
template <class E> static int parse_dynamic(elf_file_t ef)
{
	using Dyn = typename E::Dyn;
	const elf_span span = elf_image_span(ef);
	int64_t plttype = DT_REL;
	const Dyn *dp = static_cast<const Dyn *>(ef->dynamic);
	for (;; dp++) {
		// Tested before each entry is read, so a section without its DT_NULL ends in an error at
		// the edge of the image instead of running on.
		if (!span.holds(dp, sizeof(*dp)))
			return ENOEXEC;
		if (dp->d_tag == DT_NULL)
			break;
		switch (dp->d_tag) {
		case DT_HASH: {
			const uint32_t *hashtab = (const uint32_t *)elf_addr(ef, dp->d_val);
			// The two count words must be inside the image before they are read, and the table is
			// used as 32-bit words, hence the alignment test.
			if (!span.holds(hashtab, 8) || (uintptr_t)hashtab % alignof(uint32_t) != 0)
				return ENOEXEC;
			ef->nbuckets = hashtab[0];
			ef->nchains = hashtab[1];
			// Done in 64 bits so that large counts cannot wrap. With 3 buckets and 10 chains the
			// table takes 8 + 4 * 13 = 60 bytes, with the buckets from word 2 and the chains from
			// word 5.
			if (!span.holds(hashtab, 8 + 4 * ((uint64_t)ef->nbuckets + ef->nchains)))
				return ENOEXEC;
			ef->buckets = hashtab + 2;
			ef->chains = ef->buckets + ef->nbuckets;
			break;
		}
		case DT_STRTAB: ef->strtab = elf_addr(ef, dp->d_val); break;
		case DT_STRSZ: ef->strsz = (size_t)dp->d_val; break;
		case DT_SYMTAB: ef->symtab = elf_addr(ef, dp->d_val); break;
		case DT_SYMENT:
			if (dp->d_val != sizeof(typename E::Sym))
				return ENOEXEC;
			break;
		case DT_PLTGOT: ef->got = elf_addr(ef, dp->d_val); break;
		case DT_REL: ef->rel = elf_addr(ef, dp->d_val); break;
		case DT_RELSZ: ef->relsize = (size_t)dp->d_val; break;
		case DT_RELENT:
			if (dp->d_val != sizeof(typename E::Rel))
				return ENOEXEC;
			break;
		case DT_JMPREL: ef->pltrel = elf_addr(ef, dp->d_val); break;
		case DT_PLTRELSZ: ef->pltrelsize = (size_t)dp->d_val; break;
		case DT_RELA: ef->rela = elf_addr(ef, dp->d_val); break;
		case DT_RELASZ: ef->relasize = (size_t)dp->d_val; break;
		case DT_RELAENT:
			if (dp->d_val != sizeof(typename E::Rela))
				return ENOEXEC;
			break;
		case DT_PLTREL:
			plttype = (int64_t)dp->d_val;
			if (plttype != DT_REL && plttype != DT_RELA)
				return ENOEXEC;
			break;
		case DT_DEBUG:
			// The entry is the debugger's way to find the link map.
			const_cast<Dyn *>(dp)->d_val = (uintptr_t)&r_debug;
			break;
		default: break;
		}
	}
	// DT_JMPREL gives one address for either record kind and DT_PLTREL says which. It can only be
	// sorted out after the loop, as DT_PLTREL may follow DT_JMPREL.
	if (plttype == DT_RELA) {
		ef->pltrela = ef->pltrel;
		ef->pltrel = nullptr;
		ef->pltrelasize = ef->pltrelsize;
		ef->pltrelsize = 0;
	}
	// A file's tables lie in its image, whole; names end inside the strings.
	if (!(span.lo == 0 && span.hi == 0)) {
		// lookup_symbol uses the symbols and strings without a null test once it has buckets, so a
		// hash table without both is refused.
		if (ef->buckets != nullptr && (ef->symtab == nullptr || ef->strtab == nullptr))
			return ENOEXEC;
		// With a NUL in the last byte, every offset below strsz starts a terminated string, and
		// later code can call strcmp on a name after checking its offset alone.
		if (ef->strtab != nullptr &&
		    (ef->strsz == 0 || !span.holds(ef->strtab, ef->strsz) || ef->strtab[ef->strsz - 1] != '\0'))
			return ENOEXEC;
		if (ef->symtab != nullptr) {
			// The extent comes from the hash table's chain count. Without DT_HASH it is zero, and
			// the file counts as having no dynamic symbols.
			if (!span.holds(ef->symtab, (uint64_t)ef->nchains * sizeof(typename E::Sym)))
				return ENOEXEC;
			for (uint32_t i = 0; i < ef->nchains; i++)
				if (sym_at<E>(ef->symtab, i)->st_name >= ef->strsz)
					return ENOEXEC;
		}
		struct {
			const void *p;
			size_t size, entsize;
		} const tables[] = {
			{ef->rel, ef->relsize, sizeof(typename E::Rel)},
			{ef->rela, ef->relasize, sizeof(typename E::Rela)},
			{ef->pltrel, ef->pltrelsize, sizeof(typename E::Rel)},
			{ef->pltrela, ef->pltrelasize, sizeof(typename E::Rela)},
		};
		// An absent table has size 0 and passes. Any other must be a whole number of entries,
		// since relocate_table divides the size by the entry size and would drop a remainder.
		for (const auto &t : tables)
			if (t.size != 0 && (t.p == nullptr || t.size % t.entsize != 0 || !span.holds(t.p, t.size)))
				return ENOEXEC;
	}
	// The dynamic tables serve as the debugger tables until link_elf_load_symtab or
	// link_elf_preload_parse_symbols finds fuller ones.
	ef->ddbsymtab = ef->symtab;
	ef->ddbsymcnt = ef->nchains;
	ef->ddbstrtab = ef->strtab;
	ef->ddbstrcnt = (long)ef->strsz;
	return 0;
}

// The loader's block: symbol-table size, the symbols, padding to 4,
// string-table size, the strings.
static int link_elf_preload_parse_symbols(elf_file_t ef)
{
	// A file without a loader record, or whose record has no symbol block, is not an error: it
	// keeps the tables it has.
	if (ef->modptr == nullptr)
		return 0;
	caddr_t ssym = (caddr_t)(uintptr_t)preload_info_word(preload_search_info(ef->modptr, MODINFO_METADATA_SSYM));
	caddr_t esym = (caddr_t)(uintptr_t)preload_info_word(preload_search_info(ef->modptr, MODINFO_METADATA_ESYM));
	if (ssym == nullptr || esym == nullptr)
		return 0;
	caddr_t p = ssym;
	uint32_t symsize = 0, strsize = 0;
	caddr_t symtab = nullptr, strtab = nullptr;
	// Each step runs only if enough bytes remain, and strtab stays null when one fails, so a
	// single test below catches every short block. For 32 bytes of symbols, they span offsets 4 to
	// 36, the string size is at 36 and the strings start at 40.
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
	// The loader's tables are the 32-bit ones on every host.
	if (strtab == nullptr || (size_t)(esym - strtab) < strsize || symsize % sizeof(Elf32_Sym) != 0 || ef->wide) {
		printf("Symbols are corrupt!\n");
		return EINVAL;
	}
	// Reached only after every check, so a corrupt block leaves the earlier tables untouched.
	ef->ddbsymtab = symtab;
	ef->ddbsymcnt = symsize / sizeof(Elf32_Sym);
	ef->ddbstrtab = strtab;
	ef->ddbstrcnt = strsize;
	return 0;
}

// A name of the debugger table, or null when its offset is out of the
// strings or unterminated.
template <class E> static const char *ddb_name(elf_file_t ef, const typename E::Sym *es)
{
	// Offset 0 is the empty name by ELF convention, so such a symbol counts as unnamed.
	if (es->st_name == 0 || (long)es->st_name >= ef->ddbstrcnt)
		return nullptr;
	// strnlen returns the full remaining length when it meets no NUL, which is how an unterminated
	// last name shows up.
	if (strnlen(ef->ddbstrtab + es->st_name, (size_t)(ef->ddbstrcnt - es->st_name)) ==
	    (size_t)(ef->ddbstrcnt - es->st_name))
		return nullptr;
	return ef->ddbstrtab + es->st_name;
}

template <class E> static bool symbol_acceptable(const typename E::Sym *symp)
{
	// An undefined function symbol can still carry a value, the address of its procedure linkage
	// entry, and then it is usable. Other undefined symbols are only references to another file.
	return symp->st_shndx != SHN_UNDEF || (symp->st_value != 0 && ELF32_ST_TYPE(symp->st_info) == STT_FUNC);
}

// The first symbol of the right name settles the search: if it is not acceptable the answer is
// ENOENT, without trying the rest of the chain or the full table. The handle returned is a pointer
// into one of the file's two tables and is valid only while that table is.
template <class E> static int lookup_symbol(elf_file_t ef, const char *name, c_linker_sym_t *sym)
{
	if (ef->buckets == nullptr || ef->nbuckets == 0) {
		printf("link_elf_lookup_symbol: missing symbol hash table\n");
		return ENOENT;
	}
	// A bucket holds a symbol index, and chains is indexed by that same number: bucket value 7,
	// chains[7] = 3 and chains[3] = 0 visits symbols 7 and 3, then stops, 0 being the end mark.
	uint32_t symnum = ef->buckets[elf_hash(name) % ef->nbuckets];
	// A chain longer than the table loops.
	for (uint32_t steps = 0; symnum != 0; steps++) {
		if (symnum >= ef->nchains || steps >= ef->nchains) {
			printf("link_elf_lookup_symbol: corrupt symbol table\n");
			return ENOENT;
		}
		const typename E::Sym *symp = sym_at<E>(ef->symtab, symnum);
		if (symp->st_name == 0 || symp->st_name >= ef->strsz) {
			printf("link_elf_lookup_symbol: corrupt symbol table\n");
			return ENOENT;
		}
		if (strcmp(name, ef->strtab + symp->st_name) == 0) {
			if (symbol_acceptable<E>(symp)) {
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
		const typename E::Sym *symp = sym_at<E>(ef->ddbsymtab, (uint64_t)i);
		const char *strp = ddb_name<E>(ef, symp);
		if (strp != nullptr && strcmp(name, strp) == 0) {
			if (symbol_acceptable<E>(symp)) {
				*sym = (c_linker_sym_t)symp;
				return 0;
			}
			return ENOENT;
		}
	}
	return ENOENT;
}

static int link_elf_lookup_symbol(linker_file_t lf, const char *name, c_linker_sym_t *sym)
{
	elf_file_t ef = (elf_file_t)lf;
	return ELF_WIDTH(ef, lookup_symbol, ef, name, sym);
}

// The handle is a bare pointer, so the table it falls in decides which string table its name
// offset belongs to. A pointer in neither table, such as another file's symbol, gives ENOENT and
// leaves symval alone.
template <class E> static int symbol_values(elf_file_t ef, c_linker_sym_t sym, linker_symval_t *symval)
{
	using Sym = typename E::Sym;
	const Sym *es = (const Sym *)sym;
	const Sym *dyn = (const Sym *)ef->symtab, *ddb = (const Sym *)ef->ddbsymtab;
	if (dyn != nullptr && es >= dyn && es < dyn + ef->nchains) {
		symval->name = ef->strtab + es->st_name;
	} else if (dyn != ddb && ddb != nullptr && es >= ddb && es < ddb + ef->ddbsymcnt) {
		symval->name = ef->ddbstrtab + es->st_name;
	} else
		return ENOENT;
	symval->value = elf_addr(ef, es->st_value);
	symval->size = (size_t)es->st_size;
	return 0;
}

static int link_elf_symbol_values(linker_file_t lf, c_linker_sym_t sym, linker_symval_t *symval)
{
	elf_file_t ef = (elf_file_t)lf;
	return ELF_WIDTH(ef, symbol_values, ef, sym, symval);
}

// Finds the nearest named symbol at or below the address. With symbols at 0x100 and 0x180, the
// address 0x190 yields the second and a difference of 0x10. If all lie above it, the symbol is
// null, the difference is the address itself and the result is still 0, so callers must test the
// symbol.
template <class E> static int search_symbol(elf_file_t ef, caddr_t value, c_linker_sym_t *sym, long *diffp)
{
	uintptr_t off = (uintptr_t)value;
	uintptr_t diff = UINTPTR_MAX;
	const typename E::Sym *best = nullptr;
	for (long i = 0; i < ef->ddbsymcnt; i++) {
		const typename E::Sym *es = sym_at<E>(ef->ddbsymtab, (uint64_t)i);
		if (es->st_name == 0)
			continue;
		uintptr_t st_value = (uintptr_t)elf_addr(ef, es->st_value);
		// The first comparison keeps the subtraction from wrapping. Among equal distances the
		// later symbol wins, except that an exact hit ends the loop.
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

static int link_elf_search_symbol(linker_file_t lf, caddr_t value, c_linker_sym_t *sym, long *diffp)
{
	elf_file_t ef = (elf_file_t)lf;
	return ELF_WIDTH(ef, search_symbol, ef, value, sym, diffp);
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
		// The result needs no test: the handle has just come from this file's own tables, the case
		// in which symbol_values succeeds.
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
	// A file's set lies in its image, whole entries from start to stop.
	if (error == 0) {
		const elf_span span = elf_image_span((elf_file_t)lf);
		// The order is tested first, so the length cannot come out negative and turn huge as
		// unsigned. An empty set, with start equal to stop, passes and counts 0; 0x1000 to 0x1010
		// holds two 8-byte entries.
		if (stop < start || !span.holds(start, (uint64_t)((caddr_t)stop - (caddr_t)start)) ||
		    ((caddr_t)stop - (caddr_t)start) % sizeof(void *) != 0 ||
		    (!(span.lo == 0 && span.hi == 0) && (uintptr_t)start % alignof(void *) != 0))
			error = ENOEXEC;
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

template <class E> static bool is_function(const typename E::Sym *es)
{
	return es->st_value != 0 && ELF32_ST_TYPE(es->st_info) == STT_FUNC;
}

// Symbols that are not functions, or whose name cannot be read, are passed over. A non-zero result
// from the callback ends the walk and becomes the return value.
template <class E>
static int each_function_name(elf_file_t ef, linker_function_name_callback_t *callback, void *opaque)
{
	for (long i = 0; i < ef->ddbsymcnt; i++) {
		const typename E::Sym *es = sym_at<E>(ef->ddbsymtab, (uint64_t)i);
		const char *name = ddb_name<E>(ef, es);
		if (name == nullptr || !is_function<E>(es))
			continue;
		int error = callback(name, opaque);
		if (error != 0)
			return error;
	}
	return 0;
}

static int link_elf_each_function_name(linker_file_t lf, linker_function_name_callback_t *callback, void *opaque)
{
	elf_file_t ef = (elf_file_t)lf;
	return ELF_WIDTH(ef, each_function_name, ef, callback, opaque);
}

// Hands the callback the symbol's index in the debugger table, not its rank among functions, so
// the numbers have gaps where other symbols lie. As in the name walk, a non-zero result stops it.
template <class E>
static int each_function_nameval(elf_file_t ef, linker_function_nameval_callback_t *callback, void *opaque)
{
	for (long i = 0; i < ef->ddbsymcnt; i++) {
		const typename E::Sym *es = sym_at<E>(ef->ddbsymtab, (uint64_t)i);
		if (!is_function<E>(es))
			continue;
		linker_symval_t symval;
		if (symbol_values<E>(ef, (c_linker_sym_t)es, &symval) != 0)
			continue;
		int error = callback(&ef->lf, (int)i, &symval, opaque);
		if (error != 0)
			return error;
	}
	return 0;
}

static int link_elf_each_function_nameval(linker_file_t lf, linker_function_nameval_callback_t *callback,
    void *opaque)
{
	elf_file_t ef = (elf_file_t)lf;
	return ELF_WIDTH(ef, each_function_nameval, ef, callback, opaque);
}

static int link_elf_ctf_get(linker_file_t lf, linker_ctf_t *lc)
{
	if (lf == nullptr || lc == nullptr)
		return EINVAL;
	// Cleared even though the call fails, so the caller does not read stale pointers from it.
	memset(lc, 0, sizeof(*lc));
	return EOPNOTSUPP;
}

// The index-th dynamic symbol and its name, or null past the table.
template <class E> static const typename E::Sym *elf_get_sym(elf_file_t ef, uint64_t symidx)
{
	// The index comes from a relocation entry, which parse_dynamic does not look into, so it has
	// to be checked here.
	if (symidx >= ef->nchains || ef->symtab == nullptr)
		return nullptr;
	return sym_at<E>(ef->symtab, symidx);
}

template <class E> static const char *elf_get_symname(elf_file_t ef, uint64_t symidx)
{
	const typename E::Sym *sym = elf_get_sym<E>(ef, symidx);
	if (sym == nullptr || ef->strtab == nullptr || sym->st_name >= ef->strsz)
		return nullptr;
	return ef->strtab + sym->st_name;
}

// The name of the symbol a relocation's info word names; index 0 has none,
// nor has a name outside the string table.
template <class E> static const char *symbol_name(elf_file_t ef, decltype(E::Rel::r_info) r_info)
{
	uint64_t symidx = E::r_sym(r_info);
	return symidx != 0 ? elf_get_symname<E>(ef, symidx) : nullptr;
}

// The plain name the kernel's table keeps for a C++ function at global
// scope ("_Z" ["L"] <length> <identifier> <parameters>) or in a file's
// anonymous namespace ("_ZN12_GLOBAL__N_1" ["L"] <length> <identifier> "E"
// ...): the identifier. False for every other name, clones among them.
static bool link_elf_plain_name(const char *name, char *buf, size_t buflen)
{
	static const char anon[] = "N12_GLOBAL__N_1";
	// Clones made by the optimiser carry a dot, as in _Z3foov.part.0, and do not stand for the
	// whole function.
	if (strncmp(name, "_Z", 2) != 0 || strchr(name, '.') != nullptr)
		return false;
	const char *p = name + 2;
	bool nested = strncmp(p, anon, sizeof(anon) - 1) == 0;
	if (nested)
		p += sizeof(anon) - 1;
	if (*p == 'L')
		p++;
	if (*p < '1' || *p > '9')
		return false;
	size_t len = 0;
	// The cap keeps a long run of digits from overflowing len; a value that large then fails the
	// buffer test below.
	while (*p >= '0' && *p <= '9' && len < 4096)
		len = len * 10 + (size_t)(*p++ - '0');
	// _Z6wakeupPKv gives length 6 and "wakeup", with P next. The name must fit with its NUL, must
	// not be cut short, and must be followed by something, since a function's parameters are part
	// of its mangled name. In the anonymous namespace that something is the closing E:
	// _ZN12_GLOBAL__N_13fooEv gives "foo".
	if (len >= buflen || strnlen(p, len) < len || p[len] == '\0' || (nested && p[len] != 'E'))
		return false;
	memcpy(buf, p, len);
	buf[len] = '\0';
	return true;
}

// Whether the kernel's hash table holds two symbols of the plain name
// (overloads): binding either would be a guess.
static bool link_elf_plain_ambiguous(elf_file_t kf, const char *name)
{
	if (kf->wide || kf->buckets == nullptr || kf->nbuckets == 0)
		return false;
	int seen = 0;
	uint32_t symnum = kf->buckets[elf_hash(name) % kf->nbuckets];
	// Bounded like the walk in lookup_symbol, but a damaged chain just ends it, with the answer
	// that no second symbol was seen.
	for (uint32_t steps = 0; symnum != 0 && symnum < kf->nchains && steps < kf->nchains; steps++) {
		const Elf32_Sym *symp = sym_at<elf32>(kf->symtab, symnum);
		// Goes on past the first match, unlike lookup_symbol, because here the second one matters.
		// Symbols that a lookup would refuse are not counted.
		if (symp->st_name < kf->strsz && strcmp(name, kf->strtab + symp->st_name) == 0 &&
		    symbol_acceptable<elf32>(symp) && ++seen > 1)
			return true;
		symnum = kf->chains[symnum];
	}
	return false;
}

// The resolver the machine's relocator calls.
template <class E> static uintptr_t elf_lookup_t(elf_file_t ef, uint32_t symidx, int deps)
{
	const typename E::Sym *sym = elf_get_sym<E>(ef, symidx);
	if (sym == nullptr)
		return 0;
	// A local symbol is resolved inside its own file: looking it up by name could bind it to an
	// unrelated symbol elsewhere. Zero means unresolved on every path of this function.
	if (ELF32_ST_BIND(sym->st_info) == STB_LOCAL) {
		if (sym->st_shndx == SHN_UNDEF || sym->st_value == 0)
			return 0;
		return (uintptr_t)elf_addr(ef, sym->st_value);
	}
	const char *symbol = ef->strtab + sym->st_name;
	if (*symbol == '\0')
		return 0;
	// The exact name goes first, so a symbol exported under its mangled name wins over the plain
	// form.
	uintptr_t addr = (uintptr_t)linker_file_lookup_symbol(&ef->lf, symbol, deps);
	if (addr != 0)
		return addr;
	// The kernel's table names its C++ functions by their plain names.
	char plain[128];
	if (!link_elf_plain_name(symbol, plain, sizeof(plain)))
		return 0;
	// The choice is refused, not left to hash chain order, which could bind a call to an overload
	// with other parameters.
	if (linker_kernel_file != nullptr && link_elf_plain_ambiguous((elf_file_t)linker_kernel_file, plain)) {
		printf("kldload: %s names more than one kernel function\n", plain);
		return 0;
	}
	return (uintptr_t)linker_file_lookup_symbol(&ef->lf, plain, deps);
}

static uintptr_t elf_lookup(linker_file_t lf, uint32_t symidx, int deps)
{
	elf_file_t ef = (elf_file_t)lf;
	return ELF_WIDTH(ef, elf_lookup_t, ef, symidx, deps);
}

// One table of relocations through the machine's relocator. Each entry's
// location must hold a whole word of the image.
template <class E, class R>
static int relocate_table(elf_file_t ef, const void *table, size_t size, int kind, bool local)
{
	const R *rel = static_cast<const R *>(table);
	// An absent table has size 0, and the null test in the loop covers its pointer as well.
	const R *end = rel + size / sizeof(R);
	const elf_span span = elf_image_span(ef);
	for (; rel != nullptr && rel < end; rel++) {
		// r_offset comes from the file and the relocator writes there, so it is checked before the
		// relocator sees it. The same test runs in the local and the full pass.
		if (!span.holds(elf_addr(ef, rel->r_offset), sizeof(void *))) {
			printf("kldload: relocation outside the image\n");
			return ENOEXEC;
		}
		// Both passes walk the same tables; local only selects which machine routine handles an
		// entry. Both routines get elf_lookup for turning a symbol index into an address.
		int rv = local ? elf_reloc_local(&ef->lf, ef->address, rel, kind, elf_lookup) :
				 elf_reloc(&ef->lf, ef->address, rel, kind, elf_lookup);
		if (rv != 0) {
			// Fetched through the checked accessors, because the failing entry may itself hold a
			// bad index; a name that cannot be had prints as empty.
			const char *symname = symbol_name<E>(ef, rel->r_info);
			printf("link_elf: symbol %s undefined\n", symname != nullptr ? symname : "");
			return ENOENT;
		}
	}
	return 0;
}

// Applies the four tables in turn and stops at the first failure, leaving earlier entries applied.
// The linkage table entries are bound here too, not on first call, so a missing function is found
// while loading.
template <class E> static int relocate_file(elf_file_t ef)
{
	using Rel = typename E::Rel;
	using Rela = typename E::Rela;
	int error = relocate_table<E, Rel>(ef, ef->rel, ef->relsize, ELF_RELOC_REL, false);
	if (error == 0)
		error = relocate_table<E, Rela>(ef, ef->rela, ef->relasize, ELF_RELOC_RELA, false);
	if (error == 0)
		error = relocate_table<E, Rel>(ef, ef->pltrel, ef->pltrelsize, ELF_RELOC_REL, false);
	if (error == 0)
		error = relocate_table<E, Rela>(ef, ef->pltrela, ef->pltrelasize, ELF_RELOC_RELA, false);
	return error;
}

// The entries that need no symbol, before the dependencies are loaded.
template <class E> static int link_elf_reloc_local(elf_file_t ef)
{
	// The linkage tables are left out: their entries refer to functions by symbol and wait for
	// relocate_file.
	int error = relocate_table<E, typename E::Rel>(ef, ef->rel, ef->relsize, ELF_RELOC_REL, true);
	if (error == 0)
		error = relocate_table<E, typename E::Rela>(ef, ef->rela, ef->relasize, ELF_RELOC_RELA, true);
	return error;
}

static int link_elf_link_common_finish(elf_file_t ef)
{
	// Comes before anything is published, so a refusal by the machine code leaves no trace on the
	// debugger's list.
	int error = elf_cpu_load_file(&ef->lf);
	if (error)
		return error;
	r_debug.r_state = RT_ADD;
	r_debug.r_brk(&r_debug, &ef->gdb);
	size_t n = strlen(ef->lf.filename) + 1;
	ef->gdb.l_addr = ef->address;
	// The link map owns this copy of the name, and link_elf_unload_file frees it. M_WAITOK may
	// sleep, so the caller must not hold a lock that forbids that.
	ef->gdb.l_name = static_cast<char *>(malloc(n, M_LINKER, M_WAITOK));
	memcpy(ef->gdb.l_name, ef->lf.filename, n);
	ef->gdb.l_ld = ef->dynamic;
	ef->gdb.l_next = nullptr;
	ef->gdb.l_prev = nullptr;
	// tail points at the link to be filled in, first the list head and then each l_next, so an
	// empty list needs no special case. New files go last, which keeps the list in load order.
	struct link_map **tail = &r_debug.r_map;
	struct link_map *prev = nullptr;
	while (*tail != nullptr) {
		prev = *tail;
		tail = &(*tail)->l_next;
	}
	ef->gdb.l_prev = prev;
	*tail = &ef->gdb;
	ef->gdb_linked = true;
	r_debug.r_state = RT_CONSISTENT;
	r_debug.r_brk(&r_debug, &ef->gdb);
	return 0;
}

// Also the way back for a half-loaded file: each resource is tested before release, so it can run
// after a failure at any stage. Anything newly owned by elf_file must be released here under a
// similar test.
static void link_elf_unload_file(linker_file_t lf)
{
	elf_file_t ef = (elf_file_t)lf;
	if (ef->gdb_linked) {
		r_debug.r_state = RT_DELETE;
		r_debug.r_brk(&r_debug, &ef->gdb);
		free(ef->gdb.l_name, M_LINKER);
		// Without a predecessor the entry is the list head, so r_map has to move instead of a
		// neighbour's l_next.
		if (ef->gdb.l_prev != nullptr)
			ef->gdb.l_prev->l_next = ef->gdb.l_next;
		else
			r_debug.r_map = ef->gdb.l_next;
		if (ef->gdb.l_next != nullptr)
			ef->gdb.l_next->l_prev = ef->gdb.l_prev;
		ef->gdb_linked = false;
		r_debug.r_state = RT_CONSISTENT;
		r_debug.r_brk(&r_debug, &ef->gdb);
	}
	elf_cpu_unload_file(lf);
	// The return comes before the frees because image, symbase and strbase are set only when
	// loading from disk.
	if (ef->preloaded) {
		// The loader's memory: its record goes, the bytes stay.
		if (ef->modptr != nullptr)
			preload_delete_name(lf->filename);
		return;
	}
	if (ef->image != 0)
		kmem_free(kernel_map, ef->image, ef->image_size);
	if (ef->symbase != nullptr)
		free(ef->symbase, M_LINKER);
	if (ef->strbase != nullptr)
		free(ef->strbase, M_LINKER);
	ef->image = 0;
	ef->symbase = ef->strbase = nullptr;
}

// Reads len bytes at off into buf: ENOEXEC when the file holds fewer.
static int link_elf_read(struct vnode *vp, void *buf, uint64_t len, uint64_t off, struct thread *td)
{
	if (len == 0)
		return 0;
	// vn_rdwr takes the length as an int and the offset as a signed off_t; larger values from the
	// file would turn negative in the casts.
	if (len > INT32_MAX || off > INT64_MAX - len)
		return ENOEXEC;
	int resid = 0;
	int error = vn_rdwr(UIO_READ, vp, buf, (int)len, (off_t)off, UIO_SYSSPACE, IO_NODELOCKED, td->td_ucred,
	    nullptr, &resid, td);
	// A short read is reported through resid and not as an error, so it is turned into one here.
	if (error == 0 && resid != 0)
		error = ENOEXEC;
	return error;
}

// The largest image and symbol table a file may have.
static constexpr uint64_t LINK_ELF_MAX_IMAGE = 64u << 20;
// 16 MB, applied to the symbols and to their strings separately.
static constexpr uint64_t LINK_ELF_MAX_SYMTAB = 16u << 20;

// The full symbol table through the section headers: the last symbol
// table and the strings it names. A table that does not check out leaves
// the dynamic tables in use.
template <class E> static void link_elf_load_symtab(elf_file_t ef, struct vnode *vp, const typename E::Ehdr *hdr,
    struct thread *td)
{
	using Shdr = typename E::Shdr;
	using Sym = typename E::Sym;
	// Both factors are 16-bit fields, so the 64-bit product cannot overflow. A stripped file
	// without section headers leaves here with nothing changed.
	uint64_t nbytes = (uint64_t)hdr->e_shnum * hdr->e_shentsize;
	if (nbytes == 0 || hdr->e_shoff == 0 || hdr->e_shentsize != sizeof(Shdr))
		return;
	auto *shdr = static_cast<Shdr *>(malloc((size_t)nbytes, M_LINKER, M_WAITOK | M_ZERO));
	caddr_t symbase = nullptr, strbase = nullptr;
	int symtabindex = -1;
	if (link_elf_read(vp, shdr, nbytes, hdr->e_shoff, td) != 0)
		goto out;
	for (int i = 0; i < hdr->e_shnum; i++)
		if (shdr[i].sh_type == SHT_SYMTAB)
			symtabindex = i;
	// For a symbol table, sh_link is the index of the section with its strings; it must be in
	// range before it picks a header.
	if (symtabindex < 0 || shdr[symtabindex].sh_link >= hdr->e_shnum)
		goto out;
	{
		const Shdr &ss = shdr[symtabindex], &st = shdr[ss.sh_link];
		if (ss.sh_size == 0 || ss.sh_size > LINK_ELF_MAX_SYMTAB || ss.sh_size % sizeof(Sym) != 0 ||
		    st.sh_size == 0 || st.sh_size > LINK_ELF_MAX_SYMTAB)
			goto out;
		symbase = static_cast<caddr_t>(malloc((size_t)ss.sh_size, M_LINKER, M_WAITOK));
		strbase = static_cast<caddr_t>(malloc((size_t)st.sh_size, M_LINKER, M_WAITOK));
		if (link_elf_read(vp, symbase, ss.sh_size, ss.sh_offset, td) != 0 ||
		    link_elf_read(vp, strbase, st.sh_size, st.sh_offset, td) != 0 || strbase[st.sh_size - 1] != '\0')
			goto out;
		size_t count = (size_t)(ss.sh_size / sizeof(Sym));
		// symbol_values adds st_name to the string table without a check of its own, so each
		// offset is checked once here.
		for (size_t i = 0; i < count; i++)
			if (sym_at<E>(symbase, i)->st_name >= st.sh_size)
				goto out;
		ef->symbase = symbase;
		ef->strbase = strbase;
		ef->ddbsymtab = symbase;
		ef->ddbsymcnt = (long)count;
		ef->ddbstrtab = strbase;
		ef->ddbstrcnt = (long)st.sh_size;
		// The file owns both buffers now; clearing the locals keeps the shared exit below from
		// freeing them.
		symbase = strbase = nullptr;
	}
out:
	if (symbase != nullptr)
		free(symbase, M_LINKER);
	if (strbase != nullptr)
		free(strbase, M_LINKER);
	free(shdr, M_LINKER);
}

static int link_elf_fail(const char *why)
{
	printf("kldload: %s\n", why);
	return ENOEXEC;
}

// A module of this machine's records from an open, locked vnode: headers,
// segments, tables, dependencies, relocation, symbols.
static int link_elf_load_native(struct linker_class *cls, const char *filename, struct vnode *vp,
    const uint8_t *firstpage, size_t nread, linker_file_t *result, struct thread *td)
{
	using E = elf_native;
	using Phdr = E::Phdr;
	const auto *hdr = reinterpret_cast<const E::Ehdr *>(firstpage);
	// The length test stands first, so no field beyond what the file really supplied is judged.
	if (nread < sizeof(*hdr) || hdr->e_ident[6] != EV_CURRENT || hdr->e_version != EV_CURRENT)
		return link_elf_fail("Unsupported file version");
	if (hdr->e_type != ET_EXEC && hdr->e_type != ET_DYN)
		return link_elf_fail("Unsupported file type");
	if (hdr->e_machine != ELF_TARG_MACH)
		return link_elf_fail("Unsupported machine");
	// Only the first page is in memory, so the program headers must end inside it and inside the
	// bytes read. Three 56-byte headers at offset 64 end at 232. Testing e_phoff by itself also
	// catches a sum that wrapped.
	uint64_t phend = hdr->e_phoff + (uint64_t)hdr->e_phnum * sizeof(Phdr);
	if (hdr->e_phentsize != sizeof(Phdr) || hdr->e_phoff > PAGE_SIZE || phend > PAGE_SIZE || phend > nread)
		return link_elf_fail("Unreadable program headers");

	// These point into firstpage, which link_elf_load_vnode frees after this function returns, so
	// they must not be kept in the file.
	const Phdr *segs[2] = {nullptr, nullptr};
	const Phdr *phdyn = nullptr;
	int nsegs = 0;
	for (int i = 0; i < hdr->e_phnum; i++) {
		Phdr ph;
		memcpy(&ph, firstpage + hdr->e_phoff + (uint64_t)i * sizeof(Phdr), sizeof(ph));
		const Phdr *at = reinterpret_cast<const Phdr *>(firstpage + hdr->e_phoff + (uint64_t)i * sizeof(Phdr));
		switch (ph.p_type) {
		case PT_LOAD:
			if (nsegs == 2)
				return link_elf_fail("Too many sections");
			segs[nsegs++] = at;
			break;
		case PT_DYNAMIC: phdyn = at; break;
		case PT_INTERP: return link_elf_fail("Unsupported file type");
		default: break;
		}
	}
	if (phdyn == nullptr)
		return link_elf_fail("Object is not dynamically-linked");
	if (nsegs < 2)
		return link_elf_fail("Too few sections");
	// The two segments in order, each within its memory size, the dynamic
	// section inside the span.
	for (const Phdr *s : segs)
		if (s->p_filesz > s->p_memsz || s->p_memsz > LINK_ELF_MAX_IMAGE || s->p_vaddr > LINK_ELF_MAX_IMAGE ||
		    s->p_offset > UINT64_MAX - s->p_filesz)
			return link_elf_fail("Unsupported segment layout");
	// The image runs from the page of the first segment to the page end after the second. With 4
	// KB pages, a first segment at 0x10000 and a second at 0x11f00 of 0x300 bytes, it covers
	// 0x10000 to 0x13000.
	uint64_t base_vaddr = segs[0]->p_vaddr & ~(uint64_t)PAGE_MASK;
	uint64_t end_vaddr = (segs[1]->p_vaddr + segs[1]->p_memsz + PAGE_MASK) & ~(uint64_t)PAGE_MASK;
	// The segments may touch but not overlap. The dynamic section's size is compared with the room
	// after its start, so the sum cannot wrap.
	if (segs[0]->p_vaddr + segs[0]->p_memsz > segs[1]->p_vaddr || end_vaddr - base_vaddr > LINK_ELF_MAX_IMAGE ||
	    phdyn->p_vaddr < base_vaddr || phdyn->p_vaddr > end_vaddr || phdyn->p_memsz > end_vaddr - phdyn->p_vaddr)
		return link_elf_fail("Unsupported segment layout");

	// The checks above can simply return, as nothing is owned yet. From here on a failure goes to
	// out, so that the file and its memory are released.
	linker_file_t lf = linker_make_file(filename, cls);
	if (lf == nullptr)
		return ENOMEM;
	elf_file_t ef = (elf_file_t)lf;
	ef->wide = E::elfclass == ELFCLASS64;
	int error = 0;
	vm_size_t mapsize = (vm_size_t)(end_vaddr - base_vaddr);
	ef->image = kmem_alloc(kernel_map, mapsize);
	if (ef->image == 0) {
		error = ENOMEM;
		goto out;
	}
	ef->image_size = mapsize;
	// Biased so that a linked address plus this base is where it landed: image 0xC1000000 with
	// base_vaddr 0x8000 gives 0xC0FF8000, and adding 0x8000 leads back to the image's start.
	ef->address = (caddr_t)(ef->image - (vm_offset_t)base_vaddr);
	// Address and size must be set before the tables are parsed, because elf_image_span builds its
	// limits from them.
	lf->address = (caddr_t)ef->image;
	lf->size = mapsize;
	for (const Phdr *s : segs) {
		caddr_t to = elf_addr(ef, s->p_vaddr);
		error = link_elf_read(vp, to, s->p_filesz, s->p_offset, td);
		if (error != 0) {
			printf("kldload: Unreadable segment\n");
			goto out;
		}
		// The part of a segment that the file does not store is zero-initialised data: 0x400 bytes
		// stored of 0x600 leaves 0x200 to clear.
		memset(to + s->p_filesz, 0, (size_t)(s->p_memsz - s->p_filesz));
	}
	ef->dynamic = elf_addr(ef, phdyn->p_vaddr);
	error = parse_dynamic<E>(ef);
	if (error != 0) {
		printf("kldload: Corrupt dynamic section\n");
		goto out;
	}
	error = link_elf_reloc_local<E>(ef);
	if (error != 0)
		goto out;
	// Must precede relocate_file, which looks for undefined symbols in the files this module
	// depends on.
	error = linker_load_dependencies(lf);
	if (error != 0)
		goto out;
	error = relocate_file<E>(ef);
	if (error != 0)
		goto out;
	// Returns no error: without the full table the module still works, and lookups use the dynamic
	// symbols alone.
	link_elf_load_symtab<E>(ef, vp, hdr, td);
	error = link_elf_link_common_finish(ef);
	if (error != 0)
		goto out;
	*result = lf;
	return 0;
out:
	linker_file_unload(lf, LINKER_UNLOAD_FORCE);
	return error;
}

// The file behind an open vnode, locked: the first page decides whether
// it is a module of this machine.
int link_elf_load_vnode(struct linker_class *cls, const char *filename, struct vnode *vp, linker_file_t *result,
    struct thread *td)
{
	// Zeroed, so that the rest of the page holds no old memory when the file is shorter.
	auto *firstpage = static_cast<uint8_t *>(malloc(PAGE_SIZE, M_LINKER, M_WAITOK | M_ZERO));
	int resid = 0;
	int error = vn_rdwr(UIO_READ, vp, firstpage, PAGE_SIZE, 0, UIO_SYSSPACE, IO_NODELOCKED, td->td_ucred,
	    nullptr, &resid, td);
	size_t nread = error == 0 ? (size_t)(PAGE_SIZE - resid) : 0;
	if (error == 0) {
		// Sixteen bytes are the ELF identification. Its byte 4 is the record class and byte 5 the
		// byte order, both needed before the rest of the header can be interpreted.
		if (nread < 16 || memcmp(firstpage, "\177ELF", 4) != 0)
			error = ENOEXEC;
		else if (firstpage[4] != ELF_TARG_CLASS || firstpage[5] != ELFDATA2LSB)
			error = link_elf_fail("Unsupported file layout");
		else
			error = link_elf_load_native(cls, filename, vp, firstpage, nread, result, td);
	}
	free(firstpage, M_LINKER);
	return error;
}

static int link_elf_load_file(struct linker_class *cls, const char *filename, linker_file_t *result)
{
	struct thread *td = curthread;
	struct nameidata nd;
	int flags = FREAD;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, UIO_SYSSPACE, filename, td);
	int error = vn_open(&nd, &flags, 0, -1);
	if (error != 0)
		return error;
	// Frees only the path buffer; the vnode stays open and locked for the reads, which pass
	// IO_NODELOCKED because the lock is already held.
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	struct vnode *vp = nd.ni_vp;
	// From here errors are carried down, not returned, so the vnode is unlocked and closed on
	// every path. The policy check runs before any of the contents are read.
	if (vp->v_type != VREG)
		error = ENOEXEC;
	if (error == 0)
		error = mac_check_kld_load(td->td_ucred, vp);
	if (error == 0)
		error = link_elf_load_vnode(cls, filename, vp, result, td);
	VOP_UNLOCK(vp, 0, td);
	(void)vn_close(vp, flags, td->td_ucred, td);
	return error;
}

// A module the loader placed in memory: its record gives the image and
// the dynamic section's offset; its tables are checked as a file's.
static int link_elf_link_preload(struct linker_class *cls, const char *filename, linker_file_t *result)
{
	caddr_t modptr = preload_search_by_name(filename);
	if (modptr == nullptr)
		return ENOENT;
	const char *type = (const char *)preload_search_info(modptr, MODINFO_TYPE);
	caddr_t baseptr = preload_search_info(modptr, MODINFO_ADDR);
	caddr_t sizeptr = preload_search_info(modptr, MODINFO_SIZE);
	caddr_t dynptr = preload_search_info(modptr, MODINFO_METADATA_DYNAMIC);
	if (type == nullptr || (strcmp(type, "elf32 module") != 0 && strcmp(type, "elf module") != 0))
		return EFTYPE;
	if (baseptr == nullptr || sizeptr == nullptr || dynptr == nullptr)
		return EINVAL;
	uint32_t size = preload_info_word(sizeptr), dynoff = preload_info_word(dynptr);
	// A zero size must not get through: elf_image_span would take it as no limit, and the table
	// checks would be skipped.
	if (size == 0 || dynoff >= size)
		return EINVAL;
	linker_file_t lf = linker_make_file(filename, cls);
	if (lf == nullptr)
		return ENOMEM;
	elf_file_t ef = (elf_file_t)lf;
	// Set before anything can fail, so that an unload does not treat the loader's memory as its
	// own.
	ef->preloaded = true;
	ef->wide = elf_native::elfclass == ELFCLASS64;
	ef->modptr = modptr;
	ef->address = (caddr_t)(uintptr_t)preload_info_word(baseptr);
	lf->address = ef->address;
	lf->size = size;
	ef->dynamic = ef->address + dynoff;
	int error = parse_dynamic<elf_native>(ef);
	if (error == 0)
		error = link_elf_reloc_local<elf_native>(ef);
	if (error != 0) {
		// Since modptr is set, this also deletes the loader's record, and a later search for the
		// name will not find the module.
		linker_file_unload(lf, LINKER_UNLOAD_FORCE);
		return error;
	}
	*result = lf;
	return 0;
}

// The second half of link_elf_link_preload, for entries that need symbols of other files. A
// damaged symbol block does not stop it, as the dynamic tables remain in use. On an error the file
// is not unloaded here; that is left to the caller.
static int link_elf_link_preload_finish(linker_file_t lf)
{
	elf_file_t ef = (elf_file_t)lf;
	int error = ELF_WIDTH(ef, relocate_file, ef);
	if (error != 0)
		return error;
	(void)link_elf_preload_parse_symbols(ef);
	return link_elf_link_common_finish(ef);
}

static struct kobj_method_entry link_elf_methods[] = {
	KOBJMETHOD(linker_lookup_symbol, link_elf_lookup_symbol),
	KOBJMETHOD(linker_symbol_values, link_elf_symbol_values),
	KOBJMETHOD(linker_search_symbol, link_elf_search_symbol),
	KOBJMETHOD(linker_unload, link_elf_unload_file),
	KOBJMETHOD(linker_load_file, link_elf_load_file),
	KOBJMETHOD(linker_link_preload, link_elf_link_preload),
	KOBJMETHOD(linker_link_preload_finish, link_elf_link_preload_finish),
	KOBJMETHOD(linker_lookup_set, link_elf_lookup_set),
	KOBJMETHOD(linker_each_function_name, link_elf_each_function_name),
	KOBJMETHOD(linker_each_function_nameval, link_elf_each_function_nameval),
	KOBJMETHOD(linker_ctf_get, link_elf_ctf_get),
	KOBJMETHOD_END,
};

// The size given is that of the whole elf_file, not of linker_file, because the methods cast the
// linker's object to the larger type.
struct linker_class link_elf_class = {{"elf32", link_elf_methods, sizeof(struct elf_file), nullptr, 0, nullptr}, {}};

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
	ef->wide = false;                  // the loader's 32-bit tables
	// A null base makes elf_addr return values as they are: the kernel's symbols hold final
	// addresses.
	ef->address = nullptr;
	// The hosted executable's own dynamic section is the host's: the loader
	// hands over the kernel image's, at an offset from the image.
	linker_kernel_file->address = (caddr_t)(uintptr_t)0xC0000000u;
	// With the address above, the default range ends at 0x100000000, the top of a 32-bit address
	// space. Values from the loader's record replace either default.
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
		// The loader gives an offset, so it is of use only together with a base from the same
		// record.
		if (dynptr != nullptr && baseptr != nullptr)
			ef->dynamic = linker_kernel_file->address + preload_info_word(dynptr);
	}
	// Always parsed as 32-bit records, matching the cleared wide flag. Without a dynamic section
	// the kernel has no hash table, and lookups by name in it return ENOENT.
	if (ef->dynamic != nullptr)
		parse_dynamic<elf32>(ef);
	link_elf_preload_parse_symbols(ef);
	// Must be ready before link_elf_link_common_finish, which calls through r_brk and walks r_map.
	// The kernel thus becomes the first entry of the list.
	r_debug.r_map = nullptr;
	r_debug.r_brk = r_debug_state;
	r_debug.r_state = RT_CONSISTENT;
	link_elf_link_common_finish(ef);
}
SYSINIT(link_elf, SI_SUB_KLD, SI_ORDER_SECOND, link_elf_init, nullptr);
