#ifndef _NETINET_TCP_TCP_PCBLIST_WIRE_H_
#define _NETINET_TCP_TCP_PCBLIST_WIRE_H_

// The records of net.inet.tcp.pcblist ("S,xtcpcb"), host byte order:
// byte offsets inside one connection record. World-neutral: the kernel's
// export (tcp_var.h asserts its layout against these) and the tools and
// tests that read the list take them from here.
#include <cstdint>

inline constexpr uint32_t XTCPCB_REC_LEN = 784;
inline constexpr uint32_t XTCPCB_GEN_LEN = 24;
inline constexpr uint32_t XTCPCB_FPORT_OFF = 4 + 40;    // u16, network order
inline constexpr uint32_t XTCPCB_LPORT_OFF = 4 + 42;    // u16, network order
inline constexpr uint32_t XTCPCB_TP_OFF = 4 + 260;      // the control block's 404-byte image
inline constexpr uint32_t XTCPCB_STATE_OFF = XTCPCB_TP_OFF + 40;   // i32, the connection's state
inline constexpr uint32_t XTCPCB_MAXSEG_OFF = XTCPCB_TP_OFF + 160; // u32, the segment size
inline constexpr uint32_t XTCPCB_RCV_SCALE_OFF = XTCPCB_TP_OFF + 211; // u8, the receive window's shift
inline constexpr uint32_t XTCPCB_SO_OFF = XTCPCB_TP_OFF + 404;     // the 108-byte socket summary
inline constexpr uint32_t XTCPCB_SO_LEN = 108;
inline constexpr uint32_t XTCPCB_SO_PROTO_OFF = XTCPCB_SO_OFF + 20;   // u32

#endif
