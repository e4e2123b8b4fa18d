// What the differential tests of the rules make their rule sets and texts from.
#ifndef VELMARK_TESTS_RULE_TEXT_H
#define VELMARK_TESTS_RULE_TEXT_H

#include <string.h>

#include <random>
#include <string>
#include <vector>

namespace vtest {

// From least to most of the pieces, drawn at random, one after another.
inline std::string piece_string(std::mt19937 &rng, const std::vector<std::string> &pieces,
                                int least, int most)
{
    std::string s;
    for (int n = least + static_cast<int>(rng() % (most - least + 1)); n > 0; n--)
        s += pieces[rng() % pieces.size()];
    return s;
}

// The text as a regular expression that matches it alone.
inline std::string regex_escape(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (strchr(".\\+*?[^]$(){}=!<>|:-/", c))
            out += '\\';
        out += c;
    }
    return out;
}

}  // namespace vtest

#endif
