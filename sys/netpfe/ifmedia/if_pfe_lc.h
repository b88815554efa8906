#ifndef _NETPFE_IF_PFE_LC_H_
#define _NETPFE_IF_PFE_LC_H_

// The line-card ("lc-") and rtg pseudo devices: both carry only the VPLS
// family, whose one next hop each makes on request.
#include "sys/net/if/if.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/sys/types.h"

struct rnh_t;
struct mbuf;
struct module;

inline constexpr uint16_t LC_PORTTYPE = 87, RTG_PORTTYPE = 184;
inline constexpr uint32_t LC_UNIT = 32769, RTG_UNIT = 16383;
inline constexpr uint8_t PSEUDO_AF_VPLS = 50;

// A device of either kind (its forwarding-engine record, without a
// driver, apart): the device and, for lc, the 8-byte rewrite area (all
// zero).
struct if_pfe_lc_dev {
	struct ifd_t ifd;
	uint8_t rewrite[8];
	uint8_t pic_slot, fe;
	uint16_t port, channel;
};
// The VPLS family of either kind and its next hop.
struct iff_rtg {
	struct iff_t iff;
	struct rnh_t *rtg_rnh;
};

extern int rtg_debug, rtg_active_ifl;
extern bool rtg_register_done;
extern const struct iff_procs_t lc_family_procs, rtg_family_procs;
extern struct ifd_add_entry ifd_add_if_pfe_lc, ifd_add_if_pfe_rtg;

int if_pfe_lc_attach(void);
int if_pfe_lc_modevent(struct module *, int event, void *argument);
int if_pfe_lc_ifd_add(const char *name, uint32_t len, void *arg);
int if_pfe_lc_ifdconfig(struct ifd_t *ifd, int op, void *req);
int if_pfe_lc_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
int if_pfe_lc_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);
void if_pfe_lc_iffclean(struct iff_t *iff);
int if_pfe_lc_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
int if_pfe_lc_pfe_update(struct ifd_t *ifd, void *peer, int op);
// The bridge instance of a line-card unit: FPC slot x line cards per
// slot + PIC slot.
uint32_t lc_instance_for_ifl(const struct ifl_t *ifl);
// The rewrite area of the unit's device (null without one); *len 8.
uint8_t *if_pfe_lc_getrewrite(void *, const struct ifl_t *ifl, uint8_t *len);
int lc_nhrequest(struct iff_t *iff, uint8_t type, uint32_t index, uint8_t flags, struct rnh_t **out);

int if_pfe_rtg_attach(void);
int if_pfe_rtg_modevent(struct module *, int event, void *argument);
int if_pfe_rtg_ifd_add(const char *name, uint32_t len, void *arg);
int if_pfe_rtg_ifdconfig(struct ifd_t *ifd, int op, void *req);
int if_pfe_rtg_ifdpointchange(struct ifd_t *ifd, int op, void *pc);
int if_pfe_rtg_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
int if_pfe_rtg_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);
int if_pfe_rtg_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
int if_pfe_rtg_pfe_update(struct ifd_t *ifd, void *peer, int op);
int if_pfe_rtg_ttp_output(struct ifd_t *ifd, struct mbuf *m);
int if_rtg_ether_input(struct ifl_t *ifl, struct mbuf *m);
int rtg_nhrequest(struct iff_t *iff, uint8_t type, uint32_t index, uint8_t flags, struct rnh_t **out);

// Shared by the two kinds (if_pfe_lc.cc).
// The family's next hop, made on first ask (the master's index on a
// replica): EINVAL for another type than unicast or a flag byte, ENOMEM.
int if_pfe_lc_pseudo_nhrequest(struct iff_t *iff, uint8_t type, uint8_t flags, struct rnh_t **out);
// The add message both send a new peer: the MAC-filter message with no
// filter, for the device (type 3, subtype 57).
int if_pfe_lc_pseudo_update(struct ifd_t *ifd, void *peer, int op);
// The rest of a device add: the location, index and SNMP id, the attach
// and, on the master, the default unit through the device's own hook;
// the device is freed on failure.
int if_pfe_lc_pseudo_attach(struct ifd_t *ifd, struct ifd_add_arg *arg, uint32_t unit, uint32_t unit_flags);
// A unit add, change or delete of either kind; lc adds its VPLS family.
int if_pfe_lc_pseudo_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg, bool lc);

#endif
