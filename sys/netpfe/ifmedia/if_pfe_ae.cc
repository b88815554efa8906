// Aggregated-Ethernet bundle devices ("ae" followed by the bundle number):
// a pseudo device on pseudo-NIC 255 whose traffic its member Ethernet links
// carry. The device's units are bundle units with their member tables;
// member links join and leave through their member families (45). The
// bundle device is up while enough of its members are.
//
// Locks: Giant (the interface requests).
#include "sys/net/if/if.h"
#include "sys/net/if_802_3ad/if_802_3ad.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/tree/patricia.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/net/tunnel/if_lt.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_ci.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_ifl.h"
#include "sys/net/bridge_pkthdr.h"
#include "sys/netpfe/ifmedia/if_pfe_ae_var.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netpfe/ifmedia/if_pfe_reth.h"
#include "sys/netpfe/ifmedia/if_pfe_ae_lp.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netpfe/pic/pic_pfe.h"
#include "sys/netpfe/stats/if_pfe_ae_stats.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/if/hw_token.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/nexthop/rnh_assoc.h"
#include "sys/net/tunnel/if_ats.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netrtsock/rtsock_services.h"
#include "schema/info.h"
#include "schema/pfe_opts.h"
#include "schema/svcif.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/nettnp/ttp.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/module.h"
#include "sys/sys/callout.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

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
constexpr uint32_t IFD_DOWN = 0x1;

constexpr uint32_t AE_ITEM_PARENT_OPTIONS = 70;   // agg_parent_options
const agg_parent_options_rec *ae_parent_options(const struct ifd_req *req);

constexpr uint32_t AE_ITEM_LACP_OPTIONS = 113;
constexpr uint32_t AE_ITEM_PFE_OPTIONS = 4;   // if_pfe_options: the forwarding-engine record's options
constexpr uint32_t AE_ITEM_BFD_OPTIONS = 366;   // micro-BFD configuration
int ae_bfd_options(struct ifd_t *bundle, const uint8_t *v, uint32_t len);
uint8_t ae_mbfd_initial_state(struct ifd_t *bundle, struct ae_cifd_t *p, struct ifd_t *md, bool by_config);
constexpr uint32_t AE_ITEM_REDUNDANCY = 138;   // link protection's switch and revert
constexpr uint32_t AE_ITEM_AE_OPTIONS = 69, AE_ITEM_ESI = 385;
struct ae_ifd *ae_of(struct ifd_t *ifd);
int ae_mfilter(struct ifd_t *bundle, struct mfilter_request *r, struct i802_filter_entry *e);
int ae_mbfd_filter(struct ifd_t *bundle, int op);


// A bundle's configuration items: its STP index, its LACP options and the
// multichassis items.
int if_pfe_ae_ifdconfig_tlv(uint32_t type, struct ifd_t *ifd, const uint8_t *tlv, const struct if_info_item *item)
{
	struct ae_ifd *fd = ae_of(ifd);
	if (fd != nullptr && fd->aeops != nullptr && fd->aeops->ifdconfig_tlv != nullptr)
		if (int e = fd->aeops->ifdconfig_tlv(type, ifd, tlv, item))
			return e;
	// The multichassis items are the plain bundles' own.
	if ((fd == nullptr || fd->aeops == nullptr) && (type == MCAE_ITEM_OPTIONS || type == MCAE_ITEM_STATUS || type == MCAE_ITEM_PROTO_STATE)) {
		const uint8_t *v = nullptr;
		uint32_t len = 0;
		if_pfe_tlv_value(tlv, item, &v, &len);
		return mcae_ifdconfig_tlv(type, ifd, v, len, false);
	}
	if (type == AE_ITEM_REDUNDANCY) {
		// The command: the record's second byte (byte 1 of a raw value).
		const uint8_t *v = nullptr;
		uint32_t len = 0;
		if_pfe_tlv_value(tlv, item, &v, &len);
		if (item != nullptr && (item->data == nullptr || item->rec_len < sizeof(if_pfe_redundancy_options_rec)))
			v = nullptr;
		if (v == nullptr || len < 2) {
			log(LOG_WARNING, "%s: info NULL for TLV %u (%s)\n", "if_pfe_ae_ifdconfig_tlv", (unsigned)type,
			    ifd->ifd_name);
			return EINVAL;
		}
		const uint8_t cmd = item != nullptr ? static_cast<const if_pfe_redundancy_options_rec *>(item->data)->attr2 : v[1];
		return ae_lp_redundancy_cmd(ifd, cmd);
	}
	if (type != IFTLV_STP_INFO && type != AE_ITEM_LACP_OPTIONS && type != AE_ITEM_BFD_OPTIONS)
		return ae_ifdconfig_item(type, ifd, tlv, item);
	const uint8_t *v = nullptr;
	uint32_t len = 0;
	if_pfe_tlv_value(tlv, item, &v, &len);
	if (type == AE_ITEM_BFD_OPTIONS)
		return ae_bfd_options(ifd, v, len);
	if (type == AE_ITEM_LACP_OPTIONS) {
		struct ae_ifd *d = ae_of(ifd);
		if (d == nullptr || v == nullptr || len < sizeof(struct lacp_aggr_options))
			return EINVAL;
		struct lacp_aggr_options o;
		memcpy(&o, v, sizeof(o));
		if (o.mode < LACP_MODE_OFF || o.mode > LACP_MODE_PASSIVE)
			return EINVAL;
		const bool was_off = d->lacp.options.mode == LACP_MODE_OFF;
		const bool switched = was_off != (o.mode == LACP_MODE_OFF);
		const bool ff_changed = !switched && o.mode != LACP_MODE_OFF && o.fast_failover != d->lacp.options.fast_failover;
		lacp_aggr_options_change(&d->lacp, &o);
		if (switched && d->aeops != nullptr && d->aeops->update_child_link_active_state != nullptr)
			for (struct ae_cifd_t *p : d->lacp.member)
				if (p != nullptr && p->link->aec_ifd != nullptr)
					d->aeops->update_child_link_active_state(p->link->aec_ifd);
		if (switched)
			ae_lp_lacp_mode_switched(ifd);
		else if (ff_changed)
			ae_lp_fast_failover_switched(ifd);
		return 0;
	}
	return if_pfe_ifd_stp_tlv(ifd, v, len, "if_pfe_ae_ifdconfig_tlv", "%s: IFD %s associated withSTP index %u\n");
}

void if_pfe_ae_lladdr(struct ifd_t *ifd, const uint8_t *mac);

constexpr uint32_t AE_PORT_TYPE = 29;

uint32_t ae_tlv_room(uint32_t value_len) { return (IF_TLV_HDR + value_len + 3) & ~3u; }

uint32_t ae_stp_info(struct ifd_t *ifd, struct ifd_devinfo_req *req)
{
	return rts_services.ifd_stp_info != nullptr ? rts_services.ifd_stp_info(ifd, req) : 0;
}

// A multichassis bundle's items in a TLV area: its options, and while it
// has an id its status and protocol state. Bytes written, or the room
// needed when area is null.
uint32_t mcae_devinfo(struct ae_ifd *d, uint8_t *area)
{
	if (d == nullptr || !(d->aeifd_flavour & AE_FLAVOUR_MCAE) || d->mcae == nullptr)
		return 0;
	const struct mcae_info *mc = d->mcae;
	struct {
		uint32_t type;
		const void *v;
		uint32_t len;
	} items[] = { { MCAE_ITEM_OPTIONS, &mc->options, sizeof(mc->options) },
		{ MCAE_ITEM_STATUS, &mc->status, sizeof(mc->status) },
		{ MCAE_ITEM_PROTO_STATE, &mc->proto, sizeof(mc->proto) } };
	const uint32_t n = mc->options.mc_ae_id != 0 ? 3 : 1;
	uint32_t at = 0;
	for (uint32_t i = 0; i < n; i++) {
		if (area != nullptr) {
			const uint16_t hdr[2] = { (uint16_t)items[i].type, (uint16_t)(IF_TLV_HDR + items[i].len) };
			memcpy(area + at, hdr, sizeof(hdr));
			memcpy(area + at + IF_TLV_HDR, items[i].v, items[i].len);
		}
		at += ae_tlv_room(items[i].len);
	}
	return at;
}

// The link-protection item of a bundle under static link protection: its
// state, then the primary's and the backup's names, each closed by a 48.
constexpr uint32_t AE_REDUNDANCY_LEN = 196, AE_RED_PRIMARY = 12, AE_RED_BACKUP = 72, AE_RED_NAME = 60;
static_assert(sizeof(if_pfe_redundancy_options_rec) == AE_REDUNDANCY_LEN);

void redundancy_item(struct ae_ifd *d, uint8_t out[AE_REDUNDANCY_LEN])
{
	memset(out, 0, AE_REDUNDANCY_LEN);
	out[0] = d->aeifd_lp_state;
	int pi = -1, bi = -1;
	get_primary_backup_ind(&d->ifd, &pi, &bi);
	const int idx[2] = { pi, bi };
	const uint32_t at[2] = { AE_RED_PRIMARY, AE_RED_BACKUP };
	for (int k = 0; k < 2; k++) {
		if (idx[k] < 0)
			continue;
		const struct ae_cifd_t *p = idx[k] < (int)LACP_MAX_LINKS ? d->lacp.member[idx[k]] : nullptr;
		const struct ifd_t *md = p != nullptr && p->link != nullptr ? p->link->aec_ifd : nullptr;
		if (md != nullptr)
			memcpy(out + at[k], md->ifd_name, strnlen(md->ifd_name, AE_RED_NAME - 1));
		out[at[k] + AE_RED_NAME - 1] = 48;
	}
}

// The micro-BFD item: its fixed part, the lengths those of the copies
// that follow it (each padded to 4 bytes; the bit vectors copied to their
// bytes), the pointers cleared; all zero while micro-BFD is off.
uint32_t pad4(uint32_t n) { return (n + 3) & ~3u; }

uint32_t bfd_part_len(const struct ae_bfd *b, uint32_t i)
{
	const uint32_t bits = i == 0 ? b->fixed.bits1 : i == 1 ? b->fixed.bits2 : 0;
	const uint32_t n = i == 2 ? b->len[2] : (bits + 7) / 8;
	return pad4(n < b->len[i] ? n : b->len[i]);
}

uint32_t bfd_item_len(const struct ae_bfd *b)
{
	uint32_t n = sizeof(struct ae_bfd_fixed);
	for (uint32_t i = 0; b != nullptr && i < AE_BFD_PARTS; i++)
		n += bfd_part_len(b, i);
	return n;
}

void bfd_item(const struct ae_bfd *b, uint8_t *out, uint32_t len)
{
	memset(out, 0, len);
	if (b == nullptr)
		return;
	struct ae_bfd_fixed f = b->fixed;
	f.len1 = bfd_part_len(b, 0);
	f.len2 = bfd_part_len(b, 1);
	f.len3 = bfd_part_len(b, 2);
	f.ptr3 = 0;
	memcpy(out, &f, sizeof(f));
	uint32_t at = sizeof(f);
	for (uint32_t i = 0; i < AE_BFD_PARTS; i++) {
		const uint32_t n = bfd_part_len(b, i);
		const uint32_t have = b->len[i] < n ? b->len[i] : n;
		if (b->part[i] != nullptr && have != 0)
			memcpy(out + at, b->part[i], have);
		at += n;
	}
}

struct ae_item {
	uint32_t type;
	const void *v;
	uint32_t len;
};

// The bundle's LACP options as stored; while LACP runs, with the kernel's
// view of its aggregator: the bundle's address (13), its flag byte (28),
// actor keys (30, 32), partner system priority, system and key (34, 36,
// 42) and the system's priority (44), host order.
void lacp_view(const struct ae_ifd *d, struct lacp_aggr_options *o)
{
	*o = d->lacp.options;
	if (o->mode == LACP_MODE_OFF)
		return;
	const struct lacp_aggr &a = d->lacp;
	memcpy(o->pad13, d->lladdr + 12, ETHER_ADDR_LEN);
	uint8_t *v = o->pad28;   // offset 28
	v[0] = a.flag;
	const uint16_t w[] = { (uint16_t)a.actor_admin_key, (uint16_t)a.actor_oper_key,
		(uint16_t)a.partner_system_priority };
	memcpy(v + 2, w, sizeof(w));
	memcpy(v + 8, a.partner_system, sizeof(a.partner_system));
	const uint16_t tail[] = { (uint16_t)a.partner_key, lacp_system_vars.priority };
	memcpy(v + 14, tail, sizeof(tail));
}

// What a bundle device tells the other routing engine and the daemons, in
// this order: its forwarding-engine options, its parent options as last
// given, its LACP options as stored (a backup takes them as the master's
// daemon gave them), its link protection while static protection is on,
// the flavour's items (a multichassis bundle's), its micro-BFD
// configuration (zero while off), then its STP index.
int if_pfe_ae_devinfo(struct ifd_t *ifd, struct ifd_devinfo_req *req)
{
	struct ae_ifd *d = ae_of(ifd);
	uint8_t red[AE_REDUNDANCY_LEN];
	struct ae_item items[7];
	struct lacp_aggr_options lacp;
	uint32_t n = 0, own = 0;
	if (d != nullptr) {
		if (ifd->ifd_pfe != nullptr)
			items[n++] = { AE_ITEM_PFE_OPTIONS, &ifd->ifd_pfe->opts, sizeof(ifd->ifd_pfe->opts) };
		items[n++] = { AE_ITEM_AE_OPTIONS, d->aeifd_options, sizeof(d->aeifd_options) };
		items[n++] = { AE_ITEM_PARENT_OPTIONS, d->aeifd_parent_options, sizeof(d->aeifd_parent_options) };
		if (ifd->ifd_media.ifm_porttype == AE_PORT_TYPE) {
			lacp_view(d, &lacp);
			items[n++] = { AE_ITEM_LACP_OPTIONS, &lacp, sizeof(lacp) };
		}
		if (ifd->ifd_media.ifm_porttype == AE_PORT_TYPE && ae_esi_reported() && d->aeifd_esi != nullptr)
			items[n++] = { AE_ITEM_ESI, d->aeifd_esi, AE_ESI_LEN };
		if (d->link_protect != 0) {
			redundancy_item(d, red);
			items[n++] = { AE_ITEM_REDUNDANCY, red, sizeof(red) };
		}
	}
	for (uint32_t i = 0; i < n; i++)
		own += ae_tlv_room(items[i].len);
	const uint32_t flav_len = d != nullptr && d->aeops != nullptr && d->aeops->devinfo != nullptr
	    ? d->aeops->devinfo(ifd, nullptr)
	    : 0;
	const uint32_t mc_len = mcae_devinfo(d, nullptr);
	const uint32_t bfd_len = d != nullptr ? bfd_item_len(d->aeifd_bfd) : 0;
	const uint32_t all = own + mc_len + flav_len + (d != nullptr ? ae_tlv_room(bfd_len) : 0);
	const uint32_t stp = ae_stp_info(ifd, nullptr);
	if (req == nullptr)
		return (int)(all + stp);
	if (req->format == 0 || req->format == 255)
		req->format = IFD_DEVINFO_TLV;
	// The replication descriptor and the autoconfiguration block go as
	// items of their own.
	if (req->format == IFD_DEVINFO_ITEMS)
		return d != nullptr && req->hdr != nullptr && req->chain != nullptr ? ae_devinfo_items(ifd, req) : 0;
	if (req->format != IFD_DEVINFO_TLV)
		return EOPNOTSUPP;
	if (req->area == nullptr || req->area_len < all + stp)
		return EMSGSIZE;
	memset(req->area, 0, all + stp);
	uint32_t at = 0;
	const auto put = [&](uint32_t type, const void *v, uint32_t len) {
		const uint16_t hdr[2] = { (uint16_t)type, (uint16_t)(IF_TLV_HDR + len) };
		static_assert(sizeof(hdr) == IF_TLV_HDR);
		memcpy(req->area + at, hdr, sizeof(hdr));
		if (v != nullptr)
			memcpy(req->area + at + IF_TLV_HDR, v, len);
		at += ae_tlv_room(len);
	};
	for (uint32_t i = 0; i < n; i++)
		put(items[i].type, items[i].v, items[i].len);
	at += mcae_devinfo(d, req->area + at);
	if (flav_len != 0)
		(void)d->aeops->devinfo(ifd, req->area + at);
	at += flav_len;
	if (d != nullptr) {
		put(AE_ITEM_BFD_OPTIONS, nullptr, bfd_len);
		bfd_item(d->aeifd_bfd, req->area + at - ae_tlv_room(bfd_len) + IF_TLV_HDR, bfd_len);
	}
	if (stp != 0) {
		struct ifd_devinfo_req sub = { IFD_DEVINFO_TLV, req->area + all, stp, nullptr, nullptr };
		return (int)ae_stp_info(ifd, &sub);
	}
	return 0;
}

const struct if_pfe_driver if_pfe_ae_driver = { if_pfe_ae_ifdconfig_tlv, if_pfe_ae_ifdstat_ipc,
	if_pfe_ae_iflstat_ipc, nullptr, nullptr, if_pfe_ae_lladdr };

int lag_ifdconfig(struct ifd_t *ifd, int op, void *request);
int lag_ifdconfig_change(struct ifd_t *ifd, const struct ifd_req *req, bool items);
int lag_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);

struct ae_ifd *ae_of(struct ifd_t *ifd)
{
	return ifd != nullptr && ifd->ifd_ifdconfig == lag_ifdconfig ? reinterpret_cast<struct ae_ifd *>(ifd) : nullptr;
}

} // namespace

int debug_aggr = 0;
SYSCTL_INT(_net, OID_AUTO, debug_aggr, CTLFLAG_RW, &debug_aggr, 0, "Debug multichassis bundle colours");

// A multichassis bundle unit's colour to one member unit of an Ethernet
// port (the record of its engines), reported when it changed.
int propagate_mcae_color_to_ifl(struct ifl_t *unit, struct ifl_t *m)
{
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	if (b == nullptr)
		return EINVAL;
	if (m == nullptr || m->ifl_pfe == nullptr || if_pfe_ge_softc_of(m->ifl_dev) == nullptr)
		return 0;
	// The colour bytes live in the unit's Ethernet part, made here when
	// the unit has none yet.
	int err = 0;
	struct ge_ifl_config *cfg = if_pfe_get_ge_ifl_config(m, 1, &err);
	if (cfg == nullptr)
		return err != 0 ? err : ENOMEM;
	if (debug_aggr)
		log(LOG_DEBUG, "%s: %s.%d: new tlv color type: %d, color: %d; color existing: %d, %d\n",
		    "propagate_mcae_color_to_ifl", m->ifl_dev->ifd_name, (int)m->ifl_subunit, (int)cfg->opt[0],
		    (int)cfg->opt[1], (int)b->icl_color_type, (int)b->icl_color);
	if (cfg->opt[0] != b->icl_color_type || cfg->opt[1] != b->icl_color) {
		cfg->opt[0] = b->icl_color_type;
		cfg->opt[1] = b->icl_color;
		ifl_change(m, 0x10);
	}
	return 0;
}

void ae_mcae_member_join(struct ifl_t *unit, struct ifl_t *member)
{
	const struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	if (b == nullptr || b->icl_color_type == 0 || !if_pfe_mcae_is_mcae_ifd(unit->ifl_dev))
		return;
	if (int e = propagate_mcae_color_to_ifl(unit, member))
		log(LOG_ERR, "%s: Error in mcae color change request %d\n", unit->ifl_dev->ifd_name, e);
}

namespace {

// The colour to every member unit of the bundle unit.
int propagate_mcae_color_to_children(struct ifl_t *unit)
{
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	if (b == nullptr)
		return EINVAL;
	for (uint32_t i = 0; i < AGG_MAX_LINKS; i++)
		if (int e = propagate_mcae_color_to_ifl(unit, agg_get_member(b, i)))
			return e;
	return 0;
}

// Point-change item 306 of a multichassis bundle unit: its colour, which
// the members follow while either the old or the new type is 2.
int mcae_iflpointchange(struct ifl_t *unit, const uint8_t *v, uint32_t len, uint32_t *mask)
{
	if (v == nullptr || len < 2)
		return EINVAL;
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	if (b == nullptr)
		return EINVAL;
	if (debug_aggr)
		log(LOG_DEBUG, "%s: %s.%d: tlv color type: %d, color: %d; color existing: %d, %d\n", "mcae_iflpointchange",
		    unit->ifl_dev->ifd_name, (int)unit->ifl_subunit, (int)v[0], (int)v[1], (int)b->icl_color_type,
		    (int)b->icl_color);
	const uint8_t old_type = b->icl_color_type;
	if (b->icl_color_type != v[0] || b->icl_color != v[1])
		*mask |= 0x10;
	b->icl_color_type = v[0];
	b->icl_color = v[1];
	if (old_type == 2 || v[0] == 2) {
		if (int e = propagate_mcae_color_to_children(unit); e != 0) {
			log(LOG_ERR, "%s: Error in mcae color change request %d\n", unit->ifl_dev->ifd_name, e);
			return e;
		}
	}
	return 0;
}

int ae_ifl_pc_tlv(struct ifl_t *ifl, uint32_t type, const uint8_t *val, uint32_t len, bool item, uint32_t *mask)
{
	if (type == MCAE_ITEM_COLOR && ifl != nullptr && if_pfe_mcae_is_mcae_ifd(ifl->ifl_dev))
		return mcae_iflpointchange(ifl, val, len, mask);
	return ifd_ifl_pointchange_tlv(ifl, type, val, len, item, mask);
}

// A bundle unit's update to an engine: a multichassis unit's colour.
int if_pfe_ae_ifl_pfe_update(struct ifl_t *unit, void *peer, int op)
{
	return mcae_ifl_pfe_update(unit, op, static_cast<struct pfe_peer_t *>(peer));
}

// A bundle unit's point change: the generic one, multichassis colours
// taken here.
int if_pfe_ae_iflpointchange(struct ifd_t *ifd, struct ifl_t *ifl, int, void *req)
{
	return if_iflpointchange_tlvs(ifd, ifl, req, ae_ifl_pc_tlv);
}

} // namespace

// The bundle's multichassis items: the record is made on the first; the
// options make the bundle multichassis for good.
int mcae_ifdconfig_tlv(uint32_t type, struct ifd_t *bundle, const uint8_t *v, uint32_t len, bool pointchange)
{
	struct ae_ifd *d = ae_of(bundle);
	if (d == nullptr)
		return EINVAL;
	if (int e = mcae_init(bundle); e != 0)
		return e;
	if (pointchange && type == MCAE_ITEM_PROTO_STATE && v != nullptr && len >= sizeof(struct mc_ae_proto_state)) {
		struct mc_ae_proto_state p;
		memcpy(&p, v, sizeof(p));
		log(LOG_DEBUG, "IFD %s, old proto_state %d, new proto_state %d\n", bundle->ifd_name,
		    (int)d->mcae->proto.proto_state, (int)p.proto_state);
	}
	uint32_t what = 0, old_proto = 0;
	int e = mcae_item_apply(d->mcae, type, v, len, pointchange, &what, &old_proto);
	if (e != 0)
		return e;
	// a plain bundle turns multichassis by this item: it answers the
	// generic code by the multichassis table from now on
	if (what & MCAE_BECAME) {
		d->aeifd_flavour |= AE_FLAVOUR_MCAE;
		if (bundle->ifd_lag_ops == &ae_lag_ifd_ops)
			bundle->ifd_lag_ops = &mcae_lag_ifd_ops;
	}
	if (what & MCAE_CHANGED)
		ifd_change(bundle, 1);
	return 0;
}

struct ae_ifd *ae_ifd_of(struct ifd_t *ifd) { return ae_of(ifd); }

namespace {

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

} // namespace

// A link-level record the bundle can take: an Ethernet address that fits.
int ae_validate_sdl(const uint8_t *sdl, const char *name, uint32_t nlen)
{
	if (sdl == nullptr) {
		log(LOG_ERR, "%.*s: no sockaddr_dl\n", (int)nlen, name);
		return EINVAL;
	}
	if (sdl[0] < SDL_MIN || sdl[1] != AF_LINK_FAM || sdl[10] != ETHER_ADDR_LEN ||
	    (uint32_t)sdl[0] < 12u + sdl[9] + ETHER_ADDR_LEN || (uint32_t)sdl[0] > sdl[9] + SDL_MIN) {
		log(LOG_ERR, "%.*s: improper sockaddr_dl\n", (int)nlen, name);
		return EINVAL;
	}
	return 0;
}

namespace {

void sdl_fill(uint8_t out[SDL_MIN], const uint8_t *sdl)
{
	memset(out, 0, SDL_MIN);
	out[0] = SDL_MIN;
	out[1] = AF_LINK_FAM;
	out[8] = IFT_ETHER_T;
	out[10] = ETHER_ADDR_LEN;
	memcpy(out + 12, sdl + 12 + sdl[9], ETHER_ADDR_LEN);
}

void evq_forget(struct ae_ifd *d);

// A request's items, its TLV area and its decoded ones alike, through the
// generic walk (which hands the bundle's own to its driver table).
int ae_ifd_items(struct ifd_t *ifd, const struct ifd_req *req)
{
	if (req->items == nullptr || req->nitems == 0)
		return 0;
	struct if_item_list list = { req->items, req->nitems };
	struct if_info_obj info = { &list, 0, IFI_TYPE_IFD_ITEMS };
	return if_pfe_ifdconfig_tlv(ifd, 0, &info);
}

bool ae_traced(const struct ifd_t *bundle) { return (if_pfe_trace_flags(bundle) & IF_PFE_TRACE_CONFIG) != 0; }

void ae_free(struct ae_ifd *d)
{
	evq_forget(d);
	ae_pic_assoc_purge_bundle(&d->ifd);
	ae_lp_release(&d->ifd);
	free(d->aeifd_bfd, M_DEVBUF);
	d->aeifd_bfd = nullptr;
	free(d->mcae, M_IFDEVICE);
	d->mcae = nullptr;
	free(d->aeifd_esi, M_DEVBUF);
	d->aeifd_esi = nullptr;
	free(d->aeifd_autoconf, M_DEVBUF);
	d->aeifd_autoconf = nullptr;
	if_pfe_ifd_stp_release(&d->ifd);
	if (d->ifd.ifd_pfe != nullptr)
		free(d->ifd.ifd_pfe, M_DEVBUF);
	i802_filter_free(&d->ifd.ifd_filter);
	free(d, M_DEVBUF);
}

// The shared part of every Ethernet-style bundle device.
int lag_ifd_add(struct ae_ifd *d, const char *name, uint32_t len, const struct ifd_req *req)
{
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
	// A backup follows its master's next-hop code version.
	if (int e = ae_nh_version_from_master(name, len, req))
		return e;
	struct ifd_t *ifd = &d->ifd;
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
	ifd->ifd_iflpostconfig = if_pfe_ae_iflpostconfig;
	ifd->ifd_devinfo = if_pfe_ae_devinfo;
	sdl_fill(d->lladdr, a->lladdr);
	if (a->hwaddr == nullptr)
		log(LOG_ERR, "%.*s: improper Hardware sockaddr_dl, hence setting current address as hardware address\n",
		    (int)len, name);
	sdl_fill(d->hwaddr, a->hwaddr != nullptr ? a->hwaddr : a->lladdr);
	ifd->ifd_addr = d->lladdr;
	ifd->ifd_hwaddr = d->hwaddr;
	memcpy(ifd->ifd_name, name, len);
	const bool rep = if_platform()->is_rep != 0;
	// A replica's bundle has the master's device flags (not the request's
	// own control bits).
	ifd->ifd_flags = rep ? req->dev_flags : IFD_DOWN;
	if (rep)
		ifd->ifd_index = req->index;
	d->min_links = 1;
	d->min_bandwidth = 1;
	d->card_assoc = 0;
	d->lacp_actor_key = req->snmp_id;
	return if_pfe_ifd_stp_alloc(ifd, name, len, qzv_kernel_caps[QZV_CAP_ISREP0] || qzv_kernel_caps[QZV_CAP_ISREP1]);
}

// A frame the Ethernet layer built for the bundle leaves on a member.
int ae_ed_output(struct ether_dev *ed, struct mbuf *m)
{
	m->m_flags |= TTP_MF_FRAME;
	return if_pfe_ae_ttp_output(ed->ed_ifd, m);
}

namespace {

constexpr uint16_t AE_PORTTYPE_ETHER = 29, AE_PORTTYPE_ETHER_B = 187;

} // namespace

} // namespace

// A bundle unit's information items: the common ones, then on Ethernet
// bundles its ARP options (their error is returned) and on multichassis
// bundles its colour. Nothing for a delete.
int if_pfe_agg_iflinfo(int op, struct ifl_t *ifl, struct iff_info_builder *b)
{
	if (op == IFR_DELETE || ifl == nullptr || b == nullptr)
		return 0;
	if (int e = if_pfe_linfo_items(op, ifl, b))
		return e;
	const uint16_t pt = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_porttype : 0;
	if (b->kind != IFF_INFO_ITEMS)
		return 0;
	if (pt == AE_PORTTYPE_ETHER || pt == AE_PORTTYPE_ETHER_B) {
		if (int e = arp_iflinfo(op, ifl, b))
			return e;
		const struct lag_ifd_ops *ops = ae_of(ifl->ifl_dev) != nullptr ? ifl->ifl_dev->ifd_lag_ops : nullptr;
		if (ops != nullptr && ops->agg_iflinfo != nullptr)
			if (int e = ops->agg_iflinfo(ifl->ifl_dev, ifl, b))
				return e;
	}
	// a redundant logical tunnel's units are logical-tunnel units
	if (pt == IFDP_RLT)
		if (int e = lt_iflinfo(op, ifl, b))
			return e;
	// the backup learns whether the unit's membership change is under way
	struct if_obj_entry rep;
	const int n = if_pfe_agg_ifl_rep_info(ifl, &rep);
	return if_obj_index_item(b, &rep, (uint32_t)n);
}

// Slot 26 of the multichassis table: an unstacked unit's colour.
int mcae_agg_iflinfo(struct ifd_t *bundle, struct ifl_t *unit, struct iff_info_builder *b)
{
	if (!if_pfe_mcae_is_mcae_ifd(bundle) || ifl_is_stacked(unit))
		return 0;
	const struct agg_bundle *r = if_pfe_agg_get_bundle(unit);
	if (r == nullptr)
		return 0;
	rts_msg_info_rec *it = b->add(b->ctx, MCAE_ITEM_COLOR);
	if (it == nullptr)
		return ENOMEM;
	it->u.mc_ae_color.color_type = r->icl_color_type;
	it->u.mc_ae_color.color = r->icl_color;
	if (int e = mcae_icl_iflinfo(bundle, unit, b))
		return e;
	return ae_agg_iflinfo(bundle, unit, b);
}

const uint8_t ae_slow_macaddr[ETHER_ADDR_LEN] = { 0x01, 0x80, 0xc2, 0x00, 0x00, 0x02 };

int ae_generic_ifd_add(struct ae_ifd *d, const char *name, uint32_t len, void *varg)
{
	auto *arg = static_cast<struct ifd_add_arg *>(varg);
	if (arg == nullptr || arg->req == nullptr || len == 0 || len >= IFD_NAMELEN) {
		free(d, M_DEVBUF);
		return EINVAL;
	}
	// Before the request's items, which may carry the LACP options.
	lacp_aggr_init(&d->lacp, &d->ifd);
	int err = lag_ifd_add(d, name, len, arg->req);
	struct ifd_t *ifd = &d->ifd;
	if (err == 0)
		err = if_pfe_ifd_attach(ifd, &if_pfe_ae_driver);
	if (err == 0 && i802_filter_init(&ifd->ifd_filter, d->lladdr + 12, M_NOWAIT) != 0) {
		if (ae_traced(ifd))
			log(LOG_ERR, "%s: Failed to initialize mcast filter for %6D\n", ifd->ifd_name, d->lladdr + 12, ":");
		err = EINVAL;
	}
	// A replica's bundle names the master's STP record from its add on.
	if (err == 0)
		err = ae_ifd_items(ifd, arg->req);
	if (err != 0) {
		ae_free(d);
		return err;
	}
	ifd->ifd_iffconfig = ether_iffconfig;
	ifd->ifd_iffinfo = ether_iffinfo;
	ifd->ifd_iflitems = if_pfe_agg_iflinfo;
	ifd->ifd_iflpointchange = if_pfe_ae_iflpointchange;
	ifd->ifd_ifdpointchange = if_pfe_ae_ifdpointchange;
	ifd->ifd_ifl_update = if_pfe_ae_ifl_pfe_update;
	// The engines' layer-2 host packets of the bundle's units.
	ifd->ifd_input = ether_input_internal;
	ifd->ifd_statsop = if_pfe_ae_stat;
	ifd->ifd_mfilter = ae_mfilter;
	ifd->ifd_mnh_attach = use_agg_nh != 0 ? rt_pfe_nh_agg_mnh_attach : rt_pfe_nh_cont_mnh_attach;
	memcpy(d->ed.ed_mac, d->lladdr + 12, ETHER_ADDR_LEN);
	d->ed.ed_mtu = AE_MTU - ETHER_HDR_LEN;
	d->ed.ed_ifd = ifd;
	d->ed.ed_output = ae_ed_output;
	ifd->ifd_lladdr = &d->ed;
	ifd->ifd_devflags = 3;
	d->aeifd_lp_state = if_platform()->is_rep ? 8 : 1;
	d->aeifd_oldest_link = 255;
	if (d->lacp.actor_oper_key == 0)
		d->lacp.actor_oper_key = d->lacp.actor_admin_key = d->lacp_actor_key;
	// The slow protocols' group is the bundle's to receive (its members
	// take it as they join); a failure leaves the bundle without it.
	if (int e = ifd_filter_add(ifd, nullptr, I802_FULL_LEN, ae_slow_macaddr); e != 0)
		log(LOG_ERR, "%s: slow-protocol filter not added (error %d)\n", ifd->ifd_name, e);
	if (ifd_attach(ifd) != 0) {
		log(LOG_ERR, "ae_ifd_add: Failed to add ifd, no memory\n");
		ae_free(d);
		return ENOMEM;
	}
	ifd_change(ifd, 8);
	// The request's media settings, as a change would take them (its
	// items were taken above).
	if (lag_ifdconfig_change(ifd, arg->req, false) != 0) {
		log(LOG_ERR, "ae_ifd_add: Failed to config new ifd\n");
		ifd_detach(ifd);
		ae_free(d);
		return EINVAL;
	}
	if (if_pfe_trace_flags(ifd) & IF_PFE_TRACE_REFUSE)
		log(LOG_DEBUG, "ae_ifd_add: Added pseudo-nic %d,pic %d, port %d, chan %d, type %d(%s)\n",
		    (int)ifd->ifd_media.ifm_fpc_slot, (int)ifd->ifd_media.ifm_pic_slot, (int)arg->req->attrs->port,
		    (int)arg->req->attrs->channel, (int)ifd->ifd_media.ifm_porttype, flavour_of(ifd->ifd_media.ifm_porttype));
	arg->ifd = ifd;
	return 0;
}

int ae_ifd_add(const char *name, uint32_t len, void *varg)
{
	auto *d = static_cast<struct ae_ifd *>(malloc(sizeof(struct ae_ifd), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (d == nullptr)
		return ENOMEM;
	d->ifd.ifd_lag_ops = &ae_lag_ifd_ops;
	int e = ae_generic_ifd_add(d, name, len, varg);
	if (e == 0) {
		ae_lag_enhanced_mark(&d->ifd);
		if (d->ifd.ifd_agg_enh & IFD_AGG_ENHANCED)
			d->aeifd_flags |= AEIFD_LAG_ENHANCED;
	}
	return e;
}

namespace {

// The device flags a change may set (the rest stay), and the aggregate
// option bits; a replica also takes the master's state bits.
constexpr uint32_t LAG_TAKE = 0xE688AF06, LAG_TAKE_REP = 0xE68BAF0F;
constexpr uint8_t LAG_OPTIONS = 0x4D, LAG_OPT_MCAST = 0x1;

constexpr uint64_t LAG_MAX_BANDWIDTH = 128000000000000ull;   // bit/s
constexpr uint32_t LAG_TRACE_BAD = IF_PFE_TRACE_REFUSE;

void ae_recompute(struct ifd_t *bundle);

// The request's minimum links and bandwidth, the three configuration
// words and the card-association byte; the change bits they set (4), or
// an errno.
int lag_media_thresholds(struct ae_ifd *d, const struct ifd_req *req, struct ifd_media_blk *m, uint32_t *what)
{
	struct ifd_t *ifd = &d->ifd;
	const bool traced = ae_traced(ifd);
	const char *fn = "lag_ifdconfig_change";
	if ((m->min_links != 0 && m->min_links > ae_max_links) || (m->min_links == 0 && m->min_bandwidth != 0)) {
		if (traced)
			log(LOG_ERR, "%s: Illegal media change minimum-links (error %d)\n", fn, EINVAL);
		return EINVAL;
	}
	if (m->min_bandwidth > LAG_MAX_BANDWIDTH) {
		if (traced)
			log(LOG_ERR, "%s: Illegal media change minimum-bandwidth (error %d)\n", fn, EINVAL);
		return EINVAL;
	}
	if (m->min_links != 0) {
		if (d->ifd.ifd_lag_ops != nullptr && d->ifd.ifd_lag_ops->change_options != nullptr)
			if (int e = d->ifd.ifd_lag_ops->change_options(ifd, IFR_CHANGE, req, m))
				return e;
		if (m->w64 != d->cfg_word0 || m->b68 != d->cfg_word1 || m->w100 != d->cfg_word2) {
			d->cfg_word0 = m->w64;
			d->cfg_word1 = m->b68;
			d->cfg_word2 = m->w100;
			*what |= 0x4;
		}
		// Reported too: the backup and the peers keep the thresholds.
		if (m->min_links != d->min_links || m->min_bandwidth != d->min_bandwidth) {
			d->min_links = m->min_links;
			d->min_bandwidth = m->min_bandwidth;
			*what |= 0x4;
			ae_recompute(ifd);
		}
	}
	if (m->card_assoc != d->card_assoc) {
		d->card_assoc = m->card_assoc;
		*what |= 0x4;
	}
	return 0;
}

// A link-level address the bundle can take: a link-level socket address
// of an Ethernet-type link whose name fits in it.
bool lag_sdl_valid(const uint8_t *sdl)
{
	return sdl[0] >= SDL_MIN && sdl[1] == AF_LINK_FAM && sdl[8] == IFT_ETHER_T && sdl[9] + SDL_MIN <= sdl[0];
}

// A change of the bundle device: its flags and options, media settings,
// link-level address, SNMP index and configuration items, reported as one.
int lag_ifdconfig_change(struct ifd_t *ifd, const struct ifd_req *req, bool items)
{
	struct ae_ifd *d = ae_of(ifd);
	if (req == nullptr || d == nullptr)
		return EINVAL;
	const uint32_t take = if_platform()->is_rep != 0 ? LAG_TAKE_REP : LAG_TAKE;
	uint32_t what = 0;
	if (((ifd->ifd_flags ^ req->dev_flags) & take) != 0)
		what |= 0x2;
	struct ifd_pfe *rec = ifd->ifd_pfe;
	const uint32_t opts = rec == nullptr ? 0 : req->spec_given ? req->spec_flags : rec->mcast_flags;
	if (rec != nullptr && ((rec->mcast_flags ^ opts) & LAG_OPTIONS) != 0)
		what |= 0x2;
	if (rec != nullptr && ((rec->mcast_flags ^ opts) & LAG_OPT_MCAST) != 0) {
		if (int e = if_pfe_ifd_mcast_stats_toggle(ifd, "lag_ifdconfig_change", "allocated"))
			return e;
	}
	const struct ifd_attrs *a = req->attrs;
	// Refused before anything is taken.
	if (a != nullptr && a->lladdr != nullptr && !lag_sdl_valid(a->lladdr)) {
		if (if_pfe_trace_flags(ifd) & LAG_TRACE_BAD)
			log(LOG_CRIT, "%s: Bad media change (error %d)\n", ifd->ifd_name, EINVAL);
		return EINVAL;
	}
	// The change-options slot may rewrite the media settings: a copy.
	struct ifd_media_blk m = {};
	const bool media = a != nullptr && a->blk != nullptr;
	if (media) {
		m = *a->blk;
		if ((m.link != 0 && m.link != d->link_word) || m.linkflags != d->media_flags)
			what |= 0x4;
		if (int e = lag_media_thresholds(d, req, &m, &what))
			return e;
		if (m.link != 0)
			d->link_word = m.link;
		d->media_flags = m.linkflags;
	}
	if (a != nullptr && a->lladdr != nullptr) {
		const uint8_t *mac = a->lladdr + 12 + a->lladdr[9];
		if (memcmp(mac, d->lladdr + 12, ETHER_ADDR_LEN) != 0) {
			if (ae_traced(ifd))
				log(LOG_INFO, "%s: new %6D; previous %6D\n", ifd->ifd_name, mac, ":", d->lladdr + 12, ":");
			if (rec != nullptr && rec->driver != nullptr && rec->driver->lladdr != nullptr)
				rec->driver->lladdr(ifd, mac);
			sdl_fill(d->lladdr, a->lladdr);
			what |= 0x8;
		}
	}
	if (req->snmp_id != 0 && req->snmp_id != ifd->ifd_snmp_id)
		what |= 0x20;
	if (what & 0x2) {
		ifd->ifd_flags = (req->dev_flags & take) | (ifd->ifd_flags & ~take);
		if (rec != nullptr)
			rec->mcast_flags = (opts & LAG_OPTIONS) | (rec->mcast_flags & ~(uint32_t)LAG_OPTIONS);
	}
	if ((what & 0x4) && media && m.type != 0)
		ifd->ifd_media.ifm_type = m.type;
	// Once nothing refused the change: the members' downloads carry the static link protection.
	if (const agg_parent_options_rec *o = ae_parent_options(req)) {
		static_assert(sizeof(*o) == AE_PARENT_OPTIONS_LEN);
		memcpy(d->aeifd_parent_options, o, sizeof(d->aeifd_parent_options));
		ae_lp_parent_options(ifd, o);
	}
	// Link protection's switch or revert among them, once the rest is taken.
	int err = items ? ae_ifd_items(ifd, req) : 0;
	if ((what & 0x2e) != 0) {
		if (what & 0x20) {
			snmp_ifd_node_delete(ifd->ifd_snmp_id);
			ifd->ifd_snmp_id = req->snmp_id;
			if (d->ifd.ifd_lag_ops != nullptr && d->ifd.ifd_lag_ops->change_lacp_id != nullptr)
				d->ifd.ifd_lag_ops->change_lacp_id(ifd);
		}
		ifd_change(ifd, what & 0x2e);
		if (what & 0x0a)
			ether_ifchange(ifd, what);
	}
	return err;
}

int lag_ifdconfig(struct ifd_t *ifd, int op, void *request)
{
	switch (op) {
	case IFR_CHANGE:
		return lag_ifdconfig_change(ifd, static_cast<const struct ifd_req *>(request), true);
	case IFR_DELETE: {
		// The common delete refuses while units remain; nothing of the
		// bundle (its members' LACP records among it) goes before that is
		// settled. Then the flavour's part, the common delete, and the
		// bundle's own records.
		if (!patricia_isempty(&ifd->ifd_ifl_root))
			return if_pfe_ifdconfig_delete(ifd);
		struct ae_ifd *d = ae_of(ifd);
		if (d != nullptr && d->ifd.ifd_lag_ops != nullptr && d->ifd.ifd_lag_ops->ifdconfig_delete != nullptr)
			d->ifd.ifd_lag_ops->ifdconfig_delete(ifd);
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

// The flavour's unit items (slot 2), none without a hook.
int ae_ifl_tlv_config(struct ifd_t *ifd, struct ifl_t *unit, const struct ifd_req *req, int op)
{
	const struct ae_ifd *d = ae_of(ifd);
	if (d == nullptr || d->aeops == nullptr || d->aeops->ifl_tlv_config == nullptr || req == nullptr)
		return 0;
	return d->aeops->ifl_tlv_config(ifd, unit, req, op);
}

// A bundle unit carries its member table from its add to its delete; it
// cannot go while members or container next hops hold it.
namespace {

// Whether a unit change's tags move the unit to another VLAN (its id, its
// inner tag or its tag count).
bool ae_vlan_changes(const struct ifl_t *ifl, const uint8_t *want)
{
	const auto *b = reinterpret_cast<const struct ether_vtag *>(want);
	if (b == nullptr || be16dec(b->outer_vid) == ETHER_VID_NONE)
		return false;
	const auto *a = reinterpret_cast<const struct ether_vtag *>(ifl->ifl_vtag);
	if (a == nullptr || be16dec(a->outer_vid) == ETHER_VID_NONE || ether_vid_key(ifl->ifl_vtag) != ether_vid_key(want))
		return true;
	return be16dec(a->tag_count) != be16dec(b->tag_count);
}

} // namespace

int lag_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	switch (op) {
	case IFR_ADD: {
		int err = ether_iflconfig(ifd, ifl, op, varg);
		auto *arg = static_cast<struct ifl_config_arg *>(varg);
		if (err != 0 || arg->result == nullptr)
			return err;
		const struct ae_ifd *d = ae_of(ifd);
		const struct lag_ifd_ops *ops = d != nullptr ? d->ifd.ifd_lag_ops : nullptr;
		const uint32_t len = ops != nullptr && ops->ifl_config_alloc_add != nullptr ? ops->ifl_config_alloc_add(ifd)
											 : (uint32_t)sizeof(struct agg_bundle);
		if (if_pfe_agg_bundle_create(arg->result, len) == nullptr) {
			ether_iflconfig(ifd, arg->result, IFR_DELETE, nullptr);
			arg->result = nullptr;
			return ENOMEM;
		}
		if (ops != nullptr && ops->ifl_config_add != nullptr)
			ops->ifl_config_add(arg->result);
		// A unit whose items are refused does not stay half made.
		if ((err = ae_ifl_tlv_config(ifd, arg->result, arg->req, 1)) != 0 ||
		    (err = ae_ifl_items(ifd, arg->result, arg->req)) != 0) {
			(void)if_pfe_agg_bundle_destroy(arg->result);
			ether_iflconfig(ifd, arg->result, IFR_DELETE, nullptr);
			arg->result = nullptr;
			return err;
		}
		// The unit's state is its members' from the start (a multichassis
		// bundle's record decides its units' own).
		if (!(if_pfe_mcae_is_mcae_ifd(ifd) && d->mcae != nullptr))
			ae_bundlestate_ifl_change(nullptr, arg->result);
		if_pfe_agg_rep_membership_change(arg->result);
		// the links that named the unit before it was made join it now
		agg_bundle_assoc_links(ifd, arg->result, IFR_ADD);
		return 0;
	}
	case IFR_CHANGE: {
		auto *arg = static_cast<struct ifl_config_arg *>(varg);
		// The members carry the unit on its VLAN: it stays while they do.
		if (ifl != nullptr && arg != nullptr && arg->lreq != nullptr && ae_vlan_changes(ifl, arg->lreq->vtag) &&
		    agg_num_child_links(ifl) != 0)
			return EINVAL;
		int err = ether_iflconfig(ifd, ifl, op, varg);
		if (err != 0 || ifl == nullptr)
			return err;
		if ((err = ae_ifl_tlv_config(ifd, ifl, arg != nullptr ? arg->req : nullptr, 2)) != 0)
			return err;
		if ((err = ae_ifl_items(ifd, ifl, arg != nullptr ? arg->req : nullptr)) != 0)
			return err;
		if_pfe_agg_rep_membership_change(ifl);
		return 0;
	}
	case IFR_DELETE: {
		if (ifl == nullptr)
			return EINVAL;
		// a unit with families stays whole: nothing of it goes
		if (ifl->ifl_family != nullptr)
			return EISCONN;
		if (const struct lag_ifd_ops *ops = ifd->ifd_lag_ops; ops != nullptr && ops->iflconfig_delete != nullptr)
			ops->iflconfig_delete(ifl);
		// Its links leave it and wait for it to come back; a stacked unit's
		// members leave with it.
		agg_bundle_assoc_links(ifd, ifl, IFR_DELETE);
		if_pfe_ae_destroy_agg_bundle(ifl);
		int err = if_pfe_agg_bundle_destroy(ifl);
		if (err != 0 && err != ENOENT) {
			// container next hops still hold it: the links come back
			agg_bundle_assoc_links(ifd, ifl, IFR_ADD);
			return err;
		}
		return ether_iflconfig(ifd, ifl, op, varg);
	}
	case IFR_GET: {
		// Query 1: the stack entry a stacked unit of the bundle needs;
		// the stack-size walk (0) finds none of the unit's own.
		auto *q = static_cast<uint32_t *>(varg);
		if (q == nullptr || *q > 1)
			return EOPNOTSUPP;
		*q = *q == 1 ? AGG_STACK_BUNDLE_LEN : 0;
		return 0;
	}
	default:
		return ether_iflconfig(ifd, ifl, op, varg);
	}
}

struct ifd_add_entry ifd_ae_add;
struct ifd_add_entry ifd_ats_add;

// An aggregated tunnel-services bundle: an aggregated-Ethernet device
// whose units take only the services families.
// Its device items are taken as given and change nothing of it.
int ats_ifdconfig_tlv(uint32_t, struct ifd_t *, const uint8_t *, const struct if_info_item *) { return 0; }
const struct ae_ifd_ops ats_ifd_ops = { .ifdconfig_tlv = ats_ifdconfig_tlv };

int ats_ifd_add(const char *name, uint32_t len, void *varg)
{
	auto *d = static_cast<struct ae_ifd *>(malloc(sizeof(struct ae_ifd), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (d == nullptr)
		return ENOMEM;
	d->ifd.ifd_lag_ops = &ats_lag_ifd_ops;
	d->aeops = &ats_ifd_ops;
	int err = ae_generic_ifd_add(d, name, len, varg);
	if (err != 0)
		return err;
	struct ifd_t *ifd = static_cast<struct ifd_add_arg *>(varg)->ifd;
	d->aeifd_flavour |= AE_FLAVOUR_ATS;
	ifd->ifd_iffconfig = ats_iffconfig;
	ifd->ifd_iffinfo = nullptr;
	return 0;
}

// The IF Management rows of the aggregated-Ethernet module.
const struct if_pfe_msg_desc ae_msg_block[] = {
	{ 87, IF_MSG_KEY_IFL, "Ae add IFL" },
	{ 88, IF_MSG_KEY_IFL, "Ae remove IFL" },
	{ 89, IF_MSG_KEY_IFL, "Ae get info" },
	{ 174, IF_MSG_KEY_IFD, "Fab set remote chassis info" },
	{ 0, 0, nullptr },
};


// A module of the aggregated-Ethernet family: its device type first, then
// the message rows and LACP (the first of the modules to load registers
// them; LACP starts once).
int ae_family_initialize(struct ifd_add_entry *e, const char *name, int (*add)(const char *, uint32_t, void *))
{
	strlcpy(e->name, name, sizeof(e->name));
	e->add = add;
	ifd_add_register(e);
	if_pfe_msg_register(ae_msg_block);
	lacp_initialize();
	return 0;
}

int ats_initialize(void) { return ae_family_initialize(&ifd_ats_add, "ats", ats_ifd_add); }

} // namespace

uint8_t if_pfe_ae_link_protect(struct ifd_t *bundle)
{
	const struct ae_ifd *d = ae_of(bundle);
	return d != nullptr ? d->link_protect : 0;
}

namespace {

constexpr uint32_t AE_MEMBER_DOWN = 0x0b;   // hard down, ASIC error or link down

bool member_ifd_down(const struct ifd_t *ifd) { return (ifd->ifd_flags & AE_MEMBER_DOWN) != 0; }

// Whether the member's LACP holds it out of the bundle (LACP off holds
// nothing).
bool lacp_holds(struct ifd_t *bundle, const struct ifd_t *md)
{
	struct ae_ifd *d = ae_of(bundle);
	return d != nullptr && !lacp_port_may_carry(lacp_member_find(&d->lacp, md));
}

bool bfd_state_up(uint8_t st) { return st == BFD_STATE_UP || st == BFD_STATE_INIT_UP; }

// Whether micro-BFD holds the member out: configured on the bundle and
// the member's session neither up nor starting up.
bool bfd_holds(struct ifd_t *bundle, const struct ifd_t *md)
{
	struct ae_ifd *d = ae_of(bundle);
	if (d == nullptr || d->aeifd_bfd == nullptr)
		return false;
	const struct ae_cifd_t *p = lacp_member_find(&d->lacp, md);
	return p == nullptr || !bfd_state_up(p->bfd_state);
}

bool member_held(struct ifd_t *bundle, const struct ifd_t *md) { return lacp_holds(bundle, md) || bfd_holds(bundle, md); }

// Whether the member stands by for LACP (waiting or attached while the
// bundle lets standbys count): it counts toward the bundle's state but
// carries nothing, so it adds no speed.
bool lacp_standby(struct ifd_t *bundle, const struct ifd_t *md)
{
	struct ae_ifd *d = ae_of(bundle);
	const struct ae_cifd_t *p = d != nullptr ? lacp_member_find(&d->lacp, md) : nullptr;
	return p != nullptr && d->lacp.options.mode != LACP_MODE_OFF &&
	    (p->mux_state == LACP_MUX_WAITING || p->mux_state == LACP_MUX_ATTACHED);
}

// Whether a member device's card went offline (marked in any of its
// links).
bool member_card_gone(struct ifd_t *bundle, const struct ifd_t *md);

// The other member of a link-protection pair (link 1 for 0, 0 for 1 and
// for every other link), when its owning stack member is gone: the pair's
// survivor then counts whatever its role.
bool pair_owner_absent(struct ifd_t *bundle, const struct ifd_t *md, bool missing_too)
{
	const uint8_t i = md->ifd_agg_link_index, other = i < 2 ? (uint8_t)(1 - i) : 0;
	struct ifd_t *peer = nullptr;
	agg_walk_member_ifds(bundle, [&](struct ifd_t *m) {
		if (m != md && m->ifd_agg_link_index == other)
			peer = m;
	});
	return peer == nullptr ? missing_too : if_pfe_cont_owner_member_absent(peer) != 0;
}

} // namespace

// A member without its LACP record, or one that LACP or micro-BFD holds,
// stays out.
int ae_ignore_link(struct ifd_t *bundle, struct ifd_t *member)
{
	struct ae_ifd *d = ae_of(bundle);
	if (d == nullptr || member == nullptr || lacp_member_find(&d->lacp, member) == nullptr)
		return 1;
	return member_held(bundle, member) || member_card_gone(bundle, member) ? 1 : 0;
}

namespace {

bool member_card_gone(struct ifd_t *bundle, const struct ifd_t *md)
{
	for (struct ifl_t *unit = ifl_findnext(bundle, nullptr); unit != nullptr; unit = ifl_findnext(bundle, unit)) {
		struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
		for (uint32_t i = 0; b != nullptr && i < AGG_MAX_LINKS; i++)
			if (b->link[i].ifl != nullptr && b->link[i].ifl->ifl_dev == md &&
			    (b->link[i].lp_flags & AE_LP_CARD_GONE) == AE_LP_CARD_GONE)
				return true;
	}
	return false;
}

} // namespace

// The bundle device is up while its up members carry the required
// bandwidth: min_links times the slowest up member, and at least
// min_bandwidth.
void ae_bundlestate_ifd_change(struct ifd_t *bundle)
{
	struct ae_ifd *d = ae_of(bundle);
	if (d == nullptr)
		return;
	uint8_t count = 0;
	uint64_t smallest = 0, up_bw = 0, fwd_bw = 0;
	bool any = false;
	const bool reth_only = if_pfe_reth_counts_active_only(bundle);
	agg_walk_member_ifds(bundle, [&](struct ifd_t *md) {
		if (member_ifd_down(md))
			return;
		const uint64_t speed = md->ifd_media.ifm_speed;
		if (!any || speed < smallest)
			smallest = speed;
		any = true;
		if (member_card_gone(bundle, md) || lacp_holds(bundle, md))
			return;
		// Link protection counts its active members only, and so does an
		// enabled redundant-Ethernet bundle.
		if (d->link_protect != 0 && !ae_lp_member_active(bundle, md) &&
		    !(owner_check_platform() && pair_owner_absent(bundle, md, false)))
			return;
		if (reth_only && !ae_lp_member_active(bundle, md))
			return;
		if (bfd_holds(bundle, md)) {
			if (mbfd_debug)
				log(LOG_DEBUG, "%s: MBFD-AE(%s): Not considering %s as an up link since bfd is down\n", __func__,
				    bundle->ifd_name, md->ifd_name);
			return;
		}
		count++;
		up_bw += speed;
		if (!lacp_standby(bundle, md) ||
		    (owner_check_platform() && d->lacp.options.lacp_link_protection != 0 && pair_owner_absent(bundle, md, true)))
			fwd_bw += speed;
	});
	// A mixed-rate bundle's members differ in speed: only its minimum
	// bandwidth says what it needs.
	uint64_t required = (bundle->ifd_agg_opts & AE_AGG_MIXED_RATE) != 0 ? 0 : (uint64_t)d->min_links * smallest;
	if (required < d->min_bandwidth)
		required = d->min_bandwidth;
	(void)ae_upd_oldest_child_link(bundle);
	// Members that lost their link or LACP start their sessions again.
	if (d->aeifd_bfd != nullptr)
		ae_reset_child_mbfd_state(bundle, 0, 0);
	const bool down = (bundle->ifd_flags & IFD_DOWN) != 0;
	// A bundle without a member is never up, whatever its thresholds
	// (minimum links with no minimum bandwidth would ask for nothing).
	if (count == 0)
		required = up_bw + 1;
	if (down && up_bw >= required) {
		bundle->ifd_flags &= ~IFD_DOWN;
		bundle->ifd_media.ifm_speed = fwd_bw;
	} else if (!down && up_bw < required) {
		bundle->ifd_flags |= IFD_DOWN;
		bundle->ifd_media.ifm_speed = 0;
		log(LOG_WARNING,
		    "%s: bundle %s: bundle IFD minimum bandwidth|minimum linksnot met, Bandwidth (Current : Required) %llu : "
		    "%llu Number of links (Current : Required) %d : %d \n",
		    __func__, bundle->ifd_name, (unsigned long long)up_bw, (unsigned long long)d->min_bandwidth, (int)count,
		    (int)d->min_links);
	} else {
		if (!down && fwd_bw != bundle->ifd_media.ifm_speed) {
			bundle->ifd_media.ifm_speed = fwd_bw;
			ifd_change(bundle, 4);
		}
		return;
	}
	ifd_change(bundle, 7);
	if (ae_traced(bundle))
		log(LOG_WARNING, "%s: bundle %s: bundle IFD state changed to %s\n", __func__, bundle->ifd_name,
		    (bundle->ifd_flags & IFD_DOWN) != 0 ? "DOWN" : "UP");
	ether_ifchange(bundle, 2);
}

bool ae_cifd_active(const struct ae_cifd_t *port) { return port != nullptr && (port->lp_flags & AEC_LP_ACTIVE) != 0; }

int ae_member_carry_state(struct ifd_t *bundle, struct ifd_t *member, struct ae_carry_state *out)
{
	struct ae_ifd *d = ae_of(bundle);
	if (d == nullptr)
		return EINVAL;
	const struct ae_cifd_t *p = lacp_member_find(&d->lacp, member);
	if (p == nullptr)
		return ENOENT;
	out->bfd_down = bfd_holds(bundle, member);
	out->may_carry = !lacp_holds(bundle, member) && !out->bfd_down;
	out->protect = d->link_protect != 0;
	out->active = ae_cifd_active(p);
	return 0;
}

void ae_reset_child_mbfd_state(struct ifd_t *bundle, int force, int notify)
{
	struct ae_ifd *d = ae_of(bundle);
	if (d == nullptr)
		return;
	for (struct ae_cifd_t *p : d->lacp.member) {
		struct ifd_t *md = p != nullptr && p->link != nullptr ? p->link->aec_ifd : nullptr;
		if (md == nullptr)
			continue;
		// The engines' link reports set the down bit, not the DCD bit: either
		// means the link is gone.
		const bool hw_down = member_ifd_down(md), absent = if_pfe_msg_ifd_present(md) != 0,
			   no_lacp = lacp_holds(bundle, md);
		if (force == 0 && !hw_down && !absent && !no_lacp)
			continue;
		const uint8_t prev = p->bfd_state;
		if (mbfd_debug)
			log(LOG_DEBUG, "%s: MBFD-STATE: resetting bfd state of %s to %s prev %s [%u,%u,%u]\n", __func__,
			    md->ifd_name, "INIT_DOWN", bfd_state_to_string(prev), hw_down ? 1u : 0u, absent ? 1u : 0u,
			    no_lacp ? 1u : 0u);
		p->bfd_state = BFD_STATE_INIT_DOWN;
		if (notify != 0 && !bfd_state_up(prev))
			agg_linkstate_ifd_change(md);
		if (force != 0)
			ifd_change(md, 17);
	}
}

bool owner_check_platform(void)
{
	const uint32_t *caps = qzv_cap_p != nullptr ? qzv_cap_p : qzv_kernel_caps;
	if (caps[QZV_CAP_MC_VC] == 0)
		return false;
	const uint32_t t = qzv_product_type;
	return t == 21 || t == 33 || t == 48 || t == 88 || t == 89 || (t >= 120 && t <= 123) || t == 128 || t == 137 ||
	    t == 138 || (t >= 149 && t <= 152) || t == 166 || t == 170;
}

bool is_aggregate_mix_rate_ether_ifl(const struct ifl_t *ifl)
{
	const struct ifd_t *d = ifl != nullptr ? ifl->ifl_dev : nullptr;
	return d != nullptr && d->ifd_media.ifm_porttype == AE_PORT_TYPE &&
	    (d->ifd_agg_opts & (AE_AGG_MIXED_RATE | AE_AGG_MIXED_MODE)) != 0;
}

bool ifd_is_ae_bundle(const struct ifd_t *ifd) { return ae_of(const_cast<struct ifd_t *>(ifd)) != nullptr; }

namespace {

// One bundle with members on a card that went offline: those members
// leave its counts, and it is evaluated again.
void ae_bundle_card_down(struct ifd_t *d, struct pic *p)
{
	if (ae_of(d) == nullptr)
		return;
	bool marked = false;
	for (struct ifl_t *unit = ifl_findnext(d, nullptr); unit != nullptr; unit = ifl_findnext(d, unit)) {
		struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
		for (uint32_t i = 0; b != nullptr && i < AGG_MAX_LINKS; i++) {
			struct agg_member &m = b->link[i];
			if (m.ifl == nullptr)
				continue;
			if (m.ifl->ifl_dev == nullptr) {
				log(LOG_ERR, "%s link %d is NULL", "if_pfe_ae_check_and_process_bundle_down", (int)i);
				continue;
			}
			if (pic_pfe_ifd_pic(m.ifl->ifl_dev) == p) {
				m.lp_flags |= AE_LP_CARD_GONE;
				marked = true;
			}
		}
	}
	if (!marked)
		return;
	ae_bundlestate_ifd_change(d);
	for (struct ifl_t *u = ifl_findnext(d, nullptr); u != nullptr; u = ifl_findnext(d, u))
		ae_bundlestate_ifl_update(nullptr, u);
}

} // namespace

// Only the bundles the card's association lists: the others learn of
// their members through the members' link reports.
void if_pfe_ae_check_and_process_bundle_down(struct pic *p)
{
	ae_pic_assoc_walk(p, ae_bundle_card_down);
}

int ae_initialize(void) { return ae_family_initialize(&ifd_ae_add, "ae", ae_ifd_add); }

int if_ae_modevent(struct module *, int event, void *arg) { return modevent_load_once("if_ae", event, arg); }
moduledata_t if_ae_mod = { "if_ae", if_ae_modevent, reinterpret_cast<void *>(ae_initialize) };
DECLARE_MODULE(if_ae, if_ae_mod, 0x7000000, 0xfffffff);

int if_ats_modevent(struct module *, int event, void *arg) { return modevent_load_once("if_ats", event, arg); }
moduledata_t if_ats_mod = { "if_ats", if_ats_modevent, reinterpret_cast<void *>(ats_initialize) };
DECLARE_MODULE(if_ats, if_ats_mod, 0x7000000, 0xfffffff);

namespace {

constexpr int AE_TAG_MEMBER = 106;            // 16-bit member device index
constexpr int AE_TAG_40 = 40, AE_TAG_38 = 38; // a frame sent whatever the link state
constexpr uint32_t MEMBER_DOWN = 0x0f;

// The member link at a link index of a bundle device's table: member
// links in the order of the bundle's units and their link indexes.
struct ae_link {
	struct ifl_t *unit;     // the bundle unit
	struct ifl_t *member;   // the member's unit
	uint32_t index;         // link index within the bundle device
};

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

} // namespace

struct ifd_t *ae_parent_of(struct ifd_t *member)
{
	struct ifd_t *bundle = member != nullptr ? member->ifd_agg_parent : nullptr;
	return bundle != nullptr && ifd_is_ae_bundle(bundle) ? bundle : nullptr;
}

// No micro-BFD runs here: a member may carry traffic while it is
// physically up in its bundle and its LACP, when on, lets it.
bool ae_check_if_link_up(struct ifd_t *member)
{
	if (member == nullptr) {
		log(LOG_ERR, "%s: cifd NULL!!\n", "ae_check_if_link_up");
		return false;
	}
	struct ifd_t *bundle = ae_parent_of(member);
	if (bundle == nullptr) {
		log(LOG_ERR, "%s: pifd NULL!!\n", "ae_check_if_link_up");
		return false;
	}
	return (member->ifd_flags & 0x0b) == 0 && !member_held(bundle, member);
}

struct ifd_t *lag_get_first_link(struct ifd_t *bundle)
{
	struct ifd_t *first = nullptr;
	ae_walk_links(bundle, [&](const struct ae_link &l) {
		first = l.member->ifl_dev;
		return first != nullptr;
	});
	return first;
}

void lag_ifl_resend_comp_nhs(struct ifl_t *unit)
{
	if (unit != nullptr)
		ifl_assoc_member_change(unit);
}

void lag_ifd_resend_comp_nhs(struct ifd_t *bundle, void *)
{
	for (struct ifl_t *u = bundle != nullptr ? ifl_findnext(bundle, nullptr) : nullptr; u != nullptr;
	     u = ifl_findnext(bundle, u))
		lag_ifl_resend_comp_nhs(u);
}

void ae_resend_comp_nhs(struct ifd_t *bundle, void *arg) { lag_ifd_resend_comp_nhs(bundle, arg); }

void ae_ifl_resend_comp_nhs(struct ifl_t *unit)
{
	lag_ifl_resend_comp_nhs(unit);
	(void)mnh_report_membership_change_on_parent_ifl(unit);
}

namespace {

bool earlier(const struct if_time &a, const struct if_time &b)
{
	return a.sec < b.sec || (a.sec == b.sec && a.usec < b.usec);
}

// When a member started carrying: its device's last change, or with LACP
// the later of that and its move into collecting-distributing.
struct if_time carrying_since(const struct ae_cifd_t *p, const struct ifd_t *md, bool lacp_on)
{
	struct if_time t = md->ifd_change_time;
	if (lacp_on && p->cd_change_time > (time_t)t.sec) {
		t.sec = (int32_t)p->cd_change_time;
		t.usec = 0;
	}
	return t;
}

} // namespace

struct ifd_t *ae_upd_oldest_child_link(struct ifd_t *bundle)
{
	struct ae_ifd *d = ae_of(bundle);
	if (d == nullptr)
		return nullptr;
	const bool owners = owner_check_platform();
	const bool lacp_on = d->lacp.options.mode != LACP_MODE_OFF;
	d->aeifd_oldest_link = 255;
	struct ifd_t *best = nullptr;
	struct if_time best_at = {};
	const struct ae_cifd_t *fallback = nullptr;
	for (uint32_t i = 0; i < LACP_MAX_LINKS; i++) {
		const struct ae_cifd_t *p = d->lacp.member[i];
		struct ifd_t *md = p != nullptr && p->link != nullptr ? p->link->aec_ifd : nullptr;
		if (md == nullptr || (md->ifd_flags & AE_MEMBER_DOWN) != 0 ||
		    (owners && if_pfe_cont_owner_member_absent(md) != 0))
			continue;
		const bool bfd_ok = d->aeifd_bfd == nullptr || bfd_state_up(p->bfd_state);
		if (lacp_on && p->mux_state != LACP_MUX_COLLECTING_DISTRIBUTING) {
			// With fast failover a stacked system keeps the member nearest
			// collecting as a last resort.
			if (owners && d->lacp.options.fast_failover != 0 && bfd_ok &&
			    (fallback == nullptr ||
				(p->mux_state < LACP_MUX_COLLECTING_DISTRIBUTING && p->mux_state > fallback->mux_state)))
				fallback = p;
			continue;
		}
		if (!bfd_ok) {
			if (mbfd_debug)
				log(LOG_DEBUG, "%s: MBFD-AE(%s): bfd is down on %s so not considering this as oldest link\n",
				    "ae_upd_oldest_child_link", bundle->ifd_name, md->ifd_name);
			continue;
		}
		const struct if_time at = carrying_since(p, md, lacp_on);
		if (best == nullptr || earlier(at, best_at)) {
			best = md;
			best_at = at;
			d->aeifd_oldest_link = (uint8_t)i;
		}
	}
	if (best != nullptr)
		return best;
	return fallback != nullptr ? fallback->link->aec_ifd : nullptr;
}

// The remembered oldest member while it may still carry, else the member
// that has carried longest.
struct ifd_t *ae_get_an_up_link(struct ifd_t *bundle)
{
	struct ae_ifd *d = ae_of(bundle);
	if (d == nullptr)
		return nullptr;
	const uint32_t i = d->aeifd_oldest_link;
	const struct ae_cifd_t *p = i < LACP_MAX_LINKS ? d->lacp.member[i] : nullptr;
	struct ifd_t *md = p != nullptr && p->link != nullptr ? p->link->aec_ifd : nullptr;
	if (md != nullptr && (md->ifd_flags & MEMBER_DOWN) == 0 && !lacp_holds(bundle, md) && !bfd_holds(bundle, md) &&
	    !(owner_check_platform() && if_pfe_cont_owner_member_absent(md) != 0))
		return md;
	return ae_upd_oldest_child_link(bundle);
}

// The member carrying the bundle's host packets: link protection's active
// member, the flavour's choice, else the member that has carried longest.
struct ifd_t *ae_get_forwarding_link(struct ifd_t *bundle)
{
	struct ae_ifd *d = ae_of(bundle);
	if (d == nullptr)
		return nullptr;
	if (d->link_protect != 0)
		return ae_get_active_link(bundle);
	if (d->aeops != nullptr && d->aeops->get_forwarding_link != nullptr)
		return d->aeops->get_forwarding_link(bundle);
	return ae_get_an_up_link(bundle);
}

namespace {

uint32_t stack_link_of(const struct agg_bundle *b, const struct ifd_t *member)
{
	for (uint32_t link = 0; link < AGG_MAX_LINKS; link++)
		if (b->link[link].ifl != nullptr && b->link[link].ifl->ifl_dev == member)
			return link;
	return AGG_MAX_LINKS;
}

} // namespace

struct ifd_t *ae_stack_target_link(struct ifd_t *bundle, struct ifl_t *unit)
{
	struct ae_ifd *d = ae_of(bundle);
	struct agg_stack_bundle *sb = if_pfe_agg_get_stack_bundle(unit);
	if (d == nullptr || sb == nullptr || sb->bundle == nullptr)
		return nullptr;
	const bool lacp_on = d->lacp.options.mode != LACP_MODE_OFF;
	struct ifd_t *best = nullptr;
	uint32_t best_weight = UINT32_MAX;
	for (uint32_t link = 0; link < AGG_MAX_LINKS; link++) {
		struct ifl_t *m = sb->bundle->link[link].ifl;
		struct ifd_t *md = m != nullptr ? m->ifl_dev : nullptr;
		if (md == nullptr || (md->ifd_flags & MEMBER_DOWN) != 0)
			continue;
		if (lacp_on) {
			const struct ae_cifd_t *p = lacp_member_find(&d->lacp, md);
			if (p == nullptr || p->mux_state != LACP_MUX_COLLECTING_DISTRIBUTING)
				continue;
		}
		uint32_t weight = AE_INTF_WEIGHT_DEFAULT;
		if ((sb->weight_set & (1ull << link)) != 0)
			weight = sb->aggstackbndl_cifl_weight[link];
		else
			log(LOG_DEBUG, "%s: cifl not found, assume AE_INTF_WEIGHT_DEFAULT, gt_err %d, ifl idx %d, link idx %d\n",
			    "if_pfe_ae_ttp_output", ENOENT, (int)unit->ifl_index, (int)link);
		// a weight of 0 is refused with the member list
		if (weight != 0 && weight < best_weight) {
			best_weight = weight;
			best = md;
		}
	}
	return best;
}

int if_pfe_ae_ttp_output(struct ifd_t *bundle, struct mbuf *m)
{
	struct ifd_t *member = nullptr;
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
		if ((m->m_flags & TTP_MF_FRAME) && m_tag_find(m, AE_TAG_40, nullptr) != nullptr &&
		    m_tag_find(m, AE_TAG_38, nullptr) != nullptr)
			member = lag_get_first_link(bundle);
		if (member == nullptr) {
			m_freem(m);
			return ENETDOWN;
		}
	}
	struct ifl_t *out = m->m_pkthdr.fwdidx != 0 ? ifl_get_by_index(m->m_pkthdr.fwdidx) : nullptr;
	struct ifl_t *unit = out != nullptr ? ifl_get_aeifl(out) : nullptr;
	if (unit == nullptr)
		return EOPNOTSUPP;
	if (ifl_is_stacked(unit)) {
		// A stacked unit sends on its own members: a targeted one on its
		// lightest usable member, another on the member chosen above.
		struct agg_stack_bundle *sb = if_pfe_agg_get_stack_bundle(unit);
		if (sb == nullptr)
			return ENODEV;
		const uint8_t *entry = static_cast<const uint8_t *>(ifl_get_stack_entry(unit, IFL_STACK_ID_AGGREGATE));
		if (entry != nullptr && entry[IFL_STACK_AGG_TARGETED] != 0)
			member = ae_stack_target_link(bundle, unit);
		else if (sb->bundle == nullptr || stack_link_of(sb->bundle, member) >= AGG_MAX_LINKS)
			member = nullptr;
		if (member == nullptr)
			return ENODEV;
		return if_pfe_ttp_output(member, m);
	}
	bool in_unit = ae_walk_links(bundle, [&](const struct ae_link &l) {
		return l.unit == unit && l.member->ifl_dev == member;
	});
	if (!in_unit)
		return ENODEV;
	uint32_t bytes = (m->m_flags & M_PKTHDR) != 0 ? (uint32_t)m->m_pkthdr.len : 0;
	int error = if_pfe_ttp_output(member, m);
	if (error == 0)
		ae_incr_local_output_stats(unit, member, bytes);
	return error;
}

// A frame an engine received on a member link belongs to its bundle unit.
struct ifl_t *if_pfe_ae_input_unit(struct ifl_t *rcv)
{
	uint32_t link = 0;
	struct agg_bundle *b = rcv != nullptr ? if_pfe_agg_bundle_of_member(rcv, &link) : nullptr;
	return b != nullptr && b->ifl != nullptr && ifd_is_ae_bundle(b->ifl->ifl_dev) ? b->ifl : rcv;
}

namespace {

// The bundle unit's member units that may carry it: unit and device up.
uint32_t ae_bundlestate_is_ifl_up(struct ifl_t *ifl)
{
	struct agg_bundle *b = if_pfe_agg_get_bundle(ifl);
	uint32_t n = 0;
	for (uint32_t i = 0; b != nullptr && i < AGG_MAX_LINKS; i++) {
		struct ifl_t *m = b->link[i].ifl;
		if (m == nullptr || (m->ifl_flags & AE_MEMBER_DOWN) != 0 || m->ifl_dev == nullptr ||
		    member_ifd_down(m->ifl_dev) || lacp_holds(ifl->ifl_dev, m->ifl_dev) ||
		    (owner_check_platform() && if_pfe_cont_owner_member_absent(m->ifl_dev) != 0))
			continue;
		const bool active = ae_lp_member_active(ifl->ifl_dev, m->ifl_dev);
		if (if_pfe_ae_link_protect(ifl->ifl_dev) != 0 && !active &&
		    !(owner_check_platform() && pair_owner_absent(ifl->ifl_dev, m->ifl_dev, false)))
			continue;
		if (if_pfe_reth_counts_active_only(ifl->ifl_dev) && !active)
			continue;
		if (bfd_holds(ifl->ifl_dev, m->ifl_dev)) {
			if (mbfd_debug)
				log(LOG_DEBUG, "%s: MBFD-AE(%s):ifl %s.%u is down as bfd is down\n", __func__, ifl->ifl_dev->ifd_name,
				    m->ifl_dev->ifd_name, m->ifl_subunit);
			continue;
		}
		n++;
	}
	return n;
}

// A bundle unit follows its members: up once min_links of them are, down
// (when it may go down) below that; its bandwidth is the bundle's speed.
void ae_bundlestate_ifl_change_internal(void *notify, struct ifl_t *ifl, bool may_go_down)
{
	struct ae_ifd *d = ifl != nullptr ? ae_of(ifl->ifl_dev) : nullptr;
	if (d == nullptr || if_pfe_agg_get_bundle(ifl) == nullptr || ifl_is_stacked(ifl))
		return;
	struct ifd_t *bundle = ifl->ifl_dev;
	const bool up = ae_bundlestate_is_ifl_up(ifl) >= d->min_links;
	uint32_t changed = 0;
	if ((ifl->ifl_flags & 0x1) != 0 && up) {
		ifl->ifl_flags &= ~0x1u;
		changed |= 0x1;
	} else if ((ifl->ifl_flags & 0x1) == 0 && !up && may_go_down) {
		ifl->ifl_flags |= 0x1;
		changed |= 0x1;
	}
	if (ifl->ifl_bandwidth != bundle->ifd_media.ifm_speed) {
		ifl->ifl_bandwidth = bundle->ifd_media.ifm_speed;
		changed |= 0x40;
	}
	if (changed != 0) {
		ifl_change(ifl, changed);
		if (ae_traced(bundle))
			log(LOG_WARNING, "bundle %s.%d: bundle IFL state changed to %s\n", bundle->ifd_name,
			    (int)ifl->ifl_subunit, (ifl->ifl_flags & 0x1) != 0 ? "DOWN" : "UP");
		ether_do_ifchange(bundle, ifl, 0, 1);
	} else if (notify != nullptr) {
		ifl_change(ifl, 16);
	}
}

void log_nh_failure(bool add, const struct ifl_t *member, const struct ifl_t *unit, int error)
{
	log(LOG_CRIT, "%s of NH for link %s.%d (bundle %s.%d) failed, error = %d\n", add ? "Add" : "Remove",
	    member->ifl_dev != nullptr ? member->ifl_dev->ifd_name : "NONE", (int)member->ifl_subunit,
	    unit->ifl_dev != nullptr ? unit->ifl_dev->ifd_name : "NONE", (int)unit->ifl_subunit, error);
}

bool ae_lacp_up(const struct ifl_t *member)
{
	struct ifd_t *md = member->ifl_dev;
	struct ifd_t *bundle = md != nullptr ? ae_parent_of(md) : nullptr;
	return bundle == nullptr || !lacp_holds(bundle, md);
}

int report_membership(struct ifl_t *unit)
{
	return use_agg_nh != 0 ? rt_pfe_nh_agg_report_membership_change(unit)
			       : rt_pfe_nh_cont_report_membership_change(unit);
}

} // namespace

void if_pfe_ae_send_iffchg(struct ifl_t *member)
{
	if (struct iff_t *f = ae_member_family(member))
		iff_change(f);
}

void if_pfe_ae_send_re_peer_iffchg(struct ifl_t *member)
{
	if (struct iff_t *f = ae_member_family(member))
		rts_iff_ifstate_change_for_type(f, 1);
}

void if_pfe_ae_chk_nexthops(struct ifl_t *unit)
{
	if (use_agg_nh != 0 && unit != nullptr)
		(void)rt_pfe_agg_active_nh_update(unit);
}

void if_pfe_ae_send_mnh_chg(struct ifl_t *unit)
{
	if (unit != nullptr)
		(void)report_membership(unit);
}

// After a member's link change: a member unit that can carry its bundle
// (device up, LACP up) is in the bundle unit's aggregate next hop, any
// other is out of it.
void ae_linkstate_nh_change(struct ifl_t *member)
{
	uint32_t link = 0;
	struct agg_bundle *b = member != nullptr ? if_pfe_agg_bundle_of_member(member, &link) : nullptr;
	struct ifl_t *unit = b != nullptr ? b->ifl : nullptr;
	struct ifd_t *md = member != nullptr ? member->ifl_dev : nullptr;
	if (unit == nullptr || md == nullptr)
		return;
	const bool usable = !member_ifd_down(md) && ae_lacp_up(member);
	int error = 0;
	if (!usable) {
		if (use_agg_nh != 0)
			error = rt_pfe_nh_agg_remove_ifl(unit, member);
		report_membership(unit);
	} else {
		if (!if_platform()->is_rep && use_agg_nh != 0) {
			error = rt_pfe_nh_agg_add_ifl(unit, member);
			// No link protection here: the member's family is re-sent.
			if (struct iff_t *f = ae_member_family(member); error == 0 && f != nullptr)
				iff_change(f);
		}
		report_membership(unit);
	}
	if (error != 0)
		log_nh_failure((md->ifd_flags & IFD_DOWN) == 0, member, unit, error);
}

void ae_linkstate_ifd_change_status(struct ifd_t *bundle, struct ifd_t *member)
{
	ae_bundlestate_ifd_change(bundle);
	for (struct ifl_t *u = ifl_findnext(bundle, nullptr); u != nullptr; u = ifl_findnext(bundle, u))
		ae_bundlestate_ifl_update(nullptr, u);
	for (struct ifl_t *u = ifl_findnext(member, nullptr); u != nullptr; u = ifl_findnext(member, u))
		ae_linkstate_nh_change(u);
}

// A member unit after a hold ended: one that cannot carry leaves the
// aggregate next hops now.
void ae_linkstate_nh_delete(struct ifl_t *member)
{
	uint32_t link = 0;
	struct agg_bundle *b = member != nullptr ? if_pfe_agg_bundle_of_member(member, &link) : nullptr;
	struct ifl_t *unit = b != nullptr ? b->ifl : nullptr;
	struct ifd_t *md = member != nullptr ? member->ifl_dev : nullptr;
	if (unit == nullptr || md == nullptr || (!member_ifd_down(md) && ae_lacp_up(member)))
		return;
	if (int error = rt_pfe_nh_agg_remove_ifl(unit, member))
		log(LOG_CRIT, "Remove NH for link %s.%d (bundle %s.%d) failed, error = %d\n", md->ifd_name,
		    (int)member->ifl_subunit, unit->ifl_dev != nullptr ? unit->ifl_dev->ifd_name : "NONE",
		    (int)unit->ifl_subunit, error);
	rt_pfe_nh_agg_report_membership_change(unit);
}

namespace {

// A member's link went up or down: the bundle and its units follow.
void ae_linkstate_ifd_change(struct ifd_t *member)
{
	struct ifd_t *bundle = ae_parent_of(member);
	if (bundle == nullptr)
		return;
	ae_lp_member_link_change(bundle, member);
	log(LOG_WARNING, "%s: %s received for interface %s, member of %s\n", __func__,
	    (member->ifd_flags & IFD_DOWN) != 0 ? "MDOWN" : "MUP", member->ifd_name, bundle->ifd_name);
	if (struct ae_ifd *d = ae_of(bundle); d != nullptr && d->aeops != nullptr && d->aeops->linkstate_ifd_change != nullptr)
		d->aeops->linkstate_ifd_change(member);
	if (struct ae_ifd *d = ae_of(bundle); d != nullptr && lacp_in_userspace == 0)
		if (struct ae_cifd_t *port = lacp_member_find(&d->lacp, member))
			lacp_process_port_event(port);
	ae_linkstate_ifd_change_status(bundle, member);
	// The platform's membership hook hears of each member unit of the link.
	if (hw_token_procs == nullptr || hw_token_procs->ifl_proc == nullptr)
		return;
	for (struct ifl_t *u = ifl_findnext(bundle, nullptr); u != nullptr; u = ifl_findnext(bundle, u))
		if (struct ifl_t *mu = ifl_find(member, u->ifl_subunit))
			hw_token_procs->ifl_proc(nullptr, mu);
}

} // namespace

void ae_bundlestate_ifl_update(void *notify, struct ifl_t *ifl) { ae_bundlestate_ifl_change_internal(notify, ifl, false); }
void ae_bundlestate_ifl_change(void *notify, struct ifl_t *ifl) { ae_bundlestate_ifl_change_internal(notify, ifl, true); }

namespace {

// A member unit went up or down: in or out of its bundle unit's aggregate
// next hop, the bundle unit follows (it may go down here), and the unit's
// link state is kept for the next-hop layer.
void ae_linkstate_ifl_change(struct ifl_t *member)
{
	uint32_t link = 0;
	struct agg_bundle *b = ae_member_family(member) != nullptr ? if_pfe_agg_bundle_of_member(member, &link) : nullptr;
	struct ifl_t *unit = b != nullptr ? b->ifl : nullptr;
	if (unit == nullptr)
		return;
	if (b->link[link].ifl != member)
		panic("link IFL in bundle does not match given link for state change");
	struct ifd_t *md = member->ifl_dev;
	// A unit on a link that is down cannot carry either.
	const bool up = (member->ifl_flags & AE_MEMBER_DOWN) == 0 && md != nullptr && !member_ifd_down(md);
	if (use_agg_nh != 0) {
		int error = 0;
		if (!up)
			error = rt_pfe_nh_agg_remove_ifl(unit, member);
		else if (!if_platform()->is_rep)
			error = rt_pfe_nh_agg_add_ifl(unit, member);
		if (error != 0)
			log_nh_failure(up, member, unit, error);
	}
	ae_bundlestate_ifl_change(nullptr, unit);
	struct agg_member *m = &b->link[link];
	const uint8_t state = up ? 1 : 0;
	if (m->lnk_state_set != 0 && m->lnk_state == state)
		return;
	m->lnk_state_set = 1;
	m->lnk_state = state;
	if (use_agg_nh != 0)
		rt_pfe_nh_agg_report_membership_change(unit);
}

} // namespace

void agg_linkstate_ifl_change(struct ifl_t *member)
{
	const struct lag_ifd_ops *ops = member != nullptr ? agg_lag_ops_of(agg_bundle_of_member_ifd(member->ifl_dev)) : nullptr;
	if (ops != nullptr && ops->linkstate_ifl_change != nullptr)
		ops->linkstate_ifl_change(member);
}

namespace {

// The request's first bundle-options item, decoded, or null.
const agg_parent_options_rec *ae_parent_options(const struct ifd_req *req)
{
	for (uint32_t i = 0; req->items != nullptr && i < req->nitems; i++) {
		const struct if_info_item &it = req->items[i];
		if ((it.type & 0xffffff) == AE_ITEM_PARENT_OPTIONS)
			return it.data != nullptr && it.rec_len >= sizeof(agg_parent_options_rec)
			    ? static_cast<const agg_parent_options_rec *>(it.data)
			    : nullptr;
	}
	return nullptr;
}

// The request's LACP link-protection byte: its first LACP options item,
// decoded or in the raw block; 0 without one.
uint8_t ae_req_lacp_link_protection(const struct ifd_req *req)
{
	for (uint32_t i = 0; req->items != nullptr && i < req->nitems; i++) {
		const struct if_info_item &it = req->items[i];
		if ((it.type & 0xffffff) == AE_ITEM_LACP_OPTIONS)
			return it.data != nullptr && it.rec_len >= sizeof(struct lacp_aggr_options)
			    ? static_cast<const struct lacp_aggr_options *>(it.data)->lacp_link_protection
			    : 0;
	}
	const struct if_item_list list = { req->items, req->nitems };
	const uint8_t *raw = nullptr;
	uint32_t len = 0;
	if_pfe_items_raw(&list, &raw, &len);
	const struct ifl_tlv_info block = { const_cast<uint8_t *>(raw), len, IFI_TYPE_RAW };
	const uint8_t *t = raw != nullptr ? if_pfe_ifl_tlv_find(&block, AE_ITEM_LACP_OPTIONS) : nullptr;
	return t != nullptr && le16dec(t + 2) >= IF_TLV_HDR + sizeof(struct lacp_aggr_options)
	    ? t[IF_TLV_HDR + offsetof(struct lacp_aggr_options, lacp_link_protection)]
	    : 0;
}

// Link protection needs its subgroups for more than one link; the
// bundle's options item gives the media settings.
int ae_ifdconfig_change_options(struct ifd_t *bundle, int, const struct ifd_req *req, struct ifd_media_blk *m)
{
	if (m == nullptr || m->min_links == 0)
		return 0;
	const agg_parent_options_rec *o = ae_parent_options(req);
	// Link protection, static or by LACP, carries one link unless it has
	// subgroups.
	const bool protect = (o != nullptr && o->link_protect != 0) || ae_req_lacp_link_protection(req) != 0;
	if (protect && m->min_links > 1 && (o == nullptr || o->subgroups[0].name[0] == 0)) {
		if (ae_traced(bundle))
			log(LOG_ERR, "%s: Illegal media change minimum-links in link-protection mode (error %d)\n",
			    bundle->ifd_name, EINVAL);
		return EINVAL;
	}
	if (o == nullptr)
		return 0;
	m->linkflags = (uint16_t)((o->o5 ? 0x1 : 0) | (o->o8 ? 0x4 : 0) | (o->o9 ? 0x8 : 0));
	m->w64 = o->o10;
	m->b68 = o->o12;
	m->w100 = o->o13;
	m->card_assoc = o->o14;
	return 0;
}

void ae_ifdconfig_change_lacp_id(struct ifd_t *bundle)
{
	if (struct ae_ifd *d = ae_of(bundle)) {
		d->lacp_actor_key = bundle->ifd_snmp_id;
		d->lacp.actor_oper_key = d->lacp.actor_admin_key = d->lacp_actor_key;
	}
}

// A deleted bundle leaves the held-back report queue.
void ae_ifdconfig_delete(struct ifd_t *bundle)
{
	if (struct ae_ifd *d = ae_of(bundle)) {
		evq_forget(d);
		if (d->aeifd_flavour & AE_FLAVOUR_RETH)
			if_pfe_reth_stop_hold_timer(bundle);
		if (d->aeifd_bfd != nullptr) {
			if (mbfd_debug)
				log(LOG_DEBUG, "%s: MBFD-CONFIG: %s freeing %p\n", "ae_ifdconfig_delete", bundle->ifd_name,
				    static_cast<void *>(d->aeifd_bfd));
			ae_reset_child_mbfd_state(bundle, 1, 0);
		}
		for (struct ae_cifd_t *&p : d->lacp.member)
			if (p != nullptr)
				lacp_member_remove(p);
	}
}

} // namespace

uint32_t ae_get_cifd_weight(struct ifd_t *member)
{
	struct ifd_t *bundle = ae_parent_of(member);
	struct ae_ifd *d = ae_of(bundle);
	struct ae_cifd_t *p = d != nullptr ? lacp_member_of_port(bundle, member) : nullptr;
	if (p == nullptr) {
		log(LOG_ERR, "%s link %d (%s) in %s is NULL\n", "ae_get_cifd_weight",
		    member != nullptr ? (int)member->ifd_agg_link_index : -1, member != nullptr ? member->ifd_name : "",
		    bundle != nullptr ? bundle->ifd_name : "");
		return 1;
	}
	if ((member->ifd_flags & 0x10000) != 0)
		return 100;
	// A member whose stack member is gone weighs nothing the engines use.
	const bool absent = owner_check_platform() && if_pfe_cont_owner_member_absent(member) != 0;
	if (d->link_protect != 0) {
		if (absent) {
			log(LOG_CRIT, "%s:%d(lp) - ifd %s is absent, setting weight to AE_INTF_WEIGHT_DEFAULT\n", "ae_get_cifd_weight",
			    11704, member->ifd_name);
			return AE_INTF_WEIGHT_DEFAULT;
		}
		return (p->lp_flags & AEC_LP_ACTIVE) != 0 ? 10 : 100;
	}
	if (d->lacp.options.fast_failover == 0)
		return 1;
	const bool cd_to_attached = (p->lp_flags & AEC_LP_CD_TO_ATTACHED) != 0;
	uint32_t w = p->mux_state == 3 ? 1 : p->mux_state == 0 || cd_to_attached ? 1000 : 100;
	if (absent) {
		log(LOG_CRIT, "%s:%d(lp) - ifd %s is absent, setting weight to AE_INTF_WEIGHT_DEFAULT\n", "ae_get_cifd_weight",
		    11731, member->ifd_name);
		w = AE_INTF_WEIGHT_DEFAULT;
	}
	log(LOG_ERR, "LACP: MUXM-State:%d, cont ifd %s wt %d, cd_to_attached %d\n", (int)p->mux_state, member->ifd_name,
	    (int)w, (int)cd_to_attached);
	return w;
}

int ae_skip_cifd_weight(struct ifd_t *member, struct pfe_peer_t *)
{
	struct ifd_t *bundle = ae_parent_of(member);
	struct ae_ifd *d = ae_of(bundle);
	if (d == nullptr)
		return 1;
	if (d->link_protect != 0 || d->lacp.options.fast_failover != 0)
		return 0;
	// A redundant-Ethernet bundle that holds keeps its members' weights.
	if ((d->aeifd_flavour & AE_FLAVOUR_RETH) != 0 && if_pfe_reth_hold_armed(bundle))
		return 1;
	struct ae_cifd_t *p = lacp_member_of_port(bundle, member);
	if (p == nullptr || p->link == nullptr) {
		log(LOG_ERR, "%s link %d (%s) in %s is NULL\n", "ae_skip_cifd_weight", (int)member->ifd_agg_link_index,
		    member->ifd_name, bundle->ifd_name);
		return 1;
	}
	return (p->link->lagc_link_flags & LAGC_RESEND_WEIGHTS) != 0 ? 0 : 1;
}

namespace {

// The bundle number's text after the flavour's prefix, null without it.
const char *after_prefix(const struct ifd_t *bundle, const char *prefix)
{
	const size_t n = strlen(prefix);
	return bundle != nullptr && strncmp(bundle->ifd_name, prefix, n) == 0 ? bundle->ifd_name + n : nullptr;
}

} // namespace

int agg_require_equal_speeds;

namespace {

void set_link_speed(struct ae_ifd *d, uint64_t speed)
{
	static_assert(sizeof(d->aeifd_parent_options) == sizeof(agg_parent_options_rec));
	memcpy(d->aeifd_parent_options + offsetof(agg_parent_options_rec, v1), &speed, sizeof(speed));
}

// The member's families: out of the bundle while it refuses the member.
void mark_not_in_bundle(struct ifl_t *member, bool out)
{
	for (struct iff_t *f = member->ifl_family; f != nullptr; f = f->iff_next)
		f->iff_flags = out ? f->iff_flags | IFFF_AGG_NOT_IN_BUNDLE : f->iff_flags & ~IFFF_AGG_NOT_IN_BUNDLE;
}

} // namespace

uint64_t ae_link_speed(struct ifd_t *bundle)
{
	struct ae_ifd *d = ae_of(bundle);
	uint64_t speed = 0;
	if (d != nullptr)
		memcpy(&speed, d->aeifd_parent_options + offsetof(agg_parent_options_rec, v1), sizeof(speed));
	return speed;
}

int ae_link_speed_join(struct ifl_t *unit, struct ifl_t *member)
{
	struct ifd_t *bundle = unit != nullptr ? unit->ifl_dev : nullptr;
	struct ae_ifd *d = ae_of(bundle);
	if (d == nullptr || member == nullptr || member->ifl_dev == nullptr || ifl_is_stacked(unit))
		return 0;
	const uint64_t child = member->ifl_dev->ifd_media.ifm_speed;
	uint64_t speed = ae_link_speed(bundle);
	if ((bundle->ifd_agg_opts & (IFD_AGG_MIX_RATE | IFD_AGG_MIX_MODE_10G)) != 0) {
		log(LOG_INFO, (bundle->ifd_agg_opts & IFD_AGG_MIX_RATE) != 0 ? "mix-rate AE bundle %s\n"
									     : "10GE mix-mode AE bundle %s\n",
		    bundle->ifd_name);
		set_link_speed(d, 0);
	} else if (speed == 0 || speed == UINT64_MAX) {
		log(speed == 0 ? LOG_WARNING : LOG_ERR,
		    speed == 0 ? "kernel overwrite %s link-speed with child speed %llu\n"
			       : "kernel set %s link-speed to child speed %llu\n",
		    bundle->ifd_name, (unsigned long long)child);
		set_link_speed(d, speed = child);
		d->aeifd_flags |= AEIFD_SPEED_FROM_LINK;
		ifd_change(bundle, 0x01);
	} else if (agg_require_equal_speeds != 0 && speed != child) {
		log(LOG_ERR, "kernel did not add link %s, link speeds differ %llu %llu\n", member->ifl_dev->ifd_name,
		    (unsigned long long)speed, (unsigned long long)child);
		log(LOG_CRIT, "bundle %s.%d: link %s not added due to speed mismatch\n", bundle->ifd_name,
		    (int)unit->ifl_subunit, member->ifl_dev->ifd_name);
		mark_not_in_bundle(member, true);
		return E_AGG_SPEED_MISMATCH;
	}
	mark_not_in_bundle(member, false);
	return 0;
}

void ae_link_speed_last_left(struct ifd_t *bundle)
{
	struct ae_ifd *d = ae_of(bundle);
	if (d == nullptr || bundle->ifd_agg_nlinks != 0 || (d->aeifd_flags & AEIFD_SPEED_FROM_LINK) == 0)
		return;
	set_link_speed(d, 0);
	d->aeifd_flags &= (uint8_t)~AEIFD_SPEED_FROM_LINK;
}

const char *ae_add_cifd_to_pifd_name(struct ifd_t *bundle) { return after_prefix(bundle, "ae"); }
const char *reth_add_cifd_to_pifd_name(struct ifd_t *bundle) { return after_prefix(bundle, "reth"); }
const char *ats_add_cifd_to_pifd_name(struct ifd_t *bundle) { return after_prefix(bundle, "ats"); }
const char *fab_add_cifd_to_pifd_name(struct ifd_t *bundle)
{
	const char *t = after_prefix(bundle, "swfab");
	return t != nullptr ? t : after_prefix(bundle, "fab");
}

const struct lag_ifd_ops ae_lag_ifd_ops = {
	.linkstate_ifl_change = ae_linkstate_ifl_change,
	.linkstate_ifd_change = ae_linkstate_ifd_change,
	.ignore_link = ae_ignore_link,
	.num_child_links = ae_num_child_links,
	.link_op = ae_link_op,
	.change_options = ae_ifdconfig_change_options,
	.change_lacp_id = ae_ifdconfig_change_lacp_id,
	.ifdconfig_delete = ae_ifdconfig_delete,
	.add_cifd_to_pifd_name = ae_add_cifd_to_pifd_name,
	.add_cifd_to_pifd = ae_add_cifd_to_pifd,
	.delete_cifd = ae_delete_cifd_from_pifd,
	.cifd_macaddr = ae_update_cifd_macaddr,
	.cifd_filters = ae_cifd_filters,
	.set_link_index = ae_set_link_index,
	.cleanup_lacp = ae_cleanup_lacp,
	.cleanup_ge_config = ae_cleanup_ge_config,
	.get_cifd_weight = ae_get_cifd_weight,
	.skip_cifd_weight = ae_skip_cifd_weight,
};
// A multichassis bundle adds its units' colour to their information and
// runs no removal notice of its own.
const struct lag_ifd_ops mcae_lag_ifd_ops = {
	.linkstate_ifl_change = ae_linkstate_ifl_change,
	.linkstate_ifd_change = ae_linkstate_ifd_change,
	.ignore_link = ae_ignore_link,
	.num_child_links = ae_num_child_links,
	.link_op = ae_link_op,
	.change_options = ae_ifdconfig_change_options,
	.change_lacp_id = ae_ifdconfig_change_lacp_id,
	.ifdconfig_delete = ae_ifdconfig_delete,
	.iflconfig_delete = mcae_iflconfig_delete,
	.add_cifd_to_pifd_name = ae_add_cifd_to_pifd_name,
	.add_cifd_to_pifd = ae_add_cifd_to_pifd,
	.delete_cifd = ae_delete_cifd_from_pifd,
	.cifd_macaddr = ae_update_cifd_macaddr,
	.cifd_filters = ae_cifd_filters,
	.set_link_index = ae_set_link_index,
	.cleanup_lacp = ae_cleanup_lacp,
	.cleanup_ge_config = ae_cleanup_ge_config,
	.agg_iflinfo = mcae_agg_iflinfo,
	.get_cifd_weight = ae_get_cifd_weight,
	.skip_cifd_weight = ae_skip_cifd_weight,
};
// A fabric bundle leaves no member out of its counts and numbers itself
// after its "fab" or "swfab" prefix; an ats bundle sends no member weights
// and gives its members no MAC filters.
const struct lag_ifd_ops fab_lag_ifd_ops = {
	.linkstate_ifl_change = ae_linkstate_ifl_change,
	.linkstate_ifd_change = ae_linkstate_ifd_change,
	.num_child_links = ae_num_child_links,
	.link_op = ae_link_op,
	.change_options = ae_ifdconfig_change_options,
	.change_lacp_id = ae_ifdconfig_change_lacp_id,
	.ifdconfig_delete = ae_ifdconfig_delete,
	.add_cifd_to_pifd_name = fab_add_cifd_to_pifd_name,
	.add_cifd_to_pifd = ae_add_cifd_to_pifd,
	.delete_cifd = ae_delete_cifd_from_pifd,
	.cifd_macaddr = ae_update_cifd_macaddr,
	.cifd_filters = ae_cifd_filters,
	.set_link_index = ae_set_link_index,
	.cleanup_lacp = ae_cleanup_lacp,
	.cleanup_ge_config = ae_cleanup_ge_config,
	.get_cifd_weight = ae_get_cifd_weight,
	.skip_cifd_weight = ae_skip_cifd_weight,
};
const struct lag_ifd_ops ats_lag_ifd_ops = {
	.linkstate_ifl_change = ae_linkstate_ifl_change,
	.linkstate_ifd_change = ae_linkstate_ifd_change,
	.num_child_links = ae_num_child_links,
	.link_op = ae_link_op,
	.change_options = ae_ifdconfig_change_options,
	.change_lacp_id = ae_ifdconfig_change_lacp_id,
	.ifdconfig_delete = ae_ifdconfig_delete,
	.add_cifd_to_pifd_name = ats_add_cifd_to_pifd_name,
	.add_cifd_to_pifd = ae_add_cifd_to_pifd,
	.delete_cifd = ae_delete_cifd_from_pifd,
	.cifd_macaddr = ae_update_cifd_macaddr,
	.cifd_filters = ats_cifd_filters,
	.set_link_index = ae_set_link_index,
	.cleanup_lacp = ae_cleanup_lacp,
	.cleanup_ge_config = ae_cleanup_ge_config,
};
// A redundant-Ethernet member's join starts its activity.
const struct lag_ifd_ops reth_lag_ifd_ops = {
	.linkstate_ifl_change = ae_linkstate_ifl_change,
	.linkstate_ifd_change = ae_linkstate_ifd_change,
	.num_child_links = ae_num_child_links,
	.link_op = ae_link_op,
	.change_options = ae_ifdconfig_change_options,
	.change_lacp_id = ae_ifdconfig_change_lacp_id,
	.ifdconfig_delete = ae_ifdconfig_delete,
	.ifl_config_add = if_pfe_reth_ifl_config_add,
	.ifl_config_alloc_add = reth_ifl_config_alloc_add,
	.add_cifd_to_pifd_name = reth_add_cifd_to_pifd_name,
	.add_cifd_to_pifd = reth_add_cifd_to_pifd,
	.delete_cifd = ae_delete_cifd_from_pifd,
	.cifd_macaddr = ae_update_cifd_macaddr,
	.cifd_filters = ae_cifd_filters,
	.set_link_index = ae_set_link_index,
	.cleanup_lacp = ae_cleanup_lacp,
	.cleanup_ge_config = ae_cleanup_ge_config,
	.agg_iflinfo = reth_agg_iflinfo,
	.get_cifd_weight = ae_get_cifd_weight,
	.skip_cifd_weight = ae_skip_cifd_weight,
};

namespace {

// Host frames of the bundle leave with its new address.
void if_pfe_ae_lladdr(struct ifd_t *ifd, const uint8_t *mac)
{
	if (struct ae_ifd *d = ae_of(ifd))
		memcpy(d->ed.ed_mac, mac, ETHER_ADDR_LEN);
}

void ae_recompute(struct ifd_t *bundle)
{
	ae_bundlestate_ifd_change(bundle);
	for (struct ifl_t *u = ifl_findnext(bundle, nullptr); u != nullptr; u = ifl_findnext(bundle, u))
		ae_bundlestate_ifl_change(nullptr, u);
}

bool ae_media_kept(const struct ifd_t *ifd, struct ifd_media_blk *out)
{
	const struct ae_ifd *d = ae_of(const_cast<struct ifd_t *>(ifd));
	// a generic bundle keeps its thresholds only
	if (const struct agg_gen_ifd *g = d == nullptr ? agg_gen_of(const_cast<struct ifd_t *>(ifd)) : nullptr) {
		out->min_links = g->min_links;
		out->min_bandwidth = g->min_bandwidth;
		return true;
	}
	if (d == nullptr)
		return false;
	out->linkflags = d->media_flags;
	out->min_links = d->min_links;
	out->min_bandwidth = d->min_bandwidth;
	out->card_assoc = d->card_assoc;
	out->w64 = d->cfg_word0;
	out->b68 = d->cfg_word1;
	out->w100 = d->cfg_word2;
	return true;
}

void ae_media_kept_init(void *) { rts_services.ifd_media_kept = ae_media_kept; }

} // namespace

SYSINIT(if_pfe_ae_media, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, ae_media_kept_init, nullptr);

void agg_linkstate_ifd_change(struct ifd_t *member)
{
	const struct lag_ifd_ops *ops = member != nullptr ? agg_lag_ops_of(agg_bundle_of_member_ifd(member)) : nullptr;
	if (ops != nullptr && ops->linkstate_ifd_change != nullptr)
		ops->linkstate_ifd_change(member);
}

// ---- The device event queue: members' link reports held back while
// their bundle survives them, so that it does not flap.

uint32_t if_pfe_frr_timer_value = 50;   // ticks a queued bundle waits
uint32_t if_pfe_timer_interval = 5;     // ticks between the hold timer's runs
SYSCTL_DECL(_net_pfe);
SYSCTL_UINT(_net_pfe, OID_AUTO, frr_timer_value, CTLFLAG_RW, &if_pfe_frr_timer_value, 0, "FRR hold timer value");
SYSCTL_UINT(_net_pfe, OID_AUTO, timer_interval, CTLFLAG_RW, &if_pfe_timer_interval, 0, "timer interval");

namespace {

constexpr uint8_t AE_EVQ_PENDING = 0x20, AE_EVQ_DOWN = 0x40, AE_EVQ_REMOVE = 0x80;
constexpr uint8_t AE_EVQ_BITS = AE_EVQ_PENDING | AE_EVQ_DOWN | AE_EVQ_REMOVE;

struct ae_ifd *evq_head, *evq_tail;       // Giant
bool evq_timer_running;
int evq_timer_start;
struct callout_handle evq_timer;

int evq_elapsed_ms(void) { return (int)((int64_t)(ticks - evq_timer_start) * 1000 / (hz > 0 ? hz : 1)); }

bool traced(const struct ifd_t *ifd) { return ae_traced(ifd); }

bool hard_down(const struct ifd_t *ifd) { return (ifd->ifd_flags & 0x1) != 0 && (ifd->ifd_devflags & 0x8) != 0; }

// The member's entry in its bundle's table (made on first use), or null
// when the device is no member.
struct ae_evq_link *evq_link_of(struct ae_ifd *d, struct ifd_t *member)
{
	bool in = false;
	agg_walk_member_ifds(&d->ifd, [&](struct ifd_t *md) { in = in || md == member; });
	if (!in)
		return nullptr;
	struct ae_evq_link *free_slot = nullptr;
	for (struct ae_evq_link &l : d->evq_link) {
		if (l.ifd_index == member->ifd_index)
			return &l;
		if (l.ifd_index == 0 && free_slot == nullptr)
			free_slot = &l;
	}
	if (free_slot != nullptr)
		*free_slot = { member->ifd_index, 0 };
	return free_slot;
}

void if_pfe_reset_pending_flag(struct ae_evq_link *l) { l->state &= (uint8_t)~AE_EVQ_BITS; }

void if_pfe_process_ae_ifd(struct ifd_t *bundle)
{
	ae_bundlestate_ifd_change(bundle);
	for (struct ifl_t *u = ifl_findnext(bundle, nullptr); u != nullptr; u = ifl_findnext(bundle, u))
		ae_bundlestate_ifl_update(nullptr, u);
}

void if_pfe_process_child_ifd_event(struct ifd_t *ifd)
{
	log(LOG_DEBUG, "%s: Ifd processed: %s\n", __func__, ifd->ifd_name);
	ifd_change(ifd, 2);
	for (struct ifl_t *u = ifl_findnext(ifd, nullptr); u != nullptr; u = ifl_findnext(ifd, u))
		ae_linkstate_nh_change(u);
}

void if_pfe_handle_timeout(void *);

void if_pfe_start_hold_timer(void)
{
	evq_timer = timeout(if_pfe_handle_timeout, nullptr, (int)if_pfe_timer_interval);
	evq_timer_running = true;
}

void if_pfe_enqueue_ifd_event(struct ifd_t *member, struct ae_ifd *d)
{
	log(LOG_DEBUG, "%s: Ifd enqueued %s at %dms\n", __func__, member->ifd_name, evq_elapsed_ms());
	if (d->evq_queued)
		return;
	d->evq_queued = true;
	d->evq_next = nullptr;
	d->evq_hold = if_pfe_frr_timer_value;
	if (evq_tail != nullptr)
		evq_tail->evq_next = d;
	else
		evq_head = d;
	evq_tail = d;
}

// A processed bundle: each member whose event waited takes its state,
// then the bundle follows them (evaluated before, it would keep the
// members' old states).
void evq_process_bundle(struct ae_ifd *d, bool from_timer)
{
	struct ifd_t *bundle = &d->ifd;
	if (from_timer)
		log(LOG_DEBUG, "%s: Aggregate hold timer expired for %s, time elapsed=%dms\n", "if_pfe_process_ifd_and_update_list",
		    bundle->ifd_name, evq_elapsed_ms());
	for (auto &l : d->evq_link) {
		if (l.ifd_index == 0 || (l.state & AE_EVQ_PENDING) == 0)
			continue;
		struct ifd_t *member = ifd_get_by_index(l.ifd_index);
		if (member == nullptr) {
			log(LOG_ERR, "%s link %d is NULL", "if_pfe_process_queued_ifds", (int)(&l - d->evq_link));
		} else if ((l.state & AE_EVQ_REMOVE) != 0) {
			log(LOG_DEBUG, "%s: Ifd processed: %s\n", "if_pfe_process_queued_ifds", member->ifd_name);
			l.state = 0;
			l.ifd_index = 0;
			if_pfe_ifd_remove(member, 1);
			continue;
		} else {
			if ((l.state & AE_EVQ_DOWN) != 0) {
				member->ifd_flags |= 0x1;
				member->ifd_devflags |= 0x8;
				if (traced(member))
					log(LOG_DEBUG, "ifd %s #%d MARKED HARDDOWN\n", member->ifd_name, member->ifd_index);
			} else {
				member->ifd_flags &= ~0x1u;
				member->ifd_devflags &= (uint16_t)~0x8u;
				if (traced(member))
					log(LOG_DEBUG, "ifd %s #%d  MARKED UP (not HARDDOWN)\n", member->ifd_name, member->ifd_index);
			}
			if_pfe_process_child_ifd_event(member);
		}
		if_pfe_reset_pending_flag(&l);
	}
	if_pfe_process_ae_ifd(bundle);
}

void if_pfe_process_ifd_and_update_list(bool from_timer)
{
	struct ae_ifd *prev = nullptr;
	for (struct ae_ifd *d = evq_head, *next; d != nullptr; d = next) {
		next = d->evq_next;
		if (from_timer)
			d->evq_hold = d->evq_hold > if_pfe_timer_interval ? d->evq_hold - if_pfe_timer_interval : 0;
		if (d->evq_hold != 0) {
			prev = d;
			continue;
		}
		if (prev != nullptr)
			prev->evq_next = next;
		else
			evq_head = next;
		if (evq_tail == d)
			evq_tail = prev;
		d->evq_next = nullptr;
		d->evq_queued = false;
		evq_process_bundle(d, from_timer);
	}
	if (from_timer) {
		if (evq_head != nullptr)
			if_pfe_start_hold_timer();
		else
			evq_timer_running = false;
	} else if (evq_head == nullptr && evq_timer_running) {
		log(LOG_DEBUG, "%s: Aggregate hold timer stopped, time elapsed=%dms\n", "if_pfe_stop_hold_timer",
		    evq_elapsed_ms());
		untimeout(if_pfe_handle_timeout, nullptr, evq_timer);
		evq_timer_running = false;
	}
}

// A bundle that goes leaves the queue first.
void evq_forget(struct ae_ifd *d)
{
	if (!d->evq_queued)
		return;
	struct ae_ifd *prev = nullptr;
	for (struct ae_ifd *q = evq_head; q != nullptr; prev = q, q = q->evq_next) {
		if (q != d)
			continue;
		if (prev != nullptr)
			prev->evq_next = q->evq_next;
		else
			evq_head = q->evq_next;
		if (evq_tail == q)
			evq_tail = prev;
		break;
	}
	d->evq_queued = false;
	d->evq_next = nullptr;
}

void if_pfe_handle_timeout(void *)
{
	if (if_platform()->is_rep) {
		for (struct ae_ifd *d = evq_head, *next; d != nullptr; d = next) {
			next = d->evq_next;
			d->evq_next = nullptr;
			d->evq_queued = false;
		}
		evq_head = evq_tail = nullptr;
		evq_timer_running = false;
		return;
	}
	if_pfe_process_ifd_and_update_list(true);
}

} // namespace

void if_pfe_ae_set_frr_optimize(struct ifd_t *bundle, uint8_t on)
{
	if (struct ae_ifd *d = ae_of(bundle))
		d->frr_optimize = on;
}

int if_pfe_process_ifd_event(struct ifd_t *ifd, uint32_t flags, int remove)
{
	struct ae_ifd *d = ifd != nullptr ? ae_of(ae_parent_of(ifd)) : nullptr;
	if (d == nullptr || d->frr_optimize == 0)
		return 0;
	if (if_pfe_frr_timer_value == 0) {
		log(LOG_ERR, "%s: Optimize FRR knob set, but timer value notconfigured\n", __func__);
		return 0;
	}
	const bool down_report = (flags & 0x2) != 0;
	if (!remove && !down_report && !evq_timer_running)
		return 0;
	struct ae_evq_link *link = evq_link_of(d, ifd);
	if (link == nullptr)
		return 0;
	const char *who = "if_pfe_set_ifd_flag";
	if (remove) {
		log(LOG_DEBUG, "%s: ifd %s remove received\n", who, ifd->ifd_name);
		link->state |= AE_EVQ_REMOVE;
	} else if (down_report) {
		if (hard_down(ifd) && (link->state & AE_EVQ_DOWN) != 0)
			return 0;
		log(LOG_DEBUG, "%s: ifd %s DOWN received\n", who, ifd->ifd_name);
		link->state |= AE_EVQ_DOWN;
	} else {
		const bool is_down = (ifd->ifd_flags & 0x1) != 0 || (ifd->ifd_devflags & 0x8) != 0;
		if ((flags & 0x1) == 0 || (!is_down && (link->state & AE_EVQ_DOWN) == 0))
			return 0;
		log(LOG_DEBUG, "%s: ifd %s UP received\n", who, ifd->ifd_name);
		link->state &= (uint8_t)~AE_EVQ_DOWN;
	}
	link->state |= AE_EVQ_PENDING;

	// The members that would still carry the bundle.
	uint32_t count = 0;
	uint64_t sum = 0;
	agg_walk_member_ifds(&d->ifd, [&](struct ifd_t *md) {
		if ((md->ifd_flags & 0xb) != 0)
			return;
		for (const auto &l : d->evq_link)
			if (l.ifd_index == md->ifd_index && (l.state & AE_EVQ_PENDING) != 0 &&
			    (l.state & (AE_EVQ_DOWN | AE_EVQ_REMOVE)) != 0)
				return;
		count++;
		sum += md->ifd_media.ifm_speed;
	});
	if (count >= d->min_links && sum >= d->min_bandwidth) {
		if (!evq_timer_running) {
			evq_timer_start = ticks;
			log(LOG_DEBUG, "%s: Aggregate hold timer started\n", __func__);
			if_pfe_start_hold_timer();
		}
		if_pfe_enqueue_ifd_event(ifd, d);
		return 1;
	}
	if (evq_timer_running) {
		if_pfe_enqueue_ifd_event(ifd, d);
		d->evq_hold = 0;
		log(LOG_DEBUG, "%s: Process AE Down, hold time elapsed=%dms\n", "if_pfe_process_ae_down", evq_elapsed_ms());
		if_pfe_process_ifd_and_update_list(false);
		return 1;
	}
	if_pfe_reset_pending_flag(link);
	if (remove) {
		if_pfe_process_ae_ifd(&d->ifd);
		if_pfe_ifd_remove(ifd, 1);
	} else {
		ifd->ifd_flags |= 0x1;
		ifd->ifd_devflags |= 0x8;
		if (traced(ifd))
			log(LOG_DEBUG, "ifd %s #%d MARKED HARDDOWN\n", ifd->ifd_name, ifd->ifd_index);
		if_pfe_process_ae_ifd(&d->ifd);
		if_pfe_process_child_ifd_event(ifd);
	}
	return 1;
}

// ---- LACP of the members ----

namespace {

struct lacp_aggr *ae_lacp_aggr_of(struct ifd_t *bundle)
{
	struct ae_ifd *d = ae_of(bundle);
	return d != nullptr ? &d->lacp : nullptr;
}

// A member's LACP let it in or took it out: the bundle, its units and the
// member's units follow.
void ae_lacp_linkstate(struct ae_cifd_t *port)
{
	struct ifd_t *member = port->link->aec_ifd;
	struct ifd_t *bundle = port->aggr->ifd;
	if (member != nullptr && bundle != nullptr && ae_parent_of(member) == bundle)
		ae_linkstate_ifd_change_status(bundle, member);
}

bool ae_lacp_is_backup(void) { return if_platform()->is_rep != 0; }

// A member's LACP reached collecting-distributing: the flavour's activity
// of it (redundant Ethernet by its chassis).
void ae_lacp_member_collecting(struct ae_cifd_t *port)
{
	struct ifd_t *member = port->link->aec_ifd;
	struct ae_ifd *d = ae_of(port->aggr->ifd);
	if (member != nullptr && d != nullptr && d->aeops != nullptr && d->aeops->update_child_link_active_state != nullptr &&
	    ae_parent_of(member) == &d->ifd)
		(void)d->aeops->update_child_link_active_state(member);
}

bool ae_lacp_member_detached(struct ae_cifd_t *port)
{
	struct ifd_t *member = port->link->aec_ifd;
	return member != nullptr && if_pfe_reth_lacp_detached(member);
}

void ae_lacp_sysinit(void *)
{
	i802_3ad_hooks.aggr_of = ae_lacp_aggr_of;
	i802_3ad_hooks.linkstate_ifd_change = ae_lacp_linkstate;
	i802_3ad_hooks.is_backup = ae_lacp_is_backup;
	i802_3ad_hooks.fast_failover = ae_lp_fast_failover_request;
	i802_3ad_hooks.member_collecting = ae_lacp_member_collecting;
	i802_3ad_hooks.member_detached = ae_lacp_member_detached;
	i802_3ad_hooks.resend_comp_nhs = [](struct ae_cifd_t *port) {
		struct ifd_t *md = port != nullptr && port->link != nullptr ? port->link->aec_ifd : nullptr;
		ae_resend_comp_nhs(md != nullptr ? ae_parent_of(md) : nullptr, nullptr);
	};
}

} // namespace

SYSINIT(if_pfe_ae_lacp, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, ae_lacp_sysinit, nullptr);

int lag_add_cifd_to_pifd(struct ifd_t *bundle, struct ifl_t *unit)
{
	struct ae_ifd *d = ae_of(bundle);
	struct ifd_t *member = unit != nullptr ? unit->ifl_dev : nullptr;
	if (d == nullptr || member == nullptr || lacp_member_find(&d->lacp, member) != nullptr)
		return 0;
	const struct lag_ifd_ops *ops = d->ifd.ifd_lag_ops;
	return ops != nullptr && ops->add_cifd_to_pifd != nullptr ? ops->add_cifd_to_pifd(bundle, member, unit) : 0;
}

int ae_add_cifd_to_pifd(struct ifd_t *bundle, struct ifd_t *member, struct ifl_t *unit)
{
	struct ae_ifd *d = ae_of(bundle);
	if (d == nullptr || member == nullptr)
		return EINVAL;
	struct ae_cifd_t *port = lacp_member_add(&d->lacp, member);
	if (port == nullptr) {
		log(LOG_ERR, "%s: no LACP record for member %s\n", bundle->ifd_name, member->ifd_name);
		return ENOMEM;
	}
	ae_lp_member_join(bundle, port, ae_member_agg_opt(unit));
	// No engine has this member's weights yet.
	lag_cifd_resend_weights(bundle, port);
	if (d->aeifd_bfd != nullptr) {
		port->bfd_state = ae_mbfd_initial_state(bundle, port, member, false);
		if (mbfd_debug)
			log(LOG_DEBUG, "%s: MBFD-CONFIG: new link %s is added to %s, setting bfd state to %s\n",
			    "ae_add_cifd_to_pifd", member->ifd_name, bundle->ifd_name, bfd_state_to_string(port->bfd_state));
	}
	// Without the association a card going offline leaves the member to
	// its own link report.
	if (d->card_assoc != 0 && member->ifd_agg_parent == bundle)
		if (int e = ae_create_pic_aeifd_assoc(member))
			log(LOG_WARNING, "%s, Assoc not created, expect > 1sec frr on dpc/mpc offline. child ifd = %s, err = %d\n",
			    bundle->ifd_name, member->ifd_name, e);
	ae_member_options_join(bundle, member);
	// The member accepts what the bundle accepts; a backup's members
	// have it from the master.
	if (!if_platform()->is_rep && d->ifd.ifd_lag_ops != nullptr) {
		if (d->ifd.ifd_lag_ops->cifd_macaddr != nullptr)
			if (int e = d->ifd.ifd_lag_ops->cifd_macaddr(bundle, member))
				log(LOG_WARNING, "%s: %s does not take the bundle's address (error %d)\n", bundle->ifd_name,
				    member->ifd_name, e);
		if (d->ifd.ifd_lag_ops->cifd_filters != nullptr)
			(void)d->ifd.ifd_lag_ops->cifd_filters(bundle, member, nullptr, MFILTER_OP_ADD);
	}
	// A backup's new member takes the master's LACP of it, as far as the
	// port has been told.
	if (if_platform()->is_rep)
		if (const struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(member)) {
			struct lacp_port_options o;
			static_assert(sizeof(o) <= sizeof(sc->lacp_opts));
			memcpy(&o, sc->lacp_opts, sizeof(o));
			lacp_update_slave_state(&d->lacp, port, &o);
		}
	return 0;
}

void ae_lacp_member_leave(struct ifd_t *bundle, struct ifd_t *member)
{
	struct ae_ifd *d = ae_of(bundle);
	if (d == nullptr || member == nullptr)
		return;
	// Another unit of the port in the bundle keeps its record.
	bool still = false;
	ae_walk_links(bundle, [&](const struct ae_link &l) { return still = l.member->ifl_dev == member; });
	if (still)
		return;
	struct ae_cifd_t *port = lacp_member_find(&d->lacp, member);
	ae_lp_member_leave(bundle, port);
	const struct lag_ifd_ops *ops = d->ifd.ifd_lag_ops;
	if (port == nullptr || ops == nullptr)
		return;
	if (!if_platform()->is_rep && ops->cifd_filters != nullptr)
		(void)ops->cifd_filters(bundle, member, nullptr, MFILTER_OP_DELETE);
	const uint32_t link = port->index;
	if (ops->set_link_index != nullptr)
		ops->set_link_index(bundle, link, LACP_LINK_INDEX_NONE);
	if (ops->cleanup_lacp != nullptr)
		ops->cleanup_lacp(bundle, link);
	if (ops->cleanup_ge_config != nullptr)
		ops->cleanup_ge_config(member);
	if (ops->delete_cifd != nullptr)
		ops->delete_cifd(bundle, member, link);
	// Whatever the byte says now: an association made under it goes.
	ae_delete_pic_aeifd_assoc(member, bundle);
}

void ae_set_link_index(struct ifd_t *bundle, uint32_t link, uint32_t value)
{
	struct ae_ifd *d = ae_of(bundle);
	if (struct ae_cifd_t *port = d != nullptr && link < LACP_MAX_LINKS ? d->lacp.member[link] : nullptr)
		port->link_index_value = (uint8_t)value;
}

uint32_t ae_cifd_weight_option(struct ifd_t *member)
{
	const struct ae_cifd_t *port = lacp_member_of_port(ae_parent_of(member), member);
	return port != nullptr ? port->link_index_value : AGG_WEIGHT_OPTION_NONE;
}

void ae_cleanup_lacp(struct ifd_t *bundle, uint32_t link)
{
	struct ae_ifd *d = ae_of(bundle);
	struct ae_cifd_t *port = d != nullptr && link < LACP_MAX_LINKS ? d->lacp.member[link] : nullptr;
	if (port == nullptr || lacp_in_userspace != 0)
		return;
	// what a port outside any bundle says of itself
	port->admin_port = 0;
	port->admin_port_priority = 127;
	port->admin_key = 0x7fff;
	lacp_cleanup(port);
}

void ae_delete_cifd_from_pifd(struct ifd_t *bundle, struct ifd_t *, uint32_t link)
{
	struct ae_ifd *d = ae_of(bundle);
	struct ae_cifd_t *port = d != nullptr && link < LACP_MAX_LINKS ? d->lacp.member[link] : nullptr;
	if (port == nullptr)
		return;
	// A flavour may keep the record a while; it no longer names the
	// device, which may go before the record does.
	if (d->aeops != nullptr && d->aeops->delete_cifd_from_pifd != nullptr &&
	    d->aeops->delete_cifd_from_pifd(bundle, port) != 0) {
		lacp_member_park(port);
		return;
	}
	lacp_member_remove(port);
}

namespace {

// A member's micro-BFD state when the configuration arrives or it joins a
// configured bundle: what its port kept (taken once), else starting up
// while it is up and LACP lets it carry, else starting down.
uint8_t ae_mbfd_initial_state(struct ifd_t *bundle, struct ae_cifd_t *p, struct ifd_t *md, bool by_config)
{
	if (struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(md))
		if (sc->bfd_state != 0) {
			const uint8_t st = sc->bfd_state;
			sc->bfd_state = 0;
			return st;
		}
	if (by_config && !member_ifd_down(md) && lacp_port_may_carry(p))
		return BFD_STATE_INIT_UP;
	(void)bundle;
	return BFD_STATE_INIT_DOWN;
}

int ae_bfd_options(struct ifd_t *bundle, const uint8_t *v, uint32_t len)
{
	struct ae_ifd *d = ae_of(bundle);
	struct ae_bfd_view view;
	if (d == nullptr || ae_bfd_options_decode(v, len, &view) != 0)
		return EINVAL;
	if (view.fixed.on == 0) {
		if (d->aeifd_bfd == nullptr)
			return 0;
		(void)ae_mbfd_filter(bundle, MFILTER_OP_DELETE);
		if (mbfd_debug)
			log(LOG_DEBUG, "%s: MBFD-CONFIG: %s freeing %p\n", "process_bfd_aggr_options", bundle->ifd_name,
			    static_cast<void *>(d->aeifd_bfd));
		free(d->aeifd_bfd, M_DEVBUF);
		d->aeifd_bfd = nullptr;
		// Members micro-BFD held down are announced again.
		ae_reset_child_mbfd_state(bundle, 1, 1);
		ae_recompute(bundle);
		return 0;
	}
	const uint32_t vlen = view.len[0] + view.len[1] + view.len[2];   // bounded by len
	struct ae_bfd *b = d->aeifd_bfd;
	const bool fresh = b == nullptr;
	if (b == nullptr || b->len[0] != view.len[0] || b->len[1] != view.len[1] || b->len[2] != view.len[2]) {
		auto *nb = static_cast<struct ae_bfd *>(malloc(sizeof(struct ae_bfd) + vlen, M_DEVBUF, M_NOWAIT | M_ZERO));
		if (nb == nullptr)
			return ENOMEM;
		free(b, M_DEVBUF);
		b = d->aeifd_bfd = nb;
	}
	b->fixed = view.fixed;
	uint8_t *at = reinterpret_cast<uint8_t *>(b + 1);
	for (uint32_t i = 0; i < AE_BFD_PARTS; i++) {
		b->len[i] = view.len[i];
		b->part[i] = view.len[i] != 0 ? at : nullptr;
		if (view.len[i] != 0)
			memcpy(at, view.part[i], view.len[i]);
		at += view.len[i];
	}
	if (!fresh)
		return 0;
	// The members take the sessions' destination MAC.
	if (int e = ae_mbfd_filter(bundle, MFILTER_OP_ADD)) {
		free(d->aeifd_bfd, M_DEVBUF);
		d->aeifd_bfd = nullptr;
		return e;
	}
	for (struct ae_cifd_t *p : d->lacp.member)
		if (p != nullptr && p->link != nullptr && p->link->aec_ifd != nullptr) {
			p->bfd_state = ae_mbfd_initial_state(bundle, p, p->link->aec_ifd, true);
			ifd_change(p->link->aec_ifd, 0x11);
		}
	ae_recompute(bundle);
	return 0;
}

} // namespace

int ae_mbfd_port_state(struct ifd_t *member, uint8_t state)
{
	struct ifd_t *bundle = member != nullptr ? ae_parent_of(member) : nullptr;
	struct ae_ifd *d = ae_of(bundle);
	struct ae_cifd_t *p = d != nullptr && d->aeifd_bfd != nullptr ? lacp_member_find(&d->lacp, member) : nullptr;
	if (p == nullptr)
		return 0;
	// The engines report only up and down; a replica takes the master's
	// state whatever it is.
	if (!if_platform()->is_rep && state != BFD_STATE_UP && state != BFD_STATE_DOWN) {
		log(LOG_ERR, "%s: MBFD-STATE: Not a valid state %s (%s, %s)\n", "if_pfe_ge_update_bfd_port_state",
		    bfd_state_to_string(state), member->ifd_name, bundle->ifd_name);
		return -EINVAL;
	}
	const bool was_up = bfd_state_up(p->bfd_state);
	p->bfd_state = state;
	if (was_up != bfd_state_up(state))
		agg_linkstate_ifd_change(member);
	return 1;
}

// True for a multichassis bundle unit of colour type 1, and for a member
// unit on an Ethernet port whose engines' record carries type 1.
int mcae_is_icl_color_set_on_ifl(uint32_t ifl_index)
{
	struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	if (ifl == nullptr || ifl->ifl_dev == nullptr)
		return 0;
	if (if_pfe_mcae_is_mcae_ifd(ifl->ifl_dev)) {
		const struct agg_bundle *b = if_pfe_agg_get_bundle(ifl);
		return b != nullptr && b->icl_color_type == 1;
	}
	if (if_pfe_ge_softc_of(ifl->ifl_dev) == nullptr)
		return 0;
	int err = 0;
	const struct ge_ifl_config *cfg = if_pfe_get_ge_ifl_config(ifl, 0, &err);
	return cfg != nullptr && cfg->opt[0] == 1;
}

bool if_pfe_mcae_is_mcae_ifd(struct ifd_t *ifd)
{
	struct ae_ifd *d = ae_of(ifd);
	return d != nullptr && ifd->ifd_media.ifm_porttype == AE_PORT_TYPE && (d->aeifd_flavour & AE_FLAVOUR_MCAE) != 0;
}

int mcae_init(struct ifd_t *bundle)
{
	struct ae_ifd *d = ae_of(bundle);
	if (d == nullptr)
		return EINVAL;
	if (d->mcae != nullptr)
		return 0;
	d->mcae = static_cast<struct mcae_info *>(malloc(sizeof(struct mcae_info), M_IFDEVICE, M_NOWAIT | M_ZERO));
	if (d->mcae == nullptr) {
		log(LOG_ERR, "MCAE: %s ifd creation failed", bundle->ifd_name);
		return ENOMEM;
	}
	return 0;
}

namespace {

const uint8_t mbfd_macaddr[ETHER_ADDR_LEN] = { 0x01, 0x00, 0x5e, 0x90, 0x00, 0x01 };   // RFC 7130

uint32_t ae_filter_limit(const struct ifd_t *bundle)
{
	const uint64_t speed = bundle->ifd_media.ifm_speed;
	return if_platform()->is_rep || speed == 0 || speed >= 1000000000ull ? AE_FILTER_MAX : 20;
}

bool bit_isset(const uint64_t *bits, uint32_t i) { return (bits[i / 64] >> (i % 64)) & 1; }

template <typename F> void each_member_ifd(struct ae_ifd *d, F f)
{
	for (struct ae_cifd_t *p : d->lacp.member)
		if (p != nullptr && p->link != nullptr && p->link->aec_ifd != nullptr)
			if (!f(p->link->aec_ifd))
				return;
}

// The bundle's filter-change entry: an index for each entry of its list,
// and the entry on every member.
int ae_mfilter(struct ifd_t *bundle, struct mfilter_request *r, struct i802_filter_entry *e)
{
	struct ae_ifd *d = ae_of(bundle);
	if (d == nullptr || r == nullptr || r->mac == nullptr)
		return EINVAL;
	const uint32_t limit = ae_filter_limit(bundle);
	int16_t index = -1;
	if (r->op == MFILTER_OP_ADD) {
		if (e == nullptr)
			return EINVAL;
		for (uint32_t i = 0; i < limit && index < 0; i++)
			if (!bit_isset(d->aeifd_filter_bits, i))
				index = (int16_t)i;
		if (index < 0) {
			log(LOG_CRIT, "ae_mfilter: %s limit of %d filters exceeded for %6D\n", bundle->ifd_name, (int)limit,
			    r->mac, ":");
			return ENOMEM;
		}
		d->aeifd_filter_bits[index / 64] |= 1ull << (index % 64);
		e->index = index;
	} else if (r->op == MFILTER_OP_DELETE) {
		if (r->index < 0 || (uint32_t)r->index >= AE_FILTER_MAX || !bit_isset(d->aeifd_filter_bits, (uint32_t)r->index)) {
			log(LOG_CRIT, "%s: no such index %d for %6D\n", bundle->ifd_name, (int)r->index, r->mac, ":");
			return ENOENT;
		}
		d->aeifd_filter_bits[r->index / 64] &= ~(1ull << (r->index % 64));
	} else {
		return EINVAL;
	}
	if (if_platform()->is_rep)
		return 0;
	if (r->op == MFILTER_OP_DELETE) {
		each_member_ifd(d, [&](struct ifd_t *m) {
			(void)ae_cifd_delete_mac(m, nullptr, r->plen, r->mac);
			return true;
		});
		return 0;
	}
	// Every member takes it, or none keeps it.
	struct ifd_t *refused = nullptr;
	int err = 0;
	each_member_ifd(d, [&](struct ifd_t *m) {
		err = ae_cifd_add_mac(m, nullptr, r->plen, r->mac);
		if (err != 0)
			refused = m;
		return err == 0;
	});
	if (refused == nullptr)
		return 0;
	each_member_ifd(d, [&](struct ifd_t *m) {
		if (m == refused)
			return false;
		(void)ae_cifd_delete_mac(m, nullptr, r->plen, r->mac);
		return true;
	});
	d->aeifd_filter_bits[index / 64] &= ~(1ull << (index % 64));
	e->index = -1;
	if (if_pfe_trace_flags(bundle) & 0x2)
		log(LOG_CRIT, "%s: ifd_mfilter routine for link failed\n", bundle->ifd_name);
	return err;
}

// Micro-BFD's destination MAC on the bundle's list, and so on its members.
int ae_mbfd_filter(struct ifd_t *bundle, int op)
{
	if (op == MFILTER_OP_ADD)
		return ifd_filter_add(bundle, nullptr, I802_FULL_LEN, mbfd_macaddr);
	if (op == MFILTER_OP_DELETE)
		return ifd_filter_remove(bundle, nullptr, I802_FULL_LEN, mbfd_macaddr);
	return 0;
}

} // namespace
