// Device hints: environment variables "hint.<driver>.<unit>.<resource>=<value>".
#include "sys/bus_hints.h"
#include "sys/errno.h"
#include "sys/kenv.h"
#include "sys/sx.h"
#include "sys/systm.h"

// Hints come from the environment only; the compiled-in block is empty.
int hintmode = 0;
static char static_hints[] = { '\0', '\0' };

static int hints_decided;       // the source has been chosen
static int use_kenv;            // walk the dynamic table (under its lock)
static char *hintp;             // or this static block

static constexpr int HINT_NAMELEN = 32;
static constexpr int HINT_VALLEN = 128;

// Fields of one hint, parsed as "hint.%32[^.].%d.%32[^=]=%128s" would.
struct hint_fields {
	const char *name;
	int namelen;
	int unit;
	const char *resname;
	int resnamelen;
	const char *value;       // in the entry
	char valbuf[HINT_VALLEN + 1];
};

// A run of 1..max characters other than stop.
static const char *scan_set(const char *p, char stop, int max, int *len)
{
	// Running into max is not reported here. The caller notices because the next character is not
	// the separator: a 33-character driver name stops after 32 with p on a letter instead of '.',
	// and the hint is rejected.
	int n = 0;
	while (p[n] != '\0' && p[n] != stop && n < max)
		n++;
	*len = n;
	return n == 0 ? nullptr : p + n;
}

// For "hint.uart.0.at=isa" the result is name "uart" with length 4, unit 0, resname "at" with
// length 2 and value "isa". The names point into the entry and are not terminated there, so they
// are only usable with their lengths. On false, f may be partly filled.
static bool hint_parse(const char *cp, struct hint_fields *f)
{
	if (strncmp(cp, "hint.", 5) != 0)
		return false;
	const char *p = cp + 5;
	f->name = p;
	if ((p = scan_set(p, '.', HINT_NAMELEN, &f->namelen)) == nullptr || *p != '.')
		return false;
	p++;
	while (isspace(*p))
		p++;
	const char *digits = p;
	bool neg = false;
	// The sign has to be accepted for wildcard hints, whose unit is written as -1.
	if (*p == '-' || *p == '+')
		neg = *p++ == '-';
	if (!isdigit(*p))
		return false;
	long unit = 0;
	while (isdigit(*p)) {
		unit = unit * 10 + (*p - '0');
		if (unit > INT32_MAX)
			unit = INT32_MAX;
		p++;
	}
	(void)digits;
	f->unit = (int)(neg ? -unit : unit);
	if (*p != '.')
		return false;
	p++;
	f->resname = p;
	if ((p = scan_set(p, '=', HINT_NAMELEN, &f->resnamelen)) == nullptr || *p != '=')
		return false;
	p++;
	while (isspace(*p))
		p++;
	int n = 0;
	// Only the first word, cut at HINT_VALLEN, is kept for matching, while f->value runs to the
	// end of the entry. With "=5 7", valbuf holds "5" and value reads "5 7".
	while (p[n] != '\0' && !isspace(p[n]) && n < HINT_VALLEN) {
		f->valbuf[n] = p[n];
		n++;
	}
	if (n == 0)
		return false;
	f->valbuf[n] = '\0';
	f->value = p;
	return true;
}

static bool field_is(const char *field, int fieldlen, const char *want)
{
	// A null want matches anything. Comparing lengths first keeps "uart" from matching "uart2" and
	// means the field needs no terminator.
	return want == nullptr || ((int)strlen(want) == fieldlen && strncmp(field, want, (size_t)fieldlen) == 0);
}

static int res_find(int *line, int *startln, const char *name, int *unit, const char *resname,
    const char *value, const char **ret_name, int *ret_namelen, int *ret_unit,
    const char **ret_resname, int *ret_resnamelen, const char **ret_value)
{
	if (!hints_decided) {
		switch (hintmode) {
		// Until the dynamic table exists, lookups read the early environment and the choice stays
		// open, so each call tests again. The first call after dynamic_kenv is set switches to the
		// table for good.
		case 0:
			if (dynamic_kenv) {
				use_kenv = 1;
				hints_decided = 1;
			} else {
				hintp = kern_envp;
			}
			break;
		case 2: {
			bool any = false;
			if (kern_envp != nullptr)
				for (char *cp = kern_envp; *cp != '\0'; cp += strlen(cp) + 1)
					if (strncmp(cp, "hint.", 5) == 0) {
						any = true;
						break;
					}
			// The environment is taken only if it holds at least one hint.
			hintp = any ? kern_envp : static_hints;
			hints_decided = 1;
			break;
		}
		default:
			hintp = static_hints;
			hints_decided = 1;
			break;
		}
	}

	char *cp = nullptr;
	int i = 0;
	if (use_kenv) {
		sx_slock(&kenv_lock);
		cp = kenvp[0];
		if (cp == nullptr) {
			sx_sunlock(&kenv_lock);
			return ENOENT;
		}
	} else {
		cp = hintp;
	}
	bool hit = false;
	struct hint_fields f;
	// The table ends with a null pointer and a static block with an empty string; this condition
	// covers both. Entries that are not hints still count as lines, so an anchor is a position
	// among all variables.
	while (cp != nullptr && *cp != '\0') {
		(*line)++;
		if (strncmp(cp, "hint.", 5) == 0) {
			if (!hint_parse(cp, &f)) {
				printf("CONFIG: invalid hint '%s'\n", cp);
				// Spoiling the prefix makes later scans pass over the entry, so the complaint is
				// printed once.
				cp[0] = 'H';
			} else if ((startln == nullptr || *startln < 0 || *line >= *startln) &&
			    field_is(f.name, f.namelen, name) && (unit == nullptr || *unit == f.unit) &&
			    field_is(f.resname, f.resnamelen, resname) &&
			    (value == nullptr || strcmp(value, f.valbuf) == 0)) {
				hit = true;
				break;
			}
		}
		if (use_kenv)
			cp = kenvp[++i];
		else
			cp += strlen(cp) + 1;
	}
	if (use_kenv)
		sx_sunlock(&kenv_lock);
	if (!hit)
		return ENOENT;
	if (startln != nullptr)
		*startln = *line + 1;
	if (ret_name != nullptr)
		*ret_name = f.name;
	if (ret_namelen != nullptr)
		*ret_namelen = f.namelen;
	if (ret_unit != nullptr)
		*ret_unit = f.unit;
	if (ret_resname != nullptr)
		*ret_resname = f.resname;
	if (ret_resnamelen != nullptr)
		*ret_resnamelen = f.resnamelen;
	if (ret_value != nullptr)
		*ret_value = f.value;
	return 0;
}

// Once for the exact unit and, when the caller named a unit and nothing
// matched, once more with unit -1: a wildcard hint serves any unit.
static int resource_find(int *line, int *startln, const char *name, int *unit, const char *resname,
    const char *value, const char **ret_name, int *ret_namelen, int *ret_unit,
    const char **ret_resname, int *ret_resnamelen, const char **ret_value)
{
	// A failed pass leaves *line advanced over the entries it walked, so the second pass must
	// count from the same start to number them alike.
	int savedline = *line;
	int error = res_find(line, startln, name, unit, resname, value, ret_name, ret_namelen, ret_unit,
	    ret_resname, ret_resnamelen, ret_value);
	if (error == ENOENT && unit != nullptr) {
		int wildcard = -1;
		*line = savedline;
		error = res_find(line, startln, name, &wildcard, resname, value, ret_name, ret_namelen,
		    ret_unit, ret_resname, ret_resnamelen, ret_value);
	}
	return error;
}

// The value parsed as an unsigned number in any base.
static int hint_number(const char *str, unsigned long *out)
{
	// strtoul would turn an empty string into 0 with nothing left over, so it has to be refused
	// separately.
	if (*str == '\0')
		return EFTYPE;
	char *op;
	// Base 0 lets the prefix decide: "0x10" gives 16 and "010" gives 8. Anything after the digits,
	// even a blank, yields EFTYPE.
	unsigned long val = strtoul(str, &op, 0);
	if (*op != '\0')
		return EFTYPE;
	*out = val;
	return 0;
}

int resource_int_value(const char *name, int unit, const char *resname, int *result)
{
	const char *str;
	int line = 0;
	int error = resource_find(&line, nullptr, name, &unit, resname, nullptr, nullptr, nullptr,
	    nullptr, nullptr, nullptr, &str);
	if (error)
		return error;
	// A negative hint survives the unsigned parse: strtoul wraps "-5" around and the cast brings
	// it back to -5.
	unsigned long val;
	if ((error = hint_number(str, &val)) != 0)
		return error;
	*result = (int)val;
	return 0;
}

int resource_long_value(const char *name, int unit, const char *resname, long *result)
{
	const char *str;
	int line = 0;
	int error = resource_find(&line, nullptr, name, &unit, resname, nullptr, nullptr, nullptr,
	    nullptr, nullptr, nullptr, &str);
	if (error)
		return error;
	unsigned long val;
	if ((error = hint_number(str, &val)) != 0)
		return error;
	*result = (long)val;
	return 0;
}

// The result points into the environment entry and is not a copy, so the caller must not free it.
int resource_string_value(const char *name, int unit, const char *resname, const char **result)
{
	const char *str;
	int line = 0;
	int error = resource_find(&line, nullptr, name, &unit, resname, nullptr, nullptr, nullptr,
	    nullptr, nullptr, nullptr, &str);
	if (error)
		return error;
	*result = str;
	return 0;
}

// The names resource_find_match hands out live in a small ring.
static char hint_name_ring[256];
static int hint_name_pos;

static const char *resource_string_copy(const char *s, int len)
{
	if (len > 255)
		return nullptr;
	// A name that does not fit restarts at the front and overwrites the oldest ones. Names of 32
	// characters take 33 bytes each, so seven fit and the eighth replaces the first; callers must
	// use or copy a name before then.
	if (hint_name_pos + len + 1 > 255)
		hint_name_pos = 0;
	char *ret = hint_name_ring + hint_name_pos;
	bcopy(s, ret, (size_t)len);
	ret[len] = '\0';
	hint_name_pos += len + 1;
	return ret;
}

int resource_find_match(int *anchor, const char **name, int *unit, const char *resname, const char *value)
{
	const char *found;
	int len, line = 0;
	// Here unit is only an output. No unit is asked for, so the wildcard pass does not run.
	int error = resource_find(&line, anchor, nullptr, nullptr, resname, value, &found, &len, unit,
	    nullptr, nullptr, nullptr);
	if (error == 0)
		*name = resource_string_copy(found, len);
	return error;
}

// To list all units of one driver, start with *anchor at 0 and call again with the same anchor
// until ENOENT.
int resource_find_dev(int *anchor, const char *name, int *unit, const char *resname, const char *value)
{
	int line = 0;
	return resource_find(&line, anchor, name, nullptr, resname, value, nullptr, nullptr, unit,
	    nullptr, nullptr, nullptr);
}

int resource_disabled(const char *name, int unit)
{
	int value;
	// A missing hint and one that is not a number both count as not disabled.
	if (resource_int_value(name, unit, "disabled", &value) != 0)
		return 0;
	return value;
}
