#ifndef _NETPFE_IF_PFE_GE_IFL_H_
#define _NETPFE_IF_PFE_GE_IFL_H_

// Units of Ethernet ports: the driver's unit configuration step, its
// per-unit record, the unit point change and the unit TLV it takes.
//
// Locks: Giant.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_mac.h"
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;
struct iff_info_builder;
struct if_info_item;
struct if_pc_req;
struct pfe_peer_t;

inline constexpr uint8_t GE_ENCAPS_PPPOE = 62;
// Units that are their own physical unit: link type 41, and the PPPoE
// session units (63) over a PPPoE unit.
inline constexpr uint8_t GE_LINK_OWN_UNIT = 41, GE_ENCAPS_PPPOE_SESSION = 63;
inline constexpr uint32_t GE_IFL_PC_OPTIONS = 306;
// The texts of a unit's PPPoE underlying-unit options keep at most this
// many bytes, their terminating zero among them.
inline constexpr uint32_t GE_PPPOE_UIFL_TEXT = 64, GE_PPPOE_UIFL_ATTR3 = 32;

// A unit's PPPoE underlying-unit options (item 285), as the last item
// replaced them: each text NUL-terminated, empty when none was given.
struct ge_pppoe_uifl {
	char dynamic_profile[GE_PPPOE_UIFL_TEXT];
	char ac_name[GE_PPPOE_UIFL_TEXT];
	char attr3[GE_PPPOE_UIFL_ATTR3];
	uint8_t dupl;
	uint32_t max_sessions;
	uint8_t vsa_ignore;
	uint8_t attr7;
	uint32_t attr8, attr9;
	uint8_t attr10;
};

// The Ethernet record of a unit (M_IFLOGICAL), on its download record.
struct ge_ifl_config {
	uint8_t rewrite[32];          // length byte, then the rewrite bytes
	uint8_t rewrite2[32];
	uint8_t opt[2];               // point-change item 306
	void *emac_tree;              // the unit's MAC filters, their code's
	struct ge_pppoe_uifl *pppoe_uifl;
};

// An entry of the accepted-source list a unit is configured with (TLV
// 105: a u32 count, then the entries), host order.
struct emac_list_entry {
	uint8_t mac[6];
	uint8_t pad[2];
	struct emac_epol_table policy;
};
static_assert(sizeof(struct emac_list_entry) == 60);

// One change of a unit's accepted-source filters, on the unit's ifstate
// record: the MAC filter message it becomes.
inline constexpr uint8_t EMAC_FILTER_SUBS_KIND = 17;
inline constexpr uint16_t EMAC_FILTER_CLASS = 0x108;
struct emac_filter_subs {
	struct rts_substruct_node node;     // first: the ifstate library frees it as M_IFSTATE
	void *entry;                        // the table's entry, until every client read it
	uint32_t ifd_index, ifl_index;
	uint16_t op_code, channel;
	uint8_t mac[6];
	uint8_t npol;
	struct emac_epol_op pol[EMAC_EPOL_SLOTS];
};
// Its completion: the entry stops pointing at the record.
void if_pfe_emac_filter_ifs_op_done(struct rts_substruct_node *node, int op, int status);

// The unit's table becomes the list (count, then entries, len bytes): 0,
// EINVAL (a short list or a group address; nothing changed), ENOSPC (more
// than the card's filters; nothing changed), ENOMEM.
int if_pfe_emac_filters_proc(struct ifd_t *ifd, struct ifl_t *ifl, const uint8_t *list, uint32_t len);
uint32_t emac_filters_count(struct ifl_t *ifl);
// The unit's list as TLV 105 of its information (the header, the count,
// the entries): its length, and the TLV written padded to 4 into buf (0
// when it does not fit).
inline constexpr uint32_t EMAC_TLV_HEAD = 8;
uint32_t emac_filters_cntlen(struct ifl_t *ifl);
uint32_t iftlv_emac_putblk(struct ifl_t *ifl, uint8_t *buf, uint32_t room);
// The unit information of port units: the download's, then TLV 105 on
// gigabit and faster ports (ifd_iflinfo).
uint32_t if_pfe_ge_linfo(int op, struct ifl_t *ifl, uint8_t *buf, uint32_t room);
void if_pfe_emac_filters_free(struct ge_ifl_config *cfg);
// Every filter of the unit to a peer: 0 or the send's error.
int if_msg_emac_filter_send(struct ifl_t *ifl, struct pfe_peer_t *peer);
int emac_filter_ifs_update(struct pfe_peer_t *peer, struct rts_substruct_node *node);
// ifd_ifl_update of Ethernet ports: a unit's filters to a peer new to it
// (op 1), else its changes that peer has not read.
int if_pfe_ge_ifl_update(struct ifl_t *ifl, void *peer, int op);

// The queries (op 4) of a unit stacked on a port's unit: its channel on
// the port (2), its Ethernet record (3, null when it has none), whether
// it is stacked (4).
inline constexpr uint32_t GE_IFL_QUERY_CHANNEL = 2, GE_IFL_QUERY_CONFIG = 3, GE_IFL_QUERY_STACKED = 4;
struct ge_ifl_query {
	uint32_t sub;
	uint32_t channel;
	struct ge_ifl_config *config;
	uint8_t stacked;
};

// The driver's API vector, published by the module's attach.
struct if_pfe_drv_apis;
extern const struct if_pfe_drv_apis if_pfe_ether_drv_apis;
// op 1 add, 2 change, 3 delete, 4 query; `request` is the routing
// socket's ifl_config_arg (add, change, delete) or a ge_ifl_query.
int if_pfe_ge_iflconfig(struct ifl_t *ifl, int op, void *request);
// Frees the unit's Ethernet record with its filters and PPPoE options.
void if_pfe_ge_ifl_config_free(struct ifl_t *ifl);
// A port unit's information items: its ARP options, the common ones, then
// (not for a delete) its PPPoE underlying-unit options (item 285) on a
// PPPoE unit or else its point-change option pair (item 306, when the
// first byte is set), then its ACI VLAN and advisory options. EINVAL for
// a unit without a port; units of their own kinds (41, 63) get nothing.
int if_pfe_ge_iflitems(int op, struct ifl_t *ifl, struct iff_info_builder *b);
int if_pfe_ge_iflconfig_tlv(struct ifd_t *ifd, struct ifl_t *ifl, const struct if_info_item *item);
int if_pfe_ge_iflpointchange(struct ifd_t *ifd, struct ifl_t *ifl, const struct if_pc_req *pc);
struct ge_ifl_config *if_pfe_get_ge_ifl_config(struct ifl_t *ifl, int create, int *error);
struct ge_pppoe_uifl *if_pfe_get_ge_pppoe_uifl_config(struct ifl_t *ifl, int create);

// The hooks an Ethernet port's device gets (ifd_iflpostconfig and
// ifd_iflpointchange).
int if_pfe_ge_iflpostconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
int if_pfe_ge_iflpointchange_hook(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *req);

#endif
