#ifndef _SYS_IPC_H_
#define _SYS_IPC_H_

// The rules the three System V IPC facilities share: the permission record
// at the head of every object, identifiers, the access check and the jail
// rule.
#include "sys/event.h"
#include "sys/types.h"

#define IPC_CONST(name, value) inline constexpr int name = (value);
#include "sys/sys/abi/ipc.def"
#undef IPC_CONST

struct thread;

struct ipc_perm {
	uint16_t cuid;   // creator's user id
	uint16_t cgid;   // creator's group id
	uint16_t uid;    // owner's user id
	uint16_t gid;    // owner's group id
	uint16_t mode;   // access bits and the facility's state bits
	uint16_t seq;    // sequence number of the slot
	int32_t key;     // 0: private
};
static_assert(sizeof(struct ipc_perm) == IPC_PERM_SIZE);
static_assert(__builtin_offsetof(struct ipc_perm, uid) == IPC_PERM_UID_OFF);
static_assert(__builtin_offsetof(struct ipc_perm, gid) == IPC_PERM_GID_OFF);
static_assert(__builtin_offsetof(struct ipc_perm, mode) == IPC_PERM_MODE_OFF);
static_assert(__builtin_offsetof(struct ipc_perm, seq) == IPC_PERM_SEQ_OFF);
static_assert(__builtin_offsetof(struct ipc_perm, key) == IPC_PERM_KEY_OFF);

// Identifiers: slot + (sequence << 16).
inline constexpr int ipcid_to_ix(int id) { return id & 0xffff; }
inline constexpr int ipcid_to_seq(int id) { return (id >> 16) & 0xffff; }
inline constexpr int ixseq_to_ipcid(int ix, const struct ipc_perm &perm) { return (perm.seq << 16) | (ix & 0xffff); }
// A slot given a new object.
inline void ipc_seq_advance(struct ipc_perm *perm) { perm->seq = (uint16_t)((perm->seq + 1) & 0x7fff); }

// Notes of the IPC event filters (NOTE_IPC_*, bits 31 to 29 of the hint)
// are in the event list.

// 0 or an errno: the caller's right to `request` (IPC_R, IPC_W, IPC_M or
// access bits) on the record.
int ipcperm(struct thread *td, struct ipc_perm *perm, int request);

// The jail rule: ENOSYS for a jailed caller while security.jail.sysvipc_allowed is 0.
int ipc_jail_check(struct thread *td);
extern int jail_sysvipc_allowed;

// The owner and creator fields of a new object: the caller's ids.
void ipc_perm_init(struct thread *td, struct ipc_perm *perm, int32_t key, uint16_t mode);

// The listeners of the EVFILT_SYSVSEM and EVFILT_SYSVSHM filters. A
// listener knote joins its facility's list (at most max - 1 of them, ENOMEM
// beyond); a note it wants becomes an event record {ident, filter,
// EV_ADD | EV_ENABLE | EV_ONESHOT | EV_FLAG1, the event bit, data, key}
// that the event queue registers on the listener's own queue through
// ipc_kevent_register (installed by the queue; null: no event is made).
struct knote;
struct knlist;
struct kevent;
inline constexpr int16_t IPC_EVFILT_SYSVSEM = -12;
inline constexpr int16_t IPC_EVFILT_SYSVSHM = -13;
extern int (*ipc_kevent_register)(struct knote *listener, struct kevent *kev);
int ipc_listener_attach(struct knote *kn, int *count, int max, struct knlist *list);
void ipc_listener_detach(struct knote *kn, int *count, struct knlist *list);
// An event knote (hint 0) is ready with its event bit; a listener never is.
int ipc_knote_ready(struct knote *kn);
// Hands the record for a wanted note to the listener's queue.
void ipc_listener_note(struct knote *kn, int16_t filter, uint32_t ident, uint32_t event, int32_t data, int32_t key);

// A table count from the loader, bounded: at most 65536 slots (ids keep
// the index in 16 bits) and a sixteenth of kernel memory for entry-byte
// entries (a per-slot multiple when per is above 1). Logs the bound taken.
int ipc_table_fit(const char *tunable, int count, size_t entry, int per = 1);

// The module event of a facility: load runs init and registers the calls
// (undoing the load when that fails), unload runs fini (EBUSY while objects
// exist), shutdown does nothing, anything else is EINVAL.
struct syscall_helper_data;
int ipc_modevent(int event, void (*init)(), int (*fini)(), struct syscall_helper_data *calls);

#endif
