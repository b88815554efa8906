// The debugger's instruction printer: words through its fault-checked
// reads, addresses as symbols.
#include "ddb/ddb.h"
#include "machine/disassem.h"

static u_int db_disasm_read_word(u_int loc) { return (u_int)db_get_value(loc, 4, false); }

static void db_disasm_printaddr(u_int addr) { db_printsym((db_expr_t)addr, DB_STGY_ANY); }

disasm_interface_t db_disasm_interface = {db_disasm_read_word, db_disasm_printaddr, db_printf};

u_int db_disasm(u_int loc, bool altfmt) { return disasm(&db_disasm_interface, loc, altfmt); }
