// The li and le next hops: records only the forwarding engines use. An li
// next hop hangs on a unit's family (or only remembers the unit) and
// carries one value, the LIMD kind also an encapsulation; an le next hop
// belongs to a route table, is bound to one device of type 141 and takes
// its index from the layer-2 code's handlers.
//
// Runs in the routing-socket request path (see rnh_request).
#include "sys/net/nexthop/rnh_li.h"

#include "machine/cpufunc.h"
#include "schema/rnhld.h"
#include "sys/net/route/route.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

const struct rnh_le_handlers *rnh_le_procs;

namespace {

constexpr uint16_t LI_FLAGS = RNHF_RELEASED;
constexpr uint32_t LI_KFLAGS = RNHKF_ADDERS;
constexpr uint8_t AF_LI_REFUSED = 51;
constexpr uint32_t LE_DEL_OFFSET = 0x8000;

bool af_ok(uint8_t af) { return af >= 1 && af <= 80; }

struct rnh_li_t *li_of(struct rnh_t *nh) { return reinterpret_cast<struct rnh_li_t *>(nh); }

// The first address of an address holder as a 16-byte image: 0 with the
// image written, 1 for no holder (image unchanged), EINVAL when too long.
int addr_image(const idl_list<sockaddr_idl_rec> &holder, uint8_t image[RNH_ADDR_IMAGE])
{
	if (holder.count == 0 || holder.ptr.get() == nullptr)
		return 1;
	const uint8_t *sa = holder.ptr.get()[0].sa.get();
	if (sa == nullptr)
		return 1;
	if (sa[0] > RNH_ADDR_IMAGE)
		return EINVAL;
	memset(image, 0, RNH_ADDR_IMAGE);
	memcpy(image, sa, sa[0]);
	return 0;
}

// The encapsulation from the LIMD information; the family is the
// request's at creation and the information's on change.
int limd_set(struct rnh_limd_encap *e, const rnh_limd_info_rec *info, uint8_t af)
{
	uint8_t src[RNH_ADDR_IMAGE], dst[RNH_ADDR_IMAGE];
	int rs = addr_image(info->rlmi_src_addrs, src);
	int rd = addr_image(info->rlmi_dst_addrs, dst);
	if (rs == EINVAL || rd == EINVAL)
		return EINVAL;
	e->flags = info->rlmi_flags;
	e->af = af;
	e->dst_port = info->rlmi_dst_port;
	e->src_port = info->rlmi_src_port;
	memcpy(e->header, info->rlmi_header, sizeof(e->header));
	e->header_len = info->rlmi_header_len;
	if (rs == 0)
		memcpy(e->src, src, sizeof(src));
	if (rd == 0)
		memcpy(e->dst, dst, sizeof(dst));
	e->ttl = info->rlmi_ttl;
	return 0;
}

// The family record of an li request: 0 with *iff set (null for family 0
// where allowed), or ENOENT.
int li_family(const struct rnh_li_args *a, bool family0_ok, struct iff_t **iff)
{
	*iff = nullptr;
	if (a->af == 0 && family0_ok)
		return 0;
	if (a->af == AF_LI_REFUSED || !af_ok(a->af))
		return ENOENT;
	*iff = iff_get_by_index(a->af, a->ifl_index);
	return *iff != nullptr ? 0 : ENOENT;
}

// Moves an li next hop to another family's list.
int li_move(struct rnh_t *nh, struct iff_t *iff)
{
	rnh_iff_delete_nh(nh);
	nh->rnh_iff = iff;
	return rnh_iff_add_nh(nh);
}

int li_add(struct rnh_li_args *a)
{
	bool limd = a->kind == RNH_LIMD;
	if (a->ifl_index == 0 && a->af == 0) {
		*a->result = nullptr;
		log(LOG_ERR, limd ? "%s: LIMD - ifl=0 af=0 detection SUCCESS\n" : "%s: LINH - ifl=0 af=0 detection SUCCESS\n",
		    limd ? "rnh_limd_add" : "rnh_li_add");
		return 0;
	}
	struct iff_t *iff;
	if (li_family(a, !limd, &iff) != 0)
		return ENOENT;
	if (limd && a->info == nullptr)
		return EINVAL;
	uint32_t size = limd ? sizeof(struct rnh_li_t) : offsetof(struct rnh_li_t, rnhli_encap);
	struct rnh_t *nh = rnh_alloc2(size, a->index, RNH_SCOPE_PUBLIC);
	if (nh == nullptr)
		return ENOMEM;
	li_of(nh)->rnhli_link.deleted = rnh_li_iff_nhdelete;
	nh->rnh_type = a->kind;
	nh->rnh_output = ifoutput_discard;
	nh->rnh_nhfree = rnh_li_nh_free;
	nh->rnh_kind_word0 = a->li_value;
	nh->rnh_flags = LI_FLAGS;
	nh->rnh_kflags |= LI_KFLAGS;
	nh->rnh_iff = iff;
	if (limd) {
		nh->rnh_af = a->af;
		if (limd_set(&li_of(nh)->rnhli_encap, static_cast<const rnh_limd_info_rec *>(a->info), a->af) != 0) {
			rnh_free(nh);
			return EINVAL;
		}
	} else if (a->uflags & RNH_LI_UF_COPY) {
		nh->rnh_uflags |= RNH_LI_UF_COPY;
	}
	rnh_ref_take(nh);
	if (iff != nullptr) {
		int error = rnh_iff_add_nh(nh);
		if (error != 0) {
			rnh_free(nh);
			return error;
		}
	} else {
		nh->rnh_ifl_index = a->ifl_index;
	}
	rnh_attach(nh);
	*a->result = nh;
	return 0;
}

int li_change(struct rnh_li_args *a)
{
	struct rnh_t *nh = a->existing;
	if (nh == nullptr)
		return 0;
	bool limd = nh->rnh_type == RNH_LIMD;
	struct iff_t *iff;
	if (li_family(a, !limd, &iff) != 0)
		return ENOENT;
	// The encapsulation is checked before anything moves: a refused
	// change leaves the next hop as it was.
	struct rnh_limd_encap e;
	if (limd) {
		if (a->info == nullptr)
			return EINVAL;
		const auto *info = static_cast<const rnh_limd_info_rec *>(a->info);
		e = li_of(nh)->rnhli_encap;
		if (limd_set(&e, info, info->rlmi_af) != 0)
			return EINVAL;
	}
	if (iff != nullptr && iff != nh->rnh_iff) {
		int error = li_move(nh, iff);
		if (error != 0)
			return error;
	} else if (!limd) {
		nh->rnh_ifl_index = a->ifl_index;
	}
	if (limd)
		li_of(nh)->rnhli_encap = e;
	else
		nh->rnh_kind_word0 = a->li_value;
	rnh_selective_change(nh, ifstate_all_clients_mask);
	return 0;
}

struct rtb *le_table(const struct rnh_t *nh)
{
	return rt_table_get(nh->rnh_af, nh->rnh_rtb_index);
}

struct iff_t *le_local_iff(uint8_t af, uint16_t rtb_index)
{
	struct ifl_t *ifl = ifd_local != nullptr ? ifl_find(ifd_local, rtb_index) : nullptr;
	return ifl != nullptr ? iff_find(ifl, af) : nullptr;
}

// The device an le next hop is bound to, from the message items.
int le_device(struct rnh_le_t *le, const struct rnh_msg *msg)
{
	if (msg == nullptr)
		return 0;
	const struct rnh_msg_item *gen = rnh_msg_find(msg, RNH_ITEM_PIP_GEN);
	const struct rnh_msg_item *idx = rnh_msg_find(msg, RNH_ITEM_PIP_INDEX);
	if (gen == nullptr || idx == nullptr)
		return EINVAL;
	le->rnhle_dev_gen = (uint32_t)gen->value;
	le->rnhle_dev_index = (uint16_t)idx->value;
	return 0;
}

bool le_device_ok(const struct rnh_le_t *le)
{
	const struct ifd_t *ifd = ifd_get_by_index(le->rnhle_dev_index);
	return ifd != nullptr && ifd->ifd_media.ifm_porttype == RNH_LE_DEVTYPE && ifd->ifd_gen == le->rnhle_dev_gen;
}

int le_addr(struct rnh_le_t *le, const rnh_le_info_rec *info)
{
	uint8_t image[RNH_ADDR_IMAGE];
	int r = addr_image(info->rlei_addrs, image);
	if (r == EINVAL)
		return EINVAL;
	if (r == 0)
		memcpy(le->rnhle_addr, image, sizeof(image));
	return 0;
}

// The le information of a request: only under its own selector, another
// selector's records have another layout.
const rnh_le_info_rec *le_info(const struct rnh_req_t *req)
{
	return req->rnh_req_info_sel == RNH_INFO_SEL_LE ? static_cast<const rnh_le_info_rec *>(req->rnh_req_info) : nullptr;
}

int le_add(struct rnh_req_t *req)
{
	bool rep = rnh_is_replicated();
	const struct rnh_msg *msg = req->rnh_req_msg;
	const rnh_le_info_rec *info = le_info(req);
	if (info == nullptr)
		return EINVAL;
	if (rt_table_get(req->rnh_req_af, req->rnh_req_rtb_index) == nullptr)
		return ENOENT;
	if (rep && msg == nullptr)
		return EINVAL;
	struct iff_t *iff = le_local_iff(req->rnh_req_af, req->rnh_req_rtb_index);
	if (iff == nullptr)
		return ENOENT;
	auto *le = static_cast<struct rnh_le_t *>(malloc(sizeof(struct rnh_le_t), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
	if (le == nullptr)
		return ENOMEM;
	struct rnh_t *nh = &le->rnhle_nh;
	nh->rnh_size = sizeof(*le);
	nh->rnh_type = req->rnh_req_type;
	nh->rnh_rtb_index = req->rnh_req_rtb_index;
	nh->rnh_af = req->rnh_req_af;
	nh->rnh_iff = iff;
	nh->rnh_output = ifoutput_discard;
	nh->rnh_nhfree = rnh_le_nh_free;
	nh->rnh_flags = LI_FLAGS;
	nh->rnh_kflags = LI_KFLAGS;
	nh->rnh_uflags = req->rnh_req_uflags;
	int error = le_addr(le, info);
	le->rnhle_value = info->rlei_value;
	if (error == 0 && msg != nullptr)
		error = rnh_le_get_seq_no_tlv(msg, &le->rnhle_seq);
	if (error == 0)
		error = le_device(le, msg);
	if (error == 0 && !le_device_ok(le))
		error = EDEADLK;
	if (error == 0)
		error = rnh_le_nh_alloc(nh, req->rnh_req_index, NHID_RANGE_EXTENDED);
	if (error != 0) {
		free(le, M_RTNEXTHOP);
		return error;
	}
	rnh_ref_take(nh);
	rnh_attach(nh);
	if (struct rtb *rtb = le_table(nh))
		rtb->rtb_le_nhs++;
	rnh_le_procs->op(nh, RNH_OP_ADD);
	*req->rnh_req_result = nh;
	return 0;
}

int le_change(struct rnh_req_t *req, struct rnh_t *nh)
{
	bool rep = rnh_is_replicated();
	const struct rnh_msg *msg = req->rnh_req_msg;
	struct rnh_le_t *le = rnh_le_of(nh);
	if (le == nullptr || le_table(nh) == nullptr || (nh->rnh_kflags & RNHKF_OWNER_DELETED))
		return ENOENT;
	if (rep && msg == nullptr)
		return EINVAL;
	const rnh_le_info_rec *info = le_info(req);
	if (info == nullptr)
		return EINVAL;
	uint8_t old_addr[RNH_ADDR_IMAGE];
	memcpy(old_addr, le->rnhle_addr, sizeof(old_addr));
	if (le_addr(le, info) != 0)
		return EINVAL;
	bool changed = memcmp(old_addr, le->rnhle_addr, sizeof(old_addr)) != 0 || le->rnhle_value != info->rlei_value;
	le->rnhle_value = info->rlei_value;
	if (msg != nullptr) {
		uint32_t seq = 0;
		if (rnh_le_get_seq_no_tlv(msg, &seq) != 0)
			return EINVAL;
		uint32_t next = rep ? seq : le->rnhle_seq + seq;
		changed |= next != le->rnhle_seq;
		le->rnhle_seq = next;
	}
	if (changed)
		rnh_selective_change(nh, ifstate_all_clients_mask);
	*req->rnh_req_result = nh;
	return 0;
}

int le_delete(struct rnh_t *nh)
{
	if (nh == nullptr)
		return ENOENT;
	return rnh_owner_delete(nh, [](struct rnh_t *x) {
		if (rnh_le_procs != nullptr)
			rnh_le_procs->op(x, RNH_OP_DELETE);
	});
}

} // namespace

int rnh_li_request(struct rnh_li_args *a)
{
	switch (a->op) {
	case RNH_OP_ADD:
		return li_add(a);
	case RNH_OP_CHANGE:
		return li_change(a);
	case RNH_OP_DELETE:
		if (a->existing == nullptr)
			return EINVAL;
		rnh_ref_drop(a->existing);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

void rnh_li_iff_nhdelete(struct rnh_t *nh)
{
	nh->rnh_iff = nullptr;
}

void rnh_li_nh_free(struct rnh_t *nh)
{
	rnh_iff_delete_nh(nh);
	rnh_free(nh);
}

int rnh_li_kind_request(struct rnh_req_t *req, struct rnh_t *existing)
{
	if (req == nullptr)
		return EINVAL;
	if (req->rnh_req_type == RNH_LE)
		return rnh_le_request(req, existing);
	struct rnh_li_args a;
	memset(&a, 0, sizeof(a));
	a.kind = req->rnh_req_type;
	a.op = req->rnh_req_op;
	a.af = req->rnh_req_af;
	a.index = req->rnh_req_index;
	a.ifl_index = req->rnh_req_ifl_index;
	a.info = req->rnh_req_info_sel == RNH_INFO_SEL_LIMD ? req->rnh_req_info : nullptr;
	a.info_sel = req->rnh_req_info_sel;
	a.info_len = (uint8_t)req->rnh_req_info_len;
	a.li_value = req->rnh_req_aux;
	a.adder = req->rnh_req_adder;
	a.existing = existing;
	a.result = req->rnh_req_result;
	a.msg = req->rnh_req_msg;
	a.uflags = req->rnh_req_uflags;
	return rnh_li_request(&a);
}

int rnh_le_request(struct rnh_req_t *req, struct rnh_t *existing)
{
	if (req == nullptr)
		return EINVAL;
	switch (req->rnh_req_op) {
	case RNH_OP_ADD:
		return le_add(req);
	case RNH_OP_CHANGE:
		return le_change(req, existing);
	case RNH_OP_DELETE:
		return le_delete(existing);
	default:
		return EOPNOTSUPP;
	}
}

int rnh_le_register_callback(const struct rnh_le_handlers *procs)
{
	if (rnh_le_procs != nullptr)
		return EEXIST;
	rnh_le_procs = procs;
	return 0;
}

uint32_t rnh_le_platform_index(uint32_t index)
{
	return index != 0 ? index + LE_DEL_OFFSET - nhid_get_rnhtable_ext_maxindex() : 0;
}

uint32_t rnh_le_nh_index(uint32_t platform_index)
{
	return platform_index != 0 ? platform_index + nhid_get_rnhtable_ext_maxindex() - LE_DEL_OFFSET : 0;
}

int rnh_le_nh_alloc(struct rnh_t *nh, uint32_t index, uint8_t range)
{
	if (rnh_le_procs == nullptr)
		return EINVAL;
	uint32_t platform = rnh_le_platform_index(index);
	if (rnh_le_procs->index_alloc(&platform) != 0)
		return ENOMEM;
	int error = rnh_index_alloc(nh, rnh_le_nh_index(platform), range);
	if (error != 0) {
		nh->rnh_index = 0;
		rnh_le_procs->index_release(&platform);
	}
	return error;
}

void rnh_le_platform_delete(uint32_t index)
{
	if (rnh_le_procs == nullptr)
		return;
	uint32_t platform = rnh_le_platform_index(index);
	rnh_le_procs->index_release(&platform);
}

void rnh_le_nh_free(struct rnh_t *nh)
{
	uint8_t af = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : nh->rnh_af;
	uint16_t id = nh->rnh_rtb_index;
	rnh_free(nh);
	struct rtb *rtb = rt_table_get(af, id);
	if (rtb == nullptr || rtb->rtb_le_nhs == 0)
		return;
	if (--rtb->rtb_le_nhs == 0 && (rtb->rtb_flags & (RTBF_DELETED | RTBF_HELD)) == RTBF_DELETED)
		rt_table_unref(rtb);
}

int rnh_le_get_seq_no_tlv(const struct rnh_msg *msg, uint32_t *seq)
{
	const struct rnh_msg_item *it = msg != nullptr ? rnh_msg_find(msg, RNH_ITEM_SEQ_NO) : nullptr;
	if (it != nullptr) {
		*seq = (uint32_t)it->value;
		return 0;
	}
	return rnh_is_replicated() ? EINVAL : 0;
}

namespace {

void rnh_li_sysinit(void *)
{
	for (uint8_t k = RNH_LI_FIRST; k <= RNH_LE; k++)
		rnh_kind_hooks.kind_request[k] = rnh_li_kind_request;
}

} // namespace

SYSINIT(rnh_li, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rnh_li_sysinit, nullptr);
