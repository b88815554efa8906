// The debugger's traps: the host's trap instruction, trace flag and
// watched pages, turned into the trap frame kdb_trap stops with. Kernel
// code is host code, so the instructions planted, stepped and classified
// are the host's.
#include "host/hostif.h"
#include "machine/cpufunc.h"
#include "machine/db_machdep.h"
#include "machine/frame.h"
#include "sys/kdb.h"
#include "sys/systm.h"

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
	tf.tf_pc = (uint32_t)t->pc;
	tf.tf_svc_sp = (uint32_t)t->sp;
	tf.tf_r11 = (uint32_t)t->fp;
	tf.tf_spsr = get_cpsr();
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

int db_md_hw_step(void) { return db_md_ok; }

void db_md_set_step(int on) { db_md_step = on; }

void db_md_resume(void)
{
	if (db_md_step && !db_md_in_trap) {
		db_md_step = 0;
		hostif_trace_return();
	}
}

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

// The trace flag steps this host; temporary breakpoints and the branch
// target are the board's way and are not needed here.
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

uint32_t branch_taken(uint32_t inst, uint32_t pc)
{
	(void)inst;
	(void)pc;
	panic("branch_taken: botch");
}

int db_md_watch_protect(uint32_t addr, uint32_t size, int on) { return hostif_watch_pages(addr, size, on); }

int db_md_set_watchpoint(uint32_t, uint32_t) { return -1; }

int db_md_clr_watchpoint(uint32_t, uint32_t) { return -1; }

void db_md_list_watchpoints(void) {}
