#ifndef _HOST_ETHER_TCP_H_
#define _HOST_ETHER_TCP_H_

// TCP segments and the large frames a TAP carries for them (host world
// only): runs of segments joined into one frame for Linux, Linux's large
// frames cut into segments for the controller, and the checksums both
// leave to the device.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ether_tcp {

// The virtio-net header before every TAP frame (the virtio standard's
// layout; Linux's own header does not compile as C++).
struct virtio_net_hdr {
	uint8_t flags;
	uint8_t gso_type;
	uint16_t hdr_len;               // headers to copy into each segment
	uint16_t gso_size;              // data a segment
	uint16_t csum_start;
	uint16_t csum_offset;
} __attribute__((packed));
static_assert(sizeof(virtio_net_hdr) == 10, "virtio-net header");
constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1, VIRTIO_NET_HDR_F_DATA_VALID = 2;
constexpr uint8_t VIRTIO_NET_HDR_GSO_NONE = 0, VIRTIO_NET_HDR_GSO_TCPV4 = 1;

// The one's complement sum of a byte range added to sum, folded to 16 bits.
uint32_t csum_add(uint32_t sum, const uint8_t *p, size_t len);
// Completes a checksum Linux left to the device (h says where) in the
// frame f of n bytes; false when the place lies outside it.
bool complete_csum(const virtio_net_hdr &h, uint8_t *f, size_t n);
// Whether the frame of n bytes is an untagged IPv4 TCP segment with no
// data and no flag but ACK.
bool tcp_pure_ack(const uint8_t *f, size_t n);
// The flow of a frame of n bytes (an untagged or once-tagged IPv4 or IPv6
// TCP or UDP packet, or the first fragment of one): a hash of its
// addresses, protocol and ports, the same for every frame of the flow; 0
// for any other frame (later fragments among them: they carry no ports).
uint32_t flow_hash(const uint8_t *f, size_t n);
// Which of nq queues the frame takes: its flow's, else queue 0.
inline unsigned flow_queue(const uint8_t *f, size_t n, unsigned nq)
{
	return nq > 1 ? flow_hash(f, n) % nq : 0;
}
// The datagrams whose first fragments went last, and their queues: a
// datagram's later fragments follow its first onto its flow's queue, so a
// flow's fragmented and whole datagrams keep their order. A datagram's
// fragments leave one after another, so a few suffice.
constexpr unsigned FRAGMENT_TRAIL = 4;
struct fragment_trail {
	uint64_t key[FRAGMENT_TRAIL] = {};
	uint8_t q[FRAGMENT_TRAIL] = {};
	unsigned next = 0;
};
// flow_queue's choice, a later fragment taking its first one's queue (one
// not remembered takes queue 0).
unsigned flow_queue(const uint8_t *f, size_t n, unsigned nq, fragment_trail &t);
// How many frames from batch[i] on (of n) go as one large frame.
size_t tcp_run(const std::vector<uint8_t> *batch, size_t i, size_t n);
// The large frame of the run batch[i..i+k) (k > 1, as tcp_run gave it):
// its virtio-net header into h and its headers into head (room for 134
// bytes); what follows them is each frame's data from the returned
// length on.
size_t run_header(const std::vector<uint8_t> *batch, size_t i, size_t k, virtio_net_hdr &h, uint8_t *head);
// A large IPv4 TCP frame of n bytes cut into segments of mss data bytes,
// each written into the buffer take(ctx, its length) gives; false, before
// any is taken, for a frame that is not one or whose segments would exceed
// frame_max bytes.
typedef uint8_t *(*segment_buffer)(void *ctx, size_t len);
bool tcp4_segment(const uint8_t *f, size_t n, size_t mss, size_t frame_max, segment_buffer take, void *ctx);
// Why Linux's large frame f of n bytes, with its header h, cannot go up
// whole as one segment (nor be cut: it is dropped), or null when it can:
// an untagged IPv4 TCP segment without IP options or fragment bits whose
// lengths agree with the frame's, data cut into segments of a size whose
// frames fit frame_max, and a checksum left to the device, if any, where
// the TCP header's lies.
const char *tcp4_large_fault(const virtio_net_hdr &h, const uint8_t *f, size_t n, size_t frame_max);
// The same, the segments appended to out.
bool tcp4_segment(const uint8_t *f, size_t n, size_t mss, size_t frame_max, std::vector<std::vector<uint8_t>> &out);

} // namespace ether_tcp

#endif
