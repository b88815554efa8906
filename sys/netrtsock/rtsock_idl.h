#ifndef _NETRTSOCK_RTSOCK_IDL_H_
#define _NETRTSOCK_RTSOCK_IDL_H_

// Decoded routing-socket messages. A decoded message is a chain of rtsm
// buffers: the first starts with the envelope record and its presence map,
// everything the decoder allocated follows in the chain, and m_freem of
// the chain releases all of it. Reply lists link such chains through
// m_nextpkt.
#include "lib/libidl/idl.h"
#include "schema/rtsmsg.h"
#include "sys/mbuf.h"

struct rts_idl_head {
	rts_msg_rec msg;
	rts_msg_map map;
	uint32_t has_map;      // the map is valid (decoded from TLV)
	uint32_t secret;       // holds a secret: zeroed before it is freed
};

static inline struct rts_idl_head *rts_idl_head(struct mbuf *chain)
{
	return mtod(chain, struct rts_idl_head *);
}

// A buffer for decoded records or encoded messages: a 2048-byte cluster,
// or external storage of exactly the size from M_RTSMSG.
struct mbuf *rts_rtsm_get(uint32_t size, bool pkthdr);
// The decoders' allocation callback: carves from the chain *arg.
void *rts_idl_alloc(uint32_t size, void *arg);
// Plain blocks for decoders outside the routing socket (peer messages);
// kernel_idl_free gives them back. Allocation may sleep.
void *kernel_idl_alloc(uint32_t size, void *arg);
void kernel_idl_free(void *ptr, void *arg);
// Frees a decoded message, zeroing it first when it holds a secret.
void rts_idl_chain_free(struct mbuf *chain);
// Zeroes the data of every buffer of a chain (a request that held a secret).
void rts_wipe_mbufs(struct mbuf *m);
// An empty decoded message (no member), for handlers building replies.
struct mbuf *rts_idl_chain_new(void);
// The common header of the member, or null when there is no member.
rts_hdr_rec *rts_idl_hdr(struct mbuf *chain);
// Decodes an envelope into a new chain: 0, ENOMEM, or EINVAL with the
// decoder's result in *result (0 when the envelope was never decoded).
int rts_decode_rts_msg(struct mbuf *m, struct mbuf **chainp, int32_t *result);
// Encodes a message (TLV with its presence map, or IDR) in the shared
// scratch block; with a chain, a result of at most len bytes is appended to
// it. Returns the encoder's length, or -1 when the scratch or the append
// failed.
int32_t rts_tlv_encode_rts_msg(const rts_msg_rec *msg, const rts_msg_map *map, struct mbuf *chain, uint32_t len);
int32_t rts_idr_encode_rts_msg(const rts_msg_rec *msg, struct mbuf *chain, uint32_t len);
int32_t rts_idr_encode_rts_msg_dir(const rts_msg_rec *msg, void *buf, uint32_t len);
// Appends an rtsm buffer of len bytes to the chain (RTSM_PKTHDR: with a
// packet header); its data, or null.
inline constexpr int RTSM_PKTHDR = 0x2;
void *rtsm_mbuf_alloc(struct mbuf **chainp, uint32_t len, int flags, int nowait);
void rtsm_mbuf_free(struct mbuf *chain);
// Appends an info item to a record's list, whose array of at most
// RTSM_INFO_MAX pointers is carved from the chain on first use: 0 or
// ENOMEM. Builders never add more than that.
inline constexpr uint32_t RTSM_INFO_MAX = 128;
int rtsm_info_add(rts_hdr_rec *hdr, rts_msg_info_rec *item, struct mbuf **chainp);
// Releases a list of packets linked through m_nextpkt.
void rts_free_mbuf_pktlist(struct mbuf *list);

#endif
