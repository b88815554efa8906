// The debugger's output: the column kept, tabs and spaces sent only when a
// character follows them, long output paged.
#include <cstdarg>

#include "ddb/ddb.h"
#include "sys/cons.h"
#include "sys/kdb.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Formatted text passes one character at a time from kvprintf to db_putchar_fn, which gives it to
// db_output_hook when one is set and to db_putchar otherwise. db_putchar keeps two columns, the
// one the text has reached and the one actually sent; the gap between them is blanks still owed. A
// newline printed while the debugger is active also feeds the pager's count, so a db_printf may
// stop partway to wait for a key.
int db_use_printf;
SYSCTL_INT(_debug, OID_AUTO, ddb_use_printf, CTLFLAG_RW, &db_use_printf, 0, "use printf for all ddb output");

static int db_output_position, db_last_non_space;
static int db_newlines, db_maxlines = -1;
static void (*db_page_callout)(void *);
static void *db_page_callout_arg;

static void db_force_whitespace(void)
{
	// With the text at column 8 and 3 sent, five spaces go out and the two columns meet.
	while (db_last_non_space < db_output_position) {
		cnputc(' ');
		db_last_non_space++;
	}
}

int db_indent;
void (*db_output_hook)(int c);

int cnmaygetc(void) { return -1; }

static void db_line_done(void)
{
	(void)cnmaygetc();
	if (db_maxlines > 0 && db_page_callout != nullptr && ++db_newlines >= db_maxlines) {
		// Paging goes off before the callout runs, so newlines it prints cannot call it again; the
		// callout must call db_setup_paging to get another page.
		db_maxlines = -1;
		db_page_callout(db_page_callout_arg);
	}
}

void db_putchar(int c)
{
	if (!kdb_active || db_use_printf) {
		printf("%c", c);
		if (kdb_active && c == '\n')
			db_line_done();
		return;
	}
	if (c > ' ' && c <= '~') {
		db_force_whitespace();
		cnputc(c);
		db_output_position++;
		db_last_non_space = db_output_position;
	} else if (c == ' ')
		db_output_position++;
	else if (c == '\t') {
		int w = db_tab_stop_width > 0 ? db_tab_stop_width : 8;
		// With stops every 8, column 3 moves to 8 and column 8 to 16.
		db_output_position = (db_output_position / w + 1) * w;
	} else if (c == '\n' || c == '\r') {
		// Owed blanks must go out before a return too: db_simple_pager wipes its prompt with eight
		// spaces and a return.
		db_force_whitespace();
		cnputc(c);
		db_output_position = 0;
		db_last_non_space = 0;
		if (c == '\n')
			db_line_done();
	} else if (c == 7)
		cnputc(c);
}

static void db_putchar_fn(int c, void *)
{
	if (db_output_hook != nullptr)
		db_output_hook(c);
	else
		db_putchar(c);
}

static int db_output_radix(void) { return db_radix >= 2 && db_radix <= 36 ? (int)db_radix : 16; }

static int db_vprintf(const char *fmt, va_list ap) { return kvprintf(fmt, db_putchar_fn, nullptr, db_output_radix(), ap); }

int db_printf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = db_vprintf(fmt, ap);
	va_end(ap);
	return n;
}

// The indent as tabs for each full 8 columns, spaces for the rest.
static void db_put_indent(void)
{
	for (int i = db_indent; i >= 8; i -= 8)
		db_putchar_fn('\t', nullptr);
	for (int i = db_indent % 8; i > 0; i--)
		db_putchar_fn(' ', nullptr);
}

int db_iprintf(const char *fmt, ...)
{
	db_put_indent();
	va_list ap;
	va_start(ap, fmt);
	int n = db_vprintf(fmt, ap);
	va_end(ap);
	return n;
}

static void db_vprintf_or_log(int priority, const char *fmt, va_list ap)
{
	// A hook takes the text even when a priority is given.
	if (priority != 0 && db_output_hook == nullptr)
		(void)logv(priority, db_output_radix(), fmt, ap);
	else
		(void)db_vprintf(fmt, ap);
}

void db_printf_or_log(int priority, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	db_vprintf_or_log(priority, fmt, ap);
	va_end(ap);
}

void ddb_printf(int flags, const char *fmt, va_list ap)
{
	// The low four bits win over the priority: 0x601 prints indented and logs nothing, while 0x600
	// with no hook set logs at priority 6.
	if (flags & 0xf) {
		db_put_indent();
		(void)db_vprintf(fmt, ap);
	} else if (flags > 0xff)
		db_vprintf_or_log(flags >> 8, fmt, ap);
	else
		(void)db_vprintf(fmt, ap);
}

// The line editor echoes on its own: the prompt's spaces go out first, and
// its line end starts a new column count.
void db_output_before_input(void) { db_force_whitespace(); }
void db_output_after_input(void)
{
	db_output_position = 0;
	db_last_non_space = 0;
}

int db_print_position(void) { return db_output_position; }

void db_end_line(int field_width)
{
	if (db_output_position + field_width > db_max_width)
		db_printf("\n");
}

void db_setup_paging(void (*callback)(void *), void *arg, int maxlines)
{
	db_page_callout = callback;
	db_page_callout_arg = arg;
	db_maxlines = maxlines;
	db_newlines = 0;
}

void db_disable_pager(void) { db_maxlines = -1; }

void db_simple_pager(void *arg)
{
	int *quit = static_cast<int *>(arg);
	db_printf("--More--\r");
	int lines = 0;
	bool done = false;
	while (!done) {
		int c = cngetc();
		switch (c) {
		case -1: // the input is over: the rest goes out unpaged
			db_printf("        \r");
			return;
		case 'e':
		case 'j':
		case '\n':
			lines = 1;
			done = true;
			break;
		case 'd':
			lines = db_lines_per_page / 2;
			done = true;
			break;
		case 'f':
		case ' ':
			lines = db_lines_per_page;
			done = true;
			break;
		case 'q':
		case 'Q':
		case 'x':
		case 'X':
			// Without a quit flag these keys are ignored. With one, lines stays 0, so the call at
			// the end leaves paging off, and the caller must check the flag to cut its output
			// short.
			if (quit != nullptr) {
				*quit = 1;
				done = true;
			}
			break;
		default:
			break;
		}
	}
	db_printf("        \r");
	db_setup_paging(db_simple_pager, quit, lines);
}
