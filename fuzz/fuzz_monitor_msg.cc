// Traffic monitoring against the booted kernel: each input is a daemon's
// monitoring message (routing-socket type 43), a monitoring-state request
// (type 44) written to a routing socket as a daemon writes it, or an
// engine's message of peer type 19 handed to the kernel's handler as the
// peer dispatcher hands it. The instances stay from input to input, so
// adds, changes, walks and deletes meet what earlier inputs left. A
// request must come back as 0 or an errno with nothing leaked; a crash, a
// panic or a sanitizer report is a finding.
//
// Input: [kind][op][bytes]
//   kind modulo 3: 0 type 43, 1 type 44 (the bytes from the header
//   length at 20 on), 2 an engine's message (the bytes are the inner header's
//   subtype, status and body)
//   op modulo 7 plus 1: the header's operation
#include "fuzz/kfuzz_rtsock.h"
#include "sys/netpfe/feat/monitor_pfe.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/sample/rtsock_monitor.h"
#include "sys/systm.h"

namespace {

struct socket *fz_so;

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_so == nullptr) {
		fz_so = kfuzz_rts_socket("fuzz_monitor_msg");
		fz_so->so_state |= SS_NBIO;   // a state query answers later, never waits
	}
	if (size < 2 || size > 2048)
		return 0;
	static uint8_t buf[4096];
	const uint8_t kind = data[0] % 3, op = (uint8_t)(data[1] % 7 + 1);
	const uint8_t *p = data + 2;
	const uint32_t n = (uint32_t)(size - 2);
	if (kind == 2) {
		memset(buf, 0, PFE_IPC_HDR_LEN);
		auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(buf);
		h->type = MON_PFE_MSG_TYPE;
		h->subtype = op;
		h->status = n != 0 ? p[0] % 4 : 0;
		memcpy(buf + PFE_IPC_HDR_LEN, p, n);
		h->length = (uint16_t)n;
		mon_pfe_msg_handler(buf, 0);
		return 0;
	}
	// The input starts at the header-length word, the fixed header's last.
	const uint32_t at = offsetof(rts_mon_hdr, hdrlen);
	const uint32_t len = at + n;
	memset(buf, 0, at);
	memcpy(buf + at, p, n);
	auto *hdr = reinterpret_cast<struct rts_mon_hdr *>(buf);
	hdr->version = kind == 0 ? RTS_MON_VERSION : 99;
	hdr->type = kind == 0 ? RTS_TYPE_MONITOR : RTS_TYPE_MON_STATE;
	hdr->op = op;
	hdr->len = len;
	kfuzz_rts_request(fz_so, buf, len, "fuzz_monitor_msg");
	return 0;
}
