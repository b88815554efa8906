// File associations: the registry of association names, the per-mount
// tables of file entries and their values. Changes come from the device
// and unmount under Giant; other components look values up by vnode.
#include "sys/fileassoc.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/queue.h"
#include "sys/systm.h"
#include "sys/vnode.h"

namespace {

// Attaches values to files and mounts under small integer ids, an id being the slot index in the
// fixed hook array. A mount has at most one table, found by walking a list, and the table hashes
// its file entries by a 32-bit key, with one value slot per id. An id must be registered before a
// value can be added under it. The adders take over the value they are given, run the optional
// convert step and store the result, while release_value empties a slot through the cleanup or a
// plain free.
struct fileassoc_hook {
	char name[FILEASSOC_NAMELEN];
	fileassoc_cleanup_t cleanup;
	fileassoc_convert_t convert;
	bool used;
};

struct fileassoc_alias {
	char alias[FILEASSOC_NAMELEN];
	char target[FILEASSOC_NAMELEN];
	bool used;
};

struct fileassoc_value {
	void *value;
	uint32_t length;
};

} // namespace

// Declared outside the unnamed namespace because fileassoc_file_lookup hands out pointers to it. A
// null value pointer marks an empty slot, and an entry may stay linked with all its slots empty.
struct fileassoc_entry {
	uint32_t key;
	fileassoc_value values[FILEASSOC_NHOOKS];
	LIST_ENTRY(fileassoc_entry) links;
};

namespace {

LIST_HEAD(fileassoc_bucket, fileassoc_entry);

// The mask is nbuckets - 1, which picks a valid bucket only because nbuckets is a power of two.
// The values here belong to the mount as a whole, apart from those of its files.
struct fileassoc_table {
	fileassoc_bucket *buckets;
	uint32_t nbuckets;
	struct mount *mount;
	uint32_t mask;
	fileassoc_value values[FILEASSOC_NHOOKS];
	LIST_ENTRY(fileassoc_table) links;
};

fileassoc_hook fileassoc_hooks[FILEASSOC_NHOOKS];
int fileassoc_nhooks;
fileassoc_alias fileassoc_aliases[FILEASSOC_NALIASES];
int fileassoc_naliases;
LIST_HEAD(, fileassoc_table) fileassoc_tables = LIST_HEAD_INITIALIZER(fileassoc_tables);

bool id_in_use(int id) { return id >= 0 && id < FILEASSOC_NHOOKS && fileassoc_hooks[id].used; }

fileassoc_table *table_of(struct mount *mp)
{
	if (mp == nullptr)
		return nullptr;
	fileassoc_table *t;
	LIST_FOREACH(t, &fileassoc_tables, links)
		if (t->mount == mp)
			return t;
	return nullptr;
}

// Values of an association without a cleanup belong to the table.
int release_value(int id, fileassoc_value &v, int kind)
{
	// An empty slot counts as released, so clearing twice succeeds and a table delete that stopped
	// halfway can be run again.
	if (v.value == nullptr)
		return 0;
	const fileassoc_hook &h = fileassoc_hooks[id];
	if (h.cleanup != nullptr) {
		// A nonzero result refuses the release: the slot keeps its value and the caller gets the
		// error.
		int error = h.cleanup(v.value, v.length, kind);
		if (error != 0)
			return error;
	} else {
		free(v.value, M_TEMP);
	}
	v.value = nullptr;
	v.length = 0;
	return 0;
}

// Runs the convert step; on failure the value is gone (handed back or not).
int convert_value(int id, void **value, size_t *length, int kind)
{
	const fileassoc_hook &h = fileassoc_hooks[id];
	if (h.convert == nullptr)
		return 0;
	void *release = nullptr;
	// The convert step may overwrite *value, so the original pointer is kept for the failure path
	// below.
	void *given = *value;
	int error = h.convert(value, length, kind, &release);
	if (release != nullptr)
		free(release, M_TEMP);
	// A convert that fails without handing anything back leaves the original to be freed here.
	// Callers therefore must not free the value again after an error from this function.
	if (error != 0 && release == nullptr && given != nullptr)
		free(given, M_TEMP);
	return error;
}

// The key of a file: the hint, or its file id read with the vnode locked.
int file_key(struct vnode *vp, uint64_t hint, uint64_t *key)
{
	// A hint of 0 means that no hint was given, so 0 cannot be passed as a key this way.
	if (hint != 0) {
		*key = hint;
		return 0;
	}
	struct thread *td = curthread;
	int status = VOP_ISLOCKED(vp, td);
	// The vnode is locked here only if nobody holds the lock or another thread holds it
	// exclusively. Taking it again while this thread has it could deadlock, and the unlock below
	// must match this choice.
	bool lock = status == 0 || status == (int)LK_EXCLOTHER;
	if (lock)
		vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	struct vattr va;
	int error = VOP_GETATTR(vp, &va, td->td_ucred, td);
	if (lock)
		VOP_UNLOCK(vp, 0, td);
	if (error != 0)
		return error;
	*key = (uint64_t)(uint32_t)va.va_fileid;
	return 0;
}

fileassoc_entry *find_entry(fileassoc_table *t, uint64_t key)
{
	// Entries store only 32 bits of key, so a wider one is turned away: 0x100000005 would
	// otherwise match the entry of file 5.
	if (t == nullptr || (key >> 32) != 0)
		return nullptr;
	fileassoc_entry *e;
	LIST_FOREACH(e, &t->buckets[fileassoc_hash(key, t->mask)], links)
		if (e->key == (uint32_t)key)
			return e;
	return nullptr;
}

} // namespace

int fileassoc_debug;

uint32_t fileassoc_hash(uint64_t key, uint32_t mask)
{
	uint32_t h = 33554467u;
	for (int i = 0; i < 8; i++) {
		// Multiply, then xor, for the eight key bytes from the lowest up; the arithmetic wraps at
		// 32 bits. Entries are placed and found with this same function, so both sides must use
		// the same mask.
		h *= 16777619u;
		h ^= (uint8_t)(key >> (8 * i));
	}
	return h & mask;
}

int fileassoc_lookup_id(const char *name)
{
	if (name == nullptr)
		return -1;
	// Registered names win over aliases. An alias stores its target's name rather than an id, so
	// it takes a second search to resolve.
	for (int i = 0; i < FILEASSOC_NHOOKS; i++)
		if (fileassoc_hooks[i].used && strcmp(fileassoc_hooks[i].name, name) == 0)
			return i;
	for (const fileassoc_alias &a : fileassoc_aliases)
		if (a.used && strcmp(a.alias, name) == 0)
			for (int i = 0; i < FILEASSOC_NHOOKS; i++)
				if (fileassoc_hooks[i].used && strcmp(fileassoc_hooks[i].name, a.target) == 0)
					return i;
	return -1;
}

int fileassoc_register(const char *name, fileassoc_cleanup_t cleanup, fileassoc_convert_t convert)
{
	// The lookup also covers aliases, so a name cannot be both. The length test leaves room for
	// the terminating null, which means the copy below never truncates.
	if (name == nullptr || strlen(name) >= FILEASSOC_NAMELEN || fileassoc_lookup_id(name) >= 0)
		return -1;
	for (int i = 0; i < FILEASSOC_NHOOKS; i++) {
		fileassoc_hook &h = fileassoc_hooks[i];
		if (h.used)
			continue;
		strlcpy(h.name, name, sizeof(h.name));
		h.cleanup = cleanup;
		h.convert = convert;
		h.used = true;
		fileassoc_nhooks++;
		// The lowest free slot is taken, so an id given up by fileassoc_deregister can be handed
		// out again.
		return i;
	}
	return -1;
}

int fileassoc_deregister(int id)
{
	if (id < 0 || id >= FILEASSOC_NHOOKS)
		return EINVAL;
	fileassoc_hook &h = fileassoc_hooks[id];
	if (!h.used)
		return 0;
	// Aliases go first, because they are matched against h.name, which the memset below wipes.
	for (fileassoc_alias &a : fileassoc_aliases)
		if (a.used && strcmp(a.target, h.name) == 0) {
			memset(&a, 0, sizeof(a));
			fileassoc_naliases--;
		}
	memset(&h, 0, sizeof(h));
	fileassoc_nhooks--;
	return 0;
}

int fileassoc_register_alias(const char *alias, const char *target)
{
	if (alias == nullptr || target == nullptr || strlen(alias) >= FILEASSOC_NAMELEN ||
	    fileassoc_naliases >= FILEASSOC_NALIASES || fileassoc_lookup_id(alias) >= 0)
		return -1;
	int id = -1;
	// The target must be a registered name, not another alias, so aliases never chain. A match
	// also proves that the target fits its field.
	for (int i = 0; i < FILEASSOC_NHOOKS; i++)
		if (fileassoc_hooks[i].used && strcmp(fileassoc_hooks[i].name, target) == 0)
			id = i;
	if (id < 0)
		return -1;
	for (fileassoc_alias &a : fileassoc_aliases) {
		if (a.used)
			continue;
		strlcpy(a.alias, alias, sizeof(a.alias));
		strlcpy(a.target, target, sizeof(a.target));
		a.used = true;
		fileassoc_naliases++;
		return id;
	}
	return -1;
}

int fileassoc_deregister_alias(const char *alias)
{
	for (fileassoc_alias &a : fileassoc_aliases)
		if (alias != nullptr && a.used && strcmp(a.alias, alias) == 0) {
			memset(&a, 0, sizeof(a));
			fileassoc_naliases--;
			return 0;
		}
	return -1;
}

void fileassoc_init(void)
{
	memset(fileassoc_hooks, 0, sizeof(fileassoc_hooks));
	memset(fileassoc_aliases, 0, sizeof(fileassoc_aliases));
	fileassoc_nhooks = 0;
	fileassoc_naliases = 0;
}

int fileassoc_table_add(struct mount *mp, int size)
{
	// A null mount passes this test, since table_of finds nothing for it, and is refused just
	// below.
	if (table_of(mp) != nullptr)
		return EEXIST;
	if (mp == nullptr || size < 1)
		return EINVAL;
	// Rounds down to a power of two: a size of 100 gives 64, 128 stays 128, and 1 gives a single
	// bucket with mask 0.
	uint32_t n = 1;
	while (n <= (uint32_t)size / 2)
		n <<= 1;
	// A size no kernel memory can hold is refused, not waited for.
	auto *buckets = (fileassoc_bucket *)malloc((size_t)n * sizeof(fileassoc_bucket), M_TEMP, M_NOWAIT | M_ZERO);
	if (buckets == nullptr)
		return ENOMEM;
	auto *t = (fileassoc_table *)malloc(sizeof(fileassoc_table), M_TEMP, M_WAITOK | M_ZERO);
	t->buckets = buckets;
	for (uint32_t i = 0; i < n; i++)
		LIST_INIT(&t->buckets[i]);
	t->nbuckets = n;
	t->mask = n - 1;
	t->mount = mp;
	// A request made while the allocation slept may have won.
	if (table_of(mp) != nullptr) {
		free(t->buckets, M_TEMP);
		free(t, M_TEMP);
		return EEXIST;
	}
	LIST_INSERT_HEAD(&fileassoc_tables, t, links);
	return 0;
}

int fileassoc_table_delete(struct mount *mp)
{
	fileassoc_table *t = table_of(mp);
	if (t == nullptr)
		return EEXIST;
	for (uint32_t b = 0; b < t->nbuckets; b++) {
		// The head is taken again on each pass because the body unlinks and frees it.
		while (fileassoc_entry *e = LIST_FIRST(&t->buckets[b])) {
			for (int id = 0; id < FILEASSOC_NHOOKS; id++) {
				// A cleanup that refuses stops the delete with the table still linked. Entries
				// already freed are gone and slots already released are null, so a later call
				// carries on from here.
				int error = release_value(id, e->values[id], FILEASSOC_KIND_FILE);
				if (error != 0)
					return error;
			}
			LIST_REMOVE(e, links);
			free(e, M_TEMP);
		}
	}
	for (int id = 0; id < FILEASSOC_NHOOKS; id++)
		(void)release_value(id, t->values[id], FILEASSOC_KIND_TABLE);
	free(t->buckets, M_TEMP);
	LIST_REMOVE(t, links);
	free(t, M_TEMP);
	return 0;
}

// Empties one id's slot in the mount's file entries and in the table itself, but leaves the
// entries linked. A refusing cleanup ends the walk, and the buckets after it keep their values.
int fileassoc_table_clear(struct mount *mp, int id)
{
	fileassoc_table *t = table_of(mp);
	if (t == nullptr)
		return EEXIST;
	if (id < 0 || id >= FILEASSOC_NHOOKS)
		return EINVAL;
	for (uint32_t b = 0; b < t->nbuckets; b++) {
		fileassoc_entry *e;
		LIST_FOREACH(e, &t->buckets[b], links) {
			int error = release_value(id, e->values[id], FILEASSOC_KIND_FILE);
			if (error != 0)
				return error;
		}
	}
	(void)release_value(id, t->values[id], FILEASSOC_KIND_TABLE);
	return 0;
}

// Calls fn for the file values of one id; the table's own value is not passed. The walk reads the
// entry's link after fn returns, so fn must not delete entries of this table.
int fileassoc_table_run(struct mount *mp, int id, void (*fn)(void *value, size_t length))
{
	fileassoc_table *t = table_of(mp);
	if (t == nullptr)
		return EEXIST;
	if (id < 0 || id >= FILEASSOC_NHOOKS || fn == nullptr)
		return EINVAL;
	for (uint32_t b = 0; b < t->nbuckets; b++) {
		fileassoc_entry *e;
		LIST_FOREACH(e, &t->buckets[b], links)
			if (e->values[id].value != nullptr)
				fn(e->values[id].value, e->values[id].length);
	}
	return 0;
}

// Takes ownership of value, which must come from M_TEMP: on an error it is released here, not by
// the caller. An existing value is replaced, unlike in fileassoc_add_hint, and since it goes
// before the convert step, a failed convert leaves the slot empty.
int fileassoc_tabledata_add(struct mount *mp, int id, void *value, size_t length)
{
	fileassoc_table *t = table_of(mp);
	int error = t == nullptr ? EFAULT : !id_in_use(id) || length > UINT32_MAX ? EINVAL : 0;
	// A value stored before goes first: replacing it must not lose it.
	if (error == 0)
		error = release_value(id, t->values[id], FILEASSOC_KIND_TABLE);
	if (error != 0) {
		if (value != nullptr)
			free(value, M_TEMP);
		return error;
	}
	error = convert_value(id, &value, &length, FILEASSOC_KIND_TABLE);
	if (error != 0)
		return error;
	// Tested after the convert step, which may itself have produced a null or empty value.
	if (value == nullptr || length == 0) {
		if (value != nullptr)
			free(value, M_TEMP);
		return EFAULT;
	}
	t->values[id].value = value;
	t->values[id].length = (uint32_t)length;
	return 0;
}

int fileassoc_tabledata_clear(struct mount *mp, int id)
{
	fileassoc_table *t = table_of(mp);
	if (t == nullptr)
		return EFAULT;
	if (id < 0 || id >= FILEASSOC_NHOOKS)
		return EINVAL;
	return release_value(id, t->values[id], FILEASSOC_KIND_TABLE);
}

// Returns the stored pointer itself, not a copy, so it is good only until the value is cleared or
// replaced.
void *fileassoc_tabledata_lookup(struct mount *mp, int id, size_t *length)
{
	fileassoc_table *t = table_of(mp);
	void *v = t != nullptr && id >= 0 && id < FILEASSOC_NHOOKS ? t->values[id].value : nullptr;
	if (length != nullptr)
		*length = v != nullptr ? t->values[id].length : 0;
	return v;
}

struct fileassoc_entry *fileassoc_file_lookup(struct vnode *vp, uint64_t hint)
{
	if (vp == nullptr)
		return nullptr;
	fileassoc_table *t = table_of(vp->v_mount);
	// Leaving here spares files on mounts without a table the attribute read.
	if (t == nullptr)
		return nullptr;
	uint64_t key;
	if (file_key(vp, hint, &key) != 0)
		return nullptr;
	// The attribute read may have slept; the table may be gone.
	return find_entry(table_of(vp->v_mount), key);
}

void *fileassoc_lookup_hint(struct vnode *vp, int id, uint64_t hint, size_t *length)
{
	// The id is checked before the file lookup because it indexes values below.
	fileassoc_entry *e = id >= 0 && id < FILEASSOC_NHOOKS ? fileassoc_file_lookup(vp, hint) : nullptr;
	void *v = e != nullptr ? e->values[id].value : nullptr;
	if (length != nullptr)
		*length = v != nullptr ? e->values[id].length : 0;
	return v;
}

void *fileassoc_lookup(struct vnode *vp, int id, size_t *length) { return fileassoc_lookup_hint(vp, id, 0, length); }

void *fileassoc_lookup_proc(const struct proc *p, int id, size_t *length)
{
	struct vnode *vp = p != nullptr ? p->p_textvp : nullptr;
	// A file id of 0 is no key: it would read the attributes.
	if (vp == nullptr || p->p_textkey == 0) {
		if (length != nullptr)
			*length = 0;
		return nullptr;
	}
	// The nonzero key serves as the hint, so file_key neither locks the vnode nor reads its
	// attributes.
	return fileassoc_lookup_hint(vp, id, p->p_textkey, length);
}

// Takes ownership of value as fileassoc_tabledata_add does, but refuses with EEXIST when the slot
// is filled. The file's entry is made on demand and stays linked even if the value is then
// rejected.
int fileassoc_add_hint(struct vnode *vp, int id, void *value, size_t length, uint64_t hint)
{
	int error = 0;
	fileassoc_entry *e = nullptr;
	if (vp == nullptr || !id_in_use(id) || length > UINT32_MAX)
		error = EINVAL;
	else if ((e = fileassoc_file_lookup(vp, hint)) == nullptr) {
		// A null lookup may mean a failed attribute read, no table or no entry yet. The steps are
		// repeated one by one to tell these apart, and only the last leads to a new entry.
		uint64_t key;
		fileassoc_table *t;
		if (file_key(vp, hint, &key) != 0)
			error = ENOTDIR;
		else if ((e = find_entry(table_of(vp->v_mount), key)) != nullptr)
			;
		else if ((t = table_of(vp->v_mount)) == nullptr)
			error = ENOTDIR;
		else if ((key >> 32) != 0)
			error = EINVAL; // it could never be found again
		else {
			e = (fileassoc_entry *)malloc(sizeof(fileassoc_entry), M_TEMP, M_WAITOK | M_ZERO);
			e->key = (uint32_t)key;
			LIST_INSERT_HEAD(&t->buckets[fileassoc_hash(key, t->mask)], e, links);
		}
	}
	if (error == 0 && e->values[id].value != nullptr)
		error = EEXIST;
	if (error != 0) {
		if (value != nullptr)
			free(value, M_TEMP);
		return error;
	}
	error = convert_value(id, &value, &length, FILEASSOC_KIND_FILE);
	if (error != 0)
		return error;
	// The convert step may have changed the length, so the 32-bit limit is checked again before
	// the narrowing store.
	if (value == nullptr || length == 0 || length > UINT32_MAX) {
		if (value != nullptr)
			free(value, M_TEMP);
		return EFAULT;
	}
	e->values[id].value = value;
	e->values[id].length = (uint32_t)length;
	return 0;
}

int fileassoc_add(struct vnode *vp, int id, void *value, size_t length)
{
	return fileassoc_add_hint(vp, id, value, length, 0);
}

// Looks the file up by its file id, so an entry added under a different hint is not found. The
// entry itself remains, and clearing an empty slot succeeds.
int fileassoc_clear(struct vnode *vp, int id)
{
	fileassoc_entry *e = fileassoc_file_lookup(vp, 0);
	if (e == nullptr)
		return ENOENT;
	if (id < 0 || id >= FILEASSOC_NHOOKS)
		return EINVAL;
	return release_value(id, e->values[id], FILEASSOC_KIND_FILE);
}

int fileassoc_file_delete(struct vnode *vp)
{
	fileassoc_entry *e = fileassoc_file_lookup(vp, 0);
	if (e == nullptr)
		return ENOENT;
	// Every slot is released before the entry is unlinked, so a refusing cleanup leaves it
	// findable with its remaining values.
	for (int id = 0; id < FILEASSOC_NHOOKS; id++) {
		int error = release_value(id, e->values[id], FILEASSOC_KIND_FILE);
		if (error != 0)
			return error;
	}
	LIST_REMOVE(e, links);
	free(e, M_TEMP);
	return 0;
}
