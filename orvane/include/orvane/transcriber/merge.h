#pragma once
// Joining the results of consecutive chunks into one.

#include <span>
#include <string_view>

#include "orvane/speech_model.h"

namespace orvane::transcriber::merge {

// Texts trimmed of Unicode White_Space and joined with `separator`, blank ones left out; the segments
// of all results in order, absent when there are none.
TranscriptionResult merge_sequential_with_separator(std::span<const TranscriptionResult> results,
                                                    std::string_view separator);

// `text` without Unicode White_Space at either end (UTF-8).
std::string_view trim_white_space(std::string_view text);

}  // namespace orvane::transcriber::merge
