#ifndef _NET_SLCOMPRESS_H_
#define _NET_SLCOMPRESS_H_
// TCP/IP header compression for low-speed serial links (RFC 1144): a
// self-contained compressor and decompressor over one link's state. The
// caller serialises use of a state.
#include "sys/sys/kptr32.h"
#include "sys/types.h"

struct mbuf;
struct ip;

inline constexpr int VJ_MAX_STATES = 16;
inline constexpr int VJ_MAX_HDR = 128;    // IP header of up to 60 bytes plus TCP header of up to 60

// Packet types the link layer carries with the packet.
inline constexpr u_int TYPE_IP = 0x40;
inline constexpr u_int TYPE_UNCOMPRESSED_TCP = 0x70;
inline constexpr u_int TYPE_COMPRESSED_TCP = 0x80;

// Change-mask bits of a compressed header's first byte.
inline constexpr uint8_t NEW_C = 0x40;
inline constexpr uint8_t NEW_I = 0x20;
inline constexpr uint8_t TCP_PUSH_BIT = 0x10;
inline constexpr uint8_t NEW_S = 0x08;
inline constexpr uint8_t NEW_A = 0x04;
inline constexpr uint8_t NEW_W = 0x02;
inline constexpr uint8_t NEW_U = 0x01;
inline constexpr uint8_t SPECIAL_I = NEW_S | NEW_W | NEW_U;           // interactive: echoed data
inline constexpr uint8_t SPECIAL_D = NEW_S | NEW_A | NEW_W | NEW_U;   // unidirectional data
inline constexpr uint8_t SPECIALS_MASK = NEW_S | NEW_A | NEW_W | NEW_U;

inline constexpr uint16_t SLF_TOSS = 0x01;   // drop compressed packets until one names its connection

struct vj_conn_state {
	kptr32<struct vj_conn_state> cs_next;   // transmit states: circular, most recently used after last_cs
	uint16_t cs_hlen;
	uint8_t cs_id;
	uint8_t cs_filler;
	alignas(4) uint8_t cs_hdr[VJ_MAX_HDR];   // the saved IP and TCP header
};
static_assert(sizeof(struct vj_conn_state) == 136, "a connection state is 136 bytes");

struct vj_comp_state {
	kptr32<struct vj_conn_state> last_cs;
	uint8_t last_recv;        // 255 before the first
	uint8_t last_xmit;        // 255 before the first
	uint16_t flags;
	uint32_t sls_packets;     // considered for compression
	uint32_t sls_compressed;
	uint32_t sls_searches;
	uint32_t sls_misses;
	uint32_t sls_uncompressedin;
	uint32_t sls_compressedin;
	uint32_t sls_errorin;
	uint32_t sls_tossed;
	struct vj_conn_state tstate[VJ_MAX_STATES];
	struct vj_conn_state rstate[VJ_MAX_STATES];
};
static_assert(sizeof(struct vj_comp_state) == 4392, "the state of one link is 4392 bytes");

// max_state -1: everything zeroed and 16 connections; else the counters stay
// and connections 0..max_state are used.
void sl_compress_init(struct vj_comp_state *comp, int max_state);
// The type to send the packet as; on TYPE_COMPRESSED_TCP the first mbuf
// starts with the compressed header, on TYPE_UNCOMPRESSED_TCP the IP
// protocol field holds the connection number.
u_int sl_compress_tcp(struct mbuf *m, struct ip *ip, struct vj_comp_state *comp, int compress_cid);
// In place: the new length (0 on error), *bufp moved to the rebuilt header.
// The caller leaves VJ_MAX_HDR bytes of room in front of the buffer.
int sl_uncompress_tcp(uint8_t **bufp, int len, u_int type, struct vj_comp_state *comp);
// The header only: the compressed header's length (0 for an uncompressed
// packet) or -1, with the rebuilt header in *hdrp and *hlenp.
int sl_uncompress_tcp_core(uint8_t *buf, int buflen, int total_len, u_int type,
    struct vj_comp_state *comp, const uint8_t **hdrp, u_int *hlenp);

#endif
