#ifndef _NET_BPF_H_
#define _NET_BPF_H_

// The packet filter machine: programs of 8-byte instructions, validated once
// when installed and then run over a buffer or an mbuf chain. A program says
// how many bytes of the packet to keep (0 rejects it). Host programs include
// this header for the instruction layout and the codes.
#include <cstdint>

// One instruction, as user programs lay it out.
struct bpf_insn {
	uint16_t code;
	uint8_t jt;      // forward distance when the condition holds
	uint8_t jf;      // forward distance when it does not
	uint32_t k;      // constant, packet offset, scratch slot or distance
};
static_assert(sizeof(struct bpf_insn) == 8);

// Classes (bits 0-2).
inline constexpr uint16_t BPF_LD = 0x00, BPF_LDX = 0x01, BPF_ST = 0x02, BPF_STX = 0x03, BPF_ALU = 0x04,
			  BPF_JMP = 0x05, BPF_RET = 0x06, BPF_MISC = 0x07;
// Load sizes (bits 3-4) and modes (bits 5-7).
inline constexpr uint16_t BPF_W = 0x00, BPF_H = 0x08, BPF_B = 0x10;
inline constexpr uint16_t BPF_IMM = 0x00, BPF_ABS = 0x20, BPF_IND = 0x40, BPF_MEM = 0x60, BPF_LEN = 0x80,
			  BPF_MSH = 0xa0;
// Arithmetic and jump operations (bits 4-7), their source (bit 3).
inline constexpr uint16_t BPF_ADD = 0x00, BPF_SUB = 0x10, BPF_MUL = 0x20, BPF_DIV = 0x30, BPF_OR = 0x40,
			  BPF_AND = 0x50, BPF_LSH = 0x60, BPF_RSH = 0x70, BPF_NEG = 0x80;
inline constexpr uint16_t BPF_JA = 0x00, BPF_JEQ = 0x10, BPF_JGT = 0x20, BPF_JGE = 0x30, BPF_JSET = 0x40;
inline constexpr uint16_t BPF_K = 0x00, BPF_X = 0x08;
// Returns: the constant or A; transfers: A to X or X to A.
inline constexpr uint16_t BPF_A = 0x10;
inline constexpr uint16_t BPF_TAX = 0x00, BPF_TXA = 0x80;

inline constexpr uint16_t bpf_class(uint16_t code) { return code & 0x07; }

inline constexpr uint32_t BPF_MEMWORDS = 16;


// The capture device's requests (the descriptor's ioctl words) and the
// records they and a read carry, as a 32-bit user program lays them out.
inline constexpr uint32_t BIOCGBLEN = 0x40044266, BIOCSBLEN = 0xc0044266, BIOCSETF = 0x80084267,
			  BIOCFLUSH = 0x20004268, BIOCPROMISC = 0x20004269, BIOCGDLT = 0x4004426a,
			  BIOCGETIF = 0x404c426b, BIOCSETIF = 0x804c426c, BIOCSRTIMEOUT = 0x8008426d,
			  BIOCGRTIMEOUT = 0x4008426e, BIOCGSTATS = 0x4008426f, BIOCIMMEDIATE = 0x80044270,
			  BIOCVERSION = 0x40044271, BIOCGRSIG = 0x40044272, BIOCSRSIG = 0x80044273,
			  BIOCGHDRCMPLT = 0x40044274, BIOCSHDRCMPLT = 0x80044275, BIOCGSEESENT = 0x40044276,
			  BIOCSSEESENT = 0x80044277, BIOCSDLT = 0x80044278, BIOCGDLTLIST = 0xc0084279,
			  BIOCLOCK = 0x2000427a, BIOCSETWF = 0x8008427b;
inline constexpr uint32_t BPF_TIOCSPGRP = 0x80047476, BPF_TIOCGPGRP = 0x40047477, BPF_SIOCGIFADDR = 0xc04c6921;

inline constexpr uint16_t BPF_MAJOR_VERSION = 1, BPF_MINOR_VERSION = 1;
inline constexpr uint32_t BPF_IFNAMSIZ = 60;      // name field of an interface request (76 bytes)
inline constexpr uint32_t BPF_ALIGNMENT = 8;      // records of a read start at multiples of this
inline constexpr uint32_t bpf_wordalign(uint32_t x) { return (x + BPF_ALIGNMENT - 1) & ~(BPF_ALIGNMENT - 1); }

struct __attribute__((packed)) bpf_program32 {
	uint32_t bf_len;
	uint32_t bf_insns;       // user address of bf_len instructions
};
static_assert(sizeof(struct bpf_program32) == 8);

struct __attribute__((packed)) bpf_timeval32 {
	int32_t tv_sec;
	int32_t tv_usec;
};
static_assert(sizeof(struct bpf_timeval32) == 8);

struct __attribute__((packed)) bpf_stat {
	uint32_t bs_recv;
	uint32_t bs_drop;
};
static_assert(sizeof(struct bpf_stat) == 8);

struct __attribute__((packed)) bpf_version {
	uint16_t bv_major;
	uint16_t bv_minor;
};
static_assert(sizeof(struct bpf_version) == 4);

struct __attribute__((packed)) bpf_dltlist32 {
	uint32_t bfl_len;
	uint32_t bfl_list;       // user address of bfl_len words
};
static_assert(sizeof(struct bpf_dltlist32) == 8);

// The head of each captured packet in a read buffer (little-endian). The
// packet starts bh_hdrlen bytes after the head's start; the bytes between
// are zero.
struct __attribute__((packed)) bpf_hdr {
	uint32_t bh_sec;
	uint32_t bh_usec;
	uint32_t bh_caplen;      // bytes of the packet that follow
	uint32_t bh_datalen;     // its length on the wire
	uint16_t bh_hdrlen;
};
static_assert(sizeof(struct bpf_hdr) == 18);

// One listener in net.bpf.stats.
struct __attribute__((packed)) xbpf_d {
	uint8_t bd_promisc;
	uint8_t bd_immediate;
	uint16_t bd_pad;
	int32_t bd_hdrcmplt;
	int32_t bd_seesent;
	int32_t bd_async;
	uint32_t bd_rcount;
	uint32_t bd_dcount;
	uint32_t bd_fcount;
	int32_t bd_sig;
	int32_t bd_slen;
	int32_t bd_hlen;
	int32_t bd_bufsize;
	int32_t bd_pid;
	char bd_ifname[BPF_IFNAMSIZ];
	char bd_pcomm[19];
	uint8_t bd_pad2;
	int32_t bd_locked;
};
static_assert(sizeof(struct xbpf_d) == 132);

// The capture extension header in front of a tapped packet: "MGC", the
// flags (direction; 0x80: items follow), the items' length big-endian, then
// the items (type, length, value).
inline constexpr uint8_t BPF_EXT_MAGIC[3] = { 0x4d, 0x47, 0x43 };
inline constexpr uint8_t BPF_EXT_F_ITEMS = 0x80;
inline constexpr uint32_t BPF_EXT_HDRLEN = 6;
inline constexpr uint32_t BPF_EXT_AREA_MAX = 64;
inline constexpr uint8_t BPF_EXT_IFD_IDX = 1, BPF_EXT_IFD_MEDIATYPE = 3, BPF_EXT_IFL_IDX = 4, BPF_EXT_IFL_UNIT = 5,
			 BPF_EXT_IFL_ENCAPS = 6, BPF_EXT_TTP_IFD_MEDIATYPE = 7, BPF_EXT_TTP_IFL_ENCAPS = 8;
// Direction flags of a tap: received, no link header (a 4-byte word in
// its place), the packet's receive-unit index is valid.
inline constexpr uint16_t BPF_DIR_IN = 0x1, BPF_DIR_NOL2 = 0x2, BPF_DIR_RCVIDX = 0x4;

#ifdef _KERNEL
struct mbuf;

// 1 when the program may be run: every jump forward and inside it, scratch
// slots in range, no division by the constant 0, a return at the end.
int bpf_validate(const struct bpf_insn *f, int len);
// Bytes to keep of the packet; a null program keeps all (0xffffffff). With
// buflen 0, pkt is the first mbuf of a chain, read in place. The program must
// have passed bpf_validate.
uint32_t bpf_filter(const struct bpf_insn *pc, const void *pkt, uint32_t wirelen, uint32_t buflen);
// A big-endian word or half-word at byte k of a chain; *err is set (and 0
// returned) when the chain is too short.
uint32_t m_xword(const struct mbuf *m, uint32_t k, int *err);
uint32_t m_xhalf(const struct mbuf *m, uint32_t k, int *err);
#endif

#endif
