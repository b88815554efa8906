// The debugger's line, its tokens, expressions and variables. The line is
// typed on the console: every read stays inside its buffer.
#include "machine/setjmp.h"

#include "ddb/ddb.h"
#include "sys/kdb.h"
#include "sys/libkern.h"
#include "sys/systm.h"

// Turns one buffered command line into tokens on demand and evaluates 32-bit expressions from them
// by recursive descent. Loading a line resets the cursor and both pushback slots, then
// db_read_token pulls characters through db_lex, which leaves a token's number or text in the
// db_tok_ globals. Those hold only the latest token, so a caller uses them before reading on. The
// parser runs from shifts down through sums and products to unary operators and terms, and each
// level pushes back the first token it cannot use. Errors drop the rest of the line and do not
// return.
db_expr_t db_tok_number;
char db_tok_string[TOK_STRING_SIZE];
db_expr_t db_radix = 16;
db_expr_t db_maxoff = 0x10000;
db_expr_t db_max_width = 79;
db_expr_t db_tab_stop_width = 8;
db_expr_t db_lines_per_page = 20;
db_addr_t db_last_addr;

// One byte longer than DB_MAXLINE, so a line of full length still has room for its terminator.
static char db_line[DB_MAXLINE + 1];
static int db_lp, db_endlp;                  // read position and end of the line
// Single pushback slots: -1 means no character here and 0 means no token below, so a second push
// before a read overwrites the first.
static int db_look_char = -1;
static int db_look_token;

// Text longer than DB_MAXLINE is cut off there, not rejected.
void db_set_line(const char *text)
{
	size_t n = strnlen(text, DB_MAXLINE);
	memcpy(db_line, text, n);
	db_line[n] = '\0';
	db_lp = 0;
	db_endlp = (int)n;
	db_look_char = -1;
	db_look_token = 0;
}

int db_read_line(void)
{
	db_output_before_input();
	int n = db_readline(db_line, DB_MAXLINE);
	db_output_after_input();
	// An empty or failed read leaves the cursor and the pushback slots as they were.
	if (n <= 0)
		return 0;
	db_lp = 0;
	db_endlp = n;
	db_look_char = -1;
	db_look_token = 0;
	return n;
}

static int db_read_char(void)
{
	int c;
	if (db_look_char != -1) {
		c = db_look_char;
		db_look_char = -1;
	} else if (db_lp >= db_endlp)
		c = -1;
	else
		c = (unsigned char)db_line[db_lp++];
	return c;
}

// Pushing back -1 at the end of the line just leaves the slot empty; the next read finds the
// cursor at the end and yields -1 again.
static void db_unread_char(int c) { db_look_char = c; }

void db_unread_token(int t) { db_look_token = t; }

// Both slots must be emptied along with the cursor, or a pushed-back item would outlive the flush.
// The next read then gives tEOL.
void db_flush_lex(void)
{
	db_lp = db_endlp;
	db_look_char = -1;
	db_look_token = 0;
}

// Callers rely on this not returning and carry no cleanup or return value after it. A null msg
// suits a caller that has already printed its own text.
[[noreturn]] void db_error(const char *msg)
{
	if (msg != nullptr)
		db_printf("%s", msg);
	db_flush_lex();
	kdb_reenter();
	// No recovery point: only a caller outside the debugger gets here.
	panic("db_error without a recovery point");
}

static bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static bool is_digit(int c) { return c >= '0' && c <= '9'; }

static int db_lex(void)
{
	int c = db_read_char();
	// Control characters and bytes above '~' count as blanks, except newline, carriage return and
	// NUL, which end the command.
	while (c >= 0 && (c <= ' ' || c > '~')) {
		if (c == '\n' || c == '\r' || c == 0)
			return tEOL;
		c = db_read_char();
	}
	if (c < 0)
		return tEOL;

	// A number must start with a decimal digit whatever the radix: a0 is an identifier, while 0a0
	// in radix 16 is 160.
	if (is_digit(c)) {
		int r = db_radix;
		// A leading 0 may carry a radix letter that overrides db_radix for this number: 0t10 is
		// 10, 0x10 is 16 and 0o10 is 8. Without a letter, the character read ahead goes back and
		// the 0 counts as an ordinary digit.
		if (c == '0') {
			c = db_read_char();
			if (c == 'O' || c == 'o')
				r = 8;
			else if (c == 'T' || c == 't')
				r = 10;
			else if (c == 'X' || c == 'x')
				r = 16;
			else {
				db_unread_char(c);
				c = '0';
			}
			if (c != '0')
				c = db_read_char();
			else
				c = '0';
		}
		// Unsigned, so too many digits wrap modulo 2^32 instead of overflowing a signed value.
		uint32_t v = 0;
		for (;;) {
			int d;
			if (c >= '0' && c <= (r == 8 ? '7' : '9'))
				d = c - '0';
			else if (r == 16 && c >= 'a' && c <= 'f')
				d = c - 'a' + 10;
			else if (r == 16 && c >= 'A' && c <= 'F')
				d = c - 'A' + 10;
			else
				break;
			v = v * (uint32_t)r + (uint32_t)d;
			c = db_read_char();
		}
		db_tok_number = (db_expr_t)v;
		// Rejects a number that runs into a letter, digit or underscore, such as 1g, or 18 in
		// radix 8, instead of splitting it into two tokens.
		if (is_letter(c) || is_digit(c) || c == '_') {
			db_error("Bad character in number\n");
		}
		db_unread_char(c);
		return tNUMBER;
	}
	if (is_letter(c) || c == '_' || c == '\\') {
		char *cp = db_tok_string;
		// A backslash takes the next character literally, so a name can hold characters that would
		// otherwise end it.
		if (c == '\\') {
			c = db_read_char();
			if (c == '\n' || c == -1)
				db_error("Bad escape\n");
		}
		*cp++ = (char)c;
		for (;;) {
			c = db_read_char();
			if (!(is_letter(c) || is_digit(c) || c == '_' || c == '\\' || c == ':' || c == '.')) {
				db_unread_char(c);
				break;
			}
			if (c == '\\') {
				c = db_read_char();
				if (c == '\n' || c == -1)
					db_error("Bad escape\n");
			}
			*cp++ = (char)c;
			// Checked after each store, so the loop goes on only while a byte is left for the
			// terminator; the longest name is TOK_STRING_SIZE - 1 characters.
			if (cp == db_tok_string + sizeof(db_tok_string))
				db_error("String too long\n");
		}
		*cp = '\0';
		return tIDENT;
	}
	switch (c) {
	case '+': return tPLUS;
	case '-': return tMINUS;
	case '.':
		c = db_read_char();
		if (c == '.')
			return tDOTDOT;
		db_unread_char(c);
		return tDOT;
	case '*': return tSTAR;
	case '/': return tSLASH;
	case '=': return tEQ;
	case '%': return tPCT;
	case '#': return tHASH;
	case '(': return tLPAREN;
	case ')': return tRPAREN;
	case ',': return tCOMMA;
	case '"': return tDITTO;
	case '$': return tDOLLAR;
	case '!': return tEXCL;
	// A lone < or > is no token: the character after it goes back, then control falls out to the
	// bad character case, which discards the line.
	case '<':
		c = db_read_char();
		if (c == '<')
			return tSHIFT_L;
		db_unread_char(c);
		break;
	case '>':
		c = db_read_char();
		if (c == '>')
			return tSHIFT_R;
		db_unread_char(c);
		break;
	}
	db_printf("Bad character\n");
	db_flush_lex();
	return tEOF;
}

int db_read_token(void)
{
	if (db_look_token) {
		int t = db_look_token;
		db_look_token = 0;
		return t;
	}
	return db_lex();
}

void db_skip_to_eol(void)
{
	int t;
	do
		t = db_read_token();
	while (t != tEOL && t != tEOF);
}

// Expressions.

static bool db_add_expr(db_expr_t *);
static bool db_unary(db_expr_t *);

// False means no term starts here, and the token has been put back, so the caller decides whether
// that is an error.
static bool db_term(db_expr_t *valuep)
{
	int t = db_read_token();
	if (t == tIDENT) {
		if (!db_value_of_name(db_tok_string, valuep))
			db_error("Symbol not found\n");
		return true;
	}
	if (t == tNUMBER) {
		*valuep = db_tok_number;
		return true;
	}
	if (t == tDOT) {
		*valuep = (db_expr_t)db_dot;
		return true;
	}
	if (t == tDOTDOT) {
		*valuep = (db_expr_t)db_prev;
		return true;
	}
	// A plus sign where an operand is expected stands for db_next; db_add_expr takes one after an
	// operand as addition. So ++4 is db_next plus 4.
	if (t == tPLUS) {
		*valuep = (db_expr_t)db_next;
		return true;
	}
	if (t == tDITTO) {
		*valuep = (db_expr_t)db_last_addr;
		return true;
	}
	if (t == tDOLLAR) {
		if (!db_get_variable(valuep))
			return false;
		return true;
	}
	if (t == tLPAREN) {
		if (!db_expression(valuep))
			db_error("Syntax error\n");
		t = db_read_token();
		if (t != tRPAREN)
			db_error("Syntax error\n");
		return true;
	}
	db_unread_token(t);
	return false;
}

// Prefix operators nest and apply from the right: -*8 reads four bytes at address 8, then negates
// them. The negation is unsigned so that INT32_MIN wraps to itself.
static bool db_unary(db_expr_t *valuep)
{
	int t = db_read_token();
	if (t == tMINUS) {
		if (!db_unary(valuep))
			db_error("Syntax error\n");
		*valuep = (db_expr_t)(0u - (uint32_t)*valuep);
		return true;
	}
	if (t == tSTAR) {
		if (!db_unary(valuep))
			db_error("Syntax error\n");
		*valuep = db_get_value((db_addr_t)*valuep, 4, false);
		return true;
	}
	db_unread_token(t);
	return db_term(valuep);
}

static bool db_mult_expr(db_expr_t *valuep)
{
	db_expr_t lhs, rhs;
	if (!db_unary(&lhs))
		return false;
	int t = db_read_token();
	while (t == tSTAR || t == tSLASH || t == tPCT || t == tHASH) {
		if (!db_term(&rhs))
			db_error("Syntax error\n");
		if (t == tSTAR)
			lhs = (db_expr_t)((uint32_t)lhs * (uint32_t)rhs);
		else {
			if (rhs == 0)
				db_error("Divide by 0\n");
			// The one quotient that does not fit wraps as the processor's would.
			if (rhs == -1 && lhs == INT32_MIN)
				lhs = t == tSLASH ? INT32_MIN : 0;
			else if (t == tSLASH)
				lhs /= rhs;
			else if (t == tPCT)
				lhs %= rhs;
			else {
				// Rounds lhs up to a multiple of rhs, unsigned: 0x1001 # 0x1000 gives 0x2000, and
				// an exact multiple stays unchanged.
				uint32_t u = (uint32_t)rhs;
				lhs = (db_expr_t)(((uint32_t)lhs + u - 1) / u * u);
			}
		}
		t = db_read_token();
	}
	db_unread_token(t);
	*valuep = lhs;
	return true;
}

static bool db_add_expr(db_expr_t *valuep)
{
	db_expr_t lhs, rhs;
	if (!db_mult_expr(&lhs))
		return false;
	int t = db_read_token();
	while (t == tPLUS || t == tMINUS) {
		if (!db_mult_expr(&rhs))
			db_error("Syntax error\n");
		lhs = (db_expr_t)(t == tPLUS ? (uint32_t)lhs + (uint32_t)rhs : (uint32_t)lhs - (uint32_t)rhs);
		t = db_read_token();
	}
	db_unread_token(t);
	*valuep = lhs;
	return true;
}

static bool db_shift_expr(db_expr_t *valuep)
{
	db_expr_t lhs, rhs;
	if (!db_add_expr(&lhs))
		return false;
	int t = db_read_token();
	while (t == tSHIFT_L || t == tSHIFT_R) {
		if (!db_add_expr(&rhs))
			db_error("Syntax error\n");
		if (rhs < 0)
			db_error("Negative shift amount\n");
		// Counts of 32 or more are handled apart because C++ leaves such shifts of a 32-bit value
		// undefined. The shift is on an unsigned copy, so >> fills with zeros: 0xffffffff >> 0t28
		// is 15.
		uint32_t n = (uint32_t)rhs % 256;
		uint32_t v = (uint32_t)lhs;
		lhs = n >= 32 ? 0 : (db_expr_t)(t == tSHIFT_L ? v << n : v >> n);
		t = db_read_token();
	}
	db_unread_token(t);
	*valuep = lhs;
	return true;
}

// Returns 0 with *valuep untouched when no expression starts at the next token; a malformed one
// ends in db_error instead.
int db_expression(db_expr_t *valuep) { return db_shift_expr(valuep) ? 1 : 0; }

// Variables: the plain ones, then the stopped processor's registers.
static struct db_variable db_vars[] = {
	{"radix", &db_radix, nullptr, 0},
	{"maxoff", &db_maxoff, nullptr, 0},
	{"maxwidth", &db_max_width, nullptr, 0},
	{"tabstops", &db_tab_stop_width, nullptr, 0},
	{"lines", &db_lines_per_page, nullptr, 0},
};

struct db_variable *db_find_variable(void)
{
	int t = db_read_token();
	if (t == tIDENT) {
		// The plain variables are searched first, so one of them would hide a register of the same
		// name.
		for (auto &v : db_vars)
			if (strcmp(db_tok_string, v.name) == 0)
				return &v;
		for (struct db_variable *v = db_regs; v < db_eregs; v++)
			if (strcmp(db_tok_string, v->name) == 0)
				return v;
	}
	db_error("Unknown variable\n");
}

void db_read_variable(struct db_variable *vp, db_expr_t *valuep)
{
	// Without an fcn the value lives directly behind valuep; with one, the same callback serves
	// reads and writes, and a return of 0 means refusal.
	if (vp->fcn == nullptr)
		*valuep = *vp->valuep;
	else if (vp->fcn(vp, valuep, DB_VAR_GET) == 0) {
		db_printf("$%s cannot be read here\n", vp->name);
		db_error(nullptr);
	}
}

void db_write_variable(struct db_variable *vp, db_expr_t *valuep)
{
	if (vp->fcn == nullptr)
		*vp->valuep = *valuep;
	else if (vp->fcn(vp, valuep, DB_VAR_SET) == 0) {
		db_printf("$%s cannot be written\n", vp->name);
		db_error(nullptr);
	}
}

int db_get_variable(db_expr_t *valuep)
{
	db_read_variable(db_find_variable(), valuep);
	return 1;
}

int db_set_variable(db_expr_t value)
{
	db_write_variable(db_find_variable(), &value);
	return 1;
}
