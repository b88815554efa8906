#ifndef _NETPFE_IF_PFE_MS_H_
#define _NETPFE_IF_PFE_MS_H_

// The devices of service cards: monitoring ("mo-") and PIC-peer ("pc-")
// devices, their multiservice record (the service and redundancy options a
// daemon configures, the chassis-internal addresses the card must use),
// the IFD ioctl commands that carry it to the engines, and the device's
// configuration, update and information hooks.
//
// Locks: Giant. Configuration runs in the routing-socket writer, sending in
// the peer update threads; the interface layer serialises them.
#include "schema/svcif.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_ms_wire.h"
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;
struct iff_t;
struct ifd_req;
struct ifallstats;
struct ifd_devinfo_req;
struct iff_info_builder;
struct pfe_peer_t;

inline constexpr uint16_t MO_PORTTYPE = 38;
inline constexpr uint8_t MO_MEDIA = 19, MO_LINK = 34;
inline constexpr uint8_t PC_MEDIA = 28, PC_LINK = 60;
inline constexpr uint32_t MS_STAT_TLV_LEN = 10572;
inline constexpr uint32_t MS_FIXED_TLV_LEN = 12;
inline constexpr uint32_t PICPEER_UNIT = 16383;
// Bits of the card's generic attribute the PIC-peer add reads.
inline constexpr uint32_t PIC_ATTR_NO_DOWN = 0x4000;
inline constexpr uint32_t PIC_ATTR_PICPEER = 0x20000;

// Information elements and the plain TLV of these devices.
inline constexpr uint32_t MS_INFO_PFE_OPTIONS = 4;
inline constexpr uint32_t MS_INFO_OPCODES = 91;
inline constexpr uint32_t MS_INFO_PASSWORD = 92;
inline constexpr uint32_t MS_INFO_OPTIONS = 93;
inline constexpr uint32_t MS_INFO_UNIT = 94;
inline constexpr uint32_t MS_INFO_REDUNDANCY = 138;
inline constexpr uint32_t MS_TLV_REDUNDANCY_STATE = 142;

// The device's record: the decoded options, then the redundancy options.
// Field 14 of the options is never kept (no command carries it).
struct if_pfe_multiservice_rec {
	if_pfe_multiservice_options_rec opts;
	if_pfe_redundancy_options_rec red;
};
static_assert(sizeof(struct if_pfe_multiservice_rec) == 212 + 196);

// The media statistics record a redundancy device may keep: its second
// word is the redundancy state.
struct if_pfe_ms_media_stats {
	uint32_t word0;
	uint32_t state;
};

// A device's statistics TLVs (u16 type, u16 length with the header, host
// order): the engines' fabric counters now and at the last clear, the
// egress and ingress queue counters now and at the last clear, the peer
// mask last.
inline constexpr uint16_t MS_TLV_PEERS = 5, MS_TLV_TRAFFIC = 6, MS_TLV_TRAFFIC_BASE = 7, MS_TLV_ENCAP = 31,
			  MS_TLV_QUEUES = 110, MS_TLV_QUEUES_BASE = 111, MS_TLV_INGRESS = 171,
			  MS_TLV_INGRESS_BASE = 172;
// The fabric counters and the last reply's flags, as TLVs 6 and 7 carry them.
struct __attribute__((packed)) if_pfe_ms_traffic {
	uint64_t fixed[11];
	uint32_t reply_flags;
};
static_assert(sizeof(struct if_pfe_ms_traffic) == 92);
struct if_pfe_q_area;
// What a clear took as the baseline; the queue areas are made by the first
// clear, sized as the device's queues were then.
struct if_pfe_ms_base {
	struct if_pfe_ms_traffic traffic;
	struct if_pfe_q_area *egress, *ingress;
};

// The forwarding-engine context of these devices, the record right behind
// it. The generic record comes first: the generic delete frees the context
// through it.
struct if_pfe_ms_ctx {
	struct ifd_pfe pfe;
	struct if_pfe_multiservice_rec *drv_data;
	struct if_pfe_ms_media_stats *media_stats;   // none for mo- and pc- devices
	uint8_t peer_mask[8];                        // 1 << the FPC slot, big-endian
	uint8_t ctx_bytes[2];
	// What the add's location block gives beyond the media fields.
	uint8_t loc2;
	uint16_t port, channel, pic_id;
	uint8_t loc_addr[8];
	struct if_pfe_ms_base base;
	struct if_pfe_multiservice_rec ms;
};
// The statistics TLV bytes a read of the device writes (its queues as they
// are set up), and the baseline's release (before the context goes).
uint32_t if_pfe_ms_stat_tlv_len(const struct ifd_t *ifd);
void if_pfe_ms_stats_free(struct if_pfe_ms_ctx *c);

// The service-set record of command 5, host order, from a loadable module.
struct if_pfe_ms_svcset {
	uint32_t w72, w76;
	uint32_t count;                               // at most 8
	struct {
		char name[IF_MS_SVCSET_NAME];         // NUL-terminated unless 60 long
		uint32_t v[3];
	} e[IF_MS_SVCSET_MAX];
	uint8_t blob[IF_MS_SVCSET_BLOB];
	uint32_t mode;
	uint32_t v852, v856;
};

// The aggregated-service driver's vector (a loadable module): its first
// slot takes (0, device, 2 delete, 3 redundancy active, 4 standby).
struct if_pfe_ams_drv_apis {
	int (*ifd_op)(int zero, struct ifd_t *ifd, int op);
};
// Registered through if_pfe_drv_ams_set_apis (sys/netpfe/ifdl/if_pfe_attrib.h).

extern const struct if_pfe_driver if_pfe_monitor_driver;
extern const struct if_pfe_driver if_pfe_picpeer_driver;
extern struct ifd_add_entry ifd_add_if_pfe_monitor, ifd_add_if_pfe_picpeer;

// The context of a monitoring or PIC-peer device, else null.
struct if_pfe_ms_ctx *if_pfe_ms_ctx_of(const struct ifd_t *ifd);
// The device's multiservice record, else null.
struct if_pfe_multiservice_rec *if_pfe_ms_rec_of(const struct ifd_t *ifd);

// Device adds (the ifd-add entries' callbacks): 0 with the device in the
// argument, or an errno.
int if_pfe_monitor_ifd_add(const char *name, uint32_t len, void *arg);
int if_pfe_picpeer_ifd_add(const char *name, uint32_t len, void *arg);
int if_pfe_monitor_attach(void);
int if_pfe_picpeer_attach(void);

struct module;
int if_pfe_monitor_modevent(struct module *mod, int event, void *argument);
int ifpfed_ppeer_modevent(struct module *mod, int event, void *argument);
// The engines' messages to these devices: taken and ignored (0).
int if_pfe_monitor_ifdstat_ipc(struct ifd_t *ifd, const uint8_t *msg, int slot);
int if_pfe_monitor_iflstat_ipc(struct ifd_t *ifd, struct ifl_t *ifl, const uint8_t *msg, int slot);
int if_pfe_picpeer_ifdstat_ipc(struct ifd_t *ifd, const uint8_t *msg, int slot);
int if_pfe_picpeer_iflstat_ipc(struct ifd_t *ifd, struct ifl_t *ifl, const uint8_t *msg, int slot);

// Hooks installed by the adds.
int if_pfe_multiservice_ifdconfig(struct ifd_t *ifd, int op, void *msg);
int if_pfe_multiservice_ifdconfig_tlv(uint32_t type, struct ifd_t *ifd, const uint8_t *tlv,
    const struct if_info_item *item);
int if_pfe_multiservice_ifdupdate(struct ifd_t *ifd, void *peer, int op);
int if_pfe_multiservice_devinfo(struct ifd_t *ifd, struct ifd_devinfo_req *req);
int if_pfe_monitor_stat(struct ifd_t *ifd, int request, struct ifl_t *ifl, uint8_t kind, struct ifallstats *reply);
int if_pfe_picpeer_stat(struct ifd_t *ifd, int request, struct ifl_t *ifl, uint8_t kind, struct ifallstats *reply);
int if_pfe_monitor_iflconfig(struct ifl_t *ifl, int op, void *arg);
int if_pfe_picpeer_iflconfig(struct ifl_t *ifl, int op, void *arg);
int if_pfe_monitor_ifl_update(struct ifl_t *ifl, void *peer, int op);
int if_pfe_picpeer_ifl_update(struct ifl_t *ifl, void *peer, int op);
int if_pfe_monitor_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
int if_pfe_picpeer_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
// The media's unit and family hooks of these devices.
int monitor_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
int picpeer_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
int monitor_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);
int picpeer_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);
struct mbuf;
// Input hooks of the two kinds: the packet is freed, EOPNOTSUPP.
int monitor_input(struct ifl_t *ifl, struct mbuf *m);
int picpeer_input(struct ifl_t *ifl, struct mbuf *m);
// The control unit of every PIC-peer device whose card has bit 0x4000 of
// its attribute 0, by FPC slot x 4 + PIC slot; for the cards' drivers.
extern struct ifl_t *picpeer_ifl_table[256];

// One IFD ioctl per bit 0 to 4 of mask (bit k: command k + 1), in order.
// 0, ENOENT without a device, EINVAL for an empty mask, no records or a
// service-set record of more than 8 entries, ENOMEM, or the first error
// of the send or flush.
int if_pfe_multiservice_sendmsg_bundle(struct ifd_t *ifd, const struct if_pfe_multiservice_rec *rec, uint32_t mask,
    struct pfe_peer_t *peer, const struct if_pfe_ms_svcset *svcset);
// Fills the 860-byte body of one command (the head and the command's
// fields, network order); false when the command has nothing to send.
bool if_pfe_multiservice_fill(const struct ifd_t *ifd, const struct if_pfe_multiservice_rec *rec, uint8_t cmd,
    const struct if_pfe_ms_svcset *svcset, union if_msg_ms_ioctl *body);
// The first element 93 of a device request, or null.
const if_pfe_multiservice_options_rec *if_pfe_get_multiservice_options_from_ifdm(const struct ifd_req *req);

#endif
