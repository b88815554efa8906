// The purge process "kern_pir_proc": on request it empties the table of
// pending container next hops, a bounded number of ticks at a time.
#include "sys/net/if/if_startup.h"
#include "sys/net/netisr.h"
#include "sys/sys/kernel.h"
#include "sys/sys/kthread.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

// Empties the pending table from a kernel process that sleeps until purge_initiation_request is
// set. kern_pir_main calls kern_pir_purge_pass repeatedly; a pass that uses up its tick budget
// makes the process pause and then carry on, and a pass that finds nothing completes the request.
// Each pass writes one record into a ring of statistics and adds to the running totals. The table
// must exist before requests are served, so the start routine creates it before the process.
struct itable32 *rnh_cont_pend_table;
uint32_t (*rnh_cont_pend_children)(const void *record);
struct purge_pend_stats purge_pend_table_stats[PURGE_STATS_ENTRIES];
uint32_t purge_pend_table_stats_index;
uint32_t tot_purge_pend_tbl_entries;
uint32_t tot_purge_pend_child_nhs;
uint32_t purge_initiation_request;
uint32_t kern_pir_max_ticks_to_run = 50;
uint32_t kern_pir_seconds_to_sleep = 1;
uint32_t total_kern_pir_enforced_sleeps;
uint32_t total_kern_pir_purges_processed;
uint32_t total_kern_pir_purged_rnh_cont_pend_table_entries;

void rnh_cont_pend_table_init(void)
{
	// Called from both interface start-up and the start of the purge process; whichever comes
	// second keeps the existing table and its records.
	if (rnh_cont_pend_table)
		return;
	struct itable_params p = {};
	rnh_cont_pend_table = itable32_create(&p);
	if (rnh_cont_pend_table == nullptr)
		panic("Could not create pending container nexthop table");
}

uint32_t kern_pir_purge_pass(int start_tick, bool *enforce_sleep)
{
	uint32_t budget = kern_pir_max_ticks_to_run ? kern_pir_max_ticks_to_run : 50;
	purge_pend_table_stats_index = (purge_pend_table_stats_index + 1) % PURGE_STATS_ENTRIES;
	struct purge_pend_stats *s = &purge_pend_table_stats[purge_pend_table_stats_index];
	s->start = time_uptime;
	uint32_t entries = 0, children = 0;
	uint32_t idx;
	void *e = rnh_cont_pend_table
	    ? itable32_getnext(rnh_cont_pend_table, nullptr, &idx, ITABLE_MASK_ALL)
	    : nullptr;
	while (e) {
		children += rnh_cont_pend_children ? rnh_cont_pend_children(e) : 0;
		uint32_t next_idx;
		// The successor is fetched before the removal, while idx still names an entry in the
		// table. The record is freed only once it is out of the table.
		void *next = itable32_getnext(rnh_cont_pend_table, &idx, &next_idx, ITABLE_MASK_ALL);
		itable32_remove(rnh_cont_pend_table, &idx);
		free(e, M_DEVBUF);
		entries++;
		// Checked after an entry is gone, so even an exhausted budget removes at least one entry
		// per pass. With a budget of 50 and a start at tick 1000, tick 1050 continues and 1051
		// stops. The unsigned difference also holds when ticks wraps.
		if ((uint32_t)(ticks - start_tick) > budget) {
			*enforce_sleep = true;
			break;
		}
		e = next;
		idx = next_idx;
	}
	s->end = time_uptime;
	s->entries = entries;
	s->children = children;
	tot_purge_pend_tbl_entries += entries;
	tot_purge_pend_child_nhs += children;
	total_kern_pir_purged_rnh_cont_pend_table_entries += entries;
	log(LOG_INFO, "PURGE AE pending table: %d entries and %d child NHs removed\n", (int)entries,
	    (int)children);
	return entries;
}

void kern_pir_main(void)
{
	if (!debug_mpsafenet)
		mtx_lock(&Giant);
	for (;;) {
		int start = ticks;
		bool enforce = false;
		while (!enforce) {
			while (purge_initiation_request == 0) {
				tsleep((const void *)&purge_initiation_request, 88, "purge_initiation_request_wakeup", 0);
				// Time spent asleep must not count against the budget, so the start is taken again
				// after each wakeup.
				start = ticks;
				enforce = false;
			}
			// Only bit 0 is a request. A write of 2 wakes the process, is reduced to 0 here and
			// sends it back to sleep.
			purge_initiation_request &= 1;
			if (!(purge_initiation_request & 1))
				continue;
			if (kern_pir_purge_pass(start, &enforce) == 0) {
				if (rnh_cont_pend_table && rnh_cont_pend_table->maxentry != 0)
					log(LOG_ERR,
					    "%s(): rnh_cont_pend_table itable error: itable32_maxentry set to %u, should be 0!\n",
					    "kern_pir_main", rnh_cont_pend_table->maxentry);
				// The request is dropped only after an empty pass. A pass cut short by the budget
				// leaves it set, so work resumes after the pause without a new request.
				purge_initiation_request &= ~1u;
				total_kern_pir_purges_processed++;
			}
		}
		total_kern_pir_enforced_sleeps++;
		pause("timedsleep", (int)(kern_pir_seconds_to_sleep ? kern_pir_seconds_to_sleep : 1) * hz);
	}
}

static void kern_pir_start(void *)
{
	rnh_cont_pend_table_init();
	struct proc *p;
	// a high id, as the other service processes of the kernel
	int e = kthread_create([](void *) { kern_pir_main(); }, nullptr, &p, RFHIGHPID, 0, "kern_pir_proc");
	if (e != 0)
		panic("kern_pir_main_sys_init: error %d", e);
}
SYSINIT(kern_pir_main_sys_init, SI_SUB_KTHREAD_IDLE, SI_ORDER_ANY, kern_pir_start, nullptr);
