// The ARM instruction printer: the first row of the match table whose mask
// and pattern fit the word gives the mnemonic and a format, each letter of
// which prints one suffix or operand.
#include "machine/disassem.h"
#include "sys/systm.h"

namespace {

struct arm32_insn {
	uint32_t mask;
	uint32_t pattern;
	const char *name;
	const char *format;
};

// Tried in order; the first match wins.
const struct arm32_insn arm32_i[] = {
	{0x0fffffff, 0x0ff00000, "imb", "c"},
	{0x0fffffff, 0x0ff00001, "imbrange", "c"},
	{0x0f000000, 0x0f000000, "swi", "c"},
	{0xfe000000, 0xfa000000, "blx", "t"},
	{0x0f000000, 0x0a000000, "b", "b"},
	{0x0f000000, 0x0b000000, "bl", "b"},
	{0x0fe000f0, 0x00000090, "mul", "Snms"},
	{0x0fe000f0, 0x00200090, "mla", "Snmsd"},
	{0x0fe000f0, 0x00800090, "umull", "Sdnms"},
	{0x0fe000f0, 0x00c00090, "smull", "Sdnms"},
	{0x0fe000f0, 0x00a00090, "umlal", "Sdnms"},
	{0x0fe000f0, 0x00e00090, "smlal", "Sdnms"},
	{0x0d700000, 0x04200000, "strt", "daW"},
	{0x0d700000, 0x04300000, "ldrt", "daW"},
	{0x0d700000, 0x04600000, "strbt", "daW"},
	{0x0d700000, 0x04700000, "ldrbt", "daW"},
	{0x0c500000, 0x04000000, "str", "daW"},
	{0x0c500000, 0x04100000, "ldr", "daW"},
	{0x0c500000, 0x04400000, "strb", "daW"},
	{0x0c500000, 0x04500000, "ldrb", "daW"},
	{0x0e1f0000, 0x080d0000, "stm", "YnWl"},
	{0x0e1f0000, 0x081d0000, "ldm", "YnWl"},
	{0x0e100000, 0x08000000, "stm", "XnWl"},
	{0x0e100000, 0x08100000, "ldm", "XnWl"},
	{0x0ff00ff0, 0x01000090, "swp", "dmo"},
	{0x0ff00ff0, 0x01400090, "swpb", "dmo"},
	{0x0e1000f0, 0x00100090, "ldrb", "de"},
	{0x0e1000f0, 0x00000090, "strb", "de"},
	{0x0e1000f0, 0x001000d0, "ldrsb", "de"},
	{0x0e1000f0, 0x001000b0, "ldrh", "de"},
	{0x0e1000f0, 0x000000b0, "strh", "de"},
	{0x0e1000f0, 0x001000f0, "ldrsh", "de"},
	{0x0f200090, 0x00200090, "und", "x"},
	{0x0e1000d0, 0x000000d0, "und", "x"},
	{0x0fbf0fff, 0x010f0000, "mrs", "dp"},
	{0x0fb0fff0, 0x0120f000, "msr", "pFm"},
	{0x0fb0f000, 0x0320f000, "msr", "pF2"},
	{0x0ffffff0, 0x012fff10, "bx", "m"},
	{0x0fff0ff0, 0x016f0f10, "clz", "dm"},
	{0x0ffffff0, 0x012fff30, "blx", "m"},
	{0xfff000f0, 0xe1200070, "bkpt", "k"},
	{0x0de00000, 0x00000000, "and", "Sdn2"},
	{0x0de00000, 0x00200000, "eor", "Sdn2"},
	{0x0de00000, 0x00400000, "sub", "Sdn2"},
	{0x0de00000, 0x00600000, "rsb", "Sdn2"},
	{0x0de00000, 0x00800000, "add", "Sdn2"},
	{0x0de00000, 0x00a00000, "adc", "Sdn2"},
	{0x0de00000, 0x00c00000, "sbc", "Sdn2"},
	{0x0de00000, 0x00e00000, "rsc", "Sdn2"},
	{0x0df00000, 0x01100000, "tst", "Dn2"},
	{0x0df00000, 0x01300000, "teq", "Dn2"},
	{0x0de00000, 0x01400000, "cmp", "Dn2"},
	{0x0de00000, 0x01600000, "cmn", "Dn2"},
	{0x0de00000, 0x01800000, "orr", "Sdn2"},
	{0x0de00000, 0x01a00000, "mov", "Sd2"},
	{0x0de00000, 0x01c00000, "bic", "Sdn2"},
	{0x0de00000, 0x01e00000, "mvn", "Sd2"},
	{0x0ff08f10, 0x0e000100, "adf", "PRfgh"},
	{0x0ff08f10, 0x0e100100, "muf", "PRfgh"},
	{0x0ff08f10, 0x0e200100, "suf", "PRfgh"},
	{0x0ff08f10, 0x0e300100, "rsf", "PRfgh"},
	{0x0ff08f10, 0x0e400100, "dvf", "PRfgh"},
	{0x0ff08f10, 0x0e500100, "rdf", "PRfgh"},
	{0x0ff08f10, 0x0e600100, "pow", "PRfgh"},
	{0x0ff08f10, 0x0e700100, "rpw", "PRfgh"},
	{0x0ff08f10, 0x0e800100, "rmf", "PRfgh"},
	{0x0ff08f10, 0x0e900100, "fml", "PRfgh"},
	{0x0ff08f10, 0x0ea00100, "fdv", "PRfgh"},
	{0x0ff08f10, 0x0eb00100, "frd", "PRfgh"},
	{0x0ff08f10, 0x0ec00100, "pol", "PRfgh"},
	{0x0f008f10, 0x0e000100, "fpbop", "PRfgh"},
	{0x0ff08f10, 0x0e008100, "mvf", "PRfh"},
	{0x0ff08f10, 0x0e108100, "mnf", "PRfh"},
	{0x0ff08f10, 0x0e208100, "abs", "PRfh"},
	{0x0ff08f10, 0x0e308100, "rnd", "PRfh"},
	{0x0ff08f10, 0x0e408100, "sqt", "PRfh"},
	{0x0ff08f10, 0x0e508100, "log", "PRfh"},
	{0x0ff08f10, 0x0e608100, "lgn", "PRfh"},
	{0x0ff08f10, 0x0e708100, "exp", "PRfh"},
	{0x0ff08f10, 0x0e808100, "sin", "PRfh"},
	{0x0ff08f10, 0x0e908100, "cos", "PRfh"},
	{0x0ff08f10, 0x0ea08100, "tan", "PRfh"},
	{0x0ff08f10, 0x0eb08100, "asn", "PRfh"},
	{0x0ff08f10, 0x0ec08100, "acs", "PRfh"},
	{0x0ff08f10, 0x0ed08100, "atn", "PRfh"},
	{0x0f008f10, 0x0e008100, "fpuop", "PRfh"},
	{0x0e100f00, 0x0c000100, "stf", "QLv"},
	{0x0e100f00, 0x0c100100, "ldf", "QLv"},
	{0x0ff00f10, 0x0e000110, "flt", "PRgd"},
	{0x0ff00f10, 0x0e100110, "fix", "PRdh"},
	{0x0ff00f10, 0x0e200110, "wfs", "d"},
	{0x0ff00f10, 0x0e300110, "rfs", "d"},
	{0x0ff00f10, 0x0e400110, "wfc", "d"},
	{0x0ff00f10, 0x0e500110, "rfc", "d"},
	{0x0ff0ff10, 0x0e90f110, "cmf", "PRgh"},
	{0x0ff0ff10, 0x0eb0f110, "cnf", "PRgh"},
	{0x0ff0ff10, 0x0ed0f110, "cmfe", "PRgh"},
	{0x0ff0ff10, 0x0ef0f110, "cnfe", "PRgh"},
	{0xff100010, 0xfe000010, "mcr2", "#z"},
	{0x0f100010, 0x0e000010, "mcr", "#z"},
	{0xff100010, 0xfe100010, "mrc2", "#z"},
	{0x0f100010, 0x0e100010, "mrc", "#z"},
	{0xff000010, 0xfe000000, "cdp2", "#y"},
	{0x0f000010, 0x0e000000, "cdp", "#y"},
	{0xfe100090, 0xfc100000, "ldc2", "L#v"},
	{0x0e100090, 0x0c100000, "ldc", "L#v"},
	{0xfe100090, 0xfc000000, "stc2", "L#v"},
	{0x0e100090, 0x0c000000, "stc", "L#v"},
	{0x00000000, 0x00000000, nullptr, nullptr},
};
static_assert(sizeof(arm32_i) / sizeof(arm32_i[0]) == 108 + 1);

const char *const arm32_insn_conditions[16] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc", "hi", "ls", "ge",
	"lt", "gt", "le", "", "nv"};
const char *const insn_block_transfers[4] = {"da", "ia", "db", "ib"};
const char *const insn_stack_block_transfers[4] = {"ed", "ea", "fd", "fa"};
const char *const insn_fpa_precision[4] = {"s", "d", "e", "p"};
const char *const insn_fpa_rounding[4] = {"", "p", "m", "z"};
const char *const insn_fpaconstants[8] = {"0.0", "1.0", "2.0", "3.0", "4.0", "5.0", "0.5", "10.0"};
const char *const op_shifts[4] = {"lsl", "lsr", "asr", "ror"};

constexpr uint32_t field(uint32_t w, int lo, int bits) { return (w >> lo) & ((1u << bits) - 1); }
constexpr bool bit(uint32_t w, int n) { return (w >> n) & 1; }
constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

void disasm_register_shift(disasm_interface_t *di, uint32_t w)
{
	di->di_printf("r%d", (int)field(w, 0, 4));
	uint32_t shift = field(w, 4, 8);
	if (shift == 0)
		return;
	if (shift == 0x06)
		di->di_printf(", rrx");
	else if (bit(w, 4))
		di->di_printf(", %s r%d", op_shifts[field(w, 5, 2)], (int)field(w, 8, 4));
	else
		di->di_printf(", %s #%d", op_shifts[field(w, 5, 2)], (int)field(w, 7, 5));
}

// A load relative to the program counter prints the address it reads.
void print_pc_relative(disasm_interface_t *di, uint32_t w, u_int loc, uint32_t off)
{
	di->di_printaddr(bit(w, 23) ? loc + 8 + off : loc + 8 - off);
}

void print_index_open(disasm_interface_t *di, uint32_t w)
{
	di->di_printf("%s, ", bit(w, 24) ? "" : "]");
	if (!bit(w, 23))
		di->di_printf("-");
}

void disasm_word_address(disasm_interface_t *di, uint32_t w, u_int loc)
{
	uint32_t off = field(w, 0, 12);
	if ((w & 0x032f0000) == 0x010f0000) {
		print_pc_relative(di, w, loc, off);
		return;
	}
	di->di_printf("[r%d", (int)field(w, 16, 4));
	if ((w & 0x03000fff) != 0x01000000) {
		print_index_open(di, w);
		if (bit(w, 25))
			disasm_register_shift(di, w);
		else
			di->di_printf("#0x%03x", off);
	}
	if (bit(w, 24))
		di->di_printf("]");
}

void disasm_half_address(disasm_interface_t *di, uint32_t w, u_int loc)
{
	uint32_t off = field(w, 0, 4) | field(w, 8, 4) << 4;
	if ((w & 0x004f0000) == 0x004f0000) {
		print_pc_relative(di, w, loc, off);
		return;
	}
	di->di_printf("[r%d", (int)field(w, 16, 4));
	if ((w & 0x01400f0f) != 0x01400000) {
		print_index_open(di, w);
		if (bit(w, 22))
			di->di_printf("#0x%02x", off);
		else
			di->di_printf("r%d", (int)field(w, 0, 4));
	}
	if (bit(w, 24))
		di->di_printf("]");
}

void disasm_register_list(disasm_interface_t *di, uint32_t w)
{
	di->di_printf("{");
	bool first = true;
	for (int r = 0; r < 16; r++) {
		if (!bit(w, r))
			continue;
		int last = r;
		while (last < 15 && bit(w, last + 1))
			last++;
		di->di_printf(first ? "" : ", ");
		if (last == r)
			di->di_printf("r%d", r);
		else
			di->di_printf("r%d-r%d", r, last);
		first = false;
		r = last;
	}
	di->di_printf("}");
	if (bit(w, 22))
		di->di_printf("^");
}

void disasm_coproc_transfer(disasm_interface_t *di, uint32_t w)
{
	if (field(w, 8, 4) == 1)
		di->di_printf("f%d, ", (int)field(w, 12, 3));
	else
		di->di_printf("c%d, ", (int)field(w, 12, 4));
	di->di_printf("[r%d", (int)field(w, 16, 4));
	print_index_open(di, w);
	di->di_printf("#0x%03x", field(w, 0, 8) * 4);
	if (bit(w, 24))
		di->di_printf("]");
	if (bit(w, 21))
		di->di_printf("!");
}

void disasm_letter(disasm_interface_t *di, char c, uint32_t w, u_int loc)
{
	switch (c) {
	case 'c': di->di_printf("0x%08x", field(w, 0, 24)); break;
	case 'd': di->di_printf("r%d", (int)field(w, 12, 4)); break;
	case 'n': di->di_printf("r%d", (int)field(w, 16, 4)); break;
	case 's': di->di_printf("r%d", (int)field(w, 8, 4)); break;
	case 'm': di->di_printf("r%d", (int)field(w, 0, 4)); break;
	case 'o': di->di_printf("[r%d]", (int)field(w, 16, 4)); break;
	case '2':
		if (bit(w, 25)) {
			uint32_t imm = field(w, 0, 8), rot = field(w, 8, 4) * 2;
			di->di_printf("#0x%08x", rot == 0 ? imm : (imm >> rot) | (imm << (32 - rot)));
		} else
			disasm_register_shift(di, w);
		break;
	case 'a': disasm_word_address(di, w, loc); break;
	case 'e': disasm_half_address(di, w, loc); break;
	case 'l': disasm_register_list(di, w); break;
	case 'b': {
		uint32_t off = field(w, 0, 24) << 2;
		if (off & 0x02000000)
			off |= 0xfc000000;
		di->di_printaddr(loc + 8 + off);
		break;
	}
	case 't': {
		uint32_t off = (field(w, 0, 24) << 2) + (bit(w, 24) ? 2 : 0);
		if (off & 0x02000000)
			off |= 0xfc000000;
		di->di_printaddr(loc + 8 + off);
		break;
	}
	case 'p': di->di_printf(bit(w, 22) ? "spsr" : "cpsr"); break;
	case 'F':
		di->di_printf("_");
		if (bit(w, 16))
			di->di_printf("c");
		if (bit(w, 17))
			di->di_printf("x");
		if (bit(w, 18))
			di->di_printf("s");
		if (bit(w, 19))
			di->di_printf("f");
		break;
	case 'k': di->di_printf("0x%04x", field(w, 0, 4) | field(w, 8, 12) << 4); break;
	case 'S':
		if (bit(w, 20))
			di->di_printf("s");
		break;
	case 'B':
		if (bit(w, 22))
			di->di_printf("b");
		break;
	case 'L':
		if (bit(w, 22))
			di->di_printf("l");
		break;
	case 'W':
		if (bit(w, 21))
			di->di_printf("!");
		break;
	case 'D':
		if (field(w, 12, 4) == 15)
			di->di_printf("p");
		break;
	case 'X': di->di_printf("%s", insn_block_transfers[field(w, 23, 2)]); break;
	case 'Y': di->di_printf("%s", insn_stack_block_transfers[field(w, 23, 2)]); break;
	case 'P': di->di_printf("%s", insn_fpa_precision[field(w, 7, 1)]); break;
	case 'R': di->di_printf("%s", insn_fpa_rounding[field(w, 5, 2)]); break;
	case 'Q': break;
	case 'f': di->di_printf("f%d", (int)field(w, 12, 3)); break;
	case 'g': di->di_printf("f%d", (int)field(w, 16, 3)); break;
	case 'h':
		if (bit(w, 3))
			di->di_printf("#%s", insn_fpaconstants[field(w, 0, 3)]);
		else
			di->di_printf("f%d", (int)field(w, 0, 3));
		break;
	case '#': di->di_printf("p%d", (int)field(w, 8, 4)); break;
	case 'v': disasm_coproc_transfer(di, w); break;
	case 'x': di->di_printf("0x%08x", w); break;
	case 'y':
		di->di_printf("%d, ", (int)field(w, 20, 4));
		di->di_printf("c%d, c%d, c%d", (int)field(w, 12, 4), (int)field(w, 16, 4), (int)field(w, 0, 4));
		di->di_printf(", %d", (int)field(w, 5, 3));
		break;
	case 'z':
		di->di_printf("%d, ", (int)field(w, 21, 3));
		di->di_printf("r%d, c%d, c%d, %d", (int)field(w, 12, 4), (int)field(w, 16, 4), (int)field(w, 0, 4),
		    (int)field(w, 5, 3));
		break;
	default: di->di_printf("[%c - unknown]", c); break;
	}
}

u_int disassemble_readword(u_int loc) { return *(const volatile uint32_t *)(uintptr_t)loc; }

void disassemble_printaddr(u_int addr) { printf("0x%08x", addr); }

} // namespace

u_int disasm(disasm_interface_t *di, u_int loc, int)
{
	uint32_t w = di->di_readword(loc);
	const struct arm32_insn *i = arm32_i;
	while (i->name != nullptr && (w & i->mask) != i->pattern)
		i++;
	const char *cond = arm32_insn_conditions[field(w, 28, 4)];
	if (i->name == nullptr) {
		di->di_printf("und%s\t%08x\n", cond, w);
		return loc + 4;
	}
	if ((i->mask & 0xf0000000) == 0xf0000000)
		di->di_printf("%s", i->name);
	else
		di->di_printf("%s%s", i->name, cond);
	const char *f = i->format;
	bool separated = false;
	if (*f != '\0' && !is_upper(*f)) {
		di->di_printf("\t");
		separated = true;
	}
	for (; *f != '\0'; f++) {
		disasm_letter(di, *f, w, loc);
		if (f[1] != '\0' && !is_upper(f[1])) {
			di->di_printf(separated ? ", " : "\t");
			separated = true;
		}
	}
	di->di_printf("\n");
	return loc + 4;
}

disasm_interface_t disassemble_di = {disassemble_readword, disassemble_printaddr, printf};

u_int disassemble(u_int loc) { return disasm(&disassemble_di, loc, 0); }
