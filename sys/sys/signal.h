#ifndef _SYS_SIGNAL_H_
#define _SYS_SIGNAL_H_

// Signal numbers, the 128-bit signal set and the constants of the signal
// system calls' records.
#include "sys/types.h"

inline constexpr int SIGHUP = 1;
inline constexpr int SIGINT = 2;
inline constexpr int SIGQUIT = 3;
inline constexpr int SIGILL = 4;
inline constexpr int SIGTRAP = 5;
inline constexpr int SIGABRT = 6;
inline constexpr int SIGEMT = 7;
inline constexpr int SIGFPE = 8;
inline constexpr int SIGKILL = 9;
inline constexpr int SIGBUS = 10;
inline constexpr int SIGSEGV = 11;
inline constexpr int SIGSYS = 12;
inline constexpr int SIGPIPE = 13;
inline constexpr int SIGALRM = 14;
inline constexpr int SIGTERM = 15;
inline constexpr int SIGURG = 16;
inline constexpr int SIGSTOP = 17;
inline constexpr int SIGTSTP = 18;
inline constexpr int SIGCONT = 19;
inline constexpr int SIGCHLD = 20;
inline constexpr int SIGTTIN = 21;
inline constexpr int SIGTTOU = 22;
inline constexpr int SIGIO = 23;
inline constexpr int SIGXCPU = 24;
inline constexpr int SIGXFSZ = 25;
inline constexpr int SIGVTALRM = 26;
inline constexpr int SIGPROF = 27;
inline constexpr int SIGWINCH = 28;
inline constexpr int SIGINFO = 29;
inline constexpr int SIGUSR1 = 30;
inline constexpr int SIGUSR2 = 31;
inline constexpr int _SIG_MAXSIG = 128;
inline constexpr int NSIG = 32;       // the old calls' signals, 1 to 31

// Dispositions as the handler word holds them.
inline constexpr uint32_t SIG_DFL = 0;
inline constexpr uint32_t SIG_IGN = 1;

// Action flags of the action records.
inline constexpr int SA_ONSTACK = 0x01;
inline constexpr int SA_RESTART = 0x02;
inline constexpr int SA_RESETHAND = 0x04;
inline constexpr int SA_NOCLDSTOP = 0x08;
inline constexpr int SA_NODEFER = 0x10;
inline constexpr int SA_NOCLDWAIT = 0x20;
inline constexpr int SA_SIGINFO = 0x40;
// The old vector record's flag 0x02 means interrupt, not restart.
inline constexpr int SV_INTERRUPT = 0x02;

// sigprocmask operations.
inline constexpr int SIG_BLOCK = 1;
inline constexpr int SIG_UNBLOCK = 2;
inline constexpr int SIG_SETMASK = 3;

// Alternate signal stack flags and the least size of one.
inline constexpr int SS_ONSTACK = 0x01;
inline constexpr int SS_DISABLE = 0x04;
inline constexpr uint32_t MINSIGSTKSZ = 4096;

// Record sizes of the calls, as user memory holds them.
inline constexpr size_t SIGACTION_LEN = 24;     // handler, flags, 16-byte mask
inline constexpr size_t OSIGACTION_LEN = 12;    // handler, 32-bit mask, flags
inline constexpr size_t SIGSTACK_LEN = 12;      // base, size, flags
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
