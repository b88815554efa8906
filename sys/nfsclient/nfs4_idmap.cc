// Version 4 owner names: two caches (users, groups) of id/name pairs,
// each entry found by id and by name, filled from the id-mapping daemon's
// answers through the "nfs4" device and kept until the type goes away.
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/nfsclient/nfs4.h"
#include "sys/proc.h"
#include "sys/queue.h"
#include "sys/sys/abi/nfs4dev.h"
#include "sys/systm.h"

// Translates between numeric user or group ids and their names. A public call searches the table
// for its type under the shared lock; on a miss it allocates an entry, sends it through
// nfs4dev_call, has the answer written over it, checks that and links the entry under the
// exclusive lock. No table lock is held during the upcall, which can sleep. A linked entry is
// neither changed nor freed before idmap_uninit, so its pointer stays usable after the lock is
// dropped. idmap_init must come before the first call and idmap_uninit after the last.
MALLOC_DEFINE(M_IDMAP, "idmap", "idmap");

inline constexpr int IDMAP_HASH_SIZE = 37;

// An entry sits on two chains at once, so it has a link field for each. id_info doubles as the
// upcall's request and reply buffer.
struct idmap_cachent {
	struct idmap_request id_info;
	TAILQ_ENTRY(idmap_cachent) id_entry_id;
	TAILQ_ENTRY(idmap_cachent) id_entry_name;
};

TAILQ_HEAD(idmap_bucket, idmap_cachent);

// hash_lock covers both arrays, since adding an entry changes one bucket in each.
struct idmap_table {
	struct idmap_bucket hash_name[IDMAP_HASH_SIZE];
	struct idmap_bucket hash_id[IDMAP_HASH_SIZE];
	struct lockmgr_lock hash_lock;
};

static struct idmap_table idmap_uid_hash, idmap_gid_hash;
static struct idmap_table *const idmap_tables[] = {&idmap_uid_hash, &idmap_gid_hash};

// Multiplies, then xors in each byte, modulo 2^32: "a" gives 1224750968, which falls in bucket 19.
// The name must end with a NUL.
static uint32_t idmap_hash_name(const char *name)
{
	uint32_t h = 33554467u;
	for (const unsigned char *p = (const unsigned char *)name; *p != '\0'; p++)
		h = (h * 16777619u) ^ *p;
	return h % IDMAP_HASH_SIZE;
}

// Ids 1, 38 and 1000 share bucket 1, so a lookup still compares the id itself.
static uint32_t idmap_hash_id(uint32_t id) { return id % IDMAP_HASH_SIZE; }

static struct idmap_table *idmap_table_of(uint32_t type, const char *what)
{
	switch (type) {
	case IDMAP_TYPE_USER:
		return &idmap_uid_hash;
	case IDMAP_TYPE_GROUP:
		return &idmap_gid_hash;
	default:
		panic("%s", what);
	}
}

static struct idmap_cachent *idmap_id_lookup(uint32_t type, uint32_t id)
{
	struct idmap_table *t = idmap_table_of(type, "lookup: bad type!");
	struct thread *td = curthread;
	lockmgr(&t->hash_lock, LK_SHARED, nullptr, td);
	struct idmap_cachent *e;
	TAILQ_FOREACH(e, &t->hash_id[idmap_hash_id(id)], id_entry_id)
	if (e->id_info.id_id == id)
		break;
	lockmgr(&t->hash_lock, LK_RELEASE, nullptr, td);
	return e;
}

static struct idmap_cachent *idmap_name_lookup(uint32_t type, const char *name)
{
	size_t len = strlen(name);
	if (len == 0 || len > IDMAP_MAXNAMELEN)
		return nullptr;
	struct idmap_table *t = idmap_table_of(type, "lookup: bad type!");
	uint32_t h = idmap_hash_name(name);
	struct thread *td = curthread;
	lockmgr(&t->hash_lock, LK_SHARED, nullptr, td);
	struct idmap_cachent *e;
	TAILQ_FOREACH(e, &t->hash_name[h], id_entry_name)
	if (e->id_info.id_namelen == len && memcmp(e->id_info.id_name, name, len) == 0)
		break;
	lockmgr(&t->hash_lock, LK_RELEASE, nullptr, td);
	return e;
}

// Two callers that miss together can both add the same pair; lookups take the first on the chain
// and idmap_uninit frees both. On failure the entry remains the caller's to free.
static int idmap_add(struct idmap_cachent *e)
{
	if (e->id_info.id_namelen == 0) {
		printf("idmap_add: name of len 0\n");
		return EINVAL;
	}
	struct idmap_table *t = idmap_table_of(e->id_info.id_type, "idmap add: bad type!");
	uint32_t h = idmap_hash_name(e->id_info.id_name);
	struct thread *td = curthread;
	lockmgr(&t->hash_lock, LK_EXCLUSIVE, nullptr, td);
	TAILQ_INSERT_TAIL(&t->hash_id[idmap_hash_id(e->id_info.id_id)], e, id_entry_id);
	TAILQ_INSERT_TAIL(&t->hash_name[h], e, id_entry_name);
	lockmgr(&t->hash_lock, LK_RELEASE, nullptr, td);
	return 0;
}

// The daemon's answer is outside input: it must be of the type asked, keep
// the id or the name asked about, and hold a name the cache can serve (1 to
// 249 bytes, ending with a NUL inside the field, no NUL before its end).
static bool idmap_answer_ok(const struct idmap_request *asked, const struct idmap_request *got)
{
	if (got->id_type != asked->id_type)
		return false;
	uint32_t len = got->id_namelen;
	if (len == 0 || len > IDMAP_MAXNAMELEN || got->id_name[len] != '\0' ||
	    memchr(got->id_name, '\0', len) != nullptr)
		return false;
	// A zero length marks a request by id. Otherwise the name was asked about, and the id is what
	// the answer adds.
	if (asked->id_namelen == 0)
		return got->id_id == asked->id_id;
	return len == asked->id_namelen && memcmp(got->id_name, asked->id_name, len) == 0;
}

static int idmap_upcall(struct idmap_cachent *e)
{
	// The reply lands on the request's own storage, so the check needs a copy of what was asked.
	// Sharing the buffer works because nfs4dev_call copies the request into its record before
	// queueing it.
	struct idmap_request asked = e->id_info;
	// Goes in as the capacity and comes back as the answer's length. A shorter answer would leave
	// request bytes in the entry, so the exact size is required.
	size_t len = sizeof(e->id_info);
	int error = nfs4dev_call(NFS4DEV_TYPE_IDMAP, &e->id_info, sizeof(e->id_info), &e->id_info, &len);
	if (error == 0 && (len != sizeof(e->id_info)))
		error = EFAULT;
	if (error == 0 && !idmap_answer_ok(&asked, &e->id_info))
		error = EBADRPC;
	if (error == 0)
		error = idmap_add(e);
	return error;
}

static int idmap_upcall_id(uint32_t type, uint32_t id, struct idmap_cachent **found)
{
	if (type > 2)
		panic("bad type");
	auto *e = (struct idmap_cachent *)malloc(sizeof(struct idmap_cachent), M_IDMAP, M_WAITOK | M_ZERO);
	e->id_info.id_type = type;
	e->id_info.id_id = id;
	e->id_info.id_namelen = 0;
	int error = idmap_upcall(e);
	// The entry was not linked, so it is freed here. The failure is not remembered, and the next
	// call asks the daemon again.
	if (error != 0) {
		free(e, M_IDMAP);
		return error;
	}
	*found = e;
	return 0;
}

static int idmap_upcall_name(uint32_t type, const char *name, struct idmap_cachent **found)
{
	if (type != IDMAP_TYPE_USER && type != IDMAP_TYPE_GROUP)
		return EINVAL;
	size_t len = name != nullptr ? strlen(name) : 0;
	if (len == 0 || len > IDMAP_MAXNAMELEN)
		return EFAULT;
	auto *e = (struct idmap_cachent *)malloc(sizeof(struct idmap_cachent), M_IDMAP, M_WAITOK | M_ZERO);
	e->id_info.id_type = type;
	memcpy(e->id_info.id_name, name, len);
	e->id_info.id_namelen = (uint32_t)len;
	int error = idmap_upcall(e);
	if (error != 0) {
		free(e, M_IDMAP);
		return error;
	}
	*found = e;
	return 0;
}

// The name handed back points into the cache entry: the caller must not free it, nor use it after
// idmap_uninit.
static int idmap_id_to_name(uint32_t type, uint32_t id, const char **name, size_t *len)
{
	struct idmap_cachent *e = idmap_id_lookup(type, id);
	if (e == nullptr) {
		int error = idmap_upcall_id(type, id, &e);
		if (error != 0)
			return error;
	}
	*name = e->id_info.id_name;
	*len = e->id_info.id_namelen;
	return 0;
}

static int idmap_name_to_id(uint32_t type, const char *name, size_t len, uint32_t *id)
{
	if (name == nullptr)
		return EFAULT;
	if (len == 0 || len > IDMAP_MAXNAMELEN)
		return EINVAL;
	// The name can come straight out of a reply, as nfs4_attr_owner passes it, with no NUL after
	// it; the hash and the lookup need one.
	auto *str = (char *)malloc(len + 1, M_TEMP, M_WAITOK);
	memcpy(str, name, len);
	str[len] = '\0';
	int error = 0;
	struct idmap_cachent *e = idmap_name_lookup(type, str);
	if (e == nullptr)
		error = idmap_upcall_name(type, str, &e);
	if (error == 0)
		*id = e->id_info.id_id;
	free(str, M_TEMP);
	return error;
}

int idmap_uid_to_name(uint32_t uid, const char **name, size_t *len)
{
	return idmap_id_to_name(IDMAP_TYPE_USER, uid, name, len);
}

int idmap_gid_to_name(uint32_t gid, const char **name, size_t *len)
{
	return idmap_id_to_name(IDMAP_TYPE_GROUP, gid, name, len);
}

int idmap_name_to_uid(const char *name, size_t len, uint32_t *id)
{
	return idmap_name_to_id(IDMAP_TYPE_USER, name, len, id);
}

int idmap_name_to_gid(const char *name, size_t len, uint32_t *id)
{
	return idmap_name_to_id(IDMAP_TYPE_GROUP, name, len, id);
}

void idmap_init(void)
{
	for (struct idmap_table *t : idmap_tables) {
		for (int i = 0; i < IDMAP_HASH_SIZE; i++) {
			TAILQ_INIT(&t->hash_name[i]);
			TAILQ_INIT(&t->hash_id[i]);
		}
	}
	lockinit(&idmap_uid_hash.hash_lock, PVFS + 20, "idmap uid hash table", 0, 0);
	lockinit(&idmap_gid_hash.hash_lock, PVFS + 20, "idmap gid hash table", 0, 0);
}

// The locks go first and the tables are emptied without them, so no other thread may still be
// using the caches.
void idmap_uninit(void)
{
	lockdestroy(&idmap_uid_hash.hash_lock);
	lockdestroy(&idmap_gid_hash.hash_lock);
	for (struct idmap_table *t : idmap_tables) {
		for (int i = 0; i < IDMAP_HASH_SIZE; i++) {
			struct idmap_cachent *e;
			// Every linked entry is on both chains, so walking the name buckets reaches them all.
			// It must leave its id chain before the free, or that chain would point at freed
			// memory.
			while ((e = TAILQ_FIRST(&t->hash_name[i])) != nullptr) {
				TAILQ_REMOVE(&t->hash_name[i], e, id_entry_name);
				TAILQ_REMOVE(&t->hash_id[idmap_hash_id(e->id_info.id_id)], e, id_entry_id);
				free(e, M_IDMAP);
			}
		}
	}
}
