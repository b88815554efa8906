// Kernel-synchronisation requests (routing-socket type 69) against the
// booted kernel: each input is the IDR image of a state message, decoded
// as the kernel's codec decodes one, given the header of type 69 and the
// input's operation, and written to a routing socket as the mirroring
// daemon writes it, with the system-state words the handler reads set
// from the input for that request. The state and its pending all-done
// tracking stay from input to input. Anything the daemon can write must
// come back as 0 or an errno with the request state cleared and nothing
// leaked; a crash, a panic or a sanitizer report is a finding.
//
// Input: [op][roles][IDR image of ksync_msg]
//   op modulo 9 plus 1: the header's operation;
//   roles bits 0 to 6: multichassis global master, master, local master,
//   local backup, replica window, global chassis, in-service upgrade
#include "fuzz/kfuzz_ddos.h"   // its arena serves any decoded record
#include "fuzz/kfuzz_rtsock.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/ksync.h"
#include "schema/rtsmsg.h"
#include "sys/malloc.h"
#include "sys/netrtsock/cfg/rtsock_ksync.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/systm.h"

namespace {

struct socket *fz_so;

constexpr int FZ_WORDS[6] = { QZV_CAP_MC_GLOB_MASTER, QZV_CAP_MASTER, QZV_CAP_MASTER2, QZV_CAP_LOCAL_BACKUP,
	QZV_CAP_NO_FAILOVER, QZV_CAP_GLOB_CHAS };

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_so == nullptr)
		fz_so = kfuzz_rts_socket("fuzz_ksync_msg");
	if (size < 3 || size > 8192)
		return 0;
	kfuzz_ddos_used = 0;
	ksync_msg_rec rec = {};
	if (idr_decode_ksync_msg_0(&rec, data + 2, (uint32_t)(size - 2), kfuzz_ddos_alloc, nullptr) < 0)
		return 0;
	rec.hdr.version = RTS_KSYNC_VERSION;
	rec.hdr.type = RTS_TYPE_KSYNC;
	rec.hdr.op = (uint8_t)(data[0] % 9 + 1);
	rts_msg_rec msg = {};
	msg.rts_msg_type = RTS_TYPE_KSYNC;
	msg.member.set(&rec);
	static uint8_t buf[16384];
	uint32_t n = idr_encode_rts_msg_0(&msg, buf, sizeof(buf));
	if (n == 0 || n > sizeof(buf))
		return 0;
	uint32_t saved[6];
	int saved_issu = qzv_issu_state;
	for (int i = 0; i < 6; i++) {
		saved[i] = qzv_kernel_caps[FZ_WORDS[i]];
		qzv_kernel_caps[FZ_WORDS[i]] = (data[1] >> i) & 1;
	}
	qzv_issu_state = (data[1] & 0x40) ? 100 : 0;
	kfuzz_rts_request(fz_so, buf, n, "fuzz_ksync_msg");
	for (int i = 0; i < 6; i++)
		qzv_kernel_caps[FZ_WORDS[i]] = saved[i];
	qzv_issu_state = saved_issu;
	return 0;
}
