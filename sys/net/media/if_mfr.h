#ifndef _NET_IF_MFR_H_
#define _NET_IF_MFR_H_

// Multilink Frame Relay bundle links: what the link-report path needs.
#include "sys/sys/types.h"

struct ifd_t;

inline constexpr uint8_t IFD_LINK_MFR = 39;
inline constexpr uint8_t IFD_LINK_MLFR = 18;
inline constexpr uint8_t IFD_LINK_CHANNELISED = 38;
inline constexpr uint8_t IFD_TYPE_MFR_BUNDLE = 108;

// A link device of an MFR bundle (link type 39, not itself a bundle).
bool is_mfr_link_ifd(const struct ifd_t *ifd);
// A device change reported by an engine: flags 1 (up) clears hard down of
// an MFR link device; a change of its down bits (1, 2) against oflags
// reaches the bundle link.
void mfr_bl_ifd_change(struct ifd_t *ifd, uint32_t flags, uint32_t oflags);
// The device's (or, for a channelised parent, each channel's) link state
// applied to the bundle links on it.
void mfr_bl_linkstate_ifd_change(struct ifd_t *ifd);

#endif
