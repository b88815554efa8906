// An engine's port as a kernel's device messages set it, over whatever a
// kernel may send: input is a run of messages [subtype pick, 1 byte][body
// length, 1 byte][body], then a frame offered both ways to every port
// learnt. A frame longer than a port's MTU and its two tags may allow
// never passes, and a port that passes a unicast frame coming in knows it
// as its own or as one of its filters'. Any breach aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sys/netpfe/ifdl/if_pfe_ifd_wire.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_mac_wire.h"
#include "tools/fesim/fesim_punt.h"

namespace {

using namespace fesim;

[[noreturn]] void fail(const char *what)
{
	fprintf(stderr, "fesim port fuzz: %s\n", what);
	abort();
}

constexpr uint16_t SUBTYPES[] = { IF_MSG_IFD_REMOVE, IF_MSG_IFD_CONFIG, IF_MSG_IFD_MCONFIG, IF_MSG_IFD_ACONFIG,
	IF_MSG_MAC_FILTER, IF_MSG_IFD_FCONFIG };

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	port_table t;
	size_t at = 0;
	// Bodies as long as the layouts (a length byte falls short of the
	// whole configuration): the pick's high bit stretches it.
	static uint8_t body[512];
	while (at + 2 <= size && data[at] != 0xff) {
		const uint16_t sub = SUBTYPES[(data[at] & 0x7f) % (sizeof(SUBTYPES) / sizeof(SUBTYPES[0]))];
		size_t n = data[at + 1] + ((data[at] & 0x80) ? 256u : 0u);
		at += 2;
		if (n > size - at)
			n = size - at;
		memcpy(body, data + at, n);
		port_learn(t, sub, body, n);
		at += n;
	}
	if (at < size)
		at++;
	const uint8_t *f = data + at;
	const size_t n = size - at;
	for (const auto &kv : t) {
		const port_model &p = kv.second;
		for (bool in : { true, false }) {
			const port_verdict v = port_admit(p, f, n, in);
			if (v == port_verdict::pass && p.mtu != 0 && n > (size_t)p.mtu + 8)
				fail("a frame past the MTU passed");
			if (v == port_verdict::not_ours && (!in || !p.has_mac))
				fail("a frame refused as another station's without a station address");
			if (v == port_verdict::pass && in && p.has_mac && n >= 14 && (f[0] & 1) == 0 && memcmp(f, p.mac, 6) != 0 &&
			    p.filters.empty())
				fail("another station's frame taken");
		}
	}
	return 0;
}
