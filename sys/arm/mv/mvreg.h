#ifndef _MV_MVREG_H_
#define _MV_MVREG_H_

// Register map of the system-on-chip's internal-register window.
#include "sys/types.h"

// Register blocks.
inline constexpr uint32_t MV_BASE = 0xf1000000;
// The packet-processor ASIC's register window on the internal bus.
inline constexpr uint32_t MV_ASIC_BASE = 0xf4000000;
inline constexpr uint32_t MV_ASIC_SIZE = 0x04000000;
inline constexpr uint32_t MV_PCIE_IO_BASE = 0xf2000000;    // PCI Express I/O window
inline constexpr uint32_t MV_PCIE_IO_SIZE = 0x00100000;
inline constexpr uint32_t MV_GPIO_BASE = 0xf1010100;
inline constexpr uint32_t MV_GPIO_SIZE = 0x20;
inline constexpr uint32_t MV_CPU_CONTROL_BASE = 0xf1020100;
inline constexpr uint32_t MV_IC_BASE = 0xf1020200;
inline constexpr uint32_t MV_IC_SIZE = 0x3c;
inline constexpr uint32_t MV_TIMERS_BASE = 0xf1020300;
inline constexpr uint32_t MV_TIMERS_SIZE = 0x30;
inline constexpr uint32_t MV_PCIE_BASE = 0xf1040000;
inline constexpr uint32_t MV_RTC_BASE = 0xf1010300;
inline constexpr uint32_t MV_DDR_CADR_BASE = 0xf1001500;   // DDR chip-select windows
inline constexpr uint32_t MV_MPP_BASE = 0xf1010000;
inline constexpr uint32_t MV_MBUS_BRIDGE_BASE = 0xf1020000; // CPU decode windows
inline constexpr uint32_t MV_CESA_BASE = 0xf1030000;
inline constexpr uint32_t MV_USB_AWR_BASE = 0xf1050320;
inline constexpr uint32_t MV_XOR_BASE = 0xf1060000;
inline constexpr uint32_t MV_ETH0_BASE = 0xf1072000;
inline constexpr uint32_t MV_INTREGS_BASE_REG = 0xf1020080;

// Address decode windows.
inline constexpr int MV_WIN_CPU_MAX = 8;
inline constexpr int MV_WIN_DDR_MAX = 4;
inline constexpr int MV_WIN_USB_MAX = 4;
inline constexpr int MV_WIN_ETH_MAX = 6;
inline constexpr int MV_WIN_CESA_MAX = 4;
inline constexpr int MV_WIN_XOR_MAX = 8;
inline constexpr int MV_WIN_PCIE_MAX = 6;
inline constexpr uint32_t MV_WIN_ETH_BARE = 0x290;
inline constexpr uint32_t MV_WIN_ETH_EPAP = 0x294;
inline constexpr uint32_t MV_PCIE_BAR_CTRL_BASE = 0x1804;   // BAR control registers 1-3
inline constexpr uint32_t MV_PCIE_INT_ENABLE = 0x1910;

// Time-of-day clock, BCD fields.
inline constexpr uint32_t MV_RTC_TIME = 0x00;         // seconds 0-6, minutes 8-14, hours 16-21, weekday 24-26
inline constexpr uint32_t MV_RTC_DATE = 0x04;         // day 0-5, month 8-12, year since 2000 16-23

// System-on-chip identity (PCI Express port 0 registers).
inline constexpr uint32_t MV_DEVICE_ID_REG = 0x00;    // device in bits 16-31
inline constexpr uint32_t MV_REVISION_REG = 0x08;     // revision in bits 0-7
inline constexpr uint32_t MV_DEV_88F5181 = 0x5181;
inline constexpr uint32_t MV_DEV_88F5182 = 0x5182;
inline constexpr uint32_t MV_DEV_88F5281 = 0x5281;
inline constexpr uint32_t MV_DEV_88F6281 = 0x6281;
inline constexpr uint32_t MV_DEV_MV78100 = 0x7810;

// CPU control registers.
inline constexpr uint32_t RSTOUTN_MASK = 0x08;
inline constexpr uint32_t RSTOUTN_MASK_WD = 1u << 1;
inline constexpr uint32_t SOFT_RST_OUT_EN = 1u << 2;
inline constexpr uint32_t SYSTEM_SOFT_RESET = 0x0c;
inline constexpr uint32_t BRIDGE_IRQ_CAUSE = 0x10;
inline constexpr uint32_t BRIDGE_IRQ_MASK = 0x14;
inline constexpr uint32_t IRQ_TIMER0 = 1u << 1;
inline constexpr uint32_t IRQ_TIMER1 = 1u << 2;
inline constexpr uint32_t IRQ_TIMER_WD = 1u << 3;
inline constexpr uint32_t CPU_POWER_CTRL = 0x1c;

// Main interrupt controller.
inline constexpr uint32_t IRQ_CAUSE = 0x00;
inline constexpr uint32_t IRQ_MASK = 0x04;
inline constexpr uint32_t FIQ_MASK = 0x08;
inline constexpr uint32_t ENDPOINT_IRQ_MASK = 0x0c;
inline constexpr uint32_t IRQ_CAUSE_HI = 0x10;
inline constexpr uint32_t IRQ_MASK_HI = 0x14;
inline constexpr uint32_t FIQ_MASK_HI = 0x18;
inline constexpr uint32_t ENDPOINT_IRQ_MASK_HI = 0x1c;
inline constexpr int MV_INT_BRIDGE = 1;             // the bridge interrupts (timers)
inline constexpr int MV_INT_GPIO7_0 = 35;           // GPIO pins in groups of 8: 35-41

// CPU timers: timer n's reload at 0x10 + 8n, value at 0x14 + 8n.
inline constexpr uint32_t CPU_TIMER_CONTROL = 0x00;
inline constexpr uint32_t CPU_TIMER0_REL = 0x10;
inline constexpr uint32_t CPU_TIMER0 = 0x14;
inline constexpr uint32_t CPU_TIMER0_EN = 0x1;
inline constexpr uint32_t CPU_TIMER0_AUTO = 0x2;
inline constexpr uint32_t CPU_TIMER1_EN = 0x4;
inline constexpr uint32_t CPU_TIMER1_AUTO = 0x8;
inline constexpr uint32_t CPU_TIMER_WD_EN = 0x10;
inline constexpr uint32_t CPU_TIMER_WD_AUTO = 0x20;
inline constexpr int MV_WDOG_TIMER = 2;

// GPIO: the high bank's registers are 0x40 above the low bank's.
inline constexpr uint32_t GPIO_DATA_OUT = 0x00;
inline constexpr uint32_t GPIO_DATA_OUT_EN_CTRL = 0x04;   // 0 drives the pin
inline constexpr uint32_t GPIO_BLINK_EN = 0x08;
inline constexpr uint32_t GPIO_DATA_IN_POLAR = 0x0c;
inline constexpr uint32_t GPIO_DATA_IN = 0x10;
inline constexpr uint32_t GPIO_INT_CAUSE = 0x14;
inline constexpr uint32_t GPIO_INT_EDGE_MASK = 0x18;
inline constexpr uint32_t GPIO_INT_LEV_MASK = 0x1c;
inline constexpr uint32_t GPIO_HI_BANK_OFF = 0x40;

// GPIO pin configuration flags.
inline constexpr uint32_t MV_GPIO_BLINK = 0x1;
inline constexpr uint32_t MV_GPIO_POLAR_LOW = 0x2;
inline constexpr uint32_t MV_GPIO_EDGE = 0x4;
inline constexpr uint32_t MV_GPIO_LEVEL = 0x8;

#endif
