// Routing-engine presence and mastership as the neighbour table sees it:
// which chassis' routing engines 0 and 1 have an entry (node 4 or 5), and
// which of them owns the master's server address (node 1).
//
// Locks: the bitmaps are guarded by the network serialisation, like the
// neighbour table; readers take a plain word.
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_neighbor.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"

uint32_t tnp_re_presence_bitmap;
uint32_t tnp_re_master_bitmap;
uint32_t tnp_qvx_re_presence_bitmap[2];   // routing engine 0, then 1; bit per sub-domain
uint32_t tnp_qvx_re_master_bitmap[2];

namespace {

constexpr uint32_t SUBDOMAIN_CHASSIS = 62;

uint32_t sub_domain(uint32_t a) { return (a >> 8) & 0x1f; }

// The routing engine (0 or 1) whose node-4 or node-5 entry of the same
// chassis and sub-domain reaches mac; -1 when none.
int owner_of(uint32_t addr, const uint8_t *mac)
{
	uint32_t group = addr & 0x3f001f00u;
	for (int i = 0; i < tnp_neighbor_max; i++) {
		const struct tnp_neighbor *n = &tnp_neighbor_table[i];
		uint32_t node = tnp_node(n->address);
		if (n->address == 0 || (n->address & 0x3f001f00u) != group || (node != 4 && node != 5))
			continue;
		if (memcmp(n->ether_hdr, mac, 6) == 0)
			return node == 4 ? 0 : 1;
	}
	return -1;
}

// The presence and master bits of routing engine re for the group: a word
// and a bit in it.
struct re_bits {
	uint32_t *presence[2];
	uint32_t *master[2];
	uint32_t bit[2];
};

void apply(const re_bits &b, int present, uint32_t addr, const uint8_t *mac)
{
	uint32_t node = tnp_node(addr);
	if (node == 4 || node == 5) {
		int re = node == 4 ? 0 : 1;
		if (present) {
			*b.presence[re] |= b.bit[re];
		} else {
			*b.presence[re] &= ~b.bit[re];
			*b.master[re] &= ~b.bit[re];
		}
		return;
	}
	if (node != 1 || mac == nullptr)
		return;
	int re = owner_of(addr, mac);
	if (re < 0)
		return;
	if (present) {
		*b.master[re] |= b.bit[re];
		*b.master[1 - re] &= ~b.bit[1 - re];
	} else {
		*b.master[re] &= ~b.bit[re];
	}
}

} // namespace

void tnp_set_re_presence(int present, uint32_t addr, const uint8_t *mac)
{
	uint32_t k = tnp_chassis(addr);
	if (k == SUBDOMAIN_CHASSIS) {
		uint32_t s = 1u << sub_domain(addr);
		re_bits b = { { &tnp_qvx_re_presence_bitmap[0], &tnp_qvx_re_presence_bitmap[1] },
			{ &tnp_qvx_re_master_bitmap[0], &tnp_qvx_re_master_bitmap[1] }, { s, s } };
		apply(b, present, addr, mac);
		return;
	}
	if (k > 15) {
		// A sub-domain routing engine sees its own chassis under these ids.
		if (tnp_chassis_id != SUBDOMAIN_CHASSIS || (k != 16 && k != 34))
			return;
		k = 0;
	}
	re_bits b = { { &tnp_re_presence_bitmap, &tnp_re_presence_bitmap },
		{ &tnp_re_master_bitmap, &tnp_re_master_bitmap }, { 1u << k, 1u << (16 + k) } };
	apply(b, present, addr, mac);
}

static int sysctl_qvx_bitmap(SYSCTL_HANDLER_ARGS)
{
	const uint32_t *w = arg2 ? tnp_qvx_re_master_bitmap : tnp_qvx_re_presence_bitmap;
	uint32_t out[2] = { w[0], w[1] };
	return SYSCTL_OUT(req, out, sizeof(out));
}

SYSCTL_DECL(_net_tnp);
SYSCTL_UINT(_net_tnp, OID_AUTO, re_presence_bitmap, CTLFLAG_RD, &tnp_re_presence_bitmap, 0,
    "Routing engines present");
SYSCTL_UINT(_net_tnp, OID_AUTO, re_master_bitmap, CTLFLAG_RD, &tnp_re_master_bitmap, 0, "Master routing engines");
SYSCTL_PROC(_net_tnp, OID_AUTO, qvx_re_presence_bitmap, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_qvx_bitmap,
    "S,qvx_re_bitmap_t", "Sub-domain routing engines present");
SYSCTL_PROC(_net_tnp, OID_AUTO, qvx_re_master_bitmap, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 1, sysctl_qvx_bitmap,
    "S,qvx_re_bitmap_t", "Sub-domain master routing engines");
