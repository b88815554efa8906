#ifndef _ZTSERIES_QZV_VC_H_
#define _ZTSERIES_QZV_VC_H_

// Stack member state: which members are present and valid, their FPCs and
// modes, the virtual management-bridge interface, the management bridge's
// callbacks and the protocol roles last applied. Written by the member
// daemons through hw.vc and by the device-route library; plain words read
// without a lock.
#include "sys/types.h"

struct ifd_t;
struct ifl_t;
struct mbuf;

inline constexpr int VC_MAX_MEMBERS = 10;
inline constexpr int VC_MAX_MEMBERS_LARGE = 32;
inline constexpr int VC_IFNAMELEN = 60;

extern int qzv_vc_enabled_large;
extern int qzv_vc_max_members_large;
extern uint32_t qzv_vc_member_id;
extern uint32_t qzv_vc_member_presence, qzv_vc_member_valid;
extern uint8_t qzv_vc_member_presence_large[4], qzv_vc_member_valid_large[4];
extern uint32_t qzv_vc_global_fpc_presence[VC_MAX_MEMBERS];
extern uint32_t qzv_vc_global_fpc_presence_large[VC_MAX_MEMBERS_LARGE];
extern uint32_t qzv_vc_member_modes[VC_MAX_MEMBERS];
extern uint32_t qzv_vc_member_modes_large[VC_MAX_MEMBERS_LARGE];

int qzv_vc_get_debug_vcp_trace_level(void);
uint32_t qzv_get_vc_member_id(void);
void qzv_set_vc_member_id(uint32_t id);
void qzv_vc_set_max_members(int n);
void qzv_vc_set_bitmap_large(uint8_t *word, uint32_t bit);
void qzv_vc_clear_bitmap_large(uint8_t *word, uint32_t bit);
void qzv_vc_set_member_presence(int set, uint32_t member);
void qzv_vc_set_member_valid(int set, uint32_t member);
uint32_t qzv_vc_get_member_valid(void);
int qzv_vc_is_single_member_valid(void);
int qzv_vc_is_member_valid(uint32_t member);
void qzv_vc_set_mixed_mode(int v);
void qzv_vc_set_fabric_mode(int v);
int qzv_vc_get_zre_nw_modules(void);
void qzv_vc_set_zre_nw_modules(int v);
void qzv_vc_set_global_fpc_presence(int set, uint32_t member, uint32_t fpc);
void qzv_vc_set_global_fpc_presence_large(int set, uint32_t member, uint32_t fpc);
void qzv_vc_set_member_mode(uint32_t member, uint32_t mode);
void qzv_vc_set_scale(int v);

// The virtual management-bridge interface: kind 1 the global unit, 2 the
// second internal routing unit's, any other the local unit.
const char *qzv_vc_get_virtual_interface_info(int kind, uint32_t *unit);
void qzv_vc_set_virtual_interface_info(const char *name, uint32_t global_unit, uint32_t iri2_unit,
    uint32_t local_unit);
int qzv_vc_get_virtual_interface_ifs(int kind, struct ifd_t **ifd, uint32_t *unit, struct ifl_t **ifl);

// The internal management bridge's callbacks.
using qzv_vc_ifd_register_t = int (*)(int kind, struct ifd_t *ifd, void *rec, void *output, void *arg);
using qzv_vc_rx_pkt_t = int (*)(struct mbuf *m, int port, void *arg);
using qzv_vc_dereg_t = int (*)(struct ifd_t *ifd, void *arg);
int qzv_vc_register_bmeb_lib_funcs(qzv_vc_ifd_register_t reg, qzv_vc_rx_pkt_t rx, qzv_vc_dereg_t dereg);
int qzv_vc_bmeb_rx_pkt(struct mbuf *m, int port, void *arg);
int qzv_vc_phys_ifd_register_with_bmeb(struct ifd_t *ifd, void *rec, void *output, void *arg);
int qzv_vc_virt_ifd_register_with_bmeb(struct ifd_t *ifd, void *rec, void *output, void *arg);
int qzv_vc_bmeb_dereg(struct ifd_t *ifd, void *arg);

// Re-applies the stack master's or backup's protocol address on a change of
// this engine's protocol role.
void qzv_vc_set_protocol_address(void);
// After a change of the stack's capabilities, given the system-state words
// copied before it: the clean-ups and the protocol address, on a stack
// whose virtual interface exists.
void qzv_vc_do_switchover_tasks(const uint32_t *snapshot);
// The system state of a multichassis stack member (subgroups 1 and 2),
// into w, for master flag m.
void qzv_zt_mc_vc_update_system_state_default(uint32_t *w, uint32_t m);
void qzv_mc_vc_update_system_state_default(uint32_t *w, uint32_t m);
// The loader's mixed and fabric modes, where the function block allows them.
void qzv_vc_mixed_mode_init(void *);
// The chassis-local ranges of a stack: devices, every family's units, next
// hops. 0 or the first table's error.
inline constexpr uint16_t VC_IFD_CHASSIS_LOCAL = 8;
inline constexpr uint32_t VC_IFL_CHASSIS_LOCAL = 480;
inline constexpr uint32_t VC_NH_CHASSIS_LOCAL = 64;
int vc_reinit_if(void);
// A stack's transport resolves internal addresses in its own table.
void qzv_vc_init(void *arg);
// The roles last applied (the master and backup flags).
extern int qzv_vc_last_master, qzv_vc_last_backup;

#endif
