// Number parsing: strtol, strtoul, strtoq, strtouq, MAC addresses.
#include "sys/libkern.h"

#include <climits>

// Parses magnitude and sign; reports overflow of 64 bits.
static u_quad_t parse_u64(const char *nptr, char **endptr, int base, bool *neg, bool *overflow)
{
	const char *s = nptr;
	int c;
	*neg = false;
	*overflow = false;
	do {
		c = (unsigned char)*s++;
	} while (isspace(c));
	if (c == '-') {
		*neg = true;
		c = (unsigned char)*s++;
	} else if (c == '+')
		c = (unsigned char)*s++;
	if ((base == 0 || base == 16) && c == '0' && (*s == 'x' || *s == 'X') && isxdigit((unsigned char)s[1])) {
		c = (unsigned char)s[1];
		s += 2;
		base = 16;
	}
	if (base == 0)
		base = c == '0' ? 8 : 10;
	u_quad_t acc = 0;
	bool any = false;
	for (;; c = (unsigned char)*s++) {
		int d;
		if (isdigit(c))
			d = c - '0';
		else if (isalpha(c))
			d = tolower(c) - 'a' + 10;
		else
			break;
		if (d >= base)
			break;
		any = true;
		if (acc > (UINT64_MAX - (u_quad_t)d) / (u_quad_t)base)
			*overflow = true;
		acc = acc * (u_quad_t)base + (u_quad_t)d;
	}
	if (endptr != nullptr)
		*endptr = (char *)(any ? s - 1 : nptr);
	return acc;
}

u_quad_t strtouq(const char *nptr, char **endptr, int base)
{
	bool neg, ovf;
	u_quad_t v = parse_u64(nptr, endptr, base, &neg, &ovf);
	if (ovf)
		return UINT64_MAX;
	return neg ? (u_quad_t)(-(quad_t)v) : v;
}

quad_t strtoq(const char *nptr, char **endptr, int base)
{
	bool neg, ovf;
	u_quad_t v = parse_u64(nptr, endptr, base, &neg, &ovf);
	if (neg) {
		if (ovf || v > (u_quad_t)INT64_MAX + 1)
			return INT64_MIN;
		return (quad_t)(0 - v);
	}
	if (ovf || v > (u_quad_t)INT64_MAX)
		return INT64_MAX;
	return (quad_t)v;
}

unsigned long strtoul(const char *nptr, char **endptr, int base)
{
	bool neg, ovf;
	u_quad_t v = parse_u64(nptr, endptr, base, &neg, &ovf);
	if (ovf || v > ULONG_MAX)
		return ULONG_MAX;
	return neg ? (unsigned long)(0 - v) : (unsigned long)v;
}

long strtol(const char *nptr, char **endptr, int base)
{
	quad_t v = strtoq(nptr, endptr, base);
	if (v > LONG_MAX)
		return LONG_MAX;
	if (v < LONG_MIN)
		return LONG_MIN;
	return (long)v;
}

bool mac_addr_parse(const char *s, uint8_t out[6])
{
	uint8_t mac[6];
	for (int i = 0; i < 6; i++) {
		char *end = nullptr;
		unsigned long v = strtoul(s, &end, 16);
		if (end == s || v > 0xff || (i < 5 ? *end != ':' : *end != '\0'))
			return false;
		mac[i] = (uint8_t)v;
		s = end + 1;
	}
	memcpy(out, mac, sizeof(mac));
	return true;
}
