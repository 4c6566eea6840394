// Log text of codec errors.
#include "modbus/transport.hpp"

#include <algorithm>

namespace modbus {

namespace {

// Merges the lambdas below into one visitor with one call operator per CodecError alternative, so
// std::visit picks the lambda by the alternative's type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

fmt::appender put(fmt::appender out, std::string_view text) {
  return std::copy(text.begin(), text.end(), out);
}

}  // namespace

fmt::appender format_text(fmt::appender out, const CodecError& error) {
  using E = CodecError;
  return std::visit(Overloaded{
                        [out](const E::IOError& e) {
                          // A timeout prints only "TimedOut", without the system message.
                          if (e.timed_out()) return put(out, "TimedOut");
                          // text() uses the stored message and falls back to the error_code's
                          // message when that is empty.
                          return put(put(out, "IOError - "), e.text());
                        },
                        [out](const E::InvalidFrame& e) {
                          // The unit is not printed: "InvalidFrame - ModbusException {
                          // function_code: 3, exception_code: IllegalDataAddress }".
                          return format_text(put(out, "InvalidFrame - "), e.exception);
                        },
                        [out](const E::Malformed&) { return put(out, "InvalidFrameTCP"); },
                        [out](const E::CRCError&) { return put(out, "CRCError"); },
                        [out](const E::WrongAddress& e) {
                          // fmt prints a uint8_t as a number, so unit 17 gives "Wrong Address
                          // (17)".
                          return fmt::format_to(out, "Wrong Address ({})", e.unit);
                        },
                    },
                    error.kind);
}

// Formats into an fmt memory buffer, then copies it once into the returned string.
std::string to_string(const CodecError& error) {
  fmt::memory_buffer buffer;
  format_text(fmt::appender(buffer), error);
  return fmt::to_string(buffer);
}

}  // namespace modbus
