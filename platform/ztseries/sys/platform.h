#ifndef _ZTSERIES_PLATFORM_H_
#define _ZTSERIES_PLATFORM_H_

// Platform identification of the product line and the routing-engine
// operations table.
#include "sys/linker_set.h"
#include "sys/platform_hooks.h"     // what generic code calls of the platform
#include "sys/sysctl.h"
#include "sys/types.h"

// One board family of the product line (placed in set_ztseries_productlines).
struct ztseries_productline {
	const char *name;
	int (*match)(uint32_t board_id);     // 0 when the board is of this family, else 6
	void (*init)(uint32_t board_id);
	void (*wdog)(int op);                 // operations 1 to 4
};
SET_DECLARE(ztseries_productlines, struct ztseries_productline);

inline constexpr int RE_MAC_TYPES = 6;

// One internal interface of a MAC type: the interface at a location gets
// the type's prefix and this unit number once it is assigned.
struct re_mac_map {
	uint32_t location;                    // 0 to 7; 255 ends a list
	uint8_t assigned;
	uint8_t unit;
};

// Routing-engine operations table.
struct qzv_re_info {
	uint8_t cap_flags0;                   // bit 3 extended memory test, 4 thermal control, 6 next boot follows current
	uint8_t cap_flags1;
	uint8_t cap_flags2;                   // bit 4 disks may leave the boot mask
	uint8_t cap_flags3;                   // bit 1 TNP server addressing, 4 root from boot device
	uint8_t zero_mask_flag;
	uint32_t boot_disk_ids[4];
	uint16_t name_table_id;
	const char *manufacturer;
	void (*init_re_serialid)(void);
	int (*vkb_restart_fn)(void);
	void (*set_reboot_reason)(void);
	void (*set_bootdevs)(uint32_t mask);
	uint32_t (*get_bootdevs)(void);
	void (*set_nextboot)(uint32_t dev);
	uint32_t (*get_nextboot)(void);
	int (*set_boot_success)(void);
	int (*determine_currbootdev)(void);
	void (*dog_drvinit)(void);
	int (*panic_on_wdog_timeout)(void);
	void (*gpio_init)(void);
	int (*mmopen)(void **handle);
	int (*mmclose)(void);
	void (*enable_fpga_int15)(void);
	void (*write_cmos_reboot_reason)(int reason);
	int (*set_group)(void);
	int (*smb_error_recovery)(void);
	struct re_mac_map *mac_maps[RE_MAC_TYPES];
	void (*set_etherinfo)(int, int, int, int);
	int (*tcc_get)(void);
	void (*tcc_set)(int);
	int (*mem_test_get)(void);
	void (*mem_test_set)(int);
	uint8_t boot_list_flag;
	void (*usb_hook)(int);
	uint8_t disk_flags;
	void (*pre_reboot_hook)(void);
};

extern struct qzv_re_info *this_re;
extern uint32_t assmid;
extern uint32_t qzv_re_type;
extern char re_name[64];
extern char re_model[64];
extern int ztseries_diagnostics;
extern void (*ztseries_wdog)(int op);
extern int watchdog_state;
extern char currbootdev[32];
extern char qzv_mgmt_ifd_name[60];        // hw.re.mgmt_ifd_name
extern int qzv_vc_enabled;
extern int zt1100_cpu_init_done;
extern uint32_t hw_lc_issuboot;
extern uint32_t qzv_reboot_reason;
extern int wdog_countdown;
extern uint64_t hw_512binstalledmem;
extern int platform_sysctl_hw_512bmem;
extern const char kern_ident[];

// The kernel's watchdog hook: -5 each tick, -3 re-arm, -2 panic, -1 started, 0 stop.
extern void (*dogreset)(int time);

int platform_early_bootinit(void);
struct qzv_re_info *qzv_get_re_info(void);
void qzv_set_re_name(const char *name);
void qzv_re_set_mgmt_ifd_name(const char *name, int unit);
void qzv_set_vc_enabled(int on);
void qzv_dog_drvinit(void);
void select_re_name(uint16_t board_id);
void ztseries_set_re_type(uint32_t *board_id);
void platform_early_set_misc(void);
void zt25xx_set_iomem_params(uint32_t virtaddr, uint32_t size);

// The product line's platform module.
struct module;
int platform_modevent(struct module *module, int event, void *arg);
void platform_set_prodinfo(void);
extern int usb_status;
SYSCTL_DECL(_hw_re);
int ztseries_determine_currbootdev(void);
void ztseries_wdog_init(void);
void ztseries_dogreset(int time);
void ztseries_wdog_stub(int op);
int ztseries_get_hw_board_revid(void);
int ztseries_get_hw_w71_m2_type(void);
void zt1100_cpu_init(void);

int zt1100_match(uint32_t id);
void zt1100_init(uint32_t id);
void zt1100_wdog(int op);
void zt1100_set_reboot_reason(void);
int zt1400_match(uint32_t id);
void zt1400_init(uint32_t id);
void zt1400_wdog(int op);
void zt1400_set_reboot_reason(void);

// The final shutdown handler: an overheated or frozen board switches itself
// off through the system logic.
void overheat_off(void *arg, int howto);

// Host packets over IP: the IPv4 destination (host order) of a device's
// host packets, 0 or ENOENT when no peer serves its slot; and the output of
// those addressed to this engine itself (consumes the packet).
struct ifd_t;
struct ifl_t;
struct mbuf;
int platform_get_ttp_ip_output_addr(struct ifd_t *ifd, struct ifl_t *ifl, uint32_t *out);
int platform_localttp_ip_output(struct mbuf *m);
// The internal routing interface's IPv4 addresses (128/2, network byte
// order) of this engine's and the chassis server's TNP addresses. The
// chassis server's counts as this engine's only while it is master or
// backup.
uint32_t platform_get_iri_ipv4_local_addr(void);
uint32_t platform_get_iri_ipv4_chassis_server(void);
bool platform_iri_ipv4_addr_is_local(uint32_t addr);

// Peer reconnection policy of the product line's boards.
struct pfe_peer_t;
bool zt_pfepeer_reconn_allowed(struct pfe_peer_t *peer);
// Packet tag 61 from a level-0 control message of type 122.
void zt_parse_cmsg_to_packet_tag(const void *cmsg, const void *arg, struct mbuf *m);

// The management bridge: the virtual bridge interface's station address
// 00:0b:ca:fe:00:<RE slot> and MTU (10240), and the MTU given to the bridge
// (1576, 1572 without bme_tnp); 0.
int zt_virtual_bme_extract_mac_addr(uint8_t *mac);
int zt_virtual_bme_extract_mtu(uint32_t *mtu);
int zt_bme_extract_mtu(uint32_t *mtu);

// The engine's TNP source address; host-bound packets that are rate
// limited (1): TNP ones except hello (protocol 1) and RDP (3), named by
// the low nibble of the header's first byte; every IPv4, ARP and bridge one.
uint32_t zt_tnp_src_addr(void);
int zt_platform_is_tnp_ratelimit(const uint8_t *tnp_hdr);
int zt_platform_is_ipv4_ratelimit(const struct mbuf *m);
int zt_platform_is_arp_ratelimit(const struct mbuf *m);
int zt_platform_is_bridge_ratelimit(const struct mbuf *m);

// Aggregate trunk ids (128, one bit each; the board step keeps 0 to 15
// for itself), made by the board step; null before it ran.
inline constexpr uint32_t ZT_TRUNK_IDS = 128;
extern uint8_t *zt_trunk_id_bitmap;
bool zt_trunk_id_in_use(uint32_t id);

#endif
