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
