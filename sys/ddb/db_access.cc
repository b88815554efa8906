// Memory, symbols and the line editor of the debugger.
#include "ddb/ddb.h"
#include "sys/cons.h"
#include "sys/libkern.h"
#include "sys/systm.h"


// Reads and writes kernel memory as little-endian integers for the debugger's commands, and edits
// the lines typed at its prompt. Failed accesses print the address and leave through db_error, so
// callers need not test a result. The editor keeps the screen, the caller's buffer and a shared
// history in step, with cur as the cursor and end as the line's length.
static const uint32_t db_extend[] = {0, 0xFFFFFF80u, 0xFFFF8000u, 0xFF800000u};

// Builds the value from the highest byte down: bytes 34 12 read as size 2 give 0x1234. A signed
// byte 80 becomes 0xFFFFFF80. For sizes above 4 all bytes must be readable, but only the low four
// count.
db_expr_t db_get_value(db_addr_t addr, int size, bool is_signed)
{
	unsigned char data[8];
	if (size < 1 || size > 8 || db_read_bytes(addr, (size_t)size, (char *)data) != 0) {
		db_printf("*** error reading from address %llx ***\n", (unsigned long long)addr);
		db_error(nullptr);
	}
	uint32_t value = 0;
	for (int i = (size > 4 ? 4 : size) - 1; i >= 0; i--)
		value = (value << 8) | data[i];
	if (size < 4 && is_signed && (value & db_extend[size]) != 0)
		value |= db_extend[size];
	return (db_expr_t)value;
}

void db_put_value(db_addr_t addr, int size, db_expr_t value)
{
	char data[4];
	if (size < 1 || size > 4) {
		db_printf("*** error writing to address %llx ***\n", (unsigned long long)addr);
		db_error(nullptr);
	}
	for (int i = 0; i < size; i++) {
		data[i] = (char)(value & 0xFF);
		value = (db_expr_t)((uint32_t)value >> 8);
	}
	if (db_write_bytes(addr, (size_t)size, data) != 0) {
		db_printf("*** error writing to address %llx ***\n", (unsigned long long)addr);
		db_error(nullptr);
	}
}

// The line editor: a line of at most DB_MAXLINE - 2 typed characters and
// a history of whole lines.
static constexpr int DB_HIST = 2048 / DB_MAXLINE;
static char db_hist[DB_HIST][DB_MAXLINE];
static int db_hist_last = -1, db_hist_cur;

static void db_redraw(const char *from, const char *to)
{
	for (const char *p = from; p < to; p++)
		cnputc(*p);
}

// Returns the length including the newline, or 0 when the input has ended, so an empty line gives
// 1.
int db_readline(char *buf, int size)
{
	if (size > DB_MAXLINE)
		size = DB_MAXLINE;
	int max = size - 2;                 // room for the terminator and the NUL
	int cur = 0, end = 0;
	// One past the newest entry, which stands for a fresh empty line.
	db_hist_cur = db_hist_last + 1;
	for (;;) {
		int c = cngetc();
		// The console's input is gone for good: an empty line ends the
		// debugger's loop rather than repeating the last command for ever.
		if (c < 0 && end == 0) {
			cnputc('\n');
			return 0;
		}
		if (c < 0)
			c = '\r';
		if (c == '\r' || c == '\n')
			break;
		switch (c) {
		case 1: // Ctrl-A
			while (cur > 0) {
				cnputc('\b');
				cur--;
			}
			break;
		case 5: // Ctrl-E
			db_redraw(buf + cur, buf + end);
			cur = end;
			break;
		case 2: // Ctrl-B
			if (cur > 0) {
				cnputc('\b');
				cur--;
			}
			break;
		case 6: // Ctrl-F
			if (cur < end)
				cnputc(buf[cur++]);
			break;
		case 8:
		case 127:
		case 4: // Ctrl-D deletes under the cursor
			// The erase keys step left first and then share the delete under the cursor. With
			// "abc" and the cursor on b, c is redrawn, a blank covers the old c, and two
			// backspaces return the cursor.
			if (c != 4) {
				if (cur == 0)
					break;
				cnputc('\b');
				cur--;
			}
			if (cur >= end)
				break;
			memmove(buf + cur, buf + cur + 1, (size_t)(end - cur - 1));
			end--;
			db_redraw(buf + cur, buf + end);
			cnputc(' ');
			for (int i = end; i >= cur; i--)
				cnputc('\b');
			break;
		case 11: // Ctrl-K
		case 21: // Ctrl-U
			if (c == 21) {
				while (cur > 0) {
					cnputc('\b');
					cur--;
				}
			}
			for (int i = cur; i < end; i++)
				cnputc(' ');
			for (int i = cur; i < end; i++)
				cnputc('\b');
			end = cur;
			break;
		case 16: // Ctrl-P
		case 14: // Ctrl-N
			if (db_hist_last < 0)
				break;
			if (c == 16 && db_hist_cur > 0)
				db_hist_cur--;
			else if (c == 14 && db_hist_cur <= db_hist_last)
				db_hist_cur++;
			while (cur > 0) {
				cnputc('\b');
				cur--;
			}
			for (int i = 0; i < end; i++)
				cnputc(' ');
			for (int i = 0; i < end; i++)
				cnputc('\b');
			end = 0;
			if (db_hist_cur <= db_hist_last) {
				// An entry may come from a call with a larger buffer, so it is cut to what this
				// one holds.
				end = (int)strnlen(db_hist[db_hist_cur], (size_t)max);
				memcpy(buf, db_hist[db_hist_cur], (size_t)end);
				db_redraw(buf, buf + end);
			}
			cur = end;
			break;
		default:
			if (c < 32 || c > 126)
				break;
			if (end >= max) {
				cnputc(7);
				break;
			}
			memmove(buf + cur + 1, buf + cur, (size_t)(end - cur));
			buf[cur] = (char)c;
			end++;
			db_redraw(buf + cur, buf + end);
			cur++;
			for (int i = end; i > cur; i--)
				cnputc('\b');
			break;
		}
	}
	buf[end] = '\n';
	buf[end + 1] = '\0';
	cnputc('\n');
	if (end > 0) {
		// When the history is full the oldest line is dropped and the rest move down one.
		if (db_hist_last + 1 >= DB_HIST) {
			memmove(db_hist[0], db_hist[1], sizeof(db_hist[0]) * (DB_HIST - 1));
			db_hist_last = DB_HIST - 2;
		}
		db_hist_last++;
		// Clearing the row first leaves a NUL after the copied text, which excludes the newline.
		memset(db_hist[db_hist_last], 0, sizeof(db_hist[0]));
		memcpy(db_hist[db_hist_last], buf, (size_t)end);
	}
	return end + 1;
}
