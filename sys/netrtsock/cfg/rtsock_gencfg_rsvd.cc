// Reserved next-hop indexes (configuration blobs of major type 29): a
// daemon asks for indexes outside the kernel's own next hops; they are
// taken from the index space as invalid entries, written back into the
// stored blob, and given back at the blob's delete. On the replica the
// master's indexes are taken exactly.
#include "schema/cfg_blob.h"
#include "schema/gencfg.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netrtsock/cfg/rtsock_gencfg.h"
#include "sys/netrtsock/cfg/rtsock_gencfg_rsvd.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

MALLOC_DECLARE(M_GENCFG);

int rsvd_debug;

namespace {

constexpr uint32_t GENCFG_MAJOR_RSVD = 29;

#define RSVD_LOG(pri, ...)                                                                                   \
	do {                                                                                                 \
		if (rsvd_debug)                                                                              \
			log(pri, __VA_ARGS__);                                                               \
	} while (0)

bool minor_ok(uint32_t minor) { return minor == 1 || minor == 2; }

const char *key_of(const gencfg_msg_rec *m, char *buf, size_t n) { return gencfg_print_msg_key(m, buf, n); }

// The replica of the index's domain takes the master's indexes.
bool on_replica(uint32_t domain) { return domain == 1 ? qzv_kernel_caps[QZV_CAP_ISREP1] != 0 : gencfg_on_replica(); }

void release_decoded(rsvd_idx_rec *r) { tlv_release_rsvd_idx_0(r, nullptr, kernel_idl_free, nullptr); }

// The node's stored blob, read out whole (M_TEMP), or null.
uint8_t *stored_blob(const gencfg_t *node)
{
	if (node->gc_mem_mgr == nullptr || node->gc_bloblen == 0)
		return nullptr;
	auto *b = static_cast<uint8_t *>(malloc(node->gc_bloblen, M_TEMP, M_WAITOK));
	uintptr_t cookie = node->gc_mem_mgr->read_init(node->gc_blob);
	if (cookie == 0 || node->gc_mem_mgr->read(&cookie, b, node->gc_bloblen) != 0) {
		free(b, M_TEMP);
		return nullptr;
	}
	return b;
}

// The record, holding the chosen indexes, as the node's stored blob.
int store_encoded(gencfg_t *node, const rsvd_idx_rec *r)
{
	rsvd_idx_map map = {};
	map.flags0 = 0x7;
	uint32_t n = tlv_encode_rsvd_idx_0(r, &map, nullptr, 0);
	if (n == 0 || n == IDL_CTLV_TOOBIG)
		return EINVAL;
	auto *b = static_cast<uint8_t *>(malloc(n, M_TEMP, M_WAITOK));
	if (tlv_encode_rsvd_idx_0(r, &map, b, n) != n) {
		free(b, M_TEMP);
		return EINVAL;
	}
	const struct mem_mgr *mgr = node->gc_mem_mgr != nullptr ? node->gc_mem_mgr : &default_mem_mgr;
	void *handle = nullptr;
	int error = mgr->write(b, &handle, n, M_GENCFG);
	free(b, M_TEMP);
	if (error != 0)
		return error;
	if (node->gc_blob != nullptr)
		mgr->del(node->gc_blob, node->gc_bloblen, M_GENCFG, mgr);
	node->gc_blob = handle;
	node->gc_bloblen = n;
	node->gc_mem_mgr = mgr;
	return 0;
}

} // namespace

void rsvd_nhid_dump(const rsvd_idx_rec *r)
{
	const uint32_t *ids = r->nh_ids.ptr.get();
	RSVD_LOG(LOG_INFO, "Number of Indexes: %d range %d\n", (int)r->nh_ids.count, r->range);
	RSVD_LOG(LOG_INFO, "Indexes: ");
	for (uint32_t i = 0; ids != nullptr && i < r->nh_ids.count; i++)
		RSVD_LOG(LOG_INFO, " %d ", (int)ids[i]);
	RSVD_LOG(LOG_INFO, "\n");
}

struct nhid_owner *rsvd_nhid_idx_remove(const uint32_t *ids, int last)
{
	struct nhid_owner *owner = nullptr;
	for (int i = last; i >= 0; i--) {
		struct nhid_owner *o = nhid_invalid_delete(ids[i]);
		if (o != nullptr)
			owner = o;
	}
	return owner;
}

int rsvd_idx_add(gencfg_t *node, const gencfg_msg_rec *m, const gencfg_procs_t *t)
{
	char kb[128];
	if (!minor_ok(m->gm_minor)) {
		RSVD_LOG(LOG_INFO, "%s: Request to add ids of unsupported type %d\n", __func__, (int)m->gm_minor);
		return EOPNOTSUPP;
	}
	rsvd_idx_rec r = {};
	const uint8_t *data = m->gm_blob.ptr.get();
	int32_t dr = data != nullptr ? tlv_decode_rsvd_idx_0(&r, nullptr, data, m->gm_blob.len, kernel_idl_alloc, nullptr)
				     : -1;
	if (dr < 0 || (r.nh_ids.count != 0 && r.nh_ids.ptr.get() == nullptr)) {
		RSVD_LOG(LOG_ERR, "%s:%u: TLV_DECODE_NAME failed with error: %u for gencfg minor type: %u, key: %s\n",
		    __func__, __LINE__, (unsigned)-dr, (unsigned)m->gm_minor, key_of(m, kb, sizeof(kb)));
		release_decoded(&r);
		return EINVAL;
	}
	RSVD_LOG(LOG_INFO, "%s: Request to reserve %d nh_ids of type %d\n", __func__, (int)r.nh_ids.count, (int)m->gm_minor);
	auto *owner = static_cast<struct nhid_owner *>(malloc(sizeof(struct nhid_owner), M_GENCFG, M_WAITOK | M_ZERO));
	owner->owner_id = r.owner_id;
	owner->owner_data = node;
	uint32_t *ids = r.nh_ids.ptr.get();
	const uint32_t domain = (m->gm_flags & GENCFG_F_LOCAL) ? 1 : 0;
	const bool exact = on_replica(domain);
	int error = 0;
	uint32_t i = 0;
	for (; i < r.nh_ids.count; i++) {
		uint32_t idx = 0;
		if (exact) {
			RSVD_LOG(LOG_INFO, "%s: Request to allocate %d range %d vksid %d\n", __func__, (int)ids[i], r.range, 0);
			idx = ids[i];
			if (idx == 0) {
				error = EINVAL;
				break;
			}
		}
		if ((error = nhid_invalid_alloc(owner, &idx, r.range)) != 0)
			break;
		ids[i] = idx;
	}
	if (error == 0) {
		rsvd_nhid_dump(&r);
		error = store_encoded(node, &r);
		if (error == 0) {
			error = gencfg_add(node, m, t);
			if (error != 0)
				log(LOG_ERR, "%s: gencfg_add failed %d\n", __func__, error);
		}
		if (error != 0 && r.nh_ids.count != 0)
			rsvd_nhid_idx_remove(ids, (int)r.nh_ids.count - 1);
	} else {
		log(LOG_ERR, "NHID allocation failed at idx %d\n", (int)i);
		RSVD_LOG(LOG_ERR, "%s:%u: rsvd_nhid_idx_add failed for gencfg minor type: %u, key: %s\n", __func__, __LINE__,
		    (unsigned)m->gm_minor, key_of(m, kb, sizeof(kb)));
		if (i != 0)
			rsvd_nhid_idx_remove(ids, (int)i - 1);
	}
	// No index holds an owner that reserved none.
	if (error != 0 || r.nh_ids.count == 0)
		free(owner, M_GENCFG);
	release_decoded(&r);
	return error;
}

int rsvd_idx_change(gencfg_t *, const gencfg_msg_rec *) { return EOPNOTSUPP; }

int rsvd_idx_delete(gencfg_t *node, const gencfg_msg_rec *m, const gencfg_procs_t *t, int flags)
{
	char kb[128];
	if (!minor_ok(node->gc_minor)) {
		RSVD_LOG(LOG_INFO, "%s: Request to free ids of unsupported type %d\n", __func__, (int)node->gc_minor);
		return EOPNOTSUPP;
	}
	uint8_t *blob = stored_blob(node);
	rsvd_idx_rec r = {};
	int32_t dr = blob != nullptr ? tlv_decode_rsvd_idx_0(&r, nullptr, blob, node->gc_bloblen, kernel_idl_alloc, nullptr)
				     : (node->gc_bloblen == 0 ? 0 : -1);
	free(blob, M_TEMP);
	if (dr < 0 || (r.nh_ids.count != 0 && r.nh_ids.ptr.get() == nullptr)) {
		RSVD_LOG(LOG_ERR, "%s:%u: TLV_DECODE_NAME failed with error: %u for gencfg minor type: %u, key: %s\n",
		    __func__, __LINE__, (unsigned)-dr, (unsigned)node->gc_minor,
		    m != nullptr ? key_of(m, kb, sizeof(kb)) : gencfg_print_key(node, kb, sizeof(kb)));
		release_decoded(&r);
		return EINVAL;
	}
	RSVD_LOG(LOG_INFO, "%s: Request to free %d ids of type %d\n", __func__, (int)r.nh_ids.count, (int)node->gc_minor);
	if (r.nh_ids.count != 0)
		free(rsvd_nhid_idx_remove(r.nh_ids.ptr.get(), (int)r.nh_ids.count - 1), M_GENCFG);
	release_decoded(&r);
	int error = gencfg_delete(node, m, t, flags);
	if (error != 0)
		log(LOG_ERR, "%s: gencfg_delete failed %d \n", __func__, error);
	return error;
}

const struct gencfg_procs_t rsvd_gencfg_procs = { gencfg_get, gencfg_getnext, rsvd_idx_add, rsvd_idx_change,
	rsvd_idx_delete, nullptr };

namespace {

void rsvd_gencfg_init(void *) { rts_gencfg_set_majortype_handler(GENCFG_MAJOR_RSVD, &rsvd_gencfg_procs); }

} // namespace

SYSINIT(rsvd_gencfg, SI_SUB_IFSTATE, SI_ORDER_THIRD, rsvd_gencfg_init, nullptr);
