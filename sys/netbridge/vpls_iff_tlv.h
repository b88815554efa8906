#ifndef _NETBRIDGE_VPLS_IFF_TLV_H_
#define _NETBRIDGE_VPLS_IFF_TLV_H_

// The items of a VPLS family: the per-port settings the layer-2 daemons
// send with a family add or change (information items of the request,
// decoded by the routing socket into the records of schema/vpls_iff.idl),
// applied to the family's record, and reported back in the family's
// routing-socket messages.
//
// Locks: none; callers hold the serialisation of forwarding-state changes.
#include "sys/sys/types.h"

struct iff_t;
struct iff_req;
struct if_info_item;
struct iff_info_builder;
struct vpls_iff_aux;

// Records hung from the family record (M_IFFAMILY, zeroed).
struct vpls_dyn_prof {
	char vdp_name[81];
	uint8_t vdp_pad[3];
	uint32_t vdp_sess_id[2];             // 64-bit, low word first, at byte 84
};
static_assert(sizeof(struct vpls_dyn_prof) == 92);
struct vpls_esi {
	uint8_t ve_esi[10];
	uint8_t ve_mode;
	uint8_t ve_df_role;
	uint8_t ve_spare[2];
	uint32_t ve_sh_label;
};
static_assert(sizeof(struct vpls_esi) == 20);
inline constexpr uint32_t VPLS_ESI_BIAS_MAX = 64;
struct vpls_esi_bias {
	uint8_t vb_count;
	uint32_t vb_ifl[VPLS_ESI_BIAS_MAX];
};
static_assert(sizeof(struct vpls_esi_bias) == 260);

// Family flag bits this code reads or sets (bits of iff_flags).
inline constexpr uint64_t VIFF_F_LEARN_DISABLED = 1ull << 6;
inline constexpr uint64_t VIFF_F_MAC_LIMIT_ACTION = 1ull << 30;
inline constexpr uint64_t VIFF_F_MAC_STATS = 1ull << 31;
inline constexpr uint64_t VIFF_F_MAC_LIMIT_REACHED = 1ull << 32;
inline constexpr uint64_t VIFF_F_STP = 1ull << 41;
inline constexpr uint64_t VIFF_F_CFM = 1ull << 42;
inline constexpr uint64_t VIFF_F_MMRP = 1ull << 59;

// Items the family's table holds, in the order the family reports them.
inline constexpr uint32_t VPLS_IFF_TLV_COUNT = 27;
extern const uint32_t vpls_iff_tlvs[VPLS_IFF_TLV_COUNT];

// Items that no family handler knew, dropped (logged at a limited rate).
extern uint64_t vpls_iff_unknown_tlvs;

bool vpls_iff_is_vpls_iff_tlv(uint32_t type);
// One item: 0 or an errno; EOPNOTSUPP for a type the family has no use
// for. changed is set to 1 when the family's state moved.
int vpls_iff_set_tlv(struct iff_t *iff, struct vpls_iff_aux *aux, const struct if_info_item *item, int *changed);
// Items in order; the first error other than EOPNOTSUPP stops the list.
int vpls_set_iff_tlv_info(struct iff_t *iff, const struct if_info_item *items, uint32_t count, int *changed);
// Item index of the list alone (a point change).
int vpls_iff_pointchange_tlv_idl(struct iff_t *iff, const struct if_info_item *items, uint32_t count,
    uint32_t index, int *changed);
// A family change: flag moves that flush MACs, then the request's items.
int vpls_iff_aux_change_common_data(struct iff_t *iff, const struct iff_req *req, int *changed);
// A VPLS family's switching information IDR-encoded for the engines'
// family change into out (room bytes); with out null only its size. A
// family without options still sends the header (count 0); 0 without an
// aux record.
uint32_t vpls_iff_aux_msg_add(uint8_t *out, uint32_t room, const struct iff_t *iff);
// The decoded switching information of a family (esw_info_hdr, then one
// esw_option per set bit of its bitmap in bit order, only option 1
// filled): its size with out null, else filled (0); 0 without aux.
uint32_t vpls_fillup_eswitching_info(const struct vpls_iff_aux *aux, uint8_t *out);
// The learning words of a family's engine message: all 0 unless it is a
// VPLS family on a numbered device with its aux record.
void vpls_iff_msg_attr_add(const struct iff_t *iff, uint32_t *max_learn, uint16_t *seq, uint16_t *stp_index,
    uint32_t *l2pt, uint32_t *nh_index);
// A pseudowire's forwarding changed: the IRB units of the bridge domains
// of a label-switched or virtual-tunnel unit's VPLS family report their
// membership again.
void vpls_pw_membership_changes(uint32_t ifl_index);
// Frees the records hung from the family record.
void vpls_iff_aux_free_tlv_data(struct vpls_iff_aux *aux);
// The family's items in its routing-socket message.
int vpls_iff_get_tlvs(int op, struct iff_t *iff, struct iff_info_builder *b);
// Layer-2 switching platform (items that only a switch applies).
bool vpls_is_switching_platform(void);

#endif
