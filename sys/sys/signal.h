#ifndef _SYS_SIGNAL_H_
#define _SYS_SIGNAL_H_

// Signal numbers and the 128-bit signal set.
#include "sys/types.h"

inline constexpr int SIGHUP = 1;
inline constexpr int SIGINT = 2;
inline constexpr int SIGQUIT = 3;
inline constexpr int SIGILL = 4;
inline constexpr int SIGKILL = 9;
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
inline constexpr int SIGIO = 23;
inline constexpr int SIGUSR1 = 30;
inline constexpr int SIGUSR2 = 31;
inline constexpr int _SIG_MAXSIG = 128;

struct sigset_t {
	uint32_t __bits[4];
};

static inline constexpr uint32_t _SIG_WORD(int sig) { return (uint32_t)(sig - 1) >> 5; }
static inline constexpr uint32_t _SIG_BIT(int sig) { return 1u << ((uint32_t)(sig - 1) & 31); }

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
static inline bool SIGISEMPTY(const sigset_t &set)
{
	for (uint32_t w : set.__bits)
		if (w != 0)
			return false;
	return true;
}

#endif
