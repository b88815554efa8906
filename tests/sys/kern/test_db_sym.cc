// The debugger's variables (the plain ones, the stopped frame's registers
// and the modes' stack pointers), its symbol tables (the loader's ELF
// block beside the kernel linker's), its indented and logged output, and
// the location display of ARM code.
#include "ddb/ddb.h"

#include <cstdarg>

#include "machine/cpufunc.h"
#include "machine/frame.h"
#include "machine/setjmp.h"
#include "sys/elf32.h"
#include "sys/endian.h"
#include "sys/kdb.h"
#include "sys/libkern.h"
#include "sys/signalvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "tests/ktest.h"

namespace {

struct outbuf {
	char s[4096];
	size_t n;
	bool has(const char *t) const { return strstr(s, t) != nullptr; }
	bool is(const char *t) const { return strcmp(s, t) == 0; }
	const char *find(const char *t, const char *from) const { return strstr(from, t); }
};
outbuf captured;
void capture(int c)
{
	if (captured.n < sizeof(captured.s) - 1)
		captured.s[captured.n++] = (char)c;
	captured.s[captured.n] = '\0';
}

// Output of the debugger while fn runs, the debugger active.
template <typename F> const outbuf &db_output_of(F fn)
{
	captured.n = 0;
	captured.s[0] = '\0';
	db_output_hook = capture;
	kdb_active++;
	fn();
	kdb_active--;
	db_output_hook = nullptr;
	return captured;
}

// The value of an expression, or -1 with its error in *err.
int db_eval(const char *line, db_expr_t *v)
{
	db_set_line(line);
	jmp_buf jb;
	jmp_buf *prev = kdb_jmpbuf(&jb);
	int got;
	if (setjmp(jb) == 0)
		got = db_expression(v) && db_read_token() == tEOL;
	else
		got = -1;
	(void)kdb_jmpbuf(prev);
	return got;
}

void ddb_printf_v(int flags, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	ddb_printf(flags, fmt, ap);
	va_end(ap);
}

} // namespace

KTEST(Kdb, RegisterVariablesAreTheStoppedFramesWords)
{
	struct trapframe tf;
	uint32_t *w = &tf.tf_spsr;
	for (int i = 0; i < 19; i++)
		w[i] = 0x1000u + (uint32_t)i;
	struct trapframe *saved = kdb_frame, *savedctx = kdb_thrctx;
	kdb_frame = &tf;
	kdb_thrctx = &tf;
	static const struct {
		const char *line;
		uint32_t want;
	} cases[] = {
	    {"$spsr", 0x1000}, {"$r0", 0x1001}, {"$r12", 0x100d}, {"$usr_sp", 0x100e}, {"$usr_lr", 0x100f},
	    {"$svc_sp", 0x1010}, {"$svc_lr", 0x1011}, {"$pc", 0x1012}, {"$radix", 16}, {"$r3 + $r4 * 2", 0x1004 + 2 * 0x1005},
	};
	const outbuf *out = &db_output_of([&] {
		for (auto &c : cases) {
			db_expr_t v = 0;
			KT_EXPECT_EQ(db_eval(c.line, &v), 1);
			KT_EXPECT_EQ((uint32_t)v, c.want);
		}
		// The modes' stack pointers are the banked ones start-up set.
		db_expr_t v = 0;
		KT_EXPECT_EQ(db_eval("$und_sp", &v), 1);
		KT_EXPECT_EQ((uint32_t)v, get_stackptr(PSR_UND32_MODE));
		KT_EXPECT_EQ(db_eval("$irq_sp - $abt_sp", &v), 1);
		KT_EXPECT_EQ((uint32_t)v, get_stackptr(PSR_IRQ32_MODE) - get_stackptr(PSR_ABT32_MODE));
		KT_EXPECT_EQ(db_eval("$nosuch", &v), -1);
		// Set writes the frame; the modes' stack pointers refuse.
		KT_EXPECT_EQ(db_exec_line("set $r7 = 0x77"), 0);
		KT_EXPECT_EQ(db_exec_line("set $pc 0x2000"), 0);
		KT_EXPECT_EQ(db_exec_line("set $und_sp = 1"), -1);
	});
	KT_EXPECT_EQ(tf.tf_r7, 0x77u);
	KT_EXPECT_EQ(tf.tf_pc, 0x2000u);
	KT_EXPECT_TRUE(out->has("Unknown variable\n"));
	KT_EXPECT_TRUE(out->has("$und_sp cannot be written\n"));

	// Show registers: the frame's words in their order, then the modes'.
	out = &db_output_of([] { (void)db_exec_line("show registers"); });
	const char *order[] = {"spsr ", "r0 ", "r12 ", "usr_sp ", "svc_lr ", "pc ", "und_sp ", "abt_sp ", "irq_sp "};
	const char *at = out->s;
	for (const char *name : order) {
		const char *p = strstr(at, name);
		KT_EXPECT_TRUE(p != nullptr);
		if (p != nullptr)
			at = p;
	}
	KT_EXPECT_TRUE(out->has("77"));

	// Without a stopped frame the registers cannot be read.
	kdb_frame = nullptr;
	out = &db_output_of([] {
		db_expr_t v;
		KT_EXPECT_EQ(db_eval("$r0", &v), -1);
	});
	KT_EXPECT_TRUE(out->is("$r0 cannot be read here\n"));
	kdb_frame = saved;
	kdb_thrctx = savedctx;
}

namespace {

// A loader's block: size, symbols, size, strings.
struct elf_block {
	unsigned char bytes[512];
	size_t len;
};

void block_build(elf_block *b)
{
	static const char strs[] = "\0lfn\0gfn\0gobj\0sect\0";
	struct row {
		uint32_t name, value;
		uint8_t info;
	} rows[] = {
	    {0, 0, 0},                                     // the null symbol
	    {1, 0x5000, (STB_LOCAL << 4) | STT_FUNC},      // lfn: local
	    {5, 0x5000, (STB_GLOBAL << 4) | STT_FUNC},     // gfn: global, same address
	    {9, 0x6000, (STB_GLOBAL << 4) | STT_OBJECT},   // gobj
	    {14, 0x6800, (STB_LOCAL << 4) | 3},            // a section: not a candidate
	    {400, 0x6900, (STB_GLOBAL << 4) | STT_FUNC},   // its name lies outside the strings
	};
	size_t symsz = sizeof(rows) / sizeof(rows[0]) * sizeof(Elf32_Sym);
	memset(b->bytes, 0, sizeof(b->bytes));
	le32enc(b->bytes, (uint32_t)symsz);
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		Elf32_Sym s = {};
		s.st_name = rows[i].name;
		s.st_value = rows[i].value;
		s.st_info = rows[i].info;
		s.st_shndx = 1;
		memcpy(b->bytes + 4 + i * sizeof(s), &s, sizeof(s));
	}
	le32enc(b->bytes + 4 + symsz, (uint32_t)sizeof(strs));
	memcpy(b->bytes + 8 + symsz, strs, sizeof(strs));
	b->len = 8 + symsz + sizeof(strs);
}

} // namespace

KTEST(Kdb, SymbolTablesTheLoadersBlockAndTheKernelLinkers)
{
	static elf_block b;
	block_build(&b);
	const char *syms, *esyms, *strs;
	// The block must agree with its bounds.
	struct {
		size_t len;
		uint32_t symsz;      // 0: as built
		int ok;
	} blocks[] = {
	    {b.len, 0, 1}, {7, 0, 0}, {b.len - 1, 0, 0}, {b.len, 17, 0}, {b.len, 0xfffffff0u, 0},
	};
	for (auto &c : blocks) {
		elf_block t = b;
		if (c.symsz != 0)
			le32enc(t.bytes, c.symsz);
		KT_EXPECT_EQ(db_elf_symblock((const char *)t.bytes, c.len, &syms, &esyms, &strs), c.ok);
	}
	KT_ASSERT_EQ(db_elf_symblock((const char *)b.bytes, b.len, &syms, &esyms, &strs), 1);
	db_reset_symbol_tables();
	db_add_symbol_table(syms, esyms, "elf", strs);
	db_add_symbol_table(nullptr, nullptr, "kld", nullptr);

	static const struct {
		uint32_t addr;
		const char *name;
		uint32_t off;
	} near[] = {
	    {0x5000, "gfn", 0}, {0x5004, "gfn", 4}, {0x6010, "gobj", 0x10}, {0x6900, "gobj", 0x900},
	};
	for (auto &c : near) {
		db_expr_t off;
		const char *name = db_search_symbol(c.addr, DB_STGY_ANY, &off);
		KT_ASSERT_TRUE(name != nullptr);
		KT_EXPECT_EQ(strcmp(name, c.name), 0);
		KT_EXPECT_EQ((uint32_t)off, c.off);
	}
	// The kernel's own symbols still come from the linker's table.
	db_expr_t off;
	const char *name = db_search_symbol((db_addr_t)(uintptr_t)&kdb_active, DB_STGY_ANY, &off);
	KT_ASSERT_TRUE(name != nullptr);
	KT_EXPECT_EQ(strcmp(name, "kdb_active"), 0);

	const outbuf *out = &db_output_of([] {
		db_expr_t v = 0;
		KT_EXPECT_EQ(db_eval("gobj", &v), 1);
		KT_EXPECT_EQ(v, 0x6000);
		KT_EXPECT_EQ(db_eval("elf:gfn + 1", &v), 1);
		KT_EXPECT_EQ(v, 0x5001);
		// Qualified by "kld": the kernel linker alone.
		KT_EXPECT_EQ(db_eval("kld:gfn", &v), -1);
		KT_EXPECT_EQ(db_eval("kld:kdb_active", &v), 1);
		KT_EXPECT_EQ((uint32_t)v, (uint32_t)(uintptr_t)&kdb_active);
		KT_EXPECT_EQ(db_eval("elf:kdb_active", &v), -1);
		KT_EXPECT_EQ(db_eval("nosuch:gfn", &v), -1);
		KT_EXPECT_EQ(db_eval("sect", &v), 1);    // by name any symbol is found
		db_printsym(0x5004, DB_STGY_PROC);
		db_printf("|");
		db_print_or_log_sym(0x6010, DB_STGY_ANY, 0);
	});
	KT_EXPECT_TRUE(out->has("Symbol not found\n"));
	KT_EXPECT_TRUE(out->has("invalid symbol table name\n"));
	KT_EXPECT_TRUE(out->has("gfn+0x4|gobj+0x10"));
	int nargs = -1;
	KT_EXPECT_FALSE(db_sym_numargs("gfn", &nargs, nullptr));
	KT_EXPECT_EQ(nargs, 0);
	// The boot's tables again.
	(void)db_init();
}

KTEST(Kdb, IndentedAndLoggedOutput)
{
	const outbuf *out = &db_output_of([] {
		db_indent = 11;
		db_iprintf("i%d\n", 1);
		ddb_printf_v(1, "f%x\n", 0x1f);
		ddb_printf_v(0, "p%d\n", 3);
		db_indent = 0;
		db_printf_or_log(0, "c%d\n", 4);
	});
	// One tab a full 8 columns, spaces for the rest.
	KT_EXPECT_TRUE(out->is("\t   i1\n\t   f1f\np3\nc4\n"));
	KT_EXPECT_EQ(cnmaygetc(), -1);
	// A priority sends it to the system log instead: the debugger's
	// column does not move.
	kdb_active++;
	db_printf("ab");
	int col = db_print_position();
	db_printf_or_log(LOG_INFO, "ddb-logged-%d", 7);
	ddb_printf_v(LOG_INFO << 8, "ddb-flagged-%x", 0x2a);
	db_print_or_log_sym(0x7ffffff0, DB_STGY_ANY, LOG_INFO);
	KT_EXPECT_EQ(db_print_position(), col);
	db_printf_or_log(0, "cd");
	KT_EXPECT_EQ(db_print_position(), col + 2);
	db_printf("\n");
	kdb_active--;
}

KTEST(Kdb, LocationShowsTheArmInstruction)
{
	// The signal trampoline is ARM code on every host.
	const outbuf *out = &db_output_of([] { db_print_loc_and_inst((db_addr_t)(uintptr_t)sigcode); });
	KT_EXPECT_TRUE(out->is("sigcode:\tmov\tr0, r13\n"));
	// The kernel's own code: disassembled when it is ARM, words otherwise.
	out = &db_output_of([] { db_print_loc_and_inst((db_addr_t)(uintptr_t)&db_print_loc_and_inst); });
	KT_EXPECT_EQ(strncmp(out->s, "db_print_loc_and_inst:\t", 23), 0);
#if defined(__arm__)
	KT_EXPECT_FALSE(out->has(".word"));
#else
	KT_EXPECT_TRUE(out->has(".word"));
#endif
}
