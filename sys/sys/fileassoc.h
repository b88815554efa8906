#ifndef _SYS_FILEASSOC_H_
#define _SYS_FILEASSOC_H_

// File associations: small named values that kernel components attach to
// program files. A component registers its hook name once; values are
// added per file through the hook's add callback, which may replace the
// value by its own record, and removed through its cleanup callback, which
// may refuse. A hosted process's program file is its image.
#include "sys/types.h"

struct proc;

inline constexpr int FILEASSOC_NHOOKS = 8;
inline constexpr int FILEASSOC_NVALUES = 32;
// The operation code of callbacks on a file's value.
inline constexpr int FILEASSOC_OP_FILE = 1;

// (value, size, operation): 0, or an errno that keeps the value.
typedef int (*fileassoc_cleanup_t)(void *data, size_t size, int op);
// (value slot, size slot, operation, old-value slot): 0 or an errno; the
// old-value slot receives what the caller handed in and must release. A
// hook with an add callback owns the value it leaves and releases it in its
// cleanup.
typedef int (*fileassoc_add_t)(void **data, size_t *size, int op, void **old);

// The hook's handle, or -1 when all slots are used or the name is taken.
int fileassoc_register(const char *name, fileassoc_cleanup_t cleanup, fileassoc_add_t add);
int fileassoc_deregister(int id);
// Attaches a copy of len bytes to the file for the hook: 0, EINVAL for a
// bad handle or empty value, EEXIST when the file has one, ENOSPC when the
// table is full, or the add callback's errno.
int fileassoc_add(const void *file, int id, const void *data, size_t len);
// Removes the file's value for the hook: 0, ENOENT, or the cleanup's errno.
int fileassoc_clear(const void *file, int id);
// The file's value for the hook and its size, or null (size 0).
void *fileassoc_lookup(const void *file, int id, size_t *size);
// The program file of a process, or null.
const void *fileassoc_proc_file(const struct proc *p);

#endif
