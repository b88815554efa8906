/*
 * Ranks kernel messages on a scale where a smaller number is more urgent: LOG_ERR (3) outranks
 * LOG_WARNING (4).
 */
#ifndef _SYS_SYSLOG_H_
#define _SYS_SYSLOG_H_

// Message priorities of log().
inline constexpr int LOG_EMERG = 0;
inline constexpr int LOG_ALERT = 1;
inline constexpr int LOG_CRIT = 2;
inline constexpr int LOG_ERR = 3;
inline constexpr int LOG_WARNING = 4;
inline constexpr int LOG_NOTICE = 5;
inline constexpr int LOG_INFO = 6;
inline constexpr int LOG_DEBUG = 7;

#endif
