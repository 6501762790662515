// Text helpers for owner texts and attribute texts.
#ifndef TARVEX_UTILITY_STRING_UTILITY_H
#define TARVEX_UTILITY_STRING_UTILITY_H

#include <string>

namespace Utility {

// Rewrites, in place, each of seven control bytes (LF, FF, CR, BS, HT, VT, DEL) as a printable
// escape (\n, \f, \r, \b, \t, \v, \u007F). Every other byte is kept. A second pass changes nothing.
void ToSafeString(std::string& text);

// The value of `key` in a compact {key:value,key:value} text: what follows the first "key:" up to
// the next ',' (or, when there is none, the next '}'). Empty when the key or a delimiter is missing.
std::string ExtractAttrValueByKey(const std::string& text, const std::string& key);

}  // namespace Utility

#endif
