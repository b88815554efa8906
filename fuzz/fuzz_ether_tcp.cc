// The TAP's TCP frames: Linux's large frames checked for going up whole
// and cut into segments, checksums it left to the device completed, and
// the tests of the frames the processor queues (pure acknowledgements, runs that may join, the flow
// that picks a frame's transmit queue). Input:
// [segment size, 2 bytes][virtio-net header, 10 bytes][frame]. The frame
// lies in a block of its own size, so a read past it is seen; every
// segment must fit the medium, and a run joined again must have headers
// within the room the writer gives them. Any breach aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/ether_tcp.h"

namespace {

using namespace ether_tcp;

constexpr size_t FRAME_MAX = 1518, HEAD_ROOM = 134;

[[noreturn]] void fail(const char *what)
{
	fprintf(stderr, "ether tcp fuzz: %s\n", what);
	abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 + sizeof(virtio_net_hdr))
		return 0;
	uint16_t mss;
	memcpy(&mss, data, 2);
	virtio_net_hdr h;
	memcpy(&h, data + 2, sizeof(h));
	std::vector<uint8_t> f(data + 2 + sizeof(h), data + size);
	tcp_pure_ack(f.data(), f.size());
	// The flow's queue: any frame, or any part of one, gives one in range.
	for (unsigned nq = 1; nq <= 8; nq++)
		if (flow_queue(f.data(), f.size(), nq) >= nq)
			fail("a queue past the last");
	if (flow_hash(f.data(), f.size()) != flow_hash(f.data(), f.size()))
		fail("a frame's flow changed");
	// With the fragments' trail too, the frame twice (a first fragment then
	// follows itself).
	fragment_trail t;
	for (unsigned nq = 1; nq <= 8; nq++)
		for (int twice = 0; twice < 2; twice++)
			if (flow_queue(f.data(), f.size(), nq, t) >= nq)
				fail("a trailed queue past the last");
	std::vector<uint8_t> g(f);
	complete_csum(h, g.data(), g.size());
	// A large frame let up whole must be one the driver can still have cut
	// (a frame it forwards), every segment within the medium.
	// The frame as the thread queues it: a checksum left to the device
	// completed where the check found it.
	if (tcp4_large_fault(h, f.data(), f.size(), FRAME_MAX) == nullptr) {
		std::vector<uint8_t> up(f);
		if ((h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) && !complete_csum(h, up.data(), up.size()))
			fail("a let-up frame's checksum outside it");
		std::vector<std::vector<uint8_t>> whole;
		if (!tcp4_segment(up.data(), up.size(), h.gso_size, FRAME_MAX, whole) || whole.empty())
			fail("a large frame let up that cannot be cut");
		for (auto &s : whole)
			if (s.size() > FRAME_MAX)
				fail("a let-up frame's segment larger than the medium");
	}
	std::vector<std::vector<uint8_t>> cut;
	if (!tcp4_segment(f.data(), f.size(), mss, FRAME_MAX, cut))
		return 0;
	for (auto &s : cut)
		if (s.size() > FRAME_MAX)
			fail("a segment larger than the medium");
	for (size_t i = 0, k; i < cut.size(); i += k) {
		k = tcp_run(cut.data(), i, cut.size());
		if (k == 0 || i + k > cut.size())
			fail("a run outside the batch");
		if (k == 1)
			continue;
		uint8_t head[HEAD_ROOM];
		virtio_net_hdr rh;
		size_t hl = run_header(cut.data(), i, k, rh, head);
		if (hl > HEAD_ROOM)
			fail("a run's headers beyond their room");
		for (size_t j = i; j < i + k; j++)
			if (cut[j].size() < hl)
				fail("a segment shorter than its run's headers");
	}
	return 0;
}
