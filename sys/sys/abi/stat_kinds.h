// The kinds of a statistics list (sys/sys/abi/*stat.def): by default the
// record of count counters and each counter's place as an inline constant;
// a reader of several lists defines STAT_LIST_RECORD and STAT_LIST_WORD
// for them all (sys/sys/abi/stat_lists.h). No include guard: each list
// includes it and undefines the kinds at its end.
#define STAT_RECORD_DEFAULT(record, type, count_name, count) \
	inline constexpr int count_name = count;             \
	struct record {                                      \
		type c[count_name];                          \
	};
#define STAT_WORD_DEFAULT(name, index) inline constexpr int name = index;
#ifndef STAT_RECORD
#ifdef STAT_LIST_RECORD
#define STAT_RECORD STAT_LIST_RECORD
#else
#define STAT_RECORD STAT_RECORD_DEFAULT
#endif
#endif
#ifndef STAT_WORD
#ifdef STAT_LIST_WORD
#define STAT_WORD STAT_LIST_WORD
#else
#define STAT_WORD STAT_WORD_DEFAULT
#endif
#endif
