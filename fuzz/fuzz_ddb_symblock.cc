// The loader's kernel symbol block as the debugger reads it at start-up:
// each input is a block (a size word, ELF symbols, a size word, strings).
// A block the check accepts becomes the table "elf" beside the kernel
// linker's; addresses and names are then looked up in it, and printed, as
// the debugger's commands would. A crash, a sanitizer report or a panic is
// a finding.
#include <initializer_list>

#include "ddb/ddb.h"
#include "machine/setjmp.h"
#include "sys/endian.h"
#include "sys/kdb.h"
#include "sys/libkern.h"
#include "sys/systm.h"

namespace {

void sink(int) {}

// A look-up the debugger's error may end.
void lookup(const char *name)
{
	jmp_buf jb;
	jmp_buf *prev = kdb_jmpbuf(&jb);
	db_expr_t v;
	if (setjmp(jb) == 0)
		(void)db_value_of_name(name, &v);
	(void)kdb_jmpbuf(prev);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	static char block[65536];
	if (size > sizeof(block))
		return 0;
	memcpy(block, data, size);
	const char *syms, *esyms, *strs;
	if (!db_elf_symblock(block, size, &syms, &esyms, &strs))
		return 0;
	db_reset_symbol_tables();
	db_add_symbol_table(syms, esyms, "elf", strs);
	db_output_hook = sink;
	kdb_active++;
	// Each symbol's value, and just beside it, by every strategy.
	for (const char *p = syms; p + 16 <= esyms && p < syms + 16 * 16; p += 16) {
		uint32_t value = le32dec(p + 4);
		for (uint32_t a : {value, value - 1}) {
			for (int strategy : {DB_STGY_ANY, DB_STGY_XTRN, DB_STGY_PROC}) {
				db_expr_t off;
				(void)db_search_symbol(a, strategy, &off);
				db_printsym((db_expr_t)a, strategy);
			}
		}
	}
	// Names: the first strings of the table, plain and qualified.
	size_t strsz = (size_t)(block + size - strs);
	char name[TOK_STRING_SIZE + 8];
	size_t at = 0;
	for (int n = 0; n < 8 && at < strsz; n++) {
		size_t len = strnlen(strs + at, strsz - at);
		if (len < TOK_STRING_SIZE) {
			memcpy(name, strs + at, len);
			name[len] = '\0';
			lookup(name);
			snprintf(name, sizeof(name), "elf:%.*s", (int)len, strs + at);
			lookup(name);
		}
		at += len + 1;
	}
	lookup("kld:kdb_active");     // no such table here
	lookup("nosuch:x");
	kdb_active--;
	db_output_hook = nullptr;
	db_reset_symbol_tables();
	db_add_symbol_table(nullptr, nullptr, "kld", nullptr);
	return 0;
}
