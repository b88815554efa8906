/*
 * Defines the records, callback types and calls by which one stack member keeps its picture of the
 * whole stack. Device-route entries are the source, struct devrt_process_info holds the view
 * derived from them, and struct devrt_change_info tells which parts of that view a rebuild
 * altered. Clients take a client id and register a callback with a context pointer in the tree of
 * the event they want; the notify calls take the arguments of one event for those clients. Ifds
 * and ifls are kept apart from the entries and refer to each other by index. Several records own
 * separately allocated trunk tables, so they have to go through the create, init, copy and free
 * calls instead of plain assignment.
 */
#ifndef _NETDEVRT_DEVRT_H_
#define _NETDEVRT_DEVRT_H_

// The device-route library: this member's view of the stack (device routes,
// the member table derived from them, the stack-port trunk tables, the ifds
// and ifls of stack ports) and the clients told of every change.
#include "sys/net/tree/patricia.h"
#include "sys/netdevrt/devrt_records.h"
#include "sys/types.h"

// The expression is evaluated once and is not compiled out by anything here, so it may be used for
// checks that must run. The do and while (0) make the macro one statement, which keeps an if and
// else around it intact. File and line are those of the place of use, and the text is the
// expression in parentheses: DEVRT_ASSERT(cinfo) prints (cinfo).
#define DEVRT_ASSERT(e)                                                                    \
	do {                                                                               \
		if (!(e))                                                                  \
			panic("Assertion %s (file %s, line %d) failed!", "(" #e ")", __FILE__, \
			    __LINE__);                                                     \
	} while (0)
// For checks whose printed text has to differ from the expression tested. The text is passed to
// panic as an argument for %s, not as the format, so a percent sign in it does no harm.
#define DEVRT_ASSERT_TEXT(e, text)                                                             \
	do {                                                                                   \
		if (!(e))                                                                      \
			panic("Assertion %s (file %s, line %d) failed!", text, __FILE__, __LINE__); \
	} while (0)

// Array size for records kept per member, hence valid indexes 0 to 31. The range checks on member
// ids use devrt_get_max_member_per_vc() instead, so the value that call returns must not exceed
// this one, or a checked id could still index past the array.
inline constexpr uint32_t DEVRT_MAX_MEMBERS_SLOTS = 32;
inline constexpr uint32_t DEVRT_MAX_LOCAL_DEVICES = 8;
inline constexpr uint32_t DEVRT_MAX_MEMBER_DEVICES = 8;
// Trunk tables kept for one stack device; struct vcp_trunk_tables multiplies its device count by
// this.
inline constexpr uint32_t DEVRT_TRUNKS = 16;
// 24 * 8 = 192 ports, the capacity of one trunk table. It is reserved in full in every table, so
// raising it grows each set by that much for every device and trunk.
inline constexpr uint32_t DEVRT_TRUNK_PORTS = 24 * (10 - 2);
// Stands for no member. Zero cannot serve, as it is a usable member index; all ones lies above
// every slot and so fails the range check on member ids.
inline constexpr uint32_t DEVRT_NO_MEMBER = 0xffffffff;
inline constexpr uint8_t DEVRT_CLIENT_NONE = 255;

// Values start at 1, so a zeroed record carries an op that matches none of these. Member changes
// use only the first three: devrt_change_info_member_info panics on anything else.
enum : uint32_t {
	DEVRT_OP_ADD = 1,
	DEVRT_OP_DELETE = 2,
	DEVRT_OP_CHANGE = 3,
	DEVRT_OP_UP = 4,
	DEVRT_OP_DOWN = 5,
	DEVRT_OP_ADMIN_UP = 6,
	DEVRT_OP_ADMIN_DOWN = 7,
};

// Zero is the invalid mode, so a cleared record does not pass for a master or any other real role.
enum : int32_t {
	DEVRT_MODE_INVALID = 0,
	DEVRT_MODE_MASTER = 1,
	DEVRT_MODE_BACKUP = 2,
	DEVRT_MODE_LINECARD = 3,
	DEVRT_MODE_NOT_VC = 4,
};

// Bits of devrt_entry.state, which can be set together. The PRE bits for added, deleted and
// changed are the plain ones shifted left by three: DEVRT_ENTRY_DELETED 0x02 becomes
// DEVRT_ENTRY_PRE_DELETED 0x10. Keep that spacing in mind when adding a bit, as all eight low bits
// are taken.
enum : uint32_t {
	DEVRT_ENTRY_ADDED = 0x01,
	DEVRT_ENTRY_DELETED = 0x02,
	DEVRT_ENTRY_CHANGED = 0x04,
	DEVRT_ENTRY_PRE_ADDED = 0x08,
	DEVRT_ENTRY_PRE_DELETED = 0x10,
	DEVRT_ENTRY_PRE_CHANGED = 0x20,
	DEVRT_ENTRY_PRE_DELETE_SENT = 0x40,
	DEVRT_ENTRY_PRE_SENT = 0x80,
};

// Bit 63, the top bit of a 64-bit port mask. The ull suffix is required, since shifting a plain
// int this far is undefined.
inline constexpr uint64_t DEVRT_PORTMASK_SINGLE = 1ull << 63;

extern const struct devrt_sysid zero_sysid;
extern const struct devrt_sysid marker_sysid;

// The tree node is embedded, so an entry has to leave its tree before its memory is released. An
// existing entry takes new info through devrt_entry_update, which has no key argument: a different
// key means a different entry.
struct devrt_entry {
	struct patnode de_node;
	struct devrt_key de_key;
	struct devrt_info de_info;
	uint32_t state;
	// Clients that follow this one entry rather than the whole table, registered with
	// devrt_entry_change_register. The list lives inside the entry and cannot outlast it.
	struct patroot devrt_entry_client_list;
};

// Derived view.
struct devrt_device_info {
	uint8_t local_dev_num;
	uint16_t global_dev_num;
	uint32_t entry_count;
};
// What is known of one member. The devices array has room for eight, with device_count telling how
// many slots are in use; the slots after that hold nothing to rely on.
struct devrt_member_info {
	uint32_t member_id;
	int32_t member_mode;
	uint32_t entry_count;
	struct iri_addr_map member_addrs;
	struct devrt_sysid sysid;
	uint32_t device_count;
	struct devrt_device_info devices[DEVRT_MAX_MEMBER_DEVICES];
};
// The ports of one trunk, held by value. Only the first tmember_count of the 192 slots count.
struct vcp_trunk_table {
	uint32_t tmember_count;
	struct vc_port ports[DEVRT_TRUNK_PORTS];
};
// One set: 16 tables for each stack device of the member.
struct vcp_trunk_tables {
	uint32_t ndevices;
	// A single block for all devices: two devices give 32 tables. It is allocated apart from the
	// struct, so assigning one struct vcp_trunk_tables to another shares the block instead of
	// duplicating it. Reach a table through vcp_trunk_table_get, which takes the device and trunk
	// separately.
	struct vcp_trunk_table *tables;       // ndevices * 16
};
struct devrt_member_table {
	uint32_t member_count;
	struct devrt_member_info members[DEVRT_MAX_MEMBERS_SLOTS];
};
// The complete derived view. Everything but trunk_tables is held by value, so a bytewise copy
// would leave two views pointing at the same trunk tables.
struct devrt_process_info {
	struct devrt_member_table member_table;
	struct devrt_device_info local_devices[DEVRT_MAX_LOCAL_DEVICES];
	struct devrt_member_info self;
	struct vcp_trunk_tables *trunk_tables;
};
// Before and after of one member: the fields starting with o are the old values, those with n the
// new. After a reset the flags, op and modes are zero and both ids are DEVRT_NO_MEMBER. The flags
// say which pairs carry meaning, so test them before reading the values.
struct devrt_member_change {
	uint32_t op;
	uint8_t added_deleted;
	uint32_t omember_id, nmember_id;
	uint8_t mode_changed;
	int32_t omember_mode, nmember_mode;
	uint8_t addr_changed;
};
// Summary flags come first, details after. The mt_ flags cover the member table as a whole, while
// members, indexed by member id, tells which member it was. The two trunk table pointers are owned
// by this record, which is why it has its own create, copy and free calls.
struct devrt_change_info {
	uint8_t master_changed, master_detected, backup_changed, backup_detected;
	uint8_t mt_added_deleted, mt_mode_changed, mt_addr_changed;
	struct devrt_member_change members[DEVRT_MAX_MEMBERS_SLOTS];
	// Wider than the one-byte flags around them. The change-information code tests them only for
	// being nonzero, and their accessors return the full value.
	uint16_t global_id_changed, global_id_detected;
	struct devrt_member_change self;      // added_deleted: id changed
	uint8_t trunks_changed;
	struct vcp_trunk_tables *tmembers_added;
	struct vcp_trunk_tables *tmembers_deleted;
};

struct devrt_ifd {
	struct patnode di_node;
	uint16_t index;
	char name[60];
	// Ties the ifd to its ifl, which points back through its own ifd_index. Both directions use
	// indexes and not pointers, so the other side must be looked up on each use and may be gone.
	uint32_t ifl_index;
	uint16_t global_dev_num;
	uint8_t local_dev_num;
	uint64_t port_mask;
	uint32_t flags;
};
struct devrt_ifl {
	struct patnode di_node;
	uint32_t ifl_index;
	uint16_t ifd_index;
};

// The key is untyped and comes with its length. A callback has to look at the two type fields
// before it interprets the bytes, and must stay within key_len.
struct devrt_gencfg_vc_msg {
	uint16_t major_type;
	uint16_t minor_type;
	const void *key;
	uint32_t key_len;
};

// Client callbacks.
typedef int dentry_cb_fn(uint32_t op, struct devrt_entry *entry, void *ctx);
// Gets key and info separately, not a struct devrt_entry, so a client has no entry here whose
// state or client list it could use.
typedef int dentry_msg_cb_fn(uint32_t op, const struct devrt_key *key, const struct devrt_info *info, void *ctx);
typedef int dchange_info_cb_fn(const struct devrt_change_info *cinfo, void *ctx);
typedef int dmaster_cb_fn(uint8_t detected, void *ctx);
typedef int dbackup_cb_fn(uint8_t detected, void *ctx);
typedef int dmember_cb_fn(uint32_t op, uint32_t member_id, int32_t mode, void *ctx);
// New id first, old id second. The accessor devrt_change_info_self_member_id fills old first, and
// since both are uint32_t the compiler will not notice a swap.
typedef int dself_member_cb_fn(uint32_t nmember, uint32_t omember, void *ctx);
// New mode first, as in the member id callback, and again the reverse of the matching accessor.
typedef int dself_mode_cb_fn(int32_t nmode, int32_t omode, void *ctx);
typedef int dself_active_cb_fn(uint8_t active, void *ctx);
typedef int ldevice_cb_fn(uint8_t local_dev, uint16_t global_id, void *ctx);
typedef int difd_cb_fn(uint32_t op, struct devrt_ifd *ifd, void *ctx);
// Carries no op, unlike the ifd callbacks: the client is told the ifd and the ifl index and
// nothing about the kind of change.
typedef int difl_cb_fn(struct devrt_ifd *ifd, uint32_t ifl_index, void *ctx);
typedef int difd_port_cb_fn(uint32_t op, uint8_t dev, uint16_t global_id, uint8_t port, void *ctx);
typedef int vtrunk_cb_fn(uint32_t op, uint32_t trunk_id, uint8_t dev, uint8_t port, void *ctx);
typedef int dgencfg_vc_cb_fn(uint32_t op, const struct devrt_gencfg_vc_msg *msg, void *ctx);

// One slot for a callback of any kind. Nothing in it records which kind was stored; that follows
// from the tree the client sits in, and calling through another member is undefined. The leading
// :: is needed because each member has the name of its own type, which it would otherwise hide
// inside the union.
union devrt_client_fn {
	void *any;
	::dentry_cb_fn *dentry_cb_fn;
	::dentry_msg_cb_fn *dentry_msg_cb_fn;
	::dchange_info_cb_fn *dchange_info_cb_fn;
	::dmaster_cb_fn *dmaster_cb_fn;
	::dbackup_cb_fn *dbackup_cb_fn;
	::dmember_cb_fn *dmember_cb_fn;
	::dself_member_cb_fn *dself_member_cb_fn;
	::dself_mode_cb_fn *dself_mode_cb_fn;
	::dself_active_cb_fn *dself_active_cb_fn;
	::ldevice_cb_fn *ldevice_cb_fn;
	::difd_cb_fn *difd_cb_fn;
	::difl_cb_fn *difl_cb_fn;
	::difd_port_cb_fn *difd_port_cb_fn;
	::vtrunk_cb_fn *vtrunk_cb_fn;
	::dgencfg_vc_cb_fn *dgencfg_vc_cb_fn;
};

// One registration of one client for one event. The embedded node can be in only one tree at a
// time, so a client that follows three kinds of event needs three of these, all with the same cid.
// The ctx pointer is handed back to the callback as its last argument.
struct devrt_client {
	struct patnode dc_node;
	uint32_t cid;
	union devrt_client_fn func;
	void *ctx;
};

// Printf-like output routine chosen by the caller. The compiler does not check arguments against
// the format through this type, so each print call has to match them by hand.
typedef int devrt_printer_fn(const char *fmt, ...);

// Core.
int devrt_is_device_id_based(void);
uint32_t devrt_max_pfe_devices_per_member(void);
uint32_t devrt_num_vc_devices_per_member(void);
// Upper bound for member ids at run time, as opposed to the fixed number of slots. Call
// devrt_set_max_member_per_vc first when the value has to be current, as devrt_change_info_init
// does.
uint32_t devrt_get_max_member_per_vc(void);
void devrt_set_max_member_per_vc(void);
const char *devrt_op2str(uint32_t op);
const char *devrt_mode2str(int32_t mode);
char devrt_mode2char(int32_t mode);
void *devrt_idl_alloc(uint32_t size, void *ctx);
void devrt_idl_free(void *p, void *ctx);
int devrt_sysid_cmp(const struct devrt_sysid *a, const struct devrt_sysid *b);
int iri_addr_map_cmp(const struct iri_addr_map *a, const struct iri_addr_map *b);
int devrt_common_init(uint32_t client_type);
int devrt_common_process(void);
int devrt_ifd_default_vcp_port_process(void);
bool devrt_lib_started(void);

// Clients: the tree of every event kind.
extern struct patroot devrt_table_client_list, devrt_table_pre_sanity_client_list, devrt_entry_msg_client_list,
    devrt_table_change_info_client_list, devrt_master_client_list, devrt_backup_client_list, devrt_member_client_list,
    devrt_self_member_client_list, devrt_self_member_mode_client_list, devrt_self_mode_active_client_list,
    local_device_client_list, devrt_ifd_client_list, devrt_ifl_client_list, devrt_ifd_port_client_list,
    vcp_trunk_table_client_list, devrt_gencfg_vc_client_list;
int devrt_client_init(void);
int devrt_client_id_alloc(uint32_t *cid);
int devrt_client_id_free(uint32_t *cid);
void devrt_client_table_init(struct patroot *tree);
// The callback arrives as void *, so its type is no longer checked here. Clients should use the
// typed register calls declared below, which name the exact callback type for their event.
int devrt_client_table_register(struct patroot *tree, uint32_t cid, void *fn, void *ctx);
int devrt_client_table_unregister(struct patroot *tree, uint32_t cid);
struct devrt_client *devrt_client_iterate(struct patroot *tree, struct devrt_client *c);
int devrt_client_table_walk(struct patroot *tree, int (*fn)(struct devrt_client *, void *, void *), void *a,
    void *b);

// Declares a typed register and unregister pair, so that a callback with the wrong signature fails
// to compile. It is undefined again after the list to keep the name out of files that include this
// one.
#define DEVRT_CLIENT_KIND(reg, unreg, cbt)                       \
	int reg(uint32_t cid, cbt *fn, void *ctx);               \
	int unreg(uint32_t cid);
// Expands to int devrt_table_change_register(uint32_t cid, dentry_cb_fn *fn, void *ctx) and int
// devrt_table_change_unregister(uint32_t cid). The pre-sanity pair after it takes the same
// callback type, so mixing up those two compiles without complaint.
DEVRT_CLIENT_KIND(devrt_table_change_register, devrt_table_change_unregister, dentry_cb_fn)
DEVRT_CLIENT_KIND(devrt_table_change_pre_sanity_register, devrt_table_change_pre_sanity_unregister, dentry_cb_fn)
DEVRT_CLIENT_KIND(devrt_entry_msg_register, devrt_entry_msg_unregister, dentry_msg_cb_fn)
DEVRT_CLIENT_KIND(devrt_table_change_info_register, devrt_table_change_info_unregister, dchange_info_cb_fn)
DEVRT_CLIENT_KIND(devrt_master_change_register, devrt_master_change_unregister, dmaster_cb_fn)
DEVRT_CLIENT_KIND(devrt_backup_change_register, devrt_backup_change_unregister, dbackup_cb_fn)
DEVRT_CLIENT_KIND(devrt_member_change_register, devrt_member_change_unregister, dmember_cb_fn)
DEVRT_CLIENT_KIND(devrt_self_member_change_register, devrt_self_member_change_unregister, dself_member_cb_fn)
DEVRT_CLIENT_KIND(devrt_self_member_mode_change_register, devrt_self_member_mode_change_unregister,
    dself_mode_cb_fn)
DEVRT_CLIENT_KIND(devrt_self_mode_active_change_register, devrt_self_mode_active_change_unregister,
    dself_active_cb_fn)
DEVRT_CLIENT_KIND(local_device_change_register, local_device_change_unregister, ldevice_cb_fn)
DEVRT_CLIENT_KIND(devrt_ifd_change_register, devrt_ifd_change_unregister, difd_cb_fn)
DEVRT_CLIENT_KIND(devrt_ifl_change_register, devrt_ifl_change_unregister, difl_cb_fn)
DEVRT_CLIENT_KIND(devrt_ifd_port_change_register, devrt_ifd_port_change_unregister, difd_port_cb_fn)
DEVRT_CLIENT_KIND(vcp_trunk_table_change_register, vcp_trunk_table_change_unregister, vtrunk_cb_fn)
DEVRT_CLIENT_KIND(devrt_gencfg_vc_change_register, devrt_gencfg_vc_change_unregister, dgencfg_vc_cb_fn)
#undef DEVRT_CLIENT_KIND
int devrt_entry_change_register(uint32_t cid, struct devrt_entry *entry, dentry_cb_fn *fn, void *ctx);
// Needs the entry as well as the id, because the list searched belongs to that entry and not to
// the library.
int devrt_entry_change_unregister(uint32_t cid, struct devrt_entry *entry);
// Function and context are replaced by separate calls. A notification arriving between the two
// would pair a new value with an old one.
int devrt_table_change_set_notify_fn(uint32_t cid, dentry_cb_fn *fn);
int devrt_table_change_set_notify_ctx(uint32_t cid, void *ctx);

// The notify calls return nothing although the callbacks return int, so whoever reports an event
// cannot learn from them that a client failed. They take no context either, as each client brings
// its own.
void devrt_entry_change_notify_clients(uint32_t op, struct devrt_entry *entry);
void devrt_entry_change_pre_sanity_notify_clients(uint32_t op, struct devrt_entry *entry);
void devrt_entry_msg_notify_clients(uint32_t op, const struct devrt_key *key, const struct devrt_info *info);
void devrt_entry_msg_delete_notify_clients(struct devrt_entry *entry);
void devrt_change_info_notify_clients(const struct devrt_change_info *cinfo);
void devrt_master_change_notify_clients(uint8_t detected);
void devrt_backup_change_notify_clients(uint8_t detected);
// Takes the full member record, but dmember_cb_fn has room only for id and mode. A client that
// needs addresses or devices has to ask for them separately.
void devrt_member_change_notify_clients(uint32_t op, const struct devrt_member_info *member);
// New before old, matching dself_member_cb_fn. Swap the values when they come from
// devrt_change_info_self_member_id.
void devrt_self_member_change_notify_clients(uint32_t nmember, uint32_t omember);
void devrt_self_member_mode_change_notify_clients(int32_t nmode, int32_t omode);
void devrt_self_mode_active_change_notify_clients(uint8_t active);
void local_device_change_notify_clients(uint8_t local_dev, uint16_t global_id);
void devrt_ifd_change_notify_clients(uint32_t op, struct devrt_ifd *ifd);
void devrt_ifl_change_notify_clients(struct devrt_ifd *ifd, uint32_t ifl_index);
void devrt_ifd_port_change_notify_clients(uint32_t op, uint8_t dev, uint16_t global_id, uint8_t port);
// Takes a struct vc_port, while clients receive the device and port as two separate bytes.
void vcp_trunk_table_change_notify_clients(uint32_t op, uint32_t trunk_id, const struct vc_port *port);
void devrt_gencfg_vc_change_notify_clients(uint32_t op, const struct devrt_gencfg_vc_msg *msg);

// Entries.
int devrt_entry_table_init(void);
int devrt_entry_decode_prefix(const uint8_t *prefix, uint32_t len, struct devrt_key *key);
struct devrt_entry *devrt_entry_lookup(const struct devrt_key *key);
struct devrt_entry *devrt_entry_locate(const struct devrt_key *key, const struct devrt_info *info);
void devrt_entry_update(struct devrt_entry *entry, const struct devrt_info *info);
void devrt_entry_delete(struct devrt_entry *entry);
int devrt_entry_default_entries_process(void);
int devrt_entry_state2op(uint32_t state, uint32_t *op, int pre);
void devrt_entry_key(const struct devrt_entry *e, struct devrt_key *key);
void devrt_entry_info(const struct devrt_entry *e, struct devrt_info *info);
void devrt_entry_local_id(const struct devrt_entry *e, uint8_t *v);
void devrt_entry_remote_id(const struct devrt_entry *e, uint8_t *v);
void devrt_entry_global_id(const struct devrt_entry *e, uint16_t *v);
void devrt_entry_vc_route_metric(const struct devrt_entry *e, uint32_t *v);
void devrt_entry_member_id(const struct devrt_entry *e, uint32_t *v);
void devrt_entry_member_mode(const struct devrt_entry *e, int32_t *v);
void devrt_entry_state(const struct devrt_entry *e, uint32_t *v);
void devrt_entry_get_client_list(struct devrt_entry *e, struct patroot **v);
// Takes a complete state value, whereas devrt_entry_state_reset below is given just the bits
// concerned.
void devrt_entry_set_state(struct devrt_entry *e, uint32_t state);
void devrt_entry_state_reset(struct devrt_entry *e, uint32_t bits);
void devrt_entry_vc_routes(const struct devrt_entry *e, int32_t *count, struct vc_route *routes);
void devrt_entry_vc_efilters(const struct devrt_entry *e, int32_t *count, struct vc_egress_filter *filters);
int devrt_entry_vc_route(struct devrt_entry *e, int32_t i, struct vc_route **route);
int devrt_entry_vc_port(struct devrt_entry *e, int32_t i, int32_t j, struct vc_port **port);
int devrt_entry_is_self_route(const struct devrt_entry *e);
int devrt_entry_is_marker(const struct devrt_entry *e);
struct devrt_entry *devrt_entry_table_iterate(struct devrt_entry *e);
int devrt_entry_table_walk(int (*fn)(struct devrt_entry *, void *, void *), void *a, void *b);
int devrt_entry_table_cmp_walk(int (*fn)(struct devrt_entry *, void *, void *), void *a);
void devrt_entry_log(const struct devrt_key *key, const struct devrt_info *info, const char *prefix);
void devrt_entry_table_print(devrt_printer_fn *printer);
bool devrt_entry_table_consistent(void);

// Member table, trunks and change information.
int devrt_entry_process_init(void);
void devrt_entry_process_info_init(struct devrt_process_info *info);
void devrt_device_info_init(struct devrt_device_info *d);
void devrt_member_info_init(struct devrt_member_info *m);
void devrt_device_info_global_id(const struct devrt_device_info *d, uint16_t *id);
// The caller owns the set and gives it back with vcp_trunk_tables_free. Contents are prepared by a
// separate vcp_trunk_tables_init, which devrt_change_info_init runs on both of its sets.
struct vcp_trunk_tables *vcp_trunk_tables_create(void);
void vcp_trunk_tables_init(struct vcp_trunk_tables *t);
// Destination first, as with memcpy. Both sets must already exist, since the destination is passed
// by plain pointer and cannot be allocated for the caller.
void vcp_trunk_tables_copy(struct vcp_trunk_tables *to, const struct vcp_trunk_tables *from);
void vcp_trunk_tables_free(struct vcp_trunk_tables *t);
struct vcp_trunk_table *vcp_trunk_table_get(struct vcp_trunk_tables *t, uint32_t dev, uint32_t trunk);
int devrt_self_member_id(uint32_t *id);
int devrt_self_member_mode(int32_t *mode);
int devrt_master_member_id(uint32_t *id);
int devrt_backup_member_id(uint32_t *id);
int devrt_is_master(void);
int devrt_self_global_id(uint8_t local_id, uint16_t *id);
uint32_t devrt_member_count(void);
int devrt_members(uint32_t *ids, uint32_t *count);
int devrt_member_mode(uint32_t member_id, int32_t *mode);
int devrt_member_is_present(uint32_t member_id);
uint32_t devrt_member_iri_addr_is_present(uint32_t member_id, uint32_t sfru_id, uint32_t fru_id);
int devrt_member_devices(uint32_t member_id, uint16_t *devices, uint32_t *count);
int devrt_member_table_to_buf(const struct devrt_member_table *t, char *buf, int len);
int devrt_members_to_buf(char *buf, int len);
void devrt_entry_table_process(void);
int devrt_entry_process(struct devrt_entry *entry, struct devrt_process_info *info);
void vcp_trunk_table_change_process(uint32_t op, uint8_t local_id, uint32_t trunk_id,
    const struct vcp_trunk_table *table);

// The order is create, init, use, free. Create sets up just the memory and the two trunk table
// sets, so the flags must not be read before init has run. The same record can be used for another
// rebuild by calling init again.
struct devrt_change_info *devrt_change_info_create(void);
void devrt_change_info_init(struct devrt_change_info *c);
void devrt_change_info_free(struct devrt_change_info *c);
void devrt_change_info_copy(struct devrt_change_info *to, const struct devrt_change_info *from);
// Takes over only the groups that changed in the source; the others keep what the destination
// already held. The destination must therefore have been initialised, while devrt_change_info_copy
// overwrites everything apart from the table pointers.
void devrt_change_info_copy_changed(struct devrt_change_info *to, const struct devrt_change_info *from);
int devrt_change_info_is_changed(const struct devrt_change_info *c);
int devrt_change_info_master_changed(const struct devrt_change_info *c);
int devrt_change_info_master_detected(const struct devrt_change_info *c);
int devrt_change_info_backup_changed(const struct devrt_change_info *c);
int devrt_change_info_backup_detected(const struct devrt_change_info *c);
int devrt_change_info_member_table_added_deleted(const struct devrt_change_info *c);
int devrt_change_info_member_table_mode_changed(const struct devrt_change_info *c);
int devrt_change_info_member_table_addr_changed(const struct devrt_change_info *c);
int devrt_change_info_member_table_changed(const struct devrt_change_info *c);
int devrt_change_info_global_id_changed(const struct devrt_change_info *c);
int devrt_change_info_global_id_detected(const struct devrt_change_info *c);
int devrt_change_info_self_member_id_changed(const struct devrt_change_info *c);
int devrt_change_info_self_member_mode_changed(const struct devrt_change_info *c);
// Panics unless devrt_change_info_self_member_id_changed is true, so ask that first. Old id comes
// before new.
void devrt_change_info_self_member_id(const struct devrt_change_info *c, uint32_t *o, uint32_t *n);
// Does not check for a change. On a freshly initialised record both modes come back as 0,
// DEVRT_MODE_INVALID, so consult devrt_change_info_self_member_mode_changed before trusting them.
void devrt_change_info_self_member_mode(const struct devrt_change_info *c, int32_t *o, int32_t *n);
// This and the other calls taking a member id panic on an id at or above
// devrt_get_max_member_per_vc(), DEVRT_NO_MEMBER included.
int devrt_change_info_member_changed(const struct devrt_change_info *c, uint32_t member_id);
int devrt_change_info_member_added_deleted(const struct devrt_change_info *c, uint32_t member_id);
int devrt_change_info_member_mode_changed(const struct devrt_change_info *c, uint32_t member_id);
int devrt_change_info_member_addr_changed(const struct devrt_change_info *c, uint32_t member_id);
void devrt_change_info_member_info(const struct devrt_change_info *c, uint32_t member_id, uint32_t *op,
    int32_t *mode);

// Ifds and ifls.
int devrt_ifd_table_init(void);
int devrt_ifl_table_init(void);
struct devrt_ifd *devrt_ifd_table_iterate(struct devrt_ifd *ifd);
int devrt_ifd_table_walk(int (*fn)(struct devrt_ifd *, void *, void *), void *a, void *b);
struct devrt_ifd *devrt_ifd_lookup(uint16_t index);
// The name comes with a length but the field has 60 bytes, so 59 characters and a terminator are
// the most it can hold as a string. Readers get it from devrt_ifd_name as a bare pointer without a
// length.
struct devrt_ifd *devrt_ifd_locate(uint16_t index, const char *name, uint32_t namelen, uint8_t local_dev,
    uint16_t global_id, uint64_t port_mask, uint32_t flags);
void devrt_ifd_delete(struct devrt_ifd *ifd);
void devrt_ifd_up(struct devrt_ifd *ifd);
void devrt_ifd_down(struct devrt_ifd *ifd);
void devrt_ifd_admin_up(struct devrt_ifd *ifd);
void devrt_ifd_admin_down(struct devrt_ifd *ifd);
uint16_t devrt_ifd_index(const struct devrt_ifd *ifd);
const char *devrt_ifd_name(const struct devrt_ifd *ifd);
uint8_t devrt_ifd_local_device_number(const struct devrt_ifd *ifd);
uint16_t devrt_ifd_global_device_id(const struct devrt_ifd *ifd);
void devrt_ifd_set_global_device_id(struct devrt_ifd *ifd, uint16_t id);
uint32_t devrt_ifd_flags(const struct devrt_ifd *ifd);
void devrt_ifd_set_flags(struct devrt_ifd *ifd, uint32_t flags);
void devrt_ifd_set_ifl_index(struct devrt_ifd *ifd, uint32_t ifl_index);
// The ports array belongs to the caller and max is its capacity. A 64-bit mask has no more than 64
// bits set, so 64 elements leave room for one port per bit.
int devrt_ifd_portmask_to_ports(uint64_t mask, uint8_t *ports, uint32_t *count, uint32_t max);
int devrt_ifd_ports(const struct devrt_ifd *ifd, uint8_t *ports, uint32_t *count, uint32_t max);
struct devrt_ifd *devrt_ifd_table_get_ifd_handle(uint8_t dev, uint8_t port);
int devrt_ifd_is_link_adminup(uint8_t dev, uint8_t port);
int devrt_ifd_is_linkup(uint8_t dev, uint8_t port);
void devrt_ifd_print(const struct devrt_ifd *ifd, devrt_printer_fn *printer);
void devrt_ifd_table_print(devrt_printer_fn *printer);
struct devrt_ifl *devrt_ifl_lookup(uint32_t ifl_index);
struct devrt_ifl *devrt_ifl_locate(uint32_t ifl_index, uint16_t ifd_index);
void devrt_ifl_delete(struct devrt_ifl *ifl);
int devrt_ifl_msg_filter(uint16_t ifd_index);

// Internal client.
int devrt_internal_client_init(void);
uint64_t devrt_vcp_port_mask(uint32_t dev);
// Eight 32-bit words make 256 bits, one for each value a uint8_t port can take, where the 64-bit
// mask above has room for 64. An array parameter is really a pointer, so the 8 is not enforced and
// the caller must supply all eight words.
void devrt_vcp_port_bitmap(uint32_t dev, uint32_t map[8]);
uint8_t devrt_dont_connect_to_master(void);

#endif
