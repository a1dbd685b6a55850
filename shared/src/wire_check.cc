/*
 * Validates protobuf wire bytes against a message descriptor before protobuf's own parser sees
 * them. `check_wire` runs `check_fields` over the whole buffer with one `Reader`. `check_fields`
 * reads each key, skips undeclared fields with `skip_field`, and passes declared ones to
 * `check_value`. `check_value` compares the wire type with the one the field type expects, accepts
 * packed repeated scalars, checks strings for UTF-8 and recurses into nested messages with a
 * shrinking depth budget. A failure travels back as a `DecodeError`; each message level adds its
 * "Type.field" name while unwinding, so the contexts run innermost first.
 */
#include "shared/src/wire_check.h"

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <vector>

#include "shared/src/text.h"

namespace mirelon_pay_shared::client {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// These values are the wire type numbers carried in the low three bits of each key.
enum WireType : int {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// `key` rejects wire types above 5, so the default case is only reached with 5.
constexpr const char* wire_type_name(int type) {
  switch (type) {
    case kVarint: return "Varint";
    case kSixtyFourBit: return "SixtyFourBit";
    case kLengthDelimited: return "LengthDelimited";
    case kStartGroup: return "StartGroup";
    case kEndGroup: return "EndGroup";
    default: return "ThirtyTwoBit";
  }
}

// Nested messages and skipped groups may go this deep below the top message.
constexpr int kRecursionLimit = 100;

// `contexts` gets one "Type.field" entry for each declared field the error passed through on the
// way out.
struct DecodeError {
  std::string reason;
  std::vector<std::string> contexts;  // innermost first
};

using Outcome = std::optional<DecodeError>;

Outcome failure(std::string reason) { return DecodeError{std::move(reason), {}}; }

// Reads over the whole buffer; nested messages only bound the loop that
// reads their fields, so a field that runs past its message's end is caught
// after the fact ("delimited length exceeded") and one that runs past the
// buffer is a "buffer underflow".
class Reader {
 public:
  // The reader holds a view only, so the caller's bytes must stay alive while it is in use.
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }

  // Reads a little-endian base-128 varint of at most 10 bytes. For example, 0xAC 0x02 gives 0x2C |
  // (2 << 7) = 300. The tenth byte may carry only bit 63, so a value above 1 there would overflow
  // 64 bits. Running out of bytes, or ten bytes that all have the continuation bit set, also
  // fails.
  Outcome varint(std::uint64_t& value) {
    value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= bytes_.size()) return failure("invalid varint");
      auto byte = static_cast<std::uint8_t>(bytes_[pos_++]);
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) {
        if (i == 9 && byte > 1) return failure("invalid varint");
        return std::nullopt;
      }
    }
    return failure("invalid varint");
  }

  Outcome key(std::uint32_t& field, int& wire_type) {
    std::uint64_t key = 0;
    if (auto err = varint(key)) return err;
    // A key must fit in 32 bits. The wire type is its low 3 bits and the field number is the rest:
    // key 0x1A gives field 3 with wire type 2.
    if (key > 0xFFFFFFFFull) return failure("invalid key value: " + std::to_string(key));
    wire_type = static_cast<int>(key & 7);
    if (wire_type > kThirtyTwoBit) return failure("invalid wire type value: " + std::to_string(wire_type));
    field = static_cast<std::uint32_t>(key >> 3);
    if (field == 0) return failure("invalid tag value: 0");
    return std::nullopt;
  }

  // The length is compared as a 64-bit value before moving, so a huge length cannot wrap `pos_`.
  Outcome advance(std::uint64_t length) {
    if (length > remaining()) return failure("buffer underflow");
    pos_ += static_cast<std::size_t>(length);
    return std::nullopt;
  }

  // A length prefix followed by that many bytes, returned in `out`.
  Outcome delimited(std::string_view& out) {
    // Returns a view into the same buffer, so `out` lives only as long as the reader's bytes.
    std::uint64_t length = 0;
    if (auto err = varint(length)) return err;
    if (length > remaining()) return failure("buffer underflow");
    out = bytes_.substr(pos_, static_cast<std::size_t>(length));
    pos_ += static_cast<std::size_t>(length);
    return std::nullopt;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// The default case covers every varint-encoded type: the int, uint and sint types, bool and enum.
int expected_wire_type(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return kSixtyFourBit;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return kThirtyTwoBit;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    default:
      return kVarint;
  }
}

// `field` is the group's own number, which its end tag must repeat. Each nested group costs one
// unit of `budget`. Wire types above 5 are rejected by `key`, so the default case is an end-group
// tag found with no group open.
Outcome skip_field(Reader& in, int wire_type, std::uint32_t field, int budget) {
  if (budget == 0) return failure("recursion limit reached");
  switch (wire_type) {
    case kVarint: {
      std::uint64_t ignored = 0;
      return in.varint(ignored);
    }
    case kSixtyFourBit: return in.advance(8);
    case kThirtyTwoBit: return in.advance(4);
    case kLengthDelimited: {
      std::uint64_t length = 0;
      if (auto err = in.varint(length)) return err;
      return in.advance(length);
    }
    case kStartGroup:
      // Skips the inner fields one key at a time until the matching end tag arrives. If the input
      // runs out first, the error comes from `key`.
      for (;;) {
        std::uint32_t inner_field = 0;
        int inner_type = 0;
        if (auto err = in.key(inner_field, inner_type)) return err;
        if (inner_type == kEndGroup) {
          if (inner_field != field) return failure("unexpected end group tag");
          return std::nullopt;
        }
        if (auto err = skip_field(in, inner_type, inner_field, budget - 1)) return err;
      }
    default:
      return failure("unexpected end group tag");
  }
}

// Declared ahead because nested messages make `check_value` and `check_fields` call each other.
Outcome check_fields(const Descriptor& type, Reader& in, std::size_t limit, int budget);

// The body is read by a separate reader, so an element cut short fails inside it. For example, a
// fixed32 body of 6 bytes leaves 2 bytes for the second element and gives "buffer underflow".
Outcome check_packed(const FieldDescriptor& field, Reader& in) {
  std::string_view body;
  if (auto err = in.delimited(body)) return err;
  Reader packed(body);
  int element = expected_wire_type(field);
  while (packed.remaining() > 0) {
    Outcome err = element == kVarint ? [&] {
      std::uint64_t ignored = 0;
      return packed.varint(ignored);
    }()
                                     : packed.advance(element == kSixtyFourBit ? 8 : 4);
    if (err) return err;
  }
  return std::nullopt;
}

Outcome check_value(const FieldDescriptor& field, int wire_type, Reader& in, int budget) {
  int expected = expected_wire_type(field);
  // The packed form is accepted only for packable scalar fields. Such a field arrives with wire
  // type 2 even though its elements are varints or fixed-width values.
  if (field.is_packable() && wire_type == kLengthDelimited && expected != kLengthDelimited) {
    return check_packed(field, in);
  }
  if (wire_type != expected) {
    return failure(std::string("invalid wire type: ") + wire_type_name(wire_type) + " (expected " +
                   wire_type_name(expected) + ")");
  }
  switch (field.type()) {
    case FieldDescriptor::TYPE_STRING: {
      std::string_view value;
      if (auto err = in.delimited(value)) return err;
      if (!text::is_valid_utf8(value)) return failure("invalid string value: data is not UTF-8 encoded");
      return std::nullopt;
    }
    case FieldDescriptor::TYPE_BYTES: {
      std::string_view ignored;
      return in.delimited(ignored);
    }
    // The length is checked against the whole buffer here. The nested fields are then read by the
    // same reader, with their limit set to the current position plus that length.
    case FieldDescriptor::TYPE_MESSAGE: {
      if (budget == 0) return failure("recursion limit reached");
      std::uint64_t length = 0;
      if (auto err = in.varint(length)) return err;
      if (length > in.remaining()) return failure("buffer underflow");
      return check_fields(*field.message_type(), in, in.pos() + static_cast<std::size_t>(length),
                          budget - 1);
    }
    // Groups are skipped with the current budget, without descending into the schema.
    case FieldDescriptor::TYPE_GROUP:
      // The schema declares no groups; a declared group is skipped whole.
      return skip_field(in, wire_type, static_cast<std::uint32_t>(field.number()), budget);
    default:
      // Other scalars are read only to move past them; their values are not checked.
      if (expected == kVarint) {
        std::uint64_t ignored = 0;
        return in.varint(ignored);
      }
      return in.advance(expected == kSixtyFourBit ? 8 : 4);
  }
}

// A field in a real oneof is named after the oneof, e.g. "Payment.method". Proto3 optional fields
// are not real oneofs and keep their own name.
std::string context_name(const Descriptor& type, const FieldDescriptor& field) {
  const auto* oneof = field.real_containing_oneof();
  return type.name() + "." + (oneof != nullptr ? oneof->name() : field.name());
}

// A field that crosses `limit` is not stopped mid-field. The reader ends past `limit`, and the
// check after the loop reports it. Undeclared fields are skipped and add no context.
Outcome check_fields(const Descriptor& type, Reader& in, std::size_t limit, int budget) {
  while (in.pos() < limit) {
    std::uint32_t number = 0;
    int wire_type = 0;
    if (auto err = in.key(number, wire_type)) return err;
    const FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(number));
    if (field == nullptr) {
      if (auto err = skip_field(in, wire_type, number, budget)) return err;
      continue;
    }
    if (auto err = check_value(*field, wire_type, in, budget)) {
      err->contexts.push_back(context_name(type, *field));
      return err;
    }
  }
  if (in.pos() != limit) return failure("delimited length exceeded");
  return std::nullopt;
}

}  // namespace

// The top message spans the whole buffer with a depth budget of 100. A bad string two levels down
// gives "failed to decode Protobuf message: Inner.name: Outer.inner: invalid string value: data is
// not UTF-8 encoded".
std::optional<std::string> check_wire(const Descriptor& type, std::string_view bytes) {
  Reader in(bytes);
  auto err = check_fields(type, in, bytes.size(), kRecursionLimit);
  if (!err) return std::nullopt;
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& context : err->contexts) text += context + ": ";
  text += err->reason;
  return text;
}

}  // namespace mirelon_pay_shared::client
