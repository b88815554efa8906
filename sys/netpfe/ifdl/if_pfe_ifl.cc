// The unit side of the interface download: a unit's forwarding-engine
// record, the configuration TLVs of a daemon's unit request (kept in the
// record, stored verbatim for the information hooks, or refused), and the
// change and delete that surround them. What changed reaches the peers
// through ifl_change and the unit update slot.
//
// Locks: Giant.
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"

#include "schema/ifl.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_sul.h"
#include "sys/netinet/in_services.h"
#include "sys/net/if/if_stack.h"
#include "sys/sys/avlt.h"
#include "sys/sys/endian.h"
#include "sys/netpfe/stats/if_pfe_qstats.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Applies a unit's configuration to its ifl_pfe record and frees that record on delete.
// if_pfe_iflconfig_change sets up queue statistics, makes the record if needed, settles multicast
// statistics and then walks the TLVs, in that order. The full and the by-type entries share
// if_pfe_iflconfig_tlv_helper, which sends raw TLVs to apply_raw and decoded items to apply_item.
// TLVs kept verbatim sit in rec->tlv_info, one padded raw block written by if_pfe_ifl_tlv_store
// and searched by if_pfe_ifl_tlv_find. The last part registers hooks through which other layers
// reach the stored TLVs and service words.
MALLOC_DECLARE(M_IFLOGICAL);
MALLOC_DEFINE(M_IFL_TLV_INFO, "ifl_tlv_info", "stored unit configuration TLVs");
MALLOC_DEFINE(M_IFL_QSTAT, "ifl_qstat", "unit queue statistics");

// With this at 0, item_st_ctl refuses the item and if_pfe_ifl_st_ctl_get reports no storm control,
// even for a unit that has a stored configuration.
int if_pfe_storm_control_platform = 1;

namespace {

inline constexpr uint32_t IFL_CHANGE_CONFIG = 0x10;
inline constexpr uint32_t IFL_CHANGE_ST_CTL = 0x1000;
inline constexpr uint32_t IFL_LINKPROTO_PPP = 4;
inline constexpr uint32_t IFL_MCAST_STATS_LEN = 132;

// The fallback name gives the log formats a string to print, and it matches none of the prefixes
// in service_device.
const char *dev_name(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "NONE";
}


// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8. Callers pass 16-bit TLV lengths, so the
// addition cannot wrap.
uint32_t round4(uint32_t n) { return (n + 3u) & ~3u; }

// The unit itself must not be null, but its device may be: if_pfe_trace_flags then gives 0.
bool traced(const struct ifl_t *ifl) { return (if_pfe_trace_flags(ifl->ifl_dev) & IF_PFE_TRACE_CONFIG) != 0; }

struct ifl_tlv_info *tlv_info_alloc(struct ifl_pfe *rec)
{
	// A new holder has ifi_type 0, not IFI_TYPE_RAW, so searches find nothing in it until the
	// first store sets the type.
	if (rec->tlv_info == nullptr)
		rec->tlv_info = static_cast<struct ifl_tlv_info *>(
		    malloc(sizeof(struct ifl_tlv_info), M_IFL_TLV_INFO, M_NOWAIT | M_ZERO));
	return rec->tlv_info;
}

// Walks a raw block: each TLV whose header and length fit; false ends it.
template <typename Fn> void tlv_each(const uint8_t *p, uint32_t len, Fn fn)
{
	uint32_t off = 0;
	while (p != nullptr && len - off >= IF_TLV_HDR) {
		uint32_t left = len - off, tlen = le16dec(p + off + 2);
		if (tlen < IF_TLV_HDR || tlen > left)
			return;
		if (!fn(p + off, tlen))
			return;
		// The step is capped at what is left, so off never passes len and the unsigned len - off
		// cannot wrap. A last TLV of 6 bytes with 6 left moves off by 6, not 8.
		off += round4(tlen) < left ? round4(tlen) : left;
	}
}

// The bytes an item's value holds: its decoded record's, else its own.
uint32_t item_len(const struct if_info_item *it) { return it->rec_len != 0 ? it->rec_len : it->len; }

// ---- raw TLVs

int invalid_len(struct ifl_t *ifl, uint32_t type, uint32_t vlen, size_t want)
{
	// Returns the errno so that a handler can log and refuse in one statement; the options case in
	// apply_raw logs through it but drops the result.
	log(LOG_WARNING, "if_pfe: (%s.%u): tlv type %d: invalid len %d, expected %zu\n", dev_name(ifl),
	    ifl->ifl_subunit, (int)type, (int)vlen, want);
	return EINVAL;
}

int raw_opcode(struct ifl_t *ifl, struct ifl_pfe *rec, const uint8_t *v, uint32_t vlen)
{
	if (vlen < 4)
		return 0;
	uint16_t op = le16dec(v), val = le16dec(v + 2);
	// Opcodes without a slot are not an error: they show up only in the trace, and the walk goes
	// on.
	if (uint16_t *slot = pfe_l_option_field(rec->opts, op))
		*slot = val;
	else if (traced(ifl))
		log(LOG_DEBUG, "if_pfe: unknown ifl opcode %d", (int)op);
	return 0;
}

int raw_redundancy(struct ifl_t *ifl, struct ifl_pfe *rec, const uint8_t *tlv, uint32_t tlen)
{
	// tlen counts the header, and only the exact size passes, so the fixed offsets 60 and 64 read
	// below lie inside the copy.
	if (tlen != IF_TLV_HDR + IFL_REDUNDANCY_LEN) {
		log(LOG_WARNING,
		    "%s: Invalid TLV - ifd_name %s, ifl_subunit %d, tlv_type %d, tlv_len %d, expected TLV length %zu\n",
		    "if_pfe_ifl_redundancy_info_tlv", dev_name(ifl), (int)ifl->ifl_subunit, (int)IFLTLV_REDUNDANCY,
		    (int)tlen, (size_t)(IF_TLV_HDR + IFL_REDUNDANCY_LEN));
		return EINVAL;
	}
	if (rec->redundancy == nullptr) {
		rec->redundancy = static_cast<struct ifl_pfe_redundancy *>(
		    malloc(sizeof(struct ifl_pfe_redundancy), M_DEVBUF, M_NOWAIT | M_ZERO));
		if (rec->redundancy == nullptr)
			return ENOMEM;
	}
	struct ifl_pfe_redundancy *r = rec->redundancy;
	const uint8_t *v = tlv + IF_TLV_HDR;
	// An unchanged configuration returns before working is set again, so a daemon that resends it
	// does not undo a switchover.
	if (memcmp(r->conf, v, IFL_REDUNDANCY_LEN) == 0)
		return 0;
	memcpy(r->conf, v, IFL_REDUNDANCY_LEN);
	// The configured state is the working state until a switchover says
	// otherwise.
	uint32_t conf_status = le32dec(r->conf + 64);
	// Status 1 gives working state 1; other values, 0 included, give 2.
	r->working = conf_status == 1 ? 1 : 2;
	// The name field takes 60 bytes and need not be terminated, so the copy has one more byte for
	// the zero. The partner's unit number follows at offset 60 and the status at 64.
	char name[61];
	memcpy(name, r->conf, 60);
	name[60] = '\0';
	log(LOG_DEBUG, "%s: %s.%u: Redundant IFL %s.%u, conf_status %d, working_status %d\n",
	    "if_pfe_ifl_redundancy_info_tlv", dev_name(ifl), ifl->ifl_subunit, name, le32dec(r->conf + 60),
	    (int)conf_status, (int)r->working);
	if (ifl->ifl_linktype == IFL_LINKPROTO_PPP)
		ifl_change(ifl, IFL_CHANGE_CONFIG);
	return 0;
}

// Only the start of the name is compared, so whatever follows one of these prefixes is accepted.
bool service_device(const char *name)
{
	static const char *const prefixes[] = { "sp", "ms", "si", "rsp", "ams" };
	for (const char *p : prefixes)
		if (strncmp(name, p, strlen(p)) == 0)
			return true;
	return false;
}

int raw_svc_words(struct ifl_t *ifl, struct ifl_pfe *rec, const uint8_t *tlv, uint32_t tlen)
{
	// Four bytes of header and three 32-bit words.
	if (tlen != 16) {
		log(LOG_WARNING, "if_pfe: (%s.%u): tlv type %d: invalid len", dev_name(ifl), ifl->ifl_subunit,
		    (int)IFLTLV_SVC_WORDS);
		return EINVAL;
	}
	// A service device keeps the words decoded in the record, where ifl_svc_words reads them; on
	// other devices the TLV is stored verbatim instead.
	if (service_device(dev_name(ifl))) {
		for (int i = 0; i < 3; i++)
			rec->svc_words[i] = le32dec(tlv + IF_TLV_HDR + 4 * i);
		return 0;
	}
	// This path does not create the store. An opaque TLV, an ESI item or a received multicast flag
	// must have made it before.
	if (rec->tlv_info == nullptr) {
		log(LOG_CRIT, "if_pfe: ifl_tlv_info is NULL");
		return 0;
	}
	return if_pfe_ifl_tlv_store(rec->tlv_info, tlv);
}

int raw_overhead(struct ifl_t *ifl, struct ifl_pfe *rec, uint32_t type, const uint8_t *v, uint32_t vlen)
{
	if (vlen < 1)
		return invalid_len(ifl, type, vlen, 1);
	// The value is one signed byte, so 0xfc means -4, and the type picks which of the two fields
	// it goes to.
	bool in = type == IFLTLV_IN_OVERHEAD;
	int8_t val = (int8_t)v[0];
	(in ? rec->in_overhead : rec->eg_overhead) = val;
	if (traced(ifl))
		log(LOG_DEBUG, in ? "%s: Recieved INGRESS ACCOUNT OVERHEAD TLV ifl(%s.%d) = %hhd \n" :
				    "%s: Recieved EGRESS ACCOUNT OVERHEAD TLV ifl(%s.%d) = %hhd \n",
		    "if_pfe_iflconfig_tlv", dev_name(ifl), (int)ifl->ifl_subunit, val);
	// The old value is not compared, so receiving the same overhead again still causes a unit
	// change.
	ifl_change(ifl, IFL_CHANGE_CONFIG);
	return 0;
}

int raw_fc(struct ifl_t *ifl, struct ifl_pfe *rec, const uint8_t *v, uint32_t vlen)
{
	if (vlen < IFD_FC_CONFIG_LEN)
		return invalid_len(ifl, IFLTLV_FC_OPTIONS, vlen, IFD_FC_CONFIG_LEN);
	// The new block is all zero, hence disabled: a first configuration that is also disabled
	// counts as the same and causes no unit change.
	if (rec->fc_config == nullptr) {
		rec->fc_config = static_cast<uint8_t *>(malloc(IFD_FC_CONFIG_LEN, M_DEVBUF, M_NOWAIT | M_ZERO));
		if (rec->fc_config == nullptr)
			return 0;
	}
	// Disabled configurations are equal whatever their other bytes.
	bool same = rec->fc_config[0] == v[0] && (v[0] == 0 || memcmp(rec->fc_config + 1, v + 1, IFD_FC_CONFIG_LEN - 1) == 0);
	if (same)
		return 0;
	memcpy(rec->fc_config, v, IFD_FC_CONFIG_LEN);
	ifl_change(ifl, IFL_CHANGE_CONFIG);
	return 0;
}

int raw_accept_src_mac(struct ifd_t *ifd, struct ifl_t *ifl, const uint8_t *v, uint32_t vlen)
{
	struct attrib_value a = {};
	bool configurable = false;
	// The card counts as configurable only if the lookup succeeds and returns a full attribute; a
	// null device, an error or a short value leaves it false.
	if (ifd != nullptr &&
	    attrib_pic_get(pic_pfe_get_id(ifd->ifd_media.ifm_fpc_slot, if_pfe_ifd_pic_slot(ifd)), ATTRIB_PIC_ETHER_GENERIC,
	        &a) == 0 &&
	    a.bytes != nullptr && a.len >= sizeof(struct attrib_pic_ether_generic)) {
		struct attrib_pic_ether_generic pa;
		memcpy(&pa, a.bytes, sizeof(pa));
		// Either bit of the mask is enough: map_caps 0x10 qualifies, 0x0e does not.
		configurable = (pa.map_caps & 0x11) != 0;
	}
	// An empty list takes the unit's filters away on any card.
	if (configurable || (vlen >= 4 && le32dec(v) == 0)) {
		const struct if_pfe_drv_apis *apis = if_pfe_drv_ether_get_apis();
		// An absent method table stops the kernel, while a table without the filter method just
		// makes the request a successful no-op.
		if (apis == nullptr)
			panic("ether_drv_vectors != NULL");
		return apis->if_pfe_emac_filters_proc != nullptr ? apis->if_pfe_emac_filters_proc(ifd, ifl, v, vlen) : 0;
	}
	// A non-empty list on a card that cannot filter is logged and answered with 0, so the rest of
	// the daemon's request still applies.
	if (vlen >= 4 && le32dec(v) != 0)
		log(LOG_WARNING, "%s: accept-source-mac not configurable on this interface\n", dev_name(ifl));
	return 0;
}

int apply_raw(struct ifd_t *ifd, struct ifl_t *ifl, struct ifl_pfe *rec, const uint8_t *tlv, uint32_t tlen)
{
	uint32_t type = le16dec(tlv);
	const uint8_t *v = tlv + IF_TLV_HDR;
	uint32_t vlen = tlen - IF_TLV_HDR;
	switch (type) {
	case IFLTLV_OPCODE:
		return raw_opcode(ifl, rec, v, vlen);
	case IFLTLV_OPTIONS:
		// This writes the same words as the opcode TLV, so the later of the two in a block wins. A
		// wrong length is logged but does not stop the walk.
		if (vlen == sizeof(rec->opts)) {
			for (uint32_t i = 0; i < IFL_PFE_NOPTS; i++)
				rec->opts[i] = le16dec(v + 2 * i);
		} else {
			(void)invalid_len(ifl, type, vlen, sizeof(rec->opts));
		}
		return 0;
	// These types are accepted and ignored; without this case they would reach the default and,
	// except on a replica, end the walk with EOPNOTSUPP.
	case 82: case 104: case 168: case 189: case 339: case 343: case 344: case 376:
		return 0;
	case IFLTLV_ACCEPT_SRC_MAC:
		return raw_accept_src_mac(ifd, ifl, v, vlen);
	case IFLTLV_DIALER:
		// No dialer media here.
		log(LOG_CRIT, "%s: Dialer(%s) driver APIs missing!\n", "if_pfe_iflconfig_tlv", dev_name(ifl));
		return 0;
	case IFLTLV_REDUNDANCY:
		return raw_redundancy(ifl, rec, tlv, tlen);
	// This needs the redundancy record, so the redundancy TLV must come earlier in the same block
	// or have come in an earlier request.
	case IFLTLV_SWITCHOVER:
		return if_pfe_ifl_switchover_status_tlv(ifl, tlv);
	case IFLTLV_SVC_WORDS:
		return raw_svc_words(ifl, rec, tlv, tlen);
	case IFLTLV_OPAQUE:
		if (tlv_info_alloc(rec) == nullptr)
			return ENOMEM;
		return if_pfe_ifl_tlv_store(rec->tlv_info, tlv);
	// Only traced here: if_pfe_iflconfig_change has already acted on this TLV through
	// mcast_stats_config before starting the walk.
	case IFLTLV_MCAST_STATS:
		if (traced(ifl))
			log(LOG_DEBUG, "%s: Recieved MCAST STATS TLV ifl(%s.%d)\n", "if_pfe_iflconfig_tlv", dev_name(ifl),
			    (int)ifl->ifl_subunit);
		return 0;
	case IFLTLV_IN_OVERHEAD:
	case IFLTLV_EG_OVERHEAD:
		return raw_overhead(ifl, rec, type, v, vlen);
	case IFLTLV_FC_OPTIONS:
		return raw_fc(ifl, rec, v, vlen);
	default:
		// A replica lets unknown types pass, while elsewhere the error ends the raw walk in
		// if_pfe_iflconfig_tlv_helper.
		return if_platform()->is_rep ? 0 : EOPNOTSUPP;
	}
}

// ---- decoded items

int item_st_ctl(struct ifl_t *ifl, struct ifl_pfe *rec, const struct if_info_item *it)
{
	uint8_t enc = ifl->ifl_encaps;
	// Encapsulations 14 to 16 and 49 to 51, ends included, count as Ethernet; a unit with another
	// one is refused before its data is read.
	bool ether = (enc >= 14 && enc <= 16) || (enc >= 49 && enc <= 51);
	if (!ether || !if_pfe_storm_control_platform || !ifl_supports_storm_control(ifl) || it->data == nullptr)
		return EOPNOTSUPP;
	const auto *v = static_cast<const ifl_st_ctl_struct_rec *>(it->data);
	if (rec->st_ctl == nullptr) {
		rec->st_ctl = static_cast<struct ifl_st_ctl *>(malloc(sizeof(struct ifl_st_ctl), M_DEVBUF, M_NOWAIT | M_ZERO));
		if (rec->st_ctl == nullptr)
			return ENOMEM;
		rec->st_ctl->flags = 1;   // what a unit without storm control has
	}
	struct ifl_st_ctl *s = rec->st_ctl;
	// A new block holds levels 0 and 0 with flags 1, so a first item with just those values is
	// stored without causing a unit change.
	if (s->br_level != v->word0 || s->unk_level != v->word1 || s->flags != v->flags) {
		s->br_level = v->word0;
		s->unk_level = v->word1;
		s->flags = v->flags;
		ifl_change(ifl, IFL_CHANGE_ST_CTL);
	}
	return 0;
}

} // namespace

bool if_pfe_ifl_st_ctl_get(const struct ifl_t *ifl, uint32_t *br_level, uint32_t *unk_level, uint8_t *flags)
{
	// The three results are written only when this returns true; on false the caller's variables
	// keep what they held.
	const struct ifl_pfe *rec = if_pfe_storm_control_platform ? if_pfe_ifl_get(ifl) : nullptr;
	const struct ifl_st_ctl *s = rec != nullptr ? rec->st_ctl : nullptr;
	if (s == nullptr)
		return false;
	*br_level = s->br_level;
	*unk_level = s->unk_level;
	*flags = s->flags;
	return true;
}

namespace {

int item_link_down_reason(struct ifl_t *ifl, struct ifl_pfe *rec, const struct if_info_item *it)
{
	if (it->data == nullptr || item_len(it) < 2)
		return EINVAL;
	uint16_t v = le16dec(static_cast<const uint8_t *>(it->data));
	// Only bit 2 is taken from the item and the other stored bits stay: stored 0x03 and received
	// 0x0005 give 0x07.
	rec->link_down_reason = (uint8_t)((rec->link_down_reason & ~0x4u) | (v & 0x4u));
	if (traced(ifl))
		log(LOG_DEBUG, "%s: Recieved IFL LINK DOWN REASON TLV ifl(%s.%d) = 0x%x \n", "if_pfe_iflconfig_tlv",
		    dev_name(ifl), (int)ifl->ifl_subunit, (unsigned)v);
	return 0;
}

int item_esi(struct ifl_t *ifl, struct ifl_pfe *rec, const struct if_info_item *it, bool df)
{
	const uint32_t vlen = df ? 16 : 11;
	const char *what = df ? "ESI DF" : "ESI";
	if (it->data == nullptr || item_len(it) < vlen)
		return EINVAL;
	if (tlv_info_alloc(rec) == nullptr) {
		log(LOG_ERR, "%s:%s.%d Cannot allocate memory for %s TLV\n", "if_pfe_iflconfig_tlv", dev_name(ifl),
		    (int)ifl->ifl_subunit, what);
		return ENOMEM;
	}
	// The item is rebuilt as a raw TLV so that the common store can hold it. The buffer fits the
	// longer kind, 4 + 16 bytes; the shorter fills 15, and the store pads that to 16.
	uint8_t tlv[IF_TLV_HDR + 16];
	le16enc(tlv, (uint16_t)(df ? IFLITEM_ESI_DF : IFLITEM_ESI));
	le16enc(tlv + 2, (uint16_t)(IF_TLV_HDR + vlen));
	memcpy(tlv + IF_TLV_HDR, it->data, vlen);
	int e = if_pfe_ifl_tlv_store(rec->tlv_info, tlv);
	if (e != 0)
		log(LOG_ERR, "%s:%s.%d Error %d while storing %s TLV\n", "if_pfe_iflconfig_tlv", dev_name(ifl),
		    (int)ifl->ifl_subunit, e, what);
	return e;
}

// Returns 0 or an errno that becomes the result of the walk, or -1 to leave that result as it was,
// which is also the answer for kinds not known here.
int apply_item(struct ifd_t *ifd, struct ifl_t *ifl, struct ifl_pfe *rec, const struct if_info_item *it,
    uint32_t type, bool *dynbw_seen)
{
	switch (type) {
	case 132: case 133: case 134:
		// PPPoE units are not made here: every such unit is refused.
		log(LOG_ERR, "%s: (%s.%u) IFL is not PPPoE (%d)!\n", "if_pfe_iflconfig_tlv", dev_name(ifl),
		    ifl->ifl_subunit, (int)ifl->ifl_encaps);
		return EINVAL;
	case IFLITEM_ST_CTL:
		return item_st_ctl(ifl, rec, it);
	case 251:
		return EOPNOTSUPP;   // no Ethernet unit here carries OAM link-fault flags
	// Noting the item tells the walk that this request speaks about bandwidth, so it will not
	// remove the stored record as left out.
	case IFLITEM_DYNIFBW:
		*dynbw_seen = true;
		return if_pfe_dynifbw_update(ifl,
		    item_len(it) >= IFL_DYNIFBW_LEN ? static_cast<const uint8_t *>(it->data) : nullptr);
	case IFLITEM_PPPOE_UIFL: {
		const struct if_pfe_drv_apis *apis = if_pfe_drv_ether_get_apis();
		if (apis != nullptr && apis->if_pfe_ge_iflconfig_tlv != nullptr)
			(void)apis->if_pfe_ge_iflconfig_tlv(ifd, ifl, it);
		else
			log(LOG_CRIT, "%s: PPPoE (%s.%u) uifl vectors missing!\n", "if_pfe_iflconfig_tlv", dev_name(ifl),
			    ifl->ifl_subunit);
		return -1;   // the result is unchanged
	}
	case IFLITEM_ADVISORY:
		// Only a value that is present but too short is refused; an item without data goes on as a
		// null pointer.
		if (it->data != nullptr && item_len(it) < IFL_ADVISORY_LEN)
			return EINVAL;
		return if_pfe_advisory_options_proc(ifl, static_cast<const uint8_t *>(it->data));
	case IFLITEM_ACI_VLAN:
		if (it->data != nullptr && item_len(it) < IFL_ACI_VLAN_LEN)
			return EINVAL;
		return if_pfe_aci_vlan_options_proc(ifd, ifl, static_cast<const uint8_t *>(it->data));
	case IFLITEM_LINK_DOWN_REASON:
		return item_link_down_reason(ifl, rec, it);
	case IFLITEM_ESI:
		return item_esi(ifl, rec, it, false);
	case IFLITEM_ESI_DF:
		return item_esi(ifl, rec, it, true);
	case IFTLV_SUL_TUNNEL_TOKEN:
	case IFTLV_SUL_IFL_STATUS:
	case IFTLV_SUL_IFL_VC_STATUS:
	case IFTLV_SUL_IFL_SERVNO:
		return if_pfe_sul_iflconfig_tlv(ifd, ifl, it);
	default:
		return -1;
	}
}

} // namespace

// ---- the record and the stored TLVs

struct ifl_pfe *if_pfe_ifl_get(const struct ifl_t *ifl) { return ifl != nullptr ? ifl->ifl_pfe : nullptr; }

int if_pfe_ifl_add(struct ifl_t *ifl)
{
	if (ifl == nullptr)
		return EINVAL;
	// Adding to a unit that already has a record is an error and leaves that record alone, so
	// callers test ifl_pfe first.
	if (ifl->ifl_pfe != nullptr) {
		if (traced(ifl))
			log(LOG_DEBUG, "if_pfe_ifl_add: opaque field exists already");
		return EINVAL;
	}
	ifl->ifl_pfe = static_cast<struct ifl_pfe *>(malloc(sizeof(struct ifl_pfe), M_DEVBUF, M_NOWAIT | M_ZERO));
	return ifl->ifl_pfe != nullptr ? 0 : ENOMEM;
}

// Returns the first TLV of the type, header included, as a pointer into the block. The next
// if_pfe_ifl_tlv_store may move the block, so the pointer must not be kept across one.
const uint8_t *if_pfe_ifl_tlv_find(const struct ifl_tlv_info *info, uint32_t type)
{
	const uint8_t *found = nullptr;
	if (info == nullptr || info->ifi_type != IFI_TYPE_RAW)
		return nullptr;
	tlv_each(info->data, info->length, [&](const uint8_t *t, uint32_t) {
		if (le16dec(t) == type)
			found = t;
		return found == nullptr;
	});
	return found;
}

int if_pfe_ifl_tlv_store(struct ifl_tlv_info *info, const uint8_t *tlv)
{
	if (info == nullptr || tlv == nullptr)
		return EINVAL;
	uint32_t tlen = le16dec(tlv + 2);
	// A type already stored is overwritten in place, which works only at equal length; with
	// another length the old TLV stays and the call fails. This keeps one entry per type.
	if (info->ifi_type == IFI_TYPE_RAW) {
		if (uint8_t *old = const_cast<uint8_t *>(if_pfe_ifl_tlv_find(info, le16dec(tlv)))) {
			if (le16dec(old + 2) != tlen)
				return EINVAL;
			memcpy(old, tlv, tlen);
			return 0;
		}
	}
	if (tlen < IF_TLV_HDR)
		return EINVAL;
	// Each entry takes its padded size: a block of 16 bytes and a TLV of 15 give 32, with the new
	// TLV at offset 16 and a zero byte behind it.
	uint32_t grown = info->length + round4(tlen);
	auto *data = static_cast<uint8_t *>(malloc(grown, M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (data == nullptr)
		return ENOMEM;
	// The old block is freed only once the new one exists, so a failed allocation leaves the
	// stored TLVs as they were.
	if (info->data != nullptr) {
		memcpy(data, info->data, info->length);
		free(info->data, M_IFLOGICAL);
	}
	// info->length is still the old size here and serves as the offset of the new TLV, so it must
	// be updated after this copy.
	memcpy(data + info->length, tlv, tlen);
	info->data = data;
	info->length = grown;
	info->ifi_type = IFI_TYPE_RAW;
	return 0;
}

// ---- the walk

int if_pfe_iflconfig_tlv_helper(struct ifd_t *ifd, struct ifl_t *ifl, const struct if_info_obj *info, int32_t type,
    int query)
{
	// A negative type takes in the whole request, another value only TLVs and items of that type.
	// With query set the first match returns 0 and nothing is applied, though a missing record is
	// still made.
	if (ifl == nullptr)
		return EINVAL;
	if (ifl->ifl_pfe == nullptr) {
		int e = if_pfe_ifl_add(ifl);
		if (e != 0)
			return e;
	}
	if (info == nullptr)
		return EINVAL;
	struct ifl_pfe *rec = ifl->ifl_pfe;
	const struct if_item_list *list = nullptr;
	const uint8_t *raw = nullptr;
	uint32_t raw_len = 0;
	// A decoded list may carry a raw block inside it; that block is walked first and the list's
	// other items after it.
	if (info->ifi_type == IFI_TYPE_IFL_ITEMS) {
		list = static_cast<const struct if_item_list *>(info->data);
		if_pfe_items_raw(list, &raw, &raw_len);
	} else if (info->ifi_type == IFI_TYPE_RAW) {
		raw = static_cast<const uint8_t *>(info->data);
		raw_len = raw != nullptr ? info->length : 0;
	} else {
		if (traced(ifl))
			log(LOG_DEBUG, "ifl-tlv: bad ifi type");
		return EINVAL;
	}
	// Noted before the walk, because the items may create or free rec->dynbw on the way.
	bool had_dynbw = rec->dynbw != nullptr, dynbw_seen = false, found = false;
	int result = 0;

	uint32_t off = 0;
	while (raw != nullptr && raw_len - off >= IF_TLV_HDR) {
		uint32_t left = raw_len - off, t = le16dec(raw + off), tlen = le16dec(raw + off + 2);
		if (tlen == 0) {
			log(LOG_WARNING, "if_pfe: Zero length TLV (%s.%u)\n", dev_name(ifl), ifl->ifl_subunit);
			break;
		}
		// A bad length ends only the raw walk; the decoded items, if there are some, are still
		// applied.
		if (tlen > left || tlen < IF_TLV_HDR) {
			log(LOG_WARNING, "if_pfe: Giant length TLV (%s.%u): tlv_len %u length %u\n", dev_name(ifl),
			    ifl->ifl_subunit, tlen, left);
			break;
		}
		if (type < 0 || (uint32_t)type == t) {
			found = true;
			if (query)
				return 0;
			log(LOG_DEBUG, "%s %s.%d: header->tlv_type %d received\n", "if_pfe_iflconfig_tlv_helper",
			    dev_name(ifl), (int)ifl->ifl_subunit, (int)t);
			result = apply_raw(ifd, ifl, rec, raw + off, tlen);
			// An error in a raw TLV returns at once: later TLVs and the decoded items are not
			// reached, and what was applied before stays.
			if (result != 0) {
				log(LOG_ERR, "%s %s.%d: TLV %d encounters error %d\n", "if_pfe_iflconfig_tlv_helper",
				    dev_name(ifl), (int)ifl->ifl_subunit, (int)t, result);
				return result;
			}
		}
		off += round4(tlen) < left ? round4(tlen) : left;
	}
	if (list == nullptr)
		return result;

	for (uint32_t i = 0; list->items != nullptr && i < list->count; i++) {
		const struct if_info_item *it = &list->items[i];
		// Types are matched on the low 24 bits, but the generic item is recognised by its full
		// type, since its block was walked above.
		uint32_t t = it->type & 0xffffff;
		if (it->type == IFTLV_GENERIC || (type >= 0 && (uint32_t)type != t))
			continue;
		found = true;
		if (query)
			return 0;
		int e = apply_item(ifd, ifl, rec, it, t, &dynbw_seen);
		if (e >= 0)
			result = e;
	}
	if (type >= 0 && !found)
		return ENOENT;
	// A full request that no longer names a bandwidth record takes away the one the unit had. A
	// request for a single type says nothing about bandwidth and so leaves it alone.
	if (result == 0 && had_dynbw && !dynbw_seen && type < 0)
		return if_pfe_dynifbw_update(ifl, nullptr);
	return result;
}

int if_pfe_iflconfig_tlv(struct ifd_t *ifd, struct ifl_t *ifl, const struct if_info_obj *info)
{
	return if_pfe_iflconfig_tlv_helper(ifd, ifl, info, -1, 0);
}

int if_pfe_iflconfig_tlv_type(struct ifd_t *ifd, struct ifl_t *ifl, const struct if_info_obj *info, uint32_t type)
{
	// The mask keeps the value non-negative after the cast, as a negative one would select every
	// type, and fits it to the 24 bits compared for items.
	return if_pfe_iflconfig_tlv_helper(ifd, ifl, info, (int32_t)(type & 0xffffff), 0);
}

int if_pfe_iflconfig_tlv_type_present(struct ifd_t *ifd, struct ifl_t *ifl, const struct if_info_obj *info,
    uint32_t type)
{
	return if_pfe_iflconfig_tlv_helper(ifd, ifl, info, (int32_t)(type & 0xffffff), 1) == 0 ? 1 : 0;
}

int if_pfe_ifl_switchover_status_tlv(struct ifl_t *ifl, const uint8_t *tlv)
{
	if (ifl == nullptr || tlv == nullptr)
		return EINVAL;
	uint32_t type = le16dec(tlv), tlen = le16dec(tlv + 2);
	if (type != IFLTLV_SWITCHOVER) {
		log(LOG_WARNING, "%s: Invalid TLV - ifd_name %s, ifl_subunit %d, tlv_type %d, expected TLV type %d\n",
		    "if_pfe_ifl_switchover_status_tlv", dev_name(ifl), (int)ifl->ifl_subunit, (int)type,
		    (int)IFLTLV_SWITCHOVER);
		return EINVAL;
	}
	// Four bytes of header and one 32-bit status.
	if (tlen != 8) {
		log(LOG_WARNING,
		    "%s: Invalid TLV - ifd_name %s, ifl_subunit %d, tlv_type %d, tlv_len %d, expected TLV length %zu\n",
		    "if_pfe_ifl_switchover_status_tlv", dev_name(ifl), (int)ifl->ifl_subunit, (int)type, (int)tlen,
		    (size_t)8);
		return EINVAL;
	}
	struct ifl_pfe *rec = ifl->ifl_pfe;
	struct ifl_pfe_redundancy *r = rec != nullptr ? rec->redundancy : nullptr;
	if (r == nullptr) {
		log(LOG_WARNING, "%s: IFL redundancy is NOT configured on %s.%u\n", "if_pfe_ifl_switchover_status_tlv",
		    dev_name(ifl), ifl->ifl_subunit);
		return EINVAL;
	}
	uint32_t status = le32dec(tlv + IF_TLV_HDR);
	// Status 0 is not stored, so switchover keeps the last nonzero value for the test below.
	// Status 1 and then 0 moves working to 1 and then 2; 2 and then 0 leaves it as it was.
	if (status != 0 && status != r->switchover) {
		r->switchover = status;
		if (ifl->ifl_linktype == IFL_LINKPROTO_PPP)
			ifl_change(ifl, IFL_CHANGE_CONFIG);
	}
	// The partner's state is its own record's; only this unit's moves here.
	if (status == 1)
		r->working = 1;
	else if (status == 0 && r->switchover == 1)
		r->working = 2;
	return 0;
}

int if_pfe_dynifbw_update(struct ifl_t *ifl, const uint8_t *record)
{
	// Bandwidth records are kept only for units of a device with media type 3; a unit without a
	// device is refused the same way.
	if (ifl == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_media.ifm_type != 3) {
		log(LOG_ERR, "%s: bad interface\n", "if_pfe_dynifbw_update");
		return EOPNOTSUPP;
	}
	if (ifl->ifl_pfe == nullptr && if_pfe_ifl_add(ifl) != 0)
		return ENOMEM;
	struct ifl_pfe *rec = ifl->ifl_pfe;
	bool changed = false;
	// A record creates or replaces the stored copy, and null removes it. Removing what is not
	// there changes nothing and returns 0.
	if (record != nullptr) {
		if (rec->dynbw == nullptr) {
			rec->dynbw = static_cast<uint8_t *>(malloc(IFL_DYNIFBW_LEN, M_IFSTAT, M_NOWAIT | M_ZERO));
			if (rec->dynbw == nullptr) {
				log(LOG_ERR, "%s: can't allocate\n", "if_pfe_dynifbw_update");
				return ENOMEM;
			}
			// Creation counts as a change in itself, because an all-zero record would compare
			// equal to the zeroed block below.
			changed = true;
		}
		if (memcmp(rec->dynbw, record, IFL_DYNIFBW_LEN) != 0) {
			memcpy(rec->dynbw, record, IFL_DYNIFBW_LEN);
			changed = true;
		}
	} else if (rec->dynbw != nullptr) {
		free(rec->dynbw, M_IFSTAT);
		rec->dynbw = nullptr;
		changed = true;
	}
	if (rec->dynbw != nullptr) {
		const uint8_t *d = rec->dynbw;
		log(LOG_DEBUG, "%s: %s.%u dynifbw change=%d: bw %d res %d lat %d qual %d max %d thr %d fl 0x%x code=0x%x\n",
		    "if_pfe_dynifbw_update", dev_name(ifl), ifl->ifl_subunit, changed ? 1 : 0, (int)le32dec(d),
		    (int)le32dec(d + 4), (int)le32dec(d + 8), (int)le32dec(d + 12), (int)le32dec(d + 16), (int)d[20], (unsigned)d[21], 0u);
	} else {
		log(LOG_DEBUG, "%s: %s.%d dynifbw disabled: changed=%d: error=%d\n", "if_pfe_dynifbw_update",
		    dev_name(ifl), (int)ifl->ifl_subunit, changed ? 1 : 0, 0);
	}
	// Sent last, when the record already holds its new state; an identical record or a repeated
	// removal causes no unit change.
	if (changed)
		ifl_change(ifl, IFL_CHANGE_CONFIG);
	return 0;
}

// ---- change and delete

namespace {

// fmt must take a string, two unsigned numbers, a string and an int, in that order.
void mcast_trace(struct ifl_t *ifl, const char *fmt, uint32_t a, uint32_t b)
{
	if (traced(ifl))
		log(LOG_DEBUG, fmt, "if_pfe_ifl_mcast_stats_config", a, b, dev_name(ifl), (int)ifl->ifl_subunit);
}

void mcast_config_failed(struct ifl_t *ifl, const char *why)
{
	// why must take two strings and an int. Failures are only logged: mcast_stats_config returns
	// nothing, so they do not fail the unit change.
	log(LOG_ERR, why, "if_pfe_ifl_mcast_stats_config", dev_name(ifl), (int)ifl->ifl_subunit);
	log(LOG_ERR, "%s: Failed to config ifl multicast statistics for ifl(%s.%d)\n", "if_pfe_iflconfig_change",
	    dev_name(ifl), (int)ifl->ifl_subunit);
}

bool ifd_mcast_stats_on(const struct ifd_t *ifd)
{
	const struct ifd_pfe *d = ifd != nullptr ? ifd->ifd_pfe : nullptr;
	// A bundle member counts as off even with its own bit 0 set.
	return d != nullptr && !d->in_bundle && (d->mcast_flags & 0x1) != 0;
}

void mcast_stats_config(struct ifl_t *ifl, const struct ifl_cfg_req *req)
{
	const uint8_t *raw = nullptr;
	uint32_t raw_len = 0;
	if (req != nullptr && req->list != nullptr)
		if_pfe_items_raw(req->list, &raw, &raw_len);
	else if (req != nullptr && req->raw != nullptr && req->raw->ifi_type == IFI_TYPE_RAW) {
		raw = static_cast<const uint8_t *>(req->raw->data);
		raw_len = req->raw->length;
	}
	// A temporary view lets the store's search run over the received block. The memory stays the
	// request's and is not freed here.
	struct ifl_tlv_info rx = { const_cast<uint8_t *>(raw), raw_len, IFI_TYPE_RAW };
	const uint8_t *got = if_pfe_ifl_tlv_find(&rx, IFLTLV_MCAST_STATS);
	// A TLV without its value byte counts as not received.
	if (got != nullptr && le16dec(got + 2) <= IF_TLV_HDR)
		got = nullptr;
	// A request without the TLV reads as 0, so leaving it out asks for the statistics to be turned
	// off.
	uint8_t cval = got != nullptr ? got[IF_TLV_HDR] : 0;
	struct ifl_pfe *rec = ifl->ifl_pfe;
	uint8_t *stored = rec != nullptr ? const_cast<uint8_t *>(if_pfe_ifl_tlv_find(rec->tlv_info, IFLTLV_MCAST_STATS)) : nullptr;
	if (stored != nullptr && le16dec(stored + 2) <= IF_TLV_HDR)
		stored = nullptr;
	uint8_t eval = stored != nullptr ? stored[IF_TLV_HDR] : 0;
	if (got != nullptr)
		mcast_trace(ifl, "%s: Recieved current ifl mcast stats flag TLV(len = %u), cval(%u), ifl(%s.%d)\n",
		    le16dec(got + 2), cval);
	else
		mcast_trace(ifl, "%s: Did not recieve current ifl mcast stats flag TLV, eval(%u), cval(%u), ifl(%s.%d)\n",
		    eval, cval);
	if (got != nullptr && stored == nullptr) {
		if (rec == nullptr || tlv_info_alloc(rec) == nullptr) {
			mcast_config_failed(ifl, "%s: Failed to allocated memory for ifl_tlv_info, ifl(%s.%d)\n");
			return;
		}
		if (if_pfe_ifl_tlv_store(rec->tlv_info, got) != 0) {
			mcast_config_failed(ifl,
			    "%s: Failed to store recieved ifl multicast statistics flag tlv to ifl_tlv_info, ifl(%s.%d)\n");
			return;
		}
		// Storing moved the block, so the entry must be looked up again before its value byte can
		// be written.
		stored = const_cast<uint8_t *>(if_pfe_ifl_tlv_find(rec->tlv_info, IFLTLV_MCAST_STATS));
		if (stored == nullptr) {
			mcast_config_failed(ifl,
			    "%s: Failed to retrieve ifl multicast statistics flag tlv from ifl_tlv_info, ifl(%s.%d)\n");
			return;
		}
		// The first flag is a change from nothing.
		eval = 0;
	}
	// Nothing to do if no flag was ever stored, or if the received value equals the stored one.
	if (stored == nullptr || eval == cval)
		return;
	bool on = ifd_mcast_stats_on(ifl->ifl_dev);
	if (traced(ifl))
		log(LOG_DEBUG,
		    "%s: Performing ifl multicast statistics change(%s), eval(%u), cval(%u), ifd_mcs_flag(%s), ifl(%s.%d)\n",
		    "if_pfe_ifl_mcast_stats_config", cval ? "Alloc" : "Dealloc", eval, cval, on ? "TRUE" : "FALSE",
		    dev_name(ifl), (int)ifl->ifl_subunit);
	// Two of the four combinations act: unit flag set with the device's on, and unit flag clear
	// with the device's off. The other two allocate, free and announce nothing.
	if (cval != 0 && on) {
		stored[IF_TLV_HDR] = 1;
		// A block that already exists is kept, and its counters with it.
		if (rec->mcast_stats == nullptr)
			rec->mcast_stats = malloc(IFL_MCAST_STATS_LEN, M_IFSTAT, M_NOWAIT | M_ZERO);
		if (rec->mcast_stats == nullptr) {
			mcast_config_failed(ifl, "%s: Failed to allocate multicast statistics for ifl(%s.%d)\n");
			return;
		}
		ifl_change(ifl, IFL_CHANGE_CONFIG);
	} else if (cval == 0 && !on) {
		stored[IF_TLV_HDR] = 0;
		if (rec->mcast_stats != nullptr)
			free(rec->mcast_stats, M_IFSTAT);
		// Cleared because the record lives on: if_pfe_iflconfig_delete would otherwise free the
		// block a second time.
		rec->mcast_stats = nullptr;
		ifl_change(ifl, IFL_CHANGE_CONFIG);
	}
}

} // namespace

int if_pfe_iflconfig_change(struct ifl_t *ifl, int op, const struct ifl_cfg_req *req)
{
	(void)op;
	if (ifl == nullptr)
		return EINVAL;
	int e = if_pfe_ifl_qstats_setup(ifl);
	if (e == 0) {
		if (ifl->ifl_pfe == nullptr)
			e = if_pfe_ifl_add(ifl);
		// This must run before the walk below, where the multicast TLV is only traced.
		if (e == 0)
			mcast_stats_config(ifl, req);
		// The decoded list goes first; raw TLVs are used only if the list is missing or empty. The
		// object's length stays 0 because a list carries its own count.
		if (e == 0 && req != nullptr && req->list != nullptr && req->list->count != 0) {
			struct if_info_obj o = { req->list, 0, IFI_TYPE_IFL_ITEMS };
			e = if_pfe_iflconfig_tlv(ifl->ifl_dev, ifl, &o);
		} else if (e == 0 && req != nullptr && req->raw != nullptr) {
			e = if_pfe_iflconfig_tlv(ifl->ifl_dev, ifl, req->raw);
		}
		if (e == 0)
			return 0;
	}
	// An error gives back only the queue statistics. The record and the TLVs applied before the
	// error stay until the unit is deleted.
	if_pfe_ifl_qstats_free(ifl->ifl_pfe);
	return e;
}

int if_pfe_iflconfig_delete(struct ifl_t *ifl, int, const struct ifl_cfg_req *)
{
	struct ifl_pfe *rec = ifl != nullptr ? ifl->ifl_pfe : nullptr;
	// A unit without a record is already done, so a repeated delete returns 0.
	if (rec == nullptr)
		return 0;
	if_pfe_ifl_qstats_free(rec);
	if (rec->mcast_stats != nullptr) {
		if (traced(ifl))
			log(LOG_DEBUG, "%s: %s multicast statistics for ifl(%s.%d)\n", "if_pfe_iflconfig_delete",
			    "Deallocating", dev_name(ifl), (int)ifl->ifl_subunit);
		free(rec->mcast_stats, M_IFSTAT);
	}
	if (rec->tlv_info != nullptr) {
		// The block goes before its holder, and each with the malloc type it was allocated under.
		if (rec->tlv_info->data != nullptr)
			free(rec->tlv_info->data, M_IFLOGICAL);
		free(rec->tlv_info, M_IFL_TLV_INFO);
	}
	if (rec->dynbw != nullptr)
		free(rec->dynbw, M_IFSTAT);
	if (rec->fc_config != nullptr)
		free(rec->fc_config, M_DEVBUF);
	if (rec->redundancy != nullptr)
		free(rec->redundancy, M_DEVBUF);
	if (rec->st_ctl != nullptr)
		free(rec->st_ctl, M_DEVBUF);
	free(rec, M_DEVBUF);
	// With the pointer cleared, a later configuration of the unit starts from a new zeroed record.
	ifl->ifl_pfe = nullptr;
	return 0;
}

namespace {

// The store's entries as the interface model's devices without engine
// records of their own (the loopback device) reach them.
int tlv_items_svc(struct ifd_t *ifd, struct ifl_t *ifl, const struct if_info_item *items, uint32_t n, uint32_t type,
    int op)
{
	// Deleting drops the whole record; the items and the type are not looked at.
	if (op == IFR_DELETE)
		return if_pfe_iflconfig_delete(ifl, op, nullptr);
	// The list and the object live on this stack frame and only borrow the caller's items for the
	// length of the call.
	struct if_item_list list = { items, n };
	struct if_info_obj o = { &list, 0, IFI_TYPE_IFL_ITEMS };
	return if_pfe_iflconfig_tlv_type(ifd, ifl, &o, type);
}

// The result points into the unit's store, so a later store or delete makes it stale.
const uint8_t *tlv_find_svc(const struct ifl_t *ifl, uint32_t type)
{
	return ifl != nullptr && ifl->ifl_pfe != nullptr ? if_pfe_ifl_tlv_find(ifl->ifl_pfe->tlv_info, type) : nullptr;
}

} // namespace

void if_pfe_ifl_svc_init(void)
{
	if_req_svcs.pfe_ifl_tlv_items = tlv_items_svc;
	if_req_svcs.pfe_ifl_tlv_find = tlv_find_svc;
}

// The services family's header reads the unit's service words.
namespace {

int ifl_svc_words(const struct ifl_t *ifl, uint32_t w[3])
{
	const struct ifl_pfe *rec = ifl != nullptr ? ifl->ifl_pfe : nullptr;
	// A unit without a record gives three zeros and still returns 0, the same as one whose words
	// were never set by raw_svc_words.
	for (int i = 0; i < 3; i++)
		w[i] = rec != nullptr ? rec->svc_words[i] : 0;
	return 0;
}

void svc_words_register(void *) { in_services_ifl_words = ifl_svc_words; }

} // namespace

// Installs the hook during system start; the null argument is ignored by svc_words_register.
SYSINIT(if_pfe_svc_words, SI_SUB_PSEUDO, SI_ORDER_ANY, svc_words_register, nullptr);
