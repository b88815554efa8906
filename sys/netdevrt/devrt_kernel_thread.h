#ifndef _NETDEVRT_DEVRT_KERNEL_THREAD_H_
#define _NETDEVRT_DEVRT_KERNEL_THREAD_H_

// The device-route kernel thread and its routing socket.
#include "sys/sys/types.h"
#include "sys/netrtsock/rtsock.h"

struct proc;
struct socket;
struct kproc_desc;
struct rt_msg_rec;
struct gencfg_msg_rec;

// The filter record: a 16-byte program header, then 13 instructions of 32
// bytes that pass a route whose next hop is of family 57.
inline constexpr uint32_t DEVRT_FILTER_LEN = 432;
inline constexpr uint32_t DEVRT_ARENA_SIZE = 16384;
// The topics the socket reads: routes (through the filter), ifds, ifls and
// configuration blobs.
inline constexpr uint64_t DEVRT_SOCK_TOPICS =
    1ull << RTS_TOPIC_RT | 1ull << RTS_TOPIC_IFD | 1ull << RTS_TOPIC_IFL | 1ull << RTS_TOPIC_GENCFG;

extern struct proc *devrt_kernel_thread;
extern struct socket *devrt_sock;
extern uint8_t *devrt_rtsock_filter;
extern struct kproc_desc devrt_kernel_desc;

// What the thread did, for tests and the debugger.
struct devrt_kernel_stats {
	uint32_t dks_applied;        // messages decoded and dispatched
	uint32_t dks_routes;         // route messages among them
	uint32_t dks_bad_magic;
	uint32_t dks_decode_errors;
	uint32_t dks_reopened;
	uint32_t dks_buffer_grown;   // the message buffer was replaced
	uint32_t dks_buffer_size;
};
extern struct devrt_kernel_stats devrt_kernel_stats;

int devrt_kernel_sosetup(void);
void devrt_kernel_process(void);
void devrt_kernel_thread_start(void *);
void *devrt_kernel_buffer_alloc(uint32_t size, void *arena);
void devrt_kernel_buffer_free(void *p, void *arena);
// One whole message as read from the socket: decoded and dispatched, or
// refused with its log line (EINVAL).
int devrt_kernel_msg_input(const uint8_t *buf, uint32_t len);

// The decoded members as the library's handlers read them.
int devrt_kernel_route_msg(const rt_msg_rec *m);
int devrt_kernel_if_msg(uint8_t type, uint8_t op, const void *member);
int devrt_kernel_gencfg_msg(const gencfg_msg_rec *m);

#endif
