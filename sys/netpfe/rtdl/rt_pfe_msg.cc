// Route, table and small next-hop messages for one forwarding-engine peer:
// each builder asks whether the peer takes the message, builds it zeroed,
// fills it in network order through the body's layout and sends it.
#include "sys/netpfe/rtdl/rt_pfe.h"

#include "sys/net/if/iflist.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_iflt.h"
#include "sys/net/nexthop/rnh_indr.h"
#include "sys/net/nexthop/rnh_sample.h"
#include "sys/net/nexthop/rnh_service.h"
#include "sys/net/nexthop/rnh_li.h"
#include "sys/net/route/route.h"
#include "sys/net/route/rt_cos.h"
#include "sys/net/nexthop/rtnhidxd.h"
#include "sys/net/nexthop/rtnhlist.h"
#include "sys/netbridge/vpls.h"
#include "sys/netpfe/rtdl/rt_pfe_dl_wire.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/param.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// The bodies (network order; unnamed bytes are 0).

// The ten parameter words of a table are sent as words 1, 2-6 and 7-10.
struct __attribute__((packed)) rt_msg_table_add_body {
	uint8_t fpc_bitmap[8];
	uint8_t unit_index[4];     // the table's local unit, or the null unit
	uint8_t word1[4];
	uint8_t vpls_word[4];
	uint8_t id[2];
	uint8_t flags[2];
	uint8_t words2_6[5][4];
	uint8_t unit_value1[2];
	uint8_t vpls_half[2];
	uint8_t unit_value2[2];    // 0xffff without a unit
	uint8_t vpls_key[8];
	uint8_t shared_vlan[2];
	uint8_t words7_10[4][4];
	uint8_t hash_seed[2];
	uint8_t name_len;
	uint8_t proto;
	uint8_t frr_prio;
	uint8_t pad0;
	uint8_t localization;
	char name[129];            // with its zero
	uint8_t vpls_a[2];
	uint8_t bd_index[2];       // 0x8000: no default bridge domain
	uint8_t lrid;
	uint8_t pad1;
	uint8_t vpls_b[2];         // 0xffff when not given
	uint8_t vpls_c;            // 0xff when not given
	uint8_t pad2[3];
	struct rt_msg_table_vxlan vxlan;
};
// Numbers wider than a byte are byte arrays, so the packed layout has no gaps and every value has
// to go in through a be*enc helper, not by assignment. table_msg places the layer-3 domain TLV at
// this size, at offset 288 in an add, so a field added here moves the TLV too.
static_assert(sizeof(struct rt_msg_table_add_body) == 288);

// This is not a shortened add body: the two layouts part at offset 8, where the add has unit_index
// and this one has word1. table_fill and table_vpls are templates for that reason, and they reach
// the shared fields by name only.
struct __attribute__((packed)) rt_msg_table_change_body {
	uint8_t fpc_bitmap[8];
	uint8_t word1[4];
	uint8_t vpls_word[4];
	uint8_t id[2];
	uint8_t flags[2];
	uint8_t words2_6[5][4];
	uint8_t vpls_half[2];
	uint8_t shared_vlan[2];
	uint8_t words7_10[4][4];
	uint8_t hash_seed[2];
	uint8_t vpls_b[2];         // 0xffff when not given
	uint8_t name_len;
	uint8_t proto;
	uint8_t frr_prio;
	uint8_t pad0;
	uint8_t localization;
	char name[131];            // with its zero
};
static_assert(sizeof(struct rt_msg_table_change_body) == 200);

// COS ADD: a route class-of-service record's index, its selector and its
// rewrite codes by (kind, position), 0xff where unset.
struct __attribute__((packed)) rt_msg_cos_add_body {
	uint8_t index[2];
	uint8_t selector[2];
	uint8_t codes[RT_COS_KINDS * RT_COS_POSITIONS];
};
static_assert(sizeof(struct rt_msg_cos_add_body) == 12);
// rt_msg_cos_add copies the whole key with one memcpy that starts at selector and runs on into
// codes. The key must therefore be as long as both fields together, 2 + 8 = 10 bytes.
static_assert(sizeof(rt_cos_data::rcd_key) == 2 + sizeof(rt_msg_cos_add_body::codes));

struct __attribute__((packed)) rt_msg_cos_delete_body {
	uint8_t index[2];
	uint8_t pad[2];
};
static_assert(sizeof(struct rt_msg_cos_delete_body) == 4);

// Route classes: kind, name (not terminated at 64 bytes), id.
struct __attribute__((packed)) rt_msg_class_add_body {
	uint8_t kind;
	char name[64];
	uint8_t pad;
	uint8_t id[2];
};
static_assert(sizeof(struct rt_msg_class_add_body) == 68);

struct __attribute__((packed)) rt_msg_class_delete_body {
	uint8_t kind;
	uint8_t pad;
	uint8_t id[2];
};
static_assert(sizeof(struct rt_msg_class_delete_body) == 4);

// A crypto next hop: index, secondary next hop, name length with its zero.
struct __attribute__((packed)) rt_msg_crypto_head {
	uint8_t index[4];
	uint8_t sec_index[4];
	uint8_t namelen;
	uint8_t pad[3];
};
static_assert(sizeof(struct rt_msg_crypto_head) == 12);

struct __attribute__((packed)) rt_msg_table_delete_body {
	uint8_t id[2];
	uint8_t proto;
	uint8_t pad[5];
};
static_assert(sizeof(struct rt_msg_table_delete_body) == 8);

// The table TLV behind a table body, for a table in a layer-3 domain.
struct __attribute__((packed)) rt_msg_table_tlv {
	uint8_t type[2];
	uint8_t length[2];
	uint8_t l3domain[4];
};
static_assert(sizeof(struct rt_msg_table_tlv) == 8);
constexpr uint16_t RT_MSG_TABLE_TLV_L3DOMAIN = 18;

// DELETE and HOLD TO FORWARD.
struct __attribute__((packed)) rt_msg_nh_index_body {
	uint8_t index[4];
};
static_assert(sizeof(struct rt_msg_nh_index_body) == 4);

// RESOLVE TO FORWARD; the prefix bytes follow.
struct __attribute__((packed)) rt_msg_resolve_fwd_body {
	uint8_t resolve_index[4];
	uint8_t plen[2];
};
static_assert(sizeof(struct rt_msg_resolve_fwd_body) == 6);

// RESOLVE TO HOLD; the prefix bytes follow.
struct __attribute__((packed)) rt_msg_resolve_hold_body {
	uint8_t resolve_index[4];
	uint8_t hold_index[4];
	uint8_t pad[2];
	uint8_t plen[2];
};
static_assert(sizeof(struct rt_msg_resolve_hold_body) == 12);

// ADD RESOLVE; the prefix bytes follow, rounded up to 4.
struct __attribute__((packed)) rt_msg_add_resolve_body {
	uint8_t index[4];
	uint8_t unit_index[4];
	uint8_t value[2];
	uint8_t plen[2];
	uint8_t tid[2];
	uint8_t proto;
	uint8_t pad;
};
static_assert(sizeof(struct rt_msg_add_resolve_body) == 16);

// ADD and CHANGE TABLE.
struct __attribute__((packed)) rt_msg_table_nh_body {
	uint8_t index[4];
	uint8_t table_id[2];
	uint8_t engine[2];         // a localized table's engine, else 0xffff
	uint8_t proto;
	uint8_t pad[3];
};
static_assert(sizeof(struct rt_msg_table_nh_body) == 12);

// ADD and CHANGE INDIRECT.
struct __attribute__((packed)) rt_msg_indirect_body {
	uint8_t index[4];
	uint8_t target[4];
	uint8_t attr[4];
	uint8_t flags[2];
	uint8_t extra[2];
	uint8_t proto;
	uint8_t pad;
	uint8_t hw_id[2];
	uint8_t oam_id[4];
	uint8_t version_id[4];
};
static_assert(sizeof(struct rt_msg_indirect_body) == 28);

// ADD and CHANGE LE.
struct __attribute__((packed)) rt_msg_le_body {
	uint8_t index[4];
	uint8_t tid[2];
	uint8_t pad0;
	uint8_t proto;
	uint8_t seq[4];
	uint8_t value[4];
	uint8_t dev_index[4];
	uint8_t dev_gen[4];
	uint8_t flags[4];
	uint8_t addr[RT_MSG_LE_ADDR];
	uint8_t pad1[2];
};
static_assert(sizeof(struct rt_msg_le_body) == RT_MSG_LE_LEN);

// DELETE LE.
struct __attribute__((packed)) rt_msg_le_delete_body {
	uint8_t index[4];
	uint8_t value[4];
	uint8_t flags[4];
};
static_assert(sizeof(struct rt_msg_le_delete_body) == 12);

// ADD UNILIST: the head, then the members.
struct __attribute__((packed)) rt_msg_unilist_head {
	uint8_t index[4];
	uint8_t list_id[4];
	uint8_t fwd_flags[8];
	uint8_t count[2];
	uint8_t tid[2];
	uint8_t proto;
	uint8_t pad[3];
};
static_assert(sizeof(struct rt_msg_unilist_head) == 24);
struct __attribute__((packed)) rt_msg_unilist_member {
	uint8_t index[4];
	uint8_t weight[2];
	uint8_t value[2];
	uint8_t flags;
	uint8_t pad[3];
};
static_assert(sizeof(struct rt_msg_unilist_member) == 12);

// ADD IDXD: the head with its 256 index-value slots, then the member
// next-hop indexes.
struct __attribute__((packed)) rt_msg_idxd_head {
	uint8_t index[4];
	uint8_t count[2];
	uint8_t version;           // 2
	uint8_t mode;
	uint8_t pad[8];
	uint8_t fwd_flags[8];
	uint8_t classes[256][4];
};
// The class slots are a fixed part of the head: 24 bytes plus 256 * 4 gives 1048. The member
// indexes start there however few slots are filled.
static_assert(sizeof(struct rt_msg_idxd_head) == 1048);

// The head of a sample next-hop message; the member indexes follow.
struct __attribute__((packed)) rt_msg_sample_head {
	uint8_t index[4];
	uint8_t count[2];
	uint8_t proto;
	uint8_t pad0;
	uint8_t name_len;
	char name[128];
	uint8_t pad1[3];
};
static_assert(sizeof(struct rt_msg_sample_head) == 140);

// The head of a service next-hop message; the name with its zero follows.
struct __attribute__((packed)) rt_msg_service_head {
	uint8_t index[4];
	uint8_t secondary[4];
	uint8_t cookie[4];
	uint8_t proto;
	uint8_t type;
	uint8_t flags;
};
// The head is 15 bytes, so the name behind it begins at an odd offset with no padding between.
static_assert(sizeof(struct rt_msg_service_head) == 15);

// The position in this array is the subtype number, so a new name has to go in at its own number
// and not merely at the end.
constexpr const char *rt_subtype_names[] = {"Unknown", "PREFIX ADD", "PREFIX DELETE", "PREFIX CHANGE",
	"GET PREFIX STATS", "PREFIX STATS REPLY", "DISCARD SAMPLE CMD", "COS ADD", "COS DELETE"};

// The start of every builder: 0 with a zeroed body, or the builder's
// result (0 when the peer does not take the message, ENOMEM).
int begin(struct pfe_peer_t *peer, uint16_t type, uint16_t subtype, uint32_t len, uint8_t **body)
{
	*body = nullptr;
	// A declining peer gives -1 here, apart from the positive errors, so that a builder can stop
	// without a body. Each builder then turns the -1 into 0: a message the peer does not want
	// counts as success for its caller.
	if (!peer_need_send(peer, type, subtype, 255, 0, 0))
		return -1;
	*body = static_cast<uint8_t *>(peer_build_ipc(peer, type, subtype, len));
	return *body == nullptr ? ENOMEM : 0;
}

// begin with the body's layout.
template <typename Body>
int begin_body(struct pfe_peer_t *peer, uint16_t type, uint16_t subtype, uint32_t len, Body **body)
{
	// On any result but 0 the body pointer is null, so callers must test the result before they
	// store a field.
	uint8_t *b;
	int r = begin(peer, type, subtype, len, &b);
	*body = reinterpret_cast<Body *>(b);
	return r;
}

// Last step of the builders that send. They return its result directly and do not touch the body
// afterwards.
int finish(struct pfe_peer_t *peer, void *body, bool ack)
{
	// An acknowledgement is asked for only once the send has succeeded. After a failed send the
	// peer has nothing to acknowledge, and the error goes back to the caller.
	int error = peer_send(peer, body);
	if (error == 0 && ack)
		peer_set_ack_required(peer);
	return error;
}

// The next-hop and list indexes of a prefix add or change.
int prefix_indexes(const struct rtentry *rt, const struct rnh_t *nh, uint32_t *nh_index, uint32_t *list_index)
{
	// The route's own forwarding next hop wins over the one the caller passed; with neither, index
	// 0 is sent. For example, rt_fwdnh with index 700 and nh with index 650 give 700.
	const struct rnh_t *fwd = rt->rt_fwdnh;
	*nh_index = fwd != nullptr ? fwd->rnh_index : nh != nullptr ? nh->rnh_index : 0;
	*list_index = 0;
	// rt_nhiflist can hold either an indirect next hop or an interface list. The first may replace
	// nh_index, the second fills list_index, so at most one of the two outputs changes below.
	const struct rnh_t *list = rt->rt_nhiflist;
	if (list == nullptr)
		return 0;
	if (list->rnh_type == RNH_INDR) {
		// Over a composite it waits for the peers' acknowledgement: the
		// route still forwards through rt_fwdnh until then.
		const struct rnh_t *lf = rnhindr_get_fwdnh(const_cast<struct rnh_t *>(list));
		// An indirect next hop without a forwarding next hop is used at once. Only one that
		// resolves to a composite leaves nh_index as chosen above.
		if (lf == nullptr || lf->rnh_type != RNH_COMPOSITE)
			*nh_index = list->rnh_index;
		return 0;
	}
	if (const struct iflist *l = rnh_iflt_list(list)) {
		*list_index = l->index;
		return 0;
	}
	// Some other kind of next hop in the list slot cannot be expressed in the message, so the
	// caller gets an error and no body is built.
	return EINVAL;
}

// A live route's data for the engines: kind 0 without.
struct engine_data {
	uint16_t kind = 0, len = 0;
	// Borrowed from the route's opaque data, not copied: the object must not outlive the route it
	// was built from.
	const uint8_t *data = nullptr;
	explicit engine_data(const struct rtentry *rt)
	{
		// Without engine data the three fields keep their defaults, and kind 0 makes the length
		// and copy functions below leave out the attribute.
		if (const struct rt_qual_opaque *o = rt_engine_data(rt)) {
			kind = o->q.rq_key2;
			len = o->rqo_len;
			data = rt_qual_opaque_data(o);
		}
	}
};

// Without platform route hooks nothing sets a route's protocol byte: the
// engines would read 0 for every table family alike.
uint8_t route_proto(uint8_t own, uint8_t table_proto) { return own != 0 ? own : table_proto; }

// Common body of prefix add and change; only the subtype differs. Returns 0 when the message was
// sent or the peer declined it, otherwise an errno.
int prefix_add_change(struct pfe_peer_t *peer, uint16_t subtype, uint8_t proto, struct rtentry *rt, struct rnh_t *nh,
    uint16_t tid)
{
	uint32_t nh_index, list_index;
	// The indexes are worked out before the body is requested, so this failure leaves no
	// half-built message behind.
	if (rt == nullptr || prefix_indexes(rt, nh, &nh_index, &list_index) != 0)
		return EINVAL;
	engine_data a(rt);
	// The length must come from the same plen, kind and len that are given to
	// rt_pfe_copy_variable_data below, because that copy does no bounds check of its own.
	uint32_t n = rt_pfe_variable_data_len(rt->rt_plen, a.kind, a.len);
	struct rt_msg_prefix_body *b;
	int r = begin_body(peer, PFE_MSG_TYPE_RT, subtype, sizeof(*b) + n, &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	be32enc(b->nh_index, nh_index);
	be32enc(b->subkey, rt_value_of(rt));
	be32enc(b->list_index, list_index);
	// Flags in RTF_NOT_CARRIED are stripped here and do not reach the engine.
	be32enc(b->flags, rt->rt_flags & ~RTF_NOT_CARRIED);
	be16enc(b->plen, rt->rt_plen);
	be16enc(b->tid, tid);
	// A route without a class-of-service record leaves cos_index at the 0 of the zeroed body.
	if (const auto *cos = static_cast<const struct rt_cos_data *>(rt_cos_of(rt)))
		be16enc(b->cos_index, cos->rcd_index);
	be16enc(b->aux1, rt->rt_aux1);
	be16enc(b->aux2, rt_aux2_of(rt));
	b->type = rt->rt_type;
	b->proto = route_proto(rt->rt_proto, proto);
	// Only the low 32 bits of the cookie fit the message; the delete path cuts its cookie the same
	// way.
	be32enc(b->cookie, (uint32_t)rts_rt_cookie(rt));
	rt_pfe_copy_variable_data(rt_key(rt), rt->rt_plen, reinterpret_cast<uint8_t *>(b + 1), a.kind, a.len, a.data,
	    &b->var_flags);
	return finish(peer, b, false);
}

} // namespace

uint32_t rt_pfe_variable_data_len(uint16_t plen, uint16_t kind, uint16_t len)
{
	// A prefix on its own is not padded. With an attribute behind it, both the prefix and the
	// attribute are rounded up to 4: a 3-byte prefix needs 3 bytes alone, but takes 4 when an
	// attribute follows.
	if (kind == 0)
		return prefix_bytes(plen);
	return roundup(prefix_bytes(plen), 4u) + roundup(sizeof(struct rt_msg_prefix_attr) + len, 4u);
}

// Writes exactly what rt_pfe_variable_data_len counted. Padding bytes are skipped rather than
// written, so the destination must already be zeroed, as the message bodies are.
void rt_pfe_copy_variable_data(const uint8_t *prefix, uint16_t plen, uint8_t *dst, uint16_t kind, uint16_t len,
    const uint8_t *data, uint8_t *flags)
{
	uint32_t n = prefix_bytes(plen);
	memcpy(dst, prefix, n);
	// Returning here leaves the flags untouched, so the receiver can tell from the missing
	// RT_MSG_PREFIX_F_ATTR that nothing follows the prefix.
	if (kind == 0)
		return;
	uint8_t *h = dst + roundup(n, 4u);
	auto *a = reinterpret_cast<struct rt_msg_prefix_attr *>(h);
	// Only the subtype bits of the kind go on the wire, while the test for an attribute above uses
	// the whole kind.
	be16enc(a->kind, kind & RT_QUAL_SUBTYPE_MASK);
	be16enc(a->len, len);
	memcpy(a + 1, data, len);
	*flags |= RT_MSG_PREFIX_F_ATTR;
}

// Refines family code 5 for a 32-bit prefix that names a unit; any other input comes back as it
// was given.
uint8_t rt_msg_set_proto(uint16_t plen, uint8_t proto, const uint8_t *prefix)
{
	if (proto != 5 || plen != 32 || prefix == nullptr)
		return proto;
	// The four prefix bytes are read as a big-endian unit index, so 00 00 01 02 looks up unit 258.
	// If no such unit exists, the code stays 5.
	struct ifl_t *ifl = ifl_get_by_index(be32dec(prefix));
	if (ifl == nullptr)
		return proto;
	// A label route naming a unit: the unit's circuit family decides.
	if (iff_find(ifl, 47) != nullptr)
		return 23;
	// The tests run in a fixed order, 47, then 40, then 50, and the first family found on the unit
	// decides. A unit with both 40 and 50 gives 14.
	if (iff_find(ifl, 40) != nullptr)
		return 14;
	if (iff_find(ifl, 50) != nullptr)
		return 27;
	return proto;
}

const char *rt_ipc_get_subtype_string(uint32_t subtype)
{
	// The bound comes from the array itself: with nine names, subtypes 0 to 8 have a name and 9 or
	// above give "Undefined".
	return subtype < sizeof(rt_subtype_names) / sizeof(rt_subtype_names[0]) ? rt_subtype_names[subtype] : "Undefined";
}

int rt_msg_prefix_add(struct pfe_peer_t *peer, uint8_t proto, struct rtentry *rt, struct rnh_t *nh, uint16_t tid)
{
	return prefix_add_change(peer, RT_MSG_PREFIX_ADD, proto, rt, nh, tid);
}

int rt_msg_prefix_change(struct pfe_peer_t *peer, uint8_t proto, struct rtentry *rt, struct rnh_t *nh, uint16_t tid)
{
	// A null route is turned down with EINVAL inside this call, which is why the test after it has
	// to check rt again before reading it.
	int error = prefix_add_change(peer, RT_MSG_PREFIX_CHANGE, proto, rt, nh, tid);
	// The peer is marked for a flush whenever the route's next hop is a resolve one, whatever the
	// change returned, even if the peer declined the message.
	if (rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_RESOLVE)
		peer_mark_flush(peer);
	return error;
}

namespace {

// Shared end of both deletes. It takes plain values instead of a route, so the same code serves a
// live route and a recorded delete ident.
int prefix_delete(struct pfe_peer_t *peer, uint32_t nh_index, uint32_t subkey, uint16_t plen, uint16_t tid,
    uint8_t proto, uint32_t cookie, const uint8_t *prefix, uint16_t kind, uint16_t len, const uint8_t *data)
{
	// As in the add, the length and the copy below must be given the same plen, kind and len.
	uint32_t n = rt_pfe_variable_data_len(plen, kind, len);
	struct rt_msg_prefix_delete_body *b;
	int r = begin_body(peer, PFE_MSG_TYPE_RT, RT_MSG_PREFIX_DELETE, sizeof(*b) + n, &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	be32enc(b->nh_index, nh_index);
	be32enc(b->subkey, subkey);
	be16enc(b->plen, plen);
	be16enc(b->tid, tid);
	b->proto = proto;
	be32enc(b->cookie, cookie);
	rt_pfe_copy_variable_data(prefix, plen, reinterpret_cast<uint8_t *>(b + 1), kind, len, data, &b->var_flags);
	return finish(peer, b, false);
}

} // namespace

int rt_msg_prefix_delete(struct pfe_peer_t *peer, uint8_t proto, struct rtentry *rt, uint16_t tid)
{
	if (rt == nullptr)
		return EINVAL;
	engine_data a(rt);
	// The delete carries the index of rt_nh and does not go through prefix_indexes, so it can name
	// another next hop than the add did. A route without a next hop sends 0.
	return prefix_delete(peer, rt->rt_nh != nullptr ? rt->rt_nh->rnh_index : 0, rt_value_of(rt), rt->rt_plen, tid,
	    route_proto(rt->rt_proto, proto), (uint32_t)rts_rt_cookie(rt), rt_key(rt), a.kind, a.len, a.data);
}

int rt_msg_prefix_delete_with_ifstate(struct pfe_peer_t *peer, uint8_t proto, const struct rts_rt_del_ident *del,
    uint64_t cookie)
{
	if (del == nullptr)
		return EINVAL;
	// A record with this flag is reported as done without any message being built.
	if (del->flags & 0x4000)
		return 0;
	// In the ident the attribute data follow the prefix bytes directly, without padding; the copy
	// into the message puts in the rounding. When attr_kind is 0 the data pointer is passed along
	// but not read.
	return prefix_delete(peer, del->nh_index, del->value, del->plen, del->tid, route_proto(del->proto, proto),
	    (uint32_t)cookie,
	    del->prefix, del->attr_kind, del->attr_len, del->prefix + prefix_bytes(del->plen));
}

namespace {

// The table TLV at `at` for a table in a layer-3 domain; its length (0
// outside one, nothing written).
uint32_t table_tlv(uint32_t l3domain, void *at)
{
	// Builders call this twice: with a null pointer to size the message before it is requested,
	// then with the real position to write it. Both calls must pass the same domain, or the write
	// would not match the space reserved.
	if (l3domain == 0)
		return 0;
	if (at != nullptr) {
		auto *tlv = static_cast<struct rt_msg_table_tlv *>(at);
		be16enc(tlv->type, RT_MSG_TABLE_TLV_L3DOMAIN);
		// The length counts the TLV's own type and length fields, so it is 8 and not the 4 bytes
		// of payload.
		be16enc(tlv->length, sizeof(*tlv));
		be32enc(tlv->l3domain, l3domain);
	}
	return sizeof(struct rt_msg_table_tlv);
}

// The fields add and change share, at the same names in both layouts.
template <typename Body>
void table_fill(Body *b, uint8_t proto, const struct rtb *t)
{
	// The second bitmap word becomes the high half: words {1, 2} make 0x0000000200000001, which is
	// sent high byte first.
	uint64_t bitmap = (uint64_t)t->rtb_localization_fpc_bitmap[1] << 32 | t->rtb_localization_fpc_bitmap[0];
	be64enc(b->fpc_bitmap, bitmap);
	// Ten parameter words: the table's replicated words, then its extension.
	uint32_t words[10] = {t->rtb_rep_words[0], t->rtb_rep_words[1], t->rtb_rep_words[2], t->rtb_rep_words[3],
		t->rtb_rep_ext[0], t->rtb_rep_ext[1], t->rtb_rep_ext[2], t->rtb_rep_ext[3], t->rtb_options, 0};
	be32enc(b->word1, words[0]);
	// The ten words are split unevenly by the layouts: words[0] went to word1, words[1] to
	// words[5] go here, and words[6] to words[9] go to words7_10. The table options are words[8]
	// and so end up in words7_10[2].
	for (int i = 0; i < 5; i++)
		be32enc(b->words2_6[i], words[1 + i]);
	for (int i = 0; i < 4; i++)
		be32enc(b->words7_10[i], words[6 + i]);
	be16enc(b->id, t->rtb_id);
	be16enc(b->flags, t->rtb_flags);
	be16enc(b->hash_seed, t->rtb_lb_hash_seed);
	size_t nlen = strnlen(t->rtb_name, sizeof(t->rtb_name));
	// The cap of 127 keeps the length within its byte and leaves room in both name fields, 129
	// bytes in the add and 131 in the change. Since the body is zeroed, the copied name always
	// ends in a zero.
	b->name_len = (uint8_t)(nlen > 127 ? 127 : nlen);
	b->proto = proto;
	b->frr_prio = t->rtb_frr_prio;
	b->localization = t->rtb_localization;
	memcpy(b->name, t->rtb_name, b->name_len);
	// The value for "not given". table_vpls may replace it, so it has to run after this function.
	be16enc(b->vpls_b, 0xffff);
}

// The VPLS fields of a family-50 table, in both layouts; the add's own
// ones (the mesh-group limit, the default bridge domain and the PBBN id)
// only when add is given.
template <typename Body>
void table_vpls(Body *b, struct rtb *t, struct rt_msg_table_add_body *add)
{
	// Tables of other families keep the defaults already in the body.
	if (t->rtb_af != AF_VPLS)
		return;
	// The variables with initial values hold what is sent if the call below leaves them alone.
	// max_learnt and seq have no such default, so that call has to set them.
	uint32_t max_learnt;
	uint16_t seq, max_mg = 0, def_bd = 0x8000, pbb_peer = 0xffff;
	uint8_t pbbn_id = 0xff;
	vpls_rtb_msg_attr_add(t, &max_learnt, &seq, &max_mg, &def_bd, &pbb_peer, &pbbn_id);
	be32enc(b->vpls_word, max_learnt);
	be16enc(b->vpls_half, seq);
	be16enc(b->vpls_b, pbb_peer);
	// The change body has no room for the fields below, so its caller passes null and stops here.
	if (add == nullptr)
		return;
	be16enc(add->vpls_a, max_mg);
	be16enc(add->bd_index, def_bd);
	add->vpls_c = pbbn_id;
	vpls_rtb_msg_vxlan_attr_add(t, &add->vxlan);
}

// Builds a table add or change. It uses begin rather than begin_body because the layout depends on
// the subtype. The table must not be null: its domain is read before the peer is even asked.
int table_msg(struct pfe_peer_t *peer, uint16_t subtype, uint8_t proto, const struct rtb *t)
{
	uint32_t fixed = subtype == RT_MSG_TABLE_ADD ? sizeof(struct rt_msg_table_add_body)
						     : sizeof(struct rt_msg_table_change_body);
	uint8_t *b;
	int r = begin(peer, PFE_MSG_TYPE_RT, subtype, fixed + table_tlv(t->rtb_l3domain, nullptr), &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	if (subtype == RT_MSG_TABLE_ADD) {
		auto *a = reinterpret_cast<struct rt_msg_table_add_body *>(b);
		table_fill(a, proto, t);
		// Here zero would be read as a real value, so "none" is written out explicitly. For a VPLS
		// table, table_vpls then replaces bd_index and vpls_c, which is why it is called after
		// these lines.
		be32enc(a->unit_index, null_ifl_idx);
		be16enc(a->unit_value2, 0xffff);
		be16enc(a->bd_index, 0x8000);
		a->lrid = t->rtb_lrid;
		a->vpls_c = 0xff;
		table_vpls(a, const_cast<struct rtb *>(t), a);
	} else {
		auto *c = reinterpret_cast<struct rt_msg_table_change_body *>(b);
		table_fill(c, proto, t);
		table_vpls(c, const_cast<struct rtb *>(t), nullptr);
	}
	// The TLV goes right behind the fixed part, at 288 for an add and 200 for a change. For a
	// table outside a layer-3 domain nothing is written and no space was reserved.
	table_tlv(t->rtb_l3domain, b + fixed);
	return finish(peer, b, false);
}

} // namespace

int rt_msg_table_add(struct pfe_peer_t *peer, uint8_t proto, const struct rtb *rtb)
{
	return table_msg(peer, RT_MSG_TABLE_ADD, proto, rtb);
}

int rt_msg_table_change(struct pfe_peer_t *peer, uint8_t proto, const struct rtb *rtb)
{
	return table_msg(peer, RT_MSG_TABLE_CHANGE, proto, rtb);
}

// Takes the id, family and domain as values, so it does not need the table itself. The domain must
// be the table's own, since it decides whether the message carries a TLV.
int rt_msg_table_delete(struct pfe_peer_t *peer, uint16_t id, uint8_t af, uint32_t l3domain)
{
	struct rt_msg_table_delete_body *b;
	int r = begin_body(peer, PFE_MSG_TYPE_RT, RT_MSG_TABLE_DELETE, sizeof(*b) + table_tlv(l3domain, nullptr), &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	be16enc(b->id, id);
	b->proto = rt_pfe_af_to_proto(af);
	table_tlv(l3domain, b + 1);
	return finish(peer, b, false);
}

int rt_msg_cos_add(struct pfe_peer_t *peer, const struct rt_cos_data *d)
{
	struct rt_msg_cos_add_body *b;
	int r = begin_body(peer, PFE_MSG_TYPE_RT, RT_MSG_COS_ADD, sizeof(*b), &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	be16enc(b->index, d->rcd_index);
	// the key is the selector (already big-endian) and the codes
	memcpy(b->selector, d->rcd_key, sizeof(d->rcd_key));
	return finish(peer, b, false);
}

int rt_msg_cos_delete(struct pfe_peer_t *peer, uint16_t index)
{
	struct rt_msg_cos_delete_body *b;
	int r = begin_body(peer, PFE_MSG_TYPE_RT, RT_MSG_COS_DELETE, sizeof(*b), &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	be16enc(b->index, index);
	// Unlike the add, the delete asks the peer for an acknowledgement; rt_msg_class_delete does
	// the same.
	return finish(peer, b, true);
}

int rt_msg_class_add(struct pfe_peer_t *peer, uint8_t kind, const char *name, uint16_t id)
{
	struct rt_msg_class_add_body *b;
	int r = begin_body(peer, PFE_MSG_TYPE_RT, RT_MSG_CLASS_ADD, sizeof(*b), &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	b->kind = kind;
	// strncpy pads a short name with zeros and writes no terminator after one of 64 bytes or more,
	// so a reader has to stop at 64. A null name leaves the field all zero.
	if (name != nullptr)
		strncpy(b->name, name, sizeof(b->name));
	be16enc(b->id, id);
	return finish(peer, b, false);
}

int rt_msg_class_delete(struct pfe_peer_t *peer, uint8_t kind, uint16_t id)
{
	struct rt_msg_class_delete_body *b;
	int r = begin_body(peer, PFE_MSG_TYPE_RT, RT_MSG_CLASS_DELETE, sizeof(*b), &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	b->kind = kind;
	be16enc(b->id, id);
	return finish(peer, b, true);
}

// No peer is named in this pair: the null goes through peer_need_send, peer_build_ipc and
// peer_send like any other peer value.
int rt_pfe_cos_add(const struct rt_cos_data *d) { return rt_msg_cos_add(nullptr, d); }

int rt_pfe_cos_delete(uint16_t index) { return rt_msg_cos_delete(nullptr, index); }

// ---- Next-hop database messages ----

int rt_msg_delete_nh(struct pfe_peer_t *peer, uint32_t index)
{
	struct rt_msg_nh_index_body *b;
	int r = begin_body(peer, PFE_MSG_TYPE_NHDB, NH_MSG_DELETE, sizeof(*b), &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	be32enc(b->index, index);
	return finish(peer, b, true);
}

// A hook that gives the name of a crypto next hop. It starts out null, and until it is set
// rt_msg_add_crypto_nh sends an empty name.
const char *(*rnh_crypto_name)(const struct rnh_t *nh);

int rt_msg_add_crypto_nh(struct pfe_peer_t *peer, uint32_t index, const struct rnh_t *nh)
{
	const char *name = nh != nullptr && rnh_crypto_name != nullptr ? rnh_crypto_name(nh) : nullptr;
	if (name == nullptr)
		name = "";
	// The length byte counts the zero and wraps as a byte does.
	size_t n = strlen(name) + 1;
	// The wrapped length is used for the message size, the length byte and the copy, so the three
	// agree. An empty name gives 1, its zero alone. A 300-character name gives 301, which wraps to
	// 45, so 45 bytes go out without a zero.
	uint8_t len = (uint8_t)n;
	struct rt_msg_crypto_head *b;
	int r = begin_body(peer, PFE_MSG_TYPE_NHDB, NH_MSG_ADD_CRYPTO, (uint32_t)(sizeof(*b) + len), &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	be32enc(b->index, index);
	be32enc(b->sec_index, nh != nullptr ? nh->rnh_subnh_index : 0);
	b->namelen = len;
	memcpy(b + 1, name, len < n ? len : n);
	return finish(peer, b, false);
}

int rt_msg_hold_to_forward(struct pfe_peer_t *peer, const struct rnh_t *nh)
{
	struct rt_msg_nh_index_body *b;
	int r = begin_body(peer, PFE_MSG_TYPE_NHDB, NH_MSG_HOLD_FWD, sizeof(*b), &b);
	// Only a failed allocation is logged; a declining peer is a normal case and stays silent. The
	// next hop is first read below, after both exits.
	if (r == ENOMEM)
		log(LOG_ERR, "%s: PEER_BUILD_IPC returned NULL msg\n", "rt_msg_hold_to_forward");
	if (r != 0)
		return r < 0 ? 0 : r;
	be32enc(b->index, nh->rnh_index);
	return finish(peer, b, false);
}

int rt_msg_resolve_to_forward(struct pfe_peer_t *peer, uint16_t plen, const uint8_t *prefix, uint32_t resolve_index)
{
	// The prefix follows the body unpadded, so the message length need not be a multiple of 4.
	// rt_msg_resolve_to_hold does the same, while rt_msg_add_resolve_nh rounds up.
	uint32_t n = prefix_bytes(plen);
	struct rt_msg_resolve_fwd_body *b;
	int r = begin_body(peer, PFE_MSG_TYPE_NHDB, NH_MSG_RESOLVE_FWD, sizeof(*b) + n, &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	be32enc(b->resolve_index, resolve_index);
	be16enc(b->plen, plen);
	memcpy(b + 1, prefix, n);
	return finish(peer, b, false);
}

int rt_msg_resolve_to_hold(struct pfe_peer_t *peer, uint16_t plen, const uint8_t *prefix, const struct rnh_t *hold,
    uint32_t resolve_index)
{
	uint32_t n = prefix_bytes(plen);
	struct rt_msg_resolve_hold_body *b;
	int r = begin_body(peer, PFE_MSG_TYPE_NHDB, NH_MSG_RESOLVE_TO_HOLD, sizeof(*b) + n, &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	be32enc(b->resolve_index, resolve_index);
	be32enc(b->hold_index, hold->rnh_index);
	be16enc(b->plen, plen);
	memcpy(b + 1, prefix, n);
	return finish(peer, b, false);
}

int rt_msg_add_resolve_nh(struct pfe_peer_t *peer, uint8_t proto, const struct rtentry *rt, const struct rnh_t *nh)
{
	uint32_t n = prefix_bytes(rt->rt_plen);
	struct rt_msg_add_resolve_body *b;
	// The space for the prefix is rounded up to 4 but only n bytes are copied later: a 5-byte
	// prefix reserves 8, and the last 3 stay zero.
	int r = begin_body(peer, PFE_MSG_TYPE_NHDB, NH_MSG_ADD_RESOLVE, sizeof(*b) + ((n + 3) & ~3u), &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	be32enc(b->index, nh->rnh_index);
	const struct iff_t *iff = nh->rnh_iff;
	// A next hop without a family entry, or whose entry has no unit, sends unit 0. Both pointers
	// are checked because either can be missing.
	be32enc(b->unit_index, iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0);
	be16enc(b->value, (uint16_t)nh->rnh_kind_words[0]);
	be16enc(b->plen, rt->rt_plen);
	be16enc(b->tid, nh->rnh_rtb_index);
	b->proto = proto;
	memcpy(b + 1, rt_key(rt), n);
	return finish(peer, b, false);
}

namespace {

// Common body of the add and change of a table next hop. The family falls back from the next hop
// to its interface entry, and to 0 when there is neither.
int table_nh(struct pfe_peer_t *peer, uint16_t subtype, const struct rnh_t *nh)
{
	struct rt_msg_table_nh_body *b;
	int r = begin_body(peer, PFE_MSG_TYPE_NHDB, subtype, sizeof(*b), &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	// The target table and the engine of a localized one from the table
	// kind's part; the family is the next hop's own.
	uint8_t af = nh->rnh_af != 0 ? nh->rnh_af : nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : 0;
	const struct rtb *target = rnh_table_target(nh);
	be32enc(b->index, nh->rnh_index);
	be16enc(b->table_id, target != nullptr ? target->rtb_id : 0);
	// An engine number is read only if the localized flag is set and a target table was found. The
	// second test also guards the cast to the table kind, so the two belong together.
	be16enc(b->engine,
	    (nh->rnh_uflags & 0x400000) && target != nullptr ? reinterpret_cast<const struct rnh_table_t *>(nh)->rnht_pfe
							       : 0xffff);
	b->proto = rt_pfe_af_to_proto(af);
	return finish(peer, b, false);
}

// Common body of the add and change of an indirect next hop. Everything comes in as values, so no
// next-hop object is read here.
int indirect_nh(struct pfe_peer_t *peer, uint16_t subtype, uint32_t index, uint32_t target, uint16_t flags,
    uint32_t attr, uint8_t proto, uint16_t extra, uint32_t hw_id, uint32_t oam_id, uint32_t version_id)
{
	struct rt_msg_indirect_body *b;
	int r = begin_body(peer, PFE_MSG_TYPE_NHDB, subtype, sizeof(*b), &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	be32enc(b->index, index);
	be32enc(b->target, target);
	be32enc(b->attr, attr);
	// Just one flag is passed on, and it moves: 0x80 in the caller's flags becomes 0x0800 on the
	// wire. Flags 0x81 therefore send 0x0800, and flags 0x01 send 0.
	be16enc(b->flags, (flags & 0x80) ? 0x0800 : 0);
	be16enc(b->extra, extra);
	b->proto = proto;
	// The field holds 16 bits, so the upper half of the argument is dropped: 0x12345 is sent as
	// 0x2345.
	be16enc(b->hw_id, (uint16_t)hw_id);
	be32enc(b->oam_id, oam_id);
	be32enc(b->version_id, version_id);
	return finish(peer, b, false);
}

} // namespace

int rt_msg_add_table_nh(struct pfe_peer_t *peer, const struct rnh_t *nh) { return table_nh(peer, NH_MSG_ADD_TABLE, nh); }

int rt_msg_change_table_nh(struct pfe_peer_t *peer, const struct rnh_t *nh)
{
	return table_nh(peer, NH_MSG_CHANGE_TABLE, nh);
}

int rt_msg_send_le_nh(struct pfe_peer_t *peer, int op, const struct rnh_t *nh)
{
	const struct rnh_le_t *le = rnh_le_of(nh);
	// Op 1 adds and op 2 changes. Another op, or a next hop that is not of this kind, returns 0,
	// which the caller cannot tell from a message that was sent.
	if ((op != 1 && op != 2) || le == nullptr)
		return 0;
	struct rt_msg_le_body *b;
	int r = begin_body(peer, PFE_MSG_TYPE_NHDB, op == 1 ? NH_MSG_ADD_LE : NH_MSG_CHANGE_LE, sizeof(*b), &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	be32enc(b->index, nh->rnh_index);
	be16enc(b->tid, nh->rnh_rtb_index);
	b->proto = rt_pfe_af_to_proto(nh->rnh_af);
	be32enc(b->seq, le->rnhle_seq);
	be32enc(b->value, le->rnhle_value);
	be32enc(b->dev_index, le->rnhle_dev_index);
	be32enc(b->dev_gen, le->rnhle_dev_gen);
	// The kernel's flag is translated to the wire value 4. rt_msg_delete_lenh takes flags already
	// in that form and lets only this bit through.
	be32enc(b->flags, (nh->rnh_uflags & RNH_LE_UF_DELETE) ? 4 : 0);
	// The address bytes behind the image's length and family bytes.
	memcpy(b->addr, le->rnhle_addr + 2, sizeof(b->addr));
	return finish(peer, b, false);
}

int rt_msg_delete_lenh(struct pfe_peer_t *peer, uint32_t index, uint32_t value, uint32_t flags)
{
	struct rt_msg_le_delete_body *b;
	int r = begin_body(peer, PFE_MSG_TYPE_NHDB, NH_MSG_DELETE_LE, sizeof(*b), &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	be32enc(b->index, index);
	be32enc(b->value, value);
	be32enc(b->flags, (flags & 4) ? 4 : 0);
	return finish(peer, b, true);
}

int rt_msg_add_unilist_nh(struct pfe_peer_t *peer, uint8_t proto, uint32_t index, uint32_t list_id, uint32_t count,
    const struct rnh_t *nh)
{
	const struct rnh_list_t *l = rnhlist_of(nh);
	// The caller may send fewer members than the list holds, but never more, as the loop below
	// reads mem[0] to mem[count - 1]. Testing l first also covers the later reads of nh.
	if (l == nullptr || count > l->rnhl_nhops || count > RT_MSG_UNILIST_MAX)
		return EINVAL;
	struct rt_msg_unilist_head *b;
	int r = begin_body(peer, PFE_MSG_TYPE_NHDB, NH_MSG_ADD_UNILIST,
	    sizeof(*b) + sizeof(struct rt_msg_unilist_member) * count, &b);
	// The size asked for is the 24-byte head plus 12 for each member, so three members make 60
	// bytes.
	if (r != 0)
		return r < 0 ? 0 : r;
	be32enc(b->index, index);
	be32enc(b->list_id, list_id);
	be64enc(b->fwd_flags, nh->rnh_fwd_flags);
	be16enc(b->count, (uint16_t)count);
	be16enc(b->tid, nh->rnh_rtb_index);
	b->proto = proto;
	const struct rnhlist_member *mem = rnhlist_members(l);
	auto *e = reinterpret_cast<struct rt_msg_unilist_member *>(b + 1);
	for (uint32_t i = 0; i < count; i++) {
		// A member without a next hop keeps its place with index 0, so the positions in the
		// message match those in the list.
		be32enc(e[i].index, mem[i].nh != nullptr ? mem[i].nh->rnh_index : 0);
		be16enc(e[i].weight, mem[i].weight);
		be16enc(e[i].value, mem[i].value);
		e[i].flags = mem[i].flags;
	}
	return finish(peer, b, false);
}

int rt_msg_add_idxd_nh(struct pfe_peer_t *peer, uint32_t index, uint32_t count, const struct rnh_t *nh)
{
	const struct rnh_idxd_t *x = rnhidxd_of(nh);
	// RT_MSG_IDXD_MAX has to stay at or below 256: the same count indexes the fixed class slots of
	// the head and the members behind it.
	if (x == nullptr || count > x->rnhx_count || count > RT_MSG_IDXD_MAX)
		return EINVAL;
	struct rt_msg_idxd_head *b;
	int r = begin_body(peer, PFE_MSG_TYPE_NHDB, NH_MSG_ADD_IDXD, sizeof(*b) + 4 * count, &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	be32enc(b->index, index);
	be16enc(b->count, (uint16_t)count);
	b->version = 2;
	b->mode = x->rnhx_mode;
	be64enc(b->fwd_flags, nh->rnh_fwd_flags);
	auto *members = reinterpret_cast<uint8_t *>(b + 1);
	for (uint32_t i = 0; i < count; i++) {
		// Slot i and member i belong together. Slots from count up to 255 stay zero but are still
		// sent, so five members make 1048 + 20 = 1068 bytes.
		be32enc(b->classes[i], x->rnhx_class[i]);
		be32enc(members + 4 * i, x->rnhx_ent[i].nh != nullptr ? x->rnhx_ent[i].nh->rnh_index : 0);
	}
	return finish(peer, b, false);
}

namespace {

// Interface-list messages: the head, then the elements.
struct __attribute__((packed)) rt_msg_ifl_list_head {
	uint8_t index[4];
	uint8_t type[2];
	uint8_t pad0[2];
	uint8_t list_id[4];
	uint8_t pad1[2];
	uint8_t count[2];
};
static_assert(sizeof(struct rt_msg_ifl_list_head) == 16);

// A fast-reroute element: unit, both labels, weight and flags (the
// carried word stays in the kernel).
struct __attribute__((packed)) rt_msg_ifl_list_rpf_elem {
	uint8_t ifl_index[4];
	uint8_t outer_label[4];
	uint8_t inner_label[4];
	uint8_t weight[2];
	uint8_t flags[2];
};
static_assert(sizeof(struct rt_msg_ifl_list_rpf_elem) == 16);

// Starts like rt_msg_ifl_list_head, field for field, up to the last two bytes, where the head has
// its count and a delete has the flags.
struct __attribute__((packed)) rt_msg_ifl_list_delete {
	uint8_t index[4];
	uint8_t type[2];
	uint8_t pad0[2];
	uint8_t list_id[4];
	uint8_t pad1[2];
	uint8_t flags;
	uint8_t pad2;
};
static_assert(sizeof(struct rt_msg_ifl_list_delete) == 16);

// Types whose lists hold the 16-byte fast-reroute elements instead of plain unit indexes.
bool rpf_list_type(uint16_t type)
{
	return type >= 9 && type <= 12;
}

// Types whose messages carry the next hop's index. This is the range above plus type 8, which has
// a next-hop index but still lists plain 4-byte unit indexes.
bool indexed_list_type(uint16_t type)
{
	return type >= 8 && type <= 12;
}

// Sends an interface list as an add or a change. The type sets the element format, and the list
// must agree with it: a fast-reroute type without elements, or elements under another type, gives
// EINVAL before a body is requested.
int ifl_list_send(struct pfe_peer_t *peer, uint16_t subtype, const struct iflist *list, const struct rnh_t *nh,
    uint16_t type)
{
	// RT_PFE_NO_LIST_TYPE is what rt_pfe_iflist_to_ifllist_type returns for a kind it does not
	// know, so its result can be passed straight in and is turned down here.
	if (list == nullptr || type == RT_PFE_NO_LIST_TYPE)
		return EINVAL;
	bool rpf = rpf_list_type(type);
	// Fast-reroute lists hold elements and no unit indexes.
	if (rpf != (list->elems != nullptr))
		return EINVAL;
	// The same size sets the message length and the step of the loop below, which keeps the two in
	// line. Three plain units take 16 + 12 = 28 bytes, three fast-reroute elements 16 + 48 = 64.
	uint32_t size = rpf ? sizeof(struct rt_msg_ifl_list_rpf_elem) : 4;
	uint8_t *b;
	int r = begin(peer, PFE_MSG_TYPE_NHDB, subtype, sizeof(struct rt_msg_ifl_list_head) + size * list->count, &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	auto *h = reinterpret_cast<struct rt_msg_ifl_list_head *>(b);
	// A change always carries the next-hop index. An add carries it only for types 8 to 12; for
	// the others it sends 0 even when nh is given.
	bool with_index = subtype != NH_MSG_ADD_IFL_LIST || indexed_list_type(type);
	be32enc(h->index, with_index && nh != nullptr ? nh->rnh_index : 0);
	be16enc(h->type, type);
	be32enc(h->list_id, list->index);
	be16enc(h->count, list->count);
	uint8_t *at = b + sizeof(*h);
	for (uint32_t i = 0; i < list->count; i++, at += size) {
		if (!rpf) {
			be32enc(at, list->members[i]);
			continue;
		}
		iflt_print_rpf_element(&list->elems[i]);
		rt_msg_fill_iflist_info_element(at, &list->elems[i]);
	}
	return finish(peer, b, false);
}

} // namespace

void rt_msg_fill_iflist_info_element(void *element, const struct iflist_frr_elem *e)
{
	// The target must have room for one 16-byte element; ifl_list_send reserves that much for
	// each.
	auto *w = static_cast<struct rt_msg_ifl_list_rpf_elem *>(element);
	be32enc(w->ifl_index, e->ifl_index);
	be32enc(w->outer_label, e->outer_label);
	be32enc(w->inner_label, e->inner_label);
	be16enc(w->weight, e->weight);
	be16enc(w->flags, e->flags);
}

int rt_pfe_can_send_num_ifls(uint32_t n)
{
	// The first test keeps the count within its 16-bit field, and also keeps n * 4 from
	// overflowing, since the product is computed only when the test holds. The largest size asked
	// about is 65535 * 4 + 16 = 262156. This covers plain unit lists, not the 16-byte elements.
	return n <= 0xffff && pfe_ipc_sz_ok_to_send(n * 4 + (uint32_t)sizeof(struct rt_msg_ifl_list_head)) ? 1 : 0;
}

uint16_t rt_pfe_iflist_to_ifllist_type(uint16_t kind)
{
	// The position is the kernel's list kind and the value is the wire type: kind 1 gives 4 and
	// kind 2 gives 3. Kinds 0 to 8 are mapped; types 11 and 12 never come out of this table.
	static const uint16_t map[] = { 2, 4, 3, 6, 7, 5, 8, 9, 10 };
	return kind < sizeof(map) / sizeof(map[0]) ? map[kind] : RT_PFE_NO_LIST_TYPE;
}

int rt_msg_add_ifl_list(struct pfe_peer_t *peer, const struct iflist *list, const struct rnh_t *nh, uint16_t type)
{
	return ifl_list_send(peer, NH_MSG_ADD_IFL_LIST, list, nh, type);
}

int rt_msg_change_ifl_list(struct pfe_peer_t *peer, const struct iflist *list, const struct rnh_t *nh, uint16_t type)
{
	return ifl_list_send(peer, NH_MSG_CHANGE_IFL_LIST, list, nh, type);
}

int rt_msg_delete_ifl_list(struct pfe_peer_t *peer, uint8_t flags, uint32_t index, uint32_t list_id, uint16_t type)
{
	uint8_t *b;
	int r = begin(peer, PFE_MSG_TYPE_NHDB, NH_MSG_DELETE_IFL_LIST, sizeof(struct rt_msg_ifl_list_delete), &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	auto *d = reinterpret_cast<struct rt_msg_ifl_list_delete *>(b);
	// The index follows the rule of the add: for a type outside 8 to 12 the message holds 0,
	// whatever the caller passed. list_id is sent for every type.
	bool with_index = indexed_list_type(type);
	if (with_index && mofrr_debug)
		log(LOG_DEBUG, "%s : list_type = %hu , nhindex = %u\n", "rt_msg_delete_ifl_list", (unsigned short)type, index);
	be32enc(d->index, with_index ? index : 0);
	be16enc(d->type, type);
	be32enc(d->list_id, list_id);
	d->flags = flags;
	return finish(peer, b, true);
}

namespace {

struct __attribute__((packed)) rt_msg_mcast_nh {
	uint8_t index[4];
	uint8_t members[MAX_MNH_CHILDREN][4];
	uint8_t proto[2];
	uint8_t has_first[2];
	uint8_t list_id[4];
	uint8_t count[4];
};
// The member array has a fixed size, so each message is 528 bytes whatever the number of children:
// 4 for the index, 512 for the members and 12 behind them.
static_assert(sizeof(struct rt_msg_mcast_nh) == 528);

} // namespace

int rt_msg_add_mcast_nh(struct pfe_peer_t *peer, int op, const struct rnh_t *nh, uint16_t proto)
{
	const struct rnh_mnh_t *m = mnh_of(nh);
	// The child count is signed, so a negative one is refused as well as one too large. Past this
	// point it can be used as an array bound and converted to unsigned.
	if (m == nullptr || m->mnh_nchildren < 0 || m->mnh_nchildren > MAX_MNH_CHILDREN)
		return EINVAL;
	uint8_t *b;
	// Op 1 is an add; every other op is sent as a change.
	int r = begin(peer, PFE_MSG_TYPE_NHDB, op == 1 ? NH_MSG_ADD_MCAST : NH_MSG_CHANGE_MCAST,
	    sizeof(struct rt_msg_mcast_nh), &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	auto *w = reinterpret_cast<struct rt_msg_mcast_nh *>(b);
	be32enc(w->index, nh->rnh_index);
	for (int32_t i = 0; i < m->mnh_nchildren; i++)
		be32enc(w->members[i], m->mnh_children[i] != nullptr ? m->mnh_children[i]->rnh_index : 0);
	be16enc(w->proto, proto);
	// True only when the first child exists and has an index other than 0, so the receiver can
	// tell a real first member from an empty slot.
	bool first = m->mnh_nchildren > 0 && m->mnh_children[0] != nullptr && m->mnh_children[0]->rnh_index != 0;
	be16enc(w->has_first, first ? 1 : 0);
	be32enc(w->list_id, m->mnh_list != nullptr ? m->mnh_list->index : 0);
	be32enc(w->count, (uint32_t)m->mnh_nchildren);
	return finish(peer, b, false);
}

int rt_msg_add_sample_nh(struct pfe_peer_t *peer, uint8_t proto, uint32_t index, uint32_t count, const struct rnh_t *nh)
{
	const struct rnh_sample_t *s = rnh_sample_of(nh);
	// The count may be lower than the members held but not higher, because the loop below reads
	// that many entries of rnhs_members.
	if (s == nullptr || count > s->rnhs_count || count > RT_MSG_SAMPLE_MAX)
		return EINVAL;
	uint8_t *b;
	int r = begin(peer, PFE_MSG_TYPE_NHDB, NH_MSG_ADD_SAMPLE, sizeof(struct rt_msg_sample_head) + 4 * count, &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	auto *h = reinterpret_cast<struct rt_msg_sample_head *>(b);
	be32enc(h->index, index);
	be16enc(h->count, (uint16_t)count);
	h->proto = proto;
	// The length is the next hop's own stored value, not measured from the copied name. strncpy
	// fills the rest of the 128 bytes with zeros.
	h->name_len = s->rnhs_name_len;
	strncpy(h->name, s->rnhs_name, sizeof(h->name));
	for (uint32_t i = 0; i < count; i++)
		be32enc(reinterpret_cast<uint8_t *>(h + 1) + 4 * i, s->rnhs_members[i] != nullptr ? s->rnhs_members[i]->rnh_index : 0);
	return finish(peer, b, false);
}

// The unnamed int is not used, so the message is the same whatever the caller passes for it.
int rt_msg_send_service_nh(struct pfe_peer_t *peer, uint8_t proto, int, const struct rnh_t *nh)
{
	const struct rnh_service_t *v = rnh_service_of(nh);
	if (v == nullptr)
		return EINVAL;
	// The scan stops one byte short of the key's name field, so a name that fills the field is cut
	// by one character and the zero still fits. The name "abc" gives 4, and the message is 15 + 4
	// = 19 bytes.
	uint32_t name_len = (uint32_t)strnlen(v->rnhv_key.name, sizeof(v->rnhv_key.name) - 1) + 1;
	uint8_t *b;
	int r = begin(peer, PFE_MSG_TYPE_NHDB, NH_MSG_SERVICE, sizeof(struct rt_msg_service_head) + name_len, &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	auto *h = reinterpret_cast<struct rt_msg_service_head *>(b);
	be32enc(h->index, nh->rnh_index);
	be32enc(h->secondary, v->rnhv_fwd != nullptr ? v->rnhv_fwd->rnh_index : 0);
	be32enc(h->cookie, v->rnhv_cookie);
	h->proto = proto;
	h->type = v->rnhv_key.type;
	h->flags = v->rnhv_key.flags;
	// The final zero is not copied; it comes from the zeroed body.
	memcpy(h + 1, v->rnhv_key.name, name_len - 1);
	return finish(peer, b, false);
}

int rt_msg_add_indirect_nh(struct pfe_peer_t *peer, uint32_t index, uint32_t target, uint16_t flags, uint32_t attr,
    uint8_t proto, uint16_t extra, uint32_t hw_id, uint32_t oam_id, uint32_t version_id)
{
	return indirect_nh(peer, NH_MSG_ADD_INDIRECT, index, target, flags, attr, proto, extra, hw_id, oam_id, version_id);
}

int rt_msg_change_indirect_nh(struct pfe_peer_t *peer, uint32_t index, uint32_t target, uint16_t flags, uint32_t attr,
    uint8_t proto, uint32_t hw_id, uint32_t oam_id, uint32_t version_id)
{
	// A change has no argument for the extra value and sends 0 in its place.
	return indirect_nh(peer, NH_MSG_CHANGE_INDIRECT, index, target, flags, attr, proto, 0, hw_id, oam_id, version_id);
}
