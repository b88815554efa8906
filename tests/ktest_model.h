#ifndef _TESTS_KTEST_MODEL_H_
#define _TESTS_KTEST_MODEL_H_

// Shared pieces of the randomized kernel tests: a small reproducible
// generator and a sorted-array model to check ordered structures against.
#include "sys/sys/libkern.h"
#include "sys/sys/types.h"

// xorshift64; a given seed always gives the same run. The seed must not be 0.
struct rng {
	uint64_t s;
	uint32_t next()
	{
		s ^= s << 13;
		s ^= s >> 7;
		s ^= s << 17;
		return (uint32_t)(s >> 16);
	}
	uint32_t below(uint32_t n) { return next() % n; }
};

// Distinct keys kept in ascending order in k[0..n).
template <typename K, int N> struct sorted_model {
	K k[N];
	int n;
	int lower_bound(K v) const
	{
		int lo = 0, hi = n;
		while (lo < hi) {
			int mid = (lo + hi) / 2;
			if (k[mid] < v)
				lo = mid + 1;
			else
				hi = mid;
		}
		return lo;
	}
	bool has(K v) const
	{
		int i = lower_bound(v);
		return i < n && k[i] == v;
	}
	// Callers insert only absent keys and erase only present ones.
	void insert(K v)
	{
		int i = lower_bound(v);
		memmove(&k[i + 1], &k[i], (size_t)(n - i) * sizeof(k[0]));
		k[i] = v;
		n++;
	}
	void erase(K v)
	{
		int i = lower_bound(v);
		memmove(&k[i], &k[i + 1], (size_t)(n - i - 1) * sizeof(k[0]));
		n--;
	}
};

#endif
