#ifndef _NETPFE_IFMEDIA_IF_PFE_GROUP_H_
#define _NETPFE_IFMEDIA_IF_PFE_GROUP_H_

// Interface redundancy groups ("apfe", device type 164) over member
// devices of type 144: their member records, states and entry points.
#include "schema/rdgroup.h"
#include "sys/net/if/if.h"
#include "sys/sys/time.h"

inline constexpr uint16_t PFE_GROUP_MAX_MEMBERS = 96;
inline constexpr uint16_t PFE_GROUP_NO_MEMBER = 96;

inline constexpr uint32_t PFE_MEMBER_LINK_UP = 0x1;
inline constexpr uint32_t PFE_MEMBER_PRESENT = 0x2;
inline constexpr uint32_t PFE_MEMBER_MARK = 0x4;   // while the member list is reconciled

inline constexpr uint8_t PFE_ROLE_NONE = 0, PFE_ROLE_PRIMARY = 1, PFE_ROLE_SECONDARY = 2;
inline constexpr uint8_t PFE_OP_NONE = 0, PFE_OP_PRIMARY_ACTIVE = 1, PFE_OP_PRIMARY_INACTIVE = 2,
			 PFE_OP_SECONDARY_ACTIVE = 3, PFE_OP_SECONDARY_INACTIVE = 4;

struct if_pfe_group;

struct pfe_member {
	struct pfe_member *next, *prev;   // in its group's member list
	uint32_t flags;                   // PFE_MEMBER_*
	char name[16];
	uint16_t ifd_index;
	uint8_t cfg_state;                // configured role (PFE_ROLE_*)
	uint8_t redun_state;              // 0 none, 1 primary, 2 secondary
	uint8_t op_state;                 // PFE_OP_*
	uint8_t extra;                    // octet 21 of the member's entry
	struct if_pfe_group *group;
	struct ifd_t *ifd;                // while present
};

// A group device: the device, then its group part.
struct if_pfe_group {
	struct ifd_t ifd;
	struct pfe_member *head, *tail;
	rd_group_redun_info_rec info;     // the configuration's copy, without its entries
	uint16_t primary, secondary;      // member slots, PFE_GROUP_NO_MEMBER unset
	uint32_t count;
	struct timeval switch_time;       // wall clock of the last switch
	char active_name[16];             // the member that became active
	char previous_name[16];           // the member it replaced
};

// Indexed by nic x engines per nic + pic (mod 256).
extern struct pfe_member pfe_member_info[PFE_GROUP_MAX_MEMBERS];
extern int if_pfe_group_debug;
extern const char *const if_pfe_config_state_str[3];
extern const char *const if_pfe_redun_state_str[3];
extern const char *const if_pfe_op_state_str[5];
extern const int if_pfe_redundancy_state[5][3];

void if_pfe_group_attach(void);
int if_pfe_group_modevent(void *module, int event, void *arg);
int if_pfe_group_ifd_add(const char *name, uint32_t len, void *arg);
int if_pfe_group_devinfo(struct ifd_t *ifd, struct ifd_devinfo_req *req);
void if_pfe_group_ifd_watcher(void *listener, int op, struct ifd_t *ifd, uint32_t mask);
int if_pfe_apply_group_info_change(struct if_pfe_group *group, const rd_group_redun_info_rec *info, bool *changed);
int if_pfe_group_intf_switch_to_protect(struct pfe_member *member, uint32_t word);
void if_pfe_update_redundancy_state(struct pfe_member *member);
void if_pfe_group_delete_member(struct if_pfe_group *group, struct pfe_member *member);

#endif
