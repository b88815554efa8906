// Packets of the remote serial protocol: "$", the payload, "#" and two hex
// digits of its sum. The payload comes from the line: it is bounded by the
// receive buffer and read only up to its end.
#include "gdb/gdb_int.h"
#include "machine/frame.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/systm.h"

// Frames, checks and encodes packets between the port in gdb_cur and the request loop.
// gdb_rx_begin stores one verified payload in gdb_rxbuf and rewinds gdb_rxpos, and the other
// gdb_rx functions consume it from there. gdb_tx_begin empties gdb_txbuf, the gdb_tx functions
// append to it, and gdb_tx_end sends it and waits for the acknowledgement. The state is static and
// has no lock, so one conversation at a time can use it.
static char gdb_rxbuf[GDB_BUFSZ];
static size_t gdb_rxlen, gdb_rxpos;
static char gdb_txbuf[GDB_TXBUFSZ];
static size_t gdb_txlen;

static int gdb_getc(void) { return gdb_cur != nullptr && gdb_cur->gdb_getc != nullptr ? gdb_cur->gdb_getc() : -1; }

static void gdb_putc(int c)
{
	if (gdb_cur != nullptr && gdb_cur->gdb_putc != nullptr)
		gdb_cur->gdb_putc(c);
}

static int hexval(int c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

static const char hexdigits[] = "0123456789abcdef";

int gdb_rx_begin(void)
{
	for (;;) {
		int c;
		// Skips whatever lies between packets, such as a stray acknowledgement.
		do
			if ((c = gdb_getc()) < 0)
				return EIO;
		while (c != '$');
		gdb_rxlen = 0;
		uint32_t sum = 0;
		bool too_long = false;
		for (;;) {
			if ((c = gdb_getc()) < 0)
				return EIO;
			if (c == '#')
				break;
			// Tested before the store, so a payload holds at most 334 characters.
			if (gdb_rxlen >= GDB_BUFSZ - 2) {
				too_long = true;
				break;
			}
			gdb_rxbuf[gdb_rxlen++] = (char)c;
			sum += (uint32_t)(unsigned char)c;
		}
		if (too_long) {
			gdb_putc('-');
			return ENOSPC;
		}
		int h = gdb_getc(), l = h < 0 ? -1 : gdb_getc();
		if (h < 0 || l < 0)
			return EIO;
		int hv = hexval(h), lv = hexval(l);
		// The sum is taken modulo 256 over the payload alone: a payload of "g" must be followed by
		// "#67". After the '-' the loop waits for the peer to send the packet again.
		if (hv < 0 || lv < 0 || (uint32_t)(hv * 16 + lv) != (sum & 0xFF)) {
			gdb_putc('-');
			printf("GDB: packet has invalid checksum\n");
			continue;
		}
		gdb_putc('+');
		gdb_rxpos = 0;
		return 0;
	}
}

int gdb_rx_char(void) { return gdb_rxpos < gdb_rxlen ? (unsigned char)gdb_rxbuf[gdb_rxpos++] : -1; }

// Compares a prefix, not the whole remainder, and advances only on a match, so a caller can try
// one text after another.
int gdb_rx_equal(const char *text)
{
	size_t n = strlen(text);
	if (gdb_rxlen - gdb_rxpos < n || memcmp(gdb_rxbuf + gdb_rxpos, text, n) != 0)
		return 0;
	gdb_rxpos += n;
	return 1;
}

int gdb_rx_varhex(uint64_t *vp)
{
	size_t start = gdb_rxpos;
	bool neg = false;
	if (gdb_rxpos < gdb_rxlen && gdb_rxbuf[gdb_rxpos] == '-') {
		neg = true;
		gdb_rxpos++;
	}
	uint64_t v = 0;
	size_t digits = 0;
	while (gdb_rxpos < gdb_rxlen && hexval(gdb_rxbuf[gdb_rxpos]) >= 0) {
		// Past 16 digits the oldest ones are shifted out, and the low 64 bits remain.
		v = (v << 4) | (uint64_t)hexval(gdb_rxbuf[gdb_rxpos++]);
		digits++;
	}
	if (digits == 0) {
		// Puts back a lone '-' as well, so a failed parse consumes nothing.
		gdb_rxpos = start;
		return -1;
	}
	*vp = neg ? 0 - v : v;
	return 0;
}

int gdb_rx_mem(uint32_t addr, size_t size)
{
	// The remaining payload must be exactly two digits per byte; a short or long one is refused
	// before memory is touched.
	if (gdb_rxlen - gdb_rxpos != 2 * size)
		return 0;
	// Checks all the digits first, so that bad input cannot leave memory half written. A failing
	// write in the second pass still can, as earlier bytes stay changed.
	for (size_t i = 0; i < size; i++) {
		int h = hexval(gdb_rxbuf[gdb_rxpos + 2 * i]), l = hexval(gdb_rxbuf[gdb_rxpos + 2 * i + 1]);
		if (h < 0 || l < 0)
			return 0;
	}
	for (size_t i = 0; i < size; i++) {
		char b = (char)(hexval(gdb_rxbuf[gdb_rxpos]) * 16 + hexval(gdb_rxbuf[gdb_rxpos + 1]));
		gdb_rxpos += 2;
		if (db_write_bytes(addr + (uint32_t)i, 1, &b) != 0)
			return 0;
	}
	return 1;
}

void gdb_tx_begin(char c)
{
	gdb_txlen = 0;
	if (c != 0)
		gdb_tx_char(c);
}

void gdb_tx_char(char c)
{
	// Characters beyond 511 are reported and dropped, and the reply goes out cut short.
	if (gdb_txlen >= GDB_TXBUFSZ - 1) {
		printf("gdb_txp:0x%p, &gdb_txbuf[%d]:0x%p\n", (void *)(gdb_txbuf + gdb_txlen), (int)(GDB_TXBUFSZ - 1),
		    (void *)&gdb_txbuf[GDB_TXBUFSZ - 1]);
		printf("gdb_txbuf[0]:0x%p\n", (void *)gdb_txbuf);
		printf("gdb_tx_char: gdb_txbuf over flow!!!\n");
		return;
	}
	gdb_txbuf[gdb_txlen++] = c;
}

void gdb_tx_hex(uint64_t v, int digits)
{
	// Highest digit first, padded to the given width: 5 with two digits is "05". Bits above that
	// width are lost.
	for (int i = digits - 1; i >= 0; i--)
		gdb_tx_char(hexdigits[(v >> (4 * i)) & 0xF]);
}

void gdb_tx_str(const char *s)
{
	while (*s != '\0')
		gdb_tx_char(*s++);
}

void gdb_tx_err(int error)
{
	gdb_tx_begin('E');
	gdb_tx_hex((uint64_t)(error & 0xFF), 2);
}

void gdb_tx_empty(void) { gdb_tx_begin(0); }

void gdb_tx_ok(void)
{
	gdb_tx_begin('O');
	gdb_tx_char('K');
}

int gdb_tx_mem(uint32_t addr, size_t size)
{
	for (size_t i = 0; i < size; i++) {
		unsigned char b;
		if (db_read_bytes(addr + (uint32_t)i, 1, (char *)&b) != 0)
			return 0;
		gdb_tx_hex(b, 2);
	}
	return 1;
}

// Registers of the stopped thread's frame: r0-r12, sp, lr, pc, eight
// floating-point registers and their status the host does not keep, cpsr.
void gdb_tx_reg(int regnum)
{
	size_t sz;
	const uint8_t *v = (const uint8_t *)gdb_cpu_getreg(regnum, &sz);
	// A register with no value is sent as 'x' digits, two per byte, so the registers after it keep
	// their place. gdb_cpu_getreg must set the size in this case too.
	if (v == nullptr) {
		for (size_t i = 0; i < 2 * sz; i++)
			gdb_tx_char('x');
		return;
	}
	// In memory order, as the target holds it.
	for (size_t i = 0; i < sz; i++)
		gdb_tx_hex(v[i], 2);
}

// Sent with run-length encoding until the peer answers '+'.
int gdb_tx_end(void)
{
	for (;;) {
		for (int i = 0; i < 4; i++)
			gdb_putc('|');
		gdb_putc('$');
		uint32_t sum = 0;
		// The checksum covers the characters as sent, after run-length encoding, but not the
		// framing around them.
		auto out = [&](char c) {
			gdb_putc(c);
			sum += (uint32_t)(unsigned char)c;
		};
		for (size_t i = 0; i < gdb_txlen;) {
			char c = gdb_txbuf[i];
			size_t j = i + 1;
			while (j < gdb_txlen && gdb_txbuf[j] == c)
				j++;
			size_t n = j - i - 1;
			i = j;
			out(c);
			// n counts the repeats after the first character. One run covers at most 97, as 97 +
			// 29 = 126 is '~', the last printable character. A run repeats the character before
			// it, so what is left needs a new literal: 100 zeros become "0*~" for 98 of them, then
			// two plain zeros.
			while (n >= 97) {
				out('*');
				out((char)(97 + 29));
				n -= 97;
				if (n > 0) {
					out(c);
					n--;
				}
			}
			if (n == 1) {
				out(c);
				n = 0;
			}
			// These counts would encode as characters with a meaning of their own: 7 gives '$', 6
			// '#', 14 '+' and 16 '-'. One more literal lowers the count. Seven drops to 6, which
			// the next test lowers to 5, sent as '"'.
			if (n == 7) {
				out(c);
				n--;
			}
			if (n == 6 || n == 14 || n == 16) {
				out(c);
				n--;
			}
			if (n >= 2) {
				out('*');
				out((char)(n + 29));
			}
		}
		gdb_putc('#');
		gdb_putc(hexdigits[(sum >> 4) & 0xF]);
		gdb_putc(hexdigits[sum & 0xF]);
		int c = gdb_getc();
		if (c < 0)
			return -1;
		// Any other answer sends the whole packet again; the buffer is still intact.
		if (c == '+')
			return 0;
	}
}
