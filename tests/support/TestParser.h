#pragma once

#include "browser/PageParser.h"

// The page parser process of this build, for tests that run the real browser.
// The including test defines SNIPWISE_PARSER_PROGRAM ($<TARGET_FILE:snipwise-parse>).
inline snipwise::browser::PageParserOptions TestParser()
{
    snipwise::browser::PageParserOptions parser;
    parser.program = SNIPWISE_PARSER_PROGRAM;
    return parser;
}
