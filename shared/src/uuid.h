#pragma once

#include <string>

namespace mirelon_pay_shared {

/// A fresh UUID version 7 in lower-case hyphenated form (36 characters):
/// 48 bits of Unix milliseconds, then random bits from the system's
/// cryptographic generator. Values made in the same process sort in the
/// order they were made, also within one millisecond.
std::string new_uuid_v7();

/// A fresh UUID version 4 (122 random bits from the system's cryptographic
/// generator) in lower-case hyphenated form: an id nobody can guess.
std::string new_uuid_v4();

}  // namespace mirelon_pay_shared
