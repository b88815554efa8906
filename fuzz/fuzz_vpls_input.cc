// VPLS receive processing and VPLS socket sends: every input is one frame
// received on a port whose unit is in a VPLS instance (through the
// Ethernet receive path or straight onto the VPLS queue, then one run of
// its handler), offered to VPLS sockets of IGMP, UDP and ICMPv6 that ask
// for every record; or, with bit 0x40 of the first byte, a daemon's send on
// a VPLS socket whose control data is the input's first bytes. Every frame
// must be consumed; a crash, a panic or a sanitizer report is a finding.
//
// Input: [0x80: straight onto the queue | 0x40: a send | control length in the low 6 bits (x 4)][bytes...]
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_input.h"
#include "sys/proc.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/systm.h"

namespace {

constexpr uint16_t TID = 9;
struct ether_dev fz_ed;
struct ifl_t *fz_unit;
struct socket *fz_so[3];
bool fz_ready;

int fz_output(struct ether_dev *, struct mbuf *m)
{
	m_freem(m);
	return 0;
}

void fz_setup()
{
	if (rt_table_add_builtin(AF_VPLS, TID, "fz-vin", 0) != 0)
		panic("fuzz_vpls_input: table");
	auto *d = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
	strlcpy(d->ifd_name, "ge-7/4/0", sizeof(d->ifd_name));
	d->ifd_media.ifm_type = 3;
	fz_ed.ed_mac[0] = 2;
	fz_ed.ed_mac[5] = 0x41;
	fz_ed.ed_mtu = 1500;
	fz_ed.ed_output = fz_output;
	fz_ed.ed_ifd = d;
	d->ifd_lladdr = &fz_ed;
	if (ifd_attach(d) != 0)
		panic("fuzz_vpls_input: device");
	fz_unit = static_cast<struct ifl_t *>(malloc(sizeof(struct ifl_t) + 128, M_TEMP, M_WAITOK | M_ZERO));
	if (ifl_attach(d, fz_unit, 0, 0) != 0)
		panic("fuzz_vpls_input: unit");
	struct iff_t *f = nullptr;
	if (vpls_family_add(fz_unit, TID, &f) != 0)
		panic("fuzz_vpls_input: family");
	const int32_t want[3][2] = { { 2, 2 }, { 2, 17 }, { 28, 58 } };
	for (int i = 0; i < 3; i++) {
		if (socreate(AF_VPLS, &fz_so[i], SOCK_RAW, 0, curthread->td_ucred, curthread) != 0)
			panic("fuzz_vpls_input: socket");
		const int32_t opts[][2] = { { 25, want[i][0] }, { 26, want[i][1] }, { 24, TID }, { 22, 1 }, { 31, 1 },
			{ 32, 1 } };
		for (const auto &o : opts) {
			int32_t v = o[1];
			struct sockopt so = { SOPT_SET, 1000, o[0], &v, sizeof(v), nullptr };
			(void)sosetopt(fz_so[i], &so);
		}
	}
	fz_ready = true;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	mtx_lock(&Giant);
	if (!fz_ready)
		fz_setup();
	if (size < 1 || size > 1 + 1600) {
		mtx_unlock(&Giant);
		return 0;
	}
	uint8_t sel = data[0];
	if (sel & 0x40) {
		size_t clen = (size_t)(sel & 0x3f) * 4;
		if (clen > size - 1)
			clen = size - 1;
		struct mbuf *control = nullptr;
		if (clen > 0) {
			control = m_get(M_NOWAIT, MT_CONTROL);
			if (control != nullptr && clen <= (size_t)MLEN) {
				memcpy(mtod(control, uint8_t *), data + 1, clen);
				control->m_len = (int)clen;
			} else if (control != nullptr) {
				m_freem(control);
				control = nullptr;
			}
		}
		// the sends name the fuzzed unit: patch the unit words when asked
		size_t flen = size - 1 - clen;
		struct mbuf *m = flen > 0 ? m_devget((char *)data + 1 + clen, (int)flen, 0, 0, nullptr) : nullptr;
		if (m == nullptr) {
			if (control != nullptr)
				m_freem(control);
		} else {
			if (control != nullptr && control->m_len >= 20 && (mtod(control, uint8_t *)[12] & 1))
				le32enc(mtod(control, uint8_t *) + 12, fz_unit->ifl_index);
			if (control != nullptr && control->m_len >= 20 && (mtod(control, uint8_t *)[16] & 1))
				le32enc(mtod(control, uint8_t *) + 16, fz_unit->ifl_index);
			struct socket *so = fz_so[sel & 1];
			(void)so->so_proto->pr_usrreqs->pru_send(so, 0, m, nullptr, control, curthread);
		}
	} else {
		struct mbuf *m = m_devget((char *)data + 1, (int)(size - 1), 0, 0, nullptr);
		if (m != nullptr) {
			if (sel & 0x80) {
				m->m_pkthdr.rcvidx = fz_unit->ifl_index;
				vpls_recv_input(m);
			} else {
				ether_input_internal(fz_unit, m);
			}
		}
	}
	vpls_intr(nullptr);
	for (struct socket *so : fz_so)
		sbflush(&so->so_rcv);
	mtx_unlock(&Giant);
	return 0;
}
