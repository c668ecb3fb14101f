// The PostgreSQL connection text (SQLSource) as it may be shown: the
// password of a key/value text ("password=...") or of a URI
// ("postgresql://user:secret@host", "?password=...") replaced by a mask.
// A form that sends the masked text back keeps the stored password.
#pragma once

#include <string>
#include <string_view>

namespace tagvane {

inline constexpr std::string_view kPasswordMask = "********";

// The text with every password value replaced by kPasswordMask; a text
// with no password comes back unchanged.
std::string MaskSourcePassword(std::string_view source);

// The text a form posted, with a password that is exactly the mask
// replaced by the stored text's password, so showing and saving the page
// changes nothing. Any other posted text is kept as it is.
std::string KeepSourcePassword(std::string_view posted, std::string_view stored);

}  // namespace tagvane
