// Formatted input from a string: sscanf and vsscanf. Integer, character,
// string, scan-set, pointer and count conversions with field widths,
// assignment suppression and the length modifiers; no floating point.
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "sys/libkern.h"
#include "sys/systm.h"

namespace {

enum scan_len { LEN_HH, LEN_H, LEN_DEFAULT, LEN_L, LEN_LL, LEN_J, LEN_Z, LEN_T };

// A field of width 0 means "no width": as wide as the input allows.
constexpr int NO_WIDTH = INT_MAX;

// The integer conversion's value into the argument its length modifier
// names, truncated to that width as a cast would.
void scan_store_int(va_list *ap, enum scan_len len, u_quad_t v)
{
	switch (len) {
	case LEN_HH: *va_arg(*ap, signed char *) = (signed char)v; break;
	case LEN_H: *va_arg(*ap, short *) = (short)v; break;
	case LEN_DEFAULT: *va_arg(*ap, int *) = (int)v; break;
	case LEN_L: *va_arg(*ap, long *) = (long)v; break;
	case LEN_LL: *va_arg(*ap, long long *) = (long long)v; break;
	case LEN_J: *va_arg(*ap, intmax_t *) = (intmax_t)v; break;
	case LEN_Z: *va_arg(*ap, size_t *) = (size_t)v; break;
	case LEN_T: *va_arg(*ap, ptrdiff_t *) = (ptrdiff_t)v; break;
	}
}

int digit_value(int c)
{
	if (isdigit(c))
		return c - '0';
	if (isalpha(c))
		return tolower(c) - 'a' + 10;
	return 99;
}

// Reads an integer of at most width characters at *inp: sign, the base's
// prefix ("0x" only when a hex digit follows within the field; base 0 picks
// 8 or 10 from a leading 0), digits. False when no digit was read.
bool scan_integer(const unsigned char **inp, int width, int base, u_quad_t *out)
{
	const unsigned char *s = *inp;
	int left = width;
	bool neg = false;
	if (left > 0 && (*s == '+' || *s == '-')) {
		neg = *s == '-';
		s++;
		left--;
	}
	if ((base == 0 || base == 16) && left >= 3 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
	    isxdigit(s[2])) {
		s += 2;
		left -= 2;
		base = 16;
	}
	if (base == 0)
		base = (left > 0 && *s == '0') ? 8 : 10;
	u_quad_t acc = 0;
	bool any = false;
	while (left > 0 && *s != '\0' && digit_value(*s) < base) {
		u_quad_t d = (u_quad_t)digit_value(*s);
		// Past 64 bits the value saturates, as strtouq's does.
		if (acc > (UINT64_MAX - d) / (u_quad_t)base)
			acc = UINT64_MAX;
		else
			acc = acc * (u_quad_t)base + d;
		any = true;
		s++;
		left--;
	}
	if (!any)
		return false;
	*inp = s;
	*out = neg ? (u_quad_t)0 - acc : acc;
	return true;
}

// The scan set of a %[ conversion, from just after the '['; returns the
// character after the closing ']', or null when there is none.
const unsigned char *scan_set(const unsigned char *f, bool set[256])
{
	bool negate = false;
	if (*f == '^') {
		negate = true;
		f++;
	}
	for (int i = 0; i < 256; i++)
		set[i] = false;
	// A ']' first is a member, not the end.
	if (*f == ']') {
		set[(unsigned char)']'] = true;
		f++;
	}
	while (*f != ']') {
		if (*f == '\0')
			return nullptr;
		int c = *f++;
		if (*f == '-' && f[1] != ']' && f[1] != '\0' && f[1] >= c) {
			for (int d = c; d <= f[1]; d++)
				set[d] = true;
			f += 2;
		} else
			set[c] = true;
	}
	if (negate) {
		for (int i = 0; i < 256; i++)
			set[i] = !set[i];
	}
	set[0] = false;
	return f + 1;
}

} // namespace

int vsscanf(const char *str, const char *fmt, va_list ap0)
{
	va_list ap;
	va_copy(ap, ap0);
	const unsigned char *in = (const unsigned char *)str;
	const unsigned char *f = (const unsigned char *)fmt;
	int assigned = 0;
	bool converted = false;      // some conversion completed
	bool input_failure = false;  // the input ended where a field was due
	while (*f != '\0') {
		if (isspace(*f)) {
			while (isspace(*f))
				f++;
			while (isspace(*in))
				in++;
			continue;
		}
		if (*f != '%' || f[1] == '%') {
			if (*f == '%') {
				f++;
				while (isspace(*in))
					in++;
			}
			if (*in == '\0') {
				input_failure = true;
				break;
			}
			if (*in != *f)
				break;
			in++;
			f++;
			continue;
		}
		f++;
		bool suppress = false;
		if (*f == '*') {
			suppress = true;
			f++;
		}
		int width = 0;
		while (isdigit(*f)) {
			width = width > (INT_MAX - 9) / 10 ? INT_MAX : width * 10 + (*f - '0');
			f++;
		}
		if (width == 0)
			width = NO_WIDTH;
		enum scan_len len = LEN_DEFAULT;
		switch (*f) {
		case 'h':
			len = f[1] == 'h' ? LEN_HH : LEN_H;
			f += f[1] == 'h' ? 2 : 1;
			break;
		case 'l':
			len = f[1] == 'l' ? LEN_LL : LEN_L;
			f += f[1] == 'l' ? 2 : 1;
			break;
		case 'q': len = LEN_LL; f++; break;
		case 'j': len = LEN_J; f++; break;
		case 'z': len = LEN_Z; f++; break;
		case 't': len = LEN_T; f++; break;
		}
		int conv = *f++;
		if (conv == '\0')
			break;
		if (conv == 'n') {
			if (!suppress)
				scan_store_int(&ap, len, (u_quad_t)(in - (const unsigned char *)str));
			continue;
		}
		// Every conversion but %c and %[ skips leading white space.
		if (conv != 'c' && conv != '[') {
			while (isspace(*in))
				in++;
		}
		if (*in == '\0') {
			input_failure = true;
			break;
		}
		bool ok = true;
		switch (conv) {
		case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'p': {
			int base = conv == 'd' || conv == 'u' ? 10 : conv == 'i' ? 0 : conv == 'o' ? 8 : 16;
			u_quad_t v;
			if (!scan_integer(&in, width, base, &v)) {
				ok = false;
				break;
			}
			if (suppress)
				break;
			if (conv == 'p')
				*va_arg(ap, void **) = (void *)(uintptr_t)v;
			else
				scan_store_int(&ap, len, v);
			assigned++;
			break;
		}
		case 'c': {
			int n = width == NO_WIDTH ? 1 : width;
			char *dst = suppress ? nullptr : va_arg(ap, char *);
			int i = 0;
			for (; i < n && *in != '\0'; i++, in++) {
				if (dst != nullptr)
					dst[i] = (char)*in;
			}
			// Fewer characters than the width asks: an input failure.
			if (i < n) {
				input_failure = true;
				ok = false;
				break;
			}
			if (!suppress)
				assigned++;
			break;
		}
		case 's': {
			char *dst = suppress ? nullptr : va_arg(ap, char *);
			for (int i = 0; i < width && *in != '\0' && !isspace(*in); i++, in++) {
				if (dst != nullptr)
					*dst++ = (char)*in;
			}
			if (dst != nullptr) {
				*dst = '\0';
				assigned++;
			}
			break;
		}
		case '[': {
			bool set[256];
			f = scan_set(f, set);
			if (f == nullptr) {
				ok = false;
				break;
			}
			char *dst = suppress ? nullptr : va_arg(ap, char *);
			int i = 0;
			for (; i < width && set[*in]; i++, in++) {
				if (dst != nullptr)
					dst[i] = (char)*in;
			}
			if (i == 0) {
				ok = false;
				break;
			}
			if (dst != nullptr) {
				dst[i] = '\0';
				assigned++;
			}
			break;
		}
		default:
			ok = false;
			break;
		}
		if (!ok || f == nullptr)
			break;
		converted = true;
	}
	va_end(ap);
	return input_failure && !converted ? -1 : assigned;
}

int sscanf(const char *str, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsscanf(str, fmt, ap);
	va_end(ap);
	return n;
}
