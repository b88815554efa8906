// Name tables: per kind an id allocator and two trees over the same
// entries, one by name, one by id. An entry's id is given back only when
// its ifstate record is released, so that no reader can see an old id
// reused while the delete is still unread.
#include "sys/net/if/if.h"
#include "sys/netrtsock/rt/rtsock_ntbl.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/index_bucket.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_IFLIST, "iflist", "name-table entries");

// The platform table's limit is not kept here yet: the ids a logical
// router byte can name.
uint32_t ntbl_lr_max = 254;

namespace {

struct ntbl {
	struct index_bucket *bucket;     // null until the first add
	struct patroot names;
	struct patroot ids;
};

// Index 0 unused. Giant guards the tables.
struct ntbl ntbl_tables[NTBL_KIND_MAX + 1];

PATNODE_TO_STRUCT(entry_of_name, struct ntbl_entry, name_node.node)
PATNODE_TO_STRUCT(entry_of_id, struct ntbl_entry, id_node.node)

uint32_t first_id(uint8_t kind)
{
	return kind == NTBL_KIND_DST_CLASS ? 129 : kind == NTBL_KIND_MAX ? 1025 : 1;
}

uint32_t id_count(uint8_t kind)
{
	return kind == NTBL_KIND_LR ? ntbl_lr_max : kind == NTBL_KIND_MAX ? 1024 : 126;
}

struct ntbl *table_of(uint8_t kind)
{
	return kind >= 1 && kind <= NTBL_KIND_MAX ? &ntbl_tables[kind] : nullptr;
}

struct ntbl_entry *find_by_id(struct ntbl *t, uint16_t id)
{
	if (t == nullptr || t->bucket == nullptr)
		return nullptr;
	uint8_t key[2];
	be16enc(key, id);
	return entry_of_id(patricia_get(&t->ids, 2, key));
}

struct ntbl_entry *find_by_name(struct ntbl *t, const char *name, uint32_t len)
{
	if (t == nullptr || t->bucket == nullptr)
		return nullptr;
	return entry_of_name(patricia_get(&t->names, (uint16_t)(len + 1), name));
}

void entry_free(struct ntbl_entry *e)
{
	if (e->name != nullptr)
		free(e->name, M_IFLIST);
	free(e, M_IFLIST);
}

void ntbl_delete(uint8_t kind, struct ntbl *t, struct ntbl_entry *e)
{
	if (!patricia_delete(&t->names, &e->name_node.node))
		log(LOG_ERR, "name table %zd entry for \"%s\" not in patricia tree\n", (size_t)kind, e->name);
	if (!patricia_delete(&t->ids, &e->id_node.node))
		log(LOG_ERR, "name table %zd entry for \"%s\" not in patricia tree\n", (size_t)kind, e->name);
	if (rts_rtclass_listeners != 0)
		rts_rtclass_report(3, kind, e);
	rts_ntbl_ifstate_detach(e);
	entry_free(e);
}

void answer(const struct ntbl_entry *e, uint16_t *id, uint8_t *namelen, char *name, uint16_t *datalen,
    uint8_t *data, uint8_t *flags)
{
	*id = e->id;
	uint32_t n = (uint32_t)strlen(e->name);
	if (name != nullptr)
		memcpy(name, e->name, n + 1);
	*namelen = (uint8_t)n;
	*flags = e->ntble_flags;
	if (datalen != nullptr) {
		uint16_t room = *datalen;
		*datalen = e->datalen;
		if (data != nullptr)
			memcpy(data, e->data, e->datalen < room ? e->datalen : room);
	}
}

int ntbl_add(uint8_t kind, struct ntbl *t, uint16_t *id, uint8_t namelen, const char *name, uint16_t datalen,
    const uint8_t *data, uint8_t *flags)
{
	if (name == nullptr || namelen == 0 || namelen > NTBL_NAME_MAX)
		return EINVAL;
	size_t dlen = data != nullptr ? datalen : 0;
	auto *e = static_cast<struct ntbl_entry *>(malloc(sizeof(struct ntbl_entry) + (dlen ? dlen : 1), M_IFLIST,
	    M_NOWAIT | M_ZERO));
	if (e == nullptr)
		return ENOMEM;
	e->name = static_cast<char *>(malloc((size_t)namelen + 1, M_IFLIST, M_NOWAIT));
	if (e->name == nullptr) {
		entry_free(e);
		return ENOMEM;
	}
	memcpy(e->name, name, namelen);
	e->name[namelen] = 0;
	if (dlen != 0)
		memcpy(e->data, data, dlen);
	e->datalen = (uint16_t)dlen;
	*flags = 0;
	if (t->bucket == nullptr) {
		t->bucket = index_bucket_init(first_id(kind), id_count(kind));
		if (t->bucket == nullptr) {
			entry_free(e);
			return ENOMEM;
		}
		patricia_root_init(&t->names, true, 0, 0);
		patricia_root_init(&t->ids, false, 2, 0);
	}
	e->name_node.key = reinterpret_cast<const uint8_t *>(e->name);
	patricia_node_init_length(&e->name_node.node, (uint16_t)(namelen + 1));
	if (!patricia_add(&t->names, &e->name_node.node)) {
		entry_free(e);
		return EEXIST;
	}
	if (*id != 0) {
		int err = index_bucket_get_specific(t->bucket, *id);
		if (err != 0) {
			patricia_delete(&t->names, &e->name_node.node);
			entry_free(e);
			return err;
		}
	} else {
		uint32_t got = index_bucket_get(t->bucket);
		if (got == 0) {
			patricia_delete(&t->names, &e->name_node.node);
			entry_free(e);
			return ENOSPC;
		}
		*id = (uint16_t)got;
	}
	e->id = *id;
	e->kind = kind;
	be16enc(e->id_node.key, e->id);
	patricia_node_init_length(&e->id_node.node, 2);
	if (!patricia_add(&t->ids, &e->id_node.node)) {
		patricia_delete(&t->names, &e->name_node.node);
		index_bucket_return(t->bucket, e->id);
		entry_free(e);
		return EEXIST;
	}
	if (rts_rtclass_listeners != 0)
		rts_rtclass_report(1, kind, e);
	rts_ntbl_ifstate_attach(kind, e);
	return 0;
}

} // namespace

int ntbl_request(int op, uint8_t kind, uint16_t *id, uint8_t *namelen, char *name, uint16_t *datalen,
    uint8_t *data, uint8_t *flags)
{
	struct ntbl *t = table_of(kind);
	if (t == nullptr)
		return EINVAL;
	if (t->bucket == nullptr && op != 1)
		return ENOENT;
	uint8_t nlen = name != nullptr ? *namelen : 0;
	struct ntbl_entry *e = nullptr;
	if (op != 1 && op != 5) {
		e = (*id != 0 || nlen == 0) ? find_by_id(t, *id) : find_by_name(t, name, nlen);
		if (e == nullptr)
			return ENOENT;
	}
	switch (op) {
	case 1:
		return ntbl_add(kind, t, id, nlen, name, datalen ? *datalen : 0, data, flags);
	case 2:
		// Only a replicating engine takes changes (from its master).
		return if_platform()->is_rep ? 0 : EOPNOTSUPP;
	case 3:
		if (e->ntble_flags & NTBLEF_DELETE_PENDING)
			return ENOENT;
		if (e->ntble_flags & NTBLEF_LOCK) {
			e->ntble_flags |= NTBLEF_DELETE_PENDING;
			if (rts_rtclass_listeners != 0)
				rts_rtclass_report(2, kind, e);
			rts_ntbl_ifstate_change(e);
			return EBUSY;
		}
		ntbl_delete(kind, t, e);
		return 0;
	case 5:
		if (nlen != 0) {
			char key[NTBL_NAME_MAX + 1];
			memcpy(key, name, nlen);
			key[nlen] = 0;
			e = entry_of_name(patricia_getnext(&t->names, (uint16_t)(nlen + 1), key, false));
		} else if (*id != 0) {
			uint8_t key[2];
			be16enc(key, *id);
			e = entry_of_id(patricia_getnext(&t->ids, 2, key, false));
		} else {
			e = entry_of_id(patricia_find_next(&t->ids, nullptr));
		}
		if (e == nullptr)
			return ENOENT;
		[[fallthrough]];
	case 4:
		answer(e, id, namelen, name, datalen, data, flags);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

int ntbl_find_id(uint8_t kind, uint16_t id) { return find_by_id(table_of(kind), id) != nullptr; }

struct rts_ifstate *ntbl_get_ifstate(uint8_t kind, uint16_t id)
{
	struct ntbl_entry *e = find_by_id(table_of(kind), id);
	return e ? e->ntbl_ifstate : nullptr;
}

int ntbl_is_deleting(uint8_t kind, uint16_t id)
{
	struct ntbl_entry *e = find_by_id(table_of(kind), id);
	return e != nullptr && (e->ntble_flags & NTBLEF_DELETE_PENDING) != 0;
}

int ntbl_lock(uint8_t kind, uint16_t id)
{
	struct ntbl_entry *e = find_by_id(table_of(kind), id);
	if (e == nullptr || (e->ntble_flags & NTBLEF_DELETE_PENDING))
		return 0;
	if (e->ntble_flags & NTBLEF_LOCK)
		panic("Assertion %s (file %s, line %d) failed!", "!(ntbl_entry->ntble_flags & NTBLEF_LOCK)",
		    "sys/netrtsock/rtsock_ntbl_msg", 638);
	e->ntble_flags |= NTBLEF_LOCK;
	return 1;
}

int ntbl_unlock(uint8_t kind, uint16_t id)
{
	struct ntbl *t = table_of(kind);
	struct ntbl_entry *e = find_by_id(t, id);
	if (e == nullptr)
		return ENOENT;
	if (!(e->ntble_flags & NTBLEF_LOCK))
		panic("Assertion %s (file %s, line %d) failed!", "ntbl_entry->ntble_flags & NTBLEF_LOCK",
		    "sys/netrtsock/rtsock_ntbl_msg", 665);
	e->ntble_flags &= (uint8_t)~NTBLEF_LOCK;
	if (e->ntble_flags & NTBLEF_DELETE_PENDING)
		ntbl_delete(kind, t, e);
	return 0;
}

struct ntbl_entry *ntbl_find(uint8_t kind, struct ntbl_entry *prev)
{
	struct ntbl *t = table_of(kind);
	if (t == nullptr || t->bucket == nullptr)
		return nullptr;
	if (prev == nullptr)
		return entry_of_name(patricia_find_next(&t->names, nullptr));
	return entry_of_name(patricia_find_next(&t->names, &prev->name_node.node));
}

void ntbl_bucket_index_return(uint8_t kind, uint16_t id, const char *name)
{
	struct ntbl *t = table_of(kind);
	int err = t && t->bucket ? index_bucket_return(t->bucket, id) : ENOENT;
	if (err != 0)
		log(LOG_ERR, "name table %d entry for \"%s\" failed index free %d\n", kind, name, id);
}
