#ifndef _NETPFE_IFMEDIA_IF_PFE_ES_DEV_H_
#define _NETPFE_IFMEDIA_IF_PFE_ES_DEV_H_
// The encryption-services devices ("es-", port type 31): their creation,
// their hooks and driver record, and the engines' SA cookies of each
// device. The PKCS relay, the SA download and the statistics exchange are
// the interface download's (sys/netpfe/ifdl/if_pfe_es.cc).
//
// Locks: none of its own; configuration and cookies run in the
// routing-socket request path.
#include <cstdint>

#include "sys/netinet/ipsec/if_ipsec.h"

struct ifd_t;
struct ifl_t;
struct ifd_devinfo_req;
struct ipsec_sadb_entry;
struct if_pfe_driver;

inline constexpr uint16_t ES_PORTTYPE = 31;
inline constexpr uint32_t ES_COOKIE_MAP_BYTES = IPSEC_COOKIES / 8;
inline constexpr uint32_t ES_MTU = 3900;
inline constexpr uint64_t ES_SPEED = 800000000ull;
inline constexpr uint32_t ES_PFE_STAT_TLV_LEN = 10572;

// The es part of the device record.
struct if_pfe_es_softc {
	uint8_t *es_cookie_map;            // ES_COOKIE_MAP_BYTES, M_DEVBUF; bit n: cookie n taken
	// The engine's "re_cnt" and "auth_fail_cnt", then both at the last clear.
	uint32_t es_crypto_cnt[4];
	uint8_t pfe_send_mask[8];          // big-endian: the bit of the device's slot; TLV 5 of a read
	uint32_t sendq_bytes, sendq_pkts;  // the host send queue's limits
};

// One allocation: the IPsec device (its ifd first) and the es part.
struct if_pfe_es_ifd {
	struct ipsec_ifd ipsec;
	struct if_pfe_es_softc sc;
};

extern const struct if_pfe_driver if_pfe_es_driver;

// The es part of an es device, null for any other device.
struct if_pfe_es_softc *if_pfe_es_softc_of(struct ifd_t *ifd);

int if_pfe_es_ifd_add(const char *name, uint32_t len, void *arg);
int if_pfe_es_ifdconfig(struct ifd_t *ifd, int op, void *request);
int if_pfe_es_iflconfig(struct ifl_t *ifl, int op, void *arg);
int if_pfe_es_ifdupdate(struct ifd_t *ifd, void *peer, int op);
int if_pfe_es_devinfo(struct ifd_t *ifd, struct ifd_devinfo_req *req);
int if_pfe_es_ifdconfig_tlv(uint32_t type, struct ifd_t *ifd, const uint8_t *tlv, const struct if_info_item *item);

// The SA database's request: a tunnel-mode SA's engine cookie taken on add
// (1) and given back on delete (3); an errno.
int if_pfe_es_sadb_config(struct ipsec_sadb_entry *sa, int op);
// The family lets a tunnel-mode SA's cookie go; an errno.
int if_pfe_es_remove_cookie(struct ipsec_sadb_entry *sa);

int if_pfe_es_attach(void);

#endif
