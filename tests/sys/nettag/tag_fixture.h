// Label routes for the MPLS kernel tests and the label input fuzz target,
// on the world of the ARP fixture: label requests as the routing socket
// hands them over, and routes of the MPLS table through the neighbour
// 192.0.2.2 of the fixture's unit.
#pragma once

#include <initializer_list>

#include "sys/netinet6/in6.h"
#include "sys/nettag/tag.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace tagtest {

inline const uint8_t nbr_mac[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x02 };
inline constexpr uint32_t NBR = 0xc0000202;   // 192.0.2.2

// 2001:db8::LAST.
inline struct in6_addr v6_addr(uint8_t last)
{
	struct in6_addr a = {};
	a.s6_addr[0] = 0x20;
	a.s6_addr[1] = 0x01;
	a.s6_addr[2] = 0x0d;
	a.s6_addr[3] = 0xb8;
	a.s6_addr[15] = last;
	return a;
}

struct lbl {
	uint32_t label;
	uint8_t ttl_action = 0;
	uint8_t cos_action = 0;
	uint8_t cos_value = 0;
};

// A label request: the record, then its entries (kernel memory, which lies
// below 4 GiB).
inline uint8_t *request(uint8_t op, std::initializer_list<lbl> labels, uint32_t mtu = 0)
{
	const uint32_t n = (uint32_t)labels.size();
	auto *b = static_cast<uint8_t *>(malloc(sizeof(struct tagt) + 8 * n, M_TEMP, M_WAITOK | M_ZERO));
	auto *t = reinterpret_cast<struct tagt *>(b);
	t->tagt_opcode = op;
	t->tagt_mtu = mtu;
	t->tagt_counts = (uint8_t)n;
	t->tagt_entries = (uint32_t)(uintptr_t)(b + sizeof(struct tagt));
	auto *e = reinterpret_cast<struct tag_label *>(b + sizeof(struct tagt));
	for (const lbl &l : labels) {
		e->word = l.label << 12 | (uint32_t)l.cos_value << 4 | l.cos_action;
		e->ttl_proto = l.ttl_action;
		e++;
	}
	return b;
}

// A route of the MPLS table: label on the unit's label space (or the
// platform's with ifl 0), through the neighbour with the label request.
// With v6, through the IPv6 neighbour 2001:db8::2 of the unit instead.
inline int label_route(struct rtb *mt, uint32_t ifl, uint32_t label, const uint8_t *tag, struct rtentry **out = nullptr,
    int op = RT_OP_ADD, bool v6 = false)
{
	static uint8_t key[8], gw[28];
	tag_encodekey(key, ifl, label);
	memset(gw, 0, sizeof(gw));
	if (v6) {
		gw[0] = 28;
		gw[1] = 28;
		const uint8_t a[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 };
		memcpy(gw + 8, a, 16);
	} else {
		gw[0] = 8;
		gw[1] = 2;
		be32enc(gw + 4, NBR);
	}
	struct rt_req r;
	memset(&r, 0, sizeof(r));
	r.plen = TAG_KEY_BITS;
	r.prefix = key;
	r.type = RTT_USER;
	r.nh_type = RNH_UNICAST;
	r.nh_ifl_index = arptest::W.unit->ifl_index;
	r.gateway = gw;
	struct rtentry *o = nullptr;
	int e = rt_request(mt, op, &r, nullptr, &o, tag, nullptr, nullptr);
	if (out != nullptr)
		*out = o;
	return e;
}

// A route of the MPLS table to a next hop of the kernel's own.
inline struct rtentry *perm_route(struct rtb *mt, uint32_t ifl, uint32_t label, struct rnh_t *nh, uint32_t flags = 0)
{
	uint8_t key[8];
	tag_encodekey(key, ifl, label);
	return rt_add(mt, TAG_KEY_BITS, key, 0, RTT_USER, 0, flags, nh, nullptr);
}

} // namespace tagtest

namespace tagtest {

// Label next hops over a point-to-point unit's inet or inet6 family,
// through its own slots: a request with one label request, then a
// gateway resolved with another. The number made (2), or -errno of the
// first refusal.
inline int label_nhs_over(struct iff_t *f, const uint8_t *tag, const uint8_t *tag2)
{
	const bool v6 = f->iff_af == AF_INET6_FAMILY;
	const uint8_t gw4[4] = { 192, 0, 2, 9 };
	const struct in6_addr gw6 = v6_addr(9);
	struct rnh_t *ip = nullptr, *l = nullptr, *r = nullptr;
	struct rt_iff_nhreq_args q = {};
	q.type = RNH_UNICAST;
	q.out = &ip;
	if (int e = iffp_slot(f, IFFP_NHREQUEST)(f, &q, 0))
		return -e;
	q.tag = tag;
	q.out = &l;
	if (int e = iffp_slot(f, IFFP_NHREQUEST)(f, &q, 0))
		return -e;
	iff_proc_t resolve = iffp_slot(f, IFFP_NHRESOLVE);
	if (resolve == nullptr)
		return -EOPNOTSUPP;
	struct rt_iff_resolve_args a = { nullptr, ip, (uint16_t)(v6 ? 128 : 32), v6 ? gw6.s6_addr : gw4, &r, tag2, 0 };
	if (int e = resolve(f, &a, 0))
		return -e;
	return l != nullptr && r != nullptr && r != l && r != ip ? 2 : -ENOENT;
}

} // namespace tagtest
