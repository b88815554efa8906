#ifndef _TESTS_SYS_NETMBRIDGE_BMEB_FIXTURE_H_
#define _TESTS_SYS_NETMBRIDGE_BMEB_FIXTURE_H_

// Management-bridge test helpers: clients that record what the bridge hands
// them, and frames built field by field.
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/neteio/eio.h"
#include "sys/netmbridge/bmeb.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/proc.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/uio.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include <initializer_list>

namespace bmebtest {

// What one client was given.
struct sink {
	int frames = 0;
	int rc = 0;                    // the callback's answer
	uint8_t last[128] = {};
	uint32_t last_len = 0;
	void *last_arg = nullptr;
};

inline int sink_output(void *ctx, struct mbuf *m, void *arg)
{
	// An interface client's context is its ifd; the sink rides in the
	// ifd's softc word.
	auto *s = static_cast<sink *>(ctx);
	s->frames++;
	s->last_len = (uint32_t)m->m_pkthdr.len;
	uint32_t n = s->last_len < sizeof(s->last) ? s->last_len : sizeof(s->last);
	m_copydata(m, 0, (int)n, s->last);
	s->last_arg = arg;
	m_freem(m);
	return s->rc;
}

struct client {
	sink out;
	int cid = -1;
	struct ifd_t *ifd = nullptr;
};

struct macaddr {
	uint8_t b[6];
	constexpr operator const uint8_t *() const { return b; }
};

inline constexpr macaddr mac(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f) { return { { a, b, c, d, e, f } }; }

// The bridge without the clients the kernel registered at start-up (the
// eio family's), so a test's clients take the ids from 0.
inline void empty_registry()
{
	if (eio_bmeb_cid >= 0)
		bmeb_deregister(kernel_bmeb_h, (uint32_t)eio_bmeb_cid);
	eio_bmeb_cid = -1;
}

// An interface client of `kind` on a new device `name`.
inline int add_ifd(client &c, const char *name, uint32_t kind, const uint8_t *own, uint32_t roles,
    uint32_t mtu = 1514, struct bmeb_handle *h = nullptr)
{
	if (h == nullptr)
		h = kernel_bmeb_h;
	c.ifd = iftest::new_ifd(name);
	if (ifd_attach(c.ifd) != 0)
		return -1;
	struct bmeb_client_info info = {};
	info.type = BMEB_CLIENT_IFD;
	info.output = sink_output;
	info.ctx = &c.out;
	info.roles = roles;
	info.mtu = mtu;
	strlcpy(info.name, name, sizeof(info.name));
	info.u.ifd.ifd_index = c.ifd->ifd_index;
	info.u.ifd.kind = kind;
	memcpy(info.u.ifd.key.mac, own, 6);
	c.cid = bmeb_register(h, &info);
	return c.cid;
}

// A protocol client as user space's is: protocol id 1, the given roles.
inline int add_proto(client &c, const char *name, uint32_t proto_num, uint32_t roles = 0x14, uint32_t id = 1)
{
	struct bmeb_client_info info = {};
	info.type = BMEB_CLIENT_PROTO;
	info.output = sink_output;
	info.ctx = &c.out;
	info.roles = roles;
	info.mtu = 10240;
	strlcpy(info.name, name, sizeof(info.name));
	info.u.proto.proto_id = id;
	info.u.proto.proto_num = proto_num;
	c.cid = bmeb_register(kernel_bmeb_h, &info);
	return c.cid;
}

// A frame: destination, source, optional 802.1Q tags, type, payload bytes.
struct frame {
	uint8_t b[160] = {};
	int n = 0;
	frame(const uint8_t *dst, const uint8_t *src)
	{
		memcpy(b, dst, 6);
		memcpy(b + 6, src, 6);
		n = 12;
	}
	frame &tag(uint16_t tpid, uint16_t vlan)
	{
		be16enc(b + n, tpid);
		be16enc(b + n + 2, vlan);
		n += 4;
		return *this;
	}
	frame &type(uint16_t t)
	{
		be16enc(b + n, t);
		n += 2;
		return *this;
	}
	frame &bytes(std::initializer_list<uint8_t> v)
	{
		for (uint8_t x : v)
			b[n++] = x;
		return *this;
	}
	// Zero bytes up to len; past the buffer only the length grows (the
	// mbuf gets zeros there).
	int extra = 0;
	frame &pad(int len)
	{
		while (n < len && n < (int)sizeof(b))
			b[n++] = 0;
		extra = len > n ? len - n : 0;
		return *this;
	}
	struct mbuf *mbuf() const
	{
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		if (n + extra > MHLEN)
			m_clget(m, M_WAITOK);
		m->m_len = 0;
		m->m_pkthdr.len = 0;
		m_append(m, n, b);
		static const uint8_t zeros[256] = {};
		for (int left = extra; left > 0; left -= (int)sizeof(zeros))
			m_append(m, left < (int)sizeof(zeros) ? left : (int)sizeof(zeros), zeros);
		return m;
	}
	int send(int cid, void *arg = nullptr) const { return bmeb_rx(mbuf(), kernel_bmeb_h, (uint32_t)cid, arg); }
};

// eio sockets as programs use them.
inline struct socket *eio_socket(int *err = nullptr)
{
	struct socket *so = nullptr;
	struct thread *td = curthread;
	int e = socreate(AF_EIO, &so, SOCK_DGRAM, 0, td->td_ucred, td);
	if (err != nullptr)
		*err = e;
	return e == 0 ? so : nullptr;
}

inline int eio_bind(struct socket *so, const char *name, uint8_t sa_len = sizeof(struct sockaddr))
{
	struct sockaddr sa = {};
	sa.sa_len = sa_len;
	sa.sa_family = AF_EIO;
	strlcpy(sa.sa_data, name, sizeof(sa.sa_data));
	return sobind(so, &sa, curthread);
}

inline int eio_send(struct socket *so, const frame &f)
{
	struct iovec iov = { (void *)f.b, (uint32_t)f.n };
	struct uio uio = { &iov, 1, 0, f.n, UIO_SYSSPACE, UIO_WRITE, curthread };
	// As the send calls do: through the family's send, with no address.
	return so->so_proto->pr_usrreqs->pru_sosend(so, nullptr, &uio, nullptr, nullptr, 0, curthread);
}

inline int eio_recv(struct socket *so, uint8_t *buf, int len, int *got)
{
	struct iovec iov = { buf, (uint32_t)len };
	struct uio uio = { &iov, 1, 0, len, UIO_SYSSPACE, UIO_READ, curthread };
	int flags = MSG_DONTWAIT;
	int error = soreceive(so, nullptr, &uio, nullptr, nullptr, &flags);
	*got = len - uio.uio_resid;
	return error;
}

// The text of the error log's last line.
inline const char *last_error()
{
	const struct bmeb_log_elem *e = bmeb_log_last(&bmeb_err_mod);
	return e != nullptr ? e->text : "";
}

inline bool contains(const char *hay, const char *needle) { return strstr(hay, needle) != nullptr; }

} // namespace bmebtest

#endif
