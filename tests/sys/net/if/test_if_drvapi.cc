// The driver interface: the send queue's limits and overflow, queue limits
// from a rate, link state, the multicast list and the media record.
#include "sys/mbuf.h"
#include "sys/net/if/if_drvapi.h"
#include "sys/proc.h"
#include "sys/sys/errno.h"
#include "tests/native/syscall_hosted.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_console.h"

namespace {

int starts;
void start(struct ifd_t *) { starts++; }

struct mbuf *packet(int len)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = len;
	return m;
}

int changes;
int change_result;
int media_change(struct ifd_t *)
{
	changes++;
	return change_result;
}

} // namespace

KTEST(IfDrvapi, SendQueueTakesOneBeyondItsLimitsThenDrops)
{
	struct ifd_t *ifd = if_alloc();
	if_initmtx(ifd);
	ifd->ifd_drv->start = start;
	ifd->ifd_drv->snd.ifq_maxlen = 1000;
	ifd->ifd_drv->snd.ifq_maxpkts = 10;
	starts = 0;
	KT_EXPECT_EQ(talvo_devoutput(ifd, packet(1000)), 0);
	KT_EXPECT_EQ(starts, 0);                       // the driver is not running
	if_setdrvflagbits(ifd, IFD_DRV_RUNNING, 0);
	KT_EXPECT_EQ(talvo_devoutput(ifd, packet(10)), 0);
	KT_EXPECT_NE(if_getdrvflags(ifd) & IFD_DRV_OACTIVE, 0);
	KT_EXPECT_EQ(starts, 1);
	for (int i = 0; i < 3; i++)
		KT_EXPECT_EQ(talvo_devoutput(ifd, packet(10)), ENOBUFS);
	KT_EXPECT_EQ(ifd->ifd_drv->snd.ifq_drops, 3);
	KT_EXPECT_EQ(ifd->ifd_drv->snd.ifq_pkts, 2u);
	KT_EXPECT_EQ(if_sendq_full(ifd), 1);
	// The driver drains and clears the flag.
	struct mbuf *m = if_dequeue(ifd);
	KT_ASSERT_NE(m, nullptr);
	KT_EXPECT_EQ(m->m_pkthdr.len, 1000);
	m_freem(m);
	if_setdrvflagbits(ifd, 0, IFD_DRV_OACTIVE);
	KT_EXPECT_EQ(talvo_devoutput(ifd, packet(10)), 0);
	KT_EXPECT_EQ(if_sendq_prepend(ifd, packet(5)), 0);
	m = if_dequeue(ifd);
	KT_EXPECT_EQ(m->m_pkthdr.len, 5);
	m_freem(m);
	while ((m = if_dequeue(ifd)) != nullptr)
		m_freem(m);
	KT_EXPECT_EQ(if_sendq_empty(ifd), 1);
	KT_EXPECT_EQ(is_sendq_empty(ifd), 1);

	if_setqlimits(ifd, 100000000);
	KT_EXPECT_EQ(ifd->ifd_drv->snd.ifq_maxlen, 1250000u);
	uint32_t cap = (uint32_t)nmbufs / 4;
	KT_EXPECT_EQ(ifd->ifd_drv->snd.ifq_maxpkts, cap < 4166u ? cap : 4166u);
	mtx_destroy(&ifd->ifd_drv->snd.ifq_mtx);
	if_free(ifd);
}

KTEST(IfDrvapi, LinkStateAndMulticastList)
{
	struct ifd_t *ifd = if_alloc();
	// A stopped driver: the flags change, nothing is reported.
	if_link_state_change(ifd, 1);
	KT_EXPECT_NE(if_getdrvflags(ifd) & IFD_DRV_LINKDOWN, 0);
	KT_EXPECT_EQ(ifd->ifd_flags & IFD_HARD_DOWN, IFD_HARD_DOWN);
	if_link_state_change(ifd, 2);
	KT_EXPECT_EQ(if_getdrvflags(ifd) & IFD_DRV_LINKDOWN, 0);
	KT_EXPECT_EQ(ifd->ifd_flags & IFD_HARD_DOWN, 0u);
	// The multicast entries of the filter list, up to the maximum.
	static struct i802_filter_entry e[3] = {};
	const uint8_t a[3][6] = { { 1, 0, 0x5e, 0, 0, 1 }, { 2, 0, 0, 0, 0, 2 }, { 1, 0, 0x5e, 0, 0, 3 } };
	for (int i = 0; i < 3; i++) {
		memcpy(e[i].addr, a[i], 6);
		e[i].flags = i == 1 ? 0 : 0x2;
		e[i].next = i < 2 ? &e[i + 1] : nullptr;
	}
	uint8_t out[4][6];
	int n = -1;
	KT_EXPECT_EQ(if_setupmultiaddr(ifd, out, &n, 4), 0);
	KT_EXPECT_EQ(n, 0);
	ifd->ifd_filter.root = &e[0];
	KT_EXPECT_EQ(if_setupmultiaddr(ifd, out, &n, 4), 0);
	KT_EXPECT_EQ(n, 2);
	KT_EXPECT_EQ(out[1][5], 3);
	KT_EXPECT_EQ(if_setupmultiaddr(ifd, out, &n, 1), 0);
	KT_EXPECT_EQ(n, 1);
	ifd->ifd_filter.root = nullptr;
	if_free(ifd);
}

KTEST(IfDrvapi, MediaRecord)
{
	KT_EXPECT_EQ(ifmedia_baudrate(0x123), 10000000u);
	KT_EXPECT_EQ(ifmedia_baudrate(52), 10000000000ull);
	KT_EXPECT_EQ(ifmedia_baudrate(0x7f), 0u);
	struct ifd_t *ifd = if_alloc();
	static struct ifmedia ifm;
	ifmedia_init(&ifm, 0, media_change, nullptr);
	const uint32_t words[] = { 0x20 | 6, 0x20 | 5, 0x20 | 16 };
	for (uint32_t w : words)
		ifmedia_add(&ifm, w, 0, nullptr);
	ifmedia_set(&ifm, words[1]);
	KT_EXPECT_EQ(ifm.cur_entry->entry_media, words[1]);

	// Set: no match, a change the driver refuses, a change it takes.
	uint8_t set[76] = {};
	uint32_t w = 0x20 | 9;
	memcpy(set + 60, &w, 4);
	KT_EXPECT_EQ(ifmedia_ioctl(ifd, set, &ifm, SIOCSIFMEDIA), ENXIO);
	w = words[2];
	memcpy(set + 60, &w, 4);
	change_result = EIO;
	KT_EXPECT_EQ(ifmedia_ioctl(ifd, set, &ifm, SIOCSIFMEDIA), EIO);
	KT_EXPECT_EQ(ifm.cur_entry->entry_media, words[1]);
	change_result = 0;
	KT_EXPECT_EQ(ifmedia_ioctl(ifd, set, &ifm, SIOCSIFMEDIA), 0);
	KT_EXPECT_EQ(ifm.cur_entry->entry_media, words[2]);
	KT_EXPECT_EQ(changes, 2);
	KT_EXPECT_EQ(ifmedia_ioctl(ifd, set, &ifm, 0xc04c6999), EINVAL);
	KT_EXPECT_EQ(ifmedia_ioctl(nullptr, set, &ifm, SIOCSIFMEDIA), EINVAL);

	// Get: count 0 gives the number of entries; a smaller count copies
	// that many and says more were left.
	uvaddr_t list;
	KT_ASSERT_EQ(hosted_user_alloc(4096, &list), 0);
	struct ifmediareq r = {};
	KT_ASSERT_EQ(ifmedia_ioctl(ifd, &r, &ifm, SIOCGIFMEDIA), 0);
	KT_EXPECT_EQ(r.req_count, 3);
	KT_EXPECT_EQ(r.req_current, words[2]);
	r.req_count = 2;
	r.req_list = list;
	KT_EXPECT_EQ(ifmedia_ioctl(ifd, &r, &ifm, SIOCGIFMEDIA), E2BIG);
	KT_EXPECT_EQ(r.req_count, 2);
	uint32_t got[2];
	KT_ASSERT_EQ(copyin(list, got, sizeof(got)), 0);
	KT_EXPECT_EQ(got[0], words[2]);      // the newest first
	r.req_count = 5;
	KT_EXPECT_EQ(ifmedia_ioctl(ifd, &r, &ifm, SIOCGIFMEDIA), 0);
	KT_EXPECT_EQ(r.req_count, 3);
	r.req_count = -1;
	KT_EXPECT_EQ(ifmedia_ioctl(ifd, &r, &ifm, SIOCGIFMEDIA), EINVAL);
	r.req_count = 3;
	r.req_list = 0x00f00000;
	KT_EXPECT_EQ(ifmedia_ioctl(ifd, &r, &ifm, SIOCGIFMEDIA), EFAULT);
	ifmedia_removeall(&ifm);
	KT_EXPECT_EQ(ifmedia_match(&ifm, words[0], 0), nullptr);
	if_free(ifd);
}

namespace {

int inputs;
void count_input(struct ifd_t *, struct mbuf *m)
{
	inputs++;
	m_freem(m);
}

} // namespace

KTEST(IfDrvapi, AccessorsReachTheirFields)
{
	struct ifd_t *ifd = if_alloc();
	KT_ASSERT_TRUE(ifd != nullptr && ifd->ifd_drv != nullptr);
	int softc;
	KT_EXPECT_EQ(if_setflags(ifd, 0x81), 0);
	KT_EXPECT_EQ(if_getflags(ifd), 0x81u);
	KT_EXPECT_EQ(if_setmtu(ifd, 1514), 0);
	KT_EXPECT_EQ(if_getmtu(ifd), 1514u);
	KT_EXPECT_EQ(if_setsoftc(ifd, &softc), 0);
	KT_EXPECT_TRUE(if_getsoftc(ifd) == &softc);
	KT_EXPECT_EQ(if_setindex(ifd, 77), 0);
	KT_EXPECT_EQ(if_getifidx(ifd), 77);
	KT_EXPECT_EQ(if_setbaudrate(ifd, 0xffffffffu), 0);
	KT_EXPECT_EQ(ifd->ifd_drv->baudrate, 0xffffffffull);   // widened, not sign-extended
	KT_EXPECT_EQ(if_setlinkflags(ifd, 0x1234), 0);
	KT_EXPECT_EQ(if_setlinksel(ifd, 9), 0);
	KT_EXPECT_EQ(if_settimer(ifd, 5), 0);
	KT_EXPECT_EQ(ifd->ifd_drv->timer, 5);
	KT_EXPECT_EQ(if_initmedia(ifd), 0);
	KT_EXPECT_EQ(ifd->ifd_media.ifm_fpc_slot, 255);
	KT_EXPECT_EQ(ifd->ifd_drv->baudrate, 0u);
	KT_EXPECT_EQ(ifd->ifd_drv->linksel, 0);
	KT_EXPECT_EQ(ifd->ifd_drv->linkflags, 0);
	KT_EXPECT_TRUE(if_getiflogical(ifd) == nullptr);

	// Counters: the inc forms add signed counts, the set forms store
	// sign-extended values.
	struct {
		enum ifd_counter c;
		void (*op)(struct ifd_t *, int32_t);
		int32_t n;
		uint64_t want;
	} cases[] = {
		{ IFC_IPACKETS, [](struct ifd_t *d, int32_t n) { (void)if_incipackets(d, n); }, 3, 3 },
		{ IFC_OPACKETS, [](struct ifd_t *d, int32_t n) { (void)if_incopackets(d, n); }, 4, 4 },
		{ IFC_IERRORS, [](struct ifd_t *d, int32_t n) { (void)if_incierrors(d, n); }, 2, 2 },
		{ IFC_OERRORS, [](struct ifd_t *d, int32_t n) { (void)if_incoerrors(d, n); }, 1, 1 },
		{ IFC_IQDROPS, [](struct ifd_t *d, int32_t n) { (void)if_inciqdrops(d, n); }, 6, 6 },
		{ IFC_IBYTES, if_incibytes, 1500, 1500 },
		{ IFC_IRESOURCE, if_inciresourcerrors, 7, 7 },
		{ IFC_IDISCARDS, if_incidiscards, 8, 8 },
		{ IFC_IPACKETS, [](struct ifd_t *d, int32_t n) { (void)if_incipackets(d, n); }, -1, 2 },
		{ IFC_IERRORS, [](struct ifd_t *d, int32_t n) { (void)if_setierrors(d, n); }, 9, 9 },
		{ IFC_COLLISIONS, [](struct ifd_t *d, int32_t n) { (void)if_setcollisions(d, n); }, -1, ~0ull },
		{ IFC_OERRORS, if_setoerrors, 11, 11 },
		{ IFC_IPACKETS, if_setipackets, 12, 12 },
		{ IFC_OPACKETS, if_setopackets, 13, 13 },
		{ IFC_IBYTES, if_setibytes, 14, 14 },
		{ IFC_OBYTES, if_setobytes, -2, ~1ull },
		{ IFC_IMCASTS, if_setimcasts, 16, 16 },
	};
	for (const auto &c : cases) {
		c.op(ifd, c.n);
		if (if_counter(ifd, c.c) != c.want)
			ktest_fail(__FILE__, __LINE__, "counter %d after %d: %llu", (int)c.c, c.n,
			    (unsigned long long)if_counter(ifd, c.c));
	}

	// Input goes to the driver's routine; the receiving unit is cleared.
	ifd->ifd_drv->input = count_input;
	struct mbuf *m = packet(60);
	m->m_pkthdr.rcvidx = 70;
	if_setrcvif(m, ifd);
	KT_EXPECT_EQ(m->m_pkthdr.rcvidx, 0u);
	inputs = 0;
	KT_EXPECT_EQ(if_input(ifd, m), 0);
	KT_EXPECT_EQ(inputs, 1);
	if_free(ifd);
}

// Setup routines of test drivers, found by their names. The last one is
// what a driver name one character too long would find once cut to the
// symbol area.
void kt_setup_interface_talvo(struct ifd_t *) {}
void kt7char_setup_interface_talvo(struct ifd_t *) {}
void abcdefgh_setup_interface_talv(struct ifd_t *) {}

KTEST(IfDrvapi, InitnameNamesTheDeviceAndFindsItsSetupRoutine)
{
	char long_driver[80];
	memset(long_driver, 'x', 70);
	long_driver[70] = '\0';
	struct name_case {
		const char *driver;
		int unit;
		const char *ifname;      // null: the name cut to 59 characters
		void *setup;
		const char *message;
	};
	const name_case cases[] = {
		{"kt", 3, "kt3", (void *)&kt_setup_interface_talvo, nullptr},
		{"kt7char", 12, "kt7char12", (void *)&kt7char_setup_interface_talvo, nullptr},   // fills the area
		{"nodrv", 0, "nodrv0", nullptr, "symbol lookup nodrv_setup_interface_talvo failed\n"},
		{"abcdefgh", 1, "abcdefgh1", nullptr, "symbol lookup abcdefgh_setup_interface_talvo failed\n"},
		{long_driver, 7, nullptr, nullptr, nullptr},
	};
	for (const name_case &c : cases) {
		struct ifd_t *ifd = if_alloc();
		ifd->ifd_drv->setup = (void *)&start;          // replaced by the lookup's result
		memset(ifd->ifd_name, 0x7f, sizeof(ifd->ifd_name));
		u_int seq = msgbufp->write_seq;
		if_initname(ifd, c.driver, c.unit);
		KT_EXPECT_EQ(ifd->ifd_drv->setup, c.setup);
		if (c.ifname != nullptr)
			KT_EXPECT_STREQ(ifd->ifd_name, c.ifname);
		else {
			KT_EXPECT_EQ(strnlen(ifd->ifd_name, sizeof(ifd->ifd_name)), sizeof(ifd->ifd_name) - 1);
			KT_EXPECT_EQ(strncmp(ifd->ifd_name, long_driver, sizeof(ifd->ifd_name) - 1), 0);
		}
		char text[512];
		console_since(seq, text, sizeof(text));
		if (c.setup != nullptr) {
			char want[128];
			snprintf(want, sizeof(want), "symbol: %s_setup_interface_talvo %p ", c.driver, c.setup);
			KT_EXPECT_EQ(strncmp(text, want, strlen(want)), 0);
		} else if (c.message != nullptr)
			KT_EXPECT_STREQ(text, c.message);
		else
			KT_EXPECT_TRUE(strstr(text, "symbol lookup xxxxxxxx") != nullptr);
		if_free(ifd);
	}
}
