// Control records of raw interface sends: every input is one frame sent on
// a raw interface socket of one of a few protocols, with the input's
// control bytes; with bit 7 of the first byte set, the first interface
// record is pointed at a unit that exists, so sends reach the device
// checks and the output. Anything must come back as 0 or an errno, and
// every tag and item node must be freed; a crash, a panic or a sanitizer
// report is a finding.
//
// Input: [protocol selector | 0x80: a real unit][control bytes...]
#include "sys/net/if/if.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sys/endian.h"
#include "sys/systm.h"

namespace {

constexpr int PROTOS[] = { 7, 9, 11, 16, 20, 30, 35, 6, 14, 15, 0 };
constexpr int NPROTO = sizeof(PROTOS) / sizeof(PROTOS[0]);
struct socket *fz_so[NPROTO];
uint32_t fz_unit;   // the index of some unit, 0 when there is none

void fz_setup(void)
{
	struct thread *td = curthread;
	for (int i = 0; i < NPROTO; i++)
		if (socreate(PF_RAWIF, &fz_so[i], SOCK_RAW, PROTOS[i], td->td_ucred, td) != 0)
			panic("fuzz_rawif_send: socket");
	for (uint32_t idx = 1; idx < 4096 && fz_unit == 0; idx++)
		if (ifl_get_by_index(idx) != nullptr)
			fz_unit = idx;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_so[0] == nullptr)
		fz_setup();
	if (size < 1 || size > 1 + (size_t)MLEN)
		return 0;
	struct socket *so = fz_so[(data[0] & 0x7f) % NPROTO];
	struct mbuf *control = nullptr;
	if (size > 1) {
		control = m_get(M_WAITOK, MT_CONTROL);
		memcpy(mtod(control, uint8_t *), data + 1, size - 1);
		control->m_len = (int32_t)(size - 1);
		uint8_t *c = mtod(control, uint8_t *);
		if ((data[0] & 0x80) && size - 1 >= 16 && le32dec(c + 8) == 20)
			le32enc(c + 12, fz_unit);
	}
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	memset(mtod(m, uint8_t *), 0, 60);
	m->m_len = 60;
	m->m_pkthdr.len = 60;
	mtx_lock(&Giant);
	int error = so->so_proto->pr_usrreqs->pru_send(so, 0, m, nullptr, control, curthread);
	mtx_unlock(&Giant);
	if (error < 0 || error > 200)
		panic("fuzz_rawif_send: result %d", error);
	return 0;
}
