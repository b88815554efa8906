#ifndef _SYS_UNPCB_H_
#define _SYS_UNPCB_H_

// Control blocks of local-domain sockets and their listing records.
#include "sys/sys/queue.h"
#include "sys/sys/types.h"
#include "sys/sys/ucred.h"

struct socket;
struct sockaddr_un;
struct vnode;

// Flags (unp_flags).
inline constexpr uint32_t UNP_HAVEPC = 0x01;         // peer credentials present
inline constexpr uint32_t UNP_HAVEPCCACHED = 0x02;   // listener's own credentials kept
inline constexpr uint32_t UNP_WANTCRED = 0x04;       // deliver the sender's credentials
inline constexpr uint32_t UNP_CONNWAIT = 0x08;       // a connect waits for the accept
inline constexpr uint32_t UNP_CONNECTING = 0x10;
inline constexpr uint32_t UNP_BINDING = 0x20;

// Locks: (u) unp_mtx; (c) set at attach.
struct unpcb {
	LIST_ENTRY(unpcb) unp_link;      // (u) on unp_shead or unp_dhead
	struct socket *unp_socket;       // (c)
	struct vnode *unp_vnode;         // (u) the socket node bound to (referenced), null when unbound
	uint32_t unp_ino;                // (u) 0 until the first stat
	struct unpcb *unp_conn;          // (u) the peer
	LIST_HEAD(, unpcb) unp_refs;     // (u) datagram blocks connected to us
	LIST_ENTRY(unpcb) unp_reflink;   // (u) on our peer's unp_refs
	struct sockaddr_un *unp_addr;    // (u) M_SONAME copy of the bound address
	uint32_t unp_cc;                 // (u) peer receive bytes last charged to our send buffer
	uint32_t unp_mbcnt;              // (u) the same for storage
	uint64_t unp_gencnt;             // (u)
	uint32_t unp_flags;              // (u) UNP_*
	uint8_t unp_peercred[XUCRED_SIZE]; // (u) the peer's exported credential (on a listener, its own)
	int32_t unp_refcount;            // (u) the socket's, plus one per listing in progress
};

// The listing: a generation record, one record per block, the generation
// record again. Little-endian fields.
inline constexpr uint32_t XUNPGEN_LEN = 24;
inline constexpr uint32_t UNPCB_IMAGE_LEN = 144;
inline constexpr uint32_t XUNPCB_LEN = 780;

struct __attribute__((packed)) xunpgen {
	uint32_t xug_len;
	uint32_t xug_count;
	uint64_t xug_gen;
	uint64_t xug_sogen;
};
static_assert(sizeof(struct xunpgen) == XUNPGEN_LEN);

// The block's image: pointers as the kernel's 32-bit addresses.
struct __attribute__((packed)) xunpcb_image {
	uint32_t le_next, le_prev;
	uint32_t socket, vnode, ino, conn, refs;
	uint32_t reflink_next, reflink_prev;
	uint32_t addr, cc, mbcnt;
	uint64_t gencnt;
	uint32_t flags;
	uint8_t peercred[XUCRED_SIZE];
	uint32_t refcount;
};
static_assert(sizeof(struct xunpcb_image) == UNPCB_IMAGE_LEN);

struct __attribute__((packed)) xunpcb {
	uint32_t xu_len;
	uint32_t xu_unpp;
	struct xunpcb_image xu_unp;
	uint8_t xu_addr[256];
	uint8_t xu_caddr[256];
	uint8_t xu_socket[108];
	uint8_t xu_pad[8];
};
static_assert(sizeof(struct xunpcb) == XUNPCB_LEN);

#endif
