// The classic interface functions: full names, promiscuous mode by count,
// the queue flush, the list's long link-level entries, and the old form of
// a protocol's address answer.
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_ioctl.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/if_var.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "tests/native/syscall_hosted.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"

using namespace iftest;

namespace {

struct promisc_calls {
	int n;
	uint32_t last_flags;
} pc;

int promisc_config(struct ifd_t *, int op, void *req)
{
	if (op == IFR_CHANGE) {
		pc.n++;
		pc.last_flags = static_cast<struct ifd_req *>(req)->flags;
	}
	return 0;
}

} // namespace

KTEST(IfIoctl, FullNames)
{
	struct {
		const char *name;
		int error;
		uint32_t devlen, unit;
	} cases[] = {
		{ "ge-0/0/0.5", 0, 8, 5 },
		{ "ge-0/0/0", 0, 8, 0 },
		{ "ge-0/0/0.", 0, 8, 0 },
		{ "ge-0/0/0.4294967295", 0, 8, 0xffffffffu },
		{ ".local.", 0, 7, 0 },
		{ ".local..3", 0, 7, 0 },
		{ "ge-0/0/0.1a", EINVAL, 0, 0 },
		{ "ge-0/0/0.x", EINVAL, 0, 0 },
		{ "ge-0/0/0.4294967296", EINVAL, 0, 0 },
		{ ".ge", EINVAL, 0, 0 },
		{ "", EINVAL, 0, 0 },
		{ "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.0", EINVAL, 0, 0 },   // 61
		{ "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.0", 0, 60, 0 },
	};
	for (const auto &t : cases) {
		uint32_t devlen = 99, unit = 99;
		int err = if_fullname(t.name, (uint32_t)strlen(t.name), &devlen, &unit);
		KT_EXPECT_EQ(err, t.error);
		if (err == 0) {
			KT_EXPECT_EQ(devlen, t.devlen);
			KT_EXPECT_EQ(unit, t.unit);
		}
	}
	// The length bounds the name: the unit part stops there.
	uint32_t devlen, unit;
	KT_EXPECT_EQ(if_fullname("ge-0/0/0.12x", 11, &devlen, &unit), 0);
	KT_EXPECT_EQ(unit, 12u);

	struct ifd_t *d = new_ifd("fn-0/0/0");
	KT_ASSERT_EQ(ifd_attach(d), 0);
	struct ifl_t *l = new_ifl(3);
	KT_ASSERT_EQ(ifl_attach(d, l, IFL_PFE_ID_UNKNOWN, 0), 0);
	KT_EXPECT_EQ(ifunit("fn-0/0/0.3", 10), l);
	KT_EXPECT_EQ(ifunit("fn-0/0/0.4", 10), nullptr);
	KT_EXPECT_EQ(ifunit("fn-0/0/0.z", 10), nullptr);
	KT_EXPECT_EQ(ifunit("fn-0/0/1.3", 10), nullptr);
}

KTEST(IfIoctl, PromiscuousModeIsCounted)
{
	struct ifd_t *d = new_ifd("pr-0/0/0");
	d->ifd_ifdconfig = promisc_config;
	KT_ASSERT_EQ(ifd_attach(d), 0);
	pc = {};
	// Asked twice, released once: still on, configured only once.
	KT_EXPECT_EQ(ifpromisc(d, 1), 0);
	d->ifd_flags = pc.last_flags;      // the device type took the flags
	KT_EXPECT_EQ(ifpromisc(d, 1), 0);
	KT_EXPECT_EQ(ifpromisc(d, 0), 0);
	KT_EXPECT_EQ(pc.n, 1);
	KT_EXPECT_EQ(pc.last_flags & IFD_F_PROMISC, IFD_F_PROMISC);
	KT_EXPECT_EQ(d->ifd_pcount, 1);
	// The last release configures it off.
	KT_EXPECT_EQ(ifpromisc(d, 0), 0);
	KT_EXPECT_EQ(pc.n, 2);
	KT_EXPECT_EQ(pc.last_flags & IFD_F_PROMISC, 0u);
	KT_EXPECT_EQ(d->ifd_pcount, 0);
	d->ifd_flags = pc.last_flags;
	// A release without a request leaves the count at 0.
	KT_EXPECT_EQ(ifpromisc(d, 0), 0);
	KT_EXPECT_EQ(d->ifd_pcount, 0);
	KT_EXPECT_EQ(pc.n, 2);

	// A device down refuses.
	d->ifd_flags = IFD_F_DOWN;
	KT_EXPECT_EQ(ifpromisc(d, 1), ENETDOWN);
	KT_EXPECT_EQ(d->ifd_pcount, 0);
	// Promiscuous by configuration: the count stays out of it.
	d->ifd_flags = IFD_F_PROMISC;
	KT_EXPECT_EQ(ifpromisc(d, 1), 0);
	KT_EXPECT_EQ(ifpromisc(d, 0), 0);
	KT_EXPECT_EQ(d->ifd_pcount, 0);
	KT_EXPECT_EQ(pc.n, 2);
}

KTEST(IfIoctl, QueueFlushDropsEveryPacket)
{
	struct ifqueue q = {};
	mtx_init(&q.ifq_mtx, "kt ifq", nullptr, MTX_DEF);
	q.ifq_maxlen = 100000;
	q.ifq_maxpkts = 100;
	for (int i = 1; i <= 3; i++) {
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		m->m_len = m->m_pkthdr.len = 10 * i;
		IF_ENQUEUE(&q, m);
	}
	KT_EXPECT_EQ(q.ifq_len, 60);
	ifqflush(&q);
	KT_EXPECT_EQ(q.ifq_head, nullptr);
	KT_EXPECT_EQ(q.ifq_tail, nullptr);
	KT_EXPECT_EQ(q.ifq_len, 0);
	KT_EXPECT_EQ(q.ifq_pkts, 0u);
	KT_EXPECT_EQ(q.ifq_drops, 3);
	ifqflush(&q);
	KT_EXPECT_EQ(q.ifq_drops, 3);
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	KT_EXPECT_EQ(ifoutput_discard(nullptr, m), EHOSTUNREACH);
	mtx_destroy(&q.ifq_mtx);
}

// A device whose link-level address is longer than the request's union:
// its entry is the name and the whole address, and an entry that does
// not fit in what is left is not written.
KTEST(IfIoctl, LongLinkLevelEntries)
{
	static uint8_t dl[20] = { 20, 18, 0, 0, 6, 6, 0, 0 };
	struct ifd_t *d = new_ifd("ll-0/0/0");
	d->ifd_addr = dl;
	KT_ASSERT_EQ(ifd_attach(d), 0);
	uvaddr_t buf;
	KT_ASSERT_EQ(hosted_user_alloc(8192, &buf), 0);
	static uint8_t got[4096];

	// Where the device's entry is in the whole list.
	struct ifconf ifc = { sizeof(got), buf };
	KT_ASSERT_EQ(ifioctl(nullptr, SIOCGIFCONF, &ifc, curthread), 0);
	KT_ASSERT_TRUE(ifc.ifc_len < sizeof(got));
	KT_ASSERT_EQ(copyin(buf, got, ifc.ifc_len), 0);
	uint32_t at = 0;
	while (at + 76 <= ifc.ifc_len && strcmp((const char *)got + at, "ll-0/0/0") != 0)
		at += 60 + (got[at + 60] > 16 ? got[at + 60] : 16);
	KT_ASSERT_TRUE(at + 80 <= ifc.ifc_len);
	KT_EXPECT_EQ(memcmp(got + at + 60, dl, 20), 0);

	// Room for exactly the entry writes it; one byte less stops the list
	// before it, and nothing is written past the room.
	struct {
		uint32_t room, len;
	} cases[] = { { at + 80, at + 80 }, { at + 79, at } };
	for (const auto &t : cases) {
		memset(got, 0xee, sizeof(got));
		KT_ASSERT_EQ(copyout(got, buf, sizeof(got)), 0);
		ifc = { t.room, buf };
		KT_ASSERT_EQ(ifioctl(nullptr, SIOCGIFCONF, &ifc, curthread), 0);
		KT_EXPECT_EQ(ifc.ifc_len, t.len);
		KT_ASSERT_EQ(copyin(buf, got, sizeof(got)), 0);
		for (uint32_t i = t.len; i < t.room + 16; i++)
			KT_ASSERT_EQ(got[i], 0xee);
	}

	// The old form cuts the address to the union, the family a word.
	ifc = { sizeof(got), buf };
	KT_ASSERT_EQ(ifioctl(nullptr, OSIOCGIFCONF, &ifc, curthread), 0);
	KT_ASSERT_EQ(copyin(buf, got, ifc.ifc_len), 0);
	KT_EXPECT_EQ(ifc.ifc_len % 76, 0u);
	at = 0;
	while (at + 76 <= ifc.ifc_len && strcmp((const char *)got + at, "ll-0/0/0") != 0)
		at += 76;
	KT_ASSERT_TRUE(at < ifc.ifc_len);
	KT_EXPECT_EQ(le16dec(got + at + 60), 18u);
	KT_EXPECT_EQ(got[at + 64], 6);
	ifd_detach(d);
}

namespace {

struct ifl_t *control_unit;
uint32_t control_cmd;

// A protocol that answers an address query with 198.51.100.7.
int kt_control(struct socket *, uint32_t cmd, caddr_t data, struct ifl_t *ifl, struct thread *)
{
	control_unit = ifl;
	control_cmd = cmd;
	auto *ifr = reinterpret_cast<struct ifreq *>(data);
	uint8_t *a = ifr->ifr_ifru.ifru_addr;
	memset(a, 0, 16);
	a[0] = 16;
	a[1] = 2;
	a[4] = 198, a[5] = 51, a[6] = 100, a[7] = 7;
	return 0;
}

} // namespace

KTEST(IfIoctl, AddressQueriesGoToTheProtocol)
{
	struct ifd_t *d = new_ifd("aq-0/0/0");
	KT_ASSERT_EQ(ifd_attach(d), 0);
	struct ifl_t *l = new_ifl(2);
	KT_ASSERT_EQ(ifl_attach(d, l, IFL_PFE_ID_UNKNOWN, 0), 0);
	static struct pr_usrreqs usr = {};
	usr.pru_control = kt_control;
	static struct protosw pr = {};
	pr.pr_usrreqs = &usr;
	static struct socket so = {};
	so.so_proto = &pr;

	struct {
		uint32_t cmd, seen;
		bool old;
	} cases[] = {
		{ SIOCGIFADDR, SIOCGIFADDR, false },
		{ OSIOCGIFADDR, SIOCGIFADDR, true },
		{ OSIOCGIFDSTADDR, SIOCGIFDSTADDR, true },
		{ OSIOCGIFBRDADDR, SIOCGIFBRDADDR, true },
		{ OSIOCGIFNETMASK, SIOCGIFNETMASK, true },
	};
	for (const auto &t : cases) {
		struct ifreq ifr = {};
		strlcpy(ifr.ifr_name, "aq-0/0/0.2", sizeof(ifr.ifr_name));
		control_unit = nullptr;
		KT_ASSERT_EQ(ifioctl(&so, t.cmd, &ifr, curthread), 0);
		KT_EXPECT_EQ(control_unit, l);
		KT_EXPECT_EQ(control_cmd, t.seen);
		if (t.old)
			KT_EXPECT_EQ(le16dec(ifr.ifr_ifru.ifru_addr), 2u);
		else
			KT_EXPECT_EQ(ifr.ifr_ifru.ifru_addr[0], 16);
		KT_EXPECT_EQ(ifr.ifr_ifru.ifru_addr[7], 7);
	}
	// Without a protocol control, or without the unit, the query stops.
	struct ifreq ifr = {};
	strlcpy(ifr.ifr_name, "aq-0/0/0.9", sizeof(ifr.ifr_name));
	control_unit = nullptr;
	KT_EXPECT_EQ(ifioctl(&so, SIOCGIFADDR, &ifr, curthread), ENXIO);
	KT_EXPECT_EQ(control_unit, nullptr);
	usr.pru_control = nullptr;
	strlcpy(ifr.ifr_name, "aq-0/0/0.2", sizeof(ifr.ifr_name));
	KT_EXPECT_EQ(ifioctl(&so, SIOCGIFADDR, &ifr, curthread), EOPNOTSUPP);
	KT_EXPECT_EQ(cmd_is_osiocgifconf(OSIOCGIFCONF, false), true);
	KT_EXPECT_EQ(cmd_is_osiocgifconf(OSIOCGIFCONF, true), false);
	KT_EXPECT_EQ(cmd_is_osiocgifconf(SIOCGIFCONF, false), false);
}
