// The IF Management subtype table and the builders of the device, unit,
// family and address messages sent to the peers. Every body is encoded
// byte by byte in network order; bytes not named stay zero.
#include "sys/netpfe/if_pfe.h"
#include "sys/netpfe/if_pfe_attrib.h"
#include "sys/netpfe/if_pfe_ifdtlv.h"

#include "sys/net/if.h"
#include "sys/net/if_ether.h"
#include "sys/net/if_pic.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

const struct if_pfe_msg_desc *if_pfe_msg_block[IF_PFE_MSG_NSUBTYPES];   // Giant

// The generic rows: what the kernel itself understands from the peers.
static const struct if_pfe_msg_desc if_pfe_generic_msg_block[] = {
	{2, IF_MSG_KEY_NONE, "SLOT detach"},
	{3, IF_MSG_KEY_IFD, "IFD add"},
	{4, IF_MSG_KEY_IFD, "IFD remove"},
	{5, IF_MSG_KEY_IFD, "IFD stats"},
	{6, IF_MSG_KEY_IFD, "IFD cup"},
	{7, IF_MSG_KEY_IFD, "IFD cdown"},
	{8, IF_MSG_KEY_IFD, "IFD mup"},
	{9, IF_MSG_KEY_IFD, "IFD mdown"},
	{10, IF_MSG_KEY_IFD, "IFD ioctl"},
	{11, IF_MSG_KEY_IFD, "IFD config"},
	{12, IF_MSG_KEY_IFD, "IFD fconfig"},
	{13, IF_MSG_KEY_IFD, "IFD mconfig"},
	{14, IF_MSG_KEY_IFD, "IFD bconfig"},
	{15, IF_MSG_KEY_IFD, "IFD aconfig"},
	{16, IF_MSG_KEY_IFD, "IFD alarm assert"},
	{17, IF_MSG_KEY_IFD, "IFD alarm clear"},
	{23, IF_MSG_KEY_IFL, "IFL add"},
	{24, IF_MSG_KEY_IFL, "IFL remove"},
	{25, IF_MSG_KEY_IFL, "IFL stats"},
	{26, IF_MSG_KEY_IFL, "IFL cup"},
	{27, IF_MSG_KEY_IFL, "IFL cdown"},
	{28, IF_MSG_KEY_IFL, "IFL ioctl"},
	{29, IF_MSG_KEY_IFL, "IFL addr add"},
	{30, IF_MSG_KEY_IFL, "IFL addr delete"},
	{31, IF_MSG_KEY_IFL, "IFL maddr add"},
	{32, IF_MSG_KEY_IFL, "IFL maddr delete"},
	{33, IF_MSG_KEY_IFL, "IFL config flags"},
	{34, IF_MSG_KEY_IFL, "IFL config encap"},
	{35, IF_MSG_KEY_IFL, "IFL family add"},
	{36, IF_MSG_KEY_IFL, "IFL family delete"},
	{38, IF_MSG_KEY_NONE, "FPC restart"},
	{39, IF_MSG_KEY_NONE, "VKB restart"},
	{53, IF_MSG_KEY_IFD, "IFD bchip stats"},
	{58, IF_MSG_KEY_NONE, "Redirect control"},
	{59, IF_MSG_KEY_IFD, "IFD aps change"},
	{82, IF_MSG_KEY_IFL, "IFVC stats"},
	{90, IF_MSG_KEY_NONE, "IFD bulk mup/down"},
	{91, IF_MSG_KEY_NONE, "IFD bulk alarm assert"},
	{92, IF_MSG_KEY_NONE, "IFD bulk alarm clear"},
	{113, IF_MSG_KEY_IFD, "IFVC open reply"},
	{116, IF_MSG_KEY_IFD, "IFVP stats"},
	{117, IF_MSG_KEY_IFD, "IFD queue stats"},
	{127, IF_MSG_KEY_IFD, "IFL queue stats"},
	{129, IF_MSG_KEY_IFL, "IFL alias add"},
	{130, IF_MSG_KEY_IFL, "IFL alias delete"},
	{131, IF_MSG_KEY_IFD, "IFD data ifls up"},
	{132, IF_MSG_KEY_IFD, "IFD data ifls down"},
	{138, IF_MSG_KEY_IFD, "IFD chassis queue stats"},
	{139, IF_MSG_KEY_IFL, "IFF vpls family stats"},
	{154, IF_MSG_KEY_IFD, "IFD health status"},
	{162, IF_MSG_KEY_IFD, "IFD APS group update"},
	{164, IF_MSG_KEY_IFD, "IFD ingress queue stats"},
	{165, IF_MSG_KEY_IFD, "IFL ingress queue stats"},
	{166, IF_MSG_KEY_IFL, "IFL filter on dot local"},
	{167, IF_MSG_KEY_IFD, "Bulk enable IFD streams"},
	{169, IF_MSG_KEY_IFL, "IFL Layer2 policer stats"},
	{175, IF_MSG_KEY_IFL, "IFL demux add"},
	{176, IF_MSG_KEY_IFL, "IFL demux delete"},
	{177, IF_MSG_KEY_IFL, "IFL demux set prefixes"},
	{183, IF_MSG_KEY_NONE, "IFD bulk negotiated media"},
	{204, IF_MSG_KEY_IFL, "IFL vaddr"},
	{211, IF_MSG_KEY_IFD, "IFD ha status info"},
	{219, IF_MSG_KEY_NONE, "IFL storm control"},
	{225, IF_MSG_KEY_IFL, "PPPoE IFL Credit Info"},
	{226, IF_MSG_KEY_IFD, "IFD HW aconfig"},
	{227, IF_MSG_KEY_IFL, "IFLSet index change"},
	{240, IF_MSG_KEY_IFL, "IFL dist PPP KA stats"},
	{242, IF_MSG_KEY_IFL, "IFL dist PPP KA Failure"},
	{245, IF_MSG_KEY_IFD, "IFD Aggregate info"},
	{248, IF_MSG_KEY_IFL, "IFL Aggregate forwarding info"},
	{259, IF_MSG_KEY_IFD, "IFD forwarding-class stats"},
	{262, IF_MSG_KEY_IFD, "IFD VOQ stats"},
	{0, 0, nullptr},
};

void if_pfe_msg_register(const struct if_pfe_msg_desc *rows)
{
	if (rows == nullptr)
		return;
	for (; rows->subtype >= 1 && rows->subtype < IF_PFE_MSG_NSUBTYPES; rows++)
		if (if_pfe_msg_block[rows->subtype] == nullptr)
			if_pfe_msg_block[rows->subtype] = rows;
}

void if_pfe_msg_init(void) { if_pfe_msg_register(if_pfe_generic_msg_block); }

const struct if_pfe_msg_desc *if_pfe_msg_lookup(uint32_t subtype)
{
	return subtype < IF_PFE_MSG_NSUBTYPES ? if_pfe_msg_block[subtype] : nullptr;
}

// ---- addressing a peer

int if_pfe_send_absent_adds;
int if_pfe_assume_present = 1;

uint16_t if_pfe_ifd_pic_slot(const struct ifd_t *ifd)
{
	return ifd != nullptr && ifd->ifd_pic != nullptr ? ifd->ifd_pic->pic_num : 0;
}

static bool porttype_is_pic_class(uint16_t pt)
{
	switch (pt) {
	case 77: case 88: case 89: case 151: case 152: case 188: case 189:
		return true;
	default:
		return false;
	}
}

uint8_t get_peer_class_mask(struct ifd_t *ifd, struct pfe_peer_t *peer)
{
	if (peer != nullptr)
		return (uint8_t)(1u << peer->pfe_class);
	if (ifd != nullptr && porttype_is_pic_class(ifd->ifd_media.ifm_porttype))
		return 1u << PFE_PEER_CLASS_PIC;
	return 1u << PFE_PEER_CLASS_PFE;
}

uint32_t get_peer_index_by_pic_type(struct ifd_t *ifd)
{
	if (ifd == nullptr)
		return 0;
	uint32_t fpc = ifd->ifd_media.ifm_fpc_slot;
	if (get_peer_class_mask(ifd, nullptr) == (1u << PFE_PEER_CLASS_PIC))
		return fpc << 2 | if_pfe_ifd_pic_slot(ifd);
	return fpc;
}

uint32_t if_pfe_slot_key(uint16_t fpc, uint16_t pic, const struct pfe_peer_t *peer)
{
	if (peer == nullptr)
		return 0;
	if (peer->pfe_class == PFE_PEER_CLASS_PIC)
		return (uint32_t)fpc << 2 | pic;
	return fpc;
}

static uint32_t ifd_slot_key(struct ifd_t *ifd, const struct pfe_peer_t *peer)
{
	return if_pfe_slot_key(ifd->ifd_media.ifm_fpc_slot, if_pfe_ifd_pic_slot(ifd), peer);
}

int if_pfe_msg_ifd_present(struct ifd_t *ifd)
{
	if (ifd == nullptr)
		return ENOENT;
	if ((ifd->ifd_devflags & 0x1) != 0 || if_pfe_assume_present)
		return 0;
	return ENODEV;
}

static bool ether_media(const struct ifd_t *ifd)
{
	return ifd != nullptr && (ifd->ifd_media.ifm_type == 3 || ifd->ifd_media.ifm_type == 39);
}

// The address of a link-level record: its length at byte 10, its bytes
// from byte 12 (an Ethernet record has no name before them).
static bool lladdr_of_record(const uint8_t *sdl, struct if_pfe_lladdr *out)
{
	if (sdl == nullptr)
		return false;
	uint32_t n = sdl[10];
	if (n == 0 || n > IF_PFE_ADDR_MAX || 12 + n > sdl[0])
		return false;
	out->len = (uint8_t)n;
	out->family = sdl[1];
	bcopy(sdl + 12, out->bytes, n);
	return true;
}

bool if_pfe_ifd_lladdr(struct ifd_t *ifd, struct if_pfe_lladdr *out)
{
	bzero(out, sizeof(*out));
	if (!ether_media(ifd))
		return false;
	if (ifd->ifd_lladdr == nullptr)
		return lladdr_of_record(ifd->ifd_addr, out);
	const struct ether_dev *ed = static_cast<const struct ether_dev *>(ifd->ifd_lladdr);
	out->len = ETHER_ADDR_LEN;
	out->family = 18;   // link-level
	bcopy(ed->ed_mac, out->bytes, ETHER_ADDR_LEN);
	return true;
}

bool if_pfe_ifd_hw_lladdr(struct ifd_t *ifd, struct if_pfe_lladdr *out)
{
	bzero(out, sizeof(*out));
	if (ether_media(ifd) && lladdr_of_record(ifd->ifd_hwaddr, out))
		return true;
	return if_pfe_ifd_lladdr(ifd, out);
}

// Bits of a map: one per listener slot (the ifstate library's count once
// it has been told it, else the listener table's size).
static uint32_t suppress_bits(void) { return max_peer_listeners != 0 ? max_peer_listeners : max_listeners; }

bool if_pfe_suppressed(void *const *map, const struct pfe_peer_t *peer)
{
	if (map == nullptr || *map == nullptr || peer == nullptr)
		return false;
	int i = peer_index(peer);
	if (i < 0 || (uint32_t)i >= suppress_bits())
		return false;
	return (static_cast<const uint8_t *>(*map)[i / 8] >> (i % 8)) & 1;
}

void if_pfe_suppress(void **map, const struct pfe_peer_t *peer)
{
	if (map == nullptr || peer == nullptr)
		return;
	int i = peer_index(peer);
	if (i < 0 || (uint32_t)i >= suppress_bits())
		return;
	if (*map == nullptr)
		*map = malloc((suppress_bits() + 7) / 8, M_IFSTATE, M_NOWAIT | M_ZERO);   // freed with the record
	if (*map != nullptr)
		static_cast<uint8_t *>(*map)[i / 8] |= (uint8_t)(1u << (i % 8));
}

// An add of a device the forwarding side does not have is held back.
static bool add_held_back(struct ifd_t *ifd)
{
	return if_pfe_msg_ifd_present(ifd) != 0 && !if_pfe_send_absent_adds;
}

// ---- the common steps of a builder

namespace {

// A message being built: the body, or null when nothing is to be sent.
struct ifm_msg {
	uint8_t *b = nullptr;
	int error = 0;
	ifm_msg(struct pfe_peer_t *peer, uint16_t subtype, uint32_t len, uint32_t key, uint8_t class_mask,
	    bool filter = true)
	{
		if (peer == nullptr || (filter && !peer_need_send(peer, IPC_MSG_TYPE_IFM, subtype, key, 0, class_mask)))
			return;
		b = static_cast<uint8_t *>(peer_build_ipc(peer, IPC_MSG_TYPE_IFM, subtype, len));
		if (b == nullptr)
			error = ENOMEM;
		else
			bzero(b, len);
	}
	void u8(uint32_t o, uint32_t v) { b[o] = (uint8_t)v; }
	void u16(uint32_t o, uint32_t v) { be16enc(b + o, (uint16_t)v); }
	void u32(uint32_t o, uint32_t v) { be32enc(b + o, v); }
	void u64(uint32_t o, uint64_t v) { be64enc(b + o, v); }
	int send(struct pfe_peer_t *peer) { return peer_send(peer, b); }
};

uint32_t parent_index(const struct ifd_t *ifd) { return ifd->ifd_parent ? ifd->ifd_parent->ifd_index : 0; }

// A message of just {u32 index, u32 zero}.
int send_index_msg(struct pfe_peer_t *peer, uint16_t subtype, uint32_t index, uint32_t key, uint8_t cmask,
    bool filter = true)
{
	ifm_msg m(peer, subtype, 8, key, cmask, filter);
	if (m.b == nullptr)
		return m.error;
	m.u32(0, index);
	return m.send(peer);
}

} // namespace

// ---- devices

int if_msg_ifd_add(struct ifd_t *ifd, struct pfe_peer_t *peer, uint32_t options, void **suppress_map)
{
	if (ifd == nullptr || peer == nullptr)
		return 0;
	if (add_held_back(ifd)) {
		if_pfe_suppress(suppress_map, peer);
		return 0;
	}
	ifm_msg m(peer, IF_MSG_IFD_ADD, IF_MSG_IFD_ADD_LEN, ifd_slot_key(ifd, peer), get_peer_class_mask(ifd, peer));
	if (m.b == nullptr)
		return m.error;
	const struct ifmedia_t &md = ifd->ifd_media;
	m.u32(0, ifd->ifd_gen);
	m.u8(4, md.ifm_fpc_slot);
	m.u8(6, if_pfe_ifd_pic_slot(ifd));
	m.u16(8, md.ifm_card_id);
	m.u32(16, ifd->ifd_index);
	m.u32(20, parent_index(ifd));
	m.u32(24, options);
	m.u16(48, md.ifm_porttype);
	size_t nl = strnlen(ifd->ifd_name, IFD_NAMELEN);
	m.u16(50, (uint32_t)nl);
	bcopy(ifd->ifd_name, m.b + 52, nl);
	m.u8(112, ifd->ifd_unidir);
	return m.send(peer);
}

int if_msg_ifd_remove_peer_slot(struct pfe_peer_t *peer, uint32_t ifd_index, uint32_t slot)
{
	if (peer == nullptr)
		return 0;
	ifm_msg m(peer, IF_MSG_IFD_REMOVE, 8, slot, (uint8_t)(1u << peer->pfe_class));
	if (m.b == nullptr)
		return m.error;
	m.u32(0, ifd_index);
	int error = m.send(peer);
	if (error == 0)
		peer_set_ack_required(peer);
	return error;
}

static int ifd_mstate_msg(struct ifd_t *ifd, uint16_t subtype, struct pfe_peer_t *peer)
{
	if (ifd == nullptr)
		return 0;
	return send_index_msg(peer, subtype, ifd->ifd_index, ifd_slot_key(ifd, peer), get_peer_class_mask(ifd, peer));
}

int if_msg_ifd_mup_resync(struct ifd_t *ifd, int, struct pfe_peer_t *peer)
{
	return ifd_mstate_msg(ifd, IF_MSG_IFD_MUP, peer);
}

int if_msg_ifd_mdown_resync(struct ifd_t *ifd, int, struct pfe_peer_t *peer)
{
	return ifd_mstate_msg(ifd, IF_MSG_IFD_MDOWN, peer);
}

int if_msg_ifd_config(struct ifd_t *ifd, uint32_t flags, const struct if_pfe_lladdr *addr, struct pfe_peer_t *peer)
{
	if (ifd == nullptr || if_pfe_msg_ifd_present(ifd) != 0)
		return 0;
	ifm_msg m(peer, IF_MSG_IFD_CONFIG, IF_MSG_IFD_CONFIG_LEN, ifd_slot_key(ifd, peer), get_peer_class_mask(ifd, peer));
	if (m.b == nullptr)
		return m.error;
	const struct ifmedia_t &md = ifd->ifd_media;
	m.u32(0, ifd->ifd_index);
	m.u32(4, flags);
	m.u64(8, md.ifm_speed);
	if (addr != nullptr) {
		// The address field holds 64 bytes; a longer address is cut there.
		uint32_t n = addr->len < IF_PFE_ADDR_MAX ? addr->len : IF_PFE_ADDR_MAX;
		m.u8(16, n);
		m.u8(17, addr->family);
		bcopy(addr->bytes, m.b + 18, n);
		m.u8(87, n);
	}
	m.u8(85, md.ifm_link);
	m.u8(86, md.ifm_hdrlen);
	m.u32(108, md.ifm_mtu);
	return m.send(peer);
}

int if_msg_ifd_fconfig(struct ifd_t *ifd, uint32_t flags, struct pfe_peer_t *peer)
{
	if (ifd == nullptr || if_pfe_msg_ifd_present(ifd) != 0)
		return 0;
	ifm_msg m(peer, IF_MSG_IFD_FCONFIG, 12, ifd_slot_key(ifd, peer), get_peer_class_mask(ifd, peer));
	if (m.b == nullptr)
		return m.error;
	m.u32(0, ifd->ifd_index);
	m.u32(4, flags);
	return m.send(peer);
}

int if_msg_ifd_mconfig(struct ifd_t *ifd, struct pfe_peer_t *peer)
{
	if (ifd == nullptr || if_pfe_msg_ifd_present(ifd) != 0)
		return 0;
	ifm_msg m(peer, IF_MSG_IFD_MCONFIG, IF_MSG_IFD_MCONFIG_LEN, ifd_slot_key(ifd, peer), get_peer_class_mask(ifd, peer));
	if (m.b == nullptr)
		return m.error;
	struct if_pfe_lladdr a;
	m.u32(0, ifd->ifd_index);
	m.u32(4, ifd->ifd_media.ifm_mtu);
	m.u8(11, ifd->ifd_media.ifm_link);
	m.u8(12, ifd->ifd_media.ifm_hdrlen);
	m.u8(13, if_pfe_ifd_lladdr(ifd, &a) ? a.len : 0);
	m.u64(24, ifd->ifd_media.ifm_speed);
	return m.send(peer);
}

static int ifd_address_msg(struct ifd_t *ifd, uint16_t subtype, const struct if_pfe_lladdr *addr,
    struct pfe_peer_t *peer)
{
	if (addr == nullptr || addr->len >= IF_PFE_ADDR_MAX)
		return EINVAL;
	if (ifd == nullptr || if_pfe_msg_ifd_present(ifd) != 0)
		return 0;
	ifm_msg m(peer, subtype, IF_MSG_IFD_ACONFIG_LEN, ifd_slot_key(ifd, peer), get_peer_class_mask(ifd, peer));
	if (m.b == nullptr)
		return m.error;
	m.u32(0, ifd->ifd_index);
	m.u8(4, addr->len);
	m.u8(5, addr->family);
	bcopy(addr->bytes, m.b + 6, addr->len);
	return m.send(peer);
}

int if_msg_ifd_aconfig(struct ifd_t *ifd, const struct if_pfe_lladdr *addr, struct pfe_peer_t *peer)
{
	return ifd_address_msg(ifd, IF_MSG_IFD_ACONFIG, addr, peer);
}

int if_msg_ifd_hw_aconfig(struct ifd_t *ifd, const struct if_pfe_lladdr *addr, struct pfe_peer_t *peer)
{
	return ifd_address_msg(ifd, IF_MSG_IFD_HW_ACONFIG, addr, peer);
}

int if_msg_ifd_snmp_update(struct ifd_t *ifd, struct pfe_peer_t *peer)
{
	if (ifd == nullptr)
		return 0;
	ifm_msg m(peer, IF_MSG_IFD_SNMP, 8, 255, 0);
	if (m.b == nullptr)
		return m.error;
	m.u32(0, ifd->ifd_index);
	m.u32(4, ifd->ifd_snmp_id);
	return m.send(peer);
}

int if_msg_ifd_bconfig(struct ifd_t *ifd, uint32_t rcv_flags, uint32_t rcv_rate, uint32_t rcv_thresh,
    uint32_t tx_flags, uint32_t tx_rate, uint32_t tx_thresh, struct pfe_peer_t *peer)
{
	if (ifd == nullptr || if_pfe_msg_ifd_present(ifd) != 0)
		return 0;
	// Bandwidth limits are the forwarding engines' alone, keyed by FPC.
	ifm_msg m(peer, IF_MSG_IFD_BCONFIG, IF_MSG_IFD_BCONFIG_LEN, ifd->ifd_media.ifm_fpc_slot, 1);
	if (m.b == nullptr)
		return m.error;
	if (if_pfe_trace_flags(ifd) & IF_PFE_TRACE_CONFIG) {
		log(LOG_DEBUG, "if_msg_ifd_bconfig(%s #%d)\n", ifd->ifd_name, (int)ifd->ifd_index);
		log(LOG_DEBUG, "\trcv flags 0x%x rate %d, thresh %d\n", rcv_flags, (int)rcv_rate, (int)rcv_thresh);
		log(LOG_DEBUG, "\ttx flags 0x%x rate %d, thresh %d\n", tx_flags, (int)tx_rate, (int)tx_thresh);
	}
	m.u32(0, ifd->ifd_index);
	m.u32(4, rcv_flags);
	m.u32(8, rcv_rate);
	m.u32(12, rcv_thresh);
	m.u32(16, tx_flags);
	m.u32(20, tx_rate);
	m.u32(24, tx_thresh);
	return m.send(peer);
}

int if_pfe_check_ok_to_send_msg(struct ifd_t *ifd, uint16_t fpc, uint16_t pic_slot, struct pfe_peer_t *peer)
{
	if (peer == nullptr) {
		log(LOG_CRIT, "%s: Peer NULL \n", __func__);
		return 0;
	}
	struct pic *p = pic_find(fpc, pic_slot);
	if (p == nullptr) {
		if (ifd != nullptr)
			log(LOG_CRIT, "%s: ifd:%s PIC Structure NULL. pic slot %d  nic slot %d\n", __func__, ifd->ifd_name,
			    (int)fpc, (int)pic_slot);
		else
			log(LOG_CRIT, "%s: PIC Structure NULL. pic slot %d  nic slot %d\n", __func__, (int)fpc,
			    (int)pic_slot);
		return 0;
	}
	struct attrib_value v = {};
	if (attrib_pic_get(IF_PFE_PIC_ATTRIB_ID(fpc, pic_slot), ATTRIB_PIC_PEER_CLASS, &v) != 0 || v.len == 0 ||
	    v.bytes == nullptr) {
		uint16_t pt = ifd != nullptr ? ifd->ifd_media.ifm_porttype : 0;
		bool pic_class = pt == 77 || pt == 88 || pt == 89;
		return peer->pfe_class == (pic_class ? PFE_PEER_CLASS_PIC : PFE_PEER_CLASS_PFE) ? 1 : 0;
	}
	switch (v.bytes[0]) {
	case 0: return peer->pfe_class == PFE_PEER_CLASS_PFE ? 1 : 0;
	case 1: return 0;
	case 2: return peer->pfe_class == PFE_PEER_CLASS_PIC ? 1 : 0;
	default: return 1;
	}
}

// ---- logical units

int if_msg_ifl_add(struct ifl_t *ifl, struct pfe_peer_t *peer, void **suppress_map)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || peer == nullptr)
		return 0;
	if (add_held_back(ifd)) {
		if_pfe_suppress(suppress_map, peer);
		return 0;
	}
	ifm_msg m(peer, IF_MSG_IFL_ADD, IF_MSG_IFL_ADD_LEN, ifd_slot_key(ifd, peer), (uint8_t)(1u << peer->pfe_class));
	if (m.b == nullptr)
		return m.error;
	m.u32(0, ifl->ifl_gen);
	m.u32(4, ifd->ifd_index);
	m.u32(8, ifl->ifl_index);
	m.u32(12, ifl->ifl_subunit);
	m.u32(20, ifl->ifl_snmp_id);
	m.u32(28, 0xffff);                 // no VLAN identifier
	m.u64(40, ifl->ifl_flags);
	m.u16(48, 0xffff);                 // no tunnel route table
	m.u32(56, 0xffff);
	return m.send(peer);
}

int if_msg_ifl_remove(uint32_t ifl_index, uint16_t fpc, uint16_t pic, struct pfe_peer_t *peer)
{
	if (peer == nullptr)
		return 0;
	ifm_msg m(peer, IF_MSG_IFL_REMOVE, 4, if_pfe_slot_key(fpc, pic, peer), (uint8_t)(1u << peer->pfe_class));
	if (m.b == nullptr)
		return m.error;
	m.u32(0, ifl_index);
	int error = m.send(peer);
	if (error == 0)
		peer_set_ack_required(peer);
	return error;
}

int if_msg_ifl_config_flags(struct ifl_t *ifl, uint32_t flags, uint32_t ext_flags, struct pfe_peer_t *peer)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || peer == nullptr || add_held_back(ifd))
		return 0;
	ifm_msg m(peer, IF_MSG_IFL_CONFIG_FLAGS, 16, ifd_slot_key(ifd, peer), (uint8_t)(1u << peer->pfe_class));
	if (m.b == nullptr)
		return m.error;
	m.u64(0, (uint64_t)ext_flags << 32 | flags);
	m.u32(8, ifl->ifl_index);
	return m.send(peer);
}

int if_msg_ifl_config_encap(struct ifl_t *ifl, uint32_t mtu, uint16_t flags, uint8_t type, uint8_t encaps,
    struct pfe_peer_t *peer)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || if_pfe_msg_ifd_present(ifd) != 0)
		return 0;
	ifm_msg m(peer, IF_MSG_IFL_CONFIG_ENCAP, 12, ifd_slot_key(ifd, peer), get_peer_class_mask(ifd, peer));
	if (m.b == nullptr)
		return m.error;
	m.u32(0, ifl->ifl_index);
	m.u32(4, mtu);
	m.u16(8, flags);
	m.u8(10, type);
	m.u8(11, encaps);
	return m.send(peer);
}

int if_msg_ifl_alias_update(uint32_t ifl_index, uint32_t alias_index, uint16_t fpc, uint16_t pic, uint16_t subtype,
    struct pfe_peer_t *peer)
{
	if (peer == nullptr)
		return 0;
	ifm_msg m(peer, subtype, 8, if_pfe_slot_key(fpc, pic, peer), (uint8_t)(1u << peer->pfe_class));
	if (m.b == nullptr)
		return m.error;
	m.u32(0, ifl_index);
	m.u32(4, alias_index);
	return m.send(peer);
}

int if_msg_ifl_snmp_update(struct ifl_t *ifl, struct pfe_peer_t *peer)
{
	if (ifl == nullptr)
		return 0;
	ifm_msg m(peer, IF_MSG_IFL_SNMP, 8, 255, 0);
	if (m.b == nullptr)
		return m.error;
	m.u32(0, ifl->ifl_index);
	m.u32(4, ifl->ifl_snmp_id);
	return m.send(peer);
}

// ---- families

uint16_t if_pfe_family_code(uint8_t af)
{
	static const uint8_t map[][2] = {{2, 2}, {7, 10}, {28, 6}, {37, 5}, {40, 14}, {47, 23}, {50, 27}, {51, 36},
		{54, 39}, {55, 35}, {56, 40}, {57, 45}, {60, 41}, {61, 44}, {63, 49}, {64, 50}, {65, 46}, {66, 47},
		{67, 51}, {69, 52}, {74, 55}, {75, 54}, {80, 56}};
	for (const auto &e : map)
		if (e[0] == af)
			return e[1];
	return 1;
}

static int family_msg(struct iff_t *iff, uint16_t subtype, struct pfe_peer_t *peer, void **suppress_map)
{
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || peer == nullptr)
		return 0;
	if (add_held_back(ifd)) {
		if (subtype == IF_MSG_IFL_FAMILY_ADD)
			if_pfe_suppress(suppress_map, peer);
		return 0;
	}
	// No configuration TLVs are stored for a family here: the TLV block is
	// empty and the body keeps its fixed size.
	ifm_msg m(peer, subtype, IF_MSG_IFF_LEN, ifd_slot_key(ifd, peer), (uint8_t)(1u << peer->pfe_class));
	if (m.b == nullptr)
		return m.error;
	m.u64(0, iff->iff_flags);
	m.u32(36, ifl->ifl_index);
	m.u16(48, if_pfe_family_code(iff->iff_af));
	m.u16(170, 0x8000);                // no bridge domain
	m.u16(172, 0xffff);                // no mesh group
	return m.send(peer);
}

int if_msg_ifl_family_add(struct iff_t *iff, struct pfe_peer_t *peer, void **suppress_map)
{
	return family_msg(iff, IF_MSG_IFL_FAMILY_ADD, peer, suppress_map);
}

int if_msg_ifl_family_change(struct iff_t *iff, struct pfe_peer_t *peer)
{
	return family_msg(iff, IF_MSG_IFL_FAMILY_CHANGE, peer, nullptr);
}

int if_msg_ifl_family_delete(uint32_t ifl_index, uint16_t fpc, uint16_t pic, struct pfe_peer_t *peer, uint8_t af,
    uint16_t halfword)
{
	if (peer == nullptr)
		return 0;
	ifm_msg m(peer, IF_MSG_IFL_FAMILY_DELETE, IF_MSG_IFF_LEN, if_pfe_slot_key(fpc, pic, peer),
	    (uint8_t)(1u << peer->pfe_class));
	if (m.b == nullptr)
		return m.error;
	m.u32(36, ifl_index);
	m.u16(48, if_pfe_family_code(af));
	m.u16(72, halfword);
	m.u16(170, 0x8000);
	return m.send(peer);
}

// ---- addresses

static void fill_address(ifm_msg &m, uint8_t af, const uint8_t *local, uint16_t lp, const uint8_t *dst, uint16_t dp)
{
	m.u16(10, lp);
	m.u16(12, dp);
	m.u8(14, af);
	if (local != nullptr)
		bcopy(local, m.b + 15, (lp + 7u) / 8);
	if (dst != nullptr)
		bcopy(dst, m.b + 35, (dp + 7u) / 8);
}

int if_msg_ifl_addr_add(struct ifl_t *ifl, uint8_t af, const uint8_t *local, uint16_t local_plen, const uint8_t *dst,
    uint16_t dst_plen, uint16_t flags, struct pfe_peer_t *peer, void **suppress_map)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr)
		return 0;
	if (add_held_back(ifd)) {
		if_pfe_suppress(suppress_map, peer);
		return 0;
	}
	if (local_plen > IFA_PREFIX_MAXBITS || dst_plen > IFA_PREFIX_MAXBITS || peer == nullptr)
		return 0;
	ifm_msg m(peer, IF_MSG_IFL_ADDR_ADD, IF_MSG_IFA_LEN, ifd_slot_key(ifd, peer), (uint8_t)(1u << peer->pfe_class));
	if (m.b == nullptr)
		return m.error;
	m.u32(0, ifd->ifd_index);
	m.u32(4, ifl->ifl_index);
	m.u16(8, flags);
	fill_address(m, af, local, local_plen, dst, dst_plen);
	return m.send(peer);
}

int if_msg_ifl_addr_delete(uint32_t ifl_index, uint16_t fpc, uint16_t pic, uint8_t af, const uint8_t *local,
    uint16_t local_plen, const uint8_t *dst, uint16_t dst_plen, uint16_t flags, struct pfe_peer_t *peer)
{
	if (local_plen > IFA_PREFIX_MAXBITS || dst_plen > IFA_PREFIX_MAXBITS || peer == nullptr)
		return 0;
	ifm_msg m(peer, IF_MSG_IFL_ADDR_DELETE, IF_MSG_IFA_LEN, if_pfe_slot_key(fpc, pic, peer),
	    (uint8_t)(1u << peer->pfe_class));
	if (m.b == nullptr)
		return 0;
	m.u32(4, ifl_index);
	m.u16(8, ifl_get_by_index(ifl_index) != nullptr ? flags : 0);
	fill_address(m, af, local, local_plen, dst, dst_plen);
	return m.send(peer);
}

// ---- pass-through requests

static int if_msg_pass_thru_subs_request(struct ifd_t *ifd, uint8_t kind, uint32_t value, uint8_t byte,
    uint16_t word)
{
	if (ifd == nullptr || ifd->ifd_pfe == nullptr)
		return EINVAL;
	struct ifd_pfe *rec = ifd->ifd_pfe;
	if (rec->pass_thru == nullptr) {
		rec->pass_thru = static_cast<struct if_pfe_pass_thru *>(
		    malloc(IF_PFE_PASS_THRU_MAX * sizeof(struct if_pfe_pass_thru), M_DEVBUF, M_NOWAIT | M_ZERO));
		if (rec->pass_thru == nullptr)
			return ENOMEM;
	}
	struct if_pfe_pass_thru *p = nullptr;
	for (uint32_t i = 0; i < rec->pass_thru_count && p == nullptr; i++)
		if (rec->pass_thru[i].attribute == value && rec->pass_thru[i].subtype == word &&
		    rec->pass_thru[i].kind == kind)
			p = &rec->pass_thru[i];
	if (p == nullptr) {
		if (rec->pass_thru_count >= IF_PFE_PASS_THRU_MAX)
			return ENOSPC;
		p = &rec->pass_thru[rec->pass_thru_count++];
	}
	*p = { value, word, byte, kind };
	ifd_change(ifd, 0x10);
	return 0;
}

int if_msg_set_pass_thru(struct ifd_t *ifd, uint32_t value, uint8_t byte, uint16_t word)
{
	return if_msg_pass_thru_subs_request(ifd, 8, value, byte, word);
}

int if_msg_media_set_pass_thru(struct ifd_t *ifd, uint32_t value, uint8_t byte, uint16_t word)
{
	return if_msg_pass_thru_subs_request(ifd, 24, value, byte, word);
}
