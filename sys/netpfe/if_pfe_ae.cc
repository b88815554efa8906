// Aggregated-Ethernet bundle devices ("ae" followed by the bundle number):
// a pseudo device on pseudo-NIC 255 whose traffic its member Ethernet links
// carry. The device's units are bundle units with their member tables;
// member links join and leave through their member families (45). The
// bundle device is up while enough of its members are.
//
// Locks: Giant (the interface requests).
#include "sys/net/if.h"
#include "sys/net/if_ether.h"
#include "sys/net/if_ether_filter.h"
#include "sys/net/if_req.h"
#include "sys/netpfe/if_pfe_agg.h"
#include "sys/net/if_stack.h"
#include "sys/netpfe/if_pfe_ifdtlv.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/nettnp/ttp.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Builds an Ethernet-style device that has no port of its own and sends through whichever member
// link it picks. Registration at boot makes ae_ifd_add the handler for new bundles; it fills the
// device, and from then on lag_ifdconfig and lag_iflconfig serve its requests and tie each unit to
// a bundle record. ae_bundlestate_ifd_change derives the up state and speed from the members and
// has to be called when they change. On output a member comes from a packet tag or from
// ae_get_forwarding_link and is checked against the packet's unit; on input a member's unit is
// mapped back to its bundle unit.
uint32_t ae_max_links = AE_MAX_LINKS_DEFAULT;

SYSCTL_DECL(_net_link);
SYSCTL_NODE(_net_link, OID_AUTO, agg, CTLFLAG_RW, nullptr, "aggregated interfaces");
SYSCTL_UINT(_net_link_agg, OID_AUTO, ae_max_links, CTLFLAG_RD, &ae_max_links, 0,
    "most member links of an aggregated-Ethernet bundle");
SYSCTL_UINT(_net_link_agg, OID_AUTO, agg_max_links, CTLFLAG_RD, &agg_max_links, 0,
    "most links of an aggregate bundle");

namespace {

constexpr uint8_t AE_PSEUDO_NIC = 255;
constexpr uint32_t AE_PIC_MAX = 4;
constexpr uint8_t AF_LINK_FAM = 18, IFT_ETHER_T = 6;
constexpr uint32_t SDL_MIN = 18;
constexpr uint8_t ETHER_MEDIA = 3, ETHER_ENCAPS = 1;
constexpr uint32_t AE_MTU = 1514;
constexpr uint32_t IFD_DOWN = 0x1, MEMBER_UNUSABLE = 0x1000b;

// The ifd has to stay the first field: ae_of and the delete request cast an ifd pointer straight
// to this type.
struct ae_ifd {
	struct ifd_t ifd;
	struct ether_dev ed;        // host packets leave through a member link
	uint8_t lladdr[SDL_MIN];
	uint8_t hwaddr[SDL_MIN];
	uint8_t min_links;
	uint64_t min_bandwidth;
	uint8_t aeifd_flags;
	uint8_t aeifd_lp_state;
	uint8_t aeifd_oldest_link;
};

const struct if_pfe_driver if_pfe_ae_driver = {};

int lag_ifdconfig(struct ifd_t *ifd, int op, void *request);
int lag_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);

// The request handler's address marks a device as one of these bundles, so a foreign or null ifd
// gives null and the cast is made only on a match.
struct ae_ifd *ae_of(struct ifd_t *ifd)
{
	return ifd != nullptr && ifd->ifd_ifdconfig == lag_ifdconfig ? reinterpret_cast<struct ae_ifd *>(ifd) : nullptr;
}

// lag_ifd_add tests the result for null alone, so a port type missing from this list cannot become
// a bundle.
const char *flavour_of(uint16_t porttype)
{
	switch (porttype) {
	case 29:
		return "AE";
	case 104:
		return "FAB";
	case 162:
		return "SWFAB";
	case 187:
		return "ATS";
	default:
		return nullptr;
	}
}

// A link-level record the bundle can take: an Ethernet address that fits.
int ae_validate_sdl(const uint8_t *sdl, const char *name, uint32_t nlen)
{
	if (sdl == nullptr) {
		log(LOG_ERR, "%.*s: no sockaddr_dl\n", (int)nlen, name);
		return EINVAL;
	}
	// The record holds the name from offset 12 and the address behind it, with the name's length
	// in byte 9. For a 3-byte name the length byte must be at least 12 + 3 + 6 = 21, or the copy
	// in sdl_fill would read past the record.
	if (sdl[0] < SDL_MIN || sdl[1] != AF_LINK_FAM || sdl[10] != ETHER_ADDR_LEN ||
	    (uint32_t)sdl[0] < 12u + sdl[9] + ETHER_ADDR_LEN) {
		log(LOG_ERR, "%.*s: improper sockaddr_dl\n", (int)nlen, name);
		return EINVAL;
	}
	return 0;
}

// Rewrites a validated record without its name, so the address lands at offsets 12 to 17 of an
// 18-byte record. Other code here relies on that when it takes lladdr + 12 as the MAC address.
void sdl_fill(uint8_t out[SDL_MIN], const uint8_t *sdl)
{
	memset(out, 0, SDL_MIN);
	out[0] = SDL_MIN;
	out[1] = AF_LINK_FAM;
	out[8] = IFT_ETHER_T;
	out[10] = ETHER_ADDR_LEN;
	memcpy(out + 12, sdl + 12 + sdl[9], ETHER_ADDR_LEN);
}

// Serves both a failed add and a finished delete, so ifd_pfe may still be null here. The ifd is
// embedded in the record and goes with it; no pointer to it may be used afterwards.
void ae_free(struct ae_ifd *d)
{
	if_pfe_ifd_stp_release(&d->ifd);
	if (d->ifd.ifd_pfe != nullptr)
		free(d->ifd.ifd_pfe, M_DEVBUF);
	i802_filter_free(&d->ifd.ifd_filter);
	free(d, M_DEVBUF);
}

// The shared part of every Ethernet-style bundle device.
int lag_ifd_add(struct ae_ifd *d, const char *name, uint32_t len, const struct ifd_req *req)
{
	// The request is checked in full before the device is touched. On any error the caller still
	// owns the record and has to free it.
	const struct ifd_attrs *a = req->attrs;
	if (a == nullptr)
		return EINVAL;
	const struct ifmedia_t *m = &a->media;
	if (m->ifm_fpc_slot != AE_PSEUDO_NIC) {
		log(LOG_CRIT, "lag_ifd_add: Add attempted with bad nic %d\n", (int)m->ifm_fpc_slot);
		return EINVAL;
	}
	if (a->pic_slot >= AE_PIC_MAX) {
		log(LOG_CRIT, "lag_ifd_add: Add attempted with bad pic %d\n", (int)a->pic_slot);
		return EINVAL;
	}
	if (flavour_of(m->ifm_porttype) == nullptr) {
		log(LOG_CRIT, "ae_ifd_add: Add attempted with unknown port type\n");
		return EINVAL;
	}
	if (ae_validate_sdl(a->lladdr, name, len) != 0) {
		log(LOG_ERR, "%.*s: validate sockaddr_dl FAILED %d\n", (int)len, name, EINVAL);
		return EINVAL;
	}
	if (a->hwaddr != nullptr && ae_validate_sdl(a->hwaddr, name, len) != 0) {
		log(LOG_ERR, "%.*s: validate hardware sockaddr_dl FAILED %d\n", (int)len, name, EINVAL);
		return EINVAL;
	}
	struct ifd_t *ifd = &d->ifd;
	// The requester's media record is only a starting point: type, encapsulation, MTU and header
	// sizes are forced to plain Ethernet values. Speed starts at 0 because
	// ae_bundlestate_ifd_change later sets it to the sum of the members.
	ifd->ifd_media = *m;
	ifd->ifd_media.ifm_type = ETHER_MEDIA;
	ifd->ifd_media.ifm_link = ETHER_ENCAPS;
	ifd->ifd_media.ifm_mtu = AE_MTU;
	ifd->ifd_media.ifm_speed = 0;
	ifd->ifd_media.ifm_addrlen = ETHER_ADDR_LEN;
	ifd->ifd_media.ifm_hdrlen = ETHER_HDR_LEN;
	ifd->ifd_media.ifm_pic_slot = a->pic_slot;
	ifd->ifd_snmp_id = req->snmp_id;
	ifd->ifd_ifdconfig = lag_ifdconfig;
	ifd->ifd_iflconfig = lag_iflconfig;
	sdl_fill(d->lladdr, a->lladdr);
	if (a->hwaddr == nullptr)
		log(LOG_ERR, "%.*s: improper Hardware sockaddr_dl, hence setting current address as hardware address\n",
		    (int)len, name);
	// The hardware address is optional; without one the link-level address is used for both, so
	// ifd_hwaddr always points at a filled record.
	sdl_fill(d->hwaddr, a->hwaddr != nullptr ? a->hwaddr : a->lladdr);
	ifd->ifd_addr = d->lladdr;
	ifd->ifd_hwaddr = d->hwaddr;
	memcpy(ifd->ifd_name, name, len);
	const bool rep = if_platform()->is_rep != 0;
	// With is_rep set, flags and index are taken over from the request. Otherwise the device
	// starts down and waits for ae_bundlestate_ifd_change to find enough members.
	ifd->ifd_flags = rep ? req->flags : IFD_DOWN;
	if (rep)
		ifd->ifd_index = req->index;
	// With both limits at 1, a single usable member of nonzero speed is enough to bring the bundle
	// up.
	d->min_links = 1;
	d->min_bandwidth = 1;
	return if_pfe_ifd_stp_alloc(ifd, name, len, qzv_kernel_caps[QZV_CAP_ISREP0] || qzv_kernel_caps[QZV_CAP_ISREP1]);
}

// A frame the Ethernet layer built for the bundle leaves on a member.
int ae_ed_output(struct ether_dev *ed, struct mbuf *m)
{
	// The frame already has its Ethernet header, and the flag tells the output path so.
	m->m_flags |= TTP_MF_FRAME;
	return if_pfe_ae_ttp_output(ed->ed_ifd, m);
}

// Allocates and prepares the whole device before ifd_attach, so others first see it complete. Each
// failure up to and including the attach ends in ae_free, and arg->ifd is set on success only.
int ae_ifd_add(const char *name, uint32_t len, void *varg)
{
	auto *arg = static_cast<struct ifd_add_arg *>(varg);
	if (arg == nullptr || arg->req == nullptr || len == 0 || len >= IFD_NAMELEN)
		return EINVAL;
	auto *d = static_cast<struct ae_ifd *>(malloc(sizeof(struct ae_ifd), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (d == nullptr)
		return ENOMEM;
	int err = lag_ifd_add(d, name, len, arg->req);
	struct ifd_t *ifd = &d->ifd;
	if (err == 0)
		err = if_pfe_ifd_attach(ifd, &if_pfe_ae_driver);
	if (err == 0 && i802_filter_init(&ifd->ifd_filter, d->lladdr + 12, M_NOWAIT) != 0)
		err = EINVAL;
	if (err != 0) {
		ae_free(d);
		return err;
	}
	ifd->ifd_iffconfig = ether_iffconfig;
	ifd->ifd_iffinfo = ether_iffinfo;
	memcpy(d->ed.ed_mac, d->lladdr + 12, ETHER_ADDR_LEN);
	// The device MTU counts the Ethernet header and the one kept here does not: 1514 - 14 = 1500.
	d->ed.ed_mtu = AE_MTU - ETHER_HDR_LEN;
	d->ed.ed_ifd = ifd;
	d->ed.ed_output = ae_ed_output;
	ifd->ifd_lladdr = &d->ed;
	ifd->ifd_devflags = 3;
	d->aeifd_lp_state = if_platform()->is_rep ? 8 : 1;
	d->aeifd_oldest_link = 255;
	if (ifd_attach(ifd) != 0) {
		log(LOG_ERR, "ae_ifd_add: Failed to add ifd, no memory\n");
		ae_free(d);
		return ENOMEM;
	}
	ifd_change(ifd, 8);
	arg->ifd = ifd;
	return 0;
}

int lag_ifdconfig(struct ifd_t *ifd, int op, void *)
{
	switch (op) {
	case IFR_CHANGE:
		return 0;
	case IFR_DELETE: {
		// The record is freed only once the common delete has succeeded; after an error the device
		// stays as it was and can be deleted again later.
		int err = if_pfe_ifdconfig_delete(ifd);
		if (err == 0)
			ae_free(reinterpret_cast<struct ae_ifd *>(ifd));
		return err;
	}
	case 4:
		return 0;
	case IFR_ADD:
		return EINVAL;
	default:
		return EOPNOTSUPP;
	}
}

// A bundle unit carries its member table from its add to its delete; it
// cannot go while members or container next hops hold it.
int lag_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	switch (op) {
	case IFR_ADD: {
		int err = ether_iflconfig(ifd, ifl, op, varg);
		auto *arg = static_cast<struct ifl_config_arg *>(varg);
		if (err != 0 || arg->result == nullptr)
			return err;
		// The unit exists by now, so when no bundle record can be made it is deleted again and the
		// result cleared. Otherwise the caller would get a unit that can take no members.
		if (if_pfe_agg_bundle_create(arg->result) == nullptr) {
			ether_iflconfig(ifd, arg->result, IFR_DELETE, nullptr);
			arg->result = nullptr;
			return ENOMEM;
		}
		return 0;
	}
	case IFR_DELETE: {
		if (ifl == nullptr)
			return EINVAL;
		// The bundle record goes first because it is the part that can refuse: EBUSY returns
		// before the Ethernet layer has touched the unit. ENOENT just means that there is no
		// record to remove.
		int err = if_pfe_agg_bundle_destroy(ifl);
		if (err != 0 && err != ENOENT)
			return err;
		return ether_iflconfig(ifd, ifl, op, varg);
	}
	default:
		return ether_iflconfig(ifd, ifl, op, varg);
	}
}

struct ifd_add_entry ifd_ae_add;

void ae_sysinit(void *)
{
	strlcpy(ifd_ae_add.name, "ae", sizeof(ifd_ae_add.name));
	ifd_ae_add.add = ae_ifd_add;
	ifd_add_register(&ifd_ae_add);
}

} // namespace

// The bundle device is up while at least min_links usable members with
// at least min_bandwidth between them carry it.
void ae_bundlestate_ifd_change(struct ifd_t *bundle)
{
	struct ae_ifd *d = ae_of(bundle);
	if (d == nullptr)
		return;
	// Members are counted by device, not by unit. If two bundle units both contain units of the
	// same two 10G devices, the count is 2 and the sum 20G, not 4 and 40G.
	uint32_t count = 0;
	uint64_t sum = 0;
	struct ifd_t *seen[AGG_MAX_LINKS];
	for (struct ifl_t *unit = ifl_findnext(bundle, nullptr); unit != nullptr; unit = ifl_findnext(bundle, unit)) {
		struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
		for (uint32_t i = 0; b != nullptr && i < AGG_MAX_LINKS; i++) {
			struct ifl_t *m = b->link[i].ifl;
			struct ifd_t *md = m != nullptr ? m->ifl_dev : nullptr;
			if (md == nullptr || (md->ifd_flags & MEMBER_UNUSABLE) != 0)
				continue;
			bool dup = false;
			for (uint32_t k = 0; k < count && !dup; k++)
				dup = seen[k] == md;
			// The second test keeps the count within seen[]; devices beyond AGG_MAX_LINKS add
			// neither to the count nor to the speed.
			if (dup || count == AGG_MAX_LINKS)
				continue;
			seen[count++] = md;
			sum += md->ifd_media.ifm_speed;
		}
	}
	// Both limits must hold. A change is reported only if the state flips or if the speed moves
	// while the bundle stays up, so repeated calls with unchanged members are silent.
	const bool met = count >= d->min_links && sum >= d->min_bandwidth;
	const bool down = (bundle->ifd_flags & IFD_DOWN) != 0;
	if (down && met) {
		bundle->ifd_flags &= ~IFD_DOWN;
		bundle->ifd_media.ifm_speed = sum;
		ifd_change(bundle, 7);
	} else if (!down && !met) {
		bundle->ifd_flags |= IFD_DOWN;
		bundle->ifd_media.ifm_speed = 0;
		ifd_change(bundle, 7);
	} else if (!down && sum != bundle->ifd_media.ifm_speed) {
		bundle->ifd_media.ifm_speed = sum;
		ifd_change(bundle, 4);
	}
}

bool ifd_is_ae_bundle(const struct ifd_t *ifd) { return ae_of(const_cast<struct ifd_t *>(ifd)) != nullptr; }

SYSINIT(if_pfe_ae, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, ae_sysinit, nullptr);

namespace {

constexpr int AE_TAG_MEMBER = 106;            // 16-bit member device index
constexpr int AE_TAG_40 = 40, AE_TAG_38 = 38; // a frame sent whatever the link state
// Not the same set as MEMBER_UNUSABLE: bit 0x4 stops a member from carrying host packets but not
// from counting towards the bundle state, while 0x10000 does the reverse.
constexpr uint32_t MEMBER_DOWN = 0x0f;

// The member link at a link index of a bundle device's table: member
// links in the order of the bundle's units and their link indexes.
struct ae_link {
	struct ifl_t *unit;     // the bundle unit
	struct ifl_t *member;   // the member's unit
	uint32_t index;         // link index within the bundle device
};

// Calls f for each filled slot until it returns true, and tells whether it did. Empty slots use up
// no index: with slots 0 and 3 filled in the first unit and slot 0 in the second, the indexes are
// 0, 1 and 2. An index is therefore a position that shifts when an earlier member leaves, not a
// slot number.
template <typename F> bool ae_walk_links(struct ifd_t *bundle, F &&f)
{
	uint32_t index = 0;
	for (struct ifl_t *u = ifl_findnext(bundle, nullptr); u != nullptr; u = ifl_findnext(bundle, u)) {
		struct agg_bundle *b = if_pfe_agg_get_bundle(u);
		for (uint32_t i = 0; b != nullptr && i < AGG_MAX_LINKS; i++) {
			if (b->link[i].ifl == nullptr)
				continue;
			struct ae_link l = { u, b->link[i].ifl, index++ };
			if (f(l))
				return true;
		}
	}
	return false;
}

bool member_up(const struct ifl_t *member)
{
	return member != nullptr && member->ifl_dev != nullptr && (member->ifl_dev->ifd_flags & MEMBER_DOWN) == 0;
}

// The bundle device a member device belongs to, or null.
struct ifd_t *ae_parent_of(struct ifd_t *member)
{
	// Membership is recorded per unit, so each unit of the device is looked up until one is found
	// in an aggregated-Ethernet bundle.
	for (struct ifl_t *u = ifl_findnext(member, nullptr); u != nullptr; u = ifl_findnext(member, u)) {
		uint32_t link = 0;
		struct agg_bundle *b = if_pfe_agg_bundle_of_member(u, &link);
		if (b != nullptr && b->ifl != nullptr && ifd_is_ae_bundle(b->ifl->ifl_dev))
			return b->ifl->ifl_dev;
	}
	return nullptr;
}

} // namespace

struct ifd_t *lag_get_first_link(struct ifd_t *bundle)
{
	struct ifd_t *first = nullptr;
	ae_walk_links(bundle, [&](const struct ae_link &l) {
		first = l.member->ifl_dev;
		return first != nullptr;
	});
	return first;
}

// The member carrying the bundle's host packets: the oldest member while
// it is up, else the first up member, which becomes the oldest.
struct ifd_t *ae_get_forwarding_link(struct ifd_t *bundle)
{
	struct ae_ifd *d = ae_of(bundle);
	if (d == nullptr)
		return nullptr;
	struct ifd_t *oldest = nullptr, *up = nullptr;
	uint32_t up_index = 0;
	// The walk does not stop at the first up member, since the oldest one may come later. With 2
	// as the oldest and 0 and 2 up, member 2 is returned. If 2 is down at some call, 0 is returned
	// and remembered, and it keeps the traffic even after 2 comes back.
	ae_walk_links(bundle, [&](const struct ae_link &l) {
		if (!member_up(l.member))
			return false;
		if (l.index == d->aeifd_oldest_link)
			oldest = l.member->ifl_dev;
		if (up == nullptr) {
			up = l.member->ifl_dev;
			up_index = l.index;
		}
		return oldest != nullptr;
	});
	if (oldest != nullptr)
		return oldest;
	if (up != nullptr)
		d->aeifd_oldest_link = (uint8_t)up_index;
	return up;
}

// Settles the member first, then the bundle unit, then checks that the two belong together before
// sending. The error returns made here leave the packet with the caller, except ENETDOWN, which
// frees it.
int if_pfe_ae_ttp_output(struct ifd_t *bundle, struct mbuf *m)
{
	struct ifd_t *member = nullptr;
	// A tag pins the packet to one member whatever that link's state. The index comes with the
	// packet, so the device it names must exist and belong to this very bundle.
	if (struct m_tag *t = m_tag_find(m, AE_TAG_MEMBER, nullptr)) {
		uint16_t idx = 0;
		memcpy(&idx, m_tag_data(t), sizeof(idx));
		member = ifd_get_by_index(idx);
		if (member == nullptr)
			return ENODEV;
		if (ae_parent_of(member) != bundle) {
			log(LOG_ERR, "%s: cifd %s(%u) not a child of pifd %s(%u)\n", "if_pfe_ae_ttp_output", member->ifd_name,
			    (unsigned)member->ifd_index, bundle->ifd_name, (unsigned)bundle->ifd_index);
			return EINVAL;
		}
	} else {
		member = ae_get_forwarding_link(bundle);
	}
	if (member == nullptr) {
		// With no member up, only a complete frame carrying both tags may still go out, on the
		// first link of the table.
		if ((m->m_flags & TTP_MF_FRAME) && m_tag_find(m, AE_TAG_40, nullptr) != nullptr &&
		    m_tag_find(m, AE_TAG_38, nullptr) != nullptr)
			member = lag_get_first_link(bundle);
		if (member == nullptr) {
			m_freem(m);
			return ENETDOWN;
		}
	}
	// The forwarding index names the outgoing unit, from which the bundle unit is found; an index
	// of 0 or an unknown one ends in EOPNOTSUPP.
	struct ifl_t *out = m->m_pkthdr.fwdidx != 0 ? ifl_get_by_index(m->m_pkthdr.fwdidx) : nullptr;
	struct ifl_t *unit = out != nullptr ? ifl_get_aeifl(out) : nullptr;
	if (unit == nullptr)
		return EOPNOTSUPP;
	// Stacked bundle units keep no member tables of their own here.
	if (ifl_is_stacked(unit))
		return ENODEV;
	// The forwarding link was picked across all units of the device, so it may be a member of
	// another unit than the one this packet leaves on.
	bool in_unit = ae_walk_links(bundle, [&](const struct ae_link &l) {
		return l.unit == unit && l.member->ifl_dev == member;
	});
	if (!in_unit)
		return ENODEV;
	return if_pfe_ttp_output(member, m);
}

// A frame an engine received on a member link belongs to its bundle unit.
struct ifl_t *if_pfe_ae_input_unit(struct ifl_t *rcv)
{
	// A unit that is in no aggregated-Ethernet bundle comes back unchanged, and so does null, so
	// callers can pass on whatever they received.
	uint32_t link = 0;
	struct agg_bundle *b = rcv != nullptr ? if_pfe_agg_bundle_of_member(rcv, &link) : nullptr;
	return b != nullptr && b->ifl != nullptr && ifd_is_ae_bundle(b->ifl->ifl_dev) ? b->ifl : rcv;
}
