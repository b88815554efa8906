// Control messages of local-domain sends: every input is one send on a
// connected pair (stream or datagram) with the input's control bytes, then a
// receive of everything queued, descriptors and all. The process holds a few
// descriptors that rights may name. Anything must come back as 0 or an
// errno; a crash, a panic, a sanitizer report, or descriptors left in flight
// once the queue is read, is a finding.
//
// Input: [type][flags][control bytes...]
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sockbuf.h"
#include "sys/socket.h"
#include "sys/socketcalls.h"
#include "sys/socketvar.h"
#include "sys/sys/endian.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

struct socket *fz_pair[2][2];   // [stream, datagram][sender, receiver]

void fz_connect(int kind)
{
	struct thread *td = curthread;
	int type = kind == 0 ? SOCK_STREAM : SOCK_DGRAM;
	for (int i = 0; i < 2; i++)
		if (socreate(PF_LOCAL, &fz_pair[kind][i], type, 0, td->td_ucred, td) != 0)
			panic("fuzz_local_send: socket");
	if (soconnect2(fz_pair[kind][0], fz_pair[kind][1]) != 0 ||
	    (kind == 1 && soconnect2(fz_pair[kind][1], fz_pair[kind][0]) != 0))
		panic("fuzz_local_send: connect");
}

// A few descriptors of the process for rights to name: local sockets.
void fz_setup(void)
{
	struct thread *td = curthread;
	for (int i = 0; i < 4; i++) {
		struct file *fp;
		int fd;
		struct socket *so;
		if (falloc(td, &fp, &fd) != 0 || socreate(PF_LOCAL, &so, SOCK_DGRAM, 0, td->td_ucred, td) != 0)
			panic("fuzz_local_send: descriptors");
		fp->data = so;
		fp->flags = FREAD | FWRITE;
		fp->type = DTYPE_SOCKET;
		fp->ops = &socketops;
		fdrop(fp, td);
	}
	fz_connect(0);
	fz_connect(1);
}

void fz_drain(struct socket *so)
{
	static char buf[256];
	for (;;) {
		if (so->so_rcv.sb_cc == 0)
			return;
		struct iovec iov = { buf, sizeof(buf) };
		struct uio uio = { &iov, 1, 0, (int32_t)sizeof(buf), UIO_SYSSPACE, UIO_READ, curthread };
		struct mbuf *control = nullptr;
		int flags = MSG_DONTWAIT;
		int error = soreceive(so, nullptr, &uio, nullptr, &control, &flags);
		if (control != nullptr) {
			// What came back as descriptors is the receiver's now: close them.
			for (struct mbuf *m = control; m != nullptr; m = m->m_next) {
				const uint8_t *cp = mtod(m, const uint8_t *);
				if (m->m_len >= 12 && le32dec(cp + 8) == (uint32_t)SCM_RIGHTS)
					for (uint32_t off = 12; off + 4 <= le32dec(cp) && off + 4 <= (uint32_t)m->m_len; off += 4)
						(void)kern_close(curthread, (int)le32dec(cp + off));
			}
			m_freem(control);
		}
		if (error != 0 && error != EWOULDBLOCK && error != EMSGSIZE)
			panic("fuzz_local_send: receive %d", error);
		if (error == EWOULDBLOCK)
			return;
	}
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_pair[0][0] == nullptr)
		fz_setup();
	if (size < 2 || size > 2 + (size_t)MCLBYTES)
		return 0;
	int kind = data[0] & 1;
	int flags = data[1] & PRUS_EOF;
	struct socket *so = fz_pair[kind][0];
	struct mbuf *control = nullptr;
	if (size > 2) {
		control = size - 2 > (size_t)MLEN ? m_getcl(M_WAITOK, MT_CONTROL, 0) : m_get(M_WAITOK, MT_CONTROL);
		memcpy(mtod(control, uint8_t *), data + 2, size - 2);
		control->m_len = (int32_t)(size - 2);
	}
	// One byte of data in a packet, as the send path hands it over.
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = 1;
	m->m_pkthdr.len = 1;
	int error = so->so_proto->pr_usrreqs->pru_send(so, flags, m, nullptr, control, curthread);
	if (error < 0 || error > 200)
		panic("fuzz_local_send: result %d", error);
	fz_drain(fz_pair[kind][1]);
	if (flags & PRUS_EOF) {
		for (int i = 0; i < 2; i++)
			(void)soclose(fz_pair[kind][i]);
		fz_connect(kind);
	}
	int inflight = 0;
	size_t len = sizeof(inflight);
	if (kernel_sysctlbyname(curthread, "net.local.inflight", &inflight, &len, nullptr, 0, nullptr, 0) == 0 &&
	    inflight != 0)
		panic("fuzz_local_send: %d descriptors left in flight", inflight);
	return 0;
}
