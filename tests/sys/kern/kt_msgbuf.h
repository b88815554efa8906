#ifndef _TESTS_SYS_KERN_KT_MSGBUF_H_
#define _TESTS_SYS_KERN_KT_MSGBUF_H_

// The kernel message buffer's text since a write sequence number taken
// before (msgbufp->write_seq), "<N>" priority marks included.
#include "sys/msgbuf.h"

static inline void kt_msgbuf_since(u_int seq, char *buf, int size)
{
	int n = 0, r;
	while (n < size - 1 && (r = msgbuf_peekbytes(msgbufp, buf + n, size - 1 - n, &seq)) > 0)
		n += r;
	buf[n] = '\0';
}

#endif
