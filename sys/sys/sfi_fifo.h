#ifndef _SYS_SFI_FIFO_H_
#define _SYS_SFI_FIFO_H_

// Notification fifos: two doorbell devices, "sfi_fifo0" and "sfi_fifo1".
// A write rings (no data moves; a full ring ENOMEM), a poll or read filter
// learns that rings happened since the last look and takes them all.
#include "sys/mutex.h"
#include "sys/selinfo.h"
#include "sys/types.h"

inline constexpr int SFI_FIFO_UNITS = 2;
inline constexpr int SFI_FIFO_SIZE = 1024;     // slots; at most SFI_FIFO_SIZE - 1 pending
inline constexpr uint8_t SFI_FIFO_MARK = 0x69;

struct cdev;
struct thread;

struct sfi_fifo_state {
	int unit;
	struct cdev *dev;
	int size;
	uint8_t buf[SFI_FIFO_SIZE];
	int32_t head;                 // the next slot to ring; only the writer moves it
	int32_t tail;                 // the next slot to take; only a consumer moves it
	struct mtx mtx;               // "sfi_fifo": the waiter
	struct mtx kq_mtx;            // "sfi_fifo_kq": the note list
	struct selinfo sel;
	struct thread *waiter;        // the thread the next rings wake, or null
	pid_t waiter_pid;
};

extern struct sfi_fifo_state *sfi_fifo_softc[SFI_FIFO_UNITS];
// Makes both units at load, except on the products without fifos.
void sfi_fifo_attach(void);

// A module's request passed to every handler of the event list
// "resource_request" (handler(arg, request, &result)); the result they
// leave, EOPNOTSUPP when none answers.
typedef void (*resource_request_fn)(void *arg, void *request, int *result);
int resource_request(void *request);

#endif
