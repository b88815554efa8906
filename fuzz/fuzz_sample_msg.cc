// Sampling requests (routing-socket type 40) against the booted kernel:
// each input is the IDR image of a sampling message, decoded as the
// kernel's codec decodes one (its info items, lists and inline templates
// and collectors with it), given the header of type 40 and the input's
// operation, and written to a routing socket as a daemon writes it. The
// configurations stay from input to input, so adds, changes, walks and
// deletes meet what earlier inputs left, and the online engine is sent
// each change. Anything a daemon can write must come back as 0 or an errno
// with nothing leaked; a crash, a panic or a sanitizer report is a finding.
//
// Input: [op][IDR image of sample_msg]
//   op modulo 6 plus 1: the header's operation (add .. clear)
#include "fuzz/kfuzz_ddos.h"
#include "fuzz/kfuzz_rtsock.h"
#include "schema/rtsmsg.h"
#include "schema/sample.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/sample/rtsock_sample.h"
#include "sys/systm.h"

namespace {

struct socket *fz_so;

uint32_t encode(uint8_t op, const uint8_t *image, uint32_t len, uint8_t *out, uint32_t room)
{
	kfuzz_ddos_used = 0;
	sample_msg_rec rec = {};
	if (idr_decode_sample_msg_0(&rec, image, len, kfuzz_ddos_alloc, nullptr) < 0)
		return 0;
	rec.hdr.version = RTS_SAMPLE_VERSION;
	rec.hdr.type = RTS_TYPE_SAMPLE;
	rec.hdr.op = op;
	rts_msg_rec msg = {};
	msg.rts_msg_type = RTS_TYPE_SAMPLE;
	msg.member.set(&rec);
	uint32_t n = idr_encode_rts_msg_0(&msg, out, room);
	return n <= room ? n : 0;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_so == nullptr)
		fz_so = kfuzz_rts_socket("fuzz_sample_msg");
	if (size < 2 || size > 16384)
		return 0;
	static uint8_t buf[65536];
	uint32_t n = encode((uint8_t)(data[0] % 6 + 1), data + 1, (uint32_t)(size - 1), buf, sizeof(buf));
	if (n == 0)
		return 0;
	kfuzz_rts_request(fz_so, buf, n, "fuzz_sample_msg");
	return 0;
}
