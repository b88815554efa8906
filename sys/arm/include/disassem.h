#ifndef _MACHINE_DISASSEM_H_
#define _MACHINE_DISASSEM_H_

// One ARM instruction word as a line of assembler text. The caller supplies
// how words are read and addresses and text printed.
#include "sys/types.h"

struct disasm_interface {
	u_int (*di_readword)(u_int loc);
	void (*di_printaddr)(u_int addr);
	int (*di_printf)(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
};
typedef const struct disasm_interface disasm_interface_t;

// Prints the instruction at loc with a newline; returns loc + 4. altfmt is
// accepted for the debugger's sake and changes nothing.
u_int disasm(disasm_interface_t *di, u_int loc, int altfmt);

// Plain loads, hexadecimal addresses, the console.
extern disasm_interface_t disassemble_di;
u_int disassemble(u_int loc);

// The debugger's: its memory reads, symbolic addresses, its output.
extern disasm_interface_t db_disasm_interface;
u_int db_disasm(u_int loc, bool altfmt);

#endif
