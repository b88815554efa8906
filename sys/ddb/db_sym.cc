// The debugger's symbol tables: the kernel's ELF symbols the loader handed
// over ("elf", the strings as its private pointer) and the kernel linker's
// files ("kld", no private pointer). Names are looked up table by table;
// an address goes to the table whose symbol is nearest below it.
#include "ddb/ddb.h"
#include "machine/db_machdep.h"
#include "machine/disassem.h"
#include "sys/elf32.h"
#include "sys/endian.h"
#include "sys/libkern.h"
#include "sys/linker.h"
#include "sys/systm.h"

namespace {

struct db_symtab {
	const char *name;
	const char *start, *end;     // the ELF symbols
	const char *priv;            // their strings; nullptr: the kernel linker's
	size_t strsz;
};

constexpr int MAXNOSYMTABS = 3;
db_symtab db_symtabs[MAXNOSYMTABS];
int db_nsymtab;
const db_symtab *db_last_symtab;

// A symbol's name when its offset lies inside the strings and a NUL ends
// it there; the loader's block is not trusted further.
const char *elf_name(const db_symtab &t, const Elf32_Sym &sym)
{
	if (sym.st_name == 0 || sym.st_name >= t.strsz)
		return nullptr;
	const char *n = t.priv + sym.st_name;
	if (memchr(n, '\0', t.strsz - sym.st_name) == nullptr)
		return nullptr;
	return n;
}

size_t elf_count(const db_symtab &t) { return (size_t)(t.end - t.start) / sizeof(Elf32_Sym); }

Elf32_Sym elf_sym(const db_symtab &t, size_t i)
{
	Elf32_Sym sym;
	memcpy(&sym, t.start + i * sizeof(Elf32_Sym), sizeof(sym));
	return sym;
}

bool elf_lookup(const db_symtab &t, const char *name, db_expr_t *valuep)
{
	for (size_t i = 0, n = elf_count(t); i < n; i++) {
		Elf32_Sym sym = elf_sym(t, i);
		const char *s = elf_name(t, sym);
		if (s != nullptr && strcmp(s, name) == 0) {
			*valuep = (db_expr_t)sym.st_value;
			return true;
		}
	}
	return false;
}

// The nearest named symbol of type none, object or function at or below
// addr; a global one beats a local at the same offset.
const char *elf_search(const db_symtab &t, db_addr_t addr, int strategy, uint32_t *diffp)
{
	const char *best = nullptr;
	bool best_local = false;
	uint32_t diff = UINT32_MAX;
	for (size_t i = 0, n = elf_count(t); i < n; i++) {
		// Type and value straight from the record: most symbols go no
		// further, and a trace asks for many addresses.
		const char *rec = t.start + i * sizeof(Elf32_Sym);
		uint8_t info = (uint8_t)rec[__builtin_offsetof(Elf32_Sym, st_info)];
		int type = ELF32_ST_TYPE(info);
		if (type != STT_NOTYPE && type != STT_OBJECT && type != STT_FUNC)
			continue;
		uint32_t value;
		value = le32dec(rec + __builtin_offsetof(Elf32_Sym, st_value));
		if (value > addr)
			continue;
		uint32_t off = addr - value;
		bool local = ELF32_ST_BIND(info) == STB_LOCAL;
		if (!(off < diff || (off == diff && best_local && !local)))
			continue;
		// The name is checked only for a symbol that would win: the
		// check walks the strings.
		const char *name = elf_name(t, elf_sym(t, i));
		if (name == nullptr)
			continue;
		best = name;
		best_local = local;
		diff = off;
		if (best != nullptr && diff == 0 && !best_local &&
		    ((strategy == DB_STGY_PROC && type == STT_FUNC) || strategy == DB_STGY_ANY))
			break;
	}
	*diffp = best != nullptr ? diff : addr;
	return best;
}

bool kld_lookup(const char *name, db_expr_t *valuep)
{
	c_linker_sym_t sym;
	linker_symval_t val;
	if (linker_ddb_lookup(name, &sym) != 0 || linker_ddb_symbol_values(sym, &val) != 0)
		return false;
	*valuep = (db_expr_t)(uint32_t)(uintptr_t)val.value;
	return true;
}

const char *kld_search(db_addr_t addr, uint32_t *diffp)
{
	c_linker_sym_t sym;
	long diff;
	linker_symval_t val;
	if (linker_ddb_search_symbol((caddr_t)(uintptr_t)addr, &sym, &diff) != 0 ||
	    linker_ddb_symbol_values(sym, &val) != 0) {
		*diffp = addr;
		return nullptr;
	}
	*diffp = (uint32_t)diff;
	return val.name;
}

} // namespace

void db_add_symbol_table(const char *start, const char *end, const char *name, const char *priv)
{
	if (db_nsymtab >= MAXNOSYMTABS) {
		printf("No slots left for %s symbol table", name);
		panic("db_sym.c: db_add_symbol_table");
	}
	db_sym_cache_flush();
	db_symtab &t = db_symtabs[db_nsymtab++];
	t = {name, start, end, priv, 0};
	if (priv != nullptr) {
		// The strings' size word sits just before them.
		t.strsz = le32dec(priv - 4);
	}
}

int db_elf_symblock(const char *block, size_t len, const char **syms, const char **esyms, const char **strs)
{
	if (block == nullptr || len < 8)
		return 0;
	uint32_t symsz = le32dec(block);
	if (symsz % sizeof(Elf32_Sym) != 0 || symsz > len - 8)
		return 0;
	uint32_t strsz = le32dec(block + 4 + symsz);
	if (strsz > len - 8 - symsz)
		return 0;
	*syms = block + 4;
	*esyms = block + 4 + symsz;
	*strs = block + 8 + symsz;
	return 1;
}

void db_reset_symbol_tables(void)
{
	db_nsymtab = 0;
	db_last_symtab = nullptr;
}

int db_eqname(const char *src, const char *dst, int c)
{
	if (strcmp(src, dst) == 0)
		return 1;
	return src[0] == c && strcmp(src + 1, dst) == 0;
}

bool db_value_of_name(const char *name, db_expr_t *valuep)
{
	const db_symtab *only = nullptr;
	const char *colon = strchr(name, ':');
	if (colon != nullptr) {
		size_t len = (size_t)(colon - name);
		for (int i = 0; i < db_nsymtab; i++)
			if (strlen(db_symtabs[i].name) == len && strncmp(name, db_symtabs[i].name, len) == 0)
				only = &db_symtabs[i];
		if (only == nullptr)
			db_error("invalid symbol table name\n");
		name = colon + 1;
	}
	for (int i = 0; i < db_nsymtab; i++) {
		const db_symtab &t = db_symtabs[i];
		if (only != nullptr && &t != only)
			continue;
		if (t.priv != nullptr ? elf_lookup(t, name, valuep) : kld_lookup(name, valuep)) {
			db_last_symtab = &t;
			return true;
		}
	}
	return false;
}

namespace {

// The last addresses looked up while the debugger holds the system: a
// trace of every thread asks for the same few return addresses again and
// again, and each look walks every symbol. Nothing can load or unload a
// file meanwhile; each stop starts the cache afresh.
struct db_sym_hit {
	db_addr_t addr;
	int strategy;
	const char *name;
	uint32_t diff;
	const db_symtab *tab;
	bool valid;
};
constexpr int DB_SYM_CACHE = 64;
db_sym_hit db_sym_cache[DB_SYM_CACHE];

} // namespace

void db_sym_cache_flush(void) { memset(db_sym_cache, 0, sizeof(db_sym_cache)); }

const char *db_search_symbol(db_addr_t addr, int strategy, db_expr_t *offp)
{
	db_sym_hit *hit = &db_sym_cache[(addr >> 2) % DB_SYM_CACHE];
	if (kdb_active && hit->valid && hit->addr == addr && hit->strategy == strategy) {
		if (hit->tab != nullptr)
			db_last_symtab = hit->tab;
		*offp = (db_expr_t)(hit->name != nullptr ? hit->diff : addr);
		return hit->name;
	}
	const char *best = nullptr;
	uint32_t diff = UINT32_MAX;
	for (int i = 0; i < db_nsymtab; i++) {
		const db_symtab &t = db_symtabs[i];
		uint32_t d;
		const char *name = t.priv != nullptr ? elf_search(t, addr, strategy, &d) : kld_search(addr, &d);
		if (name != nullptr && d < diff) {
			best = name;
			diff = d;
			db_last_symtab = &t;
		}
	}
	*offp = (db_expr_t)(best != nullptr ? diff : addr);
	if (kdb_active)
		*hit = {addr, strategy, best, diff, best != nullptr ? db_last_symtab : nullptr, true};
	return best;
}

// No table here keeps argument information.
bool db_sym_numargs(const char *, int *nargp, char **)
{
	*nargp = 0;
	return false;
}

void db_print_or_log_sym(db_expr_t off, int strategy, int priority)
{
	// Host code lies low: a number is plain unless a symbol is near it.
	db_expr_t d;
	const char *name = db_search_symbol((db_addr_t)off, strategy, &d);
	bool near = name != nullptr && (uint32_t)d < (uint32_t)db_maxoff;
	if (!near && off >= -0x40001 && off <= 0x7FFFFFFF) {
		db_printf_or_log(priority, "%+#lr", (long)off);
		return;
	}
	if (!near) {
		db_printf_or_log(priority, "%#lr", (unsigned long)(uint32_t)off);
		return;
	}
	db_printf_or_log(priority, "%s", name);
	if (d != 0)
		db_printf_or_log(priority, "+%+#lr", (long)d);
}

void db_printsym(db_expr_t off, int strategy) { db_print_or_log_sym(off, strategy, 0); }

// ARM code is disassembled; the host's own code (a kernel built for
// another processor) shows as its words.
void db_print_loc_and_inst(db_addr_t loc)
{
	db_printsym((db_expr_t)loc, DB_STGY_PROC);
	db_printf(":\t");
	uint32_t w;
	if (db_read_bytes(loc, 4, (char *)&w) != 0) {
		db_printf("?\n");
		return;
	}
	if (!db_md_arm_code(loc)) {
		db_printf(".word\t%#x\n", w);
		return;
	}
	(void)db_disasm(loc, false);
}
