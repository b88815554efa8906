// IPv4 on logical tunnel units of the Ethernet kinds: the procedure table
// the logical tunnel driver installs, whose own slots write a rewrite as
// the unit's tunnel header (the peer's cookie) followed by an Ethernet
// header from the unit's own address and VLAN. Everything else is ARP's
// and the Ethernet family's.
#include "sys/netinet/in_ether.h"

#include "sys/net/nexthop/rnh.h"
#include "sys/net/tunnel/if_lt.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/netinet/in_ether_output.h"
#include "sys/netinet/in_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

// The Ethernet part is counted at its longest, 18 bytes: two 6-byte addresses, a 4-byte VLAN tag
// and the 2-byte type. An untagged header takes 14, so a finished string may be shorter than this
// bound.
constexpr uint32_t LT_REWRITE_MAX = sizeof(struct lt_unit_hdr) + 18;

struct arpnh *entry_of(struct rnh_t *nh) { return nh != nullptr && arp_is_entry(nh) ? arpnh_of(nh) : nullptr; }

} // namespace

// Null when the unit has no tunnel state or its address length is still 0; in_lt_ether_getenaddr
// turns that into ENOENT.
const uint8_t *lt_unit_mac(const struct ifl_t *ifl)
{
	struct lt_ifl *u = lt_unit(const_cast<struct ifl_t *>(ifl));
	return u != nullptr && u->lt_mac_sdl.len != 0 ? u->lt_mac_sdl.mac : nullptr;
}

// Returns the length of both headers together, or 0 when either cannot be built, in which case
// *prefix is left as it was. No size is passed in, so the caller must have checked that out has
// room for LT_REWRITE_MAX bytes.
uint32_t in_lt_unit_header(const struct ifl_t *ifl, const struct rnh_t *nh, uint8_t *out, const uint8_t *dst,
    uint16_t type, uint32_t *prefix)
{
	auto *l = const_cast<struct ifl_t *>(ifl);
	const uint32_t p = lt_ifl_l2hdr_compute(l, nh, nullptr, 0, out);
	const uint32_t n = p != 0 ? lt_ether_hdr_build(out + p, l, dst) : 0;
	if (n == 0)
		return 0;
	// The type is the last two bytes of the header, tagged or not, so it is placed from the end: n
	// = 14 puts it at p + 12, n = 18 at p + 16.
	be16enc(out + p + n - 2, type);
	if (prefix != nullptr)
		*prefix = p;
	return p + n;
}

// Replaces the destination address inside a string that is already built, at the offset stored
// with it. Returns 1 when the bytes changed, and 0 when the address is the same or would run past
// the entry's room.
int in_ether_rewrite_redirect(struct arpnh *an, const struct rnh_t *nh, const uint8_t *lladdr)
{
	const uint32_t at = an->an_mac_offset;
	if (at + ETHER_ADDR_LEN > arpnh_l2cap(an))
		return 0;
	uint8_t *d = an->an_l2rewrite + at;
	if (memcmp(d, lladdr, ETHER_ADDR_LEN) == 0)
		return 0;
	const uint8_t *x = lladdr;
	if (nh->rnh_llinfo != nullptr && nh->rnh_addr != nullptr) {
		// The IPv4 address lies 4 bytes into a sockaddr_in, after the length, family and port.
		const uint8_t *ip = nh->rnh_addr + 4;
		char buf[16];
		snprintf(buf, sizeof(buf), "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
		log(LOG_INFO,
		    "KERN_ARP_ADDR_CHANGE: arp info overwritten for %s from %x:%x:%x:%x:%x:%x to %x:%x:%x:%x:%x:%x\n",
		    buf, d[0], d[1], d[2], d[3], d[4], d[5], x[0], x[1], x[2], x[3], x[4], x[5]);
	} else {
		log(LOG_INFO,
		    "KERN_ARP_ADDR_CHANGE: arp info overwritten from %x:%x:%x:%x:%x:%x to %x:%x:%x:%x:%x:%x\n",
		    d[0], d[1], d[2], d[3], d[4], d[5], x[0], x[1], x[2], x[3], x[4], x[5]);
	}
	// Copied after logging, because the log lines read the old address from these same bytes.
	memcpy(d, lladdr, ETHER_ADDR_LEN);
	return 1;
}

int in_lt_ether_setrewrite(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct in_ether_setrewrite_args *>(args);
	struct arpnh *an = a != nullptr ? entry_of(a->nh) : nullptr;
	if (an == nullptr || a->lladdr == nullptr || iff == nullptr)
		return 0;
	const uint32_t cap = arpnh_l2cap(an);
	// A nonzero length means the string exists: its tunnel header, source address and VLAN stay,
	// and the destination alone is replaced.
	if (an->an_l2len != 0)
		return in_ether_rewrite_redirect(an, a->nh, a->lladdr);
	// A fresh string must fit the room the entry was made with.
	if (cap < LT_REWRITE_MAX) {
		log(LOG_ERR, "%s: no room for the rewrite (%u bytes)\n", "in_lt_ether_setrewrite", cap);
		return 0;
	}
	uint32_t prefix = 0;
	const uint32_t len = in_lt_unit_header(iff->iff_ifl, a->nh, an->an_l2rewrite, a->lladdr, ETHERTYPE_IP, &prefix);
	if (len == 0)
		return 0;
	// The destination address starts right behind the tunnel header, and in_ether_rewrite_redirect
	// later finds it by this offset. On the failure paths above the length stays 0, so the next
	// call builds the string afresh.
	an->an_mac_offset = (uint8_t)prefix;
	an->an_l2len = (uint8_t)len;
	return 1;
}

// Puts a new source address into an existing string. The result is 0 even when the string was
// changed, unlike in_lt_ether_setrewrite.
int in_lt_ether_setlocal(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct in_ether_setlocal_args *>(args);
	struct arpnh *an = a != nullptr ? entry_of(a->nh) : nullptr;
	if (an == nullptr || a->lladdr == nullptr || an->an_l2len == 0 || iff == nullptr ||
	    arpnh_l2cap(an) < LT_REWRITE_MAX)
		return 0;
	// the peer's cookie may have moved since the string was made
	const uint32_t p = lt_ifl_l2hdr_compute(iff->iff_ifl, a->nh, nullptr, 0, an->an_l2rewrite);
	memcpy(an->an_l2rewrite + p + ETHER_ADDR_LEN, a->lladdr, ETHER_ADDR_LEN);
	return 0;
}

int in_lt_ether_getenaddr(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct in_ether_getenaddr_args *>(args);
	if (a == nullptr)
		return EINVAL;
	a->out = iff != nullptr ? lt_unit_mac(iff->iff_ifl) : nullptr;
	return a->out != nullptr ? 0 : ENOENT;
}

// The same bound in_lt_ether_setrewrite and in_lt_ether_setlocal demand of an entry's room.
int in_lt_getl2len(struct iff_t *, void *, uint32_t) { return (int)LT_REWRITE_MAX; }

// Slots 1 to 3 and 7 are ARP's, the outputs the Ethernet family's.
constinit const struct iff_procs_t in_lt_ether_linkprocs = iff_procs_make(IFFP_F_IPV4_LINK, {
	{ IFFP_NHRESOLVE, arp_slot_nhresolve }, { IFFP_NHREQUEST, arp_slot_nhrequest },
	{ IFFP_RTREQUEST, arp_slot_rtrequest }, { IFFP_MOUTPUT, in_ether_slot_moutput },
	{ IFFP_IFAREQUEST, arp_ifarequest }, { IFFP_NHFREE, arp_slot_nhfree },
	{ IFFP_GETREWRITE, in_ether_getrewrite }, { IFFP_IFCHANGE, lt_iff_ifchange },
	{ IFFP_OUTPUT, in_ether_slot_output }, { IFFP_ARPOUTPUT, in_ether_slot_arpoutput },
	{ IFFP_SETREWRITE, in_lt_ether_setrewrite }, { IFFP_SETLOCAL, in_lt_ether_setlocal },
	{ IFFP_ARPOFFSET, in_ether_arpoffset }, { IFFP_DRIVER_NH, in_ether_driver_nh },
	{ IFFP_GETENADDR, in_lt_ether_getenaddr }, { IFFP_GETL2LEN, in_lt_getl2len },
});
