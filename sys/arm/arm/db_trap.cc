// The debugger's traps: the host's trap instruction, trace flag and
// watched pages, turned into the trap frame kdb_trap stops with. Kernel
// code is host code, so the instructions planted, stepped and classified
// are the host's. An ARM host (the armel runner) has no trace flag: there
// the debugger steps with trap words planted where the instruction can
// go next, which the board's own branch targets tell.
#include "host/hostif.h"
#include "machine/cpufunc.h"
#include "machine/db_machdep.h"
#include "machine/frame.h"
#include "sys/kdb.h"
#include "sys/systm.h"

#if defined(__arm__)
static constexpr uint32_t PSR_FLAGS = 0xf8000000;     // N, Z, C, V, Q
#endif

static int db_md_ok;             // the host takes our traps
static int db_md_in_trap;        // the current stop is a host trap
static int db_md_step;           // trace when the kernel resumes

static void db_md_host_trap(struct hostif_trap *t)
{
	if (t->kind == HOSTIF_TRAP_WATCH && !db_find_watchpoint((uint32_t)t->addr)) {
		// Another word of a watched page: let the write through.
		t->watch = HOSTIF_WATCH_PASS;
		return;
	}
	struct trapframe tf = {};
#if defined(__arm__)
	// The whole register set: stepping reads the branches' registers.
	uint32_t *g = &tf.tf_r0;
	for (int r = 0; r < 13; r++)
		g[r] = t->regs[r];
	tf.tf_svc_lr = t->regs[14];
	tf.tf_spsr = (t->regs[16] & PSR_FLAGS) | (get_cpsr() & ~PSR_FLAGS);
#else
	tf.tf_r11 = (uint32_t)t->fp;
	tf.tf_spsr = get_cpsr();
#endif
	tf.tf_pc = (uint32_t)t->pc;
	tf.tf_svc_sp = (uint32_t)t->sp;
	int type = t->kind == HOSTIF_TRAP_BREAK ? T_BREAKPOINT : t->kind == HOSTIF_TRAP_STEP ? T_TRACE : T_WATCHPOINT;
	int was = db_md_in_trap;
	db_md_in_trap = 1;
	db_md_step = 0;
	int handled = kdb_trap(type, 0, &tf);
	db_md_in_trap = was;
	if (!handled) {
		// No debugger to ask: a trace or a watched write just goes on;
		// a trap instruction cannot be passed.
		if (type == T_BREAKPOINT)
			panic("breakpoint trap at %#x with no debugger", (unsigned)tf.tf_pc);
		t->step = 0;
		t->watch = HOSTIF_WATCH_PASS;
		return;
	}
	t->pc = tf.tf_pc;
#if defined(__arm__)
	// What the debugger set in the frame is what the kernel resumes with.
	for (int r = 0; r < 13; r++)
		t->regs[r] = g[r];
	t->regs[14] = tf.tf_svc_lr;
	t->regs[16] = tf.tf_spsr;
#endif
	t->step = db_md_step;
	t->watch = HOSTIF_WATCH_STOP;
}

int db_md_init(void)
{
	db_md_ok = hostif_trap_install(db_md_host_trap) == 0;
	return db_md_ok ? 0 : -1;
}

int db_md_run_control(void) { return db_md_ok; }

size_t db_md_bkpt_inst(uint8_t buf[BKPT_MAX]) { return hostif_trap_insn(buf, BKPT_MAX); }

int db_md_trapped(void) { return db_md_in_trap; }

int db_md_hw_step(void) { return db_md_ok && hostif_trap_can_trace(); }

void db_md_set_step(int on) { db_md_step = on; }

void db_md_resume(void)
{
	if (db_md_step && !db_md_in_trap && db_md_hw_step()) {
		db_md_step = 0;
		hostif_trace_return();
	}
}

#if defined(__arm__)
// The board's instruction classes, the condition field aside.
static bool db_md_inst(uint32_t pc, uint32_t *inst)
{
	return (pc & 3) == 0 && db_read_bytes(pc, sizeof(*inst), (char *)inst) == 0;
}

int inst_call(uint32_t pc)
{
	uint32_t i;
	return db_md_inst(pc, &i) && ((i >> 24) & 0xF) == 0xB;       // bl
}

int inst_return(uint32_t pc)
{
	uint32_t i;
	if (!db_md_inst(pc, &i))
		return 0;
	return (i & 0x0E108000u) == 0x08108000u ||    // ldm with pc in the list
	    (i & 0x0FF0FFF0u) == 0x01A0F000u ||       // mov pc, rm
	    ((i >> 4) & 0x00FFFFFFu) == 0x012FFF1u;   // bx rm
}

int inst_branch(uint32_t pc)
{
	uint32_t i;
	if (!db_md_inst(pc, &i))
		return 0;
	return ((i >> 24) & 0xF) == 0xA ||                        // b
	    (i & 0x0FDFFFF0u) == 0x079FF100u ||   // ldr pc, [pc, rm, lsl #2]
	    (i & 0x0CF0F000u) == 0x0490F000u ||                  // ldr pc, with an upward offset
	    ((i >> 4) & 0x00FFFFFFu) == 0x012FFF3u ||            // blx rm
	    (i & 0x0DE0F000u) == 0x0080F000u;                    // add pc, ...
}
#else
// The host's instructions (x86-64): the opcode after the prefixes.
namespace {
struct db_opcode {
	uint8_t op, op2, modrm;
};

bool db_md_opcode(uint32_t pc, db_opcode *o)
{
	uint8_t b[16];
	if (db_read_bytes(pc, sizeof(b), (char *)b) != 0)
		return false;
	size_t i = 0;
	// Legacy prefixes, then one REX prefix.
	while (i < 14 && (b[i] == 0x66 || b[i] == 0x67 || b[i] == 0xF2 || b[i] == 0xF3 || b[i] == 0x2E ||
			     b[i] == 0x3E || b[i] == 0x26 || b[i] == 0x36 || b[i] == 0x64 || b[i] == 0x65 || b[i] == 0xF0))
		i++;
	if ((b[i] & 0xF0) == 0x40)
		i++;
	o->op = b[i];
	o->op2 = b[i + 1];
	o->modrm = b[i + 1];
	return true;
}
} // namespace

int inst_call(uint32_t pc)
{
	db_opcode o;
	if (!db_md_opcode(pc, &o))
		return 0;
	int reg = (o.modrm >> 3) & 7;
	return o.op == 0xE8 || (o.op == 0xFF && (reg == 2 || reg == 3));
}

int inst_return(uint32_t pc)
{
	db_opcode o;
	if (!db_md_opcode(pc, &o))
		return 0;
	return o.op == 0xC3 || o.op == 0xC2 || o.op == 0xCB || o.op == 0xCA;
}

int inst_branch(uint32_t pc)
{
	db_opcode o;
	if (!db_md_opcode(pc, &o))
		return 0;
	int reg = (o.modrm >> 3) & 7;
	return o.op == 0xEB || o.op == 0xE9 || (o.op >= 0x70 && o.op <= 0x7F) || (o.op >= 0xE0 && o.op <= 0xE3) ||
	    (o.op == 0x0F && o.op2 >= 0x80 && o.op2 <= 0x8F) || (o.op == 0xFF && (reg == 4 || reg == 5));
}

#endif

// The board's registers and branch targets, for a machine that steps with
// temporary breakpoints (the armel runner); a host that traces does not
// need them.
uint32_t db_fetch_reg(int reg)
{
	if (reg < 0 || reg > 15)
		panic("db_fetch_reg: botch");
	const struct trapframe *tf = kdb_frame;
	if (tf == nullptr)
		return 0;
	if (reg <= 12)
		return (&tf->tf_r0)[reg];
	return reg == 13 ? tf->tf_svc_sp : reg == 14 ? tf->tf_svc_lr : tf->tf_pc;
}

// An operand register: the pc reads as the instruction's address + 8.
static uint32_t db_operand_reg(uint32_t r, uint32_t pc) { return r == 15 ? pc + 8 : db_fetch_reg((int)r); }

static uint32_t db_shifted_rm(uint32_t inst, uint32_t pc)
{
	uint32_t rm = db_operand_reg(inst & 0xF, pc);
	uint32_t kind = (inst >> 5) & 3;
	uint32_t amount;
	if (inst & (1u << 4)) {
		amount = db_operand_reg((inst >> 8) & 0xF, pc) & 0xFF;
		if (amount == 0)
			return rm;
	} else {
		amount = (inst >> 7) & 0x1F;
		if (amount == 0) {
			// The immediate forms' zero: LSL 0, LSR 32, ASR 32, RRX.
			switch (kind) {
			case 0: return rm;
			case 1: return 0;
			case 2: return (rm & 0x80000000u) ? 0xFFFFFFFFu : 0;
			default: {
				uint32_t c = kdb_frame != nullptr && (kdb_frame->tf_spsr & PSR_C_bit) ? 1 : 0;
				return (c << 31) | (rm >> 1);
			}
			}
		}
	}
	switch (kind) {
	case 0: return amount >= 32 ? 0 : rm << amount;
	case 1: return amount >= 32 ? 0 : rm >> amount;
	case 2: return amount >= 32 ? ((rm & 0x80000000u) ? 0xFFFFFFFFu : 0) : (uint32_t)((int32_t)rm >> amount);
	default: amount &= 31; return amount == 0 ? rm : (rm >> amount) | (rm << (32 - amount));
	}
}

static uint32_t db_load_word(uint32_t addr)
{
	uint32_t w = 0;
	(void)db_read_bytes(addr, sizeof(w), (char *)&w);
	return w;
}

uint32_t branch_taken(uint32_t inst, uint32_t pc)
{
	switch ((inst >> 24) & 0xF) {
	case 0xA:
	case 0xB: {
		uint32_t off = inst & 0x00FFFFFFu;
		if (off & 0x00800000u)
			off |= 0xFF000000u;
		return pc + 8 + (off << 2);
	}
	case 0x1:
		return db_operand_reg(inst & 0xF, pc);
	case 0x0:
	case 0x2: {
		uint32_t rn = db_operand_reg((inst >> 16) & 0xF, pc);
		uint32_t op2;
		if (inst & (1u << 25)) {
			uint32_t imm = inst & 0xFF, rot = ((inst >> 8) & 0xF) * 2;
			op2 = rot == 0 ? imm : (imm >> rot) | (imm << (32 - rot));
		} else
			op2 = db_shifted_rm(inst, pc);
		return rn + op2;
	}
	case 0x4:
	case 0x5:
	case 0x6:
	case 0x7: {
		uint32_t addr = db_operand_reg((inst >> 16) & 0xF, pc);
		if (inst & (1u << 24)) {
			uint32_t off = (inst & (1u << 25)) ? db_shifted_rm(inst, pc) : inst & 0xFFF;
			addr = (inst & (1u << 23)) ? addr + off : addr - off;
		}
		return db_load_word(addr);
	}
	case 0x8:
	case 0x9: {
		uint32_t rn = db_operand_reg((inst >> 16) & 0xF, pc);
		uint32_t n = (uint32_t)__builtin_popcount(inst & 0xFFFF);
		uint32_t addr;
		switch ((inst >> 23) & 3) {
		case 0: addr = rn; break;                  // decrement after
		case 1: addr = rn + 4 * (n - 1); break;    // increment after
		case 2: addr = rn - 4; break;              // decrement before
		default: addr = rn + 4 * n; break;         // increment before
		}
		return db_load_word(addr);
	}
	default:
		panic("branch_taken: botch");
	}
}

int db_md_watch_protect(uint32_t addr, uint32_t size, int on) { return hostif_watch_pages(addr, size, on); }

int db_md_set_watchpoint(uint32_t, uint32_t) { return -1; }

int db_md_clr_watchpoint(uint32_t, uint32_t) { return -1; }

void db_md_list_watchpoints(void) {}
