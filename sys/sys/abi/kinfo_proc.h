#ifndef _SYS_ABI_KINFO_PROC_H_
#define _SYS_ABI_KINFO_PROC_H_

// The records of kern.proc's process table and of kern.proc.kstack, for
// code of either world: little-endian, packed, fixed size. Addresses and
// counters are widened to 64 bits; bytes not named are zero.
#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#define KI_CONST(type, name, value) inline constexpr type name = (value);
#else
// As C for the ARM programs of usr/, after their own <stdint.h>.
#define static_assert _Static_assert
#define KI_CONST(type, name, value) enum { name = (value) };
#endif

// A resource-usage record: the times as seconds and microseconds, then
// the counters, all 64-bit.
struct __attribute__((packed)) kinfo_rusage {
	int64_t ru_utime_sec, ru_utime_usec;
	int64_t ru_stime_sec, ru_stime_usec;
	int64_t ru_maxrss, ru_ixrss, ru_idrss, ru_isrss;
	int64_t ru_minflt, ru_majflt, ru_nswap, ru_inblock, ru_oublock;
	int64_t ru_msgsnd, ru_msgrcv, ru_nsignals, ru_nvcsw, ru_nivcsw;
};
static_assert(sizeof(struct kinfo_rusage) == 144, "layout");

struct __attribute__((packed)) kinfo_timeval {
	int64_t tv_sec, tv_usec;
};

KI_CONST(int, KI_NGROUPS, 16)
KI_CONST(int, KI_OCOMMLEN, 16)
KI_CONST(int, KI_WMESGLEN, 8)
KI_CONST(int, KI_LOGNAMELEN, 17)
KI_CONST(int, KI_LOCKNAMELEN, 8)
KI_CONST(int, KI_COMMLEN, 19)
KI_CONST(int, KI_EMULNAMELEN, 16)

struct __attribute__((packed)) kinfo_proc {
	uint32_t ki_structsize;           // KINFO_PROC_SIZE
	uint32_t ki_layout;
	uint64_t ki_limit;                // the limits record's address
	uint64_t ki_args;                 // the argument cache's
	uint64_t ki_paddr;                // the process record's
	uint64_t ki_spare0;
	uint64_t ki_tracep;               // the trace vnode's
	uint64_t ki_textvp;
	uint64_t ki_fd;
	uint64_t ki_vmspace;
	uint64_t ki_wchan;
	int32_t ki_pid, ki_ppid, ki_pgid;
	int32_t ki_tpgid;                 // the terminal's foreground group, KI_NO_PID none
	int32_t ki_sid, ki_tsid;
	int16_t ki_jobc;
	uint16_t ki_pad0;
	uint32_t ki_tdev;                 // controlling terminal, KI_NODEV none
	uint32_t ki_siglist[4], ki_sigmask[4], ki_sigignore[4], ki_sigcatch[4];
	uint32_t ki_uid, ki_ruid, ki_svuid, ki_rgid, ki_svgid;
	int16_t ki_ngroups;
	uint16_t ki_pad1;
	uint32_t ki_groups[KI_NGROUPS];
	uint64_t ki_size;                 // bytes
	uint64_t ki_rssize, ki_swrss, ki_tsize, ki_dsize, ki_ssize;   // pages
	uint16_t ki_xstat, ki_acflag;
	uint32_t ki_pctcpu, ki_estcpu, ki_slptime, ki_swtime;
	uint32_t ki_pad2;
	uint64_t ki_runtime;              // microseconds
	struct kinfo_timeval ki_start, ki_childtime;
	uint64_t ki_flag;                 // P_*, KI_P_JAILED
	uint64_t ki_kiflag;               // KI_*
	int32_t ki_traceflag;
	uint8_t ki_stat;                  // KI_S*
	int8_t ki_nice;
	uint8_t ki_lock, ki_rqindex, ki_oncpu, ki_lastcpu;
	char ki_ocomm[KI_OCOMMLEN + 1];
	char ki_wmesg[KI_WMESGLEN + 1];
	char ki_login[KI_LOGNAMELEN + 1];
	char ki_lockname[KI_LOCKNAMELEN + 1];
	char ki_comm[KI_COMMLEN + 1];
	char ki_emul[KI_EMULNAMELEN + 1];
	uint8_t ki_spare1[108];
	int32_t ki_jid;
	int32_t ki_numthreads;
	int32_t ki_tid;
	uint8_t ki_pri_class, ki_pri_level, ki_pri_native, ki_pri_user;
	struct kinfo_rusage ki_rusage, ki_rusage_ch;
	uint64_t ki_pcb, ki_kstack;
	uint8_t ki_spare2[136];
	uint64_t ki_rt_floor;
	uint64_t ki_swtick_age;           // seconds since the last switch
	uint64_t ki_flag2, ki_sflag, ki_tdflags;
};
#define KI_AT(field) __builtin_offsetof(struct kinfo_proc, field)
static_assert(KI_AT(ki_pid) == 80 && KI_AT(ki_tdev) == 108 && KI_AT(ki_uid) == 176 &&
	KI_AT(ki_groups) == 200 && KI_AT(ki_size) == 264 && KI_AT(ki_xstat) == 312 && KI_AT(ki_runtime) == 336 &&
	KI_AT(ki_flag) == 376 && KI_AT(ki_stat) == 396 && KI_AT(ki_ocomm) == 402 && KI_AT(ki_wmesg) == 419 &&
	KI_AT(ki_login) == 428 && KI_AT(ki_lockname) == 446 && KI_AT(ki_comm) == 455 && KI_AT(ki_emul) == 475 &&
	KI_AT(ki_jid) == 600 && KI_AT(ki_pri_class) == 612 && KI_AT(ki_rusage) == 616 &&
	KI_AT(ki_rusage_ch) == 760 && KI_AT(ki_pcb) == 904 && KI_AT(ki_rt_floor) == 1056 &&
	KI_AT(ki_tdflags) == 1088, "layout");
#undef KI_AT

KI_CONST(uint32_t, KINFO_PROC_SIZE, 1096)
static_assert(sizeof(struct kinfo_proc) == KINFO_PROC_SIZE, "layout");

KI_CONST(int32_t, KI_NO_PID, 100000)
KI_CONST(uint32_t, KI_NODEV, 0xffffffff)
KI_CONST(uint64_t, KI_P_JAILED, 0x1000000)
KI_CONST(uint64_t, KI_CTTY, 1)
KI_CONST(uint64_t, KI_SLEADER, 2)
KI_CONST(uint64_t, KI_LOCKBLOCK, 4)
KI_CONST(uint8_t, KI_SIDL, 1)
KI_CONST(uint8_t, KI_SRUN, 2)
KI_CONST(uint8_t, KI_SSLEEP, 3)
KI_CONST(uint8_t, KI_SSTOP, 4)
KI_CONST(uint8_t, KI_SZOMB, 5)
KI_CONST(uint8_t, KI_SWAIT, 6)
KI_CONST(uint8_t, KI_SLOCK, 7)

// kern.proc.kstack: one a thread.
KI_CONST(int, KI_KSTACK_TRACE, 1024)
struct __attribute__((packed)) kstack_record {
	int32_t kkst_tid;
	int32_t kkst_state;               // KKST_STATE_*
	char kkst_trace[KI_KSTACK_TRACE]; // the printed trace, NUL-terminated
	uint8_t kkst_spare[64];
};
static_assert(sizeof(struct kstack_record) == 1096, "layout");
KI_CONST(int32_t, KKST_STATE_STACKOK, 0)
KI_CONST(int32_t, KKST_STATE_SWAPPED, 1)
KI_CONST(int32_t, KKST_STATE_RUNNING, 2)

// Nodes of kern.proc; the per-thread variants of the selections add 16.
KI_CONST(int, KERN_PROC_ALL, 0)
KI_CONST(int, KERN_PROC_PID, 1)
KI_CONST(int, KERN_PROC_PGRP, 2)
KI_CONST(int, KERN_PROC_SESSION, 3)
KI_CONST(int, KERN_PROC_TTY, 4)
KI_CONST(int, KERN_PROC_UID, 5)
KI_CONST(int, KERN_PROC_RUID, 6)
KI_CONST(int, KERN_PROC_PROC, 8)
KI_CONST(int, KERN_PROC_SV_NAME, 9)
KI_CONST(int, KERN_PROC_RGID, 10)
KI_CONST(int, KERN_PROC_GID, 11)
KI_CONST(int, KERN_PROC_KSTACK, 15)
KI_CONST(int, KERN_PROC_INC_THREAD, 16)
KI_CONST(int, KERN_PROC_GROUPS, 34)
// What a size query adds to the table for processes made meanwhile.
KI_CONST(uint32_t, KERN_PROC_SLACK_RECORDS, 5)

#endif
