#include "kestrova/runtime/market/data_records.hpp"

namespace kestrova::base::json {

bool Codec<runtime::Count>::read(Reader& r, runtime::Count& out) {
  Number number;
  if (!expect(r, Kind::number, "u64") || !r.read_number(number)) return false;
  // Neither a sign (not even on a zero), nor a fraction or an exponent, nor
  // more than 64 bits (those read as floats).
  if (number.type != Number::Type::unsigned_integer || number.minus) {
    return r.fail("invalid value: " + describe(number) + (number.minus ? " with a sign" : "") +
                  ", expected a count");
  }
  out.value = number.unsigned_value;
  return true;
}

}  // namespace kestrova::base::json
