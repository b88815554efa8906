#ifndef _SYS_TIMEPPS_H_
#define _SYS_TIMEPPS_H_

// Pulse-per-second capture (the RFC 2783 interface) on timecounters.
#include "sys/time.h"
#include "sys/types.h"

inline constexpr int PPS_API_VERS_1 = 1;

typedef int32_t pps_handle_t;
typedef uint32_t pps_seq_t;

struct ntp_fp {
	uint32_t integral;
	uint32_t fractional;
};

union pps_timeu {
	struct timespec tspec;
	struct ntp_fp ntpfp;
	uint32_t longpad[3];
};

struct pps_info {
	pps_seq_t assert_sequence;
	pps_seq_t clear_sequence;
	union pps_timeu assert_tu;
	union pps_timeu clear_tu;
	int32_t current_mode;
};

struct pps_params {
	int32_t api_version;
	int32_t mode;
	union pps_timeu assert_off_tu;
	union pps_timeu clear_off_tu;
};

// Mode and capability bits.
inline constexpr int32_t PPS_CAPTUREASSERT = 0x01;
inline constexpr int32_t PPS_CAPTURECLEAR = 0x02;
inline constexpr int32_t PPS_CAPTUREBOTH = 0x03;
inline constexpr int32_t PPS_OFFSETASSERT = 0x10;
inline constexpr int32_t PPS_OFFSETCLEAR = 0x20;
inline constexpr int32_t PPS_ECHOASSERT = 0x40;
inline constexpr int32_t PPS_ECHOCLEAR = 0x80;
inline constexpr int32_t PPS_CANWAIT = 0x100;
inline constexpr int32_t PPS_CANPOLL = 0x200;
inline constexpr int32_t PPS_TSFMT_TSPEC = 0x1000;
inline constexpr int32_t PPS_TSFMT_NTPFP = 0x2000;

struct pps_fetch_args {
	int32_t tsformat;
	struct pps_info pps_info_buf;
	struct timespec timeout;
};

struct pps_kcbind_args {
	int32_t kernel_consumer;
	int32_t edge;
	int32_t tsformat;
};

// Commands of pps_ioctl, encoded as the system's ioctl words (group '1').
constexpr uint32_t pps_ioc(uint32_t dir, uint32_t num, uint32_t len)
{
	return dir | ((len & 0x1fff) << 16) | ((uint32_t)'1' << 8) | num;
}
inline constexpr uint32_t PPS_IOC_VOID = 0x20000000, PPS_IOC_OUT = 0x40000000, PPS_IOC_IN = 0x80000000;
inline constexpr uint32_t PPS_IOC_CREATE = pps_ioc(PPS_IOC_VOID, 1, 0);
inline constexpr uint32_t PPS_IOC_DESTROY = pps_ioc(PPS_IOC_VOID, 2, 0);
inline constexpr uint32_t PPS_IOC_SETPARAMS = pps_ioc(PPS_IOC_IN, 3, sizeof(struct pps_params));
inline constexpr uint32_t PPS_IOC_GETPARAMS = pps_ioc(PPS_IOC_OUT, 4, sizeof(struct pps_params));
inline constexpr uint32_t PPS_IOC_GETCAP = pps_ioc(PPS_IOC_OUT, 5, sizeof(int32_t));
inline constexpr uint32_t PPS_IOC_FETCH = pps_ioc(PPS_IOC_IN | PPS_IOC_OUT, 6, sizeof(struct pps_fetch_args));
inline constexpr uint32_t PPS_IOC_KCBIND = pps_ioc(PPS_IOC_IN, 7, sizeof(struct pps_kcbind_args));

// "Not a command of this layer": the caller tries its own.
inline constexpr int PPS_ENOIOCTL = -3;

inline constexpr int PPS_EVENT_ASSERT = PPS_CAPTUREASSERT;
inline constexpr int PPS_EVENT_CLEAR = PPS_CAPTURECLEAR;

#ifdef _KERNEL
struct timecounter;
struct timehands;

// One PPS source, kept by its driver.
struct pps_state {
	// Capture, taken in the interrupt.
	struct timehands *capth;
	uint32_t capgen;          // 0: no valid capture
	uint32_t capcount;
	// Time stamping.
	struct timecounter *ppstc;
	uint32_t ppscount[3];     // counter at the last assert, clear and adoption
	struct pps_params ppsparam;
	struct pps_info ppsinfo;
	int32_t kcmode;
	int32_t ppscap;
};

void pps_init(struct pps_state *pps);
void pps_capture(struct pps_state *pps);
void pps_event(struct pps_state *pps, int event);
int pps_ioctl(uint32_t cmd, caddr_t data, struct pps_state *pps);
#endif

#endif
