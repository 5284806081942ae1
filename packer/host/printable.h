// Text as it may be shown on a terminal: names come from folders and payloads that anyone may
// have made, and a control character in one could move the cursor, rewrite the line or worse.
#pragma once

#include <string>
#include <string_view>

// `text` with every control character (C0, DEL, C1), every character that reorders text on screen
// (the bidirectional marks, embeddings, overrides and isolates) and the line and paragraph
// separators written as \xHH (below 0x80) or \uHHHH, and every byte that is not part of well-formed
// UTF-8 as \xHH. Everything else, other non-ASCII characters and backslashes included, is kept.
std::string printable(std::string_view text);
