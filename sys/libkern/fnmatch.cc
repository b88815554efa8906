// Shell-pattern matching for the kernel: '*', '?', bracket expressions
// ("[a-z]", "[!0-9]") and backslash escapes. No flag changes the rules: a
// '/' or a leading '.' is an ordinary character. Patterns come from user
// space, so the match keeps one backtracking point (the last '*') and
// takes at most pattern length times string length steps.
#include "sys/libkern.h"

// The bracket expression at p (just after '['): whether c is in it, and
// where the pattern goes on. A '[' without its ']' is an ordinary
// character (*next == nullptr).
static bool fnmatch_bracket(const char *p, char c, const char **next)
{
	bool negate = *p == '!';
	if (negate)
		p++;
	bool ok = false;
	bool first = true;
	for (;;) {
		char lo = *p;
		if (lo == '\0') {
			*next = nullptr;
			return false;
		}
		if (lo == ']' && !first)
			break;
		first = false;
		p++;
		if (lo == '\\' && *p != '\0')
			lo = *p++;
		char hi = lo;
		if (*p == '-' && p[1] != ']' && p[1] != '\0') {
			hi = p[1];
			p += 2;
			if (hi == '\\' && *p != '\0')
				hi = *p++;
		}
		if ((unsigned char)c >= (unsigned char)lo && (unsigned char)c <= (unsigned char)hi)
			ok = true;
	}
	*next = p + 1;
	return ok != negate;
}

int fnmatch(const char *pattern, const char *string, int flags)
{
	(void)flags;
	const char *p = pattern, *s = string;
	const char *star_p = nullptr, *star_s = nullptr;
	for (;;) {
		if (*p == '*') {
			while (*p == '*')
				p++;
			star_p = p;
			star_s = s;
			continue;
		}
		if (*s == '\0') {
			if (*p == '\0')
				return 0;
			return FNM_NOMATCH;
		}
		bool step = false;
		const char *np = p + 1;
		switch (*p) {
		case '\0':
			break;
		case '?':
			step = true;
			break;
		case '[': {
			const char *after;
			bool in = fnmatch_bracket(p + 1, *s, &after);
			if (after == nullptr)
				step = *s == '[';
			else {
				step = in;
				np = after;
			}
			break;
		}
		case '\\':
			if (p[1] != '\0') {
				step = p[1] == *s;
				np = p + 2;
			} else
				step = *s == '\\';
			break;
		default:
			step = *p == *s;
			break;
		}
		if (step) {
			p = np;
			s++;
			continue;
		}
		// Let the last '*' take one more character.
		if (star_p == nullptr)
			return FNM_NOMATCH;
		p = star_p;
		s = ++star_s;
	}
}
