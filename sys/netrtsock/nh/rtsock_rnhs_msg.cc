// The handler of next-hop statistics messages (type 21): finds the named
// next hop or the next hops of a list, sums the kernel's own counters, and
// answers at once or hands the request to the forwarding engines, whose
// answer reaches the socket later through rts_rnhsm_reply.
#include "sys/netrtsock/nh/rtsock_rnhs.h"

#include "lib/libidl/rnh_info_fixup.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/info.h"
#include "schema/nhcomp.h"
#include "schema/rnhmember.h"
#include "schema/rnhmsg.h"
#include "schema/rtmsg.h"
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/cfg/rtsock_pfestat.h"
#include "sys/netrtsock/rtsock_request.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/platform_hooks.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Turns a statistics request into an array of next-hop indexes and gets one reply for the whole
// array. rts_rnhsmproc checks the record, fills the array through rnh_getstats (one next hop) or
// list_indexes (a list), sorts it, drops duplicates and keeps what the engines are to be asked
// about. If nothing is kept or no engine hook is set, rts_rnhsmput builds the reply at once;
// otherwise the hook takes over and rts_rnhsm_reply delivers the answer. The duplicate flag and
// current_rtcb are globals, so requests must not overlap.
int nh_idx_dups;   // set by rnh_idx_cmp, read right after the sort (Giant)

// Orders two indexes by comparison, not subtraction, since an unsigned difference would wrap.
// Equality also raises nh_idx_dups, which spares the caller a second scan when the list has no
// duplicates.
int rnh_idx_cmp(uint32_t a, uint32_t b)
{
	if (a > b)
		return 1;
	if (a < b)
		return -1;
	nh_idx_dups = 1;
	return 0;
}

namespace {

constexpr int OP_CLEAR = 6;
constexpr uint32_t SEL_NONE = 0, SEL_LIST = 3, SEL_IDXD = 4;
constexpr uint8_t ENTRY_IP = 2, ENTRY_COMPOSITE = 5;

// The list limit by the request's next-hop type.
uint32_t list_limit(uint8_t type)
{
	switch (type) {
	case RNH_SAMPLE: return 16;
	case RNH_COMPOSITE: return 255;
	case RNH_UNILIST: return 64;
	// A limit of 0 makes list_indexes refuse a list of any length for the other types.
	default: return 0;
	}
}

// Insertion sort: an index equal to one already placed meets it in the
// comparison that stops the scan, so duplicates are always seen.
void sort_indexes(uint32_t *v, uint32_t n)
{
	// The flag is global and still holds the last sort's result, so it must be cleared before each
	// sort.
	nh_idx_dups = 0;
	for (uint32_t i = 1; i < n; i++) {
		uint32_t x = v[i], j = i;
		while (j > 0 && rnh_idx_cmp(v[j - 1], x) > 0) {
			v[j] = v[j - 1];
			j--;
		}
		v[j] = x;
	}
}

// The first gateway's address bytes, or null when the request names none. Callers refuse an
// address whose first byte is 0 with EDESTADDRREQ.
const uint8_t *gateway_of(const rnhs_msg_rec *m)
{
	if (m->gw_addrs.count == 0 || !m->gw_addrs.ptr)
		return nullptr;
	return m->gw_addrs.ptr.get()[0].sa.get();
}

// The one next hop of a request without a list; the lookups never make
// one (the freeze holds new next hops off).
int rnh_getstats(const rnhs_msg_rec *m, struct rtb *rtb, routecb_t *rtcb, struct rnh_t **out)
{
	*out = nullptr;
	const uint8_t *gw = gateway_of(m);
	if (gw != nullptr && gw[0] == 0)
		return EDESTADDRREQ;
	// Each case below leaves by break, not return, so that the freeze is always undone.
	rnh_freeze();
	int error = 0;
	struct rnh_t *nh = nullptr;
	switch (m->nh_type) {
	case RNH_UNICAST:
		// A nonzero index wins over interface and gateway, which are then not looked at.
		if (m->nh_index.index != 0)
			nh = static_cast<struct rnh_t *>(nhid_lookup_idx(m->nh_index.index));
		else
			error = rt_nhfind(rtb, m->ifl_index.index, gw, m->nh_flags, 0, &nh);
		// A next hop outside the caller's scope gives the same ENOENT as a missing one, so the
		// caller can't tell the two apart.
		if (error == 0 && (nh == nullptr || !rts_rtcb_op_ok(rtcb, rnh_get_scope(nh), RTM_GET)))
			error = ENOENT;
		break;
	case RNH_UNILIST:
		error = ENOENT;   // no unilist next hops are built
		break;
	default:
		error = EINVAL;
		break;
	}
	rnh_unfreeze();
	if (error == 0)
		*out = nh;
	return error;
}

// One list entry's next hop: by its index, else by its gateway.
int entry_nh(const rnhlist_info_rec *e, struct rtb *rtb, struct rnh_t **out)
{
	*out = nullptr;
	if (e->rnhi_nh_index.index != 0) {
		*out = static_cast<struct rnh_t *>(nhid_lookup_idx(e->rnhi_nh_index.index));
		return *out != nullptr ? 0 : ENOENT;
	}
	const uint8_t *gw = e->rnhi_gw_addrs.count != 0 && e->rnhi_gw_addrs.ptr ? e->rnhi_gw_addrs.ptr.get()[0].sa.get()
										 : nullptr;
	rnh_freeze();
	int error = rt_nhfind(rtb, e->rnhi_ifl_index.index, gw, e->rnhi_nh_flags, 0, out);
	rnh_unfreeze();
	if (error == 0 && *out == nullptr)
		error = ENOENT;
	return error;
}

// The indexes of a list's entries: the first pass counts, the second
// finds; the two must agree.
int list_indexes(const rnhs_msg_rec *m, struct rtb *rtb, uint32_t n, uint32_t **out, uint32_t *count)
{
	// On success *out is an M_TEMP array the caller must free; on an error nothing stays allocated
	// and *out is not set.
	uint32_t limit = list_limit(m->nh_type);
	if (n == 0 || n > limit) {
		log(LOG_ERR, "%s: invalid count of nexthops received%d\n", "rts_rnh_num_alloc", (int)n);
		return n == 0 ? ENOENT : EINVAL;
	}
	const rnhlist_info_rec *entries = m->nh_info.u.rnh_info_unilist.members.ptr.get();
	if (entries == nullptr || m->nh_info.u.rnh_info_unilist.members.count < n)
		return EINVAL;
	// Composite entries count only if the request is of composite type and carries
	// RNHS_F_COMPOSITES. With both, entry types 2, 5, 3 give a total of 2; without the flag they
	// give 1.
	bool composites = false, comp_req = m->nh_type == RNH_COMPOSITE && (m->stat_flags & RNHS_F_COMPOSITES) != 0;
	uint32_t total = 0;
	for (uint32_t i = 0; i < n; i++) {
		if (comp_req && entries[i].rnhi_nh_type == ENTRY_COMPOSITE) {
			composites = true;
			total++;
		} else if (entries[i].rnhi_nh_type == ENTRY_IP)
			total++;
	}
	// Leaves before the allocation, so the array has at least one element and the caller may read
	// idx[0].
	if (total == 0)
		return ENOENT;
	auto *v = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * total, M_TEMP, M_NOWAIT));
	if (v == nullptr)
		return ENOMEM;
	uint32_t filled = 0;
	for (uint32_t i = 0; i < n; i++) {
		if (!composites && entries[i].rnhi_nh_type != ENTRY_IP)
			continue;
		if (composites && entries[i].rnhi_nh_type != ENTRY_IP && entries[i].rnhi_nh_type != ENTRY_COMPOSITE) {
			// Counted as nothing in the first pass.
			continue;
		}
		struct rnh_t *nh = nullptr;
		int error = entry_nh(&entries[i], rtb, &nh);
		if (error != 0) {
			free(v, M_TEMP);
			return error;
		}
		// The bound keeps a second pass that finds more than the first from writing past the
		// array; filled still counts on, so the mismatch shows below.
		if (filled < total)
			v[filled] = nh->rnh_index;
		filled++;
	}
	if (filled != total) {
		free(v, M_TEMP);
		return EAGAIN;
	}
	*out = v;
	*count = total;
	return 0;
}

// Whether this system asks the forwarding engines at all.
bool engines_count(void)
{
	return qzv_re_type != 0 || tnp_chassis_id != 0 || qzv_is_pemra_solvane();
}

} // namespace

// Takes the second sum before the first, the reverse of rts_rnhsm_reply. Both are uint64_t, so
// swapped arguments would compile without a word.
int rts_rnhsmput(const struct rnh_t *nh, uint64_t second, uint64_t first, uint32_t seq, struct mbuf **list,
    const uint8_t *data, uint32_t len, uint16_t value, uint8_t flags)
{
	struct mbuf *chain = nullptr;
	auto *r = static_cast<rnhs_msg_rec *>(
	    rts_msg_new_hdr(&chain, RTS_TYPE_RNHS, RTS_RNHS_VERSION, RTS_RNHS_SIZE, RTM_GET, seq));
	if (r == nullptr)
		return ENOBUFS;
	r->hdr.flags = rts_rnh_hdr_flags(nh);
	r->nh_index.index = nh->rnh_index;
	r->ifl_index.index = null_ifl_idx;
	r->stats_a = first;
	r->stats_b = second;
	r->stat_errno = value;
	r->stat_flags = flags;
	r->af = nh->rnh_af;
	r->nh_type = nh->rnh_type;
	r->nh_flags = nh->rnh_flags;
	r->nh_info.sel = SEL_NONE;
	if (data != nullptr && len != 0) {
		// Left out when it cannot be had: the sums still go.
		rts_msg_info_rec *it = rts_rnh_info_add(&r->hdr, &chain, RTS_RNHS_OPAQUE_ITEM);
		auto *p = it != nullptr ? static_cast<uint8_t *>(rts_idl_alloc(len, &chain)) : nullptr;
		// The item was counted when it was added, so if its data can't be stored the count is
		// taken back and the reply goes without it. nh_info_len has 16 bits and stops at 65535:
		// 70000 bytes are announced there as 65535, while data.len keeps 70000.
		if (p != nullptr && it->u.nh_comp_opaque_data_idl.data.ptr.set(p)) {
			memcpy(p, data, len);
			it->u.nh_comp_opaque_data_idl.data.len = len;
			r->nh_info_len = (uint16_t)(len > 0xffff ? 0xffff : len);
		} else if (it != nullptr)
			r->hdr.info.count--;
	}
	rts_rnh_msg_push(list, chain);
	return 0;
}

void rts_rnhsm_reply(struct socket *so, const struct rnh_t *nh, uint64_t first, uint64_t second, uint32_t seq,
    uint16_t value, const uint8_t *data, uint32_t len, uint8_t flags)
{
	if (so == nullptr || nh == nullptr)
		return;
	routecb_t *rtcb = sotortcb(so);
	if (rtcb == nullptr)
		panic("rts_rnhsm_reply");
	struct mbuf *list = nullptr;
	// With no buffers the asker gets no message at all; the failure isn't logged.
	if (rts_rnhsmput(nh, second, first, seq, &list, data, len, value, flags) != 0)
		return;
	// The list is freed below whether or not the append worked.
	int error = rts_sockappendmsg(list, 0, rtcb);
	if (error != 0)
		log(LOG_ERR, "%s: rts_sockappendmsg failed: %d\n", "rts_rnhsm_reply", error);
	rts_free_mbuf_pktlist(list);
}

int rts_rnhsmproc(void *member, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = static_cast<rnhs_msg_rec *>(member);
	int op = m->hdr.op;
	uint8_t flags = m->stat_flags;
	// The family is range-checked before the table lookup; one out of range and one without a
	// table both end in ENOPROTOOPT.
	struct rtb *rtb = m->af >= 1 && m->af <= 80 && m->af <= RT_AF_MAX ? rt_table_get(m->af, 0) : nullptr;
	if (rtb == nullptr)
		return ENOPROTOOPT;
	// A clear is accepted only for composite next hops with RNHS_F_COMPOSITES set; any other
	// operation must be a get.
	if (op != RTM_GET && !(op == OP_CLEAR && m->nh_type == RNH_COMPOSITE && (flags & RNHS_F_COMPOSITES) != 0))
		return EOPNOTSUPP;
	const uint8_t *gw = gateway_of(m);
	if (gw != nullptr && gw[0] == 0)
		return EDESTADDRREQ;
	uint32_t sel = m->nh_info.sel == IDL_NO_MEMBER ? SEL_NONE : m->nh_info.sel;
	uint32_t n = 0;
	if (sel == SEL_LIST) {
		uint32_t count = 0, quotient = 0, len = m->nh_info_len;
		// The fixup must succeed before the member count is read from the union.
		if (!rnh_info_fixup(&m->nh_info, &len, &count, &quotient))
			return EINVAL;
		n = m->nh_info.u.rnh_info_unilist.members.count & 0xffff;
	} else if (sel != SEL_NONE && !(sel == SEL_IDXD && m->nh_type == 4))
		return EINVAL;
	if ((flags & ~RNHS_F_VALID) != 0)
		return EINVAL;
	// If RNHS_F_PFE is the only one of the low two flag bits set, nothing could answer where both
	// the engine type and the chassis id are 0. With the other bit set too, the request goes on.
	if (qzv_re_type == 0 && (flags & 3) == RNHS_F_PFE && tnp_chassis_id == 0)
		return EOPNOTSUPP;
	// Stands in for a scope check on each entry, which entry_nh doesn't make.
	if (sel != SEL_NONE && !rts_rtcb_op_ok(rtcb, RTS_SCOPE_GLOBAL, op))
		return ENOENT;
	m->stat_cflags |= 1;
	if ((m->stat_cflags & 2) && m->relay_id == 0)
		return EINVAL;

	if (rtcb->rtcb_addi != nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "current_rtcb->rtcb_addi == NULL", __FILE__, __LINE__);
	if (rtcb->rtcb_pfestati != nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "current_rtcb->rtcb_pfestati == NULL", __FILE__,
		    __LINE__);
	// info lives on this stack frame and the control block will point to it. From here on no path
	// may return before rts_request_reset, or the pointer would outlive the frame and the next
	// request would meet the assertion above.
	struct pfestat_info info = {m->stat_cflags, m->relay_id, RTS_TYPE_RNHS, 0};
	routecb_t *saved = current_rtcb;
	current_rtcb = rtcb;
	rtcb->rtcb_type = RTCB_TYPE_NH;
	rtcb->rtcb_op = (uint8_t)op;
	rts_peer_set_clear(rtcb);
	rtcb->rtcb_pfestati = &info;

	// idx points either to the local one or to an array from list_indexes; the free at the end
	// tells them apart by address.
	uint32_t *idx = nullptr, nidx = 0, one = 0;
	int error = 0;
	struct rnh_t *first = nullptr;
	if (sel == SEL_NONE || sel == SEL_IDXD) {
		struct rnh_t *nh = nullptr;
		error = rnh_getstats(m, rtb, rtcb, &nh);
		if (error == 0) {
			one = nh->rnh_index;
			idx = &one;
			nidx = 1;
		}
	} else
		error = list_indexes(m, rtb, n, &idx, &nidx);
	// Each next hop must count once however often the list names it. Indexes 7, 3, 7, 5 sort to 3,
	// 5, 7, 7; the loop copies each value that differs from the last one kept, leaving 3, 5, 7 and
	// nidx 3.
	if (error == 0 && nidx > 1) {
		sort_indexes(idx, nidx);
		if (nh_idx_dups) {
			uint32_t k = 1;
			for (uint32_t i = 1; i < nidx; i++)
				if (idx[i] != idx[k - 1])
					idx[k++] = idx[i];
			nidx = k;
		}
	}
	if (error == 0) {
		// After the sort this is the lowest index. It describes the whole request in the reply,
		// even if the filter below drops it.
		first = static_cast<struct rnh_t *>(nhid_lookup_idx(idx[0]));
		if (first == nullptr)
			error = ENOENT;
	}
	// The next-hop layer keeps no traffic counters of its own: the
	// kernel's share of the sums is 0.
	uint64_t sum_a = 0, sum_b = 0;
	// Adds nothing to the sums, but a local request still fails if one of its next hops has gone.
	// The error test in the loop condition stops at the first miss.
	for (uint32_t i = 0; error == 0 && (flags & RNHS_F_LOCAL) != 0 && i < nidx; i++)
		if (nhid_lookup_idx(idx[i]) == nullptr)
			error = ENOENT;
	if (error == 0) {
		bool engines = engines_count() && (flags & RNHS_F_PFE) != 0;
		uint32_t kept = 0;
		// Compacts in place: kept never passes i, so no unread index is overwritten. If 5 is
		// private, 3, 5, 7 becomes 3, 7 with kept 2. If the engines aren't to be asked, the loop
		// doesn't run and kept stays 0.
		for (uint32_t i = 0; engines && i < nidx; i++) {
			auto *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(idx[i]));
			if (nh != nullptr && nh->rnh_pfe != 0 && !rnh_is_private(nh))
				idx[kept++] = idx[i];
		}
		// Without the engine layer nobody else holds a share.
		if (kept == 0 || rts_services.nh_get_stats == nullptr)
			error = rts_rnhsmput(first, sum_b, sum_a, m->hdr.seq, replies, nullptr, 0, 0, flags);
		else
			error = rts_services.nh_get_stats(rtcb->rtcb_socket, m->hdr.seq, (uint16_t)kept, first, idx, sum_a, sum_b,
			    flags, op);
	}
	// Reached on success and failure alike: the request state is dropped before the previous
	// current_rtcb comes back.
	rts_request_reset(rtcb);
	current_rtcb = saved;
	if (idx != nullptr && idx != &one)
		free(idx, M_TEMP);
	// Negative codes from the helpers don't reach the sender; they become ENOENT.
	return error < 0 ? ENOENT : error;
}

namespace {

void rts_rnhs_msg_init(void *) { rts_msgproc_idl_register(RTS_TYPE_RNHS, rts_rnhsmproc); }

} // namespace

SYSINIT(rts_rnhs_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_rnhs_msg_init, nullptr);
