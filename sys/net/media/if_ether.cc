// Ethernet encapsulation: the receive dispatch by Ethernet type, frame
// output through the device's controller, and the family configuration
// that Ethernet devices offer.
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_pppoe.h"
#include "sys/net/media/if_sul.h"
#include "sys/net/media/if_ether_filter.h"

#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/tunnel/if_ps.h"
#include "sys/net/if/if_unnum.h"
#include "sys/net/if/if_var.h"
#include "sys/net/media/if_vlan.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/netisr.h"
#include "sys/net/tree/radix.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_ether.h"
#include "sys/netinet/in_ether_output.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/netinet/arp/if_arp_input.h"
#include "sys/netinet6/in6_ether.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netbridge/bridge_ether.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_iff_tlv.h"
#include "sys/netbridge/vpls_input.h"
#include "sys/netbridge/bridge_input.h"
#include "sys/netbridge/vlan.h"
#include "sys/netbridge/irb.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

#include "platform/ztseries/sys/platform_props.h"

MALLOC_DEFINE(M_ETHERIFL, "etherifl", "Ethernet units");

namespace {

const struct platform_props *ether_props() { return wpf != nullptr ? wpf->props : nullptr; }

// A zeroed unit record: the platform's where it allocates them, else ours.
int ether_ifl_alloc(struct ifl_t **out)
{
	const struct platform_props *p = ether_props();
	if (p != nullptr && p->ifl_alloc_hook != nullptr && p->ifl_free_hook != nullptr)
		return p->ifl_alloc_hook(out);
	*out = static_cast<struct ifl_t *>(malloc(IFL_RECORD_SIZE, M_ETHERIFL, M_NOWAIT | M_ZERO));
	return *out != nullptr ? 0 : ENOMEM;
}

// The record goes back where it came from: a platform record is known by
// its statistics-control block (a unit made before the platform's hooks
// were installed is ours).
void ether_ifl_release(struct ifl_t *ifl)
{
	const struct platform_props *p = ether_props();
	if (ifl->ifl_st_ctl != nullptr && p != nullptr && p->ifl_free_hook != nullptr)
		p->ifl_free_hook(ifl);
	else
		free(ifl, M_ETHERIFL);
}

} // namespace

// A raw frame (capture writes): out through the device's controller.
int ether_sdl_station(const uint8_t *sdl, const uint8_t **mac)
{
	auto *s = reinterpret_cast<const struct ether_sdl *>(sdl);
	if (sdl == nullptr || s->sdl_len < ETHER_SDL_MIN || s->sdl_family != ETHER_SDL_FAMILY ||
	    s->sdl_alen != ETHER_ADDR_LEN || (uint32_t)s->sdl_len < (uint32_t)s->sdl_nlen + ETHER_SDL_MIN)
		return EINVAL;
	*mac = sdl + sizeof(struct ether_sdl) + s->sdl_nlen;
	return 0;
}

int ether_sdl_mac(const uint8_t *l2addr, bool (*type_ok)(uint8_t), const uint8_t **mac)
{
	auto *s = reinterpret_cast<const struct ether_sdl *>(l2addr);
	if (s->sdl_len < sizeof(struct ether_sdl))
		return EINVAL;   // too short to hold its own fields
	if (s->sdl_family != ETHER_SDL_FAMILY && s->sdl_family != 13)
		return EADDRNOTAVAIL;
	if (!type_ok(s->sdl_type))
		return EADDRNOTAVAIL;
	if (s->sdl_len < ETHER_SDL_MIN || s->sdl_len < (uint32_t)s->sdl_nlen + ETHER_SDL_MIN ||
	    s->sdl_alen != ETHER_ADDR_LEN)
		return EINVAL;
	*mac = l2addr + sizeof(struct ether_sdl) + s->sdl_nlen;
	return 0;
}

void ether_sdl_fill(uint8_t out[ETHER_SDL_MIN], const uint8_t *mac)
{
	memset(out, 0, ETHER_SDL_MIN);
	auto *s = reinterpret_cast<struct ether_sdl *>(out);
	s->sdl_len = ETHER_SDL_MIN;
	s->sdl_family = ETHER_SDL_FAMILY;
	memset(s->sdl_index, 0xff, sizeof(s->sdl_index));
	s->sdl_type = 6;
	s->sdl_alen = ETHER_ADDR_LEN;
	memcpy(out + sizeof(struct ether_sdl), mac, ETHER_ADDR_LEN);
}

namespace {
bool any_sdl_type(uint8_t) { return true; }
} // namespace

const uint8_t *ether_station_mac(const struct ifd_t *ifd)
{
	if (ifd == nullptr)
		return nullptr;
	if (const struct ether_dev *ed = ether_dev_of(const_cast<struct ifd_t *>(ifd)))
		return ed->ed_mac;
	const uint8_t *mac = nullptr;
	return ifd->ifd_addr != nullptr && ether_sdl_mac(ifd->ifd_addr, any_sdl_type, &mac) == 0 ? mac : nullptr;
}

int ether_route_l2gw(const uint8_t *gateway, const uint8_t **l2)
{
	*l2 = gateway != nullptr && gateway[0] >= 2 && (gateway[1] == ETHER_SDL_FAMILY || gateway[1] == 13) ? gateway
													    : nullptr;
	return gateway != nullptr && *l2 == nullptr ? EADDRNOTAVAIL : 0;
}

int ether_nbr_slot_rtrequest(void *args, ether_nbr_rtrequest_t fn)
{
	auto *a = static_cast<struct rt_iff_route_args *>(args);
	const uint8_t *l2 = nullptr;
	if (int e = ether_route_l2gw(a->gateway, &l2))
		return e;
	return fn(a->rtb, a->op, a->plen, a->prefix, a->type, a->ifl_index, a->nh_type, a->nh_flags, l2, a->out);
}

static int ether_rawoutput(struct ifd_t *ifd, struct mbuf *m)
{
	struct ether_dev *ed = ether_dev_of(ifd);
	if (ed == nullptr || ed->ed_output == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	ed->ed_opackets++;
	ed->ed_obytes += (uint64_t)m->m_pkthdr.len;
	return ed->ed_output(ed, m);
}

int ether_ifattach(struct ifd_t *ifd, struct ether_dev *ed)
{
	ed->ed_ifd = ifd;
	ifd->ifd_lladdr = ed;
	ifd->ifd_rawoutput = ether_rawoutput;
	ifd->ifd_media.ifm_type = 3;
	ifd->ifd_media.ifm_fpc_slot = 255;
	ifd->ifd_iffconfig = ether_iffconfig;
	ifd->ifd_iffinfo = ether_iffinfo;
	// its units change (go down and up) through the routing socket
	if (ifd->ifd_iflconfig == nullptr)
		ifd->ifd_iflconfig = ether_iflconfig;
	// A device without its filter list cannot be attached.
	int err = i802_filter_init(&ifd->ifd_filter, ed->ed_mac, M_WAITOK);
	if (err != 0)
		return err;
	err = ifd_attach(ifd);
	if (err != 0) {
		i802_filter_free(&ifd->ifd_filter);
		return err;
	}
	struct ifl_t *ifl = nullptr;
	err = ether_ifl_alloc(&ifl);
	if (err != 0) {
		ifd_detach(ifd);
		i802_filter_free(&ifd->ifd_filter);
		return err;
	}
	ifl->ifl_subunit = 0;
	ifl->ifl_kflags = IFL_KF_ETHER_UP;
	err = ifl_attach(ifd, ifl, 0, 1);
	if (err != 0) {
		ether_ifl_release(ifl);
		ifd_detach(ifd);
		i802_filter_free(&ifd->ifd_filter);
	}
	return err;
}

namespace {

// Unit flags a request may set, with and without state replication.
constexpr uint32_t ETHER_IFL_FLAGS_REP = 0xF9FFBDDF;
constexpr uint32_t ETHER_IFL_FLAGS = 0xF99FADD6;
constexpr uint8_t ETHER_LINKTYPE_PLAIN = 3;
constexpr uint8_t ETHER_ENCAPS_DEFAULT = 14;

uint32_t ether_ifl_flags(uint32_t requested)
{
	// A replica also keeps the bit the master's configuration changes set.
	if (if_platform()->is_rep)
		return requested & (ETHER_IFL_FLAGS_REP | IFL_F_CONFIG_CHANGED);
	return requested & ETHER_IFL_FLAGS;
}

// Devices whose untagged units need not be unit 0.
bool ether_any_unit_number(const char *name)
{
	static const char *const prefixes[] = { "em", "bme", "me", "fte", "bfte" };
	for (const char *p : prefixes)
		if (strncmp(name, p, strlen(p)) == 0)
			return true;
	return false;
}

constexpr uint8_t ETHER_MEDIA_PS = 90;               // pseudo-service devices
constexpr uint32_t ETHER_IFL_WIDE_VID = 0x800000 | 0x20000;   // VLAN ids above 4095 allowed
constexpr uint32_t ETHER_CHG_VLAN = 0x4;

// Service units of a pseudo-service device have link types of their own,
// and so have all units of the two media that name theirs; an untagged
// unit elsewhere takes the one its request asks for.
constexpr uint8_t ETHER_MEDIA_LT48 = 64, ETHER_MEDIA_LT59 = 89;
uint8_t ether_linktype(const struct ifd_t *ifd, bool tagged, uint8_t asked = 0)
{
	if (ifd->ifd_media.ifm_type == ETHER_MEDIA_LT48)
		return 48;
	if (ifd->ifd_media.ifm_type == ETHER_MEDIA_LT59)
		return 59;
	if (ifd_is_ps(ifd))
		return tagged ? IFL_LT_PS_VLAN : IFL_LT_PS;
	if (tagged)
		return ETHER_LINKTYPE_VLAN;
	return asked != 0 ? asked : ETHER_LINKTYPE_PLAIN;
}

// The link type and encapsulation the request's link information names
// (0: none asked).
uint8_t req_linkparam(const struct ifl_req *lr, uint32_t at)
{
	return lr->linkparams != nullptr && lr->linkparams_len > at ? lr->linkparams[at] : 0;
}
constexpr uint32_t LINKPARAM_TYPE = 4, LINKPARAM_ENCAPS = 5;

const struct ether_vtag *vtag_of(const uint8_t *blob) { return reinterpret_cast<const struct ether_vtag *>(blob); }

// Tags that give the unit a VLAN key (not the "no VLAN" id).
bool vtag_keyed(const uint8_t *blob) { return blob != nullptr && be16dec(vtag_of(blob)->outer_vid) != ETHER_VID_NONE; }

// The unit's tags against what the request allows and the card can do.
int ether_vtag_check(struct ifd_t *ifd, const struct ifl_req *lr, const uint8_t *blob)
{
	const struct ether_vtag *v = vtag_of(blob);
	uint16_t tags = be16dec(v->tag_count);
	if (be16dec(v->outer_vid) >= 0x1000 && !(lr->ifl_flags & ETHER_IFL_WIDE_VID))
		return EINVAL;
	if (tags > 2)
		return EINVAL;
	if (ifd->ifd_media.ifm_type == ETHER_MEDIA_PS)
		return 0;
	uint32_t caps = ether_pfe_hooks.pic_port_caps(ifd);
	if (tags > 1 && !(caps & GE_PORTCAP_TWO_TAGS)) {
		log(LOG_WARNING, "%s:%s (porttype %d) does not support vlan-tags outer <vlan-id> inner <vlan-id> option\n",
		    "ether_iflconfig", ifd->ifd_name, (int)ifd->ifd_media.ifm_porttype);
		return EOPNOTSUPP;
	}
	if (be16dec(v->native_vid) != 0 && !(caps & GE_PORTCAP_NATIVE_VID)) {
		log(LOG_WARNING, "%s:%s (porttype %d) does not support native-vlan-id option\n", "ether_iflconfig",
		    ifd->ifd_name, (int)ifd->ifd_media.ifm_porttype);
		return EOPNOTSUPP;
	}
	return 0;
}

// A unit's own copy of a tag record; null without memory.
uint8_t *vtag_copy(const uint8_t *blob)
{
	auto *c = static_cast<uint8_t *>(malloc(blob[0], M_RNODE, M_NOWAIT));
	if (c != nullptr)
		memcpy(c, blob, blob[0]);
	return c;
}

void ether_ifl_free(struct ifl_t *ifl)
{
	sul_rx_tunnel_token_free(ifl);
	sul_ifl_free(ifl);
	free(ifl->ifl_vtag, M_RNODE);
	ether_ifl_release(ifl);
}

// The port's link header follows its units' tags, so that its families
// leave room for them: 14 bytes and 4 a tag (two with flexible tagging,
// whose units may carry either); 14 for an untagged unit. The device's
// own unit leaves it as it is.
void ether_ifl_hdrlen_set(struct ifd_t *ifd, const struct ifl_req *lr, bool keyed)
{
	if (!keyed) {
		ifd->ifd_media.ifm_hdrlen = ETHER_HDR_LEN;
		return;
	}
	if (lr->unit == SUL_UNIT_NONE)
		return;
	const uint16_t mf = ether_pfe_hooks.media_flags != nullptr ? ether_pfe_hooks.media_flags(ifd) : 0;
	const uint16_t tags = (mf & ETHER_MF_FLEX_TAGGING) ? 2 : be16dec(vtag_of(lr->vtag)->tag_count);
	ifd->ifd_media.ifm_hdrlen = ether_tagged_hdrlen(tags);
}

int ifl_add(struct ifd_t *ifd, struct ifl_config_arg *arg, bool beside_tagged)
{
	const struct ifl_req *lr = arg->lreq;
	const bool keyed = vtag_keyed(lr->vtag);
	if (keyed) {
		// Everything the tags are refused for is refused before the unit
		// exists: a refused add leaves nothing behind.
		if (int err = ether_vtag_check(ifd, lr, lr->vtag))
			return err;
		if (int err = ether_vid_check(ifd, lr->vtag, nullptr))
			return err;
	} else {
		// An untagged port has one unit, and on most ports that is unit 0;
		// a pseudo-service device's unit 0 is its transport unit, not one
		// of these.
		const bool ps = ifd_is_ps(ifd);
		for (struct ifl_t *o = ifl_findnext(ifd, nullptr); o != nullptr; o = ifl_findnext(ifd, o))
			if ((!beside_tagged || !vtag_keyed(o->ifl_vtag)) && !(ps && ifl_is_ps_transport(o)))
				return EEXIST;
		if (lr->unit != 0 && !ps && !ether_any_unit_number(ifd->ifd_name))
			return EINVAL;
	}
	if (ifl_find(ifd, lr->unit) != nullptr)
		return EEXIST;
	struct ifl_t *ifl = nullptr;
	if (int err = ether_ifl_alloc(&ifl))
		return err;
	if (lr->vtag != nullptr && (ifl->ifl_vtag = vtag_copy(lr->vtag)) == nullptr) {
		ether_ifl_release(ifl);
		return ENOMEM;
	}
	ifl->ifl_subunit = lr->unit;
	// A replica's unit has the master's index: deletes name it by that.
	if (if_platform()->is_rep)
		ifl->ifl_index = lr->index;
	ifl->ifl_flags = ether_ifl_flags(lr->ifl_flags);
	ifl->ifl_linktype = ether_linktype(ifd, keyed, req_linkparam(lr, LINKPARAM_TYPE));
	const uint8_t encaps = req_linkparam(lr, LINKPARAM_ENCAPS);
	ifl->ifl_encaps = encaps != 0 ? encaps : ETHER_ENCAPS_DEFAULT;
	ifl->ifl_snmp_id = lr->snmp_id;
	ifl->ifl_aux_id = lr->aux_id;
	if (ifd->ifd_shared != nullptr && lr->unit != SUL_UNIT_NONE) {
		ifl->ifl_dev = ifd;
		const struct ifd_req *dr = arg->req;
		if (int e = sul_ifl_init(ifl, dr != nullptr ? dr->items : nullptr, dr != nullptr ? dr->nitems : 0)) {
			log(LOG_ERR, "%s: ifd %s ifl_idx %u ifl_sul_com %p sul IFL init fail\n", "ether_iflconfig", ifd->ifd_name,
			    ifl->ifl_index, (void *)ifl->ifl_shared);
			ether_ifl_free(ifl);
			return e;
		}
		log(LOG_DEBUG, "%s: ifd %s ifl_idx %u ifl_sul_com %p sul IFL is created\n", "ether_iflconfig",
		    ifd->ifd_name, ifl->ifl_index, (void *)ifl->ifl_shared);
		// The units are the non-owner's: down on the owner until its tokens come.
		if (!if_platform()->is_rep)
			ifl->ifl_flags |= sul_is_ifl_owner(ifl) ? 0x8u : 0x2u;
	}
	int err = ifl_attach(ifd, ifl, IFL_PFE_ID_UNKNOWN, 0);
	if (err != 0) {
		ether_ifl_free(ifl);
		return err;
	}
	if (keyed && (err = ether_vid_add(ifl, ifl->ifl_vtag, lr, nullptr, 0)) != 0) {
		ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
		ether_ifl_free(ifl);
		return err;
	}
	ether_ifl_hdrlen_set(ifd, lr, keyed);
	arg->result = ifl;
	return 0;
}

// New tags of a unit: its key moves, the new one taken before the old one
// goes; a unit with families keeps its key.
int ether_ifl_vtag_change(struct ifl_t *ifl, const struct ifl_req *lr, uint32_t *what)
{
	if (!vtag_keyed(lr->vtag))
		return 0;
	const bool had = vtag_keyed(ifl->ifl_vtag);
	if (had && ether_vid_key(ifl->ifl_vtag) == ether_vid_key(lr->vtag) &&
	    be16dec(vtag_of(ifl->ifl_vtag)->tag_count) == be16dec(vtag_of(lr->vtag)->tag_count))
		return 0;
	if (ifl->ifl_family != nullptr)
		return EINVAL;
	struct ifd_t *ifd = ifl_get_phy_ifd(ifl);
	if (ifd == nullptr)
		return ENOENT;
	if (int err = ether_vtag_check(ifd, lr, lr->vtag))
		return err;
	uint8_t *old = ifl->ifl_vtag;
	ifl->ifl_vtag = nullptr;   // the new key takes a copy of the request's tags
	if (int err = ether_vid_add(ifl, lr->vtag, lr, nullptr, 0)) {
		ifl->ifl_vtag = old;
		return err;
	}
	if (had)
		ether_vid_delete(ifl, ifl, old, 0);
	free(old, M_RNODE);
	ifl->ifl_linktype = ether_linktype(ifd, true);
	*what |= ETHER_CHG_VLAN;
	return 0;
}

int ether_ifl_change(struct ifl_t *ifl, const struct ifl_req *lr)
{
	uint32_t what = 0, flags = ether_ifl_flags(lr->ifl_flags);
	if (int err = ether_ifl_vtag_change(ifl, lr, &what))
		return err;
	// a replica's cross-connect unit follows the master's cross-connect
	// state as a state change of its own
	if (if_platform()->is_rep && ether_ifl_is_ccc_tcc_vpls(ifl))
		ether_ifl_ccc_status_change(ifl->ifl_dev, ifl, (flags & IFL_F_CCCDOWN) != 0);
	if (lr->snmp_id != 0 && lr->snmp_id != ifl->ifl_snmp_id) {
		ifl->ifl_snmp_id = lr->snmp_id;
		what |= 0x20;
	}
	// The owner's status drives a unit of a device owned elsewhere.
	const bool keep = ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_shared != nullptr &&
	    !sul_is_ifd_owner(ifl->ifl_dev) && !if_platform()->is_rep;
	const uint32_t was = ifl->ifl_flags;
	if (!keep && flags != ifl->ifl_flags) {
		// a down reason that comes or goes is a change of the unit's state
		if ((flags ^ ifl->ifl_flags) & IF_DOWN_REASONS)
			what |= 0x1;
		ifl->ifl_flags = flags;
		what |= 0x2;
	}
	if (what != 0)
		ifl_change(ifl, what);
	if (((was ^ ifl->ifl_flags) & 0x3) != 0 && ether_agg_linkstate_ifl_change != nullptr)
		ether_agg_linkstate_ifl_change(ifl);
	return 0;
}

int ether_ifl_delete(struct ifl_t *ifl)
{
	if (ifl->ifl_family != nullptr)
		return EISCONN;
	if (vtag_keyed(ifl->ifl_vtag))
		ether_vid_delete(ifl, ifl, ifl->ifl_vtag, 0);
	ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
	ether_ifl_free(ifl);
	return 0;
}

} // namespace

int ether_ifl_add(struct ifd_t *ifd, struct ifl_config_arg *arg, bool beside_tagged)
{
	return ifl_add(ifd, arg, beside_tagged);
}

int ether_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	switch (op) {
	case IFR_ADD:
		if (ifd == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		return ifl_add(ifd, arg, false);
	case IFR_CHANGE:
		if (ifl == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		return ether_ifl_change(ifl, arg->lreq);
	case IFR_DELETE:
		if (ifl == nullptr)
			return EINVAL;
		// the module's sessions over this unit, when PPPoE runs here
		if (ifd_find("pp0", 3) != nullptr)
			pppoe_delete_uifl(ifl);
		return ether_ifl_delete(ifl);
	case IFR_GET:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

void (*ether_agg_linkstate_ifl_change)(struct ifl_t *ifl);
void (*ether_agg_linkstate_ifd_change)(struct ifd_t *member);

bool ether_ifl_is_ccc_tcc_vpls(const struct ifl_t *ifl)
{
	switch (ifl != nullptr ? ifl->ifl_encaps : 0) {
	case 14: case 27: case 39: case 42: case 45: case 46: case 47: case 49: case 50: case 51: case 72: return true;
	default: return false;
	}
}

void ether_ifl_ccc_status_change(struct ifd_t *, struct ifl_t *ifl, bool down)
{
	if (ifl == nullptr || ((ifl->ifl_flags & IFL_F_CCCDOWN) != 0) == down)
		return;
	ifl->ifl_flags = down ? ifl->ifl_flags | IFL_F_CCCDOWN : ifl->ifl_flags & ~IFL_F_CCCDOWN;
	// a replica's IRB units follow the master's own reports
	if (!if_platform()->is_rep)
		irb_l2ifl_state_change(ifl, down ? 0 : 1);
	ifl_change(ifl, 0x1);
}

int ether_enableoam(struct ifd_t *ifd, bool on)
{
	// the slow-protocols group 802.3ah OAM frames are sent to
	static const uint8_t oam_mac[ETHER_ADDR_LEN] = { 0x01, 0x80, 0xc2, 0x00, 0x00, 0x02 };
	if (!on)
		return ifd_filter_remove(ifd, nullptr, I802_FULL_LEN, oam_mac);
	int err = ifd_filter_add(ifd, nullptr, I802_FULL_LEN, oam_mac);
	if (err != 0)
		log(LOG_ERR, "%s %d: Failed to add 802.3ah multicast filter on %s\n", "ether_add_da_mac_filter", __LINE__,
		    ifd->ifd_name);
	return err;
}

namespace {

int pc_flag(struct ifd_t *ifd, uint64_t flag, const struct if_pc_req *pc, uint32_t *mask, bool member)
{
	const bool on = (pc->flags & flag) != 0;
	const uint32_t bit = (uint32_t)flag;
	switch (flag) {
	case ETHER_PC_LINK:
	case ETHER_PC_FLAG_2000000:
		ifd->ifd_flags = on ? ifd->ifd_flags | bit : ifd->ifd_flags & ~bit;
		*mask |= 0x2;
		if (flag == ETHER_PC_LINK && member && ether_agg_linkstate_ifd_change != nullptr)
			ether_agg_linkstate_ifd_change(ifd);
		return 0;
	case ETHER_PC_OAM:
		// the filter entry is counted: only a change of the flag moves it
		if (((ifd->ifd_flags & bit) != 0) == on)
			return 0;
		if (int e = ether_enableoam(ifd, on))
			return e;
		ifd->ifd_flags = on ? ifd->ifd_flags | bit : ifd->ifd_flags & ~bit;
		*mask |= 0x2;
		return 0;
	default: return ifd_ifd_pointchange_flag(ifd, flag, pc, mask);
	}
}

} // namespace

int ether_ifdpointchange_field(struct ifd_t *ifd, uint32_t field, const struct if_pc_req *pc, uint32_t *mask)
{
	if (field != 0x8)
		return ifd_ifd_pointchange_field(ifd, field, pc, mask);
	struct ether_dev *ed = ifd != nullptr ? ether_dev_of(ifd) : nullptr;
	if (pc == nullptr || pc->lladdr == nullptr)
		return 0;
	const uint8_t *mac = nullptr;
	if (ed == nullptr || ether_sdl_station(pc->lladdr, &mac) != 0) {
		log(LOG_ERR, "invalid sdl info\n");
		return EINVAL;
	}
	if (memcmp(mac, ed->ed_mac, ETHER_ADDR_LEN) == 0)
		return 0;
	// the device entry of the list moves first: frames to the new address are taken from now on
	bool removing = false;
	if (int e = i802_filter_move_device_mac(&ifd->ifd_filter, ed->ed_mac, mac, if_platform()->is_rep != 0, &removing);
	    e != 0 && !removing)
		return e;
	memcpy(ed->ed_mac, mac, ETHER_ADDR_LEN);
	*mask |= 0x8;
	ether_ifchange(ifd, *mask);
	return 0;
}

int ether_ifdpointchange_flag(struct ifd_t *ifd, uint64_t flag, const struct if_pc_req *pc, uint32_t *mask)
{
	return pc_flag(ifd, flag, pc, mask, true);
}

int ether_ae_ifdpointchange_flag(struct ifd_t *ifd, uint64_t flag, const struct if_pc_req *pc, uint32_t *mask)
{
	return pc_flag(ifd, flag, pc, mask, false);
}
int (*ether_tag_iffconfig)(struct ifl_t *, struct iff_t *, int, uint32_t, uint64_t, uint16_t, const void *, uint32_t,
    struct iff_t **);
void (*ether_tag_input)(struct mbuf *m);
int (*ether_iso_iffconfig)(struct ifl_t *, struct iff_t *, int, uint32_t, uint64_t, uint16_t, struct iff_t **);
void (*ether_iso_input)(struct mbuf *m);
int (*ether_tag_iffinfo)(int op, struct iff_t *iff, struct iff_info_builder *b);
int (*ether_ae_iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, const uint8_t *lladdr, struct iff_t **result);
bool ether_ae_info_on_replica;
int (*ether_ae_iffinfo)(int op, struct iff_t *iff, struct iff_info_builder *b);
int (*ether_ccc_iffinfo)(int op, struct iff_t *iff, struct iff_info_builder *b);
int (*ether_tcc_iffinfo)(int op, struct iff_t *iff, struct iff_info_builder *b);
int (*ether_ccc_iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, struct iff_config_arg *arg);
int (*ether_ccc_input)(struct ifl_t *ifl, struct mbuf *m);
int (*ether_tcc_iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, struct iff_config_arg *arg);
int (*ether_tcc_input)(struct ifl_t *ifl, struct mbuf *m);

bool ether_ifl_is_tcc(const struct ifl_t *ifl)
{
	const uint8_t e = ifl != nullptr ? ifl->ifl_encaps : 0;
	return e >= 45 && e <= 47;
}

bool ether_ifl_is_ccc(const struct ifl_t *ifl)
{
	switch (ifl != nullptr ? ifl->ifl_encaps : 0) {
	case 27: case 39: case 42: case 72: return true;
	default: return false;
	}
}

namespace {

// The filters an IPv4 or IPv6 family binds (the kernel firewall runs its
// input and output filters on the routing engine's own traffic).
void ether_iff_filters(struct iff_config_arg *arg, int op)
{
	int changed = 0;
	if (arg->result != nullptr && arg->arg != nullptr &&
	    iff_copy_filter_rec(arg->result, static_cast<const struct iffilter_rec *>(arg->arg), &changed) == 0 &&
	    changed && op == IFR_CHANGE)
		iff_change(arg->result);
}

} // namespace

constinit const struct iff_procs_t msvc_procs = {};

namespace {

void msvc_free(struct iff_t *f)
{
	iff_free_filter(f);
	free(f, M_IFFAMILY);
}

int msvc_ether_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, struct iff_config_arg *arg)
{
	const struct iff_req *req = arg->freq;
	const auto *filters = static_cast<const struct iffilter_rec *>(arg->arg);
	int changed = 0;
	switch (op) {
	case IFR_ADD: {
		if (req == nullptr)
			return EINVAL;
		auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (f == nullptr)
			return ENOMEM;
		f->iff_procs = &msvc_procs;
		f->iff_flags = req->iff_flags;
		f->iff_af = AF_MSVC;
		f->iff_rtbid = req->rtbid;
		int e = iff_copy_filter_rec(f, filters, &changed);
		if (e == 0)
			e = iff_attach(ifl, f);
		if (e != 0) {
			msvc_free(f);
			return e;
		}
		arg->result = f;
		return 0;
	}
	case IFR_CHANGE:
		if (iff == nullptr || req == nullptr)
			return EINVAL;
		if (int e = iff_copy_filter_rec(iff, filters, &changed))
			return e;
		if (req->iff_flags != iff->iff_flags) {
			iff->iff_flags = req->iff_flags;
			changed = 1;
		}
		if (changed)
			iff_change(iff);
		arg->result = iff;
		return 0;
	case IFR_DELETE:
		if (iff == nullptr)
			return EINVAL;
		iff_remove(iff);
		iff_detach(iff);
		msvc_free(iff);
		arg->result = nullptr;
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

} // namespace

int ether_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	uint8_t af = iff != nullptr ? iff->iff_af : arg->freq != nullptr ? arg->freq->af : 0;
	// The units of a shared port belong to the other system: families the
	// port's owner is given there are taken without effect. A delete still
	// goes through, for a family made before the owner bit moved here.
	struct ifl_t *target = iff != nullptr ? iff->iff_ifl : arg->ifl;
	if (op != IFR_DELETE && target != nullptr && target->ifl_dev != nullptr &&
	    target->ifl_dev->ifd_shared != nullptr && !sul_is_ifl_owner(target)) {
		arg->result = iff;
		return 0;
	}
	if (af == AF_AE_MEMBER && ether_ae_iffconfig != nullptr) {
		struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg->ifl;
		if (ifl == nullptr)
			return EINVAL;
		return ether_ae_iffconfig(ifl, iff, op, arg->freq != nullptr ? arg->freq->lladdr : nullptr, &arg->result);
	}
	if (af == AF_MPLS_FAMILY && ether_tag_iffconfig != nullptr) {
		struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg->ifl;
		const struct iff_req *fr = arg->freq;
		return ether_tag_iffconfig(ifl, iff, op, fr != nullptr ? fr->mtu : 0, fr != nullptr ? fr->iff_flags : 0,
		    fr != nullptr ? fr->rtbid : 0, fr != nullptr ? fr->items : nullptr, fr != nullptr ? fr->nitems : 0,
		    &arg->result);
	}
	if (af == AF_ISO && ether_iso_iffconfig != nullptr) {
		struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg->ifl;
		const struct iff_req *fr = arg->freq;
		return ether_iso_iffconfig(ifl, iff, op, fr != nullptr ? fr->mtu : 0, fr != nullptr ? fr->iff_flags : 0,
		    fr != nullptr ? fr->rtbid : 0, &arg->result);
	}
	if (af == PPPOE_UIFL_AF) {
		struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg->ifl;
		if (ifl == nullptr)
			return EINVAL;
		return pppoe_uifl_iffconfig(ifl, iff, op, varg);
	}
	if (af != AF_TNP && af != AF_INET_FAMILY && af != AF_INET6_FAMILY && af != AF_BRIDGE && af != AF_VPLS &&
	    af != AF_MSVC && !(af == AF_CCC_FAMILY && ether_ccc_iffconfig != nullptr) &&
	    !(af == AF_TCC_FAMILY && ether_tcc_iffconfig != nullptr))
		return EAFNOSUPPORT;
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg->ifl;
	if (ifl == nullptr)
		return EINVAL;
	if (af == AF_MSVC)
		return msvc_ether_iffconfig(ifl, iff, op, arg);
	if (af == AF_CCC_FAMILY)
		return ether_ccc_iffconfig(ifl, iff, op, arg);
	if (af == AF_TCC_FAMILY)
		return ether_tcc_iffconfig(ifl, iff, op, arg);
	if (af == AF_BRIDGE)
		return bridge_ether_iffconfig(ifl, iff, op, arg->freq, &arg->result);
	if (af == AF_VPLS)
		return vpls_ether_iffconfig(ifl, iff, op, arg->freq, &arg->result);
	uint16_t rtbid = arg->freq != nullptr ? arg->freq->rtbid : 0;
	uint64_t flags = arg->freq != nullptr ? arg->freq->iff_flags : 0;
	uint32_t mtu = arg->freq != nullptr ? arg->freq->mtu : 0;
	// An unnumbered family names its donor in items 183 and 195.
	struct in_ether_donor dn = {};
	const bool asked = arg->freq != nullptr && op != IFR_DELETE;
	if (asked && (af == AF_INET_FAMILY || af == AF_INET6_FAMILY)) {
		dn.arp_any = UINT32_MAX;
		if (ether_unnum_address(arg->freq->items, arg->freq->nitems, &dn.ifl, dn.addr, &dn.plen, &dn.arp_any) != 0)
			return EINVAL;
		dn.arp_any_set = dn.arp_any != UINT32_MAX;
		if (!dn.arp_any_set)
			dn.arp_any = 0;
	}
	if (af == AF_INET6_FAMILY) {
		int err = in6_ether_iffconfig(ifl, iff, op, mtu, flags, rtbid, &arg->result, asked ? &dn : nullptr);
		if (err == 0 && op != IFR_DELETE)
			ether_iff_filters(arg, op);
		return err;
	}
	if (af == AF_INET_FAMILY) {
		int err = in_ether_iffconfig(ifl, iff, op, mtu, flags, rtbid, &arg->result, asked ? &dn : nullptr);
		if (err == 0 && arg->freq != nullptr && op != IFR_DELETE) {
			bool changed = false;
			arp_iff_tlv_config(arg->result, op, arg->freq->items, arg->freq->nitems, &changed);
			if (changed && op == IFR_CHANGE)
				iff_change(arg->result);
		}
		if (err == 0 && op != IFR_DELETE)
			ether_iff_filters(arg, op);
		return err;
	}
	return if_tnp_hooks.ether_iffconfig(ifl, iff, op, mtu, flags, rtbid, &arg->result);
}

// A member family reports only on add and change, and a replica only when
// the master's member state is mirrored here.
int ae_ether_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	if ((op != IF_OP_ADD && op != IF_OP_CHANGE) || ether_ae_iffinfo == nullptr)
		return 0;
	if (if_platform()->is_rep != 0 && !ether_ae_info_on_replica)
		return 0;
	return ether_ae_iffinfo(op, iff, b);
}

int ether_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	if (iff == nullptr)
		return 0;
	switch (iff->iff_af) {
	case AF_INET_FAMILY: return in_ether_iffinfo(op, iff, b);
	case AF_INET6_FAMILY: return in6_ether_iffinfo(op, iff, b);
	case AF_VPLS: return op != IF_OP_DELETE ? vpls_ether_iffinfo(op, iff, b) : 0;
	case AF_AE_MEMBER: return ae_ether_iffinfo(op, iff, b);
	case AF_CCC_FAMILY: return ether_ccc_iffinfo != nullptr ? ether_ccc_iffinfo(op, iff, b) : 0;
	case AF_TCC_FAMILY: return ether_tcc_iffinfo != nullptr ? ether_tcc_iffinfo(op, iff, b) : 0;
	case AF_BRIDGE: return bridge_ether_iffinfo(op, iff, b);
	case PPPOE_UIFL_AF: return pppoe_uifl_iffinfo(op, iff, b);
	case AF_MPLS_FAMILY: return ether_tag_iffinfo != nullptr ? ether_tag_iffinfo(op, iff, b) : 0;
	default: return 0;
	}
}

namespace {

// The frame's first tag is its unit's service tag.
bool has_unit_tag(const struct ifl_t *ifl, struct mbuf *m)
{
	const auto *v = reinterpret_cast<const struct ether_vtag *>(ifl->ifl_vtag);
	uint8_t t[4];
	if (m->m_pkthdr.len < ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN)
		return false;
	m_copydata(m, ETHER_OFF_TYPE, sizeof(t), t);
	return be16dec(t) == ETHERTYPE_QINQ && (be16dec(t + 2) & 0x0fffu) == (be16dec(v->outer_vid) & 0x0fffu);
}

} // namespace

int ether_output_frame(struct ifl_t *ifl, struct mbuf *m)
{
	if (ifl == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	// a tagged unit of the management port sends with its service tag,
	// which a header made from a neighbour's rewrite already carries
	if (ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_iflconfig == me_ether_iflconfig && ifl->ifl_vtag != nullptr &&
	    !has_unit_tag(ifl, m)) {
		m->m_pkthdr.fwdidx = ifl->ifl_index;
		if (me_if_process(ifl->ifl_dev, &m) != 0)
			return ENOBUFS;
	}
	// A port of the forwarding engines has no controller of its own here:
	// its frames leave as host packets of the unit.
	struct ifd_t *ifd = ifl->ifl_dev;
	if (ifd != nullptr && ether_dev_of(ifd) == nullptr && ifd->ifd_output != nullptr) {
		m->m_pkthdr.fwdidx = ifl->ifl_index;
		return ifd->ifd_output(ifd, m);
	}
	// a host frame of a tagged unit carries the priority its payload asks for
	if (ifl->ifl_vtag != nullptr && (m = ether_set_vlan_user_prior(ifl, m)) == nullptr)
		return ENOBUFS;
	return ether_rawoutput(ifd, m);
}
