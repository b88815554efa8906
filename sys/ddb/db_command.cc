// The interactive debugger: its stop, the command loop, the command tables
// and the commands (run control, breakpoints and watchpoints are in
// db_run.cc, db_break.cc and db_watch.cc).
#include "machine/setjmp.h"

#include "ddb/ddb.h"
#include "machine/db_machdep.h"
#include "machine/disassem.h"
#include "machine/frame.h"
#include "sys/backtrace.h"
#include "sys/cons.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "dev/pci/pcivar.h"
#include "net/netisr.h"
#include "sys/kerneldump.h"
#include "sys/eventhandler.h"
#include "sys/interrupt.h"
#include "sys/kdb.h"
#include "sys/libkern.h"
#include "sys/linker.h"
#include "sys/pcpu.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/watchdog.h"

// Runs the debugger's prompt while the kernel is stopped, from finding a typed command to moving
// the current address afterwards. A stop enters at db_trap, which prints where it happened and
// calls db_command_loop; each line goes through db_command_guarded to db_command, which parses it
// and calls the command's function. Errors leave a command by a long jump to the guard, so a
// command must restore shared state such as the radix before raising one. Commands leave the next
// address in db_next, and db_dot follows it for those flagged CS_SET_DOT.
db_addr_t db_dot, db_prev, db_next;
bool db_cmd_loop_done;

// Commands declared with DB_COMMAND and DB_SHOW_COMMAND come in through these sets, which is why
// panic and pcpu work without being in the tables below.
SET_DECLARE(db_cmd_set, struct db_command);
SET_DECLARE(db_show_cmd_set, struct db_command);

// The command an empty line repeats. It is null until a first command has been parsed.
static struct db_command *db_last_command;
// The last format letter given to print and the last format string given to examine. They outlive
// the command, so a later one without a modifier, or a repeat by an empty line, uses the same
// format.
static char db_print_format = 'x';
static char db_examine_format[120] = "x";

extern int securelevel;
int secureconsole = 1;
SYSCTL_INT(_kern, OID_AUTO, secureconsole, CTLFLAG_RW, &secureconsole, 0, "Current security of console");

// Both conditions are needed: with secureconsole at its initial 1, write, set and call stay
// allowed at any securelevel.
static bool db_secure(void) { return securelevel > 0 && secureconsole == 0; }

static db_cmdfcn_t db_print_cmd, db_examine_cmd, db_write_cmd, db_set_cmd, db_stack_trace,
    db_stack_trace_all, db_ps, db_gdb, db_reset, db_watchdog, db_set_thread, db_show_regs, db_show_threads,
    db_search_cmd, db_kill, db_fncall;

static struct db_command db_show_all_cmds[] = {
	{"procs", db_ps, 0, nullptr},
	{nullptr, nullptr, 0, nullptr},
};

static struct db_command db_show_cmds[] = {
	{"all", nullptr, 0, db_show_all_cmds},
	{"registers", db_show_regs, 0, nullptr},
	{"breaks", db_listbreak_cmd, 0, nullptr},
	{"threads", db_show_threads, 0, nullptr},
	{nullptr, nullptr, 0, nullptr},
};

// CS_OWN commands parse the rest of the line themselves. CS_MORE ones get address and count parsed
// but read further values on their own, and CS_SET_DOT ones move the current address. The
// one-letter names are entries of their own because an exact match beats prefixes: "s" is step
// although search, set and show begin with it too. A null name ends the table.
static struct db_command db_command_table[] = {
	{"print", db_print_cmd, 0, nullptr},
	{"p", db_print_cmd, 0, nullptr},
	{"examine", db_examine_cmd, CS_SET_DOT, nullptr},
	{"x", db_examine_cmd, CS_SET_DOT, nullptr},
	{"search", db_search_cmd, CS_OWN | CS_SET_DOT, nullptr},
	{"set", db_set_cmd, CS_OWN, nullptr},
	{"write", db_write_cmd, CS_MORE | CS_SET_DOT, nullptr},
	{"w", db_write_cmd, CS_MORE | CS_SET_DOT, nullptr},
	{"delete", db_delete_cmd, 0, nullptr},
	{"d", db_delete_cmd, 0, nullptr},
	{"break", db_breakpoint_cmd, 0, nullptr},
	{"dwatch", db_deletewatch_cmd, 0, nullptr},
	{"watch", db_watchpoint_cmd, CS_MORE, nullptr},
	{"dhwatch", db_deletehwatch_cmd, 0, nullptr},
	{"hwatch", db_hwatchpoint_cmd, 0, nullptr},
	{"step", db_single_step_cmd, 0, nullptr},
	{"s", db_single_step_cmd, 0, nullptr},
	{"continue", db_continue_cmd, 0, nullptr},
	{"c", db_continue_cmd, 0, nullptr},
	{"until", db_trace_until_call_cmd, 0, nullptr},
	{"next", db_trace_until_matching_cmd, 0, nullptr},
	{"match", db_trace_until_matching_cmd, 0, nullptr},
	{"trace", db_stack_trace, CS_OWN, nullptr},
	{"where", db_stack_trace, CS_OWN, nullptr},
	{"bt", db_stack_trace, CS_OWN, nullptr},
	{"alltrace", db_stack_trace_all, 0, nullptr},
	{"call", db_fncall, CS_OWN, nullptr},
	{"show", nullptr, 0, db_show_cmds},
	{"ps", db_ps, 0, nullptr},
	{"gdb", db_gdb, 0, nullptr},
	{"reset", db_reset, 0, nullptr},
	{"kill", db_kill, CS_OWN, nullptr},
	{"watchdog", db_watchdog, 0, nullptr},
	{"thread", db_set_thread, CS_OWN, nullptr},
	{nullptr, nullptr, 0, nullptr},
};

// The linker set that extends a table.
struct db_set {
	struct db_command **begin, **end;
};

// A table without an extension gets two null pointers, which the callers' loops treat as an empty
// set.
static struct db_set db_set_of(struct db_command *table)
{
	if (table == db_command_table)
		return {SET_BEGIN(db_cmd_set), SET_LIMIT(db_cmd_set)};
	if (table == db_show_cmds)
		return {SET_BEGIN(db_show_cmd_set), SET_LIMIT(db_show_cmd_set)};
	return {nullptr, nullptr};
}

// CMD_UNIQUE is an exact match, CMD_FOUND a single prefix match, and CMD_AMBIGUOUS more than one
// prefix match.
enum { CMD_UNIQUE, CMD_FOUND, CMD_NONE, CMD_AMBIGUOUS };

// Compares the typed name with one command and folds the outcome into the running result. It
// returns 1 only for an exact match, which ends the search; a prefix match must go on, since a
// later entry may match exactly or make it ambiguous. "se" fits both search and set and so ends as
// CMD_AMBIGUOUS, while "set" matches exactly.
static int db_cmd_match(const char *name, struct db_command *cmd, struct db_command **found, int *result)
{
	const char *lp = name, *rp = cmd->name;
	while (*lp == *rp) {
		if (*lp == '\0') {
			*found = cmd;
			*result = CMD_UNIQUE;
			return 1;
		}
		lp++;
		rp++;
	}
	if (*lp == '\0') {
		if (*result == CMD_FOUND)
			*result = CMD_AMBIGUOUS;
		else if (*result == CMD_NONE) {
			*found = cmd;
			*result = CMD_FOUND;
		}
	}
	return 0;
}

static int db_cmd_search(const char *name, struct db_command *table, struct db_command **found)
{
	int result = CMD_NONE;
	for (struct db_command *cmd = table; cmd->name != nullptr; cmd++)
		if (db_cmd_match(name, cmd, found, &result))
			return result;
	// Any match in the table, even an ambiguous one, hides the linker set. A built-in abbreviation
	// therefore keeps its meaning however many commands other subsystems add.
	if (result != CMD_NONE)
		return result;
	struct db_set set = db_set_of(table);
	for (struct db_command **cp = set.begin; cp != nullptr && cp < set.end; cp++)
		if (db_cmd_match(name, *cp, found, &result))
			return result;
	return result;
}

static void db_cmd_list(struct db_command *table)
{
	for (struct db_command *cmd = table; cmd->name != nullptr; cmd++) {
		db_printf("%-12s", cmd->name);
		db_end_line(12);
	}
	struct db_set set = db_set_of(table);
	for (struct db_command **cp = set.begin; cp != nullptr && cp < set.end; cp++) {
		db_printf("%-12s", (*cp)->name);
		db_end_line(12);
	}
}

// Parses "name/modifier address,count" and calls the command. Lines that fail to parse return
// before the last command is replaced, so an empty line afterwards still repeats the earlier one.
static void db_command(struct db_command **last_cmdp, struct db_command *cmd_table)
{
	struct db_command *cmd = nullptr;
	int t = db_read_token();
	char modif[TOK_STRING_SIZE];
	db_expr_t addr, count;
	bool have_addr = false;
	// Stays empty when a command is repeated, which makes print and examine fall back on their
	// remembered formats.
	modif[0] = '\0';

	// An empty line runs the last command again at db_next with a count of 1. After "x/x" on one
	// word at 0x1000, it shows the word at 0x1004.
	if (t == tEOL) {
		cmd = *last_cmdp;
		addr = (db_expr_t)db_next;
		have_addr = false;
		count = 1;
	} else if (t == tEXCL) {
		(void)db_cmd_search("call", cmd_table, &cmd);
		addr = 0;
		count = -1;
	} else if (t != tIDENT) {
		db_printf("?\n");
		db_flush_lex();
		return;
	} else {
		struct db_command *table = cmd_table;
		for (;;) {
			int result = db_cmd_search(db_tok_string, table, &cmd);
			if (result == CMD_NONE) {
				// Reached only at the top level and when no command matched. Only the first four
				// letters are compared, so "helpme" also prints the list.
				if (strncmp(db_tok_string, "help", 4) == 0 && table == cmd_table) {
					db_printf("    DDB Quick Help  \n");
					db_printf("  -------------------  \n");
					db_printf("Type 'c' to continue, 'reset' or 'panic' to restart. \n\n");
					db_cmd_list(table);
				} else
					db_printf("No such command\n");
				db_flush_lex();
				return;
			}
			if (result == CMD_AMBIGUOUS) {
				db_printf("Ambiguous\n");
				db_flush_lex();
				return;
			}
			// An entry with a further table is not runnable itself: "show all procs" passes
			// through two such tables before reaching db_ps. If the name ends early, as in "show",
			// the table's commands are listed.
			if (cmd->more == nullptr)
				break;
			table = cmd->more;
			t = db_read_token();
			if (t != tIDENT) {
				db_cmd_list(table);
				db_flush_lex();
				return;
			}
		}
		if (!(cmd->flag & CS_OWN)) {
			t = db_read_token();
			if (t == tSLASH) {
				t = db_read_token();
				if (t != tIDENT) {
					db_printf("Bad modifier\n");
					db_flush_lex();
					return;
				}
				strlcpy(modif, db_tok_string, sizeof(modif));
			} else {
				db_unread_token(t);
			}
			// An address given becomes the current one even if the command does not use it.
			// Without one the command gets the current address, and have_addr tells it that this
			// is only the default.
			if (db_expression(&addr)) {
				db_dot = (db_addr_t)addr;
				db_last_addr = db_dot;
				have_addr = true;
			} else {
				addr = (db_expr_t)db_dot;
				have_addr = false;
			}
			t = db_read_token();
			if (t == tCOMMA) {
				if (!db_expression(&count)) {
					db_printf("Count missing\n");
					db_flush_lex();
					return;
				}
			} else {
				db_unread_token(t);
				// Marks a count that was not given; each command picks its own default.
				count = -1;
			}
			// Other commands ignore the rest of the line. For CS_MORE it must stay, as write reads
			// its values from there.
			if (!(cmd->flag & CS_MORE))
				db_skip_to_eol();
		} else {
			addr = 0;
			count = -1;
		}
	}
	*last_cmdp = cmd;
	// Still null when an empty line is entered before any command has been run.
	if (cmd != nullptr) {
		cmd->fcn(addr, have_addr, count, modif);
		// A listing may have set up paging, which must not reach into the prompt.
		db_disable_pager();
		// With the flag, the address the command left in db_next becomes current and the old one
		// is kept in db_prev. Otherwise db_next is pulled back to the current address, so a
		// repeated command starts from there.
		if (cmd->flag & CS_SET_DOT) {
			db_prev = db_dot;
			db_dot = db_next;
		} else
			db_next = db_dot;
	}
}

// Every command runs under a recovery point: db_error comes back here.
static int db_command_guarded(void)
{
	jmp_buf jb;
	// The earlier recovery point is kept and put back on both ways out. This buffer lives on the
	// stack and must not be jumped to after the return.
	jmp_buf *prev = kdb_jmpbuf(&jb);
	int r = 0;
	if (setjmp(jb) == 0)
		db_command(&db_last_command, db_command_table);
	else {
		// A command that was cut short may have left these half updated, so both go back to the
		// current address.
		db_prev = db_dot;
		db_next = db_dot;
		r = -1;
	}
	db_disable_pager();
	(void)kdb_jmpbuf(prev);
	return r;
}

// Prompts and runs lines until db_cmd_loop_done is set or the input ends. An error in one command
// only returns to the prompt, as the guard's result is ignored.
void db_command_loop(void)
{
	db_prev = db_dot;
	db_next = db_dot;
	db_cmd_loop_done = false;
	while (!db_cmd_loop_done) {
		// Starts the prompt on a new line if the last command left the cursor in the middle of
		// one.
		if (db_print_position() != 0)
			db_printf("\n");
		db_printf("db> ");
		if (db_read_line() == 0 || cnunavailable()) {
			// No more input: the kernel runs on, with nothing to step.
			db_run_mode = STEP_CONTINUE;
			break;
		}
		(void)db_command_guarded();
	}
}

// Runs a given line as if it had been typed, without the prompt loop. The result is 0, or -1 if
// the command ended in an error.
int db_exec_line(const char *line)
{
	db_set_line(line);
	return db_command_guarded();
}

void db_print_thread(void)
{
	struct thread *td = kdb_thread;
	pid_t pid = td != nullptr && td->td_proc != nullptr ? td->td_proc->p_pid : -1;
	db_printf("[thread pid %d tid %ld ]\n", (int)pid, td != nullptr ? (long)td->td_tid : 0L);
}

// The stop: the console's input gone ends it at once, as a stop without
// a console would.
static bool db_first_entry = true;
// Returns 0 when there is no console to talk to and 1 when the stop was handled, whether or not it
// led to a prompt.
int db_trap(int type, int)
{
	if (cnunavailable())
		return 0;
	// Files may have been loaded or unloaded while the kernel ran, so symbols looked up at an
	// earlier stop cannot be relied on.
	db_sym_cache_flush();
	bool bkpt = type == T_BREAKPOINT;
	bool watchpt = type == T_WATCHPOINT;
	// Not every trap brings up the prompt: when this says no, the trap goes straight to
	// db_restart_at_pc. It gets the address of bkpt and may change it, which affects the message
	// printed below.
	if (db_stop_at_pc(&bkpt)) {
		if (db_inst_count != 0)
			db_printf("After %d instructions (%d loads, %d stores),\n", db_inst_count, db_load_count,
			    db_store_count);
		jmp_buf jb;
		jmp_buf *prev = kdb_jmpbuf(&jb);
		// Printing the stopped instruction reads memory and can fail. The jump then lands here and
		// the prompt still comes up.
		if (setjmp(jb) == 0) {
			db_dot = kdb_frame != nullptr ? kdb_frame->tf_pc : 0;
			db_print_thread();
			db_printf(bkpt ? "Breakpoint at\t" : "Stopped at\t");
			db_print_loc_and_inst(db_dot);
		}
		db_first_entry = false;
		db_command_loop();
		(void)kdb_jmpbuf(prev);
	}
	db_restart_at_pc(watchpt);
	return 1;
}

// The loader's kernel symbols when it handed a block over that agrees
// with its bounds, then the kernel linker's files.
int db_init(void)
{
	(void)db_md_init();
	db_reset_symbol_tables();
	const char *syms, *esyms, *strs;
	// The order of the bounds is tested first because their difference is passed on as the block's
	// size.
	if (ksym_end > ksym_start &&
	    db_elf_symblock((const char *)(uintptr_t)ksym_start, ksym_end - ksym_start, &syms, &esyms, &strs))
		db_add_symbol_table(syms, esyms, "elf", strs);
	db_add_symbol_table(nullptr, nullptr, "kld", nullptr);
	return 1;
}

static void db_trace_pcs(int count)
{
	uint32_t pcs[32];
	// A negative count or one above 32 becomes 32, the size of the array; the listing also ends at
	// the first zero pc.
	int n = count < 0 || count > 32 ? 32 : count;
	get_stack_trace(n, pcs);
	for (int i = 0; i < n && pcs[i] != 0; i++) {
		db_printsym((db_expr_t)pcs[i], DB_STGY_PROC);
		db_printf(" at %#x\n", pcs[i]);
	}
}

void db_trace_self(void) { db_trace_pcs(-1); }

static void db_trace_frames(uintptr_t fp, int n, int count);

// A stop at a host trap: the stopped pc, the return address a function's
// first instruction still has on the stack, then the frame chain.
static void db_trace_trap(const struct trapframe *tf, int count)
{
	int n = 0;
	if (count == 0)
		return;
	uint32_t pc = tf->tf_pc;
	db_printsym((db_expr_t)pc, DB_STGY_PROC);
	db_printf(" at %#x\n", pc);
	n++;
	db_expr_t off;
	// At offset 0 the function has not yet set up its frame, so the frame register is still the
	// caller's. The chain alone would then skip the direct caller, whose address is only on the
	// stack.
	if (db_search_symbol(pc, DB_STGY_PROC, &off) != nullptr && off == 0 && (count < 0 || n < count)) {
		uintptr_t ra;
		if (db_read_bytes(tf->tf_svc_sp, sizeof(ra), (char *)&ra) == 0) {
			db_printsym((db_expr_t)(uint32_t)ra, DB_STGY_PROC);
			db_printf(" at %#x\n", (uint32_t)ra);
			n++;
		}
	}
	db_trace_frames(tf->tf_r11, n, count);
}

// The frame chain from fp on, n frames printed already.
static void db_trace_frames(uintptr_t fp, int n, int count)
{
	while ((count < 0 || n < count) && frame_in_kernel(fp)) {
		// The frame's words must be readable before they are used.
		char words[FRAME_BELOW + FRAME_ABOVE];
		if (db_read_bytes((uint32_t)(fp - FRAME_BELOW), sizeof(words), words) != 0)
			break;
		uint32_t ret = (uint32_t)frame_saved_pc(fp);
		if (ret == 0)
			break;
		db_printsym((db_expr_t)ret, DB_STGY_PROC);
		db_printf(" at %#x\n", ret);
		n++;
		// The stack grows down, so a caller's frame lies at a higher address. A link that does not
		// rise is damaged or the last one, and following it could loop for ever.
		uintptr_t next = frame_saved_link(fp);
		if (next <= fp)
			break;
		fp = next;
	}
}

// Prints up to count frames, or all it can follow when count is negative. The result is 0 on every
// path, also when the thread has no saved context.
int db_trace_thread(struct thread *td, int count)
{
	if (count == 0)
		return 0;
	// The current thread has no switch record to start from. After a host trap its frame gives the
	// stopped position; otherwise the trace is taken from where the debugger itself runs.
	if (td == curthread) {
		if (db_md_trapped() && kdb_frame != nullptr)
			db_trace_trap(kdb_frame, count);
		else
			db_trace_pcs(count);
		return 0;
	}
	// Another thread stands in its last switch: where that returns to,
	// then the frames above it.
	uintptr_t fp, pc;
	if (db_md_thread_frame(td, &fp, &pc) != 0 || pc == 0) {
		db_printf("(no saved context)\n");
		return 0;
	}
	db_printsym((db_expr_t)(uint32_t)pc, DB_STGY_PROC);
	db_printf(" at %#x\n", (uint32_t)pc);
	// The saved pc already counts as one frame, so a count of 1 prints just that line.
	db_trace_frames(fp, 1, count);
	return 0;
}

KDB_BACKEND(ddb, db_init, db_trace_self, db_trap, db_brkpnt);

// Commands.

static void db_print_cmd(db_expr_t value, bool, db_expr_t, const char *modif)
{
	// The letter sticks: after "p/d" a plain "p" prints in decimal too.
	if (modif[0] != '\0')
		db_print_format = modif[0];
	switch (db_print_format) {
	case 'a': db_printsym(value, DB_STGY_ANY); break;
	case 'r': db_printf("%+11lr", (long)value); break;
	// The cast to 32 bits keeps a negative value at eight digits: -1 prints as ffffffff even where
	// long is wider.
	case 'x': db_printf("%8lx", (unsigned long)(uint32_t)value); break;
	case 'z': db_printf("%8ly", (long)value); break;
	case 'd': db_printf("%11ld", (long)value); break;
	case 'u': db_printf("%11lu", (unsigned long)(uint32_t)value); break;
	case 'o': db_printf("%16lo", (unsigned long)(uint32_t)value); break;
	case 'c':
		// Only the low byte is shown: 0x141 prints as A, and an unprintable 0x0a as \012.
		value &= 0xFF;
		if (value >= ' ' && value <= '~')
			db_printf("%c", (int)value);
		else
			db_printf("\\%03o", (int)value);
		break;
	default: break;
	}
	db_printf("\n");
}

// Applies the whole format string count times, moving addr past each item read. A count of 0 shows
// nothing.
static void db_examine(db_addr_t addr, const char *fmt, int count)
{
	// The size letters only set these two and read nothing; they hold for the rest of the format
	// and for later rounds. "bx" with a count of 2 at 0x1000 shows the bytes at 0x1000 and 0x1001.
	int size = 4, width = 16;
	while (--count >= 0 && !db_cmd_loop_done) {
		for (const char *fp = fmt; *fp != '\0'; fp++) {
			int c = *fp;
			switch (c) {
			case 'b': size = 1; width = 4; continue;
			case 'h': size = 2; width = 8; continue;
			case 'l': size = 4; width = 16; continue;
			case 'g': size = 8; width = 32; continue;
			// Puts an address label at the start of a fresh line and does not advance, so the item
			// after it is read from the labelled address.
			case 'a':
				db_prev = addr;
				if (db_print_position() != 0)
					db_printf("\n");
				db_printsym((db_expr_t)addr, DB_STGY_ANY);
				db_printf(":\t");
				continue;
			default: break;
			}
			// Labels a line only when it is about to get its first item, and remembers that
			// address in db_prev.
			if (db_print_position() == 0) {
				db_printsym((db_expr_t)addr, DB_STGY_ANY);
				db_printf(":\t");
				db_prev = addr;
			}
			db_expr_t value;
			switch (c) {
			case 'x': value = db_get_value(addr, size, false); addr += (db_addr_t)size; db_printf("%-*lx", width, (unsigned long)(uint32_t)value); break;
			case 'z': value = db_get_value(addr, size, true); addr += (db_addr_t)size; db_printf("%-*ly", width, (long)value); break;
			case 'd': value = db_get_value(addr, size, true); addr += (db_addr_t)size; db_printf("%-*ld", width, (long)value); break;
			case 'u': value = db_get_value(addr, size, false); addr += (db_addr_t)size; db_printf("%-*lu", width, (unsigned long)(uint32_t)value); break;
			case 'o': value = db_get_value(addr, size, false); addr += (db_addr_t)size; db_printf("%-*lo", width, (unsigned long)(uint32_t)value); break;
			case 'r': value = db_get_value(addr, size, true); addr += (db_addr_t)size; db_printf("%+-*lr", width, (long)value); break;
			// The disassembler returns the address after the instruction, since its length is
			// known only once it is decoded.
			case 'i': addr = db_disasm(addr, false); break;
			case 'I': addr = db_disasm(addr, true); break;
			case 'c':
				value = db_get_value(addr, 1, false);
				addr += 1;
				if (value >= ' ' && value <= '~')
					db_printf("%c", (int)value);
				else
					db_printf("\\%03o", (int)value);
				break;
			case 's':
				// The limit stops a string without a NUL after 4096 bytes. The NUL itself is
				// consumed, so a following item starts right behind the string.
				for (int n = 0; n < 4096; n++) {
					value = db_get_value(addr, 1, false);
					addr++;
					if (value == 0)
						break;
					if (value >= ' ' && value <= '~')
						db_printf("%c", (int)value);
					else
						db_printf("\\%03o", (int)value);
				}
				break;
			default: break;
			}
			if (db_print_position() != 0)
				db_end_line(1);
		}
	}
	if (db_print_position() != 0)
		db_printf("\n");
	// Examining again therefore continues behind the last item shown.
	db_next = addr;
}

static void db_examine_cmd(db_expr_t addr, bool, db_expr_t count, const char *modif)
{
	if (modif[0] != '\0')
		strlcpy(db_examine_format, modif, sizeof(db_examine_format));
	// A count that was not given arrives as -1 and means once.
	db_examine((db_addr_t)addr, db_examine_format, count == -1 ? 1 : count);
}

// Steps through memory until (word & mask) equals the value.
static void db_search_cmd(db_expr_t, bool, db_expr_t, const char *)
{
	int size = 4;
	int t = db_read_token();
	if (t == tSLASH) {
		t = db_read_token();
		if (t != tIDENT)
			db_error("Bad modifier\n");
		if (strcmp(db_tok_string, "b") == 0)
			size = 1;
		else if (strcmp(db_tok_string, "h") == 0)
			size = 2;
		else if (strcmp(db_tok_string, "l") == 0)
			size = 4;
		else
			db_error("Bad modifier\n");
	} else
		db_unread_token(t);
	db_expr_t addr, value, mask = -1, count = -1;
	if (!db_expression(&addr))
		db_error("Address missing\n");
	if (!db_expression(&value))
		db_error("Value missing\n");
	// The mask is optional, and all ones compares the whole unit.
	if (!db_expression(&mask))
		mask = -1;
	t = db_read_token();
	if (t == tCOMMA) {
		if (!db_expression(&count))
			db_error("Count missing\n");
	} else
		db_unread_token(t);
	db_skip_to_eol();
	db_addr_t a = (db_addr_t)addr;
	// Without a count this starts at -1 and does not stop at zero; the search then ends at a match
	// or when an unreadable address raises an error.
	while (count-- != 0) {
		db_prev = a;
		// Only the memory side is masked. With mask 0xf0, a value of 0x40 finds the bytes 0x40 to
		// 0x4f, while 0x41 can never match.
		if ((db_get_value(a, size, false) & mask) == value)
			break;
		a += (db_addr_t)size;
	}
	// On a match this is the matching address itself, because the loop leaves before advancing.
	// When the count runs out it is the first address not yet looked at.
	db_next = a;
}

static void db_kill(db_expr_t, bool, db_expr_t, const char *)
{
	db_expr_t radix = db_radix, sig, pid;
	// Signal and pid are read in decimal whatever the session's radix. Both are read before either
	// is checked, so that the radix is back in place when db_error jumps away.
	db_radix = 10;
	bool have_sig = db_expression(&sig);
	bool have_pid = have_sig && db_expression(&pid);
	db_radix = radix;
	if (!have_sig)
		db_error("Missing signal number\n");
	if (!have_pid)
		db_error("Missing process ID\n");
	db_skip_to_eol();
	if (sig < 0 || sig > 128)
		db_error("Signal number out of range\n");
	struct proc *p;
	LIST_FOREACH(p, &allproc, p_list)
		if (p->p_pid == (pid_t)pid)
			break;
	// The list walk leaves a null pointer when no process has this pid.
	if (p == nullptr) {
		db_printf("Can't find process with pid %ld\n", (long)pid);
		db_error(nullptr);
	}
	// Only a try is possible: the lock's holder cannot run while the debugger has the machine, so
	// waiting could last for ever.
	if (!mtx_trylock(&p->p_mtx)) {
		db_printf("Can't lock process with pid %ld\n", (long)pid);
		db_error(nullptr);
	}
	// Signal 0 only asks that the process exist, as kill(2)'s does.
	if (sig != 0)
		psignal(p, (int)sig);
	PROC_UNLOCK(p);
}

static void db_write_cmd(db_expr_t address, bool, db_expr_t, const char *modif)
{
	if (db_secure()) {
		db_printf("Error: write disabled in secure mode\n");
		db_skip_to_eol();
		return;
	}
	int size;
	switch (modif[0]) {
	case 'b': size = 1; break;
	case 'h': size = 2; break;
	case 'l':
	case '\0': size = 4; break;
	default: db_error("Unknown size\n");
	}
	db_addr_t addr = (db_addr_t)address;
	bool wrote = false;
	db_expr_t nv;
	// Each value on the line goes to the next unit: "w/b 1000 1 2 3" writes three bytes at 1000,
	// 1001 and 1002. The old contents are read first for the report, so an unreadable address ends
	// the command before anything is written there.
	while (db_expression(&nv)) {
		db_expr_t old = db_get_value(addr, size, false);
		db_printsym((db_expr_t)addr, DB_STGY_ANY);
		db_printf("\t\t%#8lr\t=\t%#8lr\n", (long)old, (long)nv);
		db_put_value(addr, size, nv);
		db_prev = addr;
		addr += (db_addr_t)size;
		wrote = true;
	}
	if (!wrote)
		db_printf("Nothing written.\n");
	db_next = addr;
	db_skip_to_eol();
}

static void db_set_cmd(db_expr_t, bool, db_expr_t, const char *)
{
	if (db_secure()) {
		db_printf("Error: set disabled in secure mode\n");
		db_skip_to_eol();
		return;
	}
	int t = db_read_token();
	if (t != tDOLLAR)
		db_error("Unknown variable\n");
	struct db_variable *vp = db_find_variable();
	t = db_read_token();
	// The equals sign is optional: "set $name 5" and "set $name = 5" do the same.
	if (t != tEQ)
		db_unread_token(t);
	db_expr_t value;
	if (!db_expression(&value))
		db_error("No value\n");
	// The line must end here. Testing this before the store means that a mistyped line leaves the
	// variable as it was.
	if (db_read_token() != tEOL)
		db_error("?\n");
	db_write_variable(vp, &value);
}

// Kernel code is host code: the function is called through a pointer, with
// each argument the debugger's word widened to the host's (zero-extended,
// as addresses are) and its result taken back at the debugger's width.
static constexpr int DB_MAXARGS = 10;
typedef uintptr_t db_fcn_t(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
    uintptr_t, uintptr_t, uintptr_t);

// The function's own type is not known: the call-type check stands aside.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
static db_expr_t db_call_function(db_addr_t addr, const db_expr_t *args)
{
	uintptr_t a[DB_MAXARGS];
	for (int i = 0; i < DB_MAXARGS; i++)
		a[i] = (uintptr_t)(uint32_t)args[i];
	db_fcn_t *fn = reinterpret_cast<db_fcn_t *>((uintptr_t)addr);
	return (db_expr_t)(uint32_t)fn(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
}

static void db_fncall(db_expr_t, bool, db_expr_t, const char *)
{
	if (db_secure()) {
		db_printf("Error: call disabled in secure mode\n");
		db_skip_to_eol();
		return;
	}
	db_expr_t fn_addr;
	if (!db_expression(&fn_addr))
		db_error("Bad function\n");
	// Arguments not given are passed as 0.
	db_expr_t args[DB_MAXARGS] = {};
	// Also the index of the next free slot. It is compared with the limit before the slot is
	// filled, so an eleventh argument is refused rather than stored.
	int nargs = 0;
	int t = db_read_token();
	if (t == tLPAREN) {
		if (db_expression(&args[0])) {
			nargs++;
			while ((t = db_read_token()) == tCOMMA) {
				if (nargs == DB_MAXARGS) {
					db_printf("Too many arguments (max %d)\n", DB_MAXARGS);
					db_error(nullptr);
				}
				if (!db_expression(&args[nargs]))
					db_error("Argument missing\n");
				nargs++;
			}
			// The token that ended the list is handed back, so that the test for the closing
			// parenthesis covers both "f()" and "f(1,2)".
			db_unread_token(t);
		}
		if (db_read_token() != tRPAREN)
			db_error("?\n");
	} else
		db_unread_token(t);
	db_skip_to_eol();
	// Only the start of a function the kernel linker names is called.
	if (linker_ddb_function_at((caddr_t)(uintptr_t)(db_addr_t)fn_addr) != 0)
		db_error("Bad function\n");
	db_expr_t rv = db_call_function((db_addr_t)fn_addr, args);
	// The function may have loaded or unloaded a file.
	db_sym_cache_flush();
	db_printf("= %#lr\n", (long)rv);
}

static void db_stack_trace(db_expr_t, bool, db_expr_t, const char *)
{
	db_expr_t radix = db_radix, id = 0, count = -1;
	bool have = false;
	// Thread and process ids are typed in decimal, as they are printed. The radix is restored
	// before db_error, which does not return here.
	db_radix = 10;
	int t = db_read_token();
	if (t == tNUMBER) {
		id = db_tok_number;
		have = true;
		t = db_read_token();
	}
	if (t == tCOMMA) {
		if (!db_expression(&count)) {
			db_radix = radix;
			db_error("Count missing\n");
		}
	} else if (t != tEOL)
		db_unread_token(t);
	db_radix = radix;
	db_skip_to_eol();
	struct thread *td = kdb_thread;
	if (have) {
		// The number is tried as a thread id first and as a process id only if no thread has it.
		td = kdb_thr_lookup((lwpid_t)id);
		if (td == nullptr)
			td = kdb_thr_from_pid((pid_t)id);
		if (td == nullptr) {
			db_printf("Thread %d not found\n", (int)id);
			return;
		}
	}
	if (td == nullptr)
		return;
	pid_t pid = td->td_proc != nullptr ? td->td_proc->p_pid : -1;
	db_printf("Tracing pid %d tid %ld td %p\n", (int)pid, (long)td->td_tid, (void *)td);
	db_trace_thread(td, (int)count);
}

static void db_stack_trace_all(db_expr_t, bool, db_expr_t, const char *)
{
	// Every thread is traced to its full depth, hence the count of -1.
	for (struct thread *td = kdb_thr_first(); td != nullptr; td = kdb_thr_next(td)) {
		struct proc *p = td->td_proc;
		db_printf("\nTracing command %s pid %d tid %ld td %p\n", p != nullptr ? p->p_comm : "",
		    p != nullptr ? (int)p->p_pid : -1, (long)td->td_tid, (void *)td);
		db_trace_thread(td, -1);
	}
}

static void db_ps_thread(struct thread *td)
{
	// A wait message or channel is shown if either is set, ahead of the scheduler state.
	if (td->td_wmesg != nullptr || td->td_wchan != nullptr)
		db_printf("[SLPQ %s %p]", td->td_wmesg != nullptr ? td->td_wmesg : "", (void *)td->td_wchan);
	switch (td->td_state) {
	case TDS_INACTIVE: db_printf("[INACTIVE]"); break;
	case TDS_INHIBITED:
		if (td->td_inhibitors & TDI_SLEEPING)
			db_printf("[SLP]");
		if (td->td_inhibitors & TDI_SWAPPED)
			db_printf("[SWAP]");
		if (td->td_inhibitors & TDI_SUSPENDED)
			db_printf("[SUSP]");
		if (td->td_inhibitors & TDI_IWAIT)
			db_printf("[IWAIT]");
		break;
	case TDS_CAN_RUN: db_printf("[Can run]"); break;
	case TDS_RUNQ: db_printf("[RUNQ]"); break;
	case TDS_RUNNING: db_printf("[CPU %d]", 0); break;
	default: db_printf("[UNK: %#x]", td->td_state); break;
	}
}

static void db_ps_list(struct proclist *list, int *quit, int *left)
{
	struct proc *p;
	LIST_FOREACH(p, list, p_list) {
		// The budget of lines is shared with the caller, so it bounds both process lists together.
		// It ends the walk even if a damaged list links back to itself, and quit ends it when the
		// pager asks.
		if (*quit || (*left)-- <= 0)
			return;
		const char *state = p->p_state == PRS_NEW ? "new " : p->p_state == PRS_ZOMBIE ? "zomb" :
		    p->p_state == PRS_NORMAL ? ((p->p_flag & P_STOPPED) ? "stop" : "") : "Unkn";
		db_printf("%5d %8p %4d %5d %5d %07x %s", (int)p->p_pid, (void *)p,
		    p->p_ucred != nullptr ? (int)p->p_ucred->cr_ruid : 0,
		    p->p_pptr != nullptr ? (int)p->p_pptr->p_pid : (int)p->p_pid,
		    p->p_pgrp != nullptr ? (int)p->p_pgrp->pg_id : 0, (unsigned)p->p_flag, state);
		// One line per process, showing the state of its first thread only.
		struct thread *td = TAILQ_FIRST(&p->p_threads);
		if (td != nullptr)
			db_ps_thread(td);
		db_printf(" %s\n", p->p_comm);
	}
}

static void db_ps(db_expr_t, bool, db_expr_t, const char *)
{
	int quit = 0, left = nprocs;
	db_setup_paging(db_simple_pager, &quit, db_lines_per_page);
	db_printf("  pid   proc     uid  ppid  pgrp  flag   stat  wmesg    wchan  cmd\n");
	db_ps_list(&allproc, &quit, &left);
	db_ps_list(&zombproc, &quit, &left);
}

static void db_gdb(db_expr_t, bool, db_expr_t, const char *)
{
	if (kdb_dbbe_select("gdb") != 0)
		db_printf("The remote GDB backend could not be selected.\n");
	else
		db_printf("Step to enter the remote GDB backend.\n");
}

static void db_reset(db_expr_t, bool, db_expr_t, const char *) { cpu_reset(); }

static void db_watchdog(db_expr_t, bool, db_expr_t, const char *)
{
	int error = 0;
	EVENTHANDLER_INVOKE(watchdog_list, 0u, &error);
}

static void db_set_thread(db_expr_t, bool, db_expr_t, const char *)
{
	db_expr_t radix = db_radix;
	db_radix = 10;
	int t = db_read_token();
	// Decimal holds for the thread id alone, so the radix can be restored as soon as the token has
	// been read.
	db_radix = radix;
	if (t == tNUMBER) {
		struct thread *td = kdb_thr_lookup((lwpid_t)db_tok_number);
		if (td == nullptr) {
			db_printf("%d: invalid thread\n", (int)db_tok_number);
			db_skip_to_eol();
			return;
		}
		if (kdb_thr_select(td) != 0) {
			db_printf("unable to switch to thread %ld\n", (long)td->td_tid);
			db_skip_to_eol();
			return;
		}
	} else if (t != tEOL)
		db_unread_token(t);
	db_skip_to_eol();
	db_print_thread();
	// Without a saved context there is no pc to show, and the current address stays where it was.
	if (kdb_thrctx != nullptr) {
		db_dot = kdb_thrctx->tf_pc;
		db_print_loc_and_inst(db_dot);
	}
}

static void db_show_regs(db_expr_t, bool, db_expr_t, const char *)
{
	// Only the stopped thread has its registers in a frame.
	if (kdb_thrctx == nullptr || kdb_frame == nullptr) {
		db_printf("no registers: the host keeps this thread's\n");
		return;
	}
	for (struct db_variable *vp = db_regs; vp < db_eregs; vp++) {
		db_expr_t value;
		db_read_variable(vp, &value);
		uint32_t v = (uint32_t)value;
		db_printf("%-12s%#10lr", vp->name, (unsigned long)v);
		db_expr_t off;
		const char *name = db_search_symbol(v, DB_STGY_XTRN, &off);
		// A symbol is shown only when it is near enough. An offset equal to the value means that
		// the symbol itself is at 0 and says nothing: 0x1010 against a symbol at 0x1000 prints the
		// name and +0x10.
		if (name != nullptr && (uint32_t)off < (uint32_t)db_maxoff && (uint32_t)off != v) {
			db_printf("\t%s", name);
			if (off != 0)
				db_printf("+%+#lr", (long)off);
		}
		db_printf("\n");
	}
	db_print_loc_and_inst(kdb_frame->tf_pc);
}

static void db_show_threads(db_expr_t, bool, db_expr_t, const char *)
{
	int quit = 0;
	db_setup_paging(db_simple_pager, &quit, db_lines_per_page);
	for (struct thread *td = kdb_thr_first(); td != nullptr && !quit; td = kdb_thr_next(td)) {
		db_printf("  %6ld (%p)  ", (long)td->td_tid, (void *)td);
		// A fault in the walk ends this thread's line; the listing goes on.
		jmp_buf jb;
		jmp_buf *prev = kdb_jmpbuf(&jb);
		if (setjmp(jb) == 0) {
			// A count of 1 limits each thread to its topmost frame, one line of position.
			if (db_trace_thread(td, 1) != 0)
				db_printf("***\n");
		}
		(void)kdb_jmpbuf(prev);
	}
}

DB_COMMAND(panic, db_panic)
{
	(void)addr;
	(void)have_addr;
	(void)count;
	(void)modif;
	panic("from debugger");
}

// Commands of other subsystems.

static void db_show_thread_of(const char *what, struct thread *td)
{
	db_printf("%-12s = %p", what, (void *)td);
	if (td != nullptr && td->td_proc != nullptr)
		db_printf(": pid %d \"%s\"", (int)td->td_proc->p_pid, td->td_proc->p_comm);
	db_printf("\n");
}

static void db_show_one_pcpu(struct pcpu *pc)
{
	db_printf("cpuid        = %u\n", pc->pc_cpuid);
	db_show_thread_of("curthread", pc->pc_curthread);
	db_printf("curpcb       = %p\n", (void *)pc->pc_curpcb);
	db_show_thread_of("fpcurthread", pc->pc_fpcurthread);
	db_show_thread_of("idlethread", pc->pc_idlethread);
	db_show_mdpcpu(pc);
}

// "show pcpu [n]": the record of processor n, else of the current one.
DB_SHOW_COMMAND(pcpu, db_show_pcpu)
{
	(void)count;
	(void)modif;
	db_expr_t id = have_addr ? addr : (db_expr_t)PCPU_GET(cpuid);
	// The range is tested before the index is used, and a slot in range may still be empty.
	if (id < 0 || id >= MAXCPU || cpuid_to_pcpu[id] == nullptr) {
		db_printf("CPU %d not found\n", (int)id);
		return;
	}
	db_show_one_pcpu(cpuid_to_pcpu[id]);
}

DB_SHOW_COMMAND(allpcpu, db_show_allpcpu)
{
	(void)addr;
	(void)have_addr;
	(void)count;
	(void)modif;
	db_printf("Current CPU: %u\n\n", PCPU_GET(cpuid));
	for (int i = 0; i < MAXCPU; i++) {
		if (cpuid_to_pcpu[i] == nullptr)
			continue;
		db_show_one_pcpu(cpuid_to_pcpu[i]);
		db_printf("\n");
	}
}
DB_SHOW_COMMAND(netisr, db_show_netisr_cmd)
{
	(void)addr, (void)have_addr, (void)count, (void)modif;
	db_show_netisr();
}

// VM objects: one (the full form, its pages too, when an address is
// given), the anonymous ones no map reaches, and every object's runs of
// physical pages.
DB_SHOW_COMMAND(object, vm_object_print_static)
{
	(void)count, (void)modif;
	if (!have_addr)
		return;
	vm_object_print((struct vm_object *)(uintptr_t)addr, true);
}

DB_SHOW_COMMAND(vmochk, vm_object_check_cmd)
{
	(void)addr, (void)have_addr, (void)count, (void)modif;
	(void)vm_object_check();
}

// Asks whether a page listing should go on: a space continues it and any other key ends it.
static bool vmopag_more(void) { return cngetc() == ' '; }

DB_SHOW_COMMAND(vmopag, vm_object_print_pages_cmd)
{
	(void)addr, (void)have_addr, (void)count, (void)modif;
	vm_object_print_pages(vmopag_more);
}

// Maps and address spaces: "map" with an address (/f: every entry), a
// process's ("procvm", the current one without an address), a space's
// sizes ("vms", likewise) and every process's ("allvms").
DB_SHOW_COMMAND(map, vm_map_print_cmd)
{
	(void)count;
	if (have_addr)
		vm_map_print((void *)(uintptr_t)addr, modif != nullptr && strchr(modif, 'f') != nullptr);
}

DB_SHOW_COMMAND(procvm, procvm_cmd)
{
	(void)count, (void)modif;
	procvm(have_addr ? (struct proc *)(uintptr_t)addr : curthread->td_proc);
}

DB_SHOW_COMMAND(vms, vms_cmd)
{
	(void)count, (void)modif;
	struct proc *p = curthread->td_proc;
	// A thread without a process passes a null address space on.
	vms(have_addr ? (struct vmspace *)(uintptr_t)addr : p != nullptr ? p->p_vmspace : nullptr);
}

DB_SHOW_COMMAND(allvms, allvms_cmd)
{
	(void)addr, (void)have_addr, (void)count, (void)modif;
	allvms();
}

DB_SHOW_COMMAND(intr, db_show_intr_cmd)
{
	(void)addr, (void)have_addr, (void)count;
	db_show_intr(modif);
}

DB_SHOW_COMMAND(intrcnt, db_show_intrcnt_cmd)
{
	(void)addr, (void)have_addr, (void)count, (void)modif;
	db_show_intrcnt();
}

// The PCI functions the bus listed.
DB_SHOW_COMMAND(pciregs, db_pci_dump)
{
	(void)addr, (void)have_addr, (void)count, (void)modif;
	int quit = 0, none_count = 0;
	// Bounds the walk by the number of devices counted, whatever the list's links say.
	uint32_t left = pci_numdevs;
	db_setup_paging(db_simple_pager, &quit, db_lines_per_page);
	struct pci_devrec *dinfo;
	STAILQ_FOREACH(dinfo, &pci_devq, pci_links) {
		if (quit || left-- == 0)
			break;
		pcicfgregs *p = &dinfo->cfg;
		const char *name = p->dev != nullptr ? device_get_name(p->dev) : nullptr;
		// Functions without an attached driver are numbered in listing order as none0, none1 and
		// so on.
		int unit = name != nullptr ? device_get_unit(p->dev) : none_count++;
		// The class is packed from three bytes, so base 0x01, subclass 0x06 and interface 0x01
		// print as 0x010601. The card and chip words hold the device number in the upper half and
		// the vendor in the lower.
		db_printf("%s%d@pci%d:%d:%d:\tclass=0x%06x card=0x%08x chip=0x%08x rev=0x%02x hdr=0x%02x\n",
		    name != nullptr ? name : "none", unit, p->bus, p->slot, p->func,
		    (p->baseclass << 16) | (p->subclass << 8) | p->progif, ((uint32_t)p->subdevice << 16) | p->subvendor,
		    ((uint32_t)p->device << 16) | p->vendor, p->revid, p->hdrtype);
	}
}

// Crash dumps from the debugger.
extern int do_dump;
DB_COMMAND(dumpsys, db_dumpsys)
{
	(void)addr, (void)have_addr, (void)count, (void)modif;
	do_dump = 1;
	doadump(get_dumper(), 0);
}

DB_COMMAND(ddbdumpsys, db_ddbdumpsys)
{
	(void)addr, (void)have_addr, (void)count, (void)modif;
	struct dumperinfo *di = get_dumper();
	if (di == nullptr || di->dumper == nullptr) {
		db_printf("Cannot dump. No dump device defined.\n");
		return;
	}
	// This path dumps directly with dumpsys, and it is refused unless the debugger is active and
	// holds the stopped frame.
	if (!kdb_active || kdb_frame == nullptr) {
		db_printf("Cannot dump. Not in kernel debugger\n");
		return;
	}
	dumping++;
	// Records which thread was stopped, or 0 if there is none.
	dumptid = kdb_thread != nullptr ? kdb_thread->td_tid : 0;
	dumpsys(di, 0);
}
