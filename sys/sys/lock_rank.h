#ifndef _SYS_LOCK_RANK_H_
#define _SYS_LOCK_RANK_H_

// Lock ranks: the order in which the kernel takes its locks. A thread may
// only take a lock of a rank at or above every ranked lock it holds; two
// locks of one rank (two process locks, a socket's two buffers) may be held
// together. Locks not in the table are unranked and never checked.
//
// With LOCK_RANK_CHECK (the default build, which the tests use) every
// blocking mutex, sx, rw and lock-manager acquire checks the order and
// panics on a reversal; a try-lock cannot deadlock, so it is only recorded.
// The lock manager is only checked: its holders need not be threads. By
// class, every spin lock ranks above every sleep lock, named or not
// (lock_class_check in sys/lock.h).
// docs/architecture.md ("Locks") explains the order.
#include "sys/types.h"

enum lock_rank : uint16_t {
	LR_NONE = 0,              // unranked: not checked
	LR_GIANT = 10,            // "Giant"
	LR_ACCT = 15,             // "acct_sx": the accounting file; its thread is made under it
	LR_SYSCTL = 20,           // "sysctl lock"
	LR_NETISR_CONFIG = 22,    // "netisr_config_sx": the dispatcher's settings
	LR_IFSTATE_WALK = 25,     // "ifstate walk sx lock": a client's walk of the chain
	LR_PROCTREE = 30,         // "proctree"
	LR_ALLPROC = 40,          // "allproc"
	LR_FILEDESC = 48,         // "filedesc structure"
	// The virtual file system, in the order a lookup, a mount and a
	// reclaim take them. Vnode locks (named by their file system's tag and
	// ranked when the vnode is made) and a mount's busy lock nest down the
	// tree, covered directory, busy mount, mounted root, so they share a
	// rank; the lock manager checks them but keeps no record of holds.
	LR_VNODE = 49,            // vnode locks, "vfslock"; "snaplk" (a device's snapshots' lock:
	                          // taken under a file's vnode lock on its way to the device,
	                          // handed the device vnode's interlock, and taking snapshot
	                          // vnodes and buffers under it, so it ranks with the vnodes)
	LR_DEVFS_MOUNT = 50,      // "devfsmount": a device file system's tree, under a directory's vnode lock;
	                          // "devfsrules" (the rulesets) under it, at its rank
	LR_MNTID = 51,            // "mntid": the file-system id counter
	LR_MOUNTLIST = 52,        // "mountlist"
	LR_MOUNT = 53,            // "struct mount mtx": a mount's interlock
	LR_VFS_HASH = 54,         // "vfs hash"; "nullhs" (the null layer's nodes), under a lower vnode's lock
	LR_NAMECACHE = 55,        // "Name Cache"
	LR_DEVFS_DE = 56,         // "devfs_de_interlock": a device entry's vnode, before that vnode's interlock
	LR_VNODE_INTERLOCK = 57,  // "vnode interlock"
	LR_VNODE_FREELIST = 58,   // "vnode_free_list"
	LR_VNODE_LEAF = 59,       // "cdev" (device use counts), "Syncer mtx", "veriexec lock" (the
	                          // fingerprint table, searched with the file's vnode locked)
	LR_PCBLIST = 60,          // "tcp", "udp", "rip", "rawcb", "EIO pcb list lock", "atmsocb_list": a family's pcb list
	LR_INPCB = 61,            // "tcpinp", "udpinp", "rawinp": an Internet pcb
	LR_PCBGROUP = 62,         // "tcppcbgroup", "udppcbgroup": a pcb hash group
	LR_NET_SERIAL = 63,       // "ipqlock", "ip6qlock", the IRB serializer: errors and
	                          // neighbour work go out under them
	LR_ACCEPT = 64,           // "accept": listen queues
	LR_WKUP = 65,             // "wkup_list lock": the routing socket's wake-up list
	LR_SOCKBUF = 70,          // "so_rcv", "so_snd"
	LR_SOCKLIST = 80,         // "so_glabel": socklist and its kin
	LR_BPF = 81,              // "bpf global lock"
	LR_BPF_IF = 82,           // "bpf interface lock": an interface's listeners
	LR_BPF_D = 83,            // "bpf cdev lock" (by type): a descriptor, SIGIO under it
	LR_SIGIO = 85,            // "sigio lock": SIGIO owners
	LR_PGRP = 90,             // "process group"
	LR_PROC = 100,            // "process lock"
	LR_SESSION = 110,         // "session"
	LR_SIGACTS = 120,         // "sigacts"
	LR_NETISR = 130,          // "netisr_mtx": a dispatcher workstream
	LR_IFQ = 140,             // packet queues: input, send, TNP ("tnpintrq", ...)
	LR_NET_LEAF = 150,        // route metrics, ISN and IP id state, packet records, key
	                          // schedules, bundle lists: nothing taken under them
	LR_DEV_LEAF = 155,        // "i2c hw softc mutex" (bus ownership), "i2c proc softc mutex" (the
	                          // device's process slots): driver state, nothing ranked under them
	LR_SF_BUF = 160,          // "sf_buf": temporary page mappings, taken by page users
	                          // holding vnode, object or pipe locks; nothing ranked under it
	LR_SLEEPQ = 200,          // "sleepq chain"
	LR_SCHED = 210,           // "sched lock": the thread lock
	LR_TURNSTILE = 220,       // "turnstile chain"
	LR_TD_CONTESTED = 230,    // "td_contested"
	LR_CALLOUT = 240,         // "callout"
};

struct lock_rank_entry {
	const char *lre_name;
	enum lock_rank lre_rank;
};

// The ranks by lock name: a lock takes its rank from its name at init, or
// from its type when the name is the instance's (a device's).
inline constexpr struct lock_rank_entry lock_rank_table[] = {
	{"Giant", LR_GIANT},
	{"acct_sx", LR_ACCT},
	{"sysctl lock", LR_SYSCTL},
	{"netisr_config_sx", LR_NETISR_CONFIG},
	{"ifstate walk sx lock", LR_IFSTATE_WALK},
	{"proctree", LR_PROCTREE},
	{"allproc", LR_ALLPROC},
	{"filedesc structure", LR_FILEDESC},
	{"vfslock", LR_VNODE},
	{"snaplk", LR_VNODE},
	{"devfsmount", LR_DEVFS_MOUNT},
	{"devfsrules", LR_DEVFS_MOUNT},
	{"mntid", LR_MNTID},
	{"mountlist", LR_MOUNTLIST},
	{"struct mount mtx", LR_MOUNT},
	{"vfs hash", LR_VFS_HASH},
	{"nullhs", LR_VFS_HASH},
	{"Name Cache", LR_NAMECACHE},
	{"devfs_de_interlock", LR_DEVFS_DE},
	{"vnode interlock", LR_VNODE_INTERLOCK},
	{"vnode_free_list", LR_VNODE_FREELIST},
	{"cdev", LR_VNODE_LEAF},
	{"Syncer mtx", LR_VNODE_LEAF},
	{"veriexec lock", LR_VNODE_LEAF},
	{"tcp", LR_PCBLIST},
	{"udp", LR_PCBLIST},
	{"rip", LR_PCBLIST},
	{"rawcb", LR_PCBLIST},
	{"EIO pcb list lock", LR_PCBLIST},
	{"atmsocb_list", LR_PCBLIST},
	{"tcpinp", LR_INPCB},
	{"udpinp", LR_INPCB},
	{"rawinp", LR_INPCB},
	{"tcppcbgroup", LR_PCBGROUP},
	{"udppcbgroup", LR_PCBGROUP},
	{"ipqlock", LR_NET_SERIAL},
	{"ip6qlock", LR_NET_SERIAL},
	{"irb nhid lookup and circleq serializer", LR_NET_SERIAL},
	{"accept", LR_ACCEPT},
	{"wkup_list lock", LR_WKUP},
	{"so_rcv", LR_SOCKBUF},
	{"so_snd", LR_SOCKBUF},
	{"so_glabel", LR_SOCKLIST},
	{"bpf global lock", LR_BPF},
	{"bpf interface lock", LR_BPF_IF},
	{"bpf cdev lock", LR_BPF_D},
	{"sigio lock", LR_SIGIO},
	{"process group", LR_PGRP},
	{"process lock", LR_PROC},
	{"session", LR_SESSION},
	{"sigacts", LR_SIGACTS},
	{"netisr_mtx", LR_NETISR},
	{"tnpintrq", LR_IFQ},
	{"tnplocalq", LR_IFQ},
	{"nbr_fraq", LR_IFQ},
	{"tag_intrq", LR_IFQ},
	{"tag_fraqQ", LR_IFQ},
	{"tag_ttlQ", LR_IFQ},
	{"arp_intrq", LR_IFQ},
	{"option_inq", LR_IFQ},
	{"mismatch_inq", LR_IFQ},
	{"icmp_inq", LR_IFQ},
	{"splfwd_inq", LR_IFQ},
	{"ip6_optionsQ", LR_IFQ},
	{"ip6mismatch_Q", LR_IFQ},
	{"autoconf_intrq", LR_IFQ},
	{"l2prot_intrq", LR_IFQ},
	{"stp_inq", LR_IFQ},
	{"kccp_inq", LR_IFQ},
	{"ethoam_lfm_esmc_intrq", LR_IFQ},
	{"ethoam_cfm_intrq", LR_IFQ},
	{"pppoe_intrq", LR_IFQ},
	{"atm_oam_q", LR_IFQ},
	{"atm_ilmi_q", LR_IFQ},
	{"bridge_inq", LR_IFQ},
	{"vpls_inq", LR_IFQ},
	{"fxp_snd_q", LR_IFQ},
	{"route metrics", LR_NET_LEAF},
	{"isn_mtx", LR_NET_LEAF},
	{"ip_id_mtx", LR_NET_LEAF},
	{"ip6_id_mtx", LR_NET_LEAF},
	{"vnode pkt rec", LR_NET_LEAF},
	{"esp blowfish decrypt schedule", LR_NET_LEAF},
	{"esp blowfish encrypt schedule", LR_NET_LEAF},
	{"ci_lock", LR_NET_LEAF},
	{"agg_stacked_bundle ifl list serializer.", LR_NET_LEAF},
	{"ddos_event_req queue lock", LR_NET_LEAF},
	{"i2c hw softc mutex", LR_DEV_LEAF},
	{"i2c proc softc mutex", LR_DEV_LEAF},
	{"sf_buf", LR_SF_BUF},
	{"sleepq chain", LR_SLEEPQ},
	{"sched lock", LR_SCHED},
	{"turnstile chain", LR_TURNSTILE},
	{"td_contested", LR_TD_CONTESTED},
	{"callout", LR_CALLOUT},
};
inline constexpr int lock_rank_table_size = (int)(sizeof(lock_rank_table) / sizeof(lock_rank_table[0]));

// The rank of a lock of this name, LR_NONE when it has none.
enum lock_rank lock_rank_of(const char *name);

// A ranked lock a thread holds (kept in the thread, innermost last).
struct lock_held {
	const void *lh_lock;
	const char *lh_name;
	uint16_t lh_rank;
	bool lh_sleepable;        // an sx or lock-manager hold: Giant may follow it
	uint16_t lh_count;        // holds, with recursions
	uint16_t lh_below;        // highest rank of the entries before it: the
	                          // thread's top once this one is released
	const char *lh_file;
	int lh_line;
};
inline constexpr int LOCK_HELD_MAX = 16;

// Where a leaf spin lock (sys/mutex_spin.h) was taken: one constant record
// per acquire in the code, so that a hold costs the thread one word (its
// address, td_leaf) and the panic of an acquire under it can still name the
// lock and the place. The word's two low bits, free by the record's
// alignment, keep the interrupt mask bits the acquire found.
struct lock_leaf_site {
	const struct lock_object *ls_lock;
	const char *ls_file;
	int ls_line;
};
inline constexpr uintptr_t LOCK_LEAF_BITS = 0x3;

static inline const struct lock_leaf_site *lock_leaf_site_of(uintptr_t word)
{
	return (const struct lock_leaf_site *)(word & ~LOCK_LEAF_BITS);
}

#ifdef LOCK_RANK_CHECK
// Before a blocking acquire: panics when a held lock ranks above this one
// (a recursion of a held lock is fine).
void lock_rank_check(const void *lock, const char *name, uint16_t rank, const char *file, int line);
// After any acquire: records the hold.
void lock_rank_hold(const void *lock, const char *name, uint16_t rank, bool sleepable,
    const char *file, int line);
// Turns the check off and on again for the thread, around the one path that
// takes locks out of order on purpose; holds are still
// recorded.
void lock_rank_suspend(void);
void lock_rank_resume(void);
// Forgets the innermost hold of the lock; one the thread does not hold (a
// spin lock handed over by a switch) is ignored.
void lock_rank_drop(const void *lock);
#else
static inline void lock_rank_check(const void *, const char *, uint16_t, const char *, int) {}
static inline void lock_rank_hold(const void *, const char *, uint16_t, bool, const char *, int) {}
static inline void lock_rank_suspend(void) {}
static inline void lock_rank_resume(void) {}
static inline void lock_rank_drop(const void *) {}
#endif

#endif
