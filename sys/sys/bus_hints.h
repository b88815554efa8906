#ifndef _SYS_BUS_HINTS_H_
#define _SYS_BUS_HINTS_H_

// Device hints from the kernel environment:
// "hint.<driver>.<unit>.<resource>=<value>"; a unit of -1 serves every unit
// without a hint of its own. Each returns 0, ENOENT when nothing matches, or
// EFTYPE for a number that does not parse.
extern int hintmode;   // 0 environment, 1 compiled-in block, 2 environment if it has hints

int resource_int_value(const char *name, int unit, const char *resname, int *result);
int resource_long_value(const char *name, int unit, const char *resname, long *result);
int resource_string_value(const char *name, int unit, const char *resname, const char **result);
int resource_disabled(const char *name, int unit);
// The next hint after *anchor (a line number, advanced past the hit) with
// that resource and value: its driver name and unit.
int resource_find_match(int *anchor, const char **name, int *unit, const char *resname, const char *value);
// The same for one driver: its unit.
int resource_find_dev(int *anchor, const char *name, int *unit, const char *resname, const char *value);

#endif
