// ESP 3DES-CBC with HMAC-SHA1-96 on 1400-byte IPv4 packets in mbuf chains,
// out (packet made, protected, freed) and in (a copy of a protected packet
// checked, deciphered and handed on), against OpenSSL's EVP enciphering
// and authenticating the same bytes on a flat buffer, in the same run.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "bench/bench_ratio.h"
#include "bench/kbench_main.h"

extern "C" {
int kbench_ipsec_setup(void);
void kbench_ipsec_teardown(void);
void *kbench_ipsec_packet(void);
void *kbench_ipsec_output(void *m);
int kbench_ipsec_input(void *esp);
void kbench_ipsec_free(void *m);
}

namespace {

// The bytes ESP enciphers for a 1400-byte packet's 1380-byte payload: the
// payload and its trailer to the 8-byte block.
constexpr size_t CIPHERED = 1384, HEADER = 16;

bool ready;

void BM_KernelEspOut(benchmark::State &state)
{
	if (!ready) {
		state.SkipWithError("no IPsec SAs");
		return;
	}
	for (auto _ : state) {
		void *m = kbench_ipsec_output(kbench_ipsec_packet());
		if (m == nullptr) {
			state.SkipWithError("output refused");
			return;
		}
		kbench_ipsec_free(m);
	}
}

void BM_KernelEspIn(benchmark::State &state)
{
	void *esp = ready ? kbench_ipsec_output(kbench_ipsec_packet()) : nullptr;
	if (esp == nullptr) {
		state.SkipWithError("no ESP packet");
		return;
	}
	for (auto _ : state)
		if (kbench_ipsec_input(esp) != 1) {
			state.SkipWithError("input refused");
			break;
		}
	kbench_ipsec_free(esp);
}

struct host_esp {
	unsigned char key[24], iv[8], akey[20];
	unsigned char buf[HEADER + CIPHERED + 12], out[HEADER + CIPHERED + 32];
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	host_esp()
	{
		for (int i = 0; i < 24; i++)
			key[i] = (unsigned char)(0xa1 + i);
		memset(iv, 0x5a, sizeof(iv));
		memset(akey, 0x0b, sizeof(akey));
		for (size_t i = 0; i < sizeof(buf); i++)
			buf[i] = (unsigned char)i;
	}
	~host_esp() { EVP_CIPHER_CTX_free(ctx); }
	// Enciphers (or deciphers) the payload behind the header, then the
	// HMAC-SHA1 over header and ciphertext.
	bool run(int enc)
	{
		int n = 0, f = 0;
		if (EVP_CipherInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key, iv, enc) != 1)
			return false;
		EVP_CIPHER_CTX_set_padding(ctx, 0);
		if (EVP_CipherUpdate(ctx, out + HEADER, &n, buf + HEADER, (int)CIPHERED) != 1 ||
		    EVP_CipherFinal_ex(ctx, out + HEADER + n, &f) != 1)
			return false;
		unsigned char md[EVP_MAX_MD_SIZE];
		unsigned mdlen = 0;
		const unsigned char *over = enc ? out : buf;
		return HMAC(EVP_sha1(), akey, sizeof(akey), over, HEADER + CIPHERED, md, &mdlen) != nullptr;
	}
};

void BM_HostEspOut(benchmark::State &state)
{
	host_esp h;
	for (auto _ : state)
		if (!h.run(1)) {
			state.SkipWithError("EVP");
			break;
		}
}

void BM_HostEspIn(benchmark::State &state)
{
	host_esp h;
	for (auto _ : state)
		if (!h.run(0)) {
			state.SkipWithError("EVP");
			break;
		}
}

BENCHMARK(BM_KernelEspOut);
BENCHMARK(BM_HostEspOut);
BENCHMARK(BM_KernelEspIn);
BENCHMARK(BM_HostEspIn);

ratio_reporter reporter;

} // namespace

void kbench_configure(kbench_options &opts) { opts.reporter = &reporter; }

extern "C" void kbench_before_run(void) { ready = kbench_ipsec_setup() == 0; }

// Goal: each way at most 1.5 times the host's.
extern "C" void kbench_after_run(void)
{
	kbench_ipsec_teardown();
	printf("\nratios (kernel / host, lower is better):\n");
	reporter.ratio("ESP 3DES+SHA1 out, 1400 bytes", "BM_KernelEspOut", "BM_HostEspOut", 1.5);
	reporter.ratio("ESP 3DES+SHA1 in, 1400 bytes", "BM_KernelEspIn", "BM_HostEspIn", 1.5);
}
