#ifndef _NET_RT_OAM_H_
#define _NET_RT_OAM_H_

// OAM session ids of next hops: sessions named by an explicit id or by a
// key id the kernel turns into one, their reference counts (next hops bound
// to them) and the table from next-hop index to session. Off unless the
// platform enables it; then every operation succeeds without effect.
//
// Locks: none; requests and ifstate releases run under the routing-socket
// serialisation.
#include "sys/net/tree/patricia.h"
#include "sys/sys/types.h"

struct itable32;
struct rnh_t;
struct rnh_msg;

inline constexpr uint32_t OAM_KEYID_MAX = 256;

inline constexpr uint32_t RNH_ITEM_OAM_SID = 0x2000014;
inline constexpr uint32_t RNH_ITEM_OAM_KEYID = 0x200001e;
inline constexpr uint32_t RT_ITEM_OAM_SID = 0x5000008;
inline constexpr uint32_t RT_ITEM_OAM_KEYID = 0x500000c;

struct oam_sess {
	struct patnode os_node;
	uint8_t os_key[4];              // the session id, big-endian
	uint32_t os_sid;
	uint32_t os_refcnt;             // next hops bound to it
	uint32_t os_gen;
	uint8_t os_keyid[OAM_KEYID_MAX];
	uint16_t os_keylen;             // 0: named by its id alone
};

// The tree key is the length and the key id, zero-padded, so that no key
// is a prefix of another.
struct oam_keyid {
	struct patnode_ext ok_node;
	uint8_t ok_keylen_be[2];
	uint8_t ok_keyid[OAM_KEYID_MAX];
	uint16_t ok_keylen;
	uint32_t ok_sid;
	uint32_t ok_gen;
};
inline constexpr uint32_t OAM_KEYID_TREE_KEY = 2 + OAM_KEYID_MAX;

extern struct itable32 *oamtable, *keyid_table;
extern struct patroot oam_sessid_patroot, oam_keyid_patroot;
extern uint32_t sid_generation;

bool oam_sessid_enabled(void);
void oamtable_init(void);
int generate_sid(const uint8_t *key, uint16_t keylen, uint32_t *sid, uint32_t gen);
int get_nh_oam_sid(uint32_t *sid, const struct rnh_msg *msg);
int get_rt_oam_sid(uint32_t *sid, const struct rnh_msg *msg);
int rnh_sid_handler(int op, struct rnh_t *nh, uint32_t sid, uint32_t adder, int mode, int no_ifstate);
int rnh_sessid_unref(uint32_t sid, uint32_t index);
uint32_t get_oam_id(const struct rnh_t *nh);
struct oam_sess *get_oam_id_attrib(const struct rnh_t *nh);
void rnh_sid_processing_log(int op, struct rnh_t *nh);
// The ifstate record of the next hop at index is gone: its binding goes.
void rnh_oam_index_freed(uint32_t index);

#endif
