// The IF Management subtype table and the builders of the device, unit,
// family and address messages sent to the peers. Every body is filled in
// network order through its layout; bytes not named stay zero.
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netrtsock/if/rtsock_if_ifstate.h"
#include "sys/netpfe/ifdl/if_pfe_ifd_wire.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"

#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/if/if_unnum.h"
#include "schema/fc_fabric.h"
#include "sys/net/tunnel/if_gre.h"
#include "sys/net/tunnel/if_vtep.h"
#include "sys/netinet/ip_var.h"
#include "sys/netbridge/bridge_ether.h"
#include "sys/netbridge/vlan.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_iff_tlv.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Indexed by subtype; a null slot means no row was registered for it. Slots point into the
// callers' row arrays rather than copying them, so a registered array must live as long as the
// table, as the static generic block below does.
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

// Walks rows until the first subtype outside 1 to IF_PFE_MSG_NSUBTYPES - 1, which is how the {0,
// 0, nullptr} row ends a list. An out-of-range subtype in the middle therefore drops every row
// after it too.
void if_pfe_msg_register(const struct if_pfe_msg_desc *rows)
{
	if (rows == nullptr)
		return;
	// A slot that is already taken keeps its row: the first registration of a subtype wins, so the
	// order of registration decides between two blocks naming the same one. Registering the same
	// block again changes nothing.
	for (; rows->subtype >= 1 && rows->subtype < IF_PFE_MSG_NSUBTYPES; rows++)
		if (if_pfe_msg_block[rows->subtype] == nullptr)
			if_pfe_msg_block[rows->subtype] = rows;
}

void if_pfe_msg_init(void) { if_pfe_msg_register(if_pfe_generic_msg_block); }

const struct if_pfe_msg_desc *if_pfe_msg_lookup(uint32_t subtype)
{
	// Subtypes come in as 32 bits and may lie beyond the table, so the bound is tested before
	// indexing. Null covers both an out-of-range subtype and one nobody registered; callers cannot
	// tell them apart.
	return subtype < IF_PFE_MSG_NSUBTYPES ? if_pfe_msg_block[subtype] : nullptr;
}

// ---- addressing a peer

int if_pfe_send_absent_adds;
// While this is nonzero, if_pfe_msg_ifd_present answers 0 for every device that is not null,
// whatever its flags, and add_held_back holds nothing back for such a device. Clearing it makes
// the device's 0x1 flag decide.
int if_pfe_assume_present = 1;

uint16_t if_pfe_ifd_pic_slot(const struct ifd_t *ifd)
{
	// A device without a PIC gives 0, the same as one on PIC number 0, so the result alone does
	// not prove that a PIC exists.
	return ifd != nullptr && ifd->ifd_pic != nullptr ? ifd->ifd_pic->pic_num : 0;
}

static bool porttype_is_pic_class(uint16_t pt)
{
	// Devices with these port types are addressed through a PIC-class peer; every other type goes
	// to a PFE-class one. The answer only matters when get_peer_class_mask has no peer to ask.
	switch (pt) {
	case 77: case 88: case 89: case 151: case 152: case 188: case 189:
		return true;
	default:
		return false;
	}
}

// One bit per peer class, the form the send filter in ifm_msg expects. A given peer decides by its
// own class and the device is not looked at; without a peer the device's port type decides, and a
// null device counts as PFE class.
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
	// The key must follow the class: PIC-class peers are numbered by FPC and PIC together,
	// PFE-class ones by FPC alone. FPC 3 with PIC 2 gives 3 << 2 | 2 = 14 for the first kind and 3
	// for the second. Two bits are left for the PIC, so keys are distinct only for PIC numbers 0
	// to 3.
	if (get_peer_class_mask(ifd, nullptr) == (1u << PFE_PEER_CLASS_PIC))
		return fpc << 2 | if_pfe_ifd_pic_slot(ifd);
	return fpc;
}

// Same numbering as get_peer_index_by_pic_type, but chosen by the peer's class instead of the port
// type. It takes bare slot numbers so that remove and delete messages can be addressed without a
// device in hand.
uint32_t if_pfe_slot_key(uint16_t fpc, uint16_t pic, const struct pfe_peer_t *peer)
{
	if (peer == nullptr)
		return 0;
	if (peer->pfe_class == PFE_PEER_CLASS_PIC)
		return (uint32_t)fpc << 2 | pic;
	return fpc;
}

// Reads the device without a test, so callers must have ruled out a null one. A null peer is fine:
// the key becomes 0 and ifm_msg then builds nothing for that peer.
static uint32_t ifd_slot_key(struct ifd_t *ifd, const struct pfe_peer_t *peer)
{
	return if_pfe_slot_key(ifd->ifd_media.ifm_fpc_slot, if_pfe_ifd_pic_slot(ifd), peer);
}

int if_pfe_msg_ifd_present(struct ifd_t *ifd)
{
	if (ifd == nullptr)
		return ENOENT;
	// Either the device's own 0x1 flag or the global assumption is enough for 0. The configuration
	// builders turn a nonzero answer into a quiet 0, while the statistics accounting builders hand
	// the error to their caller.
	if ((ifd->ifd_devflags & 0x1) != 0 || if_pfe_assume_present)
		return 0;
	return ENODEV;
}

static bool ether_media(const struct ifd_t *ifd)
{
	// Media types 3 and 39 are the ones whose link-level address is read as an Ethernet one; a
	// device of another type gets no address from the two functions below.
	return ifd != nullptr && (ifd->ifd_media.ifm_type == 3 || ifd->ifd_media.ifm_type == 39);
}

// The address of a link-level record: its length at byte 10, its bytes
// from byte 12 (an Ethernet record has no name before them).
static bool lladdr_of_record(const uint8_t *sdl, struct if_pfe_lladdr *out)
{
	if (sdl == nullptr)
		return false;
	uint32_t n = sdl[10];
	// Byte 0 is the record's whole length, so the address must end inside it: a 6-byte address
	// needs a record of at least 12 + 6 = 18 bytes. An empty address, or one too big for the
	// output, counts as none, and out is left untouched.
	if (n == 0 || n > IF_PFE_ADDR_MAX || 12 + n > sdl[0])
		return false;
	out->len = (uint8_t)n;
	out->family = sdl[1];
	bcopy(sdl + 12, out->bytes, n);
	return true;
}

bool if_pfe_ifd_lladdr(struct ifd_t *ifd, struct if_pfe_lladdr *out)
{
	// Cleared before any test, so a caller that ignores a false result still sees length 0 and
	// zero bytes rather than leftovers.
	bzero(out, sizeof(*out));
	if (!ether_media(ifd))
		return false;
	// Without an attached Ethernet state the address comes from the device's link-level record.
	// With one, ed_mac is taken and the record is not consulted. The cast below relies on
	// ifd_lladdr pointing to an ether_dev for both Ethernet media types.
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
	// The hardware record is preferred. When it is missing or malformed, the device's current
	// address stands in, so false means that neither source gave one.
	if (ether_media(ifd) && lladdr_of_record(ifd->ifd_hwaddr, out))
		return true;
	return if_pfe_ifd_lladdr(ifd, out);
}

// Bits of a map: one per listener slot (the ifstate library's count once
// it has been told it, else the listener table's size).
static uint32_t suppress_bits(void) { return max_peer_listeners != 0 ? max_peer_listeners : max_listeners; }

// Tells whether an add was held back from this peer earlier. A missing map, a null peer or an
// index outside the map reads as not suppressed.
bool if_pfe_suppressed(void *const *map, const struct pfe_peer_t *peer)
{
	if (map == nullptr || *map == nullptr || peer == nullptr)
		return false;
	int i = peer_index(peer);
	if (i < 0 || (uint32_t)i >= suppress_bits())
		return false;
	// One bit per listener, lowest bit first: peer index 10 is bit 2 of byte 1. if_pfe_suppress
	// writes with the same arithmetic, so the two must change together.
	return (static_cast<const uint8_t *>(*map)[i / 8] >> (i % 8)) & 1;
}

bool if_pfe_msg_ifd_is_suppressed(const struct rts_ifstate *ifs, const struct pfe_peer_t *peer)
{
	if (ifs == nullptr)
		return false;
	// The cast takes the generic record as the start of a device record, so ifs must really be a
	// device's; nothing here checks its kind. The unit variant below makes the same demand for
	// unit records.
	return if_pfe_suppressed(&reinterpret_cast<const struct rts_ifd_ifstate *>(ifs)->add_suppressed, peer);
}

bool if_pfe_msg_ifl_is_suppressed(const struct rts_ifstate *ifs, const struct pfe_peer_t *peer)
{
	if (ifs == nullptr)
		return false;
	return if_pfe_suppressed(&reinterpret_cast<const struct rts_ifl_ifstate *>(ifs)->add_suppressed, peer);
}

// Marks the peer as not having been sent the add. Bits are only ever set here, and a null map
// pointer, as the change messages pass, makes the call do nothing.
void if_pfe_suppress(void **map, const struct pfe_peer_t *peer)
{
	if (map == nullptr || peer == nullptr)
		return;
	int i = peer_index(peer);
	if (i < 0 || (uint32_t)i >= suppress_bits())
		return;
	// The map is made on the first suppression, so a record that never held anything back costs no
	// memory. The size rounds up to whole bytes: 65 listeners take (65 + 7) / 8 = 9. With M_NOWAIT
	// the allocation can fail; the map then stays null and the peer reads as not suppressed.
	if (*map == nullptr)
		*map = malloc((suppress_bits() + 7) / 8, M_IFSTATE, M_NOWAIT | M_ZERO);   // freed with the record
	if (*map != nullptr)
		static_cast<uint8_t *>(*map)[i / 8] |= (uint8_t)(1u << (i % 8));
}

// An add of a device the forwarding side does not have is held back.
static bool add_held_back(struct ifd_t *ifd)
{
	// Both conditions are needed: the device is absent and sending adds for absent devices is off.
	// Unit flag changes and family messages ask this too, so later messages are withheld along
	// with the add they depend on.
	return if_pfe_msg_ifd_present(ifd) != 0 && !if_pfe_send_absent_adds;
}

// ---- the common steps of a builder

namespace {

// The bodies (network order; unnamed bytes are 0).

// An object named by its index, with one further word for some.
struct __attribute__((packed)) if_msg_index_body {
	// Shared by several subtypes. Messages that need only the index, such as device removal and
	// the up and down messages, still send all 8 bytes with the second word zero.
	uint8_t index[4];
	uint8_t word[4];
};
static_assert(sizeof(struct if_msg_index_body) == 8);

struct __attribute__((packed)) if_msg_ifl_remove_body {
	uint8_t index[4];
};
static_assert(sizeof(struct if_msg_ifl_remove_body) == 4);

// Fields are byte arrays, so the packed layout is the wire layout whatever the host's alignment or
// byte order, and values go in through the be*enc calls. Fields that if_msg_ifd_add does not fill,
// such as pfe_num, port and channel, reach the peer as 0.
struct __attribute__((packed)) if_msg_ifd_add_body {
	uint8_t gen[4];
	uint8_t fpc_slot;
	uint8_t pfe_num;
	uint8_t pic_slot;
	uint8_t pad0;
	uint8_t card_id[2];
	uint8_t port[2];
	uint8_t channel[4];
	uint8_t index[4];
	uint8_t parent_index[4];
	uint8_t options[4];
	uint8_t nqueues[2];
	uint8_t controller[18];            // spanning tree, controller values: none kept here
	uint8_t porttype[2];
	// The receiver needs this length because a name of IFD_NAMELEN characters fills its field with
	// no terminator.
	uint8_t name_len[2];
	uint8_t name[IFD_NAMELEN];         // not terminated when full
	uint8_t unidir;
	uint8_t pad1[23];
};
// Size and offsets are part of the protocol. A field added or resized must be paid for out of the
// padding; these checks stop the build when something behind it moves.
static_assert(sizeof(struct if_msg_ifd_add_body) == IF_MSG_IFD_ADD_LEN);
static_assert(offsetof(struct if_msg_ifd_add_body, nqueues) == 28);
static_assert(offsetof(struct if_msg_ifd_add_body, porttype) == 48);

struct __attribute__((packed)) if_msg_ifd_bconfig_body {
	uint8_t index[4];
	uint8_t rcv_flags[4];
	uint8_t rcv_rate[4];
	uint8_t rcv_thresh[4];
	uint8_t tx_flags[4];
	uint8_t tx_rate[4];
	uint8_t tx_thresh[4];
};
static_assert(sizeof(struct if_msg_ifd_bconfig_body) == IF_MSG_IFD_BCONFIG_LEN);

struct __attribute__((packed)) if_msg_ifl_add_body {
	uint8_t gen[4];
	uint8_t dev_index[4];
	uint8_t index[4];
	uint8_t subunit[4];
	uint8_t media_word[4];
	uint8_t snmp_id[4];
	uint8_t token[4];
	uint8_t vlan_id[4];
	uint8_t iflset_index[2];
	uint8_t byte34;
	uint8_t pad0[5];
	// Written as one 64-bit big-endian number, so the extended flags come first on the wire, in
	// bytes 40 to 43, and the ordinary flags follow in bytes 44 to 47.
	uint8_t flags[8];                  // low: flags, high: extended flags
	uint8_t tunnel_rtb[2];
	uint8_t pad1[2];
	uint8_t extra[4];
	uint8_t word56[4];
	uint8_t pad2[68];                  // fast APS options, MAC address
	// a VXLAN endpoint unit's (port type 192): remote address, layer-2
	// and layer-3 tables, source, flags
	uint8_t vtep_ip[4];
	uint8_t vtep_l2_rtt[4];
	uint8_t vtep_l3_rtt[4];
	uint8_t vtep_src;
	uint8_t pad3[3];
	uint8_t vtep_flags[4];
	uint8_t pad4[4];
};
static_assert(sizeof(struct if_msg_ifl_add_body) == IF_MSG_IFL_ADD_LEN);
static_assert(offsetof(struct if_msg_ifl_add_body, vtep_ip) == 128);
static_assert(offsetof(struct if_msg_ifl_add_body, vtep_flags) == 144);
static_assert(offsetof(struct if_msg_ifl_add_body, flags) == 40);

struct __attribute__((packed)) if_msg_ifl_flags_body {
	uint8_t flags[8];                  // low: flags, high: extended flags
	uint8_t index[4];
	// Not filled by the builder below, so both halves go out as 0 and bring the body to 16 bytes.
	uint8_t half[2][2];
};
static_assert(sizeof(struct if_msg_ifl_flags_body) == 16);

struct __attribute__((packed)) if_msg_ifl_encap_body {
	uint8_t index[4];
	uint8_t mtu[4];
	uint8_t flags[2];
	uint8_t type;
	uint8_t encaps;
};
static_assert(sizeof(struct if_msg_ifl_encap_body) == 12);

// One body for two uses: the hardware token message leaves both levels 0, and the storm control
// message fills them and takes its flags from the unit's settings. The VLAN field is 2 bytes here
// but 4 in the unit add.
struct __attribute__((packed)) if_msg_ifl_token_body {
	uint8_t index[4];
	uint8_t token[4];
	uint8_t br_level[4];
	uint8_t unk_level[4];
	uint8_t word16[4];
	uint8_t vlan_id[2];
	uint8_t flags;
	uint8_t pad[13];
};
static_assert(sizeof(struct if_msg_ifl_token_body) == IF_MSG_IFL_HW_TOKEN_LEN);

struct __attribute__((packed)) if_msg_ifl_demux_body {
	uint8_t index[4];
	// The selector is 1 for source, 2 for destination and 0 for neither; family is 2 for IPv4 and
	// 6 for IPv6; mode is 2 or 3. All four fields are single bytes, so no byte order applies.
	uint8_t selector;
	uint8_t family;
	uint8_t mode;
	uint8_t pad;
};
static_assert(sizeof(struct if_msg_ifl_demux_body) == 8);

// The family body; the configuration TLVs would follow (none are kept).
struct __attribute__((packed)) if_msg_iff_body {
	// Used for family add, change and delete alike. A delete fills only the unit index, the family
	// code, half2 and the bridge domain, and leaves every other byte 0.
	uint8_t flags[8];
	uint8_t unnum_word[4];
	uint8_t unnum_plen[2];
	uint8_t unnum_addr[22];
	uint8_t ifl_index[4];
	uint8_t vpls_attr1[4];
	uint8_t family_word[4];
	uint8_t family_code[2];
	uint8_t half1[2];
	uint8_t vpls_attr2[2];
	uint8_t pad0[2];
	// The option fields are named after the codes they hold, in slot order: opt_2_130_6_3_131[1]
	// is code 130. family_option_slot holds the matching table, and the two must stay in step.
	uint8_t opt_1_129[2][4];           // the family's option values, by code
	uint8_t opt_7_9[2][4];
	uint8_t half2[2];
	uint8_t pad1[2];
	uint8_t opt_2_130_6_3_131[5][4];
	uint8_t opt_13[IFF_FILTER_MULTI][4];
	uint8_t opt_12[4];
	uint8_t opt_141[IFF_FILTER_MULTI][4];
	uint8_t opt_8_10_11_139[4][4];
	uint8_t vpls_token[4];
	uint8_t vpls_attr3[2];
	uint8_t bridge_domain[2];
	uint8_t mesh_group[2];
	uint8_t pad2[18];                  // VPLS and label words
	uint8_t tlv_len2[4];               // the TLV length again
	uint8_t ext_len[4];                // switching information behind the TLVs
	uint8_t pad3[8];                   // VPLS bytes and word
	uint8_t tlv_len[4];
	// These four bytes count in sizeof, yet the extension starts on them, not behind them. With 20
	// bytes of extension the message is 216 + 20 = 236 bytes, the extension fills 212 to 231 and
	// the last four stay 0.
	uint8_t tlvs[4];                   // the TLVs, then the extension, start here
};
static_assert(sizeof(struct if_msg_iff_body) == IF_MSG_IFF_LEN);
static_assert(offsetof(struct if_msg_iff_body, opt_13) == 96 && offsetof(struct if_msg_iff_body, opt_141) == 124);
static_assert(offsetof(struct if_msg_iff_body, opt_8_10_11_139) == 148);
static_assert(offsetof(struct if_msg_iff_body, bridge_domain) == 170);
static_assert(offsetof(struct if_msg_iff_body, ext_len) == 196 && offsetof(struct if_msg_iff_body, tlvs) == 212);

// Ethernet-segment information of a unit: the segment identifier, its
// redundancy mode, the unit's designated-forwarder role and its
// split-horizon label.
struct __attribute__((packed)) if_msg_esi_body {
	uint8_t ifl_index[4];
	uint8_t esi[IF_ESI_LEN];
	uint8_t mode;
	uint8_t df_role;
	uint8_t sh_label[4];
};
static_assert(sizeof(struct if_msg_esi_body) == IF_MSG_ESI_LEN);

struct __attribute__((packed)) if_msg_ifa_body {
	// Filled for an address add only. The delete is built from a unit index without its device and
	// leaves this 0. The two prefix lengths further down count bits, not bytes.
	uint8_t ifd_index[4];
	uint8_t ifl_index[4];
	uint8_t flags[2];
	uint8_t local_plen[2];
	uint8_t dst_plen[2];
	uint8_t af;
	uint8_t local[IFA_PREFIX_MAXBITS / 8];
	uint8_t dst[IFA_PREFIX_MAXBITS / 8];
	uint8_t pad;
};
static_assert(sizeof(struct if_msg_ifa_body) == IF_MSG_IFA_LEN);

// A message being built: the body, or null when nothing is to be sent.
template <typename Body> struct ifm_msg {
	// Null has two meanings, told apart by error: 0 when the peer is missing or does not want the
	// message, ENOMEM when no buffer could be had. Builders therefore return m.error on a null
	// body, and a filtered message looks like success.
	Body *b = nullptr;
	int error = 0;
	// extra: bytes behind the body
	ifm_msg(struct pfe_peer_t *peer, uint16_t subtype, uint32_t key, uint8_t class_mask, bool filter = true,
	    uint32_t extra = 0)
	{
		// The filter is asked before a buffer is taken, so an unwanted message costs nothing. Key
		// and class mask must describe the peer being addressed, or the filter may drop a message
		// meant for it.
		if (peer == nullptr || (filter && !peer_need_send(peer, IPC_MSG_TYPE_IFM, subtype, key, 0, class_mask)))
			return;
		b = static_cast<Body *>(peer_build_ipc(peer, IPC_MSG_TYPE_IFM, subtype, (uint32_t)sizeof(Body) + extra));
		// Clearing covers the extra bytes as well. Builders write only the fields they have values
		// for and count on the rest being 0.
		if (b == nullptr)
			error = ENOMEM;
		else
			bzero(b, sizeof(Body) + extra);
	}
	// Call it only after testing b; a builder that skips the test would hand a null body to the
	// peer layer.
	int send(struct pfe_peer_t *peer) { return peer_send(peer, b); }
};

// A device without a parent sends 0.
uint32_t parent_index(const struct ifd_t *ifd) { return ifd->ifd_parent ? ifd->ifd_parent->ifd_index : 0; }

// A message of an index and a further word.
int send_index_msg(struct pfe_peer_t *peer, uint16_t subtype, uint32_t index, uint32_t word, uint32_t key,
    uint8_t cmask, bool filter = true)
{
	// The peer needs no test here: a null one leaves the body null with error 0, so callers may
	// pass it straight through.
	ifm_msg<if_msg_index_body> m(peer, subtype, key, cmask, filter);
	if (m.b == nullptr)
		return m.error;
	be32enc(m.b->index, index);
	be32enc(m.b->word, word);
	return m.send(peer);
}

} // namespace

// ---- devices

int if_msg_ifd_add(struct ifd_t *ifd, struct pfe_peer_t *peer, uint32_t options, void **suppress_map)
{
	if (ifd == nullptr || peer == nullptr)
		return 0;
	// A held-back add returns 0 just like a sent one. The bit in the map is the only trace, and
	// if_pfe_msg_ifd_is_suppressed reads it back for whoever must know whether this peer has the
	// device.
	if (add_held_back(ifd)) {
		if_pfe_suppress(suppress_map, peer);
		return 0;
	}
	ifm_msg<if_msg_ifd_add_body> m(peer, IF_MSG_IFD_ADD, ifd_slot_key(ifd, peer), get_peer_class_mask(ifd, peer));
	if (m.b == nullptr)
		return m.error;
	const struct ifmedia_t &md = ifd->ifd_media;
	be32enc(m.b->gen, ifd->ifd_gen);
	m.b->fpc_slot = md.ifm_fpc_slot;
	m.b->pic_slot = (uint8_t)if_pfe_ifd_pic_slot(ifd);
	be16enc(m.b->card_id, md.ifm_card_id);
	be32enc(m.b->index, ifd->ifd_index);
	be32enc(m.b->parent_index, parent_index(ifd));
	be32enc(m.b->options, options);
	be16enc(m.b->nqueues, md.ifm_nqueues);
	be16enc(m.b->porttype, md.ifm_porttype);
	// The name may fill its array with no terminator, so the scan is bounded. The same count
	// drives the length field and the copy; the rest of the name field stays zero.
	size_t nl = strnlen(ifd->ifd_name, IFD_NAMELEN);
	be16enc(m.b->name_len, (uint16_t)nl);
	bcopy(ifd->ifd_name, m.b->name, nl);
	m.b->unidir = ifd->ifd_unidir;
	return m.send(peer);
}

// Takes index and slot as plain numbers, so no device structure is needed when the removal is
// sent. The slot must already be the key for the peer's class, as if_pfe_slot_key computes it.
int if_msg_ifd_remove_peer_slot(struct pfe_peer_t *peer, uint32_t ifd_index, uint32_t slot)
{
	if (peer == nullptr)
		return 0;
	ifm_msg<if_msg_index_body> m(peer, IF_MSG_IFD_REMOVE, slot, (uint8_t)(1u << peer->pfe_class));
	if (m.b == nullptr)
		return m.error;
	be32enc(m.b->index, ifd_index);
	int error = m.send(peer);
	// An acknowledgement is asked for only once the removal was accepted for sending. When the
	// filter dropped it, the function has already returned above and nothing is awaited.
	if (error == 0)
		peer_set_ack_required(peer);
	return error;
}

// Up and down differ only in the subtype; the body is the device index with a zero word. Presence
// is not tested here, so an absent device's state is sent too.
static int ifd_mstate_msg(struct ifd_t *ifd, uint16_t subtype, struct pfe_peer_t *peer)
{
	if (ifd == nullptr)
		return 0;
	return send_index_msg(peer, subtype, ifd->ifd_index, 0, ifd_slot_key(ifd, peer), get_peer_class_mask(ifd, peer));
}

int if_msg_ifd_mup_resync(struct ifd_t *ifd, int, struct pfe_peer_t *peer)
{
	return ifd_mstate_msg(ifd, IF_MSG_IFD_MUP, peer);
}

int if_msg_ifd_mdown_resync(struct ifd_t *ifd, int, struct pfe_peer_t *peer)
{
	return ifd_mstate_msg(ifd, IF_MSG_IFD_MDOWN, peer);
}

// The media fields a device keeps beyond its own media record (taken by
// the generic device change), zero when it keeps none.
static const struct ifd_media_blk *media_kept(const struct ifd_t *ifd)
{
	// Static, because its address is returned: callers can read every field without asking whether
	// the device has a forwarding record, and a device without one sends zeros.
	static const struct ifd_media_blk none = {};
	return ifd->ifd_pfe != nullptr ? &ifd->ifd_pfe->media_cfg : &none;
}

static uint32_t spec_flags_of(const struct ifd_t *ifd) { return ifd->ifd_pfe != nullptr ? ifd->ifd_pfe->mcast_flags : 0; }

// Mixes two sources: the selections come from the kept block, the link and header length from the
// device's live media record. It leaves addr_len alone on purpose, since if_msg_ifd_config sets
// that before this call and would lose it otherwise.
static void media_sel_fill(struct if_msg_media_sel *sel, const struct ifd_t *ifd, const struct ifd_media_blk *k)
{
	sel->physsel = k->physsel;
	sel->clocksel = k->clocksel;
	sel->linksel = k->linksel;
	sel->link = ifd->ifd_media.ifm_link;
	sel->hdrlen = ifd->ifd_media.ifm_hdrlen;
}

int if_msg_ifd_config(struct ifd_t *ifd, uint32_t flags, const struct if_pfe_lladdr *addr, struct pfe_peer_t *peer)
{
	// An absent device is not an error for the configuration messages: nothing is built and the
	// caller sees 0. The flags argument is sent as given and is not taken from the device.
	if (ifd == nullptr || if_pfe_msg_ifd_present(ifd) != 0)
		return 0;
	ifm_msg<if_msg_ifd_config_body> m(peer, IF_MSG_IFD_CONFIG, ifd_slot_key(ifd, peer),
	    get_peer_class_mask(ifd, peer));
	if (m.b == nullptr)
		return m.error;
	const struct ifmedia_t &md = ifd->ifd_media;
	be32enc(m.b->index, ifd->ifd_index);
	be32enc(m.b->flags, flags);
	be64enc(m.b->speed, md.ifm_speed);
	// A null address is allowed and leaves family, both lengths and the bytes 0. Otherwise
	// addr_copied and sel.addr_len hold the same count, the number of bytes really copied.
	if (addr != nullptr) {
		// The address field holds 64 bytes; a longer address is cut there.
		uint32_t n = addr->len < sizeof(m.b->addr) ? addr->len : sizeof(m.b->addr);
		m.b->addr_copied = (uint8_t)n;
		m.b->addr_family = addr->family;
		bcopy(addr->bytes, m.b->addr, n);
		m.b->sel.addr_len = (uint8_t)n;
	}
	const struct ifd_media_blk *k = media_kept(ifd);
	media_sel_fill(&m.b->sel, ifd, k);
	be16enc(m.b->linkflags, k->linkflags);
	m.b->media90 = k->b90;
	be32enc(m.b->mtu, md.ifm_mtu);
	be32enc(m.b->up_hold, k->up_hold);
	be32enc(m.b->down_hold, k->down_hold);
	m.b->media108 = k->b108;
	be32enc(m.b->spec_flags, spec_flags_of(ifd));
	m.b->media121 = k->b121;
	m.b->damp.half_life = k->damp_half_life;
	be16enc(m.b->damp.max_suppress, k->damp_max_suppress);
	be16enc(m.b->damp.reuse, k->damp_reuse);
	be16enc(m.b->damp.suppress, k->damp_suppress);
	m.b->damp.enable = k->damp_enable;
	return m.send(peer);
}

int if_msg_ifd_fconfig(struct ifd_t *ifd, uint32_t flags, struct pfe_peer_t *peer)
{
	if (ifd == nullptr || if_pfe_msg_ifd_present(ifd) != 0)
		return 0;
	ifm_msg<if_msg_ifd_fconfig_body> m(peer, IF_MSG_IFD_FCONFIG, ifd_slot_key(ifd, peer),
	    get_peer_class_mask(ifd, peer));
	if (m.b == nullptr)
		return m.error;
	be32enc(m.b->index, ifd->ifd_index);
	be32enc(m.b->flags, flags);
	be32enc(m.b->spec_flags, spec_flags_of(ifd));
	return m.send(peer);
}

int if_msg_ifd_mconfig(struct ifd_t *ifd, struct pfe_peer_t *peer)
{
	if (ifd == nullptr || if_pfe_msg_ifd_present(ifd) != 0)
		return 0;
	ifm_msg<if_msg_ifd_mconfig_body> m(peer, IF_MSG_IFD_MCONFIG, ifd_slot_key(ifd, peer),
	    get_peer_class_mask(ifd, peer));
	if (m.b == nullptr)
		return m.error;
	struct if_pfe_lladdr a;
	be32enc(m.b->index, ifd->ifd_index);
	be32enc(m.b->mtu, ifd->ifd_media.ifm_mtu);
	const struct ifd_media_blk *k = media_kept(ifd);
	media_sel_fill(&m.b->sel, ifd, k);
	// Only the length of the current address travels in this message, not its bytes; a device with
	// no usable address sends 0. Set after media_sel_fill, which does not touch it.
	m.b->sel.addr_len = if_pfe_ifd_lladdr(ifd, &a) ? a.len : 0;
	be16enc(m.b->linkflags, k->linkflags);
	be32enc(m.b->up_hold, k->up_hold);
	be32enc(m.b->down_hold, k->down_hold);
	be64enc(m.b->speed, ifd->ifd_media.ifm_speed);
	m.b->media90 = k->b90;
	m.b->media108 = k->b108;
	m.b->media121 = k->b121;
	m.b->half_life = k->damp_half_life;
	be16enc(m.b->max_suppress, k->damp_max_suppress);
	be16enc(m.b->reuse, k->damp_reuse);
	be16enc(m.b->suppress, k->damp_suppress);
	m.b->enable = k->damp_enable;
	return m.send(peer);
}

static int ifd_address_msg(struct ifd_t *ifd, uint16_t subtype, const struct if_pfe_lladdr *addr,
    struct pfe_peer_t *peer)
{
	// The address is judged before the device, so a bad one gives EINVAL even when the device is
	// absent and nothing would be sent. The length must be strictly below IF_PFE_ADDR_MAX.
	if (addr == nullptr || addr->len >= IF_PFE_ADDR_MAX)
		return EINVAL;
	if (ifd == nullptr || if_pfe_msg_ifd_present(ifd) != 0)
		return 0;
	ifm_msg<if_msg_ifd_aconfig_body> m(peer, subtype, ifd_slot_key(ifd, peer), get_peer_class_mask(ifd, peer));
	if (m.b == nullptr)
		return m.error;
	be32enc(m.b->index, ifd->ifd_index);
	m.b->addr_len = addr->len;
	m.b->addr_family = addr->family;
	bcopy(addr->bytes, m.b->addr, addr->len);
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
	// Goes out without a presence test, unlike the configuration messages above. The index body's
	// second word carries the SNMP index.
	return send_index_msg(peer, IF_MSG_IFD_SNMP, ifd->ifd_index, ifd->ifd_snmp_id, 255, 0);
}

int if_msg_redirect_control(struct pfe_peer_t *peer)
{
	struct __attribute__((packed)) body {
		uint8_t value[4];
	};
	static_assert(sizeof(body) == 4);
	ifm_msg<body> m(peer, IF_MSG_REDIRECT_CONTROL, 255, 0);
	if (m.b == nullptr)
		return m.error;
	// The setting is read at the moment of building, so a later change reaches the peer only
	// through another call.
	be32enc(m.b->value, (uint32_t)ipsendredirects);
	return m.send(peer);
}

int if_msg_ifd_bconfig(struct ifd_t *ifd, uint32_t rcv_flags, uint32_t rcv_rate, uint32_t rcv_thresh,
    uint32_t tx_flags, uint32_t tx_rate, uint32_t tx_thresh, struct pfe_peer_t *peer)
{
	if (ifd == nullptr || if_pfe_msg_ifd_present(ifd) != 0)
		return 0;
	// Bandwidth limits are the forwarding engines' alone, keyed by FPC.
	ifm_msg<if_msg_ifd_bconfig_body> m(peer, IF_MSG_IFD_BCONFIG, ifd->ifd_media.ifm_fpc_slot, 1);
	if (m.b == nullptr)
		return m.error;
	if (if_pfe_trace_flags(ifd) & IF_PFE_TRACE_CONFIG) {
		log(LOG_DEBUG, "if_msg_ifd_bconfig(%s #%d)\n", ifd->ifd_name, (int)ifd->ifd_index);
		log(LOG_DEBUG, "\trcv flags 0x%x rate %d, thresh %d\n", rcv_flags, (int)rcv_rate, (int)rcv_thresh);
		log(LOG_DEBUG, "\ttx flags 0x%x rate %d, thresh %d\n", tx_flags, (int)tx_rate, (int)tx_thresh);
	}
	be32enc(m.b->index, ifd->ifd_index);
	be32enc(m.b->rcv_flags, rcv_flags);
	be32enc(m.b->rcv_rate, rcv_rate);
	be32enc(m.b->rcv_thresh, rcv_thresh);
	be32enc(m.b->tx_flags, tx_flags);
	be32enc(m.b->tx_rate, tx_rate);
	be32enc(m.b->tx_thresh, tx_thresh);
	return m.send(peer);
}

// Answers 1 to send and 0 not to, not an error number. A missing peer or PIC is logged and means
// no; otherwise the PIC's peer-class attribute decides, or the port type when there is none.
int if_pfe_check_ok_to_send_msg(struct ifd_t *ifd, uint16_t fpc, uint16_t pic_slot, struct pfe_peer_t *peer)
{
	if (peer == nullptr) {
		log(LOG_CRIT, "%s: Peer NULL \n", __func__);
		return 0;
	}
	struct pic *p = pic_find(fpc, pic_slot);
	if (p == nullptr) {
		// In both messages the number after "pic slot" is the FPC and the one after "nic slot" is
		// the PIC slot.
		if (ifd != nullptr)
			log(LOG_CRIT, "%s: ifd:%s PIC Structure NULL. pic slot %d  nic slot %d\n", __func__, ifd->ifd_name,
			    (int)fpc, (int)pic_slot);
		else
			log(LOG_CRIT, "%s: PIC Structure NULL. pic slot %d  nic slot %d\n", __func__, (int)fpc,
			    (int)pic_slot);
		return 0;
	}
	struct attrib_value v = {};
	// An attribute that is missing, empty or without bytes falls back to the port type: types 77,
	// 88 and 89 expect a PIC-class peer, and all others, including a null device counted as type
	// 0, a PFE-class one.
	if (attrib_pic_get(IF_PFE_PIC_ATTRIB_ID(fpc, pic_slot), ATTRIB_PIC_PEER_CLASS, &v) != 0 || v.len == 0 ||
	    v.bytes == nullptr) {
		uint16_t pt = ifd != nullptr ? ifd->ifd_media.ifm_porttype : 0;
		bool pic_class = pt == 77 || pt == 88 || pt == 89;
		return peer->pfe_class == (pic_class ? PFE_PEER_CLASS_PIC : PFE_PEER_CLASS_PFE) ? 1 : 0;
	}
	// The attribute's first byte picks the audience: 0 for PFE-class peers only, 1 for nobody, 2
	// for PIC-class peers only, and any other value for every peer.
	switch (v.bytes[0]) {
	case 0: return peer->pfe_class == PFE_PEER_CLASS_PFE ? 1 : 0;
	case 1: return 0;
	case 2: return peer->pfe_class == PFE_PEER_CLASS_PIC ? 1 : 0;
	default: return 1;
	}
}

// ---- logical units

// Extended flags (the high word of a unit's 64-bit flags).
static uint32_t ifl_ext_flags(struct ifl_t *ifl, bool config)
{
	// Computed afresh from the unit at each message, not stored. A stacked Ethernet VLAN unit with
	// private flags 0x21 gives 0x4 | 0x8 | 0x200 = 0x20c in an add and 0x60c in a flags message,
	// where private bit 0x01 also counts.
	uint32_t x = 0;
	if (ifl_is_stacked(ifl)) {
		x |= 0x4;
		if (ifl_is_ether_vlan(ifl))
			x |= 0x8;
	}
	if (ifl_has_aggregate_bundle(ifl))
		x |= 0x80;
	if (ifl->ifl_priv_flags & 0x20)
		x |= 0x200;
	if (config && (ifl->ifl_priv_flags & 0x01))
		x |= 0x400;
	return x;
}

int if_msg_ifl_add(struct ifl_t *ifl, struct pfe_peer_t *peer, void **suppress_map)
{
	// The layer-2 device found here decides presence and the slot key, while the body names the
	// device the unit is configured on, ifl_dev. The two need not be the same device.
	struct ifd_t *ifd = ifl != nullptr ? ifl_get_l2ifd(ifl) : nullptr;
	if (ifl != nullptr && ifl->ifl_dev != nullptr && (if_pfe_trace_flags(ifl->ifl_dev) & IF_PFE_TRACE_CONFIG))
		log(LOG_DEBUG, "if_msg_ifl_add index %s #%d(%d) subunit %d\n", ifl->ifl_dev->ifd_name,
		    (int)ifl->ifl_dev->ifd_index, (int)ifl->ifl_index, (int)ifl->ifl_subunit);
	if (ifd == nullptr || peer == nullptr)
		return 0;
	// As with the device add, the caller sees 0 and the peer's bit is set in the unit record's
	// map, for if_pfe_msg_ifl_is_suppressed to find.
	if (add_held_back(ifd)) {
		if_pfe_suppress(suppress_map, peer);
		return 0;
	}
	ifm_msg<if_msg_ifl_add_body> m(peer, IF_MSG_IFL_ADD, ifd_slot_key(ifd, peer), (uint8_t)(1u << peer->pfe_class));
	if (m.b == nullptr)
		return m.error;
	be32enc(m.b->gen, ifl->ifl_gen);
	be32enc(m.b->dev_index, ifl->ifl_dev->ifd_index);
	be32enc(m.b->index, ifl->ifl_index);
	be32enc(m.b->subunit, ifl->ifl_subunit);
	be32enc(m.b->media_word, ifl->ifl_media_word);
	be32enc(m.b->snmp_id, ifl->ifl_snmp_id);
	be32enc(m.b->vlan_id, 0xffff);     // no VLAN identifier
	// The widening cast must come before the shift, or the extended flags would be lost. Extended
	// 0xc with flags 0x3 goes out as 00 00 00 0c 00 00 00 03.
	be64enc(m.b->flags, (uint64_t)ifl_ext_flags(ifl, false) << 32 | ifl->ifl_flags);
	// a GRE unit's engines look its tunnel destination up in its table
	be16enc(m.b->tunnel_rtb, ifl->ifl_linktype == IFL_LT_GRE && ifd->ifd_media.ifm_type != 18 ? gre_get_dst_rtbid(ifl) : 0xffff);
	be32enc(m.b->word56, 0xffff);
	// Only a VXLAN endpoint unit fills the tail of the body. When it has no options recorded, the
	// tail stays zero and the add is still sent.
	if (ifl->ifl_dev->ifd_media.ifm_porttype == IF_PORTTYPE_VTEP)
		if (const struct if_vtep_options_rec *o = vtep_ifl_options(ifl)) {
			be32enc(m.b->vtep_ip, o->vtep_ip);
			be32enc(m.b->vtep_l2_rtt, o->vtep_l2_rtt);
			be32enc(m.b->vtep_l3_rtt, o->vtep_l3_rtt);
			m.b->vtep_src = o->vtep_src;
			be32enc(m.b->vtep_flags, o->vtep_flags);
		}
	return m.send(peer);
}

// Works from plain numbers, so the unit itself may already be gone. As for devices, the
// acknowledgement is requested only after a send that succeeded.
int if_msg_ifl_remove(uint32_t ifl_index, uint16_t fpc, uint16_t pic, struct pfe_peer_t *peer)
{
	if (peer == nullptr)
		return 0;
	ifm_msg<if_msg_ifl_remove_body> m(peer, IF_MSG_IFL_REMOVE, if_pfe_slot_key(fpc, pic, peer),
	    (uint8_t)(1u << peer->pfe_class));
	if (m.b == nullptr)
		return m.error;
	be32enc(m.b->index, ifl_index);
	int error = m.send(peer);
	if (error == 0)
		peer_set_ack_required(peer);
	return error;
}

int if_msg_ifl_config_flags(struct ifl_t *ifl, uint32_t flags, uint32_t ext_flags, struct pfe_peer_t *peer)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	// A flags change for a device whose adds are held back is dropped without marking the peer;
	// the mark belongs to the add.
	if (ifd == nullptr || peer == nullptr || add_held_back(ifd))
		return 0;
	if (if_pfe_trace_flags(ifd) & IF_PFE_TRACE_CONFIG)
		log(LOG_DEBUG, "if_msg_ifl_config_flags(%u) flags 0x%x\n", ifl->ifl_index, flags);
	ifm_msg<if_msg_ifl_flags_body> m(peer, IF_MSG_IFL_CONFIG_FLAGS, ifd_slot_key(ifd, peer),
	    (uint8_t)(1u << peer->pfe_class));
	if (m.b == nullptr)
		return m.error;
	// The caller's extended flags are joined with those computed from the unit, so a caller can
	// add bits but cannot clear one that the unit's state sets.
	be64enc(m.b->flags, (uint64_t)(ext_flags | ifl_ext_flags(ifl, true)) << 32 | flags);
	be32enc(m.b->index, ifl->ifl_index);
	return m.send(peer);
}

int if_msg_ifl_config_encap(struct ifl_t *ifl, uint32_t mtu, uint16_t flags, uint8_t type, uint8_t encaps,
    struct pfe_peer_t *peer)
{
	// Presence, key and class come from the physical device under the unit, unlike the flags
	// message above, which goes by the unit's own device.
	struct ifd_t *ifd = ifl != nullptr ? ifl_get_phy_ifd(ifl) : nullptr;
	if (ifd == nullptr || if_pfe_msg_ifd_present(ifd) != 0)
		return 0;
	if (if_pfe_trace_flags(ifd) & IF_PFE_TRACE_CONFIG)
		log(LOG_DEBUG, "if_msg_ifl_config_encap(%u) mtu %d flags 0x%x, type %d, encaps %d\n", ifl->ifl_index,
		    (int)mtu, (unsigned)flags, (int)type, (int)encaps);
	ifm_msg<if_msg_ifl_encap_body> m(peer, IF_MSG_IFL_CONFIG_ENCAP, ifd_slot_key(ifd, peer),
	    get_peer_class_mask(ifd, peer));
	if (m.b == nullptr)
		return m.error;
	be32enc(m.b->index, ifl->ifl_index);
	be32enc(m.b->mtu, mtu);
	be16enc(m.b->flags, flags);
	m.b->type = type;
	m.b->encaps = encaps;
	return m.send(peer);
}

// The caller picks the subtype, so one function serves both alias add and alias delete; the alias
// index rides in the second word.
int if_msg_ifl_alias_update(uint32_t ifl_index, uint32_t alias_index, uint16_t fpc, uint16_t pic, uint16_t subtype,
    struct pfe_peer_t *peer)
{
	if (peer == nullptr)
		return 0;
	return send_index_msg(peer, subtype, ifl_index, alias_index, if_pfe_slot_key(fpc, pic, peer),
	    (uint8_t)(1u << peer->pfe_class));
}

int if_msg_ifl_snmp_update(struct ifl_t *ifl, struct pfe_peer_t *peer)
{
	if (ifl == nullptr)
		return 0;
	return send_index_msg(peer, IF_MSG_IFL_SNMP, ifl->ifl_index, ifl->ifl_snmp_id, 255, 0);
}

// ---- statistics accounting: how the engines count a unit's bytes

namespace {

struct __attribute__((packed)) if_msg_acct_overhead_body {
	uint8_t index[4];
	// Signed single bytes, so each adjustment ranges from -128 to 127 and needs no byte swapping.
	int8_t ingress, egress;
	uint8_t zero[2];
};
static_assert(sizeof(struct if_msg_acct_overhead_body) == 8);

struct __attribute__((packed)) if_msg_fc_acct_body {
	uint8_t ifl_index[4];   // 0 for a device
	uint8_t ifd_index[2];   // 0 for a unit
	uint8_t object;         // 1 device, 2 unit
	uint8_t settings[IFD_FC_CONFIG_LEN];
};
static_assert(sizeof(struct if_msg_fc_acct_body) == 12);

int fc_acct_send(struct pfe_peer_t *peer, struct ifd_t *key_ifd, uint32_t ifl_index, uint16_t ifd_index,
    uint8_t object, const uint8_t *settings)
{
	if (peer == nullptr || key_ifd == nullptr)
		return 0;
	// The presence error is returned here, so a caller sees ENODEV for an absent device where the
	// configuration builders would have said 0.
	if (int e = if_pfe_msg_ifd_present(key_ifd))
		return e;
	ifm_msg<if_msg_fc_acct_body> m(peer, IF_MSG_FC_STATS_ACCT, ifd_slot_key(key_ifd, peer),
	    (uint8_t)(1u << peer->pfe_class));
	if (m.b == nullptr)
		return m.error;
	be32enc(m.b->ifl_index, ifl_index);
	be16enc(m.b->ifd_index, ifd_index);
	m.b->object = object;
	// Without stored settings the message still goes out with all settings zero, so the peer hears
	// that there are none.
	if (settings != nullptr)
		memcpy(m.b->settings, settings, IFD_FC_CONFIG_LEN);
	return m.send(peer);
}

} // namespace

int if_msg_ifl_add_stats_acct_overhead(struct ifl_t *ifl, struct pfe_peer_t *peer)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || peer == nullptr)
		return 0;
	if (int e = if_pfe_msg_ifd_present(ifd))
		return e;
	const struct ifl_pfe *rec = if_pfe_ifl_get(ifl);
	ifm_msg<if_msg_acct_overhead_body> m(peer, IF_MSG_IFL_ACCT_OVERHEAD, ifd_slot_key(ifd, peer),
	    (uint8_t)(1u << peer->pfe_class));
	if (m.b == nullptr)
		return m.error;
	be32enc(m.b->index, ifl->ifl_index);
	// A unit with no forwarding record sends zero for both directions instead of skipping the
	// message.
	m.b->ingress = rec != nullptr ? rec->in_overhead : 0;
	m.b->egress = rec != nullptr ? rec->eg_overhead : 0;
	return m.send(peer);
}

int if_msg_ifl_add_fc_stats_accounting(struct ifl_t *ifl, struct pfe_peer_t *peer)
{
	if (ifl == nullptr)
		return 0;
	const struct ifl_pfe *rec = if_pfe_ifl_get(ifl);
	// Object 2 marks a unit and leaves the device index 0; the device variant below sends object 1
	// with a unit index of 0. The receiver tells the two apart by the object byte.
	return fc_acct_send(peer, ifl->ifl_dev, ifl->ifl_index, 0, 2, rec != nullptr ? rec->fc_config : nullptr);
}

int if_msg_ifd_add_fc_stats_accounting(struct ifd_t *ifd, struct pfe_peer_t *peer)
{
	if (ifd == nullptr)
		return 0;
	return fc_acct_send(peer, ifd, 0, (uint16_t)ifd->ifd_index, 1,
	    ifd->ifd_pfe != nullptr ? ifd->ifd_pfe->fc_config : nullptr);
}

// Subtype 115: the unit's hardware token, or its storm control levels.
static int ifl_token_msg(struct ifl_t *ifl, struct pfe_peer_t *peer, const struct ifl_st_ctl *st, bool storm)
{
	ifm_msg<if_msg_ifl_token_body> m(peer, IF_MSG_IFL_HW_TOKEN, 255, 0);
	if (m.b == nullptr)
		return m.error;
	be32enc(m.b->index, ifl->ifl_index);
	be32enc(m.b->token, ifl->ifl_tunnel_token);
	// The levels are written only for a storm control message of a unit that has settings. A unit
	// without them gets the same bytes as the plain token message: levels 0 and flags 1.
	if (storm && st != nullptr) {
		be32enc(m.b->br_level, st->br_level);
		be32enc(m.b->unk_level, st->unk_level);
	}
	be32enc(m.b->word16, 255);
	be16enc(m.b->vlan_id, 0xffff);     // no VLAN identifier
	m.b->flags = storm && st != nullptr ? st->flags : 1;
	return m.send(peer);
}

int if_msg_ifl_hw_token(struct ifl_t *ifl, struct pfe_peer_t *peer)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || if_pfe_msg_ifd_present(ifd) != 0 || peer == nullptr)
		return 0;
	if (if_pfe_trace_flags(ifd) & IF_PFE_TRACE_CONFIG)
		log(LOG_DEBUG, "if_msg_ifl_hw_token(%u) hw token 0x%x\n", ifl->ifl_index, ifl->ifl_tunnel_token);
	return ifl_token_msg(ifl, peer, nullptr, false);
}

int if_msg_ifl_st_ctl(struct ifl_t *ifl, struct pfe_peer_t *peer)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || peer == nullptr)
		return 0;
	uint8_t e = ifl->ifl_encaps;
	// Each condition rules out units that storm control does not apply to: the encapsulation must
	// be one of five, the platform and unit must support it, the device must be of media type 3
	// and neither private nor chassis-local, and the unit must not be a routing one by ifl_is_rtg.
	// Failing any of them is a quiet 0.
	if (!(e == 14 || e == 15 || e == 16 || e == 49 || e == 51) || !if_pfe_storm_control_platform ||
	    !ifl_supports_storm_control(ifl) || (ifd->ifd_kflags & (IFD_KF_PRIVATE | IFD_KF_CHASSIS_LOCAL)) != 0 ||
	    ifd->ifd_media.ifm_type != 3 || ifl_is_rtg(ifl) || if_pfe_msg_ifd_present(ifd) != 0)
		return 0;
	// A unit with no settings is not skipped: st stays null and the message is sent with default
	// values, so removing the settings can be told to the peer as well.
	const struct ifl_pfe *rec = if_pfe_ifl_get(ifl);
	const struct ifl_st_ctl *st = rec != nullptr ? rec->st_ctl : nullptr;
	if (if_pfe_trace_flags(ifd) & IF_PFE_TRACE_CONFIG)
		log(LOG_DEBUG, "if_msg_ifl_st_ctl br_level %d unk_uni_level %d flags 0x%x\n", st ? (int)st->br_level : 0,
		    st ? (int)st->unk_level : 0, st ? (unsigned)st->flags : 1u);
	return ifl_token_msg(ifl, peer, st, true);
}

int if_msg_ifl_iflset_index_change(struct ifl_t *ifl, struct pfe_peer_t *peer)
{
	// A missing unit or layer-2 device gives ENODEV here, whereas an absent device or a null peer
	// gives 0.
	struct ifd_t *ifd = ifl != nullptr ? ifl_get_l2ifd(ifl) : nullptr;
	if (ifd == nullptr)
		return ENODEV;
	if (if_pfe_msg_ifd_present(ifd) != 0 || peer == nullptr)
		return 0;
	// The unit's IFL-set index: none kept here, 0.
	return send_index_msg(peer, IF_MSG_IFLSET_INDEX_CHANGE, ifl->ifl_index, 0, ifd_slot_key(ifd, peer),
	    (uint8_t)(1u << peer->pfe_class));
}

// One family's demux selection: IPv4 from private flag bits 0x01/0x02,
// IPv6 from 0x04/0x08; 0x80 turns the mode to 2.
static int demux_send(struct ifl_t *ifl, struct ifd_t *ifd, struct pfe_peer_t *peer, bool v6)
{
	uint32_t pf = ifl->ifl_priv_flags;
	uint32_t src = v6 ? 0x04 : 0x01, dst = v6 ? 0x08 : 0x02;
	if (if_pfe_trace_flags(ifd) & IF_PFE_TRACE_CONFIG)
		log(LOG_DEBUG, "%s: index %s #%d(%d) subunit %d\n",
		    v6 ? "if_msg_ifl_demux_enable6_peer_send" : "if_msg_ifl_demux_enable_peer_send", ifd->ifd_name,
		    (int)ifd->ifd_index, (int)ifl->ifl_index, (int)ifl->ifl_subunit);
	// Each family chooses add or delete by itself. With private flags 0x04, IPv4 tests against
	// 0x83 and sends a delete, while IPv6 tests against 0x8c and sends an add. Bit 0x80 alone
	// makes both an add, with selector 0.
	uint16_t st = (pf & (0x80 | src | dst)) != 0 ? IF_MSG_IFL_DEMUX_ADD : IF_MSG_IFL_DEMUX_DELETE;
	ifm_msg<if_msg_ifl_demux_body> m(peer, st, ifd_slot_key(ifd, peer), (uint8_t)(1u << peer->pfe_class));
	if (m.b == nullptr)
		return m.error;
	be32enc(m.b->index, ifl->ifl_index);
	// Source is tested first, so it wins when both the source and destination bits are set.
	m.b->selector = (pf & src) ? 1 : (pf & dst) ? 2 : 0;
	m.b->family = v6 ? 6 : 2;
	m.b->mode = (pf & 0x80) ? 2 : 3;
	return m.send(peer);
}

int if_msg_ifl_demux_enable(struct ifl_t *ifl, struct pfe_peer_t *peer, int op, uint32_t changes)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr)
		return 0;
	uint8_t e = ifl->ifl_encaps;
	// 0x8f is the mode bit and the four selection bits together. A unit with none of them sends
	// nothing at all, so a delete from demux_send is always paired with an add for the other
	// family.
	if (!(e == 14 || e == 15 || e == 16) || (ifl->ifl_priv_flags & 0x8f) == 0)
		return 0;
	// A demux unit that is not an Ethernet VLAN is logged on each call and left out on operation
	// 1; its later changes still pass through the tests below.
	if (ifl_is_demux(ifl) && !ifl_is_ether_vlan(ifl)) {
		log(LOG_DEBUG, "%s: %d ifl(%s.%d) change 0x%x pf 0x%x op %d\n", __func__, 2624, ifd->ifd_name,
		    (int)ifl->ifl_subunit, changes, ifl->ifl_priv_flags, op);
		if (op == 1)
			return 0;
	}
	// Operation 2 is a change, and only one that carries bit 0x4000 concerns the demux selection;
	// other changes would just repeat what the peer already has.
	if (op == 2 && (changes & 0x4000) == 0)
		return 0;
	if (if_pfe_msg_ifd_present(ifd) != 0 || peer == nullptr)
		return 0;
	// IPv4 goes first, and its failure stops the IPv6 message. An IPv4 message that was filtered
	// returns 0 and does not hold IPv6 up.
	int err = demux_send(ifl, ifd, peer, false);
	return err != 0 ? err : demux_send(ifl, ifd, peer, true);
}

// ---- families

uint16_t if_pfe_family_code(uint8_t af)
{
	// Pairs of address family and wire code; family 28 travels as 6, for example. A family not
	// listed is sent as 1, a code no listed family uses, so it cannot be mistaken for one of them.
	static const uint8_t map[][2] = {{2, 2}, {7, 10}, {28, 6}, {37, 5}, {40, 14}, {47, 23}, {50, 27}, {51, 36},
		{54, 39}, {55, 35}, {56, 40}, {57, 45}, {60, 41}, {61, 44}, {63, 49}, {64, 50}, {65, 46}, {66, 47},
		{67, 51}, {69, 52}, {74, 55}, {75, 54}, {80, 56}};
	for (const auto &e : map)
		if (e[0] == af)
			return e[1];
	return 1;
}

// An unnumbered family's part of the body: the donor unit's index and the
// donor's preferred address, as much of it as the field holds.
static void if_msg_ifl_unnum_family_add(const struct iff_t *iff, struct if_msg_iff_body *b)
{
	const struct iff_un *un = iff != nullptr ? iff->iff_unnum : nullptr;
	if (un == nullptr)
		return;
	// The donor's index is written before the address is looked for, so a donor without a usable
	// preferred address is still named, with prefix length 0.
	be32enc(b->unnum_word, un->iff_un_donor_idx);
	struct ifa_prefix p;
	if (un->iff_un_pref_src == nullptr || !ifa_prefix_get(un->iff_un_pref_src, IFA_NH_LOCAL, &p) ||
	    p.addr == nullptr) {
		be16enc(b->unnum_plen, 0);
		return;
	}
	// The prefix length is in bits and rounds up to bytes: 20 bits need (20 + 7) / 8 = 3. The copy
	// is capped at the field's 22 bytes, while the length field carries the full bit count.
	uint32_t bytes = (p.plen + 7u) / 8u;
	if (bytes > sizeof(b->unnum_addr))
		bytes = sizeof(b->unnum_addr);
	be16enc(b->unnum_plen, p.plen);
	memcpy(b->unnum_addr, p.addr, bytes);
}

inline constexpr uint64_t IFF_F_VPLS_TOKEN = 1ull << 26;   // the family asks for its VPLS token

// The slot of a single-valued option code in the family body, or null.
static uint8_t *family_option_slot(struct if_msg_iff_body *b, uint8_t code)
{
	// Codes 13 and 141 are absent because each has several slots; null for them is expected, and
	// family_options tells them from unknown codes itself.
	switch (code) {
	case 1: return b->opt_1_129[0];
	case 129: return b->opt_1_129[1];
	case 7: return b->opt_7_9[0];
	case 9: return b->opt_7_9[1];
	case 2: return b->opt_2_130_6_3_131[0];
	case 130: return b->opt_2_130_6_3_131[1];
	case 6: return b->opt_2_130_6_3_131[2];
	case 3: return b->opt_2_130_6_3_131[3];
	case 131: return b->opt_2_130_6_3_131[4];
	case 12: return b->opt_12;
	case 8: return b->opt_8_10_11_139[0];
	case 10: return b->opt_8_10_11_139[1];
	case 11: return b->opt_8_10_11_139[2];
	case 139: return b->opt_8_10_11_139[3];
	default: return nullptr;
	}
}

// The family's option list into the body: a zero value is skipped, a
// later value of a code replaces an earlier one, codes 13 and 141 fill
// their six slots in list order, and an unknown code ends the list.
static void family_options(const struct iff_t *iff, struct if_msg_iff_body *b)
{
	if (iff->iff_filters == nullptr)
		return;
	// The list starts with a 16-bit count in host order, and the entries begin IFF_FILTERS_HDR
	// bytes in. The count is copied out with memcpy, so it needs no alignment.
	const uint8_t *list = static_cast<const uint8_t *>(iff->iff_filters);
	uint16_t n;
	memcpy(&n, list, sizeof(n));
	const auto *e = reinterpret_cast<const struct iff_filter_entry *>(list + IFF_FILTERS_HDR);
	uint32_t n13 = 0, n141 = 0;
	for (uint16_t i = 0; i < n; i++) {
		const uint8_t code = e[i].kind;
		const uint32_t v = e[i].value;
		// Tested before the code is looked up, so an entry of an unknown code with value 0 is
		// merely skipped and does not end the list.
		if (v == 0)
			continue;
		uint8_t *slot = family_option_slot(b, code);
		// Returns instead of skipping: what was stored before the unknown code stays in the body,
		// and every entry after it is ignored.
		if (slot == nullptr && code != 13 && code != 141)
			return;
		// A seventh entry of code 13 or 141 finds no slot and is dropped, but the walk goes on to
		// later codes. Zero values were skipped above and use up no slot.
		if (code == 13)
			slot = n13 < IFF_FILTER_MULTI ? b->opt_13[n13++] : nullptr;
		else if (code == 141)
			slot = n141 < IFF_FILTER_MULTI ? b->opt_141[n141++] : nullptr;
		if (slot != nullptr)
			be32enc(slot, v);
	}
}

static int family_msg(struct iff_t *iff, uint16_t subtype, struct pfe_peer_t *peer, void **suppress_map)
{
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || peer == nullptr)
		return 0;
	// Only an add marks the peer, since the mark means that the family was never announced there.
	// A change is simply dropped, and its caller passes no map.
	if (add_held_back(ifd)) {
		if (subtype == IF_MSG_IFL_FAMILY_ADD)
			if_pfe_suppress(suppress_map, peer);
		return 0;
	}
	// No configuration TLVs are stored for a family here: the TLV block is
	// empty; a bridge family's switching information follows it, and a
	// VPLS family's in a change.
	uint32_t (*esw)(uint8_t *, uint32_t, const struct iff_t *) = nullptr;
	if (iff->iff_af == AF_BRIDGE)
		esw = [](uint8_t *out, uint32_t room, const struct iff_t *f) {
			return bridge_iff_msg_add(out, room, const_cast<struct iff_t *>(f));
		};
	else if (iff->iff_af == AF_VPLS && subtype == IF_MSG_IFL_FAMILY_CHANGE)
		esw = vpls_iff_aux_msg_add;
	// The writer is called twice: first with no buffer to learn the size the message must have,
	// then to fill it. Both calls must see the same family state, which is why the size is
	// compared again below.
	uint32_t ext = esw != nullptr ? esw(nullptr, 0, iff) : 0;
	ifm_msg<if_msg_iff_body> m(peer, subtype, ifd_slot_key(ifd, peer), (uint8_t)(1u << peer->pfe_class), true, ext);
	if (m.b == nullptr)
		return m.error;
	// The length is announced only when the second call wrote exactly the size promised; otherwise
	// it stays 0 and the peer is told of no extension. The room passed includes the four tlvs
	// bytes inside the body.
	if (ext != 0 && esw(m.b->tlvs, ext + (uint32_t)sizeof(m.b->tlvs), iff) == ext)
		be32enc(m.b->ext_len, ext);
	be64enc(m.b->flags, iff->iff_flags);
	if (iff->iff_flags & IFF_F_UNNUMBERED)
		if_msg_ifl_unnum_family_add(iff, m.b);
	be32enc(m.b->ifl_index, ifl->ifl_index);
	be16enc(m.b->family_code, if_pfe_family_code(iff->iff_af));
	family_options(iff, m.b);
	be16enc(m.b->bridge_domain, 0x8000);   // no bridge domain
	// A VPLS family's mesh group, and its token when the family asks for it.
	const struct vpls_iff_aux *va = iff->iff_af == AF_VPLS ? vpls_iff_aux_lookup(ifl->ifl_index) : nullptr;
	be16enc(m.b->mesh_group, va != nullptr ? va->viff_mesh_group_index : VPLS_MESH_GROUP_NONE);
	if (va != nullptr && (iff->iff_flags & IFF_F_VPLS_TOKEN))
		be32enc(m.b->vpls_token, va->viff_token);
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

// Takes the family and slots as values, so neither the family nor the unit must still exist.
// halfword goes to half2, which add and change leave 0.
int if_msg_ifl_family_delete(uint32_t ifl_index, uint16_t fpc, uint16_t pic, struct pfe_peer_t *peer, uint8_t af,
    uint16_t halfword)
{
	if (peer == nullptr)
		return 0;
	ifm_msg<if_msg_iff_body> m(peer, IF_MSG_IFL_FAMILY_DELETE, if_pfe_slot_key(fpc, pic, peer),
	    (uint8_t)(1u << peer->pfe_class));
	if (m.b == nullptr)
		return m.error;
	be32enc(m.b->ifl_index, ifl_index);
	be16enc(m.b->family_code, if_pfe_family_code(af));
	be16enc(m.b->half2, halfword);
	be16enc(m.b->bridge_domain, 0x8000);
	return m.send(peer);
}

// ---- Ethernet segments

namespace {

const char *esi_mode_name(uint8_t mode)
{
	static const char *const names[] = { "Single-homed", "Single-active", "All-active" };
	return mode < 3 ? names[mode] : "Invalid-mode";
}

// The 20-byte segment body of a unit (subtypes 260 and 264), traced on the
// unit's device; a send error is logged and returned.
int esi_send(struct pfe_peer_t *peer, uint16_t subtype, const char *fn, struct ifl_t *ifl, const uint8_t *esi,
    uint8_t mode, uint8_t role, uint32_t label)
{
	ifm_msg<if_msg_esi_body> m(peer, subtype, 255, 0);
	if (m.b == nullptr)
		return m.error;
	be32enc(m.b->ifl_index, ifl->ifl_index);
	memcpy(m.b->esi, esi, IF_ESI_LEN);
	m.b->mode = mode;
	m.b->df_role = role;
	be32enc(m.b->sh_label, label);
	const struct ifd_t *ifd = ifl->ifl_dev;
	if (ifd != nullptr && (if_pfe_trace_flags(ifd) & IF_PFE_TRACE_CONFIG)) {
		// Ten bytes print as nine "xx:" groups and a final "xx" with its terminator: 9 * 3 + 3 =
		// 30. Each snprintf overwrites the terminator of the one before, so the order of the loop
		// matters.
		char text[3 * IF_ESI_LEN];
		bool any = false;
		for (uint32_t i = 0; i < IF_ESI_LEN; i++) {
			snprintf(text + 3 * i, 4, i + 1 < IF_ESI_LEN ? "%02x:" : "%02x", esi[i]);
			any = any || esi[i] != 0;
		}
		// Traced before the send, so a line here does not prove that the peer got the message; a
		// failure is logged separately by the callers. "NULL ESI" stands for ten zero bytes in the
		// trace only, and the message carries the zeros.
		log(LOG_DEBUG,
		    "%s: sending ESI info to peer:%p, index:%d ifl:%s.%d index:%u, esi_value:%s mode:%s df_role:%u sh_label:0x%x\n",
		    fn, (void *)peer, (int)peer->pfe_index, ifd->ifd_name, (int)ifl->ifl_subunit, ifl->ifl_index,
		    any ? text : "NULL ESI", esi_mode_name(mode), (unsigned)role, label);
	}
	return m.send(peer);
}

void esi_send_failed(const char *fn, const struct ifl_t *ifl, int e)
{
	// Also reports a build that ran out of memory, since esi_send returns that error the same way.
	// A message the peer's filter dropped gives 0 and is not logged.
	if (e != 0)
		log(LOG_ERR, " %s: peer_send for ifl:%s.%d failed with error:%d\n", fn,
		    ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "NONE", (int)ifl->ifl_subunit, e);
}

// The VPLS entry of a family's unit, or null; *bad is EINVAL (logged) for
// a missing family, unit or peer.
const struct vpls_iff_aux *esi_family_entry(const struct iff_t *iff, const struct pfe_peer_t *peer, const char *fn,
    int *bad)
{
	if (iff == nullptr || iff->iff_ifl == nullptr || peer == nullptr) {
		log(LOG_ERR, " %s: IFF or peer is not provided\n", fn);
		*bad = EINVAL;
		return nullptr;
	}
	// Null with *bad still 0 means that the unit has no VPLS entry. That is no fault: both callers
	// then return 0 without sending, so they must test *bad first.
	return vpls_iff_aux_lookup(iff->iff_ifl->ifl_index);
}

// A family's local-bias list: the unit, the count and 64 endpoint slots.
struct __attribute__((packed)) if_msg_esi_bias_body {
	uint8_t ifl_index[4];
	uint8_t count[4];
	uint8_t ifl[VPLS_ESI_BIAS_MAX][4];
};
static_assert(sizeof(struct if_msg_esi_bias_body) == IF_MSG_ESI_BIAS_LEN);

} // namespace

int if_msg_ifl_send_esi_info_to_peer(struct ifl_t *ifl, struct pfe_peer_t *peer)
{
	if (ifl == nullptr || peer == nullptr) {
		log(LOG_ERR, " %s: IFL or peer is not provided\n", __func__);
		return EINVAL;
	}
	const struct ifl_pfe *rec = if_pfe_ifl_get(ifl);
	const uint8_t *tlv = if_pfe_ifl_tlv_find(rec != nullptr ? rec->tlv_info : nullptr, IFLITEM_ESI_DF);
	// The stored TLV is little-endian and its length counts the header. It is checked against
	// header plus value before the fixed offsets below are read; a missing or short one gives
	// ENOENT.
	uint16_t tlen = tlv != nullptr ? le16dec(tlv + 2) : 0;
	if (tlv == nullptr || tlen < IF_TLV_HDR + IFL_ESI_DF_LEN)
		return ENOENT;
	const uint8_t *v = tlv + IF_TLV_HDR;
	// The value holds the 10-byte segment identifier, then mode, role and the label from byte 12.
	// The label changes byte order on the way: 100 is stored as 64 00 00 00 and sent as 00 00 00
	// 64.
	int e = esi_send(peer, IF_MSG_IFL_ESI_INFO, __func__, ifl, v, v[10], v[11], le32dec(v + 12));
	esi_send_failed(__func__, ifl, e);
	return e;
}

int if_msg_iff_send_esi_info_to_peer(struct iff_t *iff, struct pfe_peer_t *peer)
{
	int bad = 0;
	const struct vpls_iff_aux *a = esi_family_entry(iff, peer, __func__, &bad);
	if (bad != 0)
		return bad;
	struct ifl_t *ifl = iff->iff_ifl;
	if (a == nullptr)
		return 0;
	// An entry without a segment still sends a message, all zeros apart from the unit index, so
	// the peer learns that there is none. A unit without an entry sends nothing.
	static const struct vpls_esi none = {};
	const struct vpls_esi *v = a->viff_esi != nullptr ? a->viff_esi : &none;
	int e = esi_send(peer, IF_MSG_IFF_ESI_INFO, __func__, ifl, v->ve_esi, v->ve_mode, v->ve_df_role, v->ve_sh_label);
	esi_send_failed(__func__, ifl, e);
	return e;
}

int if_msg_iff_send_esi_local_bias_to_peer(struct iff_t *iff, struct pfe_peer_t *peer)
{
	int bad = 0;
	const struct vpls_iff_aux *a = esi_family_entry(iff, peer, __func__, &bad);
	if (bad != 0)
		return bad;
	struct ifl_t *ifl = iff->iff_ifl;
	if (a == nullptr || a->viff_esi_bias == nullptr)
		return 0;
	const struct vpls_esi_bias *lb = a->viff_esi_bias;
	ifm_msg<if_msg_esi_bias_body> m(peer, IF_MSG_IFF_ESI_LOCAL_BIAS, 255, 0);
	if (m.b == nullptr)
		return m.error;
	be32enc(m.b->ifl_index, ifl->ifl_index);
	be32enc(m.b->count, lb->vb_count);
	// The list is copied only as far as the body's slots reach, so the loop cannot run past the
	// message; slots beyond the count stay 0.
	for (uint32_t i = 0; i < lb->vb_count && i < VPLS_ESI_BIAS_MAX; i++)
		be32enc(m.b->ifl[i], lb->vb_ifl[i]);
	const struct ifd_t *ifd = ifl->ifl_dev;
	if (ifd != nullptr && (if_pfe_trace_flags(ifd) & IF_PFE_TRACE_CONFIG))
		log(LOG_DEBUG, "%s: sending ESI local bias info to peer:%p, index:%d ifl:%s.%d index:%u, num_rvtep:%d\n",
		    __func__, (void *)peer, (int)peer->pfe_index, ifd->ifd_name, (int)ifl->ifl_subunit, ifl->ifl_index,
		    (int)lb->vb_count);
	int e = m.send(peer);
	esi_send_failed(__func__, ifl, e);
	return e;
}

// ---- addresses

static void fill_address(struct if_msg_ifa_body *b, uint8_t af, const uint8_t *local, uint16_t lp, const uint8_t *dst,
    uint16_t dp)
{
	be16enc(b->local_plen, lp);
	be16enc(b->dst_plen, dp);
	b->af = af;
	// Lengths are in bits and round up, so 20 bits copy 3 bytes. Nothing here limits the copy:
	// callers must have refused lengths above IFA_PREFIX_MAXBITS. A null address leaves its bytes
	// 0 but its length is still sent.
	if (local != nullptr)
		bcopy(local, b->local, (lp + 7u) / 8);
	if (dst != nullptr)
		bcopy(dst, b->dst, (dp + 7u) / 8);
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
	// Lengths beyond the fields are refused before a message is built, because fill_address copies
	// without a limit. The caller gets 0, not an error.
	if (local_plen > IFA_PREFIX_MAXBITS || dst_plen > IFA_PREFIX_MAXBITS || peer == nullptr)
		return 0;
	ifm_msg<if_msg_ifa_body> m(peer, IF_MSG_IFL_ADDR_ADD, ifd_slot_key(ifd, peer), (uint8_t)(1u << peer->pfe_class));
	if (m.b == nullptr)
		return m.error;
	be32enc(m.b->ifd_index, ifd->ifd_index);
	be32enc(m.b->ifl_index, ifl->ifl_index);
	be16enc(m.b->flags, flags);
	fill_address(m.b, af, local, local_plen, dst, dst_plen);
	return m.send(peer);
}

int if_msg_ifl_addr_delete(uint32_t ifl_index, uint16_t fpc, uint16_t pic, uint8_t af, const uint8_t *local,
    uint16_t local_plen, const uint8_t *dst, uint16_t dst_plen, uint16_t flags, struct pfe_peer_t *peer)
{
	if (local_plen > IFA_PREFIX_MAXBITS || dst_plen > IFA_PREFIX_MAXBITS || peer == nullptr)
		return 0;
	ifm_msg<if_msg_ifa_body> m(peer, IF_MSG_IFL_ADDR_DELETE, if_pfe_slot_key(fpc, pic, peer),
	    (uint8_t)(1u << peer->pfe_class));
	if (m.b == nullptr)
		return 0;
	be32enc(m.b->ifl_index, ifl_index);
	// The flags are sent only while the unit can still be found by its index; for a unit already
	// gone they go out as 0.
	be16enc(m.b->flags, ifl_get_by_index(ifl_index) != nullptr ? flags : 0);
	fill_address(m.b, af, local, local_plen, dst, dst_plen);
	return m.send(peer);
}

// A unit's link-level address (subtype 31): family 18 carries a tunnel
// unit's address block.
struct __attribute__((packed)) if_msg_ifl_maddr_body {
	uint8_t ifl_index[4];
	// One byte of length, followed by 64 bytes of room for the address; the builder refuses
	// anything longer. The cookie is never filled here and stays 0.
	uint8_t len;
	uint8_t family;
	uint8_t word[2];
	uint8_t cookie[4];
	uint8_t addr[64];
};
static_assert(sizeof(struct if_msg_ifl_maddr_body) == 76);

// A unit's virtual address (subtype 204): the value of its stored opaque
// TLV, after a 4-byte index and a 2-byte length; the body has two bytes
// of room behind the value.
struct __attribute__((packed)) if_msg_ifl_vaddr_body {
	uint8_t ifl_index[4];
	uint8_t vlen[2];
	uint8_t value[2];                  // the value runs on from here
};
static_assert(sizeof(struct if_msg_ifl_vaddr_body) == 8);

static int if_msg_ifl_vaddr_send(struct ifl_t *ifl, struct ifd_t *ifd, struct pfe_peer_t *peer)
{
	const struct ifl_pfe *rec = if_pfe_ifl_get(ifl);
	const uint8_t *tlv = if_pfe_ifl_tlv_find(rec != nullptr ? rec->tlv_info : nullptr, IFLTLV_OPAQUE);
	// A unit with no stored opaque value is the ordinary case and counts as success, so
	// if_msg_ifl_maddr_add goes on to the address itself.
	if (tlv == nullptr)
		return 0;
	const uint16_t tlen = le16dec(tlv + 2);
	// The stored length includes the TLV header, which the message does not carry. A stored length
	// of 10 gives a value of 6 and a message of 10 + 4 = 14 bytes: index 4, length 2, value 6 and
	// 2 spare.
	const uint32_t vlen = tlen - IF_TLV_HDR;
	ifm_msg<if_msg_ifl_vaddr_body> m(peer, IF_MSG_IFL_VADDR, ifd_slot_key(ifd, peer), (uint8_t)(1u << peer->pfe_class),
	    true, tlen + 4u - (uint32_t)sizeof(if_msg_ifl_vaddr_body));
	if (m.b == nullptr)
		return m.error;
	be32enc(m.b->ifl_index, ifl->ifl_index);
	be16enc(m.b->vlen, (uint16_t)vlen);
	memcpy(m.b->value, tlv + IF_TLV_HDR, vlen);
	return m.send(peer);
}

int if_msg_ifl_maddr_add(struct ifl_t *ifl, uint8_t family, uint32_t len, uint16_t word, const uint8_t *bytes,
    struct pfe_peer_t *peer)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || peer == nullptr)
		return 0;
	// The virtual address goes first, and its failure ends the call, so the peer does not get the
	// link-level address alone. It is sent even when the length test below then drops the other
	// message.
	if (int e = if_msg_ifl_vaddr_send(ifl, ifd, peer); e != 0)
		return e;
	// The address field holds 64 bytes, and the copy below uses len as given, so this test must
	// stay ahead of it. The message is dropped with a log line and 0 is returned.
	if (len >= 65) {
		log(LOG_ERR, "%s: invalid length PFE message (%d), message dropped\n", "if_msg_ifl_maddr_add", (int)len);
		return 0;
	}
	ifm_msg<if_msg_ifl_maddr_body> m(peer, IF_MSG_IFL_MADDR_ADD, ifd_slot_key(ifd, peer), (uint8_t)(1u << peer->pfe_class));
	if (m.b == nullptr)
		return m.error;
	be32enc(m.b->ifl_index, ifl->ifl_index);
	m.b->len = (uint8_t)len;
	m.b->family = family;
	be16enc(m.b->word, word);
	// the rewrite cookie is a Frame Relay unit's; none of those comes here
	if (bytes != nullptr)
		memcpy(m.b->addr, bytes, len);
	return m.send(peer);
}

// ---- pass-through requests

static int if_msg_pass_thru_subs_request(struct ifd_t *ifd, uint8_t kind, uint32_t value, uint8_t byte,
    uint16_t word)
{
	if (ifd == nullptr || ifd->ifd_pfe == nullptr)
		return EINVAL;
	struct ifd_pfe *rec = ifd->ifd_pfe;
	// The table is allocated at its full size on the first request, so entries never move
	// afterwards. Failure gives ENOMEM and leaves the pointer null, and the next request tries
	// again.
	if (rec->pass_thru == nullptr) {
		rec->pass_thru = static_cast<struct if_pfe_pass_thru *>(
		    malloc(IF_PFE_PASS_THRU_MAX * sizeof(struct if_pfe_pass_thru), M_DEVBUF, M_NOWAIT | M_ZERO));
		if (rec->pass_thru == nullptr)
			return ENOMEM;
	}
	struct if_pfe_pass_thru *p = nullptr;
	// An entry is identified by value, word and kind together. The byte is not part of the key, so
	// repeating a request with another byte updates the entry in place instead of using a new one.
	for (uint32_t i = 0; i < rec->pass_thru_count && p == nullptr; i++)
		if (rec->pass_thru[i].attribute == value && rec->pass_thru[i].subtype == word &&
		    rec->pass_thru[i].kind == kind)
			p = &rec->pass_thru[i];
	if (p == nullptr) {
		// Reached only for a new key, so with a full table existing entries can still be updated
		// and only additions fail with ENOSPC.
		if (rec->pass_thru_count >= IF_PFE_PASS_THRU_MAX)
			return ENOSPC;
		p = &rec->pass_thru[rec->pass_thru_count++];
	}
	*p = { value, word, byte, kind };
	// Nothing is sent from here: the request is stored and the device marked as changed. The mark
	// comes after the entry is complete, so whatever handles the change finds it; the failure
	// paths above return without marking.
	ifd_change(ifd, 0x10);
	return 0;
}

// The kind is part of the key, so a device request and a media request with the same value and
// word are kept as two entries and share the one table's limit.
int if_msg_set_pass_thru(struct ifd_t *ifd, uint32_t value, uint8_t byte, uint16_t word)
{
	return if_msg_pass_thru_subs_request(ifd, IF_PFE_PASS_THRU_DEVICE, value, byte, word);
}

int if_msg_media_set_pass_thru(struct ifd_t *ifd, uint32_t value, uint8_t byte, uint16_t word)
{
	return if_msg_pass_thru_subs_request(ifd, IF_PFE_PASS_THRU_MEDIA, value, byte, word);
}
