#ifndef _NETPFE_IF_PFE_ATTRIB_H_
#define _NETPFE_IF_PFE_ATTRIB_H_

// The attribute store of interface cards and ports, and the registry of
// the media modules' driver interfaces (Giant guards both).
#include "sys/sys/endian.h"
#include "sys/sys/types.h"

#include <cstddef>

inline constexpr uint32_t ATTRIB_KEY_LEN = 12;
inline constexpr uint32_t ATTRIB_PIC_PEER_CLASS = 10;   // which peer class serves a PIC

// Three words compared as one 12-byte key: for the typed attributes the
// name space (PIC or port), the object and the kind.
struct attrib_key {
	uint32_t space;
	uint32_t object;
	uint32_t kind;
};

struct attrib_value {
	uint16_t len;
	const uint8_t *bytes;   // owned by the store once stored
};

extern int attrib_store_dbg;

void attrib_store_init(void);
// A key stored again only takes a reference; its first value stays.
int attrib_store(const struct attrib_key *key, const struct attrib_value *value);   // 0, 12 or 22
int attrib_get(const struct attrib_key *key, struct attrib_value *out);              // 0 or 2
int attrib_delete(const struct attrib_key *key);                                     // 0 or 2
const char *attrib_get_key_str(const struct attrib_key *key);                        // one static buffer

// PIC-type and port-type attributes. A port's object is its PIC type id in
// the high half and the port type in the low half.
inline constexpr uint32_t ATTRIB_SPACE_PIC = 2;
inline constexpr uint32_t ATTRIB_SPACE_PORT = 3;
inline constexpr uint32_t ATTRIB_PIC_GENERIC = 0;
inline constexpr uint32_t ATTRIB_PIC_FR = 1;
inline constexpr uint32_t ATTRIB_PIC_PPPOE = 8;
inline constexpr uint32_t ATTRIB_PIC_PPP = 11;
inline constexpr uint32_t ATTRIB_PIC_OTN = 12;
inline constexpr uint32_t ATTRIB_PIC_ETHER_GENERIC = 7;
inline constexpr uint32_t ATTRIB_PORT_GENERIC = 0;
inline constexpr uint32_t ATTRIB_PORT_ETHER_GENERIC = 8;
inline constexpr uint32_t ATTRIB_PORT_CHANNEL = 10;
inline constexpr uint32_t ATTRIB_PORT_QUEUED_CHANNEL = 11;
inline constexpr uint32_t ATTRIB_PIC_GENERIC_PFE_BASED = 1u << 19;
inline constexpr uint32_t ATTRIB_PIC_ETHER_INSERTS_SRC_MAC = 0x40;
inline constexpr uint8_t ATTRIB_PORT_ETHER_OTN = 0x4;

// What a PIC says of its Ethernet ports (attribute 7), host order. The
// words the download and the option rules test sit where the engines put
// them; the slot count, MTU and encapsulation words keep their order in the
// free words before the port capabilities.
struct __attribute__((packed)) attrib_pic_ether_generic {
	// Its Ethernet features: 0x01 MAC learning, 0x08 source-address filters,
	// 0x10 attribute 113, 0x20 attribute 114, 0x40 the card writes the source
	// MAC, 0x80 attribute 310.
	uint32_t ether_caps;
	uint32_t filter_slots;        // MAC filter slots of a port
	uint32_t max_mtu;
	uint32_t sa_filter_limit;     // source filters a port takes,
	uint32_t sa_filter_nolimit;   // unless this is non-zero
	uint32_t tpid_limit;          // TPIDs the card's table allows
	uint32_t encaps_caps;
	uint32_t spare28;
	uint32_t spare32;
	// Its maps: 0x02 and 0x04 the priority maps, 0x08 ingress rate limit,
	// 0x01 or 0x10 accepted-source MAC filters.
	uint32_t map_caps;
	uint32_t port_caps;           // 0x10 two tags, 0x40 shared slot bitmap, 0x80 native VLAN id, ...
	// Its switch: 0x100 VLAN channels through ioctls (GE_ESWCAP_VLAN_IOCTL),
	// 0x1000 a TPID table, 0x2000 an Ethernet-switch card.
	uint32_t switch_caps;
	uint32_t stats_a;             // the download's attribute groups; bit 0 also STP statistics
	uint32_t stats_b;             // bit 0: chassis-queue statistics
	uint32_t media_caps;          // 0x20 speed fixed, 0x40 mode fixed, ...
};
static_assert(offsetof(struct attrib_pic_ether_generic, ether_caps) == 0);
static_assert(offsetof(struct attrib_pic_ether_generic, sa_filter_limit) == 12);
static_assert(offsetof(struct attrib_pic_ether_generic, sa_filter_nolimit) == 16);
static_assert(offsetof(struct attrib_pic_ether_generic, tpid_limit) == 20);
static_assert(offsetof(struct attrib_pic_ether_generic, map_caps) == 36);
static_assert(offsetof(struct attrib_pic_ether_generic, switch_caps) == 44);
static_assert(offsetof(struct attrib_pic_ether_generic, stats_a) == 48);
static_assert(offsetof(struct attrib_pic_ether_generic, stats_b) == 52);
static_assert(offsetof(struct attrib_pic_ether_generic, media_caps) == 56);
static_assert(sizeof(struct attrib_pic_ether_generic) == 60);
inline constexpr uint32_t GE_ETHERCAP_SA_FILTERS = 0x08;
inline constexpr uint32_t GE_SWITCHCAP_TPIDS = 0x1000;
inline constexpr uint32_t GE_SWITCHCAP_ESW = 0x2000;

// For PIC drivers: 0, ENOMEM, EINVAL (key refused) or ENOENT (delete of
// an absent key).
int attrib_pic_store(uint32_t pic_type, uint32_t kind, uint16_t len, const void *data);
int attrib_pic_delete(uint32_t pic_type, uint32_t kind);
int attrib_port_store(uint32_t pic_type, uint16_t port_type, uint32_t kind, uint16_t len, const void *data);
int attrib_port_delete(uint32_t pic_type, uint16_t port_type, uint32_t kind);
// 0 and the value, or ENOENT and out untouched.
int attrib_pic_get(uint32_t pic_type, uint32_t kind, struct attrib_value *out);
int attrib_port_get(uint32_t pic_type, uint16_t port_type, uint32_t kind, struct attrib_value *out);

// Readers: a missing attribute reads as 0.
struct ifd_t;
struct pic;
uint32_t attrib_pic_get_generic_flags(uint16_t fpc, uint16_t pic_slot);
int attrib_pic_present(uint32_t pic_type);
int attrib_pic_is_pfe_based(const struct pic *p);
uint32_t attrib_pic_get_fr_flags(uint16_t fpc, uint16_t pic_slot);
int is_pic_inserts_src_mac(const struct ifd_t *ifd);
int attrib_pic_get_pppoe_flags(uint16_t fpc, uint16_t pic_slot, uint32_t *flags);
int attrib_pic_needs_ppp_info(uint32_t pic_type);
uint32_t attrib_pic_get_ppp_flags(uint16_t fpc, uint16_t pic_slot);
int attrib_pic_get_otn_flags(uint16_t fpc, uint16_t pic_slot, uint32_t *flags);
uint32_t attrib_port_get_generic_flags(uint32_t pic_type, uint16_t port_type);
uint32_t attrib_port_get_medias(uint32_t pic_type, uint16_t port_type);
int is_otn_supported(const struct ifd_t *ifd);

// The driver interface registry: one vector a media module publishes at
// load, read ever after. Each setter returns its argument; the multilink,
// services and services-multilink vectors and the inline link-services
// context are kept only on a platform that announces the feature (else
// the getter answers null). Vectors of modules not in this image are
// opaque here.
const void *if_pfe_drv_ml_set_apis(const void *apis);
const void *if_pfe_drv_ml_get_apis(void);
struct if_pfe_drv_apis;
const struct if_pfe_drv_apis *if_pfe_drv_ether_set_apis(const struct if_pfe_drv_apis *apis);
const struct if_pfe_drv_apis *if_pfe_drv_ether_get_apis(void);
const void *if_pfe_drv_dl_set_apis(const void *apis);
const void *if_pfe_drv_dl_get_apis(void);
const void *if_pfe_drv_atm_set_apis(const void *apis);
const void *if_pfe_drv_atm_get_apis(void);
const void *if_pfe_drv_sonet_apsg_set_apis(const void *apis);
const void *if_pfe_drv_sonet_apsg_get_apis(void);
const void *if_pfe_drv_controller_set_apis(const void *apis);
const void *if_pfe_drv_controller_get_apis(void);
const void *if_pfe_drv_rlsq_set_apis(const void *apis);
const void *if_pfe_drv_rlsq_get_apis(void);
const void *if_pfe_drv_rms_set_apis(const void *apis);
const void *if_pfe_drv_rms_get_apis(void);
struct if_pfe_ams_drv_apis;
const struct if_pfe_ams_drv_apis *if_pfe_drv_ams_set_apis(const struct if_pfe_ams_drv_apis *apis);
const struct if_pfe_ams_drv_apis *if_pfe_drv_ams_get_apis(void);
const void *if_pfe_drv_svcs_ml_set_apis(const void *apis);
const void *if_pfe_drv_svcs_ml_get_apis(void);
const void *if_pfe_drv_ps_set_apis(const void *apis);
const void *if_pfe_drv_ps_get_apis(void);
void *if_pfe_inline_lsq_set_pic_context(void *context);
void *if_pfe_inline_lsq_get_pic_context(void);
// The channelised-MIC families' card vectors a driver module registered
// (none in this kernel).
struct pic_vector;
const struct pic_vector *if_pfe_drv_chmic_8coc3_4coc12_set_pic_vectors(const struct pic_vector *v);
const struct pic_vector *if_pfe_drv_chmic_8coc3_4coc12_get_pic_vectors(void);
const struct pic_vector *if_pfe_drv_chmic_4coc3_2coc12_set_pic_vectors(const struct pic_vector *v);
const struct pic_vector *if_pfe_drv_chmic_4coc3_2coc12_get_pic_vectors(void);
const struct pic_vector *if_pfe_drv_chmic_1coc48_set_pic_vectors(const struct pic_vector *v);
const struct pic_vector *if_pfe_drv_chmic_1coc48_get_pic_vectors(void);
const struct pic_vector *if_pfe_drv_chmic_ds3_set_pic_vectors(const struct pic_vector *v);
const struct pic_vector *if_pfe_drv_chmic_ds3_get_pic_vectors(void);
// The platform's feature flags (0x1 multilink, 0x2 services).
bool if_pfe_platform_is_ml(void);
bool if_pfe_platform_is_svcs(void);

// A PIC's context list: entries ended by one whose context is null.
struct if_pfe_pic_ctx {
	uint16_t id;
	void *context;
};
void *if_pfe_get_pic_context(const struct if_pfe_pic_ctx *list, uint16_t id);

// What a card module's context of a port type offers the port download
// (any hook may be empty).
struct ifd_t;
struct pfe_peer_t;
struct if_pfe_pic_context {
	// Extra channel bits from the device's channel base.
	uint32_t (*chan_base)(struct ifd_t *ifd);
	// Run for each peer the device goes to: an errno.
	int (*ifd_peer_update)(struct ifd_t *ifd, struct pfe_peer_t *peer);
	// 0 when the peer is not to be given the device.
	int (*peer_filter)(struct pfe_peer_t *peer);
};
// The context of the device's card (its own, else the one at its FPC slot
// and pic_slot) for its port type, or null.
const struct if_pfe_pic_context *if_pfe_ifd_pic_context(const struct ifd_t *ifd, uint16_t pic_slot);

#endif
