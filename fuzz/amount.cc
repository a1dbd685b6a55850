// The values of `--amount` (reais) and `--amount-cents`. An amount that is
// accepted is at least one cent and reads back to the same cents from the
// way the program shows it.
#include <string>

#include "cli/src/commands.h"
#include "cli/src/display.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace commands = mirelon_pay::commands;
  const std::string_view text = mirelon_pay::fuzz::as_text(data, size);

  if (auto cents = commands::parse_amount_cents(text)) {
    FUZZ_CHECK(*cents >= 1);
    const std::string shown = mirelon_pay::display::cents_to_brl(*cents);
    FUZZ_CHECK(shown.starts_with("R$ "));
    auto again = commands::parse_amount_cents(std::string_view(shown).substr(3));
    FUZZ_CHECK(again && *again == *cents);
  } else {
    FUZZ_CHECK(!cents.error().empty());
  }

  if (auto cents = commands::parse_positive_cents(text)) {
    FUZZ_CHECK(*cents >= 1);
    auto again = commands::parse_positive_cents(std::to_string(*cents));
    FUZZ_CHECK(again && *again == *cents);
    // Every count of cents is also an amount in reais.
    auto reais = commands::parse_amount_cents(mirelon_pay::display::cents_to_brl(*cents).substr(3));
    FUZZ_CHECK(reais && *reais == *cents);
  } else {
    FUZZ_CHECK(!cents.error().empty());
  }
  return 0;
}
