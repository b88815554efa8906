// Kernel printf: the formatting engine, its front ends, character routing to
// the console, terminals and the message buffer, and the memory dumpers.
#include "sys/libkern.h"
#include "sys/msgbuf.h"
#include "sys/cons.h"
#include "sys/systm.h"
#include "sys/tty.h"

// Output route of the front ends, handed to putchar.
struct prf_target {
	uint32_t flags;           // TO_CONSOLE, TO_TTY, TO_LOG
	// Handed to msglogchar, which writes a priority tag when this differs from the priority of the
	// line in progress; -1 adds no tag.
	int32_t pri;              // -1: no priority
	struct tty *tty;          // may be null
};

inline constexpr uint32_t TO_CONSOLE = 1;
inline constexpr uint32_t TO_TTY = 2;
inline constexpr uint32_t TO_LOG = 4;

// Room of the string-building front ends; remain counts the NUL.
struct snprintf_arg {
	char *str;
	size_t remain;
};

inline constexpr int PRINTF_PRI = 2;     // priority of printf lines in the buffer
inline constexpr int TABLEFULL_PRI = 3;
inline constexpr int NBUF_SIZE = 65;     // 64 binary digits and the leading NUL

const char hex2ascii_data[] = "0123456789abcdefghijklmnopqrstuvwxyz";

struct msgbuf consmsgbuf;
int msgbuftrigger;
int consintr = 1;
// While klog is closed and the console is not redirected, log and vlog drop levels above this:
// with 3, level 4 is dropped and level 3 is printed.
int configured_log_level = 3;
int always_console_output;
int log_console_output = 1;
int unprivileged_read_msgbuf = 0;      // reading the buffer needs privilege unless set
int msgbuf_clearflag;

// The line being written into the kernel buffer: its priority and whether
// it still lacks its newline.
static int msglog_curpri = -1;
static bool msglog_midline;

// The console is redirected to a terminal while constty is set.
static inline bool prf_console_redirected(void)
{
	return constty != nullptr;
}

// Kernel output to a terminal: refused (-1) when it is not connected.
static int prf_tputchar(int c, struct tty *tp) { return tputchar(c, tp); }

static void putchar(int c, void *arg)
{
	struct prf_target *ap = (struct prf_target *)arg;
	uint32_t flags = ap->flags;

	// After a panic or under the debugger the console gets each character whatever the flags say,
	// so even a call routed to the log alone shows there. Otherwise the device is written directly
	// only while constty is null.
	if (panicstr != nullptr || kdb_active ||
	    ((flags & TO_CONSOLE) && !prf_console_redirected())) {
		if (c != '\0')
			cnputc(c);
	} else {
		if ((flags & TO_TTY) && ap->tty != nullptr)
			(void)prf_tputchar(c, ap->tty);
		if (flags & TO_CONSOLE) {
			// With the console redirected, its text is kept in consmsgbuf instead, but only once
			// the magic number shows that buffer to be set up.
			if (consmsgbuf.magic == MSG_MAGIC)
				msgbuf_addchar(&consmsgbuf, c);
			if (always_console_output && c != '\0')
				cnputc(c);
		}
	}
	// Tested apart from the branches above, so the log copy is made whichever way the console text
	// went.
	if (flags & TO_LOG)
		msglogchar(c, ap->pri);
}

void msglogchar(int c, int pri)
{
	char nbuf[NBUF_SIZE];
	char *p;

	if (!msgbufmapped || c == '\0' || c == '\r')
		return;
	// A new priority opens a tagged line. If the previous text still lacks its newline, one is
	// added first, so that the tag stands at the start of a line.
	if (pri != -1 && pri != msglog_curpri) {
		if (msglog_midline)
			msgbuf_addchar(msgbufp, '\n');
		msgbuf_addchar(msgbufp, '<');
		// ksprintn returns the most significant digit, with the others below it in memory, so p
		// walks down to the NUL at nbuf[0].
		for (p = ksprintn(nbuf, (uintmax_t)pri, 10, nullptr); *p != '\0'; p--)
			msgbuf_addchar(msgbufp, *p);
		msgbuf_addchar(msgbufp, '>');
		msglog_curpri = pri;
	}
	msgbuf_addchar(msgbufp, c);
	if (c == '\n') {
		msglog_midline = false;
		// Forgetting the priority makes the next line carry its own tag even when its priority is
		// the same as this one's.
		msglog_curpri = -1;
	} else {
		msglog_midline = true;
	}
}

int vprintf(const char *fmt, va_list ap)
{
	struct prf_target pca = { TO_CONSOLE | TO_LOG, PRINTF_PRI, nullptr };
	int savintr, retval;

	// The old value is saved and put back, rather than set to 1, so a caller that had already
	// cleared consintr finds it still cleared.
	savintr = consintr;
	consintr = 0;
	retval = kvprintf(fmt, putchar, &pca, 10, ap);
	consintr = savintr;
	if (panicstr == nullptr)
		msgbuftrigger = 1;
	return retval;
}

int printf(const char *fmt, ...)
{
	va_list ap;
	int retval;

	va_start(ap, fmt);
	retval = vprintf(fmt, ap);
	va_end(ap);
	return retval;
}

// While klog is closed, log text goes to the console only.
static int logv_route(int level, int radix, const char *fmt, va_list ap)
{
	struct prf_target pca = { log_open ? TO_LOG : TO_CONSOLE, level, nullptr };
	int retval;

	retval = kvprintf(fmt, putchar, &pca, radix, ap);
	msgbuftrigger = 1;
	return retval;
}

void log(int level, const char *fmt, ...)
{
	va_list ap;

	if (!log_open && level > configured_log_level && !prf_console_redirected())
		return;
	va_start(ap, fmt);
	(void)logv_route(level, 10, fmt, ap);
	va_end(ap);
}

// log() for a caller that holds its own arguments.
void vlog(int level, const char *fmt, va_list ap)
{
	if (!log_open && level > configured_log_level && !prf_console_redirected())
		return;
	(void)logv_route(level, 10, fmt, ap);
}

int logv(int level, int radix, const char *fmt, va_list ap)
{
	// No level test is made here: unlike log and vlog, this formats and routes the text at any
	// level, and it returns the character count.
	return logv_route(level, radix, fmt, ap);
}

// The calling process's controlling terminal. Without processes or terminals
// nobody has one.
int uprintf(const char *fmt, ...)
{
	(void)fmt;
	return 0;
}

// A process's terminal (none exist yet, so the terminal half is never taken)
// and the message buffer unless pri is -1.
void tprintf(struct proc *p, int pri, const char *fmt, ...)
{
	struct prf_target pca = { 0, pri, nullptr };
	va_list ap;

	(void)p;
	// With pri -1 the flags stay 0 and putchar normally drops the text, though the format is still
	// run and its arguments consumed.
	if (pri != -1)
		pca.flags |= TO_LOG;
	va_start(ap, fmt);
	(void)kvprintf(fmt, putchar, &pca, 10, ap);
	va_end(ap);
	msgbuftrigger = 1;
}

int ttyprintf(struct tty *tp, const char *fmt, ...)
{
	struct prf_target pca = { TO_TTY, -1, tp };
	va_list ap;
	int retval;

	va_start(ap, fmt);
	retval = kvprintf(fmt, putchar, &pca, 10, ap);
	va_end(ap);
	return retval;
}

void tablefull(const char *name)
{
	log(TABLEFULL_PRI, "%s: table is full\n", name);
}

int vsprintf(char *buf, const char *fmt, va_list ap)
{
	int retval;

	// A null func makes kvprintf_list store straight into buf. It returns the count without
	// writing a NUL, so the terminator goes at buf[retval]; the caller must supply room for the
	// whole text plus that byte.
	retval = kvprintf(fmt, nullptr, buf, 10, ap);
	buf[retval] = '\0';
	return retval;
}

int sprintf(char *buf, const char *fmt, ...)
{
	va_list ap;
	int retval;

	va_start(ap, fmt);
	retval = vsprintf(buf, fmt, ap);
	va_end(ap);
	return retval;
}

// Keeps the last byte of room for the NUL the caller writes.
static void snprintf_func(int ch, void *arg)
{
	struct snprintf_arg *const info = (struct snprintf_arg *)arg;

	// With size 4 and the text hello, h, e and l are stored while remain falls from 4 to 1; the
	// rest is dropped and vsnrprintf puts the NUL in the last byte.
	if (info->remain >= 2) {
		*info->str++ = (char)ch;
		info->remain--;
	}
}

int vsnrprintf(char *buf, size_t size, int radix, const char *fmt, va_list ap)
{
	struct snprintf_arg info = { buf, size };
	int retval;

	retval = kvprintf(fmt, snprintf_func, &info, radix, ap);
	// Only a size of 0 leaves remain at 0 here, and then buf is not touched at all, so it may be
	// null.
	if (info.remain >= 1)
		*info.str++ = '\0';
	// This is the length of the full text, dropped characters included; a result of at least size
	// means the output was cut.
	return retval;
}

int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
	return vsnrprintf(buf, size, 10, fmt, ap);
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	int retval;

	va_start(ap, fmt);
	retval = vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return retval;
}

// Digits in reverse behind a leading NUL; returns the most significant one.
char *ksprintn(char *nbuf, uintmax_t num, int base, int *lenp)
{
	char *p = nbuf;

	*p = '\0';
	// The body runs before the test so that 0 yields one digit. For 26 in base 16 the buffer
	// becomes NUL, a, 1, and the result points at the 1 with a length of 2.
	do {
		*++p = hex2ascii(num % (uintmax_t)base);
	} while (num /= (uintmax_t)base);
	if (lenp != nullptr)
		*lenp = (int)(p - nbuf);
	return p;
}

// Conversion state, reset at every '%'.
struct kvp_spec {
	// dot records that a period was seen; from then on digits and '*' set dwidth instead of width.
	bool ladjust, sharpflag, plusflag, dot;
	// cflag stands for a doubled h and qflag for a doubled l; the single-letter flag is cleared
	// when its double is recognised.
	bool hflag, cflag, lflag, qflag, jflag, tflag, zflag;
	// width is the minimum field size, except for %D, where it counts bytes. dwidth limits %s
	// only; the number conversions ignore it.
	int width, dwidth;
	char padc;
};

static uintmax_t kvp_fetch_unsigned(const struct kvp_spec &sp, va_list *app)
{
	if (sp.jflag)
		return va_arg(*app, uintmax_t);
	if (sp.qflag)
		return va_arg(*app, u_quad_t);
	// Sign extension comes first, so a negative difference fills the upper bits of the wider type
	// as well.
	if (sp.tflag)
		return (uintmax_t)(intmax_t)va_arg(*app, ptrdiff_t);
	if (sp.lflag)
		return va_arg(*app, u_long);
	if (sp.zflag)
		return va_arg(*app, size_t);
	// Arguments narrower than int arrive promoted to int, so they are fetched as int and then cut
	// down: %hu given 65537 prints 1.
	if (sp.hflag)
		return (u_short)va_arg(*app, int);
	if (sp.cflag)
		return (u_char)va_arg(*app, int);
	return va_arg(*app, u_int);
}

// The signed value as sign-extended bits; *nonneg is set for the modifiers
// whose values are never negative (size is zero-extended, char is the low
// byte).
static uintmax_t kvp_fetch_signed(const struct kvp_spec &sp, va_list *app, bool *nonneg)
{
	*nonneg = false;
	if (sp.jflag)
		return (uintmax_t)va_arg(*app, intmax_t);
	if (sp.qflag)
		return (uintmax_t)va_arg(*app, quad_t);
	if (sp.tflag)
		return (uintmax_t)(intmax_t)va_arg(*app, ptrdiff_t);
	if (sp.lflag)
		return (uintmax_t)(intmax_t)va_arg(*app, long);
	if (sp.zflag) {
		*nonneg = true;
		return va_arg(*app, size_t);
	}
	if (sp.hflag)
		return (uintmax_t)(intmax_t)(short)va_arg(*app, int);
	if (sp.cflag) {
		*nonneg = true;
		return (u_char)va_arg(*app, int);
	}
	return (uintmax_t)(intmax_t)va_arg(*app, int);
}

static int kvprintf_list(const char *fmt, kvprintf_fn_t *func, void *arg, int radix, va_list *app)
{
// The argument is evaluated once, so PCHAR(*p++) advances p by one. retval counts characters
// produced, whether or not func keeps them, which is what lets vsnrprintf report the full length.
#define PCHAR(c)                                                               \
	do {                                                                   \
		int cc = (c);                                                  \
		if (func != nullptr)                                           \
			(*func)(cc, arg);                                      \
		else                                                           \
			*d++ = (char)cc;                                       \
		retval++;                                                      \
	} while (0)

	char nbuf[NBUF_SIZE];
	char *d = (char *)arg;
	const char *percent, *p, *q;
	const u_char *up;
	struct kvp_spec sp;
	uintmax_t num;
	int ch, n, base, tmp, retval = 0;
	bool sign, neg, nonneg, stop = false;

	if (fmt == nullptr)
		fmt = "(fmt null)\n";
	if (radix < 2 || radix > 36)
		radix = 10;

	for (;;) {
		// Once stop is set a percent sign is ordinary text, and only the terminating NUL ends the
		// loop.
		while ((ch = (u_char)*fmt++) != '%' || stop) {
			if (ch == '\0')
				return retval;
			PCHAR(ch);
		}
		// Remembers where the conversion began, so that an unknown or unfinished one can be
		// printed as written.
		percent = fmt - 1;
		sp = kvp_spec{};
		sp.padc = ' ';
		sign = false;
		neg = false;
		base = 10;
reswitch:
		switch (ch = (u_char)*fmt++) {
		case '.':
			sp.dot = true;
			goto reswitch;
		case '#':
			sp.sharpflag = true;
			goto reswitch;
		case '+':
			sp.plusflag = true;
			goto reswitch;
		case '-':
			sp.ladjust = true;
			goto reswitch;
		case '%':
			PCHAR(ch);
			break;
		case '*':
			if (!sp.dot) {
				sp.width = va_arg(*app, int);
				if (sp.width < 0) {
					sp.ladjust = !sp.ladjust;
					sp.width = -sp.width;
				}
			} else {
				sp.dwidth = va_arg(*app, int);
				// A negative precision is taken as none.
				if (sp.dwidth < 0)
					sp.dot = false;
			}
			goto reswitch;
		case '0':
			// A zero reaches this case only in front of a number, because the loop below consumes
			// inner digits: %010d sets zero padding and then width 10. After a period it is the
			// first digit of the precision.
			if (!sp.dot) {
				sp.padc = '0';
				goto reswitch;
			}
			[[fallthrough]];
		case '1': case '2': case '3': case '4':
		case '5': case '6': case '7': case '8': case '9':
			// ch already holds the first digit and fmt points behind it. For %12d, n becomes 1,
			// then 12, and the loop stops with fmt on the d, which reswitch then reads.
			for (n = 0;; ++fmt) {
				n = n * 10 + ch - '0';
				ch = (u_char)*fmt;
				if (ch < '0' || ch > '9')
					break;
			}
			if (sp.dot)
				sp.dwidth = n;
			else
				sp.width = n;
			goto reswitch;
		case 'b': {
			u_int bits = va_arg(*app, u_int);
			bool any = false;

			// The second argument is a string holding the base as its first byte, then pairs of a
			// bit number and a name. Value 5 with base 16, bit 1 RUN and bit 3 IDLE prints 5 and
			// then RUN,IDLE in angle brackets.
			up = va_arg(*app, const u_char *);
			base = *up++;
			if (base < 2 || base > 36)
				base = 10;
			for (q = ksprintn(nbuf, bits, base, nullptr); *q != '\0'; q--)
				PCHAR(*q);
			if (bits == 0)
				break;
			while (*up != '\0') {
				n = *up++;
				// Bits are numbered 1..32; another number names no bit.
				if (n >= 1 && n <= 32 && (bits & (1u << (n - 1))) != 0) {
					PCHAR(any ? ',' : '<');
					// A name ends at the first byte not above a space. Bit numbers go up to 32,
					// the code of the space, so the next number always ends the name before it.
					for (; *up > ' '; ++up)
						PCHAR(*up);
					any = true;
				} else {
					for (; *up > ' '; ++up)
						continue;
				}
			}
			if (any)
				PCHAR('>');
			break;
		}
		case 'c':
			PCHAR(va_arg(*app, int));
			break;
		case 'D':
			up = va_arg(*app, const u_char *);
			p = va_arg(*app, const char *);
			// Here width is the number of bytes to dump. The second argument is put between bytes
			// but not after the last: width 3 with a colon gives the form 00:11:22.
			if (sp.width == 0)
				sp.width = 16;
			while (sp.width--) {
				PCHAR(hex2ascii(*up >> 4));
				PCHAR(hex2ascii(*up & 0x0f));
				up++;
				if (sp.width)
					for (q = p; *q != '\0'; q++)
						PCHAR(*q);
			}
			break;
		case 'd':
		case 'i':
			base = 10;
			sign = true;
			goto handle_sign;
		case 'h':
			if (sp.hflag) {
				sp.hflag = false;
				sp.cflag = true;
			} else {
				sp.hflag = true;
			}
			goto reswitch;
		case 'j':
			sp.jflag = true;
			goto reswitch;
		case 'l':
			if (sp.lflag) {
				sp.lflag = false;
				sp.qflag = true;
			} else {
				sp.lflag = true;
			}
			goto reswitch;
		case 'n':
			if (sp.jflag)
				*(va_arg(*app, intmax_t *)) = retval;
			else if (sp.qflag)
				*(va_arg(*app, quad_t *)) = retval;
			else if (sp.lflag)
				*(va_arg(*app, long *)) = retval;
			else if (sp.zflag)
				*(va_arg(*app, size_t *)) = (size_t)retval;
			else if (sp.hflag)
				*(va_arg(*app, short *)) = (short)retval;
			else if (sp.cflag)
				*(va_arg(*app, char *)) = (char)retval;
			else
				*(va_arg(*app, int *)) = retval;
			break;
		case 'o':
			base = 8;
			goto handle_nosign;
		case 'p':
			base = 16;
			// A bare %p gets the 0x prefix; with a width it appears only if '#' was given. A null
			// pointer prints as plain 0, since the prefix needs a non-zero value.
			if (sp.width == 0)
				sp.sharpflag = true;
			num = (uintptr_t)va_arg(*app, void *);
			goto number;
		case 'q':
			sp.qflag = true;
			goto reswitch;
		case 'r':
			base = radix;
			// The caller's radix is read as unsigned unless the plus flag asks for a signed value.
			if (sp.plusflag) {
				sign = true;
				goto handle_sign;
			}
			goto handle_nosign;
		case 's':
			p = va_arg(*app, const char *);
			if (p == nullptr)
				p = "(null)";
			// With a precision the scan stops after dwidth characters, so the argument need not be
			// terminated within that length. %.3s of abcdef prints abc.
			if (!sp.dot)
				n = (int)strlen(p);
			else
				for (n = 0; n < sp.dwidth && p[n] != '\0'; n++)
					continue;
			sp.width -= n;
			// The test for a positive width is needed: a string longer than its field leaves width
			// negative, and counting that down would not stop at zero.
			if (!sp.ladjust && sp.width > 0)
				while (sp.width--)
					PCHAR(sp.padc);
			while (n--)
				PCHAR(*p++);
			if (sp.ladjust && sp.width > 0)
				while (sp.width--)
					PCHAR(sp.padc);
			break;
		case 't':
			sp.tflag = true;
			goto reswitch;
		case 'u':
			base = 10;
			goto handle_nosign;
		case 'x':
		case 'X':
			base = 16;
			goto handle_nosign;
		case 'y':
			base = 16;
			sign = true;
			goto handle_sign;
		case 'z':
			sp.zflag = true;
			goto reswitch;
		handle_nosign:
			sign = false;
			num = kvp_fetch_unsigned(sp, app);
			goto number;
		handle_sign:
			num = kvp_fetch_signed(sp, app, &nonneg);
			if (nonneg)
				sign = false;
		number:
			if (sign && (intmax_t)num < 0) {
				neg = true;
				// The negation is done on the unsigned type, so the most negative value also gets
				// its right magnitude, where a signed negation would overflow.
				num = -num;
			}
			p = ksprintn(nbuf, num, base, &n);
			// tmp gathers everything but padding: prefix, minus sign and digits. For %#8x of 255
			// that is 2 + 2 = 4, leaving 4 blanks before 0xff.
			tmp = 0;
			if (sp.sharpflag && num != 0) {
				if (base == 8)
					tmp++;
				else if (base == 16)
					tmp += 2;
			}
			if (neg)
				tmp++;
			tmp += n;
			sp.width = sp.width > tmp ? sp.width - tmp : 0;
			// Blanks go before the sign and prefix, zeros after them: -42 in a field of 5 prints
			// as two blanks and -42, or as -0042 with zero padding.
			if (!sp.ladjust && sp.padc == ' ')
				while (sp.width > 0) {
					PCHAR(' ');
					sp.width--;
				}
			if (neg)
				PCHAR('-');
			if (sp.sharpflag && num != 0) {
				if (base == 8) {
					PCHAR('0');
				} else if (base == 16) {
					PCHAR('0');
					PCHAR('x');
				}
			}
			if (!sp.ladjust && sp.padc == '0')
				while (sp.width > 0) {
					PCHAR('0');
					sp.width--;
				}
			while (*p != '\0')
				PCHAR(*p--);
			// Padding on the right is always blank: trailing zeros
			// would read as a different number.
			while (sp.width > 0) {
				PCHAR(' ');
				sp.width--;
			}
			break;
		case '\0':
			// The format ends inside a conversion.
			while (percent < fmt - 1)
				PCHAR(*percent++);
			// Must return rather than break: fmt is already past the NUL, and another round of the
			// loop would read beyond the format.
			return retval;
		default:
			while (percent < fmt)
				PCHAR(*percent++);
			// An unknown conversion leaves the argument list out of
			// step: everything after it prints as it stands.
			stop = true;
			break;
		}
	}
#undef PCHAR
}

// The list is walked through a copy, so the helpers can take it by pointer
// on every ABI.
int kvprintf(const char *fmt, kvprintf_fn_t *func, void *arg, int radix, va_list ap)
{
	va_list aq;
	int retval;

	va_copy(aq, ap);
	retval = kvprintf_list(fmt, func, arg, radix, &aq);
	va_end(aq);
	return retval;
}

void hexdump(const void *ptr, int length, const char *hdr, int flags)
{
	const u_char *cp = (const u_char *)ptr;
	int i, j, k, cols;
	int delim;

	// The column count sits unshifted in flags and the delimiter character eight bits up. A zero
	// in either selects the default, a blank or 16 columns.
	delim = (flags & HD_DELIM_MASK) != 0 ? (flags & HD_DELIM_MASK) >> 8 : ' ';
	cols = (flags & HD_COLUMN_MASK) != 0 ? (flags & HD_COLUMN_MASK) : 16;

	for (i = 0; i < length; i += cols) {
		if (hdr != nullptr)
			printf("%s", hdr);
		if ((flags & HD_OMIT_COUNT) == 0)
			printf("%04x  ", i);
		if ((flags & HD_OMIT_HEX) == 0) {
			for (j = 0; j < cols; j++) {
				k = i + j;
				// Past the end, three blanks stand for the delimiter and two digits, which keeps
				// the character column of a short last line aligned.
				if (k < length)
					printf("%c%02x", delim, cp[k]);
				else
					printf("   ");
			}
		}
		if ((flags & HD_OMIT_CHARS) == 0) {
			printf("  |");
			for (j = 0; j < cols; j++) {
				k = i + j;
				if (k >= length)
					printf(" ");
				else if (cp[k] >= ' ' && cp[k] <= '~')
					printf("%c", cp[k]);
				else
					printf(".");
			}
			printf("|\n");
		}
	}
}

void dump_memory(const void *addr, int len, int (*pr)(const char *, ...))
{
	uintptr_t start, end, a;
	int col;

	if (pr == nullptr || len < 0)
		return;
	// Start is rounded down and end up to whole 4-byte words, so bytes around the request may be
	// shown too. Address 0x1002 with length 5 gives 0x1000 to 0x1008, two words.
	start = (uintptr_t)addr & ~(uintptr_t)3;
	end = ((uintptr_t)addr + (uintptr_t)len + 3) & ~(uintptr_t)3;
	pr("Memory dump of %d words starting at %p\n", (int)((end - start) / 4), (void *)start);
	for (a = start; a < end;) {
		pr("0x%08x: ", (u_int)a);
		for (col = 0; col < 4 && a < end; col++, a += 4)
			pr("%08x ", *(const uint32_t *)a);
		pr("\n");
	}
}

void log_console_buf(const char *buf, size_t len)
{
	size_t i;

	if (!log_console_output || len == 0)
		return;
	for (i = 0; i < len; i++)
		msglogchar((u_char)buf[i], LOG_CONSOLE_PRI);
	// A missing newline is supplied so that whatever is logged next starts its own line. Reading
	// buf[len - 1] relies on the zero-length return above.
	if (buf[len - 1] != '\n')
		msglogchar('\n', LOG_CONSOLE_PRI);
	msgbuftrigger = 1;
}
