// Unconsumed objects: deleted devices, units, families, PICs,
// configuration blobs and peer commit proposals whose delete some client
// still has to take, keyed by identity in one patricia tree, and the brief
// wait a re-create makes while the backup routing engine catches up.
#include "sys/netrtsock/rtsock_notify.h"

#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/netrtsock/rtsock_policy.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Keeps a list of ifstate records per deleted object, newest last, under a text key built from
// type and identity. A re-create finds the entry and asks the action function whether it may go
// ahead; while the newest delete is still owed, that function sleeps once, checks again and
// answers EBUSY. The re-created object's own record can be parked in the entry, and freeing the
// last listed record hands it back. The tree has to be initialised before anything can be stored.
// Entries and tree rely on Giant, which the sleep gives up, so an entry must be looked up again
// afterwards.
uint32_t ifs_unconsumed_retry_time = 20;    // Giant
// With 1 the first attempt is already the last one, so only the backup's client is looked at. With
// 0 the wait is off, because the retry count has reached the limit from the start.
uint32_t ifs_unconsumed_max_retry = 1;      // Giant

SYSCTL_DECL(_net);
SYSCTL_DECL(_debug);
SYSCTL_UINT(_net, OID_AUTO, ifs_unconsumed_retry_time, CTLFLAG_RW, &ifs_unconsumed_retry_time, 0,
    "Check the retry timeout for unconsumed obj default 20ms");
SYSCTL_UINT(_net, OID_AUTO, ifs_unconsumed_max_retry, CTLFLAG_RW, &ifs_unconsumed_max_retry, 0,
    "Check the number of unconsumed obj retry default 3");
SYSCTL_INT(_debug, OID_AUTO, ifstate_unconsumed_obj_debug, CTLFLAG_RW, &ifstate_unconsumed_obj_debug, 0,
    "Controls debug logging for unconsumed object infrastructure.\n");

namespace {

struct patroot unconsumed_tree;   // Giant
// Until this is set, lookups find nothing and adds are refused, so callers that run early get an
// answer without touching an uninitialised root.
bool tree_ready;                  // Giant

// These numbers lead the key text of devices, units and families, which keeps the three apart when
// they share a name. The interface layer passes its kind as the same number.
constexpr uint32_t T_IFD = 0, T_IFL = 1, T_IFF = 2, T_CP = 27, T_PIC = 34, T_GENCFG = 39;

PATNODE_TO_STRUCT(obj_of, struct rtsock_peer_unconsumed_obj, node)

int len_of(int n) { return n < 0 ? 0 : n >= (int)RTS_UNCONSUMED_KEYLEN ? (int)RTS_UNCONSUMED_KEYLEN - 1 : n; }

// The tree key: the key with its NUL counted (the whole buffer for a key
// of 128 bytes).
struct search_key {
	uint8_t bytes[RTS_UNCONSUMED_KEYLEN];
	uint16_t len;
};

// False means that the type has no key form. A unit 5 of "ge0" gives "1ge0.5", six characters, and
// a length of 7. With the NUL counted, a text key such as "0ge0" is not a leading part of "0ge0x".
bool make_key(search_key *k, uint32_t type, const void *name, uint32_t p, uint32_t q)
{
	// The generator writes just the text and one NUL, while the whole buffer is later copied into
	// the object, so the rest must be zero.
	memset(k->bytes, 0, sizeof(k->bytes));
	uint32_t n = rtsock_peer_unconsumed_obj_key_gen(k->bytes, type, name, p, q);
	if (n == 0 || n > RTS_UNCONSUMED_KEYLEN)
		return false;
	k->len = (uint16_t)(n < RTS_UNCONSUMED_KEYLEN ? n + 1 : n);
	return true;
}

rtsock_peer_unconsumed_obj *lookup(const search_key &k)
{
	if (!tree_ready)
		return nullptr;
	// The length takes part in the match, so it has to be computed here and at insertion by the
	// same function.
	struct patnode *n = patricia_get(&unconsumed_tree, k.len, k.bytes);
	return n != nullptr ? obj_of(n) : nullptr;
}

// Does not sleep for memory, so callers must handle null. The zeroed node has no successor and can
// be linked as the tail as it is.
rtsock_peer_unconsumed_node *node_new(struct rts_ifstate *ifs)
{
	auto *n = static_cast<rtsock_peer_unconsumed_node *>(
	    malloc(sizeof(rtsock_peer_unconsumed_node), M_TEMP, M_NOWAIT | M_ZERO));
	if (n != nullptr)
		n->ifs = ifs;
	return n;
}

const char *kind_text(uint32_t type)
{
	// All the formats take function name, key and record in this order, because the one log call
	// passes the same arguments for each kind.
	switch (type) {
	case T_IFD:
		return "%s(): IFD object with key %s created with ifstate = %p\n";
	case T_IFL:
		return "%s(): IFL object with key %s created with ifstate = %p\n";
	case T_IFF:
		return "%s(): IFF object with key %s created with ifstate = %p\n";
	case T_CP:
		return "%s(): CP object with key %s created with ifstate = %p\n";
	case T_PIC:
		return "%s(): PIC object with key %s created with ifstate = %p\n";
	default:
		return "%s(): Unknown object with key %s created with ifstate = %p\n";
	}
}

void debug_created(uint32_t type, const uint8_t *key, const void *name, struct rts_ifstate *ifs)
{
	if (!ifstate_unconsumed_obj_debug)
		return;
	// The key of this type holds raw bytes after its digits and cannot be printed as a string, so
	// two bytes of the name are logged instead.
	if (type == T_GENCFG) {
		const uint8_t *nm = static_cast<const uint8_t *>(name);
		log(LOG_DEBUG, "%s(): GENCFG object with Major %d Minor %d created\n", "rtsock_peer_unconsumed_obj_debug",
		    nm != nullptr ? (int)nm[2] : 0, nm != nullptr ? (int)nm[4] : 0);
		return;
	}
	log(LOG_DEBUG, kind_text(type), "rtsock_peer_unconsumed_obj_debug", reinterpret_cast<const char *>(key), ifs);
}

// The client owes the delete of rec: it has the delete pending, not the
// add as well (a client with both never saw the object).
bool owes_delete(struct rts_ifstate *rec, uint32_t n)
{
	// An inline mask has 64 bits, one for each client 0 to 63. A higher client cannot be in it,
	// and asking for its bit would go past the word.
	if (ifs_mask_is_inline(rec->rts_ifs_ident.ifs_type) && n > 63)
		return false;
	return rts_ifstate_ops_per_client(rec, IFS_OP_DEL, n) && !rts_ifstate_ops_per_client(rec, IFS_OP_ADD, n);
}

// Stops at the first debtor in the global client list; an empty list owes nothing.
bool any_owes_delete(struct rts_ifstate *rec)
{
	for (rts_ifstate_client *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next)
		if (owes_delete(rec, cl->rts_ifcl_num))
			return true;
	return false;
}

bool masks_equal(struct rts_ifstate *rec)
{
	// Both arrays start as zero so that words which a shorter mask does not fill compare as equal.
	uint64_t a[IFS_MASK_MAX_WORDS] = {}, d[IFS_MASK_MAX_WORDS] = {};
	uint32_t t = rec->rts_ifs_ident.ifs_type;
	ifs_mask_read(t, &rec->rts_ifs_ops[IFS_OP_ADD], a);
	ifs_mask_read(t, &rec->rts_ifs_ops[IFS_OP_DEL], d);
	// Equal sets mean that no client has the delete without the add, hence that nobody is owed a
	// delete.
	return memcmp(a, d, sizeof(a)) == 0;
}

bool slave_owes(struct rts_ifstate *rec)
{
	uint32_t n;
	// Without a slave client there is nobody to wait for, and the answer is false.
	return rtsock_get_slave_client_num(&n) && owes_delete(rec, n);
}

void sleep_briefly()
{
	// Milliseconds to ticks, in 64 bits so that a large setting does not overflow the product.
	// With hz 100, 20 ms are 2 ticks; 5 ms come to 0, which is raised to 1 below.
	int t = (int)((uint64_t)hz * ifs_unconsumed_retry_time / 1000);
	// Giant is released so that the clients can take their deletes meanwhile, and taken back only
	// if the caller held it. What was read under it before the pause may be stale afterwards.
	bool held = mtx_owned(&Giant);
	if (held)
		mtx_unlock(&Giant);
	pause("Unconsumed sleep briefly\n", t < 1 ? 1 : t);
	if (held)
		mtx_lock(&Giant);
}

} // namespace

void rtsock_peer_unconsumed_obj_init(void)
{
	// A second call must not reset the root, or the entries already in the tree would be lost.
	if (tree_ready)
		return;
	patricia_root_init(&unconsumed_tree, false, RTS_UNCONSUMED_KEYLEN, 0);
	tree_ready = true;
}

// The buffer must have room for RTS_UNCONSUMED_KEYLEN bytes. Returns the key's length without its
// NUL, or 0 for a type that has no key, in which case the buffer is not written.
uint32_t rtsock_peer_unconsumed_obj_key_gen(uint8_t *buf, uint32_t type, const void *name, uint32_t p, uint32_t q)
{
	char *b = reinterpret_cast<char *>(buf);
	const char *nm = static_cast<const char *>(name);
	size_t sz = RTS_UNCONSUMED_KEYLEN;
	// A device name fills its field without a NUL at most.
	int nl = nm != nullptr ? (int)strnlen(nm, IFD_NAMELEN) : 0;
	if (nm == nullptr)
		nm = "";
	// For "ge0", unit 5 and family 2 the keys are "0ge0" for the device, "1ge0.5" for the unit and
	// "2ge0.5.2" for the family. A device ignores p and q, and a unit ignores q.
	switch (type) {
	case T_IFD:
		return (uint32_t)len_of(snprintf(b, sz, "%u%.*s", type, nl, nm));
	case T_IFL:
		return (uint32_t)len_of(snprintf(b, sz, "%u%.*s.%u", type, nl, nm, p));
	case T_IFF:
		return (uint32_t)len_of(snprintf(b, sz, "%u%.*s.%u.%u", type, nl, nm, p, q & 0xff));
	// Here p is cut to eight bits and the name is not used: p 1 and q 7 give "271.7".
	case T_CP:
		return (uint32_t)len_of(snprintf(b, sz, "%d%u.%u", (int)type, p & 0xff, q));
	case T_PIC:
		return (uint32_t)len_of(snprintf(b, sz, "%u.%u", p & 0xffff, q & 0xff));
	// The name is binary with p as its length, so it is copied by count and may contain NULs. The
	// digits "39" leave 125 of the 128 bytes for it once the closing NUL is set aside, and a
	// longer name is cut there.
	case T_GENCFG: {
		int pre = len_of(snprintf(b, sz, "%u", type));
		uint32_t room = RTS_UNCONSUMED_KEYLEN - 1 - (uint32_t)pre;
		uint32_t n = p < room ? p : room;
		if (nm != nullptr && n != 0)
			memcpy(b + pre, nm, n);
		b[pre + (int)n] = '\0';
		return (uint32_t)pre + n;
	}
	default:
		return 0;
	}
}

// Failures are logged but not reported to the caller: the delete then goes untracked, and a later
// re-create will not wait for it.
void rtsock_peer_unconsumed_obj_add(uint32_t type, const void *name, uint32_t p, uint32_t q, struct rts_ifstate *ifs)
{
	const char *fn = "rtsock_peer_unconsumed_obj_add";
	search_key k;
	if (!make_key(&k, type, name, p, q))
		return;
	// An entry means that an earlier delete of the same identity is still listed. The new record
	// must go to the end, because the wait judges by the last node alone.
	if (rtsock_peer_unconsumed_obj *o = lookup(k)) {
		rtsock_peer_unconsumed_node *n = node_new(ifs);
		if (n == nullptr) {
			log(LOG_ERR, "%s: object node not created for ifstate = %p\n", fn, ifs);
			return;
		}
		if (o->nodes == nullptr) {
			log(LOG_ERR, "%s: object with missing node\n", fn);
			o->nodes = n;
		} else {
			rtsock_peer_unconsumed_node *last = o->nodes;
			while (last->next != nullptr)
				last = last->next;
			last->next = n;
		}
		// A record parked before this newer delete must not be handed back once the list empties,
		// so it is forgotten here.
		o->data = nullptr;
		debug_created(type, o->key, name, ifs);
		return;
	}
	// Null stands for a tree that is not ready as well as for a failed allocation, and both end in
	// the same message.
	auto *o = tree_ready ? static_cast<rtsock_peer_unconsumed_obj *>(
	                           malloc(sizeof(rtsock_peer_unconsumed_obj), M_TEMP, M_NOWAIT | M_ZERO))
	                     : nullptr;
	if (o == nullptr) {
		log(LOG_ERR, "%s: object tree  not initialized\n", fn);
		return;
	}
	// The tree is given only the node, so the key has to be in the object before the insertion.
	memcpy(o->key, k.bytes, sizeof(o->key));
	o->nodes = node_new(ifs);
	if (o->nodes == nullptr) {
		log(LOG_ERR, "%s:object node not created for ifstate = %p\n", fn, ifs);
		free(o, M_TEMP);
		return;
	}
	// Must be the length that lookups use, NUL included, or the entry would not be found again.
	patricia_node_init_length(&o->node, k.len);
	if (!patricia_add(&unconsumed_tree, &o->node)) {
		log(LOG_ERR, "%s:object already deleted %s\n", fn, reinterpret_cast<const char *>(o->key));
		free(o->nodes, M_TEMP);
		free(o, M_TEMP);
		return;
	}
	debug_created(type, o->key, name, ifs);
}

struct rtsock_peer_unconsumed_obj *rtsock_peer_unconsumed_obj_find(uint32_t type, const void *name, uint32_t p,
    uint32_t q)
{
	search_key k;
	if (!make_key(&k, type, name, p, q))
		return nullptr;
	rtsock_peer_unconsumed_obj *o = lookup(k);
	// An object without nodes has no delete to wait for and counts as not found.
	return o != nullptr && o->nodes != nullptr ? o : nullptr;
}

// Parks the re-created object's record, or clears it when data is null. Returns -1, not an errno,
// if the identity has no entry.
int rtsock_peer_unconsumed_obj_update(uint32_t type, const void *name, uint32_t p, uint32_t q,
    struct rts_ifstate *data)
{
	search_key k;
	rtsock_peer_unconsumed_obj *o = make_key(&k, type, name, p, q) ? lookup(k) : nullptr;
	if (o == nullptr)
		return -1;
	o->data = data;
	return 0;
}

struct rtsock_peer_unconsumed_node *rtsock_peer_unconsumed_get_node_list(struct rtsock_peer_unconsumed_obj *obj)
{
	return obj != nullptr ? obj->nodes : nullptr;
}

// The last node is the newest delete, the one a re-create has to follow.
struct rtsock_peer_unconsumed_node *rtsock_peer_unconsumed_get_last_node(struct rtsock_peer_unconsumed_obj *obj)
{
	rtsock_peer_unconsumed_node *n = obj != nullptr ? obj->nodes : nullptr;
	while (n != nullptr && n->next != nullptr)
		n = n->next;
	return n;
}

// Walks from the oldest delete to the newest and returns the first one this client still has
// pending. It is more than a query: with repositioning enabled it also marks the record it
// returns.
struct rts_ifstate *rtsock_peer_unconsumed_obj_get_del_pending(uint32_t type, const void *name, uint32_t p,
    uint32_t q, struct rts_ifstate_client *client)
{
	rtsock_peer_unconsumed_obj *o = rtsock_peer_unconsumed_obj_find(type, name, p, q);
	if (o == nullptr || client == nullptr)
		return nullptr;
	for (rtsock_peer_unconsumed_node *n = o->nodes; n != nullptr; n = n->next)
		if (rts_ifstate_del_pending(n->ifs, client)) {
			if (ifs_reposition_enabled)
				n->ifs->rts_ifs_ident.ifs_flags |= IFS_F_UNCONSUMED;
			return n->ifs;
		}
	return nullptr;
}

// Takes one record off the list and returns the parked record only when the list becomes empty.
// With deletes A and B listed and C parked after them, freeing A returns null and freeing B
// returns C.
struct rts_ifstate *rtsock_peer_unconsumed_obj_free(uint32_t type, const void *name, uint32_t p, uint32_t q,
    struct rts_ifstate *ifs)
{
	search_key k;
	rtsock_peer_unconsumed_obj *o = make_key(&k, type, name, p, q) ? lookup(k) : nullptr;
	if (o == nullptr)
		return nullptr;
	// A parked record freed first (its own delete taken before its
	// predecessor's) must not be handed back later.
	if (o->data == ifs)
		o->data = nullptr;
	// Walking the links instead of the nodes makes removal of the head the same as removal from
	// the middle.
	rtsock_peer_unconsumed_node **at = &o->nodes;
	while (*at != nullptr && (*at)->ifs != ifs)
		at = &(*at)->next;
	if (*at == nullptr) {
		log(LOG_ERR, "%s: unable to remove node from list %s\n", "rtsock_peer_unconsumed_obj_free",
		    reinterpret_cast<const char *>(o->key));
		return nullptr;
	}
	rtsock_peer_unconsumed_node *gone = *at;
	*at = gone->next;
	free(gone, M_TEMP);
	if (o->nodes != nullptr)
		return nullptr;
	if (!patricia_delete(&unconsumed_tree, &o->node)) {
		log(LOG_ERR, "%s: obj not in tree %s\n", "rtsock_peer_unconsumed_obj_free",
		    reinterpret_cast<const char *>(o->key));
		return nullptr;
	}
	// Read before the object that holds it is freed.
	struct rts_ifstate *data = o->data;
	free(o, M_TEMP);
	return data;
}

// Returns 0 to go ahead, EBUSY to try again, or EINVAL on a routing engine that is backup and not
// master. The object may be freed during the sleep, so the caller must not use it afterwards.
int rtsock_peer_unconsumed_action(struct rtsock_peer_unconsumed_obj *obj, uint32_t type, const void *name,
    uint32_t p, uint32_t q)
{
	rtsock_peer_unconsumed_node *last = rtsock_peer_unconsumed_get_last_node(obj);
	if (last == nullptr)
		return 0;
	uint32_t max = ifs_unconsumed_max_retry;
	bool backup_only;
	// With a limit of 3, counts 0 and 1 wait for any client, count 2 waits for the backup's client
	// alone, and count 3 gives up, resets the count and lets the re-create through.
	if (obj->retries + 1 < max) {
		if (!any_owes_delete(last->ifs) || masks_equal(last->ifs)) {
			obj->retries = 0;
			return 0;
		}
		backup_only = false;
	} else {
		if (obj->retries >= max || !slave_owes(last->ifs)) {
			obj->retries = 0;
			return 0;
		}
		backup_only = true;
	}
	// Counted before the sleep, while the object is known to exist. The re-check takes the
	// identity instead of the pointer for the same reason.
	obj->retries++;
	sleep_briefly();
	return rtsock_peer_unconsumed_action_retry(type, name, p, q, backup_only);
}

int rtsock_peer_unconsumed_action_retry(uint32_t type, const void *name, uint32_t p, uint32_t q, bool backup_only)
{
	// Re-check: the object's record may have gone while we slept.
	if (rts_re_roles.backup && !rts_re_roles.master)
		return EINVAL;
	rtsock_peer_unconsumed_obj *o = rtsock_peer_unconsumed_obj_find(type, name, p, q);
	if (o == nullptr)
		return 0;
	rtsock_peer_unconsumed_node *last = rtsock_peer_unconsumed_get_last_node(o);
	if (last == nullptr) {
		o->retries = 0;
		return 0;
	}
	// Uses the same test that led to the sleep. On EBUSY the count stays, so the caller's next
	// attempt moves on towards the limit.
	if (backup_only ? slave_owes(last->ifs) : (any_owes_delete(last->ifs) && !masks_equal(last->ifs)))
		return EBUSY;
	o->retries = 0;
	return 0;
}

// ---- the interface layer's side: a tracked delete, the veto of a re-add,
// the hand-over of the re-created object's record

void rts_if_unconsumed_obj_add(int kind, const char *name, const uint32_t *unit, const uint8_t *af, void *ifstate)
{
	// Without a record nothing orders the re-add after the delete.
	if (ifstate == nullptr)
		return;
	// A missing unit or family becomes 0, which must match what the later find and release pass
	// for the same object.
	rtsock_peer_unconsumed_obj_add((uint32_t)kind, name, unit != nullptr ? *unit : 0, af != nullptr ? *af : 0,
	    static_cast<struct rts_ifstate *>(ifstate));
}

namespace {

void *if_find(int kind, const char *name, uint32_t unit, uint8_t af)
{
	return rtsock_peer_unconsumed_obj_find((uint32_t)kind, name, unit, af);
}

int if_action(void *entry, int kind, const char *name, uint32_t unit, uint8_t af, int *retry)
{
	auto *o = static_cast<rtsock_peer_unconsumed_obj *>(entry);
	*retry = (int)o->retries;
	// From here on the old pointer may dangle; the new count is read through a fresh lookup, and
	// without an entry the count from before the call stands.
	int err = rtsock_peer_unconsumed_action(o, (uint32_t)kind, name, unit, af);
	// The record may be gone after the sleep.
	if (err != 0)
		if (rtsock_peer_unconsumed_obj *now = rtsock_peer_unconsumed_obj_find((uint32_t)kind, name, unit, af))
			*retry = (int)now->retries;
	return err;
}

int if_update(int kind, const char *name, uint32_t unit, uint8_t af, void *ifstate)
{
	return rtsock_peer_unconsumed_obj_update((uint32_t)kind, name, unit, af,
	    static_cast<struct rts_ifstate *>(ifstate));
}

int if_reset(int kind, const char *name, uint32_t unit, uint8_t af)
{
	return rtsock_peer_unconsumed_obj_update((uint32_t)kind, name, unit, af, nullptr) == 0 ? 0 : -1;
}

// Sets the mark that the release takes off again when it hands the parked record back.
int if_pending_del(void *ifstate)
{
	if (ifstate == nullptr)
		return EINVAL;
	static_cast<struct rts_ifstate *>(ifstate)->rts_ifs_ident.ifs_flags |= RTS_IFSTATE_ID_PENDING_DEL;
	return 0;
}

void rts_if_req_unconsumed_init(void *)
{
	if_req_ops_register(&rts_if_req_ops);
}

} // namespace

// The extern is needed because a const object at namespace scope would otherwise be local to its
// source file in C++.
extern const struct if_req_ops rts_if_req_ops = {
	.filter_sync = rts_if_filter_sync,
	.unconsumed_find = if_find,
	.unconsumed_action = if_action,
	.unconsumed_update = if_update,
	.unconsumed_reset = if_reset,
	.ifstate_pending_del = if_pending_del,
};

SYSINIT(rts_if_req_unconsumed, SI_SUB_IFSTATE, SI_ORDER_THIRD, rts_if_req_unconsumed_init, nullptr);

// Call this when a tracked delete record goes away. A non-null result is the re-created object's
// record, no longer marked as pending and now the caller's to deal with.
struct rts_ifstate *rts_if_unconsumed_release(int kind, const char *name, uint32_t unit, uint8_t af,
    struct rts_ifstate *ifs)
{
	struct rts_ifstate *parked = rtsock_peer_unconsumed_obj_free((uint32_t)kind, name, unit, af, ifs);
	if (parked != nullptr)
		parked->rts_ifs_ident.ifs_flags &= (uint16_t)~RTS_IFSTATE_ID_PENDING_DEL;
	return parked;
}
