// A routing socket's multicast units: the socket option that joins or
// leaves one logical unit for the socket's family, through the interface-
// multicast operation of the family's table 0, and the leave of every unit
// when the socket goes. The socket keeps its units as a chain of buffers of
// up to 58 indexes, ascending across the chain, none empty; each index
// holds a reference in the unit index manager while it is listed.
#include "platform/ztseries/sys/platform_props.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_vlan.h"
#include "sys/net/if/iflist.h"
#include "sys/net/route/route.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint32_t PER_BUF = MLEN / 4;   // 58
static_assert(PER_BUF == 58);
constexpr uint16_t JOIN = 0x01, MARK_UNIT = 0x02;

uint32_t *idx_of(struct mbuf *b) { return mtod(b, uint32_t *); }
uint32_t count_of(const struct mbuf *b) { return (uint32_t)b->m_len / 4; }
uint32_t first_of(struct mbuf *b) { return idx_of(b)[0]; }
uint32_t last_of(struct mbuf *b) { return idx_of(b)[count_of(b) - 1]; }

// A replicating backup joins only on families of its own.
bool family_ours(const struct iff_t *iff)
{
	return !rts_re_state.is_rep[0] || (iff->iff_kflags & (IFF_KF_PRIVATE | IFF_KF_CHASSIS_LOCAL)) != 0;
}

void unref(uint32_t idx)
{
	ifl_index_unref(idx, rt_ifl_index_frees_on_last_ref());
}

// Where idx is or would go: the first buffer whose last index is at least
// idx (null above every index), its predecessor, and the position inside.
struct place {
	struct mbuf *buf = nullptr, *prev = nullptr, *last = nullptr;
	uint32_t pos = 0;
	bool found = false;
};

struct place find(struct mbuf *head, uint32_t idx)
{
	struct place p;
	for (struct mbuf *b = head; b != nullptr; p.prev = b, b = b->m_next) {
		p.last = b;
		if (last_of(b) < idx)
			continue;
		p.buf = b;
		uint32_t lo = 0, hi = count_of(b);
		while (lo < hi) {
			uint32_t mid = (lo + hi) / 2;
			if (idx_of(b)[mid] < idx)
				lo = mid + 1;
			else
				hi = mid;
		}
		p.pos = lo;
		p.found = idx_of(b)[lo] == idx;
		return p;
	}
	return p;
}

void insert_at(struct mbuf *b, uint32_t pos, uint32_t idx)
{
	uint32_t *v = idx_of(b), n = count_of(b);
	memmove(v + pos + 1, v + pos, 4 * (n - pos));
	v[pos] = idx;
	b->m_len += 4;
}

void append(struct mbuf *b, uint32_t idx) { insert_at(b, count_of(b), idx); }

// Links n after `after` (at the head when after is null).
void link_after(struct mbuf **head, struct mbuf *after, struct mbuf *n)
{
	if (after != nullptr) {
		n->m_next = after->m_next;
		after->m_next = n;
	} else {
		n->m_next = *head;
		*head = n;
	}
}

bool needs_spare(struct mbuf *head, const struct place &p, uint32_t idx)
{
	if (head == nullptr)
		return true;
	if (p.buf == nullptr)
		return count_of(p.last) == PER_BUF;
	if (count_of(p.buf) < PER_BUF)
		return false;
	return idx > first_of(p.buf) || p.prev == nullptr || count_of(p.prev) == PER_BUF;
}

void insert(struct mbuf **head, const struct place &p, uint32_t idx, struct mbuf *spare)
{
	if (*head == nullptr) {
		append(spare, idx);
		*head = spare;
	} else if (p.buf == nullptr) {
		if (count_of(p.last) < PER_BUF) {
			append(p.last, idx);
		} else {
			append(spare, idx);
			link_after(head, p.last, spare);
		}
	} else if (count_of(p.buf) < PER_BUF) {
		insert_at(p.buf, p.pos, idx);
	} else if (idx > first_of(p.buf)) {
		// The full buffer's last index moves on to a buffer of its own.
		append(spare, last_of(p.buf));
		p.buf->m_len -= 4;
		link_after(head, p.buf, spare);
		insert_at(p.buf, p.pos, idx);
	} else if (p.prev != nullptr && count_of(p.prev) < PER_BUF) {
		append(p.prev, idx);
	} else {
		append(spare, idx);
		link_after(head, p.prev, spare);
	}
}

void remove(struct mbuf **head, const struct place &p)
{
	uint32_t *v = idx_of(p.buf), n = count_of(p.buf);
	memmove(v + p.pos, v + p.pos + 1, 4 * (n - p.pos - 1));
	p.buf->m_len -= 4;
	if (p.buf->m_len != 0)
		return;
	if (p.prev != nullptr)
		p.prev->m_next = p.buf->m_next;
	else
		*head = p.buf->m_next;
	p.buf->m_next = nullptr;
	m_free(p.buf);
}

int join(routecb_t *rtcb, struct rtb *rtb, struct ifl_t *ifl, struct iff_t *iff, uint32_t idx)
{
	if (iff == nullptr)
		return EADDRNOTAVAIL;
	if (!family_ours(iff))
		return 0;
	auto *head = static_cast<struct mbuf *>(rtcb->rtcb_ifmulti);
	struct place p = find(head, idx);
	if (p.found)
		return 0;
	struct mbuf *spare = nullptr;
	if (needs_spare(head, p, idx)) {
		mbuf_throttle(M_WAITOK, MT_DATA);
		if ((spare = m_get(M_NOWAIT, MT_DATA)) == nullptr)
			return ENOMEM;
		spare->m_len = 0;
	}
	int ref = ifl != nullptr ? ifl_index_ref(idx) : -1;
	if (ref > 0) {
		m_free(spare);
		return ref;
	}
	int error = rtb->rtb_procs->ifmulticast(rtb, iff, IF_OP_ADD);
	if (error > 0) {
		if (ref == 0)
			unref(idx);
		m_free(spare);
		return error;
	}
	insert(&head, p, idx, spare);
	rtcb->rtcb_ifmulti = head;
	return 0;
}

int leave(routecb_t *rtcb, struct rtb *rtb, struct ifl_t *ifl, struct iff_t *iff, uint32_t idx)
{
	auto *head = static_cast<struct mbuf *>(rtcb->rtcb_ifmulti);
	struct place p = find(head, idx);
	if (!p.found)
		return ENOENT;
	if (iff == nullptr) {
		// The family went first: its count on the unit is lowered here.
		if (ifl != nullptr) {
			uint16_t &users = rtcb->rtcb_proto == AF_INET6 ? ifl->ifl_in6_mcast_refs : ifl->ifl_in_mcast_refs;
			if (users != 0)
				users--;
		}
	} else if (family_ours(iff)) {
		int error = rtb->rtb_procs->ifmulticast(rtb, iff, IF_OP_DELETE);
		if (error > 0)
			return error;
	}
	unref(idx);
	remove(&head, p);
	rtcb->rtcb_ifmulti = head;
	return 0;
}

int rts_setifmulti(routecb_t *rtcb, const uint8_t *req)
{
	uint8_t af = rtcb->rtcb_proto;
	struct rtb *rtb = rt_table_get(af, 0);
	if (rtb == nullptr || rtb->rtb_procs == nullptr || rtb->rtb_procs->ifmulticast == nullptr)
		return ENOPROTOOPT;
	uint32_t idx = le32dec(req);
	uint16_t flags = le16dec(req + 4);
	if (idx == 0)
		return EINVAL;
	struct ifl_t *ifl = ifl_get_by_index(idx);
	if ((flags & MARK_UNIT) && ifl != nullptr && ifl->ifl_dev != nullptr &&
	    ifl->ifl_dev->ifd_media.ifm_porttype == IFDP_VLAN) {
		if (flags & JOIN)
			ifl->ifl_kflags |= IFL_KF_L3MCAST;
		else
			ifl->ifl_kflags &= (uint16_t)~IFL_KF_L3MCAST;
	}
	struct iff_t *iff = ifl != nullptr && af >= 1 && af <= 80 ? iff_find(ifl, af) : nullptr;
	return (flags & JOIN) ? join(rtcb, rtb, ifl, iff, idx) : leave(rtcb, rtb, ifl, iff, idx);
}

void rts_delifmulti(routecb_t *rtcb)
{
	auto *list = static_cast<struct mbuf *>(rtcb->rtcb_ifmulti);
	rtcb->rtcb_ifmulti = nullptr;
	uint8_t af = rtcb->rtcb_proto;
	while (list != nullptr) {
		struct mbuf *b = list;
		list = b->m_next;
		b->m_next = nullptr;
		for (uint32_t i = 0; i < count_of(b); i++) {
			uint32_t idx = idx_of(b)[i];
			struct ifl_t *ifl = ifl_get_by_index(idx);
			struct iff_t *iff = ifl != nullptr && af >= 1 && af <= 80 ? iff_find(ifl, af) : nullptr;
			if (iff != nullptr && family_ours(iff)) {
				struct rtb *rtb = rt_table_get(af, iff->iff_rtbid == 0xffff ? 0 : iff->iff_rtbid);
				if (rtb != nullptr && rtb->rtb_procs != nullptr && rtb->rtb_procs->ifmulticast != nullptr)
					rtb->rtb_procs->ifmulticast(rtb, iff, IF_OP_DELETE);
			}
			unref(idx);
		}
		m_free(b);
	}
}

void rts_ifmulti_init(void *)
{
	rts_setifmulti_hook = rts_setifmulti;
	rts_services.delifmulti = rts_delifmulti;
}

} // namespace

SYSINIT(rts_ifmulti, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_ifmulti_init, nullptr);
