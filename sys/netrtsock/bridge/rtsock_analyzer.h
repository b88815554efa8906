#ifndef _NETBRIDGE_RTSOCK_ANALYZER_H_
#define _NETBRIDGE_RTSOCK_ANALYZER_H_

// Analyzer messages (routing-socket type 88) over the analyzer table, and
// ifstate type 45, which carries every analyzer to daemons, forwarding
// engines and the backup routing engine. A change marks in each client's
// change masks which parts changed; next hops a change replaced stay held
// until every client has consumed it.
//
// Locks: none of their own; requests and ifstate changes run under the
// routing socket's serialisation (Giant).
#include "sys/sys/types.h"

struct mbuf;
struct routecb;
struct analyzer;
struct rts_ifstate;
struct rts_substruct_node;

inline constexpr uint8_t IFS_TYPE_ANALYZER = 45;
inline constexpr uint8_t RTS_ANALYZER_VERSION = 98;
inline constexpr uint32_t RTS_ANALYZER_RECSIZE = 128;
inline constexpr uint32_t RTS_ANALYZER_LENBASE = 132;

// The plain form older daemons send during an in-service upgrade; the
// variable part (name, ingress units, egress units, first and second VLAN
// list, each padded to 4 bytes) starts where the header's word at 20 says.
struct __attribute__((packed)) rts_analyzer_plain {
	uint8_t hdr[24];
	uint8_t spare0[8];
	uint16_t index;
	uint16_t spare1;
	uint32_t flags;
	uint32_t change_mask;
	uint32_t spare2;
	uint16_t value16;
	uint8_t value8;
	uint8_t name_len;                  // with the NUL
	uint16_t ingress_len;              // bytes
	uint16_t egress_len;
	uint32_t output_nh;
	uint16_t output_vlan;
	uint16_t list1_len;                // bytes
	uint16_t list2_len;
	uint16_t spare3;
	uint32_t ingress_nh;
	uint32_t ingress_iflt;
	uint32_t egress_nh;
	uint32_t egress_iflt;
	uint32_t output_ifl;
};
static_assert(sizeof(rts_analyzer_plain) == 88 && offsetof(rts_analyzer_plain, value16) == 48 &&
    offsetof(rts_analyzer_plain, list2_len) == 64 && offsetof(rts_analyzer_plain, ingress_nh) == 68);

typedef void rts_analyzer_listener_fn(void *arg, int op, struct analyzer *a);

int rts_analyzermproc(void *member, struct mbuf **replies, struct routecb *rtcb);
int rts_analyzermproc_non_idl(struct mbuf *m, struct mbuf **replies, struct routecb *rtcb);
int rts_analyzermput(int op, uint32_t seq, const struct analyzer *a, struct mbuf **list);
uint32_t rts_analyzermlen(const struct analyzer *a);
uint32_t rts_analyzerdelmlen(const char *name);

int rts_analyzerregister(int unregister, rts_analyzer_listener_fn *cb, void *arg);
void rts_analyzerreport(int op, struct analyzer *a);
void rts_analyzerreporter_fnt(void *list, int op, struct analyzer *a);

void rts_analyzer_ifstate_attach(struct analyzer *a);
void rts_analyzer_ifstate_change(struct analyzer *a, uint32_t change_mask);
void rts_analyzer_ifstate_detach(struct analyzer *a);
// Queues the release of one reference of next hop nh_index behind the
// analyzer's record; done (null: the default, which drops it) runs once
// every client has consumed the record.
void rts_analyzer_delay_ifs_unref(struct analyzer *a, uint32_t nh_index,
    void (*done)(struct rts_substruct_node *, int, int));

// The message that carries an ifstate change of type 45 (op 1 to 3) to
// a daemon or, with to_backup, to the backup routing engine: 0 with the
// message on list, or nothing on it when there is nothing to send; ENOENT
// when the object is gone; else the builder's error.
struct rts_ifstate;
int rts_analyzer_ifstate_mput(struct rts_ifstate *ifs, int op, int to_backup, struct mbuf **list);

// What the engines' analyzer download reads of an analyzer's ifstate record
// (sys/netpfe/rtdl/rt_pfe_ana.cc); the handlers here fill it at start-up.
//
// The fields of an analyzer the engines are told; the lists are 16-bit
// values with their byte lengths.
struct analyzer_pfe_view {
	uint16_t index;
	uint32_t flags;
	uint32_t ingress_nh, egress_nh;    // interface-list next hops, 0 for none
	uint32_t output_nh;
	uint16_t vlan;
	uint16_t value16;
	uint8_t value8;
	uint32_t value120;
	uint16_t list1_len, list2_len;
	const uint16_t *list1, *list2;
};

struct analyzer_pfe_source {
	// The live analyzer of a type-45 record: true with its fields.
	bool (*live)(const struct rts_ifstate *ifs, struct analyzer_pfe_view *out);
	// A deleted analyzer's identity copy (its index at least).
	bool (*deleted)(const struct rts_ifstate *ifs, struct analyzer_pfe_view *out);
};
// Empty until the analyzer table registers; records are then skipped.
extern struct analyzer_pfe_source analyzer_pfe_source;

#endif
