#ifndef _NETPFE_IF_PFE_MACSTATS_H_
#define _NETPFE_IF_PFE_MACSTATS_H_

// MAC statistics and MAC database requests of an Ethernet port, sent to
// the peers of the port's own slot as statistics messages; the gets wait
// for one reply from each.
//
// Locks: Giant, like the rest of the interface download.
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;
struct pfestat_req;
struct pfestat_mask;

inline constexpr uint16_t IF_MSG_GE_MAC_DB = 125;
inline constexpr uint16_t IF_MSG_GE_MAC_STATS = 126;
inline constexpr uint16_t IF_MSG_GE_CLEAR_MAC_DB = 170;
inline constexpr uint16_t IF_MSG_GE_CLEAR_MAC_STATS = 171;

// The statistics record a daemon gets (host order); the first word and
// the unit's channel go out with the request.
struct if_pfe_macstats_rec {
	uint64_t first;
	uint16_t reserved;
	uint16_t channel;        // the unit's 13-bit VLAN channel
	uint8_t counters[292];
};
static_assert(sizeof(struct if_pfe_macstats_rec) == 304);

// A port's MAC statistics or MAC database get as a statistics request:
// the port by index and generation. The port's media keeps the one in
// flight (its pending request). The pending look-up: 1 and the port's
// pending request, or 0 and none (always while a relayed request is
// served). The request: 0, EINVAL under IFD_MACSTAT_REQ_MIN bytes, ENOMEM.
// The wait makes it the pending request: 0, ETIMEDOUT, or ENOENT when the
// port went or took another request meanwhile; the pending request is
// cleared after (the port's own when it is still there).
inline constexpr uint32_t IFD_MACSTAT_REQ_MIN = 124;
int ifd_ge_macstat_req_pending(struct ifd_t *ifd, struct pfestat_req **req, struct pfestat_req *pending);
int ifd_ge_macstat_req_alloc(struct pfestat_req **out, uint32_t size, struct ifd_t *ifd, uint16_t rts_type,
    uint8_t kind);
int ifd_ge_macstat_req_wait(struct ifd_t *ifd, struct pfestat_req *req, struct pfestat_req **pending);
void ifd_ge_macstat_req_free(struct pfestat_req *req);

// Message bodies, big-endian.
struct __attribute__((packed)) if_msg_ge_mac_stats_body {
	uint32_t ifd_index;
	uint16_t req_id;
	uint16_t reserved;
	uint64_t first;
	uint16_t reserved2;
	uint16_t channel;
	uint8_t counters[292];
};
static_assert(sizeof(struct if_msg_ge_mac_stats_body) == 312);

struct __attribute__((packed)) if_msg_ge_mac_db_entry {
	uint64_t w[5];
	uint32_t v;
	uint16_t h;
	uint8_t reserved[2];
};
static_assert(sizeof(struct if_msg_ge_mac_db_entry) == 48);
inline constexpr uint32_t IF_MSG_GE_MAC_DB_ENTRIES = 12;

// A MAC database request: the unit's selector and channel handle.
struct if_pfe_macdb_query {
	uint16_t selector;
	uint16_t handle;         // top three bits flags, low 13 the channel
};

struct __attribute__((packed)) if_msg_ge_mac_db_body {
	uint32_t ifd_index;
	uint16_t req_id;
	uint16_t reserved;
	uint16_t selector;
	uint16_t reserved2;
	uint16_t handle;
	uint16_t reserved3;
	struct if_msg_ge_mac_db_entry first[IF_MSG_GE_MAC_DB_ENTRIES];
	struct if_msg_ge_mac_db_entry second[IF_MSG_GE_MAC_DB_ENTRIES];
};
static_assert(sizeof(struct if_msg_ge_mac_db_body) == 1168);

struct __attribute__((packed)) if_msg_ge_clear_mac_stats_body {
	uint32_t index;          // the device's for a whole-device clear, else the unit's
	uint16_t req_id;
	uint16_t reserved;
	uint8_t whole_device;
	uint8_t reserved2[7];
};
static_assert(sizeof(struct if_msg_ge_clear_mac_stats_body) == 16);

struct __attribute__((packed)) if_msg_ge_clear_mac_db_body {
	uint32_t index;
	uint16_t req_id;
	uint16_t reserved;
	uint8_t option;
	uint8_t whole_device;
	uint8_t reserved2[6];
	uint64_t selector;
};
static_assert(sizeof(struct if_msg_ge_clear_mac_db_body) == 24);

// 0 (also when the port is absent from the forwarding side: nothing sent,
// nothing expected), 22 for a missing argument, or the error of the mask,
// build (12), send or flush.
int if_msg_get_ifdmacstats(struct ifd_t *ifd, const struct if_pfe_macstats_rec *rec, struct pfestat_req *req);
int if_msg_get_ifdmacdb(struct ifd_t *ifd, const struct if_pfe_macdb_query *query, struct pfestat_req *req);
int if_msg_clear_ifdmacstats(struct ifd_t *ifd, struct ifl_t *ifl, int whole_device, struct pfestat_req *req);
int if_msg_clear_ifdmacdb(struct ifd_t *ifd, struct ifl_t *ifl, uint32_t sel_low, uint32_t sel_high, uint8_t option,
    int whole_device, struct pfestat_req *req);

// One message to the peers of the device's slot that have seen its record
// (`sync`: only the slot's own peers); the peers it went to in *sent.
int if_pfe_ifd_slot_send(struct ifd_t *ifd, uint16_t subtype, const void *body, uint32_t len, bool sync,
    struct pfestat_mask *sent);

// A device's get-info exchange: one request of each kind to the engines
// of its slot that have its record, the request's id written big-endian
// at byte id_at of the body, then a wait for every answer. 0 when nothing
// was sent or the wait timed out (timeout_log, when given, logged), 2 or
// 35 from the wait, ENOENT when the device went while it waited, or the
// sends' error (ENOMEM for no buffer).
struct pfestat_ops;
struct if_pfe_ask {
	uint16_t kinds[2];
	uint32_t nkinds;
	void *body;
	uint32_t len;
	uint32_t id_at;
	const struct pfestat_ops *ops;
	const char *timeout_log;
};
int if_pfe_ifd_ask_engines(struct ifd_t *ifd, const struct if_pfe_ask *ask);

#endif
