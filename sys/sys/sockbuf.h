#ifndef _SYS_SOCKBUF_H_
#define _SYS_SOCKBUF_H_

// Socket buffers: a queue of mbuf records with byte and storage
// accounting, limits, a sleep lock for long operations, waiters and
// wake-ups. Every socket has two, so_rcv and so_snd.
#include "sys/mutex.h"
#include "sys/selinfo.h"
#include "sys/types.h"

struct mbuf;
struct socket;
struct sockaddr;
struct thread;

// Buffer state (sb_state). Once set these stay set.
inline constexpr uint16_t SS_CANTSENDMORE = 0x10;   // send side shut
inline constexpr uint16_t SS_CANTRCVMORE = 0x20;    // receive side shut
inline constexpr uint16_t SS_RCVATMARK = 0x40;      // at the out-of-band mark

// Buffer flags (sb_flags).
inline constexpr uint16_t SB_LOCK = 0x001;      // sleep lock held for a long operation
inline constexpr uint16_t SB_WANT = 0x002;      // somebody waits for the sleep lock
inline constexpr uint16_t SB_WAIT = 0x004;      // somebody waits for data or space
inline constexpr uint16_t SB_SEL = 0x008;       // somebody selects or polls
inline constexpr uint16_t SB_ASYNC = 0x010;     // asynchronous notification
inline constexpr uint16_t SB_UPCALL = 0x020;    // the socket's upcall is installed
inline constexpr uint16_t SB_NOINTR = 0x040;    // waits are not interruptible
inline constexpr uint16_t SB_AIO = 0x080;       // asynchronous I/O jobs are queued
inline constexpr uint16_t SB_KNOTE = 0x100;     // kernel-event notes are attached
inline constexpr uint16_t SB_MARKPKT = 0x200;   // send buffer: mark every packet sent
// Any of these means there is somebody to wake.
inline constexpr uint16_t SB_NOTIFY = SB_WAIT | SB_SEL | SB_ASYNC | SB_UPCALL | SB_AIO | SB_KNOTE;

// Flags of sblock.
inline constexpr int SBL_WAIT = 0x1;            // wait for a held sleep lock

// Locks: (b) sb_mtx, the buffer's own ("so_rcv" or "so_snd"); (c) set
// when the socket is made; the selinfo is the select layer's (sellock)
// and its notes the knlist's, whose lock is sb_mtx.
struct sockbuf {
	struct selinfo sb_sel;          // (b) select/poll waiters and kernel-event notes
	struct mtx sb_mtx;              // (c) "so_rcv" (also the socket lock) or "so_snd"
	uint16_t sb_state;              // (b) SS_CANTSENDMORE ...
	// sorflush moves sb_mb .. sb_flags as one block.
	struct mbuf *sb_mb;             // (b) first record
	struct mbuf *sb_mbtail;         // (b) last mbuf of the last record
	struct mbuf *sb_lastrecord;     // (b) first mbuf of the last record
	uint32_t sb_cc;                 // (b) bytes of data and control
	uint32_t sb_hiwat;              // (b) reservation, charged to the user
	uint32_t sb_mbcnt;              // (b) mbuf storage in use
	uint32_t sb_mbmax;              // (b) storage limit
	uint32_t sb_ctl;                // (b) bytes in mbufs other than data (sb_is_ctl)
	int32_t sb_lowat;               // (b) bytes needed before waking readers/writers
	int32_t sb_timeo;               // (b) ticks a blocked send/receive waits; 0 for ever
	uint16_t sb_flags;              // (b) SB_*
	// (b) The send path's place (sbsndptr): the mbuf that holds byte
	// sb_sndptroff, so that a segment's data is found without a walk
	// from the first mbuf of a large buffer; null when none is kept.
	struct mbuf *sb_sndptr;
	uint32_t sb_sndptroff;
};

// Listing summary of a buffer: 28 bytes, encoded by xsockbuf_encode.
struct xsockbuf {
	uint32_t sb_cc;
	uint32_t sb_hiwat;
	uint32_t sb_mbcnt;
	uint32_t sb_mbmax;
	int32_t sb_lowat;
	int32_t sb_timeo;
	uint16_t sb_flags;
	uint16_t sb_pad;
};
inline constexpr size_t XSOCKBUF_SIZE = 28;

// Limits.
inline constexpr uint32_t SB_MAX = 1048576;             // default sb_max
inline constexpr uint32_t SB_MAX_MIN = 256 + 2048;   // smallest sb_max: one mbuf with a cluster
extern uint32_t sb_max;                 // kern.ipc.maxsockbuf
extern uint32_t sb_max_adj;             // largest reservation
extern uint32_t sb_efficiency;          // kern.ipc.sockbuf_waste_factor
extern uint32_t sb_max_compress;        // largest mbuf copied into its predecessor

#define SOCKBUF_MTX(sb) (&(sb)->sb_mtx)
#define SOCKBUF_LOCK(sb) mtx_lock(SOCKBUF_MTX(sb))
#define SOCKBUF_UNLOCK(sb) mtx_unlock(SOCKBUF_MTX(sb))
#define SOCKBUF_OWNED(sb) mtx_owned(SOCKBUF_MTX(sb))
#define SOCKBUF_LOCK_ASSERT(sb) mtx_assert(SOCKBUF_MTX(sb), MA_OWNED)
#define SOCKBUF_UNLOCK_ASSERT(sb) mtx_assert(SOCKBUF_MTX(sb), MA_NOTOWNED)

// Free room: the smaller of the byte and the storage room, 0 when either
// is used up.
static inline long sbspace(const struct sockbuf *sb)
{
	if (sb->sb_cc >= sb->sb_hiwat || sb->sb_mbcnt >= sb->sb_mbmax)
		return 0;
	uint32_t bytes = sb->sb_hiwat - sb->sb_cc;
	uint32_t storage = sb->sb_mbmax - sb->sb_mbcnt;
	return (long)(bytes < storage ? bytes : storage);
}

static inline bool sb_notify(const struct sockbuf *sb)
{
	return (sb->sb_flags & SB_NOTIFY) != 0;
}

// Accounting of one mbuf entering (sballoc) or leaving (sbfree) a buffer.
void sballoc(struct sockbuf *sb, struct mbuf *m);
// Whether an mbuf's bytes count as control bytes (sb_ctl), not data.
bool sb_is_ctl(const struct mbuf *m);
void sbfree(struct sockbuf *sb, struct mbuf *m);

// Reservation. sbreserve returns 1 on success, 0 on failure; soreserve 0
// or ENOBUFS.
int sbreserve(struct sockbuf *sb, uint32_t cc, struct socket *so, struct thread *td);
int sbreserve_locked(struct sockbuf *sb, uint32_t cc, struct socket *so, struct thread *td);
int soreserve(struct socket *so, uint32_t sndcc, uint32_t rcvcc);
void sbrelease(struct sockbuf *sb, struct socket *so);
void sbrelease_locked(struct sockbuf *sb, struct socket *so);
void sbdestroy(struct sockbuf *sb, struct socket *so);

// Appends. The chain belongs to the buffer afterwards, except when an
// append returning int reports 0: then the caller keeps it.
void sbappend(struct sockbuf *sb, struct mbuf *m);
void sbappend_locked(struct sockbuf *sb, struct mbuf *m);
void sbappendstream(struct sockbuf *sb, struct mbuf *m);
void sbappendstream_locked(struct sockbuf *sb, struct mbuf *m);
void sbappendrecord(struct sockbuf *sb, struct mbuf *m0);
void sbappendrecord_locked(struct sockbuf *sb, struct mbuf *m0);
// A small record held in clusters copied into plain mbufs (for records a
// reader may leave queued); the record itself when it stays as it came.
struct mbuf *sbcompactrecord(struct mbuf *m0);
int sbappendaddr(struct sockbuf *sb, const struct sockaddr *asa, struct mbuf *m0, struct mbuf *control);
int sbappendaddr_locked(struct sockbuf *sb, const struct sockaddr *asa, struct mbuf *m0, struct mbuf *control);
int sbappendcontrol(struct sockbuf *sb, struct mbuf *m0, struct mbuf *control);
int sbappendcontrol_locked(struct sockbuf *sb, struct mbuf *m0, struct mbuf *control);
void sbinsertoob(struct sockbuf *sb, struct mbuf *m0);
void sbinsertoob_locked(struct sockbuf *sb, struct mbuf *m0);
void sbcompress(struct sockbuf *sb, struct mbuf *m, struct mbuf *n);

// Removal.
void sbdrop(struct sockbuf *sb, int len);
void sbdrop_locked(struct sockbuf *sb, int len);
// Where byte off of a stream buffer's single record lies: the first mbuf
// for 0, else the mbuf that holds byte off - 1, with off's offset in it
// (at most its length) in *moff, so that a copy from there never takes a
// later write's packet header. The place is kept for the next call, which
// mostly asks a little further on.
struct mbuf *sbsndptr(struct sockbuf *sb, uint32_t off, uint32_t *moff);
void sbdroprecord(struct sockbuf *sb);
void sbdroprecord_locked(struct sockbuf *sb);
void sbflush(struct sockbuf *sb);
void sbflush_locked(struct sockbuf *sb);

// A control message {12 + size, level, type} + data padded to 4 bytes, in
// one mbuf of type MT_CONTROL (zeros for a null p); null above 2048 bytes or
// without an mbuf.
struct mbuf *sbcreatecontrol(const void *p, int size, int type, int level);
inline constexpr int CMSG_HDRSZ = 12;

// Sleep lock and waits. sb_lock and sblock are called with the mutex held
// and return with it held.
int sb_lock(struct sockbuf *sb);
// sb_lock when flags has SBL_WAIT; otherwise EWOULDBLOCK while held.
int sblock(struct sockbuf *sb, int flags);
void sbunlock(struct sockbuf *sb);
int sbwait(struct sockbuf *sb);

// Wake-ups: entered with the buffer's mutex held, return with it released.
void sowakeup(struct socket *so, struct sockbuf *sb);
void sorwakeup_locked(struct socket *so);
void sowwakeup_locked(struct socket *so);
// The same, taking the mutex themselves.
void sorwakeup(struct socket *so);
void sowwakeup(struct socket *so);

// Shutting one side; the locked forms release the mutex.
void socantsendmore(struct socket *so);
void socantsendmore_locked(struct socket *so);
void socantrcvmore(struct socket *so);
void socantrcvmore_locked(struct socket *so);

// A kernel-event note on a buffer of so: its hook is the socket; attach
// and detach take the buffer's mutex.
struct knote;
void sb_knote_attach(struct socket *so, struct sockbuf *sb, struct knote *kn);
void sb_knote_detach(struct sockbuf *sb, struct knote *kn);

// Discard the receive buffer (shutdown of the read side, close).
void sorflush(struct socket *so);

// Wakes the asynchronous I/O jobs queued on a buffer; null until the
// asynchronous I/O module sets it.
extern void (*aio_swake)(struct socket *so, struct sockbuf *sb);

void sbtoxsockbuf(const struct sockbuf *sb, struct xsockbuf *xsb);
void xsockbuf_encode(const struct xsockbuf *xsb, uint8_t out[XSOCKBUF_SIZE]);

#endif
