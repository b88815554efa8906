#ifndef _SYS_SIGNAL_H_
#define _SYS_SIGNAL_H_

// Signal numbers, the 128-bit signal set and the constants of the signal
// system calls' records.
#include "sys/types.h"

#define SIG_CONST(name, value) inline constexpr int name = (value);
#include "sys/sys/abi/signal.def"
#undef SIG_CONST
inline constexpr int _SIG_MAXSIG = 128;
inline constexpr int NSIG = 32;       // the old calls' signals, 1 to 31

#define SIG_DISP(name, value) inline constexpr uint32_t name = (value);
#include "sys/sys/abi/signal.def"
#undef SIG_DISP

// The old vector record's flag 0x02 means interrupt, not restart.
inline constexpr int SV_INTERRUPT = 0x02;


// Alternate signal stack flags and the least size of one.
inline constexpr uint32_t MINSIGSTKSZ = 4096;

// Record sizes of the calls, as user memory holds them.
inline constexpr size_t OSIGACTION_LEN = 12;    // handler, 32-bit mask, flags
inline constexpr size_t OSIGSTACK_LEN = 8;      // base, on-stack flag
inline constexpr size_t SIGSET_LEN = 16;
inline constexpr size_t SIGINFO_LEN = 64;

struct sigset_t {
	uint32_t __bits[4];
};

// An alternate signal stack.
struct sigaltstack {
	uvaddr_t ss_sp;
	uint32_t ss_size;
	int ss_flags;
};

static inline constexpr uint32_t _SIG_WORD(int sig) { return (uint32_t)(sig - 1) >> 5; }
static inline constexpr uint32_t _SIG_BIT(int sig) { return 1u << ((uint32_t)(sig - 1) & 31); }
static inline constexpr bool _SIG_VALID(int sig) { return sig > 0 && sig <= _SIG_MAXSIG; }

static inline void SIGADDSET(sigset_t &set, int sig) { set.__bits[_SIG_WORD(sig)] |= _SIG_BIT(sig); }
static inline void SIGDELSET(sigset_t &set, int sig) { set.__bits[_SIG_WORD(sig)] &= ~_SIG_BIT(sig); }
static inline bool SIGISMEMBER(const sigset_t &set, int sig)
{
	return (set.__bits[_SIG_WORD(sig)] & _SIG_BIT(sig)) != 0;
}
static inline void SIGEMPTYSET(sigset_t &set)
{
	for (uint32_t &w : set.__bits)
		w = 0;
}
static inline void SIGFILLSET(sigset_t &set)
{
	for (uint32_t &w : set.__bits)
		w = ~0u;
}
static inline bool SIGISEMPTY(const sigset_t &set)
{
	for (uint32_t w : set.__bits)
		if (w != 0)
			return false;
	return true;
}
static inline void SIGSETOR(sigset_t &set, const sigset_t &add)
{
	for (int i = 0; i < 4; i++)
		set.__bits[i] |= add.__bits[i];
}
static inline void SIGSETAND(sigset_t &set, const sigset_t &keep)
{
	for (int i = 0; i < 4; i++)
		set.__bits[i] &= keep.__bits[i];
}
static inline void SIGSETNAND(sigset_t &set, const sigset_t &drop)
{
	for (int i = 0; i < 4; i++)
		set.__bits[i] &= ~drop.__bits[i];
}
static inline bool SIGSETEQ(const sigset_t &a, const sigset_t &b)
{
	for (int i = 0; i < 4; i++)
		if (a.__bits[i] != b.__bits[i])
			return false;
	return true;
}
// SIGKILL and SIGSTOP can never be blocked.
static inline void SIG_CANTMASK(sigset_t &set) { set.__bits[0] &= 0xfffefeffu; }
// The stop signals SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU.
inline constexpr uint32_t SIG_STOPSIGMASK = 0x00330000u;
static inline void SIG_STOPSIGDEL(sigset_t &set) { set.__bits[0] &= ~SIG_STOPSIGMASK; }
// The lowest signal of the set, 0 for none.
static inline int sig_ffs(const sigset_t &set)
{
	for (int i = 0; i < 4; i++)
		if (set.__bits[i] != 0)
			return i * 32 + __builtin_ctz(set.__bits[i]) + 1;
	return 0;
}

#endif
