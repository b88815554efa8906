// The encryption-services devices ("es-"): the interface of an engine's
// encryption services. The device is made here with its hooks (its units
// and families are the IPsec tunnel code's), and every tunnel-mode SA of
// one of its units takes a 16-bit cookie from the device's bitmap: encrypt
// SAs even, decrypt SAs odd, the two SAs of a tunnel mates (n, n ^ 1).
#include "sys/netpfe/ifmedia/if_pfe_es_dev.h"

#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_drvapi.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/ipsec_sadb.h"
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_es.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/netpfe/peer/pfe_modevent.h"
#include "sys/netpfe/stats/if_pfe_qstats.h"
#include "sys/nettnp/ttp.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

struct ifd_add_entry ifd_add_if_pfe_es;

const struct if_pfe_driver if_pfe_es_driver = { if_pfe_es_ifdconfig_tlv, if_pfe_es_ifdstat_ipc,
	nullptr };

namespace {

constexpr uint8_t ES_IFM_TYPE = 16, ES_IFM_LINK = 23, ES_IFM_MODE = 2, ES_ADDRLEN = 1;
constexpr uint8_t PIC_SLOT_MAX = 3;
constexpr uint32_t ES_FLAGS_NEW = 0x10 | 0x3;
constexpr uint32_t SENDQ_BYTES = 1250000, SENDQ_PKTS_MAX = 4166;

bool replica(void) { return if_platform()->is_rep != 0; }

struct if_pfe_es_ifd *es_of(struct ifd_t *ifd)
{
	return ifd != nullptr && ifd->ifd_pfe != nullptr && ifd->ifd_pfe->driver == &if_pfe_es_driver
	    ? reinterpret_cast<struct if_pfe_es_ifd *>(ifd)
	    : nullptr;
}

// The device record, its cookie map and its queue statistics go in this
// order.
void es_free(struct if_pfe_es_ifd *d)
{
	struct ifd_t *ifd = &d->ipsec.ifd;
	if_pfe_ifd_stats_free(ifd);
	if (d->sc.es_cookie_map != nullptr)
		free(d->sc.es_cookie_map, M_DEVBUF);
	if (ifd->ifd_pfe != nullptr)
		free(ifd->ifd_pfe, M_DEVBUF);
	free(d, M_DEVBUF);
}

bool bit_test(const uint8_t *map, uint32_t c) { return (map[c >> 3] >> (c & 7)) & 1; }
void bit_set(uint8_t *map, uint32_t c) { map[c >> 3] |= (uint8_t)(1u << (c & 7)); }
void bit_clear(uint8_t *map, uint32_t c) { map[c >> 3] &= (uint8_t)~(1u << (c & 7)); }

// Encrypt SAs take even cookies, decrypt SAs odd ones.
bool parity_fits(uint32_t c, bool is_encrypt) { return (c & 1) == (is_encrypt ? 0u : 1u); }

// The cookie map of the device an SA's family is on; logs and EINVAL when
// the device is no es device.
int sa_map(struct ipsec_sadb_entry *sa, uint8_t **map)
{
	struct ifl_t *ifl = sa->sadbe_iff->iff_ifl;
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	struct if_pfe_es_ifd *d = es_of(ifd);
	if (d == nullptr || d->sc.es_cookie_map == nullptr) {
		log(LOG_ERR, "CRYPTO: Failed to get config  for ifd %s\n", ifd != nullptr ? ifd->ifd_name : "");
		return EINVAL;
	}
	*map = d->sc.es_cookie_map;
	return 0;
}

// A cookie for a new SA, or IPSEC_COOKIES when none can be had.
uint32_t cookie_pick(struct ipsec_sadb_entry *sa, const uint8_t *map, bool is_encrypt)
{
	const char *fn = "if_pfe_es_cookie_alloc";
	if (replica()) {
		// The master's choice, as its replicated request carries it.
		uint32_t given = 0;
		if (!ipsec_sadb_rep_index(IPSEC_REP_COOKIE, &given))
			given = 0;
		if (parity_fits(given, is_encrypt) && given < IPSEC_COOKIES && !bit_test(map, given))
			return given;
		return IPSEC_COOKIES;
	}
	uint16_t mate = IPSEC_COOKIE_NONE;
	if (ipsec_if_get_sadb_cookie_mate(sa->sadbe_iff, is_encrypt ? 1 : 0, &mate) != 0) {
		const uint32_t want = (uint32_t)mate ^ 1u;
		const bool taken = want < IPSEC_COOKIES && bit_test(map, want);
		if (parity_fits(mate, !is_encrypt) && want < IPSEC_COOKIES && !taken)
			return want;
		log(LOG_ERR, "%s: mate cannot be allocated: cookie %d is_encrypt %d bit_test %d\n", fn, (int)want,
		    is_encrypt ? 1 : 0, taken ? 1 : 0);
		return IPSEC_COOKIES;
	}
	for (uint32_t g = 0; g < IPSEC_COOKIES; g++) {
		if (bit_test(map, g) || !parity_fits(g, is_encrypt))
			continue;
		const uint32_t m = g ^ 1u;
		if (m < IPSEC_COOKIES && !bit_test(map, m))
			return g;
	}
	log(LOG_ERR, "%s: cookie space exhausted: is_encrypt %d\n", fn, is_encrypt ? 1 : 0);
	return IPSEC_COOKIES;
}

} // namespace

struct if_pfe_es_softc *if_pfe_es_softc_of(struct ifd_t *ifd)
{
	struct if_pfe_es_ifd *d = es_of(ifd);
	return d != nullptr ? &d->sc : nullptr;
}

int if_pfe_es_ifdconfig_tlv(uint32_t, struct ifd_t *, const uint8_t *, const struct if_info_item *) { return 0; }

int if_pfe_es_ifd_add(const char *name, uint32_t len, void *varg)
{
	auto *arg = static_cast<struct ifd_add_arg *>(varg);
	struct ifd_req *req = arg != nullptr ? const_cast<struct ifd_req *>(arg->req) : nullptr;
	const struct ifd_attrs *a = req != nullptr ? req->attrs : nullptr;
	if (a == nullptr || name == nullptr || len == 0 || len > IFD_NAMELEN)
		return EINVAL;
	const struct ifmedia_t *m = &a->media;
	// Slot 255 is the routing engine's own device: its tunnels are
	// ciphered in the kernel and no engine is sent anything of it.
	if (m->ifm_fpc_slot >= if_platform()->max_fpc_slots && m->ifm_fpc_slot != 255) {
		log(LOG_CRIT, "if_pfe_es: Add attempted with bad nic %d/n", (int)m->ifm_fpc_slot);
		return EINVAL;
	}
	if (a->pic_slot > PIC_SLOT_MAX) {
		log(LOG_CRIT, "if_pfe_es: Add attempted with bad pic %d/n", (int)a->pic_slot);
		return EINVAL;
	}
	if (m->ifm_porttype != ES_PORTTYPE) {
		log(LOG_CRIT, "if_pfe_es: Add attempted with unknown port type\n");
		return EINVAL;
	}
	auto *d = static_cast<struct if_pfe_es_ifd *>(malloc(sizeof(struct if_pfe_es_ifd), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (d == nullptr)
		return ENOMEM;
	struct ifd_t *ifd = &d->ipsec.ifd;
	d->sc.es_cookie_map = static_cast<uint8_t *>(malloc(ES_COOKIE_MAP_BYTES, M_DEVBUF, M_NOWAIT | M_ZERO));
	if (d->sc.es_cookie_map == nullptr || if_pfe_ifd_attach(ifd, &if_pfe_es_driver) != 0) {
		es_free(d);
		return ENOMEM;
	}
	struct ifd_pfe *rec = ifd->ifd_pfe;
	rec->stat_tlv_len = ES_PFE_STAT_TLV_LEN;
	const bool rep = replica();
	// The hard down (bit 0) is the engines' to clear: the routing
	// engine's own device has none, so it starts only configured down.
	ifd->ifd_flags = rep ? req->dev_flags : m->ifm_fpc_slot == 255 ? ES_FLAGS_NEW & ~1u : ES_FLAGS_NEW;

	ifd->ifd_media = *m;
	ifd->ifd_media.ifm_type = ES_IFM_TYPE;
	ifd->ifd_media.ifm_link = ES_IFM_LINK;
	ifd->ifd_media.ifm_mode = ES_IFM_MODE;
	ifd->ifd_media.ifm_addrlen = ES_ADDRLEN;
	ifd->ifd_media.ifm_mtu = ES_MTU;
	if (a->blk != nullptr && a->blk->mtu == 0)
		const_cast<struct ifd_media_blk *>(a->blk)->mtu = ES_MTU;
	ifd->ifd_media.ifm_porttype = ES_PORTTYPE;
	ifd->ifd_media.ifm_pic_slot = a->pic_slot;
	ifd->ifd_media.ifm_speed = ES_SPEED;
	// The engines of the device's slot take its messages.
	const uint8_t fpc = m->ifm_fpc_slot;
	be64enc(d->sc.pfe_send_mask, fpc < 32 ? 1ull << fpc : 0);

	ifd->ifd_ifdconfig = if_pfe_es_ifdconfig;
	ifd->ifd_iflconfig = ipsec_iflconfig;
	ifd->ifd_iffconfig = ipsec_iffconfig;
	ifd->ifd_iffpointchange = if_generic_iffpointchange;
	// The unit's decapsulation next hop goes as an object-index item: the
	// backup routing engine's unit takes the index.
	ifd->ifd_iflitems = ipsec_iflinfo;
	ifd->ifd_devinfo = if_pfe_es_devinfo;
	ifd->ifd_output = if_pfe_ttp_output;
	ifd->ifd_statsop = if_pfe_es_stat;
	ifd->ifd_update = if_pfe_es_ifdupdate;

	memcpy(ifd->ifd_name, name, len);
	ifd->ifd_snmp_id = req->snmp_id;
	ifd->ifd_index = req->index;
	const uint32_t quarter = (uint32_t)nmbufs / 4;
	d->sc.sendq_bytes = SENDQ_BYTES;
	d->sc.sendq_pkts = quarter < SENDQ_PKTS_MAX ? quarter : SENDQ_PKTS_MAX;

	if (ifd->ifd_media.ifm_nqueues != 0) {
		if (int e = if_pfe_ifd_qstats_setup(ifd, ifd->ifd_media.ifm_nqueues, 0, 0)) {
			es_free(d);
			return e;
		}
	}
	if (ifd_attach(ifd) != 0) {
		es_free(d);
		return ENOMEM;
	}
	if (!rep)
		req->dev_flags |= 0x3;
	ifd_change(ifd, 8);
	if (int e = ifd->ifd_ifdconfig(ifd, IFR_CHANGE, req)) {
		ifd_detach(ifd);
		es_free(d);
		return e;
	}
	if (rec->opts.trace_flags & 0x2)
		log(LOG_DEBUG, "if_pfe_es: Added nic %d, pic %dport %d, chan %d, type %d(%s)\n", (int)fpc, (int)a->pic_slot,
		    (int)a->port, (int)a->channel, (int)ES_PORTTYPE, "ES");
	arg->ifd = ifd;
	return 0;
}

int if_pfe_es_ifdconfig(struct ifd_t *ifd, int op, void *request)
{
	switch (op) {
	case IFR_ADD:
		return EINVAL;
	case IFR_CHANGE:
		return if_pfe_ifdconfig_change(ifd, op, static_cast<const struct ifd_req *>(request));
	case IFR_DELETE: {
		struct if_pfe_es_ifd *d = es_of(ifd);
		if (d == nullptr)
			return EINVAL;
		// units first: the generic delete refuses a device that has any
		int e = if_pfe_ifdconfig_delete(ifd);
		if (e != 0)
			return e;
		free(d->sc.es_cookie_map, M_DEVBUF);
		d->sc.es_cookie_map = nullptr;
		free(d, M_DEVBUF);
		return 0;
	}
	case IFR_GET:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

int if_pfe_es_iflconfig(struct ifl_t *ifl, int op, void *arg)
{
	switch (op) {
	case IFR_ADD:
	case IFR_CHANGE:
		return if_pfe_iflconfig_change(ifl, op, static_cast<const struct ifl_cfg_req *>(arg));
	case IFR_DELETE:
		return if_pfe_iflconfig_delete(ifl, IFR_CHANGE, static_cast<const struct ifl_cfg_req *>(arg));
	case IFR_GET:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

int if_pfe_es_ifdupdate(struct ifd_t *ifd, void *peer, int)
{
	if (ifd == nullptr || peer == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "ptr != NULL && ifd != NULL", "sys/netpfe/if_pfe_es",
		    __LINE__);
	return 0;
}

int if_pfe_es_devinfo(struct ifd_t *ifd, struct ifd_devinfo_req *req)
{
	return if_pfe_devinfo_opt_block(req, ifd != nullptr && ifd->ifd_pfe != nullptr ? &ifd->ifd_pfe->opts : nullptr);
}

int if_pfe_es_sadb_config(struct ipsec_sadb_entry *sa, int op)
{
	if (sa == nullptr || sa->sadbe_mode != IPSEC_SADB_MODE_TUNNEL)
		return 0;
	const char *fn = "if_pfe_es_sadb_config";
	log(LOG_DEBUG, "CRYPTO:%s: op:%d SA:%.32s, spi:%x, proto:%d\n", fn, op, sa->sadbe_name, be32dec(&sa->sadbe_spi),
	    (int)sa->sadbe_proto);
	if (op != 1 && op != 3)
		return 0;
	if (ipsec_fam(sa->sadbe_iff) == nullptr) {
		if (op == 1)
			log(LOG_ERR, "CRYPTO:%s: No iff configured, SA index %d.\n", fn, (int)sa->sadbe_index);
		return ENXIO;
	}
	uint8_t *map = nullptr;
	if (int e = sa_map(sa, &map))
		return e;
	const bool is_encrypt = sa->sadbe_dir != IPSEC_SADB_DIR_IN;
	if (op == 1) {
		const uint32_t c = cookie_pick(sa, map, is_encrypt);
		if (c >= IPSEC_COOKIES) {
			log(LOG_ERR, "Could not allocate cookie: sa %d cookie %d\n", (int)sa->sadbe_index, (int)IPSEC_COOKIES);
			return EINVAL;
		}
		bit_set(map, c);
		sa->sadbe_cookie = (uint16_t)c;
		if (int e = ipsec_if_set_sadb_cookie(sa->sadbe_iff, sa, is_encrypt ? 1 : 0)) {
			log(LOG_ERR, "Could not allocate cookie: sa %d cookie %d\n", (int)sa->sadbe_index, (int)IPSEC_COOKIES);
			bit_clear(map, c);
			sa->sadbe_cookie = IPSEC_COOKIE_NONE;
			return e;
		}
		return 0;
	}
	if (sa->sadbe_cookie == IPSEC_COOKIE_NONE)
		return 0;
	if (ipsec_if_delete_sadb_cookie(sa->sadbe_iff, sa, is_encrypt ? 1 : 0) != 0)
		log(LOG_ERR, "Could not remove cookie: sa %d cookie %d\n", (int)sa->sadbe_index, (int)sa->sadbe_cookie);
	if (sa->sadbe_cookie < IPSEC_COOKIES)
		bit_clear(map, sa->sadbe_cookie);
	sa->sadbe_cookie = IPSEC_COOKIE_NONE;
	return 0;
}

int if_pfe_es_remove_cookie(struct ipsec_sadb_entry *sa)
{
	if (sa == nullptr || sa->sadbe_mode != IPSEC_SADB_MODE_TUNNEL)
		return 0;
	const char *fn = "if_pfe_es_remove_cookie";
	if (ipsec_fam(sa->sadbe_iff) == nullptr) {
		log(LOG_ERR, "CRYPTO:%s: No iff configured, SA index %d.\n", fn, (int)sa->sadbe_index);
		return ENXIO;
	}
	uint8_t *map = nullptr;
	if (int e = sa_map(sa, &map))
		return e;
	if (sa->sadbe_cookie >= IPSEC_COOKIES) {
		log(LOG_ERR, "CRYPTO(%s): could not remove cookie id: %d\n", fn, (int)sa->sadbe_cookie);
		return EINVAL;
	}
	bit_clear(map, sa->sadbe_cookie);
	return 0;
}

int if_pfe_es_attach(void)
{
	strlcpy(ifd_add_if_pfe_es.name, "es-", sizeof(ifd_add_if_pfe_es.name));
	ifd_add_if_pfe_es.add = if_pfe_es_ifd_add;
	ifd_add_register(&ifd_add_if_pfe_es);
	ipsec_es_hooks.sadb_config = if_pfe_es_sadb_config;
	ipsec_es_hooks.remove_cookie = if_pfe_es_remove_cookie;
	return 0;
}

namespace {

int if_pfe_es_modevent(struct module *, int event, void *argument)
{
	return pfe_modevent_load_once("if_pfe_es", event, argument);
}

moduledata_t if_pfe_es_mod = { "if_pfe_es", if_pfe_es_modevent, reinterpret_cast<void *>(if_pfe_es_attach) };

} // namespace

DECLARE_MODULE(if_pfe_es, if_pfe_es_mod, SI_SUB_PSEUDO, SI_ORDER_ANY);
