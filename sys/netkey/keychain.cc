// Authentication key chains: named, time-ordered sets of keys kept through
// key-chain requests on PF_KEY sockets (message class 2), read by TCP to
// sign and check segments, and referenced by the key engine's SAs that
// name a chain instead of carrying a key.
#include "sys/netkey/keychain.h"

#include "sys/netinet/tcp/tcp_sig.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/ratelimit.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// Keeps key chains in a name tree and answers both socket requests and lookups from it. Within a
// chain, elements are indexed twice, by id in byid and by start time in time_root, and dump_size
// holds the bytes a full listing needs; edits must keep all three in step. keychain_parse checks a
// request, sets a default reply length and calls a handler, which may replace the caller's buffer
// through bufp. keychain_init must come first, since everything else uses the tree root. Holders
// pair keychain_ref with keychain_deref, which completes a delete that had to wait.
struct patroot keychain_name_root_store;
struct patroot *keychain_name_tree_root;

inline constexpr uint32_t KC_HDRLEN = sizeof(struct keychain_msghdr);

// A peer picks the key id TCP looks up: its misses must not flood the log.
struct ratelimit_state keychain_miss_limit = { 0, 0, 10000, 10000, 1, 0, 0, 0 };

// The callers pass tree results straight in and test the outcome for null, so these conversions
// must turn a null node into a null pointer.
PATNODE_TO_STRUCT(node_to_chain, struct keychain, node)
PATNODE_TO_STRUCT(node_to_elem, struct keychain_elem, node)

// A name as the tree keys it: at most 41 bytes, NUL-padded.
void keychain_key(char out[KEYCHAIN_NAME_FIELD], const char *name, int len)
{
	// The tree compares the full key length, so the bytes after the name must be zero or equal
	// names would not match. A longer name is cut: two names that agree in their first 41 bytes
	// mean the same chain. A length of zero or less gives the all-zero key.
	memset(out, 0, KEYCHAIN_NAME_FIELD);
	if (len > KEYCHAIN_NAMELEN)
		len = KEYCHAIN_NAMELEN;
	if (len > 0)
		memcpy(out, name, (size_t)len);
}

struct keychain *keychain_find(const char *name, int len)
{
	char key[KEYCHAIN_NAME_FIELD];
	keychain_key(key, name, len);
	return node_to_chain(patricia_get(keychain_name_tree_root, KEYCHAIN_NAMELEN, key));
}

// The request's chain name (up to its NUL) as a tree key.
struct keychain *keychain_of_request(const struct keychain_msghdr *h)
{
	// strnlen stops at the limit, so a name that fills the field without a NUL is still usable.
	return keychain_find(h->kc_name, (int)strnlen(h->kc_name, KEYCHAIN_NAMELEN));
}

void keychain_log_missing(const char *fn, int line, const char *name)
{
	log(LOG_ERR, "%s(%d): keychain %s not found\n", fn, line, name);
}

// The request's chain, or null with the miss logged for fn.
struct keychain *keychain_needed(const struct keychain_msghdr *h, const char *fn, int line)
{
	struct keychain *c = keychain_of_request(h);
	if (c == nullptr)
		keychain_log_missing(fn, line, h->kc_name);
	return c;
}

void keychain_elem_free(struct keychain_elem *e)
{
	// The key is wiped and freed before the element, because keylen is lost once the element is
	// cleared. explicit_bzero is used since a plain memset before free may be optimised away.
	if (e->key != nullptr) {
		explicit_bzero(e->key, e->keylen);
		free(e->key, M_SECA);
	}
	explicit_bzero(e, sizeof(*e));
	free(e, M_SECA);
}

// Every element released; 0 or ENOMEM (the chain unchanged).
int keychain_elem_flush(struct keychain *c)
{
	// The replacement table is obtained before anything is released; that order is what allows a
	// failure to leave the chain as it was.
	struct keychain_elem **ids =
	    (struct keychain_elem **)malloc(KEYCHAIN_IDS * sizeof(*ids), M_SECA, M_NOWAIT | M_ZERO);
	if (ids == nullptr) {
		log(LOG_ERR, "Unable to allocate space for keyelements table\n");
		return ENOMEM;
	}
	free(c->byid, M_SECA);
	c->byid = ids;
	// Asking for the first element on each pass means no pointer to a freed element is kept. The
	// element must leave the tree before it is freed.
	while (struct keychain_elem *e = node_to_elem(patricia_find_next(&c->time_root, nullptr))) {
		patricia_delete(&c->time_root, &e->node);
		keychain_elem_free(e);
	}
	c->dump_size = 0;
	return 0;
}

void keychain_release(struct keychain *c)
{
	// The chain leaves the name tree while its name is still intact, since the wipe below destroys
	// the key it is filed under.
	patricia_delete(keychain_name_tree_root, &c->node);
	keychain_elem_flush(c);
	free(c->byid, M_SECA);
	explicit_bzero(c, sizeof(*c));
	free(c, M_SECA);
}

// A referenced chain is kept, dead, until its last reference goes.
void keychain_delete(struct keychain *c)
{
	if (c->refcnt > 0) {
		log(LOG_NOTICE, "Delete keychain %s: still referenced, marked dead\n", c->name);
		// A dead chain stays in the name tree, so lookups still find it and its name cannot be
		// added again until keychain_deref releases it.
		c->state = KEYCHAIN_STATE_DEAD;
		return;
	}
	keychain_release(c);
}

int keychain_add(struct keychain_msghdr *h)
{
	struct keychain *c = (struct keychain *)malloc(sizeof(*c), M_SECA, M_NOWAIT | M_ZERO);
	if (c == nullptr) {
		log(LOG_ERR, "%s(%d): No memory to allocate keychain strucutre\n", "keychain_add", __LINE__);
		return ENOMEM;
	}
	// The name must be in place before patricia_add, which files the chain under it.
	keychain_key(c->name, h->kc_name, (int)strnlen(h->kc_name, KEYCHAIN_NAMELEN));
	c->tolerance = h->kc_tolerance;
	c->byid = (struct keychain_elem **)malloc(KEYCHAIN_IDS * sizeof(*c->byid), M_SECA, M_NOWAIT | M_ZERO);
	if (c->byid == nullptr) {
		log(LOG_ERR, "Unable to allocate space for keyelements table\n");
		free(c, M_SECA);
		return ENOMEM;
	}
	patricia_root_init(&c->time_root, false, sizeof(((struct keychain_elem *)nullptr)->start_key), 0);
	if (!patricia_add(keychain_name_tree_root, &c->node)) {
		// The add failed because the name is taken, so the holder is looked up to learn its state.
		// This uses the new chain's padded name and so must happen before that chain is freed; the
		// messages then use the old chain's copy.
		struct keychain *old = keychain_find(c->name, KEYCHAIN_NAMELEN);
		free(c->byid, M_SECA);
		free(c, M_SECA);
		if (old != nullptr && old->state == KEYCHAIN_STATE_DEAD) {
			log(LOG_INFO, "%s(%d): Dead keychain %s already exists in the tree\n", "keychain_add", __LINE__,
			    old->name);
			// A name held by a dead chain gets a different answer from one held by a live chain,
			// so the requester can tell the two apart.
			return KEYCHAIN_STATE_DEAD;
		}
		log(LOG_ERR, "%s(%d): keychain %s already exists in the tree\n", "keychain_add", __LINE__,
		    old != nullptr ? old->name : "");
		return EEXIST;
	}
	return 0;
}

void keychain_set_start(struct keychain_elem *e, uint32_t start)
{
	e->start = start;
	// The time tree orders keys byte by byte, so the start is stored big-endian to make that order
	// numeric. 1 becomes 00 00 00 01 and 256 becomes 00 00 01 00, in the right order;
	// little-endian bytes would put 256 first. start and start_key must change together, so set
	// them through this function.
	be32enc(e->start_key, start);
}

// One element record; ENOMEM or EEXIST as the request's answer.
int keychain_elem_add_single(struct keychain *c, const struct keychain_elem_rec *r)
{
	// An id already in the chain is replaced in place, not refused; EEXIST refers to a start time
	// held by another element.
	struct keychain_elem *e = c->byid[r->keyid];
	bool fresh = e == nullptr, moved = false;
	if (fresh) {
		e = (struct keychain_elem *)malloc(sizeof(*e), M_SECA, M_NOWAIT | M_ZERO);
		if (e == nullptr) {
			log(LOG_ERR, "%s(%d): No memory to allocate keychain element strucutre\n", "keychain_elem_add_single",
			    __LINE__);
			return ENOMEM;
		}
		e->keyid = r->keyid;
	} else {
		moved = e->start != r->start;
	}
	// The new key is allocated before the element is touched, so running out of memory leaves an
	// existing element with its old key and attributes. A zero keylen is allowed and stores a null
	// key.
	uint8_t *key = nullptr;
	if (r->keylen > 0) {
		key = (uint8_t *)malloc(r->keylen, M_SECA, M_NOWAIT);
		if (key == nullptr) {
			log(LOG_ERR, "%s(%d): No memory to allocate keychain element key\n", "keychain_elem_add_single",
			    __LINE__);
			if (fresh)
				keychain_elem_free(e);
			return ENOMEM;
		}
		memcpy(key, r->key, r->keylen);
	}
	e->attr1 = (uint16_t)r->attr1;
	e->attr2 = (uint16_t)r->attr2;
	e->attr3 = r->attr3;
	// The old record size is taken now because keylen is overwritten below.
	uint32_t old_size = fresh ? 0 : keychain_elem_rec_size(e->keylen);
	if (e->key != nullptr) {
		explicit_bzero(e->key, e->keylen);
		free(e->key, M_SECA);
	}
	e->key = key;
	e->keylen = r->keylen;
	if (!fresh) {
		c->dump_size += keychain_elem_rec_size(e->keylen) - old_size;
		// With the start unchanged the element is already in its place in the time tree, so
		// nothing is left to do.
		if (!moved)
			return 0;
		// The element must come out before its start changes: the tree finds it by the key bytes
		// stored in it.
		patricia_delete(&c->time_root, &e->node);
	}
	uint32_t old_start = e->start;
	keychain_set_start(e, r->start);
	// Start times are unique within a chain. On a clash a new element is freed, while an existing
	// one gets its old start back and returns to its former place in the tree.
	if (!patricia_add(&c->time_root, &e->node)) {
		log(LOG_ERR, "%s(%d): keychain elem already exists in the time tree\n", "keychain_elem_add_single",
		    __LINE__);
		if (fresh) {
			keychain_elem_free(e);
		} else {
			keychain_set_start(e, old_start);
			patricia_add(&c->time_root, &e->node);
		}
		return EEXIST;
	}
	// A new element enters byid and dump_size after the tree has accepted it, so the failure paths
	// above have neither to undo.
	if (fresh) {
		c->byid[e->keyid] = e;
		c->dump_size += keychain_elem_rec_size(e->keylen);
	}
	return 0;
}

// Records are handled in order and the first failure stops the run. Those before it stay in the
// chain, and kc_errorid tells the requester which id failed.
int keychain_elem_add(struct keychain_msghdr *h, uint32_t len)
{
	struct keychain *c = keychain_needed(h, "keychain_elem_add", __LINE__);
	if (c == nullptr)
		return ENOENT;
	uint8_t *base = reinterpret_cast<uint8_t *>(h);
	uint32_t off = KC_HDRLEN;
	for (uint32_t i = 0; i < h->kc_count; i++) {
		const struct keychain_elem_rec *r = reinterpret_cast<const struct keychain_elem_rec *>(base + off);
		// The fixed part of the record must lie within len before keylen can be read; the full
		// record size is computed after that. The next record starts at the size
		// keychain_elem_rec_size gives, so requesters must lay records out by the same rule.
		uint32_t end = off + __builtin_offsetof(struct keychain_elem_rec, key);
		if (end <= len)
			end = off + keychain_elem_rec_size(r->keylen);
		if (end > len || off + __builtin_offsetof(struct keychain_elem_rec, key) + (end <= len ? r->keylen : 0) > len) {
			log(LOG_ERR, "%s(%d): length too short %d offset %d\n", "keychain_elem_add", __LINE__, (int)len,
			    (int)end);
			if (off < len && off + 9 <= len)
				h->kc_errorid = r->keyid;
			return EINVAL;
		}
		int error = keychain_elem_add_single(c, r);
		if (error != 0) {
			h->kc_errorid = r->keyid;
			return error;
		}
		off = end;
	}
	return 0;
}

int keychain_elem_delete(struct keychain_msghdr *h, uint32_t len)
{
	struct keychain *c = keychain_needed(h, "keychain_elem_delete", __LINE__);
	if (c == nullptr)
		return ENOENT;
	// The request must hold its header plus one byte for each id it counts.
	if (len < KC_HDRLEN + h->kc_count) {
		log(LOG_ERR, "%s(%d): keychain %s len %d too short need %zu \n", "keychain_elem_delete", __LINE__, c->name,
		    (int)len, (size_t)(KC_HDRLEN + h->kc_count));
		return EINVAL;
	}
	const uint8_t *ids = &h->kc_keyid;
	// Deletions before a failure are not undone. For the ids 3, 5, 3 the third finds its slot
	// already empty: the answer is ENOENT with kc_errorid 3, and both elements are gone.
	for (uint32_t i = 0; i < h->kc_count; i++) {
		struct keychain_elem *e = c->byid[ids[i]];
		if (e == nullptr) {
			log(LOG_ERR, "%s(%d): keychain element with id %d doesn't exists in keychain %s\n",
			    "keychain_elem_delete_single", __LINE__, ids[i], c->name);
			h->kc_errorid = ids[i];
			return ENOENT;
		}
		c->byid[ids[i]] = nullptr;
		patricia_delete(&c->time_root, &e->node);
		// The size is subtracted before the free, which clears keylen.
		c->dump_size -= keychain_elem_rec_size(e->keylen);
		keychain_elem_free(e);
	}
	return 0;
}

void keychain_write_rec(uint8_t *at, const struct keychain_elem *e)
{
	struct keychain_elem_rec *r = reinterpret_cast<struct keychain_elem_rec *>(at);
	// The whole record is zeroed first, so padding and unset fields do not carry old memory into
	// the reply. The caller must have room for keychain_elem_rec_size bytes.
	memset(at, 0, keychain_elem_rec_size(e->keylen));
	r->start = e->start;
	r->keyid = (uint8_t)e->keyid;
	r->attr1 = e->attr1;
	r->attr2 = e->attr2;
	r->attr3 = e->attr3;
	r->keylen = e->keylen;
	if (e->keylen > 0)
		memcpy(r->key, e->key, e->keylen);
}

// A reply of size bytes holding the request's header; the buffer is
// replaced when it is smaller. Null when no memory.
struct keychain_msghdr *keychain_reply(uint8_t **bufp, uint32_t have, uint32_t size)
{
	if (have >= size)
		return reinterpret_cast<struct keychain_msghdr *>(*bufp);
	uint8_t *n = (uint8_t *)malloc(size, M_SECA, M_NOWAIT | M_ZERO);
	if (n == nullptr)
		return nullptr;
	// The header alone is carried over. The old buffer may hold key material from the request, so
	// it is wiped before it is freed, and pointers into it are dead from here on.
	memcpy(n, *bufp, KC_HDRLEN);
	explicit_bzero(*bufp, have);
	free(*bufp, M_SECA);
	*bufp = n;
	return reinterpret_cast<struct keychain_msghdr *>(n);
}

// The chain's elements in start-time order after the header.
int keychain_dump(uint8_t **bufp, uint32_t have, struct keychain *c)
{
	struct keychain_msghdr *h = reinterpret_cast<struct keychain_msghdr *>(*bufp);
	h->kc_tolerance = c->tolerance;
	h->kc_state = c->state;
	if (patricia_isempty(&c->time_root)) {
		// The request comes back as it came.
		h->kc_count = 0;
		h->kc_msg.sadb_msg_len = (uint16_t)have;
		return 0;
	}
	// The length is rounded up to a multiple of 8: with the 80-byte header, 45 bytes of records
	// make 125, which becomes 128. 0xfff8 is the largest such multiple a 16-bit field can hold.
	uint32_t size = (KC_HDRLEN + c->dump_size + 7) & ~7u;
	// The reply's byte length must fit the header's 16-bit field.
	if (size > 0xfff8)
		return ENOBUFS;
	// h must be reloaded, since the reply may now be in a different buffer.
	h = keychain_reply(bufp, have, size);
	if (h == nullptr)
		return ENOBUFS;
	h->kc_msg.sadb_msg_len = (uint16_t)size;
	uint8_t *at = *bufp + KC_HDRLEN;
	uint16_t n = 0;
	uint8_t *end = *bufp + size;
	for (struct keychain_elem *e = node_to_elem(patricia_find_next(&c->time_root, nullptr)); e != nullptr;
	     e = node_to_elem(patricia_find_next(&c->time_root, &e->node))) {
		// The dump size is kept with every change; never write past it.
		if (at + keychain_elem_rec_size(e->keylen) > end)
			break;
		keychain_write_rec(at, e);
		at += keychain_elem_rec_size(e->keylen);
		n++;
	}
	// The count is of the records written, so the reader can rely on it to walk the reply.
	h->kc_count = n;
	return 0;
}

int keychain_elem_get(uint8_t **bufp, uint32_t len)
{
	struct keychain_msghdr *h = reinterpret_cast<struct keychain_msghdr *>(*bufp);
	if (len <= KC_HDRLEN) {
		log(LOG_ERR, "%s(%d): keychain %s len %d too short need %zu \n", "keychain_elem_get", __LINE__, h->kc_name,
		    (int)len, (size_t)(KC_HDRLEN + 1));
		return EINVAL;
	}
	uint8_t id = h->kc_keyid;
	// The reply is set up as a failure first: no records, the wanted id in kc_errorid and the
	// header's length. A failed lookup can then return at once, and success overwrites these
	// fields.
	h->kc_count = 0;
	h->kc_errorid = id;
	h->kc_msg.sadb_msg_len = (uint16_t)KC_HDRLEN;
	struct keychain_elem *e = nullptr;
	struct keychain *c = nullptr;
	int error = keychain_elem_get_byid(h->kc_name, (int)strnlen(h->kc_name, KEYCHAIN_NAMELEN), id, &e, &c);
	if (error != 0)
		return error;
	uint32_t size = (KC_HDRLEN + 32 + e->keylen + 7) & ~7u;
	uint8_t *n = (uint8_t *)malloc(size, M_SECA, M_NOWAIT | M_ZERO);
	if (n == nullptr)
		return ENOBUFS;
	// The header is copied before the old buffer is wiped, and h is then pointed at the new one.
	memcpy(n, h, KC_HDRLEN);
	explicit_bzero(*bufp, len);
	free(*bufp, M_SECA);
	*bufp = n;
	h = reinterpret_cast<struct keychain_msghdr *>(n);
	h->kc_msg.sadb_msg_len = (uint16_t)size;
	h->kc_count = 1;
	h->kc_errorid = 0;
	h->kc_tolerance = c->tolerance;
	h->kc_state = c->state;
	keychain_write_rec(n + KC_HDRLEN, e);
	return 0;
}

// TCP's lookup of a chain; a miss is logged at a limited rate.
struct keychain *keychain_lookup_logged(const char *name, int len, const char *fn, int line)
{
	struct keychain *c = keychain_find(name, len);
	// The name comes with a length and may have no NUL, so the precision limits how much of it is
	// printed.
	if (c == nullptr && qzv_ratelimit_throttle_allows(&keychain_miss_limit))
		log(LOG_ERR, "%s(%d): keychain %.*s not found\n", fn, line, len < KEYCHAIN_NAMELEN ? len : KEYCHAIN_NAMELEN,
		    name);
	return c;
}

} // namespace

void keychain_init(void)
{
	// A second call returns here, so chains already in the tree are not lost.
	if (keychain_name_tree_root != nullptr)
		return;
	keychain_name_tree_root = patricia_root_init(&keychain_name_root_store, false, KEYCHAIN_NAMELEN, 0);
	// Digest lengths are in bytes, and an algorithm not set below stays at 0. The two 12s are
	// digests cut to 96 bits; MD5's 16 bytes are kept whole.
	memset(key_digestlen, 0, sizeof(key_digestlen));
	key_digestlen[SADB_AALG_SHA1HMAC] = 12;
	key_digestlen[SADB_AALG_AES_CMAC] = 12;
	key_digestlen[SADB_AALG_TCP_MD5] = 16;
}

int keychain_parse(uint8_t **bufp)
{
	struct keychain_msghdr *h = reinterpret_cast<struct keychain_msghdr *>(*bufp);
	// The length is saved here because the field is overwritten below with the reply's length.
	// Handlers that need the request's size get it as an argument and must not read it back from
	// the header.
	uint32_t len = h->kc_msg.sadb_msg_len;
	if (h->kc_msg.sadb_msg_version != PF_KEY_V2)
		return EPROTONOSUPPORT;
	// The request's fields and its reply's header lie in its first 80
	// bytes: a shorter request comes back as it came.
	if (len < KC_HDRLEN)
		return EINVAL;
	h->kc_msg.sadb_msg_pid = curthread != nullptr && curthread->td_proc != nullptr ?
	    (uint32_t)curthread->td_proc->p_pid : 0;
	// Handlers log the name with %s, so it is terminated before any of them runs.
	h->kc_name[KEYCHAIN_NAME_FIELD - 1] = 0;
	int error = 0;
	uint32_t op = h->kc_op;
	// Unless a handler says otherwise, the reply is the header alone.
	h->kc_msg.sadb_msg_len = (uint16_t)KC_HDRLEN;
	switch (op) {
	case KEYCHAIN_OP_ADD:
		error = keychain_add(h);
		break;
	case KEYCHAIN_OP_DELETE:
		if (struct keychain *c = keychain_needed(h, "keychain_delete", __LINE__))
			keychain_delete(c);
		else
			error = ENOENT;
		break;
	case KEYCHAIN_OP_UPDATE:
		if (struct keychain *c = keychain_needed(h, "keychain_update", __LINE__))
			c->tolerance = h->kc_tolerance;
		else
			error = ENOENT;
		break;
	case KEYCHAIN_OP_GET_ENTRIES:
		// A dump may replace *bufp, so h must not be used after it. A missing chain is logged and
		// the request goes back at its full length with no error.
		if (struct keychain *c = keychain_needed(h, "keychain_get_entries", __LINE__))
			error = keychain_dump(bufp, len, c);
		else
			h->kc_msg.sadb_msg_len = (uint16_t)len;
		break;
	case KEYCHAIN_OP_DELETE_ALL:
		// Each pass restarts from the first chain and either frees a live chain or marks it dead,
		// so the loop ends. Take A dead, B unreferenced and C referenced: the first pass skips A
		// and frees B, the second marks C dead, and the third finds no live chain and stops.
		while (struct keychain *c = node_to_chain(patricia_find_next(keychain_name_tree_root, nullptr))) {
			if (c->state == KEYCHAIN_STATE_DEAD) {
				// Kept for its holders; the walk goes on past it.
				struct keychain *next = c;
				while ((next = node_to_chain(patricia_find_next(keychain_name_tree_root, &next->node))) !=
				    nullptr && next->state == KEYCHAIN_STATE_DEAD)
					;
				if (next == nullptr)
					break;
				c = next;
			}
			keychain_delete(c);
		}
		break;
	case KEYCHAIN_OP_ELEM_ADD:
		error = keychain_elem_add(h, len);
		break;
	case KEYCHAIN_OP_ELEM_DELETE:
		error = keychain_elem_delete(h, len);
		break;
	case KEYCHAIN_OP_ELEM_GET:
		error = keychain_elem_get(bufp, len);
		break;
	case KEYCHAIN_OP_ELEM_FLUSH:
		if (struct keychain *c = keychain_needed(h, "keychain_elem_flush", __LINE__))
			error = keychain_elem_flush(c);
		break;
	case KEYCHAIN_OP_GET_NEXT: {
		struct keychain *c;
		// An empty name starts the listing at the first chain. Otherwise the search is for the
		// first name after the given one, which need not exist any more: with chains a and c,
		// asking after b gives c. Dead chains are listed too, with their state in the reply.
		if (h->kc_name[0] == 0) {
			c = node_to_chain(patricia_find_next(keychain_name_tree_root, nullptr));
		} else {
			char key[KEYCHAIN_NAME_FIELD];
			keychain_key(key, h->kc_name, (int)strnlen(h->kc_name, KEYCHAIN_NAMELEN));
			c = node_to_chain(patricia_getnext(keychain_name_tree_root, KEYCHAIN_NAMELEN, key, false));
		}
		if (c == nullptr) {
			// An empty name in the reply marks the end of the listing; it is not an error.
			memset(h->kc_name, 0, sizeof(h->kc_name));
			break;
		}
		memcpy(h->kc_name, c->name, KEYCHAIN_NAMELEN);
		h->kc_name[KEYCHAIN_NAME_FIELD - 1] = 0;
		error = keychain_dump(bufp, len, c);
		break;
	}
	default:
		error = EOPNOTSUPP;
		break;
	}
	return error;
}

// The result is 0 either way; a miss shows as null in *out. No reference is taken, so a caller
// that keeps the chain needs keychain_ref.
int keychain_get(const char *name, int len, struct keychain **out)
{
	struct keychain *c = keychain_find(name, len);
	if (out != nullptr)
		*out = c;
	return 0;
}

struct keychain *keychain_ref(struct keychain *c)
{
	c->refcnt++;
	return c;
}

void keychain_deref(struct keychain *c)
{
	c->refcnt--;
	// Logged before the release below, which frees the name.
	if (c->refcnt < 0)
		log(LOG_ERR, "ref_count for keychain %s went negative\n", c->name);
	// A live chain with no holders stays in the tree; a dead one was waiting for this moment and
	// is freed, so the caller must not use c afterwards.
	if (c->refcnt <= 0 && c->state == KEYCHAIN_STATE_DEAD)
		keychain_release(c);
}

int keychain_elem_get_byid(const char *name, int len, uint16_t id, struct keychain_elem **elem,
    struct keychain **chain)
{
	struct keychain *c = keychain_lookup_logged(name, len, "keychain_elem_get_byid", __LINE__);
	if (c == nullptr)
		return ENOENT;
	// The id is 16 bits wide and can exceed the table, so it is checked before it is used as an
	// index.
	struct keychain_elem *e = id < KEYCHAIN_IDS ? c->byid[id] : nullptr;
	if (e == nullptr) {
		if (qzv_ratelimit_throttle_allows(&keychain_miss_limit))
			log(LOG_ERR, "%s(%d): keychain element with id %d doesn't exists in kychain %s\n",
			    "keychain_elem_get_byid", __LINE__, id, c->name);
		return ENOENT;
	}
	if (elem != nullptr)
		*elem = e;
	if (chain != nullptr)
		*chain = c;
	return 0;
}

int keychain_elem_get_bytime(const char *name, int len, uint32_t time, struct keychain_elem **elem,
    struct keychain **chain)
{
	struct keychain *c = keychain_lookup_logged(name, len, "keychain_elem_get_bytime", __LINE__);
	if (c == nullptr)
		return 0;
	uint8_t key[4];
	be32enc(key, time);
	// Finds the element in force at a given time, the latest one that has started. The search
	// gives the first start at or after time and steps back unless it matches exactly. With starts
	// 100, 200 and 300, time 200 gives 200, and time 250 lands on 300 and steps back to 200. Time
	// 50 has nothing before 100, so there is no element. Past 300 the node is null, and the step
	// back must then yield the last element.
	struct patnode *n = patricia_getnext(&c->time_root, 4, key, true);
	struct keychain_elem *e = node_to_elem(n);
	if (e == nullptr || e->start != time)
		e = node_to_elem(patricia_find_prev(&c->time_root, n));
	if (e == nullptr) {
		if (qzv_ratelimit_throttle_allows(&keychain_miss_limit))
			log(LOG_ERR, "%s(%d): keychain element with time %u doesn't exist in keychain %s\n",
			    "keychain_elem_get_bytime", __LINE__, time, c->name);
		return -1;
	}
	// The outputs are written once an element has been found, so callers should set them to null
	// beforehand.
	if (elem != nullptr)
		*elem = e;
	if (chain != nullptr)
		*chain = c;
	return 0;
}

// Steps to the element with the next later start, or null after the last. e must still be in c's
// time tree.
struct keychain_elem *keychain_elem_time_next(struct keychain *c, struct keychain_elem *e)
{
	return node_to_elem(patricia_find_next(&c->time_root, &e->node));
}
