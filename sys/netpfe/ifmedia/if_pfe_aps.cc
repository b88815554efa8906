// Forwarding-side down and up of a device and its channel group, SONET APS
// enable and disable with its point change, the line alarm of a withdrawn
// mark-protected controller, and accessors the media use.
#include "sys/netpfe/ifdl/if_pfe_event.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_media.h"
#include "sys/netpfe/pic/pic_pfe.h"
#include "sys/netpfe/stats/if_pfe_macstats.h"
#include "sys/netpfe/stats/pfestat.h"

#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_mfr.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"

int if_pfe_d_fast_aps_insert_sonet_error = 1;
SYSCTL_DECL(_net_pfe);
SYSCTL_INT(_net_pfe, OID_AUTO, d_fast_aps_insert_sonet_error, CTLFLAG_RW, &if_pfe_d_fast_aps_insert_sonet_error, 0,
    "insert sonet error in fast aps mode");

namespace {

inline constexpr uint32_t IFD_CHANGE_FLAGS = 0x2;
inline constexpr uint32_t IFD_CHANGE_TLV = 0x2000;
inline constexpr uint8_t IFD_MEDIA_ATM = 9;

bool replica() { return if_platform()->is_rep != 0; }

// A root controller's fast-APS option: its flag byte, then 60 bytes.
inline constexpr uint16_t FAST_APS_OPT = 10;
inline constexpr uint32_t FAST_APS_ARG = 62;

bool aps_controller(const struct ifd_t *ifd) { return ifd->ifd_media.ifm_link == IFD_LINK_APS_CONTROLLER; }

bool channel_porttype(uint16_t pt) { return pt == 14 || pt == 25 || pt == 26; }

// Length of the name up to its first ':', or -1 without one.
int prefix_len(const struct ifd_t *ifd)
{
	const char *c = static_cast<const char *>(memchr(ifd->ifd_name, ':', strnlen(ifd->ifd_name, IFD_NAMELEN)));
	return c != nullptr ? (int)(c - ifd->ifd_name) : -1;
}

// A device whose events concern its channel group: the channel port types,
// and a parentless device named with a channel.
bool in_channel_group(const struct ifd_t *ifd)
{
	return channel_porttype(ifd->ifd_media.ifm_porttype) || (ifd->ifd_parent == nullptr && prefix_len(ifd) >= 0);
}

// The name of the group's first member (the prefix followed by ":0").
void group_first_name(const struct ifd_t *ifd, int plen, char *out)
{
	snprintf(out, IFD_NAMELEN, "%.*s:0", plen, ifd->ifd_name);
}

// A group member other than the first whose name is as long as the first's.
bool follows_first(const struct ifd_t *ifd, const char *first)
{
	size_t n = strnlen(ifd->ifd_name, IFD_NAMELEN);
	return n == strlen(first) && strncmp(ifd->ifd_name, first, n) != 0;
}

// Every device after `ifd` in name order that starts with its prefix.
template <typename Fn> void each_following_member(struct ifd_t *ifd, int plen, Fn fn)
{
	for (struct ifd_t *d = ifd_getnext(ifd->ifd_name, (uint32_t)strnlen(ifd->ifd_name, IFD_NAMELEN)); d != nullptr;) {
		if (strncmp(d->ifd_name, ifd->ifd_name, (size_t)plen) != 0)
			break;
		struct ifd_t *next = ifd_getnext(d->ifd_name, (uint32_t)strnlen(d->ifd_name, IFD_NAMELEN));
		fn(d);
		d = next;
	}
}

void aps_apply(struct ifd_t *ifd, uint8_t request)
{
	if (request & IF_PFE_APS_ENABLE)
		ifd->ifd_flags &= ~IFD_F_APS_DISABLED;
	else
		ifd->ifd_flags |= IFD_F_APS_DISABLED;
}

void aps_apply_changed(struct ifd_t *ifd, uint8_t request)
{
	aps_apply(ifd, request);
	ifd_change(ifd, IFD_CHANGE_FLAGS);
}

} // namespace

// ---- forwarding-side down and up

int if_pfe_handle_ifd_iffdown(struct ifd_t *ifd, int up)
{
	if (ifd == nullptr)
		return EINVAL;
	if (!aps_controller(ifd))
		if_pfe_ifd_change_callback(ifd, IFD_F_IFFDOWN, up ? 0 : IFD_F_IFFDOWN);
	const uint32_t old_flags = ifd->ifd_flags;
	if (up)
		ifd->ifd_flags &= ~IFD_F_IFFDOWN;
	else
		ifd->ifd_flags |= IFD_F_IFFDOWN;
	if (aps_controller(ifd))
		return 0;
	if (ifd->ifd_media.ifm_type == IFD_MEDIA_ATM) {
		if_pfe_atm_ifd_iffdown(ifd);
	} else {
		struct __attribute__((packed)) {
			uint32_t index;
			uint32_t flags;
			uint8_t reserved[4];
		} body = {};
		static_assert(sizeof(body) == 12);
		be32enc(&body.index, ifd->ifd_index);
		be32enc(&body.flags, ifd->ifd_flags & IFD_F_IFFDOWN);
		struct pfestat_mask sent;
		int e = if_pfe_ifd_slot_send(ifd, IF_MSG_IFD_FCONFIG, &body, sizeof(body), false, &sent);
		// A peer still to be told of the device gets the flags with it.
		if (e == EAGAIN)
			ifd_change(ifd, IFD_CHANGE_FLAGS);
		else if (e != 0 && (if_pfe_trace_flags(ifd) & IF_PFE_TRACE_CONFIG))
			log(LOG_DEBUG, "%s: %s flags not sent (%d)\n", __func__, ifd->ifd_name, e);
		// A multilink Frame Relay link tells its bundle.
		if (ifd->ifd_media.ifm_link == IFD_LINK_MFR)
			mfr_bl_ifd_change(ifd, ifd->ifd_flags & IFD_F_IFFDOWN, old_flags);
		e = if_pfe_ka_onoff(ifd);
		if (e != 0)
			log(LOG_ERR, "%s(%s): if_pfe_ka_onoff returned %d\n", __func__, ifd->ifd_name, e);
	}
	agg_linkstate_ifd_change(ifd);
	return 0;
}

bool ifd_supports_aps_preserve_interface(const struct ifd_t *ifd)
{
	if (ifd == nullptr || !aps_controller(ifd) || ifd->ifd_parent != nullptr || ifd->ifd_level != 0)
		return false;
	const struct if_pfe_media_list *list = ifd->ifd_pfe != nullptr ? ifd->ifd_pfe->media : nullptr;
	if (list == nullptr)
		return false;
	// No media id is set aside for the capability: any plug-in of the
	// controller's own list offers it.
	return list->count != 0 && if_pfe_media_svcs_avail(list, list->entry[0].media) != 0;
}

int if_pfe_ifd_iffdown(struct ifd_t *ifd, int up)
{
	if (ifd == nullptr)
		return EINVAL;
	if (aps_controller(ifd)) {
		if_pfe_ctlr_ifd_iffdown(ifd, up);
		return 0;
	}
	if (!in_channel_group(ifd))
		return if_pfe_handle_ifd_iffdown(ifd, up);
	int plen = prefix_len(ifd);
	if (plen < 0)
		return 0;   // a channel port type without a channel is left alone
	int e = if_pfe_handle_ifd_iffdown(ifd, up);
	each_following_member(ifd, plen, [&](struct ifd_t *d) {
		(void)if_pfe_handle_ifd_iffdown(d, up);
		ifd_change(d, IFD_CHANGE_FLAGS);
	});
	return e;
}

// ---- APS

void if_pfe_set_iff_aps_disable(uint8_t request, struct ifd_t *ifd)
{
	if (ifd == nullptr || replica())
		return;
	if (aps_controller(ifd)) {
		aps_apply_changed(ifd, request);
		if (!if_pfe_is_fast_aps_switch_set(request))
			ifd_ifh_walk(ifd, [](void *arg, struct ifd_t *d) {
				aps_apply_changed(d, *static_cast<uint8_t *>(arg));
			}, &request);
		return;
	}
	if (in_channel_group(ifd)) {
		int plen = prefix_len(ifd);
		if (plen < 0)
			return;
		char first[IFD_NAMELEN];
		group_first_name(ifd, plen, first);
		if (follows_first(ifd, first)) {
			aps_apply_changed(ifd, request);
			return;
		}
		aps_apply_changed(ifd, request);
		each_following_member(ifd, plen, [&](struct ifd_t *d) { aps_apply_changed(d, request); });
		return;
	}
	if (!if_pfe_is_fast_aps_switch_set(request))
		aps_apply_changed(ifd, request);
}

int if_pfe_check_iff_aps_disable(struct ifd_t *ifd)
{
	if (ifd == nullptr)
		return 0;
	const struct ifd_t *gov = ifd;
	if (ifd->ifd_parent == nullptr && (channel_porttype(ifd->ifd_media.ifm_porttype) ||
	    (!aps_controller(ifd) && prefix_len(ifd) >= 0))) {
		int plen = prefix_len(ifd);
		if (plen < 0)
			return 0;
		char first[IFD_NAMELEN];
		group_first_name(ifd, plen, first);
		if (follows_first(ifd, first)) {
			gov = ifd_find(first, (uint32_t)strlen(first));
			if (gov == nullptr)
				return 0;
		}
	}
	return (gov->ifd_flags & IFD_F_APS_DISABLED) != 0 ? 1 : 0;
}

uint8_t if_pfe_get_rootctlr_fast_aps(struct ifd_t *ifd, const struct ifd_req *req)
{
	if (ifd == nullptr)
		return 0;
	if (ifd->ifd_parent != nullptr) {
		struct ifd_t *root = if_pfe_get_root_ctlr(ifd);
		void *opt = nullptr;
		if (root == nullptr || root->ifd_pfe == nullptr ||
		    if_pfe_media_get_config_opt_ptr(root->ifd_pfe->media, FAST_APS_OPT, (void *)(uintptr_t)FAST_APS_ARG,
			&opt) != 0 || opt == nullptr)
			return 0;
		return *static_cast<const uint8_t *>(opt);
	}
	for (uint32_t i = 0; req != nullptr && req->items != nullptr && i < req->nitems; i++) {
		const struct if_info_item &it = req->items[i];
		if ((it.type & 0xffffff) == IF_INFO_APS_FAST_SWITCH)
			return it.data != nullptr && it.len >= 1 ? *static_cast<const uint8_t *>(it.data) : 0;
	}
	return 0;
}

int if_pfe_get_ctlr_fast_aps_opts(struct ifd_t *ifd, uint8_t *out)
{
	struct ifd_t *root = if_pfe_get_root_ctlr(ifd);
	if (root == nullptr) {
		log(LOG_CRIT, "%s: Can't find root ifd for ifd=%s\n", "if_pfe_get_ctlr_fast_aps_opts", ifd->ifd_name);
		return 0;
	}
	void *opt = nullptr;
	if (root->ifd_pfe == nullptr || root->ifd_pfe->media == nullptr ||
	    if_pfe_media_get_config_opt_ptr(root->ifd_pfe->media, FAST_APS_OPT, (void *)(uintptr_t)FAST_APS_ARG, &opt) !=
		0 ||
	    opt == nullptr)
		return 0;
	const auto *o = static_cast<const uint8_t *>(opt);
	memcpy(out, o + 1, IF_PFE_FAST_APS_OPTS_LEN);
	return o[0] != 0 ? 1 : 0;
}

int if_pfe_media_get_link_options(struct ifd_t *ifd, uint32_t *out)
{
	// A root's own framing option first, then the device's.
	static const struct {
		uint16_t opt;
		uint32_t arg;
		bool root_only;
	} tries[] = { { 73, 102, true }, { 51, 102, false }, { 26, 104, false } };
	const struct if_pfe_media_list *media = ifd->ifd_pfe != nullptr ? ifd->ifd_pfe->media : nullptr;
	if (media == nullptr)
		return ENOENT;
	for (const auto &t : tries) {
		if (t.root_only && (ifd->ifd_level != 0 || ifd->ifd_parent != nullptr))
			continue;
		uint32_t v = 0;
		if (if_pfe_media_get_config_opt_value(media, t.opt, (void *)(uintptr_t)t.arg, &v) != 0)
			continue;
		*out = v;
		if (if_pfe_trace_flags(ifd) & 0x2)
			log(LOG_DEBUG, "%s: ifd %s, type %d, tx_fcs32 %d \n", "if_pfe_media_get_link_options", ifd->ifd_name,
			    (int)t.opt, (int)v);
		return 0;
	}
	return ENOENT;
}

int if_pfe_aps_ifdpointchange(struct ifd_t *ifd, const struct if_pc_req *pc)
{
	if (ifd == nullptr || pc == nullptr)
		return EINVAL;
	uint32_t changes = 0;
	const uint8_t *cur = pc->tlv;
	uint32_t left = pc->tlv_len;
	while (cur != nullptr && left != 0) {
		const uint8_t *t = iftlv_getnext(ifd, nullptr, &cur, &left);
		if (t == nullptr)
			break;
		if (le16dec(t) != IFDTLV_APS)
			continue;
		uint32_t len = le16dec(t + 2);
		if (len < IFDTLV_APS_MIN_LEN) {
			log(LOG_ERR, "APS pointchange(%s): length mismatch (Got %d, Expected %d)\n", ifd->ifd_name, (int)len,
			    (int)IFDTLV_APS_MIN_LEN);
			return EINVAL;
		}
		uint8_t fl = t[4];
		bool disable = (fl & APS_TLV_DISABLE) != 0, fast = (fl & APS_TLV_FAST_SWITCH) != 0;
		bool mark = (fl & APS_TLV_MARK_PROTECT) != 0, now = (ifd->ifd_flags & IFD_F_APS_DISABLED) != 0;
		log(LOG_DEBUG,
		    "APS pointchange(%s) aps_flags 0x%x, k1 0x%x, k2 0x%x         req_disable %d act_disable %d "
		    "fast_aps_switch %d mark_protect %d\n",
		    ifd->ifd_name, fl, t[5], t[6], disable, now, fast, mark);
		if (disable != now || aps_controller(ifd) || channel_porttype(ifd->ifd_media.ifm_porttype) ||
		    (ifd->ifd_parent == nullptr && prefix_len(ifd) >= 0)) {
			uint8_t req = (uint8_t)((disable ? 0 : IF_PFE_APS_ENABLE) | (fast ? IF_PFE_APS_FAST_SWITCH : 0));
			if_pfe_set_iff_aps_disable(req, ifd);
			changes |= IFD_CHANGE_FLAGS;
			if (!fast)
				(void)if_pfe_ifd_iffdown(ifd, !disable);
		}
		if (mark && ifd->ifd_parent == nullptr && aps_controller(ifd)) {
			ifd->ifd_flags |= IFD_F_APS_MARK_PROTECT;
			changes |= IFD_CHANGE_FLAGS;
		}
		if (if_pfe_driver_ifdconfig_tlv(IFDTLV_APS, ifd, t, nullptr) == 0)
			changes |= IFD_CHANGE_TLV | 0x1;
		if (changes & 0x1)
			ifd->ifd_flags |= IFD_F_APS_CHANGED;
	}
	if (changes != 0)
		ifd_change(ifd, changes);
	return 0;
}

int if_pfe_fast_aps_insert_sonet_error(struct ifd_t *ifd)
{
	struct if_msg_ifd_lais_body b = {};
	be32enc(&b.ifd_index, ifd->ifd_index);
	be32enc(&b.seven, 7);
	b.one = 1;
	struct pfestat_mask sent;
	return if_pfe_ifd_slot_send(ifd, IF_MSG_IFD_LAIS, &b, sizeof(b), false, &sent);
}

// ---- accessors

int if_pfe_ifd_channel_number(const struct ifd_t *ifd)
{
	if (ifd == nullptr)
		return -1;
	int plen = prefix_len(ifd);
	if (plen < 0)
		return 0;
	char name[IFD_NAMELEN + 1];
	strlcpy(name, ifd->ifd_name, sizeof(name));
	return (int8_t)strtol(name + plen + 1, nullptr, 10);
}

void if_pfe_ifd_clear_cos(void *, struct ifd_t *ifd)
{
	if (ifd != nullptr && ifd->ifd_pfe != nullptr)
		memset(ifd->ifd_pfe->opts.red, 0, sizeof(ifd->ifd_pfe->opts.red));
}

int if_pfe_ifd_update_cos(struct ifd_t *ifd, struct pfe_peer_t *peer)
{
	if (ifd == nullptr || ifd->ifd_pfe == nullptr)
		return 0;
	switch (ifd->ifd_media.ifm_porttype) {
	case 1: case 2: case 3: case 4: case 5: case 8: case 9: case 14: case 15: case 16: case 18: case 19:
	case 25: case 32: case 34: case 69: case 70: case 114: case 115: case 151: case 152:
		break;
	default:
		return 0;
	}
	const uint32_t *w = ifd->ifd_pfe->opts.bucket;
	return if_msg_ifd_bconfig(ifd, w[0], w[1], w[2], w[3], w[4], w[5], peer);
}
