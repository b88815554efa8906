// The kernel SA database (see ipsec_sadb.h): heads in two name trees,
// children in an index table and, inbound, in an SPI hash.
#include "sys/netinet/ipsec/ipsec_sadb.h"

#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netinet/in.h"
#include "sys/netinet/ipsec/if_ipsec.h"
#include "sys/netinet/ipsec/ipsec_log.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/module.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Stores the kernel's security associations and adds, finds, walks and deletes them on request. A
// head stands for one name in the inbound or outbound tree and lives while it has children; a
// child is one SA, reached through its head, by its 16-bit index or, when inbound, by SPI through
// the hash. ipsec_sadb_request resolves the target by index, then by name and SPI, checks
// permission and runs the operation. An add links the child in stages, and ipsec_sadb_delete_entry
// undoes those that were reached. The code takes no lock itself, so callers have to serialise.
struct ipsec_sadb_ifstate_ops ipsec_sadb_ifstate_hooks;
// sadb_free subtracts the length it is told, so a free has to name the length of its allocation or
// the count drifts.
size_t ipsec_sadb_bytes;

namespace {

// Must stay a power of two, because bucket_of masks with SADB_HASH_SIZE - 1 (0xfff).
constexpr uint32_t SADB_HASH_SIZE = 4096;

struct sadb_bucket {
	struct ipsec_sadb_entry *first;
	// Address of the pointer that ends the chain: &first when the bucket is empty, else the last
	// entry's le_next.
	struct ipsec_sadb_entry **last;
};

struct patroot sadb_in_name_tree_root;
struct patroot sadb_out_name_tree_root;
struct sadb_bucket sadb_in_hashtbl[SADB_HASH_SIZE];
// Starts out null, hence the tests in ipsec_sadb_by_index and ipsec_sadb_index_release.
struct itable16 *sadb_iftable;
bool sadb_initialized;

// The IV's starting pattern: the ciphers advance it per packet.
constexpr uint8_t IV_START[8] = { 0x5a, 0x3c, 0x96, 0x0f, 0xa5, 0xc3, 0x69, 0xf0 };

PATNODE_TO_STRUCT(entry_of, struct ipsec_sadb_entry, sadbe_node)

// The direction an entry keeps is a byte: the trees are chosen by it, so
// a head is always found in the tree it was put in.
struct patroot *tree_of_dir(uint8_t dir)
{
	return dir == IPSEC_SADB_DIR_IN ? &sadb_in_name_tree_root : &sadb_out_name_tree_root;
}

// Takes the SPI in network order, as sadbe_spi keeps it. Insert, remove and lookup have to agree
// on this, or they would use different buckets.
struct sadb_bucket *bucket_of(uint32_t spi) { return &sadb_in_hashtbl[spi & (SADB_HASH_SIZE - 1)]; }

// The database's memory, counted so that what it holds can be told apart
// from the sockets' bindings of the same type.
void *sadb_malloc(size_t len, int flags)
{
	void *p = malloc(len, M_SECA, M_NOWAIT | flags);
	if (p != nullptr)
		ipsec_sadb_bytes += len;
	return p;
}

void sadb_free(void *p, size_t len)
{
	if (p == nullptr)
		return;
	ipsec_sadb_bytes -= len;
	free(p, M_SECA);
}

// Key bytes never outlive their record.
void zfree(void *p, size_t len)
{
	if (p == nullptr)
		return;
	// Volatile stores, since a compiler may drop plain writes to memory that is freed next.
	volatile uint8_t *b = static_cast<volatile uint8_t *>(p);
	for (size_t i = 0; i < len; i++)
		b[i] = 0;
	sadb_free(p, len);
}

void free_key(struct ipsec_sadb_key **k)
{
	// The size is worked out from the key record itself, so it has to be taken before the wipe.
	// The null stored afterwards makes a second call do nothing.
	if (*k != nullptr)
		zfree(*k, ipsec_sadb_key_size(*k));
	*k = nullptr;
}

struct ipsec_sadb_key *copy_key(const struct ipsec_sadb_key *k)
{
	// Record and key bytes are one block; the entry owns this copy, and the request's key stays
	// the caller's.
	size_t n = ipsec_sadb_key_size(k);
	auto *c = static_cast<struct ipsec_sadb_key *>(sadb_malloc(n, 0));
	if (c != nullptr)
		memcpy(c, k, n);
	return c;
}

// le_prev doubles as the membership mark: in a chain it holds the address of the pointer leading
// to the entry, even at the front. New entries are zeroed and bucket_remove clears it, so null
// means not hashed.
bool in_bucket(const struct ipsec_sadb_entry *se) { return se->sadbe_hash_link.le_prev != nullptr; }

void bucket_remove(struct ipsec_sadb_entry *se)
{
	if (!in_bucket(se))
		return;
	// The bucket comes from the entry's present SPI, so an entry must leave the hash before
	// sadbe_spi is changed or wiped.
	struct sadb_bucket *b = bucket_of(se->sadbe_spi);
	if (se->sadbe_hash_link.le_next != nullptr)
		se->sadbe_hash_link.le_next->sadbe_hash_link.le_prev = se->sadbe_hash_link.le_prev;
	else
		b->last = se->sadbe_hash_link.le_prev;
	*se->sadbe_hash_link.le_prev = se->sadbe_hash_link.le_next;
	se->sadbe_hash_link.le_next = nullptr;
	se->sadbe_hash_link.le_prev = nullptr;
}

void bucket_insert_front(struct ipsec_sadb_entry *se)
{
	struct sadb_bucket *b = bucket_of(se->sadbe_spi);
	// Newest first: two names may each hold an inbound SA with the same SPI and protocol, and the
	// lookup then returns the one added later.
	se->sadbe_hash_link.le_next = b->first;
	if (b->first != nullptr)
		b->first->sadbe_hash_link.le_prev = &se->sadbe_hash_link.le_next;
	else
		b->last = &se->sadbe_hash_link.le_next;
	b->first = se;
	se->sadbe_hash_link.le_prev = &b->first;
}

void child_append(struct ipsec_sadb_entry *head, struct ipsec_sadb_entry *c)
{
	// tqh_last points at the null pointer that ends the list (tqh_first itself when empty), so
	// storing c there appends without a walk and keeps the order of adding.
	c->sadbe_siblings.le_next = nullptr;
	c->sadbe_siblings.le_prev = head->sadbe_children.tqh_last;
	*head->sadbe_children.tqh_last = c;
	head->sadbe_children.tqh_last = &c->sadbe_siblings.le_next;
	c->sadbe_parent = head;
}

void child_unlink(struct ipsec_sadb_entry *c)
{
	struct ipsec_sadb_entry *head = c->sadbe_parent;
	if (head == nullptr || c->sadbe_siblings.le_prev == nullptr)
		return;
	if (c->sadbe_siblings.le_next != nullptr)
		c->sadbe_siblings.le_next->sadbe_siblings.le_prev = c->sadbe_siblings.le_prev;
	else
		head->sadbe_children.tqh_last = c->sadbe_siblings.le_prev;
	*c->sadbe_siblings.le_prev = c->sadbe_siblings.le_next;
	c->sadbe_siblings.le_prev = nullptr;
	// From here on the entry looks like a head, which ipsec_sadb_delete_entry recognises by its
	// null parent; that function therefore saves the parent before it unlinks.
	c->sadbe_parent = nullptr;
}

struct ipsec_sadb_entry *head_find(struct patroot *t, const char *key32)
{
	// The key counts in its full length, so callers pad a shorter name with zeros.
	return entry_of(patricia_get(t, IPSEC_SADB_NAME_MAX, key32));
}

// The first child of a head with this (nonzero) SPI in network order.
struct ipsec_sadb_entry *child_by_spi(const struct ipsec_sadb_entry *head, uint32_t spi_n)
{
	// SPI 0 stands for none, so a search for 0 finds nothing.
	for (struct ipsec_sadb_entry *c = head->sadbe_children.tqh_first; c != nullptr; c = c->sadbe_siblings.le_next)
		if (c->sadbe_spi != 0 && c->sadbe_spi == spi_n)
			return c;
	return nullptr;
}

bool permitted(const struct ipsec_sadb_req *req, int scope, int op)
{
	return req->op_ok == nullptr || req->op_ok(req->op_ok_arg, scope, op);
}

int scope_of(const struct ipsec_sadb_entry *c) { return c->sadbe_type == IPSEC_SADB_TYPE_PRIVATE ? 1 : 0; }

void release_head_if_empty(struct ipsec_sadb_entry *head)
{
	// The call back into ipsec_sadb_delete_entry goes one level deep: for a head it frees and
	// returns.
	if (head != nullptr && head->sadbe_children.tqh_first == nullptr)
		ipsec_sadb_delete_entry(head, 1);
}

// An address part into its field, bounded by the field.
int copy_addr(void *field, size_t size, const uint8_t *a)
{
	// Zeroed first, so an absent address reads as zeros and a short one has a zero tail. The
	// part's first byte is its length: 8 copies 8 bytes and leaves the other 8 of a sockaddr_in at
	// 0.
	memset(field, 0, size);
	if (a == nullptr)
		return 0;
	if (a[0] > size)
		return EINVAL;
	memcpy(field, a, a[0]);
	return 0;
}

int fill_entry(struct ipsec_sadb_entry *se, const struct ipsec_sadb_req *req)
{
	se->sadbe_iff = nullptr;
	// A tunnel SA needs a configured interface family, found by the logical interface's index if
	// given, else by device name and subunit. In other modes sadbe_iff stays null.
	if (req->mode == IPSEC_SADB_MODE_TUNNEL) {
		struct iff_t *iff = nullptr;
		if (req->af >= 1 && req->af <= 80) {
			if (req->ifl_index != 0) {
				iff = iff_get_by_index(req->af, req->ifl_index);
			} else if (req->ifd_name != nullptr && req->ifd_name_len != 0) {
				struct ifd_t *ifd = ifd_find(req->ifd_name, req->ifd_name_len);
				struct ifl_t *ifl = ifd != nullptr ? ifl_find(ifd, req->subunit) : nullptr;
				iff = ifl != nullptr ? iff_find(ifl, req->af) : nullptr;
			}
		}
		if (iff == nullptr) {
			char name[61] = "(null)";
			if (req->ifd_name != nullptr) {
				// The name comes with a length, not necessarily a terminator: at most 60 bytes are
				// copied, which leaves the 61st for the zero.
				size_t n = req->ifd_name_len < 60 ? req->ifd_name_len : 60;
				memcpy(name, req->ifd_name, n);
				name[n] = '\0';
			}
			log(LOG_ERR, "CRYPTO: No iff configured: af %d ifl index %u ifd %s.%d.\n", req->af, req->ifl_index,
			    name, (int)req->subunit);
			return EINVAL;
		}
		se->sadbe_iff = iff;
	}
	// Checked here because the names are copied near the end, after the old contents are gone and
	// when failing is no longer possible.
	if (req->ifd_name_len > sizeof(se->sadbe_ifd_name) || req->bkp_name_len > sizeof(se->sadbe_backup_ifd_name))
		return EINVAL;
	// The new parts are made first, so a failure leaves the entry as it was.
	struct ipsec_sadb_key *auth = nullptr, *enc = nullptr;
	uint8_t *bitmap = nullptr;
	struct ipsec_sadb_iv *iv = nullptr;
	int error = 0;
	const char *what = nullptr;
	// The window size serves directly as the bitmap's byte count: 64 gives 64 zeroed bytes. With 0
	// the bitmap stays null.
	if (req->replay != 0 && (bitmap = static_cast<uint8_t *>(sadb_malloc(req->replay, M_ZERO))) == nullptr) {
		ipsec_log(LOG_ERR, "%s(%d): No memory for allocating anti replay bitmap\n", __func__, __LINE__);
		return ENOMEM;
	}
	if (req->auth_key != nullptr && (auth = copy_key(req->auth_key)) == nullptr) {
		ipsec_log(LOG_ERR, "%s(%d): No memory for allocating the auth key\n", __func__, __LINE__);
		error = ENOMEM;
		what = "auth key";
	}
	if (error == 0 && req->enc_key != nullptr && (enc = copy_key(req->enc_key)) == nullptr) {
		ipsec_log(LOG_ERR, "%s(%d): No memory for allocating the encrypt key\n", __func__, __LINE__);
		error = ENOMEM;
		what = "encrypt key";
	}
	// An entry that already has an IV keeps it when filled again, so an advanced IV is not set
	// back to the starting pattern.
	if (error == 0 && req->enc_key != nullptr && se->sadbe_iv == nullptr) {
		iv = static_cast<struct ipsec_sadb_iv *>(sadb_malloc(sizeof(*iv) + sizeof(IV_START), 0));
		if (iv == nullptr) {
			ipsec_log(LOG_ERR, "%s(%d): No memory for allocating the iv vector\n", __func__, __LINE__);
			error = ENOMEM;
			what = "iv";
		} else {
			// Deletion computes the block's size from this length, so it has to match the bytes
			// allocated behind the structure.
			iv->sadbiv_len = sizeof(IV_START);
			memcpy(iv->sadbiv_iv, IV_START, sizeof(IV_START));
		}
	}
	struct sockaddr_in src, dst;
	struct sockaddr_in6 src6, dst6;
	if (error == 0 && (copy_addr(&src, sizeof(src), req->src) != 0 || copy_addr(&dst, sizeof(dst), req->dst) != 0 ||
			      copy_addr(&src6, sizeof(src6), req->src6) != 0 ||
			      copy_addr(&dst6, sizeof(dst6), req->dst6) != 0)) {
		error = EINVAL;
		what = "address";
	}
	// New parts are still in locals here, so undoing means freeing them; the free functions accept
	// null for those that were not made.
	if (error != 0) {
		free_key(&auth);
		free_key(&enc);
		sadb_free(bitmap, req->replay);
		sadb_free(iv, sizeof(*iv) + sizeof(IV_START));
		ipsec_log(LOG_ERR, "%s : Error in processing %s\n", __func__, what);
		return error;
	}
	// Has to happen while sadbe_spi still names the old bucket; the entry goes back in below under
	// its new SPI and direction.
	bucket_remove(se);
	// Needs the old window size for the byte count, so it precedes the clearing of sadbe_replay.
	sadb_free(se->sadbe_replay.bitmap, se->sadbe_replay.wsize);
	free_key(&se->sadbe_auth_key);
	free_key(&se->sadbe_enc_key);
	se->sadbe_ifl_index = req->ifl_index;
	se->sadbe_opaque = req->opaque;
	se->sadbe_subunit = req->subunit;
	se->sadbe_af = req->af;
	se->sadbe_ttl = req->ttl;
	se->sadbe_type = (uint8_t)req->satype;
	se->sadbe_mode = (uint8_t)req->mode;
	se->sadbe_proto = (uint8_t)req->proto;
	se->sadbe_dir = (uint8_t)req->dir;
	se->sadbe_seq_snapshot_wanted = req->seq_snapshot;
	memset(&se->sadbe_replay, 0, sizeof(se->sadbe_replay));
	se->sadbe_replay.wsize = req->replay;
	se->sadbe_replay.bitmap = bitmap;
	se->sadbe_auth_key = auth;
	se->sadbe_enc_key = enc;
	if (iv != nullptr)
		se->sadbe_iv = iv;
	se->sadbe_spi = htobe32_k(req->spi);
	se->sadbe_aux_spi = htobe32_k(req->aux_spi);
	// The hash serves inbound packets, which carry an SPI and no name; outbound SAs are reached by
	// name or index and stay out of it.
	if (se->sadbe_dir == IPSEC_SADB_DIR_IN && se->sadbe_spi != 0)
		bucket_insert_front(se);
	se->sadbe_src = src;
	se->sadbe_dst = dst;
	se->sadbe_src6 = src6;
	se->sadbe_dst6 = dst6;
	memset(se->sadbe_ifd_name, 0, sizeof(se->sadbe_ifd_name));
	memset(se->sadbe_backup_ifd_name, 0, sizeof(se->sadbe_backup_ifd_name));
	se->sadbe_ifd_name_len = req->ifd_name != nullptr ? req->ifd_name_len : 0;
	if (se->sadbe_ifd_name_len != 0)
		memcpy(se->sadbe_ifd_name, req->ifd_name, se->sadbe_ifd_name_len);
	se->sadbe_backup_ifd_name_len = req->bkp_name != nullptr ? req->bkp_name_len : 0;
	if (se->sadbe_backup_ifd_name_len != 0)
		memcpy(se->sadbe_backup_ifd_name, req->bkp_name, se->sadbe_backup_ifd_name_len);
	if (se->sadbe_backup_ifd_name_len != 0)
		ipsec_set_backup_name(se->sadbe_ifd_name, se->sadbe_ifd_name_len, se->sadbe_backup_ifd_name,
		    se->sadbe_backup_ifd_name_len);
	// An outbound SA moved to a backup unit goes on from the sequence its
	// predecessor there reached.
	se->sadbe_seq_snapshot = 0;
	if (se->sadbe_dir == IPSEC_SADB_DIR_OUT && se->sadbe_seq_snapshot_wanted) {
		struct ifd_t *ifd = se->sadbe_ifd_name_len != 0 ? ifd_find(se->sadbe_ifd_name, se->sadbe_ifd_name_len)
		                                                : nullptr;
		struct ifl_t *ifl = ifd != nullptr ? ifl_find(ifd, se->sadbe_subunit) : nullptr;
		se->sadbe_seq_snapshot = ipsec_get_seq_no_snapshot(ipsec_unit(ifl), se->sadbe_ifl_index);
	}
	return 0;
}

// The object-index information of the request being applied: slots by
// number (Giant, for the request's length).
struct if_obj_entry rep_slots[IPSEC_REP_SLOTS];
// Gates rep_slots: true just while a rep_scope whose information parsed well is alive.
bool rep_set;

struct rep_scope {
	int error = 0;
	// Opens the slots for the length of one add; the destructor closes them on each way out,
	// errors included.
	explicit rep_scope(const struct ipsec_sadb_req *req)
	{
		memset(rep_slots, 0, sizeof(rep_slots));
		if (req == nullptr || req->info == nullptr || req->info_len == 0)
			return;
		struct ifinfo info = { req->info_kind, req->info_len, req->info_len,
			const_cast<uint8_t *>(static_cast<const uint8_t *>(req->info)) };
		// On failure rep_set stays false, so slots that were filled before the error are not shown
		// to readers.
		if ((error = if_process_obj_index(&info, if_fill_obj_array, rep_slots, sizeof(rep_slots))) != 0) {
			ipsec_log(LOG_ERR, "%s Error %d parsing info!\n", "ipsec_sadb_request", error);
			return;
		}
		rep_set = true;
	}
	~rep_scope() { rep_set = false; }
};

const char *errtext(int e)
{
	switch (e) {
	case ENOMEM: return "ENOMEM";
	case EEXIST: return "EEXIST";
	case EINVAL: return "EINVAL";
	default: return "error";
	}
}

int add(const struct ipsec_sadb_req *req, uint16_t index, const char *key, struct ipsec_sadb_entry *head,
    struct ipsec_sadb_entry *target, uint32_t spi_n)
{
	// The target was found by index or by name and SPI, so an add that repeats either is refused
	// before memory is taken.
	if (target != nullptr) {
		ipsec_log(LOG_ERR, "%s(%d): Duplicate SA found for ADD operation sa_name %.32s index %d\n", __func__, __LINE__,
		    key, index);
		return EEXIST;
	}
	// An outbound SA's IPv4 destination and an inbound SA's IPv4 source must be 8 bytes long if
	// given; the opposite address is bounded by copy_addr alone.
	if ((uint8_t)req->dir != IPSEC_SADB_DIR_IN && req->dst != nullptr && req->dst[0] != 8) {
		log(LOG_ERR, "CRYPTO:%s: Invalid dest addr len.\n", "ipsec_sadb_request");
		return EINVAL;
	}
	if ((uint8_t)req->dir == IPSEC_SADB_DIR_IN && req->src != nullptr && req->src[0] != 8) {
		log(LOG_ERR, "CRYPTO:%s: Invalid Src addr len.\n", "ipsec_sadb_request");
		return EINVAL;
	}
	// Key lengths are in bits: 256 bits count as 32 bytes.
	if (req->enc_key != nullptr && req->enc_key->sadbk_bits / 8 > IPSEC_SADB_ENC_KEY_MAX) {
		log(LOG_ERR, "CRYPTO:%s: Invalid Encr len.\n", "ipsec_sadb_request");
		return EINVAL;
	}
	// 0 marks an entry without an SPI, which child_by_spi passes over and fill_entry does not
	// hash; such an SA could not be found again by SPI.
	if (spi_n == 0) {
		log(LOG_ERR, "CRYPTO:%s: SPI is zero.\n", "ipsec_sadb_request");
		return EINVAL;
	}
	if (req->mode == IPSEC_SADB_MODE_TUNNEL && req->af == 0) {
		log(LOG_ERR, "CRYPTO:%s: af in unspecified.\n", "ipsec_sadb_request");
		return EINVAL;
	}
	if (head == nullptr) {
		ipsec_log(LOG_DEBUG, "%s(%d): Adding the SA head for %.32s SA\n", __func__, __LINE__, key);
		head = ipsec_sadb_alloc_entry(key, IPSEC_SADB_NAME_MAX);
		if (head == nullptr)
			return ENOMEM;
		// Set before the head goes into a tree, because deletion picks the tree by this field.
		head->sadbe_dir = (uint8_t)req->dir;
		head->sadbe_type = (uint8_t)req->satype;
		if (!patricia_add(tree_of_dir(head->sadbe_dir), &head->sadbe_node)) {
			ipsec_log(LOG_ERR, "%s(%d): SA already exists in the tree\n", __func__, __LINE__);
			sadb_free(head, sizeof(*head));
			return EEXIST;
		}
	}
	// A head made just above has no children, so this return cannot leave an empty one behind.
	if (child_by_spi(head, spi_n) != nullptr) {
		ipsec_log(LOG_ERR, "%s(%d): SA already exists with the %.32s name & %d spi\n", __func__, __LINE__, key,
		    (int)req->spi);
		return EEXIST;
	}
	struct ipsec_sadb_entry *c = ipsec_sadb_alloc_entry(key, IPSEC_SADB_NAME_MAX);
	if (c == nullptr) {
		ipsec_log(LOG_ERR, "%s(%d): No memory to allocate a %.32s SA child\n", __func__, __LINE__, key);
		// The head may have been made for this child alone and then has to go with it.
		release_head_if_empty(head);
		return ENOMEM;
	}
	// Linked before it has an index or contents, so that ipsec_sadb_delete_entry can undo a later
	// failure in one call: with the parent set it treats c as a child and also drops a head left
	// empty.
	child_append(head, c);
	int error = 0;
	// Index 0 lets the table choose; another number is taken as asked. sadbe_index is set only
	// once the slot belongs to c, so the clean-up after a clash does not free another SA's slot.
	if (index == 0) {
		uint16_t got = 0;
		error = ift_alloc(&sadb_iftable, c, nullptr, &got, IF_SCOPE_PUBLIC);
		if (error != 0)
			ipsec_log(LOG_ERR, "%s(%d): Couldn't allocate memeory for sa index table\n", __func__, __LINE__);
		else
			c->sadbe_index = got;
	} else if (ift_lookup(&sadb_iftable, index) != nullptr) {
		error = EEXIST;
	} else if ((error = ift_insert(&sadb_iftable, c, index)) != 0) {
		ipsec_log(LOG_ERR, "%s(%d): Couldn't allocate idx %d for sa entry\n", __func__, __LINE__, index);
		// An index whose replicated delete is not yet consumed stays taken.
		if (error == ENOMEM)
			error = EEXIST;
	} else {
		c->sadbe_index = index;
	}
	if (error == 0)
		error = fill_entry(c, req);
	if (error != 0) {
		ipsec_log(LOG_ERR, "%s(%d): ipsec_sadb_fill_entry failed with err %s\n", __func__, __LINE__, errtext(error));
		ipsec_sadb_delete_entry(c, 1);
		return error;
	}
	// From here a refusal still undoes the add; the steps after it do not fail the request.
	if ((error = ipsec_es_sadb_config(c, IPSEC_SADB_OP_ADD)) != 0) {
		ipsec_sadb_delete_entry(c, 1);
		return error;
	}
	// Comes after the last step that can fail: ipsec_sadb_delete_entry panics on an entry that has
	// interface state, so a clean-up after this would need sadb_detach first.
	sadb_attach(c);
	// a third inbound SA of a tunnel is kept without a next hop
	(void)ipsec_handle_sa_db_op(c, IPSEC_SADB_OP_ADD);
	ipsec_sadb_dump_sa_entry(c);
	ipsec_log(LOG_DEBUG, "%s: %.32s added\n", __func__, key);
	return 0;
}

} // namespace

struct ipsec_sadb_entry *ipsec_sadb_alloc_entry(const char *name, uint16_t len)
{
	auto *se = static_cast<struct ipsec_sadb_entry *>(sadb_malloc(sizeof(struct ipsec_sadb_entry), M_ZERO));
	if (se == nullptr) {
		ipsec_log(LOG_ERR, "%s(%d): No memory to allocate SA strucutre\n", __func__, __LINE__);
		return nullptr;
	}
	patricia_node_init_length(&se->sadbe_node, IPSEC_SADB_NAME_MAX);
	// The entry was allocated zeroed, so a shorter name is padded to the full key length the tree
	// compares.
	if (name != nullptr)
		memcpy(se->sadbe_name, name, len < IPSEC_SADB_NAME_MAX ? len : IPSEC_SADB_NAME_MAX);
	se->sadbe_children.tqh_first = nullptr;
	// child_append writes through this pointer at once, so an empty list's tail must point at its
	// own first pointer and not be null.
	se->sadbe_children.tqh_last = &se->sadbe_children.tqh_first;
	se->sadbe_cookie = 0xffff;
	static uint32_t sadb_gen;
	// Counts allocations from 1, heads included, so an entry that lands in freed memory has a
	// different number from the one before it, until 32 bits wrap.
	se->sadbe_gen = ++sadb_gen;
	return se;
}

void ipsec_sadb_delete_entry(struct ipsec_sadb_entry *se, int release)
{
	if (se == nullptr)
		return;
	// No parent means a head: it leaves its tree and is freed. Children are not visited, so the
	// caller must have removed them first.
	if (se->sadbe_parent == nullptr) {
		patricia_delete(tree_of_dir(se->sadbe_dir), &se->sadbe_node);
		sadb_free(se, sizeof(*se));
		return;
	}
	if (se->sadbe_ifstate != nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "se->sadbe_ifstate == NULL", "sys/net/ipsec_sadb", __LINE__);
	// 0 means no slot to give up: none was obtained, or the caller cleared it because a replicated
	// delete still holds it. With release the index is free for reuse; otherwise it stays taken
	// until ipsec_sadb_index_release.
	if (se->sadbe_index != 0) {
		if (release)
			ift_remove(sadb_iftable, se->sadbe_index);
		else
			ift_invalidate(sadb_iftable, se->sadbe_index);
	}
	// Read before child_unlink clears it; the last step needs it to drop an empty head.
	struct ipsec_sadb_entry *head = se->sadbe_parent;
	child_unlink(se);
	sadb_free(se->sadbe_replay.bitmap, se->sadbe_replay.wsize);
	free_key(&se->sadbe_auth_key);
	free_key(&se->sadbe_enc_key);
	if (se->sadbe_iv != nullptr)
		zfree(se->sadbe_iv, sizeof(*se->sadbe_iv) + se->sadbe_iv->sadbiv_len);
	// Has to precede the wipe, since it reads the entry's SPI and chain links.
	bucket_remove(se);
	zfree(se, sizeof(*se));
	release_head_if_empty(head);
}

void ipsec_sadb_index_release(uint16_t index)
{
	// Second half of a delete that used ift_invalidate: the index becomes available again.
	if (index != 0 && sadb_iftable != nullptr)
		ift_remove(sadb_iftable, index);
}

void sadb_attach(struct ipsec_sadb_entry *se)
{
	// The hooks are independent: one may be installed without the other.
	if (ipsec_sadb_ifstate_hooks.report != nullptr)
		ipsec_sadb_ifstate_hooks.report(se, IPSEC_SADB_OP_ADD);
	if (ipsec_sadb_ifstate_hooks.attach != nullptr)
		ipsec_sadb_ifstate_hooks.attach(se);
}

void sadb_change(struct ipsec_sadb_entry *se, uint32_t flags)
{
	if (ipsec_sadb_ifstate_hooks.report != nullptr)
		ipsec_sadb_ifstate_hooks.report(se, 2);
	if (ipsec_sadb_ifstate_hooks.change != nullptr)
		ipsec_sadb_ifstate_hooks.change(se, flags);
}

bool sadb_detach(struct ipsec_sadb_entry *se)
{
	if (ipsec_sadb_ifstate_hooks.report != nullptr)
		ipsec_sadb_ifstate_hooks.report(se, IPSEC_SADB_OP_DELETE);
	// Worked out before the pointer is cleared. The clearing happens even without a detach hook,
	// which is what lets ipsec_sadb_delete_entry pass its assertion.
	bool queued = se->sadbe_ifstate != nullptr && ipsec_sadb_ifstate_hooks.detach != nullptr;
	if (queued)
		ipsec_sadb_ifstate_hooks.detach(se);
	se->sadbe_ifstate = nullptr;
	return queued;
}

int ipsec_sadb_request(uint8_t op, uint16_t index, uint16_t name_len, const char *name,
    const struct ipsec_sadb_req *req, struct ipsec_sadb_entry **out)
{
	// GET and GETNEXT hand their result back through out, so they need it to be non-null; ADD and
	// DELETE work without it.
	if (out != nullptr)
		*out = nullptr;
	if (req == nullptr)
		return ENOENT;
	if (name_len > IPSEC_SADB_NAME_MAX) {
		ipsec_log(LOG_ERR, "%s(%d): SA name len is more than max len, %d\n", __func__, __LINE__, name_len);
		return EINVAL;
	}
	// A request may arrive before the module's load event; the buckets need their tail pointers
	// before the first insert.
	if (!sadb_initialized)
		ipsec_sadb_init(nullptr);
	char key[IPSEC_SADB_NAME_MAX] = {};
	if (name != nullptr)
		memcpy(key, name, name_len);
	struct patroot *tree = tree_of_dir((uint8_t)req->dir);
	const uint32_t spi_n = htobe32_k(req->spi);
	if (op == IPSEC_SADB_OP_GETNEXT) {
		// With an index, or with neither index nor name, the walk goes through the index table;
		// with a name alone it takes one step in the name tree and looks for the SPI under the
		// head found there.
		if (name_len == 0 || index != 0) {
			uint16_t at = index, next = 0;
			struct ipsec_sadb_entry *c;
			while ((c = static_cast<struct ipsec_sadb_entry *>(
					ift_getnext(sadb_iftable, &at, &next, IF_SCOPE_PUBLIC))) != nullptr) {
				// An SA the caller may not see is stepped over, so it does not end the walk.
				if (permitted(req, scope_of(c), op)) {
					*out = c;
					return 0;
				}
				at = next;
			}
			return ENOENT;
		}
		struct patnode *p = patricia_getnext(tree, IPSEC_SADB_NAME_MAX, key, false);
		if (struct ipsec_sadb_entry *head = entry_of(p)) {
			for (struct ipsec_sadb_entry *c = head->sadbe_children.tqh_first; c != nullptr;
			     c = c->sadbe_siblings.le_next)
				if (c->sadbe_spi != 0 && c->sadbe_spi == spi_n && permitted(req, scope_of(c), op)) {
					*out = c;
					return 0;
				}
		}
		return ENOENT;
	}
	if (op == IPSEC_SADB_OP_ADD && name_len == 0) {
		ipsec_log(LOG_ERR, "%s(%d): Input SA name length is zero\n", __func__, __LINE__);
		return EINVAL;
	}
	struct ipsec_sadb_entry *target = nullptr, *head = nullptr;
	// The index wins: name and SPI are tried only when it finds nothing. The head is looked up
	// either way, because an add needs it.
	if (index != 0)
		target = static_cast<struct ipsec_sadb_entry *>(ift_lookup(&sadb_iftable, index));
	if (name_len != 0) {
		head = head_find(tree, key);
		if (target == nullptr && head != nullptr)
			target = child_by_spi(head, spi_n);
	}
	// An add has no target to judge by, so its scope comes from the requested type; the other
	// operations use the SA that was found.
	int scope = (op == IPSEC_SADB_OP_ADD && req->satype == IPSEC_SADB_TYPE_PRIVATE) ||
		    (target != nullptr && target->sadbe_type == IPSEC_SADB_TYPE_PRIVATE) ? 1 : 0;
	// A refusal gives the same ENOENT as an SA that does not exist.
	if (!permitted(req, scope, op))
		return ENOENT;
	switch (op) {
	case IPSEC_SADB_OP_GET:
		if (target == nullptr)
			return ENOENT;
		*out = target;
		return 0;
	case IPSEC_SADB_OP_ADD: {
		// The index of an explicit add is the database's to find out.
		rep_scope rep(req);
		// rep stays alive until add returns, so code called from there can read the slots through
		// ipsec_sadb_rep_index.
		return rep.error != 0 ? rep.error : add(req, index, key, head, target, spi_n);
	}
	case IPSEC_SADB_OP_DELETE: {
		if (target == nullptr) {
			ipsec_log(LOG_ERR, "%s(%d): No SA found for DELETE operation\n", __func__, __LINE__);
			return ENOENT;
		}
		// Replicated, the index stays taken until the delete has been
		// consumed (the record's release frees it, perhaps at once).
		bool replicated = target->sadbe_ifstate != nullptr && ipsec_sadb_ifstate_hooks.detach != nullptr;
		// Must come before sadb_detach, which can release the index at once; afterwards the slot
		// might no longer be this SA's.
		if (replicated)
			ift_invalidate(sadb_iftable, target->sadbe_index);
		(void)ipsec_handle_sa_db_op(target, IPSEC_SADB_OP_DELETE);
		(void)ipsec_es_sadb_config(target, IPSEC_SADB_OP_DELETE);
		sadb_detach(target);
		ipsec_sadb_dump_sa_entry(target);
		ipsec_log(LOG_DEBUG, "%s: %.32s deleted\n", __func__, key);
		// Makes ipsec_sadb_delete_entry leave the slot alone; the index is freed when the
		// replicated delete is consumed.
		if (replicated)
			target->sadbe_index = 0;
		ipsec_sadb_delete_entry(target, 1);
		return 0;
	}
	default:
		ipsec_log(LOG_ERR, "(%s)(%d): Unknown operational type %d\n", __func__, __LINE__, op);
		return EINVAL;
	}
}

struct ipsec_sadb_entry *ipsec_sadb_inbound_lookup(uint32_t spi, uint8_t proto)
{
	// spi is in network order, as it stands in the packet. The protocol is compared too, so an ESP
	// (50) and an AH (51) SA under different names can share an SPI.
	for (struct ipsec_sadb_entry *c = bucket_of(spi)->first; c != nullptr; c = c->sadbe_hash_link.le_next)
		if (c->sadbe_dir == IPSEC_SADB_DIR_IN && c->sadbe_spi == spi && c->sadbe_proto == proto)
			return c;
	return nullptr;
}

struct ipsec_sadb_entry *ipsec6_sadb_inbound_lookup(uint32_t spi, uint8_t proto)
{
	// One hash serves both address families; addresses play no part in the match.
	return ipsec_sadb_inbound_lookup(spi, proto);
}

struct ipsec_sadb_entry *ipsec_sadb_by_index(uint16_t index)
{
	return sadb_iftable != nullptr && index != 0
	    ? static_cast<struct ipsec_sadb_entry *>(ift_lookup(&sadb_iftable, index))
	    : nullptr;
}

struct ipsec_sadb_entry *ipsec_getnext_sadb(uint16_t index)
{
	uint16_t next = 0;
	return static_cast<struct ipsec_sadb_entry *>(ift_getnext(sadb_iftable, &index, &next, IF_SCOPE_PUBLIC));
}

struct ipsec_sadb_entry *ipsec_sadb_outbound_head(const char *name)
{
	if (!sadb_initialized || name == nullptr)
		return nullptr;
	char key[IPSEC_SADB_NAME_MAX] = {};
	// strncpy fills the rest of key with zeros, as the tree's fixed-length key needs. A name of
	// full length leaves no terminator, which the lookup does without.
	strncpy(key, name, sizeof(key));
	return head_find(&sadb_out_name_tree_root, key);
}

struct ipsec_sadb_entry *ipsec_sadb_first_child(const struct ipsec_sadb_entry *head)
{
	return head != nullptr ? head->sadbe_children.tqh_first : nullptr;
}

void ipsec_sadb_dump_sa_entry(const struct ipsec_sadb_entry *se)
{
	if (se == nullptr || ipsec_debug == 0 || ipsec_debug_level < LOG_DEBUG)
		return;
	char name[IPSEC_SADB_NAME_MAX + 1];
	// The stored name may fill its field without a terminator, hence the extra byte.
	memcpy(name, se->sadbe_name, IPSEC_SADB_NAME_MAX);
	name[IPSEC_SADB_NAME_MAX] = '\0';
	ipsec_log(LOG_DEBUG, "Dumping contents of %s entry\n", name);
	char b[256];
	size_t n = 0;
	// snprintf reports the length it wanted, so n is capped at sizeof(b) - 1: at n = 250 a
	// 20-character piece sets n to 255 and not 270, and sizeof(b) - n stays at least 1. A negative
	// result leaves n alone.
	auto put = [&](int w) { n = w < 0 ? n : n + (size_t)w < sizeof(b) ? n + (size_t)w : sizeof(b) - 1; };
	const char *type = se->sadbe_type == 1 ? "man" : se->sadbe_type == 2 ? "dyn" : se->sadbe_type == 4 ? "prv" : nullptr;
	const char *mode = se->sadbe_mode == 1 ? "tr" : se->sadbe_mode == 2 ? "tu" : nullptr;
	const char *dir = se->sadbe_dir == 1 ? "in" : se->sadbe_dir == 2 ? "out" : "?";
	put(snprintf(b, sizeof(b), " satype="));
	put(type != nullptr ? snprintf(b + n, sizeof(b) - n, "%s mode=", type) : snprintf(b + n, sizeof(b) - n, "? mode="));
	put(mode != nullptr ? snprintf(b + n, sizeof(b) - n, "%s dir=", mode) : snprintf(b + n, sizeof(b) - n, "? dir="));
	put(snprintf(b + n, sizeof(b) - n, "%s", dir));
	put(snprintf(b + n, sizeof(b) - n, " index=%u \n", se->sadbe_index));
	put(snprintf(b + n, sizeof(b) - n, " ifd_name=%.60s ", se->sadbe_ifd_name));
	put(snprintf(b + n, sizeof(b) - n, "ifl=%d subunit=%d af=%d ttl=%d\n", (int)se->sadbe_ifl_index,
	    (int)se->sadbe_subunit, se->sadbe_af, se->sadbe_ttl));
	put(snprintf(b + n, sizeof(b) - n, " spi=%u aux_spi=%u proto=", be32toh_k(se->sadbe_spi), be32toh_k(se->sadbe_aux_spi)));
	put(snprintf(b + n, sizeof(b) - n, "%s", se->sadbe_proto == 50 ? "esp\n" : se->sadbe_proto == 51 ? "ah\n" : "?\n"));
	// Whether keys exist and their lengths; never their bytes.
	if (se->sadbe_auth_key != nullptr)
		put(snprintf(b + n, sizeof(b) - n, " auth_key=yes, auth_keylen=%d", se->sadbe_auth_key->sadbk_bits / 8));
	else
		put(snprintf(b + n, sizeof(b) - n, " auth_key=no"));
	if (se->sadbe_enc_key != nullptr)
		put(snprintf(b + n, sizeof(b) - n, " enc_key=yes, enc_keylen=%d\n", se->sadbe_enc_key->sadbk_bits / 8));
	else
		put(snprintf(b + n, sizeof(b) - n, " enc_key=no\n"));
	// The addresses are in network order, so their bytes print from left to right on hosts of
	// either byte order.
	const uint8_t *s = reinterpret_cast<const uint8_t *>(&se->sadbe_src.sin_addr);
	const uint8_t *d = reinterpret_cast<const uint8_t *>(&se->sadbe_dst.sin_addr);
	put(snprintf(b + n, sizeof(b) - n, " src=%d.%d.%d.%d", s[0], s[1], s[2], s[3]));
	put(snprintf(b + n, sizeof(b) - n, " dst=%d.%d.%d.%d", d[0], d[1], d[2], d[3]));
	ipsec_log(LOG_DEBUG, "%s\n", b);
	ipsec_log(LOG_DEBUG, "Replay window size=%d\n", (int)se->sadbe_replay.wsize);
}

void ipsec_sadb_init(void *)
{
	// Both the load event and the first request come here; a second run would empty buckets and
	// trees that entries are still linked into.
	if (sadb_initialized)
		return;
	sadb_initialized = true;
	for (struct sadb_bucket &b : sadb_in_hashtbl) {
		b.first = nullptr;
		b.last = &b.first;
	}
	patricia_root_init(&sadb_in_name_tree_root, false, IPSEC_SADB_NAME_MAX, 0);
	patricia_root_init(&sadb_out_name_tree_root, false, IPSEC_SADB_NAME_MAX, 0);
}

namespace {

int ipsec_sadb_modevent(struct module *, int event, void *arg)
{
	switch (event) {
	case MOD_LOAD:
		// arg is ipsec_sadb_init, carried through the module record as a data pointer and cast
		// back here.
		reinterpret_cast<void (*)(void *)>(arg)(nullptr);
		return 0;
	case MOD_UNLOAD:
		printf("ipsec_sadb module unload - not possible for this module type\n");
		return EINVAL;
	default:
		return EOPNOTSUPP;
	}
}

moduledata_t ipsec_sadb_mod = { "ipsec_sadb", ipsec_sadb_modevent, reinterpret_cast<void *>(ipsec_sadb_init) };

} // namespace

DECLARE_MODULE(ipsec_sadb, ipsec_sadb_mod, SI_SUB_PSEUDO, SI_ORDER_ANY);

bool ipsec_sadb_rep_index(uint32_t slot, uint32_t *value)
{
	// Type 0 marks a slot the request did not fill. Outside an add that brought such information
	// the answer is false, and value is left untouched.
	if (!rep_set || slot >= IPSEC_REP_SLOTS || rep_slots[slot].type == 0)
		return false;
	*value = rep_slots[slot].value;
	return true;
}
