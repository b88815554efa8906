// Integrated routing and bridging: the "irb" device and its units, the IRB
// packet tag, the hand-over of bridged frames to an IRB unit and of its
// output into the bridge, and the tracking of its ARP next hops by member
// and by MAC.
#include "sys/netbridge/irb.h"

#include "sys/mbuf.h"
#include "sys/net/bridge_pkthdr.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/bpf/bpf.h"
#include "sys/net/bpf/bpfdesc.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_table.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/bridge_fdb.h"
#include "sys/netbridge/bridge_input.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_ifbd.h"
#include "sys/netbridge/vlan.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/netinet/in_ether.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Provides the irb device, moves frames between a bridge domain and its layer-3 unit, and indexes
// ARP and neighbour next hops by the layer-2 member and the MAC they sit behind. A unit joins a
// bridge domain when a VLAN names it through the chained VLAN hook; until then its output is
// dropped and its next hops are not filed. Next-hop watchers feed nh_track, which keeps one node
// per next hop on up to two lists. Member state, pseudowire and MAC route changes walk those lists
// so that ARP and neighbour discovery react. Trees, lists and nodes are shared under irb_mtx.
struct irb_glob_stats_t irb_glob_stats;
int irb_kernel_debug;
// Guards the three trees and the lists hung on them. It has to be recursive:
// irb_l2ifl_state_change takes it, irb_process_l2ifl_down takes it again for the same walk, and
// nh_track a third time when a next hop is dropped in that walk.
struct mtx irb_mtx;

namespace {

// The unit flag bits a request may set; bits outside the mask keep their value on a change and
// stay clear on an add. The rep mask contains the whole plain mask and more: the low digits are 6
// and F, so bits 0x1 and 0x8 pass only on a rep.
constexpr uint32_t IRB_IFL_FLAGS = 0xF99FADD6;
constexpr uint32_t IRB_IFL_FLAGS_REP = 0xF9FFBDDF;
constexpr uint8_t AF_INET_FAM = 2, AF_INET6_FAM = 28;
// The shortest record irb_sdl_mac can accept: 12 fixed bytes and 6 address bytes with nothing
// between them.
constexpr uint32_t IRB_SDL_MIN = 18;

// One block holds all that the device points to: ifd_addr, ifd_hwaddr and ifd_lladdr are set to
// members of this struct, so the block must stay allocated for as long as the device is attached.
struct irb_dev {
	struct ifd_t ifd;
	struct ether_dev ed;
	uint8_t lladdr[ETHER_SDL_MIN], hwaddr[ETHER_SDL_MIN];   // current and hardware address records
};

// The ifl must stay the first member, because unit_of and the const accessors cast an ifl pointer
// straight to this type.
struct irb_unit {
	struct ifl_t ifl;
	// The index of the bridge domain the unit routes for, or IRB_BD_NONE while no VLAN names it.
	// It is set on add and afterwards changed only by irb_ifl_vlanop, so a node that must be found
	// again later keeps its own copy of the index.
	uint16_t bd;
	struct irb_ifl_stats st;
	uint8_t mcae;                      // multi-chassis state enabled
};

// A copy of the platform's hooks. Entries start out null, and each caller tests its entry and has
// a fallback for null.
struct irb_hw_vectors hw;
// Goes true once, after the trees are initialised and the watchers registered. The event entry
// points return early while it is false, so they do not touch an uninitialised root.
bool tracking;
// The keys are a 4-byte next-hop index for nhid_root, bridge domain plus MAC (8 bytes) for
// mac_root, and layer-2 unit index plus bridge domain (6 bytes) for member_root. Member and MAC
// records exist only while their list has a node.
struct patroot nhid_root, mac_root, member_root;
PATNODE_TO_STRUCT(nh_of, struct irb_nh_node, nh_node)
PATNODE_TO_STRUCT(mac_of, struct irb_mac_node, im_patnode)
PATNODE_TO_STRUCT(member_of, struct irb_member, im_node)

int irb_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);

// Null for a null unit and for units of other devices, since the cast holds only for memory that
// irb_iflconfig allocated.
struct irb_unit *unit_of(struct ifl_t *ifl)
{
	return irb_is_irb_ifl(ifl) ? reinterpret_cast<struct irb_unit *>(ifl) : nullptr;
}

// The format must begin with a %s, which receives "irb", followed by at most three integer
// conversions; arguments that the format does not use are ignored.
void dbg(const char *fmt, uint32_t a, uint32_t b = 0, uint32_t c = 0)
{
	if (irb_kernel_debug)
		log(LOG_DEBUG, fmt, "irb", a, b, c);
}

// ---- the device ----

int irb_rawoutput(struct ether_dev *ed, struct mbuf *m);

// The station address of a link-level record that holds an Ethernet one.
int irb_sdl_mac(const uint8_t *sdl, const uint8_t **mac)
{
	// Byte 9 is the length of a part that lies between the 12 fixed bytes and the address. With 3
	// there, the record must be at least 12 + 3 + 6 = 21 bytes long and the address starts at byte
	// 15. The minimum is tested first, so bytes 9 and 10 are known to be inside the record.
	if (sdl[0] < IRB_SDL_MIN || sdl[10] != ETHER_ADDR_LEN || (uint32_t)sdl[0] < 12u + sdl[9] + ETHER_ADDR_LEN)
		return EINVAL;
	*mac = sdl + 12 + sdl[9];
	return 0;
}

// Makes a device from a request that must carry a link-level address. Everything is validated
// before memory is taken, and each later failure undoes the earlier steps in reverse, so an error
// leaves nothing attached or allocated. On success the new device is handed back in arg->ifd.
int irb_ifd_add(const char *name, uint32_t len, void *varg)
{
	auto *arg = static_cast<struct ifd_add_arg *>(varg);
	const struct ifd_attrs *a = arg->req != nullptr ? arg->req->attrs : nullptr;
	if (a == nullptr || a->lladdr == nullptr || len == 0 || len >= IFD_NAMELEN)
		return EINVAL;
	const uint8_t *mac = nullptr, *hw = nullptr;
	if (irb_sdl_mac(a->lladdr, &mac) != 0)
		return EINVAL;
	// A missing or malformed hardware address is no error: the current address then serves as
	// both.
	if (a->hwaddr == nullptr || irb_sdl_mac(a->hwaddr, &hw) != 0)
		hw = mac;
	auto *d = static_cast<struct irb_dev *>(malloc(sizeof(struct irb_dev), M_IFDEVICE, M_NOWAIT | M_ZERO));
	if (d == nullptr)
		return ENOMEM;
	struct ifd_t *ifd = &d->ifd;
	// No terminator is written: the block is zeroed and len was checked to be below IFD_NAMELEN,
	// so at least one zero byte follows the name.
	memcpy(ifd->ifd_name, name, len);
	memcpy(d->ed.ed_mac, mac, ETHER_ADDR_LEN);
	// The device's messages carry these; a backup's add needs them.
	ether_sdl_fill(d->lladdr, mac);
	ether_sdl_fill(d->hwaddr, hw);
	ifd->ifd_addr = d->lladdr;
	ifd->ifd_hwaddr = d->hwaddr;
	d->ed.ed_mtu = ETHER_MTU;
	d->ed.ed_ifd = ifd;
	d->ed.ed_output = irb_rawoutput;
	ifd->ifd_lladdr = &d->ed;
	ifd->ifd_media = a->media;
	ifd->ifd_media.ifm_type = IRB_MEDIA_TYPE;
	ifd->ifd_media.ifm_porttype = IRB_PORTTYPE;
	ifd->ifd_media.ifm_fpc_slot = 255;
	ifd->ifd_media.ifm_addrlen = ETHER_ADDR_LEN;
	ifd->ifd_media.ifm_hdrlen = ETHER_HDR_LEN;
	// Only an MTU the request left at zero is filled in. The media MTU includes the Ethernet
	// header, so the default is 1500 + 14 = 1514, while ed_mtu above counts the payload alone.
	if (ifd->ifd_media.ifm_mtu == 0)
		ifd->ifd_media.ifm_mtu = ETHER_MTU + ETHER_HDR_LEN;
	// This pointer is also the device's mark: irb_is_irb_ifl compares it to decide whether a unit
	// may be cast to irb_unit.
	ifd->ifd_iflconfig = irb_iflconfig;
	ifd->ifd_iffconfig = ether_iffconfig;
	ifd->ifd_iffinfo = ether_iffinfo;
	ifd->ifd_snmp_id = arg->req->snmp_id;
	// Only a rep takes the index from the request; elsewhere the field goes into ifd_attach as
	// zero.
	if (if_platform()->is_rep)
		ifd->ifd_index = arg->req->index;
	// The filter is built before the attach, so the device is never attached without one. A
	// failure here is reported as EINVAL whatever its cause was.
	if (i802_filter_init(&ifd->ifd_filter, d->ed.ed_mac, M_NOWAIT) != 0) {
		free(d, M_IFDEVICE);
		return EINVAL;
	}
	if (int e = ifd_attach(ifd)) {
		i802_filter_free(&ifd->ifd_filter);
		free(d, M_IFDEVICE);
		return e;
	}
	ifd_change(ifd, 8);
	arg->ifd = ifd;
	return 0;
}

// Handles the life of a unit. An add works from ifd and the request and returns the unit in
// arg->result; a change needs ifl and the request; a delete needs only ifl. A get succeeds without
// filling anything in, and other operations are refused.
int irb_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	const uint32_t mask = if_platform()->is_rep ? IRB_IFL_FLAGS_REP : IRB_IFL_FLAGS;
	switch (op) {
	case IFR_ADD: {
		if (ifd == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		const struct ifl_req *lr = arg->lreq;
		if (ifl_find(ifd, lr->unit) != nullptr)
			return EEXIST;
		auto *u = static_cast<struct irb_unit *>(malloc(sizeof(struct irb_unit), M_DEVBUF, M_NOWAIT | M_ZERO));
		if (u == nullptr)
			return ENOMEM;
		// Set before the attach, because from then on the unit can be found by index and its
		// bridge domain read or bound.
		u->bd = IRB_BD_NONE;
		u->ifl.ifl_subunit = lr->unit;
		u->ifl.ifl_flags = lr->ifl_flags & mask;
		u->ifl.ifl_linktype = 3;
		u->ifl.ifl_encaps = 14;
		u->ifl.ifl_snmp_id = lr->snmp_id;
		u->ifl.ifl_aux_id = lr->aux_id;
		if (int e = ifl_attach(ifd, &u->ifl, IFL_PFE_ID_UNKNOWN, 0)) {
			free(u, M_DEVBUF);
			return e;
		}
		arg->result = &u->ifl;
		return 0;
	}
	case IFR_CHANGE: {
		if (ifl == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		// Merges the request into the current flags. With the plain mask, whose low digit is 6, a
		// current low digit of 9 and a requested 4 give (9 and not 6) or (4 and 6) = D: the two
		// protected bits survive and the permitted one is added.
		uint32_t flags = (ifl->ifl_flags & ~mask) | (arg->lreq->ifl_flags & mask);
		// Equal flags send no change message, so repeating a request is harmless.
		if (flags != ifl->ifl_flags) {
			ifl->ifl_flags = flags;
			ifl_change(ifl, 0x1);
		}
		return 0;
	}
	case IFR_DELETE: {
		if (ifl == nullptr)
			return EINVAL;
		// A unit with a family still configured is refused, so the families have to be removed
		// first.
		if (ifl->ifl_family != nullptr)
			return EISCONN;
		struct irb_unit *u = unit_of(ifl);
		// The VLAN is told to forget the unit only if it still names this one. It may have been
		// given another layer-3 unit since, and that link must survive. This has to happen before
		// the detach and the free, while ifl_index can still be read.
		if (u != nullptr && u->bd != IRB_BD_NONE) {
			if (struct vlan_entry *ve = vlan_lookup(u->bd))
				if (ve->ve_l3_ifl_index == ifl->ifl_index)
					(void)vlan_change_l3ifl_index(u->bd, 0);
		}
		ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
		free(u, M_DEVBUF);
		return 0;
	}
	case IFR_GET:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

// A VLAN names its layer-3 unit (op 1 and 2) or lets it go (3).
int (*irb_prev_vlanop)(int, uint32_t, uint16_t);

int irb_ifl_vlanop(int op, uint32_t ifl_index, uint16_t vidx)
{
	// Installed in front of the hook that was there before. The unit's device decides who handles
	// the call: an IRB unit is dealt with here, any other goes to the earlier hook with the same
	// arguments.
	struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	if (ifl == nullptr)
		return ENOENT;
	struct irb_unit *u = unit_of(ifl);
	if (u == nullptr)
		return irb_prev_vlanop(op, ifl_index, vidx);
	switch (op) {
	case 1:
	case 2:
		u->bd = vidx;
		break;
	case 3:
		// A release counts only if it comes from the VLAN the unit is bound to. If the unit moved
		// from VLAN 10 to VLAN 20, a late release from 10 leaves the binding to 20 alone.
		if (u->bd == vidx)
			u->bd = IRB_BD_NONE;
		break;
	default:
		return EOPNOTSUPP;
	}
	ifl_change(ifl, 0x400);
	return 0;
}

// A frame of an IRB unit (header in place) goes into its VLAN.
int irb_rawoutput(struct ether_dev *ed, struct mbuf *m)
{
	// The forwarding index in the packet header names the sending unit. The unit must belong to
	// the device the call came through and be bound to a bridge domain; otherwise the frame is
	// counted as an output drop and freed here.
	struct ifl_t *ifl = ifl_get_by_index(m->m_pkthdr.fwdidx);
	struct irb_unit *u = ifl != nullptr && ifl->ifl_dev == ed->ed_ifd ? unit_of(ifl) : nullptr;
	if (u == nullptr || u->bd == IRB_BD_NONE || u->bd == VLAN_INVAL_IDX) {
		ed->ed_odrops++;
		m_freem(m);
		return ENETDOWN;
	}
	int e = bridge_host_output(u->bd, m);
	// Of the errors the bridge can return, ENETDOWN alone is added to this device's drops; the
	// others are just passed up. The mbuf belongs to the bridge from the call on and is not
	// touched again.
	if (e == ENETDOWN)
		ed->ed_odrops++;
	return e;
}

struct ifd_add_entry irb_entry;

// ---- tracking ----

struct irb_nh_node *nh_find_or_make(uint32_t nh_index)
{
	// Returns the existing node for the index, or adds one that is on neither list. Null means no
	// memory or a failed insert. A caller that then cannot queue the node must hand it to
	// free_nh_node, or an unlisted node would stay in the tree.
	if (struct irb_nh_node *n = irb_nh_lookup(nh_index))
		return n;
	auto *n = static_cast<struct irb_nh_node *>(malloc(sizeof(struct irb_nh_node), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (n == nullptr)
		return nullptr;
	n->nh_index = nh_index;
	be32enc(n->nh_key, nh_index);
	patricia_node_init_length(&n->nh_node, 4);
	if (!patricia_add(&nhid_root, &n->nh_node)) {
		free(n, M_DEVBUF);
		return nullptr;
	}
	dbg("%s NH %d added\n", nh_index);
	return n;
}

// Frees a node only once it is on neither list. The removers can therefore clear their own flag
// and call this without checking the other list: the first of two removals does nothing here and
// the second one frees.
void free_nh_node(struct irb_nh_node *n)
{
	if (n->in_onl2q || n->in_onmacq)
		return;
	// The tree must hold this very node under its index. If it holds another or none, deleting
	// would damage the tree, so the node is logged and left.
	struct irb_nh_node *held = irb_nh_lookup(n->nh_index);
	if (held != n) {
		log(LOG_ERR, "%s Trying to free NH %d %p found %p on list\n", "irb_free_nh_node", (int)n->nh_index,
		    (void *)n, (void *)held);
		return;
	}
	patricia_delete(&nhid_root, &n->nh_node);
	free(n, M_DEVBUF);
}

// Appends at the tail of a member's or a MAC's list; l2 chooses which pair of links is used. The
// pairs are separate so that one node can stand on both kinds of list at once.
template <typename H> void list_append(H *h, struct irb_nh_node *n, bool l2)
{
	if (l2) {
		n->l2_prev = h->last;
		n->l2_next = nullptr;
		(h->last ? h->last->l2_next : h->first) = n;
	} else {
		n->mac_prev = h->last;
		n->mac_next = nullptr;
		(h->last ? h->last->mac_next : h->first) = n;
	}
	h->last = n;
}

// Unlinks a node through references to the link pair l2 selects. A missing neighbour means the
// node was at that end, so the head's first or last moves instead; removing the sole node leaves
// both null, which is what callers test for an empty list.
template <typename H> void list_remove(H *h, struct irb_nh_node *n, bool l2)
{
	struct irb_nh_node *&prev = l2 ? n->l2_prev : n->mac_prev, *&next = l2 ? n->l2_next : n->mac_next;
	if (prev)
		(l2 ? prev->l2_next : prev->mac_next) = next;
	else
		h->first = next;
	if (next)
		(l2 ? next->l2_prev : next->mac_prev) = prev;
	else
		h->last = prev;
	prev = next = nullptr;
}

// Both parts are big-endian, so all records of one unit lie together in key order and can be
// walked from bridge domain 0 upwards. Unit 5 with bridge domain 258 gives 00 00 00 05 01 02.
void member_key(uint8_t *k, uint32_t l2, uint16_t bd)
{
	be32enc(k, l2);
	be16enc(k + 4, bd);
}

// The bridge domain is copied in host byte order, unlike in member_key and in the route key. Such
// a key suits an exact lookup or a comparison of its first two bytes made the same way; it must
// not be decoded with be16dec.
void mac_key(uint8_t *k, uint16_t bd, const uint8_t *mac)
{
	memcpy(k, &bd, 2);
	memcpy(k + 2, mac, 6);
}

// Returns the record for this unit and bridge domain, making an empty one if needed. A new record
// should get a node at once, because it is only released when its last node leaves.
struct irb_member *member_find_or_make(uint32_t l2, uint16_t bd)
{
	if (struct irb_member *mb = irb_member_lookup(l2, bd))
		return mb;
	auto *mb = static_cast<struct irb_member *>(malloc(sizeof(struct irb_member), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (mb == nullptr)
		return nullptr;
	member_key(mb->im_key, l2, bd);
	patricia_node_init_length(&mb->im_node, 6);
	if (!patricia_add(&member_root, &mb->im_node)) {
		free(mb, M_DEVBUF);
		return nullptr;
	}
	return mb;
}

// Called after a node was taken off the list. The record may be freed here, so the caller must not
// use mb afterwards.
void member_release_if_empty(struct irb_member *mb)
{
	if (mb->first != nullptr)
		return;
	patricia_delete(&member_root, &mb->im_node);
	free(mb, M_DEVBUF);
}

// Tells whether a next hop is far enough along to be filed: a unicast one, or a held one with flag
// bit 0x40 set. One that is not resolved is taken off its lists by the update functions.
bool nh_resolved(const struct rnh_t *nh)
{
	return nh->rnh_type == RNH_UNICAST || (nh->rnh_type == RNH_HOLD && (nh->rnh_flags & 0x40));
}

struct ifl_t *nh_irb_ifl(const struct rnh_t *nh)
{
	struct ifl_t *ifl = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
	return irb_is_irb_ifl(ifl) ? ifl : nullptr;
}

// Zero when there is no family, which equals neither family constant, so callers can compare
// without a null test of their own.
uint8_t nh_family(const struct rnh_t *nh) { return nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : 0; }

// The neighbour MAC of an ARP or neighbour next hop, null when it has none
// yet.
const uint8_t *nh_mac(struct rnh_t *nh)
{
	if (nh_family(nh) == AF_INET6_FAM) {
		if (!nd6_is_entry(nh))
			return nullptr;
		struct ndnh *nn = ndnh_of(nh);
		return nn->nn_have_mac ? nn->nn_mac : nullptr;
	}
	if (!RNH_IS_ARP(nh->rnh_type))
		return nullptr;
	struct arpnh *an = arpnh_of(nh);
	// The stored rewrite must reach to the end of the address: with an offset of 4, at least 10
	// bytes are needed. A shorter one counts as no MAC yet.
	return an->an_l2len >= an->an_mac_offset + ETHER_ADDR_LEN ? an->an_l2rewrite + an->an_mac_offset : nullptr;
}

// Both post-processing steps of a batch of member or MAC changes.
void post_process()
{
	arp_l2ifl_down_post_process();
	nd6_l2ifl_down_post_process();
}

// An IPv6 next hop is tested with nd6_is_entry before ndnh_of, since IPv6 next hops of other kinds
// reach the tracking too. Other families are ignored.
void mac_move(struct rnh_t *nh)
{
	if (nh_family(nh) == AF_INET_FAM)
		(void)arp_process_mac_move(arpnh_of(nh));
	else if (nh_family(nh) == AF_INET6_FAM && nd6_is_entry(nh))
		(void)nd6_process_mac_move(ndnh_of(nh));
}

// Whether a next hop of a watcher's family is one the tracking considers.
bool nh_trackable(const struct rnh_t *nh, bool inet6)
{
	// Local next hops count for IPv6 only; for IPv4 a next hop that became local is treated as no
	// longer trackable.
	uint8_t t = nh->rnh_type;
	return t == RNH_DISCARD || t == RNH_UNICAST || t == RNH_HOLD || (inet6 && t == RNH_LOCAL);
}

void nh_track(int op, struct rnh_t *nh, bool inet6);

// The order matters: the mutex comes first, because the call that starts the tracking registers
// watchers that lock it.
void irb_sysinit(void *)
{
	mtx_init(&irb_mtx, "irb nhid lookup and circleq serializer", nullptr, MTX_DEF | MTX_RECURSE);
	strlcpy(irb_entry.name, "irb", sizeof(irb_entry.name));
	irb_entry.add = irb_ifd_add;
	ifd_add_register(&irb_entry);
	// units of other devices go to whoever bound them before
	irb_prev_vlanop = vlan_hooks.ifl_vlanop;
	// The earlier hook was saved just above. With the two lines swapped, irb_prev_vlanop would
	// point at irb_ifl_vlanop itself, and a unit of another device would make it call itself
	// without end.
	vlan_hooks.ifl_vlanop = irb_ifl_vlanop;
	// This board's platform module has no hooks to give; the tracking runs
	// from start-up.
	irb_hw_vectors_register(nullptr);
	static constexpr struct irb_family_ops family_ops = {irb_is_irb_ifl, irb_get_l2idx_from_mbuf,
	                                                     irb_ifl_mcae_enabled, irb_l2_interface_change,
	                                                     irb_set_l2ifl_in_mbuf};
	irb_family_ops_register(&family_ops);
}

} // namespace

// ---- platform ----

void irb_hw_vectors_register(const struct irb_hw_vectors *v)
{
	// May be called more than once. Every call with vectors replaces the whole set, while the
	// trees and watchers are set up the first time only, so a later call does not wipe tracked
	// next hops. Null leaves the current hooks as they are.
	if (v != nullptr)
		hw = *v;
	if (tracking)
		return;
	patricia_root_init(&mac_root, false, 8, 0);
	patricia_root_init(&nhid_root, false, 4, 0);
	patricia_root_init(&member_root, false, 6, 0);
	(void)in_ether_nh_watcher_register(irb_arp_nh_watcher);
	nd6_nh_watcher = irb_nd6_nh_watcher;
	tracking = true;
}

int irb_append_rewrite_info(struct mbuf **mp, struct ifl_t *ifl)
{
	if (hw.append_rewrite_info != nullptr)
		return hw.append_rewrite_info(mp, ifl);
	// Without a platform hook the packet is consumed and the caller's pointer cleared, so that the
	// caller cannot go on using a freed mbuf.
	m_freem(*mp);
	*mp = nullptr;
	return ENOENT;
}

void irb_append_pwe_extn_tags(struct mbuf *m, struct ifl_t *ifl, int flag)
{
	if (hw.append_pwe_extn_tags != nullptr)
		hw.append_pwe_extn_tags(m, ifl, flag);
}

// ---- units ----

bool irb_is_irb_ifl(const struct ifl_t *ifl)
{
	// Two tests are needed: the port type alone does not show that the unit came from this
	// device's irb_iflconfig, and only such a unit is an irb_unit in memory. The pointer tests let
	// callers pass null or a unit without a device.
	return ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media.ifm_porttype == IRB_PORTTYPE &&
	    ifl->ifl_dev->ifd_iflconfig == irb_iflconfig;
}

uint16_t irb_ifl_get_bd(const struct ifl_t *ifl)
{
	return irb_is_irb_ifl(ifl) ? reinterpret_cast<const struct irb_unit *>(ifl)->bd : IRB_BD_NONE;
}

// The count is zeroed first, so it holds 0 for a unit that is unbound or not an IRB unit, and a
// caller that wants only the number of tags may ignore the returned pointer.
const struct bridge_vtag *vpls_get_bridge_vtag_from_irb(const struct ifl_t *ifl, int *count)
{
	*count = 0;
	const uint16_t bd = ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media.ifm_porttype == IRB_PORTTYPE
	    ? irb_ifl_get_bd(ifl)
	    : IRB_BD_NONE;
	return bd != IRB_BD_NONE ? bd_get_bridge_vtag(bd_lookup_index(bd), count) : nullptr;
}

// 0xFFFF stands for no table: the unit has no bridge domain, or the domain's index could not be
// turned into a table id.
uint16_t irb_ifl_get_table(const struct ifl_t *ifl)
{
	uint16_t bd = irb_ifl_get_bd(ifl), tid = 0;
	return bd != IRB_BD_NONE && vlanidx2tid(bd, &tid) == 0 ? tid : 0xFFFF;
}

struct irb_ifl_stats *irb_ifl_stats_of(struct ifl_t *ifl)
{
	struct irb_unit *u = unit_of(ifl);
	return u != nullptr ? &u->st : nullptr;
}

// The length of the header with the bridge domain's tags: 14 bytes untagged, 18 with one tag and
// 22 with two. An unbound unit has no tags and gives 14; any other count gives 0, which callers
// have to treat as no valid length.
int irb_get_ether_hdr_len(const struct ifl_t *ifl)
{
	int count = 0;
	(void)vpls_get_bridge_vtag_from_irb(ifl, &count);
	switch (count) {
	case 0:
		return ETHER_HDR_LEN;
	case 1:
		return ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN;
	case 2:
		return ETHER_HDR_LEN + 2 * ETHER_VLAN_ENCAP_LEN;
	default:
		return 0;
	}
}

// The same length, corrected for the member the packet is tagged with. For a private domain with
// one tag and no VLAN insertion, a VTEP member gives 18 - 4 = 14; every other member, or a packet
// without the tag, keeps 18.
int irb_get_ether_hdr_len_for_l2ifl(const struct ifl_t *ifl, struct mbuf *m)
{
	int len = irb_get_ether_hdr_len(ifl);
	uint16_t idx = irb_ifl_get_bd(ifl);
	const struct bridge_domain *bd = idx != IRB_BD_NONE ? bd_lookup_index(idx) : nullptr;
	const uint8_t *insert = vpls_get_vxlan_vlan_insertion_from_irb(ifl);
	// These cases need no look at the packet: there is no tag to take off, the domain is unknown
	// or not private, or insertion is on and the tag stays.
	if (len < ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN || bd == nullptr || !bd->bd_private ||
	    (insert != nullptr && *insert != 0))
		return len;
	// a VXLAN endpoint of an implicit domain strips the tag
	const struct ifl_t *l2 = m != nullptr ? irb_get_l2ifl_from_mbuf(m) : nullptr;
	return l2 != nullptr && l2->ifl_linktype == IFL_LINKTYPE_VTEP ? len - ETHER_VLAN_ENCAP_LEN : len;
}

int irb_get_irb_ifl_from_ifbd(const struct ifbd *b, struct ifl_t **out)
{
	struct ifl_t *ifl = b != nullptr && b->ifbd_irb_ifl != 0 ? ifl_get_by_index(b->ifbd_irb_ifl) : nullptr;
	if (ifl == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_media.ifm_porttype != IRB_PORTTYPE) {
		*out = nullptr;
		return ENOENT;
	}
	*out = ifl;
	return 0;
}

bool irb_l2ifl_has_irb_ifl(const struct ifl_t *l2)
{
	if (l2 == nullptr)
		return false;
	bool found = false;
	(void)vpls_ifbd_auxtree_walk(vpls_iff_aux_lookup(l2->ifl_index),
	    [](ifbd_t *b, void *arg) {
		    // The callback only ever sets the flag, so a single bridge domain with an IRB unit is
		    // enough, whatever the walk visits after it.
		    struct ifl_t *irb = nullptr;
		    if (irb_get_irb_ifl_from_ifbd(b, &irb) == 0)
			    *static_cast<bool *>(arg) = true;
		    return 0;
	    },
	    &found);
	return found;
}

namespace {

struct bridge_domain *irb_bd_or_log(const struct ifl_t *ifl, const char *fn)
{
	uint16_t idx = irb_ifl_get_bd(ifl);
	struct bridge_domain *bd = idx != IRB_BD_NONE ? bd_lookup_index(idx) : nullptr;
	if (bd == nullptr)
		log(LOG_ERR, "%s No such bridge domain! %d\n", fn, (int)idx);
	return bd;
}

} // namespace

// The head is embedded in the bridge domain, so the pointer is good only as long as that domain
// exists.
struct mnh_head *irb_get_mnh_head(const struct ifl_t *ifl)
{
	struct bridge_domain *bd = irb_bd_or_log(ifl, "irb_get_mnh_head");
	return bd != nullptr ? &bd->bd_mnh : nullptr;
}

void irb_report_membership_change(struct ifl_t *ifl, int op)
{
	struct bridge_domain *bd = irb_bd_or_log(ifl, "irb_report_membership_change");
	if (bd == nullptr)
		return;
	rnh_table_loc_vpn_handle_irb_member_change(ifl);
	(void)mnh_report_membership_change(ifl, &bd->bd_mnh, op, 0);
}

// Taps and counts a packet for devices of the VME kind only; dir is 1 for input and 0 for output,
// and anything else is ignored. Input is also counted on the unit if its current counters exist,
// while output is counted on the device alone. The packet is neither changed nor freed.
void irb_update_vme_statistics(struct mbuf *m, struct ifl_t *ifl, int dir)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	struct ether_dev *ed = ifd != nullptr ? ether_dev_of(ifd) : nullptr;
	if (m == nullptr || ed == nullptr || ifd->ifd_media.ifm_porttype != IRB_PORTTYPE ||
	    ifd->ifd_media.ifm_kind != IRB_VME_DEVKIND || (dir != 0 && dir != 1))
		return;
	bpf_ifdmtap(ifd, m, dir == 1 ? BPF_DIR_IN : 0);
	uint32_t len = m->m_pkthdr.len;
	if (dir == 1) {
		ed->ed_ipackets++;
		ed->ed_ibytes += len;
		if (ifl->ifl_stats[IFL_ST_CUR] != nullptr)
			ifl_count_traffic(ifl, false, len);
	} else {
		ed->ed_opackets++;
		ed->ed_obytes += len;
	}
}

// Goes from unit to table id to table, then looks up the bridge domain and MAC there. Null covers
// every miss on the way, and the reason is logged only with debugging on.
struct rtentry *irb_arp_get_mac_route(const struct ifl_t *ifl, const uint8_t *mac)
{
	uint16_t tid = irb_ifl_get_table(ifl);
	if (tid == 0xFFFF) {
		if (irb_kernel_debug)
			log(LOG_DEBUG, "%s:%d Invalid rtbid \n", "irb_arp_get_mac_route", __LINE__);
		return nullptr;
	}
	struct rtb *rtb = bridge_table_get(tid);
	if (rtb == nullptr) {
		if (irb_kernel_debug)
			log(LOG_DEBUG, "%s:%d RTB Absent \n", "irb_arp_get_mac_route", __LINE__);
		return nullptr;
	}
	uint16_t bd = irb_ifl_get_bd(ifl);
	if (bd == IRB_BD_NONE) {
		if (irb_kernel_debug)
			log(LOG_DEBUG, "%s:%d BD Absent \n", "irb_arp_get_mac_route", __LINE__);
		return nullptr;
	}
	// The route key has the bridge domain big-endian, then the six address bytes. The tracking's
	// mac_key is laid out differently, so the two keys cannot be exchanged.
	uint8_t key[sizeof(struct bridge_mac_key)];
	be16enc(key, bd);
	memcpy(key + 2, mac, ETHER_ADDR_LEN);
	struct rtentry *rt = bridge_find_mac_rt(rtb, 0, BRIDGE_KEY_BITS_MAC, key);
	// exact: the VLAN's own route answers no MAC
	return rt != nullptr && rt->rt_plen == BRIDGE_KEY_BITS_MAC ? rt : nullptr;
}

// Returns 1 with the index of the unit the MAC is reached through, or 0 with out untouched; the
// caller has to set a default or test the result.
int irb_get_mac_route_ifl(const struct ifl_t *ifl, const uint8_t *mac, uint32_t *out)
{
	struct rtentry *rt = mac != nullptr ? irb_arp_get_mac_route(ifl, mac) : nullptr;
	struct rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
	struct ifl_t *l2 = nh != nullptr && nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
	if (l2 == nullptr)
		return 0;
	*out = l2->ifl_index;
	return 1;
}

// Checks that ARP and the bridge agree on where a neighbour is. If the ARP next hop was learnt on
// unit 5 but the MAC route points to unit 7, the answer is 0; it is also 0 when the next hop has
// no MAC or the MAC has no route.
int irb_arp_validate_mac_route(struct rnh_t *nh)
{
	const uint8_t *mac = nh != nullptr && RNH_IS_ARP(nh->rnh_type) ? nh_mac(nh) : nullptr;
	if (mac == nullptr) {
		if (irb_kernel_debug)
			log(LOG_DEBUG, "%s:%d Insufficient data in arpnh \n", "irb_arp_validate_mac_route", __LINE__);
		return 0;
	}
	uint32_t l2 = 0;
	if (!irb_get_mac_route_ifl(nh_irb_ifl(nh), mac, &l2)) {
		if (irb_kernel_debug)
			log(LOG_DEBUG, "%s:%d MAC route does not exists.\n", "irb_arp_validate_mac_route", __LINE__);
		return 0;
	}
	if (l2 != nh->rnh_sec_ifl_index) {
		if (irb_kernel_debug)
			log(LOG_DEBUG, "%s:%dL2 IFL mismatch detected. ARP L2:%d MAC L2:%d\n", "irb_arp_validate_mac_route",
			    __LINE__, (int)nh->rnh_sec_ifl_index, (int)l2);
		return 0;
	}
	if (irb_kernel_debug)
		log(LOG_DEBUG, "%s:%d ARP<->MAC Validation passed: ifl idx: %d\n", "irb_arp_validate_mac_route", __LINE__,
		    (int)l2);
	return 1;
}

int irb_l2_interface_change(struct rnh_t *nh)
{
	// Only a unicast next hop on an aggregate member needs the step below; the return value tells
	// whether it was taken.
	if (nh == nullptr || nh->rnh_type != RNH_UNICAST || !is_irb_l2_intf_aggregate_ifl(nh))
		return 0;
	// The engines' per-member state of the bundle goes; the change that
	// follows the move installs it behind the new member.
	rnh_kind_hooks.rt_pfe_nh_ifstate_pre_op(nh, RNH_OP_DELETE);
	return 1;
}

bool irb_ifl_mcae_enabled(const struct ifl_t *ifl)
{
	return irb_is_irb_ifl(ifl) && reinterpret_cast<const struct irb_unit *>(ifl)->mcae != 0;
}

// Returns true only if the state really changed, so a caller can tell a repeated setting, or a
// unit that is not an IRB one, from a change it has to act on.
bool irb_ifl_set_mcae(struct ifl_t *ifl, bool on)
{
	struct irb_unit *u = unit_of(ifl);
	if (u == nullptr || (u->mcae != 0) == on)
		return false;
	u->mcae = on ? 1 : 0;
	return true;
}

void irb_process_mcae_state_chng(struct ifl_t *ifl)
{
	if (ifl == nullptr) {
		log(LOG_ERR, "%s: IRB IFL is NULL \n", "irb_process_mcae_state_chng");
		return;
	}
	log(LOG_INFO, "%s: MCAE New State !!!! %d \n", "irb_process_mcae_state_chng", irb_ifl_mcae_enabled(ifl) ? 1 : 0);
	(void)nd6_if_mcae_cfg_change(iff_find(ifl, AF_INET6_FAMILY));
}

// Finds a member by scanning the tracking tree for the bridge domain and taking the first match.
// Only members with a tracked next hop have a record, so ENOENT can also mean that no neighbour is
// resolved behind any member. Zero can mark no result because index 0 is never filed.
int irb_get_any_underlying_l2_ifl(const struct ifl_t *irb, uint32_t *out)
{
	*out = 0;
	uint16_t bd = irb_ifl_get_bd(irb);
	if (bd == IRB_BD_NONE)
		return ENOENT;
	mtx_lock(&irb_mtx);
	for (struct patnode *p = patricia_find_next(&member_root, nullptr); p != nullptr;
	     p = patricia_find_next(&member_root, p))
		if (be16dec(member_of(p)->im_key + 4) == bd) {
			*out = be32dec(member_of(p)->im_key);
			break;
		}
	mtx_unlock(&irb_mtx);
	return *out != 0 ? 0 : ENOENT;
}

// Follows LSI and VT units to the unit that really carries the traffic; any other unit is its own
// answer. If the next step is an IRB unit, the search goes on from one of its members.
struct ifl_t *irb_get_forwarding_ifl(struct ifl_t *ifl, int *depth)
{
	if (ifl == nullptr || ifl->ifl_dev == nullptr)
		return nullptr;
	uint8_t media = ifl->ifl_dev->ifd_media.ifm_type;
	if (media != IRB_FWD_MEDIA_LSI && media != IRB_FWD_MEDIA_VT)
		return ifl;
	// The caller sets the counter to its start value and the recursion shares it, so a chain of
	// units that leads back to itself ends here with null.
	if (++*depth > IRB_FWD_MAX_DEPTH)
		return nullptr;
	struct rnh_t *nh = nullptr;
	if (vpls_iff_get_interface_nh(vpls_iff_aux_lookup(ifl->ifl_index), &nh, nullptr) != 0 || nh == nullptr)
		return nullptr;
	struct rnh_t *fwd = rnh_get_forwarding_nh(nh, 0);
	struct ifl_t *next = fwd != nullptr && fwd->rnh_iff != nullptr ? fwd->rnh_iff->iff_ifl : nullptr;
	if (next == nullptr || !irb_is_irb_ifl(next))
		return next;
	struct irb_ifl_stats *st = irb_ifl_stats_of(next);
	uint32_t l2 = 0;
	if (irb_get_any_underlying_l2_ifl(next, &l2) != 0) {
		st->no_l2_ifl++;
		return nullptr;
	}
	struct ifl_t *member = ifl_get_by_index(l2);
	// A member whose index no longer resolves does not fail the search: it is counted and the IRB
	// unit itself is returned. Finding no member at all, just above, gives null.
	if (member == nullptr) {
		st->l2_ifl_absent++;
		return next;
	}
	return irb_get_forwarding_ifl(member, depth);
}

struct ifl_t *irb_get_l2ifl_from_name(const char *name, uint32_t len)
{
	// At most 59 characters fit beside the terminator in the 60-byte buffer, which is why the
	// length is tested before the copy. The name itself need not be terminated.
	if (name == nullptr || len <= 1 || len > 59)
		return nullptr;
	char buf[60];
	memcpy(buf, name, len);
	buf[len] = '\0';
	// The last dot separates device and unit: "ge-0/0/1.100" gives device "ge-0/0/1" and unit 100.
	// A name without a dot, or one that starts with its only dot, is refused.
	char *dot = strrchr(buf, '.');
	if (dot == nullptr || dot == buf)
		return nullptr;
	*dot = '\0';
	uint32_t unit = 0;
	for (const char *p = dot + 1; *p; p++) {
		// The limit is tested before the multiplication: from at most 100000000 the next value is
		// at most 1000000009, which fits in 32 bits, so a long number is refused rather than
		// wrapped.
		if (*p < '0' || *p > '9' || unit > 100000000u)
			return nullptr;
		unit = unit * 10 + (uint32_t)(*p - '0');
	}
	struct ifd_t *ifd = ifd_find(buf, (uint32_t)strlen(buf));
	return ifd != nullptr ? ifl_find(ifd, unit) : nullptr;
}

uint32_t irb_get_l2name_from_sockaddr(const uint8_t *sdl, char buf[IRB_L2NAME_MAX + 1])
{
	// The buffer is terminated before anything can fail, so it is a valid string even when 0 is
	// returned.
	buf[0] = '\0';
	if (sdl == nullptr)
		return 0;
	const auto *h = reinterpret_cast<const struct ether_sdl *>(sdl);
	// the fixed part, then the name, inside the record the sender sized
	if (h->sdl_len < sizeof(struct ether_sdl))
		return 0;
	uint32_t n = h->sdl_nlen;
	// The name must fit both the caller's buffer and the record's own stated length; a name length
	// that reaches past the record is treated as no name.
	if (n == 0 || n > IRB_L2NAME_MAX || h->sdl_len < sizeof(struct ether_sdl) + n)
		return 0;
	memcpy(buf, sdl + sizeof(struct ether_sdl), n);
	buf[n] = '\0';
	return n;
}

struct ifl_t *irb_get_l2ifl_from_sockaddr(const uint8_t *sdl)
{
	char name[IRB_L2NAME_MAX + 1];
	uint32_t n = irb_get_l2name_from_sockaddr(sdl, name);
	return n != 0 ? irb_get_l2ifl_from_name(name, n) : nullptr;
}

uint32_t irb_get_l2idx_from_sockaddr(const uint8_t *sdl)
{
	struct ifl_t *ifl = irb_get_l2ifl_from_sockaddr(sdl);
	return ifl != nullptr ? ifl->ifl_index : 0;
}

// ---- the packet tag ----

namespace {

// Finds the packet's IRB tag and, with make set, adds one if there is none. An existing tag is
// reused, so a packet carries one and later calls overwrite its fields.
struct irb_tag_data *tag_data(struct mbuf *m, bool make)
{
	struct m_tag *t = m_tag_find(m, PACKET_TAG_IRB_DATA, nullptr);
	if (t == nullptr && make) {
		t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_IRB_DATA, sizeof(struct irb_tag_data), M_NOWAIT);
		if (t == nullptr)
			return nullptr;
		// The data is zeroed because irb_set_l2ifl_in_mbuf fills in only the member index; the
		// layer-3 index then reads as 0, meaning none.
		memset(m_tag_data(t), 0, sizeof(struct irb_tag_data));
		m_tag_prepend(m, t);
	}
	// A tag too short for the struct is treated as absent, which keeps readers from running past
	// its end.
	return t != nullptr && t->m_tag_len >= (int)sizeof(struct irb_tag_data)
	    ? static_cast<struct irb_tag_data *>(m_tag_data(t))
	    : nullptr;
}

} // namespace

int irb_set_l2ifl_in_mbuf(struct mbuf *m, uint32_t l2_idx)
{
	struct irb_tag_data *d = tag_data(m, true);
	if (d == nullptr) {
		log(LOG_ERR, "%s(): Cannot create mbuf tag PACKET_TAG_IRB_DATA for ifl %u\n", "irb_set_l2ifl_in_mbuf", l2_idx);
		return ENOMEM;
	}
	d->l2_ifl_idx = l2_idx;
	return 0;
}

// Returns 1 for success and 0 for failure, the reverse of irb_set_l2ifl_in_mbuf, which returns 0
// or an errno value.
int irb_store_underlying_ifl(struct mbuf *m, uint32_t l2_idx, uint32_t l3_idx)
{
	struct irb_tag_data *d = tag_data(m, true);
	if (d == nullptr)
		return 0;
	d->l2_ifl_idx = l2_idx;
	d->l3_ifl_idx = l3_idx;
	return 1;
}

uint32_t irb_get_l2idx_from_mbuf(struct mbuf *m)
{
	struct irb_tag_data *d = m != nullptr ? tag_data(m, false) : nullptr;
	return d != nullptr ? d->l2_ifl_idx : 0;
}

struct ifl_t *irb_get_l2ifl_from_mbuf(struct mbuf *m)
{
	uint32_t i = irb_get_l2idx_from_mbuf(m);
	return i != 0 ? ifl_get_by_index(i) : nullptr;
}

struct ifl_t *irb_get_l3ifl_from_mbuf(struct mbuf *m)
{
	struct irb_tag_data *d = m != nullptr ? tag_data(m, false) : nullptr;
	return d != nullptr && d->l3_ifl_idx != 0 ? ifl_get_by_index(d->l3_ifl_idx) : nullptr;
}

// ---- bridged frames for the layer-3 unit ----

int irb_l3_input(struct ifl_t *l3, struct mbuf *m)
{
	// The receiving member is looked up first, because rcvidx is overwritten with the layer-3 unit
	// before the frame goes up. It may be null; the tag then records index 0.
	struct ifl_t *in = ifl_get_by_index(m->m_pkthdr.rcvidx);
	struct ether_dev *ed = l3 != nullptr ? ether_dev_of(l3->ifl_dev) : nullptr;
	if (!irb_is_irb_ifl(l3) || ed == nullptr) {
		irb_glob_stats.no_l3_ifl++;
		m_freem(m);
		return ENETDOWN;
	}
	uint16_t etype = 0;
	uint32_t l2len = bridge_get_raw_l2len(in != nullptr ? iff_find(in, AF_BRIDGE) : nullptr, &m, &etype);
	if (l2len == 0)
		return EINVAL;
	// With exactly one tag (18 bytes) the tag is removed, so the code below sees a plain 14-byte
	// header. A frame with more tags is dropped just after.
	if (l2len == ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN && (m = bridge_vlan_tag_remove(m)) == nullptr)
		return ENOBUFS;
	if (l2len > ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN) {
		irb_glob_stats.skip_processing++;
		m_freem(m);
		return EINVAL;
	}
	const uint8_t *dst = mtod(m, const uint8_t *);
	// The unit's own group frames come back from the VLAN's flood: taken,
	// its duplicate-address probes would find its own address in use.
	if (memcmp(dst + ETHER_ADDR_LEN, ed->ed_mac, ETHER_ADDR_LEN) == 0) {
		irb_glob_stats.skip_processing++;
		m_freem(m);
		return 0;
	}
	// The lowest bit of the first byte marks a group address. A frame to 01:00:5e:00:00:01 passes
	// for any unit, while one with a first byte of 00 must match the device's own address exactly.
	if (!(dst[0] & 0x01) && memcmp(dst, ed->ed_mac, ETHER_ADDR_LEN) != 0) {
		irb_glob_stats.not_for_me++;
		m_freem(m);
		return ENETDOWN;
	}
	// A unit with either of its two lowest flag bits set takes no input; the frame is freed
	// without being counted.
	if (l3->ifl_flags & 0x3) {
		m_freem(m);
		return ENETDOWN;
	}
	// Both indexes are stored in the tag before the frame changes its receiving unit, since
	// afterwards the tag alone tells which member it came in on. A frame that cannot be tagged is
	// dropped.
	if (!irb_store_underlying_ifl(m, in != nullptr ? in->ifl_index : 0, l3->ifl_index)) {
		m_freem(m);
		return ENOMEM;
	}
	m->m_pkthdr.rcvidx = l3->ifl_index;
	ether_input_internal(l3, m);
	return 0;
}

// ---- next-hop tracking ----

struct irb_nh_node *irb_nh_lookup(uint32_t nh_index)
{
	uint8_t k[4];
	be32enc(k, nh_index);
	return nh_of(patricia_get(&nhid_root, 4, k));
}

struct irb_mac_node *irb_mac_lookup(uint16_t bd, const uint8_t *mac)
{
	uint8_t k[8];
	mac_key(k, bd, mac);
	return mac_of(patricia_get(&mac_root, 8, k));
}

struct irb_member *irb_member_lookup(uint32_t l2_idx, uint16_t bd)
{
	uint8_t k[6];
	member_key(k, l2_idx, bd);
	return member_of(patricia_get(&member_root, 6, k));
}

// Registered for IPv4 next hops; the family test keeps those of other families out of this path,
// and the IPv6 watcher does the same for its own.
void irb_arp_nh_watcher(int op, struct rnh_t *nh)
{
	if (nh != nullptr && nh_family(nh) == AF_INET_FAM)
		nh_track(op, nh, false);
}

void irb_nd6_nh_watcher(int op, struct rnh_t *nh)
{
	if (nh != nullptr && nh_family(nh) == AF_INET6_FAM)
		nh_track(op, nh, true);
}

namespace {

void nh_track(int op, struct rnh_t *nh, bool inet6)
{
	if (!tracking)
		return;
	// Next hops that do not sit on an IRB unit, and those for which rnh_has_valid_tag holds, are
	// not tracked at all.
	struct ifl_t *irb = nh_irb_ifl(nh);
	if (irb == nullptr || rnh_has_valid_tag(nh))
		return;
	// one that turned into another kind (a failed neighbour rejects) is
	// tracked no longer
	if (!nh_trackable(nh, inet6)) {
		if (irb_nh_lookup(nh->rnh_index) == nullptr)
			return;
		op = RNH_OP_DELETE;
	}
	mtx_lock(&irb_mtx);
	// Add and change share one path, because the two update functions compare with what is filed
	// and do nothing if it still matches. A repeated add therefore does not queue a node twice.
	if (op == RNH_OP_ADD || op == RNH_OP_CHANGE) {
		int resolved = nh_resolved(nh);
		irb_update_nhid_l2ifl_list(nh->rnh_index, nh->rnh_sec_ifl_index, irb, resolved);
		irb_update_nhid_macaddr(nh->rnh_index, nh_mac(nh), irb, resolved);
	} else if (op == RNH_OP_DELETE) {
		// The removals work by index and not by node, because whichever one takes the node off its
		// last list also frees it. Member index 0 means any member.
		irb_remove_nhid_from_mac(nh->rnh_index, nh_mac(nh), irb, 1);
		irb_remove_nhid_from_l2ifl_list(nh->rnh_index, 0, irb, 1);
	}
	mtx_unlock(&irb_mtx);
}

} // namespace

// Brings the member list in line with the next hop. Unchanged and resolved, nothing happens; moved
// from member 5 to 7, the node leaves the list of 5 and joins that of 7; unresolved, it only
// leaves.
void irb_update_nhid_l2ifl_list(uint32_t nh_index, uint32_t l2_idx, struct ifl_t *irb, int resolved)
{
	struct irb_nh_node *n = irb_nh_lookup(nh_index);
	if (n != nullptr && n->in_onl2q) {
		if (resolved && n->l2ifl_idx == l2_idx)
			return;
		irb_remove_nhid_from_l2ifl_list(nh_index, l2_idx, irb, 1);
	}
	if (resolved && irb != nullptr && l2_idx != 0)
		irb_add_nhid_to_l2ifl(nh_index, l2_idx, irb);
}

void irb_add_nhid_to_l2ifl(uint32_t nh_index, uint32_t l2_idx, struct ifl_t *irb)
{
	uint16_t bd = irb_ifl_get_bd(irb);
	if (l2_idx == 0 || bd == IRB_BD_NONE)
		return;
	struct irb_nh_node *n = nh_find_or_make(nh_index);
	if (n == nullptr)
		return;
	// A node has one pair of member links, so queueing it again would corrupt the first list.
	// Callers must take it off first, as irb_update_nhid_l2ifl_list does.
	if (n->in_onl2q)
		panic("!nh->in_onl2q");
	struct ifl_t *l2 = ifl_get_by_index(l2_idx);
	// The unit must exist and have the bridge family; without that no member record is made for
	// it.
	struct irb_member *mb = l2 != nullptr && iff_find(l2, AF_BRIDGE) != nullptr ? member_find_or_make(l2_idx, bd)
										   : nullptr;
	if (mb == nullptr) {
		dbg("%s nh %d L2 ifl %d, Bd index %d no ifbd\n", nh_index, l2_idx, bd);
		// Drops a node just made for nothing, but leaves one that is still on a MAC list.
		free_nh_node(n);
		return;
	}
	list_append(mb, n, true);
	n->l2ifl_idx = l2_idx;
	n->l2_bd_idx = bd;
	n->in_onl2q = 1;
}

void irb_remove_nhid_from_l2ifl(uint32_t nh_index, uint32_t l2_idx, struct ifl_t *irb)
{
	irb_remove_nhid_from_l2ifl_list(nh_index, l2_idx, irb, 0);
}

void irb_remove_nhid_from_l2ifl_list(uint32_t nh_index, uint32_t l2_idx, struct ifl_t *irb, int flag)
{
	struct irb_nh_node *n = irb_nh_lookup(nh_index);
	if (n == nullptr || !n->in_onl2q)
		return;
	// The caller's index is only compared and logged. The list is found from the values stored in
	// the node when it was queued, so a wrong argument cannot take it off a list it is not on.
	if (l2_idx != n->l2ifl_idx && (l2_idx != 0 || irb_kernel_debug))
		log(l2_idx != 0 ? LOG_ERR : LOG_DEBUG, "%s NH %d in queued ifl %d dequeue ifl %d\n",
		    "irb_remove_nhid_from_l2ifl_list", (int)nh_index, (int)n->l2ifl_idx, (int)l2_idx);
	// A nonzero flag skips this comparison. It is set where the unit may have been bound to
	// another bridge domain since the node was queued.
	if (flag == 0 && irb_ifl_get_bd(irb) != n->l2_bd_idx)
		log(LOG_ERR, "%s NH %d in queued bd %d dequeue bd %d\n", "irb_remove_nhid_from_l2ifl_list", (int)nh_index,
		    (int)n->l2_bd_idx, (int)irb_ifl_get_bd(irb));
	struct irb_member *mb = irb_member_lookup(n->l2ifl_idx, n->l2_bd_idx);
	if (mb == nullptr) {
		log(LOG_ERR, "NH %d in queue but ifbd for ifl %d bd %d could not be found\n", (int)nh_index,
		    (int)n->l2ifl_idx, (int)n->l2_bd_idx);
	} else {
		list_remove(mb, n, true);
		member_release_if_empty(mb);
	}
	// The flag must be cleared before the call, since free_nh_node keeps any node that still
	// claims to be on a list.
	n->in_onl2q = 0;
	free_nh_node(n);
}

void irb_update_nhid_macaddr(uint32_t nh_index, const uint8_t *mac, struct ifl_t *irb, int resolved)
{
	// The MAC counterpart of the member update: a resolved next hop with the same address stays,
	// and anything else leaves its old list first. The removal gets the node's own address, so an
	// ordinary change of MAC logs no mismatch.
	struct irb_nh_node *n = irb_nh_lookup(nh_index);
	if (n != nullptr && n->in_onmacq) {
		if (resolved && mac != nullptr && memcmp(n->mac, mac, ETHER_ADDR_LEN) == 0)
			return;
		irb_remove_nhid_from_mac(nh_index, n->mac, irb, 1);
	}
	if (resolved && irb != nullptr)
		irb_add_nhid_to_mac(nh_index, mac, irb);
}

void irb_add_nhid_to_mac(uint32_t nh_index, const uint8_t *mac, struct ifl_t *irb)
{
	if (mac == nullptr) {
		if (irb_kernel_debug)
			log(LOG_ERR, "%s NH %d  add to NULL mac\n", "irb_add_nhid_to_mac", (int)nh_index);
		return;
	}
	uint16_t bd = irb_ifl_get_bd(irb);
	if (bd == IRB_BD_NONE) {
		if (irb_kernel_debug)
			log(LOG_ERR, "%s: nh %d ifl %d invalid bridge domain index %d\n", "irb_add_nhid_to_mac", (int)nh_index,
			    irb != nullptr ? (int)irb->ifl_index : 0, (int)bd);
		return;
	}
	struct irb_nh_node *n = nh_find_or_make(nh_index);
	if (n == nullptr)
		return;
	if (n->in_onmacq)
		panic("!nh->in_onmacq");
	struct irb_mac_node *mn = irb_mac_lookup(bd, mac);
	if (mn == nullptr) {
		mn = static_cast<struct irb_mac_node *>(malloc(sizeof(struct irb_mac_node), M_DEVBUF, M_NOWAIT | M_ZERO));
		if (mn == nullptr) {
			// Here and below, a failure leaves the next hop off the MAC list; free_nh_node frees
			// the node unless it is still on a member list.
			free_nh_node(n);
			return;
		}
		mac_key(mn->im_key, bd, mac);
		patricia_node_init_length(&mn->im_patnode, 8);
		if (!patricia_add(&mac_root, &mn->im_patnode)) {
			free(mn, M_DEVBUF);
			free_nh_node(n);
			return;
		}
	}
	// Bridge domain and address are copied into the node so that removal can find the list after
	// the unit was rebound or the neighbour's address changed.
	n->mac_bd_idx = bd;
	memcpy(n->mac, mac, ETHER_ADDR_LEN);
	list_append(mn, n, false);
	n->in_onmacq = 1;
}

void irb_remove_nhid_from_mac(uint32_t nh_index, const uint8_t *mac, struct ifl_t *irb, int flag)
{
	struct irb_nh_node *n = irb_nh_lookup(nh_index);
	if (n == nullptr || !n->in_onmacq)
		return;
	// A missing address or unit is logged but does not stop the removal, which needs only the
	// node's stored values.
	if (mac == nullptr || irb == nullptr) {
		log(LOG_ERR, "%s for NH %d  mac %p ifl %p\n", "irb_remove_nhid_from_mac", (int)nh_index, (const void *)mac,
		    (void *)irb);
	} else {
		if (flag == 0 && irb_ifl_get_bd(irb) != n->mac_bd_idx)
			log(LOG_ERR, "%s: for NH %d  ifl %s.%d new bd %d old bd %d\n", "irb_remove_nhid_from_mac",
			    (int)nh_index, irb->ifl_dev->ifd_name, (int)irb->ifl_subunit, (int)irb_ifl_get_bd(irb),
			    (int)n->mac_bd_idx);
		if (memcmp(mac, n->mac, ETHER_ADDR_LEN) != 0)
			log(LOG_ERR,
			    "%s: for NH %d  ifl %s.%d old mac %02x%02x%02x:%02x%02x%02x new mac %02x%02x%02x:%02x%02x%02x\n",
			    "irb_remove_nhid_from_mac", (int)nh_index, irb->ifl_dev->ifd_name, (int)irb->ifl_subunit, n->mac[0],
			    n->mac[1], n->mac[2], n->mac[3], n->mac[4], n->mac[5], mac[0], mac[1], mac[2], mac[3], mac[4],
			    mac[5]);
	}
	struct irb_mac_node *mn = irb_mac_lookup(n->mac_bd_idx, n->mac);
	if (mn == nullptr) {
		log(LOG_ERR, "%s: for NH %d rtb %d mac %02x%02x%02x:%02x%02x%02x node NULL\n", "irb_remove_nhid_from_mac",
		    (int)nh_index, (int)n->mac_bd_idx, n->mac[0], n->mac[1], n->mac[2], n->mac[3], n->mac[4], n->mac[5]);
		n->in_onmacq = 0;
		free_nh_node(n);
		return;
	}
	list_remove(mn, n, false);
	n->in_onmacq = 0;
	// The MAC record goes with its last node. A record that cannot be deleted means a broken tree,
	// and freeing it would leave the tree pointing at freed memory, hence the panic.
	if (mn->first == nullptr) {
		if (!patricia_delete(&mac_root, &mn->im_patnode))
			panic("patricia_delete(&irb_mac_root, &mac_node->im_patnode)");
		free(mn, M_DEVBUF);
	}
	free_nh_node(n);
}

// Tells ARP or neighbour discovery about every next hop filed behind the member. It takes no lock
// itself, so the caller must hold irb_mtx; indexes that no longer resolve are skipped.
void irb_process_l2ifl_up(struct irb_member *mb)
{
	for (struct irb_nh_node *n = mb->first; n != nullptr; n = n->l2_next) {
		auto *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(n->nh_index));
		if (nh != nullptr && nh_family(nh) == AF_INET_FAM)
			(void)arp_process_l2ifl_up(arpnh_of(nh));
		else if (nh != nullptr && nh_family(nh) == AF_INET6_FAM && nd6_is_entry(nh))
			(void)nd6_process_l2ifl_up(ndnh_of(nh));
	}
}

void irb_process_l2ifl_down(struct irb_member *mb, int remove)
{
	mtx_lock(&irb_mtx);
	// The key is read out now because the record may be freed during the loop, after which mb must
	// not be used.
	uint32_t l2 = be32dec(mb->im_key);
	uint16_t bd = be16dec(mb->im_key + 4);
	// the member record goes with its last node
	for (struct irb_nh_node *n = mb->first, *next; n != nullptr; n = next) {
		// Fetched before the handlers run, since this node may be freed by the time they return.
		next = n->l2_next;
		auto *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(n->nh_index));
		int kept = 1;
		if (nh != nullptr && nh_family(nh) == AF_INET_FAM)
			kept = arp_process_l2ifl_down(arpnh_of(nh), remove);
		else if (nh != nullptr && nh_family(nh) == AF_INET6_FAM && nd6_is_entry(nh))
			kept = nd6_process_l2ifl_down(ndnh_of(nh), remove);
		// Zero from the handler means the next hop is to leave the tracking, so it goes from both
		// lists. Otherwise it keeps its place on the MAC list, and only with remove set is it
		// taken off this member's list.
		if (kept == 0) {
			nh_track(RNH_OP_DELETE, nh, nh_family(nh) == AF_INET6_FAM);
		} else if (remove) {
			// Looked up afresh, because the handler may already have taken the node off the list
			// and the record with it.
			struct irb_member *cur = irb_member_lookup(l2, bd);
			if (cur != nullptr && n->in_onl2q) {
				list_remove(cur, n, true);
				n->in_onl2q = 0;
				bool last = cur->first == nullptr;
				free_nh_node(n);
				if (last) {
					member_release_if_empty(cur);
					break;
				}
			}
		}
		// Without its record the member has no list left, so the saved next node is not followed.
		if (irb_member_lookup(l2, bd) == nullptr)
			break;
	}
	// Runs once for the whole batch, with the lock still held.
	post_process();
	mtx_unlock(&irb_mtx);
}

void irb_process_l2ifl_state(struct irb_member *mb, int up, int remove)
{
	if (up)
		irb_process_l2ifl_up(mb);
	else
		irb_process_l2ifl_down(mb, remove);
}

namespace {

// Every bridge domain a member unit is in, brought up or down.
void member_state_walk(uint32_t l2_index, int up, int remove)
{
	// Walks by key rather than by record, because handling a record may free it. For unit 5 the
	// search starts at bridge domain 0; if it finds 10, the next search starts at 11, until a
	// record of another unit or none turns up.
	uint8_t prefix[6];
	member_key(prefix, l2_index, 0);
	for (;;) {
		struct patnode *p = patricia_getnext(&member_root, 6, prefix, true);
		struct irb_member *mb = member_of(p);
		if (mb == nullptr || be32dec(mb->im_key) != l2_index)
			break;
		memcpy(prefix, mb->im_key, 6);
		dbg("%s CCC state %d ifl %d\n", (uint32_t)up, l2_index);
		irb_process_l2ifl_state(mb, up, remove);
		// on to the next bridge domain of the unit
		uint16_t bd = be16dec(prefix + 4);
		// Adding one to 0xFFFF would wrap to 0 and start the unit's walk over again.
		if (bd == 0xFFFF)
			break;
		be16enc(prefix + 4, (uint16_t)(bd + 1));
	}
}

} // namespace

// A plain up or down of a member: remove is 0, so next hops that ARP or neighbour discovery keeps
// stay on the member's list.
void irb_l2ifl_state_change(struct ifl_t *l2, int up)
{
	if (!tracking || l2 == nullptr)
		return;
	mtx_lock(&irb_mtx);
	member_state_walk(l2->ifl_index, up, 0);
	mtx_unlock(&irb_mtx);
}

void irb_mpls_route_watcher(struct vpls_iff_aux *aux, int op)
{
	if (!tracking || aux == nullptr || op < 1 || op > 3)
		return;
	// the pseudowire under the family moved or went: the neighbours learnt
	// behind it are resolved again
	mtx_lock(&irb_mtx);
	// Always handled as down with removal, whichever of the three operations it was, so the
	// member's list is emptied.
	member_state_walk(aux->viff_ifl_index, 0, 1);
	mtx_unlock(&irb_mtx);
}

void irb_route_watcher(int op, struct rtentry *rt)
{
	if (!tracking || rt == nullptr || rt->rt_plen != BRIDGE_KEY_BITS_MAC || op < 1 || op > 3)
		return;
	const uint8_t *key = rt_key(rt);
	// The first two key bytes are the bridge domain, big-endian, and the MAC follows. The exact
	// prefix length tested above ensures that a full MAC is there to read.
	uint16_t bd = be16dec(key);
	if (bd == IRB_BD_NONE)
		return;
	struct ifl_t *irb = vlan_get_ifl(bd);
	if (!irb_is_irb_ifl(irb))
		return;
	struct rnh_t *rnh = rt->rt_nh;
	struct ifl_t *to = rnh != nullptr && rnh->rnh_iff != nullptr ? rnh->rnh_iff->iff_ifl : nullptr;
	// A route without an outgoing unit says nothing about where the MAC moved, so it matters only
	// when the route is deleted.
	if (to == nullptr && op != 3)
		return;
	mtx_lock(&irb_mtx);
	struct irb_mac_node *mn = irb_mac_lookup(bd, key + 2);
	for (struct irb_nh_node *n = mn != nullptr ? mn->first : nullptr, *next; n != nullptr; n = next) {
		// Saved first, since a move can take the node off this list.
		next = n->mac_next;
		auto *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(n->nh_index));
		if (nh == nullptr)
			continue;
		struct ifl_t *own = nh_irb_ifl(nh);
		if (own != irb) {
			log(LOG_ERR, "IRB IFLs did not match for NH %d IRB ifl %d NH IFL id %d\n", (int)n->nh_index,
			    (int)irb->ifl_index, own != nullptr ? (int)own->ifl_index : 0);
			continue;
		}
		// Next hops already on the route's unit are left alone: if the MAC moves to unit 7, one
		// recorded on 5 is processed and one on 7 is not. A delete processes them all.
		if (op == 3 || to == nullptr || nh->rnh_sec_ifl_index != to->ifl_index)
			mac_move(nh);
	}
	post_process();
	mtx_unlock(&irb_mtx);
}

// ---- sysctls ----

namespace {

int sysctl_glob_stats(SYSCTL_HANDLER_ARGS)
{
	char buf[512];
	const struct irb_glob_stats_t &s = irb_glob_stats;
	int n = snprintf(buf, sizeof(buf),
	    "not_for_me         %d\n\nIRB global stats \n==============================\nno_l3_ifl          %d\n"
	    "no_l2_ifl          %d\nno_bd              %d\nl3_ifl_absent      %d\nskip_processing    %d\n",
	    (int)s.not_for_me, (int)s.no_l3_ifl, (int)s.no_l2_ifl, (int)s.no_bd, (int)s.l3_ifl_absent,
	    (int)s.skip_processing);
	// The extra byte sends the string's terminator with it.
	return SYSCTL_OUT(req, buf, (size_t)n + 1);
}

// The unit chosen by the last write, used by one read and then reset to 0. It is a single global,
// so concurrent users share the choice; the other selections below work in the same way.
uint32_t mac_nhid_sel;

// The next hops tracked for the MACs of an IRB unit's bridge domain.
int sysctl_mac_nhid(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr != nullptr) {
		int v = 0;
		int e = SYSCTL_IN(req, &v, sizeof(v));
		if (e == 0)
			mac_nhid_sel = (uint32_t)v;
		return e;
	}
	struct ifl_t *irb = mac_nhid_sel != 0 ? ifl_get_by_index(mac_nhid_sel) : nullptr;
	uint16_t bd = irb_ifl_get_bd(irb);
	mac_nhid_sel = 0;
	if (!irb_is_irb_ifl(irb))
		return SYSCTL_OUT(req, "", 1);
	char line[160];
	// the reader's pages are faulted in before the tables are locked
	int e = sysctl_wire_old_buffer(req, 0);
	if (e != 0)
		return e;
	mtx_lock(&irb_mtx);
	uint8_t k[8] = {};
	// Copied in host order to match mac_key. The zero MAC makes this the lowest key of the bridge
	// domain, and records of other domains met later in the walk are skipped.
	memcpy(k, &bd, 2);
	for (struct irb_mac_node *mn = mac_of(patricia_getnext(&mac_root, 8, k, true)); mn != nullptr && e == 0;
	     mn = mac_of(patricia_find_next(&mac_root, &mn->im_patnode))) {
		if (memcmp(mn->im_key, &bd, 2) != 0)
			continue;
		const uint8_t *m = mn->im_key + 2;
		int n = snprintf(line, sizeof(line), "Nexthop ID list for Bridge Domain %d, MAC %02x:%02x:%02x:%02x:%02x:%02x\n",
		    (int)bd, m[0], m[1], m[2], m[3], m[4], m[5]);
		e = SYSCTL_OUT(req, line, (size_t)n);
		for (struct irb_nh_node *x = mn->first; x != nullptr && e == 0; x = x->mac_next) {
			n = snprintf(line, sizeof(line), "%d%s%s BD %d MAC %02x:%02x:%02x:%02x:%02x:%02x l2 %d\n",
			    (int)x->nh_index, x->in_onmacq ? "[M]" : "", x->in_onl2q ? "[L]" : "", (int)x->mac_bd_idx, x->mac[0],
			    x->mac[1], x->mac[2], x->mac[3], x->mac[4], x->mac[5], (int)x->l2ifl_idx);
			e = SYSCTL_OUT(req, line, (size_t)n);
		}
	}
	mtx_unlock(&irb_mtx);
	if (e == 0)
		e = SYSCTL_OUT(req, "", 1);
	return e;
}

// An index written as decimal text.
int index_in(struct sysctl_req *req, uint32_t *out)
{
	// At most 15 bytes are copied into the zeroed 16-byte buffer, so the text is terminated
	// whatever the writer sent.
	char in[16] = {};
	size_t len = req->newlen < sizeof(in) - 1 ? req->newlen : sizeof(in) - 1;
	if (int e = SYSCTL_IN(req, in, len))
		return e;
	*out = (uint32_t)strtoul(in, nullptr, 10);
	return 0;
}

uint32_t ifl_stats_sel;

// Written: the IRB unit whose counters the next read shows.
int sysctl_ifl_stats(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr != nullptr) {
		uint32_t idx = 0;
		if (int e = index_in(req, &idx))
			return e;
		if (irb_ifl_stats_of(ifl_get_by_index(idx)) == nullptr)
			return EINVAL;
		ifl_stats_sel = idx;
		return 0;
	}
	// The index was checked when written but is looked up again, because the unit may have been
	// deleted in between; the read then returns an empty string.
	struct irb_ifl_stats *s = ifl_stats_sel != 0 ? irb_ifl_stats_of(ifl_get_by_index(ifl_stats_sel)) : nullptr;
	ifl_stats_sel = 0;
	if (s == nullptr)
		return SYSCTL_OUT(req, "", 1);
	char buf[256];
	int n = snprintf(buf, sizeof(buf),
	    "\nIRB IFL stats \n==============================\npfe_irb_hint          %d\nno_l2_ifl             %d\n"
	    "l2_ifl_absent         %d\nl2_ifl_down           %d\nloop_count            %d\n",
	    (int)s->pfe_irb_hint, (int)s->no_l2_ifl, (int)s->l2_ifl_absent, (int)s->l2_ifl_down, (int)s->loop_count);
	return SYSCTL_OUT(req, buf, (size_t)n + 1);
}

uint32_t dump_sel;

// Written: the IRB unit the next read describes (its bridge domain, MTU
// and IPv4 addresses).
int sysctl_dump(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr != nullptr) {
		uint32_t idx = 0;
		if (int e = index_in(req, &idx))
			return e;
		if (!irb_is_irb_ifl(ifl_get_by_index(idx)))
			return EINVAL;
		dump_sel = idx;
		return 0;
	}
	struct ifl_t *irb = dump_sel != 0 ? ifl_get_by_index(dump_sel) : nullptr;
	dump_sel = 0;
	if (!irb_is_irb_ifl(irb))
		return SYSCTL_OUT(req, "", 1);
	char line[200];
	uint16_t idx = irb_ifl_get_bd(irb);
	struct vlan_entry *ve = idx != IRB_BD_NONE ? vlan_lookup(idx) : nullptr;
	struct iff_t *in = iff_find(irb, AF_INET_FAMILY);
	int n = snprintf(line, sizeof(line), "%s.%u L2 BD Index %d\n", irb->ifl_dev->ifd_name, (unsigned)irb->ifl_subunit,
	    (int)idx);
	int e = SYSCTL_OUT(req, line, (size_t)n);
	if (e == 0 && ve != nullptr) {
		n = snprintf(line, sizeof(line), "Linked to bridge domain %s\nbridge domain linked backed to ifl index %d\n",
		    vlan_name(ve), (int)ve->ve_l3_ifl_index);
		e = SYSCTL_OUT(req, line, (size_t)n);
	}
	if (e == 0) {
		// The IPv4 family's own MTU is shown if it is set; without the family, or with 0 there,
		// the device's media MTU is used.
		n = snprintf(line, sizeof(line), "MTU %d\n",
		    in != nullptr && in->iff_mtu != 0 ? (int)in->iff_mtu : (int)irb->ifl_dev->ifd_media.ifm_mtu);
		e = SYSCTL_OUT(req, line, (size_t)n);
	}
	int i = 0;
	for (struct ifa_t *a = in != nullptr ? in->iff_addrs : nullptr; a != nullptr && e == 0; a = a->ifa_next) {
		uint32_t local = 0;
		if (!in_ifa_local(a, &local))
			continue;
		n = snprintf(line, sizeof(line), "%d. %02x:%02x:%02x:%02x/%d refcnt=%d  ifstate=%p flags=0x%x\n", ++i,
		    local >> 24, (local >> 16) & 0xFF, (local >> 8) & 0xFF, local & 0xFF, (int)ifatoia(a)->ia_plen, 1,
		    a->ifa_ifstate, (unsigned)a->ifa_flags);
		e = SYSCTL_OUT(req, line, (size_t)n);
	}
	return e != 0 ? e : SYSCTL_OUT(req, "", 1);
}

uint32_t nhid_sel;

// Prints one node. The table form adds the next-hop index and marks [M] and [L] for the lists the
// node is on; fields of a list it is not on may be zero or left from earlier.
int nhid_line(struct sysctl_req *req, const struct irb_nh_node *x, bool table)
{
	char line[160];
	const uint8_t *m = x->mac;
	int n = table ? snprintf(line, sizeof(line), "%d%s%sBD %d MAC %02x:%02x:%02x:%02x:%02x:%02x l2 %d,bd %d\n",
			    (int)x->nh_index, x->in_onmacq ? "[M]" : "", x->in_onl2q ? "[L]" : "", (int)x->mac_bd_idx, m[0],
			    m[1], m[2], m[3], m[4], m[5], (int)x->l2ifl_idx, (int)x->l2_bd_idx)
		      : snprintf(line, sizeof(line), "BD %d MAC %02x:%02x:%02x:%02x:%02x:%02x l2 %d, bd %d\n",
			    (int)x->mac_bd_idx, m[0], m[1], m[2], m[3], m[4], m[5], (int)x->l2ifl_idx, (int)x->l2_bd_idx);
	return SYSCTL_OUT(req, line, (size_t)n);
}

// Written: 1 for the whole next-hop table, or a layer-2 unit whose
// members' lists the next read shows.
int sysctl_dump_nhid(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr != nullptr) {
		uint32_t idx = 0;
		if (int e = index_in(req, &idx))
			return e;
		// The value 1 asks for the whole table and so skips the check that the index names a unit
		// with the bridge family.
		if (idx != 1) {
			struct ifl_t *l2 = ifl_get_by_index(idx);
			if (l2 == nullptr || iff_find(l2, AF_BRIDGE) == nullptr)
				return EINVAL;
		}
		nhid_sel = idx;
		return 0;
	}
	uint32_t sel = nhid_sel;
	nhid_sel = 0;
	if (sel == 0)
		return SYSCTL_OUT(req, "", 1);
	char line[96];
	int e = sysctl_wire_old_buffer(req, 0);
	if (e != 0)
		return e;
	mtx_lock(&irb_mtx);
	if (sel == 1) {
		// The 17 bytes leave out the terminator; it is sent once, after the last line, so that the
		// reader gets one string.
		e = SYSCTL_OUT(req, "Nexthop ID Table\n", 17);
		for (struct patnode *p = patricia_find_next(&nhid_root, nullptr); p != nullptr && e == 0;
		     p = patricia_find_next(&nhid_root, p))
			e = nhid_line(req, nh_of(p), true);
	} else {
		int n = snprintf(line, sizeof(line), "Nexthop ID list for L2 IFL %d\n", (int)sel);
		e = SYSCTL_OUT(req, line, (size_t)n);
		uint8_t k[6];
		member_key(k, sel, 0);
		// Starts at the unit's lowest possible key and stops at the first record of another unit,
		// which works because member_key puts the unit index first in big-endian order.
		for (struct irb_member *mb = member_of(patricia_getnext(&member_root, 6, k, true));
		     mb != nullptr && e == 0 && be32dec(mb->im_key) == sel;
		     mb = member_of(patricia_find_next(&member_root, &mb->im_node))) {
			for (struct irb_nh_node *x = mb->first; x != nullptr && e == 0; x = x->l2_next)
				e = nhid_line(req, x, false);
			if (e == 0) {
				n = snprintf(line, sizeof(line), "\n\nHEAD is %p!!\n\n", (void *)mb);
				e = SYSCTL_OUT(req, line, (size_t)n);
			}
		}
	}
	mtx_unlock(&irb_mtx);
	return e != 0 ? e : SYSCTL_OUT(req, "", 1);
}

} // namespace

SYSCTL_NODE(_debug, OID_AUTO, irb, CTLFLAG_RW, nullptr, "Integrated routing and bridging");
SYSCTL_INT(_debug_irb, OID_AUTO, irb_kernel_debug, CTLFLAG_RW, &irb_kernel_debug, 0, "IRB debug logging");
SYSCTL_PROC(_debug_irb, OID_AUTO, dump_glob_stats, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_glob_stats, "A",
    "Dump IRB global stats");
SYSCTL_PROC(_debug_irb, OID_AUTO, dump_ifl_stats, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0, sysctl_ifl_stats, "A",
    "Dump IRB stats for the given IFL index");
SYSCTL_PROC(_debug_irb, OID_AUTO, dump, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0, sysctl_dump, "A",
    "Dump IRB IFL info, input is IFL index");
SYSCTL_PROC(_debug_irb, OID_AUTO, dump_nhid, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0, sysctl_dump_nhid, "A",
    "Dump IRB nhid info, input is L2 IFL index, if 1 dump the whole nhid list");
// A write here is a binary int, while the other selectable nodes parse decimal text; what a read
// returns is text all the same.
SYSCTL_PROC(_debug_irb, OID_AUTO, dump_mac_nhid, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_mac_nhid, "I",
    "Dump IRB MAC info, input is IRB IFL index");

SYSINIT(irb, SI_SUB_PSEUDO, SI_ORDER_ANY, irb_sysinit, nullptr);
