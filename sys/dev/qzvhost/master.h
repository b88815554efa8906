#ifndef _DEV_QZVHOST_MASTER_H_
#define _DEV_QZVHOST_MASTER_H_

// Routing-engine mastership: the chassis daemon's decision carried out
// through hw.re.mastership, the server TNP address and the knobs.
#include "sys/types.h"

struct taskqueue;

extern int refresh_timeout;              // hw.re.master_alive_interval, seconds
extern int mastership_keepalive;         // hw.re.mastership_keepalive, seconds
extern int mastership_debug;
extern struct taskqueue *taskqueue_mastership;

// A write of hw.re.mastership from inside the kernel (the hosted elector);
// 0 or the sysctl's result. Giant held.
int mastership_set(int value);
// Master by the hosted stand-in's declaration, not by a transition; a
// write of hw.re.mastership ends it.
extern bool mastership_declared;

// Work requested for the return-to-user path (userret_driver_work).
extern int mastership_refresh_pending;
extern int mastership_relinquish_pending;

void mastership_relinquish(uint32_t reason);
void mastership_relinquish_work(uint32_t reason, int flag);
void boot_mastership_relinquish(void);
void mastership_refresh_work(void);

int set_server_tnp_address(uint32_t address);
int set_vc_server_tnp_address(uint32_t address);
void mastership_refresh(void *arg);

// The peer layer's clean-up of a domain's peers after its forwarding-engine
// master word moved (domain, new word as a byte); null: nothing to clean.
extern void (*mastership_cleanup_peers)(int domain, uint8_t keep);

// The backup's server address: this node of its chassis.
inline constexpr uint32_t MASTERSHIP_BACKUP_NODE = 6;

// The master TNP address of this chassis.
uint32_t mastership_master_tnp_addr(void);
// The clean-ups around a change of the server address, given the
// system-state words copied before the change (QZV_CAP_WORDS of them).
void mastership_pre_address_change_cleanups(const uint32_t *snapshot);
void mastership_post_address_change_cleanups(const uint32_t *snapshot);

#endif
