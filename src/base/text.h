// Quoting and encoding of text as the messages and URLs of the service need them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tw {

// The value in double quotes; `"` and `\` get a backslash, control characters become
// backslash escapes (\n, \t, \x01, ...), bytes that are not valid UTF-8 become \xHH, and the
// invisible characters (spaces other than U+0020, format and private-use characters) \uXXXX.
// Printable characters, non-ASCII ones included, stay as they are. This is the %q of messages.
std::string quoteQ(std::string_view s);

// The text with its control characters escaped as quoteQ writes them (\n, \t, \x1b, ...; the C1
// controls and the line and paragraph separators as \u0085, \u2028, ...), everything else kept,
// backslashes and quotes included. What comes from outside is passed through it before it is
// written to the console or a log, so that one write is always one line.
std::string escapeControls(std::string_view s);

// The text with each byte that begins no valid UTF-8 sequence replaced by U+FFFD, so that whatever
// a file name or an outside answer held can be shown as text.
std::string validUtf8(std::string_view s);

// Percent-encoding as a URL query component: letters, digits and "-_.~" stay, a space becomes
// "+", every other byte becomes "%XX" (upper-case hex).
std::string urlEncode(std::string_view s);

// The same as one URL path segment: a space becomes "%20" like every other byte.
std::string urlEncodePath(std::string_view s);

// White space (ASCII and the Unicode spaces) removed at both ends.
std::string trimSpace(std::string_view s);

std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool endsWith(std::string_view s, std::string_view suffix);
bool startsWith(std::string_view s, std::string_view prefix);

// Operands joined by single spaces, as a printed line has them.
std::string joinSpaced(std::initializer_list<std::string_view> parts);

}  // namespace tw
