// Start-up state of the kernel-booted targets: the requests a daemon
// writes at start-up, sent through the routing socket.
#include "fuzz/kfuzz_state.h"

#include "fuzz/kfuzz_records.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

int kfuzz_changed;

namespace {

struct socket *state_so;
struct pfe_peer_t *engine;

int engine_drop(struct pfe_peer_t *, struct mbuf *m)
{
	m_freem(m);
	return 0;
}

} // namespace

struct pfe_peer_t *kfuzz_engine(void)
{
	return engine;
}

extern "C" void kfuzz_engine_download(void)
{
	mtx_lock(&Giant);
	if (engine != nullptr && engine->pfe_mgmt_state == PFE_MGMT_ONLINE && engine->pfe_ifclient != nullptr) {
		engine->pfe_sync_pending = 1;
		(void)peer_update_synchronous(engine, 2, ticks);
	}
	mtx_unlock(&Giant);
}

static void engine_open(void)
{
	mtx_lock(&Giant);
	pfe_listener_init();
	pfe_peer_init();
	engine = pfe_peer_alloc(nullptr, 5, 9, 0x10009, 1, 0, 0, 0);
	if (engine == nullptr)
		panic("kfuzz: no engine peer");
	engine->pfe_type = 5;
	engine->pfe_index = 9;
	engine->pfe_class = PFE_PEER_CLASS_PFE;
	engine->pfe_xmit = engine_drop;
	engine->pfe_ifs_record_acks = 0;
	// As an engine's peer information asks: every kind of object.
	engine->pfe_rcv.pfe_ifs_types = ~0ull;
	pfe_peer_update_mgmt_state(engine, PFE_MGMT_OPENING);
	if (peer_register_as_ifclient(engine) != 0)
		panic("kfuzz: the engine peer is no ifstate client");
	pfe_peer_update_mgmt_state(engine, PFE_MGMT_ONLINE);
	mtx_unlock(&Giant);
}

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
	engine_open();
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
	kfuzz_engine_download();
	printf("kfuzz: start-up state of %u requests, %u refused; engine sent %u records\n", n, refused,
	    (unsigned)engine->pfe_cnt.delivered[2][0]);
}
