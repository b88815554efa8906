#ifndef _DDB_DDB_H_
#define _DDB_DDB_H_

// The interactive debugger: command tables, the line and its tokens,
// expressions over 32-bit values, symbols, memory that survives faults, and
// the column-keeping output.
#include <cstdarg>

#include "sys/kdb.h"
#include "sys/linker_set.h"
#include "sys/types.h"

typedef int32_t db_expr_t;
typedef uint32_t db_addr_t;

typedef void db_cmdfcn_t(db_expr_t addr, bool have_addr, db_expr_t count, const char *modif);

inline constexpr int CS_OWN = 0x1;        // the handler parses the rest of the line
inline constexpr int CS_MORE = 0x2;       // the standard parse leaves the rest to the handler
inline constexpr int CS_SET_DOT = 0x100;  // the command sets dot

struct db_command {
	const char *name;
	db_cmdfcn_t *fcn;
	int flag;
	struct db_command *more;
};

// Commands other subsystems add: top level, and under "show".
#define DB_COMMAND(cmd_name, func_name)                                        \
	static db_cmdfcn_t func_name;                                          \
	static struct db_command func_name##_cmd = {#cmd_name, func_name, 0, nullptr}; \
	DATA_SET(db_cmd_set, func_name##_cmd);                                 \
	static void func_name(db_expr_t addr, bool have_addr, db_expr_t count, const char *modif)
#define DB_SHOW_COMMAND(cmd_name, func_name)                                   \
	static db_cmdfcn_t func_name;                                          \
	static struct db_command func_name##_cmd = {#cmd_name, func_name, 0, nullptr}; \
	DATA_SET(db_show_cmd_set, func_name##_cmd);                            \
	static void func_name(db_expr_t addr, bool have_addr, db_expr_t count, const char *modif)

// Tokens.
inline constexpr int tEOF = -1, tEOL = 1, tNUMBER = 2, tIDENT = 3, tPLUS = 4, tMINUS = 5, tDOT = 6, tSTAR = 7,
			 tSLASH = 8, tEQ = 9, tLPAREN = 10, tRPAREN = 11, tPCT = 12, tHASH = 13, tCOMMA = 14,
			 tDITTO = 15, tDOLLAR = 16, tEXCL = 17, tSHIFT_L = 18, tSHIFT_R = 19, tDOTDOT = 20;

inline constexpr int DB_MAXLINE = 120;
inline constexpr int TOK_STRING_SIZE = 120;

extern db_expr_t db_tok_number;
extern char db_tok_string[TOK_STRING_SIZE];
extern db_expr_t db_radix, db_maxoff, db_max_width, db_tab_stop_width, db_lines_per_page;
extern db_addr_t db_dot, db_prev, db_next, db_last_addr;
extern bool db_cmd_loop_done;
extern int db_use_printf;
extern int secureconsole;           // with securelevel above 0, 0 refuses call, set and write

// Input.
int db_read_line(void);
int db_readline(char *buf, int size);
void db_set_line(const char *text);            // the line the tokenizer reads next
int db_read_token(void);
void db_unread_token(int t);
void db_flush_lex(void);
void db_skip_to_eol(void);
int db_expression(db_expr_t *valuep);
[[noreturn]] void db_error(const char *msg);

// Variables: a value read and written directly, or through its accessor
// (op DB_VAR_GET or DB_VAR_SET; 0 when it cannot be done).
struct db_variable;
typedef int db_varfcn_t(struct db_variable *vp, db_expr_t *valuep, int op);
struct db_variable {
	const char *name;
	db_expr_t *valuep;
	db_varfcn_t *fcn;
	int word;                   // a register's word in the trap frame
};
inline constexpr int DB_VAR_GET = 0, DB_VAR_SET = 1;
// The registers (db_regs.cc), in the trap frame's order, then the modes'
// stack pointers.
extern struct db_variable db_regs[];
extern struct db_variable *const db_eregs;
db_varfcn_t db_frame, db_access_und_sp, db_access_abt_sp, db_access_irq_sp;
struct db_variable *db_find_variable(void);     // the name after "$"
void db_read_variable(struct db_variable *vp, db_expr_t *valuep);
void db_write_variable(struct db_variable *vp, db_expr_t *valuep);
int db_get_variable(db_expr_t *valuep);
int db_set_variable(db_expr_t value);

// Memory through the machine layer (sys/kdb.h): faults are reported, not taken.
db_expr_t db_get_value(db_addr_t addr, int size, bool is_signed);
void db_put_value(db_addr_t addr, int size, db_expr_t value);

// Symbols.
inline constexpr int DB_STGY_ANY = 0, DB_STGY_XTRN = 1, DB_STGY_PROC = 2;
bool db_value_of_name(const char *name, db_expr_t *valuep);
// Nearest symbol at or below addr: its name (nullptr when none) and offset.
const char *db_search_symbol(db_addr_t addr, int strategy, db_expr_t *offp);
// Forgets the addresses looked up at the last stop (the files may have changed).
void db_sym_cache_flush(void);
void db_printsym(db_expr_t off, int strategy);
void db_print_or_log_sym(db_expr_t off, int strategy, int priority);   // priority 0: the console
// No table holds argument information: false, no arguments.
bool db_sym_numargs(const char *sym, int *nargp, char **argnames);
// A table of ELF symbols [start, end) whose strings are priv (their size
// word just before them), or with priv nullptr the kernel linker's; at
// most three tables.
void db_add_symbol_table(const char *start, const char *end, const char *name, const char *priv);
// The loader's symbol block (a size word, the symbols, a size word, the
// strings) checked against its length: 1 with the three parts found.
int db_elf_symblock(const char *block, size_t len, const char **syms, const char **esyms, const char **strs);
void db_reset_symbol_tables(void);   // tests and fuzzing only
void db_print_loc_and_inst(db_addr_t loc);
int db_eqname(const char *src, const char *dst, int c);

// Output.
int db_printf(const char *fmt, ...);         // the kernel formatter in the radix: %r, %y
extern int db_indent;                        // columns db_iprintf starts its line at
int db_iprintf(const char *fmt, ...);
// To the system log at priority when it is non-zero, else as db_printf.
void db_printf_or_log(int priority, const char *fmt, ...);
// Flags' low four bits: indented; above 255: logged at flags >> 8.
void ddb_printf(int flags, const char *fmt, va_list ap);
// Where formatted output goes instead of the console when set.
extern void (*db_output_hook)(int c);
// The console's interrupt key: this system's consoles never report one.
int cnmaygetc(void);
void db_putchar(int c);
void db_end_line(int field_width);
void db_output_before_input(void);
void db_output_after_input(void);
int db_print_position(void);
void db_setup_paging(void (*callback)(void *), void *arg, int maxlines);
void db_simple_pager(void *arg);
void db_disable_pager(void);

// Run control (db_run.cc), breakpoints (db_break.cc), watchpoints
// (db_watch.cc).
struct db_breakpoint {
	void *map;                  // nullptr: a temporary breakpoint
	db_addr_t address;
	int init_count, count;
	int flags;
	uint8_t bkpt_inst[4];       // the bytes under the trap instruction
	struct db_breakpoint *link;
};
inline constexpr int BKPT_TEMP = 0x4;
inline constexpr int NBREAKPOINTS = 100;
inline constexpr int NWATCHPOINTS = 100;

struct db_watchpoint {
	void *map;
	db_addr_t loaddr, hiaddr;   // [lo, hi)
	struct db_watchpoint *link;
};

enum { STEP_NONE = 0, STEP_ONCE = 1, STEP_RETURN = 2, STEP_CALLT = 3, STEP_CONTINUE = 4, STEP_INVISIBLE = 5,
	STEP_COUNT = 6 };
extern int db_run_mode;
extern int db_inst_count, db_load_count, db_store_count;

bool db_stop_at_pc(bool *is_breakpoint);
void db_restart_at_pc(bool watchpt);
void db_set_breakpoints(void);
void db_clear_breakpoints(void);
void db_set_watchpoints(void);
void db_clear_watchpoints(void);
struct db_breakpoint *db_find_breakpoint_here(db_addr_t addr);
struct db_breakpoint *db_set_temp_breakpoint(db_addr_t addr);
void db_delete_temp_breakpoint(struct db_breakpoint *bkpt);
int db_brkpnt(const char *what, int set);
void db_write_bkpt(db_addr_t addr, uint8_t *saved);
db_cmdfcn_t db_breakpoint_cmd, db_delete_cmd, db_listbreak_cmd, db_watchpoint_cmd, db_deletewatch_cmd,
    db_listwatch_cmd, db_hwatchpoint_cmd, db_deletehwatch_cmd, db_single_step_cmd, db_trace_until_call_cmd,
    db_trace_until_matching_cmd, db_continue_cmd;
// Non-zero (after the message) when this host cannot run the command.
bool db_no_run_control(void);

// The command loop and the backend.
void db_command_loop(void);
int db_exec_line(const char *line);            // one command, as if typed
int db_trap(int type, int code);
int db_init(void);
void db_trace_self(void);
void db_print_thread(void);

#endif
