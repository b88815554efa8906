#ifndef _SYS_PROVIDER_INFO_H_
#define _SYS_PROVIDER_INFO_H_

// Provider and origin identities: the "provider-id", "provider-prefix"
// and "origin-id" associations of executables, the marks exec sets from
// them, and the map of registered providers to the user ids their
// programs run as.
#include "sys/types.h"

struct image_params;
struct origin_event;
struct proc;
struct vnode;

// The second process flag word's marks.
inline constexpr int PROC_POLICY_ENFORCED = 0x00000020;
inline constexpr int PROC_PROVIDER_MARKED = 0x00000200;
inline constexpr int PROC_ORIGIN_MARKED = 0x00000400;

// The user id of providers not registered, and the range a mapped one takes.
inline constexpr uint32_t PROVIDER_DEFAULT_UID = 39;
inline constexpr uint32_t PROVIDER_UID_MIN = 65000;
inline constexpr uint32_t PROVIDER_UID_MAX = 65063;

int provider_info_at_exec(struct image_params *imgp, struct proc *p);
int origin_info_at_exec(struct image_params *imgp, struct proc *p);
int provider_info_get_vnode_provider_id(struct vnode *vp, uint16_t *id);
int provider_info_get_vnode_provider_prefix(struct vnode *vp, char *buf, size_t *len);
int origin_info_get_vnode_origin_id(struct vnode *vp, uint32_t *id);
int provider_info_get_proc_provider_id(struct proc *p, uint16_t *id);
int provider_info_get_proc_provider_prefix(struct proc *p, char *buf, size_t *len);
int origin_info_get_proc_origin_id(struct proc *p, uint32_t *id);
int provider_info_get_provider_id_mapped_uid(uint16_t id, uint32_t *uid);
// Posts the caller's origin event record at uaddr to its watchers.
int origin_kevent_post(uvaddr_t uaddr);
// Posts a record already copied in to p's watchers; EINVAL for bits above 0x3f.
int origin_kevent_deliver(struct proc *p, const struct origin_event *ev);

#endif
