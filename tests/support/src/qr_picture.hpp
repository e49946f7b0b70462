#pragma once

// A QR code of a text as a PNG picture in a data address
// ("data:image/png;base64,..."), for the fixture services' sign-in and
// payment codes: black modules of `scale` pixels on white with the standard
// quiet zone of four modules, error correction level M.

#include <string>
#include <string_view>

namespace kestrova::test_support {

std::string qr_png_data_url(std::string_view text, int scale = 6);

}  // namespace kestrova::test_support
