#include "base/charset.hpp"

#include <errno.h>
#include <iconv.h>

#include "base/text.hpp"

namespace kestrio::base {

std::string decode_utf8_lossy(std::string_view bytes) {
  return valid_utf8(bytes) ? std::string(bytes) : encode_utf8(decode_utf8(bytes));
}

std::optional<std::string> decode_charset(std::string_view bytes, const std::string& charset) {
  const std::string name = to_lower(charset);
  if (name == "utf-8" || name == "utf8" || name == "utf_8") return decode_utf8_lossy(bytes);
  if (name == "iso-8859-1" || name == "latin-1" || name == "latin1" || name == "iso8859-1" || name == "l1") {
    std::u32string points;
    for (unsigned char c : bytes) points.push_back(c);
    return encode_utf8(points);
  }
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::string in(bytes);
  char* src = in.data();
  std::size_t left = in.size();
  char buffer[4096];
  while (left > 0) {
    char* dst = buffer;
    std::size_t room = sizeof buffer;
    const std::size_t r = iconv(cd, &src, &left, &dst, &room);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      out += "\xEF\xBF\xBD";  // a byte the character set does not have
      if (errno == EINVAL) break;  // an incomplete sequence at the end
      ++src;
      --left;
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace kestrio::base
