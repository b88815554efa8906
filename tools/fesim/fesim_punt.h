#ifndef _TOOLS_FESIM_FESIM_PUNT_H_
#define _TOOLS_FESIM_FESIM_PUNT_H_

// An engine's front-panel port on a Linux TAP: what a host sends there is
// punted to the kernel as a layer-2 TTP host packet carrying the DDoS TLV
// of the protocol the engine classifies it into; the kernel's layer-2
// output for the port's device goes out on the TAP.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/fesim/fesim_tnp.h"

namespace fesim {

// The catalogue id of a host-bound Ethernet frame.
uint16_t punt_classify(const uint8_t *f, size_t n);

// The TTP packet of a punted frame on unit ifl: one TLV of type 2 naming
// id, then an IPv4 or IPv6 packet (layer-3 input) or the whole frame.
bytes punt_wrap(uint32_t ifl, uint16_t id, const uint8_t *f, size_t n);

// The frame of a kernel's layer-2 output packet (TTP type 2) and its
// device; false for any other packet or one whose TLVs overrun it.
bool punt_unwrap(const uint8_t *t, size_t n, uint32_t &ifd, size_t &frame_at);

// A TAP of this name opened non-blocking (made when it is not there), or
// -1 with err set.
int tap_open(const std::string &name, std::string &err);

// A port's frames both ways as a libpcap capture (link type Ethernet),
// little-endian, each record flushed so a reader sees it at once.
struct pcap_file_hdr {
	uint8_t magic[4];
	uint8_t version_major[2];
	uint8_t version_minor[2];
	uint8_t thiszone[4];
	uint8_t sigfigs[4];
	uint8_t snaplen[4];
	uint8_t linktype[4];
};
static_assert(sizeof(pcap_file_hdr) == 24);

struct pcap_rec_hdr {
	uint8_t ts_sec[4];
	uint8_t ts_usec[4];
	uint8_t incl_len[4];
	uint8_t orig_len[4];
};
static_assert(sizeof(pcap_rec_hdr) == 16);

// The capture file at path, made anew with its header, or nullptr with
// err set.
FILE *pcap_open(const std::string &path, std::string &err);

// One frame as a record stamped with the wall clock.
bool pcap_write(FILE *f, const uint8_t *frame, size_t n);

} // namespace fesim

#endif
