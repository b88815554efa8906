// Units of Ethernet ports: what the Ethernet driver adds around the unit
// configuration of the Ethernet encapsulation. A unit's TLVs go to the
// unit download; its Ethernet record holds what only Ethernet units have.
//
// Locks: Giant.
#include "sys/netpfe/ifmedia/if_pfe_ge_ifl.h"
#include "sys/netpfe/ifdl/if_pfe_demux.h"
#include "schema/info.h"
#include "schema/ifopts.h"
#include "schema/pppoe.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_vlan.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_mac.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"

#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DECLARE(M_IFLOGICAL);

namespace {

const char *dev_name(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "NONE";
}

void pppoe_uifl_free(struct ge_ifl_config *cfg)
{
	if (cfg != nullptr && cfg->pppoe_uifl != nullptr) {
		free(cfg->pppoe_uifl, M_IFLOGICAL);
		cfg->pppoe_uifl = nullptr;
	}
}

// The numeric settings, between the item's record and the unit's.
template <typename To, typename From> void uifl_numbers(To &to, const From &from)
{
	to.dupl = from.dupl;
	to.max_sessions = from.max_sessions;
	to.vsa_ignore = from.vsa_ignore;
	to.attr7 = from.attr7;
	to.attr8 = from.attr8;
	to.attr9 = from.attr9;
	to.attr10 = from.attr10;
}

// A text of the item, bounded by its count and cut at its first NUL, kept
// NUL-terminated in n bytes.
void uifl_text(char *dst, size_t n, const idl_bytes &b)
{
	const uint8_t *p = b.ptr.get();
	size_t len = p != nullptr ? strnlen(reinterpret_cast<const char *>(p), b.len) : 0;
	if (len > n - 1)
		len = n - 1;
	if (len != 0)
		memcpy(dst, p, len);
	dst[len] = '\0';
}

void ge_config_free(struct ifl_t *ifl)
{
	struct ifl_pfe *rec = if_pfe_ifl_get(ifl);
	auto *cfg = rec != nullptr ? static_cast<struct ge_ifl_config *>(rec->media) : nullptr;
	if (cfg == nullptr)
		return;
	pppoe_uifl_free(cfg);
	if_pfe_emac_filters_free(cfg);
	free(cfg, M_IFLOGICAL);
	rec->media = nullptr;
}

// Point-change item 306: the two option bytes of the unit's record.
int ge_pc_item(struct ifl_t *ifl, const struct if_info_item *it, uint32_t *changes)
{
	if ((it->type & 0xffffff) != GE_IFL_PC_OPTIONS)
		return -1;
	if (it->data == nullptr || it->len < 2)
		return EINVAL;
	int err = 0;
	struct ge_ifl_config *cfg = if_pfe_get_ge_ifl_config(ifl, 0, &err);
	if (cfg == nullptr)
		return err;
	const uint8_t *v = static_cast<const uint8_t *>(it->data);
	if (cfg->opt[0] != v[0] || cfg->opt[1] != v[1]) {
		cfg->opt[0] = v[0];
		cfg->opt[1] = v[1];
		*changes |= 0x10;
	}
	return 0;
}

// A stored text as the item's: with its terminating zero, counted, in
// the message's own memory; an empty one has no bytes.
bool uifl_text_item(struct iff_info_builder *b, idl_bytes &out, const char *text, size_t cap)
{
	size_t len = strnlen(text, cap);
	if (len == 0)
		return true;
	auto *p = static_cast<uint8_t *>(b->alloc(b->ctx, (uint32_t)len + 1));
	if (p == nullptr || !out.ptr.set(p))
		return false;
	memcpy(p, text, len);
	p[len] = 0;
	out.len = (uint32_t)len + 1;
	return true;
}

// The unit's PPPoE options without making them.
const struct ge_pppoe_uifl *uifl_of(struct ifl_t *ifl)
{
	int err = 0;
	struct ge_ifl_config *cfg = if_pfe_get_ge_ifl_config(ifl, 0, &err);
	return cfg != nullptr ? cfg->pppoe_uifl : nullptr;
}

// Item 285: the unit's PPPoE underlying-unit options as stored.
int uifl_item(const struct ge_pppoe_uifl *u, struct iff_info_builder *b)
{
	rts_msg_info_rec *it = b->add(b->ctx, IFLITEM_PPPOE_UIFL);
	if (it == nullptr)
		return ENOMEM;
	if_pfe_pppoe_uifl_options_rec &o = it->u.if_pfe_pppoe_uifl_options;
	if (!uifl_text_item(b, o.dynamic_profile, u->dynamic_profile, sizeof(u->dynamic_profile)) ||
	    !uifl_text_item(b, o.ac_name, u->ac_name, sizeof(u->ac_name)) ||
	    !uifl_text_item(b, o.attr3, u->attr3, sizeof(u->attr3)))
		return ENOMEM;
	uifl_numbers(o, *u);
	return 0;
}

// Item 306: the option pair a point change gave the unit, while its first
// byte is set.
int opt_item(struct ifl_t *ifl, struct iff_info_builder *b)
{
	int err = 0;
	const struct ge_ifl_config *cfg = if_pfe_get_ge_ifl_config(ifl, 0, &err);
	if (cfg == nullptr || cfg->opt[0] == 0)
		return 0;
	rts_msg_info_rec *it = b->add(b->ctx, GE_IFL_PC_OPTIONS);
	if (it == nullptr)
		return ENOMEM;
	it->u.mc_ae_color.color_type = cfg->opt[0];
	it->u.mc_ae_color.color = cfg->opt[1];
	return 0;
}

// A tagged unit's VLAN channel as an object-index entry, so that a replica
// and a daemon know the channel the engines count the unit under; a unit
// tagged "none" is on the port's default channel. Nothing for untagged
// units or ports without a channel context.
constexpr uint32_t GE_OBJ_IFL_ADDI = 4;
constexpr uint32_t GE_ADDI_VLAN_CHAN = 2;
constexpr uint32_t GE_DEFAULT_CHANNEL = 0;

int vlan_chan_item(struct ifl_t *ifl, struct iff_info_builder *b)
{
	struct ifd_t *phy = ifl_get_phy_ifd(ifl);
	if (!ifl_is_ether_vlan(ifl) || ifl->ifl_vtag == nullptr || phy == nullptr || if_pfe_ifc_of(phy) == nullptr)
		return 0;
	const uint32_t key = ether_vid_key(ifl->ifl_vtag);
	uint32_t chan = GE_DEFAULT_CHANNEL;
	if ((key & 0xffffu) != ETHER_VID_NONE) {
		const uint16_t c = ether_vid_find(phy, ifl->ifl_vtag);
		if (c == ETHER_VID_CHAN_NONE) {
			log(LOG_CRIT, "%s: ether_vid_find failed for ifl(%d) - %p vlanid %d\n", "if_pfe_ge_linfo",
			    (int)ifl->ifl_index, static_cast<void *>(ifl), (int)(key & 0xffffu));
			return EINVAL;
		}
		chan = c;
	}
	const struct if_obj_entry e = { GE_OBJ_IFL_ADDI, GE_ADDI_VLAN_CHAN, chan };
	return if_obj_index_item(b, &e, 1);
}

// The queries of a unit stacked on one of the port's units.
int ge_query(struct ifl_t *ifl, struct ge_ifl_query *q)
{
	if (q == nullptr)
		return EINVAL;
	switch (q->sub) {
	case GE_IFL_QUERY_STACKED:
		q->stacked = ifl_is_stacked(ifl) ? 1 : 0;
		return 0;
	case GE_IFL_QUERY_CONFIG: {
		if (!ifl_is_stacked(ifl))
			return EINVAL;
		int err = 0;
		q->config = if_pfe_get_ge_ifl_config(ifl, 0, &err);
		return 0;
	}
	case GE_IFL_QUERY_CHANNEL: {
		if (!ifl_is_stacked(ifl))
			return EINVAL;
		if (!ifl_is_ether_vlan(ifl) || ifl->ifl_vtag == nullptr) {
			q->channel = ifl->ifl_channel;
			return 0;
		}
		if ((ether_vid_key(ifl->ifl_vtag) & 0xffffu) == ETHER_VID_NONE) {
			q->channel = 0;
			return 0;
		}
		struct ifd_t *phy = ifl_get_phy_ifd(ifl);
		uint16_t c = phy != nullptr ? ether_vid_find(phy, ifl->ifl_vtag) : ETHER_VID_CHAN_NONE;
		if (c == ETHER_VID_CHAN_NONE)
			log(LOG_ERR, "%s: %s: The channel returned from ether_vid_find was -1 (not found)\n",
			    "if_pfe_ge_iflconfig", phy != nullptr ? phy->ifd_name : "NONE");
		else
			q->channel = c;
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}

} // namespace

const struct if_pfe_drv_apis if_pfe_ether_drv_apis = {
	sa_cntlen, iftlv_sa_putblk, emac_filter_ifs_update, if_pfe_emac_filters_proc, if_pfe_ge_ifd_get_info,
	if_msg_emac_filter_send, if_pfe_ge_vlan_ifd_update, if_pfe_ge_iflconfig_tlv, iftlv_ea_putblk, ea_cntlen,
	if_pfe_ge_ea_proc,
};

struct ge_ifl_config *if_pfe_get_ge_ifl_config(struct ifl_t *ifl, int create, int *error)
{
	int dummy;
	int *err = error != nullptr ? error : &dummy;
	*err = 0;
	if (ifl == nullptr) {
		*err = EINVAL;
		return nullptr;
	}
	if (ifl->ifl_pfe == nullptr) {
		if (!create) {
			*err = ENOENT;
			return nullptr;
		}
		if ((*err = if_pfe_ifl_add(ifl)) != 0)
			return nullptr;
	}
	struct ifl_pfe *rec = ifl->ifl_pfe;
	if (rec->media == nullptr && create)
		rec->media = malloc(sizeof(struct ge_ifl_config), M_IFLOGICAL, M_NOWAIT | M_ZERO);
	if (rec->media == nullptr)
		*err = create ? ENOMEM : ENOENT;
	return static_cast<struct ge_ifl_config *>(rec->media);
}

struct ge_pppoe_uifl *if_pfe_get_ge_pppoe_uifl_config(struct ifl_t *ifl, int create)
{
	int err = 0;
	struct ge_ifl_config *cfg = if_pfe_get_ge_ifl_config(ifl, create, &err);
	if (cfg == nullptr) {
		log(LOG_ERR, "%s: missing PPPoE UIFL, error - (%d)\n", __func__, err);
		return nullptr;
	}
	if (cfg->pppoe_uifl == nullptr && create) {
		cfg->pppoe_uifl =
		    static_cast<struct ge_pppoe_uifl *>(malloc(sizeof(struct ge_pppoe_uifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
		if (cfg->pppoe_uifl == nullptr)
			log(LOG_DEBUG, "%s: no memory for PPPoE UIFL\n", __func__);
	}
	return cfg->pppoe_uifl;
}

int if_pfe_ge_iflconfig_tlv(struct ifd_t *ifd, struct ifl_t *ifl, const struct if_info_item *item)
{
	(void)ifd;
	if (ifl == nullptr || item == nullptr)
		return EINVAL;
	if ((item->type & 0xffffff) != IFLITEM_PPPOE_UIFL)
		return 0;
	// Only the routing socket's decoded record is an item of this type.
	if (item->data == nullptr || item->by_ref || item->rec_len != sizeof(if_pfe_pppoe_uifl_options_rec))
		return EINVAL;
	const auto *o = static_cast<const if_pfe_pppoe_uifl_options_rec *>(item->data);
	log(LOG_DEBUG, "%s: IFL %s: dupl %d max_sessions %d vsa_ignore %d\n", __func__, dev_name(ifl), (int)o->dupl,
	    (int)o->max_sessions, (int)o->vsa_ignore);
	if (ifl->ifl_encaps != GE_ENCAPS_PPPOE) {
		log(LOG_WARNING, "%s: %s.%u: PPPoE encapsulation needs to be set for PPPoE UIFL options\n", __func__,
		    dev_name(ifl), ifl->ifl_subunit);
		return 0;
	}
	struct ge_pppoe_uifl *u = if_pfe_get_ge_pppoe_uifl_config(ifl, 1);
	if (u == nullptr)
		return ENOMEM;
	// Every field is replaced, an empty text clearing the stored one.
	struct ge_pppoe_uifl n = {};
	uifl_text(n.dynamic_profile, sizeof(n.dynamic_profile), o->dynamic_profile);
	uifl_text(n.ac_name, sizeof(n.ac_name), o->ac_name);
	uifl_text(n.attr3, sizeof(n.attr3), o->attr3);
	uifl_numbers(n, *o);
	bool change = memcmp(u, &n, sizeof(n)) != 0;
	*u = n;
	log(LOG_DEBUG, "%s: (%s.%d) change=%d\n", "if_pfe_ge_pppoe_uifl_options_proc", dev_name(ifl),
	    (int)ifl->ifl_subunit, change ? 1 : 0);
	if (change) {
		log(LOG_DEBUG, "%s: acname=%s, dynprof=%s, max_sess=%u\n", "if_pfe_ge_pppoe_uifl_options_proc", u->ac_name,
		    u->dynamic_profile, (unsigned)u->max_sessions);
		ifl_change(ifl, 0x10);
	}
	return 0;
}

int if_pfe_ge_iflitems(int op, struct ifl_t *ifl, struct iff_info_builder *b)
{
	if (ifl_get_phy_ifd(ifl) == nullptr)
		return EINVAL;
	if (ifl->ifl_linktype == GE_LINK_OWN_UNIT || ifl->ifl_encaps == GE_ENCAPS_PPPOE_SESSION)
		return 0;
	// A demux unit above a port's unit has its generic items from its own
	// device: the port adds only what is its media's.
	const bool stacked = if_pfe_demux_delegating(ifl);
	int e = stacked ? 0 : arp_iflinfo(op, ifl, b);
	if (e == 0 && !stacked)
		e = if_pfe_linfo_items(op, ifl, b);
	if (e != 0 || op == IFR_DELETE || b == nullptr || b->kind != IFF_INFO_ITEMS)
		return e;
	if (ifl->ifl_encaps == GE_ENCAPS_PPPOE) {
		const struct ge_pppoe_uifl *u = uifl_of(ifl);
		if (u != nullptr && (e = uifl_item(u, b)) != 0)
			return e;
	} else if ((e = opt_item(ifl, b)) != 0) {
		return e;
	}
	if (!stacked && (e = if_pfe_aci_vlan_options_linfo(ifl, b)) != 0)
		return e;
	if (!stacked && (e = if_pfe_advisory_options_linfo(ifl, b)) != 0)
		return e;
	return vlan_chan_item(ifl, b);
}

int if_pfe_ge_iflconfig(struct ifl_t *ifl, int op, void *request)
{
	if (op < IFR_ADD || op > IFR_GET)
		return EOPNOTSUPP;
	if (ifl == nullptr || ifl->ifl_dev == nullptr)
		return EINVAL;
	auto *arg = static_cast<struct ifl_config_arg *>(request);
	switch (op) {
	case IFR_ADD:
	case IFR_CHANGE: {
		// No unit here carries VLAN tags: the tag checks against the PIC
		// have nothing to check.
		struct if_item_list list = { nullptr, 0 };
		if (arg != nullptr && arg->req != nullptr) {
			list.items = arg->req->items;
			list.count = arg->req->nitems;
		}
		// A demux unit stacked on a port's unit has had the generic
		// change from its own device.
		if (if_pfe_demux_delegating(ifl))
			return 0;
		struct ifl_cfg_req req = { nullptr, &list };
		int e = if_pfe_iflconfig_change(ifl, op, &req);
		// A refused add takes the unit away again: nothing of it stays.
		if (e != 0 && op == IFR_ADD) {
			ge_config_free(ifl);
			(void)if_pfe_iflconfig_delete(ifl, op, nullptr);
		}
		return e;
	}
	case IFR_DELETE:
		// The option tables are keyed by the unit index, which a later
		// unit may take: nothing of this unit stays there.
		(void)if_pfe_advisory_options_proc(ifl, nullptr);
		(void)if_pfe_aci_vlan_options_proc(ifl->ifl_dev, ifl, nullptr);
		ge_config_free(ifl);
		return if_pfe_iflconfig_delete(ifl, op, nullptr);
	default:
		return ge_query(ifl, static_cast<struct ge_ifl_query *>(request));
	}
}

void if_pfe_ge_ifl_config_free(struct ifl_t *ifl)
{
	if (ifl != nullptr)
		ge_config_free(ifl);
}

int if_pfe_ge_iflpostconfig(struct ifd_t *, struct ifl_t *ifl, int op, void *arg)
{
	return if_pfe_ge_iflconfig(ifl, op, arg);
}

int if_pfe_ge_iflpointchange(struct ifd_t *ifd, struct ifl_t *ifl, const struct if_pc_req *pc)
{
	uint32_t changes = 0;
	int e = if_pfe_iflpointchange_apply(ifd, ifl, pc, &changes, ge_pc_item);
	if (changes != 0)
		ifl_change(ifl, 0x10);
	return e;
}

int if_pfe_ge_iflpointchange_hook(struct ifd_t *ifd, struct ifl_t *ifl, int, void *req)
{
	return if_pfe_ge_iflpointchange(ifd, ifl, static_cast<const struct if_pc_req *>(req));
}


namespace {

constexpr uint64_t EMAC_TLV_MIN_SPEED = 1000000000ull;

// Ports slower than a gigabit take no accepted-source filters.
bool emac_tlv_port(struct ifd_t *ifd)
{
	struct if_pfe_ge_softc *sc = ifd != nullptr ? if_pfe_ge_softc_of(ifd) : nullptr;
	return sc != nullptr && sc->port_attr != nullptr && sc->port_attr->speed >= EMAC_TLV_MIN_SPEED;
}

} // namespace

uint32_t if_pfe_ge_linfo(int op, struct ifl_t *ifl, uint8_t *buf, uint32_t room)
{
	// The raw block takes lengths only: a unit without its port, and the
	// units that carry no information of their own, add nothing.
	if (ifl == nullptr || ifl_get_phy_ifd(ifl) == nullptr || ifl->ifl_linktype == GE_LINK_OWN_UNIT ||
	    ifl->ifl_encaps == GE_ENCAPS_PPPOE_SESSION)
		return 0;
	uint32_t n = if_pfe_linfo(op, ifl, buf, room);
	if (!emac_tlv_port(ifl->ifl_dev))
		return n;
	if (buf == nullptr)
		return n + ((emac_filters_cntlen(ifl) + 3) & ~3u);
	return n < room ? n + iftlv_emac_putblk(ifl, buf + n, room - n) : n;
}
