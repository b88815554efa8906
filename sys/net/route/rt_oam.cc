// OAM session ids: the key-id and session trees, the index table from
// next hop to session, binding and release of next hops, the debug dumps.
#include "sys/net/route/rt_oam.h"

#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/tree/itable.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/endian.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Ties next hops to reference-counted OAM session records. Two patricia trees find the records,
// one by session id and one by key id; keyid_table supplies the session ids for key ids, and
// oamtable leads from a next hop's index to its session. A message is first turned into a session
// id, for which generate_sid may create a key record and a session without references.
// rnh_sid_handler then binds the next hop and takes a reference, and rnh_sessid_unref removes the
// records with the last one. Until oamtable_init has run on a platform with the property, the
// feature counts as disabled.
struct itable32 *oamtable, *keyid_table;
struct patroot oam_sessid_patroot, oam_keyid_patroot;
uint32_t sid_generation;

namespace {

PATNODE_TO_STRUCT(sess_of, struct oam_sess, os_node)

// Both trees find their keys right after the node.
static_assert(offsetof(struct oam_sess, os_key) == sizeof(struct patnode));
// The tree key is the big-endian length followed directly by the key bytes, so no padding may come
// between the node, the length and the key.
static_assert(offsetof(struct oam_keyid, ok_keylen_be) == sizeof(struct patnode_ext));
static_assert(offsetof(struct oam_keyid, ok_keyid) == offsetof(struct oam_keyid, ok_keylen_be) + 2);

// Null stays null, so a failed tree lookup can be passed straight in.
struct oam_keyid *keyid_of(struct patnode_ext *n)
{
	return n ? reinterpret_cast<struct oam_keyid *>(reinterpret_cast<char *>(n) -
	    offsetof(struct oam_keyid, ok_node)) : nullptr;
}

constexpr uint16_t SESS_KEY_LEN = 4;
constexpr uint32_t KEYID_NRES = 64, KEYID_NPRIV = 256;
constexpr int DUMP_LINE = 200;

bool master() { return !rnh_is_replicated(); }
bool in_issu_window() { return qzv_issu_state >= 49 && qzv_issu_state <= 191; }

// Builds the length, the key bytes and zero fill: the key "ab" becomes 00 02 61 62 00 and so on.
// The length keeps a key apart from the same key with trailing zeros. keylen must be bounded by
// the caller, since the copy does not check it.
void tree_key(const uint8_t *key, uint16_t keylen, uint8_t out[OAM_KEYID_TREE_KEY])
{
	memset(out, 0, OAM_KEYID_TREE_KEY);
	be16enc(out, keylen);
	memcpy(out + 2, key, keylen);
}

struct oam_keyid *keyid_find(const uint8_t *key, uint16_t keylen)
{
	uint8_t k[OAM_KEYID_TREE_KEY];
	tree_key(key, keylen, k);
	return keyid_of(patricia_get_ext(&oam_keyid_patroot, OAM_KEYID_TREE_KEY, k));
}

// The id is encoded big-endian, as in sess_add, so 0x102 is looked up as 00 00 01 02.
struct oam_sess *sess_find(uint32_t sid)
{
	uint8_t k[SESS_KEY_LEN];
	be32enc(k, sid);
	return sess_of(patricia_get(&oam_sessid_patroot, SESS_KEY_LEN, k));
}

// os_sid must be set before the call, as the tree key is made from it. False means that the tree
// did not take the node.
bool sess_add(struct oam_sess *s)
{
	be32enc(s->os_key, s->os_sid);
	patricia_node_init_length(&s->os_node, SESS_KEY_LEN);
	return patricia_add(&oam_sessid_patroot, &s->os_node);
}

// The key shown in the dumps: printable bytes as they are, others as dots.
void key_text(const uint8_t *key, uint16_t keylen, char *out, size_t room)
{
	// Leaves space for the terminator: with room 64, a longer key shows its first 63 bytes. room
	// must not be 0, or room - 1 would wrap.
	size_t n = keylen < room - 1 ? keylen : room - 1;
	for (size_t i = 0; i < n; i++)
		out[i] = key[i] >= 0x20 && key[i] < 0x7f ? (char)key[i] : '.';
	out[n] = '\0';
}

void dump_sess(const struct oam_sess *s)
{
	char key[64], line[DUMP_LINE];
	key_text(s->os_keyid, s->os_keylen, key, sizeof(key));
	snprintf(line, sizeof(line), "---SID_key=%s---keyid_length=%d----sid=0x%x---sid-gennum=%d--sid_refcnt=%d\n",
	    key, s->os_keylen, s->os_sid, s->os_gen, s->os_refcnt);
	printf("%s", line);
}

int sysctl_dump_oam_pat_tree(SYSCTL_HANDLER_ARGS)
{
	// A plain read dumps nothing. Writing 0 prints every session, and writing another number
	// prints the session of that id or gives ENOENT.
	int sid = 0;
	int error = sysctl_handle_int(oidp, &sid, 0, req);
	if (error || req->newptr == nullptr)
		return error;
	if (sid != 0) {
		struct oam_sess *s = sess_find((uint32_t)sid);
		if (s == nullptr)
			return ENOENT;
		dump_sess(s);
		return 0;
	}
	for (struct patnode *n = patricia_find_next(&oam_sessid_patroot, nullptr); n;
	    n = patricia_find_next(&oam_sessid_patroot, n))
		dump_sess(sess_of(n));
	return 0;
}

int sysctl_dump_oam_keyid_pat_tree(SYSCTL_HANDLER_ARGS)
{
	int on = 0;
	int error = sysctl_handle_int(oidp, &on, 0, req);
	if (error || req->newptr == nullptr || on == 0)
		return error;
	// No walk over the extended tree: the key table holds every record.
	uint32_t prev = 0, i;
	// A null cursor asks for the first record; later rounds pass the index of the record just
	// printed.
	const uint32_t *p = nullptr;
	while (keyid_table != nullptr) {
		auto *k = static_cast<struct oam_keyid *>(itable32_getnext(keyid_table, p, &i, ITABLE_MASK_ALL));
		if (k == nullptr)
			break;
		char key[64], line[DUMP_LINE];
		key_text(k->ok_keyid, k->ok_keylen, key, sizeof(key));
		snprintf(line, sizeof(line), "---KeyID=%s---keyid_length=%d----sid=0x%x---sid-gennum=%d\n", key,
		    k->ok_keylen, k->ok_sid, k->ok_gen);
		printf("%s", line);
		prev = i;
		p = &prev;
	}
	return 0;
}

// The next-hop layer's slots.
int sid_hook(int op, struct rnh_t *nh, uint32_t sid, uint32_t adder)
{
	// Through this slot the next hop must have an ifstate record, and a new binding is reported to
	// the clients.
	return rnh_sid_handler(op, nh, sid, adder, 0, 0);
}

int sid_supported() { return oam_sessid_enabled() ? 1 : 0; }

void oamtable_sysinit(void *)
{
	// The tables must exist before the hooks are registered, since the hooks may be called from
	// then on.
	oamtable_init();
	// Starts from the current hooks, so that slots not set here keep their values.
	struct rnh_kind_ops k = rnh_kind_hooks;
	k.get_nh_oam_sid = get_nh_oam_sid;
	k.rnh_sid_handler = sid_hook;
	k.rnh_sid_supported = sid_supported;
	rnh_kind_ops_register(&k);
}

// The session id an item names (explicit, or derived from a key id).
int oam_sid_from(uint32_t *sid, const struct rnh_msg *msg, uint32_t sid_item, uint32_t key_item)
{
	// Returns 1 when *sid holds a usable id and 0 when the message gives none. The caller must not
	// use *sid after a 0.
	if (!oam_sessid_enabled() || msg == nullptr || msg->nitems == 0)
		return 0;
	// An explicit session id wins over a key id. When a replica ignores it in the upgrade window,
	// the key item is not tried either.
	if (const struct rnh_msg_item *it = rnh_msg_find(msg, sid_item)) {
		if (master() || !in_issu_window()) {
			*sid = (uint32_t)it->value;
			return 1;
		}
		return 0;
	}
	const struct rnh_msg_item *it = rnh_msg_find(msg, key_item);
	if (it == nullptr)
		return 0;
	const uint32_t item_sid = (uint32_t)it->value;
	// A replica does not allocate ids, so a key id is of use to it only if the message brings the
	// session id along.
	if (!master() && item_sid == 0) {
		if (nh_oam_id_debug)
			log(LOG_ERR, "no sid found in the message %d %d \n", (int)it->id, (int)it->len);
		return 0;
	}
	// The length is checked before the copy into the fixed buffer below.
	if (it->data == nullptr || it->len == 0 || it->len > OAM_KEYID_MAX) {
		log(LOG_ERR, "%s: key id of %u bytes refused\n", "get_oam_sid", it->len);
		return 0;
	}
	if (nh_oam_id_debug)
		log(LOG_DEBUG, "found the sid in the message %d %d \n", (int)it->id, (int)item_sid);
	*sid = item_sid;
	uint8_t key[OAM_KEYID_MAX] = {};
	memcpy(key, it->data, it->len);
	// Any failure, such as lack of memory, turns into 0 here, so the caller sees only that there
	// is no id.
	return generate_sid(key, (uint16_t)it->len, sid, it->aux) == 0 ? 1 : 0;
}

} // namespace

SYSCTL_PROC(_net, OID_AUTO, dump_oam_pat_tree, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_dump_oam_pat_tree,
    "I", "Dump OAM session id patricia tree");
SYSCTL_PROC(_net, OID_AUTO, dump_oam_keyid_pat_tree, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_dump_oam_keyid_pat_tree, "I", "Dump OAM key id patricia tree");
SYSINIT(oamtable, SI_SUB_KTHREAD_IDLE, 0xfffffff, oamtable_sysinit, nullptr);

bool oam_sessid_enabled(void)
{
	// The table is part of the test, so calls that come before oamtable_init find the feature off.
	return wpf && wpf->props && wpf->props->oam_session_ids && oamtable != nullptr;
}

void oamtable_init(void)
{
	// A second call does nothing. Without the platform property oamtable stays null.
	if (!(wpf && wpf->props && wpf->props->oam_session_ids) || oamtable != nullptr)
		return;
	struct itable_params p = {};
	p.grow = 64;
	// Indexed by next-hop index, which is assigned elsewhere, so entries are inserted at a given
	// index and not allocated.
	oamtable = itable32_create(&p);
	struct itable_params q = {};
	q.nres = KEYID_NRES;
	q.npriv = KEYID_NPRIV;
	q.grow = 64;
	// The index a key record gets in this table is its session id.
	keyid_table = itable32_create(&q);
	if (oamtable == nullptr || keyid_table == nullptr)
		panic("Could not create oamtable\n");
	if (patricia_root_init(&oam_sessid_patroot, false, SESS_KEY_LEN, 0) == nullptr)
		panic("Assertion %s failed", "oam_sessid_patroot");
	if (patricia_root_init_ext(&oam_keyid_patroot, false, OAM_KEYID_TREE_KEY, 0) == nullptr)
		panic("Assertion %s failed", "oam_keyid_patroot");
}

// Finds or creates the session of a key. On input *sid is the id a replica must use; on output it
// is the session's id.
int generate_sid(const uint8_t *key, uint16_t keylen, uint32_t *sid, uint32_t gen)
{
	if (!oam_sessid_enabled())
		return 0;
	if (keylen == 0 || keylen > OAM_KEYID_MAX)
		return EINVAL;
	// A known key keeps its session, whatever id or generation was passed in, so repeated calls
	// are harmless.
	if (struct oam_keyid *k = keyid_find(key, keylen)) {
		*sid = k->ok_sid;
		return 0;
	}
	// Both records are allocated before anything is linked, so running out of memory leaves
	// nothing to undo.
	auto *k = static_cast<struct oam_keyid *>(malloc(sizeof(struct oam_keyid), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
	auto *s = static_cast<struct oam_sess *>(malloc(sizeof(struct oam_sess), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
	if (k == nullptr || s == nullptr) {
		free(k, M_RTNEXTHOP);
		free(s, M_RTNEXTHOP);
		return ENOMEM;
	}
	uint32_t id = *sid;
	int e;
	// A replica takes over the id it was given and only the master allocates one. A replica
	// without an id returns 0 and leaves *sid at 0.
	if (!master() && id != 0) {
		e = itable32_insert(keyid_table, k, &id);
	} else if (!master()) {
		free(k, M_RTNEXTHOP);
		free(s, M_RTNEXTHOP);
		return 0;
	} else {
		e = itable32_alloc(keyid_table, k, &id, ITABLE_PUBLIC);
	}
	// A session of this id already bound by its id alone keeps it.
	if (e == 0 && sess_find(id) != nullptr) {
		// The index must be given back, or the table would keep pointing at the record freed
		// below.
		itable32_remove(keyid_table, &id);
		e = EEXIST;
	}
	if (e) {
		free(k, M_RTNEXTHOP);
		free(s, M_RTNEXTHOP);
		return e;
	}
	// The record was allocated zeroed, so the bytes after the key match the fill of tree_key;
	// otherwise keyid_find would miss it.
	be16enc(k->ok_keylen_be, keylen);
	memcpy(k->ok_keyid, key, keylen);
	k->ok_keylen = keylen;
	k->ok_sid = id;
	if (gen != 0) {
		k->ok_gen = gen;
		if (gen > sid_generation)
			sid_generation = gen;
	} else {
		k->ok_gen = sid_generation++;
	}
	patricia_node_init_length_ext(&k->ok_node, OAM_KEYID_TREE_KEY);
	// keyid_find has just found no such key, so a refusal by the tree means broken state.
	if (!patricia_add_ext(&oam_keyid_patroot, &k->ok_node))
		panic("Assertion %s failed", "patricia_add(oam_keyid_patroot, node)");
	// The session has its own copy of the key, which lets rnh_sessid_unref get from the id to the
	// key record. Its reference count starts at 0; rnh_sid_handler takes the first reference.
	s->os_sid = id;
	s->os_keylen = keylen;
	s->os_gen = k->ok_gen;
	memcpy(s->os_keyid, key, keylen);
	if (!sess_add(s))
		panic("Assertion %s failed", "patricia_add(oam_sessid_patroot, node)");
	*sid = id;
	return 0;
}

int get_nh_oam_sid(uint32_t *sid, const struct rnh_msg *msg)
{
	return oam_sid_from(sid, msg, RNH_ITEM_OAM_SID, RNH_ITEM_OAM_KEYID);
}

int get_rt_oam_sid(uint32_t *sid, const struct rnh_msg *msg)
{
	return oam_sid_from(sid, msg, RT_ITEM_OAM_SID, RT_ITEM_OAM_KEYID);
}

struct oam_sess *get_oam_id_attrib(const struct rnh_t *nh)
{
	// Index 0 stands for a next hop without an index, which cannot be bound.
	if (oamtable == nullptr || nh == nullptr || nh->rnh_index == 0)
		return nullptr;
	return static_cast<struct oam_sess *>(itable32_lookup(oamtable, &nh->rnh_index));
}

uint32_t get_oam_id(const struct rnh_t *nh)
{
	struct oam_sess *s = get_oam_id_attrib(nh);
	// Zero means unbound, which is why rnh_sid_handler treats a requested id of 0 as nothing to
	// do.
	return s ? s->os_sid : 0;
}

void rnh_sid_processing_log(int op, struct rnh_t *nh)
{
	if (!nh_oam_id_debug || nh == nullptr)
		return;
	log(LOG_INFO, "%s: op = %d nh addr = %p nh_idx = %d nh_type = %d nh_family = %d\n", "rnh_sid_processing_log",
	    op, (void *)nh, (int)nh->rnh_index, nh->rnh_type, nh->rnh_af);
	// For an indirect next hop the interface shown is that of the next hop it forwards through,
	// which may not exist yet.
	struct rnh_t *f = nh->rnh_type == RNH_INDR ? rnh_get_forwarding_nh(nh, 0) : nh;
	if (f == nullptr)
		return;
	struct ifl_t *ifl = f->rnh_iff ? f->rnh_iff->iff_ifl : nullptr;
	if (ifl == nullptr && f->rnh_ifl_index != 0)
		ifl = ifl_get_by_index(f->rnh_ifl_index);
	if (ifl != nullptr && ifl->ifl_dev != nullptr)
		log(LOG_INFO, "%s: nh_ifl idx = %d interface = %s.%d\n", "rnh_sid_processing_log", (int)ifl->ifl_index,
		    ifl->ifl_dev->ifd_name, (int)ifl->ifl_subunit);
}

// Binds a next hop to a session once. If it is bound to 7, a request for 7 returns 0 and changes
// nothing, while a request for 9 gives EEXIST.
int rnh_sid_handler(int op, struct rnh_t *nh, uint32_t sid, uint32_t adder, int mode, int no_ifstate)
{
	static const char fn[] = "rnh_sid_handler";
	// Disabled counts as success, so next-hop operations go on without a session.
	if (!oam_sessid_enabled()) {
		if (nh_oam_id_debug)
			log(LOG_INFO, "%s: OAM session infra: disabled curproc = %s\n", fn,
			    curthread && curthread->td_proc ? curthread->td_proc->p_comm : "");
		return 0;
	}
	if (master() && (adder == 0 || nh == nullptr)) {
		log(LOG_ERR, "%s: adder_id = %u, nh = %p", fn, adder, (void *)nh);
		// Nothing to bind without a next hop; a kernel-made binding has no adder.
		if (nh == nullptr)
			return EINVAL;
	}
	if (nh == nullptr)
		return EINVAL;
	int error = 0;
	const uint32_t existing = get_oam_id(nh);
	// The record is needed to report the change at the end; callers that pass no_ifstate get no
	// report and are excused.
	if (!no_ifstate && nh->rnh_ifstate == nullptr) {
		log(LOG_ERR, "%s: null nh ifstate ptr existing oam = %u passed oam id = %u\n", fn, existing, sid);
		error = EINVAL;
	} else if (op == RNH_OP_DELETE) {
		// A delete changes nothing here; the binding is released by index in rnh_oam_index_freed.
		if (nh_oam_id_debug)
			log(LOG_INFO, "%s: RTM_DELETE not supported", fn);
	} else if (op != RNH_OP_ADD && op != RNH_OP_CHANGE) {
		log(LOG_ERR, "%s: Invalid op = %u\n", fn, (unsigned)op);
		error = EINVAL;
	} else if (sid == 0 || sid == existing) {
		if (nh_oam_id_debug)
			log(LOG_INFO, "%s: Ignoring the op requested existing oam-id = %d req oam-id = %d", fn,
			    (int)existing, (int)sid);
	} else if (existing != 0) {
		log(LOG_ERR, "%s: Existing session id, nh->rnh_oam_sess_id = %u session_id  %u\n", fn, existing, sid);
		error = EEXIST;
	} else {
		struct oam_sess *s = sess_find(sid);
		if (s != nullptr) {
			if (nh_oam_id_debug)
				log(LOG_DEBUG, "OAM_SESS: session id already in pat tree: %u\n", sid);
		} else {
			// A session made from its id alone has os_keylen 0, which later tells rnh_sessid_unref
			// not to look for a key record.
			s = static_cast<struct oam_sess *>(malloc(sizeof(struct oam_sess), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
			if (s == nullptr)
				error = ENOMEM;
			else {
				s->os_sid = sid;
				if (!sess_add(s))
					panic("Assertion %s failed", "patricia_add(oam_sessid_patroot, node)");
				if (nh_oam_id_debug)
					log(LOG_DEBUG, "OAM_SESS: added session id to pat tree: %u\n", sid);
			}
		}
		if (s != nullptr) {
			// Counted before the insert, so that the failure path can drop it again. For a new
			// session the count then goes from 1 to 0 and the record is freed, so s must not be
			// used after that.
			s->os_refcnt++;
			int e = itable32_insert(oamtable, s, &nh->rnh_index);
			if (e) {
				log(LOG_ERR, "%s: Error inserting value in OAM table ..\t    session id = %u nh idx  = %u\n",
				    "rnh_sessid_ref", sid, nh->rnh_index);
				// the binding failed: the reference goes again
				rnh_sessid_unref(sid, 0);
				error = e;
			} else {
				if (nh_oam_id_debug)
					log(LOG_DEBUG, "%s: Inserting value in OAM table ..\t    session id = %u nh idx  = %u\n",
					    "rnh_sessid_ref", sid, nh->rnh_index);
				// Reported only once the table holds the binding, so that a lookup made for the
				// report finds it.
				if (!no_ifstate)
					rnh_rts_hooks.ifstate_change(nh, ifstate_all_clients_mask, mode ? 12 : 13);
				if (nh_oam_id_debug)
					log(LOG_INFO, "%s: Successful completed oam nh [%d]operation new oam-id = %d prev oam-id = %d\n",
					    fn, op, (int)sid, (int)existing);
			}
		}
	}
	rnh_sid_processing_log(op, nh);
	return error;
}

// Drops one reference. index 0 leaves oamtable alone, and sid 0 does only the table part.
int rnh_sessid_unref(uint32_t sid, uint32_t index)
{
	if (!oam_sessid_enabled())
		return 0;
	// The entry goes before the session can be freed, or a lookup by this index would return freed
	// memory.
	if (oamtable != nullptr && index != 0 && itable32_lookup(oamtable, &index) != nullptr)
		itable32_remove(oamtable, &index);
	if (sid == 0)
		return 0;
	struct oam_sess *s = sess_find(sid);
	if (s == nullptr) {
		log(LOG_ERR, "OAM_SESS: attempt to unref unknown sid: %u\n", sid);
		return ENOENT;
	}
	// A session bound by its id alone has no key record.
	struct oam_keyid *k = s->os_keylen ? keyid_find(s->os_keyid, s->os_keylen) : nullptr;
	// Checked before the count changes, so this error leaves the reference in place.
	if (s->os_keylen && k == nullptr) {
		log(LOG_ERR, "OAM_KEYID: attempt to unref unknown sid: %u\n", sid);
		return ENOENT;
	}
	// The guard stops the count from wrapping. A session that was generated but not bound has
	// count 0 and is deleted by this call.
	if (s->os_refcnt)
		s->os_refcnt--;
	if (s->os_refcnt != 0)
		return 0;
	if (!patricia_delete(&oam_sessid_patroot, &s->os_node))
		panic("Assertion %s failed", "patricia_delete(oam_sessid_patroot, node)");
	if (k != nullptr) {
		if (!patricia_delete_ext(&oam_keyid_patroot, &k->ok_node))
			panic("Assertion %s failed", "patricia_delete(oam_keyid_patroot, tmp_node)");
		// Must come before the free, since the index is read from the key record. It makes the
		// session id available again.
		itable32_remove(keyid_table, &k->ok_sid);
		free(k, M_RTNEXTHOP);
	}
	free(s, M_RTNEXTHOP);
	if (nh_oam_id_debug)
		log(LOG_DEBUG, "%s: OAM_SESS: deleted patnode: sid = %u\n", "rnh_sessid_unref", sid);
	return 0;
}

// Releases whatever binding the index has. The caller needs no session id, and an unbound index is
// ignored.
void rnh_oam_index_freed(uint32_t index)
{
	if (oamtable == nullptr || index == 0)
		return;
	auto *s = static_cast<struct oam_sess *>(itable32_lookup(oamtable, &index));
	if (s != nullptr)
		(void)rnh_sessid_unref(s->os_sid, index);
}
