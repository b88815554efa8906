#ifndef _TOOLS_FESIM_FESIM_PUNT_H_
#define _TOOLS_FESIM_FESIM_PUNT_H_

// An engine's front-panel port on a Linux TAP: what a host sends there is
// punted to the kernel as a layer-2 TTP host packet carrying the DDoS TLV
// of the protocol the engine classifies it into; the kernel's layer-2
// output for the port's device goes out on the TAP.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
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

// What an engine's port takes in and sends out, as the kernel's device
// messages set it: frames up to the device MTU (its link header included;
// each VLAN tag adds its 4 bytes), and of the unicast frames coming in only
// those to the station address or to one of its destination filters, as
// the port's MAC filters would (group addresses all pass). A port the
// engine has not heard of yet takes everything.
struct port_model {
	uint32_t mtu = 0;               // 0 until told
	uint8_t mac[6] = {};
	bool has_mac = false;
	struct da_filter {
		uint8_t mac[6];
		uint16_t plen;
	};
	std::map<uint16_t, da_filter> filters;   // by filter index
};
using port_table = std::map<uint32_t, port_model>;   // by device index

// One IF-management message: a device's configuration, media, address or
// MAC filter changes its port; its removal forgets it. Anything else, and
// a body too short for its layout, leaves the table as it is.
void port_learn(port_table &t, uint16_t subtype, const uint8_t *body, size_t n);

enum class port_verdict { pass, too_long, not_ours };
// Whether the port takes a frame in (inbound) or sends it out.
port_verdict port_admit(const port_model &p, const uint8_t *f, size_t n, bool inbound);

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
