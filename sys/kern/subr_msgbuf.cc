// Message buffer rings: the kernel log and the console's holding ring.
#include "sys/msgbuf.h"

#include "sys/libkern.h"
#include "sys/systm.h"

struct msgbuf *msgbufp;
int msgbufmapped;

// The header of the previous msgbufinit, so a move carries the text along.
static struct msgbuf *oldp;

void msgbuf_init(struct msgbuf *mbp, void *ptr, u_int size)
{
	uintptr_t addr = (uintptr_t)ptr;

	if ((uintptr_t)(uint32_t)addr != addr)
		panic("msgbuf_init: text %p beyond 32-bit addresses", ptr);
	if (size == 0)
		panic("msgbuf_init: empty text area");
	mbp->buffer = (uint32_t)addr;
	mbp->size = size;
	mbp->seq_modulus = size * MSGBUF_SEQ_SPAN;
	msgbuf_clear(mbp);
	mbp->magic = MSG_MAGIC;
}

// Contents never survive a reboot: a valid old header (right magic, same
// size) is taken over but starts empty like a fresh one, and its sequence
// range is recomputed rather than trusted.
void msgbuf_reinit(struct msgbuf *mbp, void *ptr, u_int size)
{
	msgbuf_init(mbp, ptr, size);
}

void msgbuf_clear(struct msgbuf *mbp)
{
	memset(msgbuf_text(mbp), 0, mbp->size);
	mbp->write_seq = 0;
	mbp->read_seq = 0;
	mbp->checksum = 0;
}

// Writers never wait: each claims its sequence number with a compare-and-set
// and may overwrite text the reader has not reached. The checksum moves by
// the difference between the new and the old byte.
void msgbuf_addchar(struct msgbuf *mbp, int c)
{
	uint32_t seq, next;
	char *pos;

	seq = __atomic_load_n(&mbp->write_seq, __ATOMIC_RELAXED);
	do {
		next = msgbuf_seqnorm(mbp, seq + 1);
	} while (!__atomic_compare_exchange_n(&mbp->write_seq, &seq, next, false,
	    __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));

	pos = msgbuf_text(mbp) + msgbuf_seq_to_pos(mbp, seq);
	__atomic_fetch_add(&mbp->checksum, (uint32_t)(u_char)c - (uint32_t)(u_char)*pos,
	    __ATOMIC_RELAXED);
	*pos = (char)c;
}

// Bring a reader that fell more than a whole buffer behind to the oldest
// character still held; returns the characters waiting for it.
static uint32_t msgbuf_catchup(struct msgbuf *mbp, u_int *seqp)
{
	uint32_t len;

	len = msgbuf_seqsub(mbp, mbp->write_seq, *seqp);
	if (len > mbp->size) {
		*seqp = msgbuf_seqnorm(mbp, mbp->write_seq - mbp->size);
		len = mbp->size;
	}
	return len;
}

int msgbuf_getcount(struct msgbuf *mbp)
{
	uint32_t len;

	len = msgbuf_seqsub(mbp, mbp->write_seq, mbp->read_seq);
	if (len > mbp->size)
		len = mbp->size;
	return (int)len;
}

int msgbuf_getchar(struct msgbuf *mbp)
{
	int c;

	if (msgbuf_catchup(mbp, &mbp->read_seq) == 0)
		return -1;
	c = (u_char)msgbuf_text(mbp)[msgbuf_seq_to_pos(mbp, mbp->read_seq)];
	mbp->read_seq = msgbuf_seqnorm(mbp, mbp->read_seq + 1);
	return c;
}

// One contiguous piece from *seqp on: never past the physical end of the
// text area, so a reader may need two calls to drain a wrapped ring.
static int msgbuf_copyout(struct msgbuf *mbp, char *buf, int buflen, u_int *seqp)
{
	uint32_t len, pos;

	len = msgbuf_catchup(mbp, seqp);
	if (len == 0 || buflen <= 0)
		return 0;
	pos = msgbuf_seq_to_pos(mbp, *seqp);
	if (len > mbp->size - pos)
		len = mbp->size - pos;
	if (len > (uint32_t)buflen)
		len = (uint32_t)buflen;
	memcpy(buf, msgbuf_text(mbp) + pos, len);
	*seqp = msgbuf_seqnorm(mbp, *seqp + len);
	return (int)len;
}

int msgbuf_getbytes(struct msgbuf *mbp, char *buf, int buflen)
{
	return msgbuf_copyout(mbp, buf, buflen, &mbp->read_seq);
}

// A private reader: with no buffer, only place *seqp at the oldest character
// held.
int msgbuf_peekbytes(struct msgbuf *mbp, char *buf, int buflen, u_int *seqp)
{
	if (buf == nullptr) {
		*seqp = msgbuf_seqnorm(mbp, mbp->write_seq - mbp->size);
		return 0;
	}
	return msgbuf_copyout(mbp, buf, buflen, seqp);
}

void msgbuf_copy(struct msgbuf *src, struct msgbuf *dst)
{
	int c;

	while ((c = msgbuf_getchar(src)) != -1)
		msgbuf_addchar(dst, c);
}

void msgbufinit(void *ptr, size_t size)
{
	char *cp = (char *)ptr;

	if (size <= sizeof(struct msgbuf))
		panic("msgbufinit: region of %zu bytes too small", size);
	size -= sizeof(struct msgbuf);
	msgbufp = (struct msgbuf *)(cp + size);
	msgbuf_reinit(msgbufp, cp, (u_int)size);
	if (msgbufmapped && oldp != msgbufp)
		msgbuf_copy(oldp, msgbufp);
	msgbufmapped = 1;
	oldp = msgbufp;
}
