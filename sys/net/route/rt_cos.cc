// Class-of-service rewrite data of routes, shared by content and numbered
// for the forwarding engines; the net.cos knobs of the routing engine's own
// traffic and the two output helpers that read them.
#include "sys/net/route/rt_cos.h"

#include "sys/net/if/if.h"
#include "sys/net/tree/itable.h"
#include "sys/net/route/route.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"

namespace {
void rtcos_no_attach(struct rt_cos_data *) {}
// Without a record to wait for, the caller frees the entry now.
bool rtcos_no_detach(struct rt_cos_data *) { return false; }
} // namespace
struct rt_cos_ifstate_ops rt_cos_ifstate_hooks = {rtcos_no_attach, rtcos_no_detach};
struct patroot rt_cos_data_root;
struct itable16 *rt_cos_data_iftable;
bool rt_cos_initialized;

// Plain integers that the sysctl nodes below write straight into. In this file only
// cos_lt_feature_status and cos_lt_output_queue are read, by the two output helpers at the end.
int cos_lt_feature_status, cos_lt_output_queue, cos_lt_output_restricted_queue, cos_lt_output_fc, cos_lt_dscp,
    cos_lt_default_802dot1p, cos_report_shaping_rate;
struct dscp_to_802_1_mapping_t dscp_to_802_1_map;

static_assert(sizeof(struct dscp_to_802_1_mapping_t) == 64);
// patricia_node_init_length is given only the node and a length, so the tree finds the key from
// where the node ends. A field placed between them would make it compare the wrong bytes.
static_assert(offsetof(struct rt_cos_data, rcd_key) == sizeof(struct patnode), "the key follows the node");

SYSCTL_NODE(_net, OID_AUTO, cos, CTLFLAG_RW, nullptr, "Class of service");
SYSCTL_INT(_net_cos, OID_AUTO, lt_feature_status, CTLFLAG_RW, &cos_lt_feature_status, 0,
    "Config status of re-local-traffic CLI");
SYSCTL_INT(_net_cos, OID_AUTO, lt_output_queue, CTLFLAG_RW, &cos_lt_output_queue, 0, "Queue to send local RE traffic");
SYSCTL_INT(_net_cos, OID_AUTO, lt_output_restricted_queue, CTLFLAG_RW, &cos_lt_output_restricted_queue, 0,
    "Restricted queue to send RE local traffic");
SYSCTL_INT(_net_cos, OID_AUTO, lt_output_fc, CTLFLAG_RW, &cos_lt_output_fc, 0,
    "Forwarding Class for host generated traffic");
SYSCTL_INT(_net_cos, OID_AUTO, lt_dscp, CTLFLAG_RW, &cos_lt_dscp, 0, "Dscp bits to mark local RE traffic");
SYSCTL_INT(_net_cos, OID_AUTO, lt_default_802dot1p, CTLFLAG_RW, &cos_lt_default_802dot1p, 0,
    "Default 802.1p for local RE traffic");
SYSCTL_INT(_net_cos, OID_AUTO, report_shaping_rate, CTLFLAG_RW, &cos_report_shaping_rate, 0,
    "Report effective shaping rate");
SYSCTL_OPAQUE(_net_cos, OID_AUTO, dscp_to_802_1_mapping, CTLFLAG_RW, &dscp_to_802_1_map,
    sizeof(dscp_to_802_1_map), "S,dscp_to_802_1_mapping_t", "DSCP to IEEE 802.1p mapping");

namespace {

PATNODE_TO_STRUCT(cos_of, struct rt_cos_data, rcd_node)

constexpr uint32_t LT_QUEUE_ENABLED = 0x2;
constexpr uint32_t UINFO_BASE_SIZE = 16;

// Key layout: two bytes of selector, then RT_COS_POSITIONS codes for each kind, so kind 1,
// position 0 is byte 2 + RT_COS_POSITIONS. Nothing is range-checked here; callers check kind and
// position first.
uint8_t *code_at(uint8_t *key, uint32_t kind, uint32_t position)
{
	return &key[2 + kind * RT_COS_POSITIONS + position];
}

// In use, or still held by the delete of a record that used it.
bool index_taken(uint16_t index)
{
	return rt_cos_data_iftable != nullptr && itable16_word(rt_cos_data_iftable, index) != 0;
}

// Drops one reference. The last one takes the entry out of the tree first, so no later add can
// find it by content. The entry is freed whatever detach returns; a true result only leaves the
// index taken, so a hook must not use the pointer afterwards.
void release(struct rt_cos_data *d)
{
	if (--d->rcd_refs != 0)
		return;
	if (!patricia_delete(&rt_cos_data_root, &d->rcd_node))
		panic("COS rtdata not in tree");
	// The engines know the index until they have consumed the delete: it
	// stays taken (invalid) until the ifstate record is freed.
	(void)ift_invalidate(rt_cos_data_iftable, d->rcd_index);
	if (!rt_cos_ifstate_hooks.detach(d))
		ift_remove(rt_cos_data_iftable, d->rcd_index);
	free(d, M_RTDATA);
}

} // namespace

// Builds a key from the request, finds or creates the entry with that content, then moves the
// route onto it. Bad input, a taken index or a failed allocation of the entry returns before the
// route's present data is touched.
int rt_cos_add_rtdata(struct rtentry *rt, const struct rt_cos_uinfo *info)
{
	uint8_t key[RT_COS_KEY_LEN];
	// Positions the request doesn't name must hold one fixed value, since the whole key is
	// compared. Order of rewrites doesn't matter, except that the later of two for the same
	// position wins.
	memset(key, RT_COS_UNSET, sizeof(key));
	be16enc(key, info->selector);
	if (info->nrewrites != 0 && info->rewrites == nullptr)
		return EINVAL;
	for (uint32_t i = 0; i < info->nrewrites; i++) {
		const struct rt_cos_rewrite &w = info->rewrites[i];
		if (w.kind >= RT_COS_KINDS || w.position >= RT_COS_POSITIONS)
			return EINVAL;
		*code_at(key, w.kind, w.position) = w.code;
	}
	if (!rt_cos_initialized) {
		patricia_root_init(&rt_cos_data_root, false, RT_COS_KEY_LEN, 0);
		rt_cos_initialized = true;
	}
	// A match is shared under the index it already has; info->index counts only when a new entry
	// is made.
	struct rt_cos_data *d = cos_of(patricia_get(&rt_cos_data_root, RT_COS_KEY_LEN, key));
	if (d == nullptr) {
		d = static_cast<struct rt_cos_data *>(malloc(sizeof(struct rt_cos_data), M_RTDATA, M_NOWAIT | M_ZERO));
		if (d == nullptr)
			return ENOMEM;
		memcpy(d->rcd_key, key, sizeof(key));
		int e;
		// Index 0 asks the table to choose. An explicit index gets EEXIST even if its former entry
		// is gone but its delete is still held.
		if (info->index != 0) {
			e = index_taken(info->index) ? EEXIST : ift_insert(&rt_cos_data_iftable, d, info->index);
			d->rcd_index = info->index;
		} else {
			e = ift_alloc(&rt_cos_data_iftable, d, nullptr, &d->rcd_index, IF_SCOPE_PUBLIC);
		}
		if (e) {
			free(d, M_RTDATA);
			return e;
		}
		patricia_node_init_length(&d->rcd_node, RT_COS_KEY_LEN);
		if (!patricia_add(&rt_cos_data_root, &d->rcd_node))
			panic("COS rtdata already in tree");
		rt_cos_ifstate_hooks.attach(d);
	}
	// Referenced first, so that a route moving to its own record keeps it.
	d->rcd_refs++;
	// If the route is the sole user of this same entry, the count goes 1, 2, then back to 1 here;
	// it never reaches zero.
	if (rt_cos_of(rt) != nullptr)
		rt_cos_delete_rtdata(rt);
	if (rt_set_cos(rt, d) != 0) {
		// Gives back the reference just taken: a new entry goes from 1 to 0 and is torn down, a
		// shared one stays.
		release(d);
		return ENOMEM;
	}
	return 0;
}

void rt_cos_delete_rtdata(struct rtentry *rt)
{
	auto *d = static_cast<struct rt_cos_data *>(rt_cos_of(rt));
	if (d == nullptr)
		return;
	// Cleared before the release, which may free the entry the route points to.
	rt_set_cos(rt, nullptr);
	release(d);
}

struct rt_cos_data *rt_cos_data_find_by_index(uint16_t index)
{
	return static_cast<struct rt_cos_data *>(ift_lookup(&rt_cos_data_iftable, index));
}

uint16_t rt_cos_data_getnext_index(uint16_t index)
{
	uint16_t next = 0;
	return ift_getnext_index(rt_cos_data_iftable, &index, &next) == 0 ? next : 0;
}

// Returns the size in bytes, 16 plus 4 for each code set: three codes give 28. With info or its
// rewrites null it only counts, so a caller can size the array first. The array's capacity isn't
// checked; it must hold every code set.
uint32_t rt_cos_fillin_cinfo(const struct rt_cos_data *d, struct rt_cos_uinfo *info)
{
	uint32_t n = 0;
	if (info) {
		info->version = RT_COS_UINFO_VERSION;
		info->selector = be16dec(d->rcd_key);
		info->index = d->rcd_index;
	}
	for (uint32_t kind = 0; kind < RT_COS_KINDS; kind++) {
		for (uint32_t pos = 0; pos < RT_COS_POSITIONS; pos++) {
			const uint8_t code = d->rcd_key[2 + kind * RT_COS_POSITIONS + pos];
			if (code == RT_COS_UNSET)
				continue;
			if (info && info->rewrites)
				info->rewrites[n] = { (uint16_t)kind, (uint8_t)pos, code };
			n++;
		}
	}
	if (info)
		info->nrewrites = n;
	return UINFO_BASE_SIZE + 4 * n;
}

// Returns -1 when no queue is imposed: the packet already carries the local-traffic tag, or bit
// 0x2 of the status is clear. Status 1 gives -1, status 3 gives the configured queue.
int rt_cos_get_local_output_traffic_queue(struct mbuf *m)
{
	if (m == nullptr)
		panic("Assertion %s failed", "m!=NULL");
	if (m_tag_find(m, PACKET_TAG_LOCAL_TRAFFIC, nullptr) != nullptr)
		return -1;
	return (cos_lt_feature_status & LT_QUEUE_ENABLED) ? cos_lt_output_queue : -1;
}

// Any nonzero status tags the packet, not just bit 0x2. Once tagged, the queue helper above
// answers -1 for it, so ask for the queue first. If the tag can't be allocated the packet goes on
// untagged.
void local_traffic_output_features(struct mbuf *m, const struct rnh_t *nh)
{
	if (cos_lt_feature_status == 0 || m == nullptr || (nh != nullptr && nh->rnh_type == RNH_CONTAINER))
		return;
	if (struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_LOCAL_TRAFFIC, 0, M_NOWAIT))
		m_tag_prepend(m, t);
}
