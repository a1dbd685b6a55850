/*
 * Answers the sign-up command with a fixed message pointing to login, through emit_message, so
 * json and quiet apply as elsewhere.
 */
#include "cli/src/commands/signup.h"

#include "cli/src/display.h"

namespace mirelon_pay::commands::signup {

mirelon_pay_shared::Result<void> run(SignupArgs, bool json, bool quiet) {
  return display::emit_message(display::CommandName::Signup,
                               "Signup unavailable. Use 'mirelon-pay login' with an existing Kelu account.", json,
                               quiet);
}

}  // namespace mirelon_pay::commands::signup
