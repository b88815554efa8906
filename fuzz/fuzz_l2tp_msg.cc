// L2TP configuration requests (type 56) against the booted kernel: every
// input is one message written to a routing socket through the send path.
// Records stay from input to input, so adds, changes, gets and deletes of
// every level meet what earlier inputs left. The configuration pointer
// names the daemon's memory (the input's bytes), or any address.
// Anything a daemon can write must come back as 0 or an errno with the
// request state cleared and no buffer leaked; a crash, a panic or a
// sanitizer report is a finding.
//
// Input: [mode][message bytes]
//   bit 0: the length field stays as the input has it; bit 1: the first
//   buffer holds the 24-byte header only; bit 2: the configuration pointer
//   stays as the input has it (else it points into the daemon's memory,
//   its length cut to it); bits 3-5: a small key range (pic, group, tunnel
//   and session ids modulo 4) so that levels meet; bit 6: version 105 and
//   the address offset 80.
#include "fuzz/kfuzz_rtsock.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/netrtsock/l2tp/rtsock_l2tp.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/proc.h"
#include "sys/sockbuf.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "tests/native/syscall_hosted.h"

namespace {

constexpr uint32_t ROOM = 8192;
struct socket *fz_so;
uvaddr_t fz_user;

void fz_setup(void)
{
	if (socreate(PF_ROUTE, &fz_so, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread) != 0)
		panic("fuzz_l2tp_msg: no routing socket");
	if (hosted_user_alloc(ROOM, &fz_user) != 0)
		panic("fuzz_l2tp_msg: no user memory");
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_so == nullptr)
		fz_setup();
	static uint8_t msg[4096];
	uint8_t mode;
	if (!kfuzz_rts_msg_input(data, size, 4096, msg, sizeof(msg), &mode, &size))
		return 0;
	data++;
	auto *h = reinterpret_cast<struct l2tpm *>(msg);
	kfuzz_rts_msg_head(msg, RTS_TYPE_L2TP, size, (mode & 1) == 0);
	if (mode & 0x40) {
		h->l2tpm_version = L2TPM_VERSION;
		h->l2tpm_addr_off = L2TPM_LEN;
	}
	if (mode & 0x38) {
		h->l2tpm_pic_id %= 4;
		h->l2tpm_tun_grp_id %= 4;
		h->l2tpm_tun_id %= 4;
		h->l2tpm_sess_id %= 4;
	}
	if ((mode & 4) == 0) {
		// The daemon's memory holds the input itself.
		if (copyout(data, fz_user, size) != 0)
			panic("fuzz_l2tp_msg: user memory");
		uint32_t off = h->l2tpm_cfg_ptr % ROOM;
		h->l2tpm_cfg_ptr = fz_user + off;
		h->l2tpm_cfg_len %= ROOM - off + 1;
	}

	struct kfuzz_mbuf_count was = kfuzz_mbufs_now();
	(void)kfuzz_rts_checked_send(fz_so, msg, size, (mode & 2) != 0, "fuzz_l2tp_msg");
	sbflush(&fz_so->so_rcv);
	kfuzz_mbufs_same(was, "fuzz_l2tp_msg");
	return 0;
}
