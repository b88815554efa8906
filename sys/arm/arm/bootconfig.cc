// Boot options written as a name, "=" and a value, separated by spaces or
// tabs; a boolean may stand alone, or negated with a leading '!'.
#include "machine/cpufunc.h"
#include "sys/libkern.h"
#include "sys/systm.h"

static bool opt_space(char c) { return c == ' ' || c == '\t'; }

int get_bootconf_option(char *string, const char *name, int type, void *result)
{
	type &= BOOTOPT_TYPE_MASK;
	if (string == nullptr || name == nullptr || type > BOOTOPT_TYPE_HEXINT)
		return 0;
	size_t namelen = strlen(name);
	char *p = string;
	for (;;) {
		while (opt_space(*p))
			p++;
		if (*p == '\0')
			return 0;
		bool not_flag = false;
		if (type == BOOTOPT_TYPE_BOOLEAN && *p == '!') {
			not_flag = true;
			p++;
		}
		char *tok = p;
		while (*p != '\0' && *p != '=' && !opt_space(*p))
			p++;
		size_t toklen = (size_t)(p - tok);
		bool has_value = *p == '=';
		// The whole name must match: a token that is only its prefix
		// (or empty) names another option.
		if ((type == BOOTOPT_TYPE_BOOLEAN || has_value) && toklen == namelen && strncmp(tok, name, toklen) == 0) {
			char *value = has_value ? p + 1 : p;
			switch (type) {
			case BOOTOPT_TYPE_BOOLEAN:
				*(int *)result = has_value ? strtoul(value, nullptr, 10) != 0 : !not_flag;
				break;
			case BOOTOPT_TYPE_STRING: *(char **)result = value; break;
			case BOOTOPT_TYPE_INT: *(int *)result = (int)strtoul(value, nullptr, 10); break;
			case BOOTOPT_TYPE_BININT: *(int *)result = (int)strtoul(value, nullptr, 2); break;
			default: *(int *)result = (int)strtoul(value, nullptr, 16); break;
			}
			return 1;
		}
		while (*p != '\0' && !opt_space(*p))
			p++;
	}
}
