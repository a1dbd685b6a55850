#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/commands.h"
#include "cli/src/output.h"
#include "shared/src/error.h"

namespace mirelon_pay::commands::brcode {

using mirelon_pay_shared::Result;

/// Decodes a BR Code payload (trimmed first) into its top-level fields, each
/// with its nested fields when its value parses as fields itself.
Result<std::vector<BrcodeFieldOutput>> parse_brcode(std::string_view payload);

/// The display name of a field id ("Field" for ids without a name).
std::string_view tag_name(std::string_view id);

/// The outline that `render_fields` prints, as text.
std::string format_fields(const std::vector<BrcodeFieldOutput>& fields, std::size_t depth);

/// Prints the outline of `fields` to standard output, indented by depth.
void render_fields(const std::vector<BrcodeFieldOutput>& fields, std::size_t depth);

/// The text report of `pix brcode`: the argument (controls escaped), its
/// length in bytes, the top-level field count, then the outline at depth 1.
std::string format_report(const BrcodeOutput& output);

/// `pix brcode`: decodes `args.code` and prints it as text or JSON.
Result<void> run(BrcodeArgs args, bool json, bool quiet);

}  // namespace mirelon_pay::commands::brcode
