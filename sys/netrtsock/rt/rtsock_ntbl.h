#ifndef _NETRTSOCK_RTSOCK_NTBL_H_
#define _NETRTSOCK_RTSOCK_NTBL_H_

// Name tables: the names daemons give to destination route classes (kind
// 1), source route classes (2), logical routers (3) and a fourth kind,
// each mapped onto a small id; every entry is replicated as ifstate type
// 8 so that a reader knows an id before any object that uses it. Route
// tables lock their logical router's entry; a delete of a locked entry
// waits for the unlock.
//
// Locks: none of their own; the routing socket's request serialisation
// and Giant (the callers') guard the tables.
#include "sys/net/tree/patricia.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/types.h"

struct rts_ifstate;

inline constexpr uint8_t IFS_TYPE_NTBL = 8;
inline constexpr uint8_t NTBL_KIND_MAX = 4;
inline constexpr uint32_t NTBL_NAME_MAX = 253;   // characters, without the zero

inline constexpr uint8_t NTBLEF_LOCK = 0x01;
inline constexpr uint8_t NTBLEF_DELETE_PENDING = 0x02;

// The platform's limit on logical routers (ids 1 to it).
extern uint32_t ntbl_lr_max;

struct ntbl_entry {
	struct {
		struct patnode node;
		const uint8_t *key;          // the name and its zero
	} name_node;
	struct {
		struct patnode node;
		uint8_t key[2];              // the id, big-endian
	} id_node;
	uint16_t id;
	uint16_t datalen;
	uint8_t kind;
	struct rts_ifstate *ntbl_ifstate;
	uint8_t ntble_flags;
	char *name;                      // M_IFLIST, name length + 1
	uint8_t data[];                  // datalen bytes
};

// One table operation (1 add, 2 change, 3 delete, 4 get, 5 get-next).
// In and out: the id, the name (a buffer of NTBL_NAME_MAX + 1 bytes) and
// its length, the data (a buffer of *datalen bytes when data is given) and
// its length; out: the entry's flags. 0 or an errno.
int ntbl_request(int op, uint8_t kind, uint16_t *id, uint8_t *namelen, char *name, uint16_t *datalen,
    uint8_t *data, uint8_t *flags);

int ntbl_find_id(uint8_t kind, uint16_t id);
struct rts_ifstate *ntbl_get_ifstate(uint8_t kind, uint16_t id);
int ntbl_is_deleting(uint8_t kind, uint16_t id);
int ntbl_lock(uint8_t kind, uint16_t id);
int ntbl_unlock(uint8_t kind, uint16_t id);
struct ntbl_entry *ntbl_find(uint8_t kind, struct ntbl_entry *prev);

// The name-table message (type 28): its version and record size.
inline constexpr uint8_t RTS_NTBL_VERSION = 99;
inline constexpr uint32_t RTS_NTBL_RECSIZE = 64;

struct mbuf;
struct routecb;
// Appends one message of the entry to the list: 0 or ENOBUFS.
int rts_ntblmput(int op, uint32_t seq, uint8_t kind, uint16_t id, const char *name, uint16_t datalen,
    const uint8_t *data, uint8_t flags, struct mbuf **list);
// A decoded name-table request; reads append their answer to replies.
int rts_ntblmproc(void *member, struct mbuf **replies, struct routecb *rtcb);

// The route-class topic (subscription bit 21): entries' adds (op 1),
// pending deletes (2) and deletes (3) as name-table messages.
inline constexpr uint32_t RTS_TOPIC_RTCLASS = 21;
extern int rts_rtclass_listeners;
typedef void rts_rtclass_listener_fn(void *arg, int op, uint8_t kind, const struct ntbl_entry *e);
int rts_rtclass_register(int unregister, rts_rtclass_listener_fn *cb, void *arg);
void rts_rtclass_report(int op, uint8_t kind, const struct ntbl_entry *e);
void rts_rtclass_reporter(void *list, int op, uint8_t kind, const struct ntbl_entry *e);

// Ifstate type 8 and its methods.
struct rts_ifstate_ident;
struct rts_ifstate_client;
void rts_ntbl_ifstate_init(void *);
int rts_ntblasyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
    struct rts_ifstate **field);
void rts_ntbl_ifstate_free(struct rts_ifstate *ifs);
int rts_ntbl_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer);
void *rts_ntbl_get_handle(struct rts_ifstate *ifs, int which);
void rts_ntbl_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int);
// The delete of a deleted entry's record (record-size word 0): 0 or ENOBUFS.
int rts_ntbldelmput(struct rts_ifstate_ident *ident, struct mbuf **list);
// Plain-form sizes of the message and of the delete (for modules).
uint32_t rts_ntblmlen(uint32_t namelen, uint32_t datalen);
uint32_t rts_ntbldelmlen(uint32_t namelen);
void rts_ntbl_ifstate_attach(uint8_t kind, struct ntbl_entry *entry);
void rts_ntbl_ifstate_change(struct ntbl_entry *entry);
void rts_ntbl_ifstate_detach(struct ntbl_entry *entry);
// The id goes back to its kind's allocator (the record's release).
void ntbl_bucket_index_return(uint8_t kind, uint16_t id, const char *name);

#endif
