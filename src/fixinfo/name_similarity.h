// How alike two comparison keys (norm_text results) are, from 0 to 1: the
// larger of an edit similarity over the first 120 characters of each key
// and the share of words the keys have in common. Empty keys are alike in
// nothing, equal keys are alike in everything.
//
// A pure function: no state, no lock, callable from any thread.
#pragma once

#include <string_view>

namespace vade::fixinfo {

double name_similarity(std::string_view a, std::string_view b);

}  // namespace vade::fixinfo
