#ifndef _DEV_SYSBRIDGE_SYSBRIDGE_WIRE_H_
#define _DEV_SYSBRIDGE_SYSBRIDGE_WIRE_H_

// Wire format of the system-call bridge (docs/syscall-bridge.md): the
// requests host programs send and the replies the kernel returns, encoded
// field by field, little-endian. World-neutral: the kernel's bridge driver
// decodes requests and encodes replies, the host client library does the
// reverse, and neither side allocates here. Decoded records point into the
// frame they were decoded from.
#include <cstddef>
#include <cstdint>

#include "sys/sys/abi/sysabi.h"

inline constexpr uint16_t SB_VERSION = 1;
inline constexpr uint16_t SB_KIND_CALL = 1;
inline constexpr uint16_t SB_KIND_REPLY = 2;
inline constexpr uint16_t SB_KIND_EXIT = 3;            // the session's process ended; the kernel closes
inline constexpr uint16_t SB_KIND_CLOSE = 4;           // the bridge ends the connection, with a reason
inline constexpr uint16_t SB_KIND_RING = 5;            // the client asks for a shared-memory request ring
inline constexpr uint32_t SB_EXIT_LEN = 20;            // the whole exit (and close) frame

// Limits, checked before anything is allocated for a request.
inline constexpr unsigned SB_MAXARGS = 8;              // argument words of a call
inline constexpr unsigned SB_MAXBUFS = 8;              // buffer segments of a call
inline constexpr uint32_t SB_MAXBUFBYTES = 1u << 20;   // all segments of one call together
// User address of a call's first segment; the next ones follow it, each
// at the next multiple of 8.
inline constexpr uint32_t SB_DATA_BASE = 0x10000000;
inline constexpr uint32_t SB_HDRLEN = 20;              // length word to buffer count, padding
inline constexpr uint32_t SB_REPLY_HDRLEN = 28;
// Largest frame either way: header, descriptors, and the segments' bytes.
inline constexpr uint32_t SB_MAXFRAME = SB_REPLY_HDRLEN + SB_MAXARGS * 8 + SB_MAXBUFS * 8 + SB_MAXBUFBYTES;

// Argument kinds.
inline constexpr uint32_t SB_ARG_VALUE = 0;            // the word is passed as is
inline constexpr uint32_t SB_ARG_BUFFER = 1;           // the user address of a buffer segment

// Buffer directions (bit 0: copied in, bit 1: copied back out).
inline constexpr uint32_t SB_BUF_IN = 1;
inline constexpr uint32_t SB_BUF_OUT = 2;
inline constexpr uint32_t SB_BUF_INOUT = 3;

struct sb_buffer {
	uint32_t dir;
	uint32_t len;
	const uint8_t *data;         // the bytes to copy in (in and in-out), else null
};

struct sb_request {
	uint32_t seq;                // echoed in the reply
	uint32_t number;             // system-call number
	uint8_t nargs;
	uint8_t nbufs;
	uint32_t argkind[SB_MAXARGS];
	uint32_t argval[SB_MAXARGS]; // value, or buffer index for SB_ARG_BUFFER
	sb_buffer buf[SB_MAXBUFS];
};

// A reply carries every out and in-out segment of the request, in order.
struct sb_reply {
	uint32_t seq;
	uint32_t error;              // the system's error number, 0 on success
	uint32_t rv0, rv1;
	uint8_t nbufs;
	uint8_t index[SB_MAXBUFS];   // request segment each one answers
	uint32_t len[SB_MAXBUFS];
	const uint8_t *data[SB_MAXBUFS];
};

// The last frame of a session whose process ended (an exit call or a
// fatal signal): the call it ended in (0 between calls) and the wait
// status word its parent collected.
struct sb_exit {
	uint32_t seq;
	uint32_t status;
};

// The bridge's last word to a client it will not serve (error EPROCLIM:
// every slot is taken by a session it may not end, detail the limit; EACCES:
// the host could not say who the client is), that stayed idle too long
// (ETIMEDOUT, detail the time-out in seconds) or whose idle session gave
// its slot to a new client (ECONNABORTED, detail the limit).
inline constexpr uint32_t SB_ETIMEDOUT = sysabi::SYS_ETIMEDOUT;
inline constexpr uint32_t SB_EPROCLIM = sysabi::SYS_EPROCLIM;
inline constexpr uint32_t SB_ECONNABORTED = sysabi::SYS_ECONNABORTED;
inline constexpr uint32_t SB_EACCES = sysabi::SYS_EACCES;
struct sb_close {
	uint32_t error;
	uint32_t detail;
};

enum class sb_frame_status { need_more, ok, bad };

// Looks at the start of a stream: once the length word is there, *total is
// the whole frame's size (length word included). bad: a length below the
// header or above SB_MAXFRAME.
sb_frame_status sb_frame_check(const uint8_t *p, size_t avail, uint32_t *total);

// The request ring a client may ask for once on its socket (a kind 5
// frame, SB_EXIT_LEN bytes, its last two words 0). The answer is a reply
// frame to its sequence number; error 0 carries two descriptors: the
// ring's memory (SB_RING_SIZE bytes) and the doorbell, an event counter.
// In the ring, a request and its reply are the same bytes as on the
// socket; the words below are 32-bit, in host order (both ends share the
// host's memory).
// The words a side writes sit beside the bytes it writes with them, so a
// small call moves one cache line each way.
inline constexpr uint32_t SB_RING_REQ_SEQ = 0;     // client: the request's sequence, stored last
inline constexpr uint32_t SB_RING_REQ_LEN = 4;     // client: its bytes
inline constexpr uint32_t SB_RING_REQ = 8;         // the request's bytes
inline constexpr uint32_t SB_RING_REQ_CAP = 65536 - SB_RING_REQ;
inline constexpr uint32_t SB_RING_REP_CNT = 65536; // kernel: counts the replies put here; the client's futex
inline constexpr uint32_t SB_RING_REP_LEN = 65540; // kernel: the reply's bytes, or SB_RING_ON_SOCKET
inline constexpr uint32_t SB_RING_WAITING = 65544; // client: 1 while it sleeps on SB_RING_REP_CNT
inline constexpr uint32_t SB_RING_STATE = 65548;   // kernel: SB_RING_OPEN, then SB_RING_CLOSED
// kernel: zero bytes that end the reply but are not in the ring (a read's
// buffer the call left mostly untouched); the frame is SB_RING_REP_LEN
// bytes from the ring and then these
inline constexpr uint32_t SB_RING_REP_ZEROS = 65552;
// kernel: 1 when the answer's call slept in the kernel (it blocked), else 0
inline constexpr uint32_t SB_RING_REP_SLEPT = 65556;
inline constexpr uint32_t SB_RING_REP = 65560;     // the reply's bytes
// Room for a 64 KB read and its reply's head: a daemon reads its sockets
// with buffers that large, and an answer over the cap takes the socket.
inline constexpr uint32_t SB_RING_REP_CAP = 135168 - SB_RING_REP;
// kernel: the sequence of the request copied out. On a line of its own,
// which the client reads only when its answer is slow in coming.
inline constexpr uint32_t SB_RING_TAKEN = 135168;
// kernel: whether the client may spin for its next answer, written when it
// changes; 0 (an older kernel) leaves the spin to the client. On a line of
// its own, which the client reads and the kernel seldom writes.
inline constexpr uint32_t SB_RING_SPIN = 135168 + 64;
inline constexpr uint32_t SB_RING_SPIN_YES = 1;
// More clients spin than the host has processors free for them: sleep on
// the futex once the request is taken (or the doorbell rung).
inline constexpr uint32_t SB_RING_SPIN_NO = 2;
// Host processors spinning clients leave to the kernel (its processor
// thread, its waker and the rest): it grants ring spins, and socket calls
// spin, only on those beyond.
inline constexpr int SB_SPIN_KEEP = 3;
// kernel: ring clients calling at once (those answered in the kernel's
// last round of answers) when this ring's last answer was put, at most
// SB_RING_CALLS_MAX; 0 from an older kernel. On the spin word's line:
// written when it changes.
inline constexpr uint32_t SB_RING_CALLS = SB_RING_SPIN + 4;
inline constexpr uint32_t SB_RING_CALLS_MAX = 9;
// kernel: 1 while the kernel's processor looks at the rings itself, so a
// request is taken without the doorbell; 0 when it may sleep (and from an
// older kernel). Written when it changes, on a line of its own.
inline constexpr uint32_t SB_RING_WATCHED = 135168 + 128;
// client: 1 + the host processor it spun on when its spin last gave that
// processor away, 0 once a call is answered without that; on a line of
// its own. A kernel whose thread answers on the same processor gives it
// up at once instead of watching for the next request there.
inline constexpr uint32_t SB_RING_CLIENT_CPU = 135168 + 192;
// client, written once before its first request: how it waits. With
// SB_RING_WAYS_FENCED it says it sleeps on SB_RING_ASLEEP and fences that
// sleep itself (below); 0 (an older client) leaves the fence to the kernel.
inline constexpr uint32_t SB_RING_CLIENT_WAYS = SB_RING_CLIENT_CPU + 4;
inline constexpr uint32_t SB_RING_WAYS_FENCED = 1;
// client: 1 while it sleeps on SB_RING_REP_CNT, beside SB_RING_WAITING, on
// the client's line the kernel reads with every answer. A fenced client
// stores it, then makes every thread of the kernel's process pass a full
// memory barrier (membarrier, global and expedited) before it looks at the
// counter again and sleeps. A kernel that registered for those barriers
// then puts an answer with plain stores and reads this word after them
// with no fence of its own: either its barrier came after the client's
// store, and it reads 1 and wakes the client, or the counter's store came
// before the barrier, and the client's look sees it and does not sleep.
// The kernel's locked add there waited for the answer's line, which the
// spinning client holds, on every call.
inline constexpr uint32_t SB_RING_ASLEEP = SB_RING_CLIENT_CPU + 8;
inline constexpr uint32_t SB_RING_SIZE = 135168 + 4096;
inline constexpr uint32_t SB_RING_OPEN = 1;
inline constexpr uint32_t SB_RING_CLOSED = 2;
// The frame went to the socket instead (too big, or the session ends).
inline constexpr uint32_t SB_RING_ON_SOCKET = 0xffffffff;

// A block copy of non-overlapping bytes that avoids the host processor's
// slow case of a large string move (the destination 1 to 63 bytes past the
// source within a page); for the segments' bytes on both sides.
void sb_copy(uint8_t *to, const uint8_t *from, size_t n);

size_t sb_encode_ring(uint32_t seq, uint8_t *out, size_t cap);
bool sb_decode_ring(const uint8_t *frame, size_t len, uint32_t *seq);

// Decodes one whole frame (as sb_frame_check delimited it). False when it
// is malformed: wrong version or kind, too many arguments or segments, a
// reference to a missing segment, an unknown kind or direction, segments
// over SB_MAXBUFBYTES, or bytes missing or left over. The sequence number
// is decoded first, so a malformed call can still be answered.
bool sb_decode_request(const uint8_t *frame, size_t len, sb_request *rq);
bool sb_decode_reply(const uint8_t *frame, size_t len, sb_reply *rp);

// Sizes of the encoded frames, and the encoders; an encoder returns the
// bytes written, 0 when cap is too small or the record breaks a limit.
size_t sb_request_size(const sb_request *rq);
size_t sb_encode_request(const sb_request *rq, uint8_t *out, size_t cap);
size_t sb_reply_size(const sb_reply *rp);
size_t sb_encode_reply(const sb_reply *rp, uint8_t *out, size_t cap);

// The exit frame: SB_EXIT_LEN bytes, or 0 when cap is too small; its
// decoder is false for anything but a well-formed exit frame.
size_t sb_encode_exit(const sb_exit *ex, uint8_t *out, size_t cap);
bool sb_decode_exit(const uint8_t *frame, size_t len, sb_exit *ex);
size_t sb_encode_close(const sb_close *cl, uint8_t *out, size_t cap);
bool sb_decode_close(const uint8_t *frame, size_t len, sb_close *cl);
// The kind word of a frame at least a header long, else 0.
uint16_t sb_frame_kind(const uint8_t *frame, size_t len);

// The reply's header and segment descriptors alone (the data pointers are
// not looked at): the segments' bytes follow it in order, and the caller
// copies them in; sb_reply_size gives the whole frame's size.
size_t sb_reply_head_size(const sb_reply *rp);
size_t sb_encode_reply_head(const sb_reply *rp, uint8_t *out, size_t cap);

#endif
