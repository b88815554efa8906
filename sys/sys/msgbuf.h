#ifndef _SYS_MSGBUF_H_
#define _SYS_MSGBUF_H_

// The kernel message buffer: a ring of text that every kernel message reaches,
// read by the log device "klog" and the debugger. Also the console's holding
// ring while the console is redirected to a terminal.
#include "sys/callout.h"
#include "sys/selinfo.h"
#include "sys/types.h"

// Ring header. Every field is 32 bits: the header is 28 bytes on every host,
// so a region of MSGBUF_SIZE bytes leaves MSGBUF_SIZE - 28 bytes of text.
// The text address is a kernel address, which always fits in 32 bits.
struct msgbuf {
	uint32_t buffer;          // start of the text area
	uint32_t magic;           // MSG_MAGIC when the header is valid
	uint32_t size;            // bytes of text area
	uint32_t write_seq;       // sequence number of the next character written
	uint32_t read_seq;        // sequence number of the next character read
	uint32_t checksum;        // sum of every text byte, kept current
	uint32_t seq_modulus;     // sequence numbers run over size * 16
};
static_assert(sizeof(struct msgbuf) == 28, "msgbuf header is 28 bytes");

inline constexpr uint32_t MSG_MAGIC = 0x063062;
inline constexpr uint32_t MSGBUF_SEQ_SPAN = 16;   // seq_modulus = size * 16
inline constexpr size_t MSGBUF_SIZE = 32768;      // region handed over by machine start-up

static inline char *msgbuf_text(const struct msgbuf *mbp)
{
	return (char *)(uintptr_t)mbp->buffer;
}

// Sequence arithmetic, all unsigned modulo seq_modulus.
static inline uint32_t msgbuf_seqnorm(const struct msgbuf *mbp, uint32_t seq)
{
	return (seq + mbp->seq_modulus) % mbp->seq_modulus;
}

// Distance from seq2 forward to seq1.
static inline uint32_t msgbuf_seqsub(const struct msgbuf *mbp, uint32_t seq1, uint32_t seq2)
{
	return (seq1 + mbp->seq_modulus - seq2) % mbp->seq_modulus;
}

static inline uint32_t msgbuf_seq_to_pos(const struct msgbuf *mbp, uint32_t seq)
{
	return seq % mbp->size;
}

void msgbuf_init(struct msgbuf *mbp, void *ptr, u_int size);
void msgbuf_reinit(struct msgbuf *mbp, void *ptr, u_int size);
void msgbuf_clear(struct msgbuf *mbp);
void msgbuf_addchar(struct msgbuf *mbp, int c);
int msgbuf_getcount(struct msgbuf *mbp);
int msgbuf_getchar(struct msgbuf *mbp);
int msgbuf_getbytes(struct msgbuf *mbp, char *buf, int buflen);
int msgbuf_peekbytes(struct msgbuf *mbp, char *buf, int buflen, u_int *seqp);
void msgbuf_copy(struct msgbuf *src, struct msgbuf *dst);

// Place the kernel's buffer in a region: the header in its last 28 bytes,
// the text in the rest. A later call at another address carries the text.
void msgbufinit(void *ptr, size_t size);

extern struct msgbuf *msgbufp;        // the kernel message buffer
extern struct msgbuf consmsgbuf;      // console output while redirected
extern int msgbufmapped;              // set once msgbufinit has run
extern int msgbuftrigger;             // new text logged; consumed by logtimeout

// Kernel output settings (sysctl backing variables).
extern int consintr;                  // console interrupt permission
extern int configured_log_level;      // log() filter while klog is closed
extern int always_console_output;     // write to the console even while redirected
extern int log_console_output;        // copy console device writes into the buffer
extern int unprivileged_read_msgbuf;  // unprivileged readers of kern.msgbuf
extern int msgbuf_clearflag;          // backing integer of kern.msgbuf_clear

// Append one character to the kernel buffer as part of a line of the given
// priority (-1: none). Lines of a priority start with "<pri>".
void msglogchar(int c, int pri);

// Copy text written to the console device into the kernel buffer at the
// console facility's information level. The console write path calls it
// with the bytes of its request.
inline constexpr int LOG_CONSOLE_PRI = 118;
void log_console_buf(const char *buf, size_t len);

// The log device "klog": one reader (the log daemon) reads the kernel buffer,
// polls it and may ask for SIGIO.
inline constexpr int LOG_ASYNC = 0x04;    // SIGIO requested
inline constexpr int LOG_RDWAIT = 0x08;   // reader sleeping
inline constexpr int LOG_RDPRI = 85;      // sleep and select wake-up priority
inline constexpr int LOG_XFER_CHUNK = 128;

struct logsoftc {
	int sc_state;               // LOG_ASYNC, LOG_RDWAIT
	struct selinfo sc_selp;     // the poller waiting for text
	struct sigio *sc_sigio;     // signal owner
	struct callout sc_callout;  // the wake-up timer
};

extern struct logsoftc logsoftc;
extern int log_open;                  // 1 while klog is open
extern int log_wakeups_per_second;    // wake-up timer rate

// ioctl requests of klog.
inline constexpr u_long LOG_FIONREAD = 0x4004667f;
inline constexpr u_long LOG_FIONBIO = 0x8004667e;
inline constexpr u_long LOG_FIOASYNC = 0x8004667d;
inline constexpr u_long LOG_FIOSETOWN = 0x8004667c;
inline constexpr u_long LOG_FIOGETOWN = 0x4004667b;
inline constexpr u_long LOG_TIOCSPGRP = 0x80047476;
inline constexpr u_long LOG_TIOCGPGRP = 0x40047477;


#endif
