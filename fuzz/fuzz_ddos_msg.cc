// DDoS protection requests (routing-socket type 97) against the booted
// kernel: each input is the IDR image of a DDoS message, decoded as the
// kernel's codec decodes one, given the header of type 97 and the input's
// operation, and written to a routing socket as a daemon writes it. Policers
// and the global control stay from input to input, so sets, reads, walks
// with any continuation and deletes meet what earlier inputs left.
// Anything a daemon can write must come back as 0 or an errno with the
// request state cleared and nothing leaked; a crash, a panic or a
// sanitizer report is a finding.
//
// Input: [op][IDR image of ddos_msg]
//   op modulo 7 plus 1: the header's operation (add .. clear); the refresh
//   flag is taken off (a refresh would wait for the engines' time-out)
#include "fuzz/kfuzz_ddos.h"
#include "fuzz/kfuzz_rtsock.h"
#include "schema/ddos.h"
#include "schema/rtsmsg.h"
#include "sys/mbuf.h"
#include "sys/netddos/ddos.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sockbuf.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

namespace {

struct socket *fz_so;

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_so == nullptr)
		fz_so = kfuzz_rts_socket("fuzz_ddos_msg");
	if (size < 2 || size > 16384)
		return 0;
	static uint8_t buf[65536];
	uint32_t n = kfuzz_ddos_encode((uint8_t)(data[0] % 7 + 1), data + 1, (uint32_t)(size - 1), buf, sizeof(buf));
	if (n == 0)
		return 0;
	kfuzz_rts_request(fz_so, buf, n, "fuzz_ddos_msg");
	return 0;
}
