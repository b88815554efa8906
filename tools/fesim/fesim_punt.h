#ifndef _TOOLS_FESIM_FESIM_PUNT_H_
#define _TOOLS_FESIM_FESIM_PUNT_H_

// An engine's front-panel port on a Linux TAP: what a host sends there is
// punted to the kernel as a layer-2 TTP host packet carrying the DDoS TLV
// of the protocol the engine classifies it into; the kernel's layer-2
// output for the port's device goes out on the TAP.
#include <cstddef>
#include <cstdint>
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

} // namespace fesim

#endif
