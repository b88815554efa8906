#ifndef _NET_IF_ATM_VAR_H_
#define _NET_IF_ATM_VAR_H_

// What the ATM files share among themselves.
#include "sys/net/media/if_atm.h"

// The VPCI tree by key (any unit; remove: only owner's node when given).
struct vpci_node *atm_tree_lookup(struct ifd_t *ifd, uint32_t key);
void atm_tree_insert(struct ifd_t *ifd, struct vpci_node *n, uint32_t key);
struct vpci_node *atm_tree_remove(struct ifd_t *ifd, uint32_t key, struct ifl_t *owner);
uint32_t atm_key_of(struct ifd_t *ifd, struct ifl_t *ifl, uint32_t cookie);

inline bool atm_is_rep() { return if_platform()->is_rep != 0; }
inline bool atm_has_cap(struct ifd_t *ifd, uint32_t cap)
{
	return ifd->ifd_atm->ops->aifd_has_cap(ifd, cap) != 0;
}
inline bool atm_trunk(const vpci_info *vi) { return vi != nullptr && (vi->vc_flags & (VI_TRUNK_A | VI_TRUNK_B)); }
inline bool atm_ppp_encaps(uint8_t e)
{
	return e == ATM_ENCAPS_PPP_VCMUX || e == ATM_ENCAPS_PPP_LLC || e == ATM_ENCAPS_MLPPP;
}
// Whether the port's circuits join their paths.
inline bool atm_vc_in_paths(const struct aifd_t *a)
{
	return (a->aifd_features & ATM_FEAT_PATHS) && a->aifd_vcmode != 4 && a->aifd_vcmode != 8;
}

// The port's and the circuit's trunk modes agree: 0, else EPROTONOSUPPORT.
int atm_check_ifd_mode(struct ifd_t *ifd, const vpci_info *vi);

#endif
