// A QR code (error-correction level M) as a square PNG image: black modules
// on white, scaled by a whole factor and centred with a quiet zone.
#pragma once

#include "core/error.h"

#include <string>
#include <string_view>

namespace nq::webauthn {

// The PNG bytes of `text` as a QR code of `size` × `size` pixels. Fails when
// the text does not fit a QR code or its modules do not fit the size.
Result<std::string> QRPng(std::string_view text, int size);

}  // namespace nq::webauthn
