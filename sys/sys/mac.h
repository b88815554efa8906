#ifndef _SYS_MAC_H_
#define _SYS_MAC_H_
// The security-policy checks the file-system code asks. No policy is
// registered in this kernel yet: every check allows.
struct componentname;
struct mount;
struct ucred;
struct vnode;

static inline int mac_check_vnode_lookup(struct ucred *, struct vnode *, struct componentname *) { return 0; }
static inline int mac_check_vnode_readlink(struct ucred *, struct vnode *) { return 0; }
static inline int mac_check_system_acct(struct ucred *, struct vnode *) { return 0; }
static inline int mac_check_vnode_write(struct ucred *, struct ucred *, struct vnode *) { return 0; }
static inline void mac_init_vnode(struct vnode *) {}
static inline void mac_destroy_vnode(struct vnode *) {}
static inline void mac_associate_vnode_singlelabel(struct mount *, struct vnode *) {}
static inline void mac_init_mount(struct mount *) {}
static inline void mac_create_mount(struct ucred *, struct mount *) {}
static inline void mac_destroy_mount(struct mount *) {}

#endif
