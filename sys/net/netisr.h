#ifndef _NET_NETISR_H_
#define _NET_NETISR_H_

// The network dispatcher: link layers and drivers hand each received packet
// over with a protocol number; the dispatcher queues it per protocol and per
// processor and runs the protocol's handler from the software interrupt
// "netisr %u", or directly in the caller when the network stack runs without
// Giant. Busy rate-limited protocols (IPv4, IPv6) are handed on to the
// "netdaemon" kernel process, which bounds the processor time they take.
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/types.h"

struct mbuf;
struct proc;

// Protocol numbers; netisrname gives their names.
inline constexpr uint32_t NETISR_HPTIMER = 0;
inline constexpr uint32_t NETISR_TNP = 1;
inline constexpr uint32_t NETISR_IP = 2;
inline constexpr uint32_t NETISR_IPV6 = 3;
inline constexpr uint32_t NETISR_ISO = 4;
inline constexpr uint32_t NETISR_ARP = 5;
inline constexpr uint32_t NETISR_PPP = 6;
inline constexpr uint32_t NETISR_LMI = 7;
inline constexpr uint32_t NETISR_OAM = 8;
inline constexpr uint32_t NETISR_TAG = 9;
inline constexpr uint32_t NETISR_ATM = 10;
inline constexpr uint32_t NETISR_AUTOCONF = 11;
inline constexpr uint32_t NETISR_NS = 12;
inline constexpr uint32_t NETISR_MPU = 13;
inline constexpr uint32_t NETISR_ATALK = 14;
inline constexpr uint32_t NETISR_IPX = 15;
inline constexpr uint32_t NETISR_MFR = 16;
inline constexpr uint32_t NETISR_VPLS = 17;
inline constexpr uint32_t NETISR_LACP = 18;
inline constexpr uint32_t NETISR_ISDN = 19;
inline constexpr uint32_t NETISR_PPPOE = 20;
inline constexpr uint32_t NETISR_CLNP = 21;
inline constexpr uint32_t NETISR_SNA = 22;
inline constexpr uint32_t NETISR_STP = 23;
inline constexpr uint32_t NETISR_ETHOAM_LFM = 24;
inline constexpr uint32_t NETISR_ETHOAM_CFM = 25;
inline constexpr uint32_t NETISR_MODEM = 26;
inline constexpr uint32_t NETISR_L2PROT = 27;
inline constexpr uint32_t NETISR_USB = 28;
inline constexpr uint32_t NETISR_KCCP = 29;
inline constexpr uint32_t NETISR_BRIDGE = 30;

inline constexpr uint32_t NETISR_MAXPROT = 32;
extern const uint32_t netisr_maxprot;
extern const char *const netisrname[NETISR_MAXPROT];

// Placement policies.
inline constexpr uint32_t NETISR_POLICY_SOURCE = 1;   // by source identifier
inline constexpr uint32_t NETISR_POLICY_FLOW = 2;     // by flow identifier
inline constexpr uint32_t NETISR_POLICY_CPU = 3;      // the protocol chooses
inline constexpr uint32_t NETISR_POLICY_GIANT = 4;    // first workstream, handler under Giant

// Registration flags.
inline constexpr uint32_t NETISR_FLAG_LEGACY = 0x2;     // keeps its own input queue
inline constexpr uint32_t NETISR_FLAG_RATELIMIT = 0x4;  // the daemon takes over busy runs

typedef void netisr_handler_t(struct mbuf *m);
typedef struct mbuf *netisr_m2flow_t(struct mbuf *m, uintptr_t source);
typedef struct mbuf *netisr_m2cpuid_t(struct mbuf *m, uintptr_t source, u_int *cpuid);
typedef void netisr_drainedcpu_t(u_int cpuid);

// A protocol's registration; owned by the protocol, typically static.
struct netisr_handler {
	const char *nh_name;
	netisr_handler_t *nh_handler;       // null packet for a legacy protocol
	netisr_m2flow_t *nh_m2flow;
	netisr_m2cpuid_t *nh_m2cpuid;
	netisr_drainedcpu_t *nh_drainedcpu;
	uint32_t nh_proto;
	uint32_t nh_qlimit;                 // 0: net.isr.defaultqlimit
	uint32_t nh_policy;
	uint32_t nh_ispare[5];
	void *nh_pspare[4];
	uint32_t nh_flags;
	uint32_t nh_reserved[5];            // stored for the protocol, not interpreted
	uint32_t nh_batch;                  // rate limited: packets per software-interrupt run
};

// The record of a protocol that keeps its own input queue and runs under
// Giant (ARP, TNP, the layer-2 control queues).
constexpr struct netisr_handler netisr_legacy_handler(const char *name, netisr_handler_t *fn, uint32_t proto,
    uint32_t qlimit = 0, uint32_t batch = 0)
{
	struct netisr_handler h = {};
	h.nh_name = name;
	h.nh_handler = fn;
	h.nh_proto = proto;
	h.nh_qlimit = qlimit;
	h.nh_policy = NETISR_POLICY_GIANT;
	h.nh_flags = NETISR_FLAG_LEGACY;
	h.nh_batch = batch;
	return h;
}

// The dispatcher's entry of a protocol; a null handler marks it free.
struct netisr_proto {
	const char *np_name;
	netisr_handler_t *np_handler;
	netisr_m2flow_t *np_m2flow;
	netisr_m2cpuid_t *np_m2cpuid;
	netisr_drainedcpu_t *np_drainedcpu;
	uint32_t np_qlimit;
	uint32_t np_policy;
	uint32_t np_reserved[5];
	uint32_t np_batch;
	uint32_t np_flags;
};
extern struct netisr_proto netisr_proto[NETISR_MAXPROT];

// One protocol's work on one workstream.
struct netisr_work {
	struct mbuf *nw_head, *nw_tail;     // linked through m_nextpkt
	uint32_t nw_len;
	uint32_t nw_qlimit;
	uint32_t nw_watermark;
	uint64_t nw_dispatched;             // forced direct dispatch
	uint64_t nw_hybrid_dispatched;      // direct through the ordered path
	uint64_t nw_qdrops;
	uint64_t nw_queued;
	uint64_t nw_handled;                // by any path
};

// A processor's workstream.
struct netisr_workstream {
	void *nws_swi_cookie;               // null until its thread exists
	char nws_swi_name[16];              // "netisr %u": the handler keeps the pointer
	struct mtx nws_mtx;                 // "netisr_mtx"
	uint32_t nws_cpu;
	uint32_t nws_flags;                 // NWS_*
	uint32_t nws_pendingbits;           // a bit per protocol with work
	struct netisr_work nws_work[NETISR_MAXPROT];
};

inline constexpr uint32_t NWS_RUNNING = 0x1;        // the software interrupt drains
inline constexpr uint32_t NWS_DISPATCHING = 0x2;    // a direct call is in progress
inline constexpr uint32_t NWS_SCHEDULED = 0x4;      // the software interrupt is requested

extern struct netisr_workstream nws[MAXCPU];
extern u_int nws_array[MAXCPU];
extern u_int nws_count;

// Global counters, net.isr.*.
struct isrstat {
	int isrs_count;         // never incremented
	int isrs_directed;      // direct dispatches
	int isrs_deferred;      // software interrupts scheduled after a direct dispatch
	int isrs_queued;
	int isrs_drop;
	int isrs_swi_count;     // protocol runs started by the software interrupt
};
extern struct isrstat isrstat;

// Settings (debug_mpsafenet is in sys/mutex.h).
extern int netisr_direct;
extern int netisr_direct_force;
extern int netisr_maxthreads;
extern int netisr_defaultthreads;
extern int netisr_bindthreads;
extern u_int netisr_maxqlimit;
extern u_int netisr_defaultqlimit;

// The network daemon.
extern uint32_t netdaemon_isr;              // protocols with work for the daemon
extern uint32_t netratelimit;               // protocols currently rate limited
extern uint32_t netdaemon_prio;             // lowest rate-limited protocol; 32 none
extern int netdaemon_enabled;
extern int netdaemon_maxrun;                // statistics ticks per sleep; <= 0 no budget
extern int netdaemon_wchan;                 // 1 while it waits for work
struct netdaemon_stats {
	int calls[NETISR_MAXPROT];
	int ratelimit_sleeps;
};
extern struct netdaemon_stats netdaemon_stats;
extern struct proc *netdaemon_proc;

// Registration and dispatch.
void netisr_register(const struct netisr_handler *nhp);
void netisr_unregister(const struct netisr_handler *nhp);
int netisr_dispatch(u_int proto, struct mbuf *m);
int netisr_dispatch_src(u_int proto, uintptr_t source, struct mbuf *m);
int netisr_queue(u_int proto, struct mbuf *m);
int netisr_queue_src(u_int proto, uintptr_t source, struct mbuf *m);
int netisr_defer_dispatch(u_int proto, struct mbuf *m, int queue);
void netisr_proc_isr(u_int proto);
void netisr_getqlimit(const struct netisr_handler *nhp, u_int *qlimitp);
int netisr_setqlimit(const struct netisr_handler *nhp, u_int qlimit);
void netisr_getqdrops(const struct netisr_handler *nhp, uint64_t *qdropsp);
void netisr_clearqdrops(const struct netisr_handler *nhp);
u_int netisr_get_cpucount(void);
u_int netisr_get_cpuid(u_int cpunumber);
u_int netisr_default_flow2cpu(u_int flowid);
// The hook run after each big-lock protocol's run, while Giant is held.
void talvo_register_postisr_fn(void (*fn)(void));

// Internals, exposed for the software interrupt, the daemon and tests.
void swi_net(void *arg);
u_int netisr_select_cpuid(struct netisr_proto *npp, uintptr_t source, struct mbuf **mp);
void netisr_adjust_threads(int numthreads);
void netdaemon(void);
// The per-protocol table of the debugger command "show netisr".
void db_show_netisr(void);

// Start-up steps of the multiprocessor-safe network setting.
void net_warn_not_mpsafe(const char *component);
void net_mpsafe_toolate(void *);

// Chassis-transport RDP port profiling: 65536 counters each, by destination
// and by source port, while net.isr.rdp_intr_profile is on.
inline constexpr u_int RDP_PORT_COUNT = 65536;
extern int rdp_intr_profile;
extern int rdp_intr_rate;
extern uint32_t *to_rdp_port;
extern uint32_t *from_rdp_port;

// Record sizes of the structured reports net.isr.proto, .workstream, .work.
inline constexpr size_t NETISR_SYSCTL_PROTO_SIZE = 80;
inline constexpr size_t NETISR_SYSCTL_WORKSTREAM_SIZE = 64;
inline constexpr size_t NETISR_SYSCTL_WORK_SIZE = 128;
inline constexpr size_t NETISR_NAMEMAXLEN = 32;
// Flags of a net.isr.proto record.
inline constexpr uint32_t NETISR_SNP_FLAGS_M2FLOW = 0x1;
inline constexpr uint32_t NETISR_SNP_FLAGS_M2CPUID = 0x2;
inline constexpr uint32_t NETISR_SNP_FLAGS_DRAINEDCPU = 0x4;
// Flags of a net.isr.workstream record.
inline constexpr uint32_t NETISR_SNWS_FLAGS_INTR = 0x1;

// CLNP input of packets that come without a link header (the chassis
// transport, labels); the ISO domain fills it at start-up (null: dropped).
extern void (*clnp_recv_input_hook)(struct mbuf *m);

#endif
