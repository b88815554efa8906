#ifndef _TESTS_SYS_KERN_KT_CONSOLE_H_
#define _TESTS_SYS_KERN_KT_CONSOLE_H_

// What the kernel printed: the message buffer read from a sequence number
// taken before (msgbufp->write_seq).
#include "sys/msgbuf.h"
#include "sys/systm.h"

// The message buffer's text since seq, without the "<N>" priority marks
// at the start of its lines.
static inline void console_since(u_int seq, char *buf, int size)
{
	char raw[1024];
	int n = 0, r;
	while (n < (int)sizeof(raw) - 1 && (r = msgbuf_peekbytes(msgbufp, raw + n, (int)sizeof(raw) - 1 - n, &seq)) > 0)
		n += r;
	raw[n] = '\0';
	int o = 0;
	bool line_start = true;
	for (int i = 0; i < n && o < size - 1; i++) {
		if (line_start && raw[i] == '<') {
			int j = i + 1;
			while (j < n && raw[j] >= '0' && raw[j] <= '9')
				j++;
			if (j < n && raw[j] == '>' && j > i + 1) {
				i = j;
				line_start = false;
				continue;
			}
		}
		buf[o++] = raw[i];
		line_start = raw[i] == '\n';
	}
	buf[o] = '\0';
}

#endif
