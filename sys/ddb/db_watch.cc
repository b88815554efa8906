// Watchpoints: ranges of the kernel map watched for writes. While armed
// their pages are read-only, and the machine layer's fault handler asks
// db_find_watchpoint whether a write there stops the kernel.
#include "ddb/ddb.h"
#include "machine/db_machdep.h"

static struct db_watchpoint db_watch_table[NWATCHPOINTS];
static struct db_watchpoint *db_next_free_watchpoint = &db_watch_table[0];
static struct db_watchpoint *db_free_watchpoints;
static struct db_watchpoint *db_watchpoint_list;
static bool db_watchpoints_inserted = true;
// The ranges whose pages are read-only now.
static struct db_watchpoint *db_protected[NWATCHPOINTS];
static int db_nprotected;

static char db_kernel_map;
static void *const db_kmap = &db_kernel_map;

static struct db_watchpoint *db_watchpoint_alloc(void)
{
	struct db_watchpoint *w = db_free_watchpoints;
	if (w != nullptr) {
		db_free_watchpoints = w->link;
		return w;
	}
	if (db_next_free_watchpoint == &db_watch_table[NWATCHPOINTS]) {
		db_printf("All watchpoints used.\n");
		return nullptr;
	}
	return db_next_free_watchpoint++;
}

static void db_set_watchpoint(void *map, db_addr_t addr, uint32_t size)
{
	if (map == nullptr) {
		db_printf("No map.\n");
		return;
	}
	for (struct db_watchpoint *w = db_watchpoint_list; w != nullptr; w = w->link)
		if (w->map == map && w->loaddr == addr && w->hiaddr == addr + size) {
			db_printf("Already set.\n");
			return;
		}
	// The pages must be writable memory, or no write could be caught.
	if (size == 0 || addr + size < addr || db_md_watch_protect(addr, size, 1) != 0) {
		db_printf("Cannot watch that range.\n");
		return;
	}
	(void)db_md_watch_protect(addr, size, 0);
	struct db_watchpoint *w = db_watchpoint_alloc();
	if (w == nullptr) {
		db_printf("Too many watchpoints.\n");
		return;
	}
	w->map = map;
	w->loaddr = addr;
	w->hiaddr = addr + size;
	w->link = db_watchpoint_list;
	db_watchpoint_list = w;
	db_watchpoints_inserted = false;
}

void db_set_watchpoints(void)
{
	if (db_watchpoints_inserted)
		return;
	db_nprotected = 0;
	for (struct db_watchpoint *w = db_watchpoint_list; w != nullptr; w = w->link)
		if (db_md_watch_protect(w->loaddr, w->hiaddr - w->loaddr, 1) == 0)
			db_protected[db_nprotected++] = w;
	db_watchpoints_inserted = true;
}

// The pages get their own protection back at once: host code that shares
// them (a system call's buffer) must not meet a read-only page while the
// debugger holds the kernel.
void db_clear_watchpoints(void)
{
	for (int i = 0; i < db_nprotected; i++)
		(void)db_md_watch_protect(db_protected[i]->loaddr, db_protected[i]->hiaddr - db_protected[i]->loaddr, 0);
	db_nprotected = 0;
	db_watchpoints_inserted = false;
}

int db_find_watchpoint(uint32_t addr)
{
	for (int i = 0; i < db_nprotected; i++)
		if (addr >= db_protected[i]->loaddr && addr < db_protected[i]->hiaddr)
			return 1;
	return 0;
}

void db_watchpoint_cmd(db_expr_t addr, bool, db_expr_t, const char *)
{
	db_expr_t value;
	uint32_t size = db_expression(&value) ? (uint32_t)value : 4;
	db_skip_to_eol();
	if (db_no_run_control())
		return;
	db_set_watchpoint(db_kmap, (db_addr_t)addr, size);
}

void db_deletewatch_cmd(db_expr_t addr, bool, db_expr_t, const char *)
{
	struct db_watchpoint **prev;
	for (prev = &db_watchpoint_list; *prev != nullptr; prev = &(*prev)->link)
		if ((*prev)->map == db_kmap && (db_addr_t)addr >= (*prev)->loaddr && (db_addr_t)addr < (*prev)->hiaddr)
			break;
	if (*prev == nullptr) {
		db_printf("Not set.\n");
		return;
	}
	struct db_watchpoint *w = *prev;
	*prev = w->link;
	w->link = db_free_watchpoints;
	db_free_watchpoints = w;
}

void db_listwatch_cmd(db_expr_t, bool, db_expr_t, const char *)
{
	if (db_watchpoint_list == nullptr)
		db_printf("No watchpoints set\n");
	else {
		db_printf(" Map        Address  Size\n");
		for (struct db_watchpoint *w = db_watchpoint_list; w != nullptr; w = w->link)
			db_printf("%s%8p  %8lx  %lx\n", w->map == db_kmap ? "*" : " ", w->map, (unsigned long)w->loaddr,
			    (unsigned long)(w->hiaddr - w->loaddr));
	}
	db_md_list_watchpoints();
}

// The processor layer reads the modifier from here.
const char *db_watch_modif;

void db_hwatchpoint_cmd(db_expr_t addr, bool, db_expr_t count, const char *modif)
{
	db_watch_modif = modif;
	if (db_md_set_watchpoint((uint32_t)addr, count == -1 ? 4 : (uint32_t)count) < 0)
		db_printf("hardware watchpoint could not be set\n");
}

void db_deletehwatch_cmd(db_expr_t addr, bool, db_expr_t count, const char *modif)
{
	db_watch_modif = modif;
	if (db_md_clr_watchpoint((uint32_t)addr, count == -1 ? 4 : (uint32_t)count) < 0)
		db_printf("hardware watchpoint could not be deleted\n");
}

DB_SHOW_COMMAND(watches, db_show_watches_cmd) { db_listwatch_cmd(addr, have_addr, count, modif); }
