#ifndef _DEV_USB_UMODEM_H_
#define _DEV_USB_UMODEM_H_
// The modem class driver: a communications interface with abstract
// control and AT commands becomes a USB serial port of the modems' port
// type, its character device "ucom<port>".
#include "sys/sys/types.h"

// The serial-state notification the interrupt endpoint sends.
inline constexpr uint8_t UCDC_NOTIFICATION = 0xa1;
inline constexpr uint8_t UCDC_N_SERIAL_STATE = 0x20;
inline constexpr uint16_t UCDC_N_SERIAL_DCD = 0x01, UCDC_N_SERIAL_DSR = 0x02, UCDC_N_SERIAL_RI = 0x08;
struct __attribute__((packed)) ucdc_notification {
	uint8_t bmRequestType;
	uint8_t bNotification;
	uint8_t wValue[2];
	uint8_t wIndex[2];
	uint8_t wLength[2];
	uint8_t data[2];
};
static_assert(sizeof(struct ucdc_notification) == 10, "serial state notification");

// The line state in a notification of len bytes: true and *state set
// when it is a whole serial-state notification, false else.
bool umodem_serial_state(const uint8_t *buf, uint32_t len, uint16_t *state);

#endif
