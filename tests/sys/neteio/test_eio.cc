// The eio family through real sockets: privileged attach, bind by name,
// frames the bridge switches to user space queued by priority, a full
// socket's 55 and the read that releases bme0's flow control, and sends
// that enter the bridge as the eio client's frames.
#include "sys/neteio/eio.h"
#include "sys/sys/errno.h"
#include "sys/sys/proc.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sockbuf.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/uio.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/netmbridge/bmeb_fixture.h"

using namespace bmebtest;

namespace {

// The virtual bme and a management port beside the kernel's eio client;
// member 1's frames go to user space (its stack port is this switch's).
struct world {
	client bme, me;
	const macaddr bme_mac = mac(0x00, 0x0b, 0xca, 0xfe, 0x00, 0x00);
	const macaddr me_mac = mac(0x02, 0x00, 0x00, 0x00, 0x01, 0x00);
	const macaddr member1 = mac(0x00, 0x0b, 0xca, 0xfe, 0x00, 0x01);
	int err = 0;
	world()
	{
		if (add_ifd(bme, "bme0", BMEB_IFD_VIRTUAL_BME, bme_mac, 0x4b) < 0 ||
		    add_ifd(me, "bme1", BMEB_IFD_PHYS_BME, me_mac, 0) < 0 ||
		    bmeb_fdb_devrt_update(kernel_bmeb_h, 1, (uint32_t)kernel_bmeb_h->my_slot_id, 0, BMEB_UPDATE_ADD) != 0)
			err = -1;
	}
	frame to_member1(int len = 60) const
	{
		frame f(member1, me_mac);
		f.type(0x0800).bytes({ 0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17 }).pad(len);
		return f;
	}
};

} // namespace

KTEST(Eio, SocketsNeedThePrivilegeAndAnInterfaceName)
{
	int err = 0;
	struct socket *unpriv = nullptr;
	{
		kt_as_cred as(1000);
		unpriv = eio_socket(&err);
	}
	KT_EXPECT_TRUE(unpriv == nullptr);
	KT_EXPECT_EQ(err, EPERM);
	struct socket *so = eio_socket(&err);
	KT_ASSERT_TRUE(so != nullptr);
	KT_EXPECT_EQ(so->so_rcv.sb_hiwat, 512u * 1024);
	KT_EXPECT_EQ(eio_bind(so, "nosuch0"), EADDRNOTAVAIL);
	// An address shorter than its name holds only what fits: "bm" is no
	// interface.
	client b;
	KT_ASSERT_TRUE(add_ifd(b, "bme0", BMEB_IFD_VCP, mac(2, 0, 0, 0, 8, 0), 0) >= 0);
	KT_EXPECT_EQ(eio_bind(so, "bme0", 4), EADDRNOTAVAIL);
	KT_EXPECT_EQ(eio_bind(so, "bme0", 6), 0);
	// Names are cut at 13 characters.
	client c;
	KT_ASSERT_TRUE(add_ifd(c, "abcdefghijklm", BMEB_IFD_VCP, mac(2, 0, 0, 0, 9, 0), 0) >= 0);
	KT_EXPECT_EQ(eio_bind(so, "abcdefghijklmn"), 0);
	KT_EXPECT_TRUE(static_cast<struct eio_pcb *>(so->so_pcb)->ifd == c.ifd);
	// What the family does not do.
	struct pr_usrreqs *u = so->so_proto->pr_usrreqs;
	struct sockaddr *nam = nullptr;
	KT_EXPECT_EQ(u->pru_disconnect(so), EOPNOTSUPP);
	KT_EXPECT_EQ(u->pru_shutdown(so), EOPNOTSUPP);
	KT_EXPECT_EQ(u->pru_sockaddr(so, &nam), EOPNOTSUPP);
	KT_EXPECT_EQ(u->pru_peeraddr(so, &nam), EOPNOTSUPP);
	KT_EXPECT_EQ(soclose(so), 0);
	KT_EXPECT_TRUE(LIST_EMPTY(&eio_pcb_list));
}

KTEST(Eio, FramesForOtherMembersReachUserSpaceByPriority)
{
	world w;
	KT_ASSERT_EQ(w.err, 0);
	struct socket *low = eio_socket(), *high = eio_socket();
	KT_ASSERT_TRUE(low != nullptr && high != nullptr);
	high->so_mark = 1;
	KT_ASSERT_EQ(eio_bind(low, "bme0"), 0);
	KT_ASSERT_EQ(eio_bind(high, "bme0"), 0);
	uint8_t hi = 1, lo = 0;
	frame f = w.to_member1();
	KT_EXPECT_EQ(f.send(w.me.cid, &hi), 0);
	KT_EXPECT_EQ(f.send(w.me.cid, &lo), 0);
	KT_EXPECT_EQ(f.send(w.me.cid, nullptr), 0);
	uint8_t buf[128];
	int got = 0;
	KT_EXPECT_EQ(eio_recv(high, buf, sizeof(buf), &got), 0);
	KT_EXPECT_EQ(got, 60);
	KT_EXPECT_EQ(memcmp(buf, f.b, 60), 0);
	KT_EXPECT_EQ(eio_recv(high, buf, sizeof(buf), &got), EWOULDBLOCK);
	KT_EXPECT_EQ(eio_recv(low, buf, sizeof(buf), &got), 0);
	KT_EXPECT_EQ(eio_recv(low, buf, sizeof(buf), &got), 0);
	KT_EXPECT_EQ(eio_recv(low, buf, sizeof(buf), &got), EWOULDBLOCK);
	int v = 0;
	size_t len = sizeof(v);
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "net.eio.high_prio_in", &v, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(v, 1);
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "net.eio.low_prio_in", &v, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(v, 2);
	// With no socket of a priority the frame is dropped and the bridge hears 6.
	KT_EXPECT_EQ(soclose(high), 0);
	KT_EXPECT_EQ(eio_input(w.to_member1().mbuf(), 1), 6);
	KT_EXPECT_EQ(soclose(low), 0);
}

KTEST(Eio, AFullSocketAnswers55UntilAProgramReads)
{
	world w;
	KT_ASSERT_EQ(w.err, 0);
	struct socket *so = eio_socket();
	KT_ASSERT_TRUE(so != nullptr);
	KT_ASSERT_EQ(eio_bind(so, "bme0"), 0);
	// Fill the receive buffer with frames until one does not fit.
	int rc = 0, queued = 0;
	for (int i = 0; i < 2000 && rc == 0; i++) {
		rc = eio_input(w.to_member1(1500).mbuf(), 0);
		if (rc == 0)
			queued++;
	}
	KT_EXPECT_EQ(rc, 55);
	KT_EXPECT_GE(queued, 100);
	KT_EXPECT_EQ(eio_low_prio_drops, 1);
	// bme0 is held back; a read lets it go.
	w.bme.ifd->ifd_flags |= EIO_IFD_FLOW_CONTROL;
	uint8_t buf[1600];
	int got = 0;
	KT_EXPECT_EQ(eio_recv(so, buf, sizeof(buf), &got), 0);
	KT_EXPECT_EQ(got, 1500);
	KT_EXPECT_EQ(w.bme.ifd->ifd_flags & EIO_IFD_FLOW_CONTROL, 0u);
	KT_EXPECT_EQ(eio_input(w.to_member1(1500).mbuf(), 0), 0);
	KT_EXPECT_EQ(soclose(so), 0);
}

KTEST(Eio, SendsEnterTheBridgeAsTheEioClient)
{
	world w;
	KT_ASSERT_EQ(w.err, 0);
	struct socket *so = eio_socket();
	KT_ASSERT_TRUE(so != nullptr);
	// A socket that never binds still sends: a frame for bme0 reaches it.
	frame f(w.bme_mac, mac(0x00, 0xca, 0xfe, 0x00, 0x05, 0xc9));
	f.type(0x0800).bytes({ 0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17 }).pad(60);
	KT_EXPECT_EQ(eio_send(so, f), 0);
	KT_EXPECT_EQ(w.bme.out.frames, 1);
	KT_EXPECT_EQ(memcmp(w.bme.out.last, f.b, 60), 0);
	KT_EXPECT_EQ(kernel_bmeb_h->clients[eio_bmeb_cid]->stats.rx_pkts, 1u);
	// A frame the bridge refuses is a broken pipe.
	frame bad(w.bme_mac, w.me_mac);
	bad.tag(0x8100, 100).type(0x0800).pad(60);
	KT_EXPECT_EQ(eio_send(so, bad), EPIPE);
	// Without the bridge client nothing can be sent.
	empty_registry();
	KT_EXPECT_EQ(eio_send(so, f), EPIPE);
	KT_EXPECT_EQ(w.bme.out.frames, 1);
	KT_EXPECT_EQ(soclose(so), 0);
}
