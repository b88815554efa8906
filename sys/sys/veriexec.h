#ifndef _SYS_VERIEXEC_H_
#define _SYS_VERIEXEC_H_
// What the rest of the kernel asks of verified execution.
#include "sys/abi/veriexec.h"

struct proc;
struct vnode;

// Fingerprint status of a vnode, kept in its label slot; 1 to 3 count as
// verified.
inline constexpr int FINGERPRINT_INVALID = 0;
inline constexpr int FINGERPRINT_VALID = 1;
inline constexpr int FINGERPRINT_INDIRECT_ONLY = 2;
inline constexpr int FINGERPRINT_NOT_EXECUTABLE = 3;
inline constexpr int FINGERPRINT_MISMATCH = 4;
inline constexpr int FINGERPRINT_NO_ENTRY = 5;
inline constexpr int FINGERPRINT_NO_DEVICE = 6;

inline bool veriexec_status_verified(int status)
{
	return status >= FINGERPRINT_VALID && status <= FINGERPRINT_NOT_EXECUTABLE;
}

extern int mac_veriexec_state;
int mac_veriexec_get_state(void);
// The state word ANDed with mask: non-zero when any of its bits is set.
int mac_veriexec_in_state(int mask);
void mac_veriexec_set_state(int bits);
// 0 when p's executable is marked trusted, else EPERM.
int mac_veriexec_trusted(struct proc *p);
int mac_veriexec_get_fingerprint_status(struct vnode *vp);
void mac_veriexec_set_fingerprint_status(struct vnode *vp, int status);

#endif
