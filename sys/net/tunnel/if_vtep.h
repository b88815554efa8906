#ifndef _NET_IF_VTEP_H_
#define _NET_IF_VTEP_H_

// VXLAN tunnel-endpoint devices ("vtep", port type 192; 204 keeps only the
// device hooks) and Ethernet-segment devices ("esi"). A unit stands for a
// remote endpoint, carries only the VPLS family and is keyed by {logical
// router, layer-2 table index (low 16 bits), remote IPv4 address}, each in
// host order, in the endpoint device's tree.
#include "sys/net/tree/patricia.h"
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;
struct iff_t;
struct if_vtep_options_rec;

inline constexpr uint32_t VTEP_KEY_LEN = 7;

struct vtep_key_node {
	struct patnode node;
	uint8_t key[VTEP_KEY_LEN];
	struct ifl_t *ifl;   // null: a deleted unit's key not yet released
};

// The endpoint device (port type 192), null while there is none.
struct ifd_t *get_vtep_ifd(void);
// The six options a unit was added with (item 384), null for another unit.
const struct if_vtep_options_rec *vtep_ifl_options(struct ifl_t *ifl);
int vtep_ifdconf(struct ifd_t *ifd, int op, uint32_t namelen, const char *name, void *req, struct ifd_t **out);
int vtep_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
// VPLS (50) as on Ethernet; any other family EPFNOSUPPORT.
int vtep_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);

#endif
