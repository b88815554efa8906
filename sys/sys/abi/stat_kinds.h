// The default kinds of a statistics list (sys/sys/abi/*stat.def): the
// record of count counters and each counter's place as an inline constant.
// No include guard: each list includes it and undefines the kinds at its
// end.
#ifndef STAT_RECORD
#define STAT_RECORD(record, type, count_name, count) \
	inline constexpr int count_name = count;     \
	struct record {                              \
		type c[count_name];                  \
	};
#endif
#ifndef STAT_WORD
#define STAT_WORD(name, index) inline constexpr int name = index;
#endif
