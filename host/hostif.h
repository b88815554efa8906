#ifndef _HOST_HOSTIF_H_
#define _HOST_HOSTIF_H_

// The one boundary between the kernel world and the host world. Plain scalar
// and pointer types only. Only the machine layer and the simulated-device
// drivers call these; the rest of the kernel calls the machine layer.
#include <cstddef>
#include <cstdint>

extern "C" {

// Exit codes of the hosted machine.
inline constexpr int HOSTIF_EXIT_HALT = 0;
inline constexpr int HOSTIF_EXIT_TESTFAIL = 1;
inline constexpr int HOSTIF_EXIT_USAGE = 2;
inline constexpr int HOSTIF_EXIT_REBOOT = 3;
inline constexpr int HOSTIF_EXIT_PANIC = 4;
inline constexpr int HOSTIF_EXIT_WATCHDOG = 5;   // the hardware watchdog reset the board

// Clocks. The machine clock is either the host's monotonic clock or a
// virtual clock that only moves when the processor idles.
uint64_t hostif_clock_ns(void);
int hostif_clock_is_virtual(void);
uint64_t hostif_wallclock_ns(void);     // host wall clock at the same instant

// Up to len bytes of the host's entropy (getrandom); the count given,
// 0 when the host has none to give. A run booted with a fixed entropy seed
// (host_boot_options::entropy_seed) gets that seed's stream instead.
size_t hostif_entropy(void *buf, size_t len);

// Processor contexts: a context is a stack pointer saved by a switch.
// hostif_ctx_init prepares a fresh stack so that switching to it calls
// entry(arg); entry must never return.
void *hostif_ctx_init(void *stack_base, size_t stack_size, void (*entry)(void *), void *arg);
void hostif_ctx_switch(void **save_sp, void *new_sp, void *new_stack_base, size_t new_stack_size);
// The word indexes, from a saved stack pointer, of the frame pointer and
// return address a switch left there.
void hostif_ctx_saved_slots(int *fp_slot, int *pc_slot);

// The on-chip register window of the system-on-chip (physical addresses
// 0xf1000000 to 0xf10fffff): the interrupt controller, the CPU control
// registers, the CPU timers and GPIO are register models in the host.
// Accesses are 32-bit at 4-byte aligned physical addresses; registers
// that are not modelled read 0 and ignore writes.
inline constexpr uint32_t HOSTIF_REG_BASE = 0xf1000000;
inline constexpr uint32_t HOSTIF_REG_SIZE = 0x00100000;
// The boot flash's direct-read window (physical 0xf8000000, 8 MB) is a
// register model of the same kind: its words read the flash's bytes.
inline constexpr uint32_t HOSTIF_FLASH_BASE = 0xf8000000;
inline constexpr uint32_t HOSTIF_FLASH_SIZE = 0x00800000;
uint32_t hostif_reg_read32(uint32_t pa);
void hostif_reg_write32(uint32_t pa, uint32_t value);
// The packet-processor ASIC's 64 MB register window (physical
// 0xf4000000): 32-bit accesses at offsets from its base, with the chip's
// side effects; hostif_asic_page is the host page behind an offset, which
// a program's mapping of the window uses (plain memory, no side effects).
inline constexpr uint32_t HOSTIF_ASIC_BASE = 0xf4000000;
inline constexpr uint32_t HOSTIF_ASIC_SIZE = 0x04000000;
uint32_t hostif_asic_read32(uint32_t off);
void hostif_asic_write32(uint32_t off, uint32_t value);
void *hostif_asic_page(uint32_t off);
// Tests only: plug (non-zero) or unplug the device behind the USB
// controller's root port, as a hand at the board's socket would.
void hostif_usb_set_present(int present);


// The processor's IRQ line: non-zero while the interrupt controller has a
// pending source whose mask bit is set.
uint32_t hostif_irq_line(void);
// Non-zero while the machine knows the line stays low until it clears the
// word (a device's change, the processor's register write, wait or clock
// step): the interrupt windows skip hostif_irq_line while it is set.
extern volatile uint32_t hostif_irq_quiet;
// The windows the word still lets pass: the processor's own, set where it
// sets the word, counted down by the windows it lets pass.
extern uint32_t hostif_irq_skips;
// Block the processor until the line rises or the clock reaches deadline_ns
// (UINT64_MAX: no deadline of the caller's). The next expiry of a timer
// whose interrupt is unmasked ends the wait as well: on the virtual clock
// an idle wait advances the clock to the earlier of the two.
void hostif_wait_for_interrupt(uint64_t deadline_ns);
// The idle processor's wait when nothing is due for nticks clock ticks:
// the clock interrupts before the last of them do not wake it; they are
// delivered back to back (each through its own acknowledgement) once it
// wakes, at that tick or with any other interrupt. The virtual clock, and
// a tick the machine cannot hold back, wait as hostif_wait_for_interrupt.
void hostif_idle_ticks(uint32_t nticks);
// Busy-wait until the clock reaches deadline_ns, whatever the line does; on
// the virtual clock the busy processor's time passes at once.
void hostif_busy_wait(uint64_t deadline_ns);

// Console bytes (the terminal behind UART 0).
void hostif_console_putc(int c);
// Copies between the kernel's own memory and a buffer without taking a
// fault: -1 when any byte of addr's range cannot be read (or written).
int hostif_mem_read(uintptr_t addr, void *buf, size_t len);
int hostif_mem_write(uintptr_t addr, const void *buf, size_t len);
int hostif_console_getc(void);                   // -1 when nothing is waiting
int hostif_console_input_ended(void);            // 1 once no more input can come

// The memory window: the board's RAM, one mapping at a fixed low address.
uintptr_t hostif_window_base(void);
size_t hostif_window_size(void);
// Make a page-aligned range inaccessible (guard pages) or accessible again.
int hostif_window_guard(uintptr_t addr, size_t len, int guard);
// Give a page-aligned range execute rights besides read and write (a
// loaded kernel file's image), or take them back.
int hostif_window_exec(uintptr_t addr, size_t len, int exec);
// Non-zero when any byte of [addr, addr + len) is outside the window or in
// a guard page: a touch there would fault the host.
int hostif_window_guarded(uintptr_t addr, size_t len);
// Non-zero when the window held only zeros in [addr, addr + len) as the
// kernel started: it was mapped for this boot and the loader wrote nothing
// there. What the kernel has written since is its own to know.
int hostif_window_zeroed(uintptr_t addr, size_t len);

// The dump partition: the host file named by --dump. Its size in bytes, 0
// when there is none. A write stores len bytes at the partition offset and
// returns 0, or -1 when the host file could not be written.
uint64_t hostif_dump_size(void);
int hostif_dump_write(uint64_t offset, const void *buf, size_t len);
void hostif_dump_sync(void);

// The system-call bridge: a host UNIX-domain stream socket whose clients
// send system-call requests. A host thread accepts clients and moves their
// bytes to and from queues; it raises interrupt number HOSTIF_IRQ_SYSBRIDGE
// (the low bank's host-to-CPU doorbell) while it has news for the kernel: a
// new client, input, a hang-up, or room again for replies. Clients are
// named by ids > 0.
inline constexpr int HOSTIF_IRQ_SYSBRIDGE = 2;
int hostif_bridge_present(void);                  // a socket is configured
void hostif_bridge_start(void);                   // begin serving clients
void hostif_bridge_ack(void);                     // lowers the interrupt until the next news
int hostif_bridge_accept(void);                   // a new client's id, -1 when none waits
// 1: input waits, 0: nothing now (or the client's replies are not being
// read), -1: the client hung up or is unknown.
int hostif_bridge_poll(int id);
// Takes up to len bytes of input: their count, 0 when nothing is to be
// taken now, -1 when the client hung up or is unknown.
long hostif_bridge_recv(int id, void *buf, size_t len);
// Queues len bytes of output; 0, or -1 when the client is gone.
int hostif_bridge_send(int id, const void *buf, size_t len);
// The same for a call's answer; slept: the call slept in the kernel (a
// ring client then spins less for its next answer).
int hostif_bridge_answer(int id, const void *buf, size_t len, int slept);
// Where a reply of len bytes to the client's ring request can be built in
// place (its answer area), or null when it would go to the socket. The
// reply is then published with hostif_bridge_reply_done: its first len
// bytes are in the area, the zeros bytes after them are not written at
// all (the client adds them; they may run past the area, up to a whole
// frame). 0, or -1 when the client is gone.
void *hostif_bridge_reply_room(int id, size_t len);
int hostif_bridge_reply_done(int id, size_t len, size_t zeros, int slept);
// The next client with news (input, a hang-up, room for replies) since it
// was last named here, -1 when none: each session is woken alone.
int hostif_bridge_news(void);
// Drops the client once its queued output has been written.
void hostif_bridge_close(int id);
// Who the client is: the host user, group and supplementary groups of the
// process that connected. 0, or -1 when the host could not tell.
inline constexpr int HOSTIF_BRIDGE_NGROUPS = 15;
struct hostif_bridge_cred {
	uint32_t uid, gid;
	uint32_t ngroups;
	uint32_t groups[HOSTIF_BRIDGE_NGROUPS];
};
int hostif_bridge_peer(int id, struct hostif_bridge_cred *cred);
// The client's shared-memory request ring, asked for on its socket: makes
// the ring and its doorbell and sends them with the reply to seq. 0 when
// sent, else the system's error number to answer with. A request in the
// ring is input like the socket's; the reply to it goes back in the ring.
int hostif_bridge_ring_open(int id, uint32_t seq, void *cookie);
// Where the client's ring keeps its request, or null: a session giving the
// processor to another may start the fetch of that one's next request.
const void *hostif_bridge_ring_line(int id);
// Names the session's cookie for a client without a ring: the idle
// processor may then hand it socket input it read itself (as below).
void hostif_bridge_own(int id, void *cookie);
// For the idle processor: looks at the rings that were busy lately, for
// at most spin_ns of host time and only until the interrupt line rises.
// The cookie of a client whose new request waits (each request is named
// once), or whose socket input the processor read, else null. A client's
// cookie is not named after its close.
void *hostif_bridge_ring_idle(uint64_t spin_ns);
// One look at the rings of parked sessions (below), for a session that
// gives the processor to other runnable sessions: up to max cookies of
// clients whose new request waits (named once, as above), without
// spinning. The count.
int hostif_bridge_ring_ready(void **who, int max);
// The session is going to sleep for its client's next request: the looks
// above see its ring from now on. 1 when a request waited already: it is
// taken into the input, and the session reads it instead of sleeping.
int hostif_bridge_park(int id);
// hostif_bridge_ring_idle, naming with the first cookie found (at most
// max) every other client whose new request waits then. The count.
int hostif_bridge_ring_wait(uint64_t spin_ns, void **who, int max);

// Simulated Ethernet controllers (--ether), numbered from 0 in option
// order. Each has a receive queue and one or more transmit queues (a
// frame takes its flow's, so a flow's frames keep their order); a host
// thread fills the receive queues from the backends and raises
// HOSTIF_IRQ_ETHER while any of them holds a frame (bit n of the cause for
// controller n). Frames are whole Ethernet frames without the check
// sequence, 14 to 1518 bytes.
inline constexpr int HOSTIF_IRQ_ETHER = 11;
inline constexpr int HOSTIF_ETHER_MAX = 8;
inline constexpr unsigned HOSTIF_ETHER_TXQ_MAX = 8;   // transmit queues a controller may have
inline constexpr size_t HOSTIF_ETHER_NAMELEN = 16;
// Frames a receive queue holds; a TAP's or raw port's full queue is read
// again once taken down to the second.
inline constexpr size_t HOSTIF_ETHER_RXQ = 512, HOSTIF_ETHER_RXQ_RESUME = HOSTIF_ETHER_RXQ / 2;
// What a TAP's or raw port's queue takes in while its controller is held.
inline constexpr size_t HOSTIF_ETHER_RXQ_HELD = 64;
struct hostif_ether_counters {
	uint64_t rx_frames, rx_drops, rx_errors;   // errors: runts and giants
	uint64_t tx_frames, tx_drops;
	// Failures of the host backend: a TAP deleted or down, a socket's error.
	uint64_t host_errors;
};
int hostif_ether_count(void);
// The device's name (as given on the command line) and station address.
int hostif_ether_info(int unit, char *name, size_t namelen, uint8_t *mac);
// Begins moving frames: 0, or an errno when the host gives no thread to
// move them (every port then refuses its frames, counted as dropped).
int hostif_ether_start(void);
uint32_t hostif_ether_cause(void);                // controllers with frames waiting
// Turns a controller's receive interrupt off (0) or on: while off, its
// frames wait in the receive queue without raising the line or showing in
// the cause. On at start.
void hostif_ether_rx_intr(int unit, int on);
// While on, a TAP's or raw port's receive queue takes in no more than
// HOSTIF_ETHER_RXQ_HELD frames, the rest waiting with the backend: for a
// driver holding the interrupt. The frames queued; -1 for a wire (no
// backend to wait in) or no such controller, which is left as it was.
long hostif_ether_rx_cap(int unit, int on);
// Takes the oldest received frame: its length (cut to len), 0 when none.
long hostif_ether_recv(int unit, void *buf, size_t len);
// Takes up to n of the oldest frames under one lock, frame k into buf[k]
// (cut to len) with its length in got[k]: the number taken, 0 when none.
int hostif_ether_recvv(int unit, void *const *buf, size_t len, long *got, int n);
// Linux's large TCP frames (a TAP's) of up to len bytes go up whole from
// now on (0: each is cut into segments of the medium's size first).
void hostif_ether_rx_large(int unit, size_t len);
// As recvv, but the batch stops at a large frame, which stays at the head
// of the queue: its length in *large (else 0) and its first
// HOSTIF_ETHER_LARGE_HEAD bytes (at most len) in buf[k], k the number taken.
inline constexpr size_t HOSTIF_ETHER_LARGE_HEAD = 128;
int hostif_ether_recvl(int unit, void *const *buf, size_t len, long *got, int n, long *large);
// The large frame at the head, taken into n buffers in order: its length,
// or -1 (none there, or it does not fit them: it stays).
struct hostif_ether_buf {
	void *base;
	size_t len;
};
long hostif_ether_recv_large(int unit, const struct hostif_ether_buf *piece, int n);
// The large frame at the head cut into its segments in its place: their
// number, 0 when it was no sound segment (dropped, counted as bad), -1 when
// there is none.
int hostif_ether_rx_cut(int unit);
// Queues a frame for the medium; -1 when its transmit queue is full, the
// queue's sender has stopped, or the frame is not 14 to 1518 bytes.
int hostif_ether_send(int unit, const void *buf, size_t len);
// The same for a frame in n pieces (a packet's buffers), copied once.
struct hostif_ether_piece {
	const void *base;
	size_t len;
};
int hostif_ether_sendv(int unit, const struct hostif_ether_piece *piece, int n);
int hostif_ether_stats(int unit, struct hostif_ether_counters *out);
// 1 when the unit is the medium of the on-chip management controller
// (sys/dev/mge), not a simulated controller of its own.
int hostif_ether_on_mge(int unit);

// Options of the hosted machine that the kernel asks about.
int hostif_halt_after_boot(void);

// Entry into the kernel: the loader's jump, with the two argument registers.
void btext(uint32_t r0, uint32_t r1);

// Stop the machine.
[[noreturn]] void hostif_exit(int code);
// Set by the fuzz drivers: a panic aborts the process, so that the fuzzer
// keeps the input that caused it.
extern bool hostif_panic_aborts;

// User mode: the processor's unprivileged state runs on a CPU emulator
// (libunicorn, loaded at the first use). hostif_ucpu_create gives null
// when the library cannot be loaded. A run starts from regs (r0-r15,
// then the status word) and stops at the first software interrupt, abort
// or undefined instruction, at an access not aligned to its size (the
// processor's alignment fault, before the access), or after a slice of
// instructions (so the kernel sees its clock and reschedules), regs holding the state there (pc just past the
// swi; at the faulting instruction otherwise). Pages come from
// translate(arg, va, access): the host address of va's page for a read
// (HOSTIF_UCPU_READ, fetches included) or write, null when the access
// faults; what it gave stays mapped until hostif_ucpu_flush.
inline constexpr int HOSTIF_UCPU_READ = 1, HOSTIF_UCPU_WRITE = 2;
inline constexpr int HOSTIF_UCPU_SWI = 1;        // a software interrupt
inline constexpr int HOSTIF_UCPU_UNDEF = 2;      // undefined instruction
inline constexpr int HOSTIF_UCPU_PABT = 3;       // instruction fetch faulted at *fault_addr
inline constexpr int HOSTIF_UCPU_DABT = 4;       // data access faulted at *fault_addr
inline constexpr int HOSTIF_UCPU_SLICE_END = 5;  // ran the run's budget of instructions
inline constexpr int HOSTIF_UCPU_ALIGN = 6;      // data access at *fault_addr not aligned to its size
inline constexpr int HOSTIF_UCPU_AGAIN = 7;      // a step's instruction is still to run (the clock first)
inline constexpr uint32_t HOSTIF_UCPU_SLICE = 100000;
inline constexpr int HOSTIF_UCPU_NREGS = 17;
void *hostif_ucpu_create(void);
void hostif_ucpu_destroy(void *cpu);
void hostif_ucpu_flush(void *cpu);
// Forgets the page holding va (a TLB entry flushed); nothing when not held.
void hostif_ucpu_drop(void *cpu, uint32_t va);
// Keeps only the pages translate still gives as they were mapped (same
// host page, same access): what a system call left of the space.
void hostif_ucpu_sync(void *cpu, void *(*translate)(void *arg, uint32_t va, int access), void *arg);
// budget: the instructions to run at most (HOSTIF_UCPU_SLICE, or 1 to
// step one instruction).
int hostif_ucpu_run(void *cpu, uint32_t *regs, void *(*translate)(void *arg, uint32_t va, int access), void *arg,
	uint32_t *fault_addr, uint32_t budget);
// The access of the last abort or alignment fault: HOSTIF_UCPU_READ
// (fetches included) or HOSTIF_UCPU_WRITE.
int hostif_ucpu_fault_access(void *cpu);

// The debugger's run control. A host trap stops the kernel where it ran:
// a planted trap instruction (pc at the instruction), the end of a traced
// instruction, or a write to a watched page (pc at the writing instruction).
enum { HOSTIF_TRAP_BREAK = 1, HOSTIF_TRAP_STEP = 2, HOSTIF_TRAP_WATCH = 3 };
// What the handler answers for a watched-page write.
enum { HOSTIF_WATCH_STOP = 0, HOSTIF_WATCH_PASS = 1 };
struct hostif_trap {
	int kind;
	uintptr_t pc, sp, fp;       // in: the interrupted context; pc may be changed
	uintptr_t addr;             // in: the written address of a watch trap
	int step;                   // out: trace the next instruction
	int watch;                  // out: for a watch trap, HOSTIF_WATCH_*
	// An ARM host's registers, in and out: r0-r15, then the status word
	// (its condition flags are taken back). Zero on other hosts.
	uint32_t regs[17];
};
typedef void (*hostif_trap_fn)(struct hostif_trap *t);
// 0 once the handler takes the host's traps; -1 where this host has no
// trap instruction, trace flag or context to resume (nothing is changed).
int hostif_trap_install(hostif_trap_fn fn);
// The host's trap instruction: its size in bytes, written into buf.
size_t hostif_trap_insn(uint8_t *buf, size_t len);
// Non-zero when the host traces an instruction (the trace flag); an ARM
// host has none, and the debugger steps with trap instructions instead.
int hostif_trap_can_trace(void);
// Non-zero when [addr, addr + len) lies in the executable's text.
int hostif_in_text(uintptr_t addr, size_t len);
// Non-zero when addr lies in one of the program's executable segments (its
// code, not the read-only data the text range may also hold).
int hostif_in_code(uintptr_t addr);
// Writes into the text: its pages are made writable for the copy and
// executable again after, with the instruction cache synchronised.
int hostif_text_write(uintptr_t addr, const void *buf, size_t len);
// Trace the instruction after the caller's return (a stop entered by a
// call, not a trap, that asks for a step).
void hostif_trace_return(void);
// Watched pages: read-only while on, their own protection again when off.
// Only the executable's writable data (the kernel's variables): -1 for any
// other page (a stack, the heap, the memory window, read-only memory).
int hostif_watch_pages(uintptr_t addr, size_t len, int on);

}

#endif
