// The encryption-services device of the engines' driver: what its add
// refuses (leaving no memory behind), the device it makes, its operations
// table and device information, and the SA database's calls for SAs that
// have no tunnel family.
#include "sys/msgbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/ipsec_sadb.h"
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_es_dev.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/netpfe/ge_fixture.h"

using namespace getest;

namespace {

struct ifd_attrs es_attrs(uint16_t porttype, uint8_t pic)
{
	struct ifd_attrs a = {};
	a.media.ifm_porttype = porttype;
	a.media.ifm_fpc_slot = 255;
	a.pic_slot = pic;
	return a;
}

bool logged_since(u_int seq, const char *text)
{
	static char buf[8192];
	kt_msgbuf_since(seq, buf, sizeof(buf));
	return strstr(buf, text) != nullptr;
}

} // namespace

KTEST(EsDevice, RefusedAddsLeaveNothing)
{
	su_ctx su;
	struct bad_case {
		uint16_t porttype;
		uint8_t pic;
		const char *logged;
	};
	// the PIC's line ends without a newline: the next line closes it
	const bad_case cases[] = {
		{ 31, 4, "if_pfe_es: Add attempted with bad pic 4/n" },
		{ 13, 0, "if_pfe_es: Add attempted with unknown port type" },
	};
	int fd = kt_klog_open();
	KT_ASSERT_TRUE(fd >= 0);
	const u_int seq = msgbufp->write_seq;
	const uint64_t before = malloc_type_inuse(M_DEVBUF);
	for (const bad_case &c : cases) {
		struct ifd_attrs a = es_attrs(c.porttype, c.pic);
		struct ifd_req r = port_req("es-9/0/0", &a);
		struct ifd_t *out = nullptr;
		KT_EXPECT_EQ(ifd_request(IFR_ADD, &r, &out), EINVAL);
		KT_EXPECT_EQ(ifd_find("es-9/0/0", 8), nullptr);
	}
	KT_EXPECT_EQ(malloc_type_inuse(M_DEVBUF), before);
	for (const bad_case &c : cases)
		KT_EXPECT_TRUE(logged_since(seq, c.logged));
	kt_klog_close(fd);
}

KTEST(EsDevice, TheDeviceItsOperationsAndItsInformation)
{
	su_ctx su;
	const uint64_t before = malloc_type_inuse(M_DEVBUF);
	struct ifd_attrs a = es_attrs(ES_PORTTYPE, 0);
	struct ifd_req r = port_req("es-9/0/0", &a);
	struct ifd_t *d = nullptr;
	KT_ASSERT_EQ(ifd_request(IFR_ADD, &r, &d), 0);
	KT_ASSERT_NE(d, nullptr);
	struct if_pfe_es_softc *sc = if_pfe_es_softc_of(d);
	KT_ASSERT_NE(sc, nullptr);
	KT_EXPECT_NE(sc->es_cookie_map, nullptr);
	KT_EXPECT_TRUE(d->ifd_pfe->driver == &if_pfe_es_driver);
	KT_EXPECT_EQ(d->ifd_pfe->stat_tlv_len, ES_PFE_STAT_TLV_LEN);
	KT_EXPECT_EQ(d->ifd_media.ifm_type, 16);
	KT_EXPECT_EQ(d->ifd_media.ifm_link, 23);
	KT_EXPECT_EQ(d->ifd_media.ifm_mtu, ES_MTU);
	KT_EXPECT_EQ(d->ifd_media.ifm_speed, ES_SPEED);
	KT_EXPECT_TRUE(d->ifd_iflconfig == ipsec_iflconfig);
	// the routing engine's own device: no engine, no send mask
	for (uint8_t b : sc->pfe_send_mask)
		KT_EXPECT_EQ(b, 0);

	// The operations: a second add is refused, a query answered, the rest
	// not this device's.
	KT_EXPECT_EQ(if_pfe_es_ifdconfig(d, IFR_ADD, &r), EINVAL);
	KT_EXPECT_EQ(if_pfe_es_ifdconfig(d, IFR_GET, nullptr), 0);
	KT_EXPECT_EQ(if_pfe_es_ifdconfig(d, 9, nullptr), EOPNOTSUPP);
	KT_EXPECT_EQ(if_pfe_es_iflconfig(nullptr, 9, nullptr), EOPNOTSUPP);
	int peer = 0;
	KT_EXPECT_EQ(if_pfe_es_ifdupdate(d, &peer, 1), 0);
	KT_EXPECT_EQ(if_pfe_es_ifdconfig_tlv(7, d, nullptr, nullptr), 0);

	// Device information: no plain TLV area, no other format; the items
	// need the reply's chain.
	struct ifd_devinfo_req q = {};
	const uint8_t formats[] = { 0, 255, 1 };
	for (uint8_t f : formats) {
		q.format = f;
		KT_EXPECT_EQ(if_pfe_es_devinfo(d, &q), 0);
	}
	KT_EXPECT_EQ(q.format, IFD_DEVINFO_TLV);
	q.format = 2;
	KT_EXPECT_EQ(if_pfe_es_devinfo(d, &q), EOPNOTSUPP);
	q.format = IFD_DEVINFO_ITEMS;
	KT_EXPECT_EQ(if_pfe_es_devinfo(d, &q), EINVAL);

	struct ifd_req del = port_req("es-9/0/0", nullptr);
	KT_EXPECT_EQ(ifd_request(IFR_DELETE, &del, nullptr), 0);
	KT_EXPECT_EQ(ifd_find("es-9/0/0", 8), nullptr);
	KT_EXPECT_EQ(malloc_type_inuse(M_DEVBUF), before);
}

// An SA of another mode is not the driver's; a tunnel SA without a family
// has no device to take a cookie from.
KTEST(EsDevice, SasWithoutATunnelFamily)
{
	struct ipsec_sadb_entry sa = {};
	strlcpy(sa.sadbe_name, "east", sizeof(sa.sadbe_name));
	sa.sadbe_cookie = 0xffff;
	sa.sadbe_mode = 1;
	KT_EXPECT_EQ(if_pfe_es_sadb_config(&sa, 1), 0);
	KT_EXPECT_EQ(if_pfe_es_remove_cookie(&sa), 0);
	sa.sadbe_mode = IPSEC_SADB_MODE_TUNNEL;
	sa.sadbe_index = 7;
	int fd = kt_klog_open();
	KT_ASSERT_TRUE(fd >= 0);
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(if_pfe_es_sadb_config(&sa, 1), ENXIO);
	KT_EXPECT_TRUE(logged_since(seq, "CRYPTO:if_pfe_es_sadb_config: No iff configured, SA index 7."));
	KT_EXPECT_EQ(if_pfe_es_sadb_config(&sa, 3), ENXIO);
	KT_EXPECT_EQ(if_pfe_es_sadb_config(&sa, 2), 0);
	seq = msgbufp->write_seq;
	KT_EXPECT_EQ(if_pfe_es_remove_cookie(&sa), ENXIO);
	KT_EXPECT_TRUE(logged_since(seq, "CRYPTO:if_pfe_es_remove_cookie: No iff configured, SA index 7."));
	KT_EXPECT_EQ(sa.sadbe_cookie, 0xffff);
	kt_klog_close(fd);
}
