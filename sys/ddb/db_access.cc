// Memory, symbols and the line editor of the debugger.
#include "ddb/ddb.h"
#include "sys/cons.h"
#include "sys/libkern.h"
#include "sys/linker.h"
#include "sys/systm.h"


static const uint32_t db_extend[] = {0, 0xFFFFFF80u, 0xFFFF8000u, 0xFF800000u};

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

// The symbols: the kernel linker's table "kld" holds the kernel's own.
int db_eqname(const char *src, const char *dst, int c)
{
	if (strcmp(src, dst) == 0)
		return 1;
	return src[0] == c && strcmp(src + 1, dst) == 0;
}

bool db_value_of_name(const char *name, db_expr_t *valuep)
{
	const char *colon = strchr(name, ':');
	if (colon != nullptr) {
		if ((size_t)(colon - name) != 3 || strncmp(name, "kld", 3) != 0)
			db_error("invalid symbol table name\n");
		name = colon + 1;
	}
	c_linker_sym_t sym;
	linker_symval_t val;
	if (linker_ddb_lookup(name, &sym) != 0 || linker_ddb_symbol_values(sym, &val) != 0)
		return false;
	*valuep = (db_expr_t)(uint32_t)(uintptr_t)val.value;
	return true;
}

const char *db_search_symbol(db_addr_t addr, int, db_expr_t *offp)
{
	c_linker_sym_t sym;
	long diff;
	linker_symval_t val;
	if (linker_ddb_search_symbol((caddr_t)(uintptr_t)addr, &sym, &diff) != 0 ||
	    linker_ddb_symbol_values(sym, &val) != 0) {
		*offp = (db_expr_t)addr;
		return nullptr;
	}
	*offp = (db_expr_t)diff;
	return val.name;
}

void db_printsym(db_expr_t off, int strategy)
{
	// Host code lies low: a number is plain unless a symbol is near it.
	db_expr_t d;
	const char *name = db_search_symbol((db_addr_t)off, strategy, &d);
	bool near = name != nullptr && (uint32_t)d < (uint32_t)db_maxoff;
	if (!near && off >= -0x40001 && off <= 0x7FFFFFFF) {
		db_printf("%+#lr", (long)off);
		return;
	}
	if (!near) {
		db_printf("%#lr", (unsigned long)(uint32_t)off);
		return;
	}
	db_printf("%s", name);
	if (d != 0)
		db_printf("+%+#lr", (long)d);
}

// No instruction printer for host code: the word at the location instead.
void db_print_loc_and_inst(db_addr_t loc)
{
	db_printsym((db_expr_t)loc, DB_STGY_PROC);
	db_printf(":\t");
	uint32_t w;
	if (db_read_bytes(loc, 4, (char *)&w) == 0)
		db_printf(".word\t%#x\n", w);
	else
		db_printf("?\n");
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

int db_readline(char *buf, int size)
{
	if (size > DB_MAXLINE)
		size = DB_MAXLINE;
	int max = size - 2;                 // room for the terminator and the NUL
	int cur = 0, end = 0;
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
		if (db_hist_last + 1 >= DB_HIST) {
			memmove(db_hist[0], db_hist[1], sizeof(db_hist[0]) * (DB_HIST - 1));
			db_hist_last = DB_HIST - 2;
		}
		db_hist_last++;
		memset(db_hist[db_hist_last], 0, sizeof(db_hist[0]));
		memcpy(db_hist[db_hist_last], buf, (size_t)end);
	}
	return end + 1;
}
