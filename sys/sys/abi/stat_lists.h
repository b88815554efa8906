// Every statistics list, for a reader of them all: the includer defines
// STAT_LIST_RECORD and STAT_LIST_WORD, the two kinds of
// sys/sys/abi/stat_kinds.h. No include guard.
#include "sys/sys/abi/ipstat.def"
#include "sys/sys/abi/icmpstat.def"
#include "sys/sys/abi/igmpstat.def"
#include "sys/sys/abi/arpstat.def"
#include "sys/sys/abi/udpstat.def"
#include "sys/sys/abi/tcpstat.def"
#include "sys/sys/abi/ip6stat.def"
#include "sys/sys/abi/icmp6stat.def"
#include "sys/sys/abi/rip6stat.def"
#include "sys/sys/abi/rdpstat.def"
#include "sys/sys/abi/vplsstat.def"
#include "sys/sys/abi/ipsecstat.def"
#undef STAT_LIST_RECORD
#undef STAT_LIST_WORD
