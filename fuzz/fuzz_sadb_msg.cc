// SA database requests against the booted kernel: every input is one plain
// message of type 41 (SA add, delete, get, get-next) or 50 (the units'
// counters) written to a routing socket through the send path. SAs stay
// from input to input, so adds meet the names, SPIs and indexes earlier
// inputs left; now and then every SA is deleted and the database's memory
// must hold nothing.
// Anything a daemon can write must come back as 0 or an errno with the
// request state cleared and nothing leaked; a crash, a panic or a
// sanitizer report is a finding.
//
// Input: [mode][message bytes]
//   mode bit 0: type 50 instead of 41; bit 3: the length field stays as the
//   input has it; bit 4: the first buffer holds the 24-byte header only;
//   bit 5: the message comes as the master's record to the backup's
//   mirror (type 15, subtype 41), which writes it into the routing socket;
//   bit 6: every SA is deleted afterwards (and the mirror forgets its own)
#include "fuzz/kfuzz_rtsock.h"
#include "fuzz/kfuzz_state.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/netpfe/mirror/re_mirror.h"
#include "sys/netpfe/mirror/re_re_msg.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sockbuf.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "tests/sys/netpfe/mirror/kt_re_record.h"

namespace {

struct socket *fz_so;

int fz_send(const uint8_t *msg, size_t size, bool split) { return kfuzz_rts_send(fz_so, msg, size, split); }

int fz_apply(void *, const uint8_t *body, uint32_t len)
{
	int error = fz_send(body, len, false);
	sbflush(&fz_so->so_rcv);
	return error;
}

// The message as the master's record; the mirror's answer (a well-framed
// record is never refused).
int fz_mirror(const uint8_t *msg, size_t size)
{
	static uint8_t rec[PFE_IPC_FRAME_HDR_LEN + RE_IPC_HDR_LEN + 2048];
	struct re_mirror_state st = {};
	st.index = 1;
	st.apply = fz_apply;
	int error = re_mirror_input(&st, rec, kt_re_record(rec, RE_MSG_TYPE_COS, RE_MSG_SADB, msg, (uint32_t)size));
	if (error != 0)
		panic("fuzz_sadb_msg: a well-framed record refused: %d", error);
	re_mirror_reset(&st);
	return 0;
}

void fz_delete_all(void)
{
	while (struct ipsec_sadb_entry *se = ipsec_getnext_sadb(0)) {
		struct ipsec_sadb_req r;
		memset(&r, 0, sizeof(r));
		r.dir = se->sadbe_dir;
		struct ipsec_sadb_entry *out = nullptr;
		if (ipsec_sadb_request(IPSEC_SADB_OP_DELETE, se->sadbe_index, 0, nullptr, &r, &out) != 0)
			panic("fuzz_sadb_msg: SA %u cannot be deleted", se->sadbe_index);
	}
	if (ipsec_sadb_bytes != 0)
		panic("fuzz_sadb_msg: %llu bytes of SA records outlive their deletes", (unsigned long long)ipsec_sadb_bytes);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_so == nullptr) {
		if (socreate(PF_ROUTE, &fz_so, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread) != 0)
			panic("fuzz_sadb_msg: no routing socket");
	}
	if (size < 1 + RTS_HDRLEN || size > 2048)
		return 0;
	uint8_t mode = data[0];
	data++;
	size--;
	static uint8_t msg[2048];
	memcpy(msg, data, size);
	msg[RTS_HDR_TYPE] = (mode & 1) ? RTS_TYPE_SADBS : RTS_TYPE_SADB;
	if ((mode & 8) == 0)
		le32enc(msg + RTS_HDR_LEN, (uint32_t)size);
	// Not an encoded envelope.
	le32enc(msg + RTS_HDR_RESERVED, 0);

	routecb_t *rtcb = sotortcb(fz_so);
	uint32_t mbufs = mbstat.m_mbufs, clusters = mbstat.m_mclusts;
	int error = (mode & 0x20) != 0 ? fz_mirror(msg, size) : fz_send(msg, size, (mode & 0x10) != 0);
	if (error < 0 || error > 200)
		panic("fuzz_sadb_msg: result %d", error);
	if (current_rtcb != nullptr || rtcb->rtcb_request != nullptr)
		panic("fuzz_sadb_msg: request state left behind");
	if ((mode & 0x40) != 0) {
		fz_delete_all();
		re_mirror_forget_all();
	}
	sbflush(&fz_so->so_rcv);
	if (mbstat.m_mbufs != mbufs || mbstat.m_mclusts != clusters)
		panic("fuzz_sadb_msg: buffers leaked (%u/%u mbufs, %u/%u clusters)", mbufs, mbstat.m_mbufs, clusters,
		    mbstat.m_mclusts);
	return 0;
}
