#ifndef _NETPFE_IF_PFE_GE_IFL_H_
#define _NETPFE_IF_PFE_GE_IFL_H_

// Units of Ethernet ports: the driver's unit configuration step, its
// per-unit record, the unit point change and the unit TLV it takes.
//
// Locks: Giant.
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;
struct iff_info_builder;
struct if_info_item;
struct if_pc_req;

inline constexpr uint8_t GE_ENCAPS_PPPOE = 62;
inline constexpr uint32_t GE_IFL_PC_OPTIONS = 306;
inline constexpr uint32_t GE_PPPOE_UIFL_MAX = 64;

// A unit's PPPoE underlying-unit options, as the daemon sent them.
struct ge_pppoe_uifl {
	uint32_t len;
	uint8_t bytes[GE_PPPOE_UIFL_MAX];
};

// The Ethernet record of a unit (M_IFLOGICAL), on its download record.
struct ge_ifl_config {
	uint8_t rewrite[32];          // length byte, then the rewrite bytes
	uint8_t rewrite2[32];
	uint8_t opt[2];               // point-change item 306
	void *emac_tree;              // the unit's MAC filters, their code's
	struct ge_pppoe_uifl *pppoe_uifl;
};

// op 1 add, 2 change, 3 delete, 4 query; `request` is the routing
// socket's ifl_config_arg (add, change, delete) or the query's argument.
int if_pfe_ge_iflconfig(struct ifl_t *ifl, int op, void *request);
// A port unit's information items: the common ones, then its ACI VLAN and
// advisory options (none for a delete).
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
