// Fuzz target for the Modbus PDU parsers. The input is parsed as a request and as a response.
// Whatever parses must encode back to exactly the bytes it used, parse again to the same value,
// and have a text form; every shorter prefix of it must ask for more bytes. Errors must be
// consistent with the input: Incomplete asks for more than was given, an exception answers the
// function code of byte 0 with a length the input holds.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "modbus/pdu.hpp"

namespace {

using modbus::Bytes;

void check(bool condition) {
  if (!condition) std::abort();
}

// Every prefix shorter than `used` is Incomplete, needing more than it holds but no more than
// the whole PDU.
template <class Error, class Parse>
void check_prefixes(std::span<const std::uint8_t> pdu, std::size_t used, Parse parse) {
  for (std::size_t n = 0; n < used; ++n) {
    const auto again = parse(pdu.first(n));
    check(!again.ok());
    const auto* incomplete = std::get_if<typename Error::Incomplete>(&again.error().kind);
    check(incomplete != nullptr && incomplete->needed > n && incomplete->needed <= used);
  }
}

void request(std::span<const std::uint8_t> input) {
  const auto parsed = modbus::parse_request(input);
  if (!parsed.ok()) {
    using E = modbus::RequestParseError;
    const auto& kind = parsed.error().kind;
    if (const auto* e = std::get_if<E::Incomplete>(&kind)) {
      check(e->needed > input.size());
    } else if (const auto* e = std::get_if<E::Exception>(&kind)) {
      check(e->length <= input.size() && e->exception.function_code == input[0]);
      check(modbus::parse_request(input.first(e->length)).error() == parsed.error());
    } else {
      check(!input.empty() && std::get<E::Unsupported>(kind).function_code == input[0]);
    }
    return;
  }
  const std::size_t used = parsed->used;
  check(used >= 1 && used <= input.size() && used <= modbus::kMaxPduSize);
  check(parsed->request.function_code() == input[0]);

  Bytes encoded;
  check(modbus::encode_request(parsed->request, encoded).ok());
  check(encoded.size() == used && std::equal(encoded.begin(), encoded.end(), input.begin()));
  const auto reparsed = modbus::parse_request(encoded);
  check(reparsed.ok() && reparsed->request == parsed->request && reparsed->used == used);
  check_prefixes<modbus::RequestParseError>(input, used, modbus::parse_request);
  check(!modbus::to_string(parsed->request).empty());
}

void response(std::span<const std::uint8_t> input) {
  const auto parsed = modbus::parse_response(input);
  if (!parsed.ok()) {
    using E = modbus::ResponseParseError;
    const auto& kind = parsed.error().kind;
    if (const auto* e = std::get_if<E::Incomplete>(&kind))
      check(e->needed > input.size());
    else if (const auto* e = std::get_if<E::Invalid>(&kind))
      check(!input.empty() && e->function_code == input[0]);
    else
      check(!input.empty() && std::get<E::Unsupported>(kind).function_code == input[0]);
    return;
  }
  const std::size_t used = parsed->used;
  check(used >= 1 && used <= input.size());

  Bytes encoded;
  check(modbus::encode_response(parsed->response, encoded).ok());
  check(encoded.size() == used && std::equal(encoded.begin(), encoded.end(), input.begin()));
  const auto reparsed = modbus::parse_response(encoded);
  check(reparsed.ok() && reparsed->response == parsed->response && reparsed->used == used);
  check_prefixes<modbus::ResponseParseError>(input, used, modbus::parse_response);
  check(!modbus::to_string(parsed->response).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  request(input);
  response(input);
  return 0;
}
