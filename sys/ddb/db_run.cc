// Run control: whether a trap stops the debugger, and how the kernel runs
// on after it. The host's trace flag steps one instruction; a machine
// without one steps with temporary breakpoints after the instruction and
// at a taken branch's target.
#include "ddb/ddb.h"
#include "machine/db_machdep.h"
#include "machine/frame.h"
#include "sys/kdb.h"

int db_run_mode = STEP_NONE;
static int db_loop_count;
static bool db_sstep_print;
static int db_call_depth;
int db_inst_count, db_load_count, db_store_count;

static struct db_breakpoint *db_not_taken_bkpt, *db_taken_bkpt;
// A step asked at kdb_enter's stop, on a machine that steps with trap
// words: that stop's frame holds only the pc, so a trap word there comes
// first, and the step is set up from the frame it brings.
static bool db_step_from_call, db_step_resumed;

static db_addr_t db_pc(void) { return kdb_frame != nullptr ? kdb_frame->tf_pc : 0; }

static void db_set_single_step(void)
{
	if (db_md_hw_step()) {
		db_md_set_step(1);
		return;
	}
	db_addr_t pc = db_pc();
	if (!db_md_trapped()) {
		db_not_taken_bkpt = db_set_temp_breakpoint(pc);
		db_step_from_call = db_not_taken_bkpt != nullptr;
		return;
	}
	uint32_t inst = (uint32_t)db_get_value(pc, 4, false);
	// A return leaves the instruction stream as a branch does: with the
	// word after it alone planted, the step would run away.
	if (inst_branch(pc) || inst_call(pc) || inst_return(pc)) {
		db_addr_t brpc = branch_taken(inst, pc);
		if (brpc != pc && brpc != pc + 4)
			db_taken_bkpt = db_set_temp_breakpoint(brpc);
	}
	db_not_taken_bkpt = db_set_temp_breakpoint(pc + 4);
}

static void db_clear_single_step(void)
{
	db_md_set_step(0);
	if (db_not_taken_bkpt != nullptr) {
		db_delete_temp_breakpoint(db_not_taken_bkpt);
		db_not_taken_bkpt = nullptr;
	}
	if (db_taken_bkpt != nullptr) {
		db_delete_temp_breakpoint(db_taken_bkpt);
		db_taken_bkpt = nullptr;
	}
}

bool db_stop_at_pc(bool *is_breakpoint)
{
	db_addr_t pc = db_pc();
	if (db_step_from_call) {
		// Nothing has run yet: the restart sets the step up again.
		db_step_from_call = false;
		if (db_not_taken_bkpt != nullptr && db_not_taken_bkpt->address == pc) {
			db_clear_single_step();
			db_step_resumed = true;
			return false;
		}
	}
	if ((db_not_taken_bkpt != nullptr && db_not_taken_bkpt->address == pc) ||
	    (db_taken_bkpt != nullptr && db_taken_bkpt->address == pc))
		*is_breakpoint = false;
	db_clear_single_step();
	db_clear_breakpoints();
	db_clear_watchpoints();

	struct db_breakpoint *bkpt = db_find_breakpoint_here(pc);
	if (bkpt != nullptr) {
		if (--bkpt->count == 0) {
			bkpt->count = bkpt->init_count;
			*is_breakpoint = true;
			return true;
		}
		return false;       // the countdown goes on
	}
	if (*is_breakpoint && db_md_trapped() && kdb_frame != nullptr) {
		// A trap instruction compiled in: run on past it.
		uint8_t inst[BKPT_MAX];
		kdb_frame->tf_pc += (uint32_t)db_md_bkpt_inst(inst);
	}

	switch (db_run_mode) {
	case STEP_INVISIBLE:
		db_run_mode = STEP_CONTINUE;
		return false;
	case STEP_COUNT:
		return false;
	case STEP_ONCE:
		if (--db_loop_count > 0) {
			if (db_sstep_print) {
				db_printf("\t\t");
				db_print_loc_and_inst(pc);
			}
			return false;
		}
		break;
	case STEP_RETURN:
		if (!inst_return(pc) || --db_call_depth != 0) {
			if (db_sstep_print && (inst_call(pc) || inst_return(pc))) {
				db_printf("[after %6d]     ", db_inst_count);
				for (int i = db_call_depth; --i > 0;)
					db_printf("  ");
				db_print_loc_and_inst(pc);
			}
			if (inst_call(pc))
				db_call_depth++;
			return false;
		}
		break;
	case STEP_CALLT:
		if (!inst_call(pc) && !inst_return(pc))
			return false;
		break;
	default: break;
	}
	db_run_mode = STEP_NONE;
	return true;
}

void db_restart_at_pc(bool watchpt)
{
	db_addr_t pc = db_pc();
	// The instruction was counted when the step was first asked.
	bool counted = db_step_resumed;
	db_step_resumed = false;
	if (!counted && (db_run_mode == STEP_COUNT || db_run_mode == STEP_RETURN || db_run_mode == STEP_CALLT)) {
		db_inst_count++;
		if (inst_branch(pc) || inst_call(pc))
			db_inst_count++;
	}
	if (db_run_mode == STEP_CONTINUE) {
		if (!watchpt && db_find_breakpoint_here(pc) == nullptr) {
			db_set_breakpoints();
			db_set_watchpoints();
			return;
		}
		db_run_mode = STEP_INVISIBLE;
	}
	db_set_single_step();
}

static void db_run_reset(const char *modif)
{
	db_sstep_print = modif[0] == 'p';
	db_inst_count = 0;
	db_load_count = 0;
	db_store_count = 0;
	db_cmd_loop_done = true;
}

void db_single_step_cmd(db_expr_t, bool, db_expr_t count, const char *modif)
{
	if (db_no_run_control())
		return;
	db_loop_count = count == -1 ? 1 : (int)count;
	db_run_mode = STEP_ONCE;
	db_run_reset(modif);
}

void db_trace_until_call_cmd(db_expr_t, bool, db_expr_t, const char *modif)
{
	if (db_no_run_control())
		return;
	db_run_mode = STEP_CALLT;
	db_run_reset(modif);
}

void db_trace_until_matching_cmd(db_expr_t, bool, db_expr_t, const char *modif)
{
	if (db_no_run_control())
		return;
	db_run_mode = STEP_RETURN;
	db_call_depth = 1;
	db_run_reset(modif);
}

void db_continue_cmd(db_expr_t, bool, db_expr_t, const char *modif)
{
	// Counting steps every instruction, which needs run control.
	if (modif[0] == 'c' && !db_no_run_control())
		db_run_mode = STEP_COUNT;
	else
		db_run_mode = STEP_CONTINUE;
	db_run_reset(modif);
}
