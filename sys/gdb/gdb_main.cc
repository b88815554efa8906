// The remote debugger backend: the stop reply, then requests of the remote
// serial protocol until the peer lets the kernel continue.
#include "gdb/gdb_int.h"
#include "machine/frame.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/systm.h"

// Picks a debug port and runs the conversation with the remote debugger over it. gdb_init probes
// the ports of a linker set and stores the winner in gdb_cur, which the packet layer then uses for
// its input and output. gdb_trap sends a stop reply and loops: a request is parsed with the gdb_rx
// functions, a reply is built with the gdb_tx functions, and the top of the next pass sends it. It
// returns 1 when the peer resumes the kernel and 0 when the exchange breaks down.
struct gdb_dbgport *gdb_cur;

// With no probe function its priority is -1, which the strict comparison in gdb_init cannot
// select. It just gives the linker set a member.
static struct gdb_dbgport null_gdb_dbgport = {"null", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, -1};
DATA_SET(gdb_dbgport_set, null_gdb_dbgport);
SET_DECLARE(gdb_dbgport_set, struct gdb_dbgport);

int gdb_init(void)
{
	struct gdb_dbgport **iter, *best = nullptr;
	int best_pri = -1;
	SET_FOREACH(iter, gdb_dbgport_set) {
		struct gdb_dbgport *dp = *iter;
		// A negative priority means the port is absent. Among equal priorities the first one
		// probed stays, because the test below is strict.
		int pri = dp->gdb_probe != nullptr ? dp->gdb_probe() : -1;
		dp->gdb_active = pri >= 0 ? 0 : -1;
		if (pri > best_pri) {
			best_pri = pri;
			best = dp;
		}
	}
	if (best == nullptr) {
		printf("GDB: no debug ports present\n");
		return -1;
	}
	printf("GDB: debug ports:");
	SET_FOREACH(iter, gdb_dbgport_set)
		if ((*iter)->gdb_active == 0)
			printf(" %s", (*iter)->gdb_name);
	printf("\n");
	gdb_cur = best;
	if (best->gdb_init != nullptr)
		best->gdb_init();
	printf("GDB: current port: %s\n", best->gdb_name);
	// The value ranks this backend for kdb: -1 above when there is no port, 0 normally, 2 when the
	// boot flags ask for it.
	return (boothowto & RB_GDB) ? 2 : 0;
}


static long gdb_tid(struct thread *td) { return td != nullptr ? (long)td->td_tid : 0; }

// Hex with no leading zeros.
static void gdb_tx_varhex(uint64_t v)
{
	// 0x1a3 gives three digits and zero still gives one. The limit of 16 also stops before a shift
	// by 64 bits, which would be undefined.
	int digits = 1;
	while (digits < 16 && (v >> (4 * digits)) != 0)
		digits++;
	gdb_tx_hex(v, digits);
}

static void gdb_set_pc(uint64_t pc)
{
	uint32_t v = (uint32_t)pc;
	gdb_cpu_setreg(GDB_REG_PC, &v);
}

// One register from hex digits in memory order, exactly its size.
static int gdb_set_reg(uint64_t reg)
{
	if (reg >= GDB_NREGS)
		return EINVAL;
	size_t want = 2 * gdb_cpu_regsz((int)reg);
	// Sized for the widest register: gdb_cpu_regsz must not return more than 12.
	uint8_t val[12];
	size_t n = 0;
	int c;
	while ((c = gdb_rx_char()) != -1) {
		if (n == want)
			return EINVAL;
		int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
		if (d < 0)
			return EINVAL;
		// The first digit of a pair sets the high half and clears the low one, the second fills it
		// in: "3f" stores 0x30, then 0x3f.
		val[n / 2] = (uint8_t)(n % 2 == 0 ? d << 4 : val[n / 2] | d);
		n++;
	}
	if (n != want)
		return EINVAL;
	// Reached only after every digit has been checked, so a malformed request leaves the register
	// untouched.
	gdb_cpu_setreg((int)reg, val);
	return 0;
}

int gdb_trap(int type, int code)
{
	// Outlives a single request: it is the next thread to report, so that a list begun by
	// qfThreadInfo can go on in later qsThreadInfo requests.
	struct thread *thr_iter = nullptr;
	bool iterating = false;
	int sig = gdb_cpu_signal(type, code);

	gdb_tx_begin('T');
	gdb_tx_hex((uint64_t)sig, 2);
	// The "f" is register 15, the pc, in hex.
	gdb_tx_str("f:");
	gdb_tx_reg(15);
	gdb_tx_str(";thread:");
	gdb_tx_varhex((uint64_t)gdb_tid(kdb_thread));
	gdb_tx_char(';');
	for (;;) {
		if (gdb_tx_end() != 0)
			return 0;
		if (gdb_rx_begin() != 0)
			return 0;
		int req = gdb_rx_char();
		uint64_t addr, size, v;
		switch (req) {
		case -1:
			gdb_tx_empty();
			break;
		case '?':
			gdb_tx_begin('S');
			gdb_tx_hex((uint64_t)sig, 2);
			break;
		case 'g':
			gdb_tx_begin(0);
			for (int r = 0; r < GDB_NREGS; r++)
				gdb_tx_reg(r);
			break;
		case 'G':
			gdb_tx_err(0);
			break;
		case 'H': {
			(void)gdb_rx_char();
			if (gdb_rx_varhex(&v) != 0) {
				gdb_tx_err(EINVAL);
				break;
			}
			int64_t id = (int64_t)v;
			// Zero and negative ids name no particular thread and are accepted without selecting
			// one: "-1" is parsed into all ones, which is -1 here.
			if (id > 0) {
				struct thread *td = kdb_thr_lookup((lwpid_t)id);
				if (td == nullptr) {
					gdb_tx_err(ENOENT);
					break;
				}
				kdb_thr_select(td);
			}
			gdb_tx_ok();
			break;
		}
		case 'm':
			if (gdb_rx_varhex(&addr) != 0 || gdb_rx_char() != ',' || gdb_rx_varhex(&size) != 0) {
				gdb_tx_err(EINVAL);
				break;
			}
			// Two hex digits a byte must fit the reply: a longer read is
			// shortened, which the peer reads as a partial answer.
			if (size > GDB_BUFSZ / 2 - 1)
				size = GDB_BUFSZ / 2 - 1;
			gdb_tx_begin(0);
			// A failure partway leaves digits in the reply, but gdb_tx_err starts the buffer
			// afresh, so the peer sees only the error.
			if (!gdb_tx_mem((uint32_t)addr, (size_t)size))
				gdb_tx_err(EIO);
			break;
		case 'M':
			if (gdb_rx_varhex(&addr) != 0 || gdb_rx_char() != ',' || gdb_rx_varhex(&size) != 0 ||
			    gdb_rx_char() != ':') {
				gdb_tx_err(EINVAL);
				break;
			}
			// The 64-bit size is compared before it is narrowed to size_t, so a huge value cannot
			// wrap into a small one.
			if (size > GDB_BUFSZ || !gdb_rx_mem((uint32_t)addr, (size_t)size))
				gdb_tx_err(EIO);
			else
				gdb_tx_ok();
			break;
		case 'P':
			if (gdb_rx_varhex(&v) != 0 || gdb_rx_char() != '=' || gdb_set_reg(v) != 0)
				gdb_tx_err(EINVAL);
			else
				gdb_tx_ok();
			break;
		case 'T':
			if (gdb_rx_varhex(&v) != 0)
				gdb_tx_err(EINVAL);
			else if (kdb_thr_lookup((lwpid_t)v) == nullptr)
				gdb_tx_err(ENOENT);
			else
				gdb_tx_ok();
			break;
		case 'q':
			if (gdb_rx_equal("fThreadInfo")) {
				thr_iter = kdb_thr_first();
				iterating = true;
				gdb_tx_begin('m');
				gdb_tx_hex((uint64_t)gdb_tid(thr_iter), 8);
				thr_iter = thr_iter != nullptr ? kdb_thr_next(thr_iter) : nullptr;
			} else if (gdb_rx_equal("sThreadInfo")) {
				if (!iterating) {
					gdb_tx_err(ENXIO);
					break;
				}
				if (thr_iter == nullptr) {
					gdb_tx_begin('l');
					break;
				}
				gdb_tx_begin('m');
				gdb_tx_hex((uint64_t)gdb_tid(thr_iter), 8);
				thr_iter = kdb_thr_next(thr_iter);
			} else if (gdb_rx_equal("C")) {
				gdb_tx_begin('Q');
				gdb_tx_char('C');
				gdb_tx_varhex((uint64_t)gdb_tid(kdb_thread));
			} else
				gdb_tx_empty();
			break;
		case 'c':
		case 's':
			// Without an address, execution resumes at the current pc.
			if (gdb_rx_varhex(&addr) == 0)
				gdb_set_pc(addr);
			return 1;
		case 'C':
		case 'S':
			// The signal number has to be parsed to get at the optional address, but it is not
			// used.
			if (gdb_rx_varhex(&v) == 0 && gdb_rx_char() == ';' && gdb_rx_varhex(&addr) == 0)
				gdb_set_pc(addr);
			return 1;
		case 'k':
			return 1;
		case 'D':
			// Sent here because returning skips the send at the top of the loop. Selecting ddb
			// makes it the backend for later entries into the debugger.
			gdb_tx_ok();
			(void)gdb_tx_end();
			(void)kdb_dbbe_select("ddb");
			return 1;
		default:
			gdb_tx_empty();
			break;
		}
	}
}

KDB_BACKEND(gdb, gdb_init, nullptr, gdb_trap, nullptr);
