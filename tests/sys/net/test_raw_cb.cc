// Generic raw sockets through a family of their own: a message reaches
// every socket of its family whose protocol is 0 or its own, with the
// sender's address; a send names its destination for the one output call.
#include "sys/net/raw_cb.h"
#include "sys/sys/domain.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/param.h"
#include "sys/sys/proc.h"
#include "sys/sys/protosw.h"
#include "sys/sys/sockbuf.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_cred.h"

namespace {

constexpr int AF_KTRAW = 97;

struct sockaddr *seen_faddr;   // the foreign address during the last output
int outputs;

int ktraw_output(struct mbuf *m, struct socket *so)
{
	outputs++;
	seen_faddr = sotorawcb(so)->rcb_faddr;
	m_freem(m);
	return 0;
}

// The family's attach allocates the block, then the generic attach runs.
int ktraw_attach(struct socket *so, int proto, struct thread *td)
{
	so->so_pcb = malloc(sizeof(struct rawcb), M_PCB, M_WAITOK | M_ZERO);
	int error = raw_usrreqs.pru_attach(so, proto, td);
	if (error != 0) {
		free(so->so_pcb, M_PCB);
		so->so_pcb = nullptr;
	}
	return error;
}

struct pr_usrreqs ktraw_usrreqs;

void ktraw_init(void)
{
	ktraw_usrreqs = raw_usrreqs;
	ktraw_usrreqs.pru_attach = ktraw_attach;
}

} // namespace

extern struct domain ktrawdomain;

static struct protosw ktrawsw[] = {
	{ SOCK_RAW, &ktrawdomain, 0, PR_ATOMIC | PR_ADDR, nullptr, ktraw_output, nullptr, nullptr, nullptr, nullptr,
	    nullptr, nullptr, nullptr, &ktraw_usrreqs },
};

struct domain ktrawdomain = { AF_KTRAW, "ktraw", ktraw_init, nullptr, nullptr, nullptr, ktrawsw,
	&ktrawsw[nitems(ktrawsw)], nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr };

DOMAIN_SET(ktraw);

namespace {

struct socket *open_raw(int proto)
{
	struct thread *td = curthread;
	struct socket *so = nullptr;
	KT_EXPECT_EQ(socreate(AF_KTRAW, &so, SOCK_RAW, proto, td->td_ucred, td), 0);
	return so;
}

struct sockaddr addr_of(uint8_t tag)
{
	struct sockaddr a = {};
	a.sa_len = sizeof(a);
	a.sa_family = AF_KTRAW;
	a.sa_data[0] = (char)tag;
	return a;
}

struct mbuf *message(uint8_t marker)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	*mtod(m, uint8_t *) = marker;
	m->m_len = m->m_pkthdr.len = 1;
	return m;
}

// Records queued on the socket, and the address byte of the first.
int records(struct socket *so, uint8_t *first_tag)
{
	int n = 0;
	for (struct mbuf *r = so->so_rcv.sb_mb; r != nullptr; r = r->m_nextpkt, n++)
		if (n == 0 && r->m_type == MT_SONAME)
			*first_tag = (uint8_t)mtod(r, struct sockaddr *)->sa_data[0];
	return n;
}

KTEST(RawCb, InputReachesEveryMatchingSocket)
{
	struct socket *any = open_raw(0), *five = open_raw(5), *six = open_raw(6);
	KT_ASSERT_TRUE(any != nullptr && five != nullptr && six != nullptr);
	struct sockaddr src = addr_of(7), dst = addr_of(8);
	struct sockproto sp = { AF_KTRAW, 5 };
	raw_input(message(1), &sp, &src, &dst);
	uint8_t tag = 0;
	KT_EXPECT_EQ(records(any, &tag), 1);
	KT_EXPECT_EQ(tag, 7);
	KT_EXPECT_EQ(records(five, &tag), 1);
	KT_EXPECT_EQ(records(six, &tag), 0);

	// A bound local address must be the destination.
	struct sockaddr mine = addr_of(9);
	sotorawcb(five)->rcb_laddr = &mine;
	raw_input(message(2), &sp, &src, &dst);
	KT_EXPECT_EQ(records(five, &tag), 1);
	KT_EXPECT_EQ(records(any, &tag), 2);
	sotorawcb(five)->rcb_laddr = nullptr;
	// Another family's message reaches none.
	struct sockproto other = { AF_KTRAW + 1, 5 };
	raw_input(message(3), &other, &src, &dst);
	KT_EXPECT_EQ(records(any, &tag), 2);
	struct socket *all[] = { any, five, six };
	for (struct socket *so : all)
		KT_EXPECT_EQ(soclose(so), 0);
}

KTEST(RawCb, SendNamesItsDestinationForOneOutput)
{
	struct socket *so = open_raw(0);
	KT_ASSERT_TRUE(so != nullptr);
	struct pr_usrreqs *u = so->so_proto->pr_usrreqs;
	struct sockaddr to = addr_of(3);
	outputs = 0;
	KT_EXPECT_EQ(u->pru_send(so, 0, message(1), &to, nullptr, curthread), 0);
	KT_EXPECT_EQ(outputs, 1);
	KT_EXPECT_TRUE(seen_faddr == &to);
	KT_EXPECT_TRUE(sotorawcb(so)->rcb_faddr == nullptr);
	KT_EXPECT_EQ(u->pru_send(so, 0, message(1), nullptr, nullptr, curthread), ENOTCONN);
	struct mbuf *c = m_get(M_WAITOK, MT_CONTROL);
	c->m_len = 4;
	KT_EXPECT_EQ(u->pru_send(so, 0, message(1), &to, c, curthread), EOPNOTSUPP);
	// With a foreign address set, a send to another is refused and one
	// without an address goes to it.
	struct sockaddr peer = addr_of(4);
	sotorawcb(so)->rcb_faddr = &peer;
	KT_EXPECT_EQ(u->pru_send(so, 0, message(1), &to, nullptr, curthread), EISCONN);
	KT_EXPECT_EQ(u->pru_send(so, 0, message(1), nullptr, nullptr, curthread), 0);
	KT_EXPECT_TRUE(seen_faddr == &peer);
	KT_EXPECT_EQ(outputs, 2);
	struct sockaddr *got = nullptr;
	KT_EXPECT_EQ(u->pru_peeraddr(so, &got), 0);
	KT_EXPECT_EQ(got != nullptr ? got->sa_data[0] : 0, 4);
	free(got, M_SONAME);
	sotorawcb(so)->rcb_faddr = nullptr;
	KT_EXPECT_EQ(u->pru_peeraddr(so, &got), ENOTCONN);
	KT_EXPECT_EQ(u->pru_sockaddr(so, &got), EINVAL);
	KT_EXPECT_EQ(u->pru_bind(so, &to, curthread), EINVAL);
	KT_EXPECT_EQ(u->pru_connect(so, &to, curthread), EINVAL);
	KT_EXPECT_EQ(u->pru_listen(so, 1, curthread), EOPNOTSUPP);
	KT_EXPECT_EQ(u->pru_disconnect(so), ENOTCONN);
	KT_EXPECT_EQ(soclose(so), 0);

	struct socket *unpriv = nullptr;
	{
		kt_as_cred as(1000);
		struct thread *td = curthread;
		KT_EXPECT_EQ(socreate(AF_KTRAW, &unpriv, SOCK_RAW, 0, td->td_ucred, td), EPERM);
	}
}

} // namespace

// Requests raw sockets have no use for: connection requests refused as
// not supported, addresses refused as invalid, and after a shutdown no
// send.
KTEST(RawCb, RequestsWithoutMeaningAreRefused)
{
	struct socket *so = open_raw(0);
	KT_ASSERT_NE(so, nullptr);
	const struct pr_usrreqs *u = so->so_proto->pr_usrreqs;
	struct sockaddr *nam = nullptr;
	KT_EXPECT_EQ(u->pru_accept(so, &nam), EOPNOTSUPP);
	KT_EXPECT_EQ(u->pru_control(so, 0, nullptr, nullptr, curthread), EOPNOTSUPP);
	KT_EXPECT_EQ(u->pru_listen(so, 1, curthread), EOPNOTSUPP);
	KT_EXPECT_EQ(u->pru_rcvd(so, 0), EOPNOTSUPP);
	KT_EXPECT_EQ(u->pru_rcvoob(so, nullptr, 0), EOPNOTSUPP);
	struct sockaddr a = addr_of(1);
	KT_EXPECT_EQ(u->pru_bind(so, &a, curthread), EINVAL);
	KT_EXPECT_EQ(u->pru_connect(so, &a, curthread), EINVAL);
	KT_EXPECT_EQ(u->pru_disconnect(so), ENOTCONN);
	KT_EXPECT_EQ(u->pru_sockaddr(so, &nam), EINVAL);
	KT_EXPECT_EQ(u->pru_peeraddr(so, &nam), ENOTCONN);
	KT_EXPECT_EQ(u->pru_shutdown(so), 0);
	KT_EXPECT_NE(so->so_snd.sb_state & SS_CANTSENDMORE, 0);
	soclose(so);
}
