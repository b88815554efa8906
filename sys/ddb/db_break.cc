// Breakpoints: a table handed out from a free list, then in table order;
// the planted ones live on one list, newest first. They are in memory only
// while the kernel runs, so the debugger reads the real instructions.
#include "ddb/ddb.h"
#include "machine/db_machdep.h"
#include "sys/errno.h"
#include "sys/libkern.h"

static struct db_breakpoint db_break_table[NBREAKPOINTS];
static struct db_breakpoint *db_next_free_breakpoint = &db_break_table[0];
static struct db_breakpoint *db_free_breakpoints;
static struct db_breakpoint *db_breakpoint_list;
static bool db_breakpoints_inserted = true;

// Every breakpoint is in the kernel map, which a null map also names.
static char db_kernel_map;
static void *const db_kmap = &db_kernel_map;
static bool db_map_equal(void *a, void *b) { return (a == nullptr ? db_kmap : a) == (b == nullptr ? db_kmap : b); }

bool db_no_run_control(void)
{
	if (db_md_run_control())
		return false;
	db_printf("Run control is not available on this host.\n");
	return true;
}

static struct db_breakpoint *db_breakpoint_alloc(void)
{
	struct db_breakpoint *bkpt = db_free_breakpoints;
	if (bkpt != nullptr) {
		db_free_breakpoints = bkpt->link;
		return bkpt;
	}
	if (db_next_free_breakpoint == &db_break_table[NBREAKPOINTS]) {
		db_printf("All breakpoints used.\n");
		return nullptr;
	}
	return db_next_free_breakpoint++;
}

static void db_breakpoint_free(struct db_breakpoint *bkpt)
{
	bkpt->link = db_free_breakpoints;
	db_free_breakpoints = bkpt;
}

static struct db_breakpoint *db_find_breakpoint(void *map, db_addr_t addr)
{
	for (struct db_breakpoint *b = db_breakpoint_list; b != nullptr; b = b->link)
		if (db_map_equal(b->map, map) && b->address == addr)
			return b;
	return nullptr;
}

struct db_breakpoint *db_find_breakpoint_here(db_addr_t addr) { return db_find_breakpoint(db_kmap, addr); }

static void db_set_breakpoint(void *map, db_addr_t addr, int count)
{
	if (db_find_breakpoint(map, addr) != nullptr) {
		db_printf("Already set.\n");
		return;
	}
	struct db_breakpoint *bkpt = db_breakpoint_alloc();
	if (bkpt == nullptr) {
		db_printf("Too many breakpoints.\n");
		return;
	}
	bkpt->map = map;
	bkpt->address = addr;
	bkpt->flags = 0;
	bkpt->init_count = count;
	bkpt->count = count;
	bkpt->link = db_breakpoint_list;
	db_breakpoint_list = bkpt;
}

static void db_delete_breakpoint(void *map, db_addr_t addr)
{
	struct db_breakpoint **prev;
	for (prev = &db_breakpoint_list; *prev != nullptr; prev = &(*prev)->link)
		if (db_map_equal((*prev)->map, map) && (*prev)->address == addr)
			break;
	if (*prev == nullptr) {
		db_printf("Not set.\n");
		return;
	}
	struct db_breakpoint *bkpt = *prev;
	*prev = bkpt->link;
	db_breakpoint_free(bkpt);
}

// Saves the bytes under the trap instruction and writes it; a failed read
// or write has been reported and leaves the memory as it was.
void db_write_bkpt(db_addr_t addr, uint8_t *saved)
{
	uint8_t inst[BKPT_MAX];
	size_t n = db_md_bkpt_inst(inst);
	// A word-sized trap instruction across two instructions would break
	// both (a typed address, a return into Thumb code).
	if (n > 1 && addr % n != 0) {
		db_printf("*** error writing to address %llx ***\n", (unsigned long long)addr);
		return;
	}
	if (db_read_bytes(addr, n, (char *)saved) != 0) {
		db_printf("*** error reading from address %llx ***\n", (unsigned long long)addr);
		return;
	}
	if (db_write_bytes(addr, n, (const char *)inst) != 0)
		db_printf("*** error writing to address %llx ***\n", (unsigned long long)addr);
}

static void db_restore_bkpt(db_addr_t addr, const uint8_t *saved)
{
	uint8_t inst[BKPT_MAX], now[BKPT_MAX];
	size_t n = db_md_bkpt_inst(inst);
	// Only a word that still holds the trap instruction is ours to give back.
	if (db_read_bytes(addr, n, (char *)now) != 0 || memcmp(now, inst, n) != 0)
		return;
	if (db_write_bytes(addr, n, (const char *)saved) != 0)
		db_printf("*** error writing to address %llx ***\n", (unsigned long long)addr);
}

void db_set_breakpoints(void)
{
	if (db_breakpoints_inserted)
		return;
	for (struct db_breakpoint *b = db_breakpoint_list; b != nullptr; b = b->link)
		db_write_bkpt(b->address, b->bkpt_inst);
	db_breakpoints_inserted = true;
}

void db_clear_breakpoints(void)
{
	if (!db_breakpoints_inserted)
		return;
	for (struct db_breakpoint *b = db_breakpoint_list; b != nullptr; b = b->link)
		db_restore_bkpt(b->address, b->bkpt_inst);
	db_breakpoints_inserted = false;
}

struct db_breakpoint *db_set_temp_breakpoint(db_addr_t addr)
{
	struct db_breakpoint *bkpt = db_breakpoint_alloc();
	if (bkpt == nullptr) {
		db_printf("Too many breakpoints.\n");
		return nullptr;
	}
	bkpt->map = nullptr;
	bkpt->address = addr;
	bkpt->flags = BKPT_TEMP;
	bkpt->init_count = bkpt->count = 1;
	db_write_bkpt(addr, bkpt->bkpt_inst);
	return bkpt;
}

void db_delete_temp_breakpoint(struct db_breakpoint *bkpt)
{
	db_restore_bkpt(bkpt->address, bkpt->bkpt_inst);
	db_breakpoint_free(bkpt);
}

void db_breakpoint_cmd(db_expr_t addr, bool, db_expr_t count, const char *)
{
	if (db_no_run_control())
		return;
	if (count == -1)
		count = 1;
	db_set_breakpoint(db_kmap, (db_addr_t)addr, (int)count);
}

void db_delete_cmd(db_expr_t addr, bool, db_expr_t, const char *)
{
	db_delete_breakpoint(db_kmap, (db_addr_t)addr);
}

void db_listbreak_cmd(db_expr_t, bool, db_expr_t, const char *)
{
	if (db_breakpoint_list == nullptr) {
		db_printf("No breakpoints set\n");
		return;
	}
	db_printf(" Map      Count    Address\n");
	for (struct db_breakpoint *b = db_breakpoint_list; b != nullptr; b = b->link) {
		db_printf("%s%8p %5d    ", db_map_equal(b->map, db_kmap) ? "*" : " ",
		    b->map == nullptr ? db_kmap : b->map, b->init_count);
		db_printsym((db_expr_t)b->address, DB_STGY_PROC);
		db_printf("\n");
	}
}

// The backend's breakpoint hook: a symbol, or a number that is the whole
// text; an errno.
int db_brkpnt(const char *what, int set)
{
	db_expr_t value;
	db_addr_t addr;
	if (what == nullptr)
		return 2;
	if (db_value_of_name(what, &value))
		addr = (db_addr_t)value;
	else {
		char *end = nullptr;
		unsigned long v = strtoul(what, &end, 0);
		if (what[0] == '\0' || end == nullptr || *end != '\0')
			return 2;
		addr = (db_addr_t)v;
	}
	struct db_breakpoint *b = db_find_breakpoint_here(addr);
	if ((set && b != nullptr) || (!set && b == nullptr))
		return EINVAL;
	if (!db_md_run_control())
		return ENODEV;
	db_clear_breakpoints();
	if (set)
		db_set_breakpoint(db_kmap, addr, 1);
	else
		db_delete_breakpoint(db_kmap, addr);
	db_set_breakpoints();
	return 0;
}
