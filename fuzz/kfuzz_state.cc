// Start-up state of the kernel-booted targets: the requests a daemon
// writes at start-up, sent through the routing socket.
#include "fuzz/kfuzz_state.h"

#include "fuzz/kfuzz_records.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

int kfuzz_changed;

namespace {

struct socket *state_so;

} // namespace

struct socket *kfuzz_rts_socket(void)
{
	if (state_so == nullptr && socreate(PF_ROUTE, &state_so, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread) != 0)
		panic("kfuzz: no routing socket");
	return state_so;
}

int kfuzz_rts_send(struct socket *so, const uint8_t *data, size_t size, size_t cut)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = 0;
	m->m_pkthdr.len = 0;
	size_t first = cut == 0 || cut > size ? size : cut;
	if (first > (size_t)MHLEN) {
		m_freem(m);
		m = m_getcl(M_WAITOK, MT_DATA, (int)M_PKTHDR);
		m->m_len = 0;
		m->m_pkthdr.len = 0;
		if (first > (size_t)MCLBYTES)
			first = MCLBYTES;
	}
	memcpy(mtod(m, uint8_t *), data, first);
	m->m_len = (int)first;
	struct mbuf *tail = m;
	for (size_t off = first; off < size;) {
		size_t n = size - off < 64 ? size - off : 64;
		struct mbuf *b = m_get(M_WAITOK, MT_DATA);
		memcpy(mtod(b, uint8_t *), data + off, n);
		b->m_len = (int)n;
		tail->m_next = b;
		tail = b;
		off += n;
	}
	m->m_pkthdr.len = (int32_t)size;
	return so->so_proto->pr_usrreqs->pru_send(so, 0, m, nullptr, nullptr, curthread);
}

extern "C" void kfuzz_state_load(const uint8_t *data, size_t size)
{
	struct socket *so = kfuzz_rts_socket();
	const uint8_t *rec;
	size_t len;
	unsigned n = 0, refused = 0;
	while (kfuzz_next_record(&data, &size, &rec, &len)) {
		int error = kfuzz_rts_send(so, rec, len, 0);
		n++;
		if (error != 0) {
			printf("kfuzz: start-up request %u refused (%d)\n", n, error);
			refused++;
		}
		sbflush(&so->so_rcv);
	}
	printf("kfuzz: start-up state of %u requests, %u refused\n", n, refused);
}
