// The BR Code decoder and the money parsers run on every payment and
// decode; they must stay far below a millisecond.
#include <benchmark/benchmark.h>

#include "cli/src/commands.h"
#include "cli/src/commands/brcode.h"

namespace {

const char* kBrcode =
    "00020126580014br.gov.bcb.pix0136123e4567-e12b-12d1-a456-4266554400005204000053039865802BR"
    "5913Fulano de Tal6008BRASILIA62070503***63041D3D";

void BM_ParseBrcode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mirelon_pay::commands::brcode::parse_brcode(kBrcode));
}
BENCHMARK(BM_ParseBrcode);

void BM_ParseAmount(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mirelon_pay::commands::parse_amount_cents("1234567,89"));
}
BENCHMARK(BM_ParseAmount);

}  // namespace
