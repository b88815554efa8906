#ifndef _SYS_TIMEX_H_
#define _SYS_TIMEX_H_

// The kernel clock discipline steered by NTP daemons: the ntp_adjtime and
// ntp_gettime records, their mode and status bits and the loop constants.
#include "sys/time.h"
#include "sys/types.h"

// Loop constants.
inline constexpr int32_t MAXPHASE = 500000000;   // largest phase offset, ns
inline constexpr int32_t MAXFREQ = 500000;       // largest frequency offset, ns/s
inline constexpr int32_t MAXTC = 10;             // largest PLL time constant
inline constexpr int SHIFT_PLL = 4;
inline constexpr int SHIFT_FLL = 2;
inline constexpr int32_t MINSEC = 256;           // shortest FLL update interval, s
inline constexpr int32_t MAXSEC = 2048;          // longest PLL update interval, s
inline constexpr int32_t SCALE_PPM = 65536 / 1000;
inline constexpr int32_t NTP_TOLERANCE = MAXFREQ * SCALE_PPM;

// ntp_adjtime modes.
inline constexpr uint32_t MOD_OFFSET = 0x0001;
inline constexpr uint32_t MOD_FREQUENCY = 0x0002;
inline constexpr uint32_t MOD_MAXERROR = 0x0004;
inline constexpr uint32_t MOD_ESTERROR = 0x0008;
inline constexpr uint32_t MOD_STATUS = 0x0010;
inline constexpr uint32_t MOD_TIMECONST = 0x0020;
inline constexpr uint32_t MOD_PPSMAX = 0x0040;
inline constexpr uint32_t MOD_TAI = 0x0080;
inline constexpr uint32_t MOD_MICRO = 0x1000;
inline constexpr uint32_t MOD_NANO = 0x2000;
inline constexpr uint32_t MOD_CLKB = 0x4000;
inline constexpr uint32_t MOD_CLKA = 0x8000;

// Status bits.
inline constexpr int32_t STA_PLL = 0x0001;
inline constexpr int32_t STA_PPSFREQ = 0x0002;
inline constexpr int32_t STA_PPSTIME = 0x0004;
inline constexpr int32_t STA_FLL = 0x0008;
inline constexpr int32_t STA_INS = 0x0010;
inline constexpr int32_t STA_DEL = 0x0020;
inline constexpr int32_t STA_UNSYNC = 0x0040;
inline constexpr int32_t STA_FREQHOLD = 0x0080;
inline constexpr int32_t STA_PPSSIGNAL = 0x0100;
inline constexpr int32_t STA_PPSJITTER = 0x0200;
inline constexpr int32_t STA_PPSWANDER = 0x0400;
inline constexpr int32_t STA_PPSERROR = 0x0800;
inline constexpr int32_t STA_CLOCKERR = 0x1000;
inline constexpr int32_t STA_NANO = 0x2000;
inline constexpr int32_t STA_MODE = 0x4000;
inline constexpr int32_t STA_CLK = 0x8000;
inline constexpr int32_t STA_RONLY = 0xff00;     // callers cannot change these

// Leap states, the value of ntp_adjtime and ntp_gettime.
inline constexpr int TIME_OK = 0;
inline constexpr int TIME_INS = 1;
inline constexpr int TIME_DEL = 2;
inline constexpr int TIME_OOP = 3;
inline constexpr int TIME_WAIT = 4;
inline constexpr int TIME_ERROR = 5;

// ntp_gettime's record: 24 bytes on the wire.
struct ntptimeval {
	struct timespec time;
	int32_t maxerror;       // us
	int32_t esterror;       // us
	int32_t tai;
	int32_t time_state;
};
inline constexpr size_t NTPTIMEVAL_SIZE = 24;

// ntp_adjtime's record: 68 bytes on the wire.
struct timex {
	uint32_t modes;
	int32_t offset;         // ns with STA_NANO, else us
	int32_t freq;           // ppm scaled by 2^16
	int32_t maxerror;       // us
	int32_t esterror;       // us
	int32_t status;
	int32_t constant;       // PLL time constant; the TAI offset with MOD_TAI
	int32_t precision;
	int32_t tolerance;
	int32_t ppsfreq;
	int32_t jitter;
	int32_t shift;
	int32_t stabil;
	int32_t jitcnt;
	int32_t calcnt;
	int32_t errcnt;
	int32_t stbcnt;
};
inline constexpr size_t TIMEX_SIZE = 68;

#ifdef _KERNEL
struct thread;

// The discipline's state (writers hold Giant).
extern int32_t time_state;
extern int32_t time_status;
extern int32_t time_tai;
extern int32_t time_monitor;
extern int32_t time_constant;
extern int32_t time_precision;
extern int32_t time_maxerror;
extern int32_t time_esterror;
extern int32_t time_reftime;
extern int64_t time_offset;     // ns, 32-bit binary fraction
extern int64_t time_freq;       // ns/s, 32-bit binary fraction
extern int64_t time_adj;        // ns, 32-bit binary fraction
extern int64_t time_adjtime;    // us

int kern_ntp_adjtime(struct thread *td, struct timex *ntv, int *state);
void kern_ntp_gettime(struct ntptimeval *ntv);
int kern_adjtime(struct thread *td, const struct timeval *delta, struct timeval *olddelta);
// Once per second from the timecounter windup: the adjustment of the
// coming second; a leap second moves *newsec.
void ntp_update_second(int64_t *adjustment, time_t *newsec);
void hardupdate(int64_t offset);
void ntp_init(void *dummy);

// Wire forms of the records (little-endian 32-bit words).
void timex_decode(const uint8_t *buf, struct timex *ntv);
void timex_encode(const struct timex *ntv, uint8_t *buf);
void ntptimeval_encode(const struct ntptimeval *ntv, uint8_t *buf);
#endif

#endif
