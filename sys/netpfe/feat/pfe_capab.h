#ifndef _NETPFE_FEAT_PFE_CAPAB_H_
#define _NETPFE_FEAT_PFE_CAPAB_H_

// The kernel blob handlers (major type 38) of the engines' unit-index
// tables: minor 0 one engine's, minor 1 the common one. 0 or an errno
// (-1: a minor-0 blob without the engine's id in its key).
#include <cstdint>

struct gencfg_msg_rec;

int kern_gencfg_pfe_capab_handler(int op, const struct gencfg_msg_rec *m, uint32_t minor);
int kern_gencfg_adj_all_pfe_map_handler(int op, const struct gencfg_msg_rec *m, uint32_t minor);

#endif
