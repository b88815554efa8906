#ifndef _SYS_FILEASSOC_H_
#define _SYS_FILEASSOC_H_

// File associations: small named values attached to files. A component
// registers its association once (ids 0..7 in registration order); values
// live per file in the table of the file's mount, keyed by file id, and
// are looked up by vnode. The device "fileassoc" loads them from user
// space; its records are in sys/sys/abi/fileassoc.h.
#include "sys/types.h"
#include "sys/abi/fileassoc.h"

struct mount;
struct proc;
struct vnode;

inline constexpr int FILEASSOC_NHOOKS = 8;
inline constexpr int FILEASSOC_NALIASES = 2;
// The kind argument of the callbacks.
inline constexpr int FILEASSOC_KIND_TABLE = 0;
inline constexpr int FILEASSOC_KIND_FILE = 1;

// (value, length, kind): 0, or an errno that stops the removal. An
// association with a cleanup owns its values and releases them there;
// values of one without are released (M_TEMP) by the table.
typedef int (*fileassoc_cleanup_t)(void *value, size_t length, int kind);
// (value slot, length slot, kind, release slot): 0, or an errno that
// refuses the value. It may replace the value; what it leaves in the
// release slot (M_TEMP) is released by the caller, on success or not.
typedef int (*fileassoc_convert_t)(void **value, size_t *length, int kind, void **release);

struct fileassoc_entry;

int fileassoc_register(const char *name, fileassoc_cleanup_t cleanup, fileassoc_convert_t convert);
int fileassoc_deregister(int id);
int fileassoc_register_alias(const char *alias, const char *target);
int fileassoc_deregister_alias(const char *alias);
int fileassoc_lookup_id(const char *name);
void fileassoc_init(void);

int fileassoc_table_add(struct mount *mp, int size);
int fileassoc_table_delete(struct mount *mp);
int fileassoc_table_clear(struct mount *mp, int id);
int fileassoc_table_run(struct mount *mp, int id, void (*fn)(void *value, size_t length));
// The value (M_TEMP) passes to the table whatever the result.
int fileassoc_tabledata_add(struct mount *mp, int id, void *value, size_t length);
int fileassoc_tabledata_clear(struct mount *mp, int id);
void *fileassoc_tabledata_lookup(struct mount *mp, int id, size_t *length);

void *fileassoc_lookup(struct vnode *vp, int id, size_t *length);
void *fileassoc_lookup_hint(struct vnode *vp, int id, uint64_t hint, size_t *length);
// A process's executable by the key kept at exec: no vnode lock is taken,
// so callers holding other locks may ask.
void *fileassoc_lookup_proc(const struct proc *p, int id, size_t *length);
struct fileassoc_entry *fileassoc_file_lookup(struct vnode *vp, uint64_t hint);
// The value (M_TEMP) passes to the table whatever the result: a refused
// value is released.
int fileassoc_add(struct vnode *vp, int id, void *value, size_t length);
int fileassoc_add_hint(struct vnode *vp, int id, void *value, size_t length, uint64_t hint);
int fileassoc_clear(struct vnode *vp, int id);
int fileassoc_file_delete(struct vnode *vp);

// The bucket of a key in a table of mask + 1 buckets.
uint32_t fileassoc_hash(uint64_t key, uint32_t mask);

extern int fileassoc_debug;

#endif
