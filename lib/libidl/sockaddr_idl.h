#ifndef _LIBIDL_SOCKADDR_IDL_H_
#define _LIBIDL_SOCKADDR_IDL_H_

// The socket-address adapter of interface messages: the message form of an
// address (sockaddr_idl_int) next to a pointer to the kernel's own form, and
// the conversions of a link-level address (family 18) between the two.
//
// Kernel link-level address: [len][family 18][extra type][0][u32 index]
// [if type][name len][addr len][sel len], then name, address and selector
// bytes, then the extra information of the type at byte 2 (a VLAN block
// stands before the data instead).
#include "schema/sockaddr.h"

inline constexpr uint8_t SDL_FAMILY = 18;
inline constexpr uint8_t SDL_IFT_VLAN = 135;
inline constexpr uint32_t SDL_HDRLEN = 12;
// Shortest rebuilt address of a VLAN unit.
inline constexpr uint32_t SDL_VLAN_MINLEN = 60;
// Scratch an encoder gives sdl2idl: 4 items and 243 data bytes fit.
inline constexpr uint32_t SDL_SCRATCH = 1024;

struct sockaddr_idl_rec {
	sockaddr_idl_int_rec su;
	idl_ptr<uint8_t> sa;      // kernel socket address, or null
};

struct sockaddr_idl_map {
	sockaddr_idl_int_map su;
};

// Carving cursor over a caller's scratch area (4-byte aligned).
struct sdl_scratch {
	uint8_t *next;
	uint8_t *end;
};

// Bytes after the data that extra-information type t takes in the kernel
// address; -1 for a type that has none there.
int32_t sdl_tail_size(uint32_t t);

// Length of the kernel address that r rebuilds, written to out unless out is
// null. -1 when r cannot describe a sound address: lengths that do not fit
// its data, or a result longer than the length byte can say.
int32_t idl2sdl(const idl_sockaddr_dl_rec *r, uint8_t *out);

// Takes the kernel link-level address sdl apart into r; the byte string and
// items come from sc. A part that does not fit sc is left out.
void sdl2idl(const uint8_t *sdl, idl_sockaddr_dl_rec *r, sdl_scratch *sc);

#endif
